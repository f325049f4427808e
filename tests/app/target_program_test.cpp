// What a run does to its CDM target, on the real binary with small fixtures: rows the target must
// refuse, a source and a CDM in one database, cleaning a schema that is only partly there, and the
// messages of runs that cannot go on. Each case runs with one and with four worker threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "drivers/database_test_support.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::quotedForConfiguration;
using morvane_test::readFile;
using morvane_test::sortedRows;
using morvane_test::writeFile;

// A run folder whose configuration each test writes with its own database blocks, logging at DEBUG.
struct TargetRun : morvane_test::RunFolder {
    using RunFolder::RunFolder;
    // `source` and `cdm` are the bodies of the two database blocks; `more` is added as it is.
    void configure(int workers, const std::string& source, const std::string& cdm, const std::string& more = "") const {
        writeFile(run / "etl.conf", morvane_test::configurationText(workers, source, cdm, "", "DEBUG") + more);
    }
    morvane_test::RunOutcome go() const { return goAsConfigured(); }
};

using morvane_test::kCsvSource;
using morvane_test::kCsvTarget;

// The exit code and the counts of person's table_loaded event.
void expectPersonLoaded(const morvane_test::ProgramRun& r, int exitCode, int64_t count, int64_t failed,
                        const std::string& why) {
    EXPECT_EQ(r.exitCode, exitCode) << why;
    const auto events = r.named("table_loaded");
    const auto person = std::find_if(events.begin(), events.end(),
                                     [](const boost::json::object& e) { return e.at("table").as_string() == "person"; });
    ASSERT_NE(person, events.end()) << why;
    EXPECT_EQ(person->at("count").as_int64(), count) << why;
    EXPECT_EQ(person->at("failed_inserts").as_int64(), failed) << why;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::unique_ptr<dbtest::Sandbox> pgSandbox(const std::string& base, const std::string& tag) {
    return std::make_unique<dbtest::Sandbox>(dbtest::kServers[0], base, tag);
}

// The person table the way the CDM defines its first columns, and the two vocabulary tables whose
// lookups a database target prepares.
void createPersonTable(dbtest::Sandbox& box) {
    dbtest::createVocabularyTables(box);
    box.sql() << "CREATE TABLE person (person_id bigint NOT NULL, gender_concept_id integer NOT NULL, "
                 "year_of_birth integer NOT NULL, person_source_value varchar(50))";
}

std::vector<std::string> personRows(dbtest::Sandbox& box) {
    std::vector<std::string> rows;
    soci::rowset<std::string> result =
        (box.sql().prepare << "SELECT CONCAT_WS('|', person_id, gender_concept_id, year_of_birth, "
                              "person_source_value) FROM person ORDER BY person_id");
    for (const auto& row : result) rows.push_back(row);
    return rows;
}

// person from patients.csv: the id, the gender as a concept, the year of birth; year_of_birth is
// NOT NULL in the CDM but the document calls it nullable, so nothing before the target stops a NULL.
// `more` are further person fields, filled by their own logic.
MappingBuilder personMapping(const std::vector<MappingBuilder::Field>& more = {}) {
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}, {"born", "INT"}});
    std::vector<MappingBuilder::Field> fields = {
        {"person_id", "INTEGER"},
        {"gender_concept_id", "INTEGER", false, R"(Selector(:gender, "=", "F", 8532, 8507))"},
        {"year_of_birth", "INTEGER"},
        {"person_source_value", "VARCHAR"}};
    fields.insert(fields.end(), more.begin(), more.end());
    m.cdm("person", fields);
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "gender", "person", "gender_concept_id");
    m.fieldMap("patients.csv", "born", "person", "year_of_birth");
    m.fieldMap("patients.csv", "patient_id", "person", "person_source_value", "AsString()");
    return m;
}

// The other NOT NULL columns of the CDM's person table, each filled with 0.
const std::vector<MappingBuilder::Field> kRaceAndEthnicity = {
    {"race_concept_id", "INTEGER", false, "SetValue(0)"}, {"ethnicity_concept_id", "INTEGER", false, "SetValue(0)"}};

const char* kPatients =
    "patient_id,gender,born\n"
    "1,F,1980\n"
    ",M,1975\n"   // no person_id
    "3,F,\n"      // no year_of_birth
    "4,M,1999\n";

