#include "automation/observation_period_csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "automation/derived_csv_support.h"
#include "automation/derived_job.h"
#include "automation/derived_steps.h"
#include "automation/observation_period_task.h"
#include "db/database.h"
#include "drivers/csv_splitter.h"
#include "drivers/csv_table.h"
#include "util/date.h"
#include "util/leading_integer.h"
#include "util/mapped_file.h"

namespace {

constexpr long long kThirtyDays = 2592000;

struct Span {
    bool seen = false;
    long long start = 0;
    long long end = 0;
};

// The earliest start and the latest end per person. Rows of one person mostly come together, so
// the last person's span is kept at hand.
class Fold {
public:
    void add(long long person, long long start, long long end) {
        if (last == nullptr || lastPerson != person) {
            last = &spans[person];
            lastPerson = person;
        }
        Span& span = *last;
        if (!span.seen) {
            span = {true, start, end};
        } else {
            if (start < span.start) span.start = start;
            if (end > span.end) span.end = end;
        }
    }
    // Takes in another fold's spans, as if its rows had been added here.
    void merge(Fold const& other) {
        for (auto const& [person, span] : other.spans) add(person, span.start, span.end);
    }
    bool empty() const { return spans.empty(); }
    // Every person's span, by ascending person id.
    std::vector<std::pair<long long, Span>> byPerson() const {
        std::vector<std::pair<long long, Span>> out(spans.begin(), spans.end());
        std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        return out;
    }

private:
    std::unordered_map<long long, Span> spans;
    Span* last = nullptr;
    long long lastPerson = 0;
};

AbstractField const* fieldNamed(AbstractTable const* table, std::string const& name) {
    for (AbstractField const* f : table->getAbstractFields())
        if (f->getName() == name) return f;
    return nullptr;
}

// Folds a clinical file through the CSV table reader, a row object per line; `rowsRead` counts the
// rows as they come, so that a read cut short by an error still says how far it got.
void foldThroughTable(std::filesystem::path const& path, std::vector<AbstractField const*> const& fields,
                      AbstractField const* person, AbstractField const* start, AbstractField const* end, Fold& fold,
                      long long& rowsRead, std::string const& table) {
    derivedcsv::readRows(path, fields, "observation_period", table, [&](Row const& row) {
        ++rowsRead;
        Value const* p = row.getValue(person, true);
        Value const* s = row.getValue(start, true);
        if (p == nullptr || p->isNull() || s == nullptr || s->getType() != ValueType::Date) return;
        long long startSeconds = s->as_date().getInt();
        long long endSeconds = startSeconds;
        if (end != nullptr) {
            Value const* e = row.getValue(end, true);
            if (e != nullptr && e->getType() == ValueType::Date) endSeconds = e->as_date().getInt();
        }
        fold.add(p->as_int(), startSeconds, endSeconds);
    });
}

// ---------------------------------------------------------------------------------------------------
// The direct read: the same rows, cells and values as the CSV table reader gives for an integer
// person_id and date columns, taken straight from the mapped file without a row object, a value
// per cell or a copy of each date text. Only used where it cannot differ from that reader.

// At trace level the table reader logs every row and cell; the direct read would leave those out.
bool readsDirectly(std::vector<AbstractField const*> const& fields) {
    if (spdlog::logger* logger = etllog::raw(); logger != nullptr && logger->should_log(spdlog::level::trace))
        return false;
    if (fields[0]->getType() != ValueType::Integer) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i]->isVirtual()) return false;
        if (i > 0 && fields[i]->getType() != ValueType::Date) return false;
    }
    return true;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The cells of one column that cannot be read by its type: counted, the first warned about, in the
// table reader's words.
class UnreadableCells {
public:
    UnreadableCells(AbstractField const* field, std::filesystem::path const& path) : field(field), path(&path) {}

