#pragma once
// The automation's handle on the vocabulary zip: finds the zip of the vocabulary directory, checks
// it, gets the vocabulary tables ready for it, loads it, and moves a zip loaded "once" into the
// backup directory so that the next run finds none.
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

    // Records the zip of `directory` whose name begins with the version's prefix (of several, the
    // first by name, with a warning naming them all) and the backup directory; true when a zip was
    // found.
    bool setVocabDirectory(std::string const& directory, std::string const& backup, int version, bool always);
    bool hasVocabularyFile() const { return !vocabularyFile.empty(); }
    // Checks the recorded zip before anything is emptied (see VocabularyLoader::checkZip) and
    // records the tables it holds; false, logged, when it would not load.
    bool checkVocabularyFile();
    // Gets the vocabulary tables the checked zip holds ready for their load; the others keep their
    // rows, and the log says so. Where the load replaces a table's rows only once it is whole, the
    // rows stay until then; elsewhere the tables are emptied here.
    bool deleteVocabTables() const;
    // Loads the recorded zip; with moveToBackup a successful load moves it into the backup directory
    // (without one it stays where it is).
    bool fillVocabTables(bool moveToBackup);
    // Whether the last fill ran the load through, its vocabulary keys put back (whatever became of
    // its tables).
    bool vocabularyKeysPutBack() const { return keysPutBack; }
    // The tables the checked zip holds.
    std::set<std::string> const& getZipTables() const { return zipTables; }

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
    bool keysPutBack = false;
};
