// The whole transformation of a generated CSV source into a CSV CDM table, run through the morvane
// binary with 1, 2, 4 and 8 worker threads, beside its two baselines measured in the same run:
// reading the source (a CSVTable::getRow loop) and writing rows of the same width (the CSV writer).
//
// The source has 15 columns; the mapping document has 10 plain arrows and 5 fields with logic
// (year and month of a date, an integer as text, a concept id chosen by value, and a date moved by
// 30 days). The rows count is MORVANE_BENCH_ROWS (default 10^6).
//
// Two more tables, each in a run of its own with 1 and 4 worker threads (Normalize also with 2 and
// 8), measure the table rules that change how many rows a source row gives:
//   - LoopOver: a quarter as many source rows, each holding two lists of 4 elements that Split
//     makes arrays of and one LoopOver group pairs, so that every source row fans out to 4 rows
//     (new mode, which LoopOver needs);
//   - Normalize: as many source rows, whose provider ids are drawn from a quarter as many, the
//     repeated rows identical to the first of their id and dropped by Normalize on the id; the
//     rows are written one at a time in source order, whatever the workers.
// Both report "rows/s" (source rows) and "written/s" (CDM rows written); the written count is
// checked against the generated data.
//
// One more measures a field logic of 2,000 to 200,000 statements over one variable, of 2,000 to
// 40,000 statements that each introduce a new variable, and of 10,000 to 40,000 statements in a
// table that also joins a second source (BM_ParseLogicLines): parsing, building and tearing down
// the rules should grow with their number, not its square.
//
//   transform_bench                        the benchmarks
//   transform_bench --generate DIR ROWS    writes DIR/etl.conf, its mapping document and source, and
//                                          exits (bench/transform-memory uses it)
//   transform_bench --generate-logic DIR LINES [new-vars] [join]
//                                          writes the BM_ParseLogicLines case to DIR and exits
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "drivers/csv_table.h"
#include "support/mapping_builder.h"

namespace fs = std::filesystem;

