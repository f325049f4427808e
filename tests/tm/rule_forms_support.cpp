#include "tm/rule_forms_support.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <utility>

#include "support/inprocess/table_run.h"
#include "support/target_files.h"

namespace rule_forms {

using rule_eval::Outcome;
using rule_eval::Val;

// ---- printing -------------------------------------------------------------------------------

std::string Expr::print(bool top) const {
    switch (kind) {
        case Kind::Int: return std::to_string(number);
        case Kind::Text: return "\"" + text + "\"";
        case Kind::Null: return "NULL";
        case Kind::Raw: return text;
        case Kind::Not: return "!(" + operands[0].print(true) + ")";
        case Kind::Ref: return ":" + text;
        case Kind::Binary: {
            std::string const inner = operands[0].print(false) + " " + text + " " + operands[1].print(false);
            return top ? inner : "(" + inner + ")";
        }
    }
    return "";
}

std::string printBody(Body const& body, std::string const& separator) {
    std::string out;
    for (Stmt const& s : body) out += (out.empty() ? "" : separator) + s.print();
    return out;
}

namespace {

std::string braced(Body const& body) {
    return body.empty() ? "{ }" : "{ " + printBody(body, "\n") + " }";
}

std::string named(std::string const& output) { return output.empty() ? "" : " => :" + output; }

}  // namespace

std::string Stmt::print() const {
    switch (kind) {
        case Kind::Rule: {
            std::string out;
            for (std::size_t i = 0; i < inputs.size(); ++i) out += (i ? ", :" : ":") + inputs[i];
            if (!inputs.empty()) out += " => ";
            for (std::size_t i = 0; i < calls.size(); ++i) out += (i ? " || " : "") + calls[i];
            return out + named(output);
        }
        case Kind::Value: return expr.print() + named(output);
        case Kind::If:
            return "If (" + expr.print() + ") " + braced(then) + (hasElse ? " Else " + braced(otherwise) : "");
        case Kind::Switch: {
            std::string out = "Switch (" + expr.print() + ") {";
            for (Case const& c : cases) {
                out += c.value ? " Case " + c.value->print() + ":" : " Default:";
                if (!c.body.empty()) out += " " + printBody(c.body, "\n");
            }
            return out + " }";
        }
        case Kind::Block: return braced(blocks.at(0)) + (output.empty() ? "" : " (:" + output + ")");
        case Kind::Fallback:
        case Kind::Parallel: {
            std::string out;
            for (Body const& b : blocks)
                out += (out.empty() ? "" : (kind == Kind::Fallback ? " || " : " ++ ")) + braced(b) + " (:" + output + ")";
            return out;
        }
    }
    return "";
}

rule_eval::FieldLogic Form::logic() const {
    rule_eval::FieldLogic out;
    out.loopOver = loopOver;
    out.textColumn = text;
    out.columns = {{"sid", Val::Kind::Int}, {"a", Val::Kind::Int},  {"b", Val::Kind::Int},  {"m", Val::Kind::Int},
                   {"g", Val::Kind::Text},  {"c", Val::Kind::Text}, {"s", Val::Kind::Text}, {"d", Val::Kind::Text},
                   {"k", Val::Kind::Text}};
    out.columnOrder = {"sid", "a", "b", "g", "c", "s", "d", "k", "m"};
    for (Arrow const& a : arrows) out.arrows.push_back({a.sourceField, printBody(a.logic, "\n")});
    out.fieldLogic = printBody(fieldLogic, "\n");
    return out;
}

std::string Form::show() const {
    std::string out = std::string("column ") + (text ? "VARCHAR" : "INTEGER");
    if (loopOver) out += ", table logic LoopOver([:v])";
    if (wField) out += ", beside the field nr (arrow from c: :c => Split(\";\"))";
    for (Arrow const& a : arrows) {
        out += "\n  arrow from " + a.sourceField + ":";
        out += a.logic.empty() ? " (no logic)" : "\n    " + printBody(a.logic, "\n    ");
    }
    if (!fieldLogic.empty()) out += "\n  field logic:\n    " + printBody(fieldLogic, "\n    ");
    return out;
}

namespace {

std::size_t exprSize(Expr const& e) {
    std::size_t n = 1;
    for (Expr const& o : e.operands) n += exprSize(o);
    return n;
}

std::size_t bodySize(Body const& body);

std::size_t stmtSize(Stmt const& s) {
    std::size_t n = 2 + s.calls.size() + (s.output.empty() ? 0 : 1) + s.inputs.size();
    if (s.kind == Stmt::Kind::Value || s.kind == Stmt::Kind::If || s.kind == Stmt::Kind::Switch) n += exprSize(s.expr);
    n += bodySize(s.then) + bodySize(s.otherwise) + (s.hasElse ? 1 : 0);
    for (Case const& c : s.cases) n += 1 + bodySize(c.body);
    for (Body const& b : s.blocks) n += 1 + bodySize(b);
    return n;
}

std::size_t bodySize(Body const& body) {
    std::size_t n = 0;
    for (Stmt const& s : body) n += stmtSize(s);
    return n;
}

}  // namespace

std::size_t Form::size() const {
    std::size_t n = 0;
    for (Arrow const& a : arrows) n += 3 + bodySize(a.logic);
    return n + bodySize(fieldLogic) + (fieldLogic.empty() ? 0 : 1);
}

// ---- generating -----------------------------------------------------------------------------

namespace {

// The type of value a generated body works with: integers (the source fields a, b, m), text (g, s)
// or dates (d). A body keeps to its type, so that the branches of an If give values of one type.
enum class Flavour { Int, Text, Date };

class Generator {
public:
    Generator(std::mt19937_64& random, Flavour flavour, std::vector<std::string> fields, int& labels)
        : r_(random), flavour_(flavour), fields_(std::move(fields)), labels_(labels) {}

    // The variables this body type writes, few so that branches and blocks name the same ones.
    std::vector<std::string> newNames = {"v", "w", "x"};
    // Field logic: the aggregates stand anywhere, over the values the arrows gave.
    bool fieldLogic = false;
    // Every rule names its input: the chain's value has no one type (the array a Spawn in a branch
    // left on the rows that ran the other branch, the element on the others).
    bool explicitInputs = false;
    // The rule reads the CDM field w (NumberOfResults(:w)): the table gets it.
    bool usesW = false;
    bool allowJumps = true;

    // A body of one to three statements.
    Body body(int depth, bool inGroup, std::string const& mustName = "") {
        Body out;
        int const roll = pick(100);
        int const n = roll < 55 ? 1 : roll < 88 ? 2 : 3;
        bool ended = false;
        for (int i = 0; i < n && !ended; ++i) {
            Body more = statements(depth, inGroup);
            // Break and a jump to the end stand last: no row reaches what follows them.
            ended = more.back().calls.size() == 1 &&
                    (more.back().calls[0] == "Break()" || more.back().calls[0] == "JumpTo(\"__end__\")");
            for (Stmt& s : more) {
                // A lone `:x' is no statement of the guide's (`:x => :y' is).
                if (s.kind == Stmt::Kind::Value && s.output.empty() && s.expr.kind == Expr::Kind::Ref)
                    s.expr = flavour_ == Flavour::Text ? Expr::binary("++", s.expr, Expr::string("!"))
                                                       : Expr::binary("+", s.expr, Expr::integer(literal()));
                out.push_back(s);
                wrote(s.output);
            }
        }
        // A group's block mostly ends by naming the group's result.
        if (!mustName.empty() && !ended && chance(80)) {
            Stmt last = valueStatement(inGroup);
            last.output = mustName;
            if (chance(50) && !out.empty() && out.back().kind != Stmt::Kind::Rule) out.back() = last;
            else out.push_back(last);
            wrote(mustName);
        }
        return out;
    }

