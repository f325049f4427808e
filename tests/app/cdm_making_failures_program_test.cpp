// A making of the CDM that an error stops, and a `create omop cdm: once` run over a CDM that is partly
// there, on the real binary against PostgreSQL, MariaDB and PostgreSQL through ODBC.
//
// Each failure point makes the making fail at one step: a table, an index, a foreign key, or the
// hand-over of the keys to a vocabulary load's mark of keys off. The making run is held by
// MORVANE_TEST_PAUSE at a moment before that step while the test puts the obstacle there: a table,
// view or index named like what the making makes next, a site's own foreign key named like one of
// the CDM's (MariaDB's key names are the database's), a site's key to the making's mark, or an event
// trigger that refuses one chosen object (PostgreSQL; the test role is a superuser). The making then
// fails with its mark left; a run with `never` refuses the half-made CDM and changes nothing; a run
// with `once` makes it anew, failing again at the same point while the obstacle is there, and whole
// once it is gone. Each from no CDM (`once`) and from a whole one (`always`).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/cdm_making_support.h"

namespace {

using cdmtest::Catalogue;
using cdmtest::kHalfMade;
using cdmtest::Loaded;
using cdmtest::Target;
using cdmtest::liftOnPostgres;
using cdmtest::refuseOnPostgres;

const char* const kMark = "cdm_being_made_by_morvane";
const char* const kKeysOff = "vocabulary_keys_off_by_morvane";
const char* const kNoPatients = "patient_id,born\n";

const CDMTables& cdm() { return CDMTables::getInstance(CDM_V5_4); }
std::string keyName(const CDM_Constraint& fk) { return "fpk_" + fk.table + "_" + fk.column; }

// A foreign key named `name` refused: on MariaDB by a site's own key of that name, between two tables
// of the site's own; on PostgreSQL by the event trigger.
void refuseKey(Target& t, const std::string& name) {
    if (!t.mysql) return refuseOnPostgres(t, name);
    t.box.sql() << "CREATE TABLE site_target (id integer PRIMARY KEY)";
    t.box.sql() << "CREATE TABLE site_keys (g integer, CONSTRAINT " + name +
                       " FOREIGN KEY (g) REFERENCES site_target (id))";
}
void liftKeyRefusal(Target& t) {
    if (t.mysql)
        t.box.sql() << "DROP TABLE site_keys, site_target";
    else
        liftOnPostgres(t);
}

// What stops the making, and how the test puts it there and takes it away.
struct FailurePoint {
    const char* name;
    bool postgres;  // also through ODBC
    bool mariaDb;
    // The making is held there while the obstacle is put there: after the old CDM is dropped.
    const char* moment;
    // The making loads a vocabulary, whose mark of keys off takes the foreign keys over once the
    // tables and indexes are made.
    bool vocabulary;
    void (*place)(Target&);
    // Null where the obstacle goes with the half-made CDM that the next making drops.
    void (*lift)(Target&);
    // The marks the failed making leaves.
    std::set<std::string> left;
    // The last line of the failed making's log.
    const char* failure;
};
void PrintTo(const FailurePoint& point, std::ostream* os) { *os << point.name; }

const FailurePoint kFailurePoints[] = {
    {"TableNamedLikeTheLastMadeMeanwhile", true, true, "cdm-tables", false,
     [](Target& t) { t.box.sql() << "CREATE TABLE " + cdm().getTables().back().name + " (x integer)"; }, nullptr,
     {kMark}, "Failed to create OMOP CDM database"},
    {"TableRefused", true, true, "cdm-tables", false,
     [](Target& t) {
         const std::string table = cdm().getTables().back().name;
         // A view is no table for the drop of a half-made CDM: it stays, and the table cannot be made.
         if (t.mysql)
             t.box.sql() << "CREATE VIEW " + table + " AS SELECT 1 AS x";
         else
             refuseOnPostgres(t, table);
     },
     [](Target& t) {
         if (t.mysql)
             t.box.sql() << "DROP VIEW " + cdm().getTables().back().name;
         else
             liftOnPostgres(t);
     },
     {kMark}, "Failed to create OMOP CDM database"},
    {"IndexNamedLikeTheLastMadeMeanwhile", true, true, "cdm-indexes", false,
     [](Target& t) {
         const CDM_Index& index = cdm().getIndices().back();
         t.box.sql() << "CREATE INDEX " + index.name + " ON " + index.table + " (" + index.column + ")";
     },
     nullptr, {kMark}, "Failed to create OMOP CDM database"},
    // PostgreSQL's index names are the schema's.
    {"IndexOfASiteTable", true, false, "cdm-tables", false,
     [](Target& t) {
         t.box.sql() << "CREATE TABLE site_own (a integer)";
         t.box.sql() << "CREATE INDEX idx_visit_person_id_1 ON site_own (a)";
     },
     [](Target& t) { t.box.sql() << "DROP TABLE site_own"; }, {kMark}, "Failed to create OMOP CDM database"},
    {"KeyRefused", true, true, "cdm-tables", false,
     [](Target& t) { refuseKey(t, keyName(cdm().getConstraints().back())); }, liftKeyRefusal, {kMark},
     "Failed to add table constraints"},
    {"HandOverRefusedTheMarkOfKeysOff", true, false, "cdm-tables", true,
     [](Target& t) { refuseOnPostgres(t, kKeysOff); }, liftOnPostgres, {kMark}, "Failed to add vocabularies"},
    // The making's mark cannot be dropped while a key refers to it.
    {"HandOverKeptTheMakingsMark", true, true, "cdm-tables", true,
     [](Target& t) {
         t.box.sql() << std::string("ALTER TABLE ") + kMark + " ADD PRIMARY KEY (marked)";
         t.box.sql() << std::string("CREATE TABLE site_marks (m integer, CONSTRAINT site_marks_fk FOREIGN KEY (m) "
                                    "REFERENCES ") +
                            kMark + " (marked))";
     },
     [](Target& t) { t.box.sql() << "DROP TABLE site_marks"; }, {kMark, kKeysOff},
     "Failed to create OMOP CDM database"},
    // After the hand-over the keys are the load's mark's: the next run puts them back.
    {"KeyAfterTheHandOver", true, true, "cdm-tables", true,
     [](Target& t) { refuseKey(t, "fpk_person_gender_concept_id"); }, liftKeyRefusal, {kKeysOff},
     "Failed to add table constraints"},
};

using Param = std::tuple<dbtest::Server, FailurePoint>;

class CdmMakingFailures : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        const dbtest::Server server = std::get<0>(GetParam());
        const FailurePoint& point = std::get<1>(GetParam());
        if (!(dbtest::isMySql(server) ? point.mariaDb : point.postgres))
            GTEST_SKIP() << point.name << " is not put on " << server.label;
        target = cdmtest::targetOn(server, "cdmfail");
        if (!target) GTEST_SKIP() << "no test server: set " << server.env << " (scripts/test starts one)";
    }
    void TearDown() override {
        if (target && !target->mysql) liftOnPostgres(*target);
    }

    std::unique_ptr<Target> target;
};

