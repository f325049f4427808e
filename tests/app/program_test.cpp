// The morvane program end to end: arguments, configuration errors, the phases and their events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/version.h"
#include "drivers/database_test_support.h"
#include "support/each_worker_count.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::eventsOf;
using morvane_test::failureLineOf;
using morvane_test::lastLineOf;
using morvane_test::readFile;
using morvane_test::runWithArguments;
using morvane_test::TempDir;
using morvane_test::writeFile;

// A CSV-to-CSV set-up in a temporary folder: the bundled example's source and mapping document.
using CsvSetup = morvane_test::ExampleFolder;

// CSV files in source/ and out/, logging at DEBUG.
std::string csvConf(int workers) {
    return morvane_test::configurationText(workers, morvane_test::kCsvSource, morvane_test::kCsvTarget, "", "DEBUG");
}
const std::string kCsvConf = csvConf(2);

// Text on standard output, not events.
morvane_test::RunOptions plainOutput() {
    morvane_test::RunOptions options;
    options.plainOutput = true;
    return options;
}

// A usage error: the usage goes to standard error.
TEST(Program, TwoArgumentsPrintUsageAndNothingElse) {
    TempDir dir;
    const auto r = runWithArguments(MORVANE_BINARY, {"a", "b"}, dir.path(), plainOutput());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "Usage: morvane [configuration_file]\nIf configuration_file is not provided, the default configuration "
              "file in /etc/morvane/etl.conf will be used.\n");
    EXPECT_EQ(r.out, "");
}

TEST(Program, HelpAndVersionOptionsAreNotConfigurationFiles) {
    const std::string usage =
        "Usage: morvane [configuration_file]\nIf configuration_file is not provided, the default configuration "
        "file in /etc/morvane/etl.conf will be used.\n";
    struct Case {
        const char* args;
        std::string out;
    };
    const Case cases[] = {
        {"--help", usage},
        {"-h", usage},
        {"--version", std::string("morvane ") + MORVANE_VERSION + " (build " + MORVANE_BUILD_ID + ")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        TempDir dir;
        const auto r = runWithArguments(MORVANE_BINARY, {c.args}, dir.path(), plainOutput());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.out) << "no configuration is read and no event is written";
        EXPECT_EQ(r.err, "");
    }
}

