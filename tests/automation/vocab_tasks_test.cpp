// Finding the vocabulary zip, and what a fill does before it reaches the database.
#include <gtest/gtest.h>

#include <filesystem>

#include "automation/automation_test_support.h"
#include "automation/vocab_tasks.h"
#include "automation/vocab_test_support.h"
#include "automation/vocabulary_loader.h"
#include "cdm/cdm_tasks.h"
#include "drivers/database_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"

using autotest::FakeDriver;
using autotest::TestDatabase;
using morvane_test::TempDir;
using morvane_test::writeFile;
namespace fs = std::filesystem;

namespace {

struct VocabTasksFixture : ::testing::Test {
    TempDir dir;
    TestDatabase db{"CDMV5.4", "postgresql", ""};
    FakeDriver driver{db, nullptr};
    CDMTasks tasks{&driver, CDM_POSTGRESQL, CDM_V5_4};
    ThreadManager threads{1};
    dbtest::LogCapture logs;

    fs::path vocab() const { return dir / "vocab"; }
    fs::path backup() const { return dir / "backup"; }
    void SetUp() override {
        fs::create_directory(vocab());
        fs::create_directory(backup());
    }
};

TEST_F(VocabTasksFixture, OnlyRegularFilesWithTheExactPrefixCount) {
    EXPECT_EQ(CDM_VOCABS.size(), 4u);
    for (auto const& prefix : CDM_VOCABS) EXPECT_EQ(prefix, "vocabulary_download_v5_");
    fs::create_directory(vocab() / "vocabulary_download_v5_folder");
    writeFile(vocab() / "VOCABULARY_DOWNLOAD_V5_upper.zip", "");
    writeFile(vocab() / "other.zip", "");
    VocabTasks none(&driver, tasks, threads);
    EXPECT_FALSE(none.setVocabDirectory(vocab().string(), backup().string(), CDM_V5_4, false));
    EXPECT_FALSE(none.hasVocabularyFile());
    // The message names what was looked for, beside the files that were there.
    EXPECT_EQ(logs.count("warning: No vocabulary file was found in " + vocab().string() +
                         " (looked for a file named vocabulary_download_v5_*)"),
              1u);

    // A link to a zip elsewhere counts.
    writeFile(dir / "real.zip", "");
    fs::create_symlink(dir / "real.zip", vocab() / "vocabulary_download_v5_link.zip");
    VocabTasks linked(&driver, tasks, threads);
    EXPECT_TRUE(linked.setVocabDirectory(vocab().string(), backup().string(), CDM_V5_4, true));
    EXPECT_EQ(linked.getVocabularyFile(), (vocab() / "vocabulary_download_v5_link.zip").string());
    EXPECT_EQ(linked.getBackupDirectory(), backup().string());
}

// Of several zips the first by name is chosen, whatever order the folder lists them in, and the log
// names it among the others.
TEST_F(VocabTasksFixture, OfSeveralZipsTheFirstByNameIsChosenWhateverTheFolderOrder) {
    std::vector<std::vector<std::string>> const orders = {
        {"b", "a", "c"}, {"a", "b", "c"}, {"c", "b", "a"}, {"c", "a", "b"}, {"b", "c", "a"}};
    int k = 0;
    for (auto const& order : orders) {
        SCOPED_TRACE(order[0] + order[1] + order[2]);
        fs::path const folder = dir / ("vocab" + std::to_string(k++));
        fs::create_directory(folder);
        for (std::string const& name : order) writeFile(folder / ("vocabulary_download_v5_" + name + ".zip"), name);
        VocabTasks tasksHere(&driver, tasks, threads);
        EXPECT_TRUE(tasksHere.setVocabDirectory(folder.string(), backup().string(), CDM_V5_3, true));
        EXPECT_EQ(tasksHere.getVocabularyFile(), (folder / "vocabulary_download_v5_a.zip").string());
        EXPECT_EQ(logs.count("warning: Multiple vocabulary files were present in " + folder.string() +
                             " (vocabulary_download_v5_a.zip, vocabulary_download_v5_b.zip, "
                             "vocabulary_download_v5_c.zip): vocabulary_download_v5_a.zip is loaded, the first by name"),
                  1u)
            << logs.all();
        EXPECT_EQ(logs.count("error:"), 0u) << logs.all();
    }
}

TEST_F(VocabTasksFixture, MissingDirectoriesAndFillsThatCannotRun) {
    VocabTasks missing(&driver, tasks, threads);
    EXPECT_FALSE(missing.setVocabDirectory((dir / "absent").string(), backup().string(), CDM_V5_4, true));
    EXPECT_EQ(logs.count("error: No directory named " + (dir / "absent").string() + " was found"), 1u);
    EXPECT_FALSE(missing.fillVocabTables(false));
    EXPECT_EQ(logs.count("error: Vocabulary file is not yet set"), 1u);

    writeFile(vocab() / "vocabulary_download_v5_a.zip", "not a zip");
    // Only a vocabulary loaded once is moved to the backup directory: without one that is an
    // error naming the directory and what is wrong with it; a vocabulary loaded always needs none.
    std::string const nowhere = (dir / "nowhere").string();
    VocabTasks always(&driver, tasks, threads);
    EXPECT_TRUE(always.setVocabDirectory(vocab().string(), nowhere, CDM_V5_4, true));
    EXPECT_EQ(always.getBackupDirectory(), "");
    EXPECT_EQ(logs.count("error: The vocabulary backup directory"), 0u);
    writeFile(dir / "plain", "");
    struct {
        std::string backup;
        std::string message;
    } const unusable[] = {
        {nowhere, "error: The vocabulary backup directory " + nowhere + " does not exist"},
        {(dir / "plain").string(), "error: The vocabulary backup directory " + (dir / "plain").string() +
                                       " is not a directory"},
        {"", "error: The vocabulary backup directory is unset"},
    };
    for (auto const& c : unusable) {
        VocabTasks onceOnly(&driver, tasks, threads);
        EXPECT_TRUE(onceOnly.setVocabDirectory(vocab().string(), c.backup, CDM_V5_4, false));
        EXPECT_EQ(onceOnly.getBackupDirectory(), "");
        EXPECT_EQ(logs.count(c.message), 1u) << logs.all();
    }
    VocabTasks noBackup(&driver, tasks, threads);
    ASSERT_TRUE(noBackup.setVocabDirectory(vocab().string(), nowhere, CDM_V5_4, false));
    // A zip that cannot be opened: the fill fails and nothing is moved.
    EXPECT_FALSE(noBackup.fillVocabTables(true));
    EXPECT_EQ(logs.count("error: Failed to open vocabulary file: "), 1u);
    EXPECT_TRUE(fs::exists(vocab() / "vocabulary_download_v5_a.zip"));

    TestDatabase csv("CDMV5.4", "csv", dir.path().string());
    FakeDriver csvDriver(csv, nullptr);
    VocabTasks onCsv(&csvDriver, tasks, threads);
    ASSERT_TRUE(onCsv.setVocabDirectory(vocab().string(), backup().string(), CDM_V5_4, true));
    EXPECT_FALSE(onCsv.fillVocabTables(true));
    EXPECT_EQ(logs.count("error: Cannot load vocabulary into CSV output - use a database, or simply unzip the "
                         "vocabulary file"),
              1u);
}

TEST_F(VocabTasksFixture, ALoaderWithoutMatchingEntriesTouchesNothing) {
    autotest::writeZip(dir / "none.zip", {{"readme.txt", "x"}, {"NOTES.csv", "a\tb\n"}});
    autotest::writeZip(dir / "empty.zip", {});
    VocabularyLoader loader(db, tasks, threads, nullptr, 1000);
    // No session is opened (the description has no server) and no index or key is touched.
    EXPECT_TRUE(loader.loadFromZip((dir / "none.zip").string()));
    EXPECT_EQ(logs.count("warning: Skipping 'NOTES' - not found in CDM schema"), 1u);
    EXPECT_EQ(logs.count("warning: No valid vocabulary tables found in zip file"), 1u);
    EXPECT_EQ(loader.getTotalRows(), 0);
    EXPECT_FALSE(loader.loadFromZip((dir / "empty.zip").string()));
    // minizip refuses a zip without entries already when opening it.
    EXPECT_EQ(logs.count("error: Failed to open vocabulary file: "), 1u) << logs.all();
    EXPECT_EQ(loader.getTotalInputQueueSize(), 0u);
    EXPECT_EQ(loader.getTotalOutputQueueSize(), 0u);
}

TEST_F(VocabTasksFixture, ASessionThatCannotOpenFailsTheLoadWithoutItsPassword) {
    autotest::writeZip(dir / "v.zip", {{"CONCEPT.csv", "concept_id\n1\n"}});
    TestDatabase unreachable("CDMV5.4", "postgresql",
                             "host=127.0.0.1 port=1 dbname=x user=u password=SecretWord connect_timeout=2");
    VocabularyLoader loader(unreachable, tasks, threads, nullptr, 1000);
    try {
        loader.loadFromZip((dir / "v.zip").string());
        FAIL() << "no error";
    } catch (std::exception const& e) {
        EXPECT_EQ(std::string(e.what()).find("SecretWord"), std::string::npos) << e.what();
    }
}

}  // namespace

