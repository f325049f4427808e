// The Usagi, CSVMap and environment lookup stores.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/etllog.h"
#include "support/test_support.h"
#include "tm/csvmap_database.h"
#include "tm/environment_database.h"
#include "tm/usagi_database.h"

namespace fs = std::filesystem;
using morvane_test::TempDir;
using morvane_test::writeFile;

namespace {

// Installs a main logger that keeps "level|message" lines while it lives.
class LogCapture {
public:
    // Drops any logger already registered under the main name before registering this one, because
    // spdlog's register_logger throws when the name is taken; etllog::reset runs first as well, so
    // no earlier main logger remains in use.
    LogCapture() {
        etllog::reset();
        spdlog::drop(etllog::kMainLoggerName);
        sink_ = std::make_shared<Sink>();
        // "%l" writes the full level name, so each stored line reads like "warning|Could not open
        // CSV file: ..." and at() can split on the first '|'.
        sink_->set_pattern("%l|%v");
        auto logger = std::make_shared<spdlog::logger>(etllog::kMainLoggerName, sink_);
        // Trace level keeps the EnvironmentDatabase debug and trace messages that the environment
        // tests look for.
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    // Resets and drops again so the next test, including the one that runs with no main logger at
    // all, does not inherit this capture.
    ~LogCapture() {
        etllog::reset();
        spdlog::drop(etllog::kMainLoggerName);
    }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    // Returns a copy taken under the lock, so callers can walk the lines while code under test
    // keeps logging.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(sink_->linesMutex);
        return sink_->lines;
    }
    // Lines at `level` ("warning", "debug", ...).
    std::vector<std::string> at(std::string const& level) const {
        // Keeps only lines that start with level plus '|', then cuts that prefix off. For level
        // "warning", the line "warning|X" gives "X". The '|' stops "warn" from matching "warning"
        // lines.
        std::vector<std::string> out;
        for (auto const& line : lines())
            if (line.rfind(level + "|", 0) == 0) out.push_back(line.substr(level.size() + 1));
        return out;
    }

private:
    // base_sink<std::mutex> already serializes sink_it_ calls; linesMutex also guards the vector
    // against reads made through lines().
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex linesMutex;
        std::vector<std::string> lines;
        void sink_it_(spdlog::details::log_msg const& msg) override {
            spdlog::memory_buf_t buffer;
            // formatter_ applies the "%l|%v" pattern set in the constructor; its output ends in a
            // newline, which the next loop strips.
            formatter_->format(msg, buffer);
            std::string line = fmt::to_string(buffer);
            while (!line.empty() && line.back() == '\n') line.pop_back();
            std::lock_guard<std::mutex> lock(linesMutex);
            lines.push_back(std::move(line));
        }
        // Nothing is buffered, so flushing has nothing to do.
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

// The directory text as the configuration gives it: with its closing '/'.
std::string dirText(fs::path const& dir) { return dir.string() + "/"; }

// Defaulted equality lets whole field lists be compared with EXPECT_EQ, and the printer below
// shows a mismatch as "name:typeNumber".
struct FieldDesc {
    std::string name;
    ValueType type;
    bool operator==(FieldDesc const&) const = default;
};

std::ostream& operator<<(std::ostream& out, FieldDesc const& f) {
    return out << f.name << ":" << static_cast<int>(f.type);
}

// Table name -> its fields, sorted by table name (the listing order is the file system's).
std::vector<std::pair<std::string, std::vector<FieldDesc>>> describe(AbstractDatabase const& db) {
    // Each field must point back to the table that lists it. Sorting by name makes the result
    // independent of directory order.
    std::vector<std::pair<std::string, std::vector<FieldDesc>>> out;
    for (AbstractTable const* table : db.getAbstractTables()) {
        std::vector<FieldDesc> fields;
        for (AbstractField const* field : table->getAbstractFields()) {
            EXPECT_EQ(field->getAbstractTable(), table) << field->getName();
            fields.push_back({field->getName(), field->getType()});
        }
        out.emplace_back(table->getName(), std::move(fields));
    }
    std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    return out;
}

// Names only, already in sorted order from describe.
std::vector<std::string> tableNames(AbstractDatabase const& db) {
    std::vector<std::string> names;
    for (auto const& [name, fields] : describe(db)) names.push_back(name);
    return names;
}

// Every Usagi table is expected to carry exactly these two fields, whatever its file contains.
std::vector<FieldDesc> const kUsagiFields = {{"source_code", ValueType::String},
                                             {"target_concept_id", ValueType::Integer}};

// ---- construction --------------------------------------------------------------------------

TEST(LookupDatabases, StartEmptyAndUnconfigured) {
    UsagiDatabase usagi;
    CSVMapDatabase csvmap;
    // Both databases are checked through the AbstractDatabase interface, each paired with the name
    // it must report.
    std::pair<AbstractDatabase const*, char const*> const cases[] = {{&usagi, "Usagi"}, {&csvmap, "CSVMap"}};
    for (auto const& [db, name] : cases) {
        EXPECT_EQ(db->getName(), name);
        EXPECT_EQ(db->getDriver(), "csv");
        EXPECT_EQ(db->getConnectionString(), "");
        EXPECT_FALSE(db->isConfigured());
        EXPECT_TRUE(db->getAbstractTables().empty());
        // These defaults are expected before any directory is assigned.
        EXPECT_EQ(db->getVocabCacheSize(), 1000);
        EXPECT_EQ(db->getMaxConnections(), 5);
    }
}

TEST(LookupDatabases, NullDirectoryChangesNothing) {
    TempDir dir;
    writeFile(dir / "a.csv", "source_code,target_concept_id\n");
    UsagiDatabase usagi;
    usagi = dirText(dir.path()).c_str();
    // The cast selects the char-pointer assignment with a null argument. The test expects the
    // directory text, tables and configured flag from the earlier assignment to stay unchanged.
    usagi = static_cast<char const*>(nullptr);
    EXPECT_EQ(usagi.getConnectionString(), dirText(dir.path()));
    EXPECT_EQ(tableNames(usagi), std::vector<std::string>{"a.csv"});
    EXPECT_TRUE(usagi.isConfigured());
}

// ---- Usagi directory scan ------------------------------------------------------------------

TEST(UsagiDatabase, RegistersRegularVisibleFilesWithFixedFields) {
    TempDir dir;
    // The content is never read: a file without the columns is registered all the same.
    writeFile(dir / "a.csv", "whatever,is,here\n1,2,3\n");
    writeFile(dir / "icd10_map.csv", "");
    // Only regular files are expected to register, including files reached through a link. The
    // hidden file, the subdirectory and its nested file, the dangling link and the link to a
    // directory are all expected to be left out.
    writeFile(dir / ".hidden.csv", "source_code,target_concept_id\n");
    fs::create_directory(dir / "old");
    writeFile(dir / "old" / "nested.csv", "source_code,target_concept_id\n");
    fs::create_symlink(dir / "a.csv", dir / "link.csv");
    fs::create_symlink(dir / "missing.csv", dir / "dangling.csv");
    fs::create_directory_symlink(dir / "old", dir / "dirlink");

    LogCapture log;
    UsagiDatabase usagi;
    // Assignment is expected to return the database itself, so it can be chained.
    EXPECT_EQ(&(usagi = dirText(dir.path()).c_str()), &usagi);
    EXPECT_EQ(usagi.getConnectionString(), dirText(dir.path()));
    EXPECT_TRUE(usagi.isConfigured());
    auto const expected = std::vector<std::pair<std::string, std::vector<FieldDesc>>>{
        {"a.csv", kUsagiFields}, {"icd10_map.csv", kUsagiFields}, {"link.csv", kUsagiFields}};
    EXPECT_EQ(describe(usagi), expected);
    // Skipped entries, even the dangling link, are expected to produce no warning.
    EXPECT_TRUE(log.at("warning").empty());
}

TEST(UsagiDatabase, MissingOrUnusableDirectoryRegistersNothing) {
    TempDir dir;
    writeFile(dir / "plain.csv", "x\n");
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "only_hidden_and_dirs");
    writeFile(dir / "only_hidden_and_dirs" / ".x", "x\n");
    fs::create_directory(dir / "only_hidden_and_dirs" / "sub");
    struct Case {
        std::string directory;
        bool warns;
    };
    // Paths that do not name a directory (absent, a regular file with or without '/', the empty
    // string) are expected to warn. Existing directories with nothing eligible stay silent but
    // still register nothing.
    Case const cases[] = {
        {dirText(dir / "absent"), true},
        {(dir / "plain.csv").string(), true},  // a regular file, not a directory
        {dirText(dir / "plain.csv"), true},    // the same with a closing '/'
        {"", true},
        {dirText(dir / "empty"), false},
        {dirText(dir / "only_hidden_and_dirs"), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.directory);
        LogCapture log;
        UsagiDatabase usagi;
        usagi = c.directory.c_str();
        EXPECT_EQ(usagi.getConnectionString(), c.directory);
        EXPECT_TRUE(usagi.getAbstractTables().empty());
        // With no tables registered the database stays unconfigured, even when the directory
        // exists.
        EXPECT_FALSE(usagi.isConfigured());
        auto warnings = log.at("warning");
        if (c.warns) {
            // The warning quotes the directory exactly as it was assigned, closing '/' included.
            EXPECT_EQ(warnings, std::vector<std::string>{"Usagi directory `" + c.directory +
                                                         "' does not exist; no Usagi mapping files loaded"});
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST(UsagiDatabase, ReassigningReplacesTablesAndKeepsConfiguredFlag) {
    TempDir first;
    TempDir second;
    writeFile(first / "one.csv", "");
    writeFile(first / "two.csv", "");
    writeFile(second / "three.csv", "");
    UsagiDatabase usagi;
    usagi = dirText(first.path()).c_str();
    EXPECT_EQ(tableNames(usagi), (std::vector<std::string>{"one.csv", "two.csv"}));
    // A second directory replaces the first one's tables rather than adding to them.
    usagi = dirText(second.path()).c_str();
    EXPECT_EQ(tableNames(usagi), std::vector<std::string>{"three.csv"});
    EXPECT_EQ(usagi.getConnectionString(), dirText(second.path()));
    // A later assignment of a missing directory drops the tables; nothing clears the flag.
    usagi = dirText(second / "absent").c_str();
    EXPECT_TRUE(usagi.getAbstractTables().empty());
    // Once set, the configured flag survives both an empty rescan and an explicit clearing of the
    // table list.
    EXPECT_TRUE(usagi.isConfigured());
    usagi.cleanAbstractTablesList();
    EXPECT_TRUE(usagi.isConfigured());
}

// Relies on a case-sensitive file system, where Map.csv and map.csv are separate files and so
// separate tables.
TEST(UsagiDatabase, NamesDifferingInCaseAreTwoTables) {
    TempDir dir;
    writeFile(dir / "Map.csv", "");
    writeFile(dir / "map.csv", "");
    UsagiDatabase usagi;
    usagi = dirText(dir.path()).c_str();
    EXPECT_EQ(tableNames(usagi), (std::vector<std::string>{"Map.csv", "map.csv"}));
}

TEST(UsagiDatabase, TableNameIsThePlainFileNameWhateverTheDirectorySpelling) {
    // Without a closing '/' (or with a doubled one) the name still is the file's own name, so the
    // CSV driver's join of directory and name stays inside the directory.
    TempDir dir;
    writeFile(dir / "codes.csv", "");
    // The spellings are: no closing '/', one '/', a doubled '/', and a "/./" suffix. Each must be
    // kept verbatim as the connection string and yield the same bare table name.
    std::string const spellings[] = {dir.path().string(), dirText(dir.path()), dirText(dir.path()) + "/",
                                     (dir / "." / "").string()};
    for (auto const& spelling : spellings) {
        SCOPED_TRACE(spelling);
        UsagiDatabase usagi;
        usagi = spelling.c_str();
        EXPECT_EQ(usagi.getConnectionString(), spelling);
        EXPECT_EQ(tableNames(usagi), std::vector<std::string>{"codes.csv"});
    }
}

TEST(LookupDatabases, EntryWhoseStatusFailsThrowsTheListingText) {
    // A link loop cannot be followed: its status query fails with an error other than "missing".
    TempDir dir;
    // Two links pointing at each other make resolving either one fail with a too-many-levels
    // error, not "not found".
    fs::create_symlink(dir / "loop_b", dir / "loop_a");
    fs::create_symlink(dir / "loop_a", dir / "loop_b");
    {
        UsagiDatabase usagi;
        try {
            usagi = dirText(dir.path()).c_str();
            FAIL() << "no error";
        } catch (std::string const& text) {
            EXPECT_EQ(text.rfind("When attempting to load Usagi mapping files the following error occurred: ", 0), 0u)
                << text;
        }
        // A scan that throws leaves the database unconfigured.
        EXPECT_FALSE(usagi.isConfigured());
    }
    {
        CSVMapDatabase csvmap;
        try {
            csvmap = dirText(dir.path()).c_str();
            FAIL() << "no error";
        } catch (std::string const& text) {
            EXPECT_EQ(text.rfind("When attempting to load CSVMap files the following error occurred: ", 0), 0u) << text;
        }
        EXPECT_FALSE(csvmap.isConfigured());
    }
}

// Unlike a failing entry inside the directory, a failure to query the directory's own status is
// expected to escape as std::filesystem::filesystem_error, not as a text.
TEST(LookupDatabases, DirectoryStatusErrorLeavesAsFileSystemError) {
    TempDir dir;
    fs::create_symlink(dir / "self", dir / "self");
    UsagiDatabase usagi;
    EXPECT_THROW(usagi = dirText(dir / "self").c_str(), fs::filesystem_error);
    CSVMapDatabase csvmap;
    EXPECT_THROW(csvmap = dirText(dir / "self").c_str(), fs::filesystem_error);
}

TEST(LookupDatabases, UnlistableDirectoryThrowsTheListingText) {
    // A process with effective user id 0 ignores permission bits, so the test could not make
    // listing fail.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
    TempDir dir;
    fs::create_directory(dir / "locked");
    writeFile(dir / "locked" / "a.csv", "code\n");
    // With all permission bits removed, listing the directory fails with permission denied.
    fs::permissions(dir / "locked", fs::perms::none);
    UsagiDatabase usagi;
    EXPECT_THROW(usagi = dirText(dir / "locked").c_str(), std::string);
    CSVMapDatabase csvmap;
    try {
        csvmap = dirText(dir / "locked").c_str();
        ADD_FAILURE() << "no error";
    } catch (std::string const& text) {
        EXPECT_EQ(text.rfind("When attempting to load CSVMap files the following error occurred: ", 0), 0u) << text;
    }
    // Restores owner access so the locked directory and its file can be removed again.
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

// ---- CSVMap header reading -----------------------------------------------------------------

TEST(CSVMapDatabase, HeaderLinesGiveStringFields) {
    struct Case {
        char const* file;
        std::string content;
        std::vector<std::string> fields;
    };
    // Expected header rules: the first line is split on every comma; each piece is trimmed of
    // spaces, tabs, CR, LF and double quotes at its ends; empty pieces are dropped; every field is
    // a String. For example "id,\" name \",,code" gives id, name, code. An empty first line gives
    // a table with no fields.
    Case const cases[] = {
        {"plain.csv", "code,target,value\n1,2,3\n", {"code", "target", "value"}},
        {"quoted_crlf.csv", "code,\"target\", value\r\nx,y,z\r\n", {"code", "target", "value"}},
        {"empty_cell.csv", "id,\" name \",,code\r\n", {"id", "name", "code"}},
        {"blank_pieces.csv", "a,   ,\"\",b\n", {"a", "b"}},
        {"trailing_comma.csv", "a,b,\n", {"a", "b"}},
        {"no_newline.csv", "only", {"only"}},
        // Quotes do not protect a comma; an inner quote stays part of the name.
        {"quoted_comma.csv", "\"last, first\",x\n", {"last", "first", "x"}},
        {"inner_quote.csv", "a\"b,\t\"c\"\"\n", {"a\"b", "c"}},
        // Only spaces, tabs, CR, LF and quotes are stripped; letter case is kept.
        {"other_blanks.csv", "\vV\f,\xC2\xA0n\n", {"\vV\f", "\xC2\xA0n"}},
        {"duplicates.csv", "Code,code,Code\n", {"Code", "code", "Code"}},
        {"empty_first_line.csv", "\ncode,value\n", {}},
        {"single_newline.csv", "\n", {}},
    };
    TempDir dir;
    for (auto const& c : cases) writeFile(dir / c.file, c.content);
    LogCapture log;
    CSVMapDatabase csvmap;
    csvmap = dirText(dir.path()).c_str();
    EXPECT_TRUE(csvmap.isConfigured());
    EXPECT_TRUE(log.at("warning").empty());
    auto tables = describe(csvmap);
    // Every case file must become a table, so none of these contents counts as unreadable.
    ASSERT_EQ(tables.size(), std::size(cases));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        auto found = std::find_if(tables.begin(), tables.end(), [&](auto const& t) { return t.first == c.file; });
        ASSERT_NE(found, tables.end());
        std::vector<FieldDesc> expected;
        for (auto const& name : c.fields) expected.push_back({name, ValueType::String});
        EXPECT_EQ(found->second, expected);
    }
}

// A zero-byte file is skipped with a warning. A file holding only "\n" is instead registered with
// no fields.
TEST(CSVMapDatabase, EmptyFileIsSkippedWithWarning) {
    TempDir dir;
    writeFile(dir / "empty.csv", "");
    writeFile(dir / "good.csv", "code,value\n");
    LogCapture log;
    CSVMapDatabase csvmap;
    csvmap = dirText(dir.path()).c_str();
    EXPECT_EQ(tableNames(csvmap), std::vector<std::string>{"good.csv"});
    EXPECT_TRUE(csvmap.isConfigured());
    // The warning names the file by its full path.
    EXPECT_EQ(log.at("warning"),
              std::vector<std::string>{"Could not read header from CSV file: " + (dir / "empty.csv").string()});
}

// The empty file is skipped and the hidden one ignored, so no table registers and the database
// stays unconfigured.
TEST(CSVMapDatabase, OnlyUnusableFilesLeaveItUnconfigured) {
    TempDir dir;
    writeFile(dir / "empty.csv", "");
    writeFile(dir / ".hidden.csv", "a,b\n");
    CSVMapDatabase csvmap;
    csvmap = dirText(dir.path()).c_str();
    EXPECT_TRUE(csvmap.getAbstractTables().empty());
    EXPECT_FALSE(csvmap.isConfigured());
}

TEST(CSVMapDatabase, UnreadableFileIsSkippedWithWarning) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
    TempDir dir;
    writeFile(dir / "secret.csv", "a,b\n");
    writeFile(dir / "good.csv", "code\n");
    fs::permissions(dir / "secret.csv", fs::perms::none);
    LogCapture log;
    CSVMapDatabase csvmap;
    csvmap = dirText(dir.path()).c_str();
    EXPECT_EQ(tableNames(csvmap), std::vector<std::string>{"good.csv"});
    // A file that cannot be opened gets a different warning from one whose header cannot be read.
    EXPECT_EQ(log.at("warning"), std::vector<std::string>{"Could not open CSV file: " + (dir / "secret.csv").string()});
}

// CSVMap uses its own wording for a missing directory, parallel to Usagi's.
TEST(CSVMapDatabase, MissingDirectoryWarnsWithItsOwnText) {
    TempDir dir;
    std::string const missing = dirText(dir / "nope");
    LogCapture log;
    CSVMapDatabase csvmap;
    csvmap = missing.c_str();
    EXPECT_TRUE(csvmap.getAbstractTables().empty());
    EXPECT_FALSE(csvmap.isConfigured());
    EXPECT_EQ(log.at("warning"),
              std::vector<std::string>{"CSVMap directory `" + missing + "' does not exist; no CSVMap files loaded"});
}

// The header is read from the link's target in another directory, while the table takes the link's
// name. The dangling link registers nothing.
TEST(CSVMapDatabase, LinksFollowTheirTargets) {
    TempDir dir;
    TempDir other;
    writeFile(other / "target.csv", "k,v\n");
    fs::create_symlink(other / "target.csv", dir / "alias.csv");
    fs::create_symlink(other / "gone.csv", dir / "dangling.csv");
    CSVMapDatabase csvmap;
    csvmap = dirText(dir.path()).c_str();
    auto const expected = std::vector<std::pair<std::string, std::vector<FieldDesc>>>{
        {"alias.csv", {{"k", ValueType::String}, {"v", ValueType::String}}}};
    EXPECT_EQ(describe(csvmap), expected);
}

TEST(LookupDatabases, WorkWithoutMainLogger) {
    // Removes the main logger entirely. The calls below reach warning, debug and trace paths and
    // must still work with no logger to write to.
    etllog::reset();
    spdlog::drop(etllog::kMainLoggerName);
    ASSERT_EQ(etllog::raw(), nullptr);
    TempDir dir;
    writeFile(dir / "empty.csv", "");
    CSVMapDatabase csvmap;
    // The missing directory and then the empty file each reach a warning path.
    csvmap = dirText(dir / "absent").c_str();
    csvmap = dirText(dir.path()).c_str();
    EXPECT_TRUE(csvmap.getAbstractTables().empty());
    EnvironmentDatabase env;
    env.setEnvironmentValue("k", "v");
    EXPECT_FALSE(env.loadFromFile((dir / "absent.env").string()));
    EXPECT_THROW(env.getEnvironmentValue("missing"), NoSuchEnvironmentKey);
}

// ---- environment values --------------------------------------------------------------------

std::string textOf(EnvironmentDatabase const& env, std::string const& key) {
    // Environment values are expected always to be stored as String values.
    Value value = env.getEnvironmentValue(key);
    EXPECT_EQ(value.getType(), ValueType::String) << key;
    return value.as_string();
}

TEST(EnvironmentDatabase, SetGetReplaceAndClear) {
    LogCapture log;
    EnvironmentDatabase env;
    EXPECT_EQ(env.size(), 0u);
    env.setEnvironmentValue("SITE", "north");
    env.setEnvironmentValue("NUMBER", "42");
    // Setting an existing key replaces its value, so the count stays 3: SITE, NUMBER and EMPTY.
    env.setEnvironmentValue("SITE", "south");
    env.setEnvironmentValue("EMPTY", "");
    EXPECT_EQ(env.size(), 3u);
    EXPECT_EQ(textOf(env, "SITE"), "south");
    EXPECT_EQ(textOf(env, "NUMBER"), "42");  // stays text, never typed
    EXPECT_EQ(textOf(env, "EMPTY"), "");
    EXPECT_TRUE(env.hasEnvironmentValue("SITE"));
    EXPECT_FALSE(env.hasEnvironmentValue("site"));  // keys are case-sensitive
    try {
        env.getEnvironmentValue("site");
        FAIL() << "no exception";
    } catch (NoSuchEnvironmentKey const& e) {
        // The exception message appends the key as it was asked for.
        EXPECT_STREQ(e.what(), "Environment key not found: site");
    }
    // The value handed out is a copy: changing it leaves the store as it was.
    Value copy = env.getEnvironmentValue("SITE");
    copy = std::string("changed");
    EXPECT_EQ(textOf(env, "SITE"), "south");

    auto debug = log.at("debug");
    // Each set is logged at debug level as "key = value"; lookups log hits and misses at trace
    // level.
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Environment value set: SITE = south"), debug.end());
    auto trace = log.at("trace");
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Found environment value for key: SITE"), trace.end());
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Environment value not found: site"), trace.end());

    env.clear();
    EXPECT_EQ(env.size(), 0u);
    EXPECT_FALSE(env.hasEnvironmentValue("SITE"));
    // Clearing is logged last, at debug level.
    EXPECT_EQ(log.at("debug").back(), "Environment database cleared");
}

TEST(EnvironmentDatabase, FileFormat) {
    struct Case {
        char const* name;
        std::string content;
        std::vector<std::pair<std::string, std::string>> expected;  // the whole store afterwards
        std::vector<std::string> warnings;                          // "{line number}: {line}"
    };
    // Expected format: a '#' only in the first column starts a comment. An empty line is skipped,
    // but a whitespace-only line, or one without '=', warns with its 1-based number. Lines split
    // at the first '='. Key and value lose surrounding spaces and tabs but keep CR and quotes. A
    // blank key is dropped silently, and later duplicates win.
    Case const cases[] = {
        {"mixed",
         "# settings\n\nSITE=north\n REGION = east coast \nMODE\nURLPART=a=b\n=x\nSITE=south\n",
         {{"REGION", "east coast"}, {"SITE", "south"}, {"URLPART", "a=b"}},
         {"5: MODE"}},
        {"blank_only_line", "   \nA=1\n", {{"A", "1"}}, {"1:    "}},
        // Only the very first character makes a comment.
        {"indented_hash", " #K=v\n#X=y\n", {{"#K", "v"}}, {}},
        {"crlf", "A=1\r\nB = two\r\n", {{"A", "1\r"}, {"B", "two\r"}}, {}},
        {"crlf_comment_and_bad", "#c\r\n\r\nBAD\r\n", {}, {"2: \r", "3: BAD\r"}},
        {"quotes_kept", "Q=\"quoted value\"\nS='x'\n", {{"Q", "\"quoted value\""}, {"S", "'x'"}}, {}},
        {"tabs_trimmed", "\tKEY\t=\t v \t\n", {{"KEY", "v"}}, {}},
        {"empty_value", "E=\nF=   \n", {{"E", ""}, {"F", ""}}, {}},
        {"blank_key", " \t = value\n", {}, {}},
        {"no_final_newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, {}},
        {"inline_comment_is_value", "A=1 # note\n", {{"A", "1 # note"}}, {}},
        {"empty_file", "", {}, {}},
        {"trailing_blank_lines", "A=1\n\n\nBAD", {{"A", "1"}}, {"4: BAD"}},
    };
    TempDir dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, logger capture and store, so warnings and counts do not
        // mix.
        fs::path const path = dir / (std::string(c.name) + ".env");
        writeFile(path, c.content);
        LogCapture log;
        EnvironmentDatabase env;
        EXPECT_TRUE(env.loadFromFile(path.string()));
        std::vector<std::pair<std::string, std::string>> stored;
        for (auto const& [key, value] : c.expected) {
            ASSERT_TRUE(env.hasEnvironmentValue(key)) << key;
            stored.emplace_back(key, textOf(env, key));
        }
        EXPECT_EQ(stored, c.expected);
        EXPECT_EQ(env.size(), c.expected.size());
        std::vector<std::string> warnings;
        for (auto const& w : c.warnings) {
            auto colon = w.find(": ");
            warnings.push_back("Invalid format in environment file " + path.string() + " at line " +
                               w.substr(0, colon) + ": " + w.substr(colon + 2));
        }
        EXPECT_EQ(log.at("warning"), warnings);
        // The info count equals the store size afterwards: "mixed" reports 3 although SITE was set
        // twice.
        EXPECT_EQ(log.at("info"), std::vector<std::string>{"Loaded " + std::to_string(c.expected.size()) +
                                                           " environment values from file: " + path.string()});
    }
}

// The file's SITE overrides the one set in code. The reported count, 3, covers the whole store,
// INLINE included, not just the lines read.
TEST(EnvironmentDatabase, FileOverridesInlineValuesAndCountIncludesThem) {
    TempDir dir;
    writeFile(dir / "values.env", "SITE=south\nNEW=1\n");
    LogCapture log;
    EnvironmentDatabase env;
    env.setEnvironmentValue("SITE", "north");
    env.setEnvironmentValue("INLINE", "kept");
    ASSERT_TRUE(env.loadFromFile((dir / "values.env").string()));
    EXPECT_EQ(textOf(env, "SITE"), "south");
    EXPECT_EQ(textOf(env, "INLINE"), "kept");
    EXPECT_EQ(textOf(env, "NEW"), "1");
    EXPECT_EQ(log.at("info"),
              std::vector<std::string>{"Loaded 3 environment values from file: " + (dir / "values.env").string()});
}

TEST(EnvironmentDatabase, UnreadableFileReturnsFalseAndKeepsTheStore) {
    TempDir dir;
    fs::create_directory(dir / "a_directory");
    // A missing file, a directory and an empty path each fail to open.
    std::string const paths[] = {(dir / "absent.env").string(), (dir / "a_directory").string(), ""};
    for (auto const& path : paths) {
        SCOPED_TRACE(path);
        LogCapture log;
        EnvironmentDatabase env;
        env.setEnvironmentValue("INLINE", "kept");
        // A failed load returns false, leaves earlier values as they were, and logs no info line.
        EXPECT_FALSE(env.loadFromFile(path));
        EXPECT_EQ(env.size(), 1u);
        EXPECT_EQ(textOf(env, "INLINE"), "kept");
        EXPECT_EQ(log.at("warning"), std::vector<std::string>{"Could not open environment values file: " + path});
        EXPECT_TRUE(log.at("info").empty());
    }
}

TEST(EnvironmentDatabase, LongLinesAndManyKeys) {
    // Values longer than the inline string size and files larger than one read buffer.
    TempDir dir;
    std::string content;
    // Each line is "KEYi = " plus 40 copies of letter 'a' + i % 26, with the spaces around '='
    // trimmed on load.
    for (int i = 0; i < 2000; ++i) content += "KEY" + std::to_string(i) + " = " + std::string(40, 'a' + i % 26) + "\n";
    writeFile(dir / "big.env", content);
    EnvironmentDatabase env;
    ASSERT_TRUE(env.loadFromFile((dir / "big.env").string()));
    EXPECT_EQ(env.size(), 2000u);
    EXPECT_EQ(textOf(env, "KEY0"), std::string(40, 'a'));
    // 1999 % 26 is 23, so KEY1999 holds 40 copies of 'x'.
    EXPECT_EQ(textOf(env, "KEY1999"), std::string(40, 'a' + 1999 % 26));
}

}  // namespace
