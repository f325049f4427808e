// The whole transformation on the real binary: source rows through the mapping logic into CDM
// tables, with one and with four worker threads. Each run is bounded by a timeout so that a hang
// fails the test instead of stalling the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "drivers/database_test_support.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::configurationText;
using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::quotedForConfiguration;
using morvane_test::readFile;
using morvane_test::sortedRows;
using morvane_test::TempDir;
using morvane_test::writeFile;

using RunResult = morvane_test::RunOutcome;

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

void expectLoaded(const RunResult& r, const std::string& table, int64_t count, int64_t rejected,
                  const std::string& context, int64_t failedInserts = 0) {
    auto event = r.tableLoaded(table);
    ASSERT_TRUE(event.has_value()) << "no table_loaded for " << table << " " << context;
    EXPECT_EQ(event->at("count").as_int64(), count) << table << " " << context;
    EXPECT_EQ(event->at("rejected").as_int64(), rejected) << table << " " << context;
    EXPECT_EQ(event->at("failed_inserts").as_int64(), failedInserts) << table << " " << context;
}

// --- the bundled example --------------------------------------------------------------------------

// The example's rows in files whose header holds the columns its document fills, in name order.
const std::vector<std::string> kPersonFile = {
    "birth_datetime,day_of_birth,ethnicity_concept_id,gender_concept_id,gender_source_value,month_of_birth,"
    "person_id,person_source_value,race_concept_id,year_of_birth",
    "1975-11-03 00:00:00,3,0,8507,\"M\",11,2,\"2\",0,1975",
    "1980-04-12 00:00:00,12,0,8532,\"F\",4,1,\"1\",0,1980",
    "1999-07-19 00:00:00,19,0,8507,\"M\",7,4,\"4\",0,1999",
    "2001-01-30 00:00:00,30,0,8532,\"F\",1,3,\"3\",0,2001",
};

const std::vector<std::string> kVisitFile = {
    "person_id,visit_concept_id,visit_end_date,visit_occurrence_id,visit_source_value,visit_start_date,"
    "visit_type_concept_id",
    "1,9201,2020-03-17 00:00:00,1011,\"inpatient\",2020-03-17 00:00:00,32817",
    "1,9202,2020-01-05 00:00:00,1010,\"outpatient\",2020-01-05 00:00:00,32817",
    "2,9202,2021-06-01 00:00:00,1012,\"outpatient\",2021-06-01 00:00:00,32817",
    "4,9201,2022-09-12 00:00:00,1013,\"inpatient\",2022-09-12 00:00:00,32817",
};

// The same rows in files made with every column of the CDM table, in the CDM's order.
const std::vector<std::string> kPersonFileAgain = {
    "person_id,gender_concept_id,year_of_birth,month_of_birth,day_of_birth,birth_datetime,race_concept_id,"
    "ethnicity_concept_id,location_id,provider_id,care_site_id,person_source_value,gender_source_value,"
    "gender_source_concept_id,race_source_value,race_source_concept_id,ethnicity_source_value,"
    "ethnicity_source_concept_id",
    "1,8532,1980,4,12,1980-04-12 00:00:00,0,0,,,,\"1\",\"F\",,,,,",
    "2,8507,1975,11,3,1975-11-03 00:00:00,0,0,,,,\"2\",\"M\",,,,,",
    "3,8532,2001,1,30,2001-01-30 00:00:00,0,0,,,,\"3\",\"F\",,,,,",
    "4,8507,1999,7,19,1999-07-19 00:00:00,0,0,,,,\"4\",\"M\",,,,,",
};

const std::vector<std::string> kVisitFileAgain = {
    "visit_occurrence_id,person_id,visit_concept_id,visit_start_date,visit_start_datetime,visit_end_date,"
    "visit_end_datetime,visit_type_concept_id,provider_id,care_site_id,visit_source_value,visit_source_concept_id,"
    "admitted_from_concept_id,admitted_from_source_value,discharged_to_concept_id,discharged_to_source_value,"
    "preceding_visit_occurrence_id",
    "1010,1,9202,2020-01-05 00:00:00,,2020-01-05 00:00:00,,32817,,,\"outpatient\",,,,,,",
    "1011,1,9201,2020-03-17 00:00:00,,2020-03-17 00:00:00,,32817,,,\"inpatient\",,,,,,",
    "1012,2,9202,2021-06-01 00:00:00,,2021-06-01 00:00:00,,32817,,,\"outpatient\",,,,,,",
    "1013,4,9201,2022-09-12 00:00:00,,2022-09-12 00:00:00,,32817,,,\"inpatient\",,,,,,",
};

TEST(TransformProgram, ExampleWritesPersonAndVisitOccurrence) {
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        const morvane_test::ExampleFolder example;
        const fs::path& run = example.run;
        fs::remove_all(run / "out");
        fs::create_directories(run / "out");
        std::string exampleConf = readFile(run / "etl.conf");
        const auto at = exampleConf.find("worker threads: ");
        ASSERT_NE(at, std::string::npos);
        exampleConf.replace(at, exampleConf.find('\n', at) - at, "worker threads: " + std::to_string(workers));
        writeFile(run / "etl.conf", exampleConf);

        const RunResult r = example.go();
        const std::string& why = r.why;
        EXPECT_EQ(r.exitCode, 0) << why;
        EXPECT_TRUE(r.tableErrors().empty()) << why;
        expectLoaded(r, "person", 4, 0, why);
        expectLoaded(r, "visit_occurrence", 4, 0, why);
        ASSERT_TRUE(fs::exists(run / "out/person")) << why;
        ASSERT_TRUE(fs::exists(run / "out/visit_occurrence")) << why;
        // The files are new: they hold every column of their CDM table.
        EXPECT_EQ(joined(sortedRows(readFile(run / "out/person"))), joined(kPersonFileAgain));
        EXPECT_EQ(joined(sortedRows(readFile(run / "out/visit_occurrence"))), joined(kVisitFileAgain));
        ASSERT_FALSE(r.events.empty());
        EXPECT_EQ(r.events.back().at("event").as_string(), "step_end");
        EXPECT_EQ(r.events.back().at("exit_code").as_int64(), 0);

        // A second run in the same folder first resets the files to their CDM header (the example
        // cleans its tables), so the rows are there once, as the first run left them.
        const RunResult again = example.go();
        EXPECT_EQ(again.exitCode, 0) << again.why;
        expectLoaded(again, "person", 4, 0, "second run");
        expectLoaded(again, "visit_occurrence", 4, 0, "second run");
        EXPECT_EQ(joined(sortedRows(readFile(run / "out/person"))), joined(kPersonFileAgain));
        EXPECT_EQ(joined(sortedRows(readFile(run / "out/visit_occurrence"))), joined(kVisitFileAgain));
    }
}

// --- small fixtures of their own ------------------------------------------------------------------

// The example's mapping written by the builder, with the source tables named as given (a CSV
// source names its files, a database source its tables).
MappingBuilder exampleMapping(const std::string& patients, const std::string& visits) {
    MappingBuilder m;
    m.source(patients, {{"patient_id", "INT"}, {"gender", "VARCHAR"}, {"birth_date", "DATE"}, {"city", "VARCHAR"}});
    m.source(visits, {{"visit_id", "INT"}, {"patient_id", "INT"}, {"visit_date", "VARCHAR"}, {"visit_type", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false},
                     {"gender_concept_id", "INTEGER", false, R"(Selector(:gender, "=", "F", 8532, 8507))"},
                     {"year_of_birth", "INTEGER", false},
                     {"month_of_birth", "INTEGER"},
                     {"day_of_birth", "INTEGER"},
                     {"birth_datetime", "DATETIME"},
                     {"race_concept_id", "INTEGER", false, "SetValue(0)"},
                     {"ethnicity_concept_id", "INTEGER", false, "SetValue(0)"},
                     {"location_id", "INTEGER"},
                     {"person_source_value", "VARCHAR"},
                     {"gender_source_value", "VARCHAR"}});
    m.cdm("visit_occurrence",
          {{"visit_occurrence_id", "INTEGER", false},
           {"person_id", "INTEGER", false},
           {"visit_concept_id", "INTEGER", false, R"(Selector(:visit_type, "=", "inpatient", 9201, 9202))"},
           {"visit_start_date", "DATE", false},
           {"visit_end_date", "DATE", false},
           {"visit_type_concept_id", "INTEGER", false, "SetValue(32817)"},
           {"visit_source_value", "VARCHAR"}});
    m.tableMap(patients, "person");
    m.fieldMap(patients, "patient_id", "person", "person_id");
    m.fieldMap(patients, "gender", "person", "gender_concept_id");
    m.fieldMap(patients, "birth_date", "person", "year_of_birth", "YearFromDate()");
    m.fieldMap(patients, "birth_date", "person", "month_of_birth", "MonthFromDate()");
    m.fieldMap(patients, "birth_date", "person", "day_of_birth", "DayFromDate()");
    m.fieldMap(patients, "birth_date", "person", "birth_datetime");
    m.fieldMap(patients, "patient_id", "person", "person_source_value", "AsString()");
    m.fieldMap(patients, "gender", "person", "gender_source_value");
    m.tableMap(visits, "visit_occurrence");
    m.fieldMap(visits, "visit_id", "visit_occurrence", "visit_occurrence_id", ":visit_id + 1000");
    m.fieldMap(visits, "patient_id", "visit_occurrence", "person_id");
    m.fieldMap(visits, "visit_type", "visit_occurrence", "visit_concept_id");
    m.fieldMap(visits, "visit_date", "visit_occurrence", "visit_start_date", R"(AsDate("%d/%m/%Y"))");
    m.fieldMap(visits, "visit_date", "visit_occurrence", "visit_end_date", R"(AsDate("%d/%m/%Y"))");
    m.fieldMap(visits, "visit_type", "visit_occurrence", "visit_source_value");
    return m;
}

const char* kPatients =
    "patient_id,gender,birth_date,city\n"
    "1,F,1980-04-12,Lyon\n"
    "2,M,1975-11-03,Paris\n"
    "3,F,2001-01-30,Nantes\n"
    "4,M,1999-07-19,Lille\n";
const char* kVisits =
    "visit_id,patient_id,visit_date,visit_type\n"
    "10,1,05/01/2020,outpatient\n"
    "11,1,17/03/2020,inpatient\n"
    "12,2,01/06/2021,outpatient\n"
    "13,4,12/09/2022,inpatient\n";

// A run folder whose configuration names no index directory.
struct CsvRun : morvane_test::RunFolder {
    CsvRun(const MappingBuilder& mapping, const std::map<std::string, std::string>& sources, int workers)
        : RunFolder(mapping, sources) {
        writeFile(run / "etl.conf", configurationText(workers));
    }
    RunResult go(const morvane_test::RunOptions& options = {}) const {
        return goAsConfigured(options);
    }
};

TEST(TransformProgram, UnmappedMandatoryFieldFailsItsTableAndTheRun) {
    // gender_concept_id is mandatory in person, which the document maps, and nothing fills it.
    MappingBuilder broken;
    broken.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
    broken.source("visits.csv", {{"visit_id", "INT"}, {"patient_id", "INT"}});
    broken.cdm("person", {{"person_id", "INTEGER", false}, {"gender_concept_id", "INTEGER", false}});
    broken.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false}, {"person_id", "INTEGER", false}});
    broken.tableMap("patients.csv", "person");
    broken.fieldMap("patients.csv", "patient_id", "person", "person_id");
    broken.tableMap("visits.csv", "visit_occurrence");
    broken.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
    broken.fieldMap("visits.csv", "patient_id", "visit_occurrence", "person_id");

    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        CsvRun fixture(broken, {{"patients.csv", kPatients}, {"visits.csv", kVisits}}, workers);
        fs::remove(fixture.out("person"));
        const RunResult r = fixture.go();
        const std::string why = fixture.why(r);
        // The table is asked for and cannot be filled: the run fails naming it, and the others go on.
        EXPECT_EQ(r.exitCode, 1) << why;
        EXPECT_EQ(r.status(), "failed") << why;
        EXPECT_NE(fixture.failureLine().find("table person"), std::string::npos) << why;
        const std::string mainLog = fixture.log("morvane");
        EXPECT_NE(mainLog.find("Table person failed: missing_required_field: the required field(s) gender_concept_id"),
                  std::string::npos)
            << why;
        const auto errors = r.tableErrors();
        ASSERT_EQ(errors.count("person"), 1u) << why;
        EXPECT_EQ(errors.find("person")->second, "missing_required_field");
        EXPECT_EQ(errors.count("visit_occurrence"), 0u) << why;
        EXPECT_FALSE(r.tableLoaded("person").has_value()) << why;
        EXPECT_FALSE(fs::exists(fixture.out("person"))) << why;
        expectLoaded(r, "visit_occurrence", 4, 0, why);
        EXPECT_EQ(joined(sortedRows(readFile(fixture.out("visit_occurrence")))),
                  joined({"person_id,visit_occurrence_id", "1,10", "1,11", "2,12", "4,13"}));
    }
}

