// CSV reading and writing, and the vocabulary index build.
//
// Reading: a generated file of 10^6 rows and 10 columns, read (1) by a plain memchr line count over
// the mapped file, the physical baseline, (2) by the record and cell splitter alone, (3) by
// CSVTable::getRow, which also converts every cell into a Value, and (4) the way a reader hands
// rows to the workers: each row made by getRow and copied into a row slab, or made in the slab in
// place (getRowInto), over the file above and over the same rows without any quote. Writing: CSVTable::insertRow of
// the same rows from 1, 2, 4 and 8 threads into one table, and (BM_CSVWriterThreads) rows built and
// handed over the way the transform's workers do, into a file held to the CDM's drug_exposure columns
// (NOT NULL and the values each column's type holds) as a CDM target's file is. Vocabulary: building the four indexes over a generated CONCEPT.csv of 5x10^6
// lines (and a relationship file of 5x10^6 lines).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>

#include "db/database.h"
#include "db/row_slab.h"
#include "drivers/csv_splitter.h"
#include "drivers/csv_table.h"
#include "drivers/csv_driver.h"
#include "cdm/cdm_tables.h"
#include "drivers/csv_vocabulary.h"
#include "util/date.h"
#include "util/mapped_file.h"

namespace fs = std::filesystem;

namespace {

class BenchField : public AbstractField {
public:
    BenchField(std::string name, ValueType type, AbstractTable* table) : AbstractField(std::move(name), type, table) {}
};

class BenchTable : public AbstractTable {
public:
    BenchTable() : AbstractTable("bench") {
        const ValueType types[] = {ValueType::Integer, ValueType::Integer, ValueType::String, ValueType::Date,
                                   ValueType::Float,   ValueType::String,  ValueType::Integer, ValueType::String,
                                   ValueType::Date,    ValueType::String};
        for (int i = 0; i < 10; ++i) {
            std::string name = "c";
            name += std::to_string(i);
            abstractFields_.push_back(new BenchField(name, types[i], this));
        }
    }
    std::vector<AbstractField const*> fields() const { return {abstractFields_.begin(), abstractFields_.end()}; }
};

fs::path benchDir() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("morvane-csv-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("morvane-csv-bench-" + std::to_string(::getpid()))); });
        return d;
    }();
    return dir;
}

constexpr int kRows = 1000000;

// 10^6 rows of 10 columns: integers, short quoted and unquoted texts, dates, a float; with
// `quotes` false the same rows without any double quote (as most extracts' lines are).
fs::path writeRows(char const* name, bool quotes) {
    fs::path p = benchDir() / name;
    std::ofstream out(p);
    out << "c0,c1,c2,c3,c4,c5,c6,c7,c8,c9\n";
    std::mt19937 rng(42);
    char const* q = quotes ? "\"" : "";
    for (int i = 0; i < kRows; ++i) {
        out << i << ',' << rng() % 100000 << ',' << q << "name " << i % 977 << q << ",2020-0" << 1 + i % 9 << "-1"
            << i % 10 << ',' << (rng() % 10000) / 100.0 << ",M," << i % 7 << ','
            << (quotes ? "\"a \"\"quoted\"\" text\"" : "a plain text") << ",1999-12-31 23:59:59,plain text " << i % 13
            << '\n';
    }
    return p;
}

fs::path sourceFile() {
    static fs::path path = writeRows("source.csv", true);
    return path;
}

fs::path quoteFreeFile() {
    static fs::path path = writeRows("quote-free.csv", false);
    return path;
}

