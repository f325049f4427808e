// The vocabulary load against what a user would run instead, on the same server in the same run:
//
//   PostgreSQL: unzip, psql's \copy of each file into tables without their primary keys, indexes
//               and foreign keys, then those made (the same statements the CDM schema uses);
//   MariaDB:    unzip, LOAD DATA LOCAL INFILE into tables without their vocabulary indexes and
//               foreign keys, then each table's indexes and keys added in one ALTER TABLE with the
//               key checks off (unchecked: the fastest a user can go).
//
// The vocabulary is generated and consistent (every foreign key holds): concept (N rows),
// concept_relationship (2.5 N), concept_ancestor (1.5 N), drug_strength (0.15 N) and the small
// tables they refer to, in the proportions of a real download. The loader runs into empty tables
// (a first load) and again over its own rows (a reload, which keeps them until each table's load is
// whole). The runs alternate (reference, load, reload) so that the machine's load falls on all
// alike; the medians and the median of the pairs' ratios are printed, with the rows and keys of both
// sides compared.
//
// Needs MORVANE_TEST_PG and/or MORVANE_TEST_MARIADB (scripts/test-servers start DIR prints them) and
// the psql, mariadb and unzip programs; a server without its variable is skipped.
// MORVANE_VOCAB_BENCH_LOG=1 prints the loader's log lines with their times.
// MORVANE_VOCAB_BENCH_CONCEPTS (default 200000, about 1.03 M rows) sets N, or several, comma-separated,
// each benched in turn ("194170,1941740": 1.0 M and 10.0 M rows); MORVANE_VOCAB_BENCH_ROUNDS
// (default 3) the pairs, MORVANE_VOCAB_BENCH_WORKERS (default 4) the worker threads and
// MORVANE_VOCAB_BENCH_CONNECTIONS (default: as many as the workers) the `max database connections`
// of the loader. The last lines give each server's ratios at each size.
#include <zip.h>

#include <algorithm>
#include <chrono>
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
#include <spdlog/sinks/stdout_sinks.h>

#include "app/etllog.h"
#include "automation/vocabulary_loader.h"
#include "cdm/cdm_ddl_runs.h"
#include "cdm/cdm_tasks.h"
#include "db/database.h"
#include "drivers/database_driver.h"
#include "threads/session_pool.h"
#include "threads/thread_manager.h"

namespace fs = std::filesystem;

namespace {

// Unset or empty gives the fallback; otherwise strtol reads the leading decimal digits, so "12x"
// gives 12 and text without digits gives 0.
long envNumber(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v == nullptr || *v == '\0' ? fallback : std::strtol(v, nullptr, 10);
}

// N of the vocabulary being benched (see main).
long kConcepts = 200000;
// Read once during static initialisation, before main; kConnections is declared after kWorkers, so
// its default sees the worker count already set.
int const kRounds = static_cast<int>(envNumber("MORVANE_VOCAB_BENCH_ROUNDS", 3));
int const kWorkers = static_cast<int>(envNumber("MORVANE_VOCAB_BENCH_WORKERS", 4));
int const kConnections = static_cast<int>(envNumber("MORVANE_VOCAB_BENCH_CONNECTIONS", kWorkers));

// One file of the zip: its table, its entry name, its text (emptied once zipped) and its data
// rows, not counting the header line.
struct VocabFile {
    std::string table;
    std::string entry;
    std::string content;
    long rows;
};

// Builds a YYYYMMDD date that is always valid because the day stays within 1..28: k = 13 gives
// year 1983, month 2, day 14, so "19830214".
std::string dateOf(long k) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04ld%02ld%02ld", 1970 + k % 50, 1 + k % 12, 1 + k % 28);
    return buf;
}

