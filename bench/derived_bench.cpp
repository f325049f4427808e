// The derived tables of a run: observation_period, condition_era, drug_era and dose_era built by
// the automation manager's post-run over a generated population (MORVANE_BENCH_PERSONS persons,
// default 10^5, each with visits, conditions, drug exposures, procedures and measurements, from a
// few to a few dozen rows, and a vocabulary whose drugs have RxNorm ingredients and strengths).
//
// - BM_CsvTarget/<table>: on a CSV target (MORVANE_BENCH_WORKERS workers, default 1).
// - BM_Postgres/<table>/workers:8: on PostgreSQL (MORVANE_TEST_PG; scripts/test-servers starts a
//   server). The counters give the rows made and a digest of the rows without their ids (the ids
//   of several workers come in any order), so that two builds can be compared row for row.
// - BM_PostgresAgainstSql/<table>/persons:<n>/workers:<w>: the condition and drug eras set against
//   the server's own path, the standard windowed condition-era SQL and the standard staged drug-era
//   SQL (as a site would run them instead, into a table of the same layout and indexes), on
//   PostgreSQL tables with the keys a run's CDM has (the derived tables' foreign keys included), on
//   populations of MORVANE_BENCH_SQL_PERSONS persons (default "20000,100000"), with 1 and 8 worker
//   threads. Prints the medians of both sides, the median of the pairs' ratios (morvane / SQL) and
//   whether the two built the same rows.
// - BM_DoseAgainstDrug/<server>/workers:<w>: the dose-era job set against the drug-era job on the
//   same persons and exposures, on PostgreSQL and MariaDB (MORVANE_TEST_MARIADB), with 1 and 4
//   worker threads. Prints the medians of both and the median of the pairs' ratios (dose / drug).
// The comparisons run MORVANE_BENCH_PAIRS alternating pairs (default 3).
// MORVANE_BENCH_CDM names the CSV target folder of a run instead (its clinical files, CONCEPT.csv,
// CONCEPT_ANCESTOR.csv and DRUG_STRENGTH.csv): the CSV builds read it and write their tables into
// it, nothing is generated.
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
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <soci/soci.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "app/automation_configuration.h"
#include "app/etllog.h"
#include "automation/automation_manager.h"
#include "cdm/cdm_ddl_runs.h"
#include "cdm/cdm_tables.h"
#include "cdm/cdm_tasks.h"
#include "db/database.h"
#include "drivers/driver.h"
#include "threads/session_pool.h"
#include "threads/thread_manager.h"

namespace fs = std::filesystem;

namespace {

long personCount() {
    const char* text = std::getenv("MORVANE_BENCH_PERSONS");
    return text != nullptr ? std::max(1L, std::atol(text)) : 100000;
}

// The populations the era jobs are set against the server's own SQL on (MORVANE_BENCH_SQL_PERSONS,
// a comma-separated list; default 20,000 and 100,000 persons).
std::vector<long> sqlPopulations() {
    const char* text = std::getenv("MORVANE_BENCH_SQL_PERSONS");
    std::string list = text != nullptr && *text != '\0' ? text : "20000,100000";
    std::vector<long> sizes;
    for (std::size_t at = 0; at < list.size();) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        if (long n = std::atol(list.substr(at, comma - at).c_str()); n > 0) sizes.push_back(n);
        at = comma + 1;
    }
    return sizes;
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
const std::vector<std::string> kDerived = {"observation_period", "condition_era", "drug_era", "dose_era"};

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
            // One or two units a day of supply, as dispensed.
            else if (f.name == "quantity") line += std::to_string((end >= 0 ? end - start : 30) * (1 + id % 2));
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
constexpr long kOtherStrengths = 300000;

struct Population {
    long persons = 0;
    fs::path dir;         // the CSV target folder, with the clinical files
    fs::path vocabulary;  // CONCEPT.csv, CONCEPT_ANCESTOR.csv and DRUG_STRENGTH.csv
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
    // Each drug's strength names its ingredient: an amount in mg, a concentration in mg/mL, or a
    // larger amount, by turns.
    std::ofstream strength(dir / "DRUG_STRENGTH.csv");
    strength << "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\tnumerator_value\t"
                "numerator_unit_concept_id\tdenominator_value\tdenominator_unit_concept_id\tbox_size\t"
                "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    for (long i = 0; i < kDrugs; ++i) {
        long id = kDrugBase + i;
        concepts << id << "\tdrug " << i << "\tDrug\tRxNorm\tClinical Drug\tS\t" << id << "\t19700101\t20991231\t\n";
        ancestor << kIngredientBase + i % kIngredients << '\t' << id << "\t1\t1\n";
        strength << id << '\t' << kIngredientBase + i % kIngredients << '\t';
        if (i % 3 == 0) strength << 10 * (1 + i % 5) << "\t8576\t\t\t\t";
        else if (i % 3 == 1) strength << "\t\t" << 5 * (1 + i % 4) << "\t8576\t1\t8587";
        else strength << "250\t8576\t\t\t\t";
        strength << "\t\t1970-01-01\t2099-12-31\t\n";
    }
    // The strengths of drugs no one was given, as a real vocabulary has millions of, so that the
    // servers plan the dose query over a table of that kind.
    for (long i = 0; i < kOtherStrengths; ++i)
        strength << kDrugBase + kDrugs + i << '\t' << kIngredientBase + i % kIngredients << "\t100\t8576\t\t\t\t\t\t"
                 << "1970-01-01\t2099-12-31\t\n";
}

