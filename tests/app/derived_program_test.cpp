// The derived tables of a CSV target on the real binary: observation periods, condition, drug and
// dose eras and preceding visit ids from one small run. With several workers the builders run at
// the same time; the files, the completion logs and the lines they log must be those of one worker.
// Each run is bounded by a timeout and made with one and with four worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/each_worker_count.h"
#include "support/derived_sources.h"
#include "support/mapping_builder.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::kWorkerCounts;
using morvane_test::Lines;
using morvane_test::linesOf;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::writeFile;

MappingBuilder clinicalMapping(const std::string& dateWord = "DATE") {
    return morvane_test::derivedSourcesMapping({}, dateWord);
}

const std::map<std::string, std::string>& kSources = morvane_test::kDerivedSources;

void writeVocabulary(fs::path const& dir) {
    writeFile(dir / "CONCEPT.csv",
              "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\n"
              "5001\tingredient\tDrug\tRxNorm\tIngredient\n1001\tdrug a\tDrug\tRxNorm\tClinical Drug\n"
              "1002\tdrug b\tDrug\tRxNorm\tClinical Drug\n");
    writeFile(dir / "CONCEPT_ANCESTOR.csv",
              "ancestor_concept_id\tdescendant_concept_id\n5001\t5001\n5001\t1001\n5001\t1002\n");
    writeFile(dir / "DRUG_STRENGTH.csv",
              "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\tnumerator_value\t"
              "numerator_unit_concept_id\n1001\t5001\t10\t8576\t\\N\t\\N\n1002\t5001\t5\t8576\t\\N\t\\N\n");
}

// The lines the post-run logged, without their time stamps.
Lines postRunLines(std::string const& log) {
    Lines kept;
    bool in = false;
    for (std::string const& line : linesOf(log)) {
        if (line.find("Running automation post scripts") != std::string::npos) in = true;
        if (!in) continue;
        std::size_t stamp = line.find("] ");
        kept.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
        if (line.find("automation post scripts") != std::string::npos && kept.size() > 1) break;
    }
    return kept;
}

// The derived files of kSources.
const std::map<std::string, std::string> kExpected = {
    {"observation_period",
     "observation_period_id,person_id,observation_period_start_date,observation_period_end_date,"
     "period_type_concept_id\n"
     "1,1,2020-01-05 00:00:00,2020-04-01 00:00:00,32817\n"
     "2,2,2020-02-01 00:00:00,2020-03-11 00:00:00,32817\n"
     "3,3,2019-12-31 00:00:00,2021-07-08 00:00:00,32817\n"},
    {"condition_era",
     "condition_era_id,person_id,condition_concept_id,condition_era_start_date,condition_era_end_date,"
     "condition_occurrence_count\n"
     "1,1,100,2020-01-05 00:00:00,2020-02-03 00:00:00,2\n"
     "2,1,100,2020-04-01 00:00:00,2020-04-02 00:00:00,1\n"
     "3,2,200,2020-03-01 00:00:00,2020-03-05 00:00:00,1\n"
     "4,3,100,2019-12-31 00:00:00,2020-01-02 00:00:00,1\n"},
    {"drug_era",
     "drug_era_id,person_id,drug_concept_id,drug_era_start_date,drug_era_end_date,drug_exposure_count,"
     "gap_days\n"
     "1,1,5001,2020-01-05 00:00:00,2020-03-11 00:00:00,2,6\n"
     "2,2,5001,2020-03-01 00:00:00,2020-03-11 00:00:00,1,0\n"},
};

// The visits of a person in start order: 3 then 2 (person 1), 4 then 1 (person 2), sorted. With
// several workers the transformation writes visit rows in any order, which the rewrite keeps.
const Lines kSortedVisits = {
    "1,2020-01-06 00:00:00,3,2020-01-05 00:00:00,null",
    "1,2020-01-12 00:00:00,2,2020-01-10 00:00:00,3",
    "2,2020-02-01 00:00:00,4,2020-02-01 00:00:00,null",
    "2,2020-03-02 00:00:00,1,2020-03-01 00:00:00,4",
    "3,2021-07-08 00:00:00,5,2021-07-07 00:00:00,null",
    "person_id,visit_end_date,visit_occurrence_id,visit_start_date,preceding_visit_occurrence_id"};

constexpr char kAllDerivedTables[] =
    "post { add preceding visit ids: true create observation periods: true create condition eras: true "
    "create drug eras: true create dose eras: true }";

