// The look-up rules that need no other CDM table: environment values, CSVMap and Usagi files, the
// vocabulary rules and the vocabulary domain assert, built through their creators and run on one
// row each.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>

#include "lookup_rules_support.h"
#include "rule_harness_support.h"

using namespace rule_harness;
using lookup_rules_test::Concepts;
using lookup_rules_test::TestLookups;

namespace {

// as_array throws when the text is not a JSON array, so every params string must be wrapped in
// brackets.
boost::json::array params(std::string const& json) { return boost::json::parse(json).as_array(); }

// A value as a short text: "NULL", the text or the number; "<none>" without a value.
std::string shown(MappedValue const& slot) {
    // The checks run in this order because a missing value has no type to ask for; types other
    // than text and integer, such as doubles, show as "?".
    if (slot.value == nullptr) return "<none>";
    if (slot.value->isNull()) return "NULL";
    if (slot.value->getType() == ValueType::String) return std::string(slot.value->as_string());
    if (slot.value->getType() == ValueType::Integer) return std::to_string(slot.value->as_int());
    return "?";
}

// The extra results are joined with commas, so extra values 2 and 3 give "2,3", and no extras give
// an empty string.
std::string additionalText(RowRun const& row) {
    std::string text;
    for (MappedValue const& extra : row.additional) text += (text.empty() ? "" : ",") + shown(extra);
    return text;
}

class LookupValueRules : public ::testing::Test {
protected:
    // The fixture data drives the cases below. X has three rows in gender.csv for the multi-size
    // cases, and A has two Usagi targets. D maps to a Drug concept and then a Condition concept. N
    // points at 999, which domainOfId lacks, and E has an empty target. MULTI has domains
    // Condition, Drug and Condition, so filtering by Condition keeps ids 11 and 13.
    LookupValueRules() {
        lookups.environment.setEnvironmentValue("SITE", "south");
        lookups.csvMapFile("gender.csv", "source,target\nM,101\nF,102\nX,1\nX,2\nX,3\n");
        lookups.usagiFile("codes.csv",
                          "source_code,target_concept_id\n"
                          "A,401\nA,502\n"  // two targets
                          "D,301\nD,302\n"  // a drug, then a condition
                          "N,999\n"         // a concept the vocabulary lacks
                          "E,\n");          // no target at all
        lookups.domainOfId = {{401, "Condition"}, {502, "Condition"}, {301, "Drug"}, {302, "Condition"}};
        lookups.standard[{"ICD10", "I10"}] = Concepts{{3101}, {45}, {"Condition"}};
        lookups.standard[{"ICD10", "MULTI"}] = Concepts{{11, 12, 13}, {21, 22, 23}, {"Condition", "Drug", "Condition"}};
        lookups.standard[{"ICD10", "EMPTY"}] = Concepts{{}, {}, {}};
        lookups.values[{"LOINC", "POS"}] = Concepts{{9191}, {77}, {"Meas Value"}};
        lookups.source[{"ICD10", "MULTI"}] = Concepts{{11, 12}, {21, 22}, {"Condition", "Drug"}};
        // code is a text field and conceptId an integer field, so passing one or the other checks
        // each rule's input type.
        code = fields.add("code", ValueType::String);
        conceptId = fields.add("concept", ValueType::Integer);
    }

    // The input defaults to the text field code and the result size defaults to 1; a size of -1
    // asks for every result.
    std::unique_ptr<TMRule> make(std::string const& name, std::string const& json, int resultSize = 1,
                                 AbstractField const* input = nullptr) {
        std::vector<AbstractField const*> list{input != nullptr ? input : code};
        return makeRule(name, params(json), list, resultSize, FieldInputMapper(), FieldOutputMapper(), nullptr,
                        lookups);
    }
    // Returns the text of the error raised while building the rule; when building succeeds the
    // text is "<nothing thrown>", as the Map test checks.
    std::string refusal(std::string const& name, std::string const& json, int resultSize = 1,
                        AbstractField const* input = nullptr) {
        return buildError(name, params(json), {input != nullptr ? input : code}, resultSize, nullptr, lookups);
    }

