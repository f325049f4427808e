/*
 * Shared helpers for derived-table builds on a CSV target: table lookup and file paths,
 * header-line readers, a checked reader of TAB-separated vocabulary files, and the messages and
 * completion log that start and end a build. Era builds sort their records by person, concept,
 * start and end, then fold each person-and-concept run through its own EraBuilder. The result is
 * written either in one pass or, with several threads, as part files joined in person order.
 * Either way the era file is written to a temporary beside it, and a ReplacementFile renames it
 * over the target only when RowWriteWarning counted no failed row.
 */
#include "automation/derived_csv_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <type_traits>

#include "automation/cdm_table_adapter.h"
#include "automation/derived_job.h"
#include "automation/derived_steps.h"
#include "automation/era_builder.h"
#include "automation/vocab_cell.h"
#include "automation/vocab_zip_reader.h"
#include "cdm/cdm_names.h"
#include "cdm/cdm_tables.h"
#include "db/database.h"
#include "util/date.h"
#include "util/exit_guard.h"
#include "util/utf8_text.h"

namespace fs = std::filesystem;

namespace derivedcsv {

namespace {

// Caps how many failed row writes and refused vocabulary lines are logged; the counters keep
// counting past it.
constexpr long kRowWarnings = 10;

// A field of a written table under the type of its CDM column.
class SchemaTypedField final : public AbstractField {
public:
    // Keeps the described field's name, table and virtual flag but takes the value type given by
    // the CDM schema.
    SchemaTypedField(AbstractField const& described, ValueType type)
        : AbstractField(described.getName(), type, described.getAbstractTable()) {
        virtual_ = described.isVirtual();
    }
};

}  // namespace

WrittenFields::WrittenFields(AbstractDatabase const& database, AbstractTable const& table) {
    CDM_Table const* definition = nullptr;
    try {
        // The CDM version comes from the database's name; a table the schema lacks throws
        // NoSuchTable, which leaves every field with its description's type.
        definition = &CDMTables::getInstance(cdmVersionFromName(database.getName())).getTable(table.getName());
    } catch (NoSuchTable const&) {
    }
    for (AbstractField const* field : table.getAbstractFields()) {
        CDM_Field const* column = nullptr;
        if (definition != nullptr)
            for (CDM_Field const& c : definition->fields)
                if (c.name == field->getName()) column = &c;
        if (column == nullptr) {
            ordered.push_back(field);
            continue;
        }
        // `typed` owns the retyped field while `ordered` points into it, so pointers from fields()
        // stay valid only while this object lives.
        typed.push_back(std::make_unique<SchemaTypedField>(*field, CDMFieldAdapter::cdmTypeToValueType(column->type)));
        ordered.push_back(typed.back().get());
    }
}

AbstractTable const* findTableByName(AbstractDatabase const& database, std::string const& name) {
    for (AbstractTable const* table : database.getAbstractTables())
        if (table != nullptr && table->getName() == name) return table;
    return nullptr;
}

fs::path tableFile(std::string const& directory, std::string const& table) { return fs::path(directory) / table; }

void writeCompletionLog(std::string const& logDir, std::string const& fileName, long long count) {
    if (logDir.empty()) return;
    // `logDir` is joined to the file name without a separator, so it must already end in one. An
    // existing log is truncated, and an open failure is silent.
    std::ofstream out(logDir + fileName, std::ios::out | std::ios::trunc);
    if (!out) return;
    out << "Dependency fulfilled - 0 remaining\n"
        << "Inserted " << count << " records\n";
}

// Splits at every comma, so a trailing comma gives a last empty cell: the line `"a",b,\r` gives
// "a", "b" and "" (its last piece "\r" loses the carriage return).
std::vector<std::string> readHeaderCells(fs::path const& path) {
    std::vector<std::string> cells;
    std::ifstream in(path);
    std::string line;
    // An empty first line yields no cells, the same as an unreadable file.
    if (!in || !std::getline(in, line) || line.empty()) return cells;
    std::size_t begin = 0;
    while (true) {
        std::size_t comma = line.find(',', begin);
        std::string cell = line.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        if (!cell.empty() && cell.back() == '\r') cell.pop_back();
        if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') cell = cell.substr(1, cell.size() - 2);
        cells.push_back(cell);
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    return cells;
}

// Opens the file a second time, only to see whether the header ends in a comma (with or without a
// carriage return). Duplicate names collapse in the set.
std::set<std::string> readCsvHeader(fs::path const& path) {
    std::vector<std::string> cells = readHeaderCells(path);
    std::set<std::string> names;
    // A comma at the very end of the line adds no empty name.
    std::ifstream in(path);
    std::string line;
    bool trailingComma =
        in && std::getline(in, line) && !line.empty() &&
        (line.back() == ',' || (line.size() >= 2 && line.back() == '\r' && line[line.size() - 2] == ','));
    if (trailingComma && !cells.empty()) cells.pop_back();
    names.insert(cells.begin(), cells.end());
    return names;
}

VocabularyLines::VocabularyLines(fs::path const& path_, const char* label_, CDM_Table const& table)
    : path(path_), label(label_), in(path_) {
    // A file that cannot be opened, or has no line, leaves `names` empty, and next() then returns
    // false at once.
    if (!std::getline(in, line)) return;
    // The header is read and checked as the load reads and checks it.
    names = vocabHeaderNames(line, &fieldCount);
    // An empty first line is a header of one empty name, which no table has.
    if (names.empty()) names.emplace_back(), fieldCount = 1;
    CDMTableAdapter const adapter(table);
    std::vector<std::string> const readHere;
    // A refused header returns before `columns` is filled; next() checks `refusedHeader`, so those
    // columns are never used.
    if (std::string problem = adapter.headerProblem(names, &readHere); !problem.empty()) {
        refusedHeader = vocabHeaderRefused(label, path.filename().string(), table.name, problem);
        return;
    }
    columns = adapter.lineColumns(names, fieldCount);
}

bool VocabularyLines::next(std::vector<VocabCell>& cells) {
    if (names.empty() || !refusedHeader.empty()) return false;
    std::string why;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (readVocabLine(line, columns, fieldCount, cells, why)) return true;
        // The post-increment compares the earlier count: refused lines one to ten are logged, and
        // later ones are only counted.
        if (refusedLines++ < kRowWarnings)
            etllog::log(spdlog::level::err, "{}", vocabLineRefused(label, path.filename().string(), lineNumber, why));
    }
    return false;
}

std::string VocabularyLines::refusal() const {
    if (refusedLines == 0) return {};
    return vocabLinesRefused(label, refusedLines, path.string());
}

CDM_Table const& vocabularyTable(AbstractDatabase const& database, std::string const& name) {
    return CDMTables::getInstance(cdmVersionFromName(database.getName())).getTable(name);
}

// Returns the first match, so a duplicated name resolves to its earliest position.
int columnIndex(std::vector<std::string> const& pieces, std::string const& name) {
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i] == name) return static_cast<int>(i);
    return -1;
}