// A configuration file that happens to bear an option's name is still reachable by its path.
TEST(Program, AConfigurationFileNamedLikeAnOptionIsReadByItsPath) {
    CsvSetup setup;
    setup.writeConf(kCsvConf);
    fs::copy_file(setup.conf(), setup.dir / "run/--help", fs::copy_options::overwrite_existing);
    const auto r = morvane_test::runProgram(MORVANE_BINARY, setup.run / "--help", setup.dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(Program, CleanRunEmitsStartSevenPhasesAndEnd) {
    CsvSetup setup;
    setup.writeConf(kCsvConf);
    const auto r = setup.go();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << readFile(setup.dir / "run/logs/morvane.log");
    // The phases in order; the transformation's table events come between "executing_etl" and
    // "automation_post".
    std::vector<boost::json::object> list;
    size_t tableEvents = 0;
    for (auto& event : r.events) {
        // The monitor's reports come every period the run lasts, as many as a busy machine takes.
        if (event.at("event").as_string() == "heartbeat" || event.at("event").as_string() == "table_progress")
            continue;
        if (event.at("event").as_string() == "table_loaded") {
            ASSERT_FALSE(list.empty());
            EXPECT_EQ(list.back().at("phase").as_string(), "executing_etl");
            ++tableEvents;
            continue;
        }
        list.push_back(std::move(event));
    }
    EXPECT_EQ(tableEvents, 2u) << r.out;
    const std::vector<std::string> phases = {"connecting",    "validating_source", "automation_pre", "analyzing",
                                             "executing_etl", "automation_post",   "shutdown"};
    ASSERT_EQ(list.size(), 9u) << r.out;
    EXPECT_EQ(list[0].at("event").as_string(), "step_start");
    for (size_t i = 0; i < phases.size(); ++i) {
        EXPECT_EQ(list[i + 1].at("event").as_string(), "phase_change");
        EXPECT_EQ(list[i + 1].at("phase").as_string(), phases[i]);
        EXPECT_EQ(list[i + 1].at("index").as_int64(), static_cast<int64_t>(i + 1));
        EXPECT_EQ(list[i + 1].at("total").as_int64(), 7);
    }
    EXPECT_EQ(list[8].at("event").as_string(), "step_end");
    EXPECT_EQ(list[8].at("exit_code").as_int64(), 0);
    EXPECT_EQ(list[8].at("status").as_string(), "success");

    const std::string log = readFile(setup.dir / "run/logs/morvane.log");
    for (const char* line : {"Morvane logging started and configured for DEBUG.", "Successfully loaded configuration",
                             "Successfully connected to end-points", "Successfully validated source tables",
                             "morvane shutting down", "Morvane logging stops"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_TRUE(fs::exists(setup.dir / "run/logs/run.log"));
}

struct ConfigurationError {
    const char* what;
    std::string conf;           // empty: no file is written
    std::string expectedStderr;  // a part of standard error
};
const ConfigurationError kConfigurationErrors[] = {
    {"grammar error", "source database { driver: oracle connection string: x }\n", "Couldn't initialize morvane"},
    {"missing file", "", "Couldn't initialize morvane"},
    {"missing mapping document",
     std::string(kCsvConf).replace(std::string(kCsvConf).find("mapping.json.gz"), 15, "absent.json.gz"),
     "absent.json.gz"},
    {"unwritable log directory",
     std::string(kCsvConf).replace(std::string(kCsvConf).find("logs/"), 5, "etl.conf/"), "etl.conf"},
    {"missing source connection string", "cdm database { driver: csv connection string: \"out/\" }\n",
     "Missing source connection string"},
};

// Each error is a test of its own.
using ProgramConfigurationErrors = ::testing::TestWithParam<std::size_t>;

TEST_P(ProgramConfigurationErrors, ConfigurationErrorsEndWithExitCodeOneAndAClearMessage) {
    const ConfigurationError& c = kConfigurationErrors[GetParam()];
    CsvSetup setup;
    fs::remove(setup.conf());
    if (!c.conf.empty()) setup.writeConf(c.conf);
    const auto r = setup.go();
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_NE(r.err.find(c.expectedStderr), std::string::npos) << c.what << ": " << r.err;
    const auto list = r.events;
    ASSERT_FALSE(list.empty()) << c.what;
    EXPECT_EQ(list.back().at("event").as_string(), "step_end") << c.what;
    EXPECT_EQ(list.back().at("exit_code").as_int64(), 1) << c.what;
    EXPECT_EQ(list.back().at("status").as_string(), "failed") << c.what;
}
INSTANTIATE_TEST_SUITE_P(Errors, ProgramConfigurationErrors,
                         ::testing::Range(std::size_t{0}, std::size(kConfigurationErrors)));

// Rabbit-in-a-Hat names a v5.3 target "CDMV5.3.1": the run builds the v5.3 schema (attribute_definition,
// no episode), not the v5.4 fallback.
TEST(Program, ADocumentNamingAPatchVersionGetsThatVersionsSchema) {
    CsvSetup setup;
    setup.writeConf(std::string(kCsvConf) + "automation { pre { create omop cdm: once } }\n");
    const fs::path document = setup.dir / "run/mapping.json.gz";
    std::string text = morvane_test::readGzipFile(document);
    const std::string name = "\"dbName\": \"CDMV5.4\"";
    const size_t at = text.find(name);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, name.size(), "\"dbName\": \"CDMV5.3.1\"");
    morvane_test::writeGzipFile(document, text);
    fs::create_directories(setup.dir / "run/out");

    const auto r = setup.go();
    const std::string log = readFile(setup.dir / "run/logs/morvane.log");
    ASSERT_EQ(r.exitCode, 0) << r.err << log;
    EXPECT_TRUE(fs::exists(setup.dir / "run/out/attribute_definition")) << log;
    EXPECT_FALSE(fs::exists(setup.dir / "run/out/episode"));
    EXPECT_NE(log.find("CDM version CDM v5.3 (the mapping document's CDM name is 'CDMV5.3.1')"), std::string::npos)
        << log;
}

TEST(Program, GrammarErrorsArePositionedOnStandardError) {
    CsvSetup setup;
    setup.writeConf("source database {\n  driver: oracle\n  connection string: x\n}\n");
    const auto r = setup.go();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(setup.conf().string() + ":2:"), std::string::npos) << r.err;
}

TEST(Program, DirectoryOfTheConfigurationMustExist) {
    TempDir dir;
    const auto r = morvane_test::runProgram(MORVANE_BINARY, dir / "no/such/dir/etl.conf", dir.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("Exception: ", 0), 0u) << r.err;
    // The message names the file it could not read.
    EXPECT_NE(r.err.find("`" + (dir / "no/such/dir/etl.conf").string() + "'"), std::string::npos) << r.err;
}

// Only the run's closing line reaches standard error (FailedRunsSayWhatFailedOnStandardError); the
// validation's details stay in the log.
TEST(Program, SourceValidationErrorIsCriticalInTheLog) {
    CsvSetup setup;
    setup.writeConf(kCsvConf);
    fs::remove(setup.dir / "run/source/visits.csv");
    const auto r = setup.go();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const std::string log = readFile(setup.dir / "run/logs/morvane.log");
    EXPECT_NE(log.find("[critical]"), std::string::npos) << log;
    EXPECT_NE(log.find("visits"), std::string::npos) << log;
    // The second phase (a monitor's heartbeat may come between the phases).
    const auto list = r.events;
    const auto phases = r.named("phase_change");
    ASSERT_GE(phases.size(), 2u) << r.out;
    EXPECT_EQ(phases[1].at("phase").as_string(), "validating_source");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().at("event").as_string(), "step_end");
    EXPECT_EQ(list.back().at("status").as_string(), "failed");
}

// The example's mapping document with a preceding_visit_occurrence_id field added to
// visit_occurrence, so that the post-run has preceding ids to fill on the CSV target. Its maps and
// field logic are dropped: the transformation leaves the CDM files alone, as if it had written
// them already.
std::string mappingWithPrecedingVisits() {
    std::ifstream file(fs::path(MORVANE_EXAMPLES_DIR) / "csv-to-csv/mapping.json.gz", std::ios::binary);
    boost::iostreams::filtering_istream in;
    in.push(boost::iostreams::gzip_decompressor());
    in.push(file);
    std::stringstream text;
    text << in.rdbuf();
    boost::json::value document = boost::json::parse(text.str());
    document.as_object().erase("tableToTableMaps");
    document.as_object().erase("tableMapToFieldToFieldMaps");
    for (auto& table : document.at("cdmDb").at("tables").at("@items").as_array()) {
        for (auto& field : table.at("fields").at("@items").as_array())
            if (field.is_object()) field.as_object().erase("logic");
        if (table.at("name").as_string() != "visit_occurrence") continue;
        boost::json::object field{{"@id", 99999},          {"name", "preceding_visit_occurrence_id"},
                                  {"type", "INTEGER"},     {"comment", ""},
                                  {"isNullable", true},    {"table", {{"@ref", table.at("@id")}}}};
        table.at("fields").at("@items").as_array().push_back(field);
    }
    return boost::json::serialize(document);
}

// A visit_occurrence file as the transformation would have left it, for the post-run to rewrite.
std::string visitFile(int rows) {
    std::string text = "visit_occurrence_id,person_id,visit_start_date,preceding_visit_occurrence_id\n";
    for (int i = 1; i <= rows; ++i)
        text += std::to_string(i) + "," + std::to_string(i % 1000) + ",2020-01-" + std::to_string(1 + i % 28) + ",\n";
    return text;
}

// The line before the last: where a failed run names what failed, just before "Morvane logging stops".
std::string closingLine(const std::string& log) {
    EXPECT_NE(lastLineOf(log).find("Morvane logging stops"), std::string::npos) << log;
    return failureLineOf(log);
}

std::set<std::string> folderNames(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

const std::string kPostRunConf = std::string(kCsvConf) + "automation { post { add preceding visit ids: true } }\n";

// The post-run cannot write (a file-size limit, whose signal the program ignores): the preceding
// ids fail, the transformation's visit_occurrence stays whole, and the run says so and ends with 1.
TEST(Program, APostRunThatCannotWriteFailsTheRunAndKeepsTheVisitFile) {
    CsvSetup setup;
    setup.writeConf(kPostRunConf);
    morvane_test::writeGzipFile(setup.dir / "run/mapping.json.gz", mappingWithPrecedingVisits());
    const std::string visits = visitFile(20000);  // about 700 kB against a limit of 200 kB
    writeFile(setup.dir / "run/out/visit_occurrence", visits);
    morvane_test::RunOptions limited;
    limited.shellSetup = "ulimit -f 400";
    const auto r = setup.go(limited);
    const std::string log = readFile(setup.dir / "run/logs/morvane.log");
    EXPECT_EQ(r.exitCode, 1) << log;
    EXPECT_EQ(readFile(setup.dir / "run/out/visit_occurrence"), visits);
    EXPECT_EQ(folderNames(setup.dir / "run/out"), (std::set<std::string>{".gitignore", "visit_occurrence"}));
    EXPECT_NE(log.find("Automation post scripts failed: preceding visit ids"), std::string::npos) << log;
    EXPECT_EQ(log.find("Successfully ran automation post scripts"), std::string::npos) << log;
    const std::string last = closingLine(log);
    EXPECT_NE(last.find("The run failed: automation post scripts (preceding visit ids)"), std::string::npos) << last;
    const auto list = r.events;
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().at("exit_code").as_int64(), 1);
    EXPECT_EQ(list.back().at("status").as_string(), "failed");

    // The same run without the limit fills the ids and ends well.
    const auto good = setup.go();
    EXPECT_EQ(good.exitCode, 0) << readFile(setup.dir / "run/logs/morvane.log");
    EXPECT_NE(readFile(setup.dir / "run/out/visit_occurrence"), visits);
}

// A derived table asked for that the mapping document does not describe is a failed step.
TEST(Program, ADerivedTableMissingFromTheDocumentFailsTheRun) {
    CsvSetup setup;
    setup.writeConf(std::string(kCsvConf) + "automation { post { create observation periods: true } }\n");
    const auto r = setup.go();
    EXPECT_EQ(r.exitCode, 1);
    const std::string log = readFile(setup.dir / "run/logs/morvane.log");
    EXPECT_NE(closingLine(log).find("The run failed: automation post scripts (observation_period)"), std::string::npos)
        << log;
    // The later phases still ran.
    EXPECT_NE(log.find("morvane shutting down"), std::string::npos) << log;
}

// A failed run says on standard error, in one line, what failed and where its log is: the log's
// closing line and the log's absolute path; a clean run writes nothing there. Events are off, as
// for a user at a terminal.
// Each case at each worker count a test of its own, so that each test stays short under the
// sanitizers; the names are the cases', in their order.
const char* const kFailedRunCases[] = {"SourceTableMissing", "DerivedTableLacking", "CleanRun"};
using FailedRunParam = std::tuple<std::size_t, int>;
using ProgramEachFailedRun = ::testing::TestWithParam<FailedRunParam>;
INSTANTIATE_TEST_SUITE_P(Cases, ProgramEachFailedRun,
                         ::testing::Combine(::testing::Range(std::size_t{0}, std::size(kFailedRunCases)),
                                            ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<FailedRunParam>& info) {
                             return std::string(kFailedRunCases[std::get<0>(info.param)]) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "Workers";
                         });

TEST_P(ProgramEachFailedRun, FailedRunsSayWhatFailedOnStandardError) {
    struct Case {
        const char* what;
        std::string automation;  // added to the configuration
        bool dropVisits;         // the source misses a table the document reads
        const char* failed;      // the closing line's text; null for a clean run
    };
    const Case cases[] = {
        {"a source table is missing", "", true, "The run failed: Validation error for driver: csv"},
        {"a derived table the document lacks", "automation { post { create observation periods: true } }\n", false,
         "The run failed: automation post scripts (observation_period)"},
        {"a clean run", "", false, nullptr},
    };
    static_assert(sizeof(cases) / sizeof(cases[0]) == std::size(kFailedRunCases));
    const Case& c = cases[std::get<0>(GetParam())];
    const int workers = std::get<1>(GetParam());
    SCOPED_TRACE(c.what);
    CsvSetup setup;
    setup.writeConf(csvConf(workers) + c.automation);
    if (c.dropVisits) fs::remove(setup.dir / "run/source/visits.csv");
    // From another folder, through a relative path: the log's path on standard error is
    // absolute all the same.
    const fs::path logFile = (setup.dir / "run/logs/morvane.log").lexically_normal();
    morvane_test::RunOptions atATerminal;
    atATerminal.structuredOutput = false;
    atATerminal.workingDirectory = setup.dir.path();
    const auto r = morvane_test::runProgram(MORVANE_BINARY, "run/etl.conf", setup.dir.path(), atATerminal);
    const std::string& err = r.err;
    const std::string log = readFile(logFile);
    ASSERT_NE(r.exitCode, -1);
    if (c.failed == nullptr) {
        EXPECT_EQ(r.exitCode, 0) << log;
        EXPECT_EQ(err, "");
        return;
    }
    EXPECT_EQ(r.exitCode, 1) << log;
    const std::string closing = closingLine(log);
    const std::size_t text = closing.find("[error] ");
    ASSERT_NE(text, std::string::npos) << log;
    EXPECT_EQ(closing.find(c.failed, text), text + 8) << closing;
    EXPECT_EQ(err, closing.substr(text + 8) + " - see the log " + logFile.string() + "\n") << log;
}

// A process of the binary with structured events on, its output going to files.
class Running {
public:
    Running(const fs::path& conf, const TempDir& dir) : out(dir / "stdout.txt"), err(dir / "stderr.txt") {
        pid = ::fork();
        if (pid == 0) {
            ::setenv("MORVANE_STRUCTURED_STDOUT", "1", 1);
            if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(99);
            ::execl(MORVANE_BINARY, MORVANE_BINARY, conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(98);
        }
    }
    ~Running() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Waits until the file holds the text; false when the process ended first or after the hang
    // bound.
    bool waitFor(const fs::path& file, const std::string& text) {
        return waitUntil([&] {
            std::error_code ec;
            return fs::exists(file, ec) && readFile(file).find(text) != std::string::npos;
        });
    }
    bool waitUntil(const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + morvane_test::kHangBound;
        while (std::chrono::steady_clock::now() < giveUp) {
            if (done()) return true;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            ::usleep(10000);
        }
        return false;
    }
    // Sends the signal and waits for the end: the exit status as waitpid gives it.
    int signalAndWait(int sig) {
        ::kill(pid, sig);
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    std::string output() const { return readFile(out); }
    std::string errors() const { return readFile(err); }

private:
    fs::path out, err;
    pid_t pid = -1;
    int status = 0;
};

// SIGTERM or SIGINT ends the run with one critical line naming the signal just before the log's
// closing line, a failed step_end and exit code 128 + the signal, wherever it comes.
TEST(Program, TerminationSignalsEndTheRunInOrder) {
    struct Case {
        const char* what;
        int sig;
        const char* name;
        bool duringRewrite;  // else while the mapping document is still being read
    };
    const Case cases[] = {
        {"SIGTERM while reading the mapping document", SIGTERM, "SIGTERM", false},
        {"SIGINT while reading the mapping document", SIGINT, "SIGINT", false},
        {"SIGTERM during the rewrite of visit_occurrence", SIGTERM, "SIGTERM", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CsvSetup setup;
        const fs::path log = setup.dir / "run/logs/morvane.log";
        std::string visits;
        if (c.duringRewrite) {
            setup.writeConf(kPostRunConf);
            morvane_test::writeGzipFile(setup.dir / "run/mapping.json.gz", mappingWithPrecedingVisits());
            visits = visitFile(300000);
            writeFile(setup.dir / "run/out/visit_occurrence", visits);
        } else {
            setup.writeConf(kCsvConf);
            // Reading a FIFO nobody writes to holds the run where it is.
            fs::remove(setup.dir / "run/mapping.json.gz");
            ASSERT_EQ(::mkfifo((setup.dir / "run/mapping.json.gz").c_str(), 0600), 0);
        }
        Running process(setup.conf(), setup.dir);
        ASSERT_TRUE(process.waitFor(log, c.duringRewrite ? "Adding preceding visit IDs" : "Loading mapping.json.gz"))
            << readFile(log);
        const int status = process.signalAndWait(c.sig);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.sig);

        const std::string text = readFile(log);
        // The stop is the log's closing line, as a failure is.
        const std::string last = closingLine(text);
        EXPECT_NE(last.find("[critical]"), std::string::npos) << text;
        EXPECT_NE(last.find(c.name), std::string::npos) << last;
        const auto list = eventsOf(process.output());
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.back().at("event").as_string(), "step_end");
        EXPECT_EQ(list.back().at("exit_code").as_int64(), 128 + c.sig);
        EXPECT_EQ(list.back().at("status").as_string(), "failed");
        if (c.duringRewrite) {
            // Either the old file or the whole new one, and no temporary left beside it.
            const std::string now = readFile(setup.dir / "run/out/visit_occurrence");
            if (now != visits) {
                EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 300001);
                EXPECT_EQ(now.back(), '\n');
            }
            EXPECT_EQ(folderNames(setup.dir / "run/out"), (std::set<std::string>{".gitignore", "visit_occurrence"}));
        }
    }
}

// drug_exposure from drugs.csv, and that file with `rows' rows: a table that takes a while to write.
morvane_test::MappingBuilder drugMapping() {
    morvane_test::MappingBuilder m;
    m.source("drugs.csv", {{"id", "INT"}, {"patient_id", "INT"}});
    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false}, {"person_id", "INTEGER", false}});
    m.tableMap("drugs.csv", "drug_exposure");
    m.fieldMap("drugs.csv", "id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("drugs.csv", "patient_id", "drug_exposure", "person_id");
    return m;
}
std::string drugsFile(int rows) {
    std::string drugs = "id,patient_id\n";
    for (int i = 1; i <= rows; ++i) drugs += std::to_string(1000000 + i) + "," + std::to_string(i % 997) + "\n";
    return drugs;
}

