// Generated logic forms against what docs/rule-language.md says they mean. Random forms of the
// rule language (statements, named results, If, Switch, blocks, `||` and `++` groups, Map, AssertNot,
// SetValue, Use, arithmetic and comparisons with NULL, empty bodies, field logic that aggregates over
// two arrows and reads their variables, Spawn with statements after it, on an arrow or in a branch)
// run through the path a run takes, in process, and the
// value each row gets is compared with a direct evaluator of the guide's sentences
// (rule_evaluator_support.h). A difference is shrunk to the smallest form that still differs.
//
// MORVANE_RULE_FORMS sets the number of forms and MORVANE_RULE_FORMS_SEED the seed, for long runs:
//   MORVANE_RULE_FORMS=20000 MORVANE_RULE_FORMS_SEED=7 test_tm --gtest_filter='RuleForms.*'
// MORVANE_RULE_FORMS_SHRINK=N shrinks only the first N differences (the others are counted), and
// MORVANE_RULE_FORMS_SHOW=1 prints every form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tm/rule_evaluator_support.h"
#include "tm/rule_forms_support.h"

namespace {

using rule_eval::Outcome;
using rule_forms::Form;
using rule_forms::RunResult;
using rule_forms::SourceRow;

long envNumber(char const* name, long fallback) {
    char const* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atol(text) : fallback;
}

// Rows with NULLs, negatives, zero, equal values and text; c holds codes for Spawn.
std::vector<SourceRow> const kRows = {
    {1, 5, 3, "F", "1;2;3"},
    {2, -1, 5, "F", "4"},
    {3, 5, 5, "M", "7;x"},
    {4, std::nullopt, 3, "F", std::nullopt},
    {5, 0, std::nullopt, "M", "2;2"},
    {6, 6, -2, std::nullopt, "10;20"},
    {7, std::nullopt, std::nullopt, "M", "5"},
    {8, 10, 10, "", "1;1;1"},
};

std::string cellsText(std::optional<std::vector<std::string>> const& cells) {
    if (!cells) return "not written";
    std::string out;
    for (std::string const& c : *cells) out += (out.empty() ? "" : ", ") + c;
    return "[" + out + "]";
}

// How a row came out: refused (the table failed when its rules were built), not written, the
// cells written, or the run broke (a crash, a hang, an exception out of the run).
enum class Fate { Refused, NotWritten, Written, Broke };

struct Seen {
    bool refused = false;
    std::string crash;  // how the run broke, when it did
    std::optional<std::vector<std::string>> cells;
    std::string show() const { return !crash.empty() ? crash : refused ? "refused when the rules are built" : cellsText(cells); }
    Fate kind() const {
        return !crash.empty() ? Fate::Broke : refused ? Fate::Refused : cells ? Fate::Written : Fate::NotWritten;
    }
};

Seen seenOf(RunResult const& run, long long id) {
    Seen s;
    s.refused = run.refused;
    if (run.crashed) s.crash = run.why;
    auto it = run.written.find(id);
    if (!run.refused && it != run.written.end()) s.cells = it->second;
    return s;
}

struct Verdict {
    bool judged = false;
    bool differs = false;
    Seen guide;
    Seen real;
    std::string guideText;
    // The guide's outcome, with the value as the column would hold it.
    std::string guideShown() const {
        return guide.kind() == Fate::Written ? guide.show() + " (" + guideText + ")" : guideText;
    }
};

Verdict judge(Form const& form, SourceRow const& row, RunResult const& run) {
    Verdict v;
    Outcome const o = rule_eval::evaluate(form.logic(), row.fields());
    v.guideText = o.show();
    v.real = seenOf(run, row.id);
    if (o.kind == Outcome::Kind::Unjudged) {
        // A crash or a hang is never what the guide means.
        v.judged = v.differs = v.real.kind() == Fate::Broke;
        return v;
    }
    v.judged = true;
    v.guide.refused = o.kind == Outcome::Kind::Refused;
    if (!v.guide.refused) v.guide.cells = rule_forms::expectedCells(o);
    v.differs = v.guide.kind() != v.real.kind() || v.guide.cells != v.real.cells;
    return v;
}

// The smallest form that still differs on the row, with the same kinds of outcome on both sides
// (a crash stays a crash, whatever the guide says of the smaller form). The smaller forms are tried
// smallest first, a few at a time, and the first that still differs is kept.
Form shrink(Form form, SourceRow const& row, Verdict const& first, int workers) {
    constexpr std::size_t kChunk = 24;
    for (int round = 0; round < 80; ++round) {
        std::vector<Form> const candidates = rule_forms::smallerForms(form);
        bool smaller = false;
        for (std::size_t from = 0; from < candidates.size() && !smaller; from += kChunk) {
            std::vector<Form> const chunk(candidates.begin() + static_cast<std::ptrdiff_t>(from),
                                          candidates.begin() + static_cast<std::ptrdiff_t>(std::min(candidates.size(), from + kChunk)));
            std::vector<RunResult> const runs = rule_forms::runForms(chunk, {row}, workers);
            for (std::size_t i = 0; i < chunk.size() && !smaller; ++i) {
                Verdict const v = judge(chunk[i], row, runs[i]);
                bool const crash = first.real.kind() == Fate::Broke && v.real.kind() == Fate::Broke;
                if (crash || (v.judged && v.differs && v.guide.kind() == first.guide.kind() &&
                              v.real.kind() == first.real.kind())) {
                    form = chunk[i];
                    smaller = true;
                }
            }
        }
        if (!smaller) break;
    }
    return form;
}

// A class of difference: the smallest form with its numbers left out, and the two outcomes' kinds.
std::string classOf(Form const& minimal, Verdict const& v) {
    static char const* const kKinds[] = {"refused", "not written", "written", "broke"};
    std::string text;
    for (char ch : minimal.show()) {
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            if (text.empty() || text.back() != '#') text += '#';
        } else {
            text += ch == '\n' ? ' ' : ch;
        }
    }
    return std::string("guide ") + kKinds[static_cast<int>(v.guide.kind())] + ", run " +
           kKinds[static_cast<int>(v.real.kind())] + ": " + text;
}

