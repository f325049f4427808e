#pragma once
// The read streams of DatabaseTable: each open read is a cursor over its rows, in the way its
// server streams best. PostgreSQL (natively or through ODBC) pages through a server-side cursor,
// MariaDB reads unbuffered, and SQL Server and other ODBC sources read one plain SELECT, which
// their drivers stream.
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <soci/soci-backend.h>

#include "drivers/sql_dialect.h"

class AbstractField;

namespace soci {
class session;
}  // namespace soci

// The rows of one open read: a cursor over the columns of the current row.
class SourceStream {
public:
    virtual ~SourceStream() = default;
    // Moves to the next row; false once the rows are exhausted (and on every later call).
    virtual bool next() = 0;
    virtual std::size_t columnCount() const = 0;
    virtual soci::data_type columnType(std::size_t column) const = 0;
    virtual bool isNull(std::size_t column) const = 0;
    virtual std::string getString(std::size_t column) const = 0;
    // Whether the text getString gave last is only the part of its cell that the driver handed
    // out, cut back to its last whole character.
    virtual bool lastTextWasCut() const { return false; }
    virtual long long getInteger(std::size_t column) const = 0;
    virtual double getDouble(std::size_t column) const = 0;
    // False when the cell cannot be read as a date; the caller checks the fields against the
    // calendar and the date's range.
    virtual bool getDate(std::size_t column, std::tm& out) const = 0;
};

// Reads the fields' columns of `table` on `session` (a session of the read's own) as a stream of
// the dialect.
std::unique_ptr<SourceStream> openSourceStream(sqldialect::Dialect dialect, soci::session& session,
                                               std::string const& table,
                                               std::vector<AbstractField const*> const& fields);
