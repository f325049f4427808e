// Table logic: First/Last source filters, InsertRecord rows next to source feeds and refused
// InsertRecords, and the forms of LoopOver and of a named NumberOfResults, each run in process as a
// table of its own beside the others; on the real binary, what a refused table does to the run,
// and index maps and sequences kept from one run to the next. Every run is bounded by a timeout so
// that a hang fails the test, and runs with one and with four worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/rule_guide_support.h"
#include "support/each_worker_count.h"
#include "support/inprocess/table_expect.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::readFile;
using morvane_test::TableCase;
using morvane_test::TableExpectation;
using morvane_test::TableOutcome;
using morvane_test::TempDir;
using morvane_test::writeFile;

using Fixture = morvane_test::RunFolder;
using morvane_test::RunOutcome;

using Rows = std::vector<std::string>;

// --- First and Last filters -------------------------------------------------------------------------

TEST(TableLogicProgram, FirstAndLastFiltersKeepOneVisitPerPatient) {
    // Patient 2 has two visits on its latest and earliest day: the one read first stays.
    const char* visits =
        "visit_id,patient_id,visit_date\n"
        "10,1,2020-01-05\n"
        "11,1,2020-03-17\n"
        "12,2,2021-06-01\n"
        "13,2,2021-06-01\n"
        "14,4,2022-09-12\n"
        "15,4,2019-01-01\n"
        "16,4,2020-05-05\n";
    struct Case {
        const char* filter;
        Rows expected;
    };
    const Case cases[] = {
        {"Last([:patient_id], [:visit_date])",
         {"person_id,visit_occurrence_id,visit_start_date", "1,11,2020-03-17 00:00:00", "2,12,2021-06-01 00:00:00",
          "4,14,2022-09-12 00:00:00"}},
        {"First([:patient_id], [:visit_date])",
         {"person_id,visit_occurrence_id,visit_start_date", "1,10,2020-01-05 00:00:00", "2,12,2021-06-01 00:00:00",
          "4,15,2019-01-01 00:00:00"}},
    };
    std::vector<TableExpectation> tables;
    for (const Case& c : cases) {
        TableExpectation t{c.filter, {}, c.expected};
        t.table.table = "visit_occurrence";
        t.table.fields = {{"visit_occurrence_id", "INTEGER", false},
                          {"person_id", "INTEGER", false},
                          {"visit_start_date", "DATE", false}};
        t.table.source = "visits.csv";
        t.table.sourceFields = {{"visit_id", "INT"}, {"patient_id", "INT"}, {"visit_date", "DATE"}};
        t.table.csv = visits;
        t.table.sourceLogic = c.filter;
        t.table.arrows = {{"visit_id", "visit_occurrence_id"}, {"patient_id", "person_id"}, {"visit_date", "visit_start_date"}};
        tables.push_back(std::move(t));
    }
    morvane_test::expectTables(tables, {.newMode = false});
}

// --- InsertRecord next to source feeds ----------------------------------------------------------------

TEST(TableLogicProgram, InsertRecordRowsJoinTheRowsOfTheSourceFeed) {
    // The static-records entry comes first in the table's list: it must wait for the source feed
    // instead of being dropped unmet, or the table never completes.
    TableExpectation t{"InsertRecord beside a source feed", {},
                       {"gender_concept_id,person_id", "0,99", "8507,2", "8507,98", "8532,1", "8532,3"}};
    t.table.table = "person";
    t.table.fields = {{"person_id", "INTEGER", false}, {"gender_concept_id", "INTEGER", false}};
    t.table.tableLogic = "InsertRecord(person_id=99, gender_concept_id=0)\nInsertRecord(person_id=98, gender_concept_id=8507)";
    t.table.source = "patients.csv";
    t.table.sourceFields = {{"patient_id", "INT"}, {"gender", "VARCHAR"}};
    t.table.csv = "patient_id,gender\n1,F\n2,M\n3,F\n";
    t.table.arrows = {{"patient_id", "person_id"}, {"gender", "gender_concept_id", R"(Selector(:gender, "=", "F", 8532, 8507))"}};
    morvane_test::expectTables({t}, {.newMode = false});
}

// Each worker count a test of its own, so that each test stays short under the sanitizers.
using TableLogicProgramEachWorkerCount = morvane_test::EachWorkerCount;
INSTANTIATE_TEST_SUITE_P(WorkerCounts, TableLogicProgramEachWorkerCount, ::testing::ValuesIn(kWorkerCounts),
                         morvane_test::workerCountName);