fs::path benchFolder() { return fs::temp_directory_path() / ("morvane-derived-bench-" + std::to_string(::getpid())); }

// The population of `persons` persons, written once per process; a smaller one is the first
// persons of a larger.
Population const& population(long persons = personCount()) {
    static std::map<long, std::unique_ptr<Population>> all;
    if (auto found = all.find(persons); found != all.end()) return *found->second;
    bool const first = all.empty();
    std::unique_ptr<Population>& p = all[persons];
    p = std::make_unique<Population>([persons, first] {
        Population made;
        made.persons = persons;
        made.dir = benchFolder() / std::to_string(persons);
        made.vocabulary = made.dir / "vocabulary";
        fs::create_directories(made.dir / "cdm");
        fs::create_directories(made.vocabulary);
        if (first && std::getenv("MORVANE_BENCH_KEEP") == nullptr)
            std::atexit([] {
                std::error_code ec;
                fs::remove_all(benchFolder(), ec);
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
        for (long person = 1; person <= persons; ++person) {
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
    }());
    return *p;
}

// A run's CSV target folder to build in (MORVANE_BENCH_CDM), or empty for the generated population.
std::string givenFolder() {
    const char* text = std::getenv("MORVANE_BENCH_CDM");
    if (text == nullptr || *text == '\0') return {};
    std::string folder = text;
    return folder.back() == '/' ? folder : folder + "/";
}

// MORVANE_BENCH_LOG_DIR: a folder for the jobs' table logs, as a run has (none by default).
void useLogFolder(ThreadManager& threads) {
    const char* text = std::getenv("MORVANE_BENCH_LOG_DIR");
    if (text == nullptr || *text == '\0') return;
    std::string folder = text;
    fs::create_directories(folder);
    threads.setLogDir(folder.back() == '/' ? folder : folder + "/");
}

// Builds one derived table through the automation manager's post-run; false when the step failed.
bool buildTable(std::string const& table, Driver const* driver, ThreadManager& threads,
                Population const& p = population()) {
    AutomationConfiguration configuration;
    // "all": the four in one post-run, as a run asks for them.
    bool const all = table == "all";
    if (all || table == "observation_period") configuration.setObservationPeriod();
    if (all || table == "condition_era") configuration.setConditionEra();
    if (all || table == "drug_era") configuration.setDrugEra();
    if (all || table == "dose_era") configuration.setDoseEra();
    if (all || table == "drug_era" || table == "dose_era") {
        std::string const given = givenFolder();
        configuration.setAddOnceVocabularyData(given.empty() ? p.vocabulary.string() + "/" : given, "");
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
// Database targets: the CDM tables made by the program's own schema step (keys and person_id
// indexes; on PostgreSQL also the foreign keys of the derived tables) in a schema of the
// benchmark's own, and a population copied in.

int run(std::string const& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> keyValues(std::string const& connection) {
    std::map<std::string, std::string> out;
    std::istringstream in(connection);
    for (std::string word; in >> word;)
        if (std::size_t eq = word.find('='); eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    return out;
}

struct Target {
    std::string driver;  // "postgresql" or "mysql"
    std::string label;   // "postgresql" or "mariadb"
    std::string connection;
    Population const* population = nullptr;
    bool ready = false;
    std::string drop;  // the shell command that drops the schema
};

bool createCdmTables(Target const& t, CDM_DRIVER dialect) {
    BenchCdm cdm(t.driver, t.connection, 1);
    ThreadManager threads(1);
    std::unique_ptr<Driver> driver(Driver::getInstance(cdm, threads));
    bool const made = CDMTasks(driver.get(), dialect, CDM_V5_4).createOmopCdmTables();
    threads.shutdown();
    return made;
}

// The vocabulary files copied into their tables.
const std::vector<std::pair<std::string, std::string>> kVocabularyFiles = {
    {"concept", "CONCEPT.csv"}, {"concept_ancestor", "CONCEPT_ANCESTOR.csv"}, {"drug_strength", "DRUG_STRENGTH.csv"}};

void setUpPostgres(Target& t, std::string const& base, std::string const& schema) {
    Population const& p = *t.population;
    t.connection = base + " options='-csearch_path=" + schema + "'";
    std::string const psql =
        "PGOPTIONS='-c client_min_messages=warning -c search_path=" + schema + "' psql -q -v ON_ERROR_STOP=1 '" + base + "'";
    if (run(psql + " -c 'CREATE SCHEMA " + schema + "' >/dev/null") != 0) return;
    t.drop = psql + " -c 'DROP SCHEMA IF EXISTS " + schema + " CASCADE' >/dev/null 2>&1";
    if (!createCdmTables(t, CDM_POSTGRESQL)) return;
    std::string load = psql;
    for (auto const& [table, columns] : p.copies)
        load += " -c \"\\copy " + table + " (" + columns + ") FROM '" + (p.dir / "cdm" / table).string() +
                "' CSV HEADER\"";
    for (auto const& [table, file] : kVocabularyFiles)
        load += " -c \"\\copy " + table + " FROM '" + (p.vocabulary / file).string() +
                "' WITH (FORMAT csv, DELIMITER E'\\t', HEADER)\"";
    if (run(load + " >/dev/null") != 0) return;
    // The foreign keys of the derived tables, as a run's CDM has them (its constraints step adds them
    // after the vocabulary): every key a build keeps costs it on PostgreSQL, so the builds are timed
    // with them. The persons and the concepts the derived rows refer to are there for them.
    std::string keys = psql +
                       " -c 'INSERT INTO person (person_id, gender_concept_id, year_of_birth, race_concept_id, "
                       "ethnicity_concept_id) SELECT generate_series(1, " +
                       std::to_string(p.persons) +
                       "), 0, 1970, 0, 0'"
                       " -c \"INSERT INTO concept (concept_id, concept_name, domain_id, vocabulary_id, "
                       "concept_class_id, concept_code, valid_start_date, valid_end_date) SELECT c, 'c', 'Condition', "
                       "'SNOMED', 'Clinical Finding', c, DATE '1970-01-01', DATE '2099-12-31' FROM (SELECT "
                       "condition_concept_id AS c FROM condition_occurrence UNION SELECT amount_unit_concept_id FROM "
                       "drug_strength UNION SELECT numerator_unit_concept_id FROM drug_strength UNION SELECT 32817) "
                       "needed WHERE c IS NOT NULL AND NOT EXISTS (SELECT 1 FROM concept WHERE concept_id = c)\"";
    for (CDM_Constraint const& fk : CDMTables::getInstance(CDM_V5_4).getConstraints())
        if (std::find(kDerived.begin(), kDerived.end(), fk.table) != kDerived.end())
            keys += " -c '" + cdmddl::addForeignKey(fk) + "'";
    t.ready = run(keys + " -c 'ANALYZE' >/dev/null") == 0;
}

// LOAD DATA of a file whose first line names its columns; an empty field of a nullable column is NULL.
std::string loadData(fs::path const& file, std::string const& table, std::vector<std::string> const& columns,
                     char separator) {
    std::set<std::string> nullable;
    for (CDM_Field const& f : CDMTables::getInstance(CDM_V5_4).getTable(table).fields)
        if (f.nullable) nullable.insert(f.name);
    std::string list, sets;
    for (std::string const& column : columns) {
        list += (list.empty() ? "" : ", ") + (nullable.count(column) ? "@" + column : column);
        if (nullable.count(column)) sets += (sets.empty() ? " SET " : ", ") + column + " = NULLIF(@" + column + ", '')";
    }
    return "LOAD DATA LOCAL INFILE '" + file.string() + "' INTO TABLE " + table + " CHARACTER SET utf8mb4 FIELDS " +
           "TERMINATED BY '" + (separator == '\t' ? std::string("\\t") : std::string(1, separator)) +
           "' ESCAPED BY '' LINES TERMINATED BY '\\n' IGNORE 1 LINES (" + list + ")" + sets + ";\n";
}

std::vector<std::string> headerOf(fs::path const& file, char separator) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> names;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, separator);) names.push_back(cell);
    return names;
}

void setUpMariaDb(Target& t, std::string const& base, std::string const& schema) {
    Population const& p = *t.population;
    auto kv = keyValues(base);
    t.connection = "host=" + kv["host"] + " port=" + kv["port"] + " db=" + schema + " user=" + kv["user"] +
                   " password=" + kv["password"];
    std::string const client = "MYSQL_PWD='" + kv["password"] + "' mariadb --no-defaults --local-infile=1 -h " +
                                kv["host"] + " -P " + kv["port"] + " -u " + kv["user"];
    if (run(client + " -e 'CREATE DATABASE " + schema + " CHARACTER SET utf8mb4'") != 0) return;
    t.drop = client + " -e 'DROP DATABASE IF EXISTS " + schema + "' >/dev/null 2>&1";
    if (!createCdmTables(t, CDM_MARIADB)) return;
    std::string script;
    for (auto const& [table, columns] : p.copies)
        script += loadData(p.dir / "cdm" / table, table, headerOf(p.dir / "cdm" / table, ','), ',');
    for (auto const& [table, file] : kVocabularyFiles)
        script += loadData(p.vocabulary / file, table, headerOf(p.vocabulary / file, '\t'), '\t');
    script += "ANALYZE TABLE condition_occurrence, drug_exposure, concept, concept_ancestor, drug_strength;\n";
    fs::path const scriptFile = p.dir / ("load-" + schema + ".sql");
    std::ofstream(scriptFile) << script;
    t.ready = run(client + " " + schema + " < '" + scriptFile.string() + "' >/dev/null") == 0;
}

// The target of a server ("postgresql" with MORVANE_TEST_PG, "mariadb" with MORVANE_TEST_MARIADB)
// holding the population of `persons` persons, set up once per process; null without the variable.
Target const* target(std::string const& server, long persons = personCount()) {
    static std::map<std::pair<std::string, long>, std::unique_ptr<Target>> made;
    std::unique_ptr<Target>& t = made[{server, persons}];
    if (t) return t.get();
    bool const postgres = server == "postgresql";
    const char* base = std::getenv(postgres ? "MORVANE_TEST_PG" : "MORVANE_TEST_MARIADB");
    if (base == nullptr || *base == '\0') return nullptr;
    t = std::make_unique<Target>();
    t->driver = postgres ? "postgresql" : "mysql";
    t->label = server;
    t->population = &population(persons);
    std::string const schema = "derived_bench_" + std::to_string(::getpid()) + "_" + std::to_string(persons);
    if (postgres) setUpPostgres(*t, base, schema);
    else setUpMariaDb(*t, base, schema);
    // MORVANE_BENCH_KEEP keeps the schemas for a look at the plans afterwards.
    static std::vector<std::string> drops;
    if (!t->drop.empty() && std::getenv("MORVANE_BENCH_KEEP") == nullptr) {
        if (drops.empty())
            std::atexit([] {
                for (std::string const& drop : drops) std::system(drop.c_str());
            });
        drops.push_back(t->drop);
    }
    return t.get();
}

// The target, or why the benchmark is skipped.
Target const* usableTarget(benchmark::State& state, std::string const& server, long persons = personCount()) {
    Target const* t = target(server, persons);
    if (t == nullptr) {
        state.SkipWithError((server + " skipped: set " +
                             (server == "postgresql" ? "MORVANE_TEST_PG" : "MORVANE_TEST_MARIADB") +
                             " (scripts/test-servers starts the servers)")
                                .c_str());
        return nullptr;
    }
    if (!t->ready) {
        state.SkipWithError(("setting up the CDM tables on " + server + " failed").c_str());
        return nullptr;
    }
    return t;
}

// The columns two builds of a table are compared on (the ids differ).
std::string const& comparedColumns(std::string const& table) {
    static const std::map<std::string, std::string> columns = {
        {"observation_period", "person_id, observation_period_start_date, observation_period_end_date"},
        {"condition_era",
         "person_id, condition_concept_id, condition_era_start_date, condition_era_end_date, "
         "condition_occurrence_count"},
        {"drug_era", "person_id, drug_concept_id, drug_era_start_date, drug_era_end_date, drug_exposure_count, "
                     "gap_days"},
        {"dose_era", "person_id, drug_concept_id, unit_concept_id, dose_value, dose_era_start_date, "
                     "dose_era_end_date"}};
    return columns.at(table);
}

// The rows of a derived table on PostgreSQL and a digest of them without their ids.
std::pair<double, double> postgresDigest(Target const& t, std::string const& table) {
    soci::session session("postgresql", t.connection);
    long long rows = 0, digest = 0;
    session << "SELECT COUNT(*), COALESCE(SUM(hashtext(ROW(" + comparedColumns(table) + ")::text)::bigint), 0) FROM " +
                   table,
        soci::into(rows), soci::into(digest);
    return {static_cast<double>(rows), static_cast<double>(digest)};
}

void BM_Postgres(benchmark::State& state, std::string const& table) {
    Target const* t = usableTarget(state, "postgresql");
    if (t == nullptr) return;
    const int workers = 8;
    BenchCdm cdm("postgresql", t->connection, workers);
    ThreadManager threads(workers);
    useLogFolder(threads);
    Driver* driver = Driver::getInstance(cdm, threads);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bool done = buildTable(table, driver, threads, *t->population);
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
    state.counters["events"] = static_cast<double>(t->population->events);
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

// Runs the server's own path for `table` on a session of its own; its seconds.
double runEraSql(Target const& t, std::string const& table) {
    soci::session session("postgresql", t.connection);
    session << "CREATE TABLE IF NOT EXISTS " + table + "_by_sql (LIKE " + table + " INCLUDING ALL)";
    std::vector<std::string> const statements = table == "condition_era" ? kConditionEraSql : drugEraSql();
    auto start = std::chrono::steady_clock::now();
    for (std::string const& statement : statements) session << statement;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The rows of morvane's table and those of the server's path that the other lacks, as a count
// (0: the two hold the same rows), and the rows of morvane's table.
std::pair<long long, long long> compareWithSql(Target const& t, std::string const& table) {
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

// The seconds of a post-run building one table; negative when it failed.
double timedBuild(std::string const& table, Driver const* driver, ThreadManager& threads, Population const& p) {
    auto start = std::chrono::steady_clock::now();
    bool const done = buildTable(table, driver, threads, p);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return done ? seconds : -1;
}

// Times two builds (each giving its seconds, negative when it failed) side by side, `pairCount()`
// pairs, alternating which goes first: that evens out what the other leaves in the server's
// caches. False when one failed.
// Each side runs once untimed first: the session pool is opened once per run, not per build, and
// every timed build then replaces a table that holds its rows, as a build in a run that is not the
// first does.
template <typename First, typename Second>
bool timePairs(First&& first, Second&& second, std::vector<double>& firstSeconds, std::vector<double>& secondSeconds) {
    if (first() < 0 || second() < 0) return false;
    for (int pair = 0; pair < pairCount(); ++pair) {
        double a = 0, b = 0;
        for (int side = 0; side < 2; ++side) {
            bool const firstNow = (side == 0) == (pair % 2 == 0);
            double& seconds = firstNow ? a : b;
            seconds = firstNow ? first() : second();
            if (seconds < 0) return false;
        }
        firstSeconds.push_back(a);
        secondSeconds.push_back(b);
    }
    return true;
}

std::vector<double> ratiosOf(std::vector<double> const& a, std::vector<double> const& b) {
    std::vector<double> out;
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a[i] / b[i]);
    return out;
}

std::string listed(std::vector<double> const& values) {
    std::string out;
    for (double v : values) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%.2f", out.empty() ? "" : " ", v);
        out += text;
    }
    return out;
}

// Times two builds side by side (timePairs) over a driver and worker threads of their own, `workers`
// of each; false, with the benchmark skipped, when one failed.
template <typename First, typename Second>
bool timeSideBySide(benchmark::State& state, Target const& t, int workers, std::string const& what, First&& first,
                    Second&& second, std::vector<double>& firstSeconds, std::vector<double>& secondSeconds) {
    BenchCdm cdm(t.driver, t.connection, workers);
    ThreadManager threads(workers);
    useLogFolder(threads);
    Driver* driver = Driver::getInstance(cdm, threads);
    bool done = true;
    for (auto _ : state) {
        done = timePairs([&] { return first(driver, threads); }, [&] { return second(driver, threads); },
                         firstSeconds, secondSeconds);
        if (!done) {
            state.SkipWithError(("building " + what + " failed").c_str());
            break;
        }
        state.SetIterationTime(median(firstSeconds));
    }
    threads.shutdown();
    delete driver;
    return done;
}

void BM_PostgresAgainstSql(benchmark::State& state, std::string const& table, long persons, int workers) {
    Target const* t = usableTarget(state, "postgresql", persons);
    if (t == nullptr) return;
    std::vector<double> own, sql;
    if (!timeSideBySide(
            state, *t, workers, table,
            [&](Driver* driver, ThreadManager& threads) { return timedBuild(table, driver, threads, *t->population); },
            [&](Driver*, ThreadManager&) { return runEraSql(*t, table); }, own, sql))
        return;
    std::vector<double> const ratios = ratiosOf(own, sql);
    auto [differing, rows] = compareWithSql(*t, table);
    state.counters["morvane_s"] = median(own);
    state.counters["sql_s"] = median(sql);
    state.counters["ratio"] = median(ratios);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["rows_differing"] = static_cast<double>(differing);
    std::fprintf(stderr,
                 "postgresql %s, %d worker thread(s), %ld persons: morvane %.2f s, SQL %.2f s (medians of %d "
                 "alternating pairs), ratio morvane/SQL %.2f (pairs: %s); %lld rows, %s\n",
                 table.c_str(), workers, persons, median(own), median(sql), static_cast<int>(own.size()),
                 median(ratios), listed(ratios).c_str(), rows,
                 differing == 0 ? "the same rows on both sides" : (std::to_string(differing) + " rows differ").c_str());
}

// The dose-era job beside the drug-era job on the same persons and exposures.
void BM_DoseAgainstDrug(benchmark::State& state, std::string const& server, int workers) {
    Target const* t = usableTarget(state, server);
    if (t == nullptr) return;
    std::vector<double> dose, drug;
    auto build = [t](std::string const& table) {
        return [t, table](Driver* driver, ThreadManager& threads) {
            return timedBuild(table, driver, threads, *t->population);
        };
    };
    if (!timeSideBySide(state, *t, workers, "dose_era or drug_era", build("dose_era"), build("drug_era"), dose, drug))
        return;
    std::vector<double> const ratios = ratiosOf(dose, drug);
    long long doseRows = 0, drugRows = 0;
    {
        auto session = openSociSession(sociBackendName(t->driver), t->connection);
        *session << "SELECT COUNT(*) FROM dose_era", soci::into(doseRows);
        *session << "SELECT COUNT(*) FROM drug_era", soci::into(drugRows);
    }
    state.counters["dose_s"] = median(dose);
    state.counters["drug_s"] = median(drug);
    state.counters["ratio"] = median(ratios);
    std::fprintf(stderr,
                 "%s dose_era against drug_era, %d worker thread(s), %ld persons: dose eras %.2f s, drug eras %.2f s "
                 "(medians of %d alternating pairs), ratio dose/drug %.2f (pairs: %s); %lld dose eras, %lld drug "
                 "eras\n",
                 server.c_str(), workers, t->population->persons, median(dose), median(drug),
                 static_cast<int>(dose.size()), median(ratios), listed(ratios).c_str(), doseRows, drugRows);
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
        for (long persons : sqlPopulations())
            for (int workers : {1, 8})
                benchmark::RegisterBenchmark(("BM_PostgresAgainstSql/" + table + "/persons:" + std::to_string(persons) +
                                              "/workers:" + std::to_string(workers))
                                                 .c_str(),
                                             BM_PostgresAgainstSql, table, persons, workers)
                    ->Unit(benchmark::kSecond)
                    ->UseManualTime()
                    ->Iterations(1);
    for (std::string const server : {"postgresql", "mariadb"})
        for (int workers : {1, 4})
            benchmark::RegisterBenchmark(("BM_DoseAgainstDrug/" + server + "/workers:" + std::to_string(workers)).c_str(),
                                         BM_DoseAgainstDrug, server, workers)
                ->Unit(benchmark::kSecond)
                ->UseManualTime()
                ->Iterations(1);
}

const int registered = (registerAll(), 0);

// MORVANE_BENCH_LOG=1 shows the jobs' log lines (debug level), with their times, to see where the
// time goes.
const int logging = [] {
    const char* text = std::getenv("MORVANE_BENCH_LOG");
    if (text == nullptr || std::string(text) != "1") return 0;
    auto logger = spdlog::stderr_logger_mt(etllog::kMainLoggerName);
    logger->set_pattern("%H:%M:%S.%e %l: %v");
    logger->set_level(spdlog::level::debug);
    return 1;
}();

}  // namespace
