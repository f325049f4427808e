// The derived tables of a run: observation_period, condition_era and drug_era built by the
// automation manager's post-run over a generated population (MORVANE_BENCH_PERSONS persons,
// default 10^5, each with visits, conditions, drug exposures, procedures and measurements, from a
// few to a few dozen rows), once on a CSV target (MORVANE_BENCH_WORKERS workers, default 1) and
// once on PostgreSQL with 8 workers when
// MORVANE_TEST_PG names a server (scripts/test-servers starts one). Each benchmark is one build
// of one table; its time is the table's seconds. The counters give the rows made and, on
// PostgreSQL, a digest of the rows without their ids (the ids of several workers come in any
// order), so that two builds can be compared row for row.
// MORVANE_BENCH_CDM names the CSV target folder of a run instead (its clinical files, CONCEPT.csv and
// CONCEPT_ANCESTOR.csv): the CSV builds read it and write their tables into it, nothing is generated.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "app/automation_configuration.h"
#include "automation/automation_manager.h"
#include "cdm/cdm_tables.h"
#include "cdm/cdm_tasks.h"
#include "db/database.h"
#include "drivers/driver.h"
#include "threads/thread_manager.h"

namespace fs = std::filesystem;

namespace {

long personCount() {
    const char* text = std::getenv("MORVANE_BENCH_PERSONS");
    return text != nullptr ? std::max(1L, std::atol(text)) : 100000;
}

// ---------------------------------------------------------------------------------------------
// The CDM description, as a mapping document would give it.

class BenchField : public AbstractField {
public:
    BenchField(std::string name, ValueType type, AbstractTable* table) : AbstractField(std::move(name), type, table) {}
};

class BenchTable : public AbstractTable {
public:
    explicit BenchTable(std::string name) : AbstractTable(std::move(name)) {}
    void add(std::string const& name, ValueType type) { abstractFields_.push_back(new BenchField(name, type, this)); }
};

ValueType valueTypeOf(CDM_TYPE type) {
    switch (type) {
        case CDM_INTEGER:
        case CDM_BIGINT: return ValueType::Integer;
        case CDM_NUMERIC: return ValueType::Float;
        case CDM_DATE:
        case CDM_TIMESTAMP: return ValueType::Date;
        default: return ValueType::String;
    }
}

const std::vector<std::string> kClinical = {"visit_occurrence", "condition_occurrence", "drug_exposure",
                                            "procedure_occurrence", "device_exposure", "measurement", "observation"};
const std::vector<std::string> kDerived = {"observation_period", "condition_era", "drug_era"};

class BenchCdm : public AbstractDatabase {
public:
    BenchCdm(std::string const& driver, std::string const& connection, int connections) {
        name_ = "CDMV5.4";
        driver_ = driver;
        connectionString_ = connection;
        maxConnections_ = connections;
        std::vector<std::string> names = kClinical;
        names.insert(names.end(), kDerived.begin(), kDerived.end());
        for (auto const& name : names) {
            owned.push_back(std::make_unique<BenchTable>(name));
            for (CDM_Field const& f : CDMTables::getInstance(CDM_V5_4).getTable(name).fields)
                owned.back()->add(f.name, valueTypeOf(f.type));
            abstractTables_.push_back(owned.back().get());
        }
    }

private:
    std::vector<std::unique_ptr<BenchTable>> owned;
};

// ---------------------------------------------------------------------------------------------
// The population, written once as the CSV files a transformation would leave.

std::string dayText(long day) {
    // Days from 2010-01-01 to a civil date (the days-from-civil inverse for the Gregorian calendar).
    long z = day + 14610 + 719468;  // 2010-01-01 is day 14610 from 1970-01-01
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    long d = doy - (153 * mp + 2) / 5 + 1;
    long m = mp < 10 ? mp + 3 : mp - 9;
    char out[16];
    std::snprintf(out, sizeof out, "%04ld-%02ld-%02ld", y + (m <= 2), m, d);
    return out;
}

struct Random {
    unsigned long long state;
    unsigned next(unsigned bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>((state >> 33) % bound);
    }
};

// One table's file with every column of the CDM table, as the transformation writes it: the ids,
// dates and concepts filled, the source values a short code, the other nullable columns empty.
class ClinicalWriter {
public:
    ClinicalWriter(fs::path const& dir, std::string const& table, std::string conceptColumn)
        : out(dir / table), conceptColumn(std::move(conceptColumn)) {
        for (CDM_Field const& f : CDMTables::getInstance(CDM_V5_4).getTable(table).fields) {
            fields.push_back(f);
            columns += (columns.empty() ? "" : ",") + f.name;
        }
        out << columns << '\n';
    }
    std::string const& columnList() const { return columns; }