    // One row through a file-mapping rule; a conditional case gets `alternative` attached.
    struct MapCase {
        std::string label;
        std::string json;
        std::optional<Value> input;
        int size;
        bool conditional;
        std::string out;
        bool hasResult;
        std::string additional;
        std::string rejected;
    };
    // The rule writes to row.out, and any further results go to row.additional. A conditional case
    // chains an alternative built from alternative with size 1, which shows how a miss behaves
    // when chaining is used.
    void runMapCases(std::string const& name, std::string const& alternative, std::vector<MapCase> const& cases) {
        for (MapCase const& c : cases) {
            auto rule = make(name, c.json, c.size);
            if (c.conditional) rule->setConditionalRule(make(name, alternative).release());
            RowRun row;
            row.add(code, c.input);
            row.execute(*rule);
            EXPECT_EQ(shown(row.out), c.out) << c.label;
            EXPECT_EQ(row.out.hasResult, c.hasResult) << c.label;
            EXPECT_EQ(additionalText(row), c.additional) << c.label;
            EXPECT_EQ(row.cache.rejectReason, c.rejected) << c.label;
        }
    }

    TestLookups lookups;
    FieldList fields;
    AbstractField const* code = nullptr;
    AbstractField const* conceptId = nullptr;
};

// Running twice checks the value is the same on each row and stays owned by the rule (owned is
// false), so the result is not copied per row.
TEST_F(LookupValueRules, EnvironmentValueIsTheSameTextInEveryRow) {
    auto rule = make("GetEnvironmentValue", R"(["SITE"])");
    for (int i = 0; i < 2; ++i) {
        RowRun row;
        row.execute(*rule, {});
        EXPECT_EQ(shown(row.out), "south");
        EXPECT_TRUE(row.out.hasResult);
        EXPECT_FALSE(row.out.owned) << "the rule keeps its value";
    }
    // The lowercase key "site" is refused even though "SITE" is set, so environment keys are
    // matched with case.
    struct Case {
        std::string json;
        int size;
        std::string expected;
    };
    std::string const usage = "GetEnvironmentValue accepts exactly one string parameter: the environment key name";
    // Wrong counts, a non-string key and a result size of 2 each produce their own fixed message.
    for (Case const& c : std::vector<Case>{
             {R"(["site"])", 1, "The environment key: 'site\xC2\xB4 wasn't found"},
             {"[]", 1, usage},
             {R"(["SITE","x"])", 1, usage},
             {"[5]", 1, usage},
             {R"(["SITE"])", 2, "`GetEnvironmentValue' does not support multi-sized results"},
         })
        EXPECT_EQ(refusal("GetEnvironmentValue", c.json, c.size), c.expected) << c.json;
}

TEST_F(LookupValueRules, CSVMapTranslatesThroughTheFile) {
    std::string const call = R"("gender.csv","source","target")";
    // With size -1, X yields 1 plus additional rows 2 and 3, and size 2 stops after 2. A miss with
    // a default writes the default but leaves hasResult false. With a conditional rule attached
    // the default is not used. With no input value, a default is written, and without one the row
    // is rejected.
    runMapCases("CSVMap", "[" + call + "]",
                {
                    {"hit", "[" + call + "]", Value("M"), 1, false, "101", true, "", ""},
                    {"file name ignores case", R"(["GENDER.CSV","source","target"])", Value("F"), 1, false, "102", true,
                     "", ""},
                    {"case-sensitive key", "[" + call + "]", Value("m"), 1, false, "<none>", false, "", ""},
                    {"miss with a NULL default", "[" + call + ",null]", Value("Z"), 1, false, "NULL", false, "", ""},
                    {"miss with a default", "[" + call + ",\"U\"]", Value("Z"), 1, false, "U", false, "", ""},
                    {"conditional miss ignores the default", "[" + call + ",\"U\"]", Value("Z"), 1, true, "<none>",
                     false, "", ""},
                    {"no value without a default", "[" + call + "]", std::nullopt, 1, false, "<none>", false, "",
                     "CSVMap cannot handle a null value as input"},
                    {"no value with a default", "[" + call + ",\"U\"]", std::nullopt, 1, false, "U", false, "", ""},
                    {"one of three rows", "[" + call + "]", Value("X"), 1, false, "1", true, "", ""},
                    {"two of three rows", "[" + call + "]", Value("X"), 2, false, "1", true, "2", ""},
                    {"all rows", "[" + call + "]", Value("X"), -1, false, "1", true, "2,3", ""},
                });
    // errorText captures the text of the thrown BadInput, so the expected usage comes out in the
    // same form the rule produces.
    std::string const usage = errorText([] {
        throw BadInput(
            "CSVMap accepts three to four parameters. The first must point to the CSV file to use for the mapping, the "
            "second is the source column name (lookup key), the third is the destination column name (value to "
            "return). The optional fourth parameter is a default value to use if no mapping is found. If no default "
            "value is set and the record is unmappable the record will be skipped, unless conditional chaining is "
            "used.");
    });
    // Each of the four cases has a bad count or a non-string column, and each gets the same usage
    // text.
    for (std::string const& json : {R"(["gender.csv","source"])", R"(["gender.csv","source","target","a","b"])",
                                    R"(["gender.csv",1,"target"])", R"(["gender.csv","source","target",0])"})
        EXPECT_EQ(refusal("CSVMap", json), usage) << json;
    EXPECT_EQ(refusal("CSVMap", R"(["nope.csv","source","target"])"),
              "The file `nope.csv' doesn't exist in the csvmap directory");
    // The integer field conceptId is refused as input because CSV values are text.
    EXPECT_EQ(refusal("CSVMap", "[" + call + "]", 1, conceptId),
              "CSVMap requires STRING input. CSV files store all values as strings; use AsString() before CSVMap to "
              "convert numeric or date fields.");
}

TEST_F(LookupValueRules, UsagiMapTakesTheFirstAcceptedTarget) {
    // A Condition filter on D skips the Drug target 301 and returns 302. N's concept 999 is
    // unknown to the vocabulary, so the row is skipped and no target matches. E's empty target
    // gives NULL with a result. Q has no rows, so it gives NULL without a result unless a default
    // is set. A conditional rule overrides the default, and a missing value is rejected even with
    // a default.
    runMapCases(
        "UsagiMap", R"(["codes.csv"])",
        {
            {"first row", R"(["codes.csv"])", Value("A"), 1, false, "401", true, "", ""},
            {"every row", R"(["codes.csv"])", Value("A"), -1, false, "401", true, "502", ""},
            {"domain skips the drug", R"(["codes.csv","Condition"])", Value("D"), -1, false, "302", true, "", ""},
            {"no row in the domain", R"(["codes.csv","Device"])", Value("D"), 1, false, "<none>", false, "",
             "UsagiMap: no row for source code matched the domain id `Device'"},
            {"unknown concept is skipped", R"(["codes.csv","Condition"])", Value("N"), 1, false, "<none>", false, "",
             "UsagiMap: no row for source code matched the domain id `Condition'"},
            {"empty target passes the domain unchecked", R"(["codes.csv","Condition"])", Value("E"), 1, false, "NULL",
             true, "", ""},
            {"no rows at all", R"(["codes.csv"])", Value("Q"), 1, false, "NULL", false, "", ""},
            {"no rows, default", R"(["codes.csv",0])", Value("Q"), 1, false, "0", true, "", ""},
            {"domain and default", R"(["codes.csv","Device",7])", Value("D"), 1, false, "7", true, "", ""},
            {"conditional ignores the default", R"(["codes.csv",0])", Value("Q"), 1, true, "<none>", false, "", ""},
            {"no value, even with a default", R"(["codes.csv",0])", std::nullopt, 1, false, "<none>", false, "",
             "UsagiMap cannot handle a null value as input"},
        });
    // Only the first 43 characters are compared, so the tail of the usage text may change without
    // breaking this test.
    for (std::string const& json : {"[]", R"(["codes.csv","a",1,2])", R"(["codes.csv",1.5])",
                                    R"(["codes.csv","Condition","x"])", R"(["codes.csv",true])"})
        EXPECT_EQ(refusal("UsagiMap", json).substr(0, 43), "UsagiMap accepts one to three parameters. T") << json;
    EXPECT_EQ(refusal("UsagiMap", R"(["nope.csv"])"), "The file `nope.csv' doesn't exist");
    EXPECT_EQ(refusal("UsagiMap", R"(["codes.csv"])", 1, conceptId), "UsagiMap must have input which is a string");
}

TEST_F(LookupValueRules, VocabularyRulesGiveConceptIds) {
    struct Case {
        std::string rule;
        std::string json;
        std::optional<Value> input;
        int size;
        bool conditional;
        std::string out;
        bool hasResult;
        std::string additional;
        std::string error;
    };
    // MULTI filtered to Condition gives 11 with 13 as an extra. With a Device filter and default
    // 0, the default is written without a result, and a conditional rule instead leaves the input
    // MULTI in place. Asking for 3 results when I10 has one is an error. A null default with a
    // null input gives NULL.
    for (Case const& c : std::vector<Case>{
             {"VocabMap", R"(["ICD10"])", Value("I10"), 1, false, "3101", true, "", ""},
             {"VocabMap", R"(["ICD10"])", Value("MULTI"), -1, false, "11", true, "12,13", ""},
             {"VocabMap", R"(["ICD10"])", Value("MULTI"), 2, false, "11", true, "12", ""},
             {"VocabMap", R"(["ICD10"])", Value("I10"), 3, false, "<none>", false, "",
              "VocabMap: Expected at least 3 results, but only found 1"},
             {"VocabMap", R"(["ICD10","Condition"])", Value("MULTI"), -1, false, "11", true, "13", ""},
             {"VocabMap", R"(["ICD10","Device",0])", Value("MULTI"), 1, false, "0", false, "", ""},
             {"VocabMap", R"(["ICD10","Device",0])", Value("MULTI"), 1, true, "MULTI", false, "", ""},
             {"VocabMap", R"(["ICD10"])", Value("NOPE"), 1, false, "<none>", false, "",
              NoConceptData("ICD10", "NOPE").what()},
             {"VocabMap", R"(["ICD10",null])", Value(), 1, false, "NULL", false, "", ""},
             {"VocabMap", R"(["ICD10"])", Value(5), 1, false, "<none>", false, "", "VocabMap: Input is not a string"},
             // A known code without ids is a miss: the text code must not stay in a concept field.
             {"VocabMap", R"(["ICD10"])", Value("EMPTY"), 1, false, "<none>", false, "",
              NoConceptData("ICD10", "EMPTY").what()},
             {"VocabMap", R"(["ICD10",0])", Value("EMPTY"), 1, false, "0", false, "", ""},
             {"VocabMap", R"(["ICD10",0])", Value("EMPTY"), 1, true, "EMPTY", false, "", ""},
             {"ValueMap", R"(["LOINC"])", Value("POS"), 1, false, "9191", true, "", ""},
             {"VocabSourceId", R"(["ICD10"])", Value("MULTI"), 1, false, "21", true, "", ""},
         }) {
        // The label names the rule, its parameters and its input so a failing case can be found.
        std::ostringstream label;
        label << c.rule << c.json << " on ";
        if (c.input)
            label << *c.input;
        else
            label << "no value";
        auto rule = make(c.rule, c.json, c.size);
        if (c.conditional) rule->setConditionalRule(make(c.rule, R"(["ICD10"])").release());
        RowRun row;
        row.add(code, c.input);
        // A mapping rule writes into the slot it maps.
        std::string const error = row.executeError(*rule, {0}, 0);
        EXPECT_EQ(shown(row.slots[0]), c.out) << label.str();
        EXPECT_EQ(row.slots[0].hasResult, c.hasResult) << label.str();
        EXPECT_EQ(additionalText(row), c.additional) << label.str();
        // executeError reports "<nothing thrown>" on success, which is turned into the empty
        // string the cases use for no error.
        EXPECT_EQ(error == "<nothing thrown>" ? "" : error, c.error) << label.str();
    }
    // The usage text built from empty parameters is the reference, and each malformed set that
    // follows must produce exactly the same text.
    std::string const usage = refusal("VocabMap", "[]");
    EXPECT_EQ(usage.substr(0, 48), "VocabMap accepts one to three parameters. The fi");
    for (std::string const& json : {R"(["a","b",1,2])", R"([1])", R"(["a",true])", R"(["a",1.5])", R"(["a","b","c"])"})
        EXPECT_EQ(refusal("VocabMap", json), usage) << json;
    EXPECT_EQ(refusal("ValueMap", R"(["LOINC"])", 1, conceptId),
              "ValueMap must have a concept code as input. Concept codes are always treated as strings");
    // createRule is called directly because this message comes from building the rule with size 2;
    // the result is deleted so nothing leaks if it returns.
    std::vector<AbstractField const*> list{code};
    EXPECT_EQ(errorText([&] {
                  delete TMRuleCreator::createRule("VocabSourceId", params(R"(["ICD10"])"), 2, list, lookups, nullptr,
                                                   FieldInputMapper(), FieldOutputMapper());
              }),
              "VocabSourceId does not allow multi-sized output, but the result size was expected to be 2");
}

TEST_F(LookupValueRules, AssertVocabDomainRejectsConceptsOfAnotherDomain) {
    struct Case {
        std::string json;
        std::optional<Value> input;
        std::string rejected;
    };
    // 401 is a Condition and passes, while 301 is a Drug and is rejected. The domain is matched
    // with case, so "condition" rejects 401. A third parameter is added after ". ". 0 passes when
    // the flag is true and is rejected as unmapped when it is false. The unknown id 12345, a null
    // value and a missing value all pass without rejection.
    for (Case const& c : std::vector<Case>{
             {R"(["Condition",false])", Value(401), ""},
             {R"(["Condition",false])", Value(301),
              "AssertVocabDomain: ConceptID `301' does not have the domain id "
              "`Condition'"},
             {R"(["condition",false])", Value(401),
              "AssertVocabDomain: ConceptID `401' does not have the domain id "
              "`condition'"},
             {R"(["Condition",false,"see the ICD map"])", Value(301),
              "AssertVocabDomain: ConceptID `301' does not have the domain id `Condition'. see the ICD map"},
             {R"(["Condition",true])", Value(0), ""},
             {R"(["Condition",false,"x"])", Value(0), "AssertVocabDomain: ConceptID `0' is not being mapped"},
             {R"(["Condition",false])", Value(12345), ""},
             {R"(["Condition",false])", Value(), ""},
             {R"(["Condition",false])", std::nullopt, ""},
         }) {
        auto rule = make("AssertVocabDomain", c.json, 1, conceptId);
        RowRun row;
        row.add(conceptId, c.input);
        row.execute(*rule, {0}, 0);
        EXPECT_EQ(row.cache.rejected, !c.rejected.empty()) << c.json;
        EXPECT_EQ(row.cache.rejectReason, c.rejected) << c.json;
        // Checked only when a value was given, since a missing value has nothing to compare.
        if (c.input) EXPECT_TRUE(*row.slots[0].value == *c.input) << "the value is never changed";
    }
    // The usage text from a missing second parameter is the reference for the other malformed
    // sets, and a text input field is refused with a separate message.
    std::string const usage = refusal("AssertVocabDomain", R"(["Condition"])", 1, conceptId);
    EXPECT_EQ(usage.substr(0, 40), "AssertVocabDomain requires a single stri");
    for (std::string const& json : {R"(["a",true,"m","x"])", R"(["a",1])", R"([1,true])", R"(["a",true,2])"})
        EXPECT_EQ(refusal("AssertVocabDomain", json, 1, conceptId), usage) << json;
    EXPECT_EQ(refusal("AssertVocabDomain", R"(["Condition",true])"),
              "AssertVocabDomain must have a concept ID as input, standard or not");
}

}  // namespace

