// Forms of arrow and field logic a new user writes first, run in process with one and four worker
// threads in new mode, each form a CDM table of its own: Spawn on an arrow writes a row per element
// as it does in field logic, every element goes through the statements after Spawn and the field's
// own logic, the field's logic starts from the arrow's result, a named pipeline result is read
// later, a nested If that sets constants sits beside a branch that reads another field, and Break
// ends the logic with the values so far.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/inprocess/table_expect.h"
#include "support/mapping_builder.h"
#include "support/target_files.h"

namespace {

using morvane_test::expectTables;
using morvane_test::MappingBuilder;
using morvane_test::TableCase;
using morvane_test::TableExpectation;
using morvane_test::TableOutcome;
using Rows = std::vector<std::string>;

// Row 1 has three codes with blanks around them, row 2 one code; SEX, N, Y and A drive the Ifs.
constexpr const char* kItems =
    "id,CODES,SEX,N,Y,A\n"
    "1, a ;b; c,F,3,10,5\n"
    "2,d,F,1,20,1\n"
    "3,e,M,7,30,2\n";

struct Arrow {
    std::string sourceField;
    std::string logic;
};

struct Form {
    const char* what;
    MappingBuilder::Field target;  // the CDM field under test, with its own logic
    std::vector<Arrow> arrows;     // into the target
    Rows expected;                 // drug_exposure.csv: header, then the rows sorted
    int64_t skipped = 0;           // rows counted as skipped by rules
    std::map<std::string, std::string> files = {};  // the CDM target's folder: file name -> content
};

// The form as a CDM table of its own over items.csv.
TableCase itemTable(const Form& form) {
    TableCase c;
    c.table = "drug_exposure";
    c.fields = {{"drug_exposure_id", "INTEGER", false}, form.target};
    c.source = "items.csv";
    c.sourceFields = {{"id", "INT"}, {"CODES", "VARCHAR"}, {"SEX", "VARCHAR"}, {"N", "INT"}, {"Y", "INT"}, {"A", "INT"}};
    c.csv = kItems;
    c.arrows = {{"id", "drug_exposure_id"}};
    for (const Arrow& arrow : form.arrows) c.arrows.push_back({arrow.sourceField, form.target.name, arrow.logic});
    return c;
}

// Runs every form in process with one and four workers in new mode: no failure and no table error,
// exactly the expected rows written and counted, and the skipped rows counted. The forms share the
// files of the target's folder.
void expectForms(const std::vector<Form>& forms) {
    std::vector<TableExpectation> cases;
    for (const Form& form : forms) {
        EXPECT_EQ(form.files, forms.front().files) << form.what;
        cases.push_back({form.what, itemTable(form), form.expected, form.skipped});
    }
    expectTables(cases, {.targetFiles = forms.empty() ? std::map<std::string, std::string>{} : forms.front().files});
}

// Arrows from `sourceField` with each logic into `target` are refused when the rules are built, with
// one and four workers, and the reason holds the message given with the logic.
void expectRefused(const MappingBuilder::Field& target, const std::string& sourceField,
                   const std::vector<std::pair<std::string, std::string>>& logicAndMessage) {
    std::vector<TableCase> cases;
    for (const auto& [logic, message] : logicAndMessage)
        cases.push_back(itemTable({"refused", target, {{sourceField, logic}}, {}}));
    const std::vector<int> counts = morvane_test::workerCounts();
    const std::vector<std::vector<TableOutcome>> runs = morvane_test::runTablesWithEach(cases, {}, counts);
    for (std::size_t run = 0; run < counts.size(); ++run) {
        SCOPED_TRACE("worker threads: " + std::to_string(counts[run]));
        const std::vector<TableOutcome>& outcomes = runs[run];
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(logicAndMessage[i].first);
            EXPECT_TRUE(outcomes[i].refused) << outcomes[i].show();
            EXPECT_NE(outcomes[i].why.find(logicAndMessage[i].second), std::string::npos) << outcomes[i].show();
        }
    }
}

const MappingBuilder::Field kSourceValue{"drug_source_value", "VARCHAR"};
const MappingBuilder::Field kQuantity{"quantity", "INTEGER"};
const std::string kSourceHeader = "drug_exposure_id,drug_source_value";
const std::string kQuantityHeader = "drug_exposure_id,quantity";

