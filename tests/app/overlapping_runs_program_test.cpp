// Pairs of runs on one database CDM, the second started while the first is held by MORVANE_TEST_PAUSE
// at a known moment, on the real binary against PostgreSQL, MariaDB and PostgreSQL through ODBC: a
// clean or an `always` making beside a run that loads rows waits for that run's end, saying so; a
// load beside a clean or a making waits for it. Each pair ends with 0 and leaves the CDM as one order
// of the two would: no visit is left without its person, no run's rows are emptied half way.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <numeric>
#include <set>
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
    // An observation of every thousandth person: a table after the visits, naming persons too.
    m.source("observations.csv", {{"observation_id", "INT"}, {"person", "INT"}, {"day", "DATE"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false},
                          {"person_id", "INTEGER", false},
                          {"observation_concept_id", "INTEGER", false, "SetValue(0)"},
                          {"observation_date", "DATE", false},
                          {"observation_type_concept_id", "INTEGER", false, "SetValue(0)"}});
    m.tableMap("observations.csv", "observation");
    m.fieldMap("observations.csv", "observation_id", "observation", "observation_id");
    m.fieldMap("observations.csv", "person", "observation", "person_id");
    m.fieldMap("observations.csv", "day", "observation", "observation_date");
    m.derivedTables({"observation_period"});
    return m;
}

struct VisitsRun : morvane_test::RunFolder {
    // Persons `ids` (none: header-only files), each with one visit of the same id.
    explicit VisitsRun(const std::vector<int>& ids) : RunFolder(visitsMapping(), files(ids)) {
        fs::create_directories(held);
        fs::create_directories(vocabulary);
        writeVocabulary(true);
    }
    // Concept 0 for the persons and visits, 32817 for the observation periods' type; a zip that is
    // not `sound` has a concept whose id is no number, which fails the load of its table.
    void writeVocabulary(bool sound) const {
        std::string concepts = "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\t"
                               "concept_code\tvalid_start_date\tvalid_end_date\tinvalid_reason\n";
        for (const char* id : {"0", "32817"})
            concepts += std::string(id) + "\tC\tMetadata\tNone\tUndefined\tS\t" + id + "\t19700101\t20991231\t\n";
        if (!sound) concepts += "5OO\tC\tMetadata\tNone\tUndefined\tS\t5OO\t19700101\t20991231\t\n";
        autotest::writeZip(vocabulary / "vocabulary_download_v5_x.zip",
                           {{"CONCEPT.csv", concepts},
                            {"DOMAIN.csv", "domain_id\tdomain_name\tdomain_concept_id\nMetadata\tMetadata\t0\n"},
                            {"VOCABULARY.csv", "vocabulary_id\tvocabulary_name\tvocabulary_reference\tvocabulary_version\t"
                                               "vocabulary_concept_id\nNone\tNone\tx\t\t0\n"},
                            {"CONCEPT_CLASS.csv", "concept_class_id\tconcept_class_name\tconcept_class_concept_id\n"
                                                  "Undefined\tUndefined\t0\n"}});
    }
    static std::map<std::string, std::string> files(const std::vector<int>& ids) {
        std::string persons = "patient_id,born\n", visits = "visit_id,person,start,stop\n",
                    observations = "observation_id,person,day\n";
        for (int id : ids) {
            persons += std::to_string(id) + ",1980\n";
            const std::string day = "2020-01-0" + std::to_string(1 + id % 9);
            visits += std::to_string(id) + "," + std::to_string(id) + "," + day + "," + day + "\n";
            if (id % 1000 == 0) observations += std::to_string(id) + "," + std::to_string(id) + "," + day + "\n";
        }
        return {{"patients.csv", persons}, {"visits.csv", visits}, {"observations.csv", observations}};
    }
    fs::path held = dir / "held";
    fs::path vocabulary = dir / "vocab";
};

