#pragma once
// What the derived-table builders of a CSV target share: where a table's file lies, the lookup of
// a table description by name, the completion log, the row-write warning, and the small readers
// of header lines and of the TAB-separated vocabulary files.
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "drivers/csv_table.h"
#include "drivers/table_collector.h"

class AbstractDatabase;
class AbstractTable;

namespace derivedcsv {

// The table description of that exact name, or null.
AbstractTable const* findTableByName(AbstractDatabase const& database, std::string const& name);
// The file of a table in the CSV target directory (no extension).
std::filesystem::path tableFile(std::string const& directory, std::string const& table);
// Rewrites "<logDir><fileName>" with the two completion lines; nothing without a log directory.
void writeCompletionLog(std::string const& logDir, std::string const& fileName, long long count);

// The cells of a file's first line, split at commas, each without one trailing carriage return
// and one pair of enclosing double quotes; empty when the file cannot be read or has no line.
std::vector<std::string> readHeaderCells(std::filesystem::path const& path);
// The same cells as a set (a comma at the very end adds no empty cell).
std::set<std::string> readCsvHeader(std::filesystem::path const& path);
// A line cut at every TAB, each piece without one trailing carriage return.
std::vector<std::string> splitTabLine(std::string const& line);
// The position of the first piece equal to the name, or -1.
int columnIndex(std::vector<std::string> const& pieces, std::string const& name);
// directory/upper when it is a regular file, else directory/lower when it is, else empty.
std::filesystem::path findVocabularyFile(std::string const& directory, std::string const& upper,
                                         std::string const& lower);

void logBuildFailure(const char* table, std::string const& text);

// The row-write response of a builder: warns "<label>: row write failed: {}" for the first few
// failed rows and counts them all.
class RowWriteWarning : public InsertResponse {
public:
    explicit RowWriteWarning(const char* label) : label(label) {}
    void insertRowSucceeded(Row const&) const override {}
    void insertRowFailed(Row const& row, std::string const& message) const override;
    void insertRowDone(void const*) const override {}
    long failedCount() const { return failed.load(); }

private:
    const char* label;
    mutable std::atomic<long> failed{0};
};

// A table file written anew: the rows go to a temporary in the same folder, which takes the
// file's place only once complete, so a full disk, a signal or a crash leaves the old file whole.
class ReplacementFile {
public:
    explicit ReplacementFile(std::filesystem::path target);
    // Removes the temporary unless it was committed.
    ~ReplacementFile();
    ReplacementFile(ReplacementFile const&) = delete;
    ReplacementFile& operator=(ReplacementFile const&) = delete;

    std::filesystem::path const& path() const { return temporary; }
    // Renames the temporary over the target; throws a text when it cannot.
    void commit();

private:
    std::filesystem::path target;
    std::filesystem::path temporary;
    bool committed = false;
};

// Writes a table file anew over `fields` through `fill(CSVTable&)`; the file is replaced only when
// every row reached the new one, else a text is thrown and the old file stays as it was.
template <typename Fill>
void rewriteTable(std::filesystem::path const& target, std::vector<AbstractField const*> const& fields,
                  RowWriteWarning const& response, Fill&& fill) {
    ReplacementFile file(target);
    {
        CSVTable writer(file.path(), fields, false, Morvane::csv::Dialect::Written);
        fill(writer);
        writer.finishWriting();
    }
    if (long failed = response.failedCount(); failed > 0)
        throw std::to_string(failed) + " row(s) could not be written to " + file.path().string() + "; `" +
            target.string() + "' is left as it was";
    file.commit();
}

// Runs a builder's work; an error that escapes it (a writer that cannot be made or flushed) is
// logged and the build counts as failed (-1) instead of ending the run.
template <typename Work>
long guarded(const char* table, Work&& work) {
    try {
        return work();
    } catch (std::string const& text) {
        logBuildFailure(table, text);
    } catch (std::exception const& e) {
        logBuildFailure(table, e.what());
    }
    return -1;
}
void logBuildFailure(const char* table, std::string const& text);

}  // namespace derivedcsv
