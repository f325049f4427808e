/*
 * Builds condition eras for a CSV target by reading condition_occurrence back into one record per
 * usable row and handing the records to writeEras. build runs run inside derivedcsv::guarded. run
 * first locates the inputs, then finds the required columns by name among the written fields. It
 * reads the cells, keeping person, concept, start and a computed end, and writes the eras with the
 * thread count set through setThreads.
 */
#include "automation/era_condition_csv.h"

#include <optional>
#include <string>
#include <vector>

#include "automation/derived_csv_cells.h"
#include "automation/derived_csv_support.h"
#include "automation/era_builder.h"
#include "automation/derived_job.h"
#include "db/database.h"

ConditionEraBuilder::ConditionEraBuilder(AbstractDatabase const& database_, std::string const& logDir_)
    : database(database_), logDir(logDir_) {}

long ConditionEraBuilder::build() {
    return derivedcsv::guarded("condition_era", [this] { return run(); });
}

long ConditionEraBuilder::run() {
    derivedcsv::DerivedTable const era{"condition_era", "condition eras", logDir};
    derivedcsv::EraInputs inputs;
    // findEraInputs returns a value only when the build must end early, and that value is returned
    // as is; otherwise inputs now holds the source, the target and the input file.
    if (auto ended = derivedcsv::findEraInputs(database, era, "condition_occurrence", inputs)) return *ended;
    AbstractField const *person = nullptr, *conceptField = nullptr, *start = nullptr, *end = nullptr;
    derivedcsv::WrittenFields const written(database, *inputs.source);
    // Fields are matched by exact name with no first-wins guard, so a later field of the same name
    // replaces an earlier one.
    for (AbstractField const* f : written.fields()) {
        if (f->getName() == "person_id") person = f;
        else if (f->getName() == "condition_concept_id") conceptField = f;
        else if (f->getName() == "condition_start_date") start = f;
        else if (f->getName() == "condition_end_date") end = f;
    }
    if (person == nullptr || conceptField == nullptr || start == nullptr) {
        era.nothing(
            "condition_era: condition_occurrence missing person_id/condition_concept_id/condition_start_date "
            "— cannot build condition eras");
        return -1;
    }
    // This order fixes the cell indices used in the callback: 0 person, 1 concept, 2 start and 3
    // end, which exists only when end was found.
    std::vector<AbstractField const*> fields = {person, conceptField, start};
    if (end != nullptr) fields.push_back(end);

    derivedcsv::EraRecords records;
    // Only date values start or end a record.
    bool const datedStart = start->getType() == ValueType::Date;
    bool const datedEnd = end != nullptr && end->getType() == ValueType::Date;
    long long dated = 0;
    long long const read = derivedcsv::readCells(
        inputs.input, fields, "condition_era", "condition_occurrence", [&](derivedcsv::RecordCells const& r) {
            // A row counts as dated only when its start cell holds a value and the start column
            // has the date type; rows lacking a person or concept still count as dated but are not
            // recorded.
            if (!r.has[2] || !datedStart) return;
            ++dated;
            if (!r.has[0] || !r.has[1]) return;
            long long endSeconds =
                eraRecordEnd(r.value[2], datedEnd && r.has[3] ? std::optional(r.value[3]) : std::nullopt, std::nullopt);
            records.push_back({r.value[0], r.value[1], r.value[2], endSeconds});
        });
    // Rows were read but none had a readable start date, which is told apart from an empty table,
    // which falls through to the empty-records check.
    if (read > 0 && dated == 0)
        return era.cannotBuild(derivedcsv::noReadableDate("condition_era", read, "condition_occurrence",
                                                          "condition_start_date", "condition eras"));
    if (records.empty()) return era.nothing("No condition occurrences found — skipping condition era creation");
    return era.finish(derivedcsv::writeEras(*inputs.target, database.getConnectionString(), records, threads));
}
