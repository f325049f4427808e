// Tables whose look-ups are complete fill side by side on several workers. On the real binary, with
// one and with four worker threads, under a timeout: the files, the counts and the ids are those
// of a run that fills one table after another, and a table that looks another up sees every row
// of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::Lines;
using morvane_test::MappingBuilder;
using morvane_test::readFile;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;
using morvane_test::writeFile;

const char* const kPersonLookup = "GetCDMValue(@person:person_id, [:person_source_value], [:patient_code])";
const char* const kVisitLookup =
    "GetCDMValue(@visit_occurrence:visit_occurrence_id, [:visit_source_value], [:encounter_code])";

constexpr int kPatients = 97;
constexpr int kEncounters = 1500;
constexpr int kConditions = 1400;
constexpr int kDrugs = 1200;

int patientOfEncounter(int encounter) { return encounter % kPatients + 1; }
// Conditions name the encounters from the last one back: a condition_occurrence that started before
// visit_occurrence had all its rows would miss the first visits it looks up.
int encounterOfCondition(int condition) { return kEncounters - (condition - 1) % kEncounters; }
int patientOfDrug(int drug) { return drug * 7 % kPatients + 1; }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// person from patients; visit_occurrence looks person up; condition_occurrence looks person and
// visit_occurrence up; drug_exposure looks person up. condition_occurrence and drug_exposure both
// wait for person only through person, so after visit_occurrence they may fill together.
// `idLogic` is the field logic of condition_occurrence_id and drug_exposure_id (empty: from the source).
MappingBuilder clinicalMapping(const std::string& idLogic = "", const std::string& drugTableLogic = "") {
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"patient_code", "VARCHAR"}});
    m.source("encounters.csv", {{"encounter_id", "INT"}, {"patient_code", "VARCHAR"}, {"encounter_code", "VARCHAR"}});
    m.source("conditions.csv",
             {{"condition_id", "INT"}, {"patient_code", "VARCHAR"}, {"encounter_code", "VARCHAR"}});
    m.source("medications.csv", {{"medication_id", "INT"}, {"patient_code", "VARCHAR"}});

    m.cdm("person", {{"person_id", "INTEGER", false}, {"person_source_value", "VARCHAR"}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "patient_code", "person", "person_source_value");

    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                               {"person_id", "INTEGER", false},
                               {"visit_source_value", "VARCHAR"}});
    m.tableMap("encounters.csv", "visit_occurrence");
    m.fieldMap("encounters.csv", "encounter_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("encounters.csv", "patient_code", "visit_occurrence", "person_id", kPersonLookup);
    m.fieldMap("encounters.csv", "encounter_code", "visit_occurrence", "visit_source_value");

    m.cdm("condition_occurrence", {{"condition_occurrence_id", "INTEGER", false, idLogic},
                                   {"person_id", "INTEGER", false},
                                   {"visit_occurrence_id", "INTEGER", false}});
    m.tableMap("conditions.csv", "condition_occurrence");
    if (idLogic.empty())
        m.fieldMap("conditions.csv", "condition_id", "condition_occurrence", "condition_occurrence_id");
    m.fieldMap("conditions.csv", "patient_code", "condition_occurrence", "person_id", kPersonLookup);
    m.fieldMap("conditions.csv", "encounter_code", "condition_occurrence", "visit_occurrence_id", kVisitLookup);

    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false, idLogic}, {"person_id", "INTEGER", false}},
          drugTableLogic);
    m.tableMap("medications.csv", "drug_exposure");
    if (idLogic.empty()) m.fieldMap("medications.csv", "medication_id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("medications.csv", "patient_code", "drug_exposure", "person_id", kPersonLookup);
    return m;
}

std::map<std::string, std::string> clinicalSources() {
    std::string patients = "patient_id,patient_code\n";
    for (int p = 1; p <= kPatients; ++p) patients += std::to_string(p) + ",P" + std::to_string(p) + "\n";
    std::string encounters = "encounter_id,patient_code,encounter_code\n";
    for (int e = 1; e <= kEncounters; ++e)
        encounters += std::to_string(e) + ",P" + std::to_string(patientOfEncounter(e)) + ",E" + std::to_string(e) + "\n";
    std::string conditions = "condition_id,patient_code,encounter_code\n";
    for (int c = 1; c <= kConditions; ++c) {
        const int e = encounterOfCondition(c);
        conditions += std::to_string(c) + ",P" + std::to_string(patientOfEncounter(e)) + ",E" + std::to_string(e) + "\n";
    }
    std::string medications = "medication_id,patient_code\n";
    for (int d = 1; d <= kDrugs; ++d) medications += std::to_string(d) + ",P" + std::to_string(patientOfDrug(d)) + "\n";
    return {{"patients.csv", patients},
            {"encounters.csv", encounters},
            {"conditions.csv", conditions},
            {"medications.csv", medications}};
}

