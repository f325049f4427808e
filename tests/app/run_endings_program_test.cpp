// How a run that cannot do all it was asked says so, on the real binary: a source table that cannot
// be counted fails its table alone; rows the target refused give their table a table_error beside
// its counts; a limited run checks only the tables it was asked for; and usage errors, a missing
// mapping document and a stop by a signal each leave one line on standard error, with the exit
// code a shell expects. Runs are bounded by a timeout, and a sanitizer report fails them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "drivers/database_test_support.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::kWorkerCounts;
using morvane_test::Lines;
using morvane_test::MappingBuilder;
using morvane_test::quotedForConfiguration;
using morvane_test::readFile;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;
using morvane_test::writeFile;

// The kinds of the table events (table_loaded, table_error with its kind) of each table, in order.
std::map<std::string, std::vector<std::string>> tableEventKinds(const RunOutcome& r) {
    std::map<std::string, std::vector<std::string>> kinds;
    for (const auto& e : r.events) {
        const std::string event(e.at("event").as_string());
        if (event == "table_loaded") kinds[std::string(e.at("table").as_string())].push_back(event);
        if (event == "table_error")
            kinds[std::string(e.at("table").as_string())].push_back("table_error " +
                                                                     std::string(e.at("kind").as_string()));
    }
    return kinds;
}

std::string tableErrorMessage(const RunOutcome& r, const std::string& table) {
    for (const auto& e : r.named("table_error"))
        if (e.at("table").as_string() == table) return std::string(e.at("message").as_string());
    return "";
}

// person from patients; visit_occurrence from visits.
MappingBuilder patientsAndVisits(const std::string& patients, const std::string& visits) {
    MappingBuilder m;
    m.source(patients, {{"patient_id", "INT"}, {"patient_code", "VARCHAR"}});
    m.source(visits, {{"visit_id", "INT"}, {"patient_id", "INT"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"person_source_value", "VARCHAR"}});
    m.tableMap(patients, "person");
    m.fieldMap(patients, "patient_id", "person", "person_id");
    m.fieldMap(patients, "patient_code", "person", "person_source_value");
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false}, {"person_id", "INTEGER", false}});
    m.tableMap(visits, "visit_occurrence");
    m.fieldMap(visits, "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap(visits, "patient_id", "visit_occurrence", "person_id");
    return m;
}

// --- a source table that cannot be counted ------------------------------------------------------

// The row count of visits, a PostgreSQL view, raises an error: visit_occurrence fails alone with
// source_read, naming the table, and person is written whole.
TEST(RunEndingsProgramServer, ASourceWhoseRowCountFailsFailsOnlyItsTable) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG", pg);
    dbtest::Sandbox source(dbtest::kServers[0], pg, "uncountable");
    source.sql() << "CREATE TABLE patients AS SELECT g AS patient_id, CAST('P' || g AS varchar(20)) AS patient_code "
                    "FROM generate_series(1, 30) AS g";
    source.sql() << "CREATE TABLE visit_rows AS SELECT g AS visit_id, g % 30 + 1 AS patient_id "
                    "FROM generate_series(1, 100) AS g";
    source.sql() << "CREATE FUNCTION uncountable() RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$ BEGIN "
                    "RAISE EXCEPTION 'the visits cannot be counted'; END $$";
    source.sql() << "CREATE VIEW visits AS SELECT visit_id, patient_id FROM visit_rows WHERE uncountable()";

    Lines person = {"person_id,person_source_value"};
    for (int p = 1; p <= 30; ++p) person.push_back(std::to_string(p) + ",\"P" + std::to_string(p) + "\"");
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(patientsAndVisits("patients", "visits"), {});
        folder.source = "driver: postgresql connection string: " + quotedForConfiguration(source.connection());
        const RunOutcome r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 1) << r.why;
        EXPECT_EQ(r.status(), "failed") << r.why;
        EXPECT_EQ(tableEventKinds(r), (std::map<std::string, std::vector<std::string>>{
                                          {"person", {"table_loaded"}},
                                          {"visit_occurrence", {"table_error source_read"}}}))
            << r.why;
        EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"person", 30}})) << r.why;
        folder.expectFiles(workers, {{"person", person}, {"visit_occurrence", {"person_id,visit_occurrence_id"}}},
                           r.why);
        const std::string message = tableErrorMessage(r, "visit_occurrence");
        EXPECT_NE(message.find("Reading source table `visits' failed"), std::string::npos) << message;
        EXPECT_NE(message.find("the visits cannot be counted"), std::string::npos) << message;
        EXPECT_NE(folder.failureLine().find("The run failed: table visit_occurrence"), std::string::npos)
            << folder.failureLine();
        EXPECT_EQ(folder.log("morvane").find("[critical]"), std::string::npos) << r.why;
    }
}