    void note(std::string_view text, std::uint64_t line, char const* asWhat) {
        if (unreadable++ == 0)
            etllog::log(spdlog::level::warn,
                        "CSVTable: The value '{}' of field `{}' in `{}' (line {}) cannot be read as {} - set to NULL "
                        "(further such values of this field are counted, not logged)",
                        text, field->getName(), path->string(), line, asWhat);
    }
    void logTotal() const {
        if (unreadable > 0)
            etllog::log(spdlog::level::warn,
                        "CSVTable: {} value(s) of field `{}' in `{}' could not be read as its type ({}) and were set "
                        "to NULL",
                        unreadable, field->getName(), path->string(), valueTypeWord(field->getType()));
    }

private:
    AbstractField const* field;
    std::filesystem::path const* path;
    long long unreadable = 0;
};

// One date column of the direct read: its seconds, or false for a NULL; a text that is no date is
// counted and warned about once.
class DateColumn {
public:
    DateColumn(AbstractField const* field, std::filesystem::path const& path) : cells(field, path) {}

    bool seconds(Morvane::csv::Cell const& cell, std::uint64_t line, long long& out) {
        if (cell.null || cell.text.empty()) return false;
        // The plain forms (almost every cell) skip the general parser's tokenizer; they read the
        // same either way.
        Morvane::Date d;
        if (!determineIsoDate(cell.text, d)) d = determineDate(cell.text);
        if (!Morvane::isCalendarDate(d)) {
            cells.note(cell.text, line, "a date");
            return false;
        }
        out = d.getInt();
        return true;
    }
    UnreadableCells const& unreadable() const { return cells; }

private:
    UnreadableCells cells;
};

// A file read front to back through one buffer with read(): on this kind of machine a pass over a
// mapping costs several times a read into a reused buffer. `data()`..`data() + size()` holds the
// bytes from the current record on; more() appends the next piece of the file.
class FileStream {
public:
    explicit FileStream(std::filesystem::path const& path) : path(path), buffer(kChunk) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw "cannot open " + path.string() + ": " + std::strerror(errno);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~FileStream() { ::close(fd); }
    FileStream(FileStream const&) = delete;
    FileStream& operator=(FileStream const&) = delete;

    char const* data() const { return buffer.data() + begin; }
    std::size_t size() const { return end - begin; }
    bool atEnd() const { return ended; }
    // Drops the first n bytes of the window.
    void consume(std::size_t n) { begin += n; }
    // Reads more of the file behind the window; false at the end of the file.
    bool more() {
        if (ended) return false;
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (buffer.size() - end < kChunk / 2) buffer.resize(buffer.size() * 2);
        for (;;) {
            ssize_t got = ::read(fd, buffer.data() + end, buffer.size() - end);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw "cannot read " + path.string() + ": " + std::strerror(errno);
            if (got == 0) ended = true;
            end += static_cast<std::size_t>(got);
            return got > 0;
        }
    }

private:
    static constexpr std::size_t kChunk = 1 << 22;
    std::filesystem::path const& path;
    std::vector<char> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
    int fd = -1;
    bool ended = false;
};

