// The configuration object built in this process from configuration files: what each setting
// becomes, the values it clamps, the errors it throws and the lines it logs.
#include "app/config.h"
#include "tm/rules/AutoGenId.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config_accessors.h"
#include "app/etllog.h"
#include "app/logging.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::readFile;
using morvane_test::TempDir;
using morvane_test::writeFile;

// What a built configuration held, read before it is destroyed.
struct Snapshot {
    // The current directory just after construction, while the object is still alive; the tests
    // compare it with the configuration file's own directory.
    fs::path cwd;
    // The CDM database's value after the configuration has clamped it, so a CSV target reads 1
    // whatever the file says.
    int maxConnections = 0;
    int workers = 0;
    bool usagiConfigured = false;
    bool csvMapConfigured = false;
    bool newMode = false;
    bool useDedup = false;
    // Kept in the order the automation configuration returns, which the eras test checks exactly.
    std::vector<std::string> automatedTables;
    bool cleanData = false;
    // Left empty unless cleaning is on, because shouldTableLoad is only asked then.
    std::vector<std::string> loadedTables;  // of person, death, measurement, when cleaning
    std::vector<std::string> environment;   // "key=value" for SITE and REGION when present
};

// Result of one build attempt; `built` is true only when the constructor returned without
// throwing, and `snapshot` keeps its defaults otherwise.
struct Outcome {
    bool built = false;
    std::string error;  // the thrown text or exception
    Snapshot snapshot;
    // Read from logs/morvane.log beside the configuration file, which is where the appended
    // logging block points.
    std::string log;  // the main log after the object was destroyed
};

// Writes the configuration into `dir`/`relativePath` (logging at DEBUG into the file's own
// "logs/" unless the text has a logging block), builds the object from `argument` with the
// current directory set to `dir`, and restores the current directory afterwards.
Outcome build(const TempDir& dir, const std::string& text, const std::string& relativePath = "etl.conf",
              std::string argument = "") {
    const fs::path file = dir / relativePath;
    fs::create_directories(file.parent_path());
    std::string conf = text;
    // A plain substring search, so any text containing "logging" anywhere suppresses the appended
    // block; the appended block sets DEBUG so debug-level lines can be found in the log.
    if (conf.find("logging") == std::string::npos) conf += "\nlogging { log level: DEBUG  log directory: logs/ }\n";
    writeFile(file, conf);
    // With no explicit argument the file is named by its relative path, which resolves because the
    // current directory is set to `dir` first.
    if (argument.empty()) argument = relativePath;

    // The constructor changes the current directory itself, so the caller's directory is saved
    // here and put back after success or a caught failure.
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path());
    // Counters are reset before and after each build so one build's calls never carry into the
    // next test.
    etlconfig::resetAccessorCallCounters();
    Outcome outcome;
    try {
        config conf(argument.c_str(), "morvane", true, true, false);
        outcome.built = true;
        Snapshot& s = outcome.snapshot;
        s.cwd = fs::current_path();
        s.maxConnections = conf.getETL().getCdmDb().getMaxConnections();
        s.workers = conf.getThreadManager().getWorkers();
        s.usagiConfigured = conf.getUsagiDatabase().isConfigured();
        s.csvMapConfigured = conf.getCSVMapDatabase().isConfigured();
        s.newMode = conf.getNewMode();
        s.useDedup = conf.getUseDedupCache();
        const AutomationConfiguration& automation = conf.getAutomationConfiguration();
        s.automatedTables = automation.getAutomatedTables();
        s.cleanData = automation.getCleanOmopDataTables();
        if (s.cleanData) {
            // The three table names are fixed here, so a table absent from this list is never
            // reported even if it would load.
            for (const char* table : {"person", "death", "measurement"})
                if (automation.shouldTableLoad(table)) s.loadedTables.push_back(table);
        }
        // Entries are pushed in SITE, REGION order regardless of the order in the configuration,
        // and a key is skipped when it has no value.
        for (const char* key : {"SITE", "REGION"}) {
            if (conf.getEnvironmentDatabase().hasEnvironmentValue(key))
                s.environment.push_back(std::string(key) + "=" +
                                        conf.getEnvironmentDatabase().getEnvironmentValue(key).as_string());
        }
    } catch (const std::string& text) {
        // Some failures are thrown as a bare string, and that text is kept unchanged so tests can
        // compare it exactly.
        outcome.error = text;
        // Logging is stopped on both failure paths before the log file is read below.
        etllog::stopLogging();
    } catch (const std::exception& e) {
        // Library exceptions get an "Exception: " prefix, which lets tests tell them apart from
        // thrown strings.
        outcome.error = std::string("Exception: ") + e.what();
        etllog::stopLogging();
    }
    fs::current_path(saved);
    etlconfig::resetAccessorCallCounters();
    // The path is taken from the file's directory, because the relative "logs/" was resolved while
    // the current directory was that directory.
    const fs::path log = file.parent_path() / "logs/morvane.log";
    if (fs::exists(log)) outcome.log = readFile(log);
    return outcome;
}

