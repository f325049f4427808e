#pragma once
// Generated logic forms for rule_forms_test.cpp: a small model of a form (the arrows into one CDM
// field and the field's own logic) that prints as logic text, a seeded generator of such forms, the
// ways to make a form smaller (for the shrinker), and a run of many forms through the path a run
// takes, in process: the mapping document read into the model, the CDM tables' rules parsed,
// lowered and compiled by the transform manager, the source rows read from CSV and the rows
// written by the CSV target.
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tm/rule_evaluator_support.h"

namespace rule_forms {

// ---- the form model -------------------------------------------------------------------------

struct Expr {
    enum class Kind { Int, Text, Null, Ref, Binary, Raw, Not };
    Kind kind = Kind::Null;
    long long number = 0;
    std::string text;  // Text: the literal; Ref: the name; Binary: the operator as written
    std::vector<Expr> operands;

    static Expr integer(long long n) { return {Kind::Int, n, {}, {}}; }
    static Expr string(std::string s) { return {Kind::Text, 0, std::move(s), {}}; }
    static Expr null() { return {Kind::Null, 0, {}, {}}; }
    static Expr ref(std::string name) { return {Kind::Ref, 0, std::move(name), {}}; }
    static Expr raw(std::string written) { return {Kind::Raw, 0, std::move(written), {}}; }  // a duration
    static Expr binary(std::string op, Expr l, Expr r) { return {Kind::Binary, 0, std::move(op), {std::move(l), std::move(r)}}; }
    static Expr negated(Expr e) { return {Kind::Not, 0, "!", {std::move(e)}}; }
    std::string print(bool top = true) const;
};

struct Stmt;
using Body = std::vector<Stmt>;

struct Case {
    std::optional<Expr> value;  // none: Default
    Body body;
};

struct Stmt {
    enum class Kind { Rule, Value, If, Switch, Block, Fallback, Parallel };
    Kind kind = Kind::Rule;
    // Rule: inputs => calls (a conditional chain when several) => output. Value: expr => output.
    std::vector<std::string> inputs;
    std::vector<std::string> calls;
    Expr expr;  // Value: the expression; If: the condition; Switch: the subject
    std::string output;
    Body then, otherwise;  // If
    bool hasElse = false;
    std::vector<Case> cases;  // Switch
    std::vector<Body> blocks;  // Block: one; Fallback and Parallel: two or more, each naming `output`

    std::string print() const;
};

std::string printBody(Body const& body, std::string const& separator);

// The arrows into the field `v' of a CDM table and the field's logic. `text`: the column is a
// VARCHAR, else an INTEGER.
struct Form {
    struct Arrow {
        std::string sourceField;
        Body logic;
        // Leading statements the shrinker keeps (a Split before its Spawn).
        std::size_t pinned = 0;
    };
    std::vector<Arrow> arrows;
    Body fieldLogic;
    bool text = false;
    // The table has a VARCHAR field nr, fed by the arrow from c with `:c => Split(";")`, which the
    // logic reads (NumberOfResults(:nr)).
    bool wField = false;
    // The table's logic is `LoopOver([:v])`.
    bool loopOver = false;
    // The shapes the generator made the form to hold, for the check that each is made and judged
    // (a form of one of the shapes below names its rule, its place and its logic).
    std::vector<std::string> shapes;
    // The constructs (as rule_eval::constructsIn names them) a row's evaluation runs where its path
    // reaches those shapes: a shape is judged only through such rows (or where the logic is refused).
    // Empty: witnessesOf(shape) says.
    std::vector<std::string> reachedBy;

    rule_eval::FieldLogic logic() const;
    // Every text of the form, for messages.
    std::string show() const;
    // The number of statements and expressions in it, the shrinker's measure.
    std::size_t size() const;
};

// ---- generating and shrinking ---------------------------------------------------------------

// Forms up to `depth` levels of nesting, over the source fields a, b, m (integers), g, s (text), d
// (a date as text), k (a code of the vocabulary ICD10) and c (a list of codes separated by ";").
// A shape and choices within it forced (-1: chosen at random), for the sweep.
struct Sweep {
    int shape = -1;
    int a = -1;
    int b = -1;
};
Form generateForm(std::mt19937_64& random, int depth, Sweep const& sweep = {});

// Forms that hold each construct in each place the guide allows it, whatever the seed: each
// aggregate in each body of field logic and after an If or a Switch, each jump and Break in each
// body, Spawn in each body, each rule without input named and not, each rule without input first
// in each block of a group. A run starts with them.
std::vector<Sweep> sweep();

// The constructs one of which a row's evaluation runs where its path reaches the shapes the form was
// made to hold: its `reachedBy', else those the shapes' names give (the rule or jump a shape is about,
// in the body it stands in). None for a shape this does not know: such a shape is judged only where
// its logic is refused.
std::vector<std::string> witnessesOf(Form const& form);

// Every form one step smaller than `form`: a statement left out, a body or block in place of the
// construct that holds it, an Else or a Case left out, an expression replaced by one of its
// operands or a literal, an arrow or the field logic left out.
std::vector<Form> smallerForms(Form const& form);

// ---- running forms --------------------------------------------------------------------------

// One source row: id, a, b, g, c, s, d, k, m (a missing value is NULL, an empty cell of the CSV
// file).
struct SourceRow {
    long long id = 0;
    std::optional<long long> a, b;
    std::optional<std::string> g, c, s, d, k;
    std::optional<long long> m;
    rule_eval::Row fields() const;
    std::string show() const;
};

// What the run did with one form.
struct RunResult {
    bool refused = false;  // the table failed when its rules were built
    bool crashed = false;  // the run crashed, hung or threw (the form alone, once batches are halved)
    std::string why;       // the table's failure, or how the run ended
    std::string warnings;  // the table's first warnings (why rows were skipped), one per line
    // Per source id: the cells written for the field, in the column's text (NULL as "NULL",
    // texts unquoted), sorted; a row not written has no entry.
    std::map<long long, std::vector<std::string>> written;
};

// Runs every form as a CDM table of its own (new mode) over the rows, with `workers` worker
// threads, through runTables (support/inprocess/table_run.h): in a child process, a batch whose
// run crashes, hangs or throws is run again in parts until the forms that break it stand alone.
std::vector<RunResult> runForms(std::vector<Form> const& forms, std::vector<SourceRow> const& rows, int workers);

// The cells the guide's outcome means: not written (nullopt), or the sorted cells. The forms'
// tables are no tables of the CDM, so a column of either type takes every value as its text.
std::optional<std::vector<std::string>> expectedCells(rule_eval::Outcome const& outcome);

// What the rules that read the run's configuration and the row's other fields are given: the
// environment value SITE, the vocabulary ICD10 (d maps to 5001-5004, e to 5005), the row's id and nr.
rule_eval::Context contextOf(Form const& form, SourceRow const& row);

// Whether `real' cells are what `expected' ones mean (an AutoGenId cell is any whole number from 0).
bool cellsMatch(std::vector<std::string> const& expected, std::vector<std::string> const& real);

}  // namespace rule_forms
