// Outcomes of whole runs on the real binary that depend on more than one table's rows: which
// duplicate Normalize keeps under several workers, additional rows spawned from one source row,
// the plan a field fed by two sources runs, and runs whose requested work fails (an index that
// cannot be stored, eras that cannot be built) ending with exit code 1. Every run is bounded by a
// timeout so that a hang fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/mapping_builder.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::kWorkerCounts;
using morvane_test::Lines;
using morvane_test::linesOf;
using morvane_test::MappingBuilder;
using morvane_test::readFile;
using morvane_test::RunFolder;
using morvane_test::writeFile;
using Outcome = morvane_test::RunOutcome;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --- Normalize ------------------------------------------------------------------------------------

// Run 0 is with one worker thread, runs 1 to 20 with four, each a test of its own so that each
// test stays short under the sanitizers: a race shows only now and then, hence the twenty.
constexpr int kNormalizeRuns = 21;
using RunOutcomeEachNormalizeRun = ::testing::TestWithParam<int>;
INSTANTIATE_TEST_SUITE_P(Runs, RunOutcomeEachNormalizeRun, ::testing::Range(0, kNormalizeRuns),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OneWorker")
                                                    : "FourWorkersRound" + std::to_string(info.param);
                         });

TEST_P(RunOutcomeEachNormalizeRun, NormalizeKeepsTheFirstDuplicateInSourceOrderWhateverTheWorkers) {
    // Each id comes twice in a row, so two workers hold the pair at once; the first row's gender
    // must be the one written, in the order of the source.
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"gender_source_value", "VARCHAR"}}, "Normalize([:person_id])");
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "gender", "person", "gender_source_value");
    constexpr int kIds = 1000;
    std::string patients = "patient_id,gender\n";
    std::string expected = "gender_source_value,person_id\n";
    for (int id = 1; id <= kIds; ++id) {
        patients += std::to_string(id) + ",first" + std::to_string(id) + "\n";
        patients += std::to_string(id) + ",second" + std::to_string(id) + "\n";
        expected += "\"first" + std::to_string(id) + "\"," + std::to_string(id) + "\n";
    }
    RunFolder folder(m, {{"patients.csv", patients}});
    const int workers = GetParam() == 0 ? 1 : 4;
    const Outcome r = folder.go(workers);
    EXPECT_EQ(r.exitCode, 0) << r.why;
    EXPECT_TRUE(r.named("table_error").empty()) << r.why;
    EXPECT_EQ(r.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{{"person", {kIds, 0}}})) << r.why;
    // Files this long are compared by their first differing line.
    const Lines got = linesOf(folder.file("person")), want = linesOf(expected);
    std::string difference;
    for (std::size_t i = 0; i < std::max(got.size(), want.size()) && difference.empty(); ++i) {
        const std::string g = i < got.size() ? got[i] : "(none)", w = i < want.size() ? want[i] : "(none)";
        if (g != w) difference = "line " + std::to_string(i + 1) + ": " + g + " instead of " + w;
    }
    EXPECT_EQ(difference, "") << "with " << workers << " worker thread(s)";
}

TEST(RunOutcome, ANormalizeKeyOutsideEveryLoopOverGroupIsWarnedAbout) {
    const std::string warning = "Normalize key KeyIndex: (observation) observation_id shares no fields with LoopOver - this may cause "
                                "silent deduplication of multi-result rows. Consider adding a LoopOver field to the "
                                "Normalize key.";
    struct Case {
        const char* normalize;
        bool warned;
        Lines rows;
    };
    const Case cases[] = {
        // Every additional row has the primary row's id: Normalize keeps only the first.
        {"Normalize([:observation_id])", true, {"observation_id,observation_source_value", "1,\"b\""}},
        {"Normalize([:observation_id, :observation_source_value])", false,
         {"observation_id,observation_source_value", "1,\"a\"", "1,\"b\"", "1,\"c\""}},
    };
    for (const Case& c : cases) {
        MappingBuilder m;
        m.source("codes.csv", {{"id", "INT"}, {"codes", "VARCHAR"}});
        m.cdm("observation", {{"observation_id", "INTEGER", false}, {"observation_source_value", "VARCHAR"}},
              std::string(c.normalize) + "\nLoopOver([:observation_source_value])");
        m.tableMap("codes.csv", "observation");
        m.fieldMap("codes.csv", "id", "observation", "observation_id");
        m.fieldMap("codes.csv", "codes", "observation", "observation_source_value", R"(Split(";"))");
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(c.normalize) + ", worker threads: " + std::to_string(workers));
            RunFolder folder(m, {{"codes.csv", "id,codes\n1,a;b;c\n"}});
            folder.toolExtra = "new mode: true";
            const Outcome r = folder.go(workers);
            EXPECT_EQ(r.exitCode, 0) << r.why;
            EXPECT_TRUE(r.named("table_error").empty()) << r.why;
            EXPECT_EQ(contains(folder.log("observation"), warning), c.warned) << folder.log("observation");
            EXPECT_EQ(folder.rows("observation"), c.rows) << r.why;
        }
    }
}

