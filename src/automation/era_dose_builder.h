#pragma once
// Folds one person's dose records of one key (ingredient, unit, daily dose) into dose eras:
// records that start at most 30 days after the era's end join it and add their total dose. Each
// finished era becomes one dose_era row, handed to a table writer at once.
#include <atomic>
#include <cstddef>
#include <tuple>

#include "db/row.h"
#include "db/value.h"
#include "drivers/table_collector.h"

struct DoseEra {
    long long personId = 0;
    long long ingredientConceptId = 0;
    long long unitConceptId = 0;
    double dailyDose = 0.0;
    double totalDose = 0.0;
    Value start;
    Value end;

    // The dose_era row under `id`, filled by column name; dose_value is the total dose rounded to
    // two places. The caller owns the new row.
    Row* asRow(long long id, HeaderDefinition const& header) const;
};

class DoseEraBuilder {
public:
    static constexpr long long kWindowSeconds = 30 * 86400;

    // The collector, counter, header and response belong to the caller and must outlive the builder.
    DoseEraBuilder(TableCollector* collector, std::atomic<long long>& nextId, HeaderDefinition const& header,
                   InsertResponse const* response);

    // Records of one key in ascending order of start; start and end are date values.
    void insert(long long personId, long long ingredientConceptId, long long unitConceptId, double dailyDose,
                double totalDose, Value const& start, Value const& end);
    void flush();
    void shipEra();
    void reset();

    std::size_t shipped = 0;

    DoseEra const& current() const { return era; }
    bool isOpen() const { return open; }

private:
    DoseEra era;
    bool open = false;
    TableCollector* collector;
    std::atomic<long long>& nextId;
    HeaderDefinition const& header;
    InsertResponse const* response;
};

// One dose record of a person: an exposure's dose of one ingredient in one unit, start and end in
// seconds. Ordered by person, then by the key a builder folds (ingredient, unit, daily dose), then
// by start: the order in which a person's records reach their builders.
struct DoseRecord {
    long long person;
    long long ingredient;
    long long unit;
    double dailyDose;
    long long start;
    long long end;
    double totalDose;

    bool operator<(DoseRecord const& other) const {
        return std::tie(person, ingredient, unit, dailyDose, start, end, totalDose) <
               std::tie(other.person, other.ingredient, other.unit, other.dailyDose, other.start, other.end,
                        other.totalDose);
    }
};

// Folds sorted records into dose eras, a builder for each person's records of one key: the eras a
// gap closes are written as the records come, then the open ones in key order. Each era goes to
// `writer` under the next id; the number of eras.
long long foldDoseEras(DoseRecord const* begin, DoseRecord const* end, TableCollector* writer,
                       std::atomic<long long>& nextId, HeaderDefinition const& header, InsertResponse const* response);

// 100 x value to the nearest integer (halves away from zero), divided by 100.
double roundToCents(double value);
