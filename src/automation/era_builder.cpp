/*
 * Folds dated records into eras and turns each finished era into a table row. Records enter
 * through insert (date values) or insertSeconds (seconds brought into a date's range), and both
 * reach fold. fold either extends the open era, when the record starts within 30 days of its end,
 * or ships that era and opens a new one. It counts exposed days without overlap, so that shipEra
 * can work out the gap days. shipEra takes an id from the shared counter and builds the row
 * through an EraLayout, which maps header columns to row slots once, or through a layout built
 * from the header for each row.
 */
#include "automation/era_builder.h"

#include <algorithm>
#include <string>

#include "db/database.h"
#include "util/date.h"

namespace {

constexpr long long kEraDaySeconds = 86400;

// The era column a name stands for.
enum class EraColumn { Id, Person, Concept, Start, End, Count, Gap, Other };

// Both the condition and the drug names map to one kind, so a single layout serves either era
// table.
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

EraLayout::EraLayout(HeaderDefinition const& header)
    : map(&header.getHeaders()), width(header.getOrderedHeaders().size()) {
    for (AbstractField const* field : header.getOrderedHeaders()) {
        EraColumn column = columnOf(field->getName());
        if (column == EraColumn::Other) continue;
        // Only the columns an era fills get a slot; every other column stays null in asRow.
        slots.emplace_back(static_cast<int>(column), static_cast<std::size_t>(map->at(field)));
    }
}

Row* Era::asRow(long long id, HeaderDefinition const& header) const { return asRow(id, EraLayout(header)); }

Row* Era::asRow(long long id, EraLayout const& layout) const {
    std::size_t n = layout.width;
    Value** values = new Value*[n];
    bool* owned = new bool[n];
    // Every slot starts as the shared null value, not owned, so the Row must not free it.
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = &Row::nullValue;
        owned[i] = false;
    }
    for (auto const& [column, slot] : layout.slots) {
        Value* v = nullptr;
        switch (static_cast<EraColumn>(column)) {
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
        // Two names that map to one slot would leave the earlier value; it is freed before being
        // replaced.
        if (owned[slot]) delete values[slot];
        values[slot] = v;
        owned[slot] = true;
    }
    return new Row(*layout.map, values, owned, true, true, Value::valueMemoryPool);
}

EraBuilder::EraBuilder(TableCollector* collector_, std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                       InsertResponse const* response_)
    : collector(collector_), nextId(nextId_), header(header_), response(response_) {}

long long lastEraDay() {
    static long long const last = Morvane::Date(9999, 12, 31, 0, 0, 0).getInt();
    return last;
}

// Example: no end, a start at second S and a supply of 30 give S + 30 × 86400; with no supply, one
// day is used.
long long eraRecordEnd(long long start, std::optional<long long> end, std::optional<long long> daysSupply) {
    long long const last = lastEraDay();
    if (end) return std::min(*end, last);
    long long const days = daysSupply ? *daysSupply : 1;
    // Compared in days: a huge supply must not overflow the seconds.
    if (start <= last && days > (last - start) / kEraDaySeconds) return last;
    return start + days * kEraDaySeconds;
}

void EraBuilder::insert(long long personId, long long conceptId, Value const& start, Value const& end) {
    fold(personId, conceptId, start.as_date().getInt(), end.as_date().getInt(), &start, &end);
}

namespace {

// Seconds as a date value made of them holds them: a date's year has 16 bits, so seconds beyond
// it wrap as that value's would (an end far out, from a huge days' supply, folds as before).
long long asDateSeconds(long long seconds) {
    static long long const first = Morvane::Date(-32768, 1, 1, 0, 0, 0).getInt();
    static long long const last = Morvane::Date(32767, 12, 31, 23, 59, 59).getInt();
    // Seconds inside the range a date can hold are kept as they are.
    if (seconds >= first && seconds <= last) return seconds;
    return Morvane::dateFromSeconds(seconds).getInt();
}

}  // namespace

void EraBuilder::insertSeconds(long long personId, long long conceptId, long long start, long long end) {
    fold(personId, conceptId, asDateSeconds(start), asDateSeconds(end), nullptr, nullptr);
}

void EraBuilder::fold(long long personId, long long conceptId, long long s, long long e, Value const* start,
                      Value const* end) {
    static Value const lastDay{Morvane::dateFromSeconds(lastEraDay())};
    // An end past the last day is clamped, and its value is replaced by the shared last-day value,
    // so the stored end and the seconds agree.
    if (e > lastEraDay()) {
        e = lastEraDay();
        if (end != nullptr) end = &lastDay;
    }
    // A record that ends before it starts ends on its start: no era may end before it begins.
    if (e < s) {
        // The end value follows the start too, so that seconds and values stay in step.
        e = s;
        end = start;
    }
    // A record shorter than one day still counts as one exposed day; longer ones are whole days,
    // rounded down.
    long long days = e - s < kDaySeconds ? 1 : (e - s) / kDaySeconds;
    // A record that starts more than the window after the era's end ships the open era and then
    // falls through to open a new one. For an end on day 10, a start on day 40 joins, while day 41
    // starts a new era.
    if (open && s > endSeconds + kWindowSeconds) shipEra();
    else if (open) {
        if (e > endSeconds) {
            endSeconds = e;
            if (end != nullptr) era.end = *end;
        }
        ++era.occurrenceCount;
        // Only the part past what is already covered adds exposed days. Covered to day 10, a
        // record from day 5 to day 15 adds 5.
        if (s < coveredEnd) {
            if (e > coveredEnd) {
                exposedDays += (e - coveredEnd) / kDaySeconds;
                coveredEnd = e;
            }
        } else {
            exposedDays += days;
            if (e > coveredEnd) coveredEnd = e;
        }
        return;
    }
    // A new era from this record.
    era.personId = personId;
    era.conceptId = conceptId;
    // A null start pointer means the record came as seconds; the date values are then built only
    // in shipEra.
    valuesFromSeconds = start == nullptr;
    if (!valuesFromSeconds) {
        era.start = *start;
        era.end = *end;
    }
    startSeconds = s;
    endSeconds = e;
    era.occurrenceCount = 1;
    era.gapDays = 0;
    coveredEnd = e;
    exposedDays = days;
    open = true;
}

void EraBuilder::flush() {
    if (!open) return;
    shipEra();
    open = false;
}

void EraBuilder::shipEra() {
    long long span = (endSeconds - startSeconds) / kDaySeconds;
    // The gap is the era's span minus its exposed days, floored at 0. A span of 50 days with 40
    // exposed gives 10.
    auto gap = static_cast<std::int32_t>(static_cast<std::int32_t>(span) - static_cast<std::int32_t>(exposedDays));
    era.gapDays = gap < 0 ? 0 : gap;
    // Without a collector the era is only counted; no id is taken and no row is made.
    if (collector == nullptr) {
        ++shipped;
        return;
    }
    if (valuesFromSeconds) {
        era.start = Value(Morvane::dateFromSeconds(startSeconds));
        era.end = Value(Morvane::dateFromSeconds(endSeconds));
    }
    // Ids come from a counter shared by all builders of the job, so each era gets a distinct id.
    long long id = nextId.fetch_add(1);
    Row* row = layout != nullptr ? era.asRow(id, *layout) : era.asRow(id, header);
    collector->insertRow(response, row, nullptr, Value::valueMemoryPool, true);
    ++shipped;
}

// Clears the counters as well, so the next era starts from nothing.
void EraBuilder::reset() {
    open = false;
    coveredEnd = 0;
    exposedDays = 0;
}
