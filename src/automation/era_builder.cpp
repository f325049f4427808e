#include "automation/era_builder.h"

#include <string>

#include "db/database.h"

namespace {

// The era column a name stands for.
enum class EraColumn { Id, Person, Concept, Start, End, Count, Gap, Other };

EraColumn columnOf(std::string const& name) {
    if (name == "condition_era_id" || name == "drug_era_id") return EraColumn::Id;
    if (name == "person_id") return EraColumn::Person;
    if (name == "condition_concept_id" || name == "drug_concept_id") return EraColumn::Concept;
    if (name == "condition_era_start_date" || name == "condition_era_start_datetime" ||
        name == "drug_era_start_date" || name == "drug_era_start_datetime")
        return EraColumn::Start;
    if (name == "condition_era_end_date" || name == "condition_era_end_datetime" || name == "drug_era_end_date" ||
        name == "drug_era_end_datetime")
        return EraColumn::End;
    if (name == "condition_occurrence_count" || name == "drug_exposure_count") return EraColumn::Count;
    if (name == "gap_days") return EraColumn::Gap;
    return EraColumn::Other;
}

}  // namespace

Row* Era::asRow(long long id, HeaderDefinition const& header) const {
    auto const& columns = header.getOrderedHeaders();
    std::size_t n = columns.size();
    Value** values = new Value*[n];
    bool* owned = new bool[n];
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = &Row::nullValue;
        owned[i] = false;
    }
    auto const& map = header.getHeaders();
    for (AbstractField const* field : columns) {
        Value* v = nullptr;
        switch (columnOf(field->getName())) {
            case EraColumn::Id: v = new Value(id); break;
            case EraColumn::Person: v = new Value(personId); break;
            case EraColumn::Concept: v = new Value(conceptId); break;
            case EraColumn::Start: v = new Value(start); break;
            case EraColumn::End: v = new Value(end); break;
            case EraColumn::Count: v = new Value(static_cast<long long>(occurrenceCount)); break;
            case EraColumn::Gap: v = new Value(static_cast<long long>(gapDays)); break;
            case EraColumn::Other: break;
        }
        if (v == nullptr) continue;
        auto slot = static_cast<std::size_t>(map.at(field));
        if (owned[slot]) delete values[slot];
        values[slot] = v;
        owned[slot] = true;
    }
    return new Row(map, values, owned, true, true, Value::valueMemoryPool);
}

EraBuilder::EraBuilder(TableCollector* collector_, std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                       InsertResponse const* response_)
    : collector(collector_), nextId(nextId_), header(header_), response(response_) {}

void EraBuilder::startEra(long long personId, long long conceptId, Value const& start, Value const& end,
                          long long days) {
    era.personId = personId;
    era.conceptId = conceptId;
    era.start = start;
    era.end = end;
    era.occurrenceCount = 1;
    era.gapDays = 0;
    coveredEnd = end.as_date().getInt();
    exposedDays = days;
    open = true;
}

void EraBuilder::insert(long long personId, long long conceptId, Value const& start, Value const& end) {
    long long s = start.as_date().getInt();
    long long e = end.as_date().getInt();
    long long days = e - s < kDaySeconds ? 1 : (e - s) / kDaySeconds;
    if (!open) {
        startEra(personId, conceptId, start, end, days);
        return;
    }
    long long eraEnd = era.end.as_date().getInt();
    if (s > eraEnd + kWindowSeconds) {
        shipEra();
        startEra(personId, conceptId, start, end, days);
        return;
    }
    if (e > eraEnd) era.end = end;
    ++era.occurrenceCount;
    if (s < coveredEnd) {
        if (e > coveredEnd) {
            exposedDays += (e - coveredEnd) / kDaySeconds;
            coveredEnd = e;
        }
    } else {
        exposedDays += days;
        if (e > coveredEnd) coveredEnd = e;
    }
}

void EraBuilder::flush() {
    if (!open) return;
    shipEra();
    open = false;
}

void EraBuilder::shipEra() {
    long long span = (era.end.as_date().getInt() - era.start.as_date().getInt()) / kDaySeconds;
    auto gap = static_cast<std::int32_t>(static_cast<std::int32_t>(span) - static_cast<std::int32_t>(exposedDays));
    era.gapDays = gap < 0 ? 0 : gap;
    if (collector == nullptr) {
        ++shipped;
        return;
    }
    long long id = nextId.fetch_add(1);
    Row* row = era.asRow(id, header);
    collector->insertRow(response, row, nullptr, Value::valueMemoryPool, true);
    ++shipped;
}

void EraBuilder::reset() {
    open = false;
    coveredEnd = 0;
    exposedDays = 0;
}