std::string caseName(const ::testing::TestParamInfo<Param>& info) {
    return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Points, CdmMakingFailures,
                         ::testing::Combine(::testing::ValuesIn(dbtest::kServers),
                                            ::testing::ValuesIn(kFailurePoints)),
                         caseName);

TEST_P(CdmMakingFailures, AMakingStoppedByAnErrorStaysHalfMadeUntilAMakingFinishes) {
    const FailurePoint& point = std::get<1>(GetParam());
    // Without a vocabulary the CDM has no concept to name: the runs load no person.
    const std::string populate = point.vocabulary ? "always" : "never";
    const std::string patients = point.vocabulary ? "" : kNoPatients;
    const Loaded whole{{"person", {point.vocabulary ? 2 : 0, 0}}};
    const bool halfMade = point.left.contains(kMark);
    // The worker counts take turns: each step of the sequence runs once with 1 worker and once with 4.
    for (const auto& [create, workers] : {std::pair<std::string, int>{"once", 1}, {"always", 4}}) {
        SCOPED_TRACE("create omop cdm: " + create + ", " + std::to_string(workers) + " workers first");
        // `once` makes the CDM where there is none, `always` drops the whole one the last run made.
        if (create == "once") target->dropCdm();

        auto making = target->configure(create, populate, workers, patients);
        morvane_test::GoingRun held(*making, making->held, point.moment);
        if (!held.held()) FAIL() << "the making did not reach " << point.moment << "\n" << making->why(held.finish());
        point.place(*target);
        const morvane_test::RunOutcome& failed = held.finish();
        std::string why = making->why(failed);
        EXPECT_EQ(failed.exitCode, 1) << why;
        EXPECT_EQ(target->marks(), point.left) << why;
        EXPECT_TRUE(making->failureLine().ends_with(std::string("] The run failed: ") + point.failure)) << why;
        // After the hand-over the making is over: what is left is the load's.
        const std::string unfinished =
            "The making of the OMOP CDM did not finish: the CDM is left half made (table cdm_being_made_by_morvane "
            "marks it), and the next run with `create omop cdm: once' or `always' makes it anew";
        EXPECT_EQ(making->log("morvane").find(unfinished) != std::string::npos, halfMade) << why;
        EXPECT_EQ(failed.loaded(), Loaded{}) << why;
        const Catalogue left = target->catalogue();

        // A half-made CDM is refused, as one a stopped making left; after the hand-over the keys the
        // load's mark holds cannot be put back while the obstacle is there. Neither changes anything.
        auto never = target->configure("never", "never", 5 - workers, patients);
        const auto refused = target->go(*never);
        why = never->why(refused);
        EXPECT_EQ(refused.exitCode, 1) << why;
        EXPECT_NE(never->log("morvane").find(halfMade ? std::string(kHalfMade)
                                                      : "The foreign keys fpk_person_gender_concept_id that a stopped "
                                                        "vocabulary load took off could not be put back"),
                  std::string::npos)
            << why;
        EXPECT_EQ(refused.loaded(), Loaded{}) << why;
        Catalogue now = target->catalogue();
        if (!halfMade) {
            // Its load may have stopped at the key before it put back every index it lifted: the
            // run after it puts those back, though the key still fails it.
            EXPECT_TRUE(std::includes(now.indexes.begin(), now.indexes.end(), left.indexes.begin(),
                                      left.indexes.end()))
                << why;
            now.indexes = left.indexes;
        }
        EXPECT_EQ(now, left) << why;

        if (point.lift != nullptr) {
            // While the obstacle is there, `once` fails at it again and the mark stays.
            auto again = target->configure("once", populate, workers, patients);
            const auto stillFailed = target->go(*again);
            why = again->why(stillFailed);
            EXPECT_EQ(stillFailed.exitCode, 1) << why;
            EXPECT_EQ(target->marks(), point.left) << why;
            const bool madeAnew = again->log("morvane").find(std::string(kHalfMade) + "; it is made anew") !=
                                  std::string::npos;
            EXPECT_EQ(madeAnew, halfMade) << why;
            point.lift(*target);
        }

        auto once = target->configure("once", populate, 5 - workers, patients);
        const auto made = target->go(*once);
        why = once->why(made);
        EXPECT_EQ(made.exitCode, 0) << why;
        EXPECT_EQ(made.loaded(), whole) << why;
        target->expectWhole(why, point.vocabulary ? 3 : 0);
    }
}