fs::path findVocabularyFile(std::string const& directory, std::string const& upper, std::string const& lower) {
    std::error_code ec;
    fs::path a = fs::path(directory) / upper;
    // The error code is ignored, so a path that cannot be examined counts as absent. The
    // upper-case name is tried first.
    if (fs::is_regular_file(a, ec)) return a;
    fs::path b = fs::path(directory) / lower;
    if (fs::is_regular_file(b, ec)) return b;
    return fs::path();
}

void logBuildFailure(const char* table, std::string const& text) {
    etllog::log(spdlog::level::err, "{}: build failed: {}", table, text);
}

AbstractTable const* DerivedTable::find(AbstractDatabase const& database) const {
    AbstractTable const* target = findTableByName(database, table);
    if (target == nullptr)
        etllog::log(spdlog::level::err, "{} table not found in CDM schema — cannot build {}", table, rows);
    return target;
}

// Logs the warning and writes a completion log of zero rows; cannotBuild reuses it and only
// changes the return to -1.
long DerivedTable::nothing(std::string const& message) const {
    etllog::log(spdlog::level::warn, "{}", message);
    writeCompletionLog(logDir, std::string(table) + ".log", 0);
    return 0;
}

long DerivedTable::cannotBuild(std::string const& message) const {
    nothing(message);
    return -1;
}