// The files of a run that fills the tables one after another, rows in source order. Ids drawn
// from one sequence (`sharedIds`) go to condition_occurrence first, then to drug_exposure.
std::map<std::string, Lines> expectedFiles(bool sharedIds) {
    std::map<std::string, Lines> files;
    Lines& person = files["person"] = {"person_id,person_source_value"};
    for (int p = 1; p <= kPatients; ++p) person.push_back(std::to_string(p) + "," + quoted("P" + std::to_string(p)));
    Lines& visit = files["visit_occurrence"] = {"person_id,visit_occurrence_id,visit_source_value"};
    for (int e = 1; e <= kEncounters; ++e)
        visit.push_back(std::to_string(patientOfEncounter(e)) + "," + std::to_string(e) + "," +
                        quoted("E" + std::to_string(e)));
    Lines& condition = files["condition_occurrence"] = {"condition_occurrence_id,person_id,visit_occurrence_id"};
    for (int c = 1; c <= kConditions; ++c) {
        const int e = encounterOfCondition(c);
        condition.push_back(std::to_string(sharedIds ? c - 1 : c) + "," + std::to_string(patientOfEncounter(e)) + "," +
                            std::to_string(e));
    }
    Lines& drug = files["drug_exposure"] = {"drug_exposure_id,person_id"};
    for (int d = 1; d <= kDrugs; ++d)
        drug.push_back(std::to_string(sharedIds ? kConditions + d - 1 : d) + "," + std::to_string(patientOfDrug(d)));
    return files;
}

const std::map<std::string, int64_t> kCounts = {
    {"person", kPatients}, {"visit_occurrence", kEncounters}, {"condition_occurrence", kConditions}, {"drug_exposure", kDrugs}};

// The first column of a table's rows, sorted: the ids the table got, whichever row got which.
std::vector<int64_t> idsOf(const Lines& lines) {
    std::vector<int64_t> ids;
    for (std::size_t i = 1; i < lines.size(); ++i) ids.push_back(std::stoll(lines[i].substr(0, lines[i].find(','))));
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(ConcurrentTablesProgram, TablesLookingUpOneTableFillAsTheyWouldOneAfterAnother) {
    const MappingBuilder m = clinicalMapping();
    const auto expected = expectedFiles(false);
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, clinicalSources());
        const RunOutcome r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.status(), "success") << r.why;
        EXPECT_TRUE(r.named("table_error").empty()) << r.why;
        // Every condition found its visit, the last ones written included: no row was skipped.
        EXPECT_EQ(r.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{
                                  {"person", {kPatients, 0}},
                                  {"visit_occurrence", {kEncounters, 0}},
                                  {"condition_occurrence", {kConditions, 0}},
                                  {"drug_exposure", {kDrugs, 0}}}))
            << r.why;
        folder.expectFiles(workers, expected, r.why);
        // Each table completes once, with its own log.
        for (const auto& [table, count] : kCounts)
            EXPECT_NE(folder.log(table).find("Inserted " + std::to_string(count) + " records"), std::string::npos)
                << folder.log(table);
    }
}

TEST(ConcurrentTablesProgram, TablesDrawingFromOneGlobalSequenceGetTheIdsOfARunOneAfterAnother) {
    // condition_occurrence and drug_exposure could fill together, but both number their rows from
    // the sequence event_seq: condition_occurrence, first in the document, takes 0 to 1399 and
    // drug_exposure the next 1200, as when the tables run one after another.
    const MappingBuilder m = clinicalMapping(R"(AutoGenId("event_seq"))", "StoreSequence(\"event_seq\")");
    const auto expected = expectedFiles(true);
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, clinicalSources());
        const RunOutcome r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_TRUE(r.named("table_error").empty()) << r.why;
        EXPECT_EQ(r.loadedCounts(), kCounts) << r.why;
        const auto sequences = r.named("sequence_stored");
        ASSERT_EQ(sequences.size(), 1u) << r.why;
        EXPECT_EQ(sequences[0].at("next_id").as_int64(), kConditions + kDrugs);
        EXPECT_EQ(readFile(folder.run / "idx/globalSeq/event_seq"), std::to_string(kConditions + kDrugs));
        if (workers == 1) {
            folder.expectFiles(workers, expected, r.why);
            continue;
        }
        // Several workers give the ids of a table to its rows in an order of their own.
        for (const char* table : {"condition_occurrence", "drug_exposure"})
            EXPECT_EQ(idsOf(folder.rows(table)), idsOf(expected.at(table))) << table << "\n" << r.why;
    }
}

TEST(ConcurrentTablesProgram, ATableThatFailsWhileOthersFillFailsAloneAndIsReported) {
    // drug_exposure's index cannot be stored (its folder is a plain file): it writes its rows,
    // fails the run and is named; condition_occurrence, filling at the same time, is whole.
    const MappingBuilder m = clinicalMapping("", "StoreIndexMap([:drug_exposure_id], [:person_id])");
    const auto expected = expectedFiles(false);
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, clinicalSources());
        writeFile(folder.run / "idx/drug_exposure", "not a folder\n");
        const RunOutcome r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 1) << r.why;
        EXPECT_EQ(r.status(), "failed") << r.why;
        EXPECT_EQ(r.loadedCounts(), kCounts) << r.why;
        EXPECT_TRUE(r.named("index_stored").empty()) << r.why;
        folder.expectFiles(workers, expected, r.why);
        EXPECT_NE(folder.failureLine().find("table drug_exposure"), std::string::npos) << folder.failureLine();
    }
}

}  // namespace