// Every element of the array becomes a row: the first stays in the row itself, each further one
// is a copy of it, on an arrow as in a CDM field's logic.
TEST(ArrowFormsProgram, SpawnWritesARowPerElementOnAnArrowAsInFieldLogic) {
    // The source cell " a ;b; c" reads as "a ;b; c".
    const Rows everyCode = {kSourceHeader, "1,\" c\"", "1,\"a \"", "1,\"b\"", "2,\"d\"", "3,\"e\""};
    const Rows everyCodeTrimmed = {kSourceHeader, "1,\"a\"", "1,\"b\"", "1,\"c\"", "2,\"d\"", "3,\"e\""};
    const std::string splitThenSpawn = ":CODES => Split(\";\") => :arr\nSpawn(:arr)";
    expectForms({
        {"on an arrow", kSourceValue, {{"CODES", splitThenSpawn}}, everyCode},
        {"in the field's logic", {"drug_source_value", "VARCHAR", true, splitThenSpawn}, {{"CODES", ""}}, everyCode},
        {"on an arrow, the field's logic runs on every element",
         {"drug_source_value", "VARCHAR", true, "Map([[\"b\", \"B\"], [\"d\", \"D\"]])"},
         {{"CODES", splitThenSpawn}},
         {kSourceHeader, "1,\" c\"", "1,\"B\"", "1,\"a \"", "2,\"D\"", "3,\"e\""}},
        {"on an arrow, over a trimmed pipeline result",
         kSourceValue,
         {{"CODES", ":CODES => Split(\";\") | Trim() => :clean\nSpawn(:clean)"}},
         everyCodeTrimmed},
        {"in the field's logic, over a trimmed pipeline result",
         {"drug_source_value", "VARCHAR", true, ":CODES => Split(\";\") | Trim() => :clean\nSpawn(:clean)"},
         {{"CODES", ""}},
         everyCodeTrimmed},
    });
}

