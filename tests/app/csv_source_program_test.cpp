// Source CSV files as users give them, on the real binary with one and four worker threads: what
// is read, what is left out with a warning, and what refuses the file with its reason on standard
// error. Also dates written with a sign (before the common era), in a DATE cell and through AsDate.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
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
using morvane_test::RunFolder;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// person from t.csv: the id, and two texts as they are read.
MappingBuilder textMapping() {
    MappingBuilder m;
    m.source("t.csv", {{"id", "INT"}, {"name", "VARCHAR"}, {"note", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false},
                     {"person_source_value", "VARCHAR"},
                     {"gender_source_value", "VARCHAR"}});
    m.tableMap("t.csv", "person");
    m.fieldMap("t.csv", "id", "person", "person_id");
    m.fieldMap("t.csv", "name", "person", "person_source_value");
    m.fieldMap("t.csv", "note", "person", "gender_source_value");
    return m;
}

constexpr char kHeader[] = "gender_source_value,person_id,person_source_value";

// Files that are read: their rows, in source order, and the records left out with a warning.
struct ReadFile {
    const char* what;
    std::string content;
    Lines rows;              // the person file, header first
    int64_t loaded;          // table_loaded's count
    const char* leftOut;     // the warning of the record left out; null: none
};
const ReadFile kReadFiles[] = {
    {"cells made only of quotes", "id,name,note\n1,\"\"\"\",\"\"\"\"\"\"\n2,\"\",\"x\"\"\"\n3,\"he said \"\"hi\"\"\",x\n",
     {kHeader, "\"\"\"\"\"\",1,\"\"\"\"", "\"x\"\"\",2,\"\"", "\"x\",3,\"he said \"\"hi\"\"\""}, 3, nullptr},
    {"a file cut inside its last quoted cell", "id,name,note\n1,a,b\n2,x,\"partial note te", {kHeader, "\"b\",1,\"a\""},
     1, "Line 3 of `source/t.csv' opens a quoted value that is not closed before the end of the file - left out"},
    {"the same with a final line feed", "id,name,note\n1,a,b\n2,x,\"partial note te\n", {kHeader, "\"b\",1,\"a\""},
     1, "Line 3 of `source/t.csv' opens a quoted value that is not closed before the end of the file - left out"},
    {"a UTF-8 byte-order mark before the header", "\xEF\xBB\xBFid,name,note\n1,a,b\n", {kHeader, "\"b\",1,\"a\""},
     1, nullptr},
    {"a header alone without a final line feed", "id,name,note", {kHeader}, 0, nullptr},
    {"a header alone with a final line feed", "id,name,note\n", {kHeader}, 0, nullptr},
};

// Each file is a test of its own (the binary starts twice for each).
using CsvSourceReadProgram = ::testing::TestWithParam<std::size_t>;

TEST_P(CsvSourceReadProgram, EachFileIsReadIntoItsRowsOrLeavesOutWhatItCannotRead) {
    const ReadFile& c = kReadFiles[GetParam()];
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE(std::string(c.what) + ", worker threads: " + std::to_string(workers));
        RunFolder folder(textMapping(), {{"t.csv", c.content}});
        const auto r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.err, "") << r.why;
        EXPECT_TRUE(r.tableErrors().empty()) << r.why;
        EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"person", c.loaded}})) << r.why;
        folder.expectFiles(workers, {{"person", c.rows}}, r.why);
        const std::string log = folder.log("morvane");
        if (c.leftOut == nullptr) {
            EXPECT_FALSE(contains(log, "left out")) << r.why;
            continue;
        }
        EXPECT_TRUE(contains(log, c.leftOut)) << r.why;
        EXPECT_TRUE(contains(log, "1 line(s) of `source/t.csv' gave no row and were left out")) << r.why;
    }
}
INSTANTIATE_TEST_SUITE_P(Files, CsvSourceReadProgram, ::testing::Range(std::size_t{0}, std::size(kReadFiles)));

// Files that cannot be read fail the validation: exit code 1, no table read, and standard error
// says why in one line, the first reason and how many more the log lists.
// The reason a header line in CRLF gives.
const std::string kDos =
    "The csv input file `source/t.csv' seems to have DOS line termination. Please resolve this before using the "
    "file with the Morvane: its header line ends in CRLF. A source file's header line must end in LF alone "
    "(after it, LF or CRLF ends a line). Convert the file with: sed -i 's/\\r$//' 'source/t.csv'";
struct RefusedFile {
    const char* what;
    std::map<std::string, std::string> files;
    bool secondTable;    // the document reads u.csv too
    std::string reason;  // after "The run failed: Validation error for driver: csv: "
};
const RefusedFile kRefusedFiles[] = {
    {"an empty file", {{"t.csv", ""}}, false, "The csv input file `source/t.csv' is empty: it has no header line"},
    {"a header line in CRLF", {{"t.csv", "id,name,note\r\n1,a,b\r\n"}}, false, kDos},
    {"a header without the field", {{"t.csv", "id,name\n1,a\n"}}, false,
     "The field 'note' is missing in table 'source/t.csv'"},
    {"two fields missing and a file missing", {{"t.csv", "id\n1\n"}}, true,
     "The field 'name' is missing in table 'source/t.csv' (and 2 more in the log)"},
};

// Each file is a test of its own (the binary starts twice for each).
using CsvSourceRefusedProgram = ::testing::TestWithParam<std::size_t>;