    std::string newName() { return newNames[static_cast<std::size_t>(pick(static_cast<int>(newNames.size())))]; }
    void wrote(std::string const& name) {
        // The dates a body of integers keeps on its way to a number are no integers to read.
        if (flavour_ != Flavour::Date && (name == "dt" || name == "du")) return;
        if (!name.empty() && std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
    }

    // One statement, or a few that belong together (a jump and its mark, a date and its part).
    Body statements(int depth, bool inGroup) {
        if (allowJumps && chance(11)) return jump(inGroup);
        if (flavour_ == Flavour::Int && !fieldLogic && chance(8)) return dateToInt();
        int const kind = pick(depth > 0 ? 100 : 55);
        if (kind < 55) {
            Stmt s = valueStatement(inGroup);
            if (s.output.empty() && chance(40) && !isNoName(s)) s.output = newName();
            return {s};
        }
        if (kind < 68) return {ifStatement(depth, inGroup)};
        if (kind < 79) return {switchStatement(depth, inGroup)};
        if (kind < 84) return {blockStatement(depth, inGroup)};
        // `++' gathers an array, which only a text column holds.
        if (textColumn && chance(40)) return {groupStatement(depth, Stmt::Kind::Parallel)};
        return {groupStatement(depth, Stmt::Kind::Fallback)};
    }
    bool textColumn = false;

    static bool isNoName(Stmt const& s) {
        return s.kind == Stmt::Kind::Rule && !s.calls.empty() &&
               (s.calls[0].rfind("Mark", 0) == 0 || s.calls[0].rfind("Jump", 0) == 0 || s.calls[0] == "Break()");
    }

    // Mark, JumpTo, JumpIf, JumpIfNot and Break, with statements the jump passes over.
    // 0 JumpTo, 1 JumpIf, 2 and 3 JumpIfNot, 4 Break, 5 JumpTo("__end__"); -1: any.
    int forcedJump = -1;
    // The label of every jump and mark made (one label in several bodies); empty: a new one each.
    std::string forcedLabel;
    // The date part, or the unit rule and the As-unit rule, of dateToInt; -1: any.
    int forcedPart = -1, forcedUnit = -1;

    Body jump(bool inGroup) {
        int const kind = forcedJump >= 0 ? forcedJump : pick(inGroup ? 4 : 6);
        std::string const label = forcedLabel.empty() ? "L" + std::to_string(++labels_) : forcedLabel;
        Stmt j;
        j.kind = Stmt::Kind::Rule;
        if (kind == 0) {
            j.calls = {"JumpTo(\"" + label + "\")"};
        } else if (kind <= 3) {
            std::string const rule = kind == 1 ? "JumpIf" : "JumpIfNot";
            bool const text = flavour_ == Flavour::Text;
            std::string const given = text ? (pick(2) ? "\"F\"" : "\"x\"") : std::to_string(literal());
            j.calls = {rule + "(" + given + ", \"" + label + "\")"};
            // Over a field or variable, or the chain's own value (none in a block of a group).
            if (flavour_ != Flavour::Int || explicitInputs || fieldLogic || inGroup || chance(60))
                j.inputs = {text ? readableText() : readableInt()};
        } else if (kind == 4) {
            j.calls = {"Break()"};
            return {j};
        } else {
            j.calls = {"JumpTo(\"__end__\")"};
            return {j};
        }
        Stmt mark;
        mark.kind = Stmt::Kind::Rule;
        mark.calls = {"Mark(\"" + label + "\")"};
        Body out{j};
        Stmt over = valueStatement(inGroup);
        if (over.output.empty() && over.kind == Stmt::Kind::Value && over.expr.kind == Expr::Kind::Ref)
            over.output = newName();
        out.push_back(over);
        wrote(over.output);
        out.push_back(mark);
        // A statement after the mark, sometimes.
        if (chance(40)) {
            Stmt after = valueStatement(inGroup);
            if (after.kind == Stmt::Kind::Value && after.expr.kind == Expr::Kind::Ref) after.output = newName();
            out.push_back(after);
            wrote(after.output);
        }
        return out;
    }

    // A date read from d and an integer made of it: a part, or a span in some unit.
    Body dateToInt() {
        static char const* const kParts[] = {"YearFromDate()", "MonthFromDate()", "DayFromDate()",
                                             "HourFromDate()", "MinuteFromDate()", "SecondFromDate()"};
        static char const* const kUnits[] = {"Seconds", "Minutes", "Hours", "Days", "Months", "Years"};
        // As dateStatement's durations: the last two reach near the ends of the years held, or past them.
        static char const* const kSteps[] = {"30d", "12h", "998000y", "999000y"};
        Body out;
        Stmt date;
        date.inputs = {pick(5) == 0 ? "a" : "d"};
        date.calls = {date.inputs[0] == "d" && chance(30) ? "AsDate(\"%Y-%m-%d\")" : "AsDate()"};
        date.output = "dt";
        out.push_back(date);
        if (forcedUnit < 0 && (forcedPart >= 0 || chance(50))) {
            Stmt part;
            part.inputs = {"dt"};
            part.calls = {kParts[forcedPart >= 0 ? forcedPart : pick(6)]};
            if (chance(50)) part.output = newName();
            out.push_back(part);
            wrote(part.output);
            return out;
        }
        // A span: a number of units as seconds, added to the date, and the date taken from it.
        Stmt offset;
        offset.inputs = {readable()};
        offset.calls = {std::string(kUnits[forcedUnit >= 0 ? forcedUnit : pick(6)]) + "()"};
        offset.output = "o";
        out.push_back(offset);
        Stmt later;
        later.kind = Stmt::Kind::Value;
        later.expr = chance(50) ? Expr::binary("+", Expr::ref("dt"), Expr::ref("o"))
                                : Expr::binary(pick(2) ? "+" : "-", Expr::ref("dt"), Expr::raw(kSteps[pick(4)]));
        later.output = "du";
        out.push_back(later);
        Stmt span;
        span.kind = Stmt::Kind::Value;
        span.expr = pick(2) ? Expr::binary("-", Expr::ref("du"), Expr::ref("dt")) : Expr::binary("-", Expr::ref("dt"), Expr::ref("du"));
        span.output = "o";
        out.push_back(span);
        Stmt unit;
        unit.inputs = {"o"};
        unit.calls = {"As" + std::string(kUnits[forcedUnit >= 0 ? forcedUnit : pick(6)]) + "()"};
        if (chance(50)) unit.output = newName();
        out.push_back(unit);
        wrote(unit.output);
        return out;
    }

    // A statement that gives a value of the body's type.
    Stmt valueStatement(bool inGroup) {
        if (flavour_ == Flavour::Text) return textStatement(inGroup);
        if (flavour_ == Flavour::Date) return dateStatement();
        Stmt s;
        int const kind = pick(100);
        if (fieldLogic && kind < 30) {
            // The aggregates: over the chain's values, or over named inputs.
            static char const* const kAggregates[] = {"Sum()", "Min()", "Max()", "Count()"};
            s.calls = {kAggregates[pick(4)]};
            if (chance(20)) s.inputs = {readable(), readable()};
            if (!s.inputs.empty() || chance(50)) s.output = newName();
            return s;
        }
        if (kind < 36) {
            // A field, a variable or an operator: a bare literal is no statement of the guide's.
            s.kind = Stmt::Kind::Value;
            s.expr = intExpr(1 + pick(2));
            if (s.expr.kind != Expr::Kind::Binary && s.expr.kind != Expr::Kind::Ref) s.expr = Expr::ref(readable());
            return s;
        }
        s.kind = Stmt::Kind::Rule;
        if (kind < 46) {
            s.calls = {"SetValue(" + std::to_string(literal()) + ")"};
        } else if (kind < 60) {
            // A Map over a field or variable, with or without a default, or in a conditional chain.
            s.inputs = {readable()};
            std::string const map = pick(2) ? "Map([[5, 50], [6, 60]])" : "Map([[-1, 7], [0, 8]])";
            int const form = pick(3);
            if (form == 0) s.calls = {map};
            else if (form == 1) s.calls = {map.substr(0, map.size() - 1) + ", 0)"};
            else s.calls = {map, "SetValue(" + std::to_string(literal()) + ")"};
            if (!inGroup && !explicitInputs && !fieldLogic && chance(25)) s.inputs.clear();  // over the chain's own value
        } else if (kind < 70) {
            s.inputs = {readable()};
            int const check = pick(4);
            s.calls = {check == 0 ? "AssertNot([5])" : check == 1 ? "AssertNot([NULL])" : check == 2 ? "Assert([5, 3, 0, NULL])" : "Assert([-1, 5, 10])"};
            if (!inGroup && !explicitInputs && !fieldLogic && chance(25)) s.inputs.clear();
        } else if (kind < 76) {
            s.calls = {"Use(:" + readable() + ")"};
        } else {
            // The rules that make a value without input, named or not.
            int const rule = pick(fieldLogic ? 4 : 5);
            if (rule == 0) s.calls = {"GetCDMFieldValue(:id)"};
            else if (rule == 1) s.calls = {"NumberOfResults(:id)"};
            else if (rule == 2) s.calls = {"AutoGenId()"};
            else if (rule == 3) {
                s.calls = {"NumberOfResults(:nr)"};
                usesW = true;
            } else {
                s.calls = {"SetValue(" + std::to_string(literal()) + ")"};
            }
            if (chance(50)) s.output = newName();
        }
        return s;
    }

    // Text: the text rules over g, s and the text variables, constants, Map, the checks.
    Stmt textStatement(bool inGroup) {
        Stmt s;
        int const kind = pick(100);
        if (fieldLogic && kind < 20) {
            s.calls = {pick(2) ? "Max()" : pick(2) ? "Min()" : "Count()"};
            return s;
        }
        if (kind < 15) {
            s.kind = Stmt::Kind::Value;
            s.expr = Expr::binary("++", Expr::ref(readableText()), chance(50) ? Expr::string("-") : Expr::ref(readableText()));
            if (chance(30)) s.expr = Expr::binary("++", s.expr, Expr::ref(readableText()));
            return s;
        }
        s.kind = Stmt::Kind::Rule;
        static char const* const kRules[] = {"Trim()", "SubString(0, 2)", "SubString(1)", "Truncate(3)", "PrePad(6, \"0\")",
                                             "PostPad(6)", "InsertStringAt(1, \".\")", "Regex(/[0-9]+/)", "Regex(/[a-z]/)"};
        if (kind < 50) {
            s.inputs = {readableText()};
            s.calls = {kRules[pick(9)]};
            if (!inGroup && !explicitInputs && !fieldLogic && chance(20)) s.inputs.clear();
        } else if (kind < 58) {
            s.calls = {"Concat(:" + readableText() + ", \"-\", :" + readableText() + ")"};
        } else if (kind < 64) {
            s.calls = {"SetValue(\"" + std::string(pick(2) ? "k" : "F") + "\")"};
        } else if (kind < 74) {
            s.inputs = {readableText()};
            std::string const map = "Map([[\"F\", \"woman\"], [\"M\", \"man\"]]";
            int const form = pick(3);
            if (form == 0) s.calls = {map + ")"};
            else if (form == 1) s.calls = {map + ", \"none\")"};
            else s.calls = {map + ")", "SetValue(\"other\")"};
        } else if (kind < 80) {
            s.inputs = {readableText()};
            s.calls = {pick(2) ? "AssertNot([\"x\"])" : "Assert([\"F\", \"M\", \"x\", NULL])"};
        } else if (kind < 86) {
            s.inputs = {pick(2) ? "a" : "m"};
            if (std::find(fields_.begin(), fields_.end(), s.inputs[0]) == fields_.end()) s.inputs = {"a"};
            s.calls = {"AsString()"};
        } else if (kind < 94) {
            s.calls = {"GetEnvironmentValue(\"SITE\")"};
            if (chance(50)) s.output = newName();
        } else {
            s.calls = {"Use(:" + readableText() + ")"};
        }
        return s;
    }

    // Dates: read from d (or from the seconds in a), moved by a duration or a span.
    Stmt dateStatement() {
        Stmt s;
        int const kind = pick(100);
        if (fieldLogic && kind < 30) {
            s.calls = {pick(2) ? "Max()" : "Min()"};
            return s;
        }
        if (kind < 45 || names_.empty()) {
            s.inputs = {pick(4) == 0 ? "a" : "d"};
            s.calls = {s.inputs[0] == "d" && chance(30) ? "AsDate(\"%Y-%m-%d\")" : "AsDate()"};
            return s;
        }
        if (kind < 80) {
            s.kind = Stmt::Kind::Value;
            // The last two take a date of today near the ends of the years a date holds (998000
            // years of 365 days from 2020 is the year 999357), or past them (999000 years), where a
            // date is no value.
            static char const* const kDurations[] = {"30d", "12h", "15m", "10s", "2y", "998000y", "999000y"};
            s.expr = Expr::binary(pick(2) ? "+" : "-", Expr::ref(readableDate()), Expr::raw(kDurations[pick(7)]));
            return s;
        }
        s.calls = {"Use(:" + readableDate() + ")"};
        return s;
    }

    Stmt ifStatement(int depth, bool inGroup) {
        Stmt s;
        s.kind = Stmt::Kind::If;
        s.expr = condition();
        s.then = chance(10) ? Body{} : body(depth - 1, inGroup);
        s.hasElse = chance(60);
        if (s.hasElse) s.otherwise = chance(10) ? Body{} : body(depth - 1, inGroup);
        return s;
    }

    Stmt switchStatement(int depth, bool inGroup) {
        Stmt s;
        s.kind = Stmt::Kind::Switch;
        if (hasField("g") && chance(60)) {
            s.expr = Expr::ref("g");
            s.cases.push_back({Expr::string("F"), chance(10) ? Body{} : body(depth - 1, inGroup)});
            if (chance(60)) s.cases.push_back({Expr::string("M"), body(depth - 1, inGroup)});
        } else {
            s.expr = Expr::ref(readableInt());
            s.cases.push_back({Expr::integer(5), chance(10) ? Body{} : body(depth - 1, inGroup)});
            if (chance(60)) s.cases.push_back({Expr::integer(-1), body(depth - 1, inGroup)});
        }
        if (chance(60)) s.cases.push_back({std::nullopt, chance(10) ? Body{} : body(depth - 1, inGroup)});
        return s;
    }

    Stmt blockStatement(int depth, bool inGroup) {
        Stmt s;
        s.kind = Stmt::Kind::Block;
        s.output = newName();
        s.blocks = {body(depth - 1, inGroup, s.output)};
        return s;
    }

    Stmt groupStatement(int depth, Stmt::Kind kind) {
        Stmt s;
        s.kind = kind;
        s.output = newName();
        int const n = 2 + (chance(25) ? 1 : 0);
        for (int i = 0; i < n; ++i) s.blocks.push_back(body(depth - 1, true, s.output));
        return s;
    }

    // An operand that names a field or variable, or an operator over such operands and literals
    // (an operator of literals only is a constant, which the guide treats apart).
    Expr intExpr(int depth) {
        if (depth <= 0 || chance(45)) return Expr::ref(readable());
        static char const* const kOps[] = {"+", "-", "*"};
        Expr left = intExpr(depth - 1);
        Expr right = chance(50) ? intExpr(depth - 1) : chance(4) ? Expr::null() : Expr::integer(literal());
        if (chance(50)) std::swap(left, right);
        return Expr::binary(kOps[pick(3)], std::move(left), std::move(right));
    }

    // A condition; compound (`&&', `||', `!') sometimes, or always where `compound' is set.
    Expr condition() {
        if (!compound && !chance(12)) return simpleCondition();
        int const kind = pick(compound ? 4 : 3);
        if (kind == 2) return Expr::negated(simpleCondition());
        Expr both = Expr::binary(pick(2) ? "&&" : "||", simpleCondition(), simpleCondition());
        return kind == 3 ? Expr::negated(std::move(both)) : both;
    }
    bool compound = false;

    Expr simpleCondition() {
        if (hasField("g") && chance(30)) {
            int const kind = pick(4);
            if (kind == 0) return Expr::binary("=", Expr::ref("g"), Expr::null());
            return Expr::binary(kind == 3 ? "<>" : "=", Expr::ref("g"), Expr::string(pick(2) ? "F" : "M"));
        }
        static char const* const kOps[] = {">", "<", ">=", "<=", "=", "<>"};
        std::string const first = readableInt();
        Expr left = chance(80) || flavour_ != Flavour::Int ? Expr::ref(first) : intExpr(2);
        int const kind = pick(10);
        if (kind == 0) return Expr::binary("=", std::move(left), Expr::null());
        if (kind == 1) return Expr::binary("<>", std::move(left), Expr::null());
        if (kind == 2) return Expr::binary(kOps[pick(6)], std::move(left), Expr::ref(readableInt()));
        return Expr::binary(kOps[pick(6)], std::move(left), Expr::integer(literal()));
    }

    long long literal() {
        static long long const kValues[] = {0, 1, 2, 5, -1, 10, 3};
        return kValues[pick(7)];
    }

    bool hasField(std::string const& name) const {
        return std::find(fields_.begin(), fields_.end(), name) != fields_.end();
    }

    // A source field or a variable named before, of the body's type.
    std::string readable() {
        if (flavour_ == Flavour::Text) return readableText();
        if (flavour_ == Flavour::Date) return readableDate();
        return readableInt();
    }
    std::string readableInt() {
        std::vector<std::string> all;
        for (std::string const& f : fields_)
            if (f == "a" || f == "b" || f == "m" || f == "n" || intNames.count(f) != 0) all.push_back(f);
        if (flavour_ == Flavour::Int) all.insert(all.end(), names_.begin(), names_.end());
        if (all.empty()) all = {"a"};
        return all[static_cast<std::size_t>(pick(static_cast<int>(all.size())))];
    }
    std::string readableText() {
        std::vector<std::string> all;
        for (std::string const& f : fields_)
            if (f == "g" || f == "s") all.push_back(f);
        if (flavour_ == Flavour::Text) all.insert(all.end(), names_.begin(), names_.end());
        if (all.empty()) all = {"g"};
        return all[static_cast<std::size_t>(pick(static_cast<int>(all.size())))];
    }
    std::string readableDate() {
        std::vector<std::string> all = names_;
        if (flavour_ != Flavour::Date || all.empty()) return "dt";
        return all[static_cast<std::size_t>(pick(static_cast<int>(all.size())))];
    }
    // Variables of other bodies (an arrow's, in field logic) that hold integers.
    std::set<std::string> intNames;

    bool chance(int percent) { return pick(100) < percent; }
    int pick(int n) { return static_cast<int>(r_() % static_cast<unsigned long long>(n)); }

    std::vector<std::string> names_;

private:
    std::mt19937_64& r_;
    Flavour flavour_;
    std::vector<std::string> fields_;
    int& labels_;
};

// The variables a body names: named results, blocks and groups, at any depth.
void namesWritten(Body const& body, std::set<std::string>& names) {
    for (Stmt const& s : body) {
        if (!s.output.empty()) names.insert(s.output);
        namesWritten(s.then, names);
        namesWritten(s.otherwise, names);
        for (Case const& c : s.cases) namesWritten(c.body, names);
        for (Body const& b : s.blocks) namesWritten(b, names);
    }
}

Stmt rule(std::vector<std::string> inputs, std::string call, std::string output = "") {
    Stmt s;
    s.inputs = std::move(inputs);
    s.calls = {std::move(call)};
    s.output = std::move(output);
    return s;
}

// Puts `inner' into a body of a new construct, chosen at random: the Then or Else of an If, a
// Case or the Default of a Switch, a named block.
Stmt wrapped(Generator& g, Body inner, int depth, int forced = -1) {
    int const where = forced >= 0 ? forced : g.pick(5);
    if (where <= 1) {
        Stmt s = g.ifStatement(depth, false);
        (where == 0 ? s.then : s.otherwise) = std::move(inner);
        if (where == 1) s.hasElse = true;
        return s;
    }
    if (where <= 3) {
        Stmt s = g.switchStatement(depth, false);
        if (forced >= 0 && g.hasField("g")) {
            // Rows with g F and without: both bodies run on some.
            s.expr = Expr::ref("g");
            s.cases = {{Expr::string("F"), {}}, {std::nullopt, {}}};
        } else if (forced >= 0 && g.hasField("w")) {
            // The same over w (a's value): 5 on two rows.
            s.expr = Expr::ref("w");
            s.cases = {{Expr::integer(5), {}}, {std::nullopt, {}}};
        }
        if (where == 2) {
            s.cases.front().body = std::move(inner);
        } else {
            if (s.cases.back().value) s.cases.push_back({std::nullopt, {}});
            s.cases.back().body = std::move(inner);
        }
        return s;
    }
    Stmt s;
    s.kind = Stmt::Kind::Block;
    s.output = "y";
    s.blocks = {std::move(inner)};
    return s;
}

Stmt value(Expr e, std::string output = "") {
    Stmt s;
    s.kind = Stmt::Kind::Value;
    s.expr = std::move(e);
    s.output = std::move(output);
    return s;
}

Stmt ifOf(Expr condition, Body then, std::optional<Body> otherwise = std::nullopt) {
    Stmt s;
    s.kind = Stmt::Kind::If;
    s.expr = std::move(condition);
    s.then = std::move(then);
    s.hasElse = otherwise.has_value();
    if (otherwise) s.otherwise = std::move(*otherwise);
    return s;
}

// Several arrows into one field, each with logic of its own over the same short names (u, o; dt,
// du, o for dates), as mapping authors write them, and one or two of them holding GetCDMFieldValue
// or NumberOfResults: named first, unnamed between the statements, named or unnamed in a branch,
// unnamed last (the arrow's result), or, rarely, unnamed first (which ends the fields' scope).
// Field logic aggregates, or reads a variable one arrow alone names. sweep.a: the placing (0-4)
// over integers, or over dates (5-9).
Form sharedTemporaries(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    Form form;
    Generator g(random, Flavour::Int, {"a", "b", "m"}, labels);
    bool const dates = sweep.a >= 0 ? sweep.a >= 5 : g.chance(40);
    int const arrows = sweep.a < 0 && g.chance(25) ? 3 : 2;
    static char const* const kSources[] = {"a", "b", "m"};
    int const holder = sweep.a >= 0 ? 0 : g.pick(arrows);
    bool const two = sweep.a < 0 && g.chance(25);
    bool readsW = false, readsX = false;
    for (int i = 0; i < arrows; ++i) {
        std::string const src = kSources[i];
        bool const holds = i == holder || (two && i == (holder + 1) % arrows);
        int place = -1;
        if (holds) place = sweep.a >= 0 ? sweep.a % 5 : g.chance(8) ? 5 : g.pick(5);
        int const which = g.pick(10);
        std::string const call = which < 5 ? "GetCDMFieldValue(:id)" : which < 9 ? "NumberOfResults(:id)" : "NumberOfResults(:nr)";
        // The holder's named result may be x, which no other arrow names: field logic reads it.
        std::string const name = i == holder && !readsX && g.chance(40) ? "x" : "p";
        Body core;
        std::size_t split = 1;  // where the rule goes between the statements
        if (dates) {
            static char const* const kSpans[] = {"30d", "7d", "12h", "2y"};
            core.push_back(rule({"d"}, g.chance(30) ? "AsDate(\"%Y-%m-%d\")" : "AsDate()", "dt"));
            core.push_back(value(Expr::binary(g.chance(80) ? "+" : "-", Expr::ref("dt"), Expr::raw(kSpans[(i + g.pick(2)) % 4])), "du"));
            core.push_back(value(g.chance(70) ? Expr::binary("-", Expr::ref("du"), Expr::ref("dt"))
                                              : Expr::binary("-", Expr::ref("dt"), Expr::ref("du")),
                                 "o"));
            split = 1 + static_cast<std::size_t>(g.pick(3));
            if (g.chance(30))
                core.push_back(ifOf(Expr::binary(">", Expr::ref("o"), Expr::integer(86400)), {rule({"o"}, "AsDays()")},
                                    Body{rule({"o"}, "AsHours()")}));
            else
                core.push_back(rule({"o"}, g.chance(70) ? "AsDays()" : "AsHours()"));
        } else {
            static long long const kAdded[] = {1, 5, 2};
            core.push_back(value(Expr::binary("+", Expr::ref(src), Expr::integer(g.chance(70) ? kAdded[i] : g.literal())), "u"));
            switch (g.pick(5)) {
                case 0: core.push_back(value(Expr::binary("-", Expr::ref("u"), Expr::integer(1)))); break;
                case 1:
                    core.push_back(value(Expr::binary("*", Expr::ref("u"), Expr::integer(2)), "o"));
                    core.push_back(value(Expr::binary("+", Expr::ref("o"), Expr::ref("u"))));
                    break;
                case 2:
                    core.push_back(ifOf(g.chance(70) ? Expr::binary(">", Expr::ref("u"), Expr::integer(3)) : g.condition(),
                                        {value(Expr::binary("-", Expr::ref("u"), Expr::integer(1)))},
                                        Body{value(Expr::binary("+", Expr::ref("u"), Expr::integer(10)))}));
                    break;
                case 3: {
                    Stmt sw;
                    sw.kind = Stmt::Kind::Switch;
                    sw.expr = Expr::ref("u");
                    sw.cases = {{Expr::integer(6), {rule({}, "SetValue(1)")}},
                                {std::nullopt, {value(Expr::binary("+", Expr::ref("u"), Expr::integer(2)))}}};
                    core.push_back(sw);
                    break;
                }
                default:
                    core.push_back(rule({"u"}, "Map([[6, 60], [7, 70]], 0)"));
                    if (g.chance(50)) core.push_back(value(Expr::binary("+", Expr::ref("u"), Expr::integer(1))));
                    break;
            }
        }
        Body logic = core;
        auto at = [&](std::size_t k, Body what) {
            logic.insert(logic.begin() + static_cast<std::ptrdiff_t>(std::min(k, logic.size())), what.begin(), what.end());
        };
        Expr const test = Expr::binary(g.chance(50) ? ">" : "<", Expr::ref(src), Expr::integer(2));
        switch (place) {
            case 0:  // named, first; sometimes read on
                logic.insert(logic.begin(), rule({}, call, name));
                if (!dates && call != "NumberOfResults(:nr)" && g.chance(40))
                    logic.push_back(value(Expr::binary("+", Expr::ref("u"), Expr::ref(name))));
                break;
            case 1: at(split, {rule({}, call)}); break;  // unnamed, between the statements
            case 2:  // named, in a branch (before the statements, or between them)
                at(g.chance(50) ? 0 : split, {ifOf(test, {rule({}, call, name)},
                                                   g.chance(50) ? std::optional<Body>(Body{rule({}, "SetValue(0)", name)}) : std::nullopt)});
                break;
            case 3:  // unnamed, in a Then or an Else
                at(g.chance(50) ? 0 : split, {g.chance(60) ? ifOf(test, {rule({}, call)}) : ifOf(test, {}, Body{rule({}, call)})});
                break;
            case 4:  // unnamed, last: the arrow gives the CDM value; its variable w is read by field logic
                if (!readsW && g.chance(60)) {
                    logic.push_back(value(Expr::binary("+", Expr::ref(src), Expr::integer(5)), "w"));
                    readsW = true;
                }
                logic.push_back(rule({}, call));
                break;
            case 5: logic.insert(logic.begin(), rule({}, call)); break;  // unnamed, first
            default: break;
        }
        if (place == 0 || place == 2) readsX = readsX || name == "x";
        form.arrows.push_back({src, logic});
    }
    static char const* const kAggregates[] = {"Sum()", "Min()", "Max()", "Count()"};
    int const reads = g.pick(10);
    if (readsW && reads < 6) {
        // The variable of the arrow whose result is the CDM value, tested before an aggregate.
        Stmt test;
        if (g.chance(50)) {
            test.kind = Stmt::Kind::Switch;
            test.expr = Expr::ref("w");
            test.cases = {{Expr::integer(10), {rule({}, kAggregates[g.pick(4)])}}};
        } else {
            test = ifOf(Expr::binary(">", Expr::ref("w"), Expr::integer(8)), {rule({}, kAggregates[g.pick(4)])});
        }
        form.fieldLogic = {test, rule({}, kAggregates[g.pick(4)])};
    } else if (readsX && reads < 6) {
        // The variable of the CDM value, mapped in place, then read in a group.
        Stmt group;
        group.kind = Stmt::Kind::Fallback;
        group.output = "t";
        group.blocks = {{value(Expr::binary("+", Expr::ref("x"), Expr::integer(1)), "t")}, {rule({}, "SetValue(9)", "t")}};
        form.fieldLogic = {rule({"x"}, "Map([[1, 10], [2, 20]], 0)"), group};
    } else if (reads < 8) {
        form.fieldLogic = {rule({}, g.chance(60) ? "Sum()" : kAggregates[g.pick(4)])};
    } else {
        g.compound = g.chance(50);
        form.fieldLogic = {ifOf(Expr::binary(">", Expr::ref("a"), Expr::integer(3)), {rule({}, kAggregates[g.pick(4)])},
                                Body{rule({}, kAggregates[g.pick(4)])})};
    }
    return form;
}

// An array that one path makes and another does not (a `++' group or Split in a Then, an Else, a
// Case or the Default; a value, or nothing, on the other path), then read where the guide refuses
// an array: an operand, a comparison, a Switch's Case, Assert, AssertNot; or copied (Use), which
// it allows; or read in a block of a later `++' group. In an arrow, or in field logic over two
// arrows. sweep.a: the reader (0-5), sweep.b: the path that makes the array (0-3; 4 the first, read
// in a later group's block).
Form arrayOnOnePath(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    Form form;
    form.text = true;
    Generator g(random, Flavour::Int, {"a", "b", "m", "g"}, labels);
    bool const inField = sweep.a < 0 && g.chance(25);
    Stmt maker;
    if (g.chance(75)) {
        maker.kind = Stmt::Kind::Parallel;
        maker.output = "x";
        maker.blocks = {{value(Expr::binary("+", Expr::ref("a"), Expr::integer(0)), "x")},
                        {value(Expr::binary("+", Expr::ref(g.chance(50) ? "a" : "b"), Expr::integer(1)), "x")}};
    } else {
        maker = rule({"c"}, "Split(\";\")", "x");
    }
    Body other;
    // Read in a later group's block, the array comes from a Then without an Else.
    int const otherKind = sweep.b == 4 ? 3 : g.pick(4);
    if (otherKind <= 1) other = {value(Expr::binary("+", Expr::ref("a"), Expr::integer(0)), "x")};
    else if (otherKind == 2) other = {rule({}, "SetValue(5)", "x")};
    int const where = sweep.b >= 0 ? sweep.b % 4 : g.pick(4);
    Stmt holder;
    if (where <= 1) {
        Expr const test = g.chance(50) ? Expr::binary("=", Expr::ref("b"), Expr::null()) : g.condition();
        bool const withElse = (sweep.b >= 0 && sweep.b < 4) || !other.empty() || g.chance(50);
        holder = where == 0 ? ifOf(test, {maker}, withElse ? std::optional<Body>(other) : std::nullopt)
                            : ifOf(test, other, Body{maker});
    } else {
        holder.kind = Stmt::Kind::Switch;
        holder.expr = Expr::ref("g");
        holder.cases = {{Expr::string("F"), where == 2 ? Body{maker} : other}, {std::nullopt, where == 2 ? other : Body{maker}}};
    }
    Body logic;
    // Where the other path writes nothing, x may hold a value from before.
    if (other.empty() && g.chance(50)) logic.push_back(value(Expr::binary("+", Expr::ref("b"), Expr::integer(0)), "x"));
    logic.push_back(holder);
    int const reader = sweep.a >= 0 ? sweep.a : g.pick(6);
    Stmt read;
    switch (reader) {
        case 0: read = rule({"x"}, "AssertNot([5])"); break;
        case 1: read = rule({"x"}, "Assert([5, 6, 0])"); break;
        case 2: read = value(Expr::binary("+", Expr::ref("x"), Expr::integer(1))); break;
        case 3: read = ifOf(Expr::binary(">", Expr::ref("x"), Expr::integer(3)), {rule({}, "SetValue(1)")}); break;
        case 4:
            read.kind = Stmt::Kind::Switch;
            read.expr = Expr::ref("x");
            read.cases = {{Expr::integer(5), {rule({}, "SetValue(1)")}}};
            break;
        default: read = rule({}, "Use(:x)"); break;
    }
    // The read in a later branch, sometimes; or in a branch of a later `++' group's block (whose
    // other block may name x too, which a later block may not read either).
    if (sweep.a < 0 && g.chance(25)) read = ifOf(Expr::binary("<>", Expr::ref("g"), Expr::string("M")), {read});
    if ((sweep.a < 0 && g.chance(20)) || sweep.b == 4) {
        Stmt later;
        later.kind = Stmt::Kind::Parallel;
        later.output = "v";
        Stmt const inBranch = ifOf(Expr::binary("=", Expr::ref("g"), Expr::string("M")), {read.kind == Stmt::Kind::Value ? read : value(Expr::binary("+", Expr::ref("x"), Expr::integer(1)))});
        later.blocks = {{sweep.b == 4 || g.chance(50) ? value(Expr::ref("a"), "x") : value(Expr::binary("+", Expr::ref("a"), Expr::integer(0)), "v")},
                        {inBranch}};
        read = later;
        form.shapes = {"an array made on one path only, read in a later group's block"};
    }
    logic.push_back(read);
    if (inField) {
        form.arrows = {{"a", {}}, {"b", {}}};
        form.fieldLogic = logic;
    } else {
        form.arrows.push_back({"a", logic});
    }
    return form;
}

// The array a `++' group makes on one path, read where that path does not go: in the other
// branch of the If, in another Case, after a mark that only a jump over the group reaches (there
// it holds nothing, and a rule that reads it skips the row); or after the paths meet, where it is
// the array (refused). In an arrow, or in field logic over one arrow or two. sweep.a: where the
// read stands (0-3), sweep.b: the reader (0 an operator, 1 an If's condition, 2 a Switch's
// subject, 3 a block of a `||' group).
Form arrayReadBesideItsPath(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    static char const* const kWheres[] = {"in the other branch", "in another Case", "after a jump over it",
                                          "after the paths meet"};
    Form form;
    form.text = true;
    int const where = sweep.a >= 0 ? sweep.a : pick(4);
    int const reader = sweep.b >= 0 ? sweep.b : pick(4);
    int const logic = pick(3);  // an arrow's, field logic over one arrow, over two
    std::string const t = logic == 0 ? "b" : "a";  // what conditions test
    Stmt maker;
    maker.kind = Stmt::Kind::Parallel;
    maker.output = "x";
    maker.blocks = {{value(Expr::binary("+", Expr::ref("a"), Expr::integer(0)), "x")},
                    {value(Expr::binary("+", Expr::ref(t), Expr::integer(1)), "x")}};
    Stmt read;
    std::string what;
    switch (reader) {
        case 0:
            read = value(Expr::binary(pick(2) ? "+" : "*", Expr::ref("x"), Expr::integer(2)));
            what = read.expr.text;
            break;
        case 1:
            read = ifOf(Expr::binary(pick(2) ? ">" : "=", Expr::ref("x"), Expr::integer(3)), {rule({}, "SetValue(1)")},
                        Body{rule({}, "SetValue(2)")});
            what = "If";
            break;
        case 2:
            read.kind = Stmt::Kind::Switch;
            read.expr = Expr::ref("x");
            read.cases = {{Expr::integer(5), {rule({}, "SetValue(1)")}}, {std::nullopt, {rule({}, "SetValue(2)")}}};
            what = "Switch";
            break;
        default:
            // The first block gives nothing where x holds nothing; the group goes on.
            read.kind = Stmt::Kind::Fallback;
            read.output = "v";
            read.blocks = {{value(Expr::binary("-", Expr::binary("*", Expr::ref("x"), Expr::integer(0)), Expr::integer(10)), "v")},
                           {rule({}, "SetValue(0)", "v")}};
            what = "|| group";
            break;
    }
    Body body;
    std::string place;
    Expr const test = Expr::binary(">", Expr::ref(t), Expr::integer(pick(2) ? 3 : 5));
    if (where == 0) {
        body = {ifOf(test, {maker, value(Expr::binary("+", Expr::ref(t), Expr::integer(0)))}, Body{read})};
        place = "Else";
    } else if (where == 1) {
        Stmt s;
        s.kind = Stmt::Kind::Switch;
        s.expr = Expr::ref(t);
        s.cases = {{Expr::integer(5), {maker, value(Expr::binary("+", Expr::ref(t), Expr::integer(0)))}}};
        if (pick(2)) {
            s.cases.push_back({std::nullopt, {read}});
            place = "Default";
        } else {
            s.cases.push_back({Expr::integer(3), {read}});
            place = "Case";
        }
        body = {s};
    } else if (where == 2) {
        std::string const over = "L" + std::to_string(++labels), past = "L" + std::to_string(++labels);
        body = {rule({t}, std::string(pick(2) ? "JumpIf" : "JumpIfNot") + "(5, \"" + over + "\")"), maker,
                value(Expr::binary("+", Expr::ref(t), Expr::integer(0))), rule({}, "JumpTo(\"" + past + "\")"),
                rule({}, "Mark(\"" + over + "\")"), read, rule({}, "Mark(\"" + past + "\")")};
        place = "";
    } else {
        body = {ifOf(test, {maker}), read};
        place = "";
    }
    if (logic == 0) {
        form.arrows.push_back({"a", body});
    } else {
        form.arrows.push_back({"a", {}});
        if (logic == 2) form.arrows.push_back({"b", {}});
        form.fieldLogic = body;
    }
    form.shapes = {std::string("an array one path makes, read ") + kWheres[where]};
    form.reachedBy = {what + " @ " + (logic == 0 ? "arrow" : "field logic") + (place.empty() ? "" : " " + place)};
    return form;
}

// One label marked in two bodies, each with a jump to it (JumpTo, JumpIf, JumpIfNot) and a
// statement it passes over: a Then and its Else, a Case and the Default, a block and the
// statements after it, a Then and the statements after its If; in an arrow or in field logic. Or a
// jump whose label only another body marks: in a Then, marked in the Else; before an If, marked in
// its Then. sweep.a: the bodies (0-5).
Form labelInTwoBodies(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    Form form;
    bool const inField = sweep.a < 0 && random() % 4 == 0;
    Generator g(random, Flavour::Int, inField ? std::vector<std::string>{} : std::vector<std::string>{"a", "b", "m", "g"},
                labels);
    g.forcedLabel = "L1";
    g.fieldLogic = inField;
    if (inField) g.newNames = {"t", "u"};
    auto jump = [&]() {
        g.forcedJump = g.pick(4);
        return g.jump(false);
    };
    Body logic;
    if (inField) {
        logic.push_back(rule({}, "Sum()", "t"));
        g.wrote("t");
    }
    Body first = jump(), second = jump();
    int const bodies = sweep.a >= 0 ? sweep.a : g.pick(6);
    // A jump whose own statements do not mark the label, which one other body marks: refused.
    auto withoutMark = [](Body b) {
        b.erase(std::remove_if(b.begin(), b.end(), [](Stmt const& s) { return !s.calls.empty() && s.calls[0].rfind("Mark(", 0) == 0; }),
                b.end());
        return b;
    };
    if (bodies == 4) {
        logic.push_back(ifOf(g.condition(), withoutMark(first), second));
    } else if (bodies == 5) {
        Body const jumping = withoutMark(first);
        logic.insert(logic.end(), jumping.begin(), jumping.end());
        logic.push_back(ifOf(g.condition(), second));
    } else if (bodies == 0) {
        logic.push_back(ifOf(g.condition(), first, second));
    } else if (bodies == 1) {
        Stmt sw;
        sw.kind = Stmt::Kind::Switch;
        if (g.hasField("g")) {
            sw.expr = Expr::ref("g");
            sw.cases = {{Expr::string("F"), first}, {std::nullopt, second}};
        } else {
            sw.expr = Expr::ref("t");
            sw.cases = {{Expr::integer(8), first}, {std::nullopt, second}};
        }
        logic.push_back(sw);
    } else if (bodies == 2) {
        Stmt block;
        block.kind = Stmt::Kind::Block;
        block.output = "y";
        block.blocks = {first};
        logic.push_back(block);
        logic.insert(logic.end(), second.begin(), second.end());
    } else {
        logic.push_back(ifOf(g.condition(), first));
        logic.insert(logic.end(), second.begin(), second.end());
    }
    form.shapes = {bodies >= 4 ? "a jump to a label only another body marks" : "a mark label in two bodies"};
    if (inField) {
        form.arrows = {{"a", {}}, {"b", {}}};
        form.fieldLogic = logic;
    } else {
        form.text = g.chance(20);
        form.arrows.push_back({"a", logic});
    }
    return form;
}

// A rule without input first in a block of a `||' or `++' group, which starts from no value of its
// own: Map (unnamed, sometimes with a statement after it, or named), Trim, an aggregate, a jump
// that tests the chain's value, a conditional chain. In an arrow's logic or in field logic over two
// arrows; with or without a variable of the group's name before the group (so the rule could take
// that old value), inside an If sometimes. sweep.a: the rule (0-8 in an arrow, 9-17 in field
// logic), sweep.b: the block's place (0
// the first of a `||' group, 1 its last, 2 the middle of three, 3 a block of a `++' group).
Form noInputFirstInGroup(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    Form form;
    int const which = sweep.a >= 0 ? sweep.a % 9 : pick(9);
    int const place = sweep.b >= 0 ? sweep.b : pick(4);
    bool const inField = sweep.a >= 0 ? sweep.a >= 9 : pick(10) < 3;
    bool const text = which == 2 || ((which <= 1 || which == 8) && pick(10) < 3);
    std::string const name = inField ? "t" : "x";
    form.text = text || place == 3;
    std::string const src = inField ? "a" : text && (which != 2 || pick(2) == 0) ? "g" : "a";
    // The rule first in the block, and what may follow it there.
    Body first;
    bool const named = which != 0 && which != 7 && (sweep.a >= 0 || pick(4) != 0);
    std::string const out = named ? name : "";
    switch (which) {
        case 0:
        case 1: first = {rule({}, text ? "Map([[\"F\", \"female\"]])" : "Map([[5, 50], [-1, 7]])", out)}; break;
        case 2: first = {rule({}, "Trim()", out)}; break;
        case 3: first = {rule({}, "Sum()", out)}; break;
        case 4: first = {rule({}, "Count()", out)}; break;
        case 5: first = {rule({}, "Max()", out)}; break;
        case 6: first = {rule({}, "Min()", out)}; break;
        case 7: {
            std::string const label = "L" + std::to_string(++labels);
            first = {rule({}, (pick(2) ? "JumpIf(5, \"" : "JumpIfNot(5, \"") + label + "\")"),
                     rule({}, text ? "SetValue(\"j\")" : "SetValue(1)", name),
                     rule({}, "Mark(\"" + label + "\")")};
            break;
        }
        default: {
            Stmt chain = rule({}, text ? "Map([[\"F\", \"female\"]])" : "Map([[5, 50]])", out);
            chain.calls.push_back(text ? "SetValue(\"none\")" : "SetValue(7)");
            first = {chain};
            break;
        }
    }
    // Unnamed, a statement after it gives the block's value (or names it).
    if (which == 0 && pick(2) == 0) {
        Stmt after = value(text ? Expr::binary("++", Expr::ref(inField ? "a" : "g"), Expr::string("!"))
                          : Expr::binary("+", Expr::ref(inField ? "b" : "a"), Expr::integer(1)), pick(2) ? name : "");
        first.push_back(after);
    }
    auto other = [&](int k) {
        if (text) return rule({}, k == 0 ? "SetValue(\"unknown\")" : "SetValue(\"w\")", name);
        if (k == 1) return value(Expr::binary("+", Expr::ref("b"), Expr::integer(1)), name);
        return rule({}, k == 0 ? "SetValue(0)" : "SetValue(9)", name);
    };
    Stmt group;
    group.kind = place == 3 ? Stmt::Kind::Parallel : Stmt::Kind::Fallback;
    group.output = name;
    switch (place) {
        case 0: group.blocks = {first, {other(0)}}; break;
        case 1: group.blocks = {{rule({}, text ? "SetValue(NULL, \"string\")" : "SetValue(NULL, \"integer\")", name)}, first}; break;
        case 2: group.blocks = {{other(pick(2))}, first, {other(0)}}; break;
        default: group.blocks = pick(2) ? std::vector<Body>{first, {other(1)}} : std::vector<Body>{{other(1)}, first}; break;
    }
    if (place == 2) {
        // The first block gives no value on some rows: a Map without a match names NULL.
        group.blocks[0] = {rule({"b"}, text ? "Map([[5, \"five\"]])" : "Map([[5, 500]])", name)};
    }
    Body logic;
    // Before the group: a variable of its name, a value without a name, or nothing.
    int const before = pick(3);
    if (before == 0) {
        if (inField) logic.push_back(rule({}, pick(2) ? "Max()" : "Sum()", name));
        else if (text && src == "g") logic.push_back(rule({src}, "Trim()", name));
        else if (text) logic.push_back(rule({}, "SetValue(\"old\")", name));
        else {
            Stmt v = value(Expr::binary("+", Expr::ref("a"), Expr::integer(0)), name);
            logic.push_back(v);
        }
    } else if (before == 1) {
        if (inField) logic.push_back(rule({}, "Max()"));
        else if (!text) {
            Stmt v = value(Expr::binary("+", Expr::ref("a"), Expr::integer(1)));
            logic.push_back(v);
        }
    }
    Stmt holder = group;
    if (pick(4) == 0) {
        // In a Then whose condition reads a field of another type than the rule works on.
        holder = ifOf(inField ? Expr::binary(">", Expr::ref("a"), Expr::integer(2)) : Expr::binary("=", Expr::ref("g"), Expr::string("F")),
                      {group}, Body{rule({}, text ? "SetValue(\"m\")" : "SetValue(-1)")});
    }
    logic.push_back(holder);
    if (!text && place != 3 && pick(4) == 0) {
        Stmt after = value(Expr::binary("+", Expr::ref(name), Expr::integer(1)));
        logic.push_back(after);
    }
    if (inField) {
        form.arrows = {{"a", {}}, {"b", {}}};
        form.fieldLogic = logic;
    } else {
        form.arrows.push_back({src, logic});
    }
    static char const* const kRules[] = {"Map", "named Map", "Trim", "Sum", "Count", "Max", "Min", "JumpIf", "conditional chain"};
    static char const* const kPlaces[] = {"the first block of a || group", "the last block of a || group",
                                          "a middle block of a || group", "a block of a ++ group"};
    std::string const what = "a rule without input first in a group block";
    form.shapes = {what + ": " + kRules[which] + (inField ? " @ field logic" : " @ arrow"), what + ": in " + kPlaces[place],
                   what + (before == 0 ? ": a variable of its name before the group" : ": no variable of its name before the group")};
    return form;
}

// A named aggregate (or one without a name) first in a branch at the start of an arrow's logic:
// it works on the arrow's value, not on the field the condition reads. sweep.a: the aggregate
// (0-3), sweep.b: the body (0 Then, 1 Else, 2 Case, 3 Default).
Form aggregateFirstInBranch(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    static char const* const kAggregates[] = {"Sum()", "Count()", "Max()", "Min()"};
    Form form;
    Generator g(random, Flavour::Int, {"a", "b", "m"}, labels);
    if (sweep.a < 0) g.compound = pick(3) == 0;
    int const body = sweep.b >= 0 ? sweep.b : pick(4);
    bool const named = sweep.a >= 0 || pick(4) != 0;
    Stmt aggregate = rule({}, kAggregates[sweep.a >= 0 ? sweep.a : pick(4)], named ? "u" : "");
    Body branch = {aggregate};
    if (named && pick(2) == 0) {
        Stmt read = value(Expr::binary("+", Expr::ref("u"), Expr::integer(1)));
        branch.push_back(read);
    }
    Body other = {rule({}, "SetValue(4)", named && pick(2) ? "u" : "")};
    Stmt holder;
    if (body <= 1) {
        holder.kind = Stmt::Kind::If;
        holder.expr = pick(3) == 0 ? g.condition() : Expr::binary("<", Expr::ref("b"), Expr::integer(pick(2) ? 0 : 4));
        holder.then = body == 0 ? branch : other;
        holder.hasElse = body == 1 || pick(2) == 0;
        if (holder.hasElse) holder.otherwise = body == 1 ? branch : other;
    } else {
        holder.kind = Stmt::Kind::Switch;
        holder.expr = Expr::ref("b");
        holder.cases = {{Expr::integer(3), body == 2 ? branch : other}, {std::nullopt, body == 2 ? other : branch}};
    }
    Body logic = {holder};
    if (named && pick(3) == 0) {
        Stmt read = value(Expr::binary("*", Expr::ref("u"), Expr::integer(2)));
        logic.push_back(read);
    }
    form.arrows.push_back({pick(4) == 0 ? "m" : "a", logic});
    static char const* const kBodies[] = {"Then", "Else", "Case", "Default"};
    if (named) form.shapes = {std::string("a named aggregate first in a ") + kBodies[body] + " at the start of arrow logic"};
    return form;
}

// A jump in a body of field logic, over arrows whose logic ends in a value no statement named
// (`:a * 10', `:a + 0', `SetValue(7)', a Map): the jump keeps the arrow's value, which the field
// gets. Or a jump after a nested If with an Else in a Then, over an arrow that names w. sweep.a:
// the jump (0 JumpTo, 1 JumpIf, 2 JumpIfNot), sweep.b: the form (0 the jump in a Then, 1 in a
// Case, 2 after a nested If in a Then).
Form jumpInFieldBody(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    Form form;
    static char const* const kJumps[] = {"JumpTo", "JumpIf", "JumpIfNot"};
    int const kind = sweep.a >= 0 ? sweep.a : pick(3);
    int const shape = sweep.b >= 0 ? sweep.b : pick(3);
    std::string const label = "L" + std::to_string(++labels);
    auto unnamedEnd = [&](std::string const& src) {
        switch (pick(4)) {
            case 0: return value(Expr::binary("*", Expr::ref(src), Expr::integer(10)));
            case 1: return value(Expr::binary("+", Expr::ref(src), Expr::integer(0)));
            case 2: return rule({}, "SetValue(7)");
            default: return rule({src}, "Map([[5, 50], [6, 60]], 0)");
        }
    };
    // The jump tests the chain's value (one arrow) or a named field (two arrows).
    bool const two = shape == 2 || pick(3) == 0;
    auto jump = [&](std::string const& tested) {
        if (kind == 0) return rule({}, "JumpTo(\"" + label + "\")");
        std::string const call = std::string(kind == 1 ? "JumpIf(" : "JumpIfNot(") + (pick(2) ? "50" : "-1") + ", \"" + label + "\")";
        return rule(two ? std::vector<std::string>{tested} : std::vector<std::string>{}, call);
    };
    Body passed = {jump("a"), rule({}, "SetValue(1)"), rule({}, "Mark(\"" + label + "\")")};
    if (shape == 2) {
        // Arrow a names w; the Then holds an If with an Else, then the jump.
        // Arrow b ends in an unnamed value, or names one of its own.
        Stmt w = rule({}, "SetValue(10)", "w");
        form.arrows = {{"a", {w}}, {"b", {pick(2) ? unnamedEnd("b") : rule({}, "SetValue(10)", "z")}}};
        Stmt const inner = ifOf(Expr::binary(">=", Expr::ref("w"), Expr::integer(pick(2) ? 3 : 30)),
                                {rule({pick(2) ? "a" : "b"}, "Map([[10, 100], [3, 30]])")}, Body{rule({}, "SetValue(4)")});
        Stmt jumpAfter = kind == 0 ? rule({}, "JumpTo(\"" + label + "\")")
                                   : rule({}, std::string(kind == 1 ? "JumpIf(" : "JumpIfNot(") + "-1, \"" + label + "\")");
        Stmt const outer = ifOf(Expr::binary(">", Expr::ref("w"), Expr::integer(5)),
                                {inner, jumpAfter, rule({}, "SetValue(0)"), rule({}, "Mark(\"" + label + "\")")},
                                Body{rule({}, "SetValue(3)")});
        form.fieldLogic = {outer, rule({}, pick(2) ? "Max()" : "Sum()")};
        form.shapes = {std::string(kJumps[kind]) + " after a nested If with an Else, in a Then of field logic"};
        return form;
    }
    form.arrows = {{"a", {unnamedEnd("a")}}};
    if (two) form.arrows.push_back({"b", pick(2) ? Body{} : Body{unnamedEnd("b")}});
    Body otherwise = {rule({}, "SetValue(2)")};
    if (shape == 0) {
        Expr const test = Expr::binary(">", Expr::ref("a"), Expr::integer(0));
        form.fieldLogic = {pick(3) != 0 ? ifOf(test, passed, otherwise) : ifOf(test, passed)};
    } else {
        Stmt s;
        s.kind = Stmt::Kind::Switch;
        s.expr = Expr::ref("a");
        s.cases = {{Expr::integer(5), passed}, {std::nullopt, otherwise}};
        form.fieldLogic = {s};
    }
    if (two) form.fieldLogic.push_back(rule({}, pick(2) ? "Sum()" : "Max()"));
    form.shapes = {std::string(kJumps[kind]) + (shape == 0 ? " in a Then" : " in a Case") +
                   " of field logic over an arrow ending in an unnamed value"};
    return form;
}

// A variable read on a path where its arrow wrote nothing, beside another arrow that writes the
// same name with GetCDMFieldValue or NumberOfResults, or after a Spawn: each arrow reads its own
// variable, which holds nothing there, so the row is skipped. sweep.a: the other arrow's rule (0
// GetCDMFieldValue, 1 NumberOfResults, 2 a Spawn before it), sweep.b: the read (0 in the Else, 1
// after an If without one, 2 in a Switch's Default).
Form readOnEmptyPath(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    (void)labels;
    Form form;
    int const other = sweep.a >= 0 ? sweep.a : pick(3);
    int const read = sweep.b >= 0 ? sweep.b : pick(3);
    std::string const call = pick(2) || other == 2 ? "GetCDMFieldValue(:id)" : "NumberOfResults(:id)";
    std::string const holderCall = other == 1 ? "NumberOfResults(:id)" : "GetCDMFieldValue(:id)";
    Form::Arrow holder;
    if (other == 2) {
        holder.sourceField = "c";
        holder.logic = {rule({"c"}, "Split(\";\")", "arr"), rule({}, "Spawn(:arr)"),
                        rule({}, holderCall, "x")};
        holder.pinned = 1;
    } else {
        holder.sourceField = "a";
        holder.logic = {rule({}, holderCall, "x")};
        if (pick(2)) {
            Stmt sum = value(Expr::binary("+", Expr::ref("a"), Expr::ref("x")));
            holder.logic.push_back(sum);
        }
    }
    Stmt mapped = rule({"x"}, "Map([[4, 40], [1, 100], [2, 200]])");
    Stmt written = rule({}, call, "x");
    Expr const test = Expr::binary(">", Expr::ref("b"), Expr::integer(5));
    Body reader;
    if (read == 0) {
        reader = {ifOf(test, {written}, Body{mapped})};
    } else if (read == 1) {
        Stmt plus = value(Expr::binary("+", Expr::ref("x"), Expr::integer(1)));
        reader = {ifOf(test, {written}), plus};
    } else {
        Stmt sw;
        sw.kind = Stmt::Kind::Switch;
        sw.expr = Expr::ref("b");
        sw.cases = {{Expr::integer(7), {written}}, {Expr::integer(10), {written}}, {std::nullopt, {mapped}}};
        reader = {sw};
    }
    form.arrows = {holder, {"b", reader}};
    if (pick(2)) std::swap(form.arrows[0], form.arrows[1]);
    static char const* const kAggregates[] = {"Sum()", "Max()", "Count()"};
    form.fieldLogic = {rule({}, kAggregates[pick(3)])};
    form.text = other == 2;
    static char const* const kOthers[] = {"GetCDMFieldValue", "NumberOfResults", "Spawn"};
    form.shapes = {std::string("a read on a path that wrote nothing beside ") + kOthers[other]};
    return form;
}

// What the shapes after a mark, of a named block that gives nothing and of a jump out of its body
// share: an arrow from a whose logic ends in a value no statement named, and a Map over the values
// the rows bring (a's times 10 or plus 0, 7, the Map's, 100 or 1 where a statement was passed).
Stmt unnamedEnd(int which) {
    switch (which) {
        case 0: return value(Expr::binary("*", Expr::ref("a"), Expr::integer(10)));
        case 1: return value(Expr::binary("+", Expr::ref("a"), Expr::integer(0)));
        case 2: return rule({}, "SetValue(7)");
        default: return rule({"a"}, "Map([[5, 50], [6, 60]], 0)");
    }
}
// The arrow's last statement where the logic reads a after it: in arrow logic no rule without input
// (first, it ends the fields' scope), and no Map in place of a before a Switch over it (`mapOk'
// false: a then holds the Map's value, which no Case holds).
int endFor(bool inField, bool mapOk, int chosen) {
    std::vector<int> ends = {0, 1};
    if (inField) ends.push_back(2);
    if (mapOk) ends.push_back(3);
    return ends[static_cast<std::size_t>(chosen) % ends.size()];
}
std::string const kMarkPairs = "[[50, 500], [60, 600], [5, 55], [7, 70], [100, 1000], [1, 11], [-10, -100]]";

// A body put in a Then or an Else of an If over a, a Case or the Default of a Switch over a (rows
// with a 5 and without reach each), or a block; the other body sets 2.
Stmt inBody(Body body, int where) {
    Expr const test = Expr::binary(">", Expr::ref("a"), Expr::integer(0));
    if (where == 0) return ifOf(test, std::move(body), Body{rule({}, "SetValue(2)")});
    if (where == 1) return ifOf(test, {rule({}, "SetValue(2)")}, std::move(body));
    if (where <= 3) {
        Stmt s;
        s.kind = Stmt::Kind::Switch;
        s.expr = Expr::ref("a");
        s.cases = {{Expr::integer(5), {rule({}, "SetValue(2)")}}, {std::nullopt, {rule({}, "SetValue(2)")}}};
        s.cases[where == 2 ? 0 : 1].body = std::move(body);
        return s;
    }
    Stmt s;
    s.kind = Stmt::Kind::Block;
    s.blocks = {std::move(body)};
    return s;
}

char const* const kMarkBodies[] = {"Then", "Else", "Case", "Default", "block"};

// A jump to `label', passing a statement: JumpTo, or JumpIf or JumpIfNot over the chain's value.
Stmt jumpTo(int kind, std::string const& label, int tested) {
    static int const kTested[] = {50, 5, 7, 60, 1, -10};
    if (kind == 0) return rule({}, "JumpTo(\"" + label + "\")");
    return rule({}, std::string(kind == 1 ? "JumpIf(" : "JumpIfNot(") + std::to_string(kTested[tested % 6]) + ", \"" + label + "\")");
}

// A statement of each kind after a mark in a body of field or arrow logic over an arrow ending in a
// value no statement named, where the jump passed a statement and the body goes on after the mark:
// each works on the value of the path the row took. sweep.a: what follows the mark (kAfterMark),
// sweep.b: the body (0-3: Then, Else, Case, Default), plus 4 in arrow logic.
char const* const kAfterMark[] = {"Map",           "Map with a default", "a conditional chain", "a named rule then a read",
                                  "an aggregate", "a check",            "a block",             "another jump"};
Form afterMarkInBody(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    int const after = sweep.a >= 0 ? sweep.a : pick(8);
    int const body = sweep.b >= 0 ? sweep.b % 4 : pick(4);
    bool const inField = sweep.b >= 0 ? sweep.b < 4 : pick(2) == 0;
    std::string const label = "L" + std::to_string(++labels);
    std::string const map = "Map(" + kMarkPairs + ")";
    Stmt passed = rule({}, "SetValue(100)");
    if (pick(4) == 0) {
        // A block passed in place of the statement.
        passed.kind = Stmt::Kind::Block;
        passed.calls.clear();
        passed.output = "z";
        passed.blocks = {{rule({}, "SetValue(1)", "z")}};
    }
    Body inside = {jumpTo(pick(3), label, pick(6)), passed, rule({}, "Mark(\"" + label + "\")")};
    std::string witness = "Map";
    switch (after) {
        case 0: inside.push_back(rule({}, map)); break;
        case 1: inside.push_back(rule({}, "Map(" + kMarkPairs + ", 0)")); break;
        case 2: {
            Stmt chain = rule({}, map);
            chain.calls.push_back("SetValue(9)");
            inside.push_back(chain);
            witness = "conditional chain";
            break;
        }
        case 3:
            inside.push_back(rule({}, map, "r"));
            inside.push_back(value(Expr::binary("+", Expr::ref("r"), Expr::integer(0))));
            break;
        case 4:
            inside.push_back(rule({}, map));
            inside.push_back(rule({}, pick(2) ? "Max()" : "Sum()"));
            break;
        case 5:
            inside.push_back(rule({}, pick(2) ? "AssertNot([60, 1000])" : "Assert([50, 5, 7, 100, 1, -10])"));
            witness = inside.back().calls[0].substr(0, inside.back().calls[0].find('('));
            break;
        case 6: {
            Stmt block;
            block.kind = Stmt::Kind::Block;
            block.output = "q";
            block.blocks = {{rule({}, map)}};
            inside.push_back(block);
            inside.push_back(value(Expr::binary("+", Expr::ref("q"), Expr::integer(1))));
            witness = "block";
            break;
        }
        default: {
            std::string const second = "L" + std::to_string(++labels);
            inside.push_back(jumpTo(1 + pick(2), second, pick(6)));
            inside.push_back(rule({}, "SetValue(3)"));
            inside.push_back(rule({}, "Mark(\"" + second + "\")"));
            inside.push_back(rule({}, "Map(" + kMarkPairs + ", 0)"));
            break;
        }
    }
    Form form;
    Stmt const construct = inBody(inside, body);
    int const end = endFor(inField, body < 2, pick(6));
    if (inField) {
        form.arrows = {{"a", {unnamedEnd(end)}}};
        form.fieldLogic = {construct};
    } else {
        form.arrows = {{"a", {unnamedEnd(end), construct}}};
    }
    std::string const where = std::string(inField ? "field logic " : "arrow ") + kMarkBodies[body];
    form.shapes = {std::string("after a mark in a ") + kMarkBodies[body] + (inField ? " of field logic: " : " of arrow logic: ") +
                   kAfterMark[after]};
    form.reachedBy = {witness + " @ " + where};
    return form;
}

// A named block in field logic whose statements give no value (a jump over all of them, or an If
// that does not run) names the value before it. sweep.a: 0 a JumpTo over them, 1 a JumpIf, 2 an If
// that does not run; sweep.b: 0 at the top, 1 in a Then.
char const* const kEmptyBlocks[] = {"a jump over all of them", "a JumpIf over all of them", "an If that does not run",
                                     "a Switch without a matching case"};
// sweep.a: the block's statements (kEmptyBlocks); sweep.b: 0 at the top, 1 in a Then, over one
// arrow; 2 and 3 the same over two arrows, where the statements after the block work on both
// arrows' values (an aggregate); 4 and 5 over two arrows, where they read its name (refused).
Form emptyNamedBlock(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    int const how = sweep.a >= 0 ? sweep.a : pick(4);
    int const where = sweep.b >= 0 ? sweep.b : pick(6);
    bool const inThen = where % 2 == 1;
    bool const twoArrows = where >= 2;
    std::string const label = "L" + std::to_string(++labels);
    Stmt block;
    block.kind = Stmt::Kind::Block;
    block.output = "w";
    if (how < 2) {
        block.blocks = {{jumpTo(how, label, pick(6)), rule({}, "SetValue(1)"), rule({}, "Mark(\"" + label + "\")")}};
    } else if (how == 2) {
        block.blocks = {{ifOf(Expr::binary(">", Expr::ref("a"), Expr::integer(pick(2) ? 100 : 5)), {rule({}, "SetValue(1)")})}};
    } else {
        Stmt sw;
        sw.kind = Stmt::Kind::Switch;
        sw.expr = Expr::ref("a");
        sw.cases = {{Expr::integer(pick(2) ? 99 : 50), {rule({}, "SetValue(1)")}}};
        block.blocks = {{sw}};
    }
    static char const* const kAggregates[] = {"Max()", "Count()", "Sum()"};
    bool const readsName = !twoArrows || where >= 4;
    Stmt const read = !readsName ? rule({}, kAggregates[pick(3)])
                      : pick(2)  ? value(Expr::binary("+", Expr::ref("w"), Expr::integer(1)))
                                 : rule({"w"}, "Map(" + kMarkPairs + ", 0)");
    Form form;
    form.arrows = {{"a", {unnamedEnd(pick(4))}}};
    if (twoArrows) form.arrows.push_back({"b", {}});
    if (inThen)
        form.fieldLogic = {ifOf(Expr::binary(">", Expr::ref("a"), Expr::integer(0)), {block, read},
                                pick(2) ? std::optional<Body>(Body{rule({}, "SetValue(2)")}) : std::nullopt)};
    else
        form.fieldLogic = {block, read};
    form.shapes = {std::string("a named block whose statements give no value in field logic: ") + kEmptyBlocks[how] +
                   (inThen ? " in a Then" : "") + (twoArrows ? " over two arrows" : "") +
                   (twoArrows && readsName ? ", its name read" : "")};
    form.reachedBy = {std::string("block @ field logic") + (inThen ? " Then" : "")};
    return form;
}

// A jump to the mark of the statements around its body, with statements between the body and the
// mark (a value, a named statement, a Map): the rest of the body and those statements do not run.
// sweep.a: the body (0-4: Then, Else, Case, Default, block), sweep.b: 0 field logic, 1 arrow logic.
Form jumpToMarkAround(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    int const body = sweep.a >= 0 ? sweep.a : pick(5);
    bool const inField = sweep.b >= 0 ? sweep.b == 0 : pick(2) == 0;
    std::string const label = "L" + std::to_string(++labels);
    int const kind = pick(3);
    Stmt const jump = jumpTo(kind, label, pick(6));
    bool const jumpLast = pick(2) == 0;
    Body inside = jumpLast ? Body{rule({}, "SetValue(1)"), jump} : Body{jump, rule({}, "SetValue(1)")};
    Body around = {inBody(inside, body)};
    switch (pick(3)) {
        case 0: around.push_back(rule({}, "SetValue(3)")); break;
        case 1: around.push_back(value(Expr::binary("+", Expr::ref("a"), Expr::integer(1)), "q")); break;
        default: around.push_back(rule({}, "Map([[5, 50], [6, 60]], 0)")); break;
    }
    if (pick(3) == 0) around.push_back(rule({}, "SetValue(4)"));
    around.push_back(rule({}, "Mark(\"" + label + "\")"));
    around.push_back(rule({}, pick(2) ? "Map(" + kMarkPairs + ")" : "Map(" + kMarkPairs + ", 0)"));
    Form form;
    int const end = endFor(inField, body < 2 || body == 4, pick(6));
    if (inField) {
        form.arrows = {{"a", {unnamedEnd(end)}}};
        form.fieldLogic = around;
    } else {
        around.insert(around.begin(), unnamedEnd(end));
        form.arrows = {{"a", around}};
    }
    static char const* const kJumps[] = {"JumpTo", "JumpIf", "JumpIfNot"};
    form.shapes = {std::string("a jump to the mark around its body, statements between: in a ") + kMarkBodies[body] +
                   (inField ? " of field logic" : " of arrow logic")};
    form.reachedBy = {std::string(kJumps[kind]) + " @ " + (inField ? "field logic " : "arrow ") + kMarkBodies[body]};
    return form;
}

// The logic in the arrow from a (where 0), or in the field's logic over the arrow from a (1) or
// the arrows from a and b (2).
Form formOver(int where, Body const& logic) {
    Form form;
    if (where == 0) {
        form.arrows = {{"a", logic}};
    } else {
        form.arrows = {{"a", {}}};
        if (where == 2) form.arrows.push_back({"b", {}});
        form.fieldLogic = logic;
    }
    return form;
}

// An If after a mark in a block of a `||' group, after a value (a + 0): `{ JumpIf(k, "L") SetValue(6) =>
// :u Mark("L") If (...) { SetValue(7) => :u } } (:u)' and a block that sets 0. The If reads the
// name written between the jump and the mark or a column. Without an input filter the jump has
// nothing to test and fails its block; with one (`:a => JumpIf') it tests a. sweep.a: what the If
// reads (0 the name, 1 a column) times 2 plus the input filter (0 none, 1 a); sweep.b: arrow logic
// (0), field logic over one arrow (1) or two (2).
char const* const kIfAfterMarkReads[] = {"the name written between", "a column"};
char const* const kIfAfterMarkPlaces[] = {" @ arrow", " @ field logic over one arrow", " @ field logic over two arrows"};
Form ifAfterMarkInGroup(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    int const reads = sweep.a >= 0 ? sweep.a / 2 : pick(2);
    bool const withInput = sweep.a >= 0 ? sweep.a % 2 == 1 : pick(2) == 0;
    int const where = sweep.b >= 0 ? sweep.b : pick(3);
    std::string const label = "L" + std::to_string(++labels);
    static int const kTested[] = {5, -1, 6};
    bool const jumpIf = pick(2) == 0;
    std::string const jump = std::string(jumpIf ? "JumpIf(" : "JumpIfNot(") + std::to_string(kTested[pick(3)]) + ", \"" +
                             label + "\")";
    // (Field logic reads only the columns its arrows bring.)
    Expr const test = reads == 0 ? Expr::binary(">", Expr::ref("u"), Expr::integer(5))
                                 : Expr::binary(">", Expr::ref(where == 1 ? "a" : "b"), Expr::integer(4));
    Stmt group;
    group.kind = Stmt::Kind::Fallback;
    group.output = "u";
    group.blocks = {{rule(withInput ? std::vector<std::string>{"a"} : std::vector<std::string>{}, jump),
                     rule({}, "SetValue(6)", "u"), rule({}, "Mark(\"" + label + "\")"),
                     ifOf(test, {rule({}, "SetValue(7)", "u")})},
                    {rule({}, "SetValue(0)", "u")}};
    Form form = formOver(where, {value(Expr::binary("+", Expr::ref("a"), Expr::integer(0))), group});
    form.shapes = {std::string("an If after a mark in a group block: reading ") + kIfAfterMarkReads[reads] +
                   kIfAfterMarkPlaces[where]};
    std::string const in = where == 0 ? " @ arrow group block" : " @ field logic group block";
    form.reachedBy = {"If" + in, std::string(jumpIf ? "JumpIf" : "JumpIfNot") + in};
    return form;
}

// Field logic reading a variable two arrows name: the guide reads the later arrow's (the arrow from
// the later source column), whatever rule named it there: an operator, SetValue, NumberOfResults,
// GetCDMFieldValue, or a rule after a Spawn (each element's row its own value). The later arrow names
// it at the top of its logic or in a Then, an Else, a Case or the Default (where that body does not
// run, its variable holds nothing and the row is skipped), sometimes with a statement or an aggregate
// after it; the document lists the two arrows in either order. sweep.a: the later arrow's rule times
// 5 plus the earlier's (0-4 each: operator, SetValue, NumberOfResults, GetCDMFieldValue, Spawn),
// sweep.b: the later arrow's body (0-4: top, Then, Else, Case, Default) times 2 plus the document's
// order (0 the earlier arrow first).
constexpr int kLaterArrowShape = 150;
Form laterArrowVariable(std::mt19937_64& random, Sweep const& sweep) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    static char const* const kRules[] = {"an operator", "SetValue", "NumberOfResults", "GetCDMFieldValue", "Spawn"};
    static char const* const kBodies[] = {"the top", "a Then", "an Else", "a Case", "the Default"};
    enum { Operator, Set, Count, Field, Spawned };
    int const laterRule = sweep.a >= 0 ? sweep.a / 5 : pick(5);
    int earlierRule = sweep.a >= 0 ? sweep.a % 5 : pick(5);
    // Two arrows that spawn the guide leaves open.
    if (laterRule == Spawned && earlierRule == Spawned) earlierRule = Operator;
    int const body = sweep.b >= 0 ? sweep.b / 2 : pick(5);
    bool const laterFirst = sweep.b >= 0 ? sweep.b % 2 == 1 : pick(2) == 1;
    // The columns in the source's order: a, b, then c (codes), then m.
    std::string const earlierSource = earlierRule == Spawned ? "c" : "a";
    std::string const laterSource = laterRule == Spawned ? "c" : earlierRule == Spawned ? "m" : "b";
    // The statements that name x (after the Split and Spawn that make its row, for Spawn).
    auto writer = [&](int kind, std::string const& src, bool later) {
        switch (kind) {
            case Operator: return Body{value(Expr::binary(later ? "*" : "+", Expr::ref(src), Expr::integer(later ? 10 : 100)), "x")};
            case Set: return Body{rule({}, later ? "SetValue(8)" : "SetValue(4)", "x")};
            case Count: return Body{rule({}, "NumberOfResults(:id)", "x")};
            case Field: return Body{rule({}, "GetCDMFieldValue(:id)", "x")};
            default: return Body{rule({}, "AsInt()", "x")};
        }
    };
    auto spread = [&](Body& logic, int kind) {
        if (kind != Spawned) return;
        logic.push_back(rule({"c"}, "Split(\";\")", "arr"));
        logic.push_back(rule({}, "Spawn(:arr)"));
    };
    Form::Arrow earlier{earlierSource, {}};
    spread(earlier.logic, earlierRule);
    Body const first = writer(earlierRule, earlierSource, false);
    if (earlierRule != Spawned && pick(4) == 0)
        earlier.logic.push_back(ifOf(Expr::binary("<", Expr::ref("b"), Expr::integer(6)), first));
    else
        earlier.logic.insert(earlier.logic.end(), first.begin(), first.end());
    if (earlierRule != Spawned && pick(3) == 0) earlier.logic.push_back(value(Expr::binary("+", Expr::ref(earlierSource), Expr::integer(1))));
    Form::Arrow later{laterSource, {}};
    spread(later.logic, laterRule);
    earlier.pinned = earlierRule == Spawned ? 2 : 0;
    later.pinned = laterRule == Spawned ? 2 : 0;
    Body const named = writer(laterRule, laterSource, true);
    Expr const test = Expr::binary(">", Expr::ref("b"), Expr::integer(4));
    Stmt other = rule({}, "SetValue(1)", "t");
    switch (body) {
        case 0: later.logic.insert(later.logic.end(), named.begin(), named.end()); break;
        case 1: later.logic.push_back(ifOf(test, named)); break;
        case 2: later.logic.push_back(ifOf(test, {other}, named)); break;
        default: {
            Stmt sw;
            sw.kind = Stmt::Kind::Switch;
            sw.expr = Expr::ref("b");
            sw.cases = body == 3 ? std::vector<Case>{{Expr::integer(5), named}, {Expr::integer(7), named}, {std::nullopt, {other}}}
                                 : std::vector<Case>{{Expr::integer(5), {other}}, {std::nullopt, named}};
            later.logic.push_back(sw);
            break;
        }
    }
    // After it: nothing, a statement over the column, or that and an aggregate over its value. (Not
    // over the element's text, which AsInt changed on some paths only.)
    int const after = laterRule == Spawned ? 0 : pick(3);
    if (after >= 1) later.logic.push_back(value(Expr::binary("+", Expr::ref(laterSource), Expr::integer(0))));
    if (after == 2) later.logic.push_back(rule({}, pick(2) ? "Sum()" : "Max()"));
    Form form;
    form.arrows = laterFirst ? std::vector<Form::Arrow>{later, earlier} : std::vector<Form::Arrow>{earlier, later};
    // Field logic reads x first (that statement names what the row's path reached): in a Map, an
    // If's condition, a Switch, or a Use before an aggregate.
    Expr const x = Expr::ref("x");
    switch (pick(4)) {
        case 0:
            form.fieldLogic = {rule({"x"}, "Map([[1, 100], [4, 400]])")};
            form.reachedBy = {"Map @ field logic"};
            break;
        case 1:
            form.fieldLogic = {ifOf(Expr::binary(">", x, Expr::integer(3)), {value(Expr::binary("*", x, Expr::integer(2)))},
                                    Body{value(Expr::binary("+", x, Expr::integer(1)))})};
            form.reachedBy = {"If @ field logic"};
            break;
        case 2: {
            Stmt sw;
            sw.kind = Stmt::Kind::Switch;
            sw.expr = x;
            sw.cases = {{Expr::integer(4), {rule({}, "SetValue(40)")}}, {std::nullopt, {value(Expr::binary("+", x, Expr::integer(1)))}}};
            form.fieldLogic = {sw};
            form.reachedBy = {"Switch @ field logic"};
            break;
        }
        default:
            form.fieldLogic = {rule({}, "Use(:x)"), rule({}, "Max()")};
            form.reachedBy = {"Use @ field logic"};
            break;
    }
    std::string const what = "field logic reading a name two arrows write: ";
    form.shapes = {what + kRules[laterRule] + " in the later arrow", what + kRules[earlierRule] + " in the earlier arrow",
                   what + "the later arrow's in " + kBodies[body],
                   what + (laterFirst ? "the later arrow first in the document" : "the later arrow last in the document")};
    return form;
}

// A column one arrow leaves a result in (maps it in place, always or in a Then) and a later arrow
// reads without leaving one (an operator, a rule that names its output, an If's condition, a
// Switch's subject, an operator in a Then, a jump's test, Use), or, as a control, maps in place
// too; the field's logic reads the column. The column is the earlier arrow's own (a) or the later
// one's (b); either arrow may read another CDM field, so that its logic runs in the field's chain.
// sweep.a: the later arrow's reader (0-7, 7 a map in place); sweep.b: the column, where the
// earlier arrow maps it and which arrow reads another CDM field (0-11).
constexpr int kInPlaceShape = 152;
static char const* const kInPlaceReaders[] = {"an operator",     "a rule that names its output", "an If's condition",
                                              "a Switch's subject", "an operator in a Then",       "a jump's test",
                                              "Use",             "a map in place"};

Form inPlaceThenRead(std::mt19937_64& random, Sweep const& sweep) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    int const reader = sweep.a >= 0 ? sweep.a : pick(8);
    int const placing = sweep.b >= 0 ? sweep.b : pick(12);
    std::string const col = placing % 2 == 0 ? "a" : "b";
    bool const inThen = (placing / 2) % 2 == 1;
    int const related = placing / 4;  // 0 none, 1 the earlier arrow, 2 the later arrow
    Stmt const map = rule({col}, pick(2) ? "Map([[5, 50], [3, 30], [-1, 10]], 0)" : "Map([[5, 50], [7, 70]], 1)");
    Form::Arrow earlier{"a", {}};
    if (related == 1) earlier.logic.push_back(rule({}, "GetCDMFieldValue(:id)", "p"));
    if (inThen)
        earlier.logic.push_back(ifOf(Expr::binary(">", Expr::ref("b"), Expr::integer(4)), {map}));
    else
        earlier.logic.push_back(map);
    Form::Arrow later{"b", {}};
    if (related == 2) later.logic.push_back(rule({}, "GetCDMFieldValue(:id)", "p"));
    Expr const c = Expr::ref(col);
    switch (reader) {
        case 0: later.logic.push_back(value(Expr::binary(pick(2) ? "+" : "*", c, Expr::integer(pick(2) ? 0 : 3)))); break;
        case 1: later.logic.push_back(rule({col}, "Map([[5, 7]], 9)", "z")); break;
        case 2:
            later.logic.push_back(ifOf(Expr::binary(">", c, Expr::integer(4)), {rule({}, "SetValue(1)")},
                                       pick(2) ? std::optional<Body>(Body{rule({}, "SetValue(2)")}) : std::nullopt));
            break;
        case 3: {
            Stmt sw;
            sw.kind = Stmt::Kind::Switch;
            sw.expr = c;
            sw.cases = {{Expr::integer(5), {rule({}, "SetValue(1)")}}, {std::nullopt, {rule({}, "SetValue(2)")}}};
            later.logic.push_back(sw);
            break;
        }
        case 4:
            later.logic.push_back(ifOf(Expr::binary(">", Expr::ref("a"), Expr::integer(0)),
                                       {value(Expr::binary("*", c, Expr::integer(2)))}, Body{rule({}, "SetValue(3)")}));
            break;
        case 5:
            later.logic.push_back(rule({col}, pick(2) ? "JumpIfNot(5, \"Lp\")" : "JumpIf(5, \"Lp\")"));
            later.logic.push_back(rule({}, "SetValue(1)"));
            later.logic.push_back(rule({}, "Mark(\"Lp\")"));
            break;
        case 6: later.logic.push_back(rule({}, "Use(:" + col + ")", "z")); break;
        default: {
            Stmt const own = rule({col}, "Map([[5, 1]], 2)");
            if (pick(2)) later.logic.push_back(ifOf(Expr::binary(">", Expr::ref("a"), Expr::integer(0)), {own}));
            else later.logic.push_back(own);
            break;
        }
    }
    Form form;
    form.arrows = {earlier, later};
    // The field's logic reads the column: in an operator, an If's condition, a Map.
    switch (pick(3)) {
        case 0: form.fieldLogic = {value(Expr::binary("+", c, Expr::integer(2)))}; break;
        case 1:
            form.fieldLogic = {ifOf(Expr::binary(">", c, Expr::integer(20)), {value(Expr::binary("-", c, Expr::integer(1)))},
                                    Body{value(Expr::binary("+", c, Expr::integer(100)))})};
            break;
        default: form.fieldLogic = {rule({col}, "Map([[50, 500], [10, 100], [1, 11]], 0)")}; break;
    }
    form.shapes = {std::string("a column an earlier arrow mapped in place, read in field logic: the later arrow's ") +
                   kInPlaceReaders[reader]};
    if (col == "b") form.shapes.push_back("a column an earlier arrow mapped in place, read in field logic: the later arrow's own column");
    if (inThen) form.shapes.push_back("a column an earlier arrow mapped in place, read in field logic: mapped in a Then");
    if (related != 0)
        form.shapes.push_back(std::string("a column an earlier arrow mapped in place, read in field logic: the ") +
                              (related == 1 ? "earlier" : "later") + " arrow reads another CDM field");
    form.reachedBy = {reader == 7 ? "a column two arrows left a result in, read in field logic"
                                  : "a column an arrow left a result in, read in field logic beside a later arrow"};
    return form;
}


// An If or Switch that tests the text column g with a path on which no branch writes (an empty Then
// or Case, a Switch without a Default, an If without an Else), or, as a control, one whose every path
// writes; after it a `||' or `++' group whose block starts a branch (a Then, an Else, a Case, the
// Default) with a rule without input, which starts from the block's value, none: a jump with nothing
// to test, an aggregate over nothing; sometimes after a map in place of nothing there, or in an If
// that tests a variable. In arrow logic and in field logic over the arrows from a and g, and from a,
// b and g. sweep.a: the test (0-5, 5 the control) times 3 plus where (0 arrow, 1 and 2 field logic);
// sweep.b: the rule (0-5) times 4 plus the branch (0-3).
constexpr int kBranchAfterTextTestShape = 153;
static char const* const kTextTests[] = {"an If with an empty Then", "a Switch with an empty Case",
                                         "a Switch without a Default", "a Switch with an empty Case and a Default",
                                         "an If without an Else", "a Switch whose every path writes"};
static char const* const kBranchRules[] = {"JumpIf", "JumpIfNot", "Sum", "Count", "Max", "Min"};
static char const* const kBranchBodies[] = {"Then", "Else", "Case", "Default"};
static char const* const kBranchWheres[] = {" @ arrow", " @ field logic over the arrows from a and g",
                                            " @ field logic over the arrows from a, b and g"};

Form branchInBlockAfterTextTest(std::mt19937_64& random, Sweep const& sweep, int& labels) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    int const test = sweep.a >= 0 ? sweep.a / 3 : pick(6);
    int const where = sweep.a >= 0 ? sweep.a % 3 : pick(3);
    int const which = sweep.b >= 0 ? sweep.b / 4 : pick(6);
    int const body = sweep.b >= 0 ? sweep.b % 4 : pick(4);
    // A map in place of nothing first in the branch; an If that tests a variable. (Of the choices
    // made, so that the other forms of a seed stay as they were.)
    bool const mapsNothing = (test * 3 + where + which) % 4 == 1;
    bool const onVariable = body <= 1 && (test * 3 + where) % 5 == 2;
    Expr const g = Expr::ref("g");
    Body const writes = {rule({}, "SetValue(1)", "w")};
    auto switchOnG = [&](std::vector<Case> cases) {
        Stmt sw;
        sw.kind = Stmt::Kind::Switch;
        sw.expr = g;
        sw.cases = std::move(cases);
        return sw;
    };
    Stmt before;
    switch (test) {
        case 0: before = ifOf(Expr::binary("=", g, Expr::string("M")), {}, writes); break;
        case 1: before = switchOnG({{Expr::string("M"), {}}}); break;
        case 2: before = switchOnG({{Expr::string("M"), writes}}); break;
        case 3: before = switchOnG({{Expr::string("M"), {}}, {std::nullopt, writes}}); break;
        case 4: before = ifOf(Expr::binary("=", g, Expr::string("F")), writes); break;
        default:
            before = switchOnG({{Expr::string("M"), writes}, {std::nullopt, {rule({}, "SetValue(2)", "w")}}});
            break;
    }
    Body branch;
    if (which <= 1) {
        std::string const label = "L" + std::to_string(++labels);
        branch = {rule({}, std::string(which == 0 ? "JumpIf" : "JumpIfNot") + "(-1, \"" + label + "\")"),
                  rule({}, "SetValue(5)"), rule({}, "Mark(\"" + label + "\")")};
    } else {
        branch = {rule({}, std::string(kBranchRules[which]) + "()")};
    }
    if (mapsNothing) branch.insert(branch.begin(), rule({}, "Map([[5, 50], [-1, 10]])"));
    Body const other = {value(Expr::binary("+", Expr::ref("a"), Expr::integer(1)))};
    Stmt holder;
    if (body <= 1) {
        Expr const onA = onVariable ? Expr::ref("big") : Expr::binary(">", Expr::ref("a"), Expr::integer(4));
        holder = body == 0 ? ifOf(onA, branch, pick(3) == 0 ? std::nullopt : std::optional<Body>(other))
                           : ifOf(onA, other, branch);
    } else {
        holder.kind = Stmt::Kind::Switch;
        holder.expr = Expr::ref("a");
        holder.cases = {{Expr::integer(5), body == 2 ? branch : other}, {std::nullopt, body == 2 ? other : branch}};
    }
    Stmt group;
    bool const parallel = pick(4) == 0;
    group.kind = parallel ? Stmt::Kind::Parallel : Stmt::Kind::Fallback;
    group.output = "v";
    Body const last = {rule({}, "SetValue(9)")};
    if (pick(3) == 0) group.blocks = {{rule({}, "SetValue(NULL, \"integer\")")}, {holder}, last};
    else group.blocks = {{holder}, last};
    Body logic = {before, group};
    if (onVariable) logic.insert(logic.begin(), value(Expr::binary(">", Expr::ref("a"), Expr::integer(4)), "big"));
    if (parallel) logic.push_back(rule({}, "Count()"));
    else if (pick(3) == 0) logic.push_back(value(Expr::binary("+", Expr::ref("v"), Expr::integer(0))));
    // Field logic reads g: an arrow brings it.
    Form form = formOver(where, logic);
    if (where > 0) form.arrows.push_back({"g", {}});
    std::string const what = "a rule without input first in a branch of a group block, after ";
    form.shapes = {what + kTextTests[test], what + "a text test: " + kBranchRules[which] + kBranchWheres[where],
                   what + "a text test: in " + (body == 0 ? "a " : body == 1 ? "an " : "a ") + kBranchBodies[body]};
    if (mapsNothing) form.shapes.push_back(what + "a text test: after a map in place of nothing");
    if (onVariable) form.shapes.push_back(what + "a text test: in an If that tests a variable");
    form.reachedBy = {std::string(kBranchRules[which]) + (where == 0 ? " @ arrow " : " @ field logic ") +
                      kBranchBodies[body]};
    return form;
}

}  // namespace