// Every element Spawn makes goes through the statements after it, as the first one does, on an
// arrow, in a branch and in a CDM field's logic.
TEST(ArrowFormsProgram, EveryElementGoesThroughTheStatementsAfterSpawn) {
    const std::string spawn = ":CODES => Split(\";\") => :arr\nSpawn(:arr)";
    const std::string named = ":CODES => Split(\";\") => :arr\nSpawn(:arr) => :e\n";
    const Rows mapped = {kSourceHeader, "1,\"B\"", "1,\"z\"", "1,\"z\"", "2,\"D\"", "3,\"z\""};
    const Rows trimmed = {kSourceHeader, "1,\"a\"", "1,\"b\"", "1,\"c\"", "2,\"d\"", "3,\"e\""};
    const Rows constant = {kSourceHeader, "1,\"k\"", "1,\"k\"", "1,\"k\"", "2,\"k\"", "3,\"k\""};
    const Rows selected = {kSourceHeader, "1,\"B\"", "1,\"x\"", "1,\"x\"", "2,\"x\"", "3,\"x\""};
    const Rows used = {kSourceHeader, "1,\" c\"", "1,\"a \"", "1,\"b\"", "2,\"d\"", "3,\"e\""};
    const std::string map = "\nMap([[\"b\", \"B\"], [\"d\", \"D\"]], \"z\")";
    const std::string selector = "Selector(:e, \"=\", \"b\", \"B\", \"x\")";
    const std::string branch =
        "If (:SEX = \"F\") { :CODES => Split(\";\") => :arr\nSpawn(:arr) } Else { SetValue(\"none\") }";
    expectForms({
        {"Map", kSourceValue, {{"CODES", spawn + map}}, mapped},
        {"Trim", kSourceValue, {{"CODES", spawn + "\nTrim()"}}, trimmed},
        {"Use of the named element", kSourceValue, {{"CODES", named + "Use(:e)"}}, used},
        {"SetValue", kSourceValue, {{"CODES", spawn + "\nSetValue(\"k\")"}}, constant},
        {"Selector over the named element", kSourceValue, {{"CODES", named + selector}}, selected},
        {"in the field's logic, Map", {"drug_source_value", "VARCHAR", true, spawn + map}, {{"CODES", ""}}, mapped},
        {"in the field's logic, SetValue",
         {"drug_source_value", "VARCHAR", true, spawn + "\nSetValue(\"k\")"},
         {{"CODES", ""}},
         constant},
        {"in a branch", kSourceValue, {{"CODES", branch}},
         {kSourceHeader, "1,\" c\"", "1,\"a \"", "1,\"b\"", "2,\"d\"", "3,\"none\""}},
        {"in a branch, then a statement after the If",
         kSourceValue,
         {{"CODES", branch + "\nTrim()"}},
         {kSourceHeader, "1,\"a\"", "1,\"b\"", "1,\"c\"", "2,\"d\"", "3,\"none\""}},
        {"in a Switch case", kSourceValue,
         {{"CODES", "Switch (:SEX) { Case \"F\": " + spawn + " Default: SetValue(\"none\") }"}},
         {kSourceHeader, "1,\" c\"", "1,\"a \"", "1,\"b\"", "2,\"d\"", "3,\"none\""}},
        {"an If over the named element", kSourceValue,
         {{"CODES", named + "If (:e = \"b\") { SetValue(\"B\") } Else { Use(:e) }"}},
         {kSourceHeader, "1,\" c\"", "1,\"B\"", "1,\"a \"", "2,\"d\"", "3,\"e\""}},
        {"Break after Spawn", kSourceValue, {{"CODES", spawn + "\nBreak()\nSetValue(\"k\")"}}, used},
        // An If without Else after Spawn: where it runs no branch, each element keeps its own value.
        {"an If without Else after Spawn", kSourceValue,
         {{"CODES", spawn + "\nIf (:SEX = \"F\") { SetValue(\"f\") }"}},
         {kSourceHeader, "1,\"f\"", "1,\"f\"", "1,\"f\"", "2,\"f\"", "3,\"e\""}},
        {"an If without Else after Spawn, elements kept", kSourceValue,
         {{"CODES", spawn + "\nIf (:SEX = \"M\") { SetValue(\"m\") }"}},
         {kSourceHeader, "1,\" c\"", "1,\"a \"", "1,\"b\"", "2,\"d\"", "3,\"m\""}},
        {"an If without Else after Spawn in the field's logic",
         {"drug_source_value", "VARCHAR", true, spawn + "\nIf (:SEX = \"M\") { SetValue(\"m\") }"},
         {{"CODES", ""}, {"SEX", ""}},
         {kSourceHeader, "1,\" c\"", "1,\"a \"", "1,\"b\"", "2,\"d\"", "3,\"m\""}},
        // A rule that rejects an element ends that element's row only.
        {"AssertNot rejecting a later element", kSourceValue, {{"CODES", spawn + "\nAssertNot([\"b\"])"}},
         {kSourceHeader, "1,\" c\"", "1,\"a \"", "2,\"d\"", "3,\"e\""}, 1},
        {"AssertNot rejecting the first element", kSourceValue, {{"CODES", spawn + "\nAssertNot([\"a \"])"}},
         {kSourceHeader, "1,\" c\"", "1,\"b\"", "2,\"d\"", "3,\"e\""}, 1},
        {"AssertNot rejecting the only element of a row", kSourceValue, {{"CODES", spawn + "\nAssertNot([\"d\"])"}},
         {kSourceHeader, "1,\" c\"", "1,\"a \"", "1,\"b\"", "3,\"e\""}, 1},
        {"AssertNot rejecting every element of a row", kSourceValue,
         {{"CODES", spawn + "\nAssertNot([\"a \", \"b\", \" c\"])"}}, {kSourceHeader, "2,\"d\"", "3,\"e\""}, 3},
        {"in the field's logic, AssertNot rejecting the first element",
         {"drug_source_value", "VARCHAR", true, spawn + "\nAssertNot([\"a \"])"},
         {{"CODES", ""}},
         {kSourceHeader, "1,\" c\"", "1,\"b\"", "2,\"d\"", "3,\"e\""}, 1},
        {"in the field's logic, AssertNot rejecting a later element",
         {"drug_source_value", "VARCHAR", true, spawn + "\nAssertNot([\"b\"])"},
         {{"CODES", ""}},
         {kSourceHeader, "1,\" c\"", "1,\"a \"", "2,\"d\"", "3,\"e\""}, 1},
        {"on an arrow rejecting the first element, the field's logic runs on the others",
         {"drug_source_value", "VARCHAR", true, "Trim()"},
         {{"CODES", spawn + "\nAssertNot([\"a \"])"}},
         {kSourceHeader, "1,\"b\"", "1,\"c\"", "2,\"d\"", "3,\"e\""}, 1},
        {"on an arrow, the field's logic rejecting the first element",
         {"drug_source_value", "VARCHAR", true, "AssertNot([\"a \"])"},
         {{"CODES", spawn}},
         {kSourceHeader, "1,\" c\"", "1,\"b\"", "2,\"d\"", "3,\"e\""}, 1},
        {"on an arrow, the field's logic rejecting a later element",
         {"drug_source_value", "VARCHAR", true, "AssertNot([\"b\"])"},
         {{"CODES", spawn}},
         {kSourceHeader, "1,\" c\"", "1,\"a \"", "2,\"d\"", "3,\"e\""}, 1},
        {"in a branch of the field's logic",
         {"drug_source_value", "VARCHAR", true, branch},
         {{"CODES", ""}, {"SEX", ""}},
         {kSourceHeader, "1,\" c\"", "1,\"a \"", "1,\"b\"", "2,\"d\"", "3,\"none\""}},
    });
}