TEST(DerivedProgram, EveryWorkerCountBuildsTheSameDerivedFilesAndLogsTheStepsInOrder) {
    const char* derived[] = {"observation_period", "condition_era", "drug_era", "dose_era", "visit_occurrence"};
    std::map<std::string, std::string> firstFiles;
    Lines firstLines;
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(clinicalMapping(), kSources);
        writeVocabulary(folder.run / "out");
        folder.automation = kAllDerivedTables;
        const auto r = folder.go(workers);
        ASSERT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.status(), "success") << r.why;

        for (auto const& [table, text] : kExpected) EXPECT_EQ(folder.file(table), text) << table;
        Lines visits = linesOf(folder.file("visit_occurrence"));
        std::sort(visits.begin(), visits.end());
        EXPECT_EQ(visits, kSortedVisits);
        EXPECT_NE(folder.file("dose_era").find("\n1,1,5001,8576,"), std::string::npos) << folder.file("dose_era");
        EXPECT_EQ(folder.log("condition_era"), "Dependency fulfilled - 0 remaining\nInserted 4 records\n");

        Lines lines = postRunLines(folder.log("morvane"));
        EXPECT_EQ(lines.front(), "[Morvane] [info] Running automation post scripts...") << r.why;
        EXPECT_EQ(lines.back(), "[Morvane] [info] Successfully ran automation post scripts") << r.why;
        std::map<std::string, std::string> files;
        for (const char* table : derived) files[table] = folder.file(table);
        files["visit_occurrence"].clear();  // compared sorted above
        if (firstFiles.empty()) {
            firstFiles = files;
            firstLines = lines;
        } else {
            EXPECT_EQ(files, firstFiles);
            EXPECT_EQ(lines, firstLines);
        }
    }
}

// The derived tables read the files the run wrote by the CDM schema's column types: a document
// that types the CDM date columns with a word of its own gets the same periods, eras and
// preceding visits, and its visit dates survive the rewrite.
TEST(DerivedProgram, DateColumnsTypedWithAnotherWordGiveTheSameDerivedFiles) {
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(clinicalMapping("TIMESTAMP"), kSources);
        writeVocabulary(folder.run / "out");
        folder.automation = kAllDerivedTables;
        const auto r = folder.go(workers);
        ASSERT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.status(), "success") << r.why;
        for (auto const& [table, text] : kExpected) EXPECT_EQ(folder.file(table), text) << table;
        Lines visits = linesOf(folder.file("visit_occurrence"));
        std::sort(visits.begin(), visits.end());
        EXPECT_EQ(visits, kSortedVisits);
        EXPECT_NE(folder.file("dose_era").find("\n1,1,5001,8576,"), std::string::npos) << folder.file("dose_era");
        EXPECT_EQ(folder.log("morvane").find("No clinical events found"), std::string::npos);
    }
}

// A visit file made with every CDM column (as `create omop cdm` makes it), holding a visit of an
// earlier run: the run adds its visits in the file's layout, and writing the preceding ids keeps
// every column of the header and every value, the earlier visit's too, which the new ones now name.
TEST(DerivedProgram, PrecedingIdsKeepEveryColumnOfTheVisitFile) {
    const std::string header =
        "visit_occurrence_id,person_id,visit_concept_id,visit_start_date,visit_start_datetime,visit_end_date,"
        "visit_end_datetime,visit_type_concept_id,provider_id,care_site_id,visit_source_value,"
        "visit_source_concept_id,admitted_from_concept_id,admitted_from_source_value,discharged_to_concept_id,"
        "discharged_to_source_value,preceding_visit_occurrence_id";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        MappingBuilder m;
        m.source("visits.csv", {{"visit_id", "INT"}, {"person", "INT"}, {"start", "DATE"}, {"kind", "INT"}});
        m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                                   {"person_id", "INTEGER", false},
                                   {"visit_concept_id", "INTEGER", false},
                                   {"visit_start_date", "DATE", false},
                                   {"visit_end_date", "DATE", false},
                                   {"visit_type_concept_id", "INTEGER", false},
                                   {"preceding_visit_occurrence_id", "INTEGER"}});
        m.tableMap("visits.csv", "visit_occurrence");
        m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
        m.fieldMap("visits.csv", "person", "visit_occurrence", "person_id");
        m.fieldMap("visits.csv", "kind", "visit_occurrence", "visit_concept_id");
        m.fieldMap("visits.csv", "start", "visit_occurrence", "visit_start_date");
        m.fieldMap("visits.csv", "start", "visit_occurrence", "visit_end_date");
        m.fieldMap("visits.csv", "kind", "visit_occurrence", "visit_type_concept_id");
        // Person 1's visits 3 and 2 come after the earlier run's 9; person 2 has one.
        RunFolder folder(m, {{"visits.csv", "visit_id,person,start,kind\n2,1,2020-01-10,9202\n3,1,2020-01-05,9202\n"
                                            "4,2,2020-02-01,9201\n"}});
        writeFile(folder.run / "out" / "visit_occurrence",
                  header + "\n9,1,9202,2019-12-01,,2019-12-01,,32817,,3,\"earlier, kept\",,,,,,\n");
        folder.automation = "post { add preceding visit ids: true }";
        const auto r = folder.go(workers);
        ASSERT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.status(), "success") << r.why;
        Lines visits = linesOf(folder.file("visit_occurrence"));
        ASSERT_FALSE(visits.empty());
        EXPECT_EQ(visits.front(), header);
        std::sort(visits.begin(), visits.end());
        const std::string empty6 = "null,null,null,null,null,null";
        EXPECT_EQ(visits, (Lines{"2,1,9202,2020-01-10 00:00:00,null,2020-01-10 00:00:00,null,9202,null,null," +
                                     empty6 + ",3",
                                 "3,1,9202,2020-01-05 00:00:00,null,2020-01-05 00:00:00,null,9202,null,null," +
                                     empty6 + ",9",
                                 "4,2,9201,2020-02-01 00:00:00,null,2020-02-01 00:00:00,null,9201,null,null," +
                                     empty6 + ",null",
                                 "9,1,9202,2019-12-01 00:00:00,null,2019-12-01 00:00:00,null,32817,null,3,"
                                 "\"earlier, kept\"," + empty6,
                                 header}));
    }
}

