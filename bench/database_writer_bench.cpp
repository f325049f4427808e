// Rows per second written into PostgreSQL and MariaDB by the DatabaseTable writer with 1 and 4
// workers, against the server's own bulk path on the same rows as the physical baseline:
// COPY ... FROM STDIN through psql, and LOAD DATA LOCAL INFILE through mariadb. Then the writer on
// PostgreSQL, MariaDB and PostgreSQL through ODBC when the server refuses a share of the rows,
// against the same run with none refused.
//
// Needs MORVANE_TEST_PG, MORVANE_TEST_MARIADB and MORVANE_TEST_PG_ODBC (scripts/test-servers start
// DIR prints them);
// without them every benchmark is skipped. After the runs the ratios writer / bulk are printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <soci/soci.h>

#include "db/database.h"
#include "db/row.h"
#include "drivers/database_table.h"
#include "threads/session_pool.h"
#include "threads/thread_manager.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 100000;
constexpr const char* kTable = "bench_writer";

class BenchField : public AbstractField {
public:
    BenchField(std::string name, ValueType type, AbstractTable* table) : AbstractField(std::move(name), type, table) {}
};

class BenchTable : public AbstractTable {
public:
    BenchTable() : AbstractTable(kTable) {
        abstractFields_.push_back(new BenchField("id", ValueType::Integer, this));
        abstractFields_.push_back(new BenchField("name", ValueType::String, this));
        abstractFields_.push_back(new BenchField("born", ValueType::Date, this));
        abstractFields_.push_back(new BenchField("score", ValueType::Float, this));
        abstractFields_.push_back(new BenchField("note", ValueType::String, this));
    }
    std::vector<AbstractField const*> fields() const { return {abstractFields_.begin(), abstractFields_.end()}; }
};

class BenchDatabase : public AbstractDatabase {
public:
    BenchDatabase(std::string driver, std::string connection, int connections) {
        name_ = "cdm";
        driver_ = std::move(driver);
        connectionString_ = std::move(connection);
        configured_ = true;
        maxConnections_ = connections;
    }
};

class NullResponse : public InsertResponse {
public:
    void insertRowSucceeded(Row const&) const override {}
    void insertRowFailed(Row const&, std::string const&) const override { ++failed; }
    void insertRowDone(void const*) const override {}
    mutable std::atomic<long> failed{0};
};

struct Target {
    const char* label;
    const char* env;
    const char* driver;
};
const Target kPostgres{"PostgreSQL", "MORVANE_TEST_PG", "postgresql"};
const Target kMariaDb{"MariaDB", "MORVANE_TEST_MARIADB", "mysql"};
const Target kPsqlOdbc{"PsqlOdbc", "MORVANE_TEST_PG_ODBC", "psql-odbc"};

std::string connectionOf(const Target& t) {
    const char* v = std::getenv(t.env);
    return v == nullptr ? std::string() : std::string(v);
}