// One case on each target: a CSV folder and, when there is a PostgreSQL test server, a sandbox
// holding the person table; each with one and with four worker threads.
struct Target {
    bool csv;
    int workers;
    std::unique_ptr<dbtest::Sandbox> box;  // null for CSV
    std::string block;                     // the body of the cdm database block
};

void onEachTarget(const char* tag, const std::function<void(Target&)>& body) {
    const auto pg = morvane_test::serverConnection("MORVANE_TEST_PG");
    for (const bool csv : {true, false}) {
        if (!csv && !pg) {
            std::cout << "[  SKIPPED ] the PostgreSQL target: no test server, set MORVANE_TEST_PG\n";
            continue;
        }
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(csv ? "CSV" : "PostgreSQL") + " target, worker threads: " +
                         std::to_string(workers));
            Target target{csv, workers, nullptr, kCsvTarget};
            if (!csv) {
                target.box = pgSandbox(*pg, tag);
                createPersonTable(*target.box);
                target.block = "driver: postgresql connection string: " + quotedForConfiguration(target.box->connection());
            }
            body(target);
        }
    }
}

// A CSV target refuses what PostgreSQL refuses: a row without a value in a NOT NULL column of the
// CDM is a failed insert on both, and the run ends with 1 on both.
TEST(TargetProgram, RowsWithoutARequiredValueAreRefusedOnEveryTarget) {
    onEachTarget("notnull", [](Target& target) {
        TargetRun fixture(personMapping(), {{"patients.csv", kPatients}});
        fixture.configure(target.workers, kCsvSource, target.block);
        const auto r = fixture.go();
        const std::string why = fixture.why(r);
        expectPersonLoaded(r, 1, 2, 2, why);
        EXPECT_NE(readFile(fixture.run / "logs/morvane.log").find("The run failed: table person"), std::string::npos)
            << why;
        if (target.csv) {
            EXPECT_EQ(sortedRows(readFile(fixture.run / "out/person")),
                      (std::vector<std::string>{"gender_concept_id,person_id,person_source_value,year_of_birth",
                                                "8507,4,\"4\",1999", "8532,1,\"1\",1980"}))
                << why;
            const std::string logs = fixture.logs();
            EXPECT_NE(logs.find("The column `person_id' of table `person' requires a value"), std::string::npos) << why;
            EXPECT_NE(logs.find("The column `year_of_birth' of table `person' requires a value"), std::string::npos)
                << why;
        } else {
            EXPECT_EQ(personRows(*target.box), (std::vector<std::string>{"1|8532|1980|1", "4|8507|1999|4"})) << why;
        }
    });
}

// A CSV target made with every CDM column (`create omop cdm: always`) holds the rows to the NOT
// NULL columns the mapping does not fill as well: they would be empty in every row, and the row is
// refused, as a database refuses it. Filled, the rows are written in the file's column layout.
TEST(TargetProgram, ACsvTargetWithEveryCdmColumnRefusesRowsLackingAnUnfilledRequiredColumn) {
    const std::string header =
        "person_id,gender_concept_id,year_of_birth,month_of_birth,day_of_birth,birth_datetime,race_concept_id,"
        "ethnicity_concept_id,location_id,provider_id,care_site_id,person_source_value,gender_source_value,"
        "gender_source_concept_id,race_source_value,race_source_concept_id,ethnicity_source_value,"
        "ethnicity_source_concept_id";
    const MappingBuilder filled = personMapping(kRaceAndEthnicity);
    struct Case {
        const char* name;
        MappingBuilder mapping;
        int exitCode;
        int64_t written;
        int64_t failed;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"race and ethnicity unfilled", personMapping(), 1, 0, 2, {header}},
        {"every NOT NULL column filled",
         filled,
         0,
         2,
         0,
         {header, "1,8532,1980,,,,0,0,,,,\"1\",,,,,,", "2,8507,1975,,,,0,0,,,,\"2\",,,,,,"}},
    };
    for (const Case& c : cases) {
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(c.name) + ", worker threads: " + std::to_string(workers));
            TargetRun fixture(c.mapping, {{"patients.csv", "patient_id,gender,born\n1,F,1980\n2,M,1975\n"}});
            // `create omop cdm: always' makes the files, and leaves none an earlier run made.
            fixture.emptyTarget();
            fixture.configure(workers, kCsvSource, kCsvTarget, "automation { pre { create omop cdm: always } }\n");
            const auto r = fixture.go();
            const std::string why = fixture.why(r);
            expectPersonLoaded(r, c.exitCode, c.written, c.failed, why);
            EXPECT_EQ(sortedRows(readFile(fixture.run / "out/person")), c.lines) << why;
            const std::string refusal =
                "The column `race_concept_id' of table `person' requires a value (NOT NULL in the CDM schema) and the "
                "mapping fills none";
            EXPECT_EQ(occurrences(fixture.logs(), refusal) > 0, c.failed > 0) << why;
            if (c.failed > 0)
                EXPECT_NE(readFile(fixture.run / "logs/morvane.log").find("The run failed: table person"),
                          std::string::npos)
                    << why;
        }
    }
}