TEST(TransformProgram, RowsWithUnreadableIntegersAreRejectedAndCounted) {
    // The dose column holds text; AsInt reads it, and fails on the two rows that are not numbers.
    MappingBuilder m;
    m.source("drugs.csv", {{"id", "INT"}, {"patient_id", "INT"}, {"dose", "VARCHAR"}});
    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false},
                            {"person_id", "INTEGER", false},
                            {"quantity", "INTEGER"}});
    m.tableMap("drugs.csv", "drug_exposure");
    m.fieldMap("drugs.csv", "id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("drugs.csv", "patient_id", "drug_exposure", "person_id");
    m.fieldMap("drugs.csv", "dose", "drug_exposure", "quantity", "AsInt()");
    const char* drugs =
        "id,patient_id,dose\n"
        "1,1,20\n"
        "2,1,abc\n"
        "3,2,5\n"
        "4,3,1x2\n"
        "5,4,-7\n";
    // "1x2" reads as 1 (the leading number), only "abc" has no number at all.
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        CsvRun fixture(m, {{"drugs.csv", drugs}}, workers);
        const RunResult r = fixture.go();
        const std::string why = fixture.why(r);
        EXPECT_EQ(r.exitCode, 0) << why;
        EXPECT_TRUE(r.tableErrors().empty()) << why;
        expectLoaded(r, "drug_exposure", 4, 1, why);
        if (auto event = r.tableLoaded("drug_exposure")) {
            EXPECT_NE(std::string(event->at("reject_sample").as_string()).find("abc"), std::string::npos) << why;
        }
        EXPECT_EQ(joined(sortedRows(readFile(fixture.out("drug_exposure")))),
                  joined({"drug_exposure_id,person_id,quantity", "1,1,20", "3,2,5", "4,3,1", "5,4,-7"}));
    }
}

TEST(TransformProgram, TablesThatDependOnEachOtherEndTheRunWithAnError) {
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}, {"birth_date", "DATE"}, {"city", "VARCHAR"}});
    m.source("visits.csv", {{"visit_id", "INT"}, {"patient_id", "INT"}, {"visit_date", "DATE"}});
    m.cdm("person", {{"person_id", "INTEGER", false}}, "DependOn(@visit_occurrence)");
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false}, {"person_id", "INTEGER", false}},
          "DependOn(@person)");
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.tableMap("visits.csv", "visit_occurrence");
    m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits.csv", "patient_id", "visit_occurrence", "person_id");
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        CsvRun fixture(m, {{"patients.csv", kPatients}, {"visits.csv", kVisits}}, workers);
        const RunResult r = fixture.go();
        const std::string why = fixture.why(r);
        EXPECT_EQ(r.exitCode, 1) << why;
        const auto errors = r.tableErrors();
        for (const char* table : {"person", "visit_occurrence"}) {
            ASSERT_EQ(errors.count(table), 1u) << table << "\n" << why;
            EXPECT_EQ(errors.find(table)->second, "dependency_check") << table;
            EXPECT_FALSE(r.tableLoaded(table).has_value()) << table << "\n" << why;
        }
        ASSERT_FALSE(r.events.empty());
        EXPECT_EQ(r.events.back().at("event").as_string(), "step_end");
        EXPECT_EQ(r.events.back().at("status").as_string(), "failed");
    }
}

// --- joins ----------------------------------------------------------------------------------------

const char* kJoinPatients =
    "patient_id,gender\n"
    "1,F\n"
    "2,M\n"
    "3,F\n";
// Patient 5 has no patient row.
const char* kJoinVisits =
    "visit_id,patient_id,site_id,visit_date\n"
    "10,1,100,2020-01-05\n"
    "11,1,101,2020-03-17\n"
    "12,2,100,2021-06-01\n"
    "13,5,101,2022-09-12\n";
const char* kJoinSites =
    "site_id,site_name\n"
    "100,North\n"
    "101,South\n";
const char* kJoinStays =
    "stay_id,patient_id,start_date,end_date\n"
    "500,1,2020-01-01,2020-01-31\n"
    "501,1,2020-03-01,2020-03-10\n"
    "502,2,2021-05-01,2021-07-01\n";

// visit_occurrence from visits joined to patients (and, when `logic` names it, to sites). The
// source tables are the CSV files, or with `ext` empty the database tables of the same names.
// `filters` gives the First/Last logic of a source table's map, by the table's name without `ext`.
MappingBuilder visitJoinMapping(const std::string& logic, bool withSites, const std::string& ext = ".csv",
                                const std::map<std::string, std::string>& filters = {}) {
    const std::string patients = "patients" + ext, visits = "visits" + ext, sites = "sites" + ext;
    auto filter = [&](const std::string& stem) {
        auto found = filters.find(stem);
        return found == filters.end() ? std::string() : found->second;
    };
    MappingBuilder m;
    m.source(patients, {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
    m.source(visits, {{"visit_id", "INT"}, {"patient_id", "INT"}, {"site_id", "INT"}, {"visit_date", "DATE"}});
    m.source(sites, {{"site_id", "INT"}, {"site_name", "VARCHAR"}});
    std::vector<MappingBuilder::Field> fields = {
        {"visit_occurrence_id", "INTEGER", false}, {"person_id", "INTEGER", false}, {"visit_source_value", "VARCHAR"}};
    if (withSites) {
        fields.push_back({"admitted_from_source_value", "VARCHAR"});
        fields.push_back({"care_site_id", "INTEGER"});
    }
    m.cdm("visit_occurrence", fields, logic);
    m.tableMap(visits, "visit_occurrence", filter("visits"));
    m.fieldMap(visits, "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap(visits, "patient_id", "visit_occurrence", "person_id");
    m.tableMap(patients, "visit_occurrence", filter("patients"));
    m.fieldMap(patients, "gender", "visit_occurrence", "visit_source_value");
    if (withSites) {
        m.tableMap(sites, "visit_occurrence", filter("sites"));
        m.fieldMap(sites, "site_name", "visit_occurrence", "admitted_from_source_value");
        // A key of a join on a nested join must be a field that join carries.
        m.fieldMap(visits, "site_id", "visit_occurrence", "care_site_id");
    }
    return m;
}

struct JoinCase {
    const char* name;
    MappingBuilder mapping;
    std::map<std::string, std::vector<std::string>> files;  // CDM table -> sorted file lines
};

// With a `sourceBlock`, the sources are read from the database it names instead of the CSV files.
// With `mainLog`, the run's main log is handed back there.
RunResult expectJoinCase(const JoinCase& c, int workers, const std::string& sourceBlock = "",
                         std::string* mainLog = nullptr) {
    SCOPED_TRACE(std::string(c.name) + ", worker threads: " + std::to_string(workers));
    CsvRun fixture(c.mapping,
                   {{"patients.csv", kJoinPatients},
                    {"visits.csv", kJoinVisits},
                    {"sites.csv", kJoinSites},
                    {"stays.csv", kJoinStays}},
                   workers);
    if (!sourceBlock.empty()) writeFile(fixture.run / "etl.conf", configurationText(workers, sourceBlock));
    const RunResult r = fixture.go();
    const std::string why = fixture.why(r);
    EXPECT_EQ(r.exitCode, 0) << why;
    EXPECT_TRUE(r.tableErrors().empty()) << why;
    for (const auto& [table, lines] : c.files) {
        expectLoaded(r, table, static_cast<int64_t>(lines.size()) - 1, 0, why);
        EXPECT_EQ(joined(sortedRows(readFile(fixture.out(table)))), joined(lines)) << why;
    }
    if (mainLog != nullptr) *mainLog = fixture.log("morvane");
    return r;
}

// visit_detail from visits joined to stays; `staysFilter` is the First/Last logic of the stays map.
MappingBuilder stayJoinMapping(const std::string& logic, const std::string& ext, const std::string& staysFilter = "") {
    MappingBuilder m;
    m.source("visits" + ext, {{"visit_id", "INT"}, {"patient_id", "INT"}, {"site_id", "INT"}, {"visit_date", "DATE"}});
    m.source("stays" + ext, {{"stay_id", "INT"}, {"patient_id", "INT"}, {"start_date", "DATE"}, {"end_date", "DATE"}});
    m.cdm("visit_detail", {{"visit_detail_id", "INTEGER", false}, {"visit_occurrence_id", "INTEGER", false}}, logic);
    m.tableMap("visits" + ext, "visit_detail");
    m.fieldMap("visits" + ext, "visit_id", "visit_detail", "visit_detail_id");
    m.tableMap("stays" + ext, "visit_detail", staysFilter);
    m.fieldMap("stays" + ext, "stay_id", "visit_detail", "visit_occurrence_id");
    return m;
}

// The same cases over the CSV files, or with `ext` empty over database tables of the same names.
std::vector<JoinCase> joinCases(const std::string& ext = ".csv") {
    const std::string patients = "@patients" + ext, visits = "@visits" + ext, sites = "@sites" + ext,
                      stays = "@stays" + ext;
    std::vector<JoinCase> cases;
    cases.push_back({"inner join on the patient",
                     visitJoinMapping("Join(" + visits + ", " + patients + ", [:patient_id], [:patient_id])", false, ext),
                     {{"visit_occurrence",
                       {"person_id,visit_occurrence_id,visit_source_value", "1,10,\"F\"", "1,11,\"F\"", "2,12,\"M\""}}}});
    cases.push_back({"left join keeps the visit without a patient",
                     visitJoinMapping("LeftJoin(" + visits + ", " + patients + ", [:patient_id], [:patient_id])", false,
                                      ext),
                     {{"visit_occurrence",
                       {"person_id,visit_occurrence_id,visit_source_value", "1,10,\"F\"", "1,11,\"F\"", "2,12,\"M\"",
                        "5,13,null"}}}});
    cases.push_back({"three tables, the first join nested on the left",
                     visitJoinMapping("Join(" + visits + ", " + patients + ", [:patient_id], [:patient_id], \"vp\")\n"
                                      "Join(@vp, " + sites + ", [:site_id], [:site_id])",
                                      true, ext),
                     {{"visit_occurrence",
                       {"admitted_from_source_value,care_site_id,person_id,visit_occurrence_id,visit_source_value",
                        "\"North\",100,1,10,\"F\"", "\"North\",100,2,12,\"M\"", "\"South\",101,1,11,\"F\""}}}});
    cases.push_back({"an inner join with a join on its right reads that join first",
                     visitJoinMapping("Join(" + visits + ", " + patients + ", [:patient_id], [:patient_id], \"vp\")\n"
                                      "Join(" + sites + ", @vp, [:site_id], [:site_id])",
                                      true, ext),
                     {{"visit_occurrence",
                       {"admitted_from_source_value,care_site_id,person_id,visit_occurrence_id,visit_source_value",
                        "\"North\",100,1,10,\"F\"", "\"North\",100,2,12,\"M\"", "\"South\",101,1,11,\"F\""}}}});
    // A visit falls in a stay when its date lies between the stay's first and last day.
    cases.push_back({"range join: the visit date within a stay",
                     stayJoinMapping("Join(" + visits + ", " + stays + ", [:patient_id, :visit_date, :visit_date], "
                                     "[:patient_id, :start_date, :end_date], [\"=\", \">=\", \"<=\"])",
                                     ext),
                     {{"visit_detail", {"visit_detail_id,visit_occurrence_id", "10,500", "12,502"}}}});
    // A table joined with itself: one row per pair of visits of a patient (patient 1 has two
    // visits, so four pairs). Both sides carry the same fields; a joined row reads the right one's.
    auto selfJoin = [&](const std::string& logic) {
        MappingBuilder m;
        m.source("visits" + ext, {{"visit_id", "INT"}, {"patient_id", "INT"}, {"site_id", "INT"}, {"visit_date", "DATE"}});
        m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false}, {"person_id", "INTEGER", false}}, logic);
        m.tableMap("visits" + ext, "visit_occurrence");
        m.fieldMap("visits" + ext, "visit_id", "visit_occurrence", "visit_occurrence_id");
        m.fieldMap("visits" + ext, "patient_id", "visit_occurrence", "person_id");
        return m;
    };
    const std::vector<std::string> everyPair = {"person_id,visit_occurrence_id", "1,10", "1,10", "1,11", "1,11",
                                                "2,12", "5,13"};
    cases.push_back({"self-join: every pair of visits of a patient",
                     selfJoin("Join(" + visits + ", " + visits + ", [:patient_id], [:patient_id])"),
                     {{"visit_occurrence", everyPair}}});
    cases.push_back({"left self-join", selfJoin("LeftJoin(" + visits + ", " + visits + ", [:patient_id], [:patient_id])"),
                     {{"visit_occurrence", everyPair}}});
    // Pairs whose right visit comes later than the left one: only visit 11 follows another.
    cases.push_back({"self-join with a range: the later visits of a patient",
                     selfJoin("Join(" + visits + ", " + visits + ", [:patient_id, :visit_date], "
                              "[:patient_id, :visit_date], [\"=\", \"<\"])"),
                     {{"visit_occurrence", {"person_id,visit_occurrence_id", "1,11"}}}});
    return cases;
}