TEST_P(CsvSourceRefusedProgram, AFileThatCannotBeReadFailsTheValidationWithItsReasonOnStandardError) {
    const RefusedFile& c = kRefusedFiles[GetParam()];
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE(std::string(c.what) + ", worker threads: " + std::to_string(workers));
        MappingBuilder m = textMapping();
        if (c.secondTable) {
            m.source("u.csv", {{"id", "INT"}});
            m.cdm("location", {{"location_id", "INTEGER", false}});
            m.tableMap("u.csv", "location");
            m.fieldMap("u.csv", "id", "location", "location_id");
        }
        RunFolder folder(m, c.files);
        const auto r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 1) << r.why;
        const std::string line = "The run failed: Validation error for driver: csv: " + c.reason;
        const std::string logFile = std::filesystem::absolute(folder.run / "logs/morvane.log").lexically_normal();
        EXPECT_EQ(r.err, line + " - see the log " + logFile + "\n") << r.why;
        EXPECT_TRUE(contains(folder.failureLine(), line)) << r.why;
        EXPECT_TRUE(r.named("table_loaded").empty()) << r.why;
    }
}
INSTANTIATE_TEST_SUITE_P(Files, CsvSourceRefusedProgram, ::testing::Range(std::size_t{0}, std::size(kRefusedFiles)));

// A date with a minus sign before its year (ISO 8601's -0044-03-15, 45 BC) is no date the system
// holds: a DATE cell is NULL with the counted warning, and AsDate, with a layout or without, writes
// nothing and counts it per rule, as for other text it cannot read. No 0044-03-15, no 0-44-03-15.
TEST(CsvSourceProgram, ADateBeforeTheCommonEraIsNoDate) {
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"born", "DATE"}, {"seen", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"birth_datetime", "DATETIME"}});
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                               {"person_id", "INTEGER", false},
                               {"visit_start_datetime", "DATETIME"},
                               {"visit_end_datetime", "DATETIME"}});
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "born", "person", "birth_datetime");
    m.tableMap("patients.csv", "visit_occurrence");
    m.fieldMap("patients.csv", "patient_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("patients.csv", "patient_id", "visit_occurrence", "person_id");
    m.fieldMap("patients.csv", "seen", "visit_occurrence", "visit_start_datetime", R"(AsDate("%Y-%m-%d"))");
    m.fieldMap("patients.csv", "seen", "visit_occurrence", "visit_end_datetime", "AsDate()");
    const char* patients =
        "patient_id,born,seen\n"
        "1,2023-01-15,2023-01-15\n"
        "2,-0044-03-15,-0044-03-15\n"
        "3,0044-03-15,0044-03-15\n";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, {{"patients.csv", patients}});
        const auto r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"person", 3}, {"visit_occurrence", 3}}))
            << r.why;
        folder.expectFiles(workers,
                           {{"person", {"birth_datetime,person_id", "2023-01-15 00:00:00,1", "null,2",
                                        "0044-03-15 00:00:00,3"}},
                            {"visit_occurrence",
                             {"person_id,visit_end_datetime,visit_occurrence_id,visit_start_datetime",
                              "1,2023-01-15 00:00:00,1,2023-01-15 00:00:00", "2,null,2,null",
                              "3,0044-03-15 00:00:00,3,0044-03-15 00:00:00"}}},
                           r.why);
        const std::string log = folder.log("morvane");
        EXPECT_TRUE(contains(log, "The value '-0044-03-15' of field `born' in `source/patients.csv' (line 3) cannot be "
                                  "read as a date - set to NULL"))
            << r.why;
        EXPECT_TRUE(contains(log, "1 value(s) of field `born' in `source/patients.csv' could not be read as its type "
                                  "(date)"))
            << r.why;
        const std::string visits = folder.logs();
        EXPECT_TRUE(contains(visits, "AsDate(`%Y-%m-%d'): 1 value(s) could not be read as a date and were left without "
                                     "a value: `-0044-03-15' (seen)"))
            << r.why << visits;
        EXPECT_TRUE(contains(visits, "AsDate(): 1 value(s) could not be read as a date and were left without a value: "
                                     "`-0044-03-15' (seen)"))
            << r.why << visits;
    }
}

// A FLOAT cell that strtod would read as not a number or an infinity is no number, as one beyond the
// double's range is: NULL, warned about and counted with the field's other unreadable cells.
TEST(CsvSourceProgram, AFloatCellThatNamesNoFiniteNumberIsNoValue) {
    MappingBuilder m;
    m.source("obs.csv", {{"id", "INT"}, {"amount", "FLOAT"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false}, {"value_as_number", "FLOAT"}});
    m.tableMap("obs.csv", "observation");
    m.fieldMap("obs.csv", "id", "observation", "observation_id");
    m.fieldMap("obs.csv", "amount", "observation", "value_as_number");
    const char* cells[] = {"nan", "NaN", "inf", "-inf", "Infinity", "nan(1)", "1e400"};
    std::string source = "id,amount\n1,1.5\n";
    Lines rows = {"observation_id,value_as_number", "1,1.5"};
    int line = 3;
    for (const char* cell : cells) {
        source += std::to_string(line) + "," + cell + "\n";
        rows.push_back(std::to_string(line) + ",null");
        ++line;
    }
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, {{"obs.csv", source}});
        const auto r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"observation", 8}})) << r.why;
        folder.expectFiles(workers, {{"observation", rows}}, r.why);
        const std::string log = folder.log("morvane");
        EXPECT_TRUE(contains(log, "The value 'nan' of field `amount' in `source/obs.csv' (line 3) cannot be read as a "
                                  "float - set to NULL"))
            << r.why;
        EXPECT_TRUE(contains(log, "7 value(s) of field `amount' in `source/obs.csv' could not be read as its type "
                                  "(float)"))
            << r.why;
    }
}

}  // namespace
