// The whole run on an EHR-shaped extract, beside the same transformation on PostgreSQL.
//
// It writes a CSV extract (patients, encounters, conditions, medications, procedures) with a
// small generated vocabulary (ICD10 codes mapped to SNOMED conditions, NDC codes mapped to RxNorm
// drugs under RxNorm ingredients, CPT4 procedures that are their own standard concepts) and a
// mapping document with the usual look-ups: the person by its source value, the visit by the
// encounter's code, VocabMap on the generated vocabulary, dates and Map. The post steps build
// observation periods, condition eras and drug eras.
//
// The morvane binary runs it CSV to CSV with 1 and 8 worker threads (wall time and peak resident
// memory of the process). When MORVANE_TEST_PG holds a PostgreSQL connection string, psql then
// loads the same files into a schema of its own (\copy), builds the same CDM tables with
// INSERT ... SELECT over the joins, and the observation periods and eras in SQL; the schema is
// dropped afterwards. The ratios of the times are printed last, with the row counts of both sides.
//
//   ehr_run_bench [--patients N] [--workers A,B,...] [--keep DIR]
//
// N defaults to MORVANE_EHR_PATIENTS or 5,000 (about 60 source rows a patient, a couple of minutes
// in all); 54,000 gives the extract of about 3.2 million clinical rows.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/mapping_builder.h"

namespace fs = std::filesystem;