    // One event of a person: a start day and an end day (negative: none).
    void row(long id, long person, long conceptId, long start, long end) {
        std::string line;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            CDM_Field const& f = fields[i];
            if (i) line += ',';
            bool isEnd = f.name.find("_end_date") != std::string::npos;
            long day = isEnd ? end : start;
            if (isEnd && end < 0) {
                if (f.nullable) continue;
                day = start;
            }
            if (i == 0 && f.name.size() > 3 && f.name.compare(f.name.size() - 3, 3, "_id") == 0) line += std::to_string(id);
            else if (f.name == "person_id") line += std::to_string(person);
            else if (f.name == conceptColumn) line += std::to_string(conceptId);
            else if (f.name == "days_supply") line += std::to_string(end >= 0 ? end - start : 30);
            else if (f.name.find("source_value") != std::string::npos) line += "C" + std::to_string(conceptId % 977);
            else if (f.nullable && f.name.find("_date") == std::string::npos) continue;
            else if (f.type == CDM_DATE) line += dayText(day);
            else if (f.type == CDM_TIMESTAMP) line += dayText(day) + " 08:00:00";
            else if (f.type == CDM_INTEGER || f.type == CDM_BIGINT || f.type == CDM_NUMERIC) line += '0';
            else line += 'x';
        }
        line += '\n';
        out << line;
        ++rows;
    }
    long rows = 0;

private:
    std::ofstream out;
    std::string conceptColumn;
    std::vector<CDM_Field> fields;
    std::string columns;
};

constexpr long kDrugs = 200;
constexpr long kIngredients = 60;
constexpr long kDrugBase = 1000000;
constexpr long kIngredientBase = 2000000;

struct Population {
    fs::path dir;         // the CSV target folder, with the clinical files
    fs::path vocabulary;  // CONCEPT.csv and CONCEPT_ANCESTOR.csv
    std::vector<std::pair<std::string, std::string>> copies;  // table, column list
    long events = 0;
};

void writeVocabulary(fs::path const& dir) {
    std::ofstream concepts(dir / "CONCEPT.csv");
    concepts << "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
               "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    std::ofstream ancestor(dir / "CONCEPT_ANCESTOR.csv");
    ancestor << "ancestor_concept_id\tdescendant_concept_id\tmin_levels_of_separation\tmax_levels_of_separation\n";
    for (long i = 0; i < kIngredients; ++i) {
        long id = kIngredientBase + i;
        concepts << id << "\tingredient " << i << "\tDrug\tRxNorm\tIngredient\tS\t" << id << "\t1970-01-01\t2099-12-31\t\n";
        ancestor << id << '\t' << id << "\t0\t0\n";
    }
    for (long i = 0; i < kDrugs; ++i) {
        long id = kDrugBase + i;
        concepts << id << "\tdrug " << i << "\tDrug\tRxNorm\tClinical Drug\tS\t" << id << "\t1970-01-01\t2099-12-31\t\n";
        ancestor << kIngredientBase + i % kIngredients << '\t' << id << "\t1\t1\n";
    }
}

Population const& population() {
    static Population p = [] {
        Population made;
        made.dir = fs::temp_directory_path() / ("morvane-derived-bench-" + std::to_string(::getpid()));
        made.vocabulary = made.dir / "vocabulary";
        fs::create_directories(made.dir / "cdm");
        fs::create_directories(made.vocabulary);
        if (std::getenv("MORVANE_BENCH_KEEP") == nullptr)
            std::atexit([] {
                std::error_code ec;
                fs::remove_all(fs::temp_directory_path() / ("morvane-derived-bench-" + std::to_string(::getpid())),
                               ec);
            });
        writeVocabulary(made.vocabulary);
        fs::path cdm = made.dir / "cdm";
        ClinicalWriter visits(cdm, "visit_occurrence", "visit_concept_id");
        ClinicalWriter conditions(cdm, "condition_occurrence", "condition_concept_id");
        ClinicalWriter drugs(cdm, "drug_exposure", "drug_concept_id");
        ClinicalWriter procedures(cdm, "procedure_occurrence", "procedure_concept_id");
        ClinicalWriter measurements(cdm, "measurement", "measurement_concept_id");
        Random r{12345};
        long id = 1;
        for (long person = 1; person <= personCount(); ++person) {
            long base = r.next(3000);
            // Visits of a few days, one in ten without an end date.
            for (unsigned n = 1 + r.next(15); n > 0; --n) {
                long start = base + r.next(1500);
                visits.row(id++, person, 9202, start, r.next(10) == 0 ? -1 : start + r.next(4));
            }
            // Conditions of a few chronic concepts per person, recurring; a third without an end.
            long conditionSet = r.next(300);
            for (unsigned n = r.next(12); n > 0; --n) {
                long start = base + r.next(1500);
                conditions.row(id++, person, 4000000 + (conditionSet + r.next(3)) % 300, start,
                               r.next(3) == 0 ? -1 : start + r.next(60));
            }
            // Drug exposures of refills: a few drugs per person, 30 or 90 days each.
            long drugSet = r.next(kDrugs);
            for (unsigned n = r.next(12); n > 0; --n) {
                long start = base + r.next(1500);
                drugs.row(id++, person, kDrugBase + (drugSet + r.next(3)) % kDrugs, start,
                          r.next(5) == 0 ? -1 : start + (r.next(2) ? 30 : 90));
            }
            for (unsigned n = r.next(5); n > 0; --n) procedures.row(id++, person, 4100000, base + r.next(1500), -1);
            for (unsigned n = r.next(8); n > 0; --n) measurements.row(id++, person, 3000000, base + r.next(1500), -1);
        }
        for (ClinicalWriter const* w : {&visits, &conditions, &drugs, &procedures, &measurements})
            made.events += w->rows;
        made.copies = {{"visit_occurrence", visits.columnList()},
                       {"condition_occurrence", conditions.columnList()},
                       {"drug_exposure", drugs.columnList()},
                       {"procedure_occurrence", procedures.columnList()},
                       {"measurement", measurements.columnList()}};
        return made;
    }();
    return p;
}