// What a run that waits for another says once it holds the lock.
struct WaitCase {
    const char* what = "";
    // The other run: `create omop cdm`, `clean omop data`, a vocabulary reload (of a zip that fails
    // the load unless `soundVocabulary`), its persons, the moments it is held at (as the waiting run
    // comes, then as that run takes the lock), whether it is stopped with SIGKILL at its last moment
    // or goes on to its end before the waiting run takes the lock, and its exit code.
    const char* create = "never";
    bool clean = false;
    bool reload = false;
    bool soundVocabulary = true;
    std::vector<int> ids = {};
    std::vector<std::string> moments = {};
    bool stopped = false;
    bool ends = false;
    int exitCode = 0;
    // The waiting run: `create omop cdm`, whether it empties the data tables, the persons it loads
    // (none: it builds the derived tables only); a third run's persons, held in its row loads
    // beside the stop.
    const char* waiterCreate = "never";
    bool cleans = false;
    std::vector<int> load = {};
    std::vector<int> beside = {};
    // That it waits, what it says of the other run, and other lines of its pre-run.
    const char* waits = "";
    const char* said = "";
    std::vector<std::string> also = {};
};

constexpr int kStopped = 128 + SIGKILL;  // the exit code of a run stopped with SIGKILL
const char* const kWaitsForClean = "Another run is emptying the data tables of this CDM (";
const char* const kWaitsForVocabulary = "Another run is loading the vocabulary of this CDM (";
const char* const kStoppedBuild =
    "observation_period_held_by_morvane was left by an earlier run that stopped while building observation_period";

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

    // A run of persons `ids` with `create omop cdm: <create>` (its vocabulary loaded with `always`, or
    // with `reload`), emptying the data tables first with `clean`, building the observation periods
    // unless told not to.
    std::unique_ptr<VisitsRun> configure(const std::string& create, const std::vector<int>& ids, bool clean = false,
                                         bool reload = false, bool builds = true) {
        auto run = std::make_unique<VisitsRun>(ids);
        const std::string vocabulary = morvane_test::quotedForConfiguration(run->vocabulary.string() + "/");
        morvane_test::writeFile(run->run / "etl.conf",
                                morvane_test::configurationText(std::get<1>(GetParam()), morvane_test::kCsvSource,
                                                                target->cdmBlock, "index directory: idx/") +
                                    "automation { pre { create omop cdm: " + create +
                                    (clean ? " clean omop data: true" : "") +
                                    " populate vocabulary: " + (create == "always" || reload ? "always" : "never") +
                                    " vocabulary directory: " + vocabulary + " vocabulary backup: " + vocabulary +
                                    " } post { " + (builds ? "create observation periods: true " : "") + "} }\n");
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
        EXPECT_EQ(target->catalogue().marks, std::set<std::string>{}) << why;
        EXPECT_TRUE(morvane_test::eventually([&] { return target->lockFree(); })) << why;
    }
    // Whether no run holds the mark of derived builds, looked at without taking it: the server lets
    // a stopped run's go (with its lock) once it sees its connection gone, which may come after the
    // process is.
    bool buildsFree() {
        if (target->mysql)
            return target->count(
                       "(SELECT 1 AS x FROM DUAL WHERE IS_FREE_LOCK(CONCAT('morvane_derived_', "
                       "MD5(DATABASE()))) = 1) f") == 1;
        return target->count(
                   "pg_locks WHERE locktype = 'advisory' AND classid = 1836020343 AND objid = "
                   "CAST(hashtext(COALESCE(current_schema(), '')) AS oid) AND objsubid = 2") == 0;
    }
    static bool says(const VisitsRun& run, const std::string& text) {
        return run.log("morvane").find(text) != std::string::npos;
    }

    // Runs each case in turn on this CDM: the other run held by the pause at its first moment, the
    // waiting run held just after it says that it waits (`cdm-lock-waiting`); the other run let on
    // to its second moment (its row loads, its builds), or stopped there, or on to its end; then the
    // waiting run let on. Checks the exact line it says of the other run, that it says no other
    // "stopped before" nor "is done", both exit codes (and a third run's) and the rows the runs leave.
    void expectWhatWaitingRunsSay(const std::vector<WaitCase>& cases) {
        std::vector<long long> there = {1, 2};
        for (const WaitCase& c : cases) {
            SCOPED_TRACE(c.what);
            auto other = configure(c.create, c.ids, c.clean, c.reload);
            other->writeVocabulary(c.soundVocabulary);
            auto waiting = configure(c.waiterCreate, c.load, c.cleans, std::string(c.waiterCreate) == "once");
            std::string moments;
            for (const std::string& moment : c.moments) moments += (moments.empty() ? "" : ",") + moment;
            Going first(*other, moments);
            if (!first.heldAt(c.moments.front()))
                FAIL() << "the other run did not reach " << c.moments.front() << "\n" << other->why(first.finish());
            morvane_test::GoingRun second(*waiting, waiting->held, "cdm-lock-waiting");
            // The moment comes just after the line that says that the run waits.
            if (!second.held()) FAIL() << "the waiting run did not wait\n" << waiting->why(second.finish());
            if (c.moments.size() > 1) {
                first.letGoOn(c.moments.front());
                if (!first.heldAt(c.moments.back()))
                    FAIL() << "the other run did not reach " << c.moments.back() << "\n" << other->why(first.finish());
            }
            std::unique_ptr<VisitsRun> third;
            std::unique_ptr<Going> sharing;
            if (!c.beside.empty()) {
                third = configure("never", c.beside);
                sharing = std::make_unique<Going>(*third, "loaded-person");
                if (!sharing->held()) FAIL() << "the third run did not load\n" << third->why(sharing->finish());
            }
            if (c.stopped) {
                ASSERT_TRUE(first.stopWhereHeld(c.moments.back()));
                ASSERT_TRUE(morvane_test::eventually([&] { return buildsFree(); }));
            }
            if (c.ends) first.finish();
            second.letGoOn("cdm-lock-waiting");
            // The other run is still where it was as the pre-run says what that run did and what this run
            // leaves to it, or to the next run.
            const bool spoke =
                second.says([&] { return waiting->log("morvane"); }, "Successfully ran automation pre scripts");
            const morvane_test::RunOutcome& a = first.finish();
            const morvane_test::RunOutcome* t = sharing ? &sharing->finish() : nullptr;
            const morvane_test::RunOutcome& b = second.finish();
            const std::string why = other->why(a) + (t ? third->why(*t) : "") + waiting->why(b);
            EXPECT_TRUE(spoke) << why;
            EXPECT_EQ(a.exitCode, c.exitCode) << why;
            EXPECT_EQ(b.exitCode, 0) << why;
            if (t) {
                EXPECT_EQ(t->exitCode, 0) << why;
            }
            const std::string log = waiting->log("morvane");
            EXPECT_NE(log.find(c.waits), std::string::npos) << why;
            EXPECT_NE(log.find(c.said), std::string::npos) << why;
            EXPECT_LT(log.find(c.waits), log.find(c.said)) << why;
            for (const std::string& line : c.also) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << why;
            const bool stopped = std::string(c.said).find("stopped before") != std::string::npos;
            EXPECT_EQ(log.find("stopped before") != std::string::npos, stopped) << why;
            EXPECT_EQ(log.find(" is done: this run goes on"), std::string::npos) << why;
            // The other run's rows go with a making or a clean of its own, or of the waiting run's; it
            // stored them when it got to its row loads.
            if (std::string(c.create) == "always" || c.clean) there.clear();
            if (c.exitCode == 0 || c.moments.back() == "derived-emptied")
                there.insert(there.end(), c.ids.begin(), c.ids.end());
            if (c.cleans || std::string(c.waiterCreate) != "never") there.clear();
            there.insert(there.end(), c.beside.begin(), c.beside.end());
            there.insert(there.end(), c.load.begin(), c.load.end());
            std::sort(there.begin(), there.end());
            expectRows(there, why);
        }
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

// A run that loads rows, held once its persons are stored and before its visits, and beside it in
// turn: a clean (a source without rows), a making with `always' and a vocabulary reload, each of
// which waits for the load's end, saying so, and then does its work as if started after it; a making
// with `once' of the CDM that is there and a run that loads no rows and builds the derived tables,
// which go on beside the load. Each pair leaves what one order of the two would, nothing dropped,
// emptied or lost half way.
TEST_P(OverlappingRuns, ARunBesideAHeldLoadEndsAsOneOrder) {
    struct Case {
        const char* what;
        const char* create;
        bool clean;
        bool reload;
        std::vector<int> ids;
        bool waits;        // for the load's end; else it goes on beside the load
        const char* done;  // the other run's own line as it does its work
        bool empties;      // the load's rows go with the other run's work
    };
    const Case cases[] = {
        {"a clean", "never", true, false, {}, true, "Cleaned OMOP data tables", true},
        {"a making with `always'", "always", false, false, {40, 41}, true, "Setting up OMOP CDM database", true},
        {"a vocabulary reload", "never", false, true, {}, true, "Vocabulary loading complete", false},
        {"a making with `once'", "once", false, false, {60}, false, "Added 1 record to person", false},
        {"a derived build", "never", false, false, {}, false, "records to observation_period", false},
    };
    std::vector<long long> there;
    int next = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto load = configure("never", {next, next + 1, next + 2});
        auto other = configure(c.create, c.ids, c.clean, c.reload);
        Going first(*load, "loaded-person");
        if (!first.held()) FAIL() << "the load did not reach its persons' end\n" << load->why(first.finish());
        Going second(*other);
        // A run that waits says so while the load is held; one beside the load does its work then.
        const bool seen = second.says([&] { return other->log("morvane"); }, c.waits ? kWaitsForLoad : c.done);
        const morvane_test::RunOutcome& a = first.finish();
        const morvane_test::RunOutcome& b = second.finish();
        const std::string why = load->why(a) + other->why(b);
        EXPECT_TRUE(seen) << why;
        EXPECT_EQ(a.exitCode, 0) << why;
        EXPECT_EQ(b.exitCode, 0) << why;
        EXPECT_EQ(says(*other, kWaitsForLoad), c.waits) << why;
        EXPECT_EQ(says(*other, kLoadOver), c.waits) << why;
        const std::string log = other->log("morvane");
        EXPECT_NE(log.find(c.done), std::string::npos) << why;
        // What waited did its work once the load was over.
        if (c.waits) EXPECT_LT(log.find(kLoadOver), log.find(c.done)) << why;
        EXPECT_FALSE(!c.empties && (says(*other, "Setting up OMOP CDM database") || says(*other, "Cleaning OMOP")))
            << why;
        if (c.empties) there.clear();
        there.insert(there.end(), c.ids.begin(), c.ids.end());
        if (!c.empties) there.insert(there.end(), {next, next + 1, next + 2});
        std::sort(there.begin(), there.end());
        expectRows(there, why);
        next += 10;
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

// A load of some 10,000 rows (persons, a visit of each, an observation of every thousandth) and a
// clean (a source without rows), neither held, the clean started at moments of the load taken from
// its log: at once, as its pre-run begins, once that is over, once its persons are stored, and after its end.
// Each pair ends as one order of the two would: every table empty, the clean having come after the
// load, or the load's rows whole; never some tables' rows without the persons they name. The clean
// says it waited for a load only when it ends after it.
TEST_P(OverlappingRuns, ACleanStartedAtMomentsOfALoadEndsAsOneOrder) {
    struct Offset {
        const char* what;
        const char* after;  // the load's line the clean starts at; "" at once; nullptr after the load's end
    };
    const Offset offsets[] = {{"at once", ""},
                              {"as the load's pre-run begins", "Running automation pre scripts"},
                              {"after the load's pre-run", "Successfully ran automation pre scripts"},
                              {"with the load's persons stored", "records to person"},
                              {"after the load's end", nullptr}};
    constexpr int kPersons = 5000;
    int from = 10000;
    for (const Offset& o : offsets) {
        SCOPED_TRACE(o.what);
        std::vector<int> persons(kPersons);
        std::iota(persons.begin(), persons.end(), from);
        auto load = configure("never", persons);
        auto clean = configure("never", {}, true);
        Going loading(*load);
        if (!o.after)
            loading.finish();
        else if (*o.after)
            loading.says([&] { return load->log("morvane"); }, o.after);
        Going cleaning(*clean);
        const morvane_test::RunOutcome& b = loading.finish();
        const morvane_test::RunOutcome& a = cleaning.finish();
        const std::string why = load->why(b) + clean->why(a);
        EXPECT_EQ(b.exitCode, 0) << why;
        EXPECT_EQ(a.exitCode, 0) << why;
        auto count = [&](const std::string& table, const std::string& where = "") {
            return ids("SELECT COUNT(*) AS x FROM " + table + (where.empty() ? "" : " WHERE " + where)).at(0);
        };
        const std::string named = "person_id BETWEEN " + std::to_string(from) + " AND " +
                                  std::to_string(from + kPersons - 1);
        const std::vector<long long> counts = {count("person"), count("visit_occurrence"), count("observation"),
                                               count("observation_period")};
        const std::vector<long long> orphans = {
            count("visit_occurrence v", "NOT EXISTS (SELECT 1 FROM person p WHERE p.person_id = v.person_id)"),
            count("observation v", "NOT EXISTS (SELECT 1 FROM person p WHERE p.person_id = v.person_id)")};
        const bool empty = counts == std::vector<long long>(4, 0);
        const bool whole = counts == std::vector<long long>{kPersons, kPersons, kPersons / 1000, kPersons} &&
                           count("person", named) == kPersons && count("visit_occurrence", named) == kPersons;
        EXPECT_TRUE(empty || whole) << "rows of person, visit_occurrence, observation, observation_period: "
                                    << ::testing::PrintToString(counts) << "\n" << why;
        EXPECT_EQ(orphans, std::vector<long long>(2, 0)) << why;
        // A clean that waited for the load, or started after its end, came last; a load that waited
        // for the clean came last.
        const bool waited = says(*clean, kWaitsForLoad);
        EXPECT_EQ(says(*clean, kLoadOver), waited) << why;
        EXPECT_FALSE(waited && !empty) << why;
        EXPECT_FALSE(!o.after && (waited || !empty)) << why;
        EXPECT_FALSE(says(*load, "Another run is emptying the data tables of this CDM (") && !whole) << why;
        EXPECT_TRUE(morvane_test::eventually([&] { return target->lockFree(); })) << why;
        from += 10000;
    }
}

// The other run did the work it held the lock whole for (emptied the tables, loaded the vocabulary)
// and goes on beside the waiting run, in its derived builds or its row loads: its holding tables are
// its live work, not what a stopped run left. The first case is a build of derived tables only
// waiting for a clean of 40 persons.
TEST_P(OverlappingRuns, ARunThatWaitedSaysThatTheOtherRunGoesOnBesideIt) {
    std::vector<int> forty(40);
    std::iota(forty.begin(), forty.end(), 200);
    const char* const kEmptiedAndLoads =
        "The other run has emptied the data tables of this CDM and loads rows into them: this run goes on";
    expectWhatWaitingRunsSay({
        {.what = "a clean held in its builds, a build of derived tables waiting",
         .clean = true,
         .ids = forty,
         .moments = {"data-tables-cleaning", "derived-emptied"},
         .waits = kWaitsForClean,
         .said = kEmptiedAndLoads,
         .also = {"Another run is building the derived tables of this CDM: the rows and keys its builds hold are "
                  "left to it"}},
        {.what = "a clean held in its row loads, a load waiting",
         .clean = true,
         .ids = {300, 301},
         .moments = {"data-tables-cleaning", "loaded-person"},
         .load = {310, 311},
         .waits = kWaitsForClean,
         .said = kEmptiedAndLoads},
        {.what = "a vocabulary reload held in its row loads, a load waiting",
         .reload = true,
         .ids = {320, 321},
         .moments = {"rows-loading", "loaded-person"},
         .load = {330, 331},
         .waits = kWaitsForVocabulary,
         .said = "The other run has loaded the vocabulary of this CDM and loads rows into the data tables: this run "
                 "goes on"},
    });
}

// The other run ended, well or with an error (the server does not tell them apart): it is over,
// never "done".
TEST_P(OverlappingRuns, ARunThatWaitedSaysThatTheOtherRunIsOver) {
    expectWhatWaitingRunsSay({
        {.what = "a making held in its row loads, a load waiting for it whole",
         .create = "always",
         .ids = {340, 341},
         .moments = {"cdm-tables", "loaded-person"},
         .ends = true,
         .load = {350, 351},
         .waits = "Another run is making this CDM (",
         .said = "The other run that made this CDM is over: this run goes on"},
        {.what = "a vocabulary reload that fails, a load waiting",
         .reload = true,
         .soundVocabulary = false,
         .ids = {420, 421},
         .moments = {"rows-loading"},
         .ends = true,
         .exitCode = 1,
         .load = {430, 431},
         .waits = kWaitsForVocabulary,
         .said = "The other run's vocabulary load of this CDM is over: this run goes on"},
    });
}

// The other run was stopped and left holding tables or a mark: the waiting run says so and puts
// back what it left, or leaves it to the run that next holds the lock alone where a third run shares
// the lock; a making's mark leaves the CDM half made.
TEST_P(OverlappingRuns, ARunThatWaitedForAMakingOrACleanSaysThatItStopped) {
    expectWhatWaitingRunsSay({
        // The making that waits loads the vocabulary too, for its rows and the cases after.
        {.what = "a making stopped with half its tables made, a making with `once' waiting",
         .create = "always",
         .ids = {352, 353},
         .moments = {"cdm-tables"},
         .stopped = true,
         .exitCode = kStopped,
         .waiterCreate = "once",
         .load = {354, 355},
         .waits = "Another run is making this CDM (",
         .said = "The other run that made this CDM stopped before its end: this run goes on, on a CDM that is half "
                 "made",
         .also = {"The OMOP CDM is half made: a run stopped while it made it (table cdm_being_made_by_morvane marks "
                  "it); it is made anew"}},
        {.what = "a clean stopped in its builds, a load waiting",
         .clean = true,
         .ids = {360, 361},
         .moments = {"data-tables-cleaning", "derived-emptied"},
         .stopped = true,
         .exitCode = kStopped,
         .load = {370, 371},
         .waits = kWaitsForClean,
         .said = "The other run's emptying of the data tables of this CDM stopped before its end: this run puts back "
                 "what it left, then goes on",
         .also = {kStoppedBuild}},
        {.what = "a clean stopped in its builds beside a third run's load, a load waiting",
         .clean = true,
         .ids = {380, 381},
         .moments = {"data-tables-cleaning", "derived-emptied"},
         .stopped = true,
         .exitCode = kStopped,
         .load = {390, 391},
         .beside = {392, 393},
         .waits = kWaitsForClean,
         .said = "The other run's emptying of the data tables of this CDM stopped before its end: what it left is "
                 "left to the run that next holds the lock alone, and this run goes on",
         .also = {"Another run is loading rows into the data tables of this CDM: what a stopped run left is left to "
                  "the run that next holds the lock alone"}},
    });
}

TEST_P(OverlappingRuns, ARunThatWaitedForAReloadOrALoadSaysThatItStopped) {
    expectWhatWaitingRunsSay({
        {.what = "a vocabulary reload stopped in its load, a load waiting",
         .reload = true,
         .ids = {400, 401},
         .moments = {"rows-loading"},
         .stopped = true,
         .exitCode = kStopped,
         .load = {410, 411},
         .waits = kWaitsForVocabulary,
         .said = "The other run's vocabulary load of this CDM stopped before its end: this run puts back what it "
                 "left, then goes on",
         .also = {"A vocabulary load that stopped left "}},
        {.what = "a load stopped in its builds, a clean waiting",
         .ids = {440, 441},
         .moments = {"loaded-person", "derived-emptied"},
         .stopped = true,
         .exitCode = kStopped,
         .cleans = true,
         .waits = "Another run is loading rows into the data tables of this CDM (",
         .said = "The other run that loaded rows into the data tables of this CDM stopped before its end: this run "
                 "puts back what it left, then goes on",
         .also = {kStoppedBuild}},
    });
}

// A run that waits for a load while what an earlier build stopped with SIGKILL left is there, no
// run's work: once the load is over, the run says so, not that the load stopped, and puts back what
// the build left. The load builds no derived table, so that what the build left stays to the end.
TEST_P(OverlappingRuns, ALeftoverFromBeforeTheWaitIsNotTheOtherRunsDoing) {
    auto load = configure("never", {500, 501}, false, false, false);
    Going loading(*load, "loaded-person");
    if (!loading.held()) FAIL() << "the load did not reach its persons' end\n" << load->why(loading.finish());
    auto build = configure("never", {});
    ASSERT_TRUE(Going(*build, "derived-emptied").stopWhereHeld()) << build->log("morvane");
    ASSERT_TRUE(morvane_test::eventually([&] { return buildsFree(); }));
    auto clean = configure("never", {}, true);
    Going cleaning(*clean);
    const bool waits = cleaning.says([&] { return clean->log("morvane"); }, kWaitsForLoad);
    const morvane_test::RunOutcome& a = loading.finish();
    const morvane_test::RunOutcome& b = cleaning.finish();
    const std::string why = load->why(a) + clean->why(b);
    EXPECT_TRUE(waits) << why;
    EXPECT_EQ(a.exitCode, 0) << why;
    EXPECT_EQ(b.exitCode, 0) << why;
    const std::string log = clean->log("morvane");
    EXPECT_NE(log.find(kLoadOver), std::string::npos) << why;
    EXPECT_EQ(log.find("stopped before"), std::string::npos) << why;
    EXPECT_NE(log.find("observation_period_held_by_morvane was left by an earlier run that stopped while building"),
              std::string::npos)
        << why;
    expectRows({}, why);
}

}  // namespace