namespace {
Form makeForm(std::mt19937_64& random, int depth, Sweep const& sweep);
}  // namespace

Form generateForm(std::mt19937_64& random, int depth, Sweep const& sweep) {
    Form form = makeForm(random, depth, sweep);
    // The table gets the field nr wherever a rule reads it.
    form.wField = form.show().find("NumberOfResults(:nr)") != std::string::npos;
    return form;
}

namespace {

Form makeForm(std::mt19937_64& random, int depth, Sweep const& sweep) {
    Form form;
    int labels = 0;
    auto pickOf = [&](int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); };
    // The shapes from 110 on (a fifth of the random forms) are the ones mapping authors write
    // that the others make rarely: see the shapes themselves.
    // A thirtieth of the random forms read a variable two arrows name.
    if (sweep.shape < 0 && pickOf(30) == 0) return laterArrowVariable(random, sweep);
    // A fortieth read a column one arrow mapped in place beside a later arrow that reads it.
    if (sweep.shape < 0 && pickOf(40) == 0) return inPlaceThenRead(random, sweep);
    // A fortieth start a branch in a group's block with a rule without input, after a test of text.
    if (sweep.shape < 0 && pickOf(40) == 0) return branchInBlockAfterTextTest(random, sweep, labels);
    int shape = sweep.shape >= 0 ? sweep.shape : pickOf(158);
    if (sweep.shape < 0 && shape >= 154) shape = 148;
    else if (sweep.shape < 0 && shape >= 126) shape = 140 + (shape - 126) / 4;
    else if (sweep.shape < 0 && shape >= 100) shape += 10;
    auto forced = [&](int value, int n) { return value >= 0 ? value : pickOf(n); };
    if (shape == 101) {
        // One text rule over s or g, into a text column.
        static char const* const kText[] = {"Trim()", "SubString(0, 2)", "Truncate(3)", "PrePad(6, \"0\")", "PostPad(6)",
                                            "InsertStringAt(1, \".\")", "Regex(/[0-9]+/)", "AsString()", "Split(\";\")"};
        form.text = true;
        Body logic;
        if (sweep.a < 9) {
            std::string const input = sweep.a == 7 ? "a" : pickOf(2) ? "s" : "g";
            logic = {rule({input}, kText[sweep.a], pickOf(2) ? "p" : "")};
        } else if (sweep.a == 9) {
            logic = {rule({}, "Concat(:s, \"-\", :g)", "p")};
        } else if (sweep.a == 10) {
            Stmt join;
            join.kind = Stmt::Kind::Value;
            join.expr = Expr::binary("++", Expr::ref("g"), Expr::ref("s"));
            logic = {join};
        } else if (sweep.a <= 12) {
            logic = {rule({}, "GetEnvironmentValue(\"SITE\")", sweep.a == 11 ? "p" : "")};
        } else {
            Stmt group;
            group.kind = Stmt::Kind::Parallel;
            group.output = "p";
            group.blocks = {{rule({"s"}, "Trim()", "p")}, {rule({"g"}, "Map([[\"F\", \"woman\"]])", "p")}};
            logic = {group};
        }
        form.arrows.push_back({pickOf(2) ? "g" : "s", logic});
        return form;
    }
    if (shape == 102) {
        // A date, a part of it or a span in a unit.
        Generator g(random, Flavour::Int, {"a", "b", "m"}, labels);
        if (sweep.a < 6) g.forcedPart = sweep.a;
        else g.forcedUnit = sweep.a - 6;
        form.arrows.push_back({"a", g.dateToInt()});
        return form;
    }
    if (shape == 140) return noInputFirstInGroup(random, sweep, labels);
    if (shape == 141) return aggregateFirstInBranch(random, sweep, labels);
    if (shape == 142) return jumpInFieldBody(random, sweep, labels);
    if (shape == 143) return readOnEmptyPath(random, sweep, labels);
    if (shape == 144) return afterMarkInBody(random, sweep, labels);
    if (shape == 145) return emptyNamedBlock(random, sweep, labels);
    if (shape == 146) return jumpToMarkAround(random, sweep, labels);
    if (shape == 147) return ifAfterMarkInGroup(random, sweep, labels);
    if (shape == 148) return arrayReadBesideItsPath(random, sweep, labels);
    if (shape == kLaterArrowShape) return laterArrowVariable(random, sweep);
    if (shape == kInPlaceShape) return inPlaceThenRead(random, sweep);
    if (shape == kBranchAfterTextTestShape) return branchInBlockAfterTextTest(random, sweep, labels);
    if (shape == 100 || (shape >= 130 && shape < 140)) {
        // A jump or Break in field logic, over an aggregate's result: at the top, in a body (a
        // Then, an Else, a Case, the Default, a block) or in a block of a `||' or `++' group, the
        // first or a later one; after its mark, sometimes an aggregate over the value of the row's
        // path (a JumpIf gives the value it tested, a variable named before the group too).
        // sweep.b: the place (0 top, 1 a body, 2 a block, 3 a `||' group's first block, 4 its
        // second, 5 a `++' group's block).
        static char const* const kAggregates[] = {"Sum()", "Min()", "Max()", "Count()"};
        form.arrows.push_back({"a", Body{}});
        form.arrows.push_back({"b", Body{}});
        Generator g(random, Flavour::Int, {}, labels);
        g.newNames = {"t", "u"};
        g.fieldLogic = true;
        g.forcedJump = sweep.a;
        bool const plain = shape == 100 && sweep.b < 0;
        form.fieldLogic = {rule({}, plain ? "Sum()" : kAggregates[pickOf(4)], "t")};
        g.wrote("t");
        int const place = plain ? 0 : sweep.b >= 0 ? sweep.b : pickOf(6);
        bool const inGroup = place >= 3;
        Body jump = g.jump(inGroup);
        if (plain) {
            form.fieldLogic.insert(form.fieldLogic.end(), jump.begin(), jump.end());
            return form;
        }
        // A block of a group starts from no value of its own: a JumpTo there goes on from a value
        // a statement before it gave.
        if (inGroup && jump.front().inputs.empty())
            jump.insert(jump.begin(), value(Expr::binary("+", Expr::ref("t"), Expr::integer(g.literal()))));
        // Break and a jump to the end stand last.
        bool const ends = jump.back().calls.size() == 1 && (jump.back().calls[0] == "Break()" ||
                                                            jump.back().calls[0] == "JumpTo(\"__end__\")");
        std::string const name = pickOf(2) == 0 ? "t" : "u";
        if (!ends && (sweep.b >= 0 || pickOf(3) != 0))
            jump.push_back(rule({}, kAggregates[pickOf(4)], inGroup || pickOf(2) == 0 ? name : ""));
        if (place == 0) {
            form.fieldLogic.insert(form.fieldLogic.end(), jump.begin(), jump.end());
        } else if (place <= 2) {
            form.fieldLogic.push_back(wrapped(g, jump, 0, place == 2 ? 4 : sweep.b >= 0 ? 0 : -1));
        } else {
            Stmt group;
            group.kind = place == 5 ? Stmt::Kind::Parallel : Stmt::Kind::Fallback;
            group.output = name;
            int const other = pickOf(3);
            Body second = other == 0   ? Body{}
                          : other == 1 ? Body{rule({}, "SetValue(" + std::to_string(g.literal()) + ")", name)}
                                       : Body{rule({"t"}, "Map([[5, 50], [6, 60]])", name)};
            group.blocks = place == 4 ? std::vector<Body>{second, jump} : std::vector<Body>{jump, second};
            form.text = place == 5;
            form.fieldLogic.push_back(group);
        }
        // After the construct, sometimes an aggregate over the value it left.
        if (place > 0 && sweep.b < 0 && pickOf(3) == 0) form.fieldLogic.push_back(rule({}, kAggregates[pickOf(4)]));
        return form;
    }
    std::vector<std::string> const intFields = {"a", "b", "m", "g"};
    if (shape < 24) {
        // One arrow from a; into a text column, maybe a `++' group or a text joined last.
        form.text = pickOf(5) == 0;
        Generator g(random, Flavour::Int, intFields, labels);
        g.textColumn = form.text;
        form.arrows.push_back({"a", g.body(depth, false)});
        form.wField = g.usesW;
        if (form.text && pickOf(3) == 0) {
            Stmt join;
            join.kind = Stmt::Kind::Value;
            join.expr = Expr::binary("++", Expr::ref("g"), Expr::string("-"));
            form.arrows[0].logic.push_back(join);
        }
        return form;
    }
    if (shape < 38) {
        // One arrow of text, from g or s (into a VARCHAR column: the guide says what a text column
        // receives, not what text gives an integer one).
        form.text = true;
        Generator g(random, Flavour::Text, {"g", "s", "a", "m"}, labels);
        g.newNames = {"p", "q"};
        g.textColumn = form.text;
        form.arrows.push_back({pickOf(2) ? "g" : "s", g.body(depth, false)});
        return form;
    }
    if (shape < 44) {
        // One arrow of dates, from d.
        form.text = true;
        Generator g(random, Flavour::Date, {"a", "b"}, labels);
        g.newNames = {"dt", "du"};
        Body logic{rule({"d"}, pickOf(3) == 0 ? "AsDate(\"%Y-%m-%d\")" : "AsDate()", "dt")};
        g.wrote("dt");
        Body rest = g.body(depth, false);
        logic.insert(logic.end(), rest.begin(), rest.end());
        form.arrows.push_back({"d", logic, 1});
        return form;
    }
    if (shape < 46) {
        // Field logic that names a source field no arrow brings into the field.
        form.arrows.push_back({"a", Body{}});
        Generator g(random, Flavour::Int, {"a"}, labels);
        g.newNames = {"t", "u"};
        g.allowJumps = false;
        Stmt test = g.ifStatement(depth - 1, false);
        test.expr = Expr::binary("=", Expr::ref("g"), Expr::string("F"));
        form.fieldLogic = {test};
        return form;
    }
    if (shape < 50) {
        // Two arrows of dates and field logic over them.
        form.text = true;
        form.arrows.push_back({"d", {rule({}, "AsDate()")}});
        form.arrows.push_back({"a", {rule({}, "AsDate()")}});
        Generator g(random, Flavour::Date, {}, labels);
        g.newNames = {"dt", "du"};
        g.fieldLogic = true;
        g.allowJumps = false;
        form.fieldLogic = {rule({}, pickOf(2) ? "Max()" : "Min()", "dt")};
        g.wrote("dt");
        if (pickOf(2) == 0) {
            Body rest = g.body(depth - 1, false);
            form.fieldLogic.insert(form.fieldLogic.end(), rest.begin(), rest.end());
        }
        return form;
    }
    if (shape < 56) {
        // Lookups in a vocabulary: on an arrow from the code k, or in the field's logic with a
        // result size, whose results Spawn spreads, LoopOver spreads or a rule counts.
        int const kind = pickOf(6);
        if (kind <= 1) {
            Generator g(random, Flavour::Int, intFields, labels);
            Body logic{rule({"k"}, kind == 0 ? "VocabMap(\"ICD10\", \"Condition\", 0)" : "VocabMap(\"ICD10\")", "v")};
            if (kind == 1) logic[0].calls.push_back("SetValue(-1)");
            if (pickOf(2) == 0) logic[0].output.clear();
            else g.wrote("v");
            if (pickOf(2) == 0) {
                Body rest = g.body(depth - 1, false);
                logic.insert(logic.end(), rest.begin(), rest.end());
            }
            form.arrows.push_back({"k", logic, 1});
            form.wField = g.usesW;
            return form;
        }
        form.arrows.push_back({"k", pickOf(2) ? Body{} : Body{rule({}, "Trim()")}});
        Stmt look = rule({}, "VocabMap(\"ICD10\")[]", "cs");
        if (kind == 2) {
            form.loopOver = true;
            look.output.clear();
            form.fieldLogic = {look};
            return form;
        }
        form.fieldLogic = {look};
        if (kind == 3) form.fieldLogic.push_back(rule({}, pickOf(2) ? "NumberOfResults()" : pickOf(2) ? "Count()" : "Max()"));
        if (kind >= 4) {
            form.fieldLogic.push_back(rule({}, "Spawn(:cs)", "e"));
            if (kind == 5) {
                Stmt plus;
                plus.kind = Stmt::Kind::Value;
                plus.expr = Expr::binary("+", Expr::ref("e"), Expr::integer(1));
                form.fieldLogic.push_back(plus);
            }
        }
        return form;
    }
    if (shape < 60) {
        // LoopOver over the arrow's array: split codes, maybe chosen in a branch.
        form.loopOver = true;
        form.text = true;
        Generator g(random, Flavour::Int, intFields, labels);
        Body logic;
        Stmt split = rule({"c"}, "Split(\";\")");
        if (pickOf(3) == 0) {
            Stmt test = g.ifStatement(0, false);
            test.then = {split};
            test.hasElse = true;
            test.otherwise = {rule({"g"}, "Split(\",\")")};
            logic = {test};
        } else {
            logic = {split};
        }
        form.arrows.push_back({"c", logic, logic.size()});
        return form;
    }
    if (shape >= 114 && shape < 122) return sharedTemporaries(random, sweep, labels);
    if (shape >= 122 && shape < 126) return arrayOnOnePath(random, sweep, labels);
    if (shape >= 126 && shape < 130) return labelInTwoBodies(random, sweep, labels);
    if (shape < 72 || (shape >= 110 && shape < 114)) {
        // An aggregate in a chosen place of field logic: a Then, an Else, a Case, the Default, a
        // block, a group's block, after an If or a Switch, two bodies deep. The arrows name w.
        // From 110: every condition compound (`&&', `||', `!'), and one before the aggregate
        // wherever it stands.
        bool const compound = shape >= 110;
        static char const* const kAggregates[] = {"Sum()", "Min()", "Max()", "Count()"};
        form.arrows.push_back({"a", {rule({}, sweep.b >= 0 || pickOf(2) ? "Use(:a)" : "Map([[5, 50], [6, 60]])", "w")}});
        form.arrows.push_back({"b", pickOf(2) ? Body{} : Body{rule({"b"}, "AssertNot([NULL])", "x")}});
        if (pickOf(3) == 0) form.arrows.push_back({"m", Body{}});
        // With compound conditions, over the columns the arrows without logic bring too (those
        // with logic give theirs a value of their own, which other forms read).
        std::vector<std::string> readable{"w"};
        if (compound)
            for (Form::Arrow const& a : form.arrows)
                if (a.logic.empty()) readable.push_back(a.sourceField);
        Generator g(random, Flavour::Int, readable, labels);
        g.intNames.insert("w");
        g.newNames = {"t", "u"};
        g.fieldLogic = true;
        g.allowJumps = false;
        g.compound = compound;
        // The condition before the aggregate's construct reads what stands before it.
        Expr const before = g.condition();
        int const first = forced(sweep.a, 4);
        Stmt aggregate = rule({}, kAggregates[first], pickOf(2) ? "t" : "");
        Body inner{aggregate};
        // Sometimes a second aggregate after it, on its result.
        if (pickOf(2) == 0) inner.push_back(rule({}, kAggregates[(first + 1 + pickOf(3)) % 4], pickOf(2) ? "t" : ""));
        if (pickOf(3) == 0) inner.insert(inner.begin(), rule({}, "SetValue(" + std::to_string(g.literal()) + ")", "u"));
        int const place = forced(sweep.b, 10);
        // The sweep's forms stay small, so that their rows are judged.
        int const d = sweep.b >= 0 ? 0 : 1;
        Body logic;
        if (place <= 4) {
            logic = {wrapped(g, inner, d, sweep.b >= 0 ? place : -1)};
        } else if (place == 5) {
            Stmt group;
            group.kind = Stmt::Kind::Fallback;
            group.output = "t";
            // A block of a group starts from no value of its own: the aggregate names its inputs.
            aggregate.output = "t";
            aggregate.inputs = {"w"};
            group.blocks = {{rule({"w"}, "Map([[5, 50]])", "t")}, {aggregate}};
            if (pickOf(2) == 0) std::swap(group.blocks[0], group.blocks[1]);
            logic = {group};
        } else if (place <= 7) {
            // After an If or a Switch.
            Stmt before = place == 6 ? g.ifStatement(d, false) : g.switchStatement(d, false);
            logic = {before, aggregate};
        } else {
            // Two bodies deep.
            Stmt outer = g.ifStatement(d, false);
            outer.then = {wrapped(g, inner, d, sweep.b >= 0 ? 4 : -1)};
            if (sweep.b >= 0)
                outer.expr = compound ? Expr::negated(Expr::binary("<=", Expr::ref("w"), Expr::integer(0)))
                                      : Expr::binary(">", Expr::ref("w"), Expr::integer(0));
            logic = {outer};
        }
        // A compound condition before a Case, the Default, a block, a group or a Switch: an If
        // before it, or one that holds it.
        bool const ifFirst = place <= 1 || place == 6 || place >= 8;
        if (compound && (!ifFirst || pickOf(3) == 0)) {
            Stmt test;
            test.kind = Stmt::Kind::If;
            test.expr = before;
            // (The sweep's If comes first and holds nothing: every row reaches the aggregate.)
            int const how = sweep.b >= 0 ? 1 : pickOf(3);
            if (how == 0) {
                test.then = logic;
                if (pickOf(2) == 0) {
                    test.hasElse = true;
                    test.otherwise = {rule({}, kAggregates[pickOf(4)])};
                }
                logic = {test};
            } else {
                if (how == 2) test.then = {rule({}, "SetValue(" + std::to_string(g.literal()) + ")", "u")};
                logic.insert(logic.begin(), test);
            }
        }
        // A value before the compound condition other than the arrows' values, which a body or
        // the statements after it start from.
        if (compound && (sweep.b >= 0 || pickOf(4) != 0)) {
            int const lead = sweep.b >= 0 ? 1 : pickOf(3);
            logic.insert(logic.begin(), lead == 0   ? rule({}, kAggregates[pickOf(4)])
                                        : lead == 1 ? value(Expr::binary("+", Expr::ref("w"), Expr::integer(4)))
                                                    : rule({"w"}, "Map([[5, 50], [-1, 7]], 0)", "t"));
        }
        form.fieldLogic = logic;
        if (sweep.b < 0 && pickOf(3) == 0) {
            Body rest = g.body(1, false);
            form.fieldLogic.insert(form.fieldLogic.end(), rest.begin(), rest.end());
        }
        return form;
    }
    if (shape < 80) {
        // A jump, its mark and the statement it passes over, or Break, in a chosen body of an
        // arrow: a Then, an Else, a Case, the Default, a block, a group's block.
        form.text = pickOf(5) == 0;
        Generator g(random, Flavour::Int, intFields, labels);
        g.forcedJump = sweep.a;
        Body jump = g.jump(false);
        int const place = forced(sweep.b, 6);
        Stmt holder;
        if (place < 5) {
            holder = wrapped(g, jump, sweep.b >= 0 ? 0 : 1, sweep.b >= 0 ? place : -1);
        } else {
            Generator inGroup(random, Flavour::Int, intFields, labels);
            inGroup.forcedJump = sweep.a;
            Body block = inGroup.jump(true);
            // A block of a group starts from no value of its own: a JumpTo goes on from a value a
            // statement before it gave.
            if (block.front().inputs.empty())
                block.insert(block.begin(), value(Expr::binary("+", Expr::ref("a"), Expr::integer(1))));
            // (The sweep's forms stay small, so that their rows are judged.)
            Stmt named = sweep.b >= 0 ? value(Expr::binary("+", Expr::ref("a"), Expr::integer(2)))
                                      : inGroup.valueStatement(true);
            named.output = "v";
            block.push_back(named);
            holder.kind = Stmt::Kind::Fallback;
            holder.output = "v";
            holder.blocks = {block, {rule({}, "SetValue(1)", "v")}};
        }
        Body logic;
        if (pickOf(2) == 0) logic.push_back(rule({"b"}, "Map([[5, 50]])", "w"));
        logic.push_back(holder);
        form.arrows.push_back({"a", logic});
        return form;
    }
    if (shape < 88) {
        // Two or three arrows, each with or without logic, and field logic that aggregates
        // wherever it stands.
        Generator ga(random, Flavour::Int, intFields, labels);
        form.arrows.push_back({"a", pickOf(3) == 0 ? Body{} : ga.body(depth, false)});
        Generator gb(random, Flavour::Int, intFields, labels);
        form.arrows.push_back({"b", pickOf(2) == 0 ? Body{} : gb.body(depth, false)});
        form.wField = ga.usesW || gb.usesW;
        if (pickOf(3) == 0) {
            Generator gm(random, Flavour::Int, intFields, labels);
            gm.newNames = {"x"};
            form.arrows.push_back({"m", pickOf(2) == 0 ? Body{} : gm.body(depth - 1, false)});
            form.wField = form.wField || gm.usesW;
        }
    } else if (shape < 94) {
        // A rule without input on an arrow, named or not, its value read on (where named, beside
        // the arrow's own fields), maybe beside an arrow from b and field logic over both.
        static char const* const kRules[] = {"GetCDMFieldValue(:id)", "NumberOfResults(:id)", "NumberOfResults(:nr)",
                                             "AutoGenId()", "SetValue(3)"};
        int const which = forced(sweep.a, 5);
        form.wField = which == 2;
        Body logic;
        bool const named = forced(sweep.b, 2) == 0;
        // Alone and unnamed it would be the older syntax, which the check does not judge.
        if (!named || pickOf(2) == 0) logic.push_back(rule({"a"}, "Map([[5, 50]])", "w"));
        logic.push_back(rule({}, kRules[which], named ? "x" : ""));
        if (named && which != 3 && pickOf(3) != 0) {
            Stmt plus;
            plus.kind = Stmt::Kind::Value;
            plus.expr = Expr::binary("+", Expr::ref("x"), Expr::ref(pickOf(2) ? "a" : "m"));
            logic.push_back(plus);
        }
        form.arrows.push_back({"a", logic});
        if (pickOf(2) == 0) return form;
        form.arrows.push_back({"b", Body{}});
        static char const* const kAggregates[] = {"Sum()", "Min()", "Max()", "Count()"};
        form.fieldLogic = {rule({}, kAggregates[pickOf(4)])};
        return form;
    } else {
        // An arrow that spawns a row per code, statements after the Spawn, maybe beside b (whose
        // logic may name variables of its own). The Spawn stands first, or in a body: a Then, an
        // Else, a Case, the Default, a block.
        Generator g(random, Flavour::Int, {"n", "a", "b", "g"}, labels);
        Body logic;
        Stmt split = rule({"c"}, "Split(\";\")", "arr");
        Stmt spawn = rule({}, "Spawn(:arr)", "e");
        Stmt asInt = rule({"e"}, "AsInt()", "n");
        std::size_t pinned = 3;
        int const place = sweep.b >= 5 ? 2 : sweep.b >= 0 ? 0 : pickOf(3);
        if (place == 0) {
            Generator branch(random, Flavour::Int, {"a", "b", "g"}, labels);
            branch.explicitInputs = true;
            Body inner{spawn, asInt};
            if (sweep.b < 0 && pickOf(2) == 0) {
                Generator after(random, Flavour::Int, {"n", "a", "b", "g"}, labels);
                after.explicitInputs = true;
                Body more = after.body(depth - 2, false);
                inner.insert(inner.end(), more.begin(), more.end());
            }
            logic = {split, wrapped(branch, inner, sweep.b >= 0 ? 0 : depth - 1, sweep.b)};
            pinned = 1;
        } else if (place == 1 && pickOf(2) == 0) {
            // How many codes, beside the codes themselves.
            logic = {split, rule({}, "NumberOfResults()", "cnt"), spawn, asInt};
            pinned = 4;
        } else {
            logic = {split, spawn, asInt};
        }
        // The sweep's forms stay small, so that their rows are judged.
        if (sweep.b < 0 && pickOf(4) != 0) {
            g.explicitInputs = pinned < 3;
            Body rest = g.body(depth - 1, false);
            logic.insert(logic.end(), rest.begin(), rest.end());
        }
        form.arrows.push_back({"c", logic, pinned});
        form.wField = g.usesW;
        if (sweep.b >= 0 || pickOf(2) == 0) return form;
        Generator gb(random, Flavour::Int, intFields, labels);
        form.arrows.push_back({"b", pickOf(2) == 0 ? Body{} : gb.body(depth, false)});
        form.wField = form.wField || gb.usesW;
    }
    // The field's logic reads the variables the arrows name by their names (those one arrow names).
    std::vector<std::string> readable;
    std::map<std::string, int> named;
    for (Form::Arrow const& a : form.arrows) {
        std::set<std::string> own;
        namesWritten(a.logic, own);
        for (std::string const& n : own) ++named[n];
    }
    for (auto const& [n, arrows] : named)
        if (arrows == 1 && n != "arr" && n != "e" && n != "dt" && n != "du" && n != "y") readable.push_back(n);
    Generator g(random, Flavour::Int, readable, labels);
    for (std::string const& n : readable) g.intNames.insert(n);
    g.newNames = {"t", "u"};
    g.fieldLogic = true;
    if (readable.empty()) {
        // Something to read: an aggregate's result by its name.
        static char const* const kAggregates[] = {"Sum()", "Min()", "Max()", "Count()"};
        form.fieldLogic = {rule({}, kAggregates[pickOf(4)], "t")};
        g.wrote("t");
    }
    Body rest = g.body(depth, false);
    form.fieldLogic.insert(form.fieldLogic.end(), rest.begin(), rest.end());
    form.wField = form.wField || g.usesW;
    return form;
}

}  // namespace