long DerivedTable::finish(long long count) const {
    writeCompletionLog(logDir, std::string(table) + ".log", count);
    etllog::log(spdlog::level::info, "Added {} records to {}", count, table);
    // The row count is narrowed to long for the step's return value.
    return static_cast<long>(count);
}

std::string noReadableDate(const char* table, long long rows, const char* source, const char* column,
                           const char* what) {
    return fmt::format("{}: none of the {} rows of {} has a readable {} — cannot build {}", table, rows, source, column,
                       what);
}

std::optional<long> findEraInputs(AbstractDatabase const& database, DerivedTable const& era, const char* sourceTable,
                                  EraInputs& found) {
    found.target = era.find(database);
    // A missing era table returns -1 without a completion log; find() has already logged the
    // error.
    if (found.target == nullptr) return -1;
    found.source = findTableByName(database, sourceTable);
    if (found.source == nullptr)
        return era.nothing(fmt::format("{} not in schema — no {} to build", sourceTable, era.rows));
    // The database's connection string serves as the CSV target directory.
    found.input = tableFile(database.getConnectionString(), sourceTable);
    std::error_code ec;
    if (!fs::is_regular_file(found.input, ec))
        return era.nothing(fmt::format("{} not produced — no {} to build", sourceTable, era.rows));
    return std::nullopt;
}

// Records must be sorted: each run of one person and concept needs to be contiguous, or the same
// pair would be folded by separate builders. Eras are counted only through each builder's
// `shipped`.
long long foldEras(EraRecord const* begin, EraRecord const* end, TableCollector* writer,
                   std::atomic<long long>& nextId, HeaderDefinition const& header, InsertResponse const* response,
                   EraLayout const* given) {
    long long made = 0;
    std::optional<EraLayout> own;
    // Builds a layout from the header once per call, unless the caller passes one to share.
    if (given == nullptr) given = &own.emplace(header);
    EraLayout const& layout = *given;
    for (EraRecord const* run = begin; run != end;) {
        EraRecord const* stop = run;
        while (stop != end && stop->person == run->person && stop->conceptId == run->conceptId) ++stop;
        EraBuilder builder(writer, nextId, header, response);
        builder.useLayout(&layout);
        for (EraRecord const* r = run; r != stop; ++r) builder.insertSeconds(r->person, r->conceptId, r->start, r->end);
        builder.flush();
        made += static_cast<long long>(builder.shipped);
        run = stop;
    }
    return made;
}

