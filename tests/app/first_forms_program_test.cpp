// Forms a user writes first, one and four worker threads, each form run in process as a table of its
// own: each either gives what it means, or, where the rule truly cannot take it, the table fails
// when the rules are built with a message that says what to write instead (which the real binary
// shows with exit 1 and in its main log).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/inprocess/table_expect.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

using morvane_test::configurationText;
using morvane_test::kCsvSource;
using morvane_test::kCsvTarget;
using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;
using morvane_test::TableCase;
using morvane_test::TableExpectation;
using morvane_test::TableOutcome;
using morvane_test::TableRunSettings;
using morvane_test::writeFile;
using Rows = std::vector<std::string>;

// Row 3 has a code that no vocabulary knows and a gender no map names; row 4 has no code.
constexpr const char* kCodes =
    "id,code,gender\n"
    "1,E11.9,F\n"  // an ICD10CM code
    "2,I10,M\n"    // an ICD10 code only
    "3,ZZZ,X\n"
    "4,,F\n";

// A small vocabulary in the CSV target: E11.9 of ICD10CM and I10 of ICD10 map to standard concepts.
constexpr const char* kConcepts =
    "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\n"
    "320128\tHypertension\tCondition\tSNOMED\tClinical Finding\tS\t38341003\n"
    "201826\tDiabetes\tCondition\tSNOMED\tClinical Finding\tS\t44054006\n"
    "45591\tI10\tCondition\tICD10\tICD10 code\t\tI10\n"
    "45601\tE11.9\tCondition\tICD10CM\tICD10 code\t\tE11.9\n";
constexpr const char* kRelationships =
    "concept_id_1\tconcept_id_2\trelationship_id\n"
    "45591\t320128\tMaps to\n"
    "45601\t201826\tMaps to\n";

// observation_id from id, `target' (with its own logic) fed by the arrow from `source' with
// `logic', and observation_source_value from code.
MappingBuilder codesMapping(const MappingBuilder::Field& target, const std::string& source, const std::string& logic) {
    MappingBuilder m;
    m.source("codes.csv", {{"id", "INT"}, {"code", "VARCHAR"}, {"gender", "VARCHAR"}});
    std::vector<MappingBuilder::Field> fields = {{"observation_id", "INTEGER", false}, target};
    if (target.name != "observation_source_value") fields.push_back({"observation_source_value", "VARCHAR"});
    m.cdm("observation", fields);
    m.tableMap("codes.csv", "observation");
    m.fieldMap("codes.csv", "id", "observation", "observation_id");
    m.fieldMap("codes.csv", source, "observation", target.name, logic);
    if (target.name != "observation_source_value")
        m.fieldMap("codes.csv", "code", "observation", "observation_source_value");
    return m;
}

// The same as a table of its own, run in process.
TableCase codesTable(const MappingBuilder::Field& target, const std::string& source, const std::string& logic) {
    TableCase c;
    c.table = "observation";
    c.fields = {{"observation_id", "INTEGER", false}, target};
    if (target.name != "observation_source_value") c.fields.push_back({"observation_source_value", "VARCHAR"});
    c.source = "codes.csv";
    c.sourceFields = {{"id", "INT"}, {"code", "VARCHAR"}, {"gender", "VARCHAR"}};
    c.csv = kCodes;
    c.arrows = {{"id", "observation_id"}, {source, target.name, logic}};
    if (target.name != "observation_source_value") c.arrows.push_back({"code", "observation_source_value"});
    return c;
}

// The vocabulary, a CSVMap file gender.csv and the environment value SITE, in process.
const TableRunSettings kLookups = {.targetFiles = {{"CONCEPT.csv", kConcepts}, {"CONCEPT_RELATIONSHIP.csv", kRelationships}},
                                   .csvMapFiles = {{"gender.csv", "code,concept\nF,8532\nM,8507\n"}},
                                   .environment = {{"SITE", "north"}}};

// A run folder with the vocabulary, a CSVMap file gender.csv and the environment value SITE.
RunOutcome runWithLookups(const RunFolder& run, int workers) {
    writeFile(run.run / "out" / "CONCEPT.csv", kConcepts);
    writeFile(run.run / "out" / "CONCEPT_RELATIONSHIP.csv", kRelationships);
    std::filesystem::create_directories(run.run / "csvmap");
    writeFile(run.run / "csvmap" / "gender.csv", "code,concept\nF,8532\nM,8507\n");
    std::string conf = configurationText(workers, kCsvSource, kCsvTarget, "index directory: idx/ new mode: true");
    conf.replace(conf.find("hat file:"), 0, "csvmap directory: csvmap/ ");
    conf += "environment values { key SITE { value: \"north\" } }\n";
    writeFile(run.run / "etl.conf", conf);
    return run.goAsConfigured();
}

struct Form {
    const char* logic;
    MappingBuilder::Field target;
    const char* source;
    Rows expected;  // observation.csv: header, then the rows sorted
};