// Folds a clinical file read directly; `fields` are person_id, the start and, when the table has an
// end column of its own, the end.
void foldDirectly(std::filesystem::path const& path, std::vector<AbstractField const*> const& fields, Fold& fold,
                  long long& rowsRead) {
    bool const hasEnd = fields.size() > 2;
    namespace csv = Morvane::csv;
    constexpr csv::Dialect dialect = csv::Dialect::Written;
    // Opened and mapped as the table reader does first, so that a file it cannot take (an empty
    // one included) fails in the same words.
    try {
        Morvane::MappedFile(path).release();
    } catch (std::system_error const& e) {
        throw std::string(e.what());
    }
    FileStream in(path);

    // The header is the first line, cut at its first line feed whatever the quotes.
    char const* lf = nullptr;
    for (std::size_t searched = 0;;) {
        lf = static_cast<char const*>(std::memchr(in.data() + searched, '\n', in.size() - searched));
        if (lf != nullptr) break;
        searched = in.size();
        if (!in.more()) break;
    }
    std::size_t firstLineLength = lf ? static_cast<std::size_t>(lf - in.data()) : in.size();
    if (firstLineLength > 0 && in.data()[firstLineLength - 1] == '\r')
        throw "The csv input file `" + path.string() +
            "' seems to have DOS line termination. Please resolve this before using the file with the Morvane";

    // The column of each field: the first of its name; of two fields on one column the later holds it.
    std::vector<int> columnField;
    std::vector<bool> matched(fields.size(), false);
    std::string scratch;
    if (lf && firstLineLength > 0) {
        csv::CellSplitter cells(in.data(), lf);
        std::string_view raw;
        std::vector<std::string> names;
        while (cells.next(raw)) {
            csv::Cell cell = csv::decodeCell(raw, dialect, scratch);
            names.emplace_back(cell.null ? std::string(raw) : std::string(cell.text));
        }
        columnField.assign(names.size(), -1);
        for (std::size_t f = 0; f < fields.size(); ++f)
            for (std::size_t j = 0; j < names.size(); ++j) {
                if (!sameNameIgnoringCase(fields[f]->getName(), names[j])) continue;
                columnField[j] = static_cast<int>(f);
                matched[f] = true;
                break;
            }
    }
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (!matched[f]) throw "The field '" + fields[f]->getName() + "' is missing in table '" + path.string() + "'";
    in.consume(firstLineLength + 1);
    // Cells past the last column that holds a field change nothing.
    std::size_t usedColumns = 0;
    for (std::size_t j = 0; j < columnField.size(); ++j)
        if (columnField[j] >= 0) usedColumns = j + 1;

    UnreadableCells personColumn(fields[0], path);
    DateColumn startColumn(fields[1], path);
    DateColumn endColumn(fields[hasEnd ? 2 : 1], path);
    std::uint64_t line = 2;  // of the record, as the table reader numbers them
    for (;;) {
        char const* begin = in.data();
        char const* limit = begin + in.size();
        auto const* end = static_cast<char const*>(std::memchr(begin, '\n', in.size()));
        // A quote may hide a line feed: only then is the record's end searched quote by quote.
        bool const quoted = std::memchr(begin, '"', static_cast<std::size_t>((end ? end : limit) - begin)) != nullptr;
        if (quoted) {
            end = csv::findRecordEnd(begin, limit, dialect);
            if (end == limit) end = nullptr;
        }
        // A record runs on past the window: read more, or it is the last one of the file.
        if (end == nullptr && in.more()) continue;
        bool last = end == nullptr;
        if (last) end = begin + in.size();

        if (static_cast<std::size_t>(end - begin) >= fields.size()) {  // the table reader skips shorter ones
            ++rowsRead;
            bool havePerson = false, haveStart = false, haveEnd = false;
            long long person = 0, startSeconds = 0, endSeconds = 0;
            csv::CellSplitter cells(begin, end);
            std::string_view raw;
            for (std::size_t c = 0; c < usedColumns && cells.next(raw); ++c) {
                int f = columnField[c];
                if (f < 0) continue;
                csv::Cell cell = csv::decodeCell(raw, dialect, scratch);
                if (f == 0) {
                    havePerson = !cell.null && !cell.text.empty() && Morvane::parseLeadingInteger(cell.text, person);
                    if (!havePerson && !cell.null && !cell.text.empty())
                        personColumn.note(cell.text, line, "an integer");
                } else if (f == 1) {
                    haveStart = startColumn.seconds(cell, line, startSeconds);
                } else {
                    haveEnd = endColumn.seconds(cell, line, endSeconds);
                }
            }
            if (havePerson && haveStart) fold.add(person, startSeconds, haveEnd ? endSeconds : startSeconds);
        }
        if (last) break;
        line += 1 + (quoted ? csv::countLineFeeds(begin, end) : 0);
        in.consume(static_cast<std::size_t>(end - begin) + 1);
    }
    personColumn.logTotal();
    startColumn.unreadable().logTotal();
    if (hasEnd) endColumn.unreadable().logTotal();
}