// Joins whose sides have First/Last filters: a side takes part with the rows its filter keeps.
std::vector<JoinCase> filteredJoinCases(const std::string& ext = ".csv") {
    const std::string patients = "@patients" + ext, visits = "@visits" + ext, sites = "@sites" + ext,
                      stays = "@stays" + ext;
    const std::map<std::string, std::string> lastVisit = {{"visits", "Last([:patient_id], [:visit_date])"}};
    std::vector<JoinCase> cases;
    cases.push_back({"the last visit of each patient, joined to the patient",
                     visitJoinMapping("Join(" + visits + ", " + patients + ", [:patient_id], [:patient_id])", false, ext,
                                      lastVisit),
                     {{"visit_occurrence", {"person_id,visit_occurrence_id,visit_source_value", "1,11,\"F\"", "2,12,\"M\""}}}});
    cases.push_back({"the last visit of each patient, left joined to the patient",
                     visitJoinMapping("LeftJoin(" + visits + ", " + patients + ", [:patient_id], [:patient_id])", false,
                                      ext, lastVisit),
                     {{"visit_occurrence",
                       {"person_id,visit_occurrence_id,visit_source_value", "1,11,\"F\"", "2,12,\"M\"", "5,13,null"}}}});
    cases.push_back({"the last visit of each patient through a nested join",
                     visitJoinMapping("Join(" + visits + ", " + patients + ", [:patient_id], [:patient_id], \"vp\")\n"
                                      "Join(@vp, " + sites + ", [:site_id], [:site_id])",
                                      true, ext, lastVisit),
                     {{"visit_occurrence",
                       {"admitted_from_source_value,care_site_id,person_id,visit_occurrence_id,visit_source_value",
                        "\"North\",100,2,12,\"M\"", "\"South\",101,1,11,\"F\""}}}});
    // The filter's group is the join key: each visit finds the first stay of its patient only.
    cases.push_back({"the first stay of each patient, probed by the patient",
                     stayJoinMapping("Join(" + visits + ", " + stays + ", [:patient_id], [:patient_id])", ext,
                                     "First([:patient_id], [:start_date])"),
                     {{"visit_detail", {"visit_detail_id,visit_occurrence_id", "10,500", "11,500", "12,502"}}}});
    // The filter's group is not the join key: of the patients only 3 (last F) and 2 (last M) remain.
    const std::map<std::string, std::string> lastByGender = {{"patients", "Last([:gender], [:patient_id])"}};
    cases.push_back({"the last patient of each gender, probed by the patient",
                     visitJoinMapping("Join(" + visits + ", " + patients + ", [:patient_id], [:patient_id])", false, ext,
                                      lastByGender),
                     {{"visit_occurrence", {"person_id,visit_occurrence_id,visit_source_value", "2,12,\"M\""}}}});
    cases.push_back({"the last patient of each gender, left joined",
                     visitJoinMapping("LeftJoin(" + visits + ", " + patients + ", [:patient_id], [:patient_id])", false,
                                      ext, lastByGender),
                     {{"visit_occurrence",
                       {"person_id,visit_occurrence_id,visit_source_value", "1,10,null", "1,11,null", "2,12,\"M\"",
                        "5,13,null"}}}});
    return cases;
}

TEST(TransformProgram, FirstAndLastFiltersKeepTheirRowsOnEitherSideOfAJoin) {
    for (const JoinCase& c : filteredJoinCases())
        for (int workers : kWorkerCounts) expectJoinCase(c, workers);
}

// A join that reads one table on both sides is kept, and its author is told once, when the table is
// built, that a joined row holds the right-hand row's values; other joins say nothing of it.
TEST(TransformProgram, JoinsCombineSourceTables) {
    const std::string consequence = "the fields of a joined row are shared by name, so every joined row holds the "
                                    "right-hand row's values of `visits.csv'";
    for (const JoinCase& c : joinCases()) {
        const std::string name = c.name;
        const bool self = name.find("self-join") != std::string::npos;
        const std::string join = name == "left self-join" ? "LeftJoin_visits.csv_visits.csv" : "Join_visits.csv_visits.csv";
        const std::string warning = "Table `visit_occurrence': the join `" + join +
                                    "' reads the source table `visits.csv' on both sides; " + consequence;
        for (int workers : kWorkerCounts) {
            std::string log;
            expectJoinCase(c, workers, "", &log);
            SCOPED_TRACE(name + ", worker threads: " + std::to_string(workers));
            int said = 0;
            for (auto at = log.find(consequence); at != std::string::npos; at = log.find(consequence, at + 1)) ++said;
            EXPECT_EQ(said, self ? 1 : 0) << log;
            if (self) EXPECT_NE(log.find(warning), std::string::npos) << log;
        }
    }
}

TEST(TransformProgram, ALeftJoinOfAJoinOnItsRightSkipsItsTable) {
    // The join is read from its left side; a left join cannot be turned round without changing
    // which rows it keeps.
    const MappingBuilder m =
        visitJoinMapping("Join(@visits.csv, @patients.csv, [:patient_id], [:patient_id], \"vp\")\n"
                         "LeftJoin(@sites.csv, @vp, [:site_id], [:site_id])",
                         true);
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        CsvRun fixture(m, {{"patients.csv", kJoinPatients}, {"visits.csv", kJoinVisits}, {"sites.csv", kJoinSites}},
                       workers);
        const RunResult r = fixture.go();
        const std::string why = fixture.why(r);
        EXPECT_EQ(r.exitCode, 1) << why;
        const auto errors = r.tableErrors();
        ASSERT_EQ(errors.count("visit_occurrence"), 1u) << why;
        EXPECT_EQ(errors.find("visit_occurrence")->second, "dependency_check");
        EXPECT_FALSE(r.tableLoaded("visit_occurrence").has_value()) << why;
        for (const auto& e : r.named("table_error"))
            EXPECT_NE(std::string(e.at("message").as_string()).find("takes the join `vp' as its right operand"),
                      std::string::npos)
                << why;
    }
}

TEST(TransformProgram, JoinsOfTheSameNameInTwoTablesBothDeliver) {
    // Both tables join visits to patients under one name (visit_occurrence's generated one, which
    // measurement gives its join); measurement reads that join through a second one, and
    // visit_occurrence, whose entry comes first, must keep its own rows.
    MappingBuilder m = visitJoinMapping("Join(@visits.csv, @patients.csv, [:patient_id], [:patient_id])", false);
    m.cdm("measurement",
          {{"measurement_id", "INTEGER", false},
           {"person_id", "INTEGER", false},
           {"provider_id", "INTEGER"},
           {"measurement_source_value", "VARCHAR"},
           {"value_source_value", "VARCHAR"}},
          "Join(@visits.csv, @patients.csv, [:patient_id], [:patient_id], \"Join_visits.csv_patients.csv\")\n"
          "Join(@Join_visits.csv_patients.csv, @sites.csv, [:site_id], [:site_id])");
    m.tableMap("visits.csv", "measurement");
    m.fieldMap("visits.csv", "visit_id", "measurement", "measurement_id");
    m.fieldMap("visits.csv", "patient_id", "measurement", "person_id");
    m.fieldMap("visits.csv", "site_id", "measurement", "provider_id");
    m.tableMap("patients.csv", "measurement");
    m.fieldMap("patients.csv", "gender", "measurement", "value_source_value");
    m.tableMap("sites.csv", "measurement");
    m.fieldMap("sites.csv", "site_name", "measurement", "measurement_source_value");
    const JoinCase c{"two tables, one join name",
                     m,
                     {{"visit_occurrence",
                       {"person_id,visit_occurrence_id,visit_source_value", "1,10,\"F\"", "1,11,\"F\"", "2,12,\"M\""}},
                      {"measurement",
                       {"measurement_id,measurement_source_value,person_id,provider_id,value_source_value",
                        "10,\"North\",1,100,\"F\"", "11,\"South\",1,101,\"F\"", "12,\"North\",2,100,\"M\""}}}};
    for (int workers : kWorkerCounts) expectJoinCase(c, workers);
}

TEST(TransformProgram, AJoinReadThroughItsGeneratedNameKeepsTheRulesAfterIt) {
    // The first join is named by its rule and its tables; the second reads it by that name. The
    // DependOn after them still holds: person completes before visit_occurrence starts although
    // the document lists visit_occurrence first.
    MappingBuilder m = visitJoinMapping("Join(@visits.csv, @patients.csv, [:patient_id], [:patient_id])\n"
                                        "Join(@Join_visits.csv_patients.csv, @sites.csv, [:site_id], [:site_id])\n"
                                        "DependOn(@person)",
                                        true);
    m.cdm("person", {{"person_id", "INTEGER", false}, {"gender_source_value", "VARCHAR"}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "gender", "person", "gender_source_value");
    const JoinCase c{"a join read by its generated name",
                     m,
                     {{"visit_occurrence",
                       {"admitted_from_source_value,care_site_id,person_id,visit_occurrence_id,visit_source_value",
                        "\"North\",100,1,10,\"F\"", "\"North\",100,2,12,\"M\"", "\"South\",101,1,11,\"F\""}},
                      {"person", {"gender_source_value,person_id", "\"F\",1", "\"F\",3", "\"M\",2"}}}};
    for (int workers : kWorkerCounts) {
        const RunResult r = expectJoinCase(c, workers);
        std::vector<std::string> order;
        for (const auto& e : r.named("table_loaded")) order.emplace_back(e.at("table").as_string());
        EXPECT_EQ(order, (std::vector<std::string>{"person", "visit_occurrence"}));
    }
}

TEST(TransformProgram, AJoinOfANameNoTableOrJoinHasSaysSo) {
    // A misspelt generated name: the table is skipped, and its first table_error names the side
    // and the reference (not a number that overflowed).
    const MappingBuilder m = visitJoinMapping("Join(@visits.csv, @patients.csv, [:patient_id], [:patient_id])\n"
                                              "Join(@Join_visits_patients, @sites.csv, [:site_id], [:site_id])",
                                              true);
    CsvRun fixture(m, {{"patients.csv", kJoinPatients}, {"visits.csv", kJoinVisits}, {"sites.csv", kJoinSites}}, 1);
    const RunResult r = fixture.go();
    const std::string why = fixture.why(r);
    EXPECT_EQ(r.exitCode, 1) << why;
    EXPECT_FALSE(r.tableLoaded("visit_occurrence").has_value()) << why;
    const auto errors = r.named("table_error");
    ASSERT_FALSE(errors.empty()) << why;
    EXPECT_EQ(errors.front().at("kind").as_string(), "riah_table_rule") << why;
    EXPECT_EQ(errors.front().at("message").as_string(),
              "Join: The left table `@Join_visits_patients' couldn't be found - is it linked to this table?")
        << why;
}

// More visits than a producer queues before it holds back; patient 4 has no patient row. The
// visits and the sorted lines of visit_occurrence that their nested join with patients and sites
// gives.
struct ManyVisits {
    std::string visits = "visit_id,patient_id,site_id,visit_date\n";
    std::vector<std::string> expected = {
        "admitted_from_source_value,care_site_id,person_id,visit_occurrence_id,visit_source_value"};
    ManyVisits() {
        for (int id = 1; id <= 3000; ++id) {
            const int patient = id % 4 + 1;
            const int site = 100 + id % 2;
            visits += std::to_string(id) + "," + std::to_string(patient) + "," + std::to_string(site) + ",2020-01-05\n";
            if (patient == 4) continue;
            expected.push_back(std::string(site == 100 ? "\"North\"" : "\"South\"") + "," + std::to_string(site) +
                               "," + std::to_string(patient) + "," + std::to_string(id) + "," +
                               (patient == 2 ? "\"M\"" : "\"F\""));
        }
        std::sort(expected.begin() + 1, expected.end());
    }
};

// Run 0 is with one worker thread, runs 1 to 20 with four, each a test of its own so that each
// test stays short under the sanitizers: a race shows only now and then, hence the twenty.
constexpr int kStreamedJoinRuns = 21;
using TransformProgramEachStreamedJoinRun = ::testing::TestWithParam<int>;
INSTANTIATE_TEST_SUITE_P(Runs, TransformProgramEachStreamedJoinRun, ::testing::Range(0, kStreamedJoinRuns),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OneWorker")
                                                    : "FourWorkersRound" + std::to_string(info.param);
                         });

TEST_P(TransformProgramEachStreamedJoinRun, AStreamedLeftSideJoinsEveryRowTheSameEveryRun) {
    // The visits are read straight from the file (no other table reads them), through a nested join.
    const ManyVisits many;
    const std::string& visits = many.visits;
    const std::vector<std::string>& expected = many.expected;
    const MappingBuilder m = visitJoinMapping("Join(@visits.csv, @patients.csv, [:patient_id], [:patient_id], \"vp\")\n"
                                              "Join(@vp, @sites.csv, [:site_id], [:site_id])",
                                              true);
    const int workers = GetParam() == 0 ? 1 : 4;
    CsvRun fixture(m, {{"patients.csv", kJoinPatients}, {"visits.csv", visits}, {"sites.csv", kJoinSites}}, workers);
    // The debug log tells whether the visits were streamed or loaded whole first.
    std::string text = readFile(fixture.run / "etl.conf");
    text.replace(text.find("log level: INFO"), 15, "log level: DEBUG");
    writeFile(fixture.run / "etl.conf", text);
    const RunResult r = fixture.go();
    const std::string why = fixture.why(r);
    EXPECT_EQ(r.exitCode, 0) << why;
    EXPECT_TRUE(r.tableErrors().empty()) << why;
    expectLoaded(r, "visit_occurrence", static_cast<int64_t>(expected.size()) - 1, 0, why);
    const std::string log = readFile(fixture.run / "logs/morvane.log");
    EXPECT_NE(log.find("Streaming probe source `visits.csv' (skipping pre-load)"), std::string::npos);
    EXPECT_NE(log.find("streaming probe source 'visits.csv'"), std::string::npos);
    EXPECT_EQ(joined(sortedRows(readFile(fixture.out("visit_occurrence")))), joined(expected))
        << "with " << workers << " worker thread(s)";
}