// An InsertRecord the table cannot take fails its table when the rules are built, with one
// table_error that gives the reason and no row of the table's feed, whether a source feeds the table
// or not. On the real binary the run exits 1, the main log gives the reason too, and standard error
// names the failed table.
TEST_P(TableLogicProgramEachWorkerCount, ARefusedInsertRecordFailsItsTable) {
    struct Case {
        const char* logic;
        const char* kind;
        const char* reason;  // `person' stands for the table's name
    } const cases[] = {
        {"InsertRecord(person_id=99)", "riah_syntax",
         "InsertRecord: The `gender_concept_id' is required, but it is not specified."},
        {"InsertRecord(person_id=99, gender_concept_id=\"F\")", "riah_syntax",
         "InsertRecord: The `gender_concept_id' field expected a value of type `integer' but found `varchar'"},
        {"InsertRecord(person_id=99, gender=0)", "riah_syntax",
         "InsertRecord: The keyword `gender' is not a valid field in the `person' table"},
    };
    auto tableOf = [](const Case& c, bool fed) {
        TableCase t;
        t.table = "person";
        t.fields = {{"person_id", "INTEGER", false}, {"gender_concept_id", "INTEGER", false}};
        t.tableLogic = c.logic;
        if (fed) {
            t.source = "patients.csv";
            t.sourceFields = {{"patient_id", "INT"}, {"gender", "VARCHAR"}};
            t.csv = "patient_id,gender\n1,F\n";
            t.arrows = {{"patient_id", "person_id"},
                        {"gender", "gender_concept_id", R"(Selector(:gender, "=", "F", 8532, 8507))"}};
        }
        return t;
    };
    // Every case in process, fed and alone.
    std::vector<TableCase> tables;
    std::vector<std::pair<const Case*, bool>> which;
    for (const bool fed : {true, false})
        for (const Case& c : cases) {
            tables.push_back(tableOf(c, fed));
            which.emplace_back(&c, fed);
        }
    const std::vector<int> counts = {GetParam()};
    const auto runs = morvane_test::runTablesWithEach(tables, {.newMode = false}, counts);
    for (std::size_t w = 0; w < counts.size(); ++w) {
        for (std::size_t i = 0; i < tables.size(); ++i) {
            const auto& [c, fed] = which[i];
            const TableOutcome& out = runs[w][i];
            SCOPED_TRACE(std::string(c->logic) + (fed ? ", with a source feed" : ", alone") +
                         ", worker threads: " + std::to_string(counts[w]));
            std::string reason = c->reason;
            if (const auto at = reason.find("`person'"); at != std::string::npos)
                reason.replace(at, 8, "`" + out.table + "'");
            EXPECT_TRUE(out.refused) << out.show();
            EXPECT_EQ(out.errors, (std::vector<std::pair<std::string, std::string>>{{c->kind, reason}})) << out.show();
            EXPECT_FALSE(out.loaded) << out.show();
        }
    }
    // On the real binary, every case, fed and alone: the run exits 1, standard error names the
    // table and the main log gives the reason.
    const int workers = GetParam();
    for (const bool fed : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.logic) + (fed ? ", with a source feed" : ", alone") +
                         " on the binary, worker threads: " + std::to_string(workers));
            MappingBuilder m;
            m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
            m.cdm("person", {{"person_id", "INTEGER", false}, {"gender_concept_id", "INTEGER", false}}, c.logic);
            if (fed) {
                m.tableMap("patients.csv", "person");
                m.fieldMap("patients.csv", "patient_id", "person", "person_id");
                m.fieldMap("patients.csv", "gender", "person", "gender_concept_id",
                           R"(Selector(:gender, "=", "F", 8532, 8507))");
            }
            Fixture fixture(m, {{"patients.csv", "patient_id,gender\n1,F\n"}});
            const RunOutcome r = fixture.go(workers);
            EXPECT_EQ(r.exitCode, 1) << r.why;
            const auto errors = r.named("table_error");
            ASSERT_EQ(errors.size(), 1u) << r.why;
            EXPECT_EQ(errors[0].at("table").as_string(), "person") << r.why;
            EXPECT_EQ(errors[0].at("kind").as_string(), c.kind) << r.why;
            EXPECT_EQ(errors[0].at("message").as_string(), c.reason) << r.why;
            EXPECT_NE(r.err.find("The run failed: table person"), std::string::npos) << r.why;
            EXPECT_NE(fixture.log("morvane").find(std::string("Table person failed: ") + c.kind + ": " + c.reason),
                      std::string::npos)
                << fixture.log("morvane");
            EXPECT_FALSE(r.tableLoaded("person").has_value()) << r.why;
        }
}