// --- additional rows ----------------------------------------------------------------------------------

// observation from codes.csv: the codes of a cell, split at ";", each spawned into a row of its own.
MappingBuilder spawnedCodesMapping() {
    MappingBuilder m;
    m.source("codes.csv", {{"id", "INT"}, {"codes", "VARCHAR"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false},
                          {"observation_source_value", "VARCHAR", true, "Spawn(:codes)"}});
    m.tableMap("codes.csv", "observation");
    m.fieldMap("codes.csv", "id", "observation", "observation_id");
    m.fieldMap("codes.csv", "codes", "observation", "observation_source_value", R"(Split(";"))");
    return m;
}

// Runs spawnedCodesMapping over `codes` in new mode with each worker count: the run succeeds,
// observation stores and refuses `loaded`, holds `rows` and its logs hold `logged`.
void expectSpawnedCodes(const std::string& codes, std::pair<int64_t, int64_t> loaded, const Lines& rows,
                        const std::string& logged = "") {
    const MappingBuilder m = spawnedCodesMapping();
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, {{"codes.csv", codes}});
        folder.toolExtra = "new mode: true";
        const Outcome r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_TRUE(r.named("table_error").empty()) << r.why;
        EXPECT_EQ(r.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{{"observation", loaded}})) << r.why;
        EXPECT_EQ(folder.rows("observation"), rows) << r.why;
        EXPECT_NE(folder.logs().find(logged), std::string::npos) << logged << "\n" << folder.logs().substr(0, 4000);
    }
}

TEST(RunOutcome, SpawnFansEachSourceRowOutIntoOneRowPerElement) {
    // Without LoopOver the elements of the spawned field become rows of their own: the first
    // element stays in the primary row, each further one gets a copy of it.
    expectSpawnedCodes("id,codes\n1,a;b;c\n2,d\n3,e;f\n", {6, 0},
                       Lines{"observation_id,observation_source_value", "1,\"a\"", "1,\"b\"", "1,\"c\"", "2,\"d\"",
                             "3,\"e\"", "3,\"f\""});
}

TEST(RunOutcome, ACellSplitIntoMorePiecesThanAnArrayMayHoldFailsItsRowAlone) {
    // 1,000,001 pieces: one past what an array may hold. The row fails, naming the rule and the
    // size, instead of spawning a row per piece; the rows around it are written.
    expectSpawnedCodes("id,codes\n1,a;b\n2," + std::string(1'000'000, ';') + "\n3,c\n", {3, 1},
                       Lines{"observation_id,observation_source_value", "1,\"a\"", "1,\"b\"", "3,\"c\""},
                       "`Split': the result would hold 1000001 elements, more than the 1000000 an array may hold in "
                       "one row");
}

// --- plans of a field fed by two sources ----------------------------------------------------------------