// A source and a CDM in one database: the CDM keeps its own settings (pool size) and its version
// comes from the CDM's name, not from the source's.
TEST(TargetProgram, ASourceAndACdmInOneDatabaseKeepTheirOwnSettings) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG", pg);
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        auto box = pgSandbox(pg, "onedb");
        createPersonTable(*box);
        box->sql() << "CREATE TABLE patients (patient_id integer, gender varchar(10), born integer)";
        box->sql() << "INSERT INTO patients VALUES (1, 'F', 1980), (2, 'M', 1975)";
        MappingBuilder fromDatabase;
        fromDatabase.source("patients", {{"patient_id", "INT"}, {"gender", "VARCHAR"}, {"born", "INT"}});
        fromDatabase.cdm("person", {{"person_id", "INTEGER"},
                                    {"gender_concept_id", "INTEGER", false, R"(Selector(:gender, "=", "F", 8532, 8507))"},
                                    {"year_of_birth", "INTEGER"}});
        fromDatabase.tableMap("patients", "person");
        fromDatabase.fieldMap("patients", "patient_id", "person", "person_id");
        fromDatabase.fieldMap("patients", "gender", "person", "gender_concept_id");
        fromDatabase.fieldMap("patients", "born", "person", "year_of_birth");
        TargetRun fixture(fromDatabase, {});
        const std::string connection = "driver: postgresql connection string: " + quotedForConfiguration(box->connection());
        fixture.configure(workers, connection, connection + " max database connections: 3");
        const auto r = fixture.go();
        const std::string why = fixture.why(r);
        expectPersonLoaded(r, 0, 2, 0, why);
        const std::string log = readFile(fixture.run / "logs/morvane.log");
        EXPECT_NE(log.find("Initializing connection pool with 3 connections"), std::string::npos) << why;
        EXPECT_EQ(log.find("Initializing connection pool with 5 connections"), std::string::npos) << why;
        EXPECT_NE(log.find("CDM version CDM v5.4 (the mapping document's CDM name is 'CDMV5.4')"), std::string::npos)
            << why;
        EXPECT_EQ(log.find("names no known CDM version"), std::string::npos) << why;
        EXPECT_EQ(personRows(*box), (std::vector<std::string>{"1|8532|1980", "2|8507|1975"})) << why;
    }
}

// `clean omop data: true' on a target that holds only some CDM tables: the tables that are there are
// emptied before the run writes, and the log says which were missing.
TEST(TargetProgram, CleaningAPartialSchemaEmptiesTheTablesThatAreThere) {
    onEachTarget("partial", [](Target& target) {
        // The CSV file is reset to every CDM column, whose NOT NULL ones the mapping must then fill.
        const MappingBuilder mapping = target.csv ? personMapping(kRaceAndEthnicity) : personMapping();
        TargetRun fixture(mapping, {{"patients.csv", "patient_id,gender,born\n1,F,1980\n4,M,1999\n"}});
        // Rows left by an earlier run; the other tables are absent.
        if (target.csv)
            writeFile(fixture.run / "out/person", "gender_concept_id,person_id,person_source_value,year_of_birth\n"
                                                  "8532,1,\"1\",1980\n8507,77,\"stale\",1950\n");
        else
            target.box->sql() << "INSERT INTO person VALUES (1, 8532, 1980, '1'), (77, 8507, 1950, 'stale')";
        fixture.configure(target.workers, kCsvSource, target.block, "automation { pre { clean omop data: true } }\n");
        const auto r = fixture.go();
        const std::string why = fixture.why(r);
        expectPersonLoaded(r, 0, 2, 0, why);
        const std::string log = readFile(fixture.run / "logs/morvane.log");
        EXPECT_NE(log.find("Cleaned OMOP data tables"), std::string::npos) << why;
        if (target.csv) {
            // Cleaning resets the file to the CDM's header, whose column order the rows then follow.
            const auto lines = sortedRows(readFile(fixture.run / "out/person"));
            ASSERT_EQ(lines.size(), 3u) << why;
            EXPECT_EQ(lines[0].rfind("person_id,gender_concept_id,year_of_birth,", 0), 0u) << why;
            EXPECT_EQ(lines[1], "1,8532,1980,,,,0,0,,,,\"1\",,,,,,") << why;
            EXPECT_EQ(lines[2], "4,8507,1999,,,,0,0,,,,\"4\",,,,,,") << why;
        } else {
            EXPECT_EQ(personRows(*target.box), (std::vector<std::string>{"1|8532|1980|1", "4|8507|1999|4"})) << why;
            EXPECT_NE(log.find("holds only part of the OMOP CDM v5.4 schema (missing: "), std::string::npos) << why;
            EXPECT_NE(log.find("cleaning the tables that are there: person"), std::string::npos) << why;
        }
    });
}