// --- LoopOver with the keyword all ---------------------------------------------------------------------

// The group marked `all' gives one value to each row the other groups make, in every way the
// keyword can be written: both syntaxes, blanks around the `=' or none, before or after the other
// group. value_as_string and value_source_value each split their source cell.
TEST(TableLogicProgram, LoopOverWithTheKeywordAllWritesARowPerCombination) {
    using rule_guide::Example;
    using rule_guide::Place;
    auto splitBoth = [](MappingBuilder& m, const std::string& obs, const std::string& t) {
        m.fieldLogic(obs, "value_as_string", R"(Split(";"))");
        m.fieldMap(t, "sources", obs, "value_source_value");
    };
    const MappingBuilder::Field sourceValue{"value_source_value", "VARCHAR", true, R"(Split(";"))"};
    const Rows paired{"observation_id,value_as_string,value_source_value", "1,\"a\",\"x\"", "1,\"b\",\"y\"",
                      "2,\"c\",\"z\""};
    std::vector<Example> examples;
    for (const char* logic : {"LoopOver(all=[:value_source_value], [:value_as_string])",
                              "LoopOver(all = [:value_source_value], [:value_as_string])",
                              "LoopOver([:value_as_string], all = [:value_source_value])",
                              "LoopOver(all = [:value_source_value], [:value_as_string]) // current syntax"}) {
        Example e{logic, "codes,sources\na;b,x;y\nc,z\n", "codes", rule_guide::kText, {}, Place::TableLogic};
        e.more = splitBoth;
        e.moreTargetFields = {sourceValue};
        e.tables = {{"observation", paired}};
        examples.push_back(e);
    }
    // Two groups of two give four rows; the `all' group then needs four values, one per row in the
    // order the rows are made, and a row with another number of them is skipped.
    Example e{"LoopOver([:value_as_string], [:value_source_value], all = [:value_as_number])",
              "codes,sources,numbers\na;b,x;y,1;2;3;4\nc;d,z;w,1;2\n", "codes", rule_guide::kText, {},
              Place::TableLogic, 1};
    e.more = [&](MappingBuilder& m, const std::string& obs, const std::string& t) {
        splitBoth(m, obs, t);
        m.fieldMap(t, "numbers", obs, "value_as_number");
    };
    e.moreTargetFields = {sourceValue, {"value_as_number", "VARCHAR", true, R"(Split(";"))"}};
    e.tables = {{"observation",
                 {"observation_id,value_as_number,value_as_string,value_source_value", "1,1,\"a\",\"x\"", "1,2,\"b\",\"x\"",
                  "1,3,\"b\",\"y\"", "1,4,\"a\",\"y\""}}};
    examples.push_back(e);
    rule_guide::expectExamples(examples);
}

// Every element Spawn makes on an arrow goes through the LoopOver fan-out of another field, as the
// first element does: with one value in the LoopOver field, with two, and with a first element a
// rule rejects (its rows are left out and counted, the other elements' rows are written).
TEST(TableLogicProgram, SpawnedElementsGoThroughTheLoopOverFanOut) {
    using rule_guide::Example;
    using rule_guide::Place;
    const std::string header = "observation_id,value_as_string,value_source_value";
    struct Case {
        const char* arrow;     // from codes into value_as_string
        const char* sources;   // the logic of value_source_value, fed by sources
        const char* csv;
        Rows rows;             // after the header
        int64_t skipped;
    } const cases[] = {
        {":codes => Split(\";\") => :arr\nSpawn(:arr)", "", "codes,sources\na;b;c,x\nd;e,y\n",
         {R"(1,"a","x")", R"(1,"b","x")", R"(1,"c","x")", R"(2,"d","y")", R"(2,"e","y")"}, 0},
        {":codes => Split(\";\") => :arr\nSpawn(:arr)", R"(Split(";"))", "codes,sources\na;b,x;z\nd,y\n",
         {R"(1,"a","x")", R"(1,"a","z")", R"(1,"b","x")", R"(1,"b","z")", R"(2,"d","y")"}, 0},
        {":codes => Split(\";\") => :arr\nSpawn(:arr)\nAssertNot([\"a\"])", R"(Split(";"))",
         "codes,sources\na;b;c,x;z\nd,y\n",
         {R"(1,"b","x")", R"(1,"b","z")", R"(1,"c","x")", R"(1,"c","z")", R"(2,"d","y")"}, 1},
    };
    std::vector<Example> examples;
    for (const Case& c : cases) {
        Example e{"LoopOver([:value_source_value])", c.csv, "", rule_guide::kText, {}, Place::TableLogic, c.skipped};
        e.more = [arrow = std::string(c.arrow)](MappingBuilder& m, const std::string& obs, const std::string& t) {
            m.fieldMap(t, "codes", obs, "value_as_string", arrow);
            m.fieldMap(t, "sources", obs, "value_source_value");
        };
        e.moreTargetFields = {{"value_source_value", "VARCHAR", true, c.sources}};
        Rows rows{header};
        rows.insert(rows.end(), c.rows.begin(), c.rows.end());
        e.tables = {{"observation", rows}};
        examples.push_back(e);
    }
    rule_guide::expectExamples(examples);
}