// `once` over a CDM partly there: a site's own table named like a CDM table, with rows, in a database
// without the CDM; then a whole CDM with a table dropped by hand. The run changes nothing, whatever
// else it is asked (a clean, a vocabulary load), however often it runs, and says what is there and
// what to do; `limit tables` does not change what the CDM is. `always` drops what is there and
// makes the CDM.
class CdmPartlyThere : public ::testing::TestWithParam<std::tuple<dbtest::Server, int>> {
protected:
    void SetUp() override {
        const dbtest::Server server = std::get<0>(GetParam());
        target = cdmtest::targetOn(server, "cdmpartly");
        if (!target) GTEST_SKIP() << "no test server: set " << server.env << " (scripts/test starts one)";
    }
    std::unique_ptr<Target> target;
};

std::string partlyName(const ::testing::TestParamInfo<std::tuple<dbtest::Server, int>>& info) {
    return std::string(std::get<0>(info.param).label) + "_" + std::to_string(std::get<1>(info.param)) + "_workers";
}

INSTANTIATE_TEST_SUITE_P(Workers, CdmPartlyThere,
                         ::testing::Combine(::testing::ValuesIn(dbtest::kServers),
                                            ::testing::ValuesIn(morvane_test::kWorkerCounts)),
                         partlyName);

