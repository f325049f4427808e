#pragma once
// The automation's handle on the vocabulary zip: finds the one zip of the vocabulary directory,
// truncates the vocabulary tables, loads the zip, and moves a zip loaded "once" into the backup
// directory so that the next run finds none.
#include <array>
#include <atomic>
#include <set>
#include <string>

class CDMTasks;
class Driver;
class ThreadManager;

// The file-name prefix of the vocabulary zip, by CDM_VERSION.
extern const std::array<std::string, 4> CDM_VOCABS;

class VocabTasks {
public:
    VocabTasks(Driver const* driver, CDMTasks const& tasks, ThreadManager& manager);

    // Records the zip of `directory` whose name begins with the version's prefix and the backup
    // directory; true when exactly one zip was found (with a second one the first stays recorded).
    bool setVocabDirectory(std::string const& directory, std::string const& backup, int version, bool always);
    bool hasVocabularyFile() const { return !vocabularyFile.empty(); }
    // Checks the recorded zip before anything is emptied (see VocabularyLoader::checkZip) and
    // records the tables it holds; false, logged, when it would not load.
    bool checkVocabularyFile();
    // Empties the vocabulary tables the checked zip holds; the others keep their rows, and the log
    // says so.
    bool deleteVocabTables() const;
    // Loads the recorded zip; with moveToBackup a successful load moves it into the backup directory
    // (without one it stays where it is).
    bool fillVocabTables(bool moveToBackup);

    std::string const& getVocabularyFile() const { return vocabularyFile; }
    std::string const& getBackupDirectory() const { return backupDirectory; }
    // Rows parsed by the current load; the progress monitor reads it.
    std::atomic<long>* getRowCounter() { return &rows; }

private:
    Driver const* driver;
    std::string vocabularyFile;
    std::string backupDirectory;
    std::set<std::string> zipTables;
    CDMTasks const& tasks;
    ThreadManager& manager;
    std::atomic<long> rows{0};
};