void BM_LineCountBaseline(benchmark::State& state) {
    Morvane::MappedFile file(sourceFile());
    std::size_t lines = 0;
    for (auto _ : state) {
        lines = Morvane::csv::countLineFeeds(file.data(), file.data() + file.size());
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(lines) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LineCountBaseline)->Unit(benchmark::kMillisecond);

void BM_SplitAndDecode(benchmark::State& state) {
    Morvane::MappedFile file(sourceFile());
    auto dialect = static_cast<Morvane::csv::Dialect>(state.range(0));
    std::size_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        std::size_t textBytes = 0;
        std::string scratch;
        char const* p = file.data();
        char const* end = p + file.size();
        p = static_cast<char const*>(std::memchr(p, '\n', file.size())) + 1;
        while (p < end) {
            char const* e = Morvane::csv::findRecordEnd(p, end, dialect);
            Morvane::csv::CellSplitter cells(p, e);
            std::string_view raw;
            while (cells.next(raw)) textBytes += Morvane::csv::decodeCell(raw, dialect, scratch).text.size();
            ++rows;
            p = e + 1;
        }
        benchmark::DoNotOptimize(textBytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SplitAndDecode)->Arg(0)->Arg(1)->ArgNames({"written"})->Unit(benchmark::kMillisecond);

void BM_CSVTableGetRow(benchmark::State& state) {
    BenchTable table;
    auto fields = table.fields();
    std::size_t rows = 0;
    for (auto _ : state) {
        CSVTable csv(sourceFile(), fields, false);
        rows = 0;
        try {
            for (;;) {
                delete csv.getRow();
                ++rows;
            }
        } catch (NoMoreRowsException const&) {
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(sourceFile())));
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CSVTableGetRow)->Unit(benchmark::kMillisecond);

// Arg 0: getRow, then the row's copy in a slab piece (its long strings taken over) and the row
// deleted; arg 1: the row made in a slab piece by getRowInto. Pieces are released 64 at a time,
// as a worker would end them.
void BM_CSVTableRowsIntoSlab(benchmark::State& state) {
    BenchTable table;
    auto fields = table.fields();
    bool const inPlace = state.range(0) == 1;
    fs::path const file = state.range(1) == 1 ? quoteFreeFile() : sourceFile();
    std::size_t rows = 0;
    std::vector<rowslab::Piece> pieces;
    auto releaseAll = [&] {
        for (auto const& piece : pieces) rowslab::release(piece);
        pieces.clear();
    };
    for (auto _ : state) {
        CSVTable csv(file, fields, false, Morvane::csv::Dialect::Source, CSVTable::Lines::NotCounted);
        rows = 0;
        try {
            for (;;) {
                if (inPlace) {
                    rowslab::Room room = rowslab::cut(csv.rowRoomColumns(), 32);
                    Row* row;
                    try {
                        row = csv.getRowInto(room.row);
                    } catch (...) {
                        rowslab::abandon(room);
                        throw;
                    }
                    pieces.push_back({room.extra, row, room.slab});
                } else {
                    std::unique_ptr<Row> row(csv.getRow());
                    pieces.push_back(rowslab::copy(*row, true, 32));
                }
                if (pieces.size() == 64) releaseAll();
                ++rows;
            }
        } catch (NoMoreRowsException const&) {
        }
        releaseAll();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CSVTableRowsIntoSlab)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"in_place", "quote_free"})
    ->Unit(benchmark::kMillisecond);

class NullResponse : public InsertResponse {
public:
    void insertRowSucceeded(Row const&) const override {}
    void insertRowFailed(Row const&, std::string const&) const override {}
    void insertRowDone(void const*) const override {}
};

// Writes the rows of the source file (read once into memory), from 1 to 8 threads.
void BM_CSVTableInsertRow(benchmark::State& state) {
    BenchTable table;
    auto fields = table.fields();
    // 2x10^5 rows read once. They point to the header of the table that read them, so that table
    // (and its fields) stay for the whole run.
    static std::vector<std::unique_ptr<Row>> rows = [] {
        static BenchTable keep;
        static CSVTable csv(sourceFile(), keep.fields(), false);
        std::vector<std::unique_ptr<Row>> all;
        try {
            for (int i = 0; i < 200000; ++i) all.emplace_back(csv.getRow());
        } catch (NoMoreRowsException const&) {
        }
        return all;
    }();
    NullResponse response;
    int threads = static_cast<int>(state.range(0));
    std::uint64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(benchDir() / "out.csv");
        state.ResumeTiming();
        auto const& header = rows.front()->getHeaders();
        std::vector<AbstractField const*> outFields;
        for (auto const& [field, index] : header) outFields.push_back(field);
        CSVTable out(benchDir() / "out.csv", outFields, false);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (std::size_t i = static_cast<std::size_t>(t); i < rows.size(); i += static_cast<std::size_t>(threads))
                    out.insertRow(&response, rows[i].get(), nullptr, Value::valueMemoryPool, false);
            });
        }
        for (auto& w : workers) w.join();
        out.finishWriting();
        written = out.rowCount();
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(written) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CSVTableInsertRow)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgNames({"threads"})->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer as the transform drives it: every thread builds its rows over its own value buffers,
// reused from row to row, and hands them over without ownership (the writer keeps what it needs);
// the response looks at every *_concept_id and the person id of a written row, as the CDM table's
// does. MORVANE_BENCH_WRITER_ROWS rows (default 10^6) in a drug_exposure-shaped table, shared out
// over 1, 2, 4 and 8 threads into one file, with the order of the calls kept (one block for all
// threads, as for a table with a Normalize key) or not (a block per thread, the CDM tables' way
// with several workers).
class WriterBenchTable : public AbstractTable {
public:
    WriterBenchTable() : AbstractTable("drug_exposure") {
        struct Column {
            const char* name;
            ValueType type;
        };
        static const Column columns[] = {
            {"drug_exposure_id", ValueType::Integer},         {"person_id", ValueType::Integer},
            {"drug_concept_id", ValueType::Integer},          {"drug_exposure_start_date", ValueType::Date},
            {"drug_exposure_end_date", ValueType::Date},      {"drug_type_concept_id", ValueType::Integer},
            {"stop_reason", ValueType::String},               {"quantity", ValueType::Float},
            {"days_supply", ValueType::Integer},              {"sig", ValueType::String},
            {"route_concept_id", ValueType::Integer},         {"visit_occurrence_id", ValueType::Integer},
            {"drug_source_value", ValueType::String},         {"drug_source_concept_id", ValueType::Integer},
            {"route_source_value", ValueType::String},        {"dose_unit_source_value", ValueType::String},
        };
        for (auto const& c : columns) abstractFields_.push_back(new BenchField(c.name, c.type, this));
    }
    std::vector<AbstractField const*> fields() const { return {abstractFields_.begin(), abstractFields_.end()}; }
};