namespace {

using morvane_test::MappingBuilder;

// --- the generated vocabulary -----------------------------------------------------------------------

constexpr int kConditionCodes = 600;   // ICD10 source concepts, each mapped to a SNOMED condition
constexpr int kDrugCodes = 1200;       // NDC source concepts, each mapped to an RxNorm clinical drug
constexpr int kIngredients = 150;      // RxNorm ingredients above the clinical drugs
constexpr int kProcedureCodes = 400;   // CPT4 concepts, standard themselves

// The bases keep the generated id ranges apart for these counts: ICD10 takes 45000000 to 45000599,
// NDC 46000000 to 46001199, RxNorm drugs 19000000 to 19001199, SNOMED 4000000 to 4000599,
// ingredients 1100000 to 1100149 and CPT4 2100000 to 2100399, so no two concepts share an id.
constexpr long kIcdBase = 45000000, kSnomedBase = 4000000, kNdcBase = 46000000, kDrugBase = 19000000,
               kIngredientBase = 1100000, kCptBase = 2100000;

// Index 0 gives "C10.0", 37 gives "C13.7" and 599 gives "C69.9"; the tens and units of i fix the
// code, so each index in range yields a distinct code.
std::string icdCode(int i) { return "C" + std::to_string(10 + i / 10) + "." + std::to_string(i % 10); }
// Codes run from "NDC100000" to "NDC101199", one per drug index.
std::string ndcCode(int i) { return "NDC" + std::to_string(100000 + i); }
// Codes run from "90000" to "90399"; the same string is the concept_code of the CPT4 concept and
// the code column of procedures.csv.
std::string cptCode(int i) { return std::to_string(90000 + i); }

// Writes the three vocabulary files tab-separated; main places them in out/, and the PostgreSQL
// script loads them from there with a tab delimiter.
void writeVocabulary(const fs::path& dir) {
    std::ofstream concepts(dir / "CONCEPT.csv"), relationship(dir / "CONCEPT_RELATIONSHIP.csv"),
        ancestor(dir / "CONCEPT_ANCESTOR.csv");
    concepts << "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\n";
    relationship << "concept_id_1\tconcept_id_2\trelationship_id\n";
    ancestor << "ancestor_concept_id\tdescendant_concept_id\tmin_levels_of_separation\tmax_levels_of_separation\n";
    for (int i = 0; i < kConditionCodes; ++i) {
        // The ICD10 row leaves standard_concept empty (the doubled tab), so only its SNOMED
        // partner on the next line is marked standard with "S".
        concepts << kIcdBase + i << "\tCondition " << i << "\tCondition\tICD10\tICD10 code\t\t" << icdCode(i) << '\n';
        concepts << kSnomedBase + i << "\tFinding " << i << "\tCondition\tSNOMED\tClinical Finding\tS\t" << 100000 + i
                << '\n';
        // One "Maps to" row per ICD10 code; VocabMap follows it, and the SQL side builds
        // source_to_standard from the same rows.
        relationship << kIcdBase + i << '\t' << kSnomedBase + i << "\tMaps to\n";
    }
    for (int i = 0; i < kIngredients; ++i)
        concepts << kIngredientBase + i << "\tIngredient " << i << "\tDrug\tRxNorm\tIngredient\tS\t" << 500000 + i << '\n';
    for (int i = 0; i < kDrugCodes; ++i) {
        concepts << kNdcBase + i << "\tPackage " << i << "\tDrug\tNDC\t11-digit NDC\t\t" << ndcCode(i) << '\n';
        concepts << kDrugBase + i << "\tClinical drug " << i << "\tDrug\tRxNorm\tClinical Drug\tS\t" << 600000 + i
                << '\n';
        relationship << kNdcBase + i << '\t' << kDrugBase + i << "\tMaps to\n";
        // Clinical drug i falls under ingredient i % 150, so each of the 150 ingredients has 1200
        // / 150 = 8 drugs; drug 151, for example, sits under ingredient 1.
        ancestor << kIngredientBase + i % kIngredients << '\t' << kDrugBase + i << "\t1\t1\n";
        // Each drug is also its own ancestor at level 0; the SQL drug era drops these rows because
        // it keeps only ancestors of class Ingredient.
        ancestor << kDrugBase + i << '\t' << kDrugBase + i << "\t0\t0\n";
    }
    for (int i = 0; i < kProcedureCodes; ++i) {
        concepts << kCptBase + i << "\tProcedure " << i << "\tProcedure\tCPT4\tCPT4\tS\t" << cptCode(i) << '\n';
        // Each CPT4 concept maps to itself, so a procedure's standard and source concept are the
        // same id.
        relationship << kCptBase + i << '\t' << kCptBase + i << "\tMaps to\n";
    }
}

// --- the generated extract ----------------------------------------------------------------------------

struct Extract {
    // Counts of the rows writeExtract wrote, one per file; main prints them and divides their sum
    // by the wall time for rows per second.
    long patients = 0, encounters = 0, conditions = 0, medications = 0, procedures = 0;
    long sourceRows() const { return patients + encounters + conditions + medications + procedures; }
};

std::string isoDate(int daysSince2000) {
    // Civil date from a day count (Howard Hinnant's algorithm), from 2000-01-01.
    long z = daysSince2000 + 10957 + 719468;
    // The negative branch rounds the era down for day counts before the epoch; the earliest date
    // this bench asks for (29,999 days before 2000) still gives a positive z here.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    // Year of the 400-year era, 0 to 399, with the leap-day corrections taken out of the day of
    // the era.
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March, so a leap day falls at the end of this internal year and
    // needs no special case.
    const long mp = (5 * doy + 2) / 153;
    const long d = doy - (153 * mp + 2) / 5 + 1;
    const long m = mp < 10 ? mp + 3 : mp - 9;
    // January and February come at the end of a March-based year and so belong to the following
    // civil year.
    if (m <= 2) ++y;
    char text[16];
    // isoDate(0) gives "2000-01-01" and isoDate(59) gives "2000-02-29", since 2000 is a leap year.
    std::snprintf(text, sizeof text, "%04ld-%02ld-%02ld", y, m, d);
    return text;
}

// About 22 encounters a patient; per encounter about 0.3 conditions, 1.1 medications and 0.25
// procedures: the proportions of the extract the bench models.
Extract writeExtract(const fs::path& dir, long patients) {
    // Creates five CSV files in dir with comma-separated headers whose column order matches the
    // source declarations in ehrMapping and the CREATE TABLE statements in postgresScript.
    Extract x;
    std::ofstream pat(dir / "patients.csv"), enc(dir / "encounters.csv"), con(dir / "conditions.csv"),
        med(dir / "medications.csv"), pro(dir / "procedures.csv");
    pat << "patient_id,patient_code,gender,birth_date,race,ethnicity\n";
    enc << "encounter_id,encounter_code,patient_code,class,start,stop,provider\n";
    con << "condition_id,patient_code,encounter_code,start,stop,code,description\n";
    med << "medication_id,patient_code,encounter_code,start,stop,code,quantity,days_supply\n";
    pro << "procedure_id,patient_code,encounter_code,date,code,description\n";
    static const char* genders[] = {"F", "M"};
    static const char* races[] = {"white", "black", "asian", "other"};
    static const char* ethnicities[] = {"hispanic", "nonhispanic"};
    static const char* classes[] = {"ambulatory", "wellness", "outpatient", "emergency", "inpatient"};
    // The fixed seed means the same patient count always produces the same extract, so different
    // runs and the two engines read identical files.
    std::mt19937_64 rng(28);
    char code[32];
    for (long p = 1; p <= patients; ++p) {
        // Patient codes are zero-padded, e.g. patient 42 becomes "P0000042"; this code is the key
        // each clinical file uses to find its person.
        std::snprintf(code, sizeof code, "P%07ld", p);
        const std::string patient = code;
        // Birth is 0 to 29,999 days before 2000-01-01, so it never falls after the first visit,
        // which is on or after that date.
        const int born = -static_cast<int>(rng() % 30000);
        pat << p << ',' << patient << ',' << genders[rng() % 2] << ',' << isoDate(born) << ',' << races[rng() % 4]
            << ',' << ethnicities[rng() % 2] << '\n';
        ++x.patients;
        // Between 12 and 32 visits, 22 on average.
        const int visits = 12 + static_cast<int>(rng() % 21);
        int day = static_cast<int>(rng() % 2000);
        for (int v = 0; v < visits; ++v) {
            // Encounter ids keep counting across patients, so ids and the codes such as
            // "E000000007" are unique across the whole extract.
            const long id = ++x.encounters;
            std::snprintf(code, sizeof code, "E%09ld", id);
            const std::string encounter = code;
            // One draw decides several things through different bit fields: the class from r % 5,
            // the stay length, the provider, whether a condition or a procedure is written, and
            // which code it gets.
            const unsigned r = static_cast<unsigned>(rng());
            const char* cls = classes[r % 5];
            // Only r % 5 == 4, the "inpatient" class, gets a stay of 1 to 9 days; every other
            // visit starts and stops on the same day.
            const int length = r % 5 == 4 ? 1 + static_cast<int>((r >> 4) % 9) : 0;
            enc << id << ',' << encounter << ',' << patient << ',' << cls << ',' << isoDate(day) << ','
                << isoDate(day + length) << ',' << (r >> 8) % 500 << '\n';
            // Three draws in ten write a condition; its code index is taken modulo 600, so it
            // always names a concept in the vocabulary.
            if ((r >> 12) % 10 < 3) {
                const int c = static_cast<int>((r >> 16) % kConditionCodes);
                // Half of the conditions have an empty stop, which the CDM maps to a nullable end
                // date; the others stop 10 to 69 days after they start.
                con << ++x.conditions << ',' << patient << ',' << encounter << ',' << isoDate(day) << ','
                    << ((r >> 26) % 2 ? isoDate(day + 10 + static_cast<int>((r >> 27) % 60)) : "") << ','
                    << icdCode(c) << ",\"Condition " << c << "\"\n";
            }
            // A draw of 0 to 22 divided by 10 gives 0 for 0 to 9, 1 for 10 to 19 and 2 for 20 to
            // 22.
            const int drugs = static_cast<int>(rng() % 23) / 10;  // 0, 1 or 2, 1.1 on average
            for (int k = 0; k < drugs; ++k) {
                const unsigned s = static_cast<unsigned>(rng());
                // Supply is 5 to 34 days, and the stop is start plus supply, so days_supply and
                // the two dates always agree.
                const int supply = 5 + static_cast<int>(s % 30);
                med << ++x.medications << ',' << patient << ',' << encounter << ',' << isoDate(day) << ','
                    << isoDate(day + supply) << ',' << ndcCode(static_cast<int>((s >> 8) % kDrugCodes)) << ','
                    << 1 + (s >> 20) % 90 << ',' << supply << '\n';
            }
            // One draw in four writes a procedure, dated on the visit's day.
            if ((r >> 20) % 4 == 0) {
                const int c = static_cast<int>((r >> 22) % kProcedureCodes);
                pro << ++x.procedures << ',' << patient << ',' << encounter << ',' << isoDate(day) << ',' << cptCode(c)
                    << ",\"Procedure " << c << "\"\n";
            }
            // The next visit starts after this one ends, by 1 to 120 days, so one patient's visits
            // never overlap and their days strictly increase.
            day += 1 + length + static_cast<int>(rng() % 120);
        }
    }
    return x;
}

// --- the mapping document -----------------------------------------------------------------------------

const char* kPersonLookup = "GetCDMValue(@person:person_id, [:person_source_value], [:patient_code])";
// Finds the visit whose visit_source_value equals the row's encounter_code, the same match the SQL
// side makes with its LEFT JOIN on visit_occurrence.
const char* kVisitLookup = "GetCDMValue(@visit_occurrence:visit_occurrence_id, [:visit_source_value], [:encounter_code])";

// A clinical table read from an extract file with an id, patient_code, encounter_code and code
// column: its id, the person and the visit found by their source codes, the concept the code maps
// to, the dates, the table's own columns, and the code as the source value (and source concept).
struct ClinicalTable {
    // Also the name the source is declared under in ehrMapping, e.g. "conditions.csv".
    std::string source;      // the extract file
    std::string sourceId;    // its id column
    std::string table;       // the CDM table; its id column is the table's name with "_id"
    std::string domain;      // the prefix of the concept, type and source columns
    std::string vocabulary;  // the codes' vocabulary
    // A concept id as text, inserted into SetValue(...) so every row of the table gets that
    // constant.
    std::string typeConcept;
    // The Field is declared as a CDM column, and its name is the target of a field map from the
    // paired extract column.
    std::vector<std::pair<std::string, MappingBuilder::Field>> dates;  // extract column -> CDM column
    std::vector<MappingBuilder::Field> own;  // columns filled from the extract column of the same name
    // When it is true, the code column feeds a fourth target through VocabSourceId on the same
    // vocabulary.
    bool sourceConcept = false;              // with a <domain>_source_concept_id column
};

// Declares the table's CDM columns in the order id, person, concept, dates, type, own columns,
// visit, source value and source concept, then maps the extract columns onto them; the type column
// needs no field map because its SetValue fills it.
void clinicalTable(MappingBuilder& m, const ClinicalTable& t) {
    const std::string id = t.table + "_id";
    std::vector<MappingBuilder::Field> columns = {
        {id, "INTEGER", false}, {"person_id", "INTEGER", false}, {t.domain + "_concept_id", "INTEGER", false}};
    for (const auto& date : t.dates) columns.push_back(date.second);
    columns.push_back({t.domain + "_type_concept_id", "INTEGER", false, "SetValue(" + t.typeConcept + ")"});
    // The own columns keep their names, so each must exist with that name in both the extract file
    // and the CDM table.
    columns.insert(columns.end(), t.own.begin(), t.own.end());
    columns.push_back({"visit_occurrence_id", "INTEGER"});
    columns.push_back({t.domain + "_source_value", "VARCHAR"});
    if (t.sourceConcept) columns.push_back({t.domain + "_source_concept_id", "INTEGER"});
    m.cdm(t.table, columns);

    m.tableMap(t.source, t.table);
    m.fieldMap(t.source, t.sourceId, t.table, id);
    m.fieldMap(t.source, "patient_code", t.table, "person_id", kPersonLookup);
    // The 0 passed to VocabMap matches the SQL side's COALESCE(standard_id, 0) for a code with no
    // "Maps to" row.
    m.fieldMap(t.source, "code", t.table, t.domain + "_concept_id", "VocabMap(\"" + t.vocabulary + "\", 0)");
    for (const auto& [column, date] : t.dates) m.fieldMap(t.source, column, t.table, date.name);
    for (const auto& field : t.own) m.fieldMap(t.source, field.name, t.table, field.name);
    m.fieldMap(t.source, "encounter_code", t.table, "visit_occurrence_id", kVisitLookup);
    // The code column is read three times: for the standard concept, unchanged as the source
    // value, and for the source concept.
    m.fieldMap(t.source, "code", t.table, t.domain + "_source_value");
    if (t.sourceConcept)
        m.fieldMap(t.source, "code", t.table, t.domain + "_source_concept_id",
                   "VocabSourceId(\"" + t.vocabulary + "\", 0)");
}

MappingBuilder ehrMapping() {
    MappingBuilder m;
    // Each file's columns are listed in the same order as the header writeExtract writes; DATE
    // columns hold the ISO text that isoDate produces.
    m.source("patients.csv", {{"patient_id", "INT"}, {"patient_code", "VARCHAR"}, {"gender", "VARCHAR"},
                              {"birth_date", "DATE"}, {"race", "VARCHAR"}, {"ethnicity", "VARCHAR"}});
    m.source("encounters.csv", {{"encounter_id", "INT"}, {"encounter_code", "VARCHAR"}, {"patient_code", "VARCHAR"},
                                {"class", "VARCHAR"}, {"start", "DATE"}, {"stop", "DATE"}, {"provider", "INT"}});
    m.source("conditions.csv", {{"condition_id", "INT"}, {"patient_code", "VARCHAR"}, {"encounter_code", "VARCHAR"},
                                {"start", "DATE"}, {"stop", "DATE"}, {"code", "VARCHAR"}, {"description", "VARCHAR"}});
    m.source("medications.csv", {{"medication_id", "INT"}, {"patient_code", "VARCHAR"}, {"encounter_code", "VARCHAR"},
                                 {"start", "DATE"}, {"stop", "DATE"}, {"code", "VARCHAR"}, {"quantity", "INT"},
                                 {"days_supply", "INT"}});
    m.source("procedures.csv", {{"procedure_id", "INT"}, {"patient_code", "VARCHAR"}, {"encounter_code", "VARCHAR"},
                                {"date", "DATE"}, {"code", "VARCHAR"}, {"description", "VARCHAR"}});

    m.cdm("person", {{"person_id", "INTEGER", false},
                     {"gender_concept_id", "INTEGER", false},
                     {"year_of_birth", "INTEGER", false},
                     {"month_of_birth", "INTEGER"},
                     {"birth_datetime", "DATE"},
                     {"race_concept_id", "INTEGER", false},
                     {"ethnicity_concept_id", "INTEGER", false},
                     {"person_source_value", "VARCHAR"},
                     {"gender_source_value", "VARCHAR"}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    // Values outside the list map to 0, matching the SQL CASE with ELSE 0; both genders generated
    // here are in the list.
    m.fieldMap("patients.csv", "gender", "person", "gender_concept_id", R"(Map([["F", 8532], ["M", 8507]], 0))");
    // birth_date feeds three person columns: the year, the month, and the date unchanged.
    m.fieldMap("patients.csv", "birth_date", "person", "year_of_birth", "YearFromDate()");
    m.fieldMap("patients.csv", "birth_date", "person", "month_of_birth", "MonthFromDate()");
    m.fieldMap("patients.csv", "birth_date", "person", "birth_datetime");
    // Race "other" is not listed, so it falls to 0 here and in the SQL CASE alike.
    m.fieldMap("patients.csv", "race", "person", "race_concept_id",
               R"(Map([["white", 8527], ["black", 8516], ["asian", 8515]], 0))");
    m.fieldMap("patients.csv", "ethnicity", "person", "ethnicity_concept_id",
               R"(Map([["hispanic", 38003563], ["nonhispanic", 38003564]], 0))");
    m.fieldMap("patients.csv", "patient_code", "person", "person_source_value");
    m.fieldMap("patients.csv", "gender", "person", "gender_source_value");

    // The visit type is a constant from SetValue and has no field map; the SQL side writes the
    // same literal.
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                               {"person_id", "INTEGER", false},
                               {"visit_concept_id", "INTEGER", false},
                               {"visit_start_date", "DATE", false},
                               {"visit_end_date", "DATE", false},
                               {"visit_type_concept_id", "INTEGER", false, "SetValue(32817)"},
                               {"provider_id", "INTEGER"},
                               {"visit_source_value", "VARCHAR"}});
    m.tableMap("encounters.csv", "visit_occurrence");
    m.fieldMap("encounters.csv", "encounter_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("encounters.csv", "patient_code", "visit_occurrence", "person_id", kPersonLookup);
    // Three classes share one visit concept, so the visit_concept_id values do not show which of
    // these classes a visit had.
    m.fieldMap("encounters.csv", "class", "visit_occurrence", "visit_concept_id",
               R"(Map([["ambulatory", 9202], ["wellness", 9202], ["outpatient", 9202], ["emergency", 9203], )"
               R"(["inpatient", 9201]], 0))");
    m.fieldMap("encounters.csv", "start", "visit_occurrence", "visit_start_date");
    m.fieldMap("encounters.csv", "stop", "visit_occurrence", "visit_end_date");
    m.fieldMap("encounters.csv", "provider", "visit_occurrence", "provider_id");
    m.fieldMap("encounters.csv", "encounter_code", "visit_occurrence", "visit_source_value");

    // The condition end date is declared without the false flag that the start date has; half of
    // the generated conditions leave stop empty.
    clinicalTable(m, {"conditions.csv", "condition_id", "condition_occurrence", "condition", "ICD10", "32817",
                      {{"start", {"condition_start_date", "DATE", false}}, {"stop", {"condition_end_date", "DATE"}}},
                      {},
                      true});
    // Both drug dates are declared like the condition start date, and every medication row has a
    // stop date.
    clinicalTable(m, {"medications.csv", "medication_id", "drug_exposure", "drug", "NDC", "32838",
                      {{"start", {"drug_exposure_start_date", "DATE", false}},
                       {"stop", {"drug_exposure_end_date", "DATE", false}}},
                      {{"quantity", "FLOAT"}, {"days_supply", "INTEGER"}},
                      true});
    // No source concept column, matching the SQL procedure_occurrence, which has none either.
    clinicalTable(m, {"procedures.csv", "procedure_id", "procedure_occurrence", "procedure", "CPT4", "32817",
                      {{"date", {"procedure_date", "DATE", false}}},
                      {},
                      false});

    // The tables the post steps fill.
    m.derivedTables({"observation_period", "condition_era", "drug_era"});
    return m;
}

// These names serve as output file names under out/, as the SQL table names, and as the row order
// of the final table; runMorvane deletes and recounts exactly these files.
const char* kCdmTables[] = {"person",           "visit_occurrence",   "condition_occurrence", "drug_exposure",
                            "procedure_occurrence", "observation_period", "condition_era",        "drug_era"};

// The relative paths source/, out/, logs/ and mapping.json.gz resolve against dir, because
// runProcess changes into dir before starting the binary; only the worker count differs between
// runs.
void writeConfiguration(const fs::path& dir, int workers) {
    std::ofstream out(dir / "etl.conf");
    out << "source database { driver: csv connection string: \"source/\" }\n"
           "cdm database { driver: csv connection string: \"out/\" }\n"
           "automation { post { create observation periods: true create condition eras: true "
           "create drug eras: true } }\n"
           "logging { log level: INFO log directory: logs/ }\n"
           "rabbit configuration { hat file: mapping.json.gz }\n"
           "tool configuration { worker threads: "
        << workers << " }\n";
}

// --- running and timing -------------------------------------------------------------------------------

struct Timing {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0;  // user and system time of the process
    // Taken from ru_maxrss, which Linux reports in kilobytes.
    long peakKiB = 0;
};

// Runs argv in `dir` with standard output and error in `log`; the wall time and the peak resident
// memory of the process.
Timing runProcess(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& log) {
    Timing t;
    // Without the flush, text still buffered in the parent would be copied into the child and
    // could be written again.
    std::fflush(nullptr);  // what is buffered is printed once, not once more by the child
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves with _exit so it runs no exit handlers and flushes no copies of the
        // parent's streams; status 127 makes the run count as failed.
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        FILE* out = std::freopen(log.c_str(), "w", stdout);
        // Standard error is pointed at the same file as standard output, so the program's messages
        // and errors end up in one log.
        if (out == nullptr || ::dup2(::fileno(stdout), 2) < 0) ::_exit(127);
        std::vector<char*> args;
        // execvp takes non-const char pointers; the strings belong to argv, which lives until the
        // exec replaces the process.
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 returns the child's resource usage along with its status; a failed fork or wait leaves
    // every field zero and ok false.
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return t;
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.peakKiB = usage.ru_maxrss;
    // Seconds and microseconds are summed separately; 1.5 s user and 0.7 s system time add up to 2
    // s plus 1,200,000 µs, or 2.2 s.
    t.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // A child killed by a signal does not exit normally, so it counts as failed.
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

// Rows of a CSV file the run wrote, less its header line; -1 when it is missing.
long fileRows(const fs::path& file) {
    std::ifstream in(file);
    // A missing file shows as -1 in the table, which tells an absent table apart from an empty
    // one.
    if (!in) return -1;
    long lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    // A header and three rows make four lines and give 3; an empty file gives 0 instead of -1.
    return lines > 0 ? lines - 1 : 0;
}

// Rows are counted even after a failed run, so the table shows what that run left behind.
Timing runMorvane(const fs::path& dir, int workers, std::map<std::string, long>& counts) {
    // The CDM files of an earlier run go; the vocabulary files stay.
    for (const char* table : kCdmTables) fs::remove(dir / "out" / table);
    fs::remove_all(dir / "logs");
    writeConfiguration(dir, workers);
    // The log name carries the worker count, e.g. morvane-8.log, so each run keeps its own log in
    // dir.
    Timing t = runProcess({MORVANE_BINARY, "etl.conf"}, dir, dir / ("morvane-" + std::to_string(workers) + ".log"));
    for (const char* table : kCdmTables) counts[table] = fileRows(dir / "out" / table);
    return t;
}

// --- the same transformation as SQL -------------------------------------------------------------------

std::string postgresScript(const fs::path& dir, const std::string& schema) {
    // dir is absolute (a temporary path or fs::absolute of --keep), so the \copy paths do not
    // depend on psql's working directory; \copy reads the files on the client side.
    const std::string src = (dir / "source").string() + "/", voc = (dir / "out").string() + "/";
    std::ostringstream s;
    // ON_ERROR_STOP makes psql stop at the first failing statement and exit nonzero, which
    // runProcess records as a failure; dropping the schema first clears a leftover schema of the
    // same name.
    s << "\\set ON_ERROR_STOP 1\n"
         "DROP SCHEMA IF EXISTS " << schema << " CASCADE;\nCREATE SCHEMA " << schema << ";\nSET search_path TO "
      << schema << ";\n"
         "CREATE TABLE patients (patient_id bigint, patient_code text, gender text, birth_date date, race text, "
         "ethnicity text);\n"
         "CREATE TABLE encounters (encounter_id bigint, encounter_code text, patient_code text, class text, start "
         "date, stop date, provider bigint);\n"
         "CREATE TABLE conditions (condition_id bigint, patient_code text, encounter_code text, start date, stop date, "
         "code text, description text);\n"
         "CREATE TABLE medications (medication_id bigint, patient_code text, encounter_code text, start date, stop "
         "date, code text, quantity bigint, days_supply bigint);\n"
         "CREATE TABLE procedures (procedure_id bigint, patient_code text, encounter_code text, date date, code text, "
         "description text);\n"
         "CREATE TABLE concept (concept_id bigint, concept_name text, domain_id text, vocabulary_id text, "
         "concept_class_id text, standard_concept text, concept_code text);\n"
         "CREATE TABLE concept_relationship (concept_id_1 bigint, concept_id_2 bigint, relationship_id text);\n"
         "CREATE TABLE concept_ancestor (ancestor_concept_id bigint, descendant_concept_id bigint, "
         "min_levels_of_separation int, max_levels_of_separation int);\n";
    // Extract files are comma-separated with a header, as writeExtract writes them.
    for (const char* t : {"patients", "encounters", "conditions", "medications", "procedures"})
        s << "\\copy " << t << " FROM '" << src << t << ".csv' WITH (FORMAT csv, HEADER true)\n";
    // The vocabulary files are tab-separated, so they need the explicit delimiter.
    s << "\\copy concept FROM '" << voc << "CONCEPT.csv' WITH (FORMAT csv, HEADER true, DELIMITER E'\\t')\n"
      << "\\copy concept_relationship FROM '" << voc
      << "CONCEPT_RELATIONSHIP.csv' WITH (FORMAT csv, HEADER true, DELIMITER E'\\t')\n"
      << "\\copy concept_ancestor FROM '" << voc
      << "CONCEPT_ANCESTOR.csv' WITH (FORMAT csv, HEADER true, DELIMITER E'\\t')\n";
    // A source code's standard concept, as VocabMap finds it (0 when none).
    s << "CREATE TABLE source_to_standard AS SELECT c.vocabulary_id, c.concept_code, c.concept_id AS source_id, "
         "r.concept_id_2 AS standard_id FROM concept c JOIN concept_relationship r ON r.concept_id_1 = c.concept_id "
         "AND r.relationship_id = 'Maps to';\n"
         "CREATE TABLE person AS SELECT patient_id AS person_id, CASE gender WHEN 'F' THEN 8532 WHEN 'M' THEN 8507 "
         "ELSE 0 END AS gender_concept_id, extract(year FROM birth_date)::int AS year_of_birth, extract(month FROM "
         "birth_date)::int AS month_of_birth, birth_date::timestamp AS birth_datetime, CASE race WHEN 'white' THEN 8527 "
         "WHEN 'black' THEN 8516 WHEN 'asian' THEN 8515 ELSE 0 END AS race_concept_id, CASE ethnicity WHEN 'hispanic' "
         "THEN 38003563 WHEN 'nonhispanic' THEN 38003564 ELSE 0 END AS ethnicity_concept_id, patient_code AS "
         "person_source_value, gender AS gender_source_value FROM patients;\n"
         "CREATE TABLE visit_occurrence AS SELECT e.encounter_id AS visit_occurrence_id, p.person_id, CASE e.class "
         "WHEN 'inpatient' THEN 9201 WHEN 'emergency' THEN 9203 WHEN 'ambulatory' THEN 9202 WHEN 'wellness' THEN 9202 "
         "WHEN 'outpatient' THEN 9202 ELSE 0 END AS visit_concept_id, e.start::timestamp AS visit_start_date, "
         "e.stop::timestamp AS visit_end_date, 32817 AS visit_type_concept_id, e.provider AS provider_id, "
         "e.encounter_code AS visit_source_value FROM encounters e JOIN person p ON p.person_source_value = "
         "e.patient_code;\n"
         "CREATE TABLE condition_occurrence AS SELECT c.condition_id AS condition_occurrence_id, p.person_id, "
         "COALESCE(m.standard_id, 0) AS condition_concept_id, c.start::timestamp AS condition_start_date, "
         "c.stop::timestamp AS condition_end_date, 32817 AS condition_type_concept_id, v.visit_occurrence_id, c.code "
         "AS condition_source_value, COALESCE(m.source_id, 0) AS condition_source_concept_id FROM conditions c JOIN "
         "person p ON p.person_source_value = c.patient_code LEFT JOIN visit_occurrence v ON v.visit_source_value = "
         "c.encounter_code LEFT JOIN source_to_standard m ON m.vocabulary_id = 'ICD10' AND m.concept_code = c.code;\n"
         "CREATE TABLE drug_exposure AS SELECT d.medication_id AS drug_exposure_id, p.person_id, "
         "COALESCE(m.standard_id, 0) AS drug_concept_id, d.start::timestamp AS drug_exposure_start_date, "
         "d.stop::timestamp AS drug_exposure_end_date, 32838 AS drug_type_concept_id, d.quantity::float8 AS quantity, "
         "d.days_supply, v.visit_occurrence_id, d.code AS drug_source_value, COALESCE(m.source_id, 0) AS "
         "drug_source_concept_id FROM medications d JOIN person p ON p.person_source_value = d.patient_code LEFT JOIN "
         "visit_occurrence v ON v.visit_source_value = d.encounter_code LEFT JOIN source_to_standard m ON "
         "m.vocabulary_id = 'NDC' AND m.concept_code = d.code;\n"
         "CREATE TABLE procedure_occurrence AS SELECT r.procedure_id AS procedure_occurrence_id, p.person_id, "
         "COALESCE(m.standard_id, 0) AS procedure_concept_id, r.date::timestamp AS procedure_date, 32817 AS "
         "procedure_type_concept_id, v.visit_occurrence_id, r.code AS procedure_source_value FROM procedures r JOIN "
         "person p ON p.person_source_value = r.patient_code LEFT JOIN visit_occurrence v ON v.visit_source_value = "
         "r.encounter_code LEFT JOIN source_to_standard m ON m.vocabulary_id = 'CPT4' AND m.concept_code = r.code;\n";
    // Observation periods: per person the earliest start and the latest end of the clinical rows.
    s << "CREATE TABLE observation_period AS SELECT row_number() OVER (ORDER BY person_id) AS "
         "observation_period_id, person_id, min(s) AS observation_period_start_date, max(e) AS "
         "observation_period_end_date, 44814724 AS period_type_concept_id FROM (SELECT person_id, visit_start_date s, "
         "visit_end_date e FROM visit_occurrence UNION ALL SELECT person_id, condition_start_date, "
         "COALESCE(condition_end_date, condition_start_date) FROM condition_occurrence UNION ALL SELECT person_id, "
         "drug_exposure_start_date, drug_exposure_end_date FROM drug_exposure UNION ALL SELECT person_id, "
         "procedure_date, procedure_date FROM procedure_occurrence) t GROUP BY person_id;\n";
    // Eras: rows of one person and concept whose gaps are at most 30 days form one era.
    auto era = [&s](const std::string& table, const std::string& rows, const std::string& select) {
        // A row starts a new era (brk 1) unless it starts within 30 days after the latest end
        // among the earlier rows of that person and concept; the first row has no earlier rows, so
        // the comparison is null and it gets 1. The running sum of brk numbers the eras: rows
        // [1,5], [20,25] and [70,75] get brk 1, 0, 1 (70 > 25+30), so grp is 1, 1, 2 and they form
        // two eras.
        s << "CREATE TABLE " << table << " AS WITH r AS (" << rows
          << "), o AS (SELECT *, CASE WHEN st <= max(en) OVER (PARTITION BY person_id, cid ORDER BY st, en ROWS "
             "BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) + interval '30 days' THEN 0 ELSE 1 END AS brk FROM r), g AS "
             "(SELECT *, sum(brk) OVER (PARTITION BY person_id, cid ORDER BY st, en ROWS UNBOUNDED PRECEDING) AS grp "
             "FROM o) SELECT row_number() OVER (ORDER BY person_id, cid, min(st)) AS "
          << table << "_id, person_id, " << select << " FROM g GROUP BY person_id, cid, grp;\n";
    };
    // Rows whose code found no standard concept (0) are left out, and a condition with no end
    // counts as lasting one day.
    era("condition_era",
        "SELECT person_id, condition_concept_id AS cid, condition_start_date AS st, COALESCE(condition_end_date, "
        "condition_start_date + interval '1 day') AS en FROM condition_occurrence WHERE condition_concept_id <> 0",
        "cid AS condition_concept_id, min(st) AS condition_era_start_date, max(en) AS condition_era_end_date, count(*) "
        "AS condition_occurrence_count");
    // Each exposure is rolled up to its RxNorm ingredient through concept_ancestor; the level-0
    // self rows drop out on the class filter, and exposures with concept 0 find no ancestor row.
    era("drug_era",
        "SELECT d.person_id, c.concept_id AS cid, d.drug_exposure_start_date AS st, d.drug_exposure_end_date AS en "
        "FROM drug_exposure d JOIN concept_ancestor a ON a.descendant_concept_id = d.drug_concept_id JOIN concept c ON "
        "c.concept_id = a.ancestor_concept_id AND c.vocabulary_id = 'RxNorm' AND c.concept_class_id = 'Ingredient'",
        "cid AS drug_concept_id, min(st) AS drug_era_start_date, max(en) AS drug_era_end_date, count(*) AS "
        "drug_exposure_count");
    // The script leaves the schema in place so the count script can read it.
    return s.str();
}

// Builds one query that returns a table-name and count pair for each table in kCdmTables, then
// drops the schema; the schema is dropped here and not by the timed script, so the count script
// runs even when the main script fails.
std::string postgresCounts(const std::string& schema) {
    std::ostringstream s;
    s << "SET search_path TO " << schema << ";\n";
    bool first = true;
    for (const char* table : kCdmTables) {
        // The first table begins with SELECT and every later one with UNION ALL SELECT, so there
        // are eight SELECTs in one statement.
        s << (first ? "SELECT " : " UNION ALL SELECT ") << "'" << table << "', count(*) FROM " << table;
        first = false;
    }
    s << ";\nDROP SCHEMA " << schema << " CASCADE;\n";
    return s.str();
}

Timing runPostgres(const fs::path& dir, const std::string& connection, std::map<std::string, long>& counts) {
    // The process id in the schema name keeps two concurrent benches on one server from using the
    // same schema.
    const std::string schema = "morvane_ehr_bench_" + std::to_string(::getpid());
    // The temporary stream is flushed and closed at the end of this statement, before psql reads
    // the file.
    std::ofstream(dir / "postgres.sql") << postgresScript(dir, schema);
    std::ofstream(dir / "postgres-counts.sql") << postgresCounts(schema);
    // Only this script's time is reported; -X skips the user's psqlrc so local settings cannot
    // change the run or its timing.
    Timing t = runProcess({"psql", "-X", "-q", "-d", connection, "-f", "postgres.sql"}, dir, dir / "postgres.log");
    // -A, -t and -F " " print bare "table count" lines with no header or alignment, which the loop
    // below reads word by word.
    Timing c = runProcess({"psql", "-X", "-q", "-A", "-t", "-F", " ", "-d", connection, "-f", "postgres-counts.sql"},
                          dir, dir / "postgres-counts.log");
    std::ifstream in(dir / "postgres-counts.log");
    std::string table;
    long rows = 0;
    while (in >> table >> rows) counts[table] = rows;
    // The result counts as successful only when both scripts did.
    t.ok = t.ok && c.ok;
    return t;
}

// Splits on commas and skips empty items; a value that is zero or not a number becomes 1, so
// "0,,8" gives {1, 8}.
std::vector<int> parseWorkers(const std::string& text) {
    std::vector<int> workers;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) workers.push_back(std::max(1, std::atoi(item.c_str())));
    return workers;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("MORVANE_EHR_PATIENTS");
    // The environment value is taken as is; only the --patients option is raised to at least 1.
    long patients = env != nullptr ? std::atol(env) : 5000;
    std::vector<int> workers = {1, 8};
    fs::path keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--patients" && i + 1 < argc) {
            patients = std::max(1L, std::atol(argv[++i]));
        } else if (arg == "--workers" && i + 1 < argc) {
            workers = parseWorkers(argv[++i]);
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else if (arg.rfind("--benchmark", 0) != 0) {
            std::cerr << "usage: ehr_run_bench [--patients N] [--workers A,B,...] [--keep DIR]\n";
            return 2;
        }
    }
    // Without --keep the work directory is a fresh temporary folder named with the process id and
    // is removed at the end; with --keep it is kept for inspection.
    const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("morvane-ehr-bench-" + std::to_string(::getpid()))
                                      : fs::absolute(keep);
    fs::create_directories(dir / "source");
    fs::create_directories(dir / "out");
    // The extract goes to source/ and the vocabulary to out/, where the configuration and the SQL
    // script look for them.
    const Extract extract = writeExtract(dir / "source", patients);
    writeVocabulary(dir / "out");
    // The mapping is written to the file named in the configuration's hat file entry.
    ehrMapping().write(dir / "mapping.json.gz");
    std::cout << "EHR extract: " << extract.patients << " patients, " << extract.encounters << " encounters, "
              << extract.conditions << " conditions, " << extract.medications << " medications, "
              << extract.procedures << " procedures (" << extract.sourceRows() << " source rows) in " << dir.string()
              << "\n";

    // Keyed by worker count, so a count given twice in --workers keeps only the later run.
    std::map<int, Timing> runs;
    std::map<std::string, std::map<std::string, long>> counts;
    bool failed = false;
    for (int w : workers) {
        // The label "morvane N" becomes a column of the row table; std::map sorts the labels as
        // text, so "morvane 16" would come before "morvane 8".
        Timing t = runMorvane(dir, w, counts["morvane " + std::to_string(w)]);
        runs[w] = t;
        // The rows-per-second figure is printed only for a successful run; a failed one shows 0.
        std::printf("morvane, %d worker(s): %s %.2f s (CPU %.2f s), peak %.0f MiB, %.0f source rows/s\n", w,
                    t.ok ? "" : "FAILED", t.seconds, t.cpuSeconds, t.peakKiB / 1024.0,
                    t.ok ? extract.sourceRows() / t.seconds : 0.0);
        failed = failed || !t.ok;
    }
    const char* pg = std::getenv("MORVANE_TEST_PG");
    Timing postgres;
    // An empty connection string is treated as unset.
    if (pg != nullptr && *pg != '\0') {
        postgres = runPostgres(dir, pg, counts["postgresql"]);
        std::printf("postgresql (\\copy, then the CDM tables and eras in SQL): %s %.2f s\n",
                    postgres.ok ? "" : "FAILED (see postgres.log)", postgres.seconds);
        failed = failed || !postgres.ok;
    } else {
        std::printf("postgresql: skipped, MORVANE_TEST_PG is not set (scripts/test-servers starts a server)\n");
    }

    // One column per labelled run in map key order, with "postgresql" last among these labels.
    std::printf("\n%-22s", "rows written");
    for (const auto& [who, _] : counts) std::printf(" %14s", who.c_str());
    std::printf("\n");
    for (const char* table : kCdmTables) {
        std::printf("%-22s", table);
        // count is checked before at, so a table absent from one side shows -1 and no entry is
        // added.
        for (const auto& [who, rows] : counts) std::printf(" %14ld", rows.count(table) ? rows.at(table) : -1L);
        std::printf("\n");
    }
    std::printf("\nratios (time of the second over time of the first):\n");
    // The first and the last worker counts as given on the command line, not the smallest and the
    // largest.
    const int few = workers.front(), many = workers.back();
    // With a single worker count few equals many and no ratio is printed.
    if (runs[few].ok && runs[many].ok && few != many)
        std::printf("  morvane %d workers against %d: %.2f times as fast\n", many, few,
                    runs[few].seconds / runs[many].seconds);
    // Each successful run is compared with PostgreSQL's main script time; a ratio above 1 means
    // the binary was faster.
    if (postgres.ok)
        for (int w : workers)
            if (runs[w].ok)
                std::printf("  morvane %d worker(s) against postgresql: %.2f times as fast\n", w,
                            postgres.seconds / runs[w].seconds);
    // The error code absorbs any failure to delete, so cleanup never changes the exit status.
    if (keep.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Returns 1 if any run failed, including the PostgreSQL one, and 0 otherwise.
    return failed ? 1 : 0;
}
