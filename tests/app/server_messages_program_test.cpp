// A server's message that holds a line break, on the real binary against PostgreSQL, MariaDB and
// PostgreSQL through ODBC: a site's trigger raising one, a site's table named with one, an event
// trigger refusing the making of an object with one. Each reaches a run through another path (the
// clean, the derived build and the putting back of its rows, the writing of rows, the making of
// the CDM's tables, indexes and keys, the vocabulary load's hand-over of the keys, a vocabulary
// reload's rows taking the place of the table's). Whatever the path, every line of every log and of
// the structured events is the program's own: the message is quoted on its line, its line break
// escaped, and no line begins with the text after it. The paths take turns at 1 and 4 workers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/cdm_making_support.h"

namespace {

namespace fs = std::filesystem;
using cdmtest::Target;

// A line as the log writes its own, after a line break of the server's.
const std::string kForged = "[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED";
const std::string kRaised = "boom\n" + kForged;
// The message as a log line shows it.
const std::string kShown = "\\x0A" + kForged;

const CDMTables& cdm() { return CDMTables::getInstance(CDM_V5_4); }

// PostgreSQL's raise of kRaised, in a trigger function of the test's schema.
void raisingFunction(Target& t) {
    t.box.sql() << "CREATE FUNCTION forged() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION '%', '" +
                       kRaised + "'; END $$";
}
// MariaDB's trigger refusing each row written to `table` with kRaised.
void raisingRowTrigger(Target& t, const std::string& table) {
    t.box.sql() << "CREATE TRIGGER forged BEFORE INSERT ON " + table +
                       " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = '" + kRaised + "'";
}
void dropTrigger(Target& t, const std::string& table) {
    if (t.mysql) {
        t.box.sql() << "DROP TRIGGER forged";
        return;
    }
    t.box.sql() << "DROP TRIGGER forged ON " + table;
    t.box.sql() << "DROP FUNCTION forged()";
}

// Where a message reaches the run, and the run that meets it.
struct Path {
    const char* name;
    bool postgres;
    bool mariaDb;
    void (*place)(Target&);
    void (*lift)(Target&);
    // The run: `create omop cdm`, `populate vocabulary`, its pre and post steps.
    const char* create;
    const char* populate;
    const char* pre;
    const char* post;
    // The log lines that quote the message: the text of each before it.
    std::vector<std::string> quotedBy;
    // Whether the ODBC driver hands the part of the message that holds the line break on.
    bool throughOdbc;
};
void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

// The runs that keep the CDM whole first, then the makings, each from no CDM.
// clang-format off
const Path kPaths[] = {
    {"CleanRefusedByATrigger", true, false,
     [](Target& t) {
         raisingFunction(t);
         t.box.sql() << "CREATE TRIGGER forged BEFORE TRUNCATE ON care_site FOR EACH STATEMENT EXECUTE FUNCTION "
                        "forged()";
     },
     [](Target& t) { dropTrigger(t, "care_site"); },
     "never", "never", "clean omop data: true", "", {"] Error when truncating table care_site: "}, true},
    // The server names the site's table in the detail of its refusal.
    {"CleanRefusedForATableNamedWithALineBreak", true, false,
     [](Target& t) {
         t.box.sql() << "CREATE TABLE \"site\n" + kForged + "\" (id bigint REFERENCES location (location_id))";
     },
     [](Target& t) { t.box.sql() << "DROP TABLE \"site\n" + kForged + "\""; },
     "never", "never", "clean omop data: true", "", {"] Error when truncating table location: "}, false},
    {"RowsRefusedByATrigger", true, true,
     [](Target& t) {
         if (t.mysql) return raisingRowTrigger(t, "person");
         raisingFunction(t);
         t.box.sql() << "CREATE TRIGGER forged BEFORE INSERT ON person FOR EACH ROW EXECUTE FUNCTION forged()";
     },
     [](Target& t) { dropTrigger(t, "person"); },
     "never", "never", "", "", {"] Failed to insert record: "}, true},
    // The build cannot empty the table, and the rows it held cannot be put back.
    {"DerivedBuildRefusedByATrigger", true, false,
     [](Target& t) {
         raisingFunction(t);
         t.box.sql() << "CREATE TRIGGER forged BEFORE TRUNCATE OR DELETE ON observation_period FOR EACH STATEMENT "
                        "EXECUTE FUNCTION forged()";
     },
     [](Target& t) { dropTrigger(t, "observation_period"); },
     "never", "never", "", "create observation periods: true",
     {"] Observation period creation failed: ",
      "] The rows observation_period had before its build are in observation_period_held_by_morvane: "}, true},
    // MariaDB empties the table by TRUNCATE, which sets off no trigger: its rows are refused instead.
    {"DerivedRowsRefusedByATrigger", false, true,
     [](Target& t) { raisingRowTrigger(t, "observation_period"); },
     [](Target& t) { dropTrigger(t, "observation_period"); },
     "never", "never", "", "create observation periods: true", {"] observation_period insert failed: "}, true},
    // The reload's rows cannot take the place of the table's own.
    {"VocabularyReloadRefusedByATrigger", true, false,
     [](Target& t) {
         raisingFunction(t);
         t.box.sql() << "CREATE TRIGGER forged BEFORE TRUNCATE ON concept FOR EACH STATEMENT EXECUTE FUNCTION "
                        "forged()";
     },
     [](Target& t) { dropTrigger(t, "concept"); },
     "never", "always", "", "", {"] The loaded rows of vocabulary table concept could not take the place of its own: "},
     true},
    {"MakingRefusedAtATable", true, false,
     [](Target& t) { cdmtest::raiseOnPostgres(t, cdm().getTables().back().name, kRaised); },
     cdmtest::liftOnPostgres, "once", "never", "", "", {"] Error when creating OMOP CDM "}, true},
    {"MakingRefusedAtAnIndex", true, false,
     [](Target& t) { cdmtest::raiseOnPostgres(t, cdm().getIndices().back().name, kRaised); },
     cdmtest::liftOnPostgres, "once", "never", "", "", {"] Error when creating OMOP CDM "}, true},
    {"MakingRefusedAtAKey", true, false,
     [](Target& t) {
         const CDM_Constraint& fk = cdm().getConstraints().back();
         cdmtest::raiseOnPostgres(t, "fpk_" + fk.table + "_" + fk.column, kRaised);
     },
     cdmtest::liftOnPostgres, "once", "never", "", "", {"] Could not add constraint fpk_"}, true},
    // The vocabulary load cannot take the keys over from the making.
    {"HandOverOfTheKeysRefused", true, false,
     [](Target& t) { cdmtest::raiseOnPostgres(t, "vocabulary_keys_off_by_morvane", kRaised); },
     cdmtest::liftOnPostgres, "once", "always", "", "",
     {"] Could not mark the CDM's foreign keys as being taken off (table vocabulary_keys_off_by_morvane): "}, true},
};
// clang-format on

class ServerMessages : public ::testing::TestWithParam<dbtest::Server> {
protected:
    void SetUp() override {
        target = cdmtest::targetOn(GetParam(), "forged");
        if (!target) GTEST_SKIP() << "no test server: set " << GetParam().env << " (scripts/test starts one)";
    }
    void TearDown() override {
        if (target && !target->mysql) cdmtest::liftOnPostgres(*target);
    }
    std::unique_ptr<Target> target;
};

INSTANTIATE_TEST_SUITE_P(Servers, ServerMessages, ::testing::ValuesIn(dbtest::kServers), dbtest::serverName);

// Every line of every log file of the run and of its standard output (the structured events).
std::vector<std::pair<std::string, std::string>> linesOfRun(const cdmtest::Run& run, const std::string& out) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const std::string& line : morvane_test::linesOf(out)) lines.emplace_back("standard output", line);
    for (const auto& entry : fs::recursive_directory_iterator(run.run / "logs")) {
        if (!entry.is_regular_file()) continue;
        for (const std::string& line : morvane_test::linesOf(morvane_test::readFile(entry.path())))
            lines.emplace_back(entry.path().filename().string(), line);
    }
    return lines;
}