// TAB-separated files with a header line, as the vocabulary download ships them; every key holds.
std::vector<VocabFile> generate() {
    // The small tables come first and hold every value the big tables refer to: 5 domains, 20
    // vocabularies, 7 classes and 4 relationships.
    std::vector<VocabFile> files;
    const char* domains[] = {"Condition", "Drug", "Measurement", "Procedure", "Observation"};
    long const vocabularies = 20, classes = 7;
    std::ostringstream small;
    small << "domain_id\tdomain_name\tdomain_concept_id\n";
    for (long d = 0; d < 5; ++d) small << domains[d] << '\t' << domains[d] << '\t' << d + 1 << '\n';
    files.push_back({"domain", "DOMAIN.csv", small.str(), 5});
    small.str("");
    small << "vocabulary_id\tvocabulary_name\tvocabulary_reference\tvocabulary_version\tvocabulary_concept_id\n";
    // The doubled tab leaves vocabulary_version empty.
    for (long v = 0; v < vocabularies; ++v) small << "VOCAB" << v << "\tVocabulary " << v << "\tgenerated\t\t" << v + 1 << '\n';
    files.push_back({"vocabulary", "VOCABULARY.csv", small.str(), vocabularies});
    small.str("");
    small << "concept_class_id\tconcept_class_name\tconcept_class_concept_id\n";
    for (long c = 0; c < classes; ++c) small << "Class " << c << "\tClass " << c << '\t' << c + 1 << '\n';
    files.push_back({"concept_class", "CONCEPT_CLASS.csv", small.str(), classes});
    small.str("");
    small << "relationship_id\trelationship_name\tis_hierarchical\tdefines_ancestry\treverse_relationship_id\t"
             "relationship_concept_id\n";
    // Each relationship names its reverse, and every reverse is one of these four rows, so that
    // key holds too.
    small << "Maps to\tMaps to\t0\t0\tMapped from\t1\nMapped from\tMapped from\t0\t0\tMaps to\t2\n"
             "Is a\tIs a\t1\t1\tSubsumes\t3\nSubsumes\tSubsumes\t1\t1\tIs a\t4\n";
    files.push_back({"relationship", "RELATIONSHIP.csv", small.str(), 4});

    std::ostringstream concepts;
    concepts << "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
                "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    // k % 5, k % vocabularies and k % classes always land on rows written above; every third
    // concept is standard and every eleventh has invalid_reason D, and each name carries double
    // quotes and apostrophes that both loaders must take as plain text. k = 3 gives Procedure,
    // VOCAB3, Class 3, S, code C21 and start date 19730404.
    for (long k = 1; k <= kConcepts; ++k) {
        concepts << k << "\tConcept number " << k << " with a \"quoted\" word and 'apostrophes'\t" << domains[k % 5]
                 << "\tVOCAB" << k % vocabularies << "\tClass " << k % classes << '\t' << (k % 3 == 0 ? "S" : "")
                 << "\tC" << k * 7 << '\t' << dateOf(k) << "\t20991231\t" << (k % 11 == 0 ? "D" : "") << '\n';
    }
    files.push_back({"concept", "CONCEPT.csv", concepts.str(), kConcepts});

    const char* relationships[] = {"Maps to", "Mapped from", "Is a", "Subsumes"};
    std::ostringstream relationship;
    relationship << "concept_id_1\tconcept_id_2\trelationship_id\tvalid_start_date\tvalid_end_date\tinvalid_reason\n";
    // 1 + k % kConcepts keeps both ids within 1..N, so every row refers to an existing concept; N
    // = 200000 gives 500000 rows.
    long const relationshipRows = kConcepts * 5 / 2;
    for (long k = 1; k <= relationshipRows; ++k) {
        relationship << 1 + k % kConcepts << '\t' << 1 + (k * 31) % kConcepts << '\t' << relationships[k % 4] << '\t'
                     << dateOf(k) << "\t20991231\t\n";
    }
    files.push_back({"concept_relationship", "CONCEPT_RELATIONSHIP.csv", relationship.str(), relationshipRows});

    std::ostringstream ancestor;
    ancestor << "ancestor_concept_id\tdescendant_concept_id\tmin_levels_of_separation\tmax_levels_of_separation\n";
    // 1.5 N rows with levels 0..3 and 0..5, their ids kept within 1..N in the same way.
    long const ancestorRows = kConcepts * 3 / 2;
    for (long k = 1; k <= ancestorRows; ++k)
        ancestor << 1 + k % kConcepts << '\t' << 1 + (k * 17) % kConcepts << '\t' << k % 4 << '\t' << k % 6 << '\n';
    files.push_back({"concept_ancestor", "CONCEPT_ANCESTOR.csv", ancestor.str(), ancestorRows});

    std::ostringstream strength;
    strength << "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\tnumerator_value\t"
                "numerator_unit_concept_id\tdenominator_value\tdenominator_unit_concept_id\tbox_size\t"
                "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    // 0.15 N rows, 30000 for N = 200000; odd k fill the amount columns and leave numerator and
    // denominator empty, even k do the reverse, and box_size stays empty.
    long const strengthRows = kConcepts * 3 / 20;
    for (long k = 1; k <= strengthRows; ++k)
        strength << 1 + k % kConcepts << '\t' << 1 + (k * 13) % kConcepts << '\t' << (k % 2 ? "10.5" : "") << '\t'
                 << (k % 2 ? "8576" : "") << '\t' << (k % 2 ? "" : "2.5") << '\t' << (k % 2 ? "" : "8576") << '\t'
                 << (k % 2 ? "" : "1") << '\t' << (k % 2 ? "" : "8587") << "\t\t" << dateOf(k) << "\t20991231\t\n";
    files.push_back({"drug_strength", "DRUG_STRENGTH.csv", strength.str(), strengthRows});
    return files;
}