// key=value pairs of a libpq or SOCI-MySQL connection string.
std::map<std::string, std::string> keyValues(const std::string& connection) {
    std::map<std::string, std::string> out;
    std::istringstream in(connection);
    std::string word;
    while (in >> word) {
        std::size_t eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

std::string createStatement(const Target& t) {
    std::string dbl = t.driver == std::string("mysql") ? "double" : "double precision";
    std::string ts = t.driver == std::string("mysql") ? "datetime" : "timestamp";
    return std::string("create table ") + kTable + " (id bigint not null, name varchar(40), born " + ts + ", score " +
           dbl + ", note varchar(100))";
}

void resetTable(const Target& t) {
    auto s = openSociSession(sociBackendName(t.driver), connectionOf(t));
    *s << std::string("drop table if exists ") + kTable;
    *s << createStatement(t);
}

long long countRows(const Target& t) {
    auto s = openSociSession(sociBackendName(t.driver), connectionOf(t));
    long long n = 0;
    *s << std::string("select count(*) from ") + kTable, soci::into(n);
    return n;
}

std::string nameOf(int k) { return "person number " + std::to_string(k); }
std::string noteOf(int k) { return "a note with 'quotes' and a backslash \\ for row " + std::to_string(k); }
Morvane::Date bornOf(int k) { return Morvane::Date(1950 + k % 60, 1 + k % 12, 1 + k % 28, k % 24, k % 60, 0); }
double scoreOf(int k) { return k / 7.0; }

// The same rows as CSV for the bulk loaders.
fs::path csvFile() {
    static fs::path path = [] {
        fs::path p = fs::temp_directory_path() / ("morvane-writer-bench-" + std::to_string(::getpid()) + ".csv");
        std::ofstream out(p);
        for (int k = 0; k < kRows; ++k) {
            std::string note = noteOf(k);
            std::string quoted = "\"";
            for (char c : note) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            quoted += '"';
            char score[64];
            std::snprintf(score, sizeof score, "%.17g", scoreOf(k));
            out << k << ",\"" << nameOf(k) << "\"," << bornOf(k).getString() << "," << score << "," << quoted << "\n";
        }
        std::atexit([] { fs::remove(fs::temp_directory_path() / ("morvane-writer-bench-" + std::to_string(::getpid()) + ".csv")); });
        return p;
    }();
    return path;
}

// Runs a command with extra environment variables; true on exit status 0.
bool run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool bulkLoad(const Target& t) {
    auto kv = keyValues(connectionOf(t));
    std::string file = csvFile().string();
    if (t.driver == std::string("postgresql")) {
        std::string conninfo = "host=" + kv["host"] + " port=" + kv["port"] + " dbname=" + kv["dbname"] +
                               " user=" + kv["user"];
        return run({"psql", conninfo, "-v", "ON_ERROR_STOP=1", "-q", "-c",
                    std::string("\\copy ") + kTable + " from '" + file + "' with (format csv)"},
                   {{"PGPASSWORD", kv["password"]}});
    }
    return run({"mariadb", "--no-defaults", "--local-infile=1", "-h", kv["host"], "-P", kv["port"], "-u", kv["user"],
                kv["db"], "-e",
                std::string("LOAD DATA LOCAL INFILE '") + file + "' INTO TABLE " + kTable +
                    " FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY ''"},
               {{"MYSQL_PWD", kv["password"]}});
}

// What the writer sent: write statements and the rows they carried.
struct Sent {
    std::uint64_t statements = 0;
    std::uint64_t rows = 0;
};

// Writes the rows through a new DatabaseTable run by `workers` workers. Called with the timing
// paused; only the writing is timed.
Sent writeRows(benchmark::State& state, const Target& target, const std::string& connection, BenchDatabase& db,
               BenchTable& table, const std::vector<Row*>& rows, NullResponse& response, int workers) {
    ThreadManager manager(workers);
    auto session = openSociSession(sociBackendName(target.driver), connection);
    auto writer = std::make_unique<DatabaseTable>(*session, db, &table, table.fields(), manager);
    state.ResumeTiming();

    for (Row* row : rows) {
        while (writer->isQueueNearFull()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        writer->insertRow(&response, row, nullptr, Value::valueMemoryPool, true);
    }
    writer->finishWriting();

    state.PauseTiming();
    Sent const sent{writer->writeStatementCount(), writer->writeRowsSentCount()};
    writer.reset();
    return sent;
}

void BM_Writer(benchmark::State& state, Target target) {
    std::string connection = connectionOf(target);
    if (connection.empty()) {
        state.SkipWithError((std::string("set ") + target.env).c_str());
        return;
    }
    const int workers = static_cast<int>(state.range(0));
    BenchTable table;
    BenchDatabase db(target.driver, connection, workers);
    HeaderDefinition header;
    for (AbstractField const* f : table.fields()) header.addHeader(f);
    NullResponse response;
    for (auto _ : state) {
        state.PauseTiming();
        resetTable(target);
        std::vector<Row*> rows;
        rows.reserve(kRows);
        for (int k = 0; k < kRows; ++k) {
            Value** values = new Value*[5]{new Value(k), new Value(nameOf(k)), new Value(bornOf(k)),
                                           new Value(scoreOf(k)), new Value(noteOf(k))};
            rows.push_back(new Row(header.getHeaders(), values, Value::valueMemoryPool));
        }
        writeRows(state, target, connection, db, table, rows, response, workers);
        if (response.failed.load() != 0 || countRows(target) != kRows) state.SkipWithError("rows were not written");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ServerBulkLoad(benchmark::State& state, Target target) {
    if (connectionOf(target).empty()) {
        state.SkipWithError((std::string("set ") + target.env).c_str());
        return;
    }
    csvFile();
    for (auto _ : state) {
        state.PauseTiming();
        resetTable(target);
        state.ResumeTiming();
        if (!bulkLoad(target)) {
            state.SkipWithError("the bulk loader failed");
            return;
        }
        state.PauseTiming();
        if (countRows(target) != kRows) state.SkipWithError("the bulk loader lost rows");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The writer when the server refuses some rows (a NULL id in a NOT NULL column), against the same
// rows all accepted: refused rows per 10,000 as the first argument (0, 25 = 0.25%, 500 = 5%,
// 10000 = every row), workers as the second, and as the third where the refused rows sit: 0 spread
// evenly over every batch, 1 side by side in one run in the middle of every 10,000 rows. Every
// accepted row must be stored and every refused one reported. On PostgreSQL the server names the
// row a COPY refused; on MariaDB and through ODBC it does not.
constexpr int kRefusalRows = 40000;

void BM_WriterWithRefusedRows(benchmark::State& state, Target target) {
    std::string connection = connectionOf(target);
    if (connection.empty()) {
        state.SkipWithError((std::string("set ") + target.env).c_str());
        return;
    }
    const int refusedPer10000 = static_cast<int>(state.range(0));
    const int workers = static_cast<int>(state.range(1));
    const bool clustered = state.range(2) != 0;
    const int every = refusedPer10000 == 0 ? 0 : 10000 / refusedPer10000;
    auto refuse = [&](int k) {
        if (refusedPer10000 == 0) return false;
        if (clustered) {
            int const at = k % 10000;
            return at >= 5000 - refusedPer10000 / 2 && at < 5000 - refusedPer10000 / 2 + refusedPer10000;
        }
        // Offset by half a period, so that the refused rows sit inside the batches.
        return k % every == every / 2;
    };
    BenchTable table;
    BenchDatabase db(target.driver, connection, workers);
    HeaderDefinition header;
    for (AbstractField const* f : table.fields()) header.addHeader(f);
    Sent sent;
    for (auto _ : state) {
        state.PauseTiming();
        resetTable(target);
        NullResponse response;
        long refused = 0;
        std::vector<Row*> rows;
        rows.reserve(kRefusalRows);
        for (int k = 0; k < kRefusalRows; ++k) {
            bool const refused_ = refuse(k);
            refused += refused_;
            Value** values = new Value*[5]{refused_ ? new Value() : new Value(k), new Value(nameOf(k)),
                                           new Value(bornOf(k)), new Value(scoreOf(k)), new Value(noteOf(k))};
            rows.push_back(new Row(header.getHeaders(), values, Value::valueMemoryPool));
        }
        Sent const run = writeRows(state, target, connection, db, table, rows, response, workers);
        sent.statements += run.statements;
        sent.rows += run.rows;
        if (response.failed.load() != refused || countRows(target) != kRefusalRows - refused)
            state.SkipWithError("the refused rows were not exactly the ones left out");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRefusalRows);
    // Per run: the write statements sent and the rows they carried (a refused row's batch sends
    // rows again).
    state.counters["statements"] = static_cast<double>(sent.statements) / static_cast<double>(state.iterations());
    state.counters["rows_sent"] = static_cast<double>(sent.rows) / static_cast<double>(state.iterations());
}

#define REFUSAL_BENCHMARKS(name, target)                                                         \
    BENCHMARK_CAPTURE(BM_WriterWithRefusedRows, name, target)                                    \
        ->ArgsProduct({{0, 25, 500}, {1, 8}, {0}})                                               \
        ->Args({500, 1, 1})                                                                      \
        ->Args({500, 8, 1})                                                                      \
        ->ArgNames({"refused_per_10000", "workers", "clustered"})                                \
        ->Unit(benchmark::kMillisecond)                                                          \
        ->Iterations(3)                                                                          \
        ->UseRealTime();                                                                         \
    /* Every row refused: row by row at best, so one iteration. */                              \
    BENCHMARK_CAPTURE(BM_WriterWithRefusedRows, name, target)                                    \
        ->ArgsProduct({{10000}, {1, 8}, {0}})                                                    \
        ->ArgNames({"refused_per_10000", "workers", "clustered"})                                \
        ->Unit(benchmark::kMillisecond)                                                          \
        ->Iterations(1)                                                                          \
        ->UseRealTime()

REFUSAL_BENCHMARKS(PostgreSQL, kPostgres);
REFUSAL_BENCHMARKS(MariaDB, kMariaDb);
REFUSAL_BENCHMARKS(PsqlOdbc, kPsqlOdbc);

BENCHMARK_CAPTURE(BM_Writer, PostgreSQL, kPostgres)->Arg(1)->Arg(4)->ArgName("workers")->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_ServerBulkLoad, PostgreSQL, kPostgres)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Writer, MariaDB, kMariaDb)->Arg(1)->Arg(4)->ArgName("workers")->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_ServerBulkLoad, MariaDB, kMariaDb)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Prints the usual table, then each writer rate as a share of its server's bulk rate.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* server : {"PostgreSQL", "MariaDB"}) {
            auto bulk = rates.find(std::string("BM_ServerBulkLoad/") + server + "/iterations:3/real_time");
            if (bulk == rates.end()) continue;
            for (int workers : {1, 4}) {
                auto writer = rates.find(std::string("BM_Writer/") + server + "/workers:" + std::to_string(workers) +
                                         "/iterations:3/real_time");
                if (writer == rates.end()) continue;
                std::printf("%s: writer with %d worker(s) %.0f rows/s, bulk load %.0f rows/s, ratio %.2f\n", server,
                            workers, writer->second, bulk->second, writer->second / bulk->second);
            }
        }
    }

private:
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