// --- A named NumberOfResults ----------------------------------------------------------------------------

// Naming the count keeps the other fields in scope: a statement after it reads the arrow's own
// field, another source field or the count, on an arrow and in the field's own logic; a block of a
// fallback group counts the other field as the same statements do outside it.
TEST(TableLogicProgram, ANamedNumberOfResultsKeepsTheOtherFieldsReadable) {
    const char* const kCountOrZero =
        "{ NumberOfResults(:observation_source_value) => :n } (:n) || { SetValue(0) => :n } (:n)";
    using rule_guide::Example;
    using rule_guide::Place;
    auto splitCodes = [](MappingBuilder& m, const std::string& obs, const std::string& t) {
        m.fieldMap(t, "codes", obs, "observation_source_value", R"(Split(";"))");
    };
    const MappingBuilder::Field sourceValue{"observation_source_value", "VARCHAR"};
    const std::string header = "observation_id,observation_source_value,value_as_concept_id";
    struct Case {
        const char* logic;
        Place place;
        Rows rows;  // after the header
    } const cases[] = {
        {"NumberOfResults(:observation_source_value) => :n\n:k + :n", Place::Arrow,
         {R"(1,"[""a"", ""b"", ""c""]",13)", R"(2,"[""d""]",21)"}},
        {"NumberOfResults(:observation_source_value) => :n\n:k * 10 + :n", Place::Arrow,
         {R"(1,"[""a"", ""b"", ""c""]",103)", R"(2,"[""d""]",201)"}},
        {"NumberOfResults(:observation_source_value) => :n\n:n + :j", Place::Arrow,
         {R"(1,"[""a"", ""b"", ""c""]",8)", R"(2,"[""d""]",8)"}},
        {"NumberOfResults(:observation_source_value) => :n\nUse(:k)", Place::Arrow,
         {R"(1,"[""a"", ""b"", ""c""]",10)", R"(2,"[""d""]",20)"}},
        {"NumberOfResults(:observation_source_value) => :n\n:k + :n", Place::FieldLogic,
         {R"(1,"[""a"", ""b"", ""c""]",13)", R"(2,"[""d""]",21)"}},
        // In a block of a `||' group the count is what it is alone.
        {kCountOrZero, Place::Arrow, {R"(1,"[""a"", ""b"", ""c""]",3)", R"(2,"[""d""]",1)"}},
        {kCountOrZero, Place::FieldLogic, {R"(1,"[""a"", ""b"", ""c""]",3)", R"(2,"[""d""]",1)"}},
        {"{ NumberOfResults(:observation_source_value) => :n\n:k + :n => :r } (:r) || { SetValue(0) => :r } (:r)",
         Place::Arrow, {R"(1,"[""a"", ""b"", ""c""]",13)", R"(2,"[""d""]",21)"}},
    };
    std::vector<Example> examples;
    for (const Case& c : cases) {
        Example e{c.logic, "k:INT,j:INT,codes\n10,5,a;b;c\n20,7,d\n", "k", rule_guide::kInteger, {}, c.place};
        e.more = splitCodes;
        e.moreTargetFields = {sourceValue};
        Rows rows{header};
        rows.insert(rows.end(), c.rows.begin(), c.rows.end());
        e.tables = {{"observation", rows}};
        examples.push_back(e);
    }
    rule_guide::expectExamples(examples);
}

// --- index maps and sequences across runs ---------------------------------------------------------------