TEST(RunOutcome, AFieldFedByTwoSourcesRunsOnePlanPerFeedingDependency) {
    // visit_source_value is fed from visits (label) and from patients (gender). Fed separately,
    // each source's rows run a plan over that source's field alone; joined, one feed carries both
    // and one plan reads them together. The InsertRecord row adds a dependency that feeds no
    // source row: it must not make the joined table take one plan per source, whose plans could
    // not read both fields (the joined logic counts the values it is given: such a plan would count one).
    struct Case {
        const char* name;
        std::string fieldLogic;
        std::string tableLogic;
        Lines rows;
    };
    const Case cases[] = {
        {"two feeds",
         "Trim()",
         "",
         {"person_id,visit_occurrence_id,visit_source_value", "1,1,\"F\"", "1,10,\"v10\"", "2,11,\"v11\"",
          "2,2,\"M\""}},
        {"one joined feed beside static records",
         "Count() AsString()",
         "InsertRecord(visit_occurrence_id=99, person_id=9, visit_source_value=\"static\")\n"
         "Join(@visits.csv, @patients.csv, [:patient_id], [:patient_id])",
         {"person_id,visit_occurrence_id,visit_source_value", "1,10,\"2\"", "2,11,\"2\"",
          "9,99,\"static\""}},
    };
    for (const Case& c : cases) {
        MappingBuilder m;
        m.source("visits.csv", {{"visit_id", "INT"}, {"patient_id", "INT"}, {"label", "VARCHAR"}});
        m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
        m.cdm("visit_occurrence",
              {{"visit_occurrence_id", "INTEGER", false},
               {"person_id", "INTEGER", false},
               {"visit_source_value", "VARCHAR", true, c.fieldLogic}},
              c.tableLogic);
        m.tableMap("visits.csv", "visit_occurrence");
        m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
        m.fieldMap("visits.csv", "patient_id", "visit_occurrence", "person_id");
        m.fieldMap("visits.csv", "label", "visit_occurrence", "visit_source_value");
        m.tableMap("patients.csv", "visit_occurrence");
        if (c.tableLogic.empty()) {
            m.fieldMap("patients.csv", "patient_id", "visit_occurrence", "visit_occurrence_id");
            m.fieldMap("patients.csv", "patient_id", "visit_occurrence", "person_id");
        }
        m.fieldMap("patients.csv", "gender", "visit_occurrence", "visit_source_value");
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(c.name) + ", worker threads: " + std::to_string(workers));
            RunFolder folder(m, {{"visits.csv", "visit_id,patient_id,label\n10,1,v10\n11,2,v11\n"},
                                 {"patients.csv", "patient_id,gender\n1,F\n2,M\n"}});
            const Outcome r = folder.go(workers);
            EXPECT_EQ(r.exitCode, 0) << r.why;
            EXPECT_TRUE(r.named("table_error").empty()) << r.why;
            const auto written = static_cast<int64_t>(c.rows.size() - 1);
            EXPECT_EQ(r.loaded(),
                      (std::map<std::string, std::pair<int64_t, int64_t>>{{"visit_occurrence", {written, 0}}}))
                << r.why;
            EXPECT_EQ(folder.rows("visit_occurrence"), c.rows) << r.why << folder.log("visit_occurrence");
        }
    }
}

// --- requested work that fails -------------------------------------------------------------------------

TEST(RunOutcome, AnIndexThatCannotBeStoredFailsTheRun) {
    // The index folder's entry for person is a plain file: the rows are written, the index is not.
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"gender_source_value", "VARCHAR"}},
          "StoreIndexMap([:person_id], [:gender_source_value])");
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "gender", "person", "gender_source_value");
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, {{"patients.csv", "patient_id,gender\n1,F\n2,M\n"}});
        writeFile(folder.run / "idx/person", "not a folder\n");
        const Outcome r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 1) << r.why;
        EXPECT_EQ(r.status(), "failed") << r.why;
        EXPECT_EQ(r.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{{"person", {2, 0}}})) << r.why;
        EXPECT_TRUE(r.named("index_stored").empty()) << r.why;
        EXPECT_EQ(folder.rows("person"), (Lines{"gender_source_value,person_id", "\"F\",1", "\"M\",2"}));
        EXPECT_EQ(readFile(folder.run / "idx/person"), "not a folder\n");
        EXPECT_TRUE(contains(folder.failureLine(), "table person")) << folder.failureLine();
    }
}

