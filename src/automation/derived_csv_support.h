#pragma once
// What the derived-table builders of a CSV target share: where a table's file lies, the lookup of
// a table description by name, the completion log, the row-write warning, and the small readers
// of header lines and of the TAB-separated vocabulary files.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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

// The row-write response of a builder: warns "<label>: row write failed: {}".
class RowWriteWarning : public InsertResponse {
public:
    explicit RowWriteWarning(const char* label) : label(label) {}
    void insertRowSucceeded(Row const&) const override {}
    void insertRowFailed(Row const& row, std::string const& message) const override;
    void insertRowDone(void const*) const override {}

private:
    const char* label;
};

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