TEST(FirstFormsProgram, FormsWhoseTypesAgreeGiveTheirValue) {
    const MappingBuilder::Field conceptId{"observation_concept_id", "INTEGER"};
    const MappingBuilder::Field valueConcept{"value_as_concept_id", "INTEGER"};
    const MappingBuilder::Field text{"value_as_string", "VARCHAR"};
    const MappingBuilder::Field count{"qualifier_concept_id", "INTEGER"};
    const Form forms[] = {
        // Every command of the chain gives an integer, SetValue's under a name of its own.
        {R"(VocabMap("ICD10CM") || VocabMap("ICD10") || SetValue(0))",
         conceptId,
         "code",
         {"observation_concept_id,observation_id,observation_source_value", "0,3,\"ZZZ\"", "0,4,null",
          "201826,1,\"E11.9\"", "320128,2,\"I10\""}},
        {R"(Map([["F", 1]]) || SetValue(0))",
         valueConcept,
         "gender",
         {"observation_id,observation_source_value,value_as_concept_id", "1,\"E11.9\",1", "2,\"I10\",0", "3,\"ZZZ\",0",
          "4,null,1"}},
        // Alone on an arrow, a rule without input replaces the arrow's value, as SetValue does.
        {R"(GetEnvironmentValue("SITE"))",
         text,
         "code",
         {"observation_id,observation_source_value,value_as_string", "1,\"E11.9\",\"north\"", "2,\"I10\",\"north\"",
          "3,\"ZZZ\",\"north\"", "4,null,\"north\""}},
        {"NumberOfResults(:observation_source_value)",
         count,
         "id",
         {"observation_id,observation_source_value,qualifier_concept_id", "1,\"E11.9\",1", "2,\"I10\",1", "3,\"ZZZ\",1",
          "4,null,0"}},
        // A named output keeps working as before.
        {R"(GetEnvironmentValue("SITE") => :site)",
         text,
         "code",
         {"observation_id,observation_source_value,value_as_string", "1,\"E11.9\",\"north\"", "2,\"I10\",\"north\"",
          "3,\"ZZZ\",\"north\"", "4,null,\"north\""}},
        // A CSVMap default is text, as the file's values are.
        {R"(CSVMap("gender.csv", "code", "concept", "0"))",
         text,
         "gender",
         {"observation_id,observation_source_value,value_as_string", "1,\"E11.9\",\"8532\"", "2,\"I10\",\"8507\"",
          "3,\"ZZZ\",\"0\"", "4,null,\"8532\""}},
        {"Divide(:id, 2)",
         {"value_as_number", "FLOAT"},
         "id",
         {"observation_id,observation_source_value,value_as_number", "1,\"E11.9\",0.5", "2,\"I10\",1", "3,\"ZZZ\",1.5",
          "4,null,2"}},
    };
    std::vector<TableExpectation> tables;
    for (const Form& form : forms)
        tables.push_back({form.logic, codesTable(form.target, form.source, form.logic), form.expected});
    morvane_test::expectTables(tables, kLookups);
}

// Forms a rule truly cannot take: the table fails when its rules are built, the run exits with 1,
// and the message says what is wrong and what to write.
TEST(FirstFormsProgram, FormsARuleCannotTakeFailTheTableWithAMessageThatSaysWhatWorks) {
    struct Refused {
        const char* logic;
        const char* source;
        std::string message;
    };
    const Refused forms[] = {
        // `/' starts a regular expression; the message names Divide.
        {":id / 2", "id",
         "Unterminated regular expression: `/' starts a regular expression (as in /^E1[0-4]/), it does not divide; "
         "to divide, write Divide(dividend, divisor), as in Divide(:k, 2)"},
        // An integer and a text cannot be one field's value (the alternative writes where Map does).
        {R"(Map([["F", 1]]) || SetValue("none"))", "gender",
         "Types returned by the commands of a conditional chain must be identical. The field `gender' doesn't "
         "meet this requirement"},
        // CSVMap's values are text, so is its default: "0" works, 0 is refused.
        {R"(CSVMap("gender.csv", "code", "concept", 0))", "gender",
         "CSVMap accepts three to four parameters. The first must point to the CSV file to use for the mapping, "
         "the second is the source column name (lookup key), the third is the destination column name (value to "
         "return). The optional fourth parameter is a default value to use if no mapping is found. If no default "
         "value is set and the record is unmappable the record will be skipped, unless conditional chaining is "
         "used."},
    };
    // Every form in process: the table is refused, with one table error and the message in its log.
    std::vector<TableCase> cases;
    for (const Refused& form : forms) cases.push_back(codesTable({"value_as_string", "VARCHAR"}, form.source, form.logic));
    const std::vector<int> counts = morvane_test::workerCounts();
    const auto runs = morvane_test::runTablesWithEach(cases, kLookups, counts);
    for (std::size_t run = 0; run < counts.size(); ++run) {
        SCOPED_TRACE("worker threads: " + std::to_string(counts[run]));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(forms[i].logic);
            const TableOutcome& out = runs[run][i];
            EXPECT_TRUE(out.refused) << out.show();
            EXPECT_EQ(out.errors.size(), 1u) << out.show();
            EXPECT_NE(out.log.find(forms[i].message), std::string::npos) << out.show();
        }
    }
    // On the real binary, the first form: exit 1, and the main log says it too.
    for (const Refused& form : {forms[0]}) {
        SCOPED_TRACE(form.logic);
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE("worker threads: " + std::to_string(workers));
            RunFolder run(codesMapping({"value_as_string", "VARCHAR"}, form.source, form.logic),
                          {{"codes.csv", kCodes}});
            const RunOutcome r = runWithLookups(run, workers);
            EXPECT_EQ(r.exitCode, 1) << r.why;
            EXPECT_EQ(r.tableErrors().count("observation"), 1u) << r.why;
            EXPECT_NE(run.log("observation").find(form.message), std::string::npos) << run.log("observation");
            EXPECT_NE(r.why.find(form.message), std::string::npos) << "the main log says it too: " << r.why;
        }
    }
}

}  // namespace