// Substring match, so a test may give just a fragment of a logged line.
bool logged(const Outcome& o, const std::string& line) { return o.log.find(line) != std::string::npos; }

// Minimal configuration with CSV for both source and CDM; other tests append blocks to it.
const char* const kCsvTarget = R"(
source database { driver: csv  connection string: "source/" }
cdm database { driver: csv  connection string: "out/" }
)";

// The password contains a semicolon and a space, so the masking test shows the whole value up to
// the closing quote is hidden.
const char* const kDatabaseTarget = R"(
source database { driver: csv  connection string: "source/" }
cdm database { driver: postgresql  connection string: "host=db user=etl password=s3;cr t" }
)";

// Fragments used to check that a warning was not logged.
const std::string kCsvWarning = "but the CDM target uses the CSV driver";
const std::string kMinimumWarning = "max database connections must be at least 2";

// A CSV target is forced to 1 connection and warns only when a value was set explicitly; a
// database target defaults to 5 and accepts 2 or 10 without the minimum warning.
TEST(Config, MaximumConnectionsFollowTheTarget) {
    struct Case {
        const char* name;
        std::string conf;
        int expected;
        std::vector<std::string> lines;  // logged
        std::vector<std::string> absent;
    };
    const std::string csvEight = std::string(R"(
source database { driver: csv  connection string: "source/" }
cdm database { driver: csv  connection string: "out/"  max database connections: 8 }
)");
    const std::string dbTwo = std::string(R"(
source database { driver: csv  connection string: "source/" }
cdm database { driver: mariadb  connection string: "host=db"  max database connections: 2 }
)");
    const std::string dbTen = std::string(R"(
source database { driver: csv  connection string: "source/" }
cdm database { driver: odbc  connection string: "DSN=x"  max database connections: 10 }
)");
    const std::vector<Case> cases = {
        {"CSV target, default", kCsvTarget, 1, {"Setting max database connections = 1"}, {kCsvWarning}},
        {"CSV target, eight",
         csvEight,
         1,
         {"'max database connections' is set to 8, but the CDM target uses the CSV driver, which does not open "
          "database connections. The setting will be ignored.",
          "Setting max database connections = 1"},
         {}},
        {"database target, default", kDatabaseTarget, 5, {"Setting max database connections = 5"}, {kMinimumWarning}},
        {"database target, two", dbTwo, 2, {"Setting max database connections = 2"}, {kMinimumWarning}},
        {"database target, ten", dbTen, 10, {"Setting max database connections = 10"}, {kMinimumWarning}},
    };
    // Each case gets its own temporary directory, so logs and files from one case cannot satisfy
    // another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Outcome o = build(dir, c.conf);
        // ASSERT stops the whole test on the first case that fails to build, since its snapshot
        // would be meaningless.
        ASSERT_TRUE(o.built) << o.error;
        EXPECT_EQ(o.snapshot.maxConnections, c.expected);
        for (const auto& line : c.lines) EXPECT_TRUE(logged(o, line)) << line << "\n" << o.log;
        for (const auto& line : c.absent) EXPECT_FALSE(logged(o, line)) << line << "\n" << o.log;
    }
}

