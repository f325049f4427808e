#pragma once
// Folds one person's dated records of one concept (a condition concept, or a drug ingredient)
// into eras: records that start at most 30 days after the era's end join it. Each finished era
// becomes one condition_era or drug_era row, handed to a table writer at once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "db/row.h"
#include "db/value.h"
#include "drivers/table_collector.h"

// The last day every target holds (9999-12-31), in seconds: no era or period ends past it, so that
// every target stores the same day and a CSV file reads back what it was given.
long long lastEraDay();
// The end of an era record in seconds, one rule for every target: its own end, else its start and
// its days of supply, else the day after its start; never past lastEraDay().
long long eraRecordEnd(long long start, std::optional<long long> end, std::optional<long long> daysSupply);

// Where each era value goes in the rows of one header: worked out once for the rows of many eras.
class EraLayout {
public:
    explicit EraLayout(HeaderDefinition const& header);

private:
    friend struct Era;
    HeaderMap const* map;
    std::size_t width;
    // The era column kind (EraBuilder's order) and the slot of each column that takes a value.
    std::vector<std::pair<int, std::size_t>> slots;
};

struct Era {
    long long personId = 0;
    long long conceptId = 0;
    Value start;
    Value end;
    std::int32_t occurrenceCount = 0;
    std::int32_t gapDays = 0;

    // The row of this era under `id`, filled by column name so that the same code serves
    // condition_era and drug_era of every CDM version. The caller owns the new row.
    Row* asRow(long long id, HeaderDefinition const& header) const;
    // The same row, over a layout made from the header.
    Row* asRow(long long id, EraLayout const& layout) const;
};

class EraBuilder {
public:
    static constexpr long long kDaySeconds = 86400;
    static constexpr long long kWindowSeconds = 30 * kDaySeconds;

    // The collector, counter, header and response belong to the caller and must outlive the builder.
    // Without a collector the builder only counts its eras (no id is taken).
    EraBuilder(TableCollector* collector, std::atomic<long long>& nextId, HeaderDefinition const& header,
               InsertResponse const* response);

    // Records must come in ascending order of start; start and end are date values.
    void insert(long long personId, long long conceptId, Value const& start, Value const& end);
    // The same with start and end in seconds; the era's date values are made only when it is
    // written (none when the builder only counts).
    void insertSeconds(long long personId, long long conceptId, long long start, long long end);
    // Rows are made over this layout of the builder's header (it must outlive the builder).
    void useLayout(EraLayout const* layout_) { layout = layout_; }
    // Writes the open era, if any.
    void flush();
    // Writes the current era (does not change `open`).
    void shipEra();
    // Drops the open era without writing it.
    void reset();
    std::uint64_t shipped = 0;

    Era const& current() const { return era; }
    bool isOpen() const { return open; }
    long long getExposedDays() const { return exposedDays; }

private:
    // Folds one record; start and end are its date values, or null when the era's values are to be
    // made from the seconds.
    void fold(long long personId, long long conceptId, long long s, long long e, Value const* start,
              Value const* end);

    Era era;
    bool open = false;
    // The open era's start and end in seconds; its values come from them when it was fed seconds.
    long long startSeconds = 0;
    long long endSeconds = 0;
    bool valuesFromSeconds = false;
    long long coveredEnd = 0;
    long long exposedDays = 0;
    TableCollector* collector;
    std::atomic<long long>& nextId;
    HeaderDefinition const& header;
    InsertResponse const* response;
    EraLayout const* layout = nullptr;
};
