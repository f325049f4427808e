// Parse throughput of the rule-text syntaxes over a corpus of realistic logic texts
// (items per second = logic texts per second).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "parser/front_end.h"
#include "parser/older_rule_parser.h"
#include "parser/parser_result_handler.h"

namespace {

// Field and map logic in the current syntax, as it appears in mapping documents.
const std::vector<std::string> kCurrentSyntax = {
    ":gender_source_value => Lookup(\"Gender\") => :gender_concept_id",
    ":birth_date => Year() => :year_of_birth",
    "Copy(@person:person_id) => :person_id",
    ":a + :b * 2 => :total",
    "If (:sex = \"M\") { SetValue(8507) => :g } Else { SetValue(8532) => :g }",
    "Switch (:visit_type) { Case \"IP\": SetValue(9201) => :v Case \"OP\": SetValue(9202) => :v Default: SetValue(0) "
    "=> :v }",
    "{ Lookup(\"SNOMED\") => :c } (:c) || { Lookup(\"ICD10CM\") => :c } (:c) || { SetValue(0) => :c } (:c)",
    ":codes => Split(\",\") | Trim() => :parts",
    "DateAdd(:start_date, days = 30) => :end_date // thirty days later",
    "First(:visit_start) || Last(:visit_end) => :visit_date",
    "If (:value_as_number > 0 && :unit <> NULL) { Multiply(:value_as_number, 1.8) => :x } ",
    "Regex(:note, /[0-9]{3}-[0-9]{4}/) => :phone",
    ":dob, :event => DateDiff(unit = \"y\") => :age\n:age >= 18 => :adult",
    "Concat(:first ++ \" \" ++ :last) => :name",
    "Lookup(\"Drug\", :ndc, '2020-01-01')[] => :drug_concept_ids",
    "Between(:ts, 1d, 30d) => :in_window",
};

// Logic texts in the older syntax.
const std::vector<std::string> kOlderSyntax = {
    "Lookup('2020-01-01', :gender_source_value)",
    "DateAdd(:start, days=5)",
    "Copy(@person:person_id) Split([1, 2, 3])[3]",
    "Lookup(\"Gender\", :gender_source_value) Default(0)",
    "Regex(:note, /[0-9]+/, group=1)",
    "Map(:status, [\"A\", \"B\", \"C\"], [1, 2, 3])",
    "SetValue(8507)",
    "Year(:birth_datetime) Copy(@person:year_of_birth)",
};

// Its one override ignores whatever it is passed, so no result handling adds to the time measured
// for the older-syntax parser.
class NullHandler : public ParserResultHandler {
public:
    void handleRule(const std::vector<std::string>&, const std::vector<boost::json::array>&, const FieldInputMapper&,
                    const FieldOutputMapper&, const std::vector<int>&) override {}
};

void BM_ParseCurrentSyntax(benchmark::State& state) {
    // Texts parsed over all timed passes; each pass adds all 16 texts, so 3 passes give 48 items.
    size_t texts = 0;
    for (auto _ : state) {
        for (const auto& text : kCurrentSyntax) {
            auto chain = etl_parser::parseToAst(text, true, true);
            // DoNotOptimize on the tree's pointer stops the compiler from dropping the parse as
            // unused, and chain goes out of scope at the end of each text, so freeing the tree is
            // timed as well.
            benchmark::DoNotOptimize(chain.get());
        }
        texts += kCurrentSyntax.size();
    }
    // Set once after the loop from the running count, so the reported rate is logic texts per
    // second.
    state.SetItemsProcessed(static_cast<int64_t>(texts));
}
BENCHMARK(BM_ParseCurrentSyntax);

void BM_ParseOlderSyntax(benchmark::State& state) {
    NullHandler handler;
    size_t texts = 0;
    for (auto _ : state) {
        // Nothing is kept from the call; any rules found go only to the handler, which drops them.
        for (const auto& text : kOlderSyntax) parseOlderRules(text, handler, true, true);
        texts += kOlderSyntax.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(texts));
}
BENCHMARK(BM_ParseOlderSyntax);

// One long text: a field's logic of many statements, to show the cost per statement.
void BM_ParseLongText(benchmark::State& state) {
    std::string text;
    // Built once before timing; statement i reads :fi, calls Lookup with "V" and i, and writes
    // :ci, so i = 3 gives ":f3 => Lookup("V", 3) => :c3" followed by a newline.
    for (int i = 0; i < state.range(0); ++i)
        text += ":f" + std::to_string(i) + " => Lookup(\"V\", " + std::to_string(i) + ") => :c" + std::to_string(i) + "\n";
    for (auto _ : state) {
        auto chain = etl_parser::parseToAst(text, true, true);
        benchmark::DoNotOptimize(chain.get());
    }
    // Iterations times statements, so a run of Arg(1000) with 50 iterations reports 50000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel("statements");
}
// The 10-statement and 1000-statement cases, side by side, separate the fixed cost of a parse from
// the cost each statement adds.
BENCHMARK(BM_ParseLongText)->Arg(10)->Arg(1000);

}  // namespace