// --- look-up rules ------------------------------------------------------------------------------------

// person maps gender through a CSVMap file and takes a site name from the environment;
// visit_occurrence finds its person through GetCDMValue; condition_occurrence finds its visit
// through GetCDMVisitId and its concepts through a small CSV vocabulary and a Usagi file.
MappingBuilder lookupMapping() {
    MappingBuilder m;
    m.source("patients.csv", {{"patient_code", "VARCHAR"}, {"patient_id", "INT"}, {"gender", "VARCHAR"}});
    m.source("visits.csv", {{"visit_id", "INT"}, {"patient_code", "VARCHAR"}, {"start", "DATE"}, {"end", "DATE"}});
    m.source("conditions.csv", {{"id", "INT"}, {"patient_id", "INT"}, {"day", "DATE"}, {"code", "VARCHAR"},
                                {"status", "VARCHAR"}, {"result", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false},
                     {"gender_concept_id", "INTEGER", false},
                     {"person_source_value", "VARCHAR"},
                     {"race_source_value", "VARCHAR", true, R"(GetEnvironmentValue("SITE"))"}});
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                               {"person_id", "INTEGER", false},
                               {"visit_start_date", "DATE", false},
                               {"visit_end_date", "DATE", false}});
    m.cdm("condition_occurrence", {{"condition_occurrence_id", "INTEGER", false},
                                   {"person_id", "INTEGER", false},
                                   {"condition_start_date", "DATE", false},
                                   {"visit_occurrence_id", "INTEGER"},
                                   {"condition_concept_id", "INTEGER", false},
                                   {"condition_source_concept_id", "INTEGER"},
                                   {"condition_status_concept_id", "INTEGER"},
                                   {"condition_type_concept_id", "INTEGER", false}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "patient_code", "person", "person_source_value");
    m.fieldMap("patients.csv", "gender", "person", "gender_concept_id",
               R"(CSVMap("gender.csv", "code", "concept", "0") => AsInt())");
    m.tableMap("visits.csv", "visit_occurrence");
    m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits.csv", "patient_code", "visit_occurrence", "person_id",
               "GetCDMValue(@person:person_id, [:person_source_value], [:patient_code])");
    m.fieldMap("visits.csv", "start", "visit_occurrence", "visit_start_date");
    m.fieldMap("visits.csv", "end", "visit_occurrence", "visit_end_date");
    m.tableMap("conditions.csv", "condition_occurrence");
    m.fieldMap("conditions.csv", "id", "condition_occurrence", "condition_occurrence_id");
    m.fieldMap("conditions.csv", "patient_id", "condition_occurrence", "person_id");
    m.fieldMap("conditions.csv", "day", "condition_occurrence", "condition_start_date");
    m.fieldMap("conditions.csv", "day", "condition_occurrence", "visit_occurrence_id",
               "GetCDMVisitId(@visit_occurrence, :person_id, :visit_occurrence_id, :patient_id, :day)");
    m.fieldMap("conditions.csv", "code", "condition_occurrence", "condition_concept_id",
               R"(VocabMap("ICD10", 0) => AssertVocabDomain("Condition", TRUE))");
    m.fieldMap("conditions.csv", "code", "condition_occurrence", "condition_source_concept_id",
               R"(VocabSourceId("ICD10", 0))");
    m.fieldMap("conditions.csv", "status", "condition_occurrence", "condition_status_concept_id",
               R"(UsagiMap("status.csv", 0))");
    m.fieldMap("conditions.csv", "result", "condition_occurrence", "condition_type_concept_id",
               R"(ValueMap("LOINC", 32817))");
    return m;
}

TEST(TransformProgram, LookupRulesReadFilesTheVocabularyAndEarlierTables) {
    const std::map<std::string, std::string> sources = {
        {"patients.csv", "patient_code,patient_id,gender\nP1,1,F\nP2,2,M\nP3,3,X\n"},
        // Visits of P1: a year, a month inside it, a tie of that month, an undated one; P2: one day.
        {"visits.csv",
         "visit_id,patient_code,start,end\n"
         "10,P1,2020-01-01,2020-12-31\n"
         "11,P1,2020-03-01,2020-03-31\n"
         "12,P1,2020-03-01,2020-03-31\n"
         "13,P1,,2021-12-31\n"
         "20,P2,2020-05-01,2020-05-01\n"
         "30,P9,2020-01-01,2020-01-02\n"},
        {"conditions.csv",
         "id,patient_id,day,code,status,result\n"
         "1,1,2020-03-15,I10,S1,POS\n"   // inside the month: 11, not 10 or its tie 12
         "2,1,2020-03-31,I10,S2,POS\n"   // on the month's last day: 11
         "3,1,2020-06-01,E11,S1,NEG\n"   // outside the month: the year, 10
         "4,1,,I10,S1,POS\n"             // undated: no visit
         "5,2,2020-05-01,I10,S9,POS\n"   // on a one-day visit; a status without a Usagi row takes 0
         "6,2,2020-05-02,ZZZ,S1,POS\n"   // after it: no visit; an unknown code takes 0
         "7,3,2021-01-01,D50,S1,POS\n"}, // a code mapping to a drug is rejected
    };
    const std::string concepts =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\n"
        "320128\tHypertension\tCondition\tSNOMED\tClinical Finding\tS\t38341003\n"
        "201826\tDiabetes\tCondition\tSNOMED\tClinical Finding\tS\t44054006\n"
        "19000\tDrug\tDrug\tRxNorm\tIngredient\tS\t1000\n"
        "45591\tI10\tCondition\tICD10\tICD10 code\t\tI10\n"
        "45592\tE11\tCondition\tICD10\tICD10 code\t\tE11\n"
        "45593\tD50\tCondition\tICD10\tICD10 code\t\tD50\n"
        "9191\tPositive\tMeas Value\tSNOMED\tQualifier Value\tS\t10828004\n"
        "70001\tPOS\tMeasurement\tLOINC\tAnswer\t\tPOS\n";
    const std::string relationships =
        "concept_id_1\tconcept_id_2\trelationship_id\n"
        "45591\t320128\tMaps to\n"
        "45592\t201826\tMaps to\n"
        "45593\t19000\tMaps to\n"
        "70001\t9191\tMaps to value\n";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        CsvRun fixture(lookupMapping(), sources, workers);
        writeFile(fixture.run / "out" / "CONCEPT.csv", concepts);
        writeFile(fixture.run / "out" / "CONCEPT_RELATIONSHIP.csv", relationships);
        fs::create_directories(fixture.run / "usagi");
        fs::create_directories(fixture.run / "csvmap");
        writeFile(fixture.run / "usagi" / "status.csv", "source_code,target_concept_id\nS1,4230359\nS2,4033240\n");
        writeFile(fixture.run / "csvmap" / "gender.csv", "code,concept\nF,8532\nM,8507\n");
        std::string configuration = configurationText(workers);
        configuration.replace(configuration.find("hat file:"), 0, "usagi directory: usagi/ csvmap directory: csvmap/ ");
        configuration += "environment values { key SITE { value: \"north\" } }\n";
        writeFile(fixture.run / "etl.conf", configuration);

        const RunResult r = fixture.go();
        const std::string why = fixture.why(r);
        // The undated visit and the undated condition lack a start date the CDM requires: the
        // target refuses them, as a database would, and the run says so, with a table_error each.
        EXPECT_EQ(r.exitCode, 1) << why;
        EXPECT_EQ(r.tableErrors(), (std::multimap<std::string, std::string>{{"condition_occurrence", "rows_refused"},
                                                                            {"visit_occurrence", "rows_refused"}}))
            << why;
        expectLoaded(r, "person", 3, 0, why);
        expectLoaded(r, "visit_occurrence", 4, 1, why, 1);
        expectLoaded(r, "condition_occurrence", 5, 1, why, 1);
        EXPECT_EQ(joined(sortedRows(readFile(fixture.out("person")))),
                  joined({"gender_concept_id,person_id,person_source_value,race_source_value",
                          "0,3,\"P3\",\"north\"", "8507,2,\"P2\",\"north\"", "8532,1,\"P1\",\"north\""}))
            << why;
        EXPECT_EQ(joined(sortedRows(readFile(fixture.out("visit_occurrence")))),
                  joined({"person_id,visit_end_date,visit_occurrence_id,visit_start_date",
                          "1,2020-03-31 00:00:00,11,2020-03-01 00:00:00",
                          "1,2020-03-31 00:00:00,12,2020-03-01 00:00:00",
                          "1,2020-12-31 00:00:00,10,2020-01-01 00:00:00",
                          "2,2020-05-01 00:00:00,20,2020-05-01 00:00:00"}))
            << why;
        EXPECT_EQ(joined(sortedRows(readFile(fixture.out("condition_occurrence")))),
                  joined({"condition_concept_id,condition_occurrence_id,condition_source_concept_id,"
                          "condition_start_date,condition_status_concept_id,condition_type_concept_id,person_id,"
                          "visit_occurrence_id",
                          "0,6,0,2020-05-02 00:00:00,4230359,9191,2,null",
                          "201826,3,45592,2020-06-01 00:00:00,4230359,32817,1,10",
                          "320128,1,45591,2020-03-15 00:00:00,4230359,9191,1,11",
                          "320128,2,45591,2020-03-31 00:00:00,4033240,9191,1,11",
                          "320128,5,45591,2020-05-01 00:00:00,0,9191,2,20"}))
            << why;
        // Each looked-up table completed before the table that reads it started loading.
        std::vector<std::string> order;
        for (const auto& e : r.named("table_loaded")) order.emplace_back(e.at("table").as_string());
        EXPECT_EQ(order, (std::vector<std::string>{"person", "visit_occurrence", "condition_occurrence"})) << why;
    }
}

// --- database sources and targets -----------------------------------------------------------------

// The rows of the example's tables as a database holds them: the CSV columns in the same order,
// joined by "|" (dates without their time, the birth date and time with it).
const std::vector<std::string> kPersonRows = {
    "1975-11-03 00:00:00|3|0|8507|M|11|2|2|0|1975",
    "1980-04-12 00:00:00|12|0|8532|F|4|1|1|0|1980",
    "1999-07-19 00:00:00|19|0|8507|M|7|4|4|0|1999",
    "2001-01-30 00:00:00|30|0|8532|F|1|3|3|0|2001",
};
const std::vector<std::string> kVisitRows = {
    "1|9201|2020-03-17|1011|inpatient|2020-03-17|32817",
    "1|9202|2020-01-05|1010|outpatient|2020-01-05|32817",
    "2|9202|2021-06-01|1012|outpatient|2021-06-01|32817",
    "4|9201|2022-09-12|1013|inpatient|2022-09-12|32817",
};

std::vector<std::string> databaseRows(soci::session& sql, const std::string& table, const std::string& columns) {
    std::vector<std::string> rows;
    soci::rowset<std::string> result = (sql.prepare << "SELECT CONCAT_WS('|', " + columns + ") FROM " + table);
    for (const auto& row : result) rows.push_back(row);
    std::sort(rows.begin(), rows.end());
    return rows;
}

const char* kPersonColumns =
    "birth_datetime, day_of_birth, ethnicity_concept_id, gender_concept_id, gender_source_value, month_of_birth, "
    "person_id, person_source_value, race_concept_id, year_of_birth";
const char* kVisitColumns =
    "person_id, visit_concept_id, visit_end_date, visit_occurrence_id, visit_source_value, visit_start_date, "
    "visit_type_concept_id";

// The two CDM tables of the example and the vocabulary tables.
void createCdmTables(dbtest::Sandbox& box) {
    const std::string ts = box.timestampType();
    dbtest::createVocabularyTables(box);
    box.sql() << "CREATE TABLE person (person_id bigint NOT NULL, gender_concept_id integer NOT NULL, "
                 "year_of_birth integer NOT NULL, month_of_birth integer, day_of_birth integer, birth_datetime " +
                     ts +
                     ", race_concept_id integer NOT NULL, ethnicity_concept_id integer NOT NULL, location_id "
                     "bigint, person_source_value varchar(50), gender_source_value varchar(50))";
    box.sql() << "CREATE TABLE visit_occurrence (visit_occurrence_id bigint NOT NULL, person_id bigint NOT NULL, "
                 "visit_concept_id integer NOT NULL, visit_start_date date NOT NULL, visit_end_date date NOT NULL, "
                 "visit_type_concept_id integer NOT NULL, visit_source_value varchar(50))";
}

// The example's source rows as PostgreSQL tables.
void createSourceTables(dbtest::Sandbox& box) {
    box.sql() << "CREATE TABLE patients (patient_id integer, gender varchar(10), birth_date date, city varchar(50))";
    box.sql() << "INSERT INTO patients VALUES (1, 'F', '1980-04-12', 'Lyon'), (2, 'M', '1975-11-03', 'Paris'), "
                 "(3, 'F', '2001-01-30', 'Nantes'), (4, 'M', '1999-07-19', 'Lille')";
    box.sql() << "CREATE TABLE visits (visit_id integer, patient_id integer, visit_date varchar(10), visit_type "
                 "varchar(20))";
    box.sql() << "INSERT INTO visits VALUES (10, 1, '05/01/2020', 'outpatient'), (11, 1, '17/03/2020', "
                 "'inpatient'), (12, 2, '01/06/2021', 'outpatient'), (13, 4, '12/09/2022', 'inpatient')";
}