// No setting gives 1 worker, 3 is kept as is, and 0 becomes 1 with a warning.
TEST(Config, WorkerThreads) {
    struct Case {
        const char* setting;
        int expected;
        bool warns;
    };
    // The empty case yields an empty "tool configuration" block, which exercises the default.
    for (const Case& c : {Case{"", 1, false}, Case{"worker threads: 3", 3, false}, Case{"worker threads: 0", 1, true}}) {
        SCOPED_TRACE(c.setting);
        TempDir dir;
        const Outcome o = build(dir, std::string(kCsvTarget) + "tool configuration { " + c.setting + " }\n");
        ASSERT_TRUE(o.built) << o.error;
        EXPECT_EQ(o.snapshot.workers, c.expected);
        EXPECT_TRUE(logged(o, "Setting number of worker threads = " + std::to_string(c.expected))) << o.log;
        // Comparing the bool makes the warning required exactly when expected and forbidden
        // otherwise.
        EXPECT_EQ(logged(o, "[warning] worker threads is set to 0"), c.warns) << o.log;
    }
}

TEST(Config, ConnectionStringsAreMaskedInTheLog) {
    TempDir dir;
    const Outcome o = build(dir, kDatabaseTarget);
    ASSERT_TRUE(o.built) << o.error;
    // Everything after "password=" up to the closing quote becomes "***", including the part after
    // the semicolon and space.
    EXPECT_TRUE(logged(o, "Got CDM DB driver `postgresql' with connection string `host=db user=etl password=***'"))
        << o.log;
    // The secret must not appear anywhere in the log, not just in this line.
    EXPECT_EQ(o.log.find("s3"), std::string::npos) << o.log;
}