std::vector<Sweep> sweep() {
    std::vector<Sweep> out;
    // Each aggregate in each place of field logic.
    for (int a = 0; a < 4; ++a)
        for (int place = 0; place < 10; ++place) out.push_back({65, a, place});
    // JumpTo, JumpIf, JumpIfNot and Break in a Then, an Else, a Case, the Default, a block, a group's
    // block (not Break), and in field logic.
    for (int kind : {0, 1, 2, 4}) {
        for (int place = 0; place < 6; ++place)
            if (kind != 4 || place < 5) out.push_back({75, kind, place});
        out.push_back({100, kind, -1});
    }
    // Each jump (Break not in a group) over an aggregate's result in each place of field logic, an
    // aggregate after its mark.
    for (int kind : {0, 1, 2, 4})
        for (int place = 0; place < 6; ++place)
            if (kind != 4 || place < 3) out.push_back({100, kind, place});
    // Spawn in each body and at the top.
    for (int place = 0; place < 6; ++place) out.push_back({95, -1, place});
    // Each rule without input, named and not.
    for (int which = 0; which < 5; ++which)
        for (int named = 0; named < 2; ++named) out.push_back({90, which, named});
    // Each text rule, GetEnvironmentValue named and not, a `++' group; each date part and unit.
    for (int which = 0; which < 14; ++which) out.push_back({101, which, -1});
    for (int which = 0; which < 12; ++which) out.push_back({102, which, -1});
    // Each place of an aggregate after a compound condition; each placing of a CDM field's rule
    // among arrows sharing their variables' names; each reader of an array one path makes; each
    // pair of bodies marking one label.
    for (int place = 0; place < 10; ++place) out.push_back({110, place % 4, place});
    for (int placing = 0; placing < 10; ++placing) out.push_back({114, placing, -1});
    for (int reader = 0; reader < 6; ++reader) out.push_back({122, reader, reader % 4});
    out.push_back({122, 2, 4});
    for (int bodies = 0; bodies < 6; ++bodies) out.push_back({126, bodies, -1});
    // Twice: a place the first form's rows never reach, the second's may.
    std::vector<Sweep> forms = out;
    forms.insert(forms.end(), out.begin(), out.end());
    // Each rule without input first in each place of a group's block; each aggregate first in each
    // body at the start of an arrow's logic; each jump in each body of field logic over arrows
    // ending in an unnamed value; each read on a path that wrote nothing beside each other arrow.
    for (int rule = 0; rule < 18; ++rule)
        for (int place = 0; place < 4; ++place) forms.push_back({140, rule, place});
    for (int aggregate = 0; aggregate < 4; ++aggregate)
        for (int body = 0; body < 4; ++body) forms.push_back({141, aggregate, body});
    for (int kind = 0; kind < 3; ++kind)
        for (int where = 0; where < 3; ++where) forms.push_back({142, kind, where});
    for (int other = 0; other < 3; ++other)
        for (int read = 0; read < 3; ++read) forms.push_back({143, other, read});
    // Each statement after a mark in each body of field and arrow logic; each named block that gives
    // nothing, at the top and in a Then, over one arrow and two; each body a jump leaves for the mark
    // around it.
    for (int after = 0; after < 8; ++after)
        for (int body = 0; body < 8; ++body) forms.push_back({144, after, body});
    for (int how = 0; how < 4; ++how)
        for (int where = 0; where < 6; ++where) forms.push_back({145, how, where});
    for (int body = 0; body < 5; ++body)
        for (int logic = 0; logic < 2; ++logic) forms.push_back({146, body, logic});
    // A JumpTo in an arrow's group block again: where a rule without input passed ends the fields'
    // scope the logic is refused, which judges no row of it.
    for (int again = 0; again < 3; ++again) forms.push_back({75, 0, 5});
    // Each rule naming a variable in the later and in the earlier of two arrows, the later arrow's in
    // each body, the document listing either first.
    for (int later = 0; later < 5; ++later)
        for (int body = 0; body < 5; ++body)
            for (int order = 0; order < 2; ++order)
                forms.push_back({kLaterArrowShape, later * 5 + (later + body + order + 1) % 5, body * 2 + order});
    // An If after a mark in a group's block, reading each, with and without an input filter of the
    // jump, in arrow logic and in field logic over one and two arrows.
    for (int reads = 0; reads < 4; ++reads)
        for (int where = 0; where < 3; ++where) forms.push_back({147, reads, where});
    // The array a `++' group makes on one path, read by each reader in the other branch, another
    // Case, after a jump over it and after the paths meet.
    for (int where = 0; where < 4; ++where)
        for (int reader = 0; reader < 4; ++reader) forms.push_back({148, where, reader});
    // A column one arrow maps in place, read by each reader of a later arrow, the column either
    // arrow's own, mapped always or in a Then, either arrow reading another CDM field.
    for (int reader = 0; reader < 8; ++reader)
        for (int k = 0; k < 3; ++k) forms.push_back({kInPlaceShape, reader, (reader * 3 + k) % 12});
    // A rule without input first in a branch of a group's block after each test of a text column,
    // in arrow logic and field logic over one arrow and two: each rule and each branch among them.
    for (int test = 0; test < 6; ++test)
        for (int where = 0; where < 3; ++where)
            forms.push_back(
                {kBranchAfterTextTestShape, test * 3 + where, ((test + where) % 6) * 4 + (test * 3 + where) % 4});
    return forms;
}

