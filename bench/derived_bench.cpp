// The derived tables of a run: observation_period, condition_era and drug_era built by the
// automation manager's post-run over a generated population (MORVANE_BENCH_PERSONS persons,
// default 10^5, each with visits, conditions, drug exposures, procedures and measurements, from a
// few to a few dozen rows), once on a CSV target (MORVANE_BENCH_WORKERS workers, default 1) and
// once on PostgreSQL with 8 workers when
// MORVANE_TEST_PG names a server (scripts/test-servers starts one). Each benchmark is one build
// of one table; its time is the table's seconds. The counters give the rows made and, on
// PostgreSQL, a digest of the rows without their ids (the ids of several workers come in any
// order), so that two builds can be compared row for row.
// On PostgreSQL the condition and drug eras are also set against the server's own path, with 1 and
// with 8 worker threads: the standard windowed condition-era SQL and the standard staged drug-era
// SQL (as a site would run them instead, into a table of the same layout and indexes), in
// MORVANE_BENCH_PAIRS alternating pairs (default 3). Each prints the medians of both sides, the
// median of the pairs' ratios (morvane / SQL) and whether the two built the same rows.
// MORVANE_BENCH_CDM names the CSV target folder of a run instead (its clinical files, CONCEPT.csv and
// CONCEPT_ANCESTOR.csv): the CSV builds read it and write their tables into it, nothing is generated.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
        concepts << id << "\tingredient " << i << "\tDrug\tRxNorm\tIngredient\tS\t" << id << "\t19700101\t20991231\t\n";
        ancestor << id << '\t' << id << "\t0\t0\n";
    }
    for (long i = 0; i < kDrugs; ++i) {
        long id = kDrugBase + i;
        concepts << id << "\tdrug " << i << "\tDrug\tRxNorm\tClinical Drug\tS\t" << id << "\t19700101\t20991231\t\n";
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
            // Drug exposures of refills: a few drugs per person, 30 or 90 days each; one in five has
            // the end its 30 days of supply give (an end on the start day would be a one-day exposure
            // to morvane and a zero-day one to the SQL, and their gaps would differ by that day).
            long drugSet = r.next(kDrugs);
            for (unsigned n = r.next(12); n > 0; --n) {
                long start = base + r.next(1500);
                drugs.row(id++, person, kDrugBase + (drugSet + r.next(3)) % kDrugs, start,
                          r.next(5) == 0 ? start + 30 : start + (r.next(2) ? 30 : 90));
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

// ---------------------------------------------------------------------------------------------
// The server's own path: the era SQL a site runs instead of morvane, on the same tables.

// The windowed condition-era SQL: a record without an end ends the day after its start, and
// records less than 31 days apart join one era.
const std::vector<std::string> kConditionEraSql = {
    "TRUNCATE condition_era_by_sql",
    "INSERT INTO condition_era_by_sql (condition_era_id, person_id, condition_concept_id, condition_era_start_date, "
    "condition_era_end_date, condition_occurrence_count) "
    "WITH cte_condition_target AS ("
    " SELECT condition_occurrence_id, person_id, condition_concept_id, condition_start_date,"
    " COALESCE(condition_end_date, condition_start_date + 1) AS condition_end_date FROM condition_occurrence),"
    " cte_cond_end_dates AS ("
    " SELECT person_id, condition_concept_id, event_date - 30 AS end_date FROM ("
    "  SELECT person_id, condition_concept_id, event_date, event_type,"
    "  MAX(start_ordinal) OVER (PARTITION BY person_id, condition_concept_id ORDER BY event_date, event_type"
    "   ROWS UNBOUNDED PRECEDING) AS start_ordinal,"
    "  ROW_NUMBER() OVER (PARTITION BY person_id, condition_concept_id ORDER BY event_date, event_type) AS overall_ord"
    "  FROM ("
    "   SELECT person_id, condition_concept_id, condition_start_date AS event_date, -1 AS event_type,"
    "   ROW_NUMBER() OVER (PARTITION BY person_id, condition_concept_id ORDER BY condition_start_date) AS start_ordinal"
    "   FROM cte_condition_target"
    "   UNION ALL"
    "   SELECT person_id, condition_concept_id, condition_end_date + 30, 1, NULL FROM cte_condition_target) raw_data"
    " ) e WHERE 2 * e.start_ordinal - e.overall_ord = 0),"
    " cte_condition_ends AS ("
    " SELECT c.person_id, c.condition_concept_id, c.condition_start_date, MIN(e.end_date) AS era_end_date"
    " FROM cte_condition_target c JOIN cte_cond_end_dates e ON c.person_id = e.person_id"
    " AND c.condition_concept_id = e.condition_concept_id AND e.end_date >= c.condition_start_date"
    " GROUP BY c.condition_occurrence_id, c.person_id, c.condition_concept_id, c.condition_start_date)"
    " SELECT ROW_NUMBER() OVER (ORDER BY person_id), person_id, condition_concept_id, MIN(condition_start_date),"
    " era_end_date, COUNT(*) FROM cte_condition_ends GROUP BY person_id, condition_concept_id, era_end_date"};

// The window pattern of the staged drug-era SQL: the end dates of the runs of (start, end) intervals
// of each person and ingredient that overlap once each end is moved `pad` days on.
std::string endDatesOf(std::string const& table, std::string const& start, std::string const& end, int pad) {
    std::string const p = std::to_string(pad);
    return "SELECT person_id, ingredient_concept_id, event_date - " + p + " AS end_date FROM ("
           " SELECT person_id, ingredient_concept_id, event_date, event_type,"
           " MAX(start_ordinal) OVER (PARTITION BY person_id, ingredient_concept_id ORDER BY event_date, event_type"
           "  ROWS UNBOUNDED PRECEDING) AS start_ordinal,"
           " ROW_NUMBER() OVER (PARTITION BY person_id, ingredient_concept_id ORDER BY event_date, event_type)"
           "  AS overall_ord FROM ("
           "  SELECT person_id, ingredient_concept_id, " + start + " AS event_date, -1 AS event_type,"
           "  ROW_NUMBER() OVER (PARTITION BY person_id, ingredient_concept_id ORDER BY " + start + ") AS start_ordinal"
           "  FROM " + table + " UNION ALL"
           "  SELECT person_id, ingredient_concept_id, " + end + " + " + p + ", 1, NULL FROM " + table + ") raw_data"
           ") e WHERE 2 * e.start_ordinal - e.overall_ord = 0";
}

// The staged drug-era SQL: exposures mapped to their RxNorm ingredients, overlapping exposures
// merged into sub-exposures (their days counted), and sub-exposures less than 31 days apart
// joined into eras whose gap is the era's days less the sub-exposures' days.
std::vector<std::string> drugEraSql() {
    return {
        "TRUNCATE drug_era_by_sql",
        "CREATE TEMP TABLE pre_drug_target AS SELECT d.drug_exposure_id, d.person_id, c.concept_id AS "
        "ingredient_concept_id, d.drug_exposure_start_date, COALESCE(d.drug_exposure_end_date, "
        "d.drug_exposure_start_date + d.days_supply, d.drug_exposure_start_date + 1) AS drug_exposure_end_date "
        "FROM drug_exposure d JOIN concept_ancestor ca ON ca.descendant_concept_id = d.drug_concept_id "
        "JOIN concept c ON ca.ancestor_concept_id = c.concept_id "
        "WHERE c.vocabulary_id = 'RxNorm' AND c.concept_class_id = 'Ingredient'",
        "CREATE TEMP TABLE sub_exposure_end_dates AS " +
            endDatesOf("pre_drug_target", "drug_exposure_start_date", "drug_exposure_end_date", 0),
        "CREATE TEMP TABLE drug_exposure_ends AS SELECT dt.person_id, dt.ingredient_concept_id, "
        "dt.drug_exposure_start_date, MIN(e.end_date) AS drug_sub_exposure_end_date FROM pre_drug_target dt "
        "JOIN sub_exposure_end_dates e ON dt.person_id = e.person_id AND dt.ingredient_concept_id = "
        "e.ingredient_concept_id AND e.end_date >= dt.drug_exposure_start_date GROUP BY dt.drug_exposure_id, "
        "dt.person_id, dt.ingredient_concept_id, dt.drug_exposure_start_date",
        "CREATE TEMP TABLE sub_exposures AS SELECT person_id, ingredient_concept_id, MIN(drug_exposure_start_date) "
        "AS drug_sub_exposure_start_date, drug_sub_exposure_end_date, COUNT(*) AS drug_exposure_count FROM "
        "drug_exposure_ends GROUP BY person_id, ingredient_concept_id, drug_sub_exposure_end_date",
        "CREATE TEMP TABLE final_target AS SELECT person_id, ingredient_concept_id, drug_sub_exposure_start_date, "
        "drug_sub_exposure_end_date, drug_exposure_count, drug_sub_exposure_end_date - drug_sub_exposure_start_date "
        "AS days_exposure FROM sub_exposures",
        "CREATE TEMP TABLE era_end_dates AS " +
            endDatesOf("final_target", "drug_sub_exposure_start_date", "drug_sub_exposure_end_date", 30),
        "CREATE TEMP TABLE drug_era_ends AS SELECT ft.person_id, ft.ingredient_concept_id, "
        "ft.drug_sub_exposure_start_date, MIN(e.end_date) AS drug_era_end_date, ft.drug_exposure_count, "
        "ft.days_exposure FROM final_target ft JOIN era_end_dates e ON ft.person_id = e.person_id AND "
        "ft.ingredient_concept_id = e.ingredient_concept_id AND e.end_date >= ft.drug_sub_exposure_start_date "
        "GROUP BY ft.person_id, ft.ingredient_concept_id, ft.drug_sub_exposure_start_date, ft.drug_exposure_count, "
        "ft.days_exposure",
        "INSERT INTO drug_era_by_sql (drug_era_id, person_id, drug_concept_id, drug_era_start_date, "
        "drug_era_end_date, drug_exposure_count, gap_days) SELECT ROW_NUMBER() OVER (ORDER BY person_id), "
        "person_id, ingredient_concept_id, MIN(drug_sub_exposure_start_date), drug_era_end_date, "
        "SUM(drug_exposure_count), (drug_era_end_date - MIN(drug_sub_exposure_start_date)) - SUM(days_exposure) "
        "FROM drug_era_ends GROUP BY person_id, ingredient_concept_id, drug_era_end_date"};
}

// The columns two builds of a table are compared on (the ids differ).
std::string const& comparedColumns(std::string const& table) {
    static const std::map<std::string, std::string> columns = {
        {"condition_era",
         "person_id, condition_concept_id, condition_era_start_date, condition_era_end_date, "
         "condition_occurrence_count"},
        {"drug_era", "person_id, drug_concept_id, drug_era_start_date, drug_era_end_date, drug_exposure_count, "
                     "gap_days"}};
    return columns.at(table);
}

// Runs the server's own path for `table` on a session of its own; its seconds.
double runEraSql(PostgresTarget const& t, std::string const& table) {
    soci::session session("postgresql", t.connection);
    session << "CREATE TABLE IF NOT EXISTS " + table + "_by_sql (LIKE " + table + " INCLUDING ALL)";
    std::vector<std::string> const statements = table == "condition_era" ? kConditionEraSql : drugEraSql();
    auto start = std::chrono::steady_clock::now();
    for (std::string const& statement : statements) session << statement;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The rows of morvane's table and those of the server's path that the other lacks, as a count
// (0: the two hold the same rows), and the rows of morvane's table.
std::pair<long long, long long> compareWithSql(PostgresTarget const& t, std::string const& table) {
    soci::session session("postgresql", t.connection);
    std::string const c = comparedColumns(table);
    long long differing = 0, rows = 0;
    session << "SELECT (SELECT COUNT(*) FROM (SELECT " + c + " FROM " + table + " EXCEPT ALL SELECT " + c + " FROM " +
                   table + "_by_sql) a) + (SELECT COUNT(*) FROM (SELECT " + c + " FROM " + table +
                   "_by_sql EXCEPT ALL SELECT " + c + " FROM " + table + ") b), (SELECT COUNT(*) FROM " + table + ")",
        soci::into(differing), soci::into(rows);
    return {differing, rows};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t const n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// MORVANE_BENCH_PAIRS: the alternating pairs of a comparison (default 3).
int pairCount() {
    const char* text = std::getenv("MORVANE_BENCH_PAIRS");
    return text != nullptr ? std::max(1, std::atoi(text)) : 3;
}

void BM_PostgresAgainstSql(benchmark::State& state, std::string const& table, int workers) {
    PostgresTarget const* t = postgres();
    if (t == nullptr) {
        state.SkipWithError("MORVANE_TEST_PG is not set (scripts/test-servers starts a server): PostgreSQL skipped");
        return;
    }
    if (!t->ready) {
        state.SkipWithError("setting up the CDM tables on PostgreSQL failed");
        return;
    }
    BenchCdm cdm("postgresql", t->connection, workers);
    ThreadManager threads(workers);
    Driver* driver = Driver::getInstance(cdm, threads);
    std::vector<double> own, sql, ratios;
    bool failed = false;
    for (auto _ : state) {
        for (int pair = 0; pair < pairCount() && !failed; ++pair) {
            // Alternating which side goes first evens out what the other leaves in the server's caches.
            double ownSeconds = 0, sqlSeconds = 0;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (pair % 2 == 0)) {
                    auto start = std::chrono::steady_clock::now();
                    failed = !buildTable(table, driver, threads);
                    ownSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                } else {
                    sqlSeconds = runEraSql(*t, table);
                }
            }
            own.push_back(ownSeconds);
            sql.push_back(sqlSeconds);
            ratios.push_back(ownSeconds / sqlSeconds);
        }
        if (failed) {
            state.SkipWithError(("building " + table + " failed").c_str());
            break;
        }
        state.SetIterationTime(median(own));
    }
    threads.shutdown();
    delete driver;
    if (failed) return;
    auto [differing, rows] = compareWithSql(*t, table);
    state.counters["morvane_s"] = median(own);
    state.counters["sql_s"] = median(sql);
    state.counters["ratio"] = median(ratios);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["rows_differing"] = static_cast<double>(differing);
    std::fprintf(stderr,
                 "postgresql %s, %d worker thread(s), %ld persons: morvane %.2f s, SQL %.2f s (medians of %d "
                 "alternating pairs), ratio morvane/SQL %.2f; %lld rows, %s\n",
                 table.c_str(), workers, personCount(), median(own), median(sql), static_cast<int>(own.size()),
                 median(ratios), rows,
                 differing == 0 ? "the same rows on both sides" : (std::to_string(differing) + " rows differ").c_str());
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
    for (std::string const table : {"condition_era", "drug_era"})
        for (int workers : {1, 8})
            benchmark::RegisterBenchmark(
                ("BM_PostgresAgainstSql/" + table + "/workers:" + std::to_string(workers)).c_str(),
                BM_PostgresAgainstSql, table, workers)
                ->Unit(benchmark::kSecond)
                ->UseManualTime()
                ->Iterations(1);
}

const int registered = (registerAll(), 0);

}  // namespace
