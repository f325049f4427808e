// The two era accumulators on a collector that keeps its rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "automation/era_builder.h"
#include "automation/era_dose_builder.h"
#include "derived_test_support.h"

using namespace derivedtest;

namespace {

// Builds a CSV-driver CDM description of the three era tables, so that any test can take the
// header of one of them without a database.
struct Headers {
    CdmDatabase db{"csv", "/nowhere", {"condition_era", "drug_era", "dose_era"}};
    HeaderDefinition of(std::string const& table) {
        HeaderDefinition h;
        // A linear scan over the described tables: a name that is not among them returns an empty
        // header rather than failing, so a misspelt table shows up later as missing columns.
        for (AbstractTable const* t : db.getAbstractTables())
            if (t->getName() == table)
                for (AbstractField const* f : t->getAbstractFields()) h.addHeader(f);
        return h;
    }
};

// How the records reach a builder: as date values, or as seconds (the era's values are then made
// when it is written, over a layout of the header worked out once).
enum class Feed { Values, Seconds };

// Feeds one case's records, sorted as the callers sort them, through one builder per conceptId.
std::vector<ExpectedEra> foldCase(EraCase const& c, KeepingCollector& out, std::atomic<long long>& nextId,
                                  HeaderDefinition const& header, Feed feed = Feed::Values) {
    // Built once per call from the header and shared by pointer with every builder of the case. It
    // lives until the return, and every builder is flushed before that.
    EraLayout const layout(header);
    // Sorts a copy, so the case's own record order stays as listed for the other feed and the
    // other header.
    std::vector<EraRecord> records = c.records;
    // A stable sort by conceptId, then start: records with the same concept and start keep their
    // listed order, so exposures that start together always fold in one order.
    std::stable_sort(records.begin(), records.end(), [](EraRecord const& a, EraRecord const& b) {
        return a.conceptId != b.conceptId ? a.conceptId < b.conceptId : a.start < b.start;
    });
    std::unique_ptr<EraBuilder> builder;
    // -1 means no builder is open yet, so the first record always opens one.
    long long current = -1;
    for (auto const& r : records) {
        if (r.conceptId != current) {
            // The previous concept's open era is written before its builder is replaced. All
            // builders share out and nextId, so ids keep counting across concepts.
            if (builder) builder->flush();
            builder = std::make_unique<EraBuilder>(&out, nextId, header, nullptr);
            if (feed == Feed::Seconds) builder->useLayout(&layout);
            current = r.conceptId;
        }
        // A record without an end lasts one day: start 3 and no end become 3 to 4.
        long long const end = r.end ? *r.end : r.start + 1;
        if (feed == Feed::Seconds) builder->insertSeconds(1, r.conceptId, daySeconds(r.start), daySeconds(end));
        else builder->insert(1, r.conceptId, dayValue(r.start), dayValue(end));
    }
    // The last concept's open era has no following concept to trigger its flush.
    if (builder) builder->flush();
    std::vector<ExpectedEra> got;
    // Reads the rows back through condition_era's column names. The gap is left at -1 here; the
    // caller fills it from drug_era's gap_days.
    for (auto& row : out.rows)
        got.push_back({row["condition_concept_id"].as_int(), dayOf(&row["condition_era_start_date"]),
                       dayOf(&row["condition_era_end_date"]), row["condition_occurrence_count"].as_int(), -1});
    return got;
}

class EraCases : public ::testing::TestWithParam<EraCase> {};

TEST_P(EraCases, FoldIntoTheExpectedEras) {
    Headers headers;
    HeaderDefinition header = headers.of("condition_era");
    HeaderDefinition drugHeader = headers.of("drug_era");
    std::vector<std::map<std::string, Value>> rowsOfValues;
    // Values runs first: its drug_era rows are kept in rowsOfValues, and the Seconds pass is
    // compared against them.
    for (Feed feed : {Feed::Values, Feed::Seconds}) {
        SCOPED_TRACE(feed == Feed::Values ? "fed date values" : "fed seconds");
        KeepingCollector out;
        // A fresh counter per feed, so each pass numbers its eras from 1.
        std::atomic<long long> nextId{1};
        auto got = foldCase(GetParam(), out, nextId, header, feed);
        // condition_era has no gap_days column: check the gaps through drug_era's header.
        KeepingCollector drugOut;
        std::atomic<long long> drugId{1};
        foldCase(GetParam(), drugOut, drugId, drugHeader, feed);
        // ASSERT rather than EXPECT: the next line indexes drugOut.rows by got's size.
        ASSERT_EQ(drugOut.rows.size(), got.size());
        // Both runs fold the same sorted records, so row i of drug_era is the same era as row i of
        // condition_era.
        for (std::size_t i = 0; i < got.size(); ++i) got[i].gap = drugOut.rows[i]["gap_days"].as_int();
        EXPECT_EQ(got, GetParam().eras);
        for (std::size_t i = 0; i < out.rows.size(); ++i)
            EXPECT_EQ(out.rows[i]["condition_era_id"].as_int(), static_cast<long long>(i + 1));
        // The counter ends one past the last id handed out: three eras leave it at 4.
        EXPECT_EQ(nextId.load(), static_cast<long long>(got.size() + 1));
        // Both feeds make the same rows, value for value (dates to the second).
        if (feed == Feed::Values) rowsOfValues = drugOut.rows;
        else EXPECT_EQ(drugOut.rows, rowsOfValues);
    }
}

// eraCaseName gives each instance the case's name in the test output.
INSTANTIATE_TEST_SUITE_P(Accumulation, EraCases, ::testing::ValuesIn(eraCases()), eraCaseName);

TEST(EraBuilder, CountsExposedDaysOncePerDayAndWholeDaysOfExtensions) {
    Headers headers;
    HeaderDefinition header = headers.of("drug_era");
    KeepingCollector out;
    std::atomic<long long> nextId{1};
    EraBuilder b(&out, nextId, header, nullptr);
    // 0-10 and 5 to 10 plus 12 hours: the half day adds no exposed day, but the era ends there.
    b.insert(1, 5, dayValue(0), dayValue(10));
    Value halfDay(Morvane::dateFromSeconds(daySeconds(10) + 43200));
    b.insert(1, 5, dayValue(5), halfDay);
    // Days 0 to 9 from the first record. The second record's days 5 to 9 are already counted, and
    // its half day past day 10 adds no whole day: 10 in all.
    EXPECT_EQ(b.getExposedDays(), 10);
    b.flush();
    ASSERT_EQ(out.rows.size(), 1u);
    // getInt of the date gives seconds: the era ends 12 hours into day 10, not at its start.
    EXPECT_EQ(out.rows[0]["drug_era_end_date"].as_date().getInt(), daySeconds(10) + 43200);
    // The two records overlap, so there is no gap between them.
    EXPECT_EQ(out.rows[0]["gap_days"].as_int(), 0);
    EXPECT_EQ(out.rows[0]["drug_exposure_count"].as_int(), 2);
    EXPECT_EQ(out.rows[0]["drug_concept_id"].as_int(), 5);
    EXPECT_EQ(out.rows[0]["person_id"].as_int(), 1);
    // One second past the window opens a new era.
    b.insert(1, 5, dayValue(0), dayValue(10));
    b.insert(1, 5, Value(Morvane::dateFromSeconds(daySeconds(40) + 1)), dayValue(41));
    b.flush();
    // A flush with no open era writes nothing: the count stays at 3, and shipped agrees with the
    // rows written.
    b.flush();
    EXPECT_EQ(out.rows.size(), 3u);
    EXPECT_EQ(b.shipped, 3u);
    // Fed the same records in seconds, a builder makes the same rows.
    KeepingCollector bySeconds;
    std::atomic<long long> secondsId{1};
    // No layout is given to this builder, and its rows must still equal those fed as date values.
    EraBuilder s(&bySeconds, secondsId, header, nullptr);
    s.insertSeconds(1, 5, daySeconds(0), daySeconds(10));
    s.insertSeconds(1, 5, daySeconds(5), daySeconds(10) + 43200);
    EXPECT_EQ(s.getExposedDays(), 10);
    s.flush();
    s.insertSeconds(1, 5, daySeconds(0), daySeconds(10));
    s.insertSeconds(1, 5, daySeconds(40) + 1, daySeconds(41));
    s.flush();
    EXPECT_EQ(bySeconds.rows, out.rows);
}

TEST(EraBuilder, EndsBeyondWhatADateHoldsFoldInSecondsAsTheirDateValuesDo) {
    // A days' supply of 99,999,999 ends an exposure far past the last year a date holds: fed in
    // seconds, it must fold (merge, count exposed days and gaps) as the date value made of those
    // seconds does, wrapped year and all.
    Headers headers;
    HeaderDefinition header = headers.of("drug_era");
    struct Record {
        long long start;
        long long end;
    };
    // Each inner list is one person's records for concept 5, in days. The huge ends and the
    // far-negative start lie beyond what a date holds.
    std::vector<std::vector<Record>> cases = {
        {{0, 99999999}, {5, 10}, {60, 70}},
        {{0, 10}, {20, 99999999}, {25, 30}},
        {{0, 12000000}, {1, 11500000}},
        {{-20000000, 5}, {3, 4}},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE("case " + std::to_string(k));
        KeepingCollector byValues, bySeconds;
        std::atomic<long long> valuesId{1}, secondsId{1};
        EraLayout const layout(header);
        EraBuilder v(&byValues, valuesId, header, nullptr), s(&bySeconds, secondsId, header, nullptr);
        // Only s gets the layout; v builds its rows from the date values it is given.
        s.useLayout(&layout);
        for (Record const& r : cases[k]) {
            v.insert(1, 5, dayValue(r.start), dayValue(r.end));
            s.insertSeconds(1, 5, daySeconds(r.start), daySeconds(r.end));
        }
        v.flush();
        s.flush();
        // Guards the comparison below, which would otherwise pass on two empty row lists.
        EXPECT_FALSE(byValues.rows.empty());
        EXPECT_EQ(bySeconds.rows, byValues.rows);
    }
}

TEST(EraBuilder, ResetDropsTheOpenEraAndSharedCounterNumbersAcrossBuilders) {
    Headers headers;
    HeaderDefinition header = headers.of("drug_era");
    KeepingCollector out;
    std::atomic<long long> nextId{1};
    EraBuilder a(&out, nextId, header, nullptr), b(&out, nextId, header, nullptr);
    a.insert(1, 1, dayValue(0), dayValue(1));
    // reset discards the open era without writing it, and the flush right after it finds nothing
    // to write.
    a.reset();
    a.flush();
    EXPECT_TRUE(out.rows.empty());
    // b inserts first and flushes first, so its concept-2 era gets id 1. Had reset or the empty
    // flush taken an id, b's era would have id 2.
    b.insert(1, 2, dayValue(0), dayValue(1));
    a.insert(1, 1, dayValue(0), dayValue(1));
    b.flush();
    a.flush();
    ASSERT_EQ(out.rows.size(), 2u);
    EXPECT_EQ(out.rows[0]["drug_era_id"].as_int(), 1);
    EXPECT_EQ(out.rows[0]["drug_concept_id"].as_int(), 2);
    EXPECT_EQ(out.rows[1]["drug_era_id"].as_int(), 2);
}

TEST(EraBuilder, DatetimeColumnsOfCdmSixGetTheEraDates) {
    // The description holds only drug_era, so index 0 is that table. Its CDM 6.0 fields include
    // the datetime columns checked below.
    CdmDatabase db("csv", "/nowhere", {"drug_era"}, CDM_V6_0);
    HeaderDefinition header;
    for (AbstractField const* f : db.getAbstractTables()[0]->getAbstractFields()) header.addHeader(f);
    KeepingCollector out;
    std::atomic<long long> nextId{1};
    EraBuilder b(&out, nextId, header, nullptr);
    b.insert(3, 4, dayValue(1), dayValue(2));
    b.flush();
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(dayOf(&out.rows[0]["drug_era_start_datetime"]), 1);
    EXPECT_EQ(dayOf(&out.rows[0]["drug_era_end_datetime"]), 2);
}

// ---------------------------------------------------------------------------------------------------
// Dose eras

struct DoseRecord {
    long long start;
    long long end;
    double total;
};

struct DoseExpect {
    long long start;
    long long end;
    // The expected dose, after rounding to two decimal places.
    double doseValue;
};

struct DoseCase {
    const char* name;
    std::vector<DoseRecord> records;  // in the order fed
    std::vector<DoseExpect> eras;
};

class DoseCases : public ::testing::TestWithParam<DoseCase> {};

TEST_P(DoseCases, FoldIntoTheExpectedEras) {
    Headers headers;
    HeaderDefinition header = headers.of("dose_era");
    KeepingCollector out;
    std::atomic<long long> nextId{1};
    DoseEraBuilder b(&out, nextId, header, nullptr);
    // Every record shares person 9, drug, unit and the fourth argument, so only the dates and
    // totals decide how records fold.
    for (auto const& r : GetParam().records) b.insert(9, 1125315, 8576, 2.5, r.total, dayValue(r.start), dayValue(r.end));
    b.flush();
    ASSERT_EQ(out.rows.size(), GetParam().eras.size());
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
        auto& row = out.rows[i];
        auto const& e = GetParam().eras[i];
        EXPECT_EQ(row["dose_era_id"].as_int(), static_cast<long long>(i + 1));
        EXPECT_EQ(row["person_id"].as_int(), 9);
        EXPECT_EQ(row["drug_concept_id"].as_int(), 1125315);
        EXPECT_EQ(row["unit_concept_id"].as_int(), 8576);
        EXPECT_EQ(dayOf(&row["dose_era_start_date"]), e.start) << i;
        EXPECT_EQ(dayOf(&row["dose_era_end_date"]), e.end) << i;
        EXPECT_DOUBLE_EQ(row["dose_value"].as_double(), e.doseValue) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Accumulation, DoseCases,
    ::testing::Values(DoseCase{"ExactlyThirtyDaysJoins", {{0, 10, 1}, {40, 50, 2}}, {{0, 50, 3}}},
                      DoseCase{"ThirtyOneDaysSplits", {{0, 10, 1}, {41, 50, 2}}, {{0, 10, 1}, {41, 50, 2}}},
                      DoseCase{"EarlierStartMergesAndKeepsStart", {{10, 20, 1}, {5, 8, 1}}, {{10, 20, 2}}},
                      DoseCase{"InnerRecordKeepsTheEnd", {{0, 20, 1}, {2, 5, 1}}, {{0, 20, 2}}},
                      DoseCase{"OverlapThenGap", {{0, 10, 1}, {5, 15, 1}, {46, 50, 4}}, {{0, 15, 2}, {46, 50, 4}}},
                      DoseCase{"RoundsHalfAwayFromZero", {{0, 1, 0.125}}, {{0, 1, 0.13}}},
                      DoseCase{"RoundsNegativeHalfAwayFromZero", {{0, 1, -0.125}}, {{0, 1, -0.13}}},
                      DoseCase{"KeepsOnePlace", {{0, 1, 2.5}}, {{0, 1, 2.5}}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(DoseEraBuilder, OneSecondPastTheWindowSplitsAndEmptyFlushWritesNothing) {
    Headers headers;
    HeaderDefinition header = headers.of("dose_era");
    KeepingCollector out;
    std::atomic<long long> nextId{1};
    DoseEraBuilder b(&out, nextId, header, nullptr);
    // A flush before any insert writes nothing and takes no id.
    b.flush();
    EXPECT_TRUE(out.rows.empty());
    b.insert(1, 2, 3, 1.0, 1.0, dayValue(0), dayValue(10));
    b.insert(1, 2, 3, 1.0, 1.0, Value(Morvane::dateFromSeconds(daySeconds(40) + 1)), dayValue(41));
    b.flush();
    b.flush();
    EXPECT_EQ(out.rows.size(), 2u);
    EXPECT_EQ(b.shipped, 2u);
    // Two rows took ids 1 and 2, leaving the counter at 3.
    EXPECT_EQ(nextId.load(), 3);
}

TEST(DoseEraBuilder, HeaderWithoutDoseValueOrWithOtherFields) {
    CdmTable table("dose_era");
    HeaderDefinition header;
    // The header has neither dose_value nor the date columns. The builder still writes one row,
    // with no dose_value key and a null in the unknown field.
    header.addHeader(table.add("dose_era_id", ValueType::Integer));
    header.addHeader(table.add("something_else", ValueType::String));
    KeepingCollector out;
    std::atomic<long long> nextId{1};
    DoseEraBuilder b(&out, nextId, header, nullptr);
    b.insert(1, 2, 3, 1.0, 1.0, dayValue(0), dayValue(1));
    b.flush();
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(out.rows[0].count("dose_value"), 0u);
    EXPECT_TRUE(out.rows[0]["something_else"].isNull());
}

}  // namespace