// --- rows the target refused --------------------------------------------------------------------

// person_id is NOT NULL in the CDM: the patients without one are refused by the target. person
// reports what it stored and then its table_error; visit_occurrence only its counts.
TEST(RunEndingsProgram, RowsTheTargetRefusedGiveTheirTableATableError) {
    const MappingBuilder m = patientsAndVisits("patients.csv", "visits.csv");
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, {{"patients.csv", "patient_id,patient_code\n1,a\n,b\n3,c\n,d\n,e\n"},
                             {"visits.csv", "visit_id,patient_id\n10,1\n11,3\n"}});
        const RunOutcome r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 1) << r.why;
        EXPECT_EQ(tableEventKinds(r), (std::map<std::string, std::vector<std::string>>{
                                          {"person", {"table_loaded", "table_error rows_refused"}},
                                          {"visit_occurrence", {"table_loaded"}}}))
            << r.why;
        const auto person = r.tableLoaded("person");
        ASSERT_TRUE(person.has_value()) << r.why;
        EXPECT_EQ(person->at("count").as_int64(), 2) << r.why;
        EXPECT_EQ(person->at("failed_inserts").as_int64(), 3) << r.why;
        EXPECT_EQ(tableErrorMessage(r, "person"), "3 record(s) refused by the target") << r.why;
        folder.expectFiles(workers,
                           {{"person", {"person_id,person_source_value", "1,\"a\"", "3,\"c\""}},
                            {"visit_occurrence", {"person_id,visit_occurrence_id", "1,10", "3,11"}}},
                           r.why);
        EXPECT_NE(folder.failureLine().find("The run failed: table person"), std::string::npos)
            << folder.failureLine();
    }
}

// --- limit tables -------------------------------------------------------------------------------

// The source tables of a mapping document, each with the header line of its fields.
std::map<std::string, std::string> headerOnlySources(const std::string& document) {
    std::map<std::string, std::string> files;
    const boost::json::value root = boost::json::parse(document);
    for (const auto& table : root.at("sourceDb").at("tables").at("@items").as_array()) {
        std::string header;
        bool first = true;
        for (const auto& field : table.at("fields").at("@items").as_array()) {
            header += (first ? "" : ",") + std::string(field.at("name").as_string());
            first = false;
        }
        files[std::string(table.at("name").as_string())] = header + "\n";
    }
    return files;
}

// The tutorial design document maps a dozen tables whose required fields it leaves unmapped: a run
// of all of them fails naming them. Limited to location, the run checks, runs and reports
// location alone.
TEST(RunEndingsProgram, LimitTablesChecksOnlyTheTablesAskedFor) {
    MORVANE_REQUIRE_FIXTURES();
    const fs::path document = fs::path(MORVANE_FIXTURES_DIR) / "riah/tutorial_etl_design.json.gz";
    const auto sources = headerOnlySources(morvane_test::readGzipFile(document));
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(MappingBuilder{}, sources);
        fs::copy_file(document, folder.run / "mapping.json.gz", fs::copy_options::overwrite_existing);

        const RunOutcome all = folder.go(workers);
        EXPECT_EQ(all.exitCode, 1) << all.why;
        EXPECT_NE(folder.failureLine().find("table person"), std::string::npos) << folder.failureLine();

        fs::remove_all(folder.run / "logs");
        const RunOutcome r = folder.go(workers, "limit tables { table: location }");
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.status(), "success") << r.why;
        for (const auto& [table, kinds] : tableEventKinds(r)) EXPECT_EQ(table, "location") << r.why;
        EXPECT_TRUE(r.named("table_error").empty()) << r.why;
        EXPECT_EQ(folder.log("morvane").find("[error]"), std::string::npos) << r.why;
        // The tables not asked for are not even opened: none has a log.
        for (const char* other : {"person", "visit_occurrence", "drug_exposure"})
            EXPECT_FALSE(fs::exists(folder.run / "logs" / (std::string(other) + ".log"))) << other;
    }
}

