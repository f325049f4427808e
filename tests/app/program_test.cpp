// The morvane program end to end: arguments, configuration errors, the phases and their events.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::readFile;
using morvane_test::TempDir;
using morvane_test::writeFile;

struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs the binary with the arguments (already shell-quoted) and structured events on.
RunResult run(const std::string& args, const TempDir& dir) {
    const fs::path out = dir / "stdout.txt";
    const fs::path err = dir / "stderr.txt";
    const std::string command = "MORVANE_STRUCTURED_STDOUT=1 " MORVANE_BINARY " " + args + " >" + out.string() +
                                " 2>" + err.string();
    const int status = std::system(command.c_str());
    RunResult result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
    // A sanitizer report exits with 1 too, like every failure path: look for it in the text.
    for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(result.err.find(report), std::string::npos) << args << "\n" << result.err;
    return result;
}

std::vector<boost::json::object> events(const std::string& out) {
    std::vector<boost::json::object> list;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        list.push_back(boost::json::parse(out.substr(start, nl - start)).as_object());
    }
    return list;
}

std::string name(const boost::json::object& event) { return std::string(event.at("event").as_string()); }

// A CSV-to-CSV set-up in a temporary folder: the bundled example's source and mapping document.
struct CsvSetup {
    TempDir dir;
    CsvSetup() {
        fs::copy(fs::path(MORVANE_EXAMPLES_DIR) / "csv-to-csv", dir.path() / "run", fs::copy_options::recursive);
        fs::remove_all(dir / "run/logs");
    }
    fs::path conf() const { return dir / "run/etl.conf"; }
    void writeConf(const std::string& text) const { writeFile(conf(), text); }
};

const char* kCsvConf = R"(
source database { driver: csv  connection string: "source/" }
cdm database { driver: csv  connection string: "out/" }
logging { log level: DEBUG  log directory: logs/ }
rabbit configuration { hat file: mapping.json.gz }
tool configuration { worker threads: 2 }
)";

TEST(Program, TwoArgumentsPrintUsageAndNothingElse) {
    TempDir dir;
    const auto r = run("a b", dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out,
              "Usage: morvane [configuration_file]\nIf configuration_file is not provided, the default configuration "
              "file in /etc/morvane/etl.conf will be used.\n");
    EXPECT_EQ(r.err, "");
}

TEST(Program, CleanRunEmitsStartSevenPhasesAndEnd) {
    CsvSetup setup;
    setup.writeConf(kCsvConf);
    const auto r = run(setup.conf().string(), setup.dir);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << readFile(setup.dir / "run/logs/morvane.log");
    // The phases in order; the transformation's table events come between "executing_etl" and
    // "automation_post".
    std::vector<boost::json::object> list;
    size_t tableEvents = 0;
    for (auto& event : events(r.out)) {
        if (name(event) == "table_loaded") {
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
    EXPECT_EQ(name(list[0]), "step_start");
    for (size_t i = 0; i < phases.size(); ++i) {
        EXPECT_EQ(name(list[i + 1]), "phase_change");
        EXPECT_EQ(list[i + 1].at("phase").as_string(), phases[i]);
        EXPECT_EQ(list[i + 1].at("index").as_int64(), static_cast<int64_t>(i + 1));
        EXPECT_EQ(list[i + 1].at("total").as_int64(), 7);
    }
    EXPECT_EQ(name(list[8]), "step_end");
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

TEST(Program, ConfigurationErrorsEndWithExitCodeOneAndAClearMessage) {
    struct Case {
        const char* what;
        std::string conf;           // empty: no file is written
        std::string expectedStderr;  // a part of standard error
    };
    const Case cases[] = {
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
    for (const auto& c : cases) {
        CsvSetup setup;
        fs::remove(setup.conf());
        if (!c.conf.empty()) setup.writeConf(c.conf);
        const auto r = run(setup.conf().string(), setup.dir);
        EXPECT_EQ(r.exitCode, 1) << c.what;
        EXPECT_NE(r.err.find(c.expectedStderr), std::string::npos) << c.what << ": " << r.err;
        const auto list = events(r.out);
        ASSERT_FALSE(list.empty()) << c.what;
        EXPECT_EQ(name(list.back()), "step_end") << c.what;
        EXPECT_EQ(list.back().at("exit_code").as_int64(), 1) << c.what;
        EXPECT_EQ(list.back().at("status").as_string(), "failed") << c.what;
    }
}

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

    const auto r = run(setup.conf().string(), setup.dir);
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
    const auto r = run(setup.conf().string(), setup.dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(setup.conf().string() + ":2:"), std::string::npos) << r.err;
}

TEST(Program, DirectoryOfTheConfigurationMustExist) {
    TempDir dir;
    const auto r = run((dir / "no/such/dir/etl.conf").string(), dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("Exception: ", 0), 0u) << r.err;
}

TEST(Program, SourceValidationErrorIsCriticalInTheLogAndNotOnStandardError) {
    CsvSetup setup;
    setup.writeConf(kCsvConf);
    fs::remove(setup.dir / "run/source/visits.csv");
    const auto r = run(setup.conf().string(), setup.dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "");
    const std::string log = readFile(setup.dir / "run/logs/morvane.log");
    EXPECT_NE(log.find("[critical]"), std::string::npos) << log;
    EXPECT_NE(log.find("visits"), std::string::npos) << log;
    const auto list = events(r.out);
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[2].at("phase").as_string(), "validating_source");
    EXPECT_EQ(name(list.back()), "step_end");
    EXPECT_EQ(list.back().at("status").as_string(), "failed");
}

}  // namespace
