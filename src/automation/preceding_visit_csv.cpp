#include "automation/preceding_visit_csv.h"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "automation/derived_csv_support.h"
#include "automation/derived_job.h"
#include "db/database.h"
#include "drivers/csv_table.h"

namespace fs = std::filesystem;

PrecedingVisitCsvBuilder::PrecedingVisitCsvBuilder(AbstractDatabase const& database_, std::string const& logDir_)
    : database(database_), logDir(logDir_) {}

long PrecedingVisitCsvBuilder::build() {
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
    AbstractTable const* table = derivedcsv::findTableByName(database, spec.table);
    if (table == nullptr) return 0;
    fs::path path = derivedcsv::tableFile(database.getConnectionString(), spec.table);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return 0;
    std::vector<std::string> cells = derivedcsv::readHeaderCells(path);
    if (cells.empty()) return 0;

    // Read (and written back) by the schema's column types: a column read by a type word the
    // reader does not know would come back empty.
    derivedcsv::WrittenFields const written(database, *table);
    std::map<std::string, AbstractField const*> byName;
    for (AbstractField const* f : written.fields()) byName.emplace(f->getName(), f);
    std::vector<AbstractField const*> columns;
    AbstractField const *person = nullptr, *visit = nullptr, *startDatetime = nullptr, *startDate = nullptr,
                        *preceding = nullptr;
    for (std::string const& cell : cells) {
        auto found = byName.find(cell);
        if (found == byName.end()) continue;
        AbstractField const* f = found->second;
        columns.push_back(f);
        if (cell == "person_id") person = f;
        if (cell == spec.idColumn) visit = f;
        if (cell == spec.startDatetimeColumn) startDatetime = f;
        if (cell == spec.startDateColumn) startDate = f;
        if (cell == spec.precedingColumn) preceding = f;
    }
    if (!person || !visit || (!startDatetime && !startDate)) {
        etllog::log(spdlog::level::warn, "preceding-visit: {} missing person_id/{}/start-date columns — skipping table",
                    spec.table, spec.idColumn);
        return 0;
    }
    std::vector<AbstractField const*> output = columns;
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
                rows.emplace_back(reader->getRow());
            } catch (NoMoreRowsException const&) {
                break;
            }
        }
    } catch (std::string const& text) {
        etllog::log(spdlog::level::warn, "preceding-visit: error reading {}: {}", spec.table, text);
        rows.clear();
        return -1;
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::warn, "preceding-visit: error reading {}: {}", spec.table, e.what());
        rows.clear();
        return -1;
    }

    // Per person, ascending: (start, visit id, row index).
    std::map<long long, std::vector<std::tuple<long long, long long, std::size_t>>> visits;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Value const* p = rows[i]->getValue(person, true);
        Value const* v = rows[i]->getValue(visit, true);
        if (!p || p->isNull() || !v || v->isNull()) continue;
        long long start = LLONG_MIN;
        Value const* dt = startDatetime ? rows[i]->getValue(startDatetime, true) : nullptr;
        Value const* d = startDate ? rows[i]->getValue(startDate, true) : nullptr;
        if (dt && dt->getType() == ValueType::Date) start = dt->as_date().getInt();
        else if (d && d->getType() == ValueType::Date) start = d->as_date().getInt();
        visits[p->as_int()].emplace_back(start, v->as_int(), i);
    }
    std::map<std::size_t, long long> assigned;
    for (auto& [personId, list] : visits) {
        std::sort(list.begin(), list.end(), [](auto const& a, auto const& b) {
            return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
        });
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
                if (f != preceding) {
                    if (own && !own->isNull()) v = new Value(*own);
                } else if (own && !own->isNull()) {
                    v = new Value(*own);
                } else {
                    auto found = assigned.find(i);
                    if (found != assigned.end()) {
                        v = new Value(found->second);
                        ++count;
                    }
                }
                if (v == nullptr) continue;
                values[slot] = v;
                owned[slot] = true;
            }
            writer.insertRow(&response, new Row(map, values, owned, true, true, Value::valueMemoryPool), nullptr,
                             Value::valueMemoryPool, true);
        }
    });
    rows.clear();
    reader.reset();
    etllog::log(spdlog::level::info, "Added {} preceding visit IDs to {}", count, spec.table);
    return count;
}