// location from places.csv; provider from staff.csv; observation, which depends on person, from
// notes.csv; person from patients.csv.
MappingBuilder fourTables() {
    MappingBuilder m;
    m.source("places.csv", {{"place_id", "INT"}, {"city", "VARCHAR"}});
    m.source("staff.csv", {{"staff_id", "INT"}});
    m.source("patients.csv", {{"patient_id", "INT"}});
    m.source("notes.csv", {{"note_id", "INT"}, {"patient_id", "INT"}});
    m.cdm("location", {{"location_id", "INTEGER", false}, {"city", "VARCHAR"}});
    m.tableMap("places.csv", "location");
    m.fieldMap("places.csv", "place_id", "location", "location_id");
    m.fieldMap("places.csv", "city", "location", "city");
    m.cdm("provider", {{"provider_id", "INTEGER", false}});
    m.tableMap("staff.csv", "provider");
    m.fieldMap("staff.csv", "staff_id", "provider", "provider_id");
    m.cdm("person", {{"person_id", "INTEGER", false}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.cdm("observation", {{"observation_id", "INTEGER", false}, {"person_id", "INTEGER", false}},
          "DependOn(@person)");
    m.tableMap("notes.csv", "observation");
    m.fieldMap("notes.csv", "note_id", "observation", "observation_id");
    m.fieldMap("notes.csv", "patient_id", "observation", "person_id");
    return m;
}

// staff.csv, read only by provider, is missing: a run of every table fails at validation naming
// it; limited to location, the run neither checks nor reads it.
TEST(RunEndingsProgram, LimitTablesChecksOnlyTheSourcesOfTheTablesAskedFor) {
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(fourTables(), {{"places.csv", "place_id,city\n1,Oslo\n2,Bergen\n"},
                                        {"patients.csv", "patient_id\n7\n"},
                                        {"notes.csv", "note_id,patient_id\n70,7\n"}});
        const RunOutcome all = folder.go(workers);
        EXPECT_EQ(all.exitCode, 1) << all.why;
        EXPECT_NE(folder.failureLine().find("staff.csv"), std::string::npos) << folder.failureLine();
        EXPECT_TRUE(all.named("table_loaded").empty()) << all.why;

        fs::remove_all(folder.run / "logs");
        const RunOutcome r = folder.go(workers, "limit tables { table: location }");
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.status(), "success") << r.why;
        EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"location", 2}})) << r.why;
        folder.expectFiles(workers, {{"location", {"city,location_id", "\"Oslo\",1", "\"Bergen\",2"}}}, r.why);
        EXPECT_EQ(folder.log("morvane").find("staff.csv"), std::string::npos) << r.why;
    }
}

// observation depends on person, which the list leaves out and which has no index data of an
// earlier run: observation fails, and the message says why person takes no part.
TEST(RunEndingsProgram, ATableDependingOnATableTheListLeavesOutSaysSo) {
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(fourTables(), {{"places.csv", "place_id,city\n"},
                                        {"staff.csv", "staff_id\n"},
                                        {"patients.csv", "patient_id\n7\n"},
                                        {"notes.csv", "note_id,patient_id\n70,7\n"}});
        const RunOutcome r = folder.go(workers, "limit tables { table: observation }");
        EXPECT_EQ(r.exitCode, 1) << r.why;
        EXPECT_EQ(tableEventKinds(r), (std::map<std::string, std::vector<std::string>>{
                                          {"observation", {"table_error dependency_check"}}}))
            << r.why;
        const std::string why = "Table depends on table `person', which the `limit tables' list leaves out, and no "
                                "index data of an earlier run serves it";
        EXPECT_EQ(tableErrorMessage(r, "observation"), why) << r.why;
        EXPECT_NE(folder.log("observation").find(why), std::string::npos) << folder.log("observation");
        EXPECT_EQ(folder.logs().find("non-existing"), std::string::npos) << folder.logs();
        EXPECT_NE(folder.failureLine().find("table observation"), std::string::npos) << folder.failureLine();
    }
}