std::vector<std::string> witnessesOf(Form const& form) {
    if (!form.reachedBy.empty()) return form.reachedBy;
    std::vector<std::string> out;
    auto ends = [](std::string const& text, std::string const& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (std::string const& shape : form.shapes) {
        std::string const head = shape.substr(0, shape.find(' '));
        if (ends(shape, " of field logic over an arrow ending in an unnamed value")) {
            out.push_back(head + " @ field logic" + (shape.find(" in a Case ") != std::string::npos ? " Case" : " Then"));
        } else if (ends(shape, " after a nested If with an Else, in a Then of field logic")) {
            out.push_back(head + " @ field logic Then");
        } else if (shape.rfind("a read on a path that wrote nothing beside ", 0) == 0) {
            out.insert(out.end(), {"Map @ arrow Else", "Map @ arrow Default", "+ after an If in arrow"});
        } else if (shape.rfind("a named aggregate first in a ", 0) == 0) {
            std::string const body = shape.substr(29, shape.find(' ', 29) - 29);
            for (char const* aggregate : {"Sum", "Count", "Max", "Min"}) out.push_back(std::string(aggregate) + " @ arrow " + body);
        } else if (std::size_t const at = shape.find("first in a group block: "); at != std::string::npos) {
            std::string rule = shape.substr(at + 24);
            std::size_t const where = rule.find(" @ ");
            if (where == std::string::npos) continue;  // the block's place: the rule's shape says
            if (rule.rfind("named ", 0) == 0) rule = rule.substr(6);
            out.push_back(rule + " group block");
            // Its JumpIf is a JumpIf or a JumpIfNot.
            if (rule.rfind("JumpIf @ ", 0) == 0) out.push_back("JumpIfNot" + rule.substr(6) + " group block");
        } else if (shape == "a mark label in two bodies") {
            for (char const* logic : {"arrow", "field logic"})
                for (char const* body : {"Then", "Else", "Case", "Default", "block"})
                    out.push_back(std::string("Mark @ ") + logic + " " + body);
        } else if (shape == "an array made on one path only, read in a later group's block") {
            out.insert(out.end(), {"If @ arrow group block", "If @ field logic group block"});
        }
    }
    return out;
}

// ---- shrinking ------------------------------------------------------------------------------

namespace {

std::vector<Body> smallerBodies(Body const& body);

bool namesSomething(Expr const& e) {
    if (e.kind == Expr::Kind::Ref) return true;
    return std::any_of(e.operands.begin(), e.operands.end(), namesSomething);
}

// Smaller expressions that still name a field or variable (no constant of literals only), and
// never a text operand of `++' alone.
std::vector<Expr> smallerExprs(Expr const& e) {
    std::vector<Expr> out;
    if (e.kind == Expr::Kind::Binary) {
        if (e.text != "++")
            for (Expr const& o : e.operands)
                if (namesSomething(o)) out.push_back(o);
        for (std::size_t i = 0; i < e.operands.size(); ++i)
            for (Expr const& smaller : smallerExprs(e.operands[i])) {
                Expr copy = e;
                copy.operands[i] = smaller;
                if (namesSomething(copy)) out.push_back(copy);
            }
    }
    return out;
}

// The statement sequences that may stand in place of `s`.
std::vector<Body> smallerStatements(Stmt const& s) {
    std::vector<Body> out;
    auto with = [&](auto change) {
        Stmt copy = s;
        change(copy);
        out.push_back({copy});
    };
    switch (s.kind) {
        case Stmt::Kind::Rule:
            if (s.calls.size() > 1)
                for (std::string const& call : s.calls) with([&](Stmt& c) { c.calls = {call}; });
            if (!s.output.empty()) with([](Stmt& c) { c.output.clear(); });
            break;
        case Stmt::Kind::Value:
            // A bare literal is no statement of the guide's, nor a lone `:x' without a name.
            for (Expr const& e : smallerExprs(s.expr))
                if (e.kind == Expr::Kind::Binary || (e.kind == Expr::Kind::Ref && !s.output.empty()))
                    with([&](Stmt& c) { c.expr = e; });
            if (!s.output.empty() && s.expr.kind == Expr::Kind::Binary) with([](Stmt& c) { c.output.clear(); });
            break;
        case Stmt::Kind::If:
            out.push_back(s.then);
            if (s.hasElse) {
                out.push_back(s.otherwise);
                with([](Stmt& c) {
                    c.hasElse = false;
                    c.otherwise.clear();
                });
            }
            // A condition stays a comparison: `&&' and `||' give way to one side, `!' to its operand.
            if (s.expr.text == "&&" || s.expr.text == "||" || s.expr.kind == Expr::Kind::Not)
                for (Expr const& e : s.expr.operands) with([&](Stmt& c) { c.expr = e; });
            for (Body const& b : smallerBodies(s.then)) with([&](Stmt& c) { c.then = b; });
            for (Body const& b : smallerBodies(s.otherwise)) with([&](Stmt& c) { c.otherwise = b; });
            break;
        case Stmt::Kind::Switch:
            for (std::size_t i = 0; i < s.cases.size(); ++i) {
                out.push_back(s.cases[i].body);
                with([&](Stmt& c) { c.cases.erase(c.cases.begin() + static_cast<std::ptrdiff_t>(i)); });
                for (Body const& b : smallerBodies(s.cases[i].body)) with([&](Stmt& c) { c.cases[i].body = b; });
            }
            break;
        case Stmt::Kind::Block:
            out.push_back(s.blocks[0]);
            for (Body const& b : smallerBodies(s.blocks[0])) with([&](Stmt& c) { c.blocks[0] = b; });
            break;
        case Stmt::Kind::Fallback:
        case Stmt::Kind::Parallel:
            for (std::size_t i = 0; i < s.blocks.size(); ++i) {
                with([&](Stmt& c) {
                    c.kind = Stmt::Kind::Block;
                    c.blocks = {s.blocks[i]};
                });
                if (s.blocks.size() > 2)
                    with([&](Stmt& c) { c.blocks.erase(c.blocks.begin() + static_cast<std::ptrdiff_t>(i)); });
                for (Body const& b : smallerBodies(s.blocks[i])) with([&](Stmt& c) { c.blocks[i] = b; });
            }
            break;
    }
    return out;
}

std::vector<Body> smallerBodies(Body const& body) {
    std::vector<Body> out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        Body without = body;
        without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
        out.push_back(without);
    }
    for (std::size_t i = 0; i < body.size(); ++i) {
        for (Body const& replacement : smallerStatements(body[i])) {
            Body copy(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(i));
            copy.insert(copy.end(), replacement.begin(), replacement.end());
            copy.insert(copy.end(), body.begin() + static_cast<std::ptrdiff_t>(i) + 1, body.end());
            out.push_back(copy);
        }
    }
    return out;
}

}  // namespace

