// Pairs of runs on one database CDM, the second started while the first is held by MORVANE_TEST_PAUSE
// at a known moment, on the real binary against PostgreSQL, MariaDB and PostgreSQL through ODBC: a
// clean or an `always` making beside a run that loads rows waits for that run's end, saying so; a
// load beside a clean or a making waits for it. Each pair ends with 0 and leaves the CDM as one order
// of the two would: no visit is left without its person, no run's rows are emptied half way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/cdm_making_support.h"

namespace {

namespace fs = std::filesystem;

// Persons and their visits; the visits' table loads after the persons' (its rows name them).
morvane_test::MappingBuilder visitsMapping() {
    morvane_test::MappingBuilder m = autotest::personMapping(0);
    m.source("visits.csv", {{"visit_id", "INT"}, {"person", "INT"}, {"start", "DATE"}, {"stop", "DATE"}});
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                               {"person_id", "INTEGER", false},
                               {"visit_concept_id", "INTEGER", false, "SetValue(0)"},
                               {"visit_start_date", "DATE", false},
                               {"visit_end_date", "DATE", false},
                               {"visit_type_concept_id", "INTEGER", false, "SetValue(0)"}});
    m.tableMap("visits.csv", "visit_occurrence");
    m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits.csv", "person", "visit_occurrence", "person_id");
    m.fieldMap("visits.csv", "start", "visit_occurrence", "visit_start_date");
    m.fieldMap("visits.csv", "stop", "visit_occurrence", "visit_end_date");
    m.derivedTables({"observation_period"});
    return m;
}

struct VisitsRun : morvane_test::RunFolder {
    // Persons `ids` (none: header-only files), each with one visit of the same id.
    explicit VisitsRun(const std::vector<int>& ids) : RunFolder(visitsMapping(), files(ids)) {
        fs::create_directories(held);
        fs::create_directories(vocabulary);
        // Concept 0 for the persons and visits, 32817 for the observation periods' type.
        std::string concepts = "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\t"
                               "concept_code\tvalid_start_date\tvalid_end_date\tinvalid_reason\n";
        for (const char* id : {"0", "32817"})
            concepts += std::string(id) + "\tC\tMetadata\tNone\tUndefined\tS\t" + id + "\t19700101\t20991231\t\n";
        autotest::writeZip(vocabulary / "vocabulary_download_v5_x.zip",
                           {{"CONCEPT.csv", concepts},
                            {"DOMAIN.csv", "domain_id\tdomain_name\tdomain_concept_id\nMetadata\tMetadata\t0\n"},
                            {"VOCABULARY.csv", "vocabulary_id\tvocabulary_name\tvocabulary_reference\tvocabulary_version\t"
                                               "vocabulary_concept_id\nNone\tNone\tx\t\t0\n"},
                            {"CONCEPT_CLASS.csv", "concept_class_id\tconcept_class_name\tconcept_class_concept_id\n"
                                                  "Undefined\tUndefined\t0\n"}});
    }
    static std::map<std::string, std::string> files(const std::vector<int>& ids) {
        std::string persons = "patient_id,born\n", visits = "visit_id,person,start,stop\n";
        for (int id : ids) {
            persons += std::to_string(id) + ",1980\n";
            const std::string day = "2020-01-0" + std::to_string(1 + id % 9);
            visits += std::to_string(id) + "," + std::to_string(id) + "," + day + "," + day + "\n";
        }
        return {{"patients.csv", persons}, {"visits.csv", visits}};
    }
    fs::path held = dir / "held";
    fs::path vocabulary = dir / "vocab";
};

class OverlappingRuns : public ::testing::TestWithParam<std::tuple<dbtest::Server, int>> {
protected:
    void SetUp() override {
        const dbtest::Server server = std::get<0>(GetParam());
        target = cdmtest::targetOn(server, "overlap");
        if (!target) GTEST_SKIP() << "no test server: set " << server.env << " (scripts/test starts one)";
        auto first = configure("always", {1, 2});
        const auto r = go(*first);
        ASSERT_EQ(r.exitCode, 0) << first->why(r);
    }