// A spawned element has its array's element type (Split gives text): the field's own typed logic
// runs on every element.
TEST(ArrowFormsProgram, TypedFieldLogicRunsOnEverySpawnedElement) {
    const std::string spawn = ":CODES => Split(\";\") => :arr\nSpawn(:arr)";
    auto withLogic = [&](const char* what, const std::string& logic, Rows expected) {
        return Form{what, {"drug_source_value", "VARCHAR", true, logic}, {{"CODES", spawn}}, std::move(expected)};
    };
    expectForms({
        withLogic("Trim", "Trim()", {kSourceHeader, "1,\"a\"", "1,\"b\"", "1,\"c\"", "2,\"d\"", "3,\"e\""}),
        withLogic("PrePad", "PrePad(3, \"_\")",
                  {kSourceHeader, "1,\"_ c\"", "1,\"__b\"", "1,\"_a \"", "2,\"__d\"", "3,\"__e\""}),
        withLogic("Regex", "Regex(/[a-c]/)", {kSourceHeader, "1,\"a\"", "1,\"b\"", "1,\"c\"", "2,\"\"", "3,\"\""}),
        withLogic("AsString", "AsString()",
                  {kSourceHeader, "1,\" c\"", "1,\"a \"", "1,\"b\"", "2,\"d\"", "3,\"e\""}),
    });
}

// What an arrow hands to its field's own logic is its result, for the first element and every
// spawned one alike: a named pipeline result, and the last of several named statements.
TEST(ArrowFormsProgram, FieldLogicRunsOnTheArrowsResult) {
    const std::string clean = ":CODES => Split(\";\") | Trim() => :clean\n";
    const std::string kept = clean + ":clean => Remove(\"a\") => :kept\n";
    // The same without a pipeline: Split keeps the blanks around the codes.
    const std::string keptUntrimmed = ":CODES => Split(\";\") => :arr\n:arr => Remove(\"a \") => :kept\n";
    const std::string map = "Map([[\"b\", \"B\"], [\"d\", \"D\"]]";
    auto intoMap = [&](const char* what, const std::string& arrow, const std::string& mapEnd, Rows expected) {
        return Form{what, {"drug_source_value", "VARCHAR", true, map + mapEnd}, {{"CODES", arrow}}, std::move(expected)};
    };
    expectForms({
        intoMap("Spawn of a named pipeline result", clean + "Spawn(:clean)", ")",
                {kSourceHeader, "1,\"B\"", "1,\"a\"", "1,\"c\"", "2,\"D\"", "3,\"e\""}),
        intoMap("Spawn of a named pipeline result, Map with a default", clean + "Spawn(:clean)", ", \"other\")",
                {kSourceHeader, "1,\"B\"", "1,\"other\"", "1,\"other\"", "2,\"D\"", "3,\"other\""}),
        intoMap("several named statements, then At", kept + ":kept => At(0)", ")",
                {kSourceHeader, "1,\"B\"", "2,\"D\"", "3,\"e\""}),
        intoMap("several named statements, then At, Map with a default", kept + ":kept => At(0)", ", \"other\")",
                {kSourceHeader, "1,\"B\"", "2,\"D\"", "3,\"other\""}),
        intoMap("several named statements without a pipeline, then At", keptUntrimmed + ":kept => At(0)", ")",
                {kSourceHeader, "1,\"B\"", "2,\"D\"", "3,\"e\""}),
        intoMap("several named statements without a pipeline, then Spawn", keptUntrimmed + "Spawn(:kept)",
                ", \"other\")", {kSourceHeader, "1,\"B\"", "1,\"other\"", "2,\"D\"", "3,\"other\""}),
        intoMap("several named statements, then Spawn", kept + "Spawn(:kept)", ")",
                {kSourceHeader, "1,\"B\"", "1,\"c\"", "2,\"D\"", "3,\"e\""}),
        intoMap("several named statements, then Spawn, Map with a default", kept + "Spawn(:kept)", ", \"other\")",
                {kSourceHeader, "1,\"B\"", "1,\"other\"", "2,\"D\"", "3,\"other\""}),
    });
}