class ReadingResponse : public InsertResponse {
public:
    void insertRowSucceeded(Row const& row) const override {
        std::int64_t seen = 0;
        for (auto const& [field, column] : row.getHeaders()) {
            std::string const& name = field->getName();
            if (name.size() < 11 || name.compare(name.size() - 11, 11, "_concept_id") != 0) continue;
            Value const* v = row.getValue(column);
            if (v != nullptr && v->getType() == ValueType::Integer && v->as_int() == 0) ++seen;
        }
        benchmark::DoNotOptimize(seen);
    }
    void insertRowFailed(Row const&, std::string const&) const override { failed.fetch_add(1); }
    void insertRowDone(void const*) const override {}
    mutable std::atomic<long> failed{0};
};

void BM_CSVWriterThreads(benchmark::State& state) {
    static WriterBenchTable table;
    auto const fields = table.fields();
    HeaderDefinition header;
    for (AbstractField const* f : fields) header.addHeader(f);
    HeaderMap const& headers = header.getHeaders();
    const char* text = std::getenv("MORVANE_BENCH_WRITER_ROWS");
    long const total = text != nullptr ? std::atol(text) : 1000000L;
    int const threads = static_cast<int>(state.range(0));
    bool const callOrder = state.range(1) != 0;
    ReadingResponse response;
    // Held to drug_exposure's columns, as a CDM target's file is.
    static auto const rules = CSVDriver::columnRules(CDMTables::getInstance(CDM_V5_4).getTable("drug_exposure"));
    std::uint64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(benchDir() / "writer.csv");
        state.ResumeTiming();
        CSVTable out(benchDir() / "writer.csv", fields, false);
        out.setColumnRules(rules);
        out.keepCallOrder(callOrder);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                std::size_t const n = headers.size();
                std::vector<Value> cells(n);
                std::vector<Value*> values(n);
                std::unique_ptr<bool[]> owned(new bool[n]());
                std::vector<int> columnOf(fields.size());
                for (std::size_t i = 0; i < fields.size(); ++i) columnOf[i] = headers.at(fields[i]);
                auto at = [&](std::size_t field) -> Value& { return cells[static_cast<std::size_t>(columnOf[field])]; };
                for (long i = t; i < total; i += threads) {
                    at(0) = static_cast<long long>(i + 1);
                    at(1) = static_cast<long long>(i / 25 + 1);
                    at(2) = static_cast<long long>(i % 9 == 0 ? 0 : 19000000 + i % 1200);
                    Morvane::Date start = Morvane::dateFromSeconds(946684800 + (i % 7000) * 86400L);
                    at(3) = start;
                    Morvane::Date end = Morvane::dateFromSeconds(946684800 + (i % 7000 + 30) * 86400L);
                    at(4) = end;
                    at(5) = 38000177LL;
                    at(6) = nullptr;
                    at(7) = static_cast<double>(i % 90) + 0.5;
                    at(8) = static_cast<long long>(30);
                    at(9) = i % 5 == 0 ? "take one tablet by mouth twice a day with food" : "daily";
                    at(10) = 4132161LL;
                    at(11) = static_cast<long long>(i / 3 + 1);
                    at(12) = "NDC" + std::to_string(100000 + i % 1200);
                    at(13) = static_cast<long long>(45000000 + i % 1200);
                    at(14) = "oral";
                    at(15) = nullptr;
                    for (std::size_t c = 0; c < n; ++c) values[c] = &cells[c];
                    Row row(headers, values.data(), owned.get(), false, false, Value::valueMemoryPool);
                    out.insertRow(&response, &row, nullptr, Value::valueMemoryPool, false);
                }
            });
        }
        for (auto& w : workers) w.join();
        out.finishWriting();
        written = out.rowCount();
    }
    if (written != static_cast<std::uint64_t>(total) || response.failed.load() != 0)
        state.SkipWithError("not every row was written");
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(written) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CSVWriterThreads)
    ->ArgsProduct({{1, 2, 4, 8}, {1, 0}})
    ->ArgNames({"threads", "call_order"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CONCEPT.csv of 5x10^6 lines and CONCEPT_RELATIONSHIP.csv of 5x10^6 lines.
fs::path vocabularyDir() {
    static fs::path dir = [] {
        fs::path d = benchDir() / "vocabulary";
        fs::create_directories(d);
        std::ofstream conceptOut(d / "CONCEPT.csv");
        conceptOut << "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\t"
                   "concept_code\tvalid_start_date\tvalid_end_date\tinvalid_reason\n";
        const char* vocabularies[] = {"SNOMED", "ICD10CM", "LOINC", "RxNorm", "NDC"};
        for (int i = 1; i <= 5000000; ++i)
            conceptOut << i << "\tConcept number " << i << "\tCondition\t" << vocabularies[i % 5] << "\tClinical Finding\t"
                    << (i % 3 == 0 ? "S" : "") << '\t' << 'C' << i << "\t19700101\t20991231\t\n";
        std::ofstream rel(d / "CONCEPT_RELATIONSHIP.csv");
        rel << "concept_id_1\tconcept_id_2\trelationship_id\tvalid_start_date\tvalid_end_date\tinvalid_reason\n";
        for (int i = 1; i <= 5000000; ++i)
            rel << i << '\t' << (i / 3) * 3 + 3 << '\t' << (i % 4 == 0 ? "Is a" : "Maps to") << "\t19700101\t20991231\t\n";
        return d;
    }();
    return dir;
}

void BM_VocabularyIndexBuild(benchmark::State& state) {
    fs::path dir = vocabularyDir();
    double indexMb = 0, rssMb = 0;
    for (auto _ : state) {
        long before = residentKb();
        CSVVocabulary vocabulary(dir);
        long after = residentKb();
        auto sizes = vocabulary.indexSizes();
        indexMb = static_cast<double>((sizes[0] + sizes[1] + sizes[2] + sizes[3]) * 16) / (1024.0 * 1024.0);
        rssMb = static_cast<double>(after - before) / 1024.0;
        benchmark::DoNotOptimize(vocabulary.isLoaded());
    }
    state.counters["index_MB"] = indexMb;
    state.counters["rss_growth_MB"] = rssMb;
    state.counters["lines"] = 5e6;
}
BENCHMARK(BM_VocabularyIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VocabularyLookup(benchmark::State& state) {
    static CSVVocabulary vocabulary(vocabularyDir());
    const char* vocabularies[] = {"SNOMED", "ICD10CM", "LOINC", "RxNorm", "NDC"};
    std::mt19937 rng(7);
    std::vector<std::pair<std::string, std::string>> keys;
    for (int i = 0; i < 4096; ++i) {
        int id = 1 + static_cast<int>(rng() % 5000000);
        std::string code = "C";
        code += std::to_string(id);
        keys.emplace_back(vocabularies[id % 5], code);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        auto const& k = keys[i++ % keys.size()];
        try {
            benchmark::DoNotOptimize(vocabulary.getStandardConcept(k.first, k.second));
        } catch (NoConceptData const&) {
        }
    }
}
BENCHMARK(BM_VocabularyLookup);

}  // namespace
