#pragma once
// A direct evaluator of what a logic text means, as docs/rule-language.md says it, for the
// generated-forms check (rule_forms_test.cpp). It walks the syntax tree the parser makes, before
// any lowering, and follows the guide's sentences one construct at a time; it shares no code with
// the lowering, the plan compiler or the executor, so it can tell when they disagree with the
// guide.
//
// It covers what the generator makes: statements with named results, rule calls (SetValue, Map
// with and without a default, VocabMap, Use, Assert, AssertNot, the aggregates, the rules that make
// a value without input, the text, date and conversion rules, conditional chains with `||`),
// Mark and the jumps, Break, expressions over integers, text, dates, durations and NULL, If/Else,
// Switch/Case/Default, blocks with a declared result, `||` and `++` groups, Spawn with statements
// after it (in any body), LoopOver over the field, and field logic that works on one value per
// arrow and reads the arrows' variables by name. Texts in the older syntax (rule calls one after
// another) are read as the current syntax reads them.
//
// Each evaluation names the constructs it ran (`Outcome::reached`), as `constructsIn` names those
// a text holds, so that the check can say which constructs it made and which it judged.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "parser/ast.h"

namespace rule_eval {

// The cell an AutoGenId value stands for: any whole number from 0 on.
inline constexpr char const* kIdCell = "<id>";

// A value of the language as the guide describes it.
struct Val {
    // Date: `number` seconds since 1970 (UTC). Id: a number AutoGenId gave, which the guide names
    // only as "a new integer id per row": any whole number from 0 on.
    enum class Kind { Null, Int, Text, Bool, Array, Date, Id };
    Kind kind = Kind::Null;
    long long number = 0;
    std::string text;
    bool flag = false;
    std::vector<Val> items;
    // An array whose order the guide does not give (a lookup's several results).
    bool unordered = false;

    static Val null() { return {}; }
    static Val integer(long long n) {
        Val v;
        v.kind = Kind::Int;
        v.number = n;
        return v;
    }
    static Val string(std::string s) {
        Val v;
        v.kind = Kind::Text;
        v.text = std::move(s);
        return v;
    }
    static Val date(long long seconds) {
        Val v;
        v.kind = Kind::Date;
        v.number = seconds;
        return v;
    }
    static Val id() {
        Val v;
        v.kind = Kind::Id;
        return v;
    }
    static Val boolean(bool b) {
        Val v;
        v.kind = Kind::Bool;
        v.flag = b;
        return v;
    }
    bool isNull() const { return kind == Kind::Null; }
    bool operator==(Val const& other) const;
    // As a text column receives it (the guide's "What a text column receives"); NULL is empty, an
    // Id is kIdCell.
    std::string columnText() const;
    // For messages: NULL, 5, "F", True, [1, 2].
    std::string show() const;
};

// What the guide says becomes of one row.
struct Outcome {
    enum class Kind {
        Written,    // the row is written with `values` (one per row Spawn makes)
        Skipped,    // the row is skipped (a check, a failing rule, a value that holds nothing)
        Refused,    // the logic is refused when the rules are built: the table fails
        Unjudged,   // the guide does not say; `why` names the construct
    };
    Kind kind = Kind::Written;
    std::vector<Val> values;
    std::string why;
    // The constructs the evaluation ran (see constructsIn).
    std::set<std::string> reached;

    static Outcome written(std::vector<Val> values) { return {Kind::Written, std::move(values), {}, {}}; }
    static Outcome skipped(std::string why) { return {Kind::Skipped, {}, std::move(why), {}}; }
    static Outcome refused(std::string why) { return {Kind::Refused, {}, std::move(why), {}}; }
    static Outcome unjudged(std::string why) { return {Kind::Unjudged, {}, std::move(why), {}}; }
    std::string show() const;
};

// The logic of one CDM field: arrows (source field and logic, the logic possibly empty) and the
// field's own logic (possibly empty). Texts in the current syntax.
struct FieldLogic {
    struct Arrow {
        std::string sourceField;
        std::string logic;
    };
    std::vector<Arrow> arrows;
    std::string fieldLogic;
    // The table's logic is `LoopOver([:field])`: each element of the field's array is a row.
    bool loopOver = false;
    // The column is a VARCHAR ("A VARCHAR column receives text as it is; other values are written
    // as text"); else an INTEGER, which the guide says receives numbers.
    bool textColumn = true;
    // The source columns' kinds, as the rules are built over them (a column not named here takes
    // the kind of its value in the row).
    std::map<std::string, Val::Kind> columns = {};
    // The source table's columns in order: of two arrows, the later is the one from the later column
    // (from one column, the later in `arrows`), whose variable the field's logic reads where both
    // name one. Empty: the order of `arrows`.
    std::vector<std::string> columnOrder = {};
};

// What the row's other fields and the run's configuration hold, for the rules that read them.
struct Context {
    // The row's other CDM fields by name (GetCDMFieldValue, NumberOfResults).
    std::map<std::string, Val> cdmFields;
    // The configuration's `environment values` (GetEnvironmentValue).
    std::map<std::string, std::string> environment;
    // "VOCABULARY/code" -> the standard concepts the code maps to (domain Condition), in id order.
    std::map<std::string, std::vector<long long>> vocabulary;
};

// Source fields of a row by name; a missing name is NULL.
using Row = std::map<std::string, Val>;

// What the guide says the field gets for `row`. Field logic after several arrows starts from one
// value per arrow, each arrow's result, and reads the variables the arrows named, as "An arrow runs
// first; the CDM field's logic then runs over what the arrows gave" says.
Outcome evaluate(FieldLogic const& logic, Row const& row, Context const& context = {});

// The constructs a text holds, as names: "WHAT @ WHERE" (WHERE: "arrow" or "field logic", and the
// body: Then, Else, Case, Default, block, group block), "WHAT after an If" and "WHAT after a
// Switch" (the statement before it in its body), "WHAT nested" (two bodies deep or more), and
// "WHAT" alone. WHAT is a rule's name ("named X" for a rule without input that names its output,
// "X[]" with a result size), "If", "Switch", "block", "|| group", "++ group", "conditional chain",
// or an operator ("++"). An evaluation adds what only a value shows ("date + duration", "date -
// date", "Max of dates", "NumberOfResults of an array").
std::set<std::string> constructsIn(std::string const& text, bool fieldLogic);

// The same for one logic text over a starting chain value (the arrow's value) and the fields the
// text may name. Exposed for the evaluator's own tests.
Outcome evaluateText(std::string const& text, std::vector<Val> const& start, Row const& fields);

}  // namespace rule_eval