// A rule of the field's logic that reads every value reads one per arrow, that arrow's result: not
// the variables the arrow computed it from, nor an If's condition. The variables stay readable by
// name. A is 5, 1 and 2; Y is 10, 20 and 30.
TEST(ArrowFormsProgram, AnAggregateOfTheFieldsLogicReadsOneResultPerArrow) {
    const std::string twiceThenOne = ":A * 2 => :x\n:x + 1";
    const std::string ifElse = "If (:A > 1) { :A * 2 } Else { SetValue(0) }";
    const char* const fallback = "{ :A => Map([[5, 50]]) => :v } (:v) || { SetValue(100) => :v } (:v)";
    auto intoQuantity = [&](const char* what, const char* logic, std::vector<Arrow> arrows, Rows expected) {
        expected.insert(expected.begin(), kQuantityHeader);
        return Form{what, {"quantity", "INTEGER", true, logic}, std::move(arrows), std::move(expected)};
    };
    const Rows eleven = {"1,11", "2,3", "3,5"};
    const Rows doubled = {"1,10", "2,0", "3,4"};
    const Rows one = {"1,1", "2,1", "3,1"};
    expectForms({
        intoQuantity("Sum", "Sum()", {{"A", twiceThenOne}}, eleven),
        intoQuantity("Count", "Count()", {{"A", twiceThenOne}}, one),
        intoQuantity("Min", "Min()", {{"A", twiceThenOne}}, eleven),
        intoQuantity("Max", "Max()", {{"A", twiceThenOne}}, eleven),
        intoQuantity("Multiply", "Multiply(10)", {{"A", twiceThenOne}}, {"1,110", "2,30", "3,50"}),
        intoQuantity("Sum over a result in a named variable", "Sum()", {{"A", twiceThenOne + " => :y"}}, eleven),
        intoQuantity("Sum after an If/Else", "Sum()", {{"A", ifElse}}, doubled),
        intoQuantity("Count after an If/Else", "Count()", {{"A", ifElse}}, one),
        intoQuantity("Max after an If/Else", "Max()", {{"A", ifElse}}, doubled),
        intoQuantity("Multiply after an If/Else", "Multiply(10)", {{"A", ifElse}}, {"1,100", "2,0", "3,40"}),
        intoQuantity("Sum over two arrows", "Sum()", {{"A", twiceThenOne}, {"Y", ":Y * 10"}},
                     {"1,111", "2,203", "3,305"}),
        intoQuantity("Count over two arrows", "Count()", {{"A", twiceThenOne}, {"Y", ":Y * 10"}},
                     {"1,2", "2,2", "3,2"}),
        intoQuantity("a named Sum, then an arrow's variable", "Sum() => :s\n:s + :x",
                     {{"A", twiceThenOne + " => :y"}}, {"1,21", "2,5", "3,9"}),
        // An arrow that is a fallback group gives its group's result, beside the other arrow.
        intoQuantity("Sum beside a fallback group", "Sum()", {{"A", fallback}, {"Y", ""}}, {"1,60", "2,120", "3,130"}),
        intoQuantity("Min beside a fallback group", "Min()", {{"A", fallback}, {"Y", ""}}, {"1,10", "2,20", "3,30"}),
        intoQuantity("Max beside a fallback group", "Max()", {{"A", fallback}, {"Y", ""}}, {"1,50", "2,100", "3,100"}),
        intoQuantity("Count beside a fallback group", "Count()", {{"A", fallback}, {"Y", ""}}, {"1,2", "2,2", "3,2"}),
        // Two arrows whose variables share a name, and an arrow reading the other arrow's column:
        // each arrow's result is its own.
        intoQuantity("Sum over two arrows naming the same variable", "Sum()",
                     {{"A", ":A * 2 => :x"}, {"N", ":N + 1 => :x"}}, {"1,14", "2,4", "3,12"}),
        intoQuantity("Sum beside an arrow that reads the other's column", "Sum()",
                     {{"A", ":A * 5 + :N => :x"}, {"N", ""}}, {"1,31", "2,7", "3,24"}),
        // A named Max is a number later statements compute with.
        intoQuantity("a named Max, then arithmetic", "Max() => :s\n:s + 10", {{"A", ""}}, {"1,15", "2,11", "3,12"}),
        // An arrow whose variable holds nothing on a row (its branch did not run) still hands on
        // its result in its place, beside the other arrow's.
        intoQuantity("Min beside an arrow whose variable holds nothing", "Min()",
                     {{"A", "If (:N = 0) { Use(:N) => :v }"}, {"N", ""}}, {"1,3", "2,1", "3,2"}),
        // The arrow's result is the last value its logic gave, never the condition of an If.
        intoQuantity("Sum beside an arrow that ends in an If and a named copy", "Sum()",
                     {{"A", "Map([[-1, 7], [0, 8]]) || SetValue(1)"}, {"Y", "If (:Y <= 2) { }\n:Y => :v"}},
                     {"1,11", "2,21", "3,31"}),
        intoQuantity("Sum over an arrow that ends in an If that runs no branch", "Sum()",
                     {{"A", "{ } (:v)\nIf (:A < 0) { Use(:v) => :v }"}}, {"1,5", "2,1", "3,2"}),
        // An arrow whose last statement copies another column after an If: the copy is its result,
        // beside the copy the If's value was left in.
        intoQuantity("Sum over an arrow from a text column that ends in Use of a number", "Sum()",
                     {{"SEX", "If (:A < 0) { }\nUse(:A)"}}, {"1,5", "2,1", "3,2"}),
        // The arrow's result and variables are read by name, after a condition and where the
        // arrow has statements after the one that named them.
        intoQuantity("the arrow's result read by name after a condition", "If (:w = 10) { }\nIf (:w = 20) { SetValue(1) }",
                     {{"A", ":Y => :w"}}, {"1,10", "2,1", "3,30"}),
        intoQuantity("a variable of an arrow with a statement after it", ":x * 2", {{"Y", ":Y + 1 => :x\n:A + 1"}},
                     {"1,22", "2,42", "3,62"}),
        // A Switch that runs no case leaves the value it had, not its condition's.
        intoQuantity("a Switch that runs no case after a named Count",
                     "Count() => :s\n:s => :t\nSwitch (:s) { Case -1: :t => AssertNot([5]) => :t }", {{"A", ""}},
                     {"1,1", "2,1", "3,1"}),
        // A variable of the arrow that holds nothing on a row skips it where the logic compares it.
        {"an arrow's variable that holds nothing, compared in the field's logic",
         {"quantity", "INTEGER", true, "Count() => :s\nIf ((:v = 5) && (:s > 0)) { SetValue(7) }"},
         {{"Y", "Switch (:SEX) { Case \"F\": :A => :v }"}},
         {kQuantityHeader, "1,7", "2,1"},
         1},
    });
}