// A run's CSV target folder to build in (MORVANE_BENCH_CDM), or empty for the generated population.
std::string givenFolder() {
    const char* text = std::getenv("MORVANE_BENCH_CDM");
    if (text == nullptr || *text == '\0') return {};
    std::string folder = text;
    return folder.back() == '/' ? folder : folder + "/";
}

// Builds one derived table through the automation manager's post-run; false when the step failed.
bool buildTable(std::string const& table, Driver const* driver, ThreadManager& threads) {
    AutomationConfiguration configuration;
    // "all": the three in one post-run, as a run asks for them.
    bool const all = table == "all";
    if (all || table == "observation_period") configuration.setObservationPeriod();
    if (all || table == "condition_era") configuration.setConditionEra();
    if (all || table == "drug_era") {
        configuration.setDrugEra();
        std::string const given = givenFolder();
        configuration.setAddOnceVocabularyData(given.empty() ? population().vocabulary.string() + "/" : given, "");
    }
    AutomationManager manager(configuration, driver, threads);
    return manager.postrun().empty();
}

// ---------------------------------------------------------------------------------------------
// CSV target

// MORVANE_BENCH_WORKERS: the worker threads a CSV-target build may use (default 1).
int csvWorkers() {
    const char* text = std::getenv("MORVANE_BENCH_WORKERS");
    return text != nullptr ? std::max(1, std::atoi(text)) : 1;
}

void BM_CsvTarget(benchmark::State& state, std::string const& table) {
    std::string const given = givenFolder();
    std::string const folder = given.empty() ? (population().dir / "cdm").string() + "/" : given;
    BenchCdm cdm("csv", folder, 1);
    ThreadManager threads(csvWorkers());
    Driver* driver = Driver::getInstance(cdm, threads);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bool done = buildTable(table, driver, threads);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!done) {
            state.SkipWithError(("building " + table + " failed").c_str());
            break;
        }
    }
    long lines = -1;
    std::ifstream made(fs::path(folder) / (table == "all" ? std::string("drug_era") : table));
    for (std::string line; std::getline(made, line);) ++lines;
    state.counters["rows"] = static_cast<double>(lines);
    if (given.empty()) state.counters["events"] = static_cast<double>(population().events);
    threads.shutdown();
    delete driver;
}

// ---------------------------------------------------------------------------------------------
// PostgreSQL target: the CDM tables made by the program's own schema step (keys and person_id
// indexes, no foreign keys), the population copied in, then each table built with 8 workers.

struct PostgresTarget {
    std::string schema;
    std::string connection;
    std::string psql;
    bool ready = false;
};

