#pragma once
// What the derived-table builders of a CSV target share: where a table's file lies, the lookup of
// a table description by name, the checks and messages that start and end a build, the reading of
// a produced table file, the completion log, the row-write warning, and the small readers of
// header lines and of the TAB-separated vocabulary files.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "automation/derived_job.h"
#include "automation/vocab_cell.h"
#include "drivers/csv_table.h"
#include "drivers/table_collector.h"
#include "util/exception_text.h"

class AbstractDatabase;
class AbstractTable;
class EraLayout;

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
// The position of the first piece equal to the name, or -1.
int columnIndex(std::vector<std::string> const& pieces, std::string const& name);

// A TAB-separated vocabulary file (CONCEPT.csv, CONCEPT_ANCESTOR.csv, DRUG_STRENGTH.csv) of the
// vocabulary table `table`, read line by line as the vocabulary load of a database target reads it:
// the first line names the fields (a byte-order mark before it skipped), a carriage return before
// a line's end is dropped, an empty line is skipped, and every line is read through the load's own
// reader (readVocabLine): a line of another field count than the header's, or with a cell its
// column cannot hold (an id that is not a whole number, an amount that is not a number), is
// refused. The first refused lines are logged with their file, line, column and value, every one
// is counted, and a build that read such a file fails, as the load fails its table.
class VocabularyLines {
public:
    // `label` starts the lines logged ("drug_era"). A file that cannot be opened reads as empty.
    VocabularyLines(std::filesystem::path const& path, const char* label, CDM_Table const& table);
    // The header's names; empty when the file has no line.
    std::vector<std::string> const& header() const { return names; }
    // Empty when the load would take the header line; else "<label>: <file> does not fit table
    // <table>: <problem>" (a name that names no column of the table, a column named twice), and
    // the file gives no line. The columns a build reads it checks itself.
    std::string const& headerRefusal() const { return refusedHeader; }
    // The cells of the next line that is not refused, one per header field, each read by its
    // column (a field whose name names no column of the table as text); they live until the next
    // call. False at the end of the file.
    bool next(std::vector<VocabCell>& cells);
    long long refused() const { return refusedLines; }
    // "<label>: <n> line(s) of <file> refused (...)" when lines were refused, else empty.
    std::string refusal() const;

private:
    std::filesystem::path path;
    const char* label;
    std::ifstream in;
    std::vector<std::string> names;
    std::vector<CDM_Field const*> columns;
    std::size_t fieldCount = 0;
    std::string refusedHeader;
    std::string line;
    long long lineNumber = 1;
    long long refusedLines = 0;
};
// The vocabulary table `name` (concept, concept_ancestor, drug_strength) of the CDM version of the
// database description, whose columns type the cells of its file.
CDM_Table const& vocabularyTable(AbstractDatabase const& database, std::string const& name);
// directory/upper when it is a regular file, else directory/lower when it is, else empty.
std::filesystem::path findVocabularyFile(std::string const& directory, std::string const& upper,
                                         std::string const& lower);

void logBuildFailure(const char* table, std::string const& text);

// One derived table built on a CSV target: its name, what its rows are called in messages
// ("condition eras") and the log directory of its completion log "<table>.log".
struct DerivedTable {
    const char* table;
    const char* rows;
    std::string const& logDir;

    // The table's description; null, with the error "<table> table not found in CDM schema —
    // cannot build <rows>", when the schema lacks it.
    AbstractTable const* find(AbstractDatabase const& database) const;
    // Ends a build that has nothing to build: the warning, and a completion log of no rows; 0.
    long nothing(std::string const& message) const;
    // Ends a build that was asked for but cannot be made from what it was given (a vocabulary
    // file missing or unreadable, a needed column absent): the warning, a completion log of no
    // rows, and -1 so that the step fails.
    long cannotBuild(std::string const& message) const;
    // Ends a build that wrote `count` rows: the completion log and "Added <count> records to <table>".
    long finish(long long count) const;
};

// The fields of a table the run wrote, in the description's order, each typed as the CDM schema
// of the description's version types its column: the CSV target wrote the column by that type
// (a date as a date), whatever type word the mapping document gives it. A field the schema does
// not know keeps the description's type.
class WrittenFields {
public:
    WrittenFields(AbstractDatabase const& database, AbstractTable const& table);
    std::vector<AbstractField const*> const& fields() const { return ordered; }

private:
    std::vector<std::unique_ptr<AbstractField>> typed;
    std::vector<AbstractField const*> ordered;
};