// The count of rows an unfinished table's line in the log gives, or -1 without that line.
long long rowsSaidToReachTheTarget(const std::string& log, const std::string& table) {
    const std::string head = "[error] Table " + table + " was not finished: ";
    const std::size_t at = log.find(head);
    if (at == std::string::npos) return -1;
    return std::stoll(log.substr(at + head.size()));
}

// SIGTERM while a table is being written: the log says how many of its rows reached the file,
// which is exactly what the file holds, before the critical line that ends it.
// Workers still running rows (and logging) when the signal comes must not outlive the loggers:
// a signal a while into the table once ended such a run in a use-after-free.
struct SignalCase {
    int workers;
    std::uintmax_t bytes;  // how much of the table's file (about 40 MB in all) is there at the signal
};
const SignalCase kSignalCases[] = {{1, 1000}, {4, 1000}, {4, 4000000}};
// Each case a test of its own, so that each test stays short under the sanitizers.
using ProgramEachSignalCase = ::testing::TestWithParam<SignalCase>;
INSTANTIATE_TEST_SUITE_P(Cases, ProgramEachSignalCase, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return std::to_string(info.param.workers) + "Workers_SignalAtByte" +
                                    std::to_string(info.param.bytes);
                         });

TEST_P(ProgramEachSignalCase, ASignalSaysHowManyRowsOfAnUnfinishedTableReachedTheTarget) {
    const morvane_test::MappingBuilder m = drugMapping();
    const std::string drugs = drugsFile(3000000);
    const SignalCase c = GetParam();
    const int workers = c.workers;
    SCOPED_TRACE("worker threads: " + std::to_string(workers) + ", signal once the file holds " +
                 std::to_string(c.bytes) + " bytes");
    const morvane_test::RunFolder folder(m, {{"drugs.csv", drugs}});
    const TempDir& dir = folder.dir;
    const fs::path& run = folder.run;
    writeFile(run / "etl.conf", csvConf(workers));

    const fs::path target = run / "out/drug_exposure";
    Running process(run / "etl.conf", dir);
    // So many rows have reached the file, however fast the build.
    ASSERT_TRUE(process.waitUntil([&] {
        std::error_code ec;
        return fs::file_size(target, ec) > c.bytes && !ec;
    })) << readFile(run / "logs/morvane.log");
    const int status = process.signalAndWait(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << process.errors();

    const std::string file = readFile(target);
    ASSERT_EQ(file.back(), '\n');
    const auto rows = std::count(file.begin(), file.end(), '\n') - 1;
    const std::string log = readFile(run / "logs/morvane.log");
    EXPECT_NE(log.find("[error] Table drug_exposure was not finished: " + std::to_string(rows) +
                       " rows reached the target\n"),
              std::string::npos)
        << "the file holds " << rows << " rows\n"
        << log;
    EXPECT_EQ(log.find("Added "), std::string::npos) << log;
    EXPECT_NE(closingLine(log).find("[critical] Received SIGTERM"), std::string::npos) << log;
}

// SIGTERM while drug_exposure numbers its rows from a stored sequence: the stop stores the sequence
// past every id it handed out, so that the next run into the same file gives none of them again.
// Each worker count a test of its own, so that each test stays short under the sanitizers.
using ProgramEachWorkerCount = morvane_test::EachWorkerCount;
INSTANTIATE_TEST_SUITE_P(WorkerCounts, ProgramEachWorkerCount, ::testing::ValuesIn(morvane_test::kWorkerCounts),
                         morvane_test::workerCountName);

TEST_P(ProgramEachWorkerCount, ARunStoppedBySignalStoresItsSequencesAndTheNextRunRepeatsNoId) {
    morvane_test::MappingBuilder m;
    m.source("drugs.csv", {{"id", "INT"}, {"patient_id", "INT"}});
    m.cdm("drug_exposure",
          {{"drug_exposure_id", "INTEGER", false, R"(AutoGenId("drug_seq"))"}, {"person_id", "INTEGER", false}},
          R"(StoreSequence("drug_seq"))");
    m.tableMap("drugs.csv", "drug_exposure");
    m.fieldMap("drugs.csv", "patient_id", "drug_exposure", "person_id");
    // The ids of the file's rows, each once; the header's line aside.
    const auto ids = [](const std::string& file) {
        std::multiset<long long> all;
        std::istringstream lines(file);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) all.insert(std::stoll(line.substr(0, line.find(','))));
        return all;
    };
    const int workers = GetParam();
    const morvane_test::RunFolder folder(m, {{"drugs.csv", drugsFile(3000000)}});
    const fs::path& run = folder.run;
    const std::string conf = morvane_test::configurationText(workers, morvane_test::kCsvSource,
                                                             morvane_test::kCsvTarget, "index directory: idx/");
    writeFile(run / "etl.conf", conf);
    const fs::path target = run / "out/drug_exposure";
    {
        Running process(run / "etl.conf", folder.dir);
        ASSERT_TRUE(process.waitUntil([&] {
            std::error_code ec;
            return fs::file_size(target, ec) > 1000 && !ec;
        })) << readFile(run / "logs/morvane.log");
        const int status = process.signalAndWait(SIGTERM);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << process.errors();
    }
    const auto stopped = ids(readFile(target));
    ASSERT_FALSE(stopped.empty());
    ASSERT_LT(stopped.size(), 3000000u) << "the table was finished before the signal: make the source larger";
    ASSERT_TRUE(fs::exists(run / "idx/globalSeq/drug_seq")) << readFile(run / "logs/morvane.log");
    EXPECT_GT(std::stoll(readFile(run / "idx/globalSeq/drug_seq")), *stopped.rbegin());

    // The next run appends twenty rows to the file the stopped one left.
    writeFile(run / "source/drugs.csv", drugsFile(20));
    fs::remove_all(run / "logs");
    const auto r = folder.goAsConfigured();
    EXPECT_EQ(r.exitCode, 0) << r.why;
    const auto both = ids(readFile(target));
    EXPECT_EQ(both.size(), stopped.size() + 20) << r.why;
    EXPECT_EQ(std::set<long long>(both.begin(), both.end()).size(), both.size()) << "an id was given twice";
}

