// CSV reading and writing, and the vocabulary index build.
//
// Reading: a generated file of 10^6 rows and 10 columns, read (1) by a plain memchr line count over
// the mapped file, the physical baseline, (2) by the record and cell splitter alone, and (3) by
// CSVTable::getRow, which also converts every cell into a Value. Writing: CSVTable::insertRow of
// the same rows from 1, 2, 4 and 8 threads into one table. Vocabulary: building the four indexes over a generated CONCEPT.csv of 5x10^6
// lines (and a relationship file of 5x10^6 lines).
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>

#include "db/database.h"
#include "drivers/csv_splitter.h"
#include "drivers/csv_table.h"
#include "drivers/csv_vocabulary.h"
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

// 10^6 rows of 10 columns: integers, short quoted and unquoted texts, dates, a float.
fs::path sourceFile() {
    static fs::path path = [] {
        fs::path p = benchDir() / "source.csv";
        std::ofstream out(p);
        out << "c0,c1,c2,c3,c4,c5,c6,c7,c8,c9\n";
        std::mt19937 rng(42);
        for (int i = 0; i < kRows; ++i) {
            out << i << ',' << rng() % 100000 << ",\"name " << i % 977 << "\",2020-0" << 1 + i % 9 << "-1"
                << i % 10 << ',' << (rng() % 10000) / 100.0 << ",M," << i % 7 << ",\"a \"\"quoted\"\" text\","
                << "1999-12-31 23:59:59,plain text " << i % 13 << '\n';
        }
        return p;
    }();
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