// Each row a Spawn makes of an arrow's array, with statements after the Spawn, reaches an
// aggregate of the field's logic as that element's value, beside the other arrows' results.
TEST(ArrowFormsProgram, AnAggregateReadsEachSpawnedElementBesideTheOtherArrows) {
    const char* const spawn = ":codes => Split(\";\") => :arr\nSpawn(:arr) => :e\n:e => AsInt() => :n";
    struct Case {
        const char* logic;
        bool withB;
        Rows expected;
        const char* after = "";  // statements after the Spawn's
        int64_t skipped = 0;
    };
    const Case cases[] = {
        {"Sum()", true, {"1,11", "1,12", "1,13", "2,24"}},
        {"Max()", true, {"1,10", "1,10", "1,10", "2,20"}},
        {"Add(1000)", true, {"1,1011", "1,1012", "1,1013", "2,1024"}},
        {"Sum()", false, {"1,1", "1,2", "1,3", "2,4"}},
        // A first element the arrow rejects is that element's row only, whatever b gave.
        {"Sum()", true, {"1,12", "1,13", "2,24"}, "\n:n => AssertNot([1])", 1},
    };
    std::vector<TableExpectation> tables;
    for (const Case& c : cases) {
        TableExpectation t{std::string(c.logic) + (c.withB ? " beside b" : " alone") + c.after, {}, c.expected, c.skipped};
        t.rows.insert(t.rows.begin(), kQuantityHeader);
        t.table.table = "drug_exposure";
        t.table.fields = {{"drug_exposure_id", "INTEGER", false}, {"quantity", "INTEGER", true, c.logic}};
        t.table.source = "items.csv";
        t.table.sourceFields = {{"id", "INT"}, {"codes", "VARCHAR"}, {"b", "INT"}};
        t.table.csv = "id,codes,b\n1,1;2;3,10\n2,4,20\n";
        t.table.arrows = {{"id", "drug_exposure_id"}, {"codes", "quantity", std::string(spawn) + c.after}};
        if (c.withB) t.table.arrows.push_back({"b", "quantity"});
        tables.push_back(std::move(t));
    }
    expectTables(tables);
}