// Observation periods span every clinical file of the target folder, not only the tables this
// run's document lists: after a run that loads visits, conditions, drugs and procedures, a second
// run whose document lists only person and condition_occurrence gives the periods that one run
// over everything gives (person 4 has only a procedure, person 1's last day is one).
// Each worker count is a test of its own.
using DerivedPeriodsProgram = morvane_test::EachWorkerCount;

TEST_P(DerivedPeriodsProgram, PeriodsAfterASmallerSecondDocumentCoverEveryClinicalFile) {
    const int workers = GetParam();
    auto addProcedures = [](MappingBuilder& m) {
        m.source("procedures.csv", {{"id", "INT"}, {"person", "INT"}, {"concept", "INT"}, {"day", "DATE"}});
        m.cdm("procedure_occurrence", {{"procedure_occurrence_id", "INTEGER", false},
                                       {"person_id", "INTEGER", false},
                                       {"procedure_concept_id", "INTEGER", false},
                                       {"procedure_date", "DATE", false}});
        m.tableMap("procedures.csv", "procedure_occurrence");
        m.fieldMap("procedures.csv", "id", "procedure_occurrence", "procedure_occurrence_id");
        m.fieldMap("procedures.csv", "person", "procedure_occurrence", "person_id");
        m.fieldMap("procedures.csv", "concept", "procedure_occurrence", "procedure_concept_id");
        m.fieldMap("procedures.csv", "day", "procedure_occurrence", "procedure_date");
    };
    auto addPersons = [](MappingBuilder& m) {
        m.source("persons.csv", {{"person", "INT"}, {"gender", "INT"}, {"year", "INT"}});
        m.cdm("person", {{"person_id", "INTEGER", false},
                         {"gender_concept_id", "INTEGER", false},
                         {"year_of_birth", "INTEGER", false}});
        m.tableMap("persons.csv", "person");
        m.fieldMap("persons.csv", "person", "person", "person_id");
        m.fieldMap("persons.csv", "gender", "person", "gender_concept_id");
        m.fieldMap("persons.csv", "year", "person", "year_of_birth");
    };
    const std::string procedures = "id,person,concept,day\n1,4,300,2022-02-02\n2,1,300,2021-01-01\n";
    const std::string persons = "person,gender,year\n1,8507,1970\n5,8532,1980\n";
    const std::string laterConditions = "id,person,concept,start,stop\n6,5,100,2023-03-03,2023-03-04\n"
                                        "7,2,200,2019-06-01,2019-06-02\n";
    const std::string expected =
        "observation_period_id,person_id,observation_period_start_date,observation_period_end_date,"
        "period_type_concept_id\n"
        "1,1,2020-01-05 00:00:00,2021-01-01 00:00:00,32817\n"
        "2,2,2019-06-01 00:00:00,2020-03-11 00:00:00,32817\n"
        "3,3,2019-12-31 00:00:00,2021-07-08 00:00:00,32817\n"
        "4,4,2022-02-02 00:00:00,2022-02-02 00:00:00,32817\n"
        "5,5,2023-03-03 00:00:00,2023-03-04 00:00:00,32817\n";
    SCOPED_TRACE("worker threads: " + std::to_string(workers));
    MappingBuilder first = clinicalMapping();
    addProcedures(first);
    std::map<std::string, std::string> sources = kSources;
    sources["procedures.csv"] = procedures;
    RunFolder folder(first, sources);
    folder.automation = "post { create observation periods: true }";
    const auto r1 = folder.go(workers);
    ASSERT_EQ(r1.exitCode, 0) << r1.why;
    EXPECT_EQ(r1.loadedCounts(), (std::map<std::string, int64_t>{{"condition_occurrence", 5},
                                                                 {"drug_exposure", 3},
                                                                 {"procedure_occurrence", 2},
                                                                 {"visit_occurrence", 5}}));

    MappingBuilder second;
    addPersons(second);
    second.source("conditions.csv",
                  {{"id", "INT"}, {"person", "INT"}, {"concept", "INT"}, {"start", "DATE"}, {"stop", "DATE"}});
    second.cdm("condition_occurrence", {{"condition_occurrence_id", "INTEGER", false},
                                        {"person_id", "INTEGER", false},
                                        {"condition_concept_id", "INTEGER", false},
                                        {"condition_start_date", "DATE", false},
                                        {"condition_end_date", "DATE"}});
    second.tableMap("conditions.csv", "condition_occurrence");
    second.fieldMap("conditions.csv", "id", "condition_occurrence", "condition_occurrence_id");
    second.fieldMap("conditions.csv", "person", "condition_occurrence", "person_id");
    second.fieldMap("conditions.csv", "concept", "condition_occurrence", "condition_concept_id");
    second.fieldMap("conditions.csv", "start", "condition_occurrence", "condition_start_date");
    second.fieldMap("conditions.csv", "stop", "condition_occurrence", "condition_end_date");
    second.derivedTables({"observation_period"});
    second.write(folder.run / "mapping.json.gz");
    writeFile(folder.out("person"), second.filledColumns().at("person") + "\n");
    folder.setSources({{"persons.csv", persons}, {"conditions.csv", laterConditions}});
    const auto r2 = folder.go(workers);
    ASSERT_EQ(r2.exitCode, 0) << r2.why;
    EXPECT_EQ(r2.loadedCounts(), (std::map<std::string, int64_t>{{"condition_occurrence", 2}, {"person", 2}}));
    EXPECT_EQ(folder.file("observation_period"), expected) << r2.why;

    // One run over everything gives the same periods.
    MappingBuilder all = clinicalMapping();
    addProcedures(all);
    addPersons(all);
    std::map<std::string, std::string> everything = sources;
    everything["persons.csv"] = persons;
    everything["conditions.csv"] += laterConditions.substr(laterConditions.find('\n') + 1);
    RunFolder single(all, everything);
    single.automation = folder.automation;
    const auto r = single.go(workers);
    ASSERT_EQ(r.exitCode, 0) << r.why;
    EXPECT_EQ(single.file("observation_period"), expected) << r.why;
}
INSTANTIATE_TEST_SUITE_P(WorkerCounts, DerivedPeriodsProgram, ::testing::ValuesIn(kWorkerCounts),
                         morvane_test::workerCountName);