    // A run of persons `ids` with `create omop cdm: <create>` (its vocabulary loaded with `always`),
    // emptying the data tables first with `clean`, building the observation periods.
    std::unique_ptr<VisitsRun> configure(const std::string& create, const std::vector<int>& ids, bool clean = false) {
        auto run = std::make_unique<VisitsRun>(ids);
        const std::string vocabulary = morvane_test::quotedForConfiguration(run->vocabulary.string() + "/");
        morvane_test::writeFile(
            run->run / "etl.conf",
            morvane_test::configurationText(std::get<1>(GetParam()), morvane_test::kCsvSource, target->cdmBlock,
                                            "index directory: idx/") +
                "automation { pre { create omop cdm: " + create + (clean ? " clean omop data: true" : "") +
                " populate vocabulary: " + (create == "always" ? "always" : "never") +
                " vocabulary directory: " + vocabulary + " vocabulary backup: " + vocabulary +
                " } post { create observation periods: true } }\n");
        return run;
    }
    static morvane_test::RunOutcome go(const VisitsRun& run, const std::string& moment = "") {
        return morvane_test::goHeldAt(run, run.held, moment);
    }
    struct Going : morvane_test::GoingRun {
        explicit Going(const VisitsRun& run, const std::string& moment = "") : GoingRun(run, run.held, moment) {}
    };

    // The ids of a table's rows, in order, and of the persons of its rows.
    std::vector<long long> ids(const std::string& sql) {
        std::vector<long long> found;
        soci::rowset<long long> rows = (target->box.sql().prepare << "SELECT CAST(x AS " +
                                                                         std::string(target->mysql ? "SIGNED" : "BIGINT") +
                                                                         ") FROM (" + sql + ") f ORDER BY 1");
        for (long long id : rows) found.push_back(id);
        return found;
    }
    // The CDM as one order of the runs leaves it: persons `persons`, each with its visit and its
    // observation period (their builds having run last, from every row there), and no lock held.
    void expectRows(const std::vector<long long>& persons, const std::string& why) {
        EXPECT_EQ(ids("SELECT person_id AS x FROM person"), persons) << why;
        EXPECT_EQ(ids("SELECT person_id AS x FROM visit_occurrence"), persons) << why;
        EXPECT_EQ(ids("SELECT person_id AS x FROM visit_occurrence v WHERE NOT EXISTS (SELECT 1 FROM person p WHERE "
                      "p.person_id = v.person_id)"),
                  std::vector<long long>{})
            << why;
        EXPECT_EQ(ids("SELECT person_id AS x FROM observation_period"), persons) << why;
        EXPECT_TRUE(morvane_test::eventually([&] { return target->lockFree(); })) << why;
    }
    static bool says(const VisitsRun& run, const std::string& text) {
        return run.log("morvane").find(text) != std::string::npos;
    }

    std::unique_ptr<cdmtest::Target> target;
};

std::string caseName(const ::testing::TestParamInfo<std::tuple<dbtest::Server, int>>& info) {
    return std::string(std::get<0>(info.param).label) + "_" + std::to_string(std::get<1>(info.param)) + "_workers";
}

INSTANTIATE_TEST_SUITE_P(Workers, OverlappingRuns,
                         ::testing::Combine(::testing::ValuesIn(dbtest::kServers),
                                            ::testing::ValuesIn(morvane_test::kWorkerCounts)),
                         caseName);

char const* const kWaitsForLoad = "Another run is loading rows into the data tables of this CDM (";
char const* const kLoadOver = "The other run that loaded rows into the data tables of this CDM is over: this run goes on";