std::vector<Form> smallerForms(Form const& form) {
    std::vector<Form> out;
    if (form.arrows.size() > 1)
        for (std::size_t i = 0; i < form.arrows.size(); ++i) {
            Form copy = form;
            copy.arrows.erase(copy.arrows.begin() + static_cast<std::ptrdiff_t>(i));
            out.push_back(copy);
        }
    if (!form.fieldLogic.empty() && form.arrows.size() == 1) {
        Form copy = form;
        copy.fieldLogic.clear();
        out.push_back(copy);
    }
    for (std::size_t i = 0; i < form.arrows.size(); ++i) {
        // The arrow from c keeps its Split, Spawn and AsInt: without them it is another form.
        Body const& logic = form.arrows[i].logic;
        std::size_t const pinned = std::min(form.arrows[i].pinned, logic.size());
        Body const head(logic.begin(), logic.begin() + static_cast<std::ptrdiff_t>(pinned));
        Body const tail(logic.begin() + static_cast<std::ptrdiff_t>(pinned), logic.end());
        for (Body const& b : smallerBodies(tail)) {
            Form copy = form;
            copy.arrows[i].logic = head;
            copy.arrows[i].logic.insert(copy.arrows[i].logic.end(), b.begin(), b.end());
            out.push_back(copy);
        }
    }
    for (Body const& b : smallerBodies(form.fieldLogic)) {
        if (b.empty()) continue;
        Form copy = form;
        copy.fieldLogic = b;
        out.push_back(copy);
    }
    // The smallest first: the shrinker takes the first that still differs.
    std::stable_sort(out.begin(), out.end(), [](Form const& x, Form const& y) { return x.size() < y.size(); });
    return out;
}