// A variable stays readable after the statements that read it: a named copy, an unnamed operator,
// a block's declared name; a named output that is also the input gives NULL where its rule gives
// no result; a conditional chain works on the value before it.
TEST(ArrowFormsProgram, VariablesStayReadableAfterTheStatementsThatReadThem) {
    auto onA = [](const char* what, const char* logic, Rows expected) {
        expected.insert(expected.begin(), kQuantityHeader);
        return Form{what, kQuantity, {{"A", logic}}, std::move(expected)};
    };
    expectForms({
        onA("a named copy, then another field", ":A => :w\n:N => :v", {"1,3", "2,1", "3,7"}),
        onA("Use with a named result, then a field", "Use(:A) => :x\n:x + :N", {"1,8", "2,2", "3,9"}),
        onA("an unnamed operator, then the field it read", ":A * 3\n:A * :N", {"1,15", "2,1", "3,14"}),
        onA("a variable read by an operator, read again", "SetValue(3) => :k\n:k + :N\n:k * 2",
            {"1,6", "2,6", "3,6"}),
        onA("a block's declared name", "{ Use(:N) } (:x)\nUse(:x)", {"1,3", "2,1", "3,7"}),
        onA("Map into the variable it reads", "Map([[5, 50]]) => :v\n:v => Map([[5, 50]]) => :v",
            {"1,null", "2,null", "3,null"}),
        onA("a conditional chain after a named statement", ":A * 2 => :d\nMap([[10, 50]]) || SetValue(0)",
            {"1,50", "2,0", "3,0"}),
        onA("two constants in a branch", "If (:A > 1) { SetValue(-1)\nSetValue(10) }", {"1,10", "2,1", "3,10"}),
        // The result of a conditional chain goes to its named output; a named output whose rule
        // finds nothing is NULL, whatever it held before.
        onA("a conditional chain into a named output", ":A => Map([[5, 50]]) || SetValue(0) => :u\n:u + 1",
            {"1,51", "2,1", "3,1"}),
        onA("a named output that held a value, where its rule finds nothing",
            "Use(:N) => :w\n:N => Map([[7, 70]]) => :w", {"1,null", "2,null", "3,70"}),
    });
    // A rule without input on a line of its own still ends the other fields' scope.
    expectRefused(kQuantity, "A", {{"SetValue(0)\n:N => :x", "named input out of scope: `:N'"}});
}

// Code d of ICD10 maps to four concepts, code e to one.
const std::map<std::string, std::string> kVocabulary = {
    {"CONCEPT.csv", morvane_test::kSmallVocabularyConcepts},
    {"CONCEPT_RELATIONSHIP.csv", morvane_test::kSmallVocabularyRelationships}};

// Spawn in a field's logic over the named results of a rule with a result size: every result is a
// row of its own, in a text column as in an integer one, never the array's text. Row 1's codes are
// not in the vocabulary: it is skipped.
TEST(ArrowFormsProgram, SpawnOverTheNamedResultsOfARuleWritesARowPerResult) {
    const std::string logic = "VocabMap(\"ICD10\")[] => :c\nSpawn(:c)";
    expectForms({
        {"into a text column",
         {"drug_source_value", "VARCHAR", true, logic},
         {{"CODES", ""}},
         {kSourceHeader, "2,5001", "2,5002", "2,5003", "2,5004", "3,5005"},
         1,
         kVocabulary},
        {"into an integer column",
         {"quantity", "INTEGER", true, logic},
         {{"CODES", ""}},
         {kQuantityHeader, "2,5001", "2,5002", "2,5003", "2,5004", "3,5005"},
         1,
         kVocabulary},
    });
}

// Where the elements after the first could have no row of their own, Spawn is refused when the
// rules are built, and the message says why.
TEST(ArrowFormsProgram, SpawnWhereItsElementsCouldHaveNoRowIsRefused) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"{ :CODES => Split(\";\") => :arr\nSpawn(:arr) => :v } (:v) ++ { SetValue(\"x\") => :v } (:v)",
         "`Spawn' cannot stand in a block of a `++' group"},
        {":CODES => Split(\";\") | Spawn(:CODES) => :clean", "`Spawn' cannot be a `|' stage"},
    };
    expectRefused(kSourceValue, "CODES", refused);
}

// A result named after a `|` pipeline is a variable like any other: a later statement reads it.
TEST(ArrowFormsProgram, ANamedPipelineResultIsReadLater) {
    const Rows second = {kSourceHeader, "1,\"b\"", "2,null", "3,null"};
    const Rows first = {kSourceHeader, "1,\"a\"", "2,\"d\"", "3,\"e\""};
    const std::string clean = ":CODES => Split(\";\") | Trim() => :clean\n";
    const Rows whole = {kSourceHeader, "1,\"[\"\"a\"\", \"\"b\"\", \"\"c\"\"]\"", "2,\"[\"\"d\"\"]\"",
                        "3,\"[\"\"e\"\"]\""};
    expectForms({
        {"At over the named result", kSourceValue, {{"CODES", clean + ":clean => At(1)"}}, second},
        {"Use of the named result", kSourceValue, {{"CODES", clean + "Use(:clean) => At(0)"}}, first},
        {"in the field's logic", {"drug_source_value", "VARCHAR", true, clean + ":clean => At(0)"}, {{"CODES", ""}},
         first},
        // The pipeline alone: a text column receives the array's text.
        {"alone on an arrow", kSourceValue, {{"CODES", ":CODES => Split(\";\") | Trim() => :clean"}}, whole},
        {"alone in the field's logic",
         {"drug_source_value", "VARCHAR", true, ":CODES => Split(\";\") | Trim() => :clean"},
         {{"CODES", ""}},
         whole},
    });
}

