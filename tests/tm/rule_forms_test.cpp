// Generated logic forms against what docs/rule-language.md says they mean. Random forms of the
// rule language (statements, named results, If, Switch, blocks, `||` and `++` groups, Map, AssertNot,
// SetValue, Use, arithmetic and comparisons with NULL, empty bodies, field logic that aggregates over
// two arrows, Spawn with statements after it) run through the path a run takes, in process, and the
// value each row gets is compared with a direct evaluator of the guide's sentences
// (rule_evaluator_support.h). A difference is shrunk to the smallest form that still differs.
//
// MORVANE_RULE_FORMS sets the number of forms and MORVANE_RULE_FORMS_SEED the seed, for long runs:
//   MORVANE_RULE_FORMS=20000 MORVANE_RULE_FORMS_SEED=7 test_tm --gtest_filter='RuleForms.*'
#include <gtest/gtest.h>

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

// How a row came out: refused (the table failed when its rules were built), not written, or
// the cells written.
struct Seen {
    bool refused = false;
    std::string crash;  // how the run broke, when it did
    std::optional<std::vector<std::string>> cells;
    std::string show() const {
        return !crash.empty() ? crash : refused ? "refused when the rules are built" : cellsText(cells);
    }
    int kind() const { return !crash.empty() ? 3 : refused ? 0 : cells ? 2 : 1; }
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
};

Verdict judge(Form const& form, SourceRow const& row, RunResult const& run) {
    Verdict v;
    Outcome const o = rule_eval::evaluate(form.logic(), row.fields());
    v.guideText = o.show();
    v.real = seenOf(run, row.id);
    if (o.kind == Outcome::Kind::Unjudged) {
        // A crash or a hang is never what the guide means.
        v.judged = v.differs = v.real.kind() == 3;
        return v;
    }
    v.judged = true;
    v.guide.refused = o.kind == Outcome::Kind::Refused;
    if (!v.guide.refused) v.guide.cells = rule_forms::expectedCells(o, form.text);
    v.differs = v.guide.kind() != v.real.kind() || v.guide.cells != v.real.cells;
    return v;
}

// The smallest form that still differs on the row, with the same kinds of outcome on both sides.
Form shrink(Form form, SourceRow const& row, Verdict const& first, int workers) {
    for (int round = 0; round < 60; ++round) {
        std::vector<Form> candidates = rule_forms::smallerForms(form);
        if (candidates.empty()) break;
        std::vector<RunResult> const runs = rule_forms::runForms(candidates, {row}, workers);
        bool smaller = false;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            Verdict const v = judge(candidates[i], row, runs[i]);
            // A crash is one whatever the guide says of the smaller form.
            bool const crash = first.real.kind() == 3 && v.real.kind() == 3;
            if (crash || (v.judged && v.differs && v.guide.kind() == first.guide.kind() &&
                          v.real.kind() == first.real.kind())) {
                form = candidates[i];
                smaller = true;
                break;
            }
        }
        if (!smaller) break;
    }
    return form;
}

TEST(RuleForms, GeneratedFormsMeanWhatTheGuideSays) {
    long const count = envNumber("MORVANE_RULE_FORMS", 200);
    long const seed = envNumber("MORVANE_RULE_FORMS_SEED", 1);
    long const batch = 100;
    std::mt19937_64 random(static_cast<unsigned long long>(seed));
    long judged = 0, unjudged = 0, differing = 0, formsClean = 0;
    std::map<std::string, long> silent;
    for (long done = 0; done < count; done += batch) {
        std::vector<Form> forms;
        for (long i = done; i < std::min(count, done + batch); ++i) forms.push_back(rule_forms::generateForm(random, 3));
        int const workers = (done / batch) % 2 == 0 ? 1 : 4;
        if (std::getenv("MORVANE_RULE_FORMS_SHOW") != nullptr)
            for (std::size_t f = 0; f < forms.size(); ++f) std::cout << "form_" << f + 1 << ": " << forms[f].show() << "\n";
        std::vector<RunResult> const runs = rule_forms::runForms(forms, kRows, workers);
        for (std::size_t f = 0; f < forms.size(); ++f) {
            bool clean = true;
            for (SourceRow const& row : kRows) {
                Verdict const v = judge(forms[f], row, runs[f]);
                if (!v.judged) {
                    ++unjudged;
                    ++silent[v.guideText];
                    continue;
                }
                ++judged;
                if (!v.differs) continue;
                clean = false;
                ++differing;
                Form const minimal = envNumber("MORVANE_RULE_FORMS_SHRINK", 1) != 0 ? shrink(forms[f], row, v, workers) : forms[f];
                std::vector<RunResult> const again = rule_forms::runForms({minimal}, {row}, workers);
                Verdict const m = judge(minimal, row, again[0]);
                ADD_FAILURE() << "form:\n  " << forms[f].show() << "\nrow " << row.show() << "\nguide: "
                              << v.guide.show() << " (" << v.guideText << ")\nrun:   " << v.real.show()
                              << (runs[f].why.empty() ? "" : " (" + runs[f].why + ")") << "\nsmallest form that differs on "
                              << row.show() << ":\n  " << minimal.show() << "\nguide: " << m.guide.show() << " (" << m.guideText
                              << ")\nrun:   " << m.real.show()
                              << (again[0].why.empty() ? "" : " (" + again[0].why + ")");
                break;  // one row per form
            }
            if (clean) ++formsClean;
        }
    }
    std::cout << "rule forms: " << count << " forms (seed " << seed << "), " << formsClean << " clean; " << judged
              << " rows judged, " << differing << " differ, " << unjudged << " not judged\n";
    for (auto const& [why, n] : silent) std::cout << "  not judged: " << n << " x " << why << "\n";
}

}  // namespace
