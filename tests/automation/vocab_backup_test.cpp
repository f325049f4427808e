// Where a vocabulary zip loaded "once" goes after its load: into the backup directory, or, without
// one, nowhere: it stays where it is rather than landing in the working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "automation/automation_test_support.h"
#include "automation/vocab_tasks.h"
#include "automation/vocab_test_support.h"
#include "cdm/cdm_tasks.h"
#include "drivers/database_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"

namespace fs = std::filesystem;

namespace {

// The names in a folder, sorted.
std::vector<std::string> namesIn(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs in a working directory of its own, given back afterwards.
struct InFolder {
    fs::path before = fs::current_path();
    explicit InFolder(fs::path const& folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before); }
};

TEST(VocabBackup, AZipLoadedOnceMovesOnlyIntoABackupDirectory) {
    struct Case {
        const char* what;
        bool backupExists;
        std::vector<std::string> vocabularyAfter;
        std::vector<std::string> backupAfter;
    };
    const std::string zip = "vocabulary_download_v5_2024.zip";
    const Case cases[] = {
        {"with a backup directory", true, {}, {zip}},
        {"without one", false, {zip}, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        morvane_test::TempDir dir;
        fs::create_directory(dir / "vocab");
        fs::create_directory(dir / "work");
        if (c.backupExists) fs::create_directory(dir / "backup");
        // A zip without a vocabulary table: its load succeeds without a database.
        autotest::writeZip(dir / "vocab" / zip, {{"readme.txt", "x"}});
        autotest::TestDatabase db{"CDMV5.4", "postgresql", ""};
        autotest::FakeDriver driver{db, nullptr};
        CDMTasks tasks{&driver, CDM_POSTGRESQL, CDM_V5_4};
        ThreadManager threads{1};
        dbtest::LogCapture logs;
        InFolder working(dir / "work");
        VocabTasks vocab(&driver, tasks, threads);
        ASSERT_TRUE(vocab.setVocabDirectory((dir / "vocab").string(), (dir / "backup").string(), CDM_V5_4, false));
        EXPECT_TRUE(vocab.fillVocabTables(true));
        EXPECT_EQ(namesIn(dir / "vocab"), c.vocabularyAfter);
        if (c.backupExists) EXPECT_EQ(namesIn(dir / "backup"), c.backupAfter);
        EXPECT_TRUE(namesIn(dir / "work").empty()) << "nothing lands in the working directory";
        EXPECT_EQ(logs.count("error: Vocabulary file " + (dir / "vocab" / zip).string() +
                             " stays where it is: there is no backup directory to move it to"),
                  c.backupExists ? 0u : 1u)
            << logs.all();
    }
}

}  // namespace