// The same on PostgreSQL, where several writers commit batches of rows at once: the count the log
// gives is the count the table holds, with none of the batches being committed when the signal came
// left out, and none committed after the count was taken.
TEST(Program, ASignalSaysHowManyRowsOfAnUnfinishedTableReachedADatabase) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG", pg);
    const morvane_test::MappingBuilder m = drugMapping();
    const std::string drugs = drugsFile(2000000);
    struct Case {
        int workers;
        int signal;
        long long rows;  // how many rows the table holds at the signal, at least
    };
    for (const Case c :
         {Case{1, SIGTERM, 1}, Case{4, SIGTERM, 1}, Case{4, SIGINT, 100000}, Case{4, SIGTERM, 300000}}) {
        SCOPED_TRACE("worker threads: " + std::to_string(c.workers) + ", signal " + std::to_string(c.signal) +
                     " once the table holds " + std::to_string(c.rows) + " rows");
        dbtest::Sandbox box(dbtest::kServers[0], pg, "signal");
        dbtest::createVocabularyTables(box);
        box.sql() << "CREATE TABLE drug_exposure (drug_exposure_id bigint NOT NULL, person_id bigint NOT NULL)";
        const auto stored = [&box] {
            long long n = 0;
            box.sql() << "SELECT count(*) FROM drug_exposure", soci::into(n);
            return n;
        };
        const morvane_test::RunFolder folder(m, {{"drugs.csv", drugs}});
        const TempDir& dir = folder.dir;
        const fs::path& run = folder.run;
        writeFile(run / "etl.conf",
                  morvane_test::configurationText(
                      c.workers, morvane_test::kCsvSource,
                      "driver: postgresql connection string: " + morvane_test::quotedForConfiguration(box.connection())));

        Running process(run / "etl.conf", dir);
        ASSERT_TRUE(process.waitUntil([&] { return stored() >= c.rows; })) << readFile(run / "logs/morvane.log");
        const int status = process.signalAndWait(c.signal);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal) << process.errors();

        const std::string log = readFile(run / "logs/morvane.log");
        const long long rows = stored();
        ASSERT_LT(rows, 2000000) << "the table was finished before the signal: make the source larger\n" << log;
        EXPECT_EQ(rowsSaidToReachTheTarget(log, "drug_exposure"), rows) << log;
        EXPECT_NE(closingLine(log).find("[critical] Received SIG"), std::string::npos) << log;
    }
}