int run(std::string const& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PostgresTarget const* postgres() {
    static std::unique_ptr<PostgresTarget> target = []() -> std::unique_ptr<PostgresTarget> {
        const char* base = std::getenv("MORVANE_TEST_PG");
        if (base == nullptr) return nullptr;
        auto t = std::make_unique<PostgresTarget>();
        t->schema = "derived_bench_" + std::to_string(::getpid());
        t->connection = std::string(base) + " options='-csearch_path=" + t->schema + "'";
        t->psql = "PGOPTIONS='-c client_min_messages=warning -c search_path=" + t->schema +
                  "' psql -q -v ON_ERROR_STOP=1 '" + base + "'";
        Population const& p = population();
        if (run(t->psql + " -c 'CREATE SCHEMA " + t->schema + "' >/dev/null") != 0) return t;
        static std::string dropSchema;
        dropSchema = t->psql + " -c 'DROP SCHEMA IF EXISTS " + t->schema + " CASCADE' >/dev/null 2>&1";
        // MORVANE_BENCH_KEEP keeps the schema for a look at the plans afterwards.
        if (std::getenv("MORVANE_BENCH_KEEP") == nullptr) std::atexit([] { std::system(dropSchema.c_str()); });
        {
            BenchCdm cdm("postgresql", t->connection, 1);
            ThreadManager threads(1);
            std::unique_ptr<Driver> driver(Driver::getInstance(cdm, threads));
            if (!CDMTasks(driver.get(), CDM_POSTGRESQL, CDM_V5_4).createOmopCdmTables()) return t;
            threads.shutdown();
        }
        std::string load = t->psql;
        for (auto const& [table, columns] : p.copies)
            load += " -c \"\\copy " + table + " (" + columns + ") FROM '" + (p.dir / "cdm" / table).string() +
                    "' CSV HEADER\"";
        load += " -c \"\\copy concept FROM '" + (p.vocabulary / "CONCEPT.csv").string() +
                "' WITH (FORMAT csv, DELIMITER E'\\t', HEADER)\"";
        load += " -c \"\\copy concept_ancestor FROM '" + (p.vocabulary / "CONCEPT_ANCESTOR.csv").string() +
                "' WITH (FORMAT csv, DELIMITER E'\\t', HEADER)\" -c 'ANALYZE' >/dev/null";
        t->ready = run(load) == 0;
        return t;
    }();
    return target.get();
}

// The rows of a derived table and a digest of them without their ids.
std::pair<double, double> postgresDigest(PostgresTarget const& t, std::string const& table) {
    static const std::map<std::string, std::string> columns = {
        {"observation_period", "person_id, observation_period_start_date, observation_period_end_date"},
        {"condition_era",
         "person_id, condition_concept_id, condition_era_start_date, condition_era_end_date, "
         "condition_occurrence_count"},
        {"drug_era", "person_id, drug_concept_id, drug_era_start_date, drug_era_end_date, drug_exposure_count, "
                     "gap_days"}};
    soci::session session("postgresql", t.connection);
    long long rows = 0, digest = 0;
    session << "SELECT COUNT(*), COALESCE(SUM(hashtext(ROW(" + columns.at(table) + ")::text)::bigint), 0) FROM " +
                   table,
        soci::into(rows), soci::into(digest);
    return {static_cast<double>(rows), static_cast<double>(digest)};
}

void BM_Postgres(benchmark::State& state, std::string const& table) {
    PostgresTarget const* t = postgres();
    if (t == nullptr) {
        state.SkipWithError("MORVANE_TEST_PG is not set (scripts/test-servers starts a server): PostgreSQL skipped");
        return;
    }
    if (!t->ready) {
        state.SkipWithError("setting up the CDM tables on PostgreSQL failed");
        return;
    }
    const int workers = 8;
    BenchCdm cdm("postgresql", t->connection, workers);
    ThreadManager threads(workers);
    Driver* driver = Driver::getInstance(cdm, threads);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bool done = buildTable(table, driver, threads);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!done) {
            state.SkipWithError(("building " + table + " failed").c_str());
            break;
        }
    }
    threads.shutdown();
    delete driver;
    auto [rows, digest] = postgresDigest(*t, table);
    state.counters["rows"] = rows;
    state.counters["digest"] = digest;
    std::fprintf(stderr, "postgresql %s: %.0f rows, digest %.0f\n", table.c_str(), rows, digest);
    state.counters["events"] = static_cast<double>(population().events);
}

// MORVANE_BENCH_ITERATIONS builds each table that many times (default once).
int iterations() {
    const char* text = std::getenv("MORVANE_BENCH_ITERATIONS");
    return text != nullptr ? std::max(1, std::atoi(text)) : 1;
}

void registerAll() {
    std::vector<std::string> csvBuilds = kDerived;
    csvBuilds.push_back("all");
    for (auto const& table : csvBuilds)
        benchmark::RegisterBenchmark(("BM_CsvTarget/" + table).c_str(), BM_CsvTarget, table)
            ->Unit(benchmark::kSecond)
            ->UseManualTime()
            ->Iterations(iterations());
    for (auto const& table : kDerived)
        benchmark::RegisterBenchmark(("BM_Postgres/" + table + "/workers:8").c_str(), BM_Postgres, table)
            ->Unit(benchmark::kSecond)
            ->UseManualTime()
            ->Iterations(iterations());
}

const int registered = (registerAll(), 0);

}  // namespace
