// Checks and fallback groups, run in process with one and four worker threads, in new mode and
// without it, each case a CDM table of its own: a passing Assert or AssertNot hands its value on (in
// place, inside If, Else and Switch branches, and to a named output that later rules read), a
// failing one skips the row (or its block, inside a fallback group); and a fallback group goes on
// past a block whose result is NULL or no value, whichever rule left it so, while the last block's
// result stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/inprocess/table_expect.h"
#include "support/mapping_builder.h"

namespace {

using morvane_test::expectTables;
using morvane_test::MappingBuilder;
using morvane_test::TableExpectation;
using Rows = std::vector<std::string>;

struct Case {
    const char* arrow;  // the source column the arrow comes from
    const char* logic;
    Rows expected;      // person.csv: header, then the rows sorted
    int64_t skipped;    // rows left out
    bool newModeOnly = false;  // uses rules that exist only in new mode
};

// Runs each case's arrow into its CDM column of person over `people` (the columns named in
// `columns`, in file order), in new mode and without it: exact rows, the loaded and skipped counts.
void expectPeople(const std::vector<MappingBuilder::Field>& columns, const char* people, const Case* begin,
                  const Case* end) {
    for (bool newMode : {true, false}) {
        SCOPED_TRACE(newMode ? "new mode" : "without new mode");
        std::vector<TableExpectation> tables;
        for (const Case* c = begin; c != end; ++c) {
            if (!newMode && c->newModeOnly) continue;
            const std::string target = c->expected.front().substr(0, c->expected.front().find(','));
            const char* type = target == "month_of_birth" ? "INTEGER" : target == "birth_datetime" ? "DATE" : "VARCHAR";
            TableExpectation t{std::string(c->arrow) + ": " + c->logic, {}, c->expected, c->skipped};
            t.table.table = "person";
            t.table.fields = {{"person_id", "INTEGER", false}, {target, type}};
            t.table.source = "people.csv";
            t.table.sourceFields = {{"id", "INT"}};
            t.table.sourceFields.insert(t.table.sourceFields.end(), columns.begin(), columns.end());
            t.table.csv = people;
            t.table.arrows = {{"id", "person_id"}, {c->arrow, target, c->logic}};
            tables.push_back(std::move(t));
        }
        expectTables(tables, {.newMode = newMode});
    }
}

// month_of_birth: a CDM integer column that may be NULL.
const std::string kMonth = "month_of_birth,person_id";

// A check that passes leaves the value where it is, inside a branch as outside one; a check that
// fails skips the row.
TEST(ChecksAndFallbacksProgram, APassingCheckInABranchKeepsTheValue) {
    const char* const people =
        "id,v\n"
        "1,100\n"
        "2,600\n"
        "3,700\n"
        "4,800\n";
    const Case cases[] = {
        // Outside a branch.
        {"v", ":v => Assert([100, 600, 700, 800])", {kMonth, "100,1", "600,2", "700,3", "800,4"}, 0},
        {"v", "Assert([100, 600])", {kMonth, "100,1", "600,2"}, 2},
        {"v", ":v => AssertNot([700])", {kMonth, "100,1", "600,2", "800,4"}, 1},
        // In the then-branch of an If without Else: a row whose condition is false keeps its value.
        {"v", "If (:v > 500) { :v => Assert([600]) }", {kMonth, "100,1", "600,2"}, 2},
        {"v", "If (:v > 500) { :v => AssertNot([700]) }", {kMonth, "100,1", "600,2", "800,4"}, 1},
        // In either branch of an If/Else.
        {"v", "If (:v > 500) { :v => AssertNot([600, 700]) } Else { SetValue(1) }", {kMonth, "1,1", "800,4"}, 2},
        {"v", "If (:v > 500) { SetValue(1) } Else { :v => AssertNot([200]) }",
         {kMonth, "1,2", "1,3", "1,4", "100,1"}, 0},
        {"v", "If (:v > 500) { SetValue(1) } Else { :v => Assert([200]) }", {kMonth, "1,2", "1,3", "1,4"}, 1},
        {"v", "If (:v > 650) { :v => Assert([700]) } Else { :v => AssertNot([100]) }", {kMonth, "600,2", "700,3"},
         2},
        // In a Switch case and in its Default.
        {"v", "Switch (:v) { Case 600: :v => Assert([600]) Case 700: :v => AssertNot([700]) }",
         {kMonth, "100,1", "600,2", "800,4"}, 1},
        {"v", "Switch (:v) { Case 600: :v => AssertNot([700]) Default: :v => Assert([100, 800]) }",
         {kMonth, "100,1", "600,2", "800,4"}, 1},
        {"v", "Switch (:v) { Case 100: SetValue(1) Default: :v => AssertNot([600, 800]) }",
         {kMonth, "1,1", "700,3"}, 2},
    };
    expectPeople({{"v", "INT"}}, people, std::begin(cases), std::end(cases));
}

// A check that passes hands the checked value to its named output, which later rules read like any
// other variable; a block ending in a passing check has that value as its result.
TEST(ChecksAndFallbacksProgram, ANamedOutputOfACheckHoldsTheCheckedValue) {
    // Row 4's code and name fail the checks; row 5 has no code.
    const char* const people =
        "id,code,name\n"
        "1,1,a\n"
        "2,2,b\n"
        "3,9,c\n"
        "4,5,d\n"
        "5,,e\n";
    const char* const checked = ":code => Assert([1, 2, 9, NULL]) => :c\n";
    auto with = [&](const char* rest) { return std::string(checked) + rest; };
    const std::string times10 = with(":c * 10"), plus5 = with(":c + 5"), minus1 = with(":c - 1"),
                      add = with("Add(:c, 5)"), multiply = with("Multiply(:c, 10)"), subtract = with("Subtract(:c, 1)"),
                      use = with("Use(:c)"), branch = with("If (:c = 9) { SetValue(0) } Else { :c + 100 }"),
                      compare = with("If (:c > 1) { SetValue(1) } Else { SetValue(0) }");
    const std::string text = "gender_source_value,person_id";
    const Case cases[] = {
        {"code", times10.c_str(), {kMonth, "10,1", "20,2", "90,3", "null,5"}, 1},
        {"code", plus5.c_str(), {kMonth, "14,3", "6,1", "7,2", "null,5"}, 1},
        {"code", minus1.c_str(), {kMonth, "0,1", "1,2", "8,3", "null,5"}, 1},
        {"code", add.c_str(), {kMonth, "14,3", "6,1", "7,2", "null,5"}, 1},
        {"code", multiply.c_str(), {kMonth, "10,1", "20,2", "90,3", "null,5"}, 1},
        {"code", subtract.c_str(), {kMonth, "0,1", "1,2", "8,3", "null,5"}, 1},
        {"code", use.c_str(), {kMonth, "1,1", "2,2", "9,3", "null,5"}, 1},
        {"code", branch.c_str(), {kMonth, "0,3", "101,1", "102,2", "null,5"}, 1},
        {"code", compare.c_str(), {kMonth, "0,1", "0,5", "1,2", "1,3"}, 1},
        {"name", ":name => AssertNot([\"d\"]) => :t\n:t ++ \"x\"",
         {text, "\"ax\",1", "\"bx\",2", "\"cx\",3", "\"ex\",5"}, 1},
        {"code", ":code => AssertNot([5]) => :c\n:c * 10", {kMonth, "10,1", "20,2", "90,3", "null,5"}, 1},
        {"code", ":code => AssertNot([5]) => :c\nUse(:c)", {kMonth, "1,1", "2,2", "9,3", "null,5"}, 1},
        // A block ending in a passing check has the checked value; a failing one lets the group go on.
        {"code", "{ :code => AssertNot(NULL) => :v } (:v) || { SetValue(-1) => :v } (:v)",
         {kMonth, "-1,5", "1,1", "2,2", "5,4", "9,3"}, 0},
        {"code", "{ :code => Assert([1, 2]) => :v } (:v) || { SetValue(-1) => :v } (:v)",
         {kMonth, "-1,3", "-1,4", "-1,5", "1,1", "2,2"}, 0},
        {"code", "{ :code => AssertNot([2]) => :v  :v * 3 => :w } (:w) || { SetValue(-1) => :w } (:w)",
         {kMonth, "-1,2", "-1,5", "15,4", "27,3", "3,1"}, 0},
        // A check hands its value on to a named output also where a Map found no match for it
        // and the output held that value before.
        {"code", ":code => Map([[7, 70]])\n:code => :w\n:code => AssertNot([5]) => :w",
         {kMonth, "1,1", "2,2", "9,3", "null,5"}, 1},
        // A named output whose rule finds nothing is NULL, whatever it held before.
        {"code", "Use(:code) => :w\n:code => Map([[9, 90]]) => :w",
         {kMonth, "90,3", "null,1", "null,2", "null,4", "null,5"}, 0},
    };
    expectPeople({{"code", "INT"}, {"name", "VARCHAR"}}, people, std::begin(cases), std::end(cases));
}

// A first block whose result is NULL lets the group go on, whichever rule gave the NULL; the last
// block's result stands, NULL included, and a failing last block skips the row.
TEST(ChecksAndFallbacksProgram, AFallbackGoesOnPastANullFromAnyRule) {
    // Row 1 has every column; row 2 has NULL numbers and texts and a one-element list; row 3 has
    // text that AsInt and AsDate cannot read.
    const char* const people =
        "id,n,m,k,s,t,u\n"
        "1,3,2,12,\"a,b\",2020-01-31,1999-12-31\n"
        "2,,2,,x,,1999-12-31\n"
        "3,,,oops,,garbage,1999-12-31\n";
    const std::string text = "gender_source_value,person_id";
    const std::string date = "birth_datetime,person_id";
    const Case cases[] = {
        {"n", "{ :n + 0 => :v } (:v) || { SetValue(-1) => :v } (:v)", {kMonth, "-1,2", "-1,3", "3,1"}, 0},
        {"n", "{ :n * :m => :v } (:v) || { SetValue(-1) => :v } (:v)", {kMonth, "-1,2", "-1,3", "6,1"}, 0},
        {"n", "{ :n - :m => :v } (:v) || { SetValue(-1) => :v } (:v)", {kMonth, "-1,2", "-1,3", "1,1"}, 0},
        {"n", "{ Add(:n, :m) => :v } (:v) || { SetValue(-1) => :v } (:v)", {kMonth, "-1,2", "-1,3", "5,1"}, 0},
        {"n", "{ :n => Use(:n) => :v } (:v) || { SetValue(-1) => :v } (:v)", {kMonth, "-1,2", "-1,3", "3,1"}, 0},
        {"n", "{ SetValue(NULL, \"integer\") => :v } (:v) || { SetValue(7) => :v } (:v)",
         {kMonth, "7,1", "7,2", "7,3"}, 0},
        {"k", "{ :k => AsInt() => :v } (:v) || { SetValue(-1) => :v } (:v)", {kMonth, "-1,2", "-1,3", "12,1"}, 0},
        {"k", R"({ :k => Map([["12", 120]]) => :v } (:v) || { SetValue(-1) => :v } (:v))",
         {kMonth, "-1,2", "-1,3", "120,1"}, 0},
        {"n", "{ :n + 0 => :v } (:v) || { :m + 0 => :v } (:v) || { SetValue(-1) => :v } (:v)",
         {kMonth, "-1,3", "2,2", "3,1"}, 0},
        // The last block's NULL stands; a last block that fails skips the row.
        {"n", "{ :n + 0 => :v } (:v) || { :m * 10 => :v } (:v)", {kMonth, "20,2", "3,1", "null,3"}, 0},
        {"n", "{ :n + 0 => :v } (:v) || { :m => AssertNot(NULL) => :v } (:v)", {kMonth, "2,2", "3,1"}, 1},
        // A later statement reads the last block's NULL as NULL.
        {"n", "{ :n + 0 => :v } (:v) || { :m * 10 => :v } (:v)\n:v + 1", {kMonth, "21,2", "4,1", "null,3"}, 0},
        {"s", R"({ :s => Split(",") => :a  :a => At(1) => :p } (:p) || { SetValue("none") => :p } (:p))",
         {text, "\"b\",1", "\"none\",2", "\"none\",3"}, 0, true},
        {"s", R"({ :s => Trim() => :p } (:p) || { SetValue("none") => :p } (:p))",
         {text, "\"a,b\",1", "\"none\",3", "\"x\",2"}, 0},
        {"t", R"({ :t => AsDate("%Y-%m-%d") => :d } (:d) || { :u => AsDate("%Y-%m-%d") => :d } (:d))",
         {date, "1999-12-31 00:00:00,2", "1999-12-31 00:00:00,3", "2020-01-31 00:00:00,1"}, 0},
        // A block reads the variables named before the group, also after a rule without input
        // on a line of its own ended the other fields' scope, there or before the group.
        {"n", ":n + 1 => :s\n{ } (:u) || { Use(:s)\n:s + 5 } (:u)", {kMonth, "9,1", "null,2", "null,3"}, 0},
        {"n", ":n => :w\nUse(:m)\n{ } (:w) || { Use(:w) => :v } (:w)", {kMonth, "3,1", "null,2", "null,3"}, 0},
        // A group whose first block gives no value is known by its name, of the value a later
        // block gives.
        {"n", "{ } (:v) || { Use(:m) } (:v)\n:v + 1", {kMonth, "3,1", "3,2", "null,3"}, 0},
        {"n", "{ If (:n > 2) { } } (:w) || { SetValue(4) } (:w)\n:w => :x", {kMonth, "4,1", "4,2", "4,3"}, 0},
    };
    expectPeople({{"n", "INT"}, {"m", "INT"}, {"k", "VARCHAR"}, {"s", "VARCHAR"}, {"t", "VARCHAR"}, {"u", "VARCHAR"}},
                 people, std::begin(cases), std::end(cases));
}

}  // namespace
