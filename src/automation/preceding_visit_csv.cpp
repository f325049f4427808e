/*
 * Rewrites a visit CSV file so that each visit row carries the id of the same person's previous
 * visit. rewrite reads the file's header and binds each cell to a schema field or, failing that,
 * to a FileColumn typed by the CDM definition or as text. It then reads every row into memory and
 * groups the rows by person. Within a person, rows are sorted by start and then id, and each row
 * after the first is assigned its predecessor's id. The file is written back with the original
 * columns, plus the preceding column at the end when the header lacked it. Rows hold the reader's
 * header, so they are cleared before the reader is reset.
 */
#include "automation/preceding_visit_csv.h"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "automation/cdm_table_adapter.h"
#include "automation/derived_csv_support.h"
#include "automation/derived_job.h"
#include "cdm/cdm_names.h"
#include "cdm/cdm_tables.h"
#include "db/database.h"
#include "drivers/csv_table.h"
#include "util/exception_text.h"

namespace fs = std::filesystem;

namespace {

// A column of the visit file that the mapping document does not describe.
class FileColumn final : public AbstractField {
public:
    FileColumn(std::string name, ValueType type) : AbstractField(std::move(name), type, nullptr) {}
};

}  // namespace

PrecedingVisitCsvBuilder::PrecedingVisitCsvBuilder(AbstractDatabase const& database_, std::string const& logDir_)
    : database(database_), logDir(logDir_) {}

long PrecedingVisitCsvBuilder::build() {
    // The detail table is never touched once the occurrence table has failed to read.
    long a = buildOne(PrecedingVisitTask::OCCURRENCE);
    if (a < 0) return -1;
    long b = buildOne(PrecedingVisitTask::DETAIL);
    if (b < 0) return -1;
    return a + b;
}

long PrecedingVisitCsvBuilder::buildOne(VisitTableSpec const& spec) {
    return derivedcsv::guarded("preceding-visit", [&] { return rewrite(spec); });
}