namespace {

// Owns a descriptor; close() sets fd to -1 so the destructor does not close it again, and reports
// failure because delayed write errors can surface at close.
struct FileDescriptor {
    int fd;
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    explicit operator bool() const { return fd >= 0; }
    bool close() {
        int const result = ::close(fd);
        fd = -1;
        return result == 0;
    }
};

// Sets `offset` just past the first line feed of the file; false when it cannot be read or has none.
bool afterFirstLine(int fd, off_t& offset) {
    char piece[4096];
    for (off_t at = 0;;) {
        ssize_t got = ::pread(fd, piece, sizeof piece, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (auto const* lf = static_cast<char const*>(std::memchr(piece, '\n', static_cast<std::size_t>(got)))) {
            offset = at + (lf - piece) + 1;
            return true;
        }
        at += got;
    }
}

// Appends the bytes of `from` from `offset` on to `to`: copied by the kernel where it can (the parts
// lie beside the table, on one file system), else through a buffer. False when that fails.
bool appendFrom(int to, int from, off_t offset) {
    for (;;) {
        // The output offset is null, so `to` advances its own file position. `offset` advances in
        // place, so the buffered copy below resumes exactly where the kernel copy stopped.
        ssize_t copied = ::copy_file_range(from, &offset, to, nullptr, std::size_t{1} << 30, 0);
        if (copied > 0) continue;
        // Some file systems copy nothing and say 0 before the end: the buffer reads to the end.
        if (copied == 0) break;
        if (errno == EINTR) continue;
        // These errors mean the kernel copy is unavailable here, so the buffered copy takes over;
        // any other error fails.
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return false;
        break;
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        ssize_t got = ::pread(from, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        offset += got;
        for (char const* p = buffer.data(); got > 0;) {
            ssize_t put = ::write(to, p, static_cast<std::size_t>(got));
            if (put < 0 && errno == EINTR) continue;
            // A write of zero bytes is treated as failure so the loop cannot spin; partial writes
            // continue from `p`.
            if (put <= 0) return false;
            p += put;
            got -= put;
        }
    }
}

// The eras of person ranges written by several threads: each range's eras are counted first, so
// that each range is written to a part file of its own numbered from where the ranges before it
// end; the parts are joined in person order, so the file is the one a single writer makes.
long long writeErasInParts(AbstractTable const& target, std::string const& directory,
                           EraRecords const& records, std::vector<AbstractField const*> const& fields,
                           HeaderDefinition const& header, RowWriteWarning const& response, std::size_t parts) {
    // Ranges of about the same number of records, cut between persons.
    std::vector<std::size_t> bounds{0};
    for (std::size_t r = 1; r < parts; ++r) {
        // Each cut moves forward past records of the same person. For persons
        // [1,1,1,1,2,2,3,3,3,3] and 3 parts, the cuts are 3→4 and 6, so the bounds are {0,4,6,10}.
        std::size_t cut = std::max(bounds.back(), records.size() * r / parts);
        while (cut > 0 && cut < records.size() && records[cut].person == records[cut - 1].person) ++cut;
        // A cut is kept only if it lies past the last bound and before the end, so there can be
        // fewer ranges than parts.
        if (cut > bounds.back() && cut < records.size()) bounds.push_back(cut);
    }
    bounds.push_back(records.size());
    std::size_t const ranges = bounds.size() - 1;
    EraRecord const* base = records.begin();

    std::vector<long long> counts(ranges, 0);
    std::vector<derivedsteps::Step> steps;
    for (std::size_t r = 0; r < ranges; ++r)
        steps.push_back({"eras", [&, r] {
                             std::atomic<long long> unused{1};
                             counts[r] = foldEras(base + bounds[r], base + bounds[r + 1], nullptr, unused, header,
                                                  &response);
                             return true;
                         }});
    derivedsteps::run(steps, static_cast<int>(ranges));

    fs::path const file = tableFile(directory, target.getName());
    ReplacementFile whole(file);
    std::vector<std::unique_ptr<ReplacementFile>> partFiles;
    std::vector<long long> firstId;
    long long made = 0;
    for (std::size_t r = 0; r < ranges; ++r) {
        // The part files are never committed, so their temporaries are removed when `partFiles`
        // goes out of scope, whether the join succeeds or throws.
        partFiles.push_back(std::make_unique<ReplacementFile>(fs::path(file.string() + ".part" + std::to_string(r))));
        // Ids follow the ranges: counts {5,0,7} give first ids {1,6,6} and 12 eras in all.
        firstId.push_back(made + 1);
        made += counts[r];
    }
    steps.clear();
    for (std::size_t r = 0; r < ranges; ++r)
        steps.push_back({"eras", [&, r] {
                             // An empty range writes no part file, and the join below skips it.
                             if (counts[r] == 0) return true;
                             CSVTable writer(partFiles[r]->path(), fields, false, Morvane::csv::Dialect::Written);
                             std::atomic<long long> id{firstId[r]};
                             foldEras(base + bounds[r], base + bounds[r + 1], &writer, id, header, &response);
                             writer.finishWriting();
                             return true;
                         }});
    derivedsteps::run(steps, static_cast<int>(ranges));
    if (long failed = response.failedCount(); failed > 0)
        throw std::to_string(failed) + " row(s) could not be written to " + whole.path().string() + "; `" +
            file.string() + "' is left as it was";

    // The first part keeps its header line; the others' are the same line and are left out.
    {
        FileDescriptor out(::open(whole.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!out) throw "Cannot write " + whole.path().string();
        // Only the first non-empty part is copied from offset 0; later parts start after their
        // first line feed.
        bool header = true;
        for (std::size_t r = 0; r < ranges; ++r) {
            if (counts[r] == 0) continue;
            fs::path const& part = partFiles[r]->path();
            FileDescriptor in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
            off_t from = 0;
            if (!in || (!header && !afterFirstLine(in.fd, from))) throw "Cannot read " + part.string();
            if (!appendFrom(out.fd, in.fd, from)) throw "Cannot write " + whole.path().string();
            header = false;
        }
        // The close result is checked because write errors may only appear when the descriptor is
        // closed.
        if (!out.close()) throw "Cannot write " + whole.path().string();
    }
    whole.commit();
    return made;
}

}  // namespace

long long writeEras(AbstractTable const& target, std::string const& directory, EraRecords& records,
                    int threads) {
    // foldEras needs this order, and the part split relies on each person's records being
    // adjacent.
    std::sort(records.begin(), records.end());
    std::vector<AbstractField const*> fields(target.getAbstractFields().begin(), target.getAbstractFields().end());
    HeaderDefinition header;
    for (AbstractField const* f : fields) header.addHeader(f);
    RowWriteWarning response(target.getName().c_str());
    long long made = 0;
    // Since the records are sorted, the first and last persons differ exactly when there are at
    // least two persons, so there is something to split between persons.
    if (threads > 1 && !records.empty() && records[0].person != records[records.size() - 1].person) {
        made = writeErasInParts(target, directory, records, fields, header, response,
                                std::min(records.size(), static_cast<std::size_t>(threads)));
    } else {
        std::atomic<long long> nextId{1};
        rewriteTable(tableFile(directory, target.getName()), fields, response, [&](CSVTable& writer) {
            foldEras(records.begin(), records.end(), &writer, nextId, header, &response);
        });
        // Ids start at 1 and each written era takes one, so the count is the next id minus one.
        made = nextId.load() - 1;
    }
    // The caller's list is empty after this call.
    records.release();
    return made;
}

void RowWriteWarning::insertRowFailed(Row const&, std::string const& message) const {
    // A full disk fails every row after it: the first few say why, the count says how many.
    if (failed.fetch_add(1) < kRowWarnings)
        etllog::log(spdlog::level::warn, "{}: row write failed: {}", label, message);
}

ReplacementFile::ReplacementFile(fs::path target_) : target(std::move(target_)) {
    // The temporary sits in the target's own folder, so the rename stays on one file system. For
    // /out/drug_era it is /out/.drug_era.tmp-<pid>.
    temporary = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove(temporary, ec);  // left by an earlier run that was killed
    Morvane::exitguard::addTemporary(temporary);
}

ReplacementFile::~ReplacementFile() {
    // After commit the temporary has already been renamed to the target, so nothing is removed.
    if (committed) return;
    std::error_code ec;
    fs::remove(temporary, ec);
    Morvane::exitguard::forgetTemporary(temporary);
}

void ReplacementFile::commit() {
    std::error_code ec;
    fs::rename(temporary, target, ec);
    // On failure `committed` stays false, so the destructor still removes the temporary.
    if (ec) throw "Cannot put " + temporary.string() + " in place of `" + target.string() + "': " + ec.message();
    committed = true;
    Morvane::exitguard::forgetTemporary(temporary);
}

}  // namespace derivedcsv