// The generated zip, made once per process.
struct Files {
    fs::path dir;
    fs::path zip;
    std::vector<VocabFile> files;
    // Data rows of all files: with the default N = 200000 that is 200000 + 500000 + 300000 + 30000
    // + 36 = 1030036.
    long rows = 0;
    Files() {
        // The process id in the directory name keeps two runs from sharing files.
        dir = fs::temp_directory_path() / ("morvane-vocab-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        zip = dir / "vocabulary_download_v5_bench.zip";
        files = generate();
        // APPEND_STATUS_CREATE makes a new zip, and the entries are written in the order generate
        // returned them.
        zipFile zf = zipOpen(zip.c_str(), APPEND_STATUS_CREATE);
        if (zf == nullptr) throw std::runtime_error("cannot create " + zip.string());
        for (VocabFile& f : files) {
            zip_fileinfo info{};
            zipOpenNewFileInZip(zf, f.entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION);
            zipWriteInFileInZip(zf, f.content.data(), static_cast<unsigned>(f.content.size()));
            zipCloseFileInZip(zf);
            rows += f.rows;
            // Once its entry is written the text is freed, so at the larger sizes the generated
            // files live only in the zip and not also in memory for the whole run.
            f.content.clear();
            f.content.shrink_to_fit();
        }
        zipClose(zf, nullptr);
    }
    ~Files() {
        // Errors are ignored so the destructor never throws, including during cleanup after a
        // failure.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// The zip of the current N, made once; a new N replaces it.
std::unique_ptr<Files> current;
long currentConcepts = 0;
// Rebuilds only when N changed since the last call; resetting first removes the old directory and
// frees the old files before the new ones are generated.
Files& files() {
    if (!current || currentConcepts != kConcepts) {
        current.reset();
        currentConcepts = kConcepts;
        current = std::make_unique<Files>();
    }
    return *current;
}

// Splits on whitespace and keeps each word that has an '=' as a key and value, with a later key
// replacing an earlier one: "host=db port=5432 user" gives host and port, and user is dropped.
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

// Runs a program with extra environment variables; true when it exits with 0.
bool run(std::vector<std::string> args, std::map<std::string, std::string> const& env, std::string const& input = {}) {
    // The pipe is made only when there is input for the child's standard input.
    int pipeFds[2] = {-1, -1};
    if (!input.empty() && pipe(pipeFds) != 0) return false;
    // Flushing before fork keeps text buffered in stdout from being written a second time by the
    // child.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Setting the variables in the child leaves the benchmark's own environment unchanged.
        for (auto const& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (!input.empty()) {
            // The read end becomes the child's standard input, and both pipe ends are then closed
            // so only that descriptor remains.
            dup2(pipeFds[0], 0);
            close(pipeFds[0]);
            close(pipeFds[1]);
        }
        // The child's standard output is discarded, but its standard error still reaches the
        // terminal; 127 is the exit code when redirecting or exec fails.
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // execvp searches PATH, so unzip, psql and mariadb are found by name.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (!input.empty()) {
        // The parent closes its read end and writes the whole input, stopping on a write error;
        // closing the write end then gives the child end of file.
        close(pipeFds[0]);
        std::size_t written = 0;
        while (written < input.size()) {
            ssize_t n = write(pipeFds[1], input.data() + written, input.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        close(pipeFds[1]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that exits with any other code, or is killed by a signal, counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class BenchDatabase : public Database {
public:
    // Names the CDM version, gives the database its driver and connection, and caps its
    // connections at kConnections.
    BenchDatabase(std::string const& driver, std::string const& connection) {
        insertString("dbName", "CDMV5.4");
        setConnectionDetails(driver, connection);
        setMaxConnections(kConnections);
    }
};

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One server: a CDM v5.4 schema of the benchmark's own, the loader over it and the user's path
// beside it.
class Target {
public:
    // connection stays empty here; each subclass sets it in its constructor, before setUp uses it.
    Target(std::string name, std::string driver, CDM_DRIVER dialect, std::string base)
        : name(std::move(name)), driver(std::move(driver)), dialect(dialect), base(std::move(base)) {}
    virtual ~Target() = default;

    // Order matters: the schema must exist before the database connects into it, and the driver
    // needs the database and thread manager before the tasks create the tables and then the
    // vocabulary keys.
    void setUp() {
        createSchema();
        manager = std::make_unique<ThreadManager>(kWorkers);
        database = std::make_unique<BenchDatabase>(driver, connection);
        cdmDriver = std::make_unique<DatabaseDriver>(*database, *manager);
        tasks = std::make_unique<CDMTasks>(cdmDriver.get(), dialect, CDM_V5_4);
        if (!tasks->createOmopCdmTables()) throw std::runtime_error("cannot create the CDM tables");
        // The keys among the vocabulary tables; the data tables are empty and stay without theirs.
        if (!tasks->addVocabTableConstraints(*manager)) throw std::runtime_error("cannot add the vocabulary keys");
    }
    void tearDown() {
        // The tasks and driver are released before the thread manager, and the schema is dropped
        // last, taking every table with it.
        tasks.reset();
        cdmDriver.reset();
        manager.reset();
        dropSchema();
    }

    // The loader, into empty tables or over its own rows; false when it did not load every row.
    bool load(double& ms) {
        auto start = Clock::now();
        VocabularyLoader loader(*database, *tasks, *manager, nullptr, 1000);
        bool ok = loader.loadFromZip(files().zip.string());
        ms = msSince(start);
        // A load counts only when the loader reports success, its row total equals the generated
        // data rows and no row failed.
        return ok && loader.getTotalRows() == files().rows && loader.getFailedRows() == 0;
    }
    // The user's path from bare tables, timed from the unzip on.
    bool reference(double& ms) {
        // Keys are stripped before the clock starts, so only the unzip, the bulk load and the key
        // creation are timed.
        bareTables();
        fs::path out = files().dir / "unzipped";
        // Removing what a previous round left keeps unzip from mixing with stale files.
        fs::remove_all(out);
        auto start = Clock::now();
        // The && chain stops at the first failing step, so no bulk load runs after a failed unzip.
        bool ok = run({"unzip", "-q", "-o", files().zip.string(), "-d", out.string()}, {}) && bulkLoad(out) && addKeys();
        ms = msSince(start);
        fs::remove_all(out);
        return ok;
    }
    void emptyVocabulary() {
        // The zip's tables are emptied before each timed run, so both sides start from empty
        // tables that keep whatever keys they have.
        auto s = session();
        for (VocabFile const& f : files().files) {
            // MariaDB refuses to truncate a table that a foreign key refers to while the checks
            // are on; on PostgreSQL, CASCADE empties the referring tables as well.
            if (dialect == CDM_MARIADB) *s << "SET FOREIGN_KEY_CHECKS = 0";
            *s << "TRUNCATE TABLE " + f.table + (dialect == CDM_POSTGRESQL ? " CASCADE" : "");
        }
        if (dialect == CDM_MARIADB) *s << "SET FOREIGN_KEY_CHECKS = 1";
    }
    // Rows per table, the foreign keys and the indexes of the vocabulary tables: what both sides
    // must end with.
    std::string state() {
        auto s = session();
        std::ostringstream out;
        for (VocabFile const& f : files().files) {
            long long n = 0;
            *s << "SELECT COUNT(*) FROM " + f.table, soci::into(n);
            out << f.table << '=' << n << ' ';
        }
        // This is the current database on MariaDB and the search_path schema on PostgreSQL, so
        // only the benchmark's own schema is counted.
        std::string const schema = dialect == CDM_MARIADB ? "DATABASE()" : "current_schema()";
        // The key counts cover every table of the schema, not only the tables of the zip.
        long long keys = 0, primary = 0, indexes = 0;
        *s << "SELECT COUNT(*) FROM information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND "
              "table_schema = " + schema,
            soci::into(keys);
        *s << "SELECT COUNT(*) FROM information_schema.table_constraints WHERE constraint_type = 'PRIMARY KEY' AND "
              "table_schema = " + schema,
            soci::into(primary);
        // information_schema.statistics has one row per indexed column, so MariaDB counts distinct
        // table and index pairs; the escaped underscore makes the pattern match the literal prefix
        // idx_.
        if (dialect == CDM_MARIADB)
            *s << "SELECT COUNT(DISTINCT table_name, index_name) FROM information_schema.statistics WHERE "
                  "table_schema = DATABASE() AND index_name LIKE 'idx\\_%'",
                soci::into(indexes);
        else
            *s << "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname LIKE 'idx\\_%'",
                soci::into(indexes);
        out << "foreign keys=" << keys << " primary keys=" << primary << " indexes=" << indexes;
        return out.str();
    }

    std::string name;

protected:
    // Each server supplies how to make and drop its schema, open a session inside it, bulk load a
    // directory of files and add the keys afterwards.
    virtual void createSchema() = 0;
    virtual void dropSchema() = 0;
    virtual std::unique_ptr<soci::session> session() = 0;
    virtual bool bulkLoad(fs::path const& dir) = 0;
    virtual bool addKeys() = 0;

    // The vocabulary tables without the keys the user's path makes after its load: every
    // vocabulary foreign key, the indexes of the tables of the zip.
    virtual void bareTables() {
        // The tasks remove the vocabulary constraints, and the indexes are then dropped here one
        // by one.
        tasks->removeVocabTableConstraints(*manager);
        auto s = session();
        for (CDM_Index const* index : indexesOfFiles()) {
            // An index that is already gone makes MariaDB's DROP INDEX fail, and that error is
            // ignored; PostgreSQL uses IF EXISTS instead.
            try {
                *s << (dialect == CDM_MARIADB ? "DROP INDEX " + index->name + " ON " + index->table
                                              : "DROP INDEX IF EXISTS " + index->name);
            } catch (soci::soci_error const&) {
            }
        }
    }
    // Collects the indexes the CDM definition gives each table of the zip, following the order of
    // the files.
    std::vector<CDM_Index const*> indexesOfFiles() const {
        std::vector<CDM_Index const*> out;
        for (VocabFile const& f : files().files)
            for (CDM_Index const* index : cdmddl::indexesOf(tasks->getTables(), f.table)) out.push_back(index);
        return out;
    }
    // Collects every constraint whose own table is a vocabulary table, in the order the CDM
    // definition lists them.
    std::vector<CDM_Constraint const*> vocabularyKeys() const {
        std::vector<CDM_Constraint const*> out;
        CDMTables const& all = tasks->getTables();
        for (CDM_Constraint const& fk : all.getConstraints())
            if (all.getTable(fk.table).isVocabulary) out.push_back(&fk);
        return out;
    }

    std::string driver;
    CDM_DRIVER dialect;
    std::string base;
    // The connection string into the benchmark's schema, set by each subclass.
    std::string connection;
    std::unique_ptr<ThreadManager> manager;
    std::unique_ptr<BenchDatabase> database;
    std::unique_ptr<DatabaseDriver> cdmDriver;
    std::unique_ptr<CDMTasks> tasks;
};

// One schema or database per process, so runs that share a server do not collide.
std::string const kSchema = "morvane_vocab_bench_" + std::to_string(::getpid());

class PostgresTarget final : public Target {
public:
    explicit PostgresTarget(std::string base) : Target("PostgreSQL", "postgresql", CDM_POSTGRESQL, std::move(base)) {
        // The search_path option makes unqualified table names resolve into the benchmark's
        // schema.
        connection = this->base + " options='-csearch_path=" + kSchema + "'";
    }

private:
    // Created over the base connection because the schema does not exist yet.
    void createSchema() override { *openSociSession("postgresql", base) << "CREATE SCHEMA " + kSchema; }
    void dropSchema() override {
        // Errors are swallowed so a teardown after a failed setUp still completes.
        try {
            *openSociSession("postgresql", base) << "DROP SCHEMA " + kSchema + " CASCADE";
        } catch (...) {
        }
    }
    std::unique_ptr<soci::session> session() override { return openSociSession("postgresql", connection); }
    // PostgreSQL's user path also adds the primary keys after its load, so they are dropped here
    // too, under the xpk_ names that addKeys gives them.
    void bareTables() override {
        Target::bareTables();
        auto s = session();
        for (VocabFile const& f : files().files)
            if (tasks->getTables().getTable(f.table).hasPrimaryKey)
                *s << "ALTER TABLE " + f.table + " DROP CONSTRAINT IF EXISTS xpk_" + f.table;
    }
    std::vector<std::string> psql() {
        // Builds a conninfo string from the base keys, while the password goes through PGPASSWORD
        // in env; ON_ERROR_STOP makes a failing statement end psql with a non-zero code.
        auto kv = keyValues(base);
        return {"psql", "host=" + kv["host"] + " port=" + kv["port"] + " dbname=" + kv["dbname"] + " user=" + kv["user"],
                "-v", "ON_ERROR_STOP=1", "-q"};
    }
    std::map<std::string, std::string> env() {
        // PGOPTIONS gives psql the same search_path that the options parameter gives the session.
        return {{"PGPASSWORD", keyValues(base)["password"]}, {"PGOPTIONS", "-csearch_path=" + kSchema}};
    }
    bool bulkLoad(fs::path const& dir) override {
        // One psql process runs a \copy for each file; \copy reads the file on the client side, so
        // the server needs no access to the directory.
        std::vector<std::string> args = psql();
        for (VocabFile const& f : files().files) {
            args.push_back("-c");
            // The quote character is set to a control character absent from the generated files,
            // so the double quotes in concept names are kept as text.
            args.push_back("\\copy " + f.table + " from '" + (dir / f.entry).string() +
                           "' with (format csv, delimiter E'\\t', header true, quote E'\\x01')");
        }
        return run(args, env());
    }
    // The primary keys, the indexes (clustering the table on its clustering index) and the foreign
    // keys, as the CDM schema makes them.
    bool addKeys() override {
        // Primary keys come first, then indexes, then the foreign keys that refer to those keys;
        // each primary key is on <table>_id, such as concept_id for concept.
        std::string script;
        for (VocabFile const& f : files().files) {
            CDM_Table const& table = tasks->getTables().getTable(f.table);
            if (table.hasPrimaryKey)
                script += "ALTER TABLE " + f.table + " ADD CONSTRAINT xpk_" + f.table + " PRIMARY KEY (" + f.table +
                          "_id);\n";
        }
        for (CDM_Index const* index : indexesOfFiles()) {
            script += cdmddl::createIndex(*index) + ";\n";
            // CLUSTER rewrites the table in the order of that index.
            if (index->clustered) script += "CLUSTER " + index->table + " USING " + index->name + ";\n";
        }
        for (CDM_Constraint const* fk : vocabularyKeys()) script += cdmddl::addForeignKey(*fk) + ";\n";
        std::vector<std::string> args = psql();
        args.push_back("-f");
        // "-f -" makes psql read the script from the standard input that run feeds it.
        args.push_back("-");
        return run(args, env(), script);
    }
};

class MariaDbTarget final : public Target {
public:
    explicit MariaDbTarget(std::string base) : Target("MariaDB", "mysql", CDM_MARIADB, std::move(base)) {
        // The mysql driver's connection is built from the base keys, with db set to the
        // benchmark's own database.
        auto kv = keyValues(this->base);
        connection = "host=" + kv["host"] + " port=" + kv["port"] + " db=" + kSchema + " user=" + kv["user"] +
                     " password=" + kv["password"];
    }

private:
    void createSchema() override {
        *openSociSession("mysql", base) << "CREATE DATABASE " + kSchema + " CHARACTER SET utf8mb4";
    }
    void dropSchema() override {
        try {
            *openSociSession("mysql", base) << "DROP DATABASE " + kSchema;
        } catch (...) {
        }
    }
    std::unique_ptr<soci::session> session() override { return openSociSession("mysql", connection); }
    // --no-defaults keeps option files from changing the client, --local-infile=1 permits LOAD
    // DATA LOCAL, and the password goes through MYSQL_PWD.
    std::vector<std::string> client() {
        auto kv = keyValues(base);
        return {"mariadb", "--no-defaults", "--local-infile=1", "-h", kv["host"], "-P", kv["port"], "-u", kv["user"],
                kSchema};
    }
    std::map<std::string, std::string> env() { return {{"MYSQL_PWD", keyValues(base)["password"]}}; }
    // Empty fields of nullable columns are NULL, as the loader reads them.
    bool bulkLoad(fs::path const& dir) override {
        std::string script;
        for (VocabFile const& f : files().files) {
            CDM_Table const& table = tasks->getTables().getTable(f.table);
            std::string columns, sets;
            // Columns are listed in the CDM definition's field order, which must match the order
            // of the file's columns. A nullable field such as invalid_reason is read into
            // @invalid_reason and set with NULLIF(@invalid_reason, ''), so an empty field becomes
            // NULL.
            for (CDM_Field const& field : table.fields) {
                columns += columns.empty() ? "" : ", ";
                if (field.nullable) {
                    columns += "@" + field.name;
                    sets += (sets.empty() ? " SET " : ", ") + field.name + " = NULLIF(@" + field.name + ", '')";
                } else {
                    columns += field.name;
                }
            }
            // ESCAPED BY '' together with no ENCLOSED BY keeps backslashes and quotes literal, and
            // IGNORE 1 LINES skips the header.
            script += "LOAD DATA LOCAL INFILE '" + (dir / f.entry).string() + "' INTO TABLE " + f.table +
                      " CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\\t' ESCAPED BY '' LINES TERMINATED BY '\\n' "
                      "IGNORE 1 LINES (" + columns + ")" + sets + ";\n";
        }
        return run(client(), env(), script);
    }
    bool addKeys() override {
        // With the key checks off, the new foreign keys are not checked against the rows already
        // loaded.
        std::string script = "SET FOREIGN_KEY_CHECKS = 0;\n";
        std::map<std::string, std::string> clauses;
        std::vector<std::string> order;
        // Gathers the clauses per table and remembers the order in which tables first appear, so
        // each table is altered once: concept gets its indexes and its foreign keys in one ALTER
        // TABLE.
        auto add = [&](std::string const& table, std::string const& clause) {
            if (!clauses.contains(table)) order.push_back(table);
            clauses[table] += (clauses[table].empty() ? "" : ", ") + clause;
        };
        for (CDM_Index const* index : indexesOfFiles())
            add(index->table, "ADD INDEX " + index->name + " (" + index->column + " ASC)");
        // Constraints are named fpk_<table>_<column>.
        for (CDM_Constraint const* fk : vocabularyKeys())
            add(fk->table, "ADD CONSTRAINT fpk_" + fk->table + "_" + fk->column + " FOREIGN KEY (" + fk->column +
                               ") REFERENCES " + fk->refTable + " (" + fk->refColumn + ")");
        for (std::string const& table : order) script += "ALTER TABLE " + table + " " + clauses[table] + ";\n";
        script += "SET FOREIGN_KEY_CHECKS = 1;\n";
        return run(client(), env(), script);
    }
};

double median(std::vector<double> v) {
    // Sorts a copy; an empty list gives 0, and an even count gives the mean of the middle two, so
    // 3, 1, 2, 5 gives 2.5.
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Formats each value with the given printf format and joins the results with spaces.
std::string listed(std::vector<double> const& v, const char* format) {
    std::string out;
    char buf[32];
    for (double x : v) {
        std::snprintf(buf, sizeof buf, format, x);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

// One line per server and size, printed at the end.
std::string summary;

void bench(Target& target) {
    // Calling files() here builds the zip for the current N before setUp runs and before any clock
    // starts.
    std::printf("== %s: %ld rows in %zu tables, %d workers, %d connections, %d rounds\n", target.name.c_str(),
                files().rows, files().files.size(), kWorkers, kConnections, kRounds);
    // Each call makes and later drops a fresh schema, so every server and size starts clean.
    target.setUp();
    std::vector<double> references, loads, reloads, loadRatios, reloadRatios;
    bool same = true;
    for (int round = 0; round < kRounds; ++round) {
        double ref = 0, load = 0, reload = 0;
        // Each round runs the user's path on emptied tables, then the loader on emptied tables,
        // then the loader again without emptying, so the reload finds its own rows.
        target.emptyVocabulary();
        if (!target.reference(ref)) throw std::runtime_error(target.name + ": the user's path failed");
        std::string const expected = target.state();
        target.emptyVocabulary();
        if (!target.load(load)) throw std::runtime_error(target.name + ": the loader did not load every row");
        std::string const loaded = target.state();
        if (!target.load(reload)) throw std::runtime_error(target.name + ": the reload did not load every row");
        std::string const reloaded = target.state();
        // A round whose rows, keys or indexes differ from the user's path is printed and turns the
        // summary to DIFFER, but it does not stop the run.
        if (loaded != expected || reloaded != expected) {
            same = false;
            std::printf("  round %d differs:\n    user's path: %s\n    load:        %s\n    reload:      %s\n",
                        round + 1, expected.c_str(), loaded.c_str(), reloaded.c_str());
        }
        std::printf("  round %d: user's path %.0f ms, load %.0f ms (%.2fx), reload %.0f ms (%.2fx)\n", round + 1, ref,
                    load, load / ref, reload, reload / ref);
        std::fflush(stdout);
        references.push_back(ref);
        loads.push_back(load);
        reloads.push_back(reload);
        // Ratios are taken within each round so that a slow moment hits both sides of a pair;
        // their median is reported next to the medians of the times.
        loadRatios.push_back(load / ref);
        reloadRatios.push_back(reload / ref);
    }
    char line[256];
    std::snprintf(line, sizeof line, "%s, %.2f M rows, %d workers: load / user's path %.2f, reload / user's path %.2f\n",
                  target.name.c_str(), static_cast<double>(files().rows) / 1e6, kWorkers, median(loadRatios),
                  median(reloadRatios));
    summary += line;
    std::printf("%s: user's path (unzip + bulk load + the same keys) median %.0f ms; vocabulary load median %.0f ms, "
                "ratio %.2f (pairs: %s); reload over its own rows median %.0f ms, ratio %.2f (pairs: %s); rows and "
                "keys %s\n",
                target.name.c_str(), median(references), median(loads), median(loadRatios),
                listed(loadRatios, "%.2f").c_str(), median(reloads), median(reloadRatios),
                listed(reloadRatios, "%.2f").c_str(), same ? "the same on both sides" : "DIFFER");
    std::fflush(stdout);
    // When an exception is thrown this line is skipped, and main calls tearDown instead.
    target.tearDown();
}

}  // namespace

int main() {
    // MORVANE_VOCAB_BENCH_LOG=1 shows the loader's log, with times, to see where its time goes.
    if (envNumber("MORVANE_VOCAB_BENCH_LOG", 0) != 0) {
        auto logger = spdlog::stdout_logger_mt(etllog::kMainLoggerName);
        logger->set_pattern("%H:%M:%S.%e %l: %v");
        logger->set_level(spdlog::level::info);
    }
    std::vector<std::unique_ptr<Target>> targets;
    // Each server variable that is set adds a target; an unset or empty one only prints a note.
    if (const char* pg = std::getenv("MORVANE_TEST_PG"); pg != nullptr && *pg != '\0')
        targets.push_back(std::make_unique<PostgresTarget>(pg));
    else
        std::printf("PostgreSQL skipped: set MORVANE_TEST_PG\n");
    if (const char* my = std::getenv("MORVANE_TEST_MARIADB"); my != nullptr && *my != '\0')
        targets.push_back(std::make_unique<MariaDbTarget>(my));
    else
        std::printf("MariaDB skipped: set MORVANE_TEST_MARIADB\n");
    std::vector<long> sizes;
    {
        const char* text = std::getenv("MORVANE_VOCAB_BENCH_CONCEPTS");
        // Items that are not positive numbers are dropped: "194170,x,1941740" gives two sizes, and
        // a list with none runs nothing.
        std::string list = text != nullptr && *text != '\0' ? text : "200000";
        std::istringstream in(list);
        for (std::string item; std::getline(in, item, ',');)
            if (long n = std::strtol(item.c_str(), nullptr, 10); n > 0) sizes.push_back(n);
    }
    int failed = 0;
    for (long size : sizes) {
        // Setting N makes the next files() call build the zip for this size.
        kConcepts = size;
        // Every size runs on every server, with the servers in the order they were added.
        for (auto& target : targets) {
            try {
                bench(*target);
            } catch (std::exception const& e) {
                std::printf("%s: %s\n", target->name.c_str(), e.what());
                // A failed bench still drops its schema, and the run goes on with the next target
                // while the exit code becomes 1.
                target->tearDown();
                failed = 1;
            }
        }
    }
    // Releasing the last zip removes its temporary directory before the summary is printed.
    current.reset();
    std::printf("%s", summary.c_str());
    // 0 when every bench passed, 1 otherwise.
    return failed;
}
