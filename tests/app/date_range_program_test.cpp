// Dates far from today, on the real binary with one and four worker threads: a date tens of
// thousands of years away is written as it is (never as a date of a year wrapped around), a text
// column shows it whole, a date column refuses it as it refuses any year past 9999, and a date the
// program cannot hold at all (past the year 999999) is no value, counted in the table's log.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::Lines;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kParse = "AsDate(\"%Y-%m-%d\") => :d\n";

// p.csv: dates read from text, moved by durations of tens of thousands of years. s.csv: a
// drug's days supply that holds a date typed as a number, and one past every year held.
TEST(DateRangeProgram, FarDatesAreWrittenWholeAndDatesPastTheYearsHeldAreNoValue) {
    MappingBuilder m;
    m.source("p.csv", {{"id", "INT"}, {"dt", "VARCHAR"}});
    m.source("s.csv", {{"id", "INT"}, {"start", "VARCHAR"}, {"days", "INT"}});
    m.cdm("person", {{"person_id", "INTEGER", false},
                     {"later_year", "VARCHAR"},
                     {"earlier_year", "VARCHAR"},
                     {"seconds_back", "VARCHAR"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false}, {"observation_datetime", "DATETIME"}});
    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false}, {"end_text", "VARCHAR"}});
    m.cdm("device_exposure", {{"device_exposure_id", "INTEGER", false}, {"days_back", "VARCHAR"}});
    m.cdm("specimen", {{"specimen_id", "INTEGER", false}, {"specimen_datetime", "DATETIME"}});
    m.tableMap("p.csv", "person");
    m.fieldMap("p.csv", "id", "person", "person_id");
    m.fieldMap("p.csv", "dt", "person", "later_year",
               std::string(":dt => ") + kParse + ":d + 40000y => :e\n:e => YearFromDate()");
    m.fieldMap("p.csv", "dt", "person", "earlier_year",
               std::string(":dt => ") + kParse + ":d - 40000y => :e\n:e => YearFromDate()");
    m.fieldMap("p.csv", "dt", "person", "seconds_back",
               std::string(":dt => ") + kParse +
                   ":d - 12h => :du\n:d - :du => :o\n:o => Years() => :o\n:d + :o => :du\n:du - :d");
    m.tableMap("p.csv", "observation");
    m.fieldMap("p.csv", "id", "observation", "observation_id");
    m.fieldMap("p.csv", "dt", "observation", "observation_datetime",
               std::string(":dt => ") + kParse + ":d + 23936532d");
    const std::string supply = ":start => AsDate(\"%Y-%m-%d\") => :s\n:days => Days() => :o\n";
    m.tableMap("s.csv", "drug_exposure");
    m.fieldMap("s.csv", "id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("s.csv", "start", "drug_exposure", "end_text", supply + ":s + :o");
    m.tableMap("s.csv", "device_exposure");
    m.fieldMap("s.csv", "id", "device_exposure", "device_exposure_id");
    m.fieldMap("s.csv", "start", "device_exposure", "days_back",
               supply + ":s + :o => :e\n:e - :s => :x\n:x => AsDays()");
    m.tableMap("s.csv", "specimen");
    m.fieldMap("s.csv", "id", "specimen", "specimen_id");
    m.fieldMap("s.csv", "start", "specimen", "specimen_datetime", supply + ":s + :o");

    const std::map<std::string, std::string> sources = {
        {"p.csv", "id,dt\n1,2020-01-01\n2,1999-12-31\n3,2020-02-29\n4,\n"},
        // 400000000 days reach past the year 999999.
        {"s.csv",
         "id,start,days\n1,2020-01-01,30\n2,2020-01-01,20200101\n3,2021-06-30,9000000\n"
         "4,2020-01-01,23936532\n5,2020-01-01,400000000\n"},
    };
    const std::string outside =
        "Add: 1 value(s) fall outside the years a date holds (-999999 to 999999) and were left without a value: "
        "`2020-01-01 00:00:00 + 34560000000000' (s, o)";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, sources);
        const auto r = folder.go(workers);
        // The date columns refuse the years past 9999, as a database's would.
        EXPECT_EQ(r.exitCode, 1) << r.why;
        // table: written, skipped by a rule, refused by the target. YearFromDate and AsDays skip
        // the row whose date is NULL (the empty dt) or has no value (past the years held).
        const std::map<std::string, std::array<int64_t, 3>> counts = {{"person", {3, 1, 0}},
                                                                      {"observation", {1, 0, 3}},
                                                                      {"drug_exposure", {5, 0, 0}},
                                                                      {"device_exposure", {4, 1, 0}},
                                                                      {"specimen", {2, 0, 3}}};
        for (const auto& [table, expected] : counts) {
            const auto loaded = r.tableLoaded(table);
            ASSERT_TRUE(loaded.has_value()) << table << "\n" << r.why;
            EXPECT_EQ((std::array<int64_t, 3>{loaded->at("count").as_int64(), loaded->at("rejected").as_int64(),
                                              loaded->at("failed_inserts").as_int64()}),
                      expected)
                << table << "\n"
                << r.why;
        }
        folder.expectFiles(
            workers,
            {{"person",
              {"earlier_year,later_year,person_id,seconds_back", "-37954,41993,1,1362355200000",
               "-37974,41973,2,1362355200000", "-37954,41993,3,1362355200000"}},
             {"observation", {"observation_datetime,observation_id", "null,4"}},
             {"drug_exposure",
              {"drug_exposure_id,end_text", "1,2020-01-31 00:00:00", "2,57325-12-31 00:00:00", "3,26662-08-29 00:00:00",
               "4,67556-01-01 00:00:00", "5,null"}},
             {"device_exposure", {"days_back,device_exposure_id", "30,1", "20200101,2", "9000000,3", "23936532,4"}},
             {"specimen", {"specimen_datetime,specimen_id", "2020-01-31 00:00:00,1", "null,5"}}},
            r.why);
        const std::string logs = folder.logs();
        // Once per rule that met it: the end as text, the end taken back to days, and the date column.
        std::size_t lines = 0;
        for (std::size_t at = logs.find(outside); at != std::string::npos; at = logs.find(outside, at + 1)) ++lines;
        EXPECT_EQ(lines, 3u) << logs;
        EXPECT_FALSE(contains(logs, "-8211")) << "no wrapped year: " << logs;
    }
}

}  // namespace