// --- what a failed or stopped run says ----------------------------------------------------------

const std::string kUsage =
    "Usage: morvane [configuration_file]\nIf configuration_file is not provided, the default configuration "
    "file in /etc/morvane/etl.conf will be used.\n";

// A usage error, a missing mapping document and a stop by SIGTERM or SIGINT: one message on
// standard error (the run's closing line and the log's path, once there is a log), nothing on
// standard output, and the exit code a shell expects (128 + the signal for a signal).
TEST(RunEndingsProgram, UsageErrorsFailuresAndStopsSayWhatHappenedOnStandardError) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;  // empty: the example's configuration file
        const char* hatFile;                 // "absent": removed; "fifo": a FIFO nobody writes to
        int signal;                          // sent once the run reads the mapping document; 0: none
        int exitCode;
        std::string err;                     // "LOG" stands for the main log's absolute path
    };
    const std::string stopped = ": the run is stopped before its end - see the log LOG\n";
    const Case cases[] = {
        {"two arguments", {"a", "b"}, "", 0, 1, kUsage},
        {"an unknown option", {"--bogus"}, "", 0, 1, "Unknown option `--bogus'\n" + kUsage},
        {"a missing mapping document", {}, "absent", 0, 1,
         "The run failed: File `mapping.json.gz' couldn't be opened for reading - see the log LOG\n"},
        {"SIGTERM", {}, "fifo", SIGTERM, 128 + SIGTERM, "Received SIGTERM (signal 15)" + stopped},
        {"SIGINT", {}, "fifo", SIGINT, 128 + SIGINT, "Received SIGINT (signal 2)" + stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        morvane_test::ExampleFolder setup;
        setup.writeConf(morvane_test::configurationText(1, morvane_test::kCsvSource, morvane_test::kCsvTarget, "",
                                                        "DEBUG"));
        const fs::path log = (setup.run / "logs/morvane.log").lexically_normal();
        const fs::path hat = setup.run / "mapping.json.gz";
        morvane_test::RunOptions atATerminal;
        atATerminal.structuredOutput = false;
        if (std::string(c.hatFile) == "absent") fs::remove(hat);
        if (std::string(c.hatFile) == "fifo") {
            // Reading a FIFO nobody writes to holds the run there until the signal comes.
            fs::remove(hat);
            ASSERT_EQ(::mkfifo(hat.c_str(), 0600), 0);
            atATerminal.shellSetup = "{ (while ! grep -q \"Loading mapping.json.gz\" \"" + log.string() +
                                     "\" 2>/dev/null; do sleep 0.05; done; kill -" + std::to_string(c.signal) +
                                     " $$) & }";
        }
        const std::vector<std::string> arguments =
            c.arguments.empty() ? std::vector<std::string>{setup.conf().string()} : c.arguments;
        const auto r = morvane_test::runWithArguments(MORVANE_BINARY, arguments, setup.dir.path(), atATerminal);
        std::string err = c.err;
        if (const auto at = err.find("LOG"); at != std::string::npos) err.replace(at, 3, log.string());
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
        if (c.arguments.empty()) {
            // The log ends as every failed run's does: the line that says why, then its last line.
            const std::string text = readFile(log);
            EXPECT_NE(morvane_test::lastLineOf(text).find("Morvane logging stops"), std::string::npos) << text;
            const std::string closing = morvane_test::failureLineOf(text);
            EXPECT_NE(closing.find(err.substr(0, err.find(" - see the log"))), std::string::npos) << text;
        } else {
            EXPECT_FALSE(fs::exists(log)) << "a usage error starts no run";
        }
    }
}

}  // namespace