TEST_P(CdmPartlyThere, OnceChangesNothingAndSaysWhatIsThere) {
    const int workers = std::get<1>(GetParam());
    const std::string limited = "limit tables { table: person }";
    target->box.sql() << "CREATE TABLE cohort_definition (cohort_definition_id integer, cohort_definition_name "
                         "varchar(255))";
    target->box.sql() << "INSERT INTO cohort_definition VALUES (1, 'site cohort'), (2, 'another')";
    const Catalogue site = target->catalogue();
    struct Case {
        const char* what;
        const char* populate;
        const char* pre;
    };
    const Case cases[] = {
        {"once", "never", ""},
        {"again, with a vocabulary load", "always", ""},
        {"again, with a clean", "never", "clean omop data: true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = target->configure("once", c.populate, workers, "", limited, c.pre);
        const auto r = target->go(*run);
        const std::string why = run->why(r);
        EXPECT_EQ(r.exitCode, 1) << why;
        EXPECT_NE(run->log("morvane").find(
                      "[error] The OMOP CDM v5.4 is partly there: 1 of its 39 tables is there (cohort_definition), "
                      "38 are missing (person, observation_period, visit_occurrence, visit_detail, "
                      "condition_occurrence, drug_exposure, procedure_occurrence, device_exposure, measurement, "
                      "observation and 28 more). With `create omop cdm: once' this run changes nothing: run with "
                      "`create omop cdm: always' to drop the tables that are there (a table of your own among them "
                      "goes too) and make the CDM, or make the missing tables\n"),
                  std::string::npos)
            << why;
        EXPECT_TRUE(run->failureLine().ends_with("] The run failed: Failed to create OMOP CDM database: it is partly "
                                                 "there (1 of its 39 tables), and `create omop cdm: once' changes "
                                                 "nothing then"))
            << why;
        EXPECT_EQ(r.loaded(), Loaded{}) << why;
        EXPECT_EQ(target->catalogue(), site) << why;
        EXPECT_EQ(target->count("cohort_definition WHERE cohort_definition_name IN ('site cohort', 'another')"), 2)
            << why;
    }

    // `always` drops what is there, the site's table too, and makes the CDM.
    auto always = target->configure("always", "always", workers, "", limited);
    const auto made = target->go(*always);
    std::string why = always->why(made);
    EXPECT_EQ(made.exitCode, 0) << why;
    EXPECT_NE(always->log("morvane").find(
                  "The OMOP CDM is partly there: dropping the tables of it that are there (cohort_definition)"),
              std::string::npos)
        << why;
    EXPECT_EQ(made.loaded(), (Loaded{{"person", {2, 0}}})) << why;
    target->expectWhole(why);
    EXPECT_EQ(target->count("cohort_definition"), 0) << why;

    // A table of the CDM dropped by hand, one the run does not load: the CDM is partly there all the same.
    if (target->mysql) target->box.sql() << "SET FOREIGN_KEY_CHECKS = 0";
    target->box.sql() << std::string("DROP TABLE note") + (target->mysql ? "" : " CASCADE");
    if (target->mysql) target->box.sql() << "SET FOREIGN_KEY_CHECKS = 1";
    const Catalogue lacking = target->catalogue();
    auto once = target->configure("once", "never", workers, "", limited);
    const auto r = target->go(*once);
    why = once->why(r);
    EXPECT_EQ(r.exitCode, 1) << why;
    EXPECT_NE(once->log("morvane").find(
                  "The OMOP CDM v5.4 is partly there: 38 of its 39 tables are there (person, observation_period, "
                  "visit_occurrence, visit_detail, condition_occurrence, drug_exposure, procedure_occurrence, "
                  "device_exposure, measurement, observation and 28 more), 1 is missing (note). "),
              std::string::npos)
        << why;
    EXPECT_EQ(r.loaded(), Loaded{}) << why;
    EXPECT_EQ(target->catalogue(), lacking) << why;
}

}  // namespace