const dbtest::Server& serverNamed(const char* env) {
    for (const auto& s : dbtest::kServers)
        if (std::string(s.env) == env) return s;
    throw std::logic_error(env);
}

// The body of the configuration block of a CDM or source database in a sandbox of `server`.
std::string databaseBlock(const dbtest::Server& server, const dbtest::Sandbox& box) {
    return std::string("driver: ") + (dbtest::isMySql(server) ? "mariadb" : "postgresql") +
           " connection string: " + quotedForConfiguration(box.connection());
}

struct ServerCase {
    const char* what;
    const char* sourceEnv;  // null: the CSV files
    const char* cdmEnv;     // null: CSV files
};

TEST(TransformProgramServer, DatabaseSourcesAndTargetsHoldTheExampleRows) {
    const ServerCase cases[] = {
        {"CSV files into PostgreSQL", nullptr, "MORVANE_TEST_PG"},
        {"CSV files into MariaDB", nullptr, "MORVANE_TEST_MARIADB"},
        {"PostgreSQL into CSV files", "MORVANE_TEST_PG", nullptr},
        {"PostgreSQL into MariaDB", "MORVANE_TEST_PG", "MORVANE_TEST_MARIADB"},
    };
    const auto server = serverNamed;
    std::set<std::string> missing;
    for (const ServerCase& c : cases)
        for (const char* env : {c.sourceEnv, c.cdmEnv})
            if (env != nullptr && !morvane_test::serverConnection(env)) missing.insert(env);
    if (!missing.empty()) {
        std::string names;
        for (const auto& m : missing) names += " " + m;
        GTEST_SKIP() << "no test server: set" << names << " (scripts/test starts them)";
    }

    for (const ServerCase& c : cases) {
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(c.what) + ", worker threads: " + std::to_string(workers));
            std::unique_ptr<dbtest::Sandbox> source, cdm;
            std::string sourceBlock = morvane_test::kCsvSource;
            std::string cdmBlock = morvane_test::kCsvTarget;
            if (c.sourceEnv != nullptr) {
                const auto& s = server(c.sourceEnv);
                source = std::make_unique<dbtest::Sandbox>(s, *morvane_test::serverConnection(c.sourceEnv), "src");
                createSourceTables(*source);
                sourceBlock = databaseBlock(s, *source);
            }
            if (c.cdmEnv != nullptr) {
                const auto& s = server(c.cdmEnv);
                cdm = std::make_unique<dbtest::Sandbox>(s, *morvane_test::serverConnection(c.cdmEnv), "cdm");
                createCdmTables(*cdm);
                cdmBlock = databaseBlock(s, *cdm);
            }
            const bool csvSource = source == nullptr;
            CsvRun fixture(exampleMapping(csvSource ? "patients.csv" : "patients", csvSource ? "visits.csv" : "visits"),
                           {{"patients.csv", kPatients}, {"visits.csv", kVisits}}, workers);
            writeFile(fixture.run / "etl.conf", configurationText(workers, sourceBlock, cdmBlock));

            const RunResult r = fixture.go();
            const std::string why = fixture.why(r);
            EXPECT_EQ(r.exitCode, 0) << why;
            EXPECT_TRUE(r.tableErrors().empty()) << why;
            expectLoaded(r, "person", 4, 0, why);
            expectLoaded(r, "visit_occurrence", 4, 0, why);
            if (cdm != nullptr) {
                EXPECT_EQ(joined(databaseRows(cdm->sql(), "person", kPersonColumns)), joined(kPersonRows)) << why;
                EXPECT_EQ(joined(databaseRows(cdm->sql(), "visit_occurrence", kVisitColumns)), joined(kVisitRows))
                    << why;
            } else {
                EXPECT_EQ(joined(sortedRows(readFile(fixture.out("person")))), joined(kPersonFile)) << why;
                EXPECT_EQ(joined(sortedRows(readFile(fixture.out("visit_occurrence")))), joined(kVisitFile)) << why;
            }
        }
    }
}

// --- malformed source lines and cells ------------------------------------------------------------

// Six source fields, all read: a line shorter than six characters gives no row.
MappingBuilder malformedSourceMapping() {
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"year", "INT"}, {"birth", "DATE"}, {"loc", "INT"},
                              {"note", "VARCHAR"}, {"gender", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false},
                     {"gender_concept_id", "INTEGER", false, R"(Selector(:gender, "=", "F", 8532, 8507))"},
                     {"year_of_birth", "INTEGER", false},
                     {"birth_datetime", "DATETIME"},
                     {"race_concept_id", "INTEGER", false, "SetValue(0)"},
                     {"ethnicity_concept_id", "INTEGER", false, "SetValue(0)"},
                     {"location_id", "INTEGER"},
                     {"person_source_value", "VARCHAR"}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "gender", "person", "gender_concept_id");
    m.fieldMap("patients.csv", "year", "person", "year_of_birth");
    m.fieldMap("patients.csv", "birth", "person", "birth_datetime");
    m.fieldMap("patients.csv", "loc", "person", "location_id");
    m.fieldMap("patients.csv", "note", "person", "person_source_value");
    return m;
}

// Line by line: what becomes of each line and of its cells.
const char* kMalformedPatients =
    "patient_id,year,birth,loc,note,gender\n"            // 1
    "1,1980,1980-04-12,7,plain,F\n"                       // 2  a row
    "2,1\n"                                               // 3  left out: 3 characters for 6 fields
    "3\n"                                                 // 4  left out
    ",,,,,\n"                                             // 5  left out: 5 characters
    "4,1975,2023-02-30,99999999999999999999,\"line1\n"    // 6  a row: no such day, no such integer,
    "line2\",M\n"                                         // 7  and the quoted line break is the value's
    "5,1990,2023-13-01 25:61:61,P12,\"say \"\"hi\"\"\",F\n"  // 8  a row: no such date, no digits
    "7,1999,1999-07-19,3,\"never closed,F\n"              // 9  left out: the quote never closes
    "8,1960,1960-01-01 10:00:00,2,after,M\n";             // 10 a row

// The person rows as "|"-joined text, NULL as null, in person_id order.
const std::vector<std::string> kMalformedPersons = {
    "1|8532|1980|1980-04-12 00:00:00|0|0|7|plain",
    "4|8507|1975|null|0|0|null|line1\nline2",
    "5|8532|1990|null|0|0|null|say \"hi\"",
    "8|8507|1960|1960-01-01 10:00:00|0|0|2|after",
};

void expectMalformedSourceCounted(const RunResult& r, const fs::path& run, const std::string& why) {
    EXPECT_EQ(r.exitCode, 0) << why;
    EXPECT_TRUE(r.tableErrors().empty()) << why;
    expectLoaded(r, "person", 4, 0, why);
    const std::string main = readFile(run / "logs/morvane.log");
    const std::string file = "`source/patients.csv'";
    for (const std::string& expected :
         {"Line 3 of " + file + " has 3 character(s), fewer than the 6 field(s) read from it - left out",
          "Line 4 of " + file + " has 1 character(s), fewer than the 6 field(s) read from it - left out",
          "Line 5 of " + file + " has 5 character(s), fewer than the 6 field(s) read from it - left out",
          "Line 9 of " + file + " opens a quoted value that is not closed",
          "4 line(s) of " + file + " gave no row and were left out",
          "The value '2023-02-30' of field `birth' in " + file + " (line 6) cannot be read as a date - set to NULL",
          "The value '99999999999999999999' of field `loc' in " + file +
              " (line 6) cannot be read as an integer - set to NULL",
          "2 value(s) of field `birth' in " + file + " could not be read as its type (date)",
          "2 value(s) of field `loc' in " + file + " could not be read as its type (integer)"})
        EXPECT_NE(main.find(expected), std::string::npos) << "morvane.log lacks: " << expected << "\n" << why;
    // Once: the look at a few values that validation takes warns about nothing.
    const std::string line9 = "Line 9 of " + file;
    EXPECT_EQ(main.find(line9, main.find(line9) + 1), std::string::npos) << why;
    // Once per field: the second unreadable value of each is only counted.
    EXPECT_EQ(main.find("'2023-13-01 25:61:61'"), std::string::npos) << why;
    EXPECT_EQ(main.find("'P12'"), std::string::npos) << why;
    EXPECT_NE(readFile(run / "logs/person.log")
                  .find("Source table patients.csv: 4 line(s) left out, 4 value(s) that could not be read set to NULL"),
              std::string::npos)
        << why;
}

TEST(TransformProgram, MalformedSourceLinesAndCellsAreLeftOutOrReadAsNullAndCounted) {
    const std::string header =
        "birth_datetime,ethnicity_concept_id,gender_concept_id,location_id,person_id,person_source_value,"
        "race_concept_id,year_of_birth\n";
    // The CSV target's lines: strings quoted with their quotes doubled, the line break kept inside.
    const std::vector<std::string> lines = {
        "1980-04-12 00:00:00,0,8532,7,1,\"plain\",0,1980\n",
        "null,0,8507,null,4,\"line1\nline2\",0,1975\n",
        "null,0,8532,null,5,\"say \"\"hi\"\"\",0,1990\n",
        "1960-01-01 10:00:00,0,8507,2,8,\"after\",0,1960\n",
    };
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        CsvRun fixture(malformedSourceMapping(), {{"patients.csv", kMalformedPatients}}, workers);
        const RunResult r = fixture.go();
        const std::string why = fixture.why(r);
        expectMalformedSourceCounted(r, fixture.run, why);
        // The rows come in any order: the header first, then each line once and nothing else.
        const std::string written = readFile(fixture.out("person"));
        std::size_t size = header.size();
        EXPECT_EQ(written.substr(0, header.size()), header) << why;
        for (const std::string& line : lines) {
            EXPECT_NE(written.find(line, header.size()), std::string::npos) << line << why;
            size += line.size();
        }
        EXPECT_EQ(written.size(), size) << written << why;
    }
}

// Source records that hold quotes, line breaks and line ends of every kind: each is read into its
// own columns or left out whole with one warning naming its lines, never cut into rows or padded.
// A 1.5 MiB quoted note whose lines look like records of the table is the record too long to hold.
TEST(TransformProgram, SourceRecordsAreReadIntoTheirColumnsOrLeftOutWhole) {
    std::string note;
    int noteLines = 0;
    while (note.size() < 3u << 19) {
        note += "9,1999,1999-01-01,9,fake,M\n";
        ++noteLines;
    }
    const int n = noteLines;
    const std::string patients =
        "patient_id,year,birth,loc,note,gender\n"                  // 1
        "1,1980,1980-04-12,7,in\"ch,F\n"                           // 2  a row: the quote is a character
        "3,1990,M\n"                                               // 3  left out: 3 cells for 6 columns
        "4,1984,1984-04-04,4,crlf,M\r\n"                           // 4  a row: CRLF after LF lines
        "5,1985,1985-05-05,5,\"b\r\nc\",F\r\n"                     // 5-6 a row: the CRLF is the value's
        "6,1986,1986-06-06,6,\"" + note + "end\",F\n"              // 7..7+n left out: 1 MiB or more
        "7,1987,1987-07-07,7,\"spans\n"                            // 8+n.. left out: text after
        "8,1988,1988-08-08,8,x,M\n"                                //   the quote that closes the
        "9,\"closed\"late,F\n"                                     //   value on line 10+n
        "10,1990,1990-10-10,10,5'10\",M\n"                         // 11+n a row
        "11,1991,1991-11-11,11,\"open to the end\n"                // 12+n left out: never closed
        "12,1992,1992-12-12,12,last,F";                            // 13+n a row, read on its own
    const std::string header =
        "birth_datetime,ethnicity_concept_id,gender_concept_id,location_id,person_id,person_source_value,"
        "race_concept_id,year_of_birth\n";
    const std::vector<std::string> lines = {
        "1980-04-12 00:00:00,0,8532,7,1,\"in\"\"ch\",0,1980\n",
        "1984-04-04 00:00:00,0,8507,4,4,\"crlf\",0,1984\n",
        "1985-05-05 00:00:00,0,8532,5,5,\"b\r\nc\",0,1985\n",
        "1990-10-10 00:00:00,0,8507,10,10,\"5'10\"\"\",0,1990\n",
        "1992-12-12 00:00:00,0,8532,12,12,\"last\",0,1992\n",
    };
    const std::string file = "`source/patients.csv'";
    const std::vector<std::string> warnings = {
        "Line 3 of " + file + " has 3 cell(s), not the 6 of the header - left out",
        "Lines 7-" + std::to_string(7 + n) + " of " + file +
            " hold one record, whose quoted value runs over lines and takes 1 MiB or more - left out",
        "Lines " + std::to_string(8 + n) + "-" + std::to_string(10 + n) + " of " + file +
            " hold one record, with text after the closing quote of its value that runs over lines - left out",
        "Line " + std::to_string(12 + n) + " of " + file +
            " opens a quoted value that is not closed before the end of the file",
        "4 line(s) of " + file + " gave no row and were left out",
    };
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        CsvRun fixture(malformedSourceMapping(), {{"patients.csv", patients}}, workers);
        const RunResult r = fixture.go();
        const std::string why = fixture.why(r);
        EXPECT_EQ(r.exitCode, 0) << why;
        EXPECT_TRUE(r.tableErrors().empty()) << why;
        expectLoaded(r, "person", 5, 0, why);
        // The header, then each row once in any order, and nothing else.
        const std::string written = readFile(fixture.out("person"));
        EXPECT_EQ(written.substr(0, header.size()), header) << why;
        std::size_t size = header.size();
        for (const std::string& line : lines) {
            EXPECT_NE(written.find(line, header.size()), std::string::npos) << line << why;
            size += line.size();
        }
        EXPECT_EQ(written.size(), size) << why;
        const std::string main = readFile(fixture.run / "logs/morvane.log");
        for (const std::string& warning : warnings) {
            const std::size_t at = main.find(warning);
            EXPECT_NE(at, std::string::npos) << "morvane.log lacks: " << warning << "\n" << why;
            if (at != std::string::npos) {
                EXPECT_EQ(main.find(warning, at + 1), std::string::npos) << "twice: " << warning;
            }
        }
        EXPECT_EQ(main.find("fake"), std::string::npos) << why;
        EXPECT_NE(readFile(fixture.run / "logs/person.log")
                      .find("Source table patients.csv: 4 line(s) left out, 0 value(s) that could not be read"),
                  std::string::npos)
            << why;
    }
}