namespace {

TEST_F(LookupValueRules, MapTranslatesThroughItsPairs) {
    // Builds the JSON object that marks a pair's key as a regular expression.
    auto regex = [](std::string const& pattern) { return R"({"@type":"Regex","regex":")" + pattern + "\"}"; };
    struct Case {
        std::string json;
        Value input;
        std::string out;  // "<kept>": the value passes through without a result
    };
    // The cases fix which pair applies when several could: two pairs for M expect 3. A regex key
    // is only tested against text, so the integer 1 is kept. The double 1.0 does not match the
    // integer key 1. A null key matches a null input.
    std::vector<Case> const cases = {
        {R"([[["M",1],["F",2]]])", Value("M"), "1"},
        {R"([[["M",1],["F",2]]])", Value("X"), "<kept>"},
        {R"([[["M",1],["F",2]],0])", Value("X"), "0"},
        {R"([[["M",1],["M",3]]])", Value("M"), "3"},
        {R"([[["ABC",1],[)" + regex("AB") + ",2]]]", Value("ABC"), "1"},
        {R"([[[)" + regex("A") + ",1],[" + regex("C") + ",2]]]", Value("ABC"), "2"},
        {R"([[[)" + regex("B") + ",1]]]", Value("ABC"), "1"},
        {R"([[[)" + regex("1") + ",1]]]", Value(1), "<kept>"},
        {R"([[[true,"y"],[false,"n"]]])", Value(false), "n"},
        {R"([[[1,"one"]]])", Value(1.0), "<kept>"},
        {R"([[[null,"none"]]])", Value(), "none"},
    };
    for (Case const& c : cases) {
        auto rule = make("Map", c.json);
        RowRun row;
        row.add(code, c.input);
        row.execute(*rule, {0}, 0);
        // On a miss the input value stays in the slot unchanged and no result is set.
        if (c.out == "<kept>") {
            EXPECT_TRUE(*row.slots[0].value == c.input) << c.json;
            EXPECT_FALSE(row.slots[0].hasResult) << c.json;
        } else {
            EXPECT_EQ(shown(row.slots[0]), c.out) << c.json;
            EXPECT_TRUE(row.slots[0].hasResult) << c.json;
            EXPECT_FALSE(row.slots[0].owned) << "the rule keeps its destinations";
        }
    }
    std::string const usage = refusal("Map", "[]");
    EXPECT_EQ(usage.substr(0, 40), "Map accepts one or two parameters - the ");
    // These are rejected: destinations of mixed types, a default of another type, an empty pair
    // list, a three-element pair and a third parameter.
    for (std::string const& json :
         {R"([[["a","x"],["b",1]]])", R"([[["a",1]],"x"])", R"([[],0])", R"([[["a",1,2]]])", R"([[["a",1]],0,0])"})
        EXPECT_EQ(refusal("Map", json), usage) << json;
    // A null destination mixed with text destinations is accepted.
    EXPECT_EQ(refusal("Map", R"([[["a","x"],["b",null]]])"), "<nothing thrown>");
    EXPECT_EQ(refusal("Map", R"([[["a",1]]])", 2), "`Map' does not support multi-sized results");
    std::vector<AbstractField const*> list{conceptId};
    // The rule is built on the integer field with only null destinations, and the field's type is
    // then read back to check it stayed Integer.
    auto allNull = makeRule("Map", params(R"([[["a",null]]])"), list, 1, FieldInputMapper(), FieldOutputMapper(),
                            nullptr, lookups);
    EXPECT_EQ(list[0]->getType(), ValueType::Integer) << "only NULL destinations keep the input's type";
}

}  // namespace
