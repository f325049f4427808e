// A join of a 10^6-row source table with a 10^5-row one on one key, written to a CSV CDM table by
// the morvane binary with 1 and 8 worker threads; beside it, as the anchor, PostgreSQL executing
// the same join over the same rows (output discarded) when MORVANE_TEST_PG names a server
// (scripts/test-servers starts one). The row counts are MORVANE_BENCH_ROWS (default 10^6) and a
// tenth of it.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/mapping_builder.h"

namespace fs = std::filesystem;

namespace {

using morvane_test::MappingBuilder;

long rowCount() {
    const char* text = std::getenv("MORVANE_BENCH_ROWS");
    return text != nullptr ? std::atol(text) : 1000000;
}

// At least 1, so the modulo in writeSources never divides by zero. Example: the default 1,000,000
// rows gives 100,000 patients.
long patientCount() { return std::max(1L, rowCount() / 10); }

void writeSources(const fs::path& dir) {
    std::ofstream patients(dir / "patients.csv");
    patients << "patient_id,gender\n";
    for (long i = 0; i < patientCount(); ++i) patients << i << ',' << (i % 2 == 0 ? 'F' : 'M') << '\n';
    std::ofstream visits(dir / "visits.csv");
    visits << "visit_id,patient_id\n";
    // Each visit's patient_id is (i * 7919) mod patientCount, which always lands on an existing
    // patient. Example: i = 3 with 100,000 patients gives 23757.
    for (long i = 0; i < rowCount(); ++i) visits << i << ',' << (i * 7919) % patientCount() << '\n';
}

// visits.csv drives the rows. Each row is joined on patient_id to patients.csv, whose gender fills
// visit_source_value.
MappingBuilder mapping() {
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
    m.source("visits.csv", {{"visit_id", "INT"}, {"patient_id", "INT"}});
    m.cdm("visit_occurrence",
          {{"visit_occurrence_id", "INTEGER", false}, {"person_id", "INTEGER", false}, {"visit_source_value", "VARCHAR"}},
          "Join(@visits.csv, @patients.csv, [:patient_id], [:patient_id])");
    m.tableMap("visits.csv", "visit_occurrence");
    m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits.csv", "patient_id", "visit_occurrence", "person_id");
    m.tableMap("patients.csv", "visit_occurrence");
    m.fieldMap("patients.csv", "gender", "visit_occurrence", "visit_source_value");
    return m;
}

fs::path benchDir() {
    // Sources and mapping are written once per process into a folder named by the pid, shared by
    // both benchmarks. The exit handler rebuilds the path because a lambda passed to atexit cannot
    // capture.
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("morvane-join-bench-" + std::to_string(::getpid()));
        fs::create_directories(d / "source");
        writeSources(d / "source");
        mapping().write(d / "mapping.json.gz");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("morvane-join-bench-" + std::to_string(::getpid())), ec);
        });
        return d;
    }();
    return dir;
}

// Runs a shell command and returns its wall time in seconds, or a negative value when it failed.
double timed(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const auto end = std::chrono::steady_clock::now();
    // A child killed by a signal or ending with a non-zero code counts as failed. The measured
    // time includes the shell's start-up.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(end - start).count();
}

void BM_JoinToCsv(benchmark::State& state) {
    const fs::path dir = benchDir();
    for (auto _ : state) {
        // Output and logs are cleared each iteration, so the line count below sees only this run's
        // file.
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        fs::remove_all(dir / "logs");
        // The configuration is rewritten each time with the worker count taken from the benchmark
        // argument.
        std::ofstream(dir / "etl.conf") << "source database { driver: csv connection string: \"source/\" }\n"
                                           "cdm database { driver: csv connection string: \"out/\" }\n"
                                           "logging { log level: INFO log directory: logs/ }\n"
                                           "rabbit configuration { hat file: mapping.json.gz }\n"
                                           "tool configuration { worker threads: "
                                        << state.range(0) << " }\n";
        // Paths are single-quoted for the shell. Both stdout and stderr go to stdout.txt.
        const double seconds = timed(std::string(MORVANE_BINARY) + " '" + (dir / "etl.conf").string() + "' >'" +
                                     (dir / "stdout.txt").string() + "' 2>&1");
        if (seconds < 0) {
            state.SkipWithError("morvane failed: see stdout.txt and logs/ in the bench folder");
            return;
        }
        // The whole process's wall time, including start-up and reading the mapping, is the
        // iteration time.
        state.SetIterationTime(seconds);
    }
    // Every visit has its patient: the CDM file holds a header and one line per visit.
    std::ifstream written(dir / "out/visit_occurrence");
    long lines = 0;
    for (std::string line; std::getline(written, line);) ++lines;
    // Expects the header plus rowCount() lines.
    if (lines != rowCount() + 1) state.SkipWithError("the CDM file does not hold one row per visit");
    // A rate counter: rows times iterations divided by the measured time.
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(rowCount()) * state.iterations(), benchmark::Counter::kIsRate);
}
// Each worker count runs the binary exactly once.
BENCHMARK(BM_JoinToCsv)->Arg(1)->Arg(8)->ArgNames({"workers"})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The anchor: PostgreSQL joins the same rows (loaded once, outside the timing) and discards them.
void BM_PostgresJoin(benchmark::State& state) {
    const char* connection = std::getenv("MORVANE_TEST_PG");
    if (connection == nullptr) {
        state.SkipWithError("MORVANE_TEST_PG is not set (scripts/test-servers starts a server)");
        return;
    }
    const fs::path dir = benchDir();
    // PGOPTIONS hides the notices that DROP IF EXISTS would print. ON_ERROR_STOP makes psql exit
    // non-zero on the first error, which timed turns into a failure.
    const std::string psql =
        std::string("PGOPTIONS='-c client_min_messages=warning' psql -q -v ON_ERROR_STOP=1 '") + connection + "'";
    // \copy reads the CSV files on the client side, so the server needs no access to the bench
    // folder. ANALYZE gives the planner statistics before the join runs.
    const std::string load =
        psql + " -c 'DROP TABLE IF EXISTS bench_visits, bench_patients' "
               "-c 'CREATE TABLE bench_patients (patient_id bigint, gender varchar(1))' "
               "-c 'CREATE TABLE bench_visits (visit_id bigint, patient_id bigint)' "
               "-c \"\\copy bench_patients FROM '" +
        (dir / "source/patients.csv").string() + "' CSV HEADER\" -c \"\\copy bench_visits FROM '" +
        (dir / "source/visits.csv").string() + "' CSV HEADER\" -c 'ANALYZE bench_patients' -c 'ANALYZE bench_visits' >/dev/null";
    if (timed(load) < 0) {
        state.SkipWithError("loading the rows into PostgreSQL failed");
        return;
    }
    // The timing covers psql start-up, connecting, and sending every joined row to the client.
    const std::string join = psql +
                             " -c 'SELECT v.visit_id, v.patient_id, p.gender FROM bench_visits v JOIN bench_patients p "
                             "ON p.patient_id = v.patient_id' >/dev/null";
    for (auto _ : state) {
        const double seconds = timed(join);
        if (seconds < 0) {
            state.SkipWithError("the join failed on PostgreSQL");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(rowCount()) * state.iterations(), benchmark::Counter::kIsRate);
    // Drops the tables afterwards; its result is ignored.
    timed(psql + " -c 'DROP TABLE IF EXISTS bench_visits, bench_patients' >/dev/null");
}
BENCHMARK(BM_PostgresJoin)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