TEST(Config, LookupDirectories) {
    struct Case {
        const char* name;
        std::string rabbit;
        std::string error;  // empty: built
        bool usagi;
        bool csvMap;
    };
    const std::string sameDirectoryText =
        "The usagi and csvmap directories cannot be the same. Usagi maps require a fixed schema (source_code, "
        "target_concept_id) while CSVMap reads column names from CSV headers.";
    // Only the literally identical pair is rejected; "maps/./" and two real folders build, and a
    // shared empty folder configures neither database.
    const std::vector<Case> cases = {
        {"both the same", "usagi directory: maps/  csvmap directory: maps/", sameDirectoryText, true, true},
        {"same folder spelt differently", "usagi directory: maps/  csvmap directory: maps/./", "", true, true},
        {"two folders", "usagi directory: maps/  csvmap directory: other/", "", true, true},
        // An empty folder configures neither database, so sharing it is no conflict.
        {"the same empty folder", "usagi directory: empty/  csvmap directory: empty/", "", false, false},
        {"usagi only", "usagi directory: maps/", "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // "maps" holds a file with the usagi-shaped header, "other" a differently headed CSV and
        // "empty" nothing.
        for (const char* sub : {"maps", "other", "empty"}) fs::create_directories(dir / sub);
        writeFile(dir / "maps/codes.csv", "source_code,target_concept_id\n");
        writeFile(dir / "other/lookup.csv", "code,name\n");
        const Outcome o = build(dir, std::string(kCsvTarget) + "rabbit configuration { " + c.rabbit + " }\n");
        // Comparing the error for every case also requires an empty error when the case is meant
        // to build.
        EXPECT_EQ(o.error, c.error);
        // Configured flags are only meaningful for a build that succeeded.
        if (!o.built) continue;
        EXPECT_EQ(o.snapshot.usagiConfigured, c.usagi);
        EXPECT_EQ(o.snapshot.csvMapConfigured, c.csvMap);
    }
}

TEST(Config, WorkingDirectoryIsTheFilesDirectory) {
    struct Case {
        const char* name;
        std::string relativePath;  // where the file is written below the folder
        std::string argument;      // how it is named on the command line
        std::string expected;      // the working directory below the folder
    };
    const std::vector<Case> cases = {
        {"plain file name", "etl.conf", "etl.conf", ""},
        {"one directory part", "conf/etl.conf", "conf/etl.conf", "conf"},
        {"two directory parts", "a/b/etl.conf", "a/b/etl.conf", "a/b"},
        {"dot directory", "etl.conf", "./etl.conf", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Outcome o = build(dir, kCsvTarget, c.relativePath, c.argument);
        ASSERT_TRUE(o.built) << o.error;
        // weakly_canonical normalises both sides, so "./etl.conf" and an empty `expected` compare
        // equal to the temporary folder itself.
        EXPECT_EQ(fs::weakly_canonical(o.snapshot.cwd), fs::weakly_canonical(dir.path() / c.expected));
        // The relative log directory lands beside the file.
        EXPECT_TRUE(logged(o, "Morvane logging started and configured for DEBUG."));
    }

    // An absolute path enters its directory too; a missing directory is the file-system error.
    TempDir dir;
    // The file is written at x/etl.conf and named by its absolute path, and the constructor still
    // enters x.
    const Outcome absolute = build(dir, kCsvTarget, "x/etl.conf", (dir / "x/etl.conf").string());
    ASSERT_TRUE(absolute.built) << absolute.error;
    EXPECT_EQ(fs::weakly_canonical(absolute.snapshot.cwd), fs::weakly_canonical(dir / "x"));
    // The file is written under y but the argument names a directory that does not exist, so the
    // failure comes as a library exception.
    const Outcome missing = build(dir, kCsvTarget, "y/etl.conf", (dir / "no/such/etl.conf").string());
    EXPECT_FALSE(missing.built);
    // rfind with position 0 is a starts-with test for the "Exception: " prefix added by build.
    EXPECT_EQ(missing.error.rfind("Exception: ", 0), 0u) << missing.error;
}

// An unsupported driver gives only the generic initialisation message, missing connection strings
// name the database, and an index directory that was never created is reported by name.
TEST(Config, Failures) {
    struct Case {
        const char* name;
        std::string conf;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"rejected file", "source database { driver: oracle }\n", "Couldn't initialize morvane"},
        {"no source connection string", "cdm database { driver: csv connection string: out/ }\n",
         "Missing source connection string"},
        {"no CDM connection string", "source database { connection string: x }\n", "Missing CDM connection string"},
        {"missing index directory", std::string(kCsvTarget) + "tool configuration { index directory: idx/ }\n",
         "The index directory defined `idx/' doesn't exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Outcome o = build(dir, c.conf);
        EXPECT_FALSE(o.built);
        EXPECT_EQ(o.error, c.error);
    }
}

// Each case carries its own check, run only after the build succeeded.
TEST(Config, AutomationAndToolSettings) {
    struct Case {
        const char* name;
        std::string conf;
        std::function<void(const Outcome&)> check;
    };
    const std::vector<Case> cases = {
        {"clean data with three limit tables",
         "cdm database { driver: csv connection string: out/\n"
         " limit tables { table: person table: death table: visit_occurrence } }\n"
         "source database { connection string: x }\n"
         "automation { pre { clean omop data: true } }\n",
         [](const Outcome& o) {
             EXPECT_TRUE(o.snapshot.cleanData);
             // visit_occurrence is in the limit tables but not queried, and measurement is left
             // out because limit tables are set, so only person and death remain.
             EXPECT_EQ(o.snapshot.loadedTables, (std::vector<std::string>{"person", "death"}));
             EXPECT_TRUE(logged(o, "Automatically clean omop data tables"));
         }},
        {"clean data without limit tables",
         std::string(kCsvTarget) + "automation { pre { clean omop data: true } }\n",
         [](const Outcome& o) {
             // Without limit tables every queried table loads when cleaning.
             EXPECT_EQ(o.snapshot.loadedTables, (std::vector<std::string>{"person", "death", "measurement"}));
         }},
        {"clean data false", std::string(kCsvTarget) + "automation { pre { clean omop data: false } }\n",
         [](const Outcome& o) { EXPECT_FALSE(o.snapshot.cleanData); }},
        {"eras",
         std::string(kCsvTarget) +
             "automation { post { create drug eras: false  create dose eras: true  add preceding visit ids: true\n"
             " create observation periods: true  create condition eras: true } }\n",
         [](const Outcome& o) {
             // Disabled drug eras are absent, the order differs from the file's order, and
             // preceding visit IDs are logged but not listed as an automated table.
             EXPECT_EQ(o.snapshot.automatedTables,
                       (std::vector<std::string>{"observation_period", "condition_era", "dose_era"}));
             EXPECT_FALSE(logged(o, "Automatically add drug era"));
             EXPECT_TRUE(logged(o, "Automatically add preceding visit IDs"));
         }},
        {"tool flags", std::string(kCsvTarget) + "tool configuration { use dedup cache: false  new mode: true }\n",
         [](const Outcome& o) {
             EXPECT_FALSE(o.snapshot.useDedup);
             EXPECT_TRUE(o.snapshot.newMode);
             // Both flags are logged in words, and these lines are what the test reads rather than
             // the raw setting.
             EXPECT_TRUE(logged(o, "Value deduplication cache = disabled"));
             EXPECT_TRUE(logged(o, "New mode = enabled"));
         }},
        {"tool defaults", kCsvTarget,
         [](const Outcome& o) {
             // With no tool or rabbit settings, dedup is on, new mode is off, and missing usagi
             // and index sources are logged as warnings.
             EXPECT_TRUE(o.snapshot.useDedup);
             EXPECT_FALSE(o.snapshot.newMode);
             EXPECT_TRUE(logged(o, "[warning] No usagi files will be loaded"));
             EXPECT_TRUE(logged(o, "[warning] No index files will be loaded"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Outcome o = build(dir, c.conf);
        ASSERT_TRUE(o.built) << o.error;
        c.check(o);
    }
}

TEST(Config, EnvironmentValues) {
    TempDir dir;
    writeFile(dir / "env.txt", "SITE = from file\n");
    const Outcome o = build(dir, std::string(kCsvTarget) +
                                     "environment values { key SITE { value: inline } key REGION { value: north }\n"
                                     " key REGION { value: south } file: env.txt }\n");
    ASSERT_TRUE(o.built) << o.error;
    // The file comes after the inline values; a repeated inline key keeps its last value.
    EXPECT_EQ(o.snapshot.environment, (std::vector<std::string>{"SITE=from file", "REGION=south"}));

    TempDir other;
    // A fresh folder has no env.txt, so the named file is missing.
    const Outcome unreadable =
        build(other, std::string(kCsvTarget) + "environment values { key SITE { value: x } file: missing.txt }\n");
    ASSERT_TRUE(unreadable.built) << unreadable.error;
    // A missing file only warns, and the inline value it would have overridden survives.
    EXPECT_EQ(unreadable.snapshot.environment, std::vector<std::string>{"SITE=x"});
    EXPECT_TRUE(logged(unreadable, "[warning] Failed to load environment values from file: missing.txt"))
        << unreadable.log;
}

}  // namespace

namespace {

// An index directory is scanned, a stored sequence named for cleaning starts again at 0 (whatever
// the directory held), and tables to clean are handed to the index manager.
TEST(Config, IndexDirectorySequencesAndIndexCleaning) {
    TempDir dir;
    // Two stored sequences, person_id at 41 and visit_id at 7, sit in the index directory's
    // globalSeq folder.
    fs::create_directories(dir / "idx/globalSeq");
    writeFile(dir / "idx/globalSeq/person_id", "41\n");
    writeFile(dir / "idx/globalSeq/visit_id", "7\n");
    // The global sequence map is static and outlives a build, so it is cleared here and again at
    // the end to keep other tests unaffected.
    AutoGenId::globalSequence.clear();
    const Outcome o = build(dir, std::string(kCsvTarget) +
                                     "tool configuration { index directory: idx/  clean table indexes: person }\n"
                                     "automation { pre { clean stored sequences { sequence: person_id } } }\n");
    ASSERT_TRUE(o.built) << o.error;
    EXPECT_TRUE(logged(o, "Index files are located in `idx/'"));
    EXPECT_TRUE(logged(o, "Cleaning stored global sequence `person_id'"));
    EXPECT_TRUE(logged(o, "Index files for table `person' will be cleaned"));
    EXPECT_FALSE(logged(o, "No index files will be loaded"));
    ASSERT_EQ(AutoGenId::globalSequence.count("person_id"), 1u);
    // person_id was named for cleaning and reads 0 even though its file held 41.
    EXPECT_EQ(AutoGenId::globalSequence.at("person_id")->load(), 0u);
    ASSERT_EQ(AutoGenId::globalSequence.count("visit_id"), 1u);
    // visit_id was not named, so it keeps the 7 read from its file.
    EXPECT_EQ(AutoGenId::globalSequence.at("visit_id")->load(), 7u);
    AutoGenId::globalSequence.clear();
}

}  // namespace

