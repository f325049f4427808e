// The vocabulary load into PostgreSQL against psql's \copy of the same generated files, in the same
// run: concept (100,000 rows), concept_relationship and concept_ancestor (200,000 rows each) of a
// CDM v5.4 schema of the benchmark's own, into tables without their vocabulary indexes and foreign
// keys. The loader takes them off and puts them back itself; that part is measured alone too, and
// the ratio is printed with and without it.
//
// Needs MORVANE_TEST_PG (scripts/test-servers start DIR prints it); without it the benchmarks are
// skipped. After the runs the ratio loader time / \copy time is printed.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <soci/soci.h>

#include "automation/vocabulary_loader.h"
#include "cdm/cdm_tasks.h"
#include "db/database.h"
#include "drivers/database_driver.h"
#include "threads/session_pool.h"
#include "threads/thread_manager.h"

namespace fs = std::filesystem;

namespace {

constexpr int kConcepts = 100000;
constexpr int kWorkers = 4;

struct VocabFile {
    const char* table;
    const char* entry;
    std::string content;
};

std::string dateOf(int k) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", 1970 + k % 50, 1 + k % 12, 1 + k % 28);
    return buf;
}

// TAB-separated files with a header line, as the vocabulary download ships them.
std::vector<VocabFile> generate() {
    std::vector<VocabFile> files;
    std::ostringstream concepts;
    concepts << "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
               "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    const char* domains[] = {"Condition", "Drug", "Measurement", "Procedure", "Observation"};
    for (int k = 1; k <= kConcepts; ++k) {
        concepts << k << "\tConcept number " << k << " with a \"quoted\" word and 'apostrophes'\t" << domains[k % 5]
                << "\tVOCAB" << k % 20 << "\tClass " << k % 7 << '\t' << (k % 3 == 0 ? "S" : "") << "\tC" << k * 7
                << '\t' << dateOf(k) << "\t20991231\t" << (k % 11 == 0 ? "D" : "") << '\n';
    }
    files.push_back({"concept", "CONCEPT.csv", concepts.str()});
    std::ostringstream relationship;
    relationship << "concept_id_1\tconcept_id_2\trelationship_id\tvalid_start_date\tvalid_end_date\tinvalid_reason\n";
    for (int k = 1; k <= 2 * kConcepts; ++k) {
        relationship << 1 + k % kConcepts << '\t' << 1 + (k * 31) % kConcepts << '\t' << (k % 2 ? "Maps to" : "Is a")
                     << '\t' << dateOf(k) << "\t20991231\t\n";
    }
    files.push_back({"concept_relationship", "CONCEPT_RELATIONSHIP.csv", relationship.str()});
    std::ostringstream ancestor;
    ancestor << "ancestor_concept_id\tdescendant_concept_id\tmin_levels_of_separation\tmax_levels_of_separation\n";
    for (int k = 1; k <= 2 * kConcepts; ++k)
        ancestor << 1 + k % kConcepts << '\t' << 1 + (k * 17) % kConcepts << '\t' << k % 4 << '\t' << k % 6 << '\n';
    files.push_back({"concept_ancestor", "CONCEPT_ANCESTOR.csv", ancestor.str()});
    return files;
}