// Runs that cannot go on say what is wrong and what to do, once.
// The server's connection string with the value of `key` replaced (or the pair added).
std::string withSetting(const std::string& connection, const std::string& key, const std::string& value) {
    std::istringstream in(connection);
    std::string out;
    bool replaced = false;
    for (std::string pair; in >> pair;) {
        if (pair.rfind(key + "=", 0) == 0) {
            pair = key + "=" + value;
            replaced = true;
        }
        out += (out.empty() ? "" : " ") + pair;
    }
    return replaced ? out : out + " " + key + "=" + value;
}

// A case of a table of cases at one worker count, each a test of its own so that each test stays
// short under the sanitizers; the names are the cases' own, in their order.
using CaseParam = std::tuple<std::size_t, int>;
std::string caseNameFrom(const char* const names[], const ::testing::TestParamInfo<CaseParam>& info) {
    return std::string(names[std::get<0>(info.param)]) + "_" + std::to_string(std::get<1>(info.param)) + "Workers";
}

const char* const kFailingConnections[] = {"WrongPassword", "PortNobodyListensOn", "KeyTheDriverDoesNotKnow"};
using TargetProgramEachFailingConnection = ::testing::TestWithParam<CaseParam>;
INSTANTIATE_TEST_SUITE_P(Connections, TargetProgramEachFailingConnection,
                         ::testing::Combine(::testing::Range(std::size_t{0}, std::size(kFailingConnections)),
                                            ::testing::ValuesIn(kWorkerCounts)),
                         [](const ::testing::TestParamInfo<CaseParam>& info) {
                             return caseNameFrom(kFailingConnections, info);
                         });

TEST_P(TargetProgramEachFailingConnection, AConnectionThatFailsSaysTheDriversReason) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG", pg);
    const std::string password = "not-the-password-" + std::to_string(getpid());
    struct Case {
        const char* what;
        std::string connection;
        const char* reason;
    };
    const Case cases[] = {
        {"a wrong password", withSetting(pg, "password", password), "password authentication failed"},
        {"a port nobody listens on", withSetting(withSetting(pg, "port", "1"), "password", password),
         "Connection refused"},
        {"a key the driver does not know", pg + " searchpath=cdm", "invalid connection option \"searchpath\""},
    };
    static_assert(sizeof(cases) / sizeof(cases[0]) == std::size(kFailingConnections));
    const Case& c = cases[std::get<0>(GetParam())];
    const int workers = std::get<1>(GetParam());
    SCOPED_TRACE(c.what);
    TargetRun fixture(personMapping(), {{"patients.csv", kPatients}});
    fixture.configure(workers, kCsvSource,
                      "driver: postgresql connection string: " + quotedForConfiguration(c.connection));
    const auto r = fixture.go();
    const std::string why = fixture.why(r);
    EXPECT_EQ(r.exitCode, 1) << why;
    const std::string closing = fixture.failureLine();
    EXPECT_NE(closing.find(c.reason), std::string::npos) << closing << "\n" << why;
    EXPECT_EQ(closing.find("Cannot establish connection"), std::string::npos) << closing;
    for (const std::string& text : {r.out, r.err, fixture.logs()})
        EXPECT_EQ(text.find(password), std::string::npos) << "the password is masked\n" << text;
}