// The example the program tests copy is what version control holds: the CDM files and logs a run
// of scripts/demo writes beside it (ignored by git) are left behind, and so is any other stray file.
TEST(ExampleFolder, ACopyHoldsOnlyTheFilesVersionControlHolds) {
    TempDir repo;
    const std::string git = "git -c safe.directory='*' -C '" + repo.path().string() + "' ";
    if (std::system((git + "init -q >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "needs git";
    fs::create_directories(repo / "example/source");
    fs::create_directories(repo / "example/out");
    writeFile(repo / "example/etl.conf", "conf");
    writeFile(repo / "example/source/patients.csv", "patients");
    writeFile(repo / "example/out/.gitignore", "*\n!.gitignore\n");
    ASSERT_EQ(std::system((git + "add example >/dev/null 2>&1").c_str()), 0);
    // What a run leaves: CDM files, logs, a file beside the tracked ones.
    writeFile(repo / "example/out/person", "person_id\n1\n");
    fs::create_directories(repo / "example/logs");
    writeFile(repo / "example/logs/morvane.log", "log");
    writeFile(repo / "example/source/stray.csv", "stray");
    TempDir copy;
    morvane_test::copyTrackedFiles(repo / "example", copy / "run");
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(copy / "run"))
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), copy / "run").string());
    EXPECT_EQ(files, (std::set<std::string>{"etl.conf", "out/.gitignore", "source/patients.csv"}));
    EXPECT_EQ(readFile(copy / "run/source/patients.csv"), "patients");

    // The bundled example: its own files, whatever scripts/demo wrote into it.
    const morvane_test::ExampleFolder example;
    files.clear();
    for (const auto& entry : fs::recursive_directory_iterator(example.run))
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), example.run).string());
    EXPECT_EQ(files, (std::set<std::string>{".gitignore", "etl.conf", "mapping.json.gz", "out/.gitignore",
                                            "source/patients.csv", "source/visits.csv"}));
}

}  // namespace
