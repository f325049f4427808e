#include "automation/era_condition_csv.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "automation/derived_csv_support.h"
#include "automation/derived_job.h"
#include "automation/era_builder.h"
#include "db/database.h"
#include "drivers/csv_table.h"
#include "util/date.h"

namespace {

constexpr const char* kLogFile = "condition_era.log";

}  // namespace

ConditionEraBuilder::ConditionEraBuilder(AbstractDatabase const& database_, std::string const& logDir_)
    : database(database_), logDir(logDir_) {}

long ConditionEraBuilder::build() {
    return derivedcsv::guarded("condition_era", [this] { return run(); });
}

long ConditionEraBuilder::run() {
    AbstractTable const* target = derivedcsv::findTableByName(database, "condition_era");
    if (target == nullptr) {
        derived::logAt(spdlog::level::err, "condition_era table not found in CDM schema — cannot build condition eras");
        return -1;
    }
    AbstractTable const* source = derivedcsv::findTableByName(database, "condition_occurrence");
    if (source == nullptr) {
        derived::logAt(spdlog::level::warn, "condition_occurrence not in schema — no condition eras to build");
        derivedcsv::writeCompletionLog(logDir, kLogFile, 0);
        return 0;
    }
    std::string const& directory = database.getConnectionString();
    auto input = derivedcsv::tableFile(directory, "condition_occurrence");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(input, ec)) {
        derived::logAt(spdlog::level::warn, "condition_occurrence not produced — no condition eras to build");
        derivedcsv::writeCompletionLog(logDir, kLogFile, 0);
        return 0;
    }
    AbstractField const *person = nullptr, *conceptField = nullptr, *start = nullptr, *end = nullptr;
    for (AbstractField const* f : source->getAbstractFields()) {
        if (f->getName() == "person_id") person = f;
        else if (f->getName() == "condition_concept_id") conceptField = f;
        else if (f->getName() == "condition_start_date") start = f;
        else if (f->getName() == "condition_end_date") end = f;
    }
    if (person == nullptr || conceptField == nullptr || start == nullptr) {
        derived::logAt(spdlog::level::warn,
                       "condition_era: condition_occurrence missing person_id/condition_concept_id/condition_start_date "
                       "— cannot build condition eras");
        derivedcsv::writeCompletionLog(logDir, kLogFile, 0);
        return -1;
    }
    std::vector<AbstractField const*> fields = {person, conceptField, start};
    if (end != nullptr) fields.push_back(end);

    std::map<long long, std::map<long long, std::vector<std::pair<long long, long long>>>> groups;
    bool any = false;
    try {
        CSVTable reader(input, fields, false, Morvane::csv::Dialect::Written);
        while (true) {
            std::unique_ptr<Row> row;
            try {
                row.reset(reader.getRow());
            } catch (NoMoreRowsException const&) {
                break;
            }
            Value const* p = row->getValue(person, true);
            Value const* c = row->getValue(conceptField, true);
            Value const* s = row->getValue(start, true);
            if (p == nullptr || p->isNull() || c == nullptr || c->isNull() || s == nullptr ||
                s->getType() != ValueType::Date)
                continue;
            long long startSeconds = s->as_date().getInt();
            long long endSeconds = startSeconds + 86400;
            if (end != nullptr) {
                Value const* e = row->getValue(end, true);
                if (e != nullptr && e->getType() == ValueType::Date) endSeconds = e->as_date().getInt();
            }
            groups[p->as_int()][c->as_int()].emplace_back(startSeconds, endSeconds);
            any = true;
        }
    } catch (std::string const& text) {
        derived::logAt(spdlog::level::warn, "condition_era: error reading condition_occurrence: {}", text);
    } catch (std::exception const& e) {
        derived::logAt(spdlog::level::warn, "condition_era: error reading condition_occurrence: {}", e.what());
    }
    if (!any) {
        derived::logAt(spdlog::level::warn, "No condition occurrences found — skipping condition era creation");
        derivedcsv::writeCompletionLog(logDir, kLogFile, 0);
        return 0;
    }

    auto outPath = derivedcsv::tableFile(directory, "condition_era");
    std::vector<AbstractField const*> outFields(target->getAbstractFields().begin(), target->getAbstractFields().end());
    HeaderDefinition header;
    for (AbstractField const* f : outFields) header.addHeader(f);
    derivedcsv::RowWriteWarning response("condition_era");
    std::atomic<long long> nextId{1};
    derivedcsv::rewriteTable(outPath, outFields, response, [&](CSVTable& writer) {
        for (auto& [personId, concepts] : groups)
            for (auto& [conceptId, spans] : concepts) {
                std::sort(spans.begin(), spans.end());
                EraBuilder builder(&writer, nextId, header, &response);
                for (auto const& [s, e] : spans)
                    builder.insert(personId, conceptId, Value(Morvane::dateFromSeconds(s)),
                                   Value(Morvane::dateFromSeconds(e)));
                builder.flush();
            }
    });
    long long n = nextId.load() - 1;
    derivedcsv::writeCompletionLog(logDir, kLogFile, n);
    derived::logAt(spdlog::level::info, "Added {} records to condition_era", n);
    return static_cast<long>(n);
}
