/*
 * Turns dose records into dose_era rows. A DoseEraBuilder keeps one open era: insert extends it
 * when the next record starts within kWindowSeconds of its end, and otherwise ships it and opens a
 * new one. flush ships the era still open. shipEra takes an id from the shared counter, builds the
 * row through DoseEra::asRow and hands it to the collector at once. foldDoseEras walks records
 * sorted by person and key and uses one builder per run of equal key within a person.
 */
#include "automation/era_dose_builder.h"

#include <cmath>
#include <deque>
#include <string>

#include "db/database.h"
#include "util/date.h"

// For example, 1.234 gives 123.4, rounded to 123, then 1.23.
double roundToCents(double value) { return std::round(value * 100.0) / 100.0; }

Row* DoseEra::asRow(long long id, HeaderDefinition const& header) const {
    auto const& columns = header.getOrderedHeaders();
    std::size_t n = columns.size();
    // Columns with no matching name keep the shared null value with owned false, so the row does
    // not free them.
    Value** values = new Value*[n];
    bool* owned = new bool[n];
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = &Row::nullValue;
        owned[i] = false;
    }
    auto const& map = header.getHeaders();
    for (AbstractField const* field : columns) {
        std::string const& name = field->getName();
        Value* v = nullptr;
        if (name == "dose_era_id") v = new Value(id);
        else if (name == "person_id") v = new Value(personId);
        else if (name == "drug_concept_id") v = new Value(ingredientConceptId);
        else if (name == "unit_concept_id") v = new Value(unitConceptId);
        else if (name == "dose_value") v = new Value(roundToCents(totalDose));
        else if (name == "dose_era_start_date" || name == "dose_era_start_datetime") v = new Value(start);
        else if (name == "dose_era_end_date" || name == "dose_era_end_datetime") v = new Value(end);
        if (v == nullptr) continue;
        // The slot comes from the header's map, not from the position in the ordered list; map.at
        // throws for a field the map lacks, and a second field landing on the same slot frees the
        // earlier value first.
        auto slot = static_cast<std::size_t>(map.at(field));
        if (owned[slot]) delete values[slot];
        values[slot] = v;
        owned[slot] = true;
    }
    return new Row(map, values, owned, true, true, Value::valueMemoryPool);
}

DoseEraBuilder::DoseEraBuilder(TableCollector* collector_, std::atomic<long long>& nextId_,
                               HeaderDefinition const& header_, InsertResponse const* response_)
    : collector(collector_), nextId(nextId_), header(header_), response(response_) {}

void DoseEraBuilder::insert(long long personId, long long ingredientConceptId, long long unitConceptId,
                            double dailyDose, double totalDose, Value const& start, Value const& recordEnd) {
    // Dates compare by their payload, the seconds since 1970. A record that ends before it starts
    // ends on its start: no era may end before it begins.
    Value const& end = recordEnd.as_int() < start.as_int() ? start : recordEnd;
    // For example, if the era ends on day 10, a record starting on day 40 joins it (40 <= 10 +
    // 30), but one starting on day 41 opens a new era; a joining record does not change the era's
    // daily dose.
    if (open && start.as_int() <= era.end.as_int() + kWindowSeconds) {
        // The end only grows and the start stays the first record's, which holds only if records
        // come in ascending start order.
        if (end.as_int() > era.end.as_int()) era.end = end;
        era.totalDose += totalDose;
        return;
    }
    // The previous era is shipped before its fields are overwritten by the new one.
    if (open) shipEra();
    era.personId = personId;
    era.ingredientConceptId = ingredientConceptId;
    era.unitConceptId = unitConceptId;
    era.dailyDose = dailyDose;
    era.totalDose = totalDose;
    era.start = start;
    era.end = end;
    open = true;
}

void DoseEraBuilder::flush() {
    if (!open) return;
    shipEra();
    open = false;
}

void DoseEraBuilder::shipEra() {
    // fetch_add gives distinct ids across all builders that share the counter, including builders
    // on other threads.
    long long id = nextId.fetch_add(1);
    Row* row = era.asRow(id, header);
    collector->insertRow(response, row, nullptr, Value::valueMemoryPool, true);
    // Counts every era this builder shipped over its life, both those closed by a gap and the one
    // closed by flush; foldDoseEras sums it.
    ++shipped;
}

// Drops the open era without shipping it.
void DoseEraBuilder::reset() { open = false; }

long long foldDoseEras(DoseRecord const* begin, DoseRecord const* end, TableCollector* writer,
                       std::atomic<long long>& nextId, HeaderDefinition const& header, InsertResponse const* response) {
    long long eras = 0;
    std::deque<DoseEraBuilder> builders;
    for (DoseRecord const* record = begin; record != end;) {
        // One person: a builder per key, its records in start order; the open eras at the end.
        long long const person = record->person;
        // Builders belong to one person only; all of them were flushed and counted before this
        // clear.
        builders.clear();
        DoseRecord const* keyStart = nullptr;
        for (; record != end && record->person == person; ++record) {
            // A new builder starts whenever the key differs from the first record of the current
            // run; because records are sorted by person then key, each key forms one contiguous
            // run. The daily dose is compared as an exact double.
            if (keyStart == nullptr || record->ingredient != keyStart->ingredient || record->unit != keyStart->unit ||
                record->dailyDose != keyStart->dailyDose) {
                builders.emplace_back(writer, nextId, header, response);
                keyStart = record;
            }
            builders.back().insert(person, record->ingredient, record->unit, record->dailyDose, record->totalDose,
                                   Value(Morvane::dateFromSeconds(record->start)),
                                   Value(Morvane::dateFromSeconds(record->end)));
        }
        // The eras still open are shipped only after all of the person's records; those closed by
        // gaps were already written during insert.
        for (DoseEraBuilder& builder : builders) {
            builder.flush();
            eras += static_cast<long long>(builder.shipped);
        }
    }
    return eras;
}
