#pragma once
// The few integer and date columns a derived-table builder reads from a table file this system
// wrote (person_id, a concept id, start and end dates, days of supply). Where it cannot differ from
// the CSV table reader, the file is read straight through one buffer without a row object or a
// value per cell; otherwise through the table reader. Either way the cells, the records and the
// warnings are the table reader's.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class AbstractField;

namespace derivedcsv {

// The cells of one record over the fields read, in the order of the fields: whether each held a
// value, and the value (an integer, a date as its seconds, a float cut to an integer).
struct RecordCells {
    static constexpr std::size_t maxFields = 8;
    bool has[maxFields] = {};
    long long value[maxFields] = {};
};

// Whether the direct read gives what the table reader gives for these fields: at most
// RecordCells::maxFields integer and date fields of the file, and no trace-level log (the table
// reader logs every cell there).
bool readsDirectly(std::vector<AbstractField const*> const& fields);

// Hands the cells of each record of `file` over `fields` to `visit`, in file order; the number of
// records handed over. An error ends the reading with the warning "<label>: error reading <table>:
// <error>"; what was read stays.
long long readCells(std::filesystem::path const& file, std::vector<AbstractField const*> const& fields,
                    const char* label, std::string const& table,
                    std::function<void(RecordCells const&)> const& visit);

}  // namespace derivedcsv