// ---- running --------------------------------------------------------------------------------

rule_eval::Row SourceRow::fields() const {
    rule_eval::Row row;
    row["a"] = a ? Val::integer(*a) : Val::null();
    row["b"] = b ? Val::integer(*b) : Val::null();
    row["g"] = g ? Val::string(*g) : Val::null();
    row["c"] = c ? Val::string(*c) : Val::null();
    row["s"] = s ? Val::string(*s) : Val::null();
    row["d"] = d ? Val::string(*d) : Val::null();
    row["k"] = k ? Val::string(*k) : Val::null();
    row["m"] = m ? Val::integer(*m) : Val::null();
    return row;
}

std::string SourceRow::show() const {
    auto num = [](std::optional<long long> const& v) { return v ? std::to_string(*v) : std::string("NULL"); };
    auto txt = [](std::optional<std::string> const& v) { return v ? "\"" + *v + "\"" : std::string("NULL"); };
    return "id " + std::to_string(id) + ": a=" + num(a) + " b=" + num(b) + " g=" + txt(g) + " c=" + txt(c) +
           " s=" + txt(s) + " d=" + txt(d) + " k=" + txt(k) + " m=" + num(m);
}

namespace {

std::string csvCell(std::optional<std::string> const& text) {
    if (!text) return "";
    std::string out = "\"";
    for (char ch : *text) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

char const* const kSite = "north";

}  // namespace

std::vector<RunResult> runForms(std::vector<Form> const& forms, std::vector<SourceRow> const& rows, int workers) {
    // The source's id is sid, so that `:id' names the CDM field alone (GetCDMFieldValue).
    std::string csv = "sid,a,b,g,c,s,d,k,m\n";
    for (SourceRow const& row : rows) {
        auto num = [](std::optional<long long> const& v) { return v ? std::to_string(*v) : std::string(); };
        csv += std::to_string(row.id) + "," + num(row.a) + "," + num(row.b) + "," + csvCell(row.g) + "," +
               csvCell(row.c) + "," + csvCell(row.s) + "," + csvCell(row.d) + "," + csvCell(row.k) + "," + num(row.m) +
               "\n";
    }
    // Every form is a table of its own reading the one source file.
    std::vector<morvane_test::TableCase> cases;
    for (Form const& form : forms) {
        morvane_test::TableCase c;
        c.table = "form";
        // A field another field's rules read comes before it.
        c.fields = {{"id", "INTEGER", false}};
        if (form.wField) c.fields.push_back({"nr", "VARCHAR", true});
        c.fields.push_back({"v", form.text ? "VARCHAR" : "INTEGER", true, printBody(form.fieldLogic, "\n")});
        c.tableLogic = form.loopOver ? "LoopOver([:v])" : "";
        c.source = "rows.csv";
        c.sourceFields = {{"sid", "INT"},     {"a", "INT"},     {"b", "INT"},     {"g", "VARCHAR"}, {"c", "VARCHAR"},
                          {"s", "VARCHAR"}, {"d", "VARCHAR"}, {"k", "VARCHAR"}, {"m", "INT"}};
        c.csv = csv;
        c.arrows.push_back({"sid", "id"});
        for (Form::Arrow const& arrow : form.arrows)
            c.arrows.push_back({arrow.sourceField, "v", printBody(arrow.logic, "\n")});
        if (form.wField) c.arrows.push_back({"c", "nr", ":c => Split(\";\")"});
        cases.push_back(std::move(c));
    }
    // The vocabulary the lookups read, in the target folder as a CSV target keeps it.
    morvane_test::TableRunSettings settings;
    settings.workers = workers;
    settings.targetFiles = {{"CONCEPT.csv", morvane_test::kSmallVocabularyConcepts},
                            {"CONCEPT_RELATIONSHIP.csv", morvane_test::kSmallVocabularyRelationships}};
    settings.environment = {{"SITE", kSite}};
    std::vector<morvane_test::TableOutcome> const outcomes = morvane_test::runTables(cases, settings);

    std::vector<RunResult> results(forms.size());
    for (std::size_t i = 0; i < forms.size(); ++i) {
        morvane_test::TableOutcome const& out = outcomes[i];
        RunResult& r = results[i];
        r.refused = out.refused;
        r.crashed = out.crashed;
        r.why = out.why;
        r.warnings = out.warnings;
        if (r.refused || r.crashed || out.lines.empty()) continue;
        std::vector<std::string> const header = morvane_test::targetCells(out.lines.front());
        auto column = [&](std::string const& name) {
            auto it = std::find(header.begin(), header.end(), name);
            return it == header.end() ? std::string::npos : static_cast<std::size_t>(it - header.begin());
        };
        std::size_t const id = column("id"), v = column("v");
        for (std::size_t k = 1; k < out.lines.size(); ++k) {
            if (out.lines[k].empty()) continue;
            std::vector<std::string> const cells = morvane_test::targetCells(out.lines[k]);
            if (id >= cells.size() || v >= cells.size()) continue;
            r.written[std::stoll(cells[id])].push_back(cells[v]);
        }
        for (auto& [key, cells] : r.written) std::sort(cells.begin(), cells.end());
    }
    return results;
}

rule_eval::Context contextOf(Form const& form, SourceRow const& row) {
    rule_eval::Context context;
    context.environment["SITE"] = kSite;
    context.vocabulary["ICD10/d"] = {5001, 5002, 5003, 5004};
    context.vocabulary["ICD10/e"] = {5005};
    context.cdmFields["id"] = Val::integer(row.id);
    if (form.wField && row.c) context.cdmFields["nr"] = rule_eval::evaluateText(":c => Split(\";\")", {}, row.fields()).values.at(0);
    return context;
}

bool cellsMatch(std::vector<std::string> const& expected, std::vector<std::string> const& real) {
    if (expected.size() != real.size()) return false;
    std::multiset<std::string> left(real.begin(), real.end());
    std::size_t ids = 0;
    for (std::string const& e : expected) {
        if (e == rule_eval::kIdCell) {
            ++ids;
            continue;
        }
        auto it = left.find(e);
        // An id inside an array (a `++' group's element): any whole number from 0 in its place.
        if (it == left.end() && e.find(rule_eval::kIdCell) != std::string::npos) {
            std::string pattern;
            for (std::size_t at = 0; at < e.size();) {
                if (e.compare(at, 4, rule_eval::kIdCell) == 0) {
                    pattern += "[0-9]+";
                    at += 4;
                } else {
                    if (std::string("\\^$.|?*+()[]{}").find(e[at]) != std::string::npos) pattern += '\\';
                    pattern += e[at++];
                }
            }
            std::regex const re(pattern);
            it = std::find_if(left.begin(), left.end(), [&](std::string const& cell) { return std::regex_match(cell, re); });
        }
        if (it == left.end()) return false;
        left.erase(it);
    }
    // What is left is one cell per id: whole numbers from 0.
    for (std::string const& cell : left)
        if (cell.empty() || cell.find_first_not_of("0123456789") != std::string::npos) return false;
    return left.size() == ids;
}

std::optional<std::vector<std::string>> expectedCells(Outcome const& outcome) {
    if (outcome.kind != Outcome::Kind::Written) return std::nullopt;
    std::vector<std::string> cells;
    for (Val const& v : outcome.values) {
        if (v.isNull()) {
            cells.push_back("NULL");
            continue;
        }
        // A form's table is no table of the CDM: its columns, of either type, take every value,
        // written as its text.
        cells.push_back(v.columnText());
    }
    std::sort(cells.begin(), cells.end());
    return cells;
}

}  // namespace rule_forms