// Why a build that read `rows` rows of `source` and found a readable `column` in none of them
// cannot be made: "<table>: none of the <rows> rows of <source> has a readable <column> — cannot
// build <what>".
std::string noReadableDate(const char* table, long long rows, const char* source, const char* column, const char* what);

// The era table of an era build, its source table and the file the source was written to.
struct EraInputs {
    AbstractTable const* target = nullptr;
    AbstractTable const* source = nullptr;
    std::filesystem::path input;
};

// Finds the inputs of an era build from `sourceTable`. When one is missing the build ends: -1
// without the era table, and nothing built (0) when the source is not in the schema ("<source> not
// in schema — no <rows> to build") or was not produced ("<source> not produced — ..."). None when
// all are there.
std::optional<long> findEraInputs(AbstractDatabase const& database, DerivedTable const& era, const char* sourceTable,
                                  EraInputs& found);

// Reads the rows of a produced table file over `fields`, handing each to `visit`. An error ends
// the reading with the warning "<label>: error reading <table>: <error>"; what was read stays.
template <typename Visit>
void readRows(std::filesystem::path const& file, std::vector<AbstractField const*> const& fields, const char* label,
              std::string const& table, Visit&& visit) {
    try {
        CSVTable reader(file, fields, false, Morvane::csv::Dialect::Written);
        while (true) {
            std::unique_ptr<Row> row;
            try {
                row.reset(reader.getRow());
            } catch (NoMoreRowsException const&) {
                break;
            }
            visit(*row);
        }
    } catch (std::string const& text) {
        etllog::log(spdlog::level::warn, "{}: error reading {}: {}", label, table, text);
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::warn, "{}: error reading {}: {}", label, table, Morvane::errorText(e));
    }
}

// One dated record of a condition or drug era build: a person's record of a concept (a condition
// concept, or a drug ingredient), start and end in seconds.
struct EraRecord {
    long long person;
    long long conceptId;
    long long start;
    long long end;

    bool operator<(EraRecord const& other) const {
        if (person != other.person) return person < other.person;
        if (conceptId != other.conceptId) return conceptId < other.conceptId;
        if (start != other.start) return start < other.start;
        return end < other.end;
    }
};

// The records of a build, grown with realloc: a list of a million records then moves to a bigger
// mapping without being copied, and its pages are not touched again (a vector copies the whole
// list at every growth into fresh pages, each of which costs a page fault). `Record` is trivially
// copyable.
template <typename Record>
class RecordList {
public:
    static_assert(std::is_trivially_copyable_v<Record>);

    RecordList() = default;
    ~RecordList() { std::free(items); }
    RecordList(RecordList const&) = delete;
    RecordList& operator=(RecordList const&) = delete;

    void push_back(Record const& record) {
        if (count == room) grow();
        items[count++] = record;
    }
    Record* begin() { return items; }
    Record* end() { return items + count; }
    Record const* begin() const { return items; }
    Record const* end() const { return items + count; }
    Record& operator[](std::size_t i) { return items[i]; }
    Record const& operator[](std::size_t i) const { return items[i]; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    // Keeps the first n records.
    void shrink(std::size_t n) {
        if (n < count) count = n;
    }
    // Frees the list.
    void release() {
        std::free(items);
        items = nullptr;
        count = room = 0;
    }

private:
    void grow() {
        std::size_t const more = room < 1024 ? 1024 : room * 2;
        void* moved = std::realloc(items, more * sizeof(Record));
        if (moved == nullptr) throw std::bad_alloc();
        items = static_cast<Record*>(moved);
        room = more;
    }

    Record* items = nullptr;
    std::size_t count = 0;
    std::size_t room = 0;
};

using EraRecords = RecordList<EraRecord>;

// Folds sorted records into eras, a builder for each person's records of one concept; each era goes
// to `writer` under the next id, or is only counted without a writer. The number of eras. The
// database targets fold each person's records through it too, so every target makes the same eras.
long long foldEras(EraRecord const* begin, EraRecord const* end, TableCollector* writer,
                   std::atomic<long long>& nextId, HeaderDefinition const& header, InsertResponse const* response,
                   EraLayout const* layout = nullptr);

// Sorts the records and folds each person's records of each concept into eras, written anew to the
// era table's file in `directory`; the number of eras written. The records are freed. With
// several threads, ranges of persons are folded and written at the same time; the file is the same.
long long writeEras(AbstractTable const& target, std::string const& directory, EraRecords& records,
                    int threads = 1);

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
        logBuildFailure(table, Morvane::errorText(e));
    }
    return -1;
}
void logBuildFailure(const char* table, std::string const& text);

}  // namespace derivedcsv