// The evaluator is the reference: it gives what the guide's own examples and issue 56's forms
// say (in written values per row), or the check would only compare two readings.
TEST(RuleForms, TheEvaluatorGivesWhatTheGuideAndItsExamplesSay) {
    using rule_eval::FieldLogic;
    using rule_eval::Row;
    using rule_eval::Val;
    auto i = [](long long n) { return Val::integer(n); };
    auto t = [](char const* s) { return Val::string(s); };
    Val const null = Val::null();
    struct Case {
        FieldLogic logic;
        std::vector<Row> rows;
        std::vector<std::string> expected;  // Outcome::show() per row
    };
    std::vector<Row> const ga = {{{"g", t("F")}, {"a", i(5)}}, {{"g", t("F")}, {"a", i(-1)}}, {{"g", t("M")}, {"a", i(5)}}};
    std::string const nested =
        "If (:g = \"F\") { If (:a > 0) { SetValue(1) => :v } Else { SetValue(0) => :v } } Else { SetValue(2) => :v }";
    std::vector<Case> const cases = {
        {{{{"a", nested}}, ""}, ga, {"1", "0", "2"}},
        {{{{"a", nested + "\nUse(:v)"}}, ""}, ga, {"1", "0", "2"}},
        {{{{"a", "If (:g = \"F\") { :a * 2 => :v } Else { { SetValue(0) => :v } (:v) }\n:v + 1"}}, ""},
         ga,
         {"11", "-1", "1"}},
        {{{{"v", "If (:v > 500) { SetValue(5) } Else { :v + 1 => :a }\nIf (:v > 800) { SetValue(9) }"}}, ""},
         {{{"v", i(100)}}, {{"v", i(600)}}, {{"v", i(900)}}, {{"v", null}}},
         {"101", "5", "9", "NULL"}},
        {{{{"a", "{ If (:a > 0) { :a * 2 => :v } } (:v) || { SetValue(-1) => :v } (:v)"}}, ""},
         ga,
         {"10", "-1", "10"}},
        {{{{"a", "{ :a * 2 => :v } (:v) || { SetValue(100) => :v } (:v)"}, {"b", ""}}, "Sum()"},
         {{{"a", i(3)}, {"b", i(5)}}, {{"a", null}, {"b", i(5)}}},
         {"11", "105"}},
        {{{{"c", ":c => Split(\";\") => :arr\nSpawn(:arr) => :e\n:e => AsInt()"}, {"b", ""}}, "Sum()"},
         {{{"c", t("1;2;3")}, {"b", i(10)}}},
         {"rows 11 + row 12 + row 13"}},
        {{{{"a", "If (:a > 3) { } Else { SetValue(0) }"}}, ""}, {{{"a", i(5)}}, {{"a", i(1)}}}, {"5", "0"}},
        {{{{"a", "{ :a => Map([[5, 50]]) => :v } (:v) || { :a => Map([[6, 60]]) => :v } (:v)\n:v + 1"}}, ""},
         {{{"a", i(5)}}, {{"a", i(6)}}, {{"a", i(7)}}},
         {"51", "61", "NULL"}},
        {{{{"a", ""}}, "If (:g = \"F\") { SetValue(1) } Else { SetValue(2) }"},
         {{{"a", i(5)}, {"g", t("F")}}},
         {"refused when the rules are built (:g is named before any statement writes it)"}},
        {{{{"a", "{ :a => AssertNot([5]) => :v } (:v) ++ { :a + 1 => :v } (:v)"}}, ""}, {{{"a", i(5)}}}, {"[6]"}},
        // The guide's examples.
        {{{{"g", "Map([[\"F\", 8532]]) || Map([[\"M\", 8507]]) || SetValue(0)"}}, ""},
         {{{"g", t("F")}}, {{"g", t("M")}}, {{"g", t("X")}}},
         {"8532", "8507", "0"}},
        {{{{"code", "{ :code => Map([[\"4\", 4132161]]) => :c } (:c) || { SetValue(0) => :c } (:c)"}}, ""},
         {{{"code", t("4")}}, {{"code", t("7")}}},
         {"4132161", "0"}},
        {{{{"g", "Map([[\"F\", \"8532\"], [\"M\", \"8507\"]])"}}, ""},
         {{{"g", t("F")}}, {{"g", t("X")}}, {{"g", null}}},
         {"\"8532\"", "\"X\"", "NULL"}},
        {{{{"k", ":k + 2 * 3"}}, ""}, {{{"k", i(1)}}}, {"7"}},
        {{{{"first_name", "If (:last_name = NULL) { Use(:first_name) } Else { :first_name ++ \" \" ++ :last_name }"}}, ""},
         {{{"first_name", t("Ann")}, {"last_name", t("Lee")}}, {{"first_name", t("Bo")}, {"last_name", null}}},
         {"\"Ann Lee\"", "\"Bo\""}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.logic.arrows.front().logic + " | " + c.logic.fieldLogic);
        for (std::size_t r = 0; r < c.rows.size(); ++r)
            EXPECT_EQ(rule_eval::evaluate(c.logic, c.rows[r]).show(), c.expected[r]) << "row " << r + 1;
    }
}