namespace {

using morvane_test::MappingBuilder;

struct Column {
    const char* name;
    const char* type;
    ValueType valueType;
};

const Column kColumns[] = {
    {"id", "INT", ValueType::Integer},          {"person", "INT", ValueType::Integer},
    {"code", "VARCHAR", ValueType::String},     {"start", "DATE", ValueType::Date},
    {"end", "DATE", ValueType::Date},           {"qty", "INT", ValueType::Integer},
    {"price", "FLOAT", ValueType::Float},       {"unit", "VARCHAR", ValueType::String},
    {"status", "VARCHAR", ValueType::String},   {"provider", "INT", ValueType::Integer},
    {"site", "INT", ValueType::Integer},        {"note", "VARCHAR", ValueType::String},
    {"category", "VARCHAR", ValueType::String}, {"flag", "VARCHAR", ValueType::String},
    {"amount", "FLOAT", ValueType::Float},
};

long rowCount() {
    const char* text = std::getenv("MORVANE_BENCH_ROWS");
    return text != nullptr ? std::atol(text) : 1000000L;
}

void writeSource(const fs::path& path, long rows) {
    std::ofstream out(path);
    for (std::size_t i = 0; i < std::size(kColumns); ++i) out << (i ? "," : "") << kColumns[i].name;
    out << '\n';
    std::mt19937 rng(7);
    static const char* units[] = {"mg", "ml", "tablet", "unit"};
    static const char* statuses[] = {"done", "planned", "stopped"};
    static const char* categories[] = {"lab", "drug", "visit", "note"};
    for (long i = 0; i < rows; ++i) {
        const unsigned r = rng();
        const int month = 1 + static_cast<int>(r % 12), day = 1 + static_cast<int>((r >> 4) % 28);
        out << i << ',' << (r % 50000) << ",C" << (r % 9973) << ',' << 2000 + static_cast<int>((r >> 8) % 24) << '-'
            << (month < 10 ? "0" : "") << month << '-' << (day < 10 ? "0" : "") << day << ",2024-12-31,"
            << (r >> 12) % 30 << ',' << (r % 100000) / 100.0 << ',' << units[r % 4] << ',' << statuses[(r >> 3) % 3]
            << ',' << (r >> 5) % 2000 << ',' << (r >> 7) % 300 << ",\"note " << (r % 977) << "\","
            << categories[(r >> 9) % 4] << ',' << ((r >> 2) % 2 ? "Y" : "N") << ',' << (r % 7919) / 10.0 << '\n';
    }
}

MappingBuilder mapping() {
    MappingBuilder m;
    std::vector<MappingBuilder::Field> source;
    for (const Column& c : kColumns) source.push_back({c.name, c.type});
    m.source("events.csv", source);
    m.cdm("event", {{"event_id", "INTEGER", false},
                    {"person_id", "INTEGER", false},
                    {"source_code", "VARCHAR"},
                    {"start_date", "DATE", false},
                    {"end_date", "DATE"},
                    {"price", "FLOAT"},
                    {"unit_source_value", "VARCHAR"},
                    {"status_source_value", "VARCHAR"},
                    {"provider_id", "INTEGER"},
                    {"care_site_id", "INTEGER"},
                    {"start_year", "INTEGER"},
                    {"start_month", "INTEGER"},
                    {"quantity_text", "VARCHAR"},
                    {"category_concept_id", "INTEGER", false, R"(Selector(:category, "=", "lab", 3000, 4000))"},
                    {"due_date", "DATE"}});
    m.tableMap("events.csv", "event");
    const char* plain[][2] = {{"id", "event_id"},         {"person", "person_id"},
                              {"code", "source_code"},    {"start", "start_date"},
                              {"end", "end_date"},        {"price", "price"},
                              {"unit", "unit_source_value"}, {"status", "status_source_value"},
                              {"provider", "provider_id"}, {"site", "care_site_id"}};
    for (const auto& [from, to] : plain) m.fieldMap("events.csv", from, "event", to);
    m.fieldMap("events.csv", "start", "event", "start_year", "YearFromDate()");
    m.fieldMap("events.csv", "start", "event", "start_month", "MonthFromDate()");
    m.fieldMap("events.csv", "qty", "event", "quantity_text", "AsString()");
    m.fieldMap("events.csv", "category", "event", "category_concept_id");
    m.fieldMap("events.csv", "start", "event", "due_date", ":start + 2592000");
    return m;
}

void writeConfiguration(const fs::path& dir, int workers, bool newMode = false) {
    std::ofstream out(dir / "etl.conf");
    out << "source database { driver: csv connection string: \"source/\" }\n"
           "cdm database { driver: csv connection string: \"out/\" }\n"
           "logging { log level: INFO log directory: logs/ }\n"
           "rabbit configuration { hat file: mapping.json.gz }\n"
           "tool configuration { worker threads: "
        << workers << (newMode ? " new mode: true" : "") << " }\n";
}

void generate(const fs::path& dir, long rows) {
    fs::create_directories(dir / "source");
    fs::create_directories(dir / "out");
    writeSource(dir / "source/events.csv", rows);
    mapping().write(dir / "mapping.json.gz");
    writeConfiguration(dir, 1);
}

fs::path benchDir() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("morvane-transform-bench-" + std::to_string(::getpid()));
        generate(d, rowCount());
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("morvane-transform-bench-" + std::to_string(::getpid())), ec);
        });
        return d;
    }();
    return dir;
}

// --- the LoopOver and Normalize tables ------------------------------------------------------------

constexpr int kLoopElements = 4;

// A folder of its own for one of the extra tables, removed at exit. `make` writes the source and
// the mapping document into it and returns the number of CDM rows the run must write.
struct TableCase {
    fs::path dir;
    long sourceRows = 0;
    long writtenRows = 0;
    const char* cdmTable = "";
    bool newMode = false;
};