TEST(TransformProgramServer, MalformedSourceLinesAndCellsGiveTheSameRowsInADatabase) {
    bool ran = false;
    for (const auto& server : dbtest::kServers) {
        if (std::string(server.env) != "MORVANE_TEST_PG" && std::string(server.env) != "MORVANE_TEST_MARIADB") continue;
        const auto base = morvane_test::serverConnection(server.env);
        if (!base) continue;
        ran = true;
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(server.env) + ", worker threads: " + std::to_string(workers));
            dbtest::Sandbox cdm(server, *base, "malformed");
            createCdmTables(cdm);
            CsvRun fixture(malformedSourceMapping(), {{"patients.csv", kMalformedPatients}}, workers);
            writeFile(fixture.run / "etl.conf",
                      configurationText(workers, morvane_test::kCsvSource,
                           std::string("driver: ") + (dbtest::isMySql(server) ? "mariadb" : "postgresql") +
                               " connection string: " + quotedForConfiguration(cdm.connection())));
            const RunResult r = fixture.go();
            const std::string why = fixture.why(r);
            expectMalformedSourceCounted(r, fixture.run, why);
            std::vector<std::string> rows;
            const std::string asText = dbtest::isMySql(server) ? " AS CHAR(64)" : " AS VARCHAR(64)";
            auto text = [&](const char* column) { return "COALESCE(CAST(" + std::string(column) + asText + "), 'null')"; };
            soci::rowset<soci::row> result =
                (cdm.sql().prepare << "SELECT " + text("person_id") + ", " + text("gender_concept_id") + ", " +
                                          text("year_of_birth") + ", " + text("birth_datetime") + ", " +
                                          text("race_concept_id") + ", " + text("ethnicity_concept_id") + ", " +
                                          text("location_id") + ", " + text("person_source_value") +
                                          " FROM person ORDER BY person_id");
            for (const soci::row& row : result) {
                std::string line;
                for (std::size_t i = 0; i < row.size(); ++i) line += (i > 0 ? "|" : "") + row.get<std::string>(i);
                rows.push_back(line);
            }
            EXPECT_EQ(rows, kMalformedPersons) << why;
        }
    }
    if (!ran) GTEST_SKIP() << "no test server: set MORVANE_TEST_PG or MORVANE_TEST_MARIADB (scripts/test starts them)";
}

// Loads the rows of a CSV text (header line first, no quoting, no empty cells) into a new table of
// the sandbox, each value bound and cast to its column's type.
void loadCsvIntoTable(dbtest::Sandbox& box, const std::string& table,
                      const std::vector<std::pair<std::string, std::string>>& columns, const std::string& csv) {
    std::string create = "CREATE TABLE " + box.quote(table) + " (";
    std::string insert = "INSERT INTO " + box.quote(table) + " VALUES (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        create += (i > 0 ? ", " : "") + box.quote(columns[i].first) + " " + columns[i].second;
        insert += (i > 0 ? ", " : "") + std::string("CAST(:v") + std::to_string(i) + " AS " + columns[i].second + ")";
    }
    box.sql() << create + ")";
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::vector<std::string> values;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) values.push_back(cell);
        ASSERT_EQ(values.size(), columns.size()) << line;
        soci::statement st(box.sql());
        st.alloc();
        st.prepare(insert + ")");
        for (auto& value : values) st.exchange(soci::use(value));
        st.define_and_bind();
        st.execute(true);
    }
}

// The join cases over PostgreSQL tables, then the streamed one: each case at each worker count is a
// test of its own, so that each test stays short under the sanitizers.
std::vector<JoinCase> postgreSqlJoinCases() {
    std::vector<JoinCase> cases = joinCases("");
    for (JoinCase& c : filteredJoinCases("")) cases.push_back(std::move(c));
    return cases;
}
constexpr std::size_t kPostgreSqlJoinCases = 14;  // the streamed case comes after them
using JoinParam = std::tuple<std::size_t, int>;
using TransformProgramServerEachJoin = ::testing::TestWithParam<JoinParam>;
INSTANTIATE_TEST_SUITE_P(Joins, TransformProgramServerEachJoin,
                         ::testing::Combine(::testing::Range(std::size_t{0}, kPostgreSqlJoinCases + 1),
                                            ::testing::ValuesIn(kWorkerCounts)),
                         [](const ::testing::TestParamInfo<JoinParam>& info) {
                             const std::size_t index = std::get<0>(info.param);
                             std::string name = "Case" + std::to_string(index) + "_";
                             if (index == kPostgreSqlJoinCases) {
                                 name += "Streamed";
                             } else {
                                 bool upper = true;
                                 for (char ch : std::string(postgreSqlJoinCases().at(index).name)) {
                                     if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                         upper = true;
                                         continue;
                                     }
                                     name +=
                                         upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                                     upper = false;
                                 }
                             }
                             return name + "_" + std::to_string(std::get<1>(info.param)) + "Workers";
                         });

TEST_P(TransformProgramServerEachJoin, JoinsOfPostgreSQLTablesGiveTheRowsOfTheCsvFiles) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG", pg);
    const dbtest::Server& server = dbtest::kServers[0];
    const std::size_t index = std::get<0>(GetParam());
    const int workers = std::get<1>(GetParam());
    if (index < kPostgreSqlJoinCases) {
        const std::vector<JoinCase> cases = postgreSqlJoinCases();
        ASSERT_EQ(cases.size(), kPostgreSqlJoinCases) << "a join case was added or removed: change the count";
        dbtest::Sandbox source(server, pg, "joins");
        loadCsvIntoTable(source, "patients", {{"patient_id", "integer"}, {"gender", "varchar(10)"}}, kJoinPatients);
        loadCsvIntoTable(
            source, "visits",
            {{"visit_id", "integer"}, {"patient_id", "integer"}, {"site_id", "integer"}, {"visit_date", "date"}},
            kJoinVisits);
        loadCsvIntoTable(source, "sites", {{"site_id", "integer"}, {"site_name", "varchar(20)"}}, kJoinSites);
        loadCsvIntoTable(
            source, "stays",
            {{"stay_id", "integer"}, {"patient_id", "integer"}, {"start_date", "date"}, {"end_date", "date"}},
            kJoinStays);
        const std::string block =
            "driver: postgresql connection string: " + quotedForConfiguration(source.connection());
        expectJoinCase(cases[index], workers, block);
        return;
    }

    // Visits streamed from a server-side cursor through a nested join, many fetches long.
    const ManyVisits many;
    dbtest::Sandbox streamed(server, pg, "joins");
    loadCsvIntoTable(streamed, "patients", {{"patient_id", "integer"}, {"gender", "varchar(10)"}}, kJoinPatients);
    loadCsvIntoTable(streamed, "sites", {{"site_id", "integer"}, {"site_name", "varchar(20)"}}, kJoinSites);
    streamed.sql() << "CREATE TABLE visits AS SELECT g AS visit_id, g % 4 + 1 AS patient_id, 100 + g % 2 AS site_id, "
                      "DATE '2020-01-05' AS visit_date FROM generate_series(1, 3000) AS g";
    const JoinCase c{"3000 visits streamed through a nested join",
                     visitJoinMapping("Join(@visits, @patients, [:patient_id], [:patient_id], \"vp\")\n"
                                      "Join(@vp, @sites, [:site_id], [:site_id])",
                                      true, ""),
                     {{"visit_occurrence", many.expected}}};
    const std::string streamedBlock =
        "driver: postgresql connection string: " + quotedForConfiguration(streamed.connection());
    expectJoinCase(c, workers, streamedBlock);
}

// --- columns a table writes that none of its rules fills --------------------------------------------

// A table's writer is opened over every field the table must write, which takes in fields no rule
// of the table fills: the fields of its InsertRecord rows, and the fields another table looks up.
// Those are written as NULL, in every row; the cached rows carry them too, so the look-ups find
// their rows.
struct UnfilledColumnCase {
    const char* name;
    MappingBuilder mapping;
    std::map<std::string, std::string> sources;
    // The CDM tables as a database target holds them (the types both servers know).
    std::vector<std::string> createTables;
    // CDM table -> the lines of its CSV file: the header, then the rows sorted.
    std::map<std::string, std::vector<std::string>> files;
};

std::vector<UnfilledColumnCase> unfilledColumnCases() {
    std::vector<UnfilledColumnCase> cases;
    {
        // race_source_value is written by the InsertRecord row only; gender_source_value by the feed only.
        MappingBuilder m;
        m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
        m.cdm("person",
              {{"person_id", "INTEGER", false}, {"gender_source_value", "VARCHAR"}, {"race_source_value", "VARCHAR"}},
              R"(InsertRecord(person_id=99, race_source_value="x"))");
        m.tableMap("patients.csv", "person");
        m.fieldMap("patients.csv", "patient_id", "person", "person_id");
        m.fieldMap("patients.csv", "gender", "person", "gender_source_value");
        cases.push_back({"InsertRecord beside a source feed",
                         m,
                         {{"patients.csv", "patient_id,gender\n1,F\n2,M\n"}},
                         {"CREATE TABLE person (person_id bigint NOT NULL, gender_source_value varchar(50), "
                          "race_source_value varchar(50))"},
                         {{"person",
                           {"gender_source_value,person_id,race_source_value", "\"F\",1,null", "\"M\",2,null",
                            "null,99,\"x\""}}}});
    }
    {
        // Nothing fills person's gender_source_value, which visit_occurrence looks up.
        MappingBuilder m;
        m.source("patients.csv", {{"patient_id", "INT"}, {"code", "VARCHAR"}});
        m.source("visits.csv", {{"visit_id", "INT"}, {"code", "VARCHAR"}});
        m.cdm("person",
              {{"person_id", "INTEGER", false}, {"person_source_value", "VARCHAR"}, {"gender_source_value", "VARCHAR"}});
        m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                                   {"person_id", "INTEGER", false},
                                   {"visit_source_value", "VARCHAR"}});
        m.tableMap("patients.csv", "person");
        m.fieldMap("patients.csv", "patient_id", "person", "person_id");
        m.fieldMap("patients.csv", "code", "person", "person_source_value");
        m.tableMap("visits.csv", "visit_occurrence");
        m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
        m.fieldMap("visits.csv", "code", "visit_occurrence", "person_id",
                   "GetCDMValue(@person:person_id, [:person_source_value], [:code])");
        m.fieldMap("visits.csv", "code", "visit_occurrence", "visit_source_value",
                   "GetCDMValue(@person:gender_source_value, [:person_source_value], [:code])");
        cases.push_back({"a looked-up field its table never fills",
                         m,
                         {{"patients.csv", "patient_id,code\n1,P1\n2,P2\n"},
                          {"visits.csv", "visit_id,code\n10,P1\n11,P2\n12,P1\n"}},
                         {"CREATE TABLE person (person_id bigint NOT NULL, person_source_value varchar(50), "
                          "gender_source_value varchar(50))",
                          "CREATE TABLE visit_occurrence (visit_occurrence_id bigint NOT NULL, person_id bigint NOT "
                          "NULL, visit_source_value varchar(50))"},
                         {{"person", {"gender_source_value,person_id,person_source_value", "null,1,\"P1\"",
                                      "null,2,\"P2\""}},
                          {"visit_occurrence", {"person_id,visit_occurrence_id,visit_source_value", "1,10,null",
                                                "1,12,null", "2,11,null"}}}});
    }
    return cases;
}