// Constants set in a nested If do not hide the fields a sibling branch, or a later statement, reads.
TEST(ArrowFormsProgram, ANestedIfOfConstantsLeavesOtherFieldsInScope) {
    const std::string nested = "If (:SEX = \"F\") { If (:N > 2) { SetValue(1) } Else { SetValue(2) } }";
    expectForms({
        {"a sibling Else reads a field",
         kQuantity,
         {{"SEX", nested + " Else { :Y + 0 }"}},
         {kQuantityHeader, "1,1", "2,2", "3,30"}},
        {"a later statement reads a field",
         kQuantity,
         {{"SEX", nested + " Else { SetValue(3) }\n:Y + 0"}},
         {kQuantityHeader, "1,10", "2,20", "3,30"}},
        {"in the field's logic",
         {"quantity", "INTEGER", true, nested + " Else { :Y + 0 }"},
         {{"SEX", ""}, {"N", ""}, {"Y", ""}},
         {kQuantityHeader, "1,1", "2,2", "3,30"}},
        {"a Switch followed by a statement reading a field",
         kQuantity,
         {{"SEX", "Switch (:SEX) { Case \"F\": SetValue(1) Default: SetValue(2) }\n:Y + 0"}},
         {kQuantityHeader, "1,10", "2,20", "3,30"}},
        // What to write instead of a rule without input on a line of its own.
        {"a constant with a name, then a field", kQuantity, {{"SEX", "SetValue(5) => :v\n:Y + :v"}},
         {kQuantityHeader, "1,15", "2,25", "3,35"}},
        {"Use with its input named, then a field", kQuantity, {{"SEX", ":N => Use(:N) => :v\n:Y + :v"}},
         {kQuantityHeader, "1,13", "2,21", "3,37"}},
        // In a branch, a rule without input ends the fields' scope for that branch only.
        {"a rule without input in a branch, then a field after the If", kQuantity,
         {{"A", "If (:A > 1) { Use(:N)\nSetValue(1) }\n:Y + 0"}}, {kQuantityHeader, "1,10", "2,20", "3,30"}},
    });
}

// A rule without input on a line of its own ends the other fields' scope: a later statement that
// names one is refused when the rules are built, and the message says why.
TEST(ArrowFormsProgram, ARuleWithoutInputAloneEndsTheScopeOfTheOtherFields) {
    struct Case {
        const char* logic;
        const char* field;
    };
    const Case cases[] = {
        {"SetValue(5)\n:Y + 0", "Y"},
        {"Use(:N)\n:Y + 0", "Y"},
        // Whatever reads the field: a condition, an operand of `++', a parameter.
        {"Use(:N)\nIf (:SEX = \"M\") { }", "SEX"},
        {"Use(:A) => :w\nUse(:w)\n:SEX ++ \"-\"", "SEX"},
        {"SetValue(5)\nIf (:A > 1) { Add(:Y, 1) }", "A"},
    };
    std::vector<std::pair<std::string, std::string>> refused;
    for (const Case& c : cases) refused.emplace_back(c.logic, std::string("named input out of scope: `:") + c.field + "'");
    expectRefused(kQuantity, "SEX", refused);
}

// Break ends the logic for the row; the values so far stand.
TEST(ArrowFormsProgram, BreakKeepsTheValuesSoFar) {
    expectForms({
        {"Break alone in an If", kQuantity, {{"A", "If (:A > 3) { Break() }"}},
         {kQuantityHeader, "1,5", "2,1", "3,2"}},
        {"Break in an If before a later statement", kQuantity,
         {{"A", ":A + 1 => :v\nIf (:A > 3) { Break() }\nSetValue(2)"}}, {kQuantityHeader, "1,6", "2,2", "3,2"}},
        {"Break before a later statement", kQuantity, {{"A", "SetValue(5)\nBreak()\nSetValue(1)"}},
         {kQuantityHeader, "1,5", "2,5", "3,5"}},
        {"Break after the arrow's value", kQuantity, {{"A", ":A + 1\nBreak()\nSetValue(1)"}},
         {kQuantityHeader, "1,6", "2,2", "3,3"}},
        {"Break in the field's logic",
         {"quantity", "INTEGER", true, "If (:A > 3) { Break() }\nSetValue(2)"},
         {{"A", ""}},
         {kQuantityHeader, "1,5", "2,2", "3,2"}},
    });
}

}  // namespace