// drug_exposure rows of two persons, all of drug 1, whose ingredient is 10.
MappingBuilder drugMapping() {
    MappingBuilder m;
    m.source("drugs.csv", {{"id", "INT"}, {"patient_id", "INT"}, {"drug", "INT"}, {"day", "DATE"}, {"amount", "FLOAT"}});
    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false},
                            {"person_id", "INTEGER", false},
                            {"drug_concept_id", "INTEGER", false},
                            {"drug_exposure_start_date", "DATE", false},
                            {"drug_exposure_end_date", "DATE", false},
                            {"drug_type_concept_id", "INTEGER", false, "SetValue(32817)"},
                            {"quantity", "FLOAT"},
                            {"days_supply", "INTEGER", true, "SetValue(10)"}});
    m.tableMap("drugs.csv", "drug_exposure");
    m.fieldMap("drugs.csv", "id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("drugs.csv", "patient_id", "drug_exposure", "person_id");
    m.fieldMap("drugs.csv", "drug", "drug_exposure", "drug_concept_id");
    m.fieldMap("drugs.csv", "day", "drug_exposure", "drug_exposure_start_date");
    m.fieldMap("drugs.csv", "day", "drug_exposure", "drug_exposure_end_date");
    m.fieldMap("drugs.csv", "amount", "drug_exposure", "quantity");
    // The derived tables are built after the run; the document only describes them.
    m.derivedTables({"drug_era", "dose_era"});
    return m;
}

TEST(RunOutcome, ErasReadTheConfiguredVocabularyDirectoryWhetherOrNotItIsLoaded) {
    const char* drugs = "id,patient_id,drug,day,amount\n1,5,1,2020-01-01,2\n2,5,1,2020-01-05,2\n3,6,1,2020-02-01,1\n";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(drugMapping(), {{"drugs.csv", drugs}});
        const fs::path vocabulary = folder.run / "vocab";
        fs::create_directories(vocabulary);
        writeFile(vocabulary / "CONCEPT.csv", "concept_id\tvocabulary_id\tconcept_class_id\n10\tRxNorm\tIngredient\n");
        writeFile(vocabulary / "CONCEPT_ANCESTOR.csv", "ancestor_concept_id\tdescendant_concept_id\n10\t1\n");
        writeFile(vocabulary / "DRUG_STRENGTH.csv",
                  "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\n1\t10\t5\t8576\n");
        folder.automation = "pre { populate vocabulary: never vocabulary directory: \"" + vocabulary.string() +
                            "/\" } post { create drug eras: true create dose eras: true }";
        const Outcome r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{{"drug_exposure", {3, 0}}}))
            << r.why;
        const Lines eras = folder.rows("drug_era");
        ASSERT_EQ(eras.size(), 3u) << r.why;
        EXPECT_TRUE(contains(eras[1], "10") && contains(eras[2], "10")) << folder.file("drug_era");
        EXPECT_EQ(folder.rows("dose_era").size(), 3u) << r.why;

        // Without the vocabulary files the eras that were asked for cannot be built: the run fails
        // and says which step.
        fs::remove_all(vocabulary);
        fs::create_directories(vocabulary);
        const Outcome failed = folder.go(workers);
        EXPECT_EQ(failed.exitCode, 1) << failed.why;
        EXPECT_EQ(failed.status(), "failed") << failed.why;
        const std::string last = folder.failureLine();
        EXPECT_TRUE(contains(last, "drug_era") && contains(last, "dose_era")) << last;
        EXPECT_TRUE(contains(folder.log("morvane"), "vocabulary directory ('" + vocabulary.string() + "/')"))
            << failed.why;
    }
}