TEST_P(TableLogicProgramEachWorkerCount, StoredIndexAndSequenceCarryOverToTheNextRun) {
    // person stores an index map; visit_occurrence numbers its rows from a stored sequence and
    // waits for person. The second run loads only visit_occurrence: person comes from the index
    // (its new source file is not read) and the numbers go on where the first run stopped.
    MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"gender", "VARCHAR"}});
    m.source("visits.csv", {{"visit_id", "INT"}, {"patient_id", "INT"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"gender_concept_id", "INTEGER", false}},
          "StoreIndexMap([:person_id], [:gender_concept_id])");
    m.cdm("visit_occurrence",
          {{"visit_occurrence_id", "INTEGER", false, R"(AutoGenId("visit_seq"))"}, {"person_id", "INTEGER", false}},
          "DependOn(@person)\nStoreSequence(\"visit_seq\")");
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "gender", "person", "gender_concept_id", R"(Selector(:gender, "=", "F", 8532, 8507))");
    m.tableMap("visits.csv", "visit_occurrence");
    m.fieldMap("visits.csv", "patient_id", "visit_occurrence", "person_id");
    const Rows personRows = {"gender_concept_id,person_id", "8507,2", "8507,4", "8532,1", "8532,3"};
    const Rows indexFiles = {"globalSeq/visit_seq", "person/data", "person/keys/person_id", "person/trees/person_id"};

    const int workers = GetParam();
    // All visits are of one patient: which visit gets which number depends on the workers.
    Fixture fixture(m, {{"patients.csv", "patient_id,gender\n1,F\n2,M\n3,F\n4,M\n"},
                        {"visits.csv", "visit_id,patient_id\n10,1\n11,1\n12,1\n13,1\n"}});
    const RunOutcome first = fixture.go(workers);
    EXPECT_EQ(first.exitCode, 0) << first.why;
    EXPECT_TRUE(first.named("table_error").empty()) << first.why;
    EXPECT_EQ(first.loadedCounts(), (std::map<std::string, int64_t>{{"person", 4}, {"visit_occurrence", 4}}))
        << first.why;
    const auto stored = first.named("index_stored");
    ASSERT_EQ(stored.size(), 1u) << first.why;
    EXPECT_EQ(stored[0].at("table").as_string(), "person");
    EXPECT_EQ(stored[0].at("entries").as_int64(), 4);
    const auto sequences = first.named("sequence_stored");
    ASSERT_EQ(sequences.size(), 1u) << first.why;
    EXPECT_EQ(sequences[0].at("name").as_string(), "visit_seq");
    EXPECT_EQ(sequences[0].at("next_id").as_int64(), 4);
    EXPECT_EQ(fixture.rows("person"), personRows) << first.why;
    EXPECT_EQ(fixture.rows("visit_occurrence"), (Rows{"person_id,visit_occurrence_id", "1,0", "1,1", "1,2", "1,3"}))
        << first.why;
    // Files are replaced through temporaries, none of which is left behind.
    EXPECT_EQ(fixture.indexFiles(), indexFiles);
    EXPECT_EQ(readFile(fixture.run / "idx/globalSeq/visit_seq"), "4");
    const std::string indexData = readFile(fixture.run / "idx/person/data");

    // A changed patients file would give person other rows if it were read again.
    fixture.setSources(
        {{"patients.csv", "patient_id,gender\n7,F\n"}, {"visits.csv", "visit_id,patient_id\n20,2\n21,2\n"}});
    const RunOutcome second = fixture.go(workers, "limit tables { table: visit_occurrence }");
    EXPECT_EQ(second.exitCode, 0) << second.why;
    EXPECT_TRUE(second.named("table_error").empty()) << second.why;
    EXPECT_EQ(second.loadedCounts(), (std::map<std::string, int64_t>{{"visit_occurrence", 2}})) << second.why;
    EXPECT_TRUE(second.named("index_stored").empty()) << second.why;
    const auto continued = second.named("sequence_stored");
    ASSERT_EQ(continued.size(), 1u) << second.why;
    EXPECT_EQ(continued[0].at("next_id").as_int64(), 6);
    EXPECT_NE(fixture.log("person").find("Loaded index data - found 4 rows"), std::string::npos)
        << fixture.log("person");
    EXPECT_EQ(fixture.rows("person"), personRows) << second.why;
    EXPECT_EQ(fixture.rows("visit_occurrence"),
              (Rows{"person_id,visit_occurrence_id", "1,0", "1,1", "1,2", "1,3", "2,4", "2,5"}))
        << second.why;
    EXPECT_EQ(fixture.indexFiles(), indexFiles);
    EXPECT_EQ(readFile(fixture.run / "idx/globalSeq/visit_seq"), "6");
    EXPECT_EQ(readFile(fixture.run / "idx/person/data"), indexData);
}

}  // namespace
