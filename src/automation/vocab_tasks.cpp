/*
 * Finds, checks, prepares and loads the vocabulary zip for the automation, and moves it aside
 * after a load. The steps run in order. setVocabDirectory records vocabularyFile and
 * backupDirectory, and checkVocabularyFile records in zipTables the tables the zip holds.
 * deleteVocabTables then truncates or releases only those tables, and fillVocabTables runs a
 * VocabularyLoader over the zip, counting into rows and recording keysPutBack. An empty
 * vocabularyFile or zipTables makes a later step refuse or do nothing, so tables are not emptied
 * after a failed check.
 */
#include "automation/vocab_tasks.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/etllog.h"
#include "automation/vocabulary_loader.h"
#include "cdm/cdm_tasks.h"
#include "db/database.h"
#include "drivers/driver.h"
#include "threads/thread_manager.h"
#include "util/utf8_text.h"

namespace fs = std::filesystem;

namespace {

// A folder or file name in a log line: the zip's name is the download's, from outside the program.
std::string shown(std::string const& name) { return Morvane::shownValue(name, "", ""); }

}  // namespace

// Indexed by the CDM version in setVocabDirectory; at() throws std::out_of_range for a version
// outside 0 to 3.
const std::array<std::string, 4> CDM_VOCABS = {"vocabulary_download_v5_", "vocabulary_download_v5_",
                                               "vocabulary_download_v5_", "vocabulary_download_v5_"};

VocabTasks::VocabTasks(Driver const* driver, CDMTasks const& tasks, ThreadManager& manager)
    : driver(driver), tasks(tasks), manager(manager) {}

bool VocabTasks::setVocabDirectory(std::string const& directory, std::string const& backup, int version,
                                   bool always) {
    auto* log = etllog::raw();
    // Without the directory nothing is recorded, and vocabularyFile keeps whatever an earlier call
    // set.
    if (!fs::is_directory(fs::status(directory))) {
        if (log) log->error("No directory named {} was found", shown(directory));
        return false;
    }
    std::string const& prefix = CDM_VOCABS.at(static_cast<std::size_t>(version));
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(directory)) {
        std::error_code ec;
        // With the error_code form, an entry whose status cannot be had is skipped like any
        // non-file instead of throwing.
        if (!fs::is_regular_file(fs::status(entry.path(), ec))) continue;
        std::string name = entry.path().filename().string();
        // Only the prefix is matched, byte by byte and case included, so any ending or extension
        // is taken.
        if (name.starts_with(prefix)) names.push_back(std::move(name));
    }
    if (names.empty()) {
        // With always, the zip is meant to be there every run, so its absence is an error.
        // Otherwise a run after a load-once finds the zip moved away, and that is only a warning.
        if (log) log->log(always ? spdlog::level::err : spdlog::level::warn, "No vocabulary file was found in {} (looked for a file named {}*)", shown(directory), prefix);
        return false;
    }
    // The folder lists its files in no fixed order: of several, the first by name is loaded, the
    // same one every run.
    std::sort(names.begin(), names.end());
    vocabularyFile = (fs::path(directory) / names.front()).string();
    if (names.size() > 1 && log) {
        std::string listed;
        for (std::string const& name : names) listed += (listed.empty() ? "" : ", ") + shown(name);
        log->warn("Multiple vocabulary files were present in {} ({}): {} is loaded, the first by name",
                  shown(directory), listed, shown(names.front()));
    }
    std::error_code ec;
    // The error_code form makes a missing or unreadable backup path a status to report, not an
    // exception.
    fs::file_status const backupStatus = fs::status(backup, ec);
    if (fs::is_directory(backupStatus)) {
        backupDirectory = backup;
    } else if (!always && log) {
        // Only a vocabulary loaded once moves its zip to the backup directory afterwards.
        if (backup.empty()) log->error("The vocabulary backup directory is unset");
        else if (!fs::exists(backupStatus))
            log->error("The vocabulary backup directory {} does not exist", shown(backup));
        else
            log->error("The vocabulary backup directory {} is not a directory", shown(backup));
    }
    // True whenever a zip was found, even with no usable backup directory; fillVocabTables checks
    // for one before moving.
    return true;
}