constexpr long kFixedSeed = 1;
constexpr long kFixedForms = 200;

TEST(RuleForms, GeneratedFormsMeanWhatTheGuideSays) {
    long const count = envNumber("MORVANE_RULE_FORMS", kFixedForms);
    long const seed = envNumber("MORVANE_RULE_FORMS_SEED", kFixedSeed);
    // How many differences are shrunk (each costs some runs); the others are counted.
    long const shrinkLimit = envNumber("MORVANE_RULE_FORMS_SHRINK", 1000000);
    bool const show = std::getenv("MORVANE_RULE_FORMS_SHOW") != nullptr;
    long const batch = 100;
    std::mt19937_64 random(static_cast<unsigned long long>(seed));
    long judged = 0, differing = 0, formsClean = 0, shrunk = 0;
    std::map<std::string, long> silent;
    std::map<std::string, std::vector<long>> classes;  // class -> the forms that meet it
    for (long done = 0; done < count; done += batch) {
        std::vector<Form> forms;
        for (long i = done; i < std::min(count, done + batch); ++i) forms.push_back(rule_forms::generateForm(random, 3));
        // Batches alternate between one and four worker threads.
        int const workers = (done / batch) % 2 == 0 ? 1 : 4;
        std::vector<RunResult> const runs = rule_forms::runForms(forms, kRows, workers);
        for (std::size_t f = 0; f < forms.size(); ++f) {
            long const number = done + static_cast<long>(f) + 1;
            if (show) std::cout << "form " << number << ": " << forms[f].show() << "\n";
            bool clean = true;
            for (SourceRow const& row : kRows) {
                Verdict const v = judge(forms[f], row, runs[f]);
                if (!v.judged) {
                    ++silent[v.guideText];
                    continue;
                }
                ++judged;
                if (!v.differs) continue;
                clean = false;
                ++differing;
                std::string report = "form " + std::to_string(number) + " (seed " + std::to_string(seed) + "):\n  " +
                                     forms[f].show() + "\nrow " + row.show() + "\nguide: " + v.guideShown() + "\nrun:   " + v.real.show() +
                                     (runs[f].why.empty() || runs[f].crashed ? "" : " (" + runs[f].why + ")") +
                                     (runs[f].warnings.empty() ? "" : "\nthe table's first warnings:\n" + runs[f].warnings);
                std::string key = "(not shrunk)";
                if (shrunk < shrinkLimit) {
                    ++shrunk;
                    Form const minimal = shrink(forms[f], row, v, workers);
                    std::vector<RunResult> const again = rule_forms::runForms({minimal}, {row}, workers);
                    Verdict const m = judge(minimal, row, again[0]);
                    key = classOf(minimal, m);
                    report += "\nsmallest form that differs on that row:\n  " + minimal.show() + "\nguide: " +
                              m.guideShown() + "\nrun:   " + m.real.show() +
                              (again[0].why.empty() || again[0].crashed ? "" : " (" + again[0].why + ")");
                }
                classes[key].push_back(number);
                ADD_FAILURE() << report;
                break;  // one row per form
            }
            if (clean) ++formsClean;
        }
    }
    std::cout << "rule forms: " << count << " forms (seed " << seed << "), " << formsClean << " ran clean; " << judged
              << " rows judged, " << differing << " differ\n";
    for (auto const& [why, n] : silent) std::cout << "  not judged (the guide is silent): " << n << " x " << why << "\n";
    for (auto const& [key, numbers] : classes) {
        std::cout << "  differs: " << numbers.size() << " x " << key << "\n    forms";
        for (std::size_t i = 0; i < numbers.size() && i < 30; ++i) std::cout << ' ' << numbers[i];
        std::cout << (numbers.size() > 30 ? " ...\n" : "\n");
    }
}

}  // namespace
