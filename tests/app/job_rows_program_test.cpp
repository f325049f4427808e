// The rows a reader hands to the workers: on the real binary, with one and with four worker
// threads, under a timeout, long values (kept on the heap, handed over with the row) and a source
// that two tables read (the second from what the first pass kept) reach every table whole, over
// more rows than one block of handed-over rows holds, and sources that end on either side of a
// hand-over of rows to a table; so do the rows of a source one table reads alone, which the reader
// makes straight in the jobs it hands over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>

#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::Lines;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;

constexpr int kPatients = 3000;

std::string codeOf(int p) { return "patient-code-" + std::to_string(p) + "-with-a-tail-past-the-inline-size"; }
// Long and short texts in turn: held on the heap and inside the value.
std::string noteOf(int p) { return p % 2 == 0 ? "a note long enough for the heap number " + std::to_string(p) : "n" + std::to_string(p); }
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// person reads patients.csv as it goes (a reader task).
MappingBuilder patientsToPerson() {
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"patient_code", "VARCHAR"}, {"note", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"person_source_value", "VARCHAR"}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "patient_code", "person", "person_source_value");
    return m;
}

// As patientsToPerson; visit_occurrence reads the rows person's pass kept (handed over from the
// main thread).
MappingBuilder patientsToTwoTables() {
    MappingBuilder m = patientsToPerson();
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                               {"person_id", "INTEGER", false},
                               {"visit_source_value", "VARCHAR"}});
    m.tableMap("patients.csv", "visit_occurrence");
    m.fieldMap("patients.csv", "patient_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("patients.csv", "patient_id", "visit_occurrence", "person_id");
    m.fieldMap("patients.csv", "note", "visit_occurrence", "visit_source_value");
    return m;
}

// Runs patientsToTwoTables over `patients` patients with 1 and 4 workers and checks both files
// whole (in source order with one worker) and both counts.
void expectEveryPatientInBothTables(int patients) {
    const MappingBuilder m = patientsToTwoTables();
    std::string source = "patient_id,patient_code,note\n";
    Lines person = {"person_id,person_source_value"};
    Lines visit = {"person_id,visit_occurrence_id,visit_source_value"};
    for (int p = 1; p <= patients; ++p) {
        source += std::to_string(p) + "," + codeOf(p) + "," + noteOf(p) + "\n";
        person.push_back(std::to_string(p) + "," + quoted(codeOf(p)));
        visit.push_back(std::to_string(p) + "," + std::to_string(p) + "," + quoted(noteOf(p)));
    }

    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, {{"patients.csv", source}});
        const RunOutcome r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.status(), "success") << r.why;
        EXPECT_EQ(r.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{
                                  {"person", {patients, 0}}, {"visit_occurrence", {patients, 0}}}))
            << r.why;
        folder.expectFiles(workers, {{"person", person}, {"visit_occurrence", visit}});
    }
}

TEST(JobRowsProgram, LongValuesAndASourceReadByTwoTablesReachEveryRowWhateverTheWorkers) {
    expectEveryPatientInBothTables(kPatients);
}

// Rows go to a table in hand-overs (10 per call of the reader task, 50 from the main thread): a
// source ending just before, on or just after the end of one must lose no row and repeat none. Each
// patient count is a test of its own.
using JobRowsHandOverProgram = ::testing::TestWithParam<int>;

TEST_P(JobRowsHandOverProgram, RowsReachTheTablesWholeWhereverTheSourceEndsAgainstAHandOver) {
    expectEveryPatientInBothTables(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Patients, JobRowsHandOverProgram,
                         ::testing::Values(0, 1, 9, 10, 11, 49, 50, 51, 79, 80, 81, 101, 161));

// A source that one table alone reads is streamed: the reader makes each row straight in the job
// it hands over. Its rows reach the table whole and in source order with one worker, whether the
// source ends on either side of a hand-over, and whether its last line ends with a line feed.
// Each source is a test of its own.
struct StreamedSource {
    int patients;
    bool lastLineFeed;
};
const StreamedSource kStreamedSources[] = {{0, true},   {1, false},  {10, true},  {11, false},        {79, true},
                                           {80, false}, {81, true},  {161, false}, {kPatients, true}, {kPatients, false}};
using JobRowsStreamedProgram = ::testing::TestWithParam<std::size_t>;

TEST_P(JobRowsStreamedProgram, RowsOfASourceOneTableReadsAloneReachItWholeWhereverTheSourceEnds) {
    const MappingBuilder m = patientsToPerson();
    const StreamedSource c = kStreamedSources[GetParam()];
    SCOPED_TRACE("patients: " + std::to_string(c.patients) + (c.lastLineFeed ? "" : ", no last line feed"));
    std::string source = "patient_id,patient_code,note";
    Lines person = {"person_id,person_source_value"};
    for (int p = 1; p <= c.patients; ++p) {
        // Codes long enough for the heap in turn with short ones; a quoted one now and then.
        std::string const code = p % 2 == 0 ? codeOf(p) : "c" + std::to_string(p);
        source += "\n" + std::to_string(p) + "," + (p % 7 == 0 ? quoted(code) : code) + "," + noteOf(p);
        person.push_back(std::to_string(p) + "," + quoted(code));
    }
    if (c.lastLineFeed) source += "\n";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, {{"patients.csv", source}});
        const RunOutcome r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{{"person", {c.patients, 0}}}))
            << r.why;
        folder.expectFiles(workers, {{"person", person}});
    }
}
INSTANTIATE_TEST_SUITE_P(Sources, JobRowsStreamedProgram,
                         ::testing::Range(std::size_t{0}, std::size(kStreamedSources)));

}  // namespace