// The generated files, each on disk and all in one zip, made once per process.
struct Files {
    fs::path dir;
    fs::path zip;
    std::vector<std::pair<std::string, fs::path>> tables;  // table name, file
    Files() {
        dir = fs::temp_directory_path() / ("morvane-vocab-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        zip = dir / "vocabulary.zip";
        zipFile zf = zipOpen(zip.c_str(), APPEND_STATUS_CREATE);
        if (zf == nullptr) throw std::runtime_error("cannot create " + zip.string());
        for (VocabFile const& f : generate()) {
            fs::path path = dir / f.entry;
            std::ofstream(path, std::ios::binary) << f.content;
            tables.emplace_back(f.table, path);
            zip_fileinfo info{};
            zipOpenNewFileInZip(zf, f.entry, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION);
            zipWriteInFileInZip(zf, f.content.data(), static_cast<unsigned>(f.content.size()));
            zipCloseFileInZip(zf);
        }
        zipClose(zf, nullptr);
    }
    ~Files() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Files& files() {
    static Files f;
    return f;
}

std::string baseConnection() {
    const char* v = std::getenv("MORVANE_TEST_PG");
    return v == nullptr ? std::string() : std::string(v);
}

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

const std::string kSchema = "morvane_vocab_bench_" + std::to_string(::getpid());

class BenchDatabase : public Database {
public:
    explicit BenchDatabase(const std::string& connection) {
        insertString("dbName", "CDMV5.4");
        setConnectionDetails("postgresql", connection);
        setMaxConnections(kWorkers);
    }
};

// A CDM v5.4 schema of the benchmark's own, with the driver and the schema tasks over it; dropped
// when the process ends.
struct Cdm {
    std::string connection = baseConnection() + " options='-csearch_path=" + kSchema + "'";
    std::unique_ptr<ThreadManager> manager = std::make_unique<ThreadManager>(kWorkers);
    BenchDatabase database{connection};
    std::unique_ptr<DatabaseDriver> driver;
    std::unique_ptr<CDMTasks> tasks;
    Cdm() {
        auto admin = openSociSession("postgresql", baseConnection());
        *admin << "CREATE SCHEMA " + kSchema;
        driver = std::make_unique<DatabaseDriver>(database, *manager);
        tasks = std::make_unique<CDMTasks>(driver.get(), CDM_POSTGRESQL, CDM_V5_4);
        if (!tasks->createOmopCdmTables()) throw std::runtime_error("cannot create the CDM tables");
    }
    ~Cdm() {
        tasks.reset();
        driver.reset();
        manager.reset();
        try {
            auto admin = openSociSession("postgresql", baseConnection());
            *admin << "DROP SCHEMA " + kSchema + " CASCADE";
        } catch (...) {
        }
    }
    void empty() {
        // Every table of the schema is the benchmark's own and empty but for these.
        auto s = openSociSession("postgresql", connection);
        std::string tables;
        for (auto const& [table, path] : files().tables) tables += (tables.empty() ? "" : ", ") + table;
        *s << "TRUNCATE " + tables + " CASCADE";
    }
    long long rows() {
        auto s = openSociSession("postgresql", connection);
        long long total = 0;
        for (auto const& [table, path] : files().tables) {
            long long n = 0;
            *s << "select count(*) from " + table, soci::into(n);
            total += n;
        }
        return total;
    }
};

Cdm& cdm() {
    static Cdm c;
    return c;
}

constexpr long long kRows = 5LL * kConcepts;

bool runPsqlCopy() {
    auto kv = keyValues(baseConnection());
    std::vector<std::string> args = {"psql", "host=" + kv["host"] + " port=" + kv["port"] + " dbname=" + kv["dbname"] +
                                                 " user=" + kv["user"],
                                     "-v", "ON_ERROR_STOP=1", "-q"};
    for (auto const& [table, path] : files().tables) {
        args.push_back("-c");
        args.push_back("\\copy " + table + " from '" + path.string() +
                       "' with (format csv, delimiter E'\\t', header true, quote E'\\x01')");
    }
    pid_t pid = fork();
    if (pid == 0) {
        setenv("PGPASSWORD", kv["password"].c_str(), 1);
        setenv("PGOPTIONS", ("-csearch_path=" + kSchema).c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_VocabularyLoad(benchmark::State& state) {
    if (baseConnection().empty()) {
        state.SkipWithError("set MORVANE_TEST_PG");
        return;
    }
    Cdm& c = cdm();
    std::string zip = files().zip.string();
    for (auto _ : state) {
        state.PauseTiming();
        c.empty();
        VocabularyLoader loader(c.database, *c.tasks, *c.manager, nullptr, 10000);
        state.ResumeTiming();
        bool ok = loader.loadFromZip(zip);
        state.PauseTiming();
        if (!ok || loader.getTotalRows() != kRows || loader.getFailedRows() != 0 || c.rows() != kRows)
            state.SkipWithError("the loader did not load every row");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_PsqlCopy(benchmark::State& state) {
    if (baseConnection().empty()) {
        state.SkipWithError("set MORVANE_TEST_PG");
        return;
    }
    Cdm& c = cdm();
    files();
    for (auto _ : state) {
        state.PauseTiming();
        c.empty();
        c.tasks->removeVocabTableConstraints(*c.manager);
        c.tasks->removeVocabTableIndexes(*c.manager);
        state.ResumeTiming();
        bool ok = runPsqlCopy();
        state.PauseTiming();
        c.tasks->addVocabTableIndexes(*c.manager);
        c.tasks->addVocabTableConstraints(*c.manager);
        if (!ok || c.rows() != kRows) state.SkipWithError("psql \\copy did not load every row");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// What the loader does besides loading: the vocabulary indexes and foreign keys taken off and put
// back on the loaded tables.
void BM_VocabularyIndexes(benchmark::State& state) {
    if (baseConnection().empty()) {
        state.SkipWithError("set MORVANE_TEST_PG");
        return;
    }
    Cdm& c = cdm();
    if (c.rows() != kRows) {
        state.SkipWithError("run after BM_VocabularyLoad");
        return;
    }
    for (auto _ : state) {
        c.tasks->removeVocabTableConstraints(*c.manager);
        c.tasks->removeVocabTableIndexes(*c.manager);
        c.tasks->addVocabTableIndexes(*c.manager);
        c.tasks->addVocabTableConstraints(*c.manager);
    }
}

// Alternating, so that the machine's load falls on both alike.
BENCHMARK(BM_PsqlCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VocabularyLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VocabularyIndexes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto copy = seconds.find("BM_PsqlCopy/iterations:3/real_time");
        auto load = seconds.find("BM_VocabularyLoad/iterations:3/real_time");
        auto indexes = seconds.find("BM_VocabularyIndexes/iterations:3/real_time");
        if (copy == seconds.end() || load == seconds.end()) return;
        std::printf("PostgreSQL: vocabulary load %.0f ms, psql \\copy %.0f ms, ratio %.2f\n", load->second,
                    copy->second, load->second / copy->second);
        if (indexes != seconds.end())
            std::printf("PostgreSQL: vocabulary load without its %.0f ms of indexes and keys %.0f ms, ratio %.2f\n",
                        indexes->second, load->second - indexes->second,
                        (load->second - indexes->second) / copy->second);
    }

private:
    std::map<std::string, double> seconds;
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