// A run that loads rows, held once its persons are stored and before its visits, and beside it a
// clean (a source without rows) and then a making with `always`: each waits for the load's end,
// saying so, and then empties or makes the CDM anew, as if started after it.
TEST_P(OverlappingRuns, ACleanOrAMakingBesideALoadWaitsForItsEnd) {
    struct Case {
        const char* what;
        const char* create;
        bool clean;
        std::vector<int> ids;
        const char* done;  // the waiting run's own line as it does its work
    };
    const Case cases[] = {
        {"a clean", "never", true, {}, "Cleaned OMOP data tables"},
        {"a making with `always'", "always", false, {40, 41}, "Setting up OMOP CDM database"},
    };
    int next = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto load = configure("never", {next, next + 1, next + 2});
        next += 10;
        auto other = configure(c.create, c.ids, c.clean);
        Going first(*load, "loaded-person");
        if (!first.held()) FAIL() << "the load did not reach its persons' end\n" << load->why(first.finish());
        Going second(*other);
        const bool waits = second.says([&] { return other->log("morvane"); }, kWaitsForLoad);
        const morvane_test::RunOutcome& a = first.finish();
        const morvane_test::RunOutcome& b = second.finish();
        const std::string why = load->why(a) + other->why(b);
        EXPECT_TRUE(waits) << why;
        EXPECT_EQ(a.exitCode, 0) << why;
        EXPECT_EQ(b.exitCode, 0) << why;
        EXPECT_TRUE(says(*other, kLoadOver)) << why;
        EXPECT_TRUE(says(*other, c.done)) << why;
        // The load's rows went first, then the other run's work: none of the load's rows is left.
        expectRows({c.ids.begin(), c.ids.end()}, why);
    }
}

// A load started while a clean is held before it empties anything, then while a making with `always`
// is held with half its tables made: the load waits, saying so, and loads after; the CDM holds the
// other run's rows and the load's. A load that waited for a clean stopped before it emptied anything
// says that the clean is over, never that it emptied the tables, and loads beside the rows that were
// there.
TEST_P(OverlappingRuns, ALoadBesideACleanOrAMakingWaitsForIt) {
    struct Case {
        const char* what;
        const char* create;
        bool clean;
        const char* moment;
        bool stopped;           // the other run stopped with SIGKILL where held
        std::vector<int> ids;   // the other run's persons
        const char* waits;
        std::vector<std::string> said;  // one of these once the load holds the lock
        std::vector<long long> kept;    // the rows there before that stay
    };
    const Case cases[] = {
        {"a clean", "never", true, "data-tables-cleaning", false, {20, 21}, "Another run is emptying the data tables of this CDM (",
         {"The other run has emptied the data tables of this CDM and loads rows into them: this run goes on",
          "The other run that was emptying the data tables of this CDM is over: this run goes on"},
         {}},
        {"a making with `always'", "always", false, "cdm-tables", false, {30, 31}, "Another run is making this CDM (",
         {"The other run has made this CDM and loads rows into it: this run goes on",
          "The other run that made this CDM is over: this run goes on"},
         {}},
        {"a clean stopped before it emptied anything", "never", true, "data-tables-cleaning", true, {50},
         "Another run is emptying the data tables of this CDM (",
         {"The other run that was emptying the data tables of this CDM is over: this run goes on"},
         {30, 31, 110, 111}},
    };
    int next = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto other = configure(c.create, c.ids, c.clean);
        auto load = configure("never", {next, next + 1});
        Going first(*other, c.moment);
        if (!first.held()) FAIL() << "the other run did not reach " << c.moment << "\n" << other->why(first.finish());
        Going second(*load);
        const bool waits = second.says([&] { return load->log("morvane"); }, c.waits);
        if (c.stopped) ASSERT_TRUE(first.stopWhereHeld());
        const morvane_test::RunOutcome& a = first.finish();
        const morvane_test::RunOutcome& b = second.finish();
        const std::string why = other->why(a) + load->why(b);
        EXPECT_TRUE(waits) << why;
        if (!c.stopped) EXPECT_EQ(a.exitCode, 0) << why;
        EXPECT_EQ(b.exitCode, 0) << why;
        bool said = false;
        for (const std::string& line : c.said) said = said || says(*load, line);
        EXPECT_TRUE(said) << why;
        EXPECT_FALSE(c.stopped && says(*load, "has emptied")) << why;
        std::vector<long long> rows = c.kept;
        if (!c.stopped) rows.insert(rows.end(), c.ids.begin(), c.ids.end());
        rows.push_back(next);
        rows.push_back(next + 1);
        expectRows(rows, why);
        next += 10;
    }
}

}  // namespace