// Runs a case into CSV files, or with a `server` into a sandbox of it, and checks every table.
void expectUnfilledColumnCase(const UnfilledColumnCase& c, int workers, const dbtest::Server* server = nullptr) {
    SCOPED_TRACE(std::string(c.name) + " into " + (server != nullptr ? server->label : "CSV files") +
                 ", worker threads: " + std::to_string(workers));
    CsvRun fixture(c.mapping, c.sources, workers);
    // The CSV files hold the columns the database tables have, which table logic and look-ups fill too.
    for (const auto& [table, lines] : c.files) writeFile(fixture.out(table), lines.front() + "\n");
    std::unique_ptr<dbtest::Sandbox> cdm;
    if (server != nullptr) {
        cdm = std::make_unique<dbtest::Sandbox>(*server, *morvane_test::serverConnection(server->env), "cdm");
        dbtest::createVocabularyTables(*cdm);
        for (const std::string& statement : c.createTables) cdm->sql() << statement;
        writeFile(fixture.run / "etl.conf",
                  configurationText(workers, morvane_test::kCsvSource,
                       databaseBlock(*server, *cdm)));
    }
    const RunResult r = fixture.go();
    const std::string why = fixture.why(r);
    EXPECT_EQ(r.exitCode, 0) << why;
    EXPECT_TRUE(r.tableErrors().empty()) << why;
    for (const auto& [table, lines] : c.files) {
        // Every row counted once: written, and neither rejected nor failed.
        expectLoaded(r, table, static_cast<int64_t>(lines.size()) - 1, 0, why);
        if (cdm == nullptr) {
            EXPECT_EQ(joined(sortedRows(readFile(fixture.out(table)))), joined(lines)) << why;
            continue;
        }
        // The same rows as the file's, read back column by column with NULL shown as null.
        const std::string text = dbtest::isMySql(*server) ? "char" : "varchar";
        std::string columns;
        std::istringstream header(lines.front());
        for (std::string column; std::getline(header, column, ',');)
            columns += (columns.empty() ? "" : ", ") + std::string("COALESCE(CAST(") + column + " AS " + text +
                       "), 'null')";
        std::vector<std::string> expected;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::string row = lines[i];
            std::erase(row, '"');
            std::replace(row.begin(), row.end(), ',', '|');
            expected.push_back(row);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(joined(databaseRows(cdm->sql(), table, columns)), joined(expected)) << table << "\n" << why;
    }
}

TEST(TransformProgram, ColumnsNoRuleFillsAreWrittenAsNull) {
    for (const UnfilledColumnCase& c : unfilledColumnCases())
        for (int workers : kWorkerCounts) expectUnfilledColumnCase(c, workers);
}

TEST(TransformProgramServer, ColumnsNoRuleFillsAreWrittenAsNull) {
    for (const char* env : {"MORVANE_TEST_PG", "MORVANE_TEST_MARIADB"})
        if (!morvane_test::serverConnection(env))
            GTEST_SKIP() << "no test server: set " << env << " (scripts/test starts them)";
    for (const char* env : {"MORVANE_TEST_PG", "MORVANE_TEST_MARIADB"})
        for (const UnfilledColumnCase& c : unfilledColumnCases())
            for (int workers : kWorkerCounts) expectUnfilledColumnCase(c, workers, &serverNamed(env));
}

}  // namespace

// --- additional rows, Normalize and rule-core faults ----------------------------------------------

// A run folder like CsvRun whose configuration turns new mode on.
struct NewModeRun : CsvRun {
    NewModeRun(const MappingBuilder& mapping, const std::map<std::string, std::string>& sources, int workers)
        : CsvRun(mapping, sources, workers) {
        std::string text = readFile(run / "etl.conf");
        const auto at = text.find("worker threads: ");
        text.insert(text.find('}', at), " new mode: true ");
        writeFile(run / "etl.conf", text);
    }
};

TEST(TransformProgram, LoopOverWritesEveryCombinationBeforeThePrimaryRow) {
    // Groups x (a1, a2) and y (b1); the `all' field z gives one value to each written row.
    MappingBuilder m;
    m.source("loop.csv", {{"id", "INT"}, {"xs", "VARCHAR"}, {"ys", "VARCHAR"}, {"zs", "VARCHAR"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false},
                          {"observation_source_value", "VARCHAR"},
                          {"value_as_string", "VARCHAR"},
                          {"qualifier_source_value", "VARCHAR"}},
          "LoopOver([:observation_source_value], [:value_as_string], all=[:qualifier_source_value])");
    m.tableMap("loop.csv", "observation");
    m.fieldMap("loop.csv", "id", "observation", "observation_id");
    m.fieldMap("loop.csv", "xs", "observation", "observation_source_value", R"(Split(";"))");
    m.fieldMap("loop.csv", "ys", "observation", "value_as_string", R"(Split(";"))");
    m.fieldMap("loop.csv", "zs", "observation", "qualifier_source_value", R"(Split(";"))");
    const char* rows = "id,xs,ys,zs\n1,A0;a1;a2,B0;b1,z0;z1;z2;z3;z4;z5\n";
    // One source row: the order of its rows is fixed, whatever the number of workers.
    const std::vector<std::string> expected = {
        "observation_id,observation_source_value,qualifier_source_value,value_as_string",
        "1,\"a1\",\"z1\",\"B0\"", "1,\"a1\",\"z2\",\"b1\"", "1,\"a2\",\"z3\",\"B0\"",
        "1,\"a2\",\"z4\",\"b1\"", "1,\"A0\",\"z5\",\"b1\"", "1,\"A0\",\"z0\",\"B0\""};
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        NewModeRun fixture(m, {{"loop.csv", rows}}, workers);
        const RunResult r = fixture.go();
        const std::string why = fixture.why(r);
        EXPECT_EQ(r.exitCode, 0) << why;
        EXPECT_TRUE(r.tableErrors().empty()) << why;
        expectLoaded(r, "observation", 6, 0, why);
        EXPECT_EQ(readFile(fixture.out("observation")), joined(expected)) << why;
    }
}

namespace {

// observation with a group in its table logic, fed from the arrows into value_as_string; the two
// text fields carry the given logic.
MappingBuilder blockGroupMapping(const std::string& tableLogic, const std::string& valueLogic = "TupleGet(:g, 0)",
                                 const std::string& sourceValueLogic = "TupleGet(:g, 1)") {
    MappingBuilder m;
    m.source("obs.csv", {{"id", "INT"}, {"code", "VARCHAR"}, {"alt", "VARCHAR"}, {"other", "VARCHAR"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false},
                          {"value_as_string", "VARCHAR", true, valueLogic},
                          {"observation_source_value", "VARCHAR", true, sourceValueLogic}},
          tableLogic);
    m.tableMap("obs.csv", "observation");
    m.fieldMap("obs.csv", "id", "observation", "observation_id");
    for (const char* column : {"code", "alt", "other"}) m.fieldMap("obs.csv", column, "observation", "value_as_string");
    return m;
}

constexpr const char* kBlockGroupRows = "id,code,alt,other\n1,X,a,o1\n2,,b,o2\n3,,,\n4,Y,c,\n";

}  // namespace

TEST(TransformProgram, BlockGroupsInTableLogicFeedTheFieldsThatReadThem) {
    struct Case {
        const char* what;
        MappingBuilder mapping;
        std::vector<std::string> expected;
    };
    const std::string header = "observation_id,observation_source_value,value_as_string";
    const Case cases[] = {
        // The first block refuses a row without code; the second then pairs other with alt. The
        // group's own column is no column of the written table.
        {"a fallback read by two fields",
         blockGroupMapping(
             "{ :code => AssertNot()  Tuple(:code, :alt) => :g }(:g) || { Tuple(:other, :alt) => :g }(:g)"),
         {header, "1,\"a\",\"X\"", "2,\"b\",\"o2\"", "3,null,null", "4,\"c\",\"Y\""}},
        // A combining rule inside a pipeline is shaped as in field logic.
        {"a pipeline with a combining rule",
         blockGroupMapping("{ :alt => Concat(:alt, \"!\") => AsString() => :g }(:g) || "
                           "{ :other => AsString() => :g }(:g)",
                           "GetCDMFieldValue(:g)", ""),
         {"observation_id,value_as_string", "1,\"a!\"", "2,\"b!\"", "3,\"NULL!\"", "4,\"c!\""}},
        // A group named like a column writes that column.
        {"a group named like a column",
         blockGroupMapping("{ :alt => Concat(:alt, \"!\") => :observation_source_value }(:observation_source_value) "
                           "|| { :other => AsString() => :observation_source_value }(:observation_source_value)",
                           "GetCDMFieldValue(:observation_source_value)", ""),
         {header, "1,\"a!\",\"a!\"", "2,\"b!\",\"b!\"", "3,\"NULL!\",\"NULL!\"", "4,\"c!\",\"c!\""}},
    };
    for (const Case& c : cases) {
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(c.what) + ", worker threads: " + std::to_string(workers));
            NewModeRun fixture(c.mapping, {{"obs.csv", kBlockGroupRows}}, workers);
            // The file holds the columns the groups fill too.
            writeFile(fixture.out("observation"), c.expected.front() + "\n");
            const RunResult r = fixture.go();
            const std::string why = fixture.why(r);
            EXPECT_EQ(r.exitCode, 0) << why;
            EXPECT_TRUE(r.tableErrors().empty()) << why;
            expectLoaded(r, "observation", 4, 0, why);
            EXPECT_EQ(joined(sortedRows(readFile(fixture.out("observation")))), joined(c.expected)) << why;
        }
    }
}

TEST(TransformProgram, BlockGroupsThatCannotBeBuiltSkipTheirTable) {
    struct Case {
        const char* what;
        std::string logic;
        bool newMode;
        bool readers;
        std::string message;
    };
    const Case cases[] = {
        {"without new mode", "{ Tuple(:code, :alt) => :g }(:g) || { Tuple(:other, :alt) => :g }(:g)", false, false,
         "Block groups in table logic (}(:g)) require new_mode = true in etl.conf"},
        {"no field reads the group", "{ Tuple(:code, :alt) => :g }(:g) || { Tuple(:other, :alt) => :g }(:g)", true,
         false,
         "Block group }(:g): no source CDM field with field-to-field mappings found that depends on :g. Ensure at "
         "least one CDM field uses TupleGet(:g, N) and has a source field mapping."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MappingBuilder m =
            c.readers ? blockGroupMapping(c.logic) : blockGroupMapping(c.logic, "", "");
        const std::map<std::string, std::string> sources = {{"obs.csv", kBlockGroupRows}};
        std::unique_ptr<CsvRun> fixture = c.newMode ? std::make_unique<NewModeRun>(m, sources, 1)
                                                    : std::make_unique<CsvRun>(m, sources, 1);
        const RunResult r = fixture->go();
        const std::string why = fixture->why(r);
        EXPECT_EQ(r.exitCode, 1) << why;
        const auto errors = r.named("table_error");
        ASSERT_EQ(errors.size(), 1u) << why;
        EXPECT_EQ(errors[0].at("kind").as_string(), "parse_rules") << why;
        EXPECT_EQ(errors[0].at("message").as_string(), c.message) << why;
        EXPECT_FALSE(r.tableLoaded("observation").has_value()) << why;
    }
}

namespace {

// patients.csv (patient_id, gender) to person, whose Normalize key is person_id.
MappingBuilder patientsNormalizedByPersonId() {
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"gender_source_value", "VARCHAR"}}, "Normalize([:person_id])");
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "gender", "person", "gender_source_value");
    return m;
}

}  // namespace

TEST(TransformProgram, NormalizeWritesOneRowPerKey) {
    // Duplicate patients collapse onto the first row of their id.
    MappingBuilder m = patientsNormalizedByPersonId();
    const char* patients = "patient_id,gender\n1,F\n1,F\n2,M\n3,F\n3,F\n3,F\n";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        CsvRun fixture(m, {{"patients.csv", patients}}, workers);
        const RunResult r = fixture.go();
        const std::string why = fixture.why(r);
        EXPECT_EQ(r.exitCode, 0) << why;
        EXPECT_TRUE(r.tableErrors().empty()) << why;
        expectLoaded(r, "person", 3, 0, why);
        EXPECT_EQ(joined(sortedRows(readFile(fixture.out("person")))),
                  joined({"gender_source_value,person_id", "\"F\",1", "\"F\",3", "\"M\",2"}));
    }
}

TEST(TransformProgram, NormalizeKeepsTheFirstSourceRowOfEachKeyWhateverTheWorkers) {
    // Duplicates that differ outside the key: the row kept for a key is its first in the source.
    // A key's rows follow one another (each row is a job of its own), so the workers hold rows of
    // one key at the same time, and a later row that is written first shows at once; several
    // rounds make a kept later row all but certain wherever the order is not kept.
    MappingBuilder m = patientsNormalizedByPersonId();
    constexpr int kKeys = 250, kRowsPerKey = 12;
    std::string patients = "patient_id,gender\n";
    std::vector<std::string> expected{"gender_source_value,person_id"};
    for (int i = 0; i < kKeys * kRowsPerKey; ++i) {
        int const key = i / kRowsPerKey + 1;
        bool const first = i % kRowsPerKey == 0;
        patients += std::to_string(key) + "," + (first ? "first-" : "later-") + std::to_string(i) + "\n";
        if (first) expected.push_back("\"first-" + std::to_string(i) + "\"," + std::to_string(key));
    }
    std::sort(expected.begin() + 1, expected.end());
    for (int workers : kWorkerCounts) {
        for (int round = 0; round < (workers > 1 ? 5 : 1); ++round) {
            SCOPED_TRACE("worker threads: " + std::to_string(workers) + ", round " + std::to_string(round));
            CsvRun fixture(m, {{"patients.csv", patients}}, workers);
            const RunResult r = fixture.go();
            const std::string why = fixture.why(r);
            EXPECT_EQ(r.exitCode, 0) << why;
            expectLoaded(r, "person", kKeys, 0, why);
            const std::string written = joined(sortedRows(readFile(fixture.out("person"))));
            EXPECT_EQ(written, joined(expected));
            if (written != joined(expected)) break;
        }
    }
}