fs::path caseFolder(const std::string& name) {
    fs::path d = fs::temp_directory_path() / ("morvane-transform-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(d / "source");
    fs::create_directories(d / "out");
    return d;
}

void removeCaseFolders() {
    std::error_code ec;
    for (const char* name : {"loopover", "normalize"})
        fs::remove_all(
            fs::temp_directory_path() / ("morvane-transform-bench-" + std::to_string(::getpid()) + "-" + name), ec);
}

// Lab panels: every row lists 4 test codes and their 4 results, one measurement each.
const TableCase& loopOverCase() {
    static TableCase c = [] {
        TableCase t;
        t.dir = caseFolder("loopover");
        t.sourceRows = std::max(1L, rowCount() / kLoopElements);
        t.writtenRows = t.sourceRows * kLoopElements;
        t.cdmTable = "measurement";
        t.newMode = true;
        std::ofstream out(t.dir / "source/panels.csv");
        out << "id,person,day,tests,results\n";
        std::mt19937 rng(17);
        for (long i = 0; i < t.sourceRows; ++i) {
            const unsigned r = rng();
            const int month = 1 + static_cast<int>(r % 12), day = 1 + static_cast<int>((r >> 4) % 28);
            out << i << ',' << (r % 50000) << ',' << 2000 + static_cast<int>((r >> 8) % 24) << '-'
                << (month < 10 ? "0" : "") << month << '-' << (day < 10 ? "0" : "") << day << ',';
            for (int k = 0; k < kLoopElements; ++k) out << (k ? ";" : "") << 'T' << (r >> (k * 3)) % 997;
            out << ',';
            for (int k = 0; k < kLoopElements; ++k) out << (k ? ";" : "") << ((r >> (k * 5)) % 1000) / 10.0;
            out << '\n';
        }
        MappingBuilder m;
        m.source("panels.csv", {{"id", "INT"}, {"person", "INT"}, {"day", "DATE"}, {"tests", "VARCHAR"},
                                {"results", "VARCHAR"}});
        m.cdm("measurement",
              {{"measurement_id", "INTEGER", false},
               {"person_id", "INTEGER", false},
               {"measurement_date", "DATE", false},
               {"measurement_source_value", "VARCHAR"},
               {"value_source_value", "VARCHAR"}},
              "LoopOver([:measurement_source_value, :value_source_value])");
        m.tableMap("panels.csv", "measurement");
        m.fieldMap("panels.csv", "id", "measurement", "measurement_id");
        m.fieldMap("panels.csv", "person", "measurement", "person_id");
        m.fieldMap("panels.csv", "day", "measurement", "measurement_date");
        m.fieldMap("panels.csv", "tests", "measurement", "measurement_source_value", R"(Split(";"))");
        m.fieldMap("panels.csv", "results", "measurement", "value_source_value", R"(Split(";"))");
        m.write(t.dir / "mapping.json.gz");
        std::atexit(removeCaseFolders);
        return t;
    }();
    return c;
}

// Providers listed once per visit: ids drawn from a quarter as many, each repeat the same row.
const TableCase& normalizeCase() {
    static TableCase c = [] {
        TableCase t;
        t.dir = caseFolder("normalize");
        t.sourceRows = rowCount();
        t.cdmTable = "provider";
        const long ids = std::max(1L, rowCount() / 4);
        static const char* specialties[] = {"cardiology", "general practice", "oncology", "radiology", "surgery"};
        std::vector<char> seen(static_cast<std::size_t>(ids), 0);
        std::ofstream out(t.dir / "source/providers.csv");
        out << "provider,name,specialty,born\n";
        std::mt19937_64 rng(19);
        for (long i = 0; i < t.sourceRows; ++i) {
            const long id = static_cast<long>(rng() % static_cast<unsigned long>(ids));
            if (!seen[static_cast<std::size_t>(id)]) {
                seen[static_cast<std::size_t>(id)] = 1;
                ++t.writtenRows;
            }
            out << id << ",\"Dr " << id << "\"," << specialties[id % 5] << ',' << 1940 + id % 50 << '\n';
        }
        MappingBuilder m;
        m.source("providers.csv", {{"provider", "INT"}, {"name", "VARCHAR"}, {"specialty", "VARCHAR"}, {"born", "INT"}});
        m.cdm("provider",
              {{"provider_id", "INTEGER", false},
               {"provider_name", "VARCHAR"},
               {"specialty_source_value", "VARCHAR"},
               {"year_of_birth", "INTEGER"}},
              "Normalize([:provider_id])");
        m.tableMap("providers.csv", "provider");
        m.fieldMap("providers.csv", "provider", "provider", "provider_id");
        m.fieldMap("providers.csv", "name", "provider", "provider_name");
        m.fieldMap("providers.csv", "specialty", "provider", "specialty_source_value");
        m.fieldMap("providers.csv", "born", "provider", "year_of_birth");
        m.write(t.dir / "mapping.json.gz");
        std::atexit(removeCaseFolders);
        return t;
    }();
    return c;
}

class BenchField : public AbstractField {
public:
    BenchField(std::string name, ValueType type, AbstractTable* table) : AbstractField(std::move(name), type, table) {}
};

class SourceTable : public AbstractTable {
public:
    SourceTable() : AbstractTable("events.csv") {
        for (const Column& c : kColumns) abstractFields_.push_back(new BenchField(c.name, c.valueType, this));
    }
    std::vector<AbstractField const*> fields() const { return {abstractFields_.begin(), abstractFields_.end()}; }
};

class NullResponse : public InsertResponse {
public:
    void insertRowSucceeded(Row const&) const override {}
    void insertRowFailed(Row const&, std::string const&) const override {}
    void insertRowDone(void const*) const override {}
};

// Baseline 1: every source row read and converted, nothing else.
void BM_ReadSource(benchmark::State& state) {
    SourceTable table;
    long rows = 0;
    for (auto _ : state) {
        CSVTable csv(benchDir() / "source/events.csv", table.fields(), false);
        rows = 0;
        try {
            for (;;) {
                delete csv.getRow();
                ++rows;
            }
        } catch (NoMoreRowsException const&) {
        }
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(rows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadSource)->Unit(benchmark::kMillisecond)->Iterations(2);

// Baseline 2: as many rows of the same width written by the CSV writer from one thread. The rows
// are the first 10^5 source rows, written over and over.
void BM_WriteRows(benchmark::State& state) {
    static SourceTable table;
    static std::vector<std::unique_ptr<Row>> rows = [] {
        static CSVTable csv(benchDir() / "source/events.csv", table.fields(), false);
        std::vector<std::unique_ptr<Row>> all;
        try {
            for (int i = 0; i < 100000; ++i) all.emplace_back(csv.getRow());
        } catch (NoMoreRowsException const&) {
        }
        return all;
    }();
    NullResponse response;
    const long total = rowCount();
    long written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(benchDir() / "written.csv");
        state.ResumeTiming();
        CSVTable out(benchDir() / "written.csv", table.fields(), false);
        for (long i = 0; i < total; ++i)
            out.insertRow(&response, rows[static_cast<std::size_t>(i) % rows.size()].get(), nullptr,
                          Value::valueMemoryPool, false);
        out.finishWriting();
        written = static_cast<long>(out.rowCount());
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(written) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteRows)->Unit(benchmark::kMillisecond)->Iterations(2);

// One run of the binary in `dir`, from start-up to exit; false (and the benchmark skipped) when it
// failed.
bool runMorvane(benchmark::State& state, const fs::path& dir, int workers, bool newMode = false) {
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    fs::remove_all(dir / "logs");
    writeConfiguration(dir, workers, newMode);
    const std::string command = std::string(MORVANE_BINARY) + " '" + (dir / "etl.conf").string() + "' >'" +
                                (dir / "stdout.txt").string() + "' 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("morvane failed: see stdout.txt and logs/ in the bench folder");
        return false;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    return true;
}

// The whole run of the binary, from start-up to exit, with the given number of worker threads.
void BM_Transform(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    const fs::path dir = benchDir();
    for (auto _ : state) {
        if (!runMorvane(state, dir, workers)) return;
    }
    std::error_code ec;
    const auto bytes = fs::file_size(dir / "out/event", ec);
    if (ec || bytes == 0) state.SkipWithError("no CDM file was written");
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(rowCount()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Transform)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->ArgNames({"workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Rows of a CSV CDM file, less its header line.
long writtenRows(const fs::path& file) {
    std::ifstream in(file);
    long lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines > 0 ? lines - 1 : 0;
}

// A run of one of the extra tables with the given number of worker threads.
void transformTable(benchmark::State& state, const TableCase& c) {
    const int workers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!runMorvane(state, c.dir, workers, c.newMode)) return;
    }
    const long written = writtenRows(c.dir / "out" / c.cdmTable);
    if (written != c.writtenRows)
        state.SkipWithError(("wrote " + std::to_string(written) + " rows, not " + std::to_string(c.writtenRows)).c_str());
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(c.sourceRows) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["written/s"] =
        benchmark::Counter(static_cast<double>(written) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_TransformLoopOver(benchmark::State& state) { transformTable(state, loopOverCase()); }
BENCHMARK(BM_TransformLoopOver)
    ->Arg(1)->Arg(4)
    ->ArgNames({"workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_TransformNormalize(benchmark::State& state) { transformTable(state, normalizeCase()); }
BENCHMARK(BM_TransformNormalize)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->ArgNames({"workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// --- parsing a long field logic ------------------------------------------------------------------

// One CDM field whose logic has `lines` statements, each a rule of its own over the one variable;
// the source has a single row, so the run is start-up, parsing the logic, building and tearing
// down its rules. With `newVariables` each statement introduces a variable of its own, so the
// chain's field list grows by one per statement. With `join` the table also joins a second
// source, so join rules are registered while the chain's rules are built and torn down.
void writeLogicCase(const fs::path& d, long lines, bool newVariables, bool join = false) {
    fs::create_directories(d / "source");
    fs::create_directories(d / "out");
    std::ofstream(d / "source/items.csv") << "id,qty\n1,5\n";
    if (join) std::ofstream(d / "source/stock.csv") << "id,place\n1,north\n";
    std::string logic;
    if (newVariables) {
        // Each statement reads the previous one's variable and introduces the next one.
        logic += ":qty => Add(1) => :v1\n";
        for (long i = 1; i < lines; ++i)
            logic += ":v" + std::to_string(i) + " => Add(1) => :v" + std::to_string(i + 1) + "\n";
    } else {
        for (long i = 0; i < lines; ++i) logic += ":qty => Add(" + std::to_string(i % 7) + ") => :qty\n";
    }
    MappingBuilder m;
    m.source("items.csv", {{"id", "INT"}, {"qty", "INT"}});
    if (join) m.source("stock.csv", {{"id", "INT"}, {"place", "VARCHAR"}});
    if (join)
        m.cdm("item", {{"item_id", "INTEGER", false}, {"quantity", "INTEGER"}, {"place", "VARCHAR"}},
              "Join(@items.csv, @stock.csv, [:id], [:id])");
    else
        m.cdm("item", {{"item_id", "INTEGER", false}, {"quantity", "INTEGER"}});
    m.tableMap("items.csv", "item");
    m.fieldMap("items.csv", "id", "item", "item_id");
    m.fieldMap("items.csv", "qty", "item", "quantity", logic);
    if (join) {
        m.tableMap("stock.csv", "item");
        m.fieldMap("stock.csv", "place", "item", "place");
    }
    m.write(d / "mapping.json.gz");
    writeConfiguration(d, 1);
}

fs::path logicCase(long lines, bool newVariables, bool join) {
    fs::path d = caseFolder((newVariables ? "logic-vars-" : "logic-") + std::string(join ? "join-" : "") +
                            std::to_string(lines));
    writeLogicCase(d, lines, newVariables, join);
    return d;
}

// The whole run with one worker thread; its time should grow with the number of lines, not with
// their square (compare each run with the one of half as many lines).
void BM_ParseLogicLines(benchmark::State& state) {
    const fs::path dir = logicCase(state.range(0), state.range(1) != 0, state.range(2) != 0);
    for (auto _ : state) {
        if (!runMorvane(state, dir, 1)) break;
    }
    const long written = writtenRows(dir / "out/item");
    if (written != 1) state.SkipWithError(("wrote " + std::to_string(written) + " rows, not 1").c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseLogicLines)
    ->Args({2000, 0, 0})->Args({4000, 0, 0})->Args({100000, 0, 0})->Args({200000, 0, 0})
    ->Args({2000, 1, 0})->Args({4000, 1, 0})->Args({20000, 1, 0})->Args({40000, 1, 0})
    ->Args({10000, 0, 1})->Args({20000, 0, 1})->Args({40000, 0, 1})
    ->ArgNames({"lines", "new_vars", "join"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--generate") {
        generate(argv[2], std::atol(argv[3]));
        return 0;
    }
    if (argc >= 4 && argc <= 6 && std::string(argv[1]) == "--generate-logic") {
        bool newVariables = false, join = false;
        for (int i = 4; i < argc; ++i) {
            newVariables = newVariables || std::string(argv[i]) == "new-vars";
            join = join || std::string(argv[i]) == "join";
        }
        writeLogicCase(argv[2], std::atol(argv[3]), newVariables, join);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