// Folds one clinical table's file, when the table is described and its file is there.
void foldTable(ClinicalTable const& clinical, std::string const& directory, Fold& fold,
               AbstractDatabase const& database) {
    AbstractTable const* table = derivedcsv::findTableByName(database, clinical.table);
    if (table == nullptr) return;
    auto path = derivedcsv::tableFile(directory, clinical.table);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return;
    AbstractField const* person = fieldNamed(table, "person_id");
    AbstractField const* start = fieldNamed(table, clinical.startDateColumn);
    AbstractField const* end = fieldNamed(table, clinical.endDateColumn);
    if (person == nullptr || start == nullptr) {
        etllog::log(spdlog::level::warn, "observation_period: {} missing person_id/{} column — skipping table",
                    clinical.table, clinical.startDateColumn);
        return;
    }
    std::vector<AbstractField const*> fields = {person, start};
    if (end != nullptr && end != start) fields.push_back(end);
    long long rowsRead = 0;
    try {
        if (readsDirectly(fields))
            foldDirectly(path, fields, fold, rowsRead);
        else
            foldThroughTable(path, fields, person, start, end, fold, rowsRead, clinical.table);
    } catch (std::string const& text) {
        etllog::log(spdlog::level::warn, "observation_period: error reading {}: {}", clinical.table, text);
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::warn, "observation_period: error reading {}: {}", clinical.table, e.what());
    }
    etllog::log(spdlog::level::trace, "observation_period: folded {} rows from {}", rowsRead, clinical.table);
}

}  // namespace

ObservationPeriodBuilder::ObservationPeriodBuilder(AbstractDatabase const& database_, std::string const& logDir_)
    : database(database_), logDir(logDir_) {}

long ObservationPeriodBuilder::build() {
    return derivedcsv::guarded("observation_period", [this] { return run(); });
}

long ObservationPeriodBuilder::run() {
    derivedcsv::DerivedTable const periods{"observation_period", "observation periods", logDir};
    AbstractTable const* target = periods.find(database);
    if (target == nullptr) return -1;
    std::string const& directory = database.getConnectionString();
    // Each clinical file is folded on its own, at the same time when several threads are allowed;
    // the spans and the lines logged are taken in the tables' order, so nothing depends on which
    // file ends first.
    std::vector<Fold> folds(CLINICAL_TABLES.size());
    std::vector<derivedsteps::Step> reads;
    for (std::size_t i = 0; i < CLINICAL_TABLES.size(); ++i)
        reads.push_back({CLINICAL_TABLES[i].table, [&, i] {
                             foldTable(CLINICAL_TABLES[i], directory, folds[i], database);
                             return true;
                         }});
    derivedsteps::run(reads, threads);
    Fold fold;
    for (Fold const& one : folds) fold.merge(one);
    if (fold.empty()) return periods.nothing("No clinical events found — skipping observation period creation");

    auto outPath = derivedcsv::tableFile(directory, "observation_period");
    std::vector<AbstractField const*> fields(target->getAbstractFields().begin(), target->getAbstractFields().end());
    HeaderDefinition header;
    for (AbstractField const* f : fields) header.addHeader(f);
    derivedcsv::RowWriteWarning response("observation_period");
    long written = 0;
    derivedcsv::rewriteTable(outPath, fields, response, [&](CSVTable& writer) {
        auto const& map = header.getHeaders();
        for (auto const& [personId, span] : fold.byPerson()) {
            long long id = ++written;
            long long endSeconds = span.end > span.start ? span.end : span.start + kThirtyDays;
            Value** values = new Value*[fields.size()];
            bool* owned = new bool[fields.size()];
            for (std::size_t i = 0; i < fields.size(); ++i) {
                values[i] = &Row::nullValue;
                owned[i] = false;
            }
            for (AbstractField const* field : header.getOrderedHeaders()) {
                std::string const& name = field->getName();
                Value* v = nullptr;
                if (name == "observation_period_id")
                    v = new Value(id);
                else if (name == "person_id")
                    v = new Value(personId);
                else if (name == "observation_period_start_date")
                    v = new Value(Morvane::dateFromSeconds(span.start));
                else if (name == "observation_period_end_date")
                    v = new Value(Morvane::dateFromSeconds(endSeconds));
                else if (name == "period_type_concept_id")
                    v = new Value(32817LL);
                if (v == nullptr) continue;
                auto slot = static_cast<std::size_t>(map.at(field));
                if (owned[slot]) delete values[slot];
                values[slot] = v;
                owned[slot] = true;
            }
            writer.insertRow(&response, new Row(map, values, owned, true, true, Value::valueMemoryPool), nullptr,
                             Value::valueMemoryPool, true);
        }
    });
    return periods.finish(written);
}