TEST(TransformProgram, AMalformedLoopOverSkipsOnlyItsTable) {
    for (const char* logic : {"LoopOver(:observation_source_value)", "LoopOver([:observation_source_value], all=5)",
                              "LoopOver(all=[:observation_source_value])"}) {
        MappingBuilder m;
        m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
        m.cdm("person", {{"person_id", "INTEGER", false}});
        m.cdm("observation", {{"observation_id", "INTEGER", false}, {"observation_source_value", "VARCHAR"}}, logic);
        m.tableMap("patients.csv", "person");
        m.fieldMap("patients.csv", "patient_id", "person", "person_id");
        m.tableMap("patients.csv", "observation");
        m.fieldMap("patients.csv", "patient_id", "observation", "observation_id");
        m.fieldMap("patients.csv", "gender", "observation", "observation_source_value");
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(logic) + ", worker threads: " + std::to_string(workers));
            NewModeRun fixture(m, {{"patients.csv", "patient_id,gender\n1,F\n2,M\n"}}, workers);
            const RunResult r = fixture.go();
            const std::string why = fixture.why(r);
            EXPECT_EQ(r.exitCode, 1) << why;
            // One table_error, of the refusal's own kind: the rule's syntax or the table's rules.
            const auto errors = r.tableErrors();
            ASSERT_EQ(errors.count("observation"), 1u) << why;
            const std::string kind = errors.find("observation")->second;
            EXPECT_TRUE(kind == "riah_syntax" || kind == "parse_rules") << kind << "\n" << why;
            EXPECT_EQ(errors.count("person"), 0u) << why;
            EXPECT_FALSE(r.tableLoaded("observation").has_value()) << why;
            expectLoaded(r, "person", 2, 0, why);
            EXPECT_EQ(joined(sortedRows(readFile(fixture.out("person")))), joined({"person_id", "1", "2"}));
        }
    }
}

TEST(TransformProgram, RuleCoreFaultsFailRowsNotTheRun) {
    // A jump back that never ends fails each row by name; two Unique steps at the same position of
    // two fields' chains keep their own seen values.
    MappingBuilder m;
    m.source("pairs.csv", {{"id", "INT"}, {"a", "INT"}, {"b", "INT"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false},
                          {"value_as_number", "INTEGER"},
                          {"observation_concept_id", "INTEGER"}});
    m.cdm("measurement", {{"measurement_id", "INTEGER", false}, {"value_as_number", "INTEGER"}});
    m.tableMap("pairs.csv", "observation");
    m.fieldMap("pairs.csv", "id", "observation", "observation_id");
    m.fieldMap("pairs.csv", "a", "observation", "value_as_number", "Unique()");
    m.fieldMap("pairs.csv", "b", "observation", "observation_concept_id", "Unique()");
    m.tableMap("pairs.csv", "measurement");
    m.fieldMap("pairs.csv", "id", "measurement", "measurement_id");
    m.fieldMap("pairs.csv", "a", "measurement", "value_as_number", R"(Mark("again") JumpTo("again"))");
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        NewModeRun fixture(m, {{"pairs.csv", "id,a,b\n1,5,5\n2,6,7\n"}}, workers);
        const RunResult r = fixture.go();
        const std::string why = fixture.why(r);
        EXPECT_EQ(r.exitCode, 0) << why;
        expectLoaded(r, "observation", 2, 0, why);
        EXPECT_EQ(joined(sortedRows(readFile(fixture.out("observation")))),
                  joined({"observation_concept_id,observation_id,value_as_number", "5,1,5", "7,2,6"}));
        expectLoaded(r, "measurement", 0, 2, why);
        if (auto event = r.tableLoaded("measurement"))
            EXPECT_NE(std::string(event->at("reject_sample").as_string()).find("Field 'value_as_number'"),
                      std::string::npos)
                << why;
    }
}

// --- writes and logs under faults -----------------------------------------------------------------

namespace {

// How often `text` occurs in `log`.
std::size_t occurrences(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// A target that refuses every row: the table log names the first ten with their row, then says that
// the rest are counted, and the count it ends with is exact. Refused rows fail the run.
void expectFewRefusalsLogged(const std::string& tableLog, std::uint64_t refused, const std::string& why) {
    EXPECT_LT(tableLog.size(), 64u * 1024) << why;
    EXPECT_EQ(occurrences(tableLog, "Failed to insert record: "), 10u) << why;
    EXPECT_EQ(occurrences(tableLog, "Failed record:"), 10u) << why;
    EXPECT_EQ(occurrences(tableLog, "Further records that fail to insert are counted, not logged one by one"), 1u)
        << why;
    EXPECT_NE(tableLog.find(std::to_string(refused) + " records failed to insert in all; " +
                            std::to_string(refused - 10) + " of them were not logged one by one"),
              std::string::npos)
        << why;
}

MappingBuilder drugMapping() {
    MappingBuilder m;
    m.source("drugs.csv", {{"id", "INT"}, {"patient_id", "INT"}});
    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false}, {"person_id", "INTEGER", false}});
    m.tableMap("drugs.csv", "drug_exposure");
    m.fieldMap("drugs.csv", "id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("drugs.csv", "patient_id", "drug_exposure", "person_id");
    return m;
}

std::string drugRows(int count) {
    std::string text = "id,patient_id\n";
    for (int i = 1; i <= count; ++i) text += std::to_string(1000000 + i) + "," + std::to_string(i % 997) + "\n";
    return text;
}

}  // namespace

// A CSV target over the file-size limit: the write that crosses it fails instead of ending the
// process. The file keeps whole lines only, the rows that did not reach it are failed rows, logged a
// few at a time, and the run ends with 1 and a failed step_end.
TEST(TransformProgram, ACsvTargetOverTheFileSizeLimitFailsTheRowsThatDidNotFit) {
    constexpr int kRows = 150000;  // about 2.4 MB of lines against a limit of 200 kB
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        CsvRun fixture(drugMapping(), {{"drugs.csv", drugRows(kRows)}}, workers);
        morvane_test::RunOptions limited;
        limited.shellSetup = "ulimit -f 400";
        const RunResult r = fixture.go(limited);
        const std::string why = fixture.why(r);
        EXPECT_EQ(r.exitCode, 1) << why;
        ASSERT_FALSE(r.events.empty()) << why;
        EXPECT_EQ(r.events.back().at("event").as_string(), "step_end") << why;
        EXPECT_EQ(r.events.back().at("status").as_string(), "failed") << why;

        const std::string file = readFile(fixture.out("drug_exposure"));
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(file.back(), '\n');
        std::istringstream lines(file);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "drug_exposure_id,person_id");
        std::uint64_t written = 0;
        for (; std::getline(lines, line); ++written) {
            // Whole lines only: a number of seven digits, a comma, a number.
            const auto comma = line.find(',');
            ASSERT_EQ(comma, 7u) << line;
            ASSERT_EQ(line.find_first_not_of("0123456789", comma + 1), std::string::npos) << line;
            ASSERT_LT(comma + 1, line.size()) << line;
        }
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, static_cast<std::uint64_t>(kRows));
        const std::string mainLog = readFile(fixture.run / "logs/morvane.log");
        EXPECT_NE(mainLog.find("File too large"), std::string::npos) << why;
        const std::string tableLog = readFile(fixture.run / "logs/drug_exposure.log");
        EXPECT_LT(tableLog.size(), 64u * 1024) << why;
        EXPECT_EQ(occurrences(tableLog, "Failed to insert record: "), 10u) << why;
        EXPECT_EQ(occurrences(tableLog, "Further records that fail to insert are counted, not logged one by one"), 1u)
            << why;
        // The table is reported with the rows its file holds once a failure at its end is reported per
        // table rather than ending the transformation.
        if (auto event = r.tableLoaded("drug_exposure")) {
            EXPECT_EQ(event->at("count").as_int64(), static_cast<std::int64_t>(written)) << why;
            EXPECT_EQ(event->at("failed_inserts").as_int64(), static_cast<std::int64_t>(kRows - written)) << why;
            expectFewRefusalsLogged(tableLog, kRows - written, why);
        }
    }
}

// Every row's LoopOver groups disagree: the per-row errors stop at the table's cap of row warnings,
// and the rest are counted.
TEST(TransformProgram, LoopOverErrorsOfEveryRowAreCapped) {
    constexpr int kRows = 3000;
    MappingBuilder m;
    m.source("loop.csv", {{"id", "INT"}, {"xs", "VARCHAR"}, {"ys", "VARCHAR"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false},
                          {"observation_source_value", "VARCHAR"},
                          {"value_as_string", "VARCHAR"}},
          "LoopOver([:observation_source_value, :value_as_string])");
    m.tableMap("loop.csv", "observation");
    m.fieldMap("loop.csv", "id", "observation", "observation_id");
    m.fieldMap("loop.csv", "xs", "observation", "observation_source_value", R"(Split(";"))");
    m.fieldMap("loop.csv", "ys", "observation", "value_as_string", R"(Split(";"))");
    std::string rows = "id,xs,ys\n";
    for (int i = 1; i <= kRows; ++i) rows += std::to_string(i) + ",A;a1;a2,B;b1\n";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        NewModeRun fixture(m, {{"loop.csv", rows}}, workers);
        const RunResult r = fixture.go();
        const std::string why = fixture.why(r).substr(0, 20000);
        const std::string tableLog = readFile(fixture.run / "logs/observation.log");
        EXPECT_LT(tableLog.size(), 400u * 1024) << why;
        const std::size_t logged = occurrences(tableLog, "Different number of records found for LoopOver group");
        EXPECT_GT(logged, 0u) << why;
        EXPECT_LE(logged, 1000u) << why;
        EXPECT_NE(tableLog.find("further row warnings were not logged"), std::string::npos) << why;
    }
}

// Standard output's reader has gone away: the run stops writing events, says so once in its log, and
// ends as it would have.
TEST(TransformProgram, AnEventReaderThatGoesAwayDoesNotStopTheRun) {
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        CsvRun fixture(exampleMapping("patients.csv", "visits.csv"), {{"patients.csv", kPatients}, {"visits.csv", kVisits}},
                       workers);
        morvane_test::RunOptions closedEarly;
        closedEarly.outputClosedEarly = true;
        const RunResult r = fixture.go(closedEarly);
        const std::string mainLog = readFile(fixture.run / "logs/morvane.log");
        EXPECT_EQ(r.exitCode, 0) << mainLog;
        EXPECT_EQ(occurrences(mainLog, "Standard output cannot be written (Broken pipe): no further structured events "
                                       "are written"),
                  1u)
            << mainLog;
        EXPECT_NE(mainLog.find("Added 4 records to person"), std::string::npos) << mainLog;
        EXPECT_EQ(joined(sortedRows(readFile(fixture.out("person")))), joined(kPersonFile));
        EXPECT_EQ(joined(sortedRows(readFile(fixture.out("visit_occurrence")))), joined(kVisitFile));
    }
}

// A database target that refuses every person row (a check no row meets): ten rows are logged with
// their values, the rest counted, and the table is reported with the exact count.
TEST(TransformProgramServer, ARefusingDatabaseTargetLogsAFewRowsAndCountsTheRest) {
    constexpr int kPersons = 3000;
    std::string patients = "patient_id,gender,birth_date,city\n";
    for (int i = 1; i <= kPersons; ++i) patients += std::to_string(i) + ",F,1980-04-12,Lyon\n";
    bool ran = false;
    for (const char* env : {"MORVANE_TEST_PG", "MORVANE_TEST_MARIADB"}) {
        const auto connection = morvane_test::serverConnection(env);
        if (!connection) continue;
        ran = true;
        const dbtest::Server* server = nullptr;
        for (const auto& s : dbtest::kServers)
            if (std::string(s.env) == env) server = &s;
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(server->label) + ", worker threads: " + std::to_string(workers));
            dbtest::Sandbox cdm(*server, *connection, "refuse");
            createCdmTables(cdm);
            cdm.sql() << "ALTER TABLE person ADD CONSTRAINT born_never CHECK (year_of_birth < 0)";
            CsvRun fixture(exampleMapping("patients.csv", "visits.csv"),
                           {{"patients.csv", patients}, {"visits.csv", kVisits}}, workers);
            const std::string cdmBlock = std::string("driver: ") + (dbtest::isMySql(*server) ? "mariadb" : "postgresql") +
                                         " connection string: " + quotedForConfiguration(cdm.connection());
            writeFile(fixture.run / "etl.conf", configurationText(workers, morvane_test::kCsvSource,
                                                     cdmBlock));
            const RunResult r = fixture.go();
            const std::string why = fixture.why(r).substr(0, 20000);
            EXPECT_EQ(r.exitCode, 1) << why;
            auto person = r.tableLoaded("person");
            ASSERT_TRUE(person.has_value()) << why;
            EXPECT_EQ(person->at("count").as_int64(), 0) << why;
            EXPECT_EQ(person->at("failed_inserts").as_int64(), kPersons) << why;
            expectLoaded(r, "visit_occurrence", 4, 0, why);
            expectFewRefusalsLogged(readFile(fixture.run / "logs/person.log"), kPersons, why);
            int stored = -1;
            cdm.sql() << "SELECT COUNT(*) FROM person", soci::into(stored);
            EXPECT_EQ(stored, 0);
        }
    }
    if (!ran) GTEST_SKIP() << "no test server: set MORVANE_TEST_PG or MORVANE_TEST_MARIADB (scripts/test starts them)";
}