// Concept look-ups over the CSV target's vocabulary files read them as the vocabulary load does: a
// line whose id is not a whole number, or with any other cell its column cannot hold (a
// valid_start_date that is no YYYYMMDD, a text holding a NUL byte), gives no concept (the rule's
// default), a header that names a column twice leaves the files unused, and either is named in the
// log and fails the run, where the rows went on with concepts the files do not hold. A drug era
// step whose CONCEPT.csv names a column twice fails with the load's words. Sound files give the
// concepts and exit code 0; either file alone gives no concept, and exit code 0.
TEST(RunOutcome, ConceptLookUpsAndErasOverVocabularyFilesTheLoadWouldRefuseFailTheRun) {
    MappingBuilder m;
    m.source("notes.csv", {{"id", "INT"}, {"day", "DATE"}, {"code", "VARCHAR"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false},
                          {"person_id", "INTEGER", false},
                          {"observation_date", "DATE", false},
                          {"value_as_concept_id", "INTEGER"},
                          {"observation_source_concept_id", "INTEGER"}});
    m.tableMap("notes.csv", "observation");
    m.fieldMap("notes.csv", "id", "observation", "observation_id");
    m.fieldMap("notes.csv", "id", "observation", "person_id");
    m.fieldMap("notes.csv", "day", "observation", "observation_date");
    m.fieldMap("notes.csv", "code", "observation", "value_as_concept_id", R"(VocabMap("ICD10", 0))");
    m.fieldMap("notes.csv", "code", "observation", "observation_source_concept_id", R"(VocabSourceId("ICD10", 0))");
    const char* notes = "id,day,code\n1,2020-01-01,S1\n2,2020-01-02,S2\n";
    const std::string head = "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tstandard_concept\tconcept_code\n";
    auto concepts = [&](const std::string& sourceId) {
        return head + "2001\tstandard\tObservation\tSNOMED\tS\tX1\n" + sourceId + "\tone\tObservation\tICD10\t\tS1\n" +
               "1002\ttwo\tObservation\tICD10\t\tS2\n";
    };
    // The same with a valid_start_date, which no look-up uses but the load reads all the same.
    auto datedConcepts = [&](const std::string& sourceStart) {
        return head.substr(0, head.size() - 1) + "\tvalid_start_date\n" +
               "2001\tstandard\tObservation\tSNOMED\tS\tX1\t19700101\n" +
               "1001\tone\tObservation\tICD10\t\tS1\t" + sourceStart + "\n" +
               "1002\ttwo\tObservation\tICD10\t\tS2\t19700101\n";
    };
    // Concept 1001 (line 3) with the code or the name given.
    auto withCode = [&](const std::string& code) {
        return head + "2001\tstandard\tObservation\tSNOMED\tS\tX1\n1001\tone\tObservation\tICD10\t\t" + code +
               "\n1002\ttwo\tObservation\tICD10\t\tS2\n";
    };
    auto withName = [&](const std::string& name) {
        return head + "2001\tstandard\tObservation\tSNOMED\tS\tX1\n1001\t" + name +
               "\tObservation\tICD10\t\tS1\n1002\ttwo\tObservation\tICD10\t\tS2\n";
    };
    const std::string relationships = "concept_id_1\tconcept_id_2\trelationship_id\n1001\t2001\tMaps to\n"
                                      "1002\t2001\tMaps to\n";
    struct Case {
        const char* name;
        std::string concepts;
        int exitCode;
        Lines values;    // rows 1 and 2: observation_source_concept_id,person_id,value_as_concept_id
        std::string said;  // in the main log, and the closing line
    };
    const Case cases[] = {
        {"sound files", concepts("1001"), 0, {"1001,1,2001", "1002,2,2001"}, ""},
        {"an id read from its leading characters", concepts("1001x"), 1, {"0,1,0", "1002,2,2001"},
         "concept look-ups: CONCEPT.csv line 3 refused: concept_id '1001x' is not a whole number"},
        {"an id with an exponent", concepts("1e3"), 1, {"0,1,0", "1002,2,2001"},
         "concept look-ups: CONCEPT.csv line 3 refused: concept_id '1e3' is not a whole number"},
        {"concept_id named twice", concepts("1001").insert(head.size() - 1, "\tconcept_id"), 1, {"0,1,0", "0,2,0"},
         "concept look-ups: CONCEPT.csv does not fit table concept: it names concept_id twice"},
        {"sound files with start dates", datedConcepts("20200101"), 0, {"1001,1,2001", "1002,2,2001"}, ""},
        {"a start date that is no YYYYMMDD", datedConcepts("2020-01-01"), 1, {"0,1,0", "1002,2,2001"},
         "concept look-ups: CONCEPT.csv line 3 refused: valid_start_date '2020-01-01' is not a date written "
         "YYYYMMDD"},
        // A NUL byte in a text cell, which a database load would store cut at the NUL (S1 for S1<NUL>X).
        {"a code holding a NUL byte", withCode(std::string("S1\0X", 4)), 1, {"0,1,0", "1002,2,2001"},
         "concept look-ups: CONCEPT.csv line 3 refused: concept_code 'S1\\x00X' holds a NUL byte"},
        {"a name holding a NUL byte", withName(std::string("one\0two", 7)), 1, {"0,1,0", "1002,2,2001"},
         "concept look-ups: CONCEPT.csv line 3 refused: concept_name 'one\\x00two' holds a NUL byte"},
    };
    for (const Case& c : cases) {
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(c.name) + ", worker threads: " + std::to_string(workers));
            RunFolder folder(m, {{"notes.csv", notes}});
            writeFile(folder.out("CONCEPT.csv"), c.concepts);
            writeFile(folder.out("CONCEPT_RELATIONSHIP.csv"), relationships);
            const Outcome r = folder.go(workers);
            EXPECT_EQ(r.exitCode, c.exitCode) << r.why;
            const Lines rows = folder.rows("observation");
            ASSERT_EQ(rows.size(), 3u) << r.why;
            EXPECT_EQ(rows[0],
                      "observation_date,observation_id,observation_source_concept_id,person_id,value_as_concept_id");
            EXPECT_TRUE(rows[1].ends_with("," + c.values[0]) && rows[2].ends_with("," + c.values[1]))
                << rows[1] << "\n" << rows[2];
            if (c.exitCode == 0) continue;
            EXPECT_EQ(r.status(), "failed") << r.why;
            EXPECT_TRUE(contains(folder.log("morvane"), "[error] " + c.said)) << r.why;
            EXPECT_TRUE(contains(folder.failureLine(), "concept look-ups")) << folder.failureLine();
        }
    }

    // The two files are used together: either alone gives no look-up a concept, not even the source
    // concept CONCEPT.csv holds, as neither file gives one.
    for (const char* alone : {"CONCEPT.csv", "CONCEPT_RELATIONSHIP.csv", ""}) {
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(*alone ? alone : "neither file") +
                         " alone, worker threads: " + std::to_string(workers));
            RunFolder folder(m, {{"notes.csv", notes}});
            if (std::string(alone) == "CONCEPT.csv") writeFile(folder.out(alone), concepts("1001"));
            if (std::string(alone) == "CONCEPT_RELATIONSHIP.csv") writeFile(folder.out(alone), relationships);
            const Outcome r = folder.go(workers);
            EXPECT_EQ(r.exitCode, 0) << r.why;
            const Lines rows = folder.rows("observation");
            ASSERT_EQ(rows.size(), 3u) << r.why;
            EXPECT_TRUE(rows[1].ends_with(",0,1,0") && rows[2].ends_with(",0,2,0")) << rows[1] << "\n" << rows[2];
        }
    }

    // The drug era step reads a CONCEPT.csv that names concept_id twice as the load would.
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("drug eras, worker threads: " + std::to_string(workers));
        RunFolder folder(drugMapping(), {{"drugs.csv", "id,patient_id,drug,day,amount\n1,5,1,2020-01-01,2\n"}});
        const fs::path vocabulary = folder.run / "vocab";
        fs::create_directories(vocabulary);
        writeFile(vocabulary / "CONCEPT.csv",
                  "concept_id\tvocabulary_id\tconcept_class_id\tconcept_id\n10\tRxNorm\tIngredient\t10\n");
        writeFile(vocabulary / "CONCEPT_ANCESTOR.csv", "ancestor_concept_id\tdescendant_concept_id\n10\t1\n");
        folder.automation = "pre { populate vocabulary: never vocabulary directory: \"" + vocabulary.string() +
                            "/\" } post { create drug eras: true }";
        const Outcome r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 1) << r.why;
        EXPECT_TRUE(contains(folder.log("morvane"),
                             "drug_era: CONCEPT.csv does not fit table concept: it names concept_id twice — no eras "
                             "built"))
            << r.why;
        EXPECT_FALSE(contains(folder.log("morvane"), "No drug concepts mapped")) << r.why;
        EXPECT_TRUE(contains(folder.failureLine(), "drug_era")) << folder.failureLine();
    }
}

}  // namespace