TEST_P(ServerMessages, AMessageWithALineBreakStaysOnTheLineThatQuotesIt) {
    const bool odbc = std::string(GetParam().driver) == "psql-odbc";
    auto made = target->configure("always", "always", 4);
    const auto whole = target->go(*made);
    ASSERT_EQ(whole.exitCode, 0) << made->why(whole);
    // A visit of the first person, for an observation period to be built from.
    target->box.sql() << "INSERT INTO visit_occurrence (visit_occurrence_id, person_id, visit_concept_id, "
                         "visit_start_date, visit_end_date, visit_type_concept_id) VALUES (1, 1, 0, '2020-01-01', "
                         "'2020-01-02', 0)";

    int workers = 1;
    for (const Path& path : kPaths) {
        if (!(target->mysql ? path.mariaDb : path.postgres)) continue;
        SCOPED_TRACE(std::string(path.name) + ", " + std::to_string(workers) + " workers");
        if (std::string(path.create) == "once") target->dropCdm();
        path.place(*target);
        auto run = target->configure(path.create, path.populate, workers, "", "", path.pre, path.post);
        if (*path.post) {
            // The document names the derived table for the build to be asked for.
            morvane_test::MappingBuilder mapping = autotest::personMapping(0);
            mapping.derivedTables({"observation_period"});
            mapping.write(run->run / "mapping.json.gz");
        }
        const auto r = target->go(*run);
        const std::string why = run->why(r);
        EXPECT_NE(r.exitCode, 0) << why;

        std::set<std::string> quoted;
        for (const auto& [file, line] : linesOfRun(*run, r.out)) {
            EXPECT_FALSE(line.starts_with(kForged)) << file << ": " << line << "\n" << why;
            if (file == "standard output") {
                EXPECT_TRUE(line.starts_with("{")) << line << "\n" << why;
                continue;
            }
            const std::size_t at = line.find(kShown);
            for (const std::string& by : path.quotedBy)
                if (at != std::string::npos && line.find(by) < at) quoted.insert(by);
        }
        if (!odbc || path.throughOdbc) {
            EXPECT_EQ(quoted, std::set<std::string>(path.quotedBy.begin(), path.quotedBy.end())) << why;
        }
        path.lift(*target);
        workers = 5 - workers;
    }
}

}  // namespace