// A vocabulary line with a field too many (a TAB inside a concept name) fails the drug eras, as
// the vocabulary load of a database target fails its table: exit 1, a table_error for drug_era,
// the refused line and the count in the log, and the drug era file left as it was. The other
// derived tables are built.
TEST(DerivedProgram, AVocabularyLineOfAnotherFieldCountFailsTheDrugErasAndTheRun) {
    const std::string earlier = "drug_era_id,person_id,drug_concept_id,drug_era_start_date,drug_era_end_date,"
                                "drug_exposure_count,gap_days\n1,9,5001,2019-01-01 00:00:00,2019-01-31 00:00:00,1,0\n";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(clinicalMapping(), kSources);
        writeVocabulary(folder.run / "out");
        const std::string concepts = morvane_test::readFile(folder.out("CONCEPT.csv"));
        writeFile(folder.out("CONCEPT.csv"), concepts + "5002\tsalt\tand pepper\tDrug\tRxNorm\tIngredient\n");
        writeFile(folder.out("drug_era"), earlier);
        folder.automation = "post { create condition eras: true create drug eras: true }";
        const auto r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 1) << r.why;
        EXPECT_EQ(r.status(), "failed") << r.why;
        EXPECT_EQ(r.tableErrors(), (std::multimap<std::string, std::string>{{"drug_era", "derived_build"}})) << r.why;
        EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{
                                        {"condition_occurrence", 5}, {"drug_exposure", 3}, {"visit_occurrence", 5}}));
        EXPECT_EQ(folder.file("drug_era"), earlier);
        EXPECT_EQ(folder.file("condition_era"), kExpected.at("condition_era"));
        const std::string log = folder.log("morvane");
        EXPECT_NE(log.find("drug_era: CONCEPT.csv line 5 refused: a line of 6 fields where the header has 5, "
                           "starting '5002'"),
                  std::string::npos)
            << r.why;
        EXPECT_NE(log.find("drug_era: 1 line(s) of "), std::string::npos) << r.why;
        EXPECT_NE(folder.failureLine().find("drug_era"), std::string::npos) << folder.failureLine();
    }
}

}  // namespace