TEST(TargetProgram, TheFullSamplesCdmConnectionStringWorksAsWritten) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG", pg);
    // The sample's string with the test server's address and login, and the sandbox's schema in
    // place of cdm; everything else as the sample writes it.
    const std::string sample = readFile(std::string(MORVANE_SOURCE_DIR) + "/examples/full-sample.conf");
    const std::string block = sample.substr(sample.find("cdm database"));
    const std::size_t open = block.find("connection string: \"") + 20;
    std::string connection = block.substr(open, block.find('"', open) - open);
    ASSERT_NE(connection.find("search_path=cdm"), std::string::npos) << connection;
    std::istringstream server(pg);
    for (std::string pair; server >> pair;) {
        const std::string key = pair.substr(0, pair.find('='));
        connection = withSetting(connection, key, pair.substr(key.size() + 1));
    }
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        auto box = pgSandbox(pg, "sample");
        createPersonTable(*box);
        std::string here = connection;
        here.replace(here.find("search_path=cdm"), 15, "search_path=" + box->name());
        TargetRun fixture(personMapping(), {{"patients.csv", kPatients}});
        fixture.configure(workers, kCsvSource, "driver: postgresql connection string: " + quotedForConfiguration(here));
        const auto r = fixture.go();
        const std::string why = fixture.why(r);
        // kPatients holds two rows the target refuses (no person_id, no year_of_birth).
        expectPersonLoaded(r, 1, 2, 2, why);
        EXPECT_EQ(personRows(*box), (std::vector<std::string>{"1|8532|1980|1", "4|8507|1999|4"})) << why;
    }
}

const char* const kMessageCases[] = {"TableFilesInTheWay", "DosLineEnds", "IntegerTooLarge"};
using TargetProgramEachMessage = ::testing::TestWithParam<CaseParam>;
INSTANTIATE_TEST_SUITE_P(Messages, TargetProgramEachMessage,
                         ::testing::Combine(::testing::Range(std::size_t{0}, std::size(kMessageCases)),
                                            ::testing::ValuesIn(kWorkerCounts)),
                         [](const ::testing::TestParamInfo<CaseParam>& info) {
                             return caseNameFrom(kMessageCases, info);
                         });

TEST_P(TargetProgramEachMessage, MessagesNameWhatIsWrongAndWhatToDo) {
    struct Case {
        const char* what;
        std::string patients;                 // the source file
        std::string more;                     // added to the configuration
        std::string fieldLogic;               // of person.year_of_birth
        bool personFileThere;                 // out/person exists before the run
        std::vector<std::string> once;        // each exactly once in the main log
    };
    const Case cases[] = {
        {"table files in the way of `create omop cdm: always'",
         kPatients,
         "automation { pre { create omop cdm: always } }\n",
         "",
         true,
         {"The CSV target `out/' already holds OMOP CDM table files (person), and `create omop cdm: always' does "
          "not remove files. Remove these files, or use `create omop cdm: once' to keep them",
          "The run failed: Failed to drop existing OMOP CDM database"}},
        {"a source file with DOS line ends",
         "patient_id,gender,born\r\n1,F,1980\r\n",
         "",
         "",
         false,
         // In the validation's list (the closing line names it too, as the first problem).
         {"- The csv input file `source/patients.csv' seems to have DOS line termination"}},
        {"an integer literal too large for 64 bits",
         kPatients,
         "",
         "SetValue(99999999999999999999)",
         false,
         {"Table person failed: parse_rules: An integer was consuming more space than 64 bits allow: Integer out "
          "of range: 99999999999999999999 at character 10"}},
    };
    static_assert(sizeof(cases) / sizeof(cases[0]) == std::size(kMessageCases));
    const Case& c = cases[std::get<0>(GetParam())];
    const int workers = std::get<1>(GetParam());
    SCOPED_TRACE(c.what);
    MappingBuilder m = personMapping();
    if (!c.fieldLogic.empty()) m.fieldLogic("person", "year_of_birth", c.fieldLogic);
    TargetRun fixture(m, {{"patients.csv", c.patients}});
    if (c.personFileThere) writeFile(fixture.run / "out/person", "person_id\n");
    fixture.configure(workers, kCsvSource, kCsvTarget, c.more);
    const auto r = fixture.go();
    const std::string why = fixture.why(r);
    EXPECT_EQ(r.exitCode, 1) << why;
    const std::string log = readFile(fixture.run / "logs/morvane.log");
    for (const auto& line : c.once) EXPECT_EQ(occurrences(log, line), 1u) << line << "\n" << why;
    EXPECT_EQ(fixture.logs().find("Unknown error"), std::string::npos) << why;
}

}  // namespace
