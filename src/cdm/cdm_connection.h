#pragma once
// What the CDM schema operations of every SQL dialect share: the connection their statements go
// to, the progress and log helpers, and the names of keys.
//
// The statements run one at a time on the CDM driver's own session, without a transaction. They
// are built from the CDM definitions of the version, whose table, column and index names are the
// system's own constants; names that come from the mapping document (the guaranteed column
// widths) are bound as parameters in queries and quoted for the dialect in statements.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/etllog.h"
#include "cdm/cdm_tables.h"

class Driver;

namespace soci {
class session;
}

// The guaranteed widths of the mapping document: table name -> (column name -> characters).
using CDMWidthMap = std::map<std::string, std::map<std::string, int>>;

// One connection on which the schema statements run.
class CdmConnection {
public:
    virtual ~CdmConnection() = default;
    // Runs one statement. A database error is thrown as soci::soci_error.
    virtual void execute(std::string const& sql) = 0;
    // Runs a query with the texts bound by position and reads the first column of the first row as
    // an integer; 0 when no row (or NULL) comes back.
    virtual long long queryInteger(std::string const& sql, std::vector<std::string> const& binds = {}) = 0;
    // Runs a query with the texts bound by position and reads a text and an integer from the first
    // row; false when no row comes back (both then stay as they were).
    virtual bool queryTextAndInteger(std::string const& sql, std::vector<std::string> const& binds,
                                     std::string& text, long long& number) = 0;
    // Runs a query whose columns are all texts and returns every row (NULL as the empty text).
    virtual std::vector<std::vector<std::string>> queryTexts(std::string const& sql) = 0;
    // A transaction around the statements that follow; errors as for execute.
    virtual void begin() { execute("BEGIN"); }
    virtual void commit() { execute("COMMIT"); }
    virtual void rollback() { execute("ROLLBACK"); }
};

// The connection over a SOCI session.
class SociCdmConnection final : public CdmConnection {
public:
    explicit SociCdmConnection(soci::session& session) : session(session) {}
    void execute(std::string const& sql) override;
    long long queryInteger(std::string const& sql, std::vector<std::string> const& binds) override;
    bool queryTextAndInteger(std::string const& sql, std::vector<std::string> const& binds, std::string& text,
                             long long& number) override;
    std::vector<std::vector<std::string>> queryTexts(std::string const& sql) override;
    void begin() override;
    void commit() override;
    void rollback() override;

private:
    soci::session& session;
};

// What kept a clean of the data tables from emptying them all: the table whose statement failed and
// the server's reason, shown as a log line shows a server's message.
struct CleanRefusal {
    std::string table;
    std::string reason;
};

// A driver that brings its own connection for the schema operations instead of a SOCI session.
class CdmConnectionProvider {
public:
    virtual CdmConnection* cdmConnection() const = 0;

protected:
    ~CdmConnectionProvider() = default;
};

// The connection of the CDM driver: the provider's, else the driver's own SOCI session
// (Driver::getContext) wrapped; null for a null driver or one without a session.
std::unique_ptr<CdmConnection> cdmConnectionOf(Driver const* driver);

// One statement on the CDM's connection, for the marks a run leaves while it works; false, logged at
// `level` with `failed` before the error, when it fails.
bool runOnMark(Driver const* driver, std::string const& sql, spdlog::level::level_enum level,
               std::string const& failed);

namespace cdmddl {

using etllog::log;

inline std::string foreignKeyName(CDM_Constraint const& fk) { return "fpk_" + fk.table + "_" + fk.column; }

// Whether the foreign key's own table is a vocabulary table. Throws NoSuchTable for a table the
// definitions lack.
inline bool isVocabularyKey(CDMTables const& tables, CDM_Constraint const& fk) {
    return tables.getTable(fk.table).isVocabulary;
}

// "varchar(" + n + ")".
inline std::string varchar(int n) { return "varchar(" + std::to_string(n) + ")"; }

// The length of each varchar type (6 to 20), or 0.
int varcharLength(CDM_TYPE type);

}  // namespace cdmddl