long PrecedingVisitCsvBuilder::rewrite(VisitTableSpec const& spec) {
    // A table absent from the mapping document, or a missing or empty file, is skipped with 0
    // rather than failed.
    AbstractTable const* table = derivedcsv::findTableByName(database, spec.table);
    if (table == nullptr) return 0;
    fs::path path = derivedcsv::tableFile(database.getConnectionString(), spec.table);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return 0;
    std::vector<std::string> cells = derivedcsv::readHeaderCells(path);
    if (cells.empty()) return 0;

    // Read and written back by the schema's column types: a column read by a type word the reader
    // does not know would come back empty. Every column of the file stays, in its place: a column
    // the mapping document does not describe (a file made with every CDM column) is read by its CDM
    // type, or as text when the CDM does not know it either.
    derivedcsv::WrittenFields const written(database, *table);
    std::map<std::string, AbstractField const*> byName;
    for (AbstractField const* f : written.fields()) byName.emplace(f->getName(), f);
    CDM_Table const* definition = nullptr;
    try {
        // If the CDM version has no such table, definition stays null and every undescribed column
        // is read as text.
        definition = &CDMTables::getInstance(cdmVersionFromName(database.getName())).getTable(spec.table);
    } catch (NoSuchTable const&) {
    }
    std::vector<std::unique_ptr<FileColumn>> fileColumns;
    std::vector<AbstractField const*> columns;
    AbstractField const *person = nullptr, *visit = nullptr, *startDatetime = nullptr, *startDate = nullptr,
                        *preceding = nullptr;
    for (std::string const& cell : cells) {
        AbstractField const* f = nullptr;
        auto found = byName.find(cell);
        if (found != byName.end()) {
            f = found->second;
        } else {
            ValueType type = ValueType::String;
            if (definition != nullptr)
                for (CDM_Field const& c : definition->fields)
                    if (c.name == cell) type = CDMFieldAdapter::cdmTypeToValueType(c.type);
            // fileColumns owns these fields, so it must outlive columns, the reader and the rows
            // that point into them.
            fileColumns.push_back(std::make_unique<FileColumn>(cell, type));
            f = fileColumns.back().get();
        }
        columns.push_back(f);
        if (cell == "person_id") person = f;
        if (cell == spec.idColumn) visit = f;
        if (cell == spec.startDatetimeColumn) startDatetime = f;
        if (cell == spec.startDateColumn) startDate = f;
        if (cell == spec.precedingColumn) preceding = f;
    }
    // The person, the visit id and at least one start column are needed to order the visits.
    if (!person || !visit || (!startDatetime && !startDate)) {
        etllog::log(spdlog::level::warn, "preceding-visit: {} missing person_id/{}/start-date columns — skipping table",
                    spec.table, spec.idColumn);
        return 0;
    }
    std::vector<AbstractField const*> output = columns;
    // The preceding column is appended after the file's own columns. It is not given to the
    // reader, so its cells in the rows are null.
    if (!preceding) {
        auto found = byName.find(spec.precedingColumn);
        if (found == byName.end()) {
            etllog::log(spdlog::level::warn, "preceding-visit: {} has no {} field in its schema — skipping table",
                        spec.table, spec.precedingColumn);
            return 0;
        }
        preceding = found->second;
        output.push_back(preceding);
    }

    // The rows use the reader's header: the reader lives as long as they do.
    std::unique_ptr<CSVTable> reader;
    std::vector<std::unique_ptr<Row>> rows;
    try {
        reader = std::make_unique<CSVTable>(path, columns, false, Morvane::csv::Dialect::Written);
        while (true) {
            try {
                // Rows are read until the reader signals the end, so the whole file is held in
                // memory.
                rows.emplace_back(reader->getRow());
            } catch (NoMoreRowsException const&) {
                break;
            }
        }
    } catch (std::string const& text) {
        etllog::log(spdlog::level::warn, "preceding-visit: error reading {}: {}", spec.table, text);
        // Returning -1 makes build skip the remaining table.
        rows.clear();
        return -1;
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::warn, "preceding-visit: error reading {}: {}", spec.table, Morvane::errorText(e));
        rows.clear();
        return -1;
    }

    // Per person, ascending: (start, visit id, row index).
    std::map<long long, std::vector<std::tuple<long long, long long, std::size_t>>> visits;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Value const* p = rows[i]->getValue(person, true);
        Value const* v = rows[i]->getValue(visit, true);
        // A row without a person or a visit id is left out of the ordering and keeps its own
        // preceding value when written.
        if (!p || p->isNull() || !v || v->isNull()) continue;
        // A visit with no usable start sorts first, as on a database target.
        long long start = LLONG_MIN;
        Value const* dt = startDatetime ? rows[i]->getValue(startDatetime, true) : nullptr;
        Value const* d = startDate ? rows[i]->getValue(startDate, true) : nullptr;
        // The datetime is used when it holds a date; otherwise the date column is tried.
        if (dt && dt->getType() == ValueType::Date) start = dt->as_date().getInt();
        else if (d && d->getType() == ValueType::Date) start = d->as_date().getInt();
        visits[p->as_int()].emplace_back(start, v->as_int(), i);
    }
    // The rows of a person and a visit id: their preceding id is the one worked out here.
    std::vector<bool> named(rows.size(), false);
    for (auto const& [personId, list] : visits)
        for (auto const& entry : list) named[std::get<2>(entry)] = true;
    std::map<std::size_t, long long> assigned;
    for (auto& [personId, list] : visits) {
        // Example: one person has visits (start 100, id 7), (start 50, id 9) and (no start, id 3).
        // The order becomes 3, 9, 7, so 9 gets 3, 7 gets 9, and 3 gets none.
        std::sort(list.begin(), list.end(), [](auto const& a, auto const& b) {
            return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
        });
        // Starting at k = 1 leaves the first visit of each person without an entry in assigned, so
        // it is written as null.
        for (std::size_t k = 1; k < list.size(); ++k) assigned[std::get<2>(list[k])] = std::get<1>(list[k - 1]);
    }

    HeaderDefinition header;
    for (AbstractField const* f : output) header.addHeader(f);
    derivedcsv::RowWriteWarning response("preceding-visit");
    long count = 0;
    derivedcsv::rewriteTable(path, output, response, [&](CSVTable& writer) {
        auto const& map = header.getHeaders();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::size_t n = output.size();
            Value** values = new Value*[n];
            bool* owned = new bool[n];
            for (std::size_t k = 0; k < n; ++k) {
                values[k] = &Row::nullValue;
                owned[k] = false;
            }
            for (AbstractField const* f : header.getOrderedHeaders()) {
                auto slot = static_cast<std::size_t>(map.at(f));
                Value const* own = rows[i]->getValue(f, true);
                Value* v = nullptr;
                // Every other column, and the preceding cell of an unnamed row, is copied from the
                // row as read.
                if (f != preceding || !named[i]) {
                    if (own && !own->isNull()) v = new Value(*own);
                } else {
                    // Named anew every run: a visit an earlier run wrote may now have a later one
                    // before it, and the first visit of a person names none.
                    auto found = assigned.find(i);
                    // count tallies only changed cells. A new or different id counts, a kept equal
                    // integer does not, and a value cleared on a first visit counts.
                    bool const had = own && !own->isNull();
                    if (found != assigned.end()) {
                        v = new Value(found->second);
                        if (!had || own->getType() != ValueType::Integer || own->as_int() != found->second) ++count;
                    } else if (had) {
                        ++count;
                    }
                }
                // A null or missing value stays the unowned null slot.
                if (v == nullptr) continue;
                values[slot] = v;
                owned[slot] = true;
            }
            writer.insertRow(&response, new Row(map, values, owned, true, true, Value::valueMemoryPool), nullptr,
                             Value::valueMemoryPool, true);
        }
    });
    // Rows are released before the reader, whose header they use.
    rows.clear();
    reader.reset();
    etllog::log(spdlog::level::info, "Added {} preceding visit IDs to {}", count, spec.table);
    return count;
}