bool VocabTasks::checkVocabularyFile() {
    // Cleared first, so a zip that fails the check leaves deleteVocabTables nothing to empty.
    zipTables.clear();
    if (vocabularyFile.empty()) return false;
    if (VocabularyLoader::checkZip(vocabularyFile, tasks.getTables(), zipTables)) return true;
    if (auto* log = etllog::raw())
        log->error("The vocabulary file {} would not load: the vocabulary tables are left as they are",
                   shown(vocabularyFile));
    return false;
}

bool VocabTasks::deleteVocabTables() const {
    // Without a checked zip nothing is emptied.
    if (zipTables.empty()) return true;
    auto* log = etllog::raw();
    if (log) {
        for (CDM_Table const& table : tasks.getTables().getTables())
            if (table.isVocabulary && !zipTables.contains(table.name))
                log->info("Vocabulary table {} is not in {}: its rows are kept", table.name, shown(vocabularyFile));
    }
    // Only the tables of zipTables are touched. Where the load replaces a table's rows only once
    // it is whole, they are released instead of truncated.
    if (!tasks.replacesVocabTables()) return tasks.truncateVocabTables(zipTables);
    if (log) {
        std::string listed;
        for (std::string const& table : zipTables) listed += (listed.empty() ? "" : ", ") + table;
        log->info("The vocabulary tables of {} ({}) keep their rows until the load of each is whole",
                  shown(vocabularyFile),
                  listed);
    }
    return tasks.releaseVocabTables(zipTables);
}

bool VocabTasks::fillVocabTables(bool moveToBackup) {
    auto* log = etllog::raw();
    if (vocabularyFile.empty()) {
        if (log) log->error("Vocabulary file is not yet set");
        return false;
    }
    if (driver->getDatabase().getDriver() == "csv") {
        if (log) log->error("Cannot load vocabulary into CSV output - use a database, or simply unzip the vocabulary file");
        return false;
    }
    // Reset for each fill, so the progress monitor reading getRowCounter sees only this load's
    // rows.
    rows = 0;
    keysPutBack = false;
    if (log) log->info("Loading the vocabulary file {}", shown(vocabularyFile));
    VocabularyLoader loader(driver->getDatabase(), tasks, manager, &rows, 1000);
    bool const loaded = loader.loadFromZip(vocabularyFile);
    // Recorded whether or not the load succeeded, since vocabularyKeysPutBack is asked after
    // either outcome.
    keysPutBack = loader.putKeysBack();
    if (!loaded) {
        // Kept where it is: a zip moved away after a failed load would not be loaded again.
        if (log)
            log->error("Vocabulary load failed ({} rows loaded, {} failed); {} stays where it is",
                       loader.getTotalRows(), loader.getFailedRows(), shown(vocabularyFile));
        return false;
    }
    if (log) log->info("Loaded {} total vocabulary rows", loader.getTotalRows());
    if (moveToBackup && backupDirectory.empty()) {
        // Without a backup directory the move would take the zip into the working directory, out of
        // sight: it stays where it is, and the next run loads it again.
        if (log)
            log->error("Vocabulary file {} stays where it is: there is no backup directory to move it to",
                       shown(vocabularyFile));
    } else if (moveToBackup) {
        try {
            // fs::rename throws std::filesystem_error when it cannot move the file, for instance
            // across file systems. The zip then stays where it is, and the next run loads it
            // again.
            fs::rename(vocabularyFile, fs::path(backupDirectory) / fs::path(vocabularyFile).filename());
        } catch (std::exception const&) {
            if (log)
                log->error("Failed to move vocabulary file {} to backup directory {}", shown(vocabularyFile),
                           shown(backupDirectory));
        }
    }
    return true;
}