// The zip's file name and the names of its entries come from outside the program: every line that
// names them shows them escaped (a line break as \x0A, ESC as \x1B), so that none begins a line of
// its own in the log.
TEST_F(VocabTasksFixture, ZipAndEntryNamesCannotBeginALineOfTheLog) {
    std::string const forged = "x\n[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED";
    std::string const forgedShown = "x\\x0A[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED";
    std::string const zipName = "vocabulary_download_v5_" + forged + ".zip";
    autotest::writeZip(vocab() / zipName, {{"NOTES" + forged + ".csv", "a\tb\n"},
                                           {"CONCEPT.csv", "concept_id\tconcept\x1B[2J\n"}});
    writeFile(vocab() / "vocabulary_download_v5_z\x1B[2J.zip", "");
    VocabTasks found(&driver, tasks, threads);
    ASSERT_TRUE(found.setVocabDirectory(vocab().string(), backup().string(), CDM_V5_4, true));
    EXPECT_FALSE(found.checkVocabularyFile());
    // A load of a zip none of whose entries names a table opens no session.
    autotest::writeZip(dir / ("notes" + forged + ".zip"), {{"NOTES" + forged + ".csv", "a\tb\n"}});
    VocabularyLoader loader(db, tasks, threads, nullptr, 1000);
    EXPECT_TRUE(loader.loadFromZip((dir / ("notes" + forged + ".zip")).string()));

    std::string const zipShown = (vocab() / ("vocabulary_download_v5_" + forgedShown + ".zip")).string();
    for (std::string const& expected :
         {"vocabulary_download_v5_" + forgedShown + ".zip, vocabulary_download_v5_z\\x1B[2J.zip",
          "The vocabulary entry CONCEPT.csv of " + zipShown + " does not fit table concept: it names "
          "'concept\\x1B[2J', which table concept lacks",
          "The vocabulary file " + zipShown + " would not load", "Loading vocabulary from: " + (dir / ("notes" + forgedShown + ".zip")).string(),
          "Skipping 'NOTES" + forgedShown + "' - not found in CDM schema"})
        EXPECT_EQ(logs.count(expected), 1u) << expected << "\n" << logs.all();
    for (std::string const& line : logs.lines()) EXPECT_EQ(line.find_first_of("\n\x1B"), std::string::npos) << line;
}
