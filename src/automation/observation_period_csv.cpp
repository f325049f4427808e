#include "automation/observation_period_csv.h"

#include <map>
#include <memory>

#include "automation/derived_csv_support.h"
#include "automation/derived_job.h"
#include "automation/observation_period_task.h"
#include "db/database.h"
#include "drivers/csv_table.h"
#include "util/date.h"

namespace {

constexpr const char* kLogFile = "observation_period.log";
constexpr long long kThirtyDays = 2592000;

struct Span {
    bool seen = false;
    long long start = 0;
    long long end = 0;
};

AbstractField const* fieldNamed(AbstractTable const* table, std::string const& name) {
    for (AbstractField const* f : table->getAbstractFields())
        if (f->getName() == name) return f;
    return nullptr;
}

}  // namespace

ObservationPeriodBuilder::ObservationPeriodBuilder(AbstractDatabase const& database_, std::string const& logDir_)
    : database(database_), logDir(logDir_) {}

long ObservationPeriodBuilder::build() {
    return derivedcsv::guarded("observation_period", [this] { return run(); });
}

long ObservationPeriodBuilder::run() {
    AbstractTable const* target = derivedcsv::findTableByName(database, "observation_period");
    if (target == nullptr) {
        etllog::log(spdlog::level::err,
                    "observation_period table not found in CDM schema — cannot build observation periods");
        return -1;
    }
    std::string const& directory = database.getConnectionString();
    std::map<long long, Span> fold;
    for (ClinicalTable const& clinical : CLINICAL_TABLES) {
        AbstractTable const* table = derivedcsv::findTableByName(database, clinical.table);
        if (table == nullptr) continue;
        auto path = derivedcsv::tableFile(directory, clinical.table);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        AbstractField const* person = fieldNamed(table, "person_id");
        AbstractField const* start = fieldNamed(table, clinical.startDateColumn);
        AbstractField const* end = fieldNamed(table, clinical.endDateColumn);
        if (person == nullptr || start == nullptr) {
            etllog::log(spdlog::level::warn, "observation_period: {} missing person_id/{} column — skipping table",
                        clinical.table, clinical.startDateColumn);
            continue;
        }
        std::vector<AbstractField const*> fields = {person, start};
        if (end != nullptr && end != start) fields.push_back(end);
        long long rowsRead = 0;
        try {
            CSVTable reader(path, fields, false, Morvane::csv::Dialect::Written);
            while (true) {
                std::unique_ptr<Row> row;
                try {
                    row.reset(reader.getRow());
                } catch (NoMoreRowsException const&) {
                    break;
                }
                ++rowsRead;
                Value const* p = row->getValue(person, true);
                Value const* s = row->getValue(start, true);
                if (p == nullptr || p->isNull() || s == nullptr || s->getType() != ValueType::Date) continue;
                long long startSeconds = s->as_date().getInt();
                long long endSeconds = startSeconds;
                if (end != nullptr) {
                    Value const* e = row->getValue(end, true);
                    if (e != nullptr && e->getType() == ValueType::Date) endSeconds = e->as_date().getInt();
                }
                Span& span = fold[p->as_int()];
                if (!span.seen) {
                    span = {true, startSeconds, endSeconds};
                } else {
                    if (startSeconds < span.start) span.start = startSeconds;
                    if (endSeconds > span.end) span.end = endSeconds;
                }
            }
        } catch (std::string const& text) {
            etllog::log(spdlog::level::warn, "observation_period: error reading {}: {}", clinical.table, text);
        } catch (std::exception const& e) {
            etllog::log(spdlog::level::warn, "observation_period: error reading {}: {}", clinical.table, e.what());
        }
        etllog::log(spdlog::level::trace, "observation_period: folded {} rows from {}", rowsRead, clinical.table);
    }
    if (fold.empty()) {
        etllog::log(spdlog::level::warn, "No clinical events found — skipping observation period creation");
        derivedcsv::writeCompletionLog(logDir, kLogFile, 0);
        return 0;
    }

    auto outPath = derivedcsv::tableFile(directory, "observation_period");
    std::vector<AbstractField const*> fields(target->getAbstractFields().begin(), target->getAbstractFields().end());
    HeaderDefinition header;
    for (AbstractField const* f : fields) header.addHeader(f);
    derivedcsv::RowWriteWarning response("observation_period");
    long written = 0;
    derivedcsv::rewriteTable(outPath, fields, response, [&](CSVTable& writer) {
        auto const& map = header.getHeaders();
        for (auto const& [personId, span] : fold) {
            long long id = ++written;
            long long endSeconds = span.end > span.start ? span.end : span.start + kThirtyDays;
            Value** values = new Value*[fields.size()];
            bool* owned = new bool[fields.size()];
            for (std::size_t i = 0; i < fields.size(); ++i) {
                values[i] = &Row::nullValue;
                owned[i] = false;
            }
            for (AbstractField const* field : header.getOrderedHeaders()) {
                std::string const& name = field->getName();
                Value* v = nullptr;
                if (name == "observation_period_id") v = new Value(id);
                else if (name == "person_id") v = new Value(personId);
                else if (name == "observation_period_start_date") v = new Value(Morvane::dateFromSeconds(span.start));
                else if (name == "observation_period_end_date") v = new Value(Morvane::dateFromSeconds(endSeconds));
                else if (name == "period_type_concept_id") v = new Value(32817LL);
                if (v == nullptr) continue;
                auto slot = static_cast<std::size_t>(map.at(field));
                if (owned[slot]) delete values[slot];
                values[slot] = v;
                owned[slot] = true;
            }
            writer.insertRow(&response, new Row(map, values, owned, true, true, Value::valueMemoryPool), nullptr,
                             Value::valueMemoryPool, true);
        }
    });
    derivedcsv::writeCompletionLog(logDir, kLogFile, written);
    etllog::log(spdlog::level::info, "Added {} records to observation_period", written);
    return written;
}
