/*
 * Tests how the AutoGenId global sequences are stored as one file per name under globalSeq in an
 * index directory, and read back from there. A fixture empties the shared
 * AutoGenId::globalSequence map before and after each test, and its set and get helpers write and
 * read counters there. Storing writes only the names it is given, checks every name before
 * creating anything, and leaves other files in place. Loading reads the leading integer of each
 * file, replacing counters already held, and throws a std::string when a file holds no integer or
 * cannot be read.
 */
#include "index/global_sequences.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "index/index_map_config.h"
#include "support/test_support.h"
#include "tm/rules/AutoGenId.h"

namespace fs = std::filesystem;
using Morvane::index::loadGlobalSequences;
using Morvane::index::storeGlobalSequences;

namespace {

struct GlobalSequences : ::testing::Test {
    // The map is process-wide, so clearing it in the constructor and in the destructor keeps any
    // test from seeing another's counters.
    GlobalSequences() { AutoGenId::globalSequence.clear(); }
    ~GlobalSequences() override { AutoGenId::globalSequence.clear(); }
    static void set(std::string const& name, std::uint64_t value) {
        AutoGenId::globalSequence[name] = std::make_unique<AutoGenId::Counter>(value);
    }
    // at() throws std::out_of_range for a name that was never set or loaded.
    static std::uint64_t get(std::string const& name) { return AutoGenId::globalSequence.at(name)->load(); }
    morvane_test::TempDir dir;
};

// Counts every directory entry, files and subdirectories alike, without recursing.
std::size_t entryCount(fs::path const& directory) {
    std::size_t n = 0;
    for (auto const& e : fs::directory_iterator(directory)) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace

TEST_F(GlobalSequences, NothingRegisteredWritesNothing) {
    set("person", 5);
    // With an empty name list, not even the globalSeq directory is created, although a counter
    // exists.
    storeGlobalSequences(dir.path(), {});
    EXPECT_FALSE(fs::exists(dir.path() / "globalSeq"));
}

TEST_F(GlobalSequences, StoreReplacesRegisteredFilesAndLeavesOthers) {
    fs::create_directories(dir.path() / "globalSeq");
    morvane_test::writeFile(dir.path() / "globalSeq" / "person", "123456789");
    morvane_test::writeFile(dir.path() / "globalSeq" / "unused", "77");
    set("person", 42);
    set("visit", 1000);
    // "person" is listed twice and ends up as one file holding the latest value.
    storeGlobalSequences(dir.path(), {"person", "visit", "person"});
    EXPECT_EQ(morvane_test::readFile(dir.path() / "globalSeq" / "person"), "42");
    EXPECT_EQ(morvane_test::readFile(dir.path() / "globalSeq" / "visit"), "1000");
    EXPECT_EQ(morvane_test::readFile(dir.path() / "globalSeq" / "unused"), "77");
    // No temporary is left in the index directory or among the sequences.
    EXPECT_EQ(entryCount(dir.path()), 1u);
    EXPECT_EQ(entryCount(dir.path() / "globalSeq"), 3u);
}

TEST_F(GlobalSequences, StoreRefusesUnusableNamesBeforeWritingAnything) {
    set("person", 1);
    set("../escape", 2);
    // A name with a path separator throws invalid_argument, and a name with no counter throws
    // out_of_range. Both happen before globalSeq is created, and nothing escapes the directory.
    EXPECT_THROW(storeGlobalSequences(dir.path(), {"person", "../escape"}), std::invalid_argument);
    EXPECT_THROW(storeGlobalSequences(dir.path(), {"person", "absent"}), std::out_of_range);
    EXPECT_FALSE(fs::exists(dir.path() / "globalSeq"));
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
}

TEST_F(GlobalSequences, StoreIntoAnUnwritableDirectoryIsReported) {
    set("person", 1);
    fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked);
    // A plain file where globalSeq should be makes the directory impossible to create, and this
    // surfaces as FilePermissionError.
    morvane_test::writeFile(blocked / "globalSeq", "a plain file where the directory should be");
    EXPECT_THROW(storeGlobalSequences(blocked, {"person"}), FilePermissionError);
}

TEST_F(GlobalSequences, LoadReadsTheFirstLineAsTheNextId) {
    fs::create_directories(dir.path() / "globalSeq");
    struct Case {
        std::string name, content;
        std::uint64_t value;
    };
    std::vector<Case> cases{{"plain", "1000", 1000},
                            {"trailing", "42\nmore text", 42},
                            {"blank", "  7", 7},
                            {"suffix", "15abc", 15}};
    // The leading blanks in "  7" are skipped, and anything after the digits, such as a line feed
    // and more text or "abc", is ignored.
    for (Case const& c : cases) morvane_test::writeFile(dir.path() / "globalSeq" / c.name, c.content);
    set("plain", 3);  // replaced
    // The counter set for "plain" a line earlier is replaced by the file's value of 1000.
    EXPECT_TRUE(loadGlobalSequences(dir.path().string()));
    for (Case const& c : cases) EXPECT_EQ(get(c.name), c.value) << c.name;
}

TEST_F(GlobalSequences, LoadWithoutDirectoryOrSequences) {
    // An empty path returns false. A directory without globalSeq returns true and loads nothing.
    EXPECT_FALSE(loadGlobalSequences(""));
    EXPECT_TRUE(loadGlobalSequences(dir.path().string()));
    EXPECT_TRUE(AutoGenId::globalSequence.empty());
}

TEST_F(GlobalSequences, LoadStopsOnAFileThatHoldsNoInteger) {
    fs::create_directories(dir.path() / "globalSeq");
    morvane_test::writeFile(dir.path() / "globalSeq" / "bad", "x42");
    try {
        loadGlobalSequences(dir.path().string());
        FAIL();
    } catch (std::string const& text) {
        // The exception is a thrown std::string, so only this catch clause sees it.
        EXPECT_EQ(text, "Unable to parse sequence id as integer: x42");
    }
}

// 9007199254740993 is 2^53 + 1, which no double can hold, so getting it back shows the value never
// goes through a double.
TEST_F(GlobalSequences, StoredSequencesComeBack) {
    set("person", 9007199254740993ull);
    storeGlobalSequences(dir.path(), {"person"});
    AutoGenId::globalSequence.clear();
    EXPECT_TRUE(loadGlobalSequences(dir.path().string()));
    EXPECT_EQ(get("person"), 9007199254740993ull);
}

TEST_F(GlobalSequences, LoadStopsOnAnEntryThatCannotBeRead) {
    // A subdirectory inside globalSeq cannot be read as a sequence file, and the thrown text names
    // its full path.
    fs::create_directories(dir.path() / "globalSeq" / "subdir");
    fs::path expected = dir.path() / "globalSeq" / "subdir";
    try {
        loadGlobalSequences(dir.path().string());
        FAIL();
    } catch (std::string const& text) {
        EXPECT_EQ(text, "Unable to load sequence file: " + expected.string());
    }
}
