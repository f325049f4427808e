#include "tm/rule_forms_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "app/automation_configuration.h"
#include "app/etllog.h"
#include "db/database.h"
#include "db/etl_reader.h"
#include "drivers/driver_manager.h"
#include "index/index_map_manager.h"
#include "support/mapping_builder.h"
#include "support/test_support.h"
#include "support/waiting.h"
#include "threads/thread_manager.h"
#include "tm/environment_database.h"
#include "tm/tm_cdm_table.h"
#include "tm/transform_manager.h"

namespace rule_forms {

using rule_eval::Outcome;
using rule_eval::Val;

// ---- printing -------------------------------------------------------------------------------

std::string Expr::print(bool top) const {
    switch (kind) {
        case Kind::Int: return std::to_string(number);
        case Kind::Text: return "\"" + text + "\"";
        case Kind::Null: return "NULL";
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
        case Kind::Block: return braced(blocks.at(0)) + " (:" + output + ")";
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
    for (Arrow const& a : arrows) out.arrows.push_back({a.sourceField, printBody(a.logic, "\n")});
    out.fieldLogic = printBody(fieldLogic, "\n");
    return out;
}

std::string Form::show() const {
    std::string out = std::string("column ") + (text ? "VARCHAR" : "INTEGER");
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

class Generator {
public:
    Generator(std::mt19937_64& random, std::vector<std::string> intFields, bool textField, bool textForm,
              std::vector<std::string> names = {"v", "w", "x"})
        : r_(random), intFields_(std::move(intFields)), textField_(textField), textForm_(textForm),
          newNames_(std::move(names)) {}

    // A body of one to three statements.
    Body body(int depth, bool inGroup, std::string const& mustName = "") {
        Body out;
        int const roll = pick(100);
        int const n = roll < 55 ? 1 : roll < 88 ? 2 : 3;
        for (int i = 0; i < n; ++i) {
            out.push_back(statement(depth, inGroup));
            // A lone `:x' is no statement of the guide's (`:x => :y' is).
            Stmt& last = out.back();
            if (last.kind == Stmt::Kind::Value && last.output.empty() && last.expr.kind == Expr::Kind::Ref)
                last.expr = Expr::binary("+", last.expr, Expr::integer(literal()));
            wrote(last.output);
        }
        // A group's block mostly ends by naming the group's result.
        if (!mustName.empty() && chance(80)) {
            Stmt last = valueStatement(inGroup);
            last.output = mustName;
            if (chance(50)) out.back() = last;
            else out.push_back(last);
            wrote(mustName);
        }
        return out;
    }

    // A variable name: few of them, so that branches and blocks name the same ones. It becomes
    // readable once the statement that writes it is made (see `wrote`).
    std::string newName() { return newNames_[static_cast<std::size_t>(pick(static_cast<int>(newNames_.size())))]; }
    void wrote(std::string const& name) {
        if (!name.empty() && std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
    }

    Stmt statement(int depth, bool inGroup) {
        int const kind = pick(depth > 0 ? 100 : 55);
        if (kind < 55) {
            Stmt s = valueStatement(inGroup);
            if (chance(45)) s.output = newName();
            return s;
        }
        if (kind < 70) return ifStatement(depth, inGroup);
        if (kind < 78) return switchStatement(depth, inGroup);
        if (kind < 84) return blockStatement(depth, inGroup);
        // `++' gathers an array, which only a text column holds.
        if (textForm_ && chance(50)) return groupStatement(depth, Stmt::Kind::Parallel, inGroup);
        return groupStatement(depth, Stmt::Kind::Fallback, inGroup);
    }

    // A statement that gives a value: an expression, or a rule.
    Stmt valueStatement(bool inGroup) {
        Stmt s;
        int const kind = pick(100);
        if (kind < 40) {
            // A field, a variable or an operator: a bare literal is no statement of the guide's.
            s.kind = Stmt::Kind::Value;
            s.expr = intExpr(1 + pick(2));
            if (s.expr.kind != Expr::Kind::Binary && s.expr.kind != Expr::Kind::Ref) s.expr = Expr::ref(readable());
            return s;
        }
        s.kind = Stmt::Kind::Rule;
        if (kind < 55) {
            s.calls = {"SetValue(" + std::to_string(literal()) + ")"};
        } else if (kind < 75) {
            // A Map over a field or variable, with or without a default, or in a conditional chain.
            s.inputs = {readable()};
            std::string const map = pick(2) ? "Map([[5, 50], [6, 60]])" : "Map([[-1, 7], [0, 8]])";
            int const form = pick(3);
            if (form == 0) s.calls = {map};
            else if (form == 1) s.calls = {map.substr(0, map.size() - 1) + ", 0)"};
            else s.calls = {map, "SetValue(" + std::to_string(literal()) + ")"};
            if (!inGroup && !explicitInputs && chance(25)) s.inputs.clear();  // over the chain's own value
        } else if (kind < 85) {
            s.inputs = {readable()};
            s.calls = {pick(2) ? "AssertNot([5])" : "AssertNot([NULL])"};
            if (!inGroup && !explicitInputs && chance(25)) s.inputs.clear();
        } else {
            s.calls = {"Use(:" + readable() + ")"};
        }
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
        if (textField_ && chance(60)) {
            s.expr = Expr::ref("g");
            s.cases.push_back({Expr::string("F"), chance(10) ? Body{} : body(depth - 1, inGroup)});
            if (chance(60)) s.cases.push_back({Expr::string("M"), body(depth - 1, inGroup)});
        } else {
            s.expr = Expr::ref(readable());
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

    Stmt groupStatement(int depth, Stmt::Kind kind, bool) {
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

    Expr condition() {
        if (chance(12)) {
            return Expr::binary(pick(2) ? "&&" : "||", simpleCondition(), simpleCondition());
        }
        return simpleCondition();
    }

    Expr simpleCondition() {
        if (textField_ && chance(30)) {
            int const kind = pick(4);
            if (kind == 0) return Expr::binary("=", Expr::ref("g"), Expr::null());
            return Expr::binary(kind == 3 ? "<>" : "=", Expr::ref("g"), Expr::string(pick(2) ? "F" : "M"));
        }
        static char const* const kOps[] = {">", "<", ">=", "<=", "=", "<>"};
        Expr left = chance(80) ? Expr::ref(readable()) : intExpr(2);
        int const kind = pick(10);
        if (kind == 0) return Expr::binary("=", std::move(left), Expr::null());
        if (kind == 1) return Expr::binary("<>", std::move(left), Expr::null());
        if (kind == 2) return Expr::binary(kOps[pick(6)], std::move(left), Expr::ref(readable()));
        return Expr::binary(kOps[pick(6)], std::move(left), Expr::integer(literal()));
    }

    long long literal() {
        static long long const kValues[] = {0, 1, 2, 5, -1, 10, 3};
        return kValues[pick(7)];
    }

    // A source field or a variable named before.
    std::string readable() {
        std::vector<std::string> all = intFields_;
        all.insert(all.end(), names_.begin(), names_.end());
        if (all.empty()) throw std::logic_error("nothing to read");
        return all[pick(static_cast<int>(all.size()))];
    }

    bool chance(int percent) { return pick(100) < percent; }
    int pick(int n) { return static_cast<int>(r_() % static_cast<unsigned long long>(n)); }

    std::vector<std::string> names_;
    // Every rule names its input: the chain's value has no one type (the array a Spawn in a branch
    // left on the rows that ran the other branch, the element on the others).
    bool explicitInputs = false;

private:
    std::mt19937_64& r_;
    std::vector<std::string> intFields_;
    bool textField_;
    bool textForm_;
    std::vector<std::string> newNames_;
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

}  // namespace

Form generateForm(std::mt19937_64& random, int depth) {
    Form form;
    int const shape = static_cast<int>(random() % 100);
    auto arrowBody = [&](bool textForm) {
        Generator g(random, {"a", "b"}, true, textForm);
        return g.body(depth, false);
    };
    if (shape < 55) {
        // One arrow from a with logic; into a text column, maybe a `++' group or a text joined last.
        form.text = random() % 5 == 0;
        form.arrows.push_back({"a", arrowBody(form.text)});
        if (form.text && random() % 3 == 0) {
            Stmt join;
            join.kind = Stmt::Kind::Value;
            join.expr = Expr::binary("++", Expr::ref("g"), Expr::string("-"));
            form.arrows[0].logic.push_back(join);
        }
        return form;
    }
    if (shape < 58) {
        // Field logic that names a source field no arrow brings into the field.
        form.arrows.push_back({"a", Body{}});
        Generator g(random, {"a"}, true, false, {"t", "u"});
        Stmt test = g.ifStatement(depth - 1, false);
        test.expr = Expr::binary("=", Expr::ref("g"), Expr::string("F"));
        form.fieldLogic = {test};
        return form;
    }
    if (shape < 85) {
        // Two arrows, each with or without logic, and field logic that aggregates.
        form.arrows.push_back({"a", random() % 3 == 0 ? Body{} : arrowBody(false)});
        form.arrows.push_back({"b", random() % 2 == 0 ? Body{} : arrowBody(false)});
    } else {
        // An arrow that spawns a row per code, statements after the Spawn, maybe beside b (whose
        // logic may name variables of its own). The Spawn stands first, or in a branch.
        Generator g(random, {"n", "a", "b"}, true, false);
        Body logic;
        Stmt split;
        split.inputs = {"c"};
        split.calls = {"Split(\";\")"};
        split.output = "arr";
        Stmt spawn;
        spawn.calls = {"Spawn(:arr)"};
        spawn.output = "e";
        Stmt asInt;
        asInt.inputs = {"e"};
        asInt.calls = {"AsInt()"};
        asInt.output = "n";
        std::size_t pinned = 3;
        if (random() % 3 == 0) {
            // In the Then branch of an If over the row's other fields: after it, n holds nothing
            // on the rows that ran the Else.
            Generator branch(random, {"a", "b"}, true, false);
            branch.explicitInputs = true;
            Stmt test = branch.ifStatement(depth - 1, false);
            Body then{spawn, asInt};
            if (random() % 2 == 0) {
                Generator after(random, {"n", "a", "b"}, true, false);
                Body more = after.body(depth - 2, false);
                then.insert(then.end(), more.begin(), more.end());
            }
            test.then = then;
            logic = {split, test};
            pinned = 1;
        } else {
            logic = {split, spawn, asInt};
        }
        if (random() % 4 != 0) {
            g.explicitInputs = pinned < 3;
            Body rest = g.body(depth - 1, false);
            logic.insert(logic.end(), rest.begin(), rest.end());
        }
        form.arrows.push_back({"c", logic, pinned});
        if (random() % 2 == 0) return form;
        form.arrows.push_back({"b", random() % 2 == 0 ? Body{} : arrowBody(false)});
    }
    static char const* const kAggregates[] = {"Sum()", "Min()", "Max()", "Count()"};
    Stmt aggregate;
    aggregate.calls = {kAggregates[random() % 4]};
    if (random() % 2 == 0) {
        form.fieldLogic = {aggregate};
        return form;
    }
    aggregate.output = "s";
    // The logic reads the variables the arrows name by their names (those one arrow names).
    std::vector<std::string> readable{"s"};
    std::map<std::string, int> named;
    for (Form::Arrow const& a : form.arrows) {
        std::set<std::string> own;
        namesWritten(a.logic, own);
        for (std::string const& n : own) ++named[n];
    }
    for (auto const& [n, arrows] : named)
        if (arrows == 1 && n != "arr" && n != "e") readable.push_back(n);
    Generator g(random, readable, false, false, {"t", "u"});
    form.fieldLogic = {aggregate};
    Body rest = g.body(depth - 1, false);
    form.fieldLogic.insert(form.fieldLogic.end(), rest.begin(), rest.end());
    return form;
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
            // A condition stays a comparison: `&&' and `||' give way to one side.
            if (s.expr.text == "&&" || s.expr.text == "||")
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
    if (form.text) {
        Form copy = form;
        copy.text = false;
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
    return row;
}

std::string SourceRow::show() const {
    auto num = [](std::optional<long long> const& v) { return v ? std::to_string(*v) : std::string("NULL"); };
    auto txt = [](std::optional<std::string> const& v) { return v ? "\"" + *v + "\"" : std::string("NULL"); };
    return "id " + std::to_string(id) + ": a=" + num(a) + " b=" + num(b) + " g=" + txt(g) + " c=" + txt(c);
}

namespace {

std::string csvCell(std::optional<std::string> const& text) {
    if (!text) return "";
    std::string out = "\"";
    for (char ch : *text) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

// The cells of one line of a CSV file the target wrote: NULL for an unquoted empty or `null' cell,
// the text of a quoted one without its quotes.
std::vector<std::string> splitCsvLine(std::string const& line) {
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false, wasQuoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char const ch = line[i];
        if (quoted) {
            if (ch == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                cell += ch;
            }
        } else if (ch == '"') {
            quoted = wasQuoted = true;
        } else if (ch == ',') {
            cells.push_back(!wasQuoted && (cell.empty() || cell == "null") ? "NULL" : cell);
            cell.clear();
            wasQuoted = false;
        } else {
            cell += ch;
        }
    }
    cells.push_back(!wasQuoted && (cell.empty() || cell == "null") ? "NULL" : cell);
    return cells;
}

std::string tableName(std::size_t i) { return "form_" + std::to_string(i + 1); }

}  // namespace

namespace {

// The tables' own logs are not read, but where the rules of a table are being built is: a table
// whose rules crash the run is then known without running its batch again in halves. Each line
// goes to the file with one write, which the parent reads after the child ended however it did.
class ProgressSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    ProgressSink(int fd, int warningsFd) : fd_(fd), warningsFd_(warningsFd) {}

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        std::string_view const payload(msg.payload.data(), msg.payload.size());
        std::string const table(msg.logger_name.data(), msg.logger_name.size());
        // Why a table skipped rows, for the report of a difference.
        if (msg.level >= spdlog::level::warn) {
            std::string line = table + "\t" + std::string(payload.substr(0, 300));
            std::replace(line.begin(), line.end(), '\n', ' ');
            line += "\n";
            if (write(warningsFd_, line.data(), line.size()) < 0) return;
        }
        if (payload != "Parsing rules") return;
        std::string const line = table + "\n";
        if (write(fd_, line.data(), line.size()) < 0) return;
    }
    void flush_() override {}

private:
    int fd_;
    int warningsFd_;
};

// The transformation of the document in `dir`, as a run makes it; refused and failed tables go to
// result.txt, one per line: "refused" or "failed", the table's number, its reason. progress.txt
// names each table whose rules are being built, and "built" once they all are.
void transformInChild(morvane_test::TempDir const& dir, int workers, std::size_t tables) {
    int const progress = open((dir / "progress.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int const warnings = open((dir / "warnings.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    auto sink = std::make_shared<ProgressSink>(progress, warnings);
    // Each table finds its logger registered under its name.
    for (std::size_t i = 0; i < tables; ++i) spdlog::register_logger(std::make_shared<spdlog::logger>(tableName(i), sink));
    std::string report;
    {
        ETL etl;
        parseETL((dir / "mapping.json.gz").c_str(), etl);
        etl.getSourceDb().setConnectionDetails("csv", (dir / "source").string() + "/");
        etl.getCdmDb().setConnectionDetails("csv", (dir / "out").string() + "/");
        Database usagi, csvMap;
        ThreadManager threads(workers);
        IndexMapManager indexMaps;
        AutomationConfiguration automation;
        EnvironmentDatabase environment;
        std::string const logDir = (dir / "logs").string() + "/";
        {
            DriverManager drivers(etl, usagi, csvMap, threads);
            drivers.prepareCdmDB();
            TransformManager transform(etl.getCdmDb(), logDir, drivers, automation, indexMaps, threads, environment,
                                       true);
            if (write(progress, "built\n", 6) < 0) throw std::runtime_error("cannot write progress.txt");
            std::set<std::string> running;
            for (TMCdmTable* table : transform.getValidatedTables()) running.insert(table->getTableNameText());
            transform.transform();
            for (auto const& [table, reason] : transform.failedTables()) {
                std::string line = reason;
                std::replace(line.begin(), line.end(), '\n', ' ');
                report += (running.count(table) == 0 ? "refused\t" : "failed\t") + table.substr(5) + "\t" + line + "\n";
            }
            for (TMCdmTable* table : transform.getValidatedTables()) threads.removeTask(table);
        }
        threads.shutdown();
    }
    spdlog::shutdown();
    morvane_test::writeFile(dir / "result.txt", report);
}

// Runs the transformation in a child process, so that a crash or a hang is a result of its own
// and the process-wide state of one run (temporary numbers, loggers, driver instances) never
// reaches the next. The child's status: "" when it ended normally.
std::string runChild(morvane_test::TempDir const& dir, int workers, std::size_t tables) {
    std::fflush(nullptr);
    pid_t const pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only this thread lives on in the child: the log threads of the parent (an earlier test's
        // asynchronous loggers) are gone, so their pool is kept from ever being joined and the
        // child logs through a pool of its own.
        new std::shared_ptr<spdlog::details::thread_pool>(spdlog::thread_pool());
        // What the child prints (a sanitizer's report among it) goes to a file of the run.
        int const log = open((dir / "child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
            close(log);
        }
        spdlog::drop_all();
        etllog::reset();
        spdlog::init_thread_pool(8192, 1);
        int code = 0;
        try {
            transformInChild(dir, workers, tables);
        } catch (std::exception const& e) {
            morvane_test::writeFile(dir / "result.txt", std::string("error\t0\t") + e.what() + "\n");
        } catch (std::string const& text) {
            morvane_test::writeFile(dir / "result.txt", "error\t0\t" + text + "\n");
        } catch (...) {
            code = 3;
        }
        std::fflush(nullptr);
        _exit(code);
    }
    // A hang is a failure too (a batch takes well under a second).
    auto const deadline = std::chrono::steady_clock::now() + morvane_test::kHangBound;
    int status = 0;
    while (true) {
        pid_t const done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return "hangs (killed after " + std::to_string(morvane_test::kHangBound.count()) + " s)";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A sanitizer's summary says what broke.
    std::string summary;
    if (std::filesystem::exists(dir / "child.log")) {
        std::istringstream log(morvane_test::readFile(dir / "child.log"));
        for (std::string line; std::getline(log, line);)
            if (line.rfind("SUMMARY: ", 0) == 0) summary = ": " + line.substr(9);
    }
    if (WIFSIGNALED(status)) return std::string("crashes with signal ") + strsignal(WTERMSIG(status)) + summary;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "exits with " + std::to_string(WEXITSTATUS(status)) + summary;
    return "";
}

std::vector<RunResult> runBatch(std::vector<Form> const& forms, std::vector<SourceRow> const& rows, int workers) {
    morvane_test::TempDir dir;
    std::filesystem::create_directories(dir / "source");
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_directories(dir / "logs");
    std::string csv = "id,a,b,g,c\n";
    for (SourceRow const& row : rows) {
        auto num = [](std::optional<long long> const& v) { return v ? std::to_string(*v) : std::string(); };
        csv += std::to_string(row.id) + "," + num(row.a) + "," + num(row.b) + "," + csvCell(row.g) + "," +
               csvCell(row.c) + "\n";
    }
    morvane_test::writeFile(dir / "source" / "rows.csv", csv);

    morvane_test::MappingBuilder mapping;
    mapping.source("rows.csv", {{"id", "INT"}, {"a", "INT"}, {"b", "INT"}, {"g", "VARCHAR"}, {"c", "VARCHAR"}});
    for (std::size_t i = 0; i < forms.size(); ++i) {
        Form const& form = forms[i];
        std::string const table = tableName(i);
        mapping.cdm(table, {{"id", "INTEGER", false},
                            {"v", form.text ? "VARCHAR" : "INTEGER", true, printBody(form.fieldLogic, "\n")}});
        mapping.tableMap("rows.csv", table);
        mapping.fieldMap("rows.csv", "id", table, "id");
        for (Form::Arrow const& arrow : form.arrows)
            mapping.fieldMap("rows.csv", arrow.sourceField, table, "v", printBody(arrow.logic, "\n"));
    }
    mapping.write(dir / "mapping.json.gz");

    std::vector<RunResult> results(forms.size());
    std::string const status = runChild(dir, workers, forms.size());
    if (!status.empty()) {
        if (forms.size() == 1) {
            results[0].crashed = true;
            results[0].why = "the run " + status;
            return results;
        }
        // A crash while the rules were built: the table being built is the one, and the others
        // run again without it.
        std::string last;
        std::istringstream progress(morvane_test::readFile(dir / "progress.txt"));
        for (std::string line; std::getline(progress, line);) last = line;
        if (!last.empty() && last != "built") {
            std::size_t const culprit = std::stoul(last.substr(5)) - 1;
            std::vector<Form> others = forms;
            others.erase(others.begin() + static_cast<std::ptrdiff_t>(culprit));
            std::vector<RunResult> rest = runBatch(others, rows, workers);
            rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(culprit), RunResult{});
            rest[culprit].crashed = true;
            rest[culprit].why = "the run " + status;
            return rest;
        }
        // Halves, until the forms that break the run stand alone.
        std::size_t const half = forms.size() / 2;
        std::vector<Form> const first(forms.begin(), forms.begin() + static_cast<std::ptrdiff_t>(half));
        std::vector<Form> const second(forms.begin() + static_cast<std::ptrdiff_t>(half), forms.end());
        std::vector<RunResult> out = runBatch(first, rows, workers);
        std::vector<RunResult> rest = runBatch(second, rows, workers);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }
    std::istringstream report(morvane_test::readFile(dir / "result.txt"));
    for (std::string line; std::getline(report, line);) {
        std::size_t const tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
        std::string const kind = line.substr(0, tab1);
        std::string const why = line.substr(tab2 + 1);
        if (kind == "error") {
            for (RunResult& r : results) {
                r.crashed = true;
                r.why = "the run throws: " + why;
            }
            return results;
        }
        std::size_t const i = std::stoul(line.substr(tab1 + 1, tab2 - tab1 - 1)) - 1;
        if (kind == "refused") results[i].refused = true;
        results[i].why += (results[i].why.empty() ? "" : "; ") + why;
    }

    // The first warnings of each table.
    if (std::filesystem::exists(dir / "warnings.txt")) {
        std::istringstream warnings(morvane_test::readFile(dir / "warnings.txt"));
        std::vector<int> seen(forms.size(), 0);
        for (std::string line; std::getline(warnings, line);) {
            std::size_t const tab = line.find('\t');
            if (tab == std::string::npos || line.rfind("form_", 0) != 0) continue;
            std::size_t const i = std::stoul(line.substr(5, tab - 5)) - 1;
            if (i >= forms.size() || ++seen[i] > 3) continue;
            results[i].warnings += (results[i].warnings.empty() ? "" : "\n") + line.substr(tab + 1);
        }
    }
    for (std::size_t i = 0; i < forms.size(); ++i) {
        std::filesystem::path const file = dir / "out" / tableName(i);
        if (results[i].refused || !std::filesystem::exists(file)) continue;
        std::istringstream in(morvane_test::readFile(file));
        std::string line;
        std::getline(in, line);
        std::vector<std::string> const header = splitCsvLine(line);
        auto column = [&](std::string const& name) {
            auto it = std::find(header.begin(), header.end(), name);
            return it == header.end() ? std::string::npos : static_cast<std::size_t>(it - header.begin());
        };
        std::size_t const id = column("id"), v = column("v");
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            std::vector<std::string> const cells = splitCsvLine(line);
            if (id >= cells.size() || v >= cells.size()) continue;
            results[i].written[std::stoll(cells[id])].push_back(cells[v]);
        }
        for (auto& [key, cells] : results[i].written) std::sort(cells.begin(), cells.end());
    }
    return results;
}

}  // namespace

std::vector<RunResult> runForms(std::vector<Form> const& forms, std::vector<SourceRow> const& rows, int workers) {
    return runBatch(forms, rows, workers);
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
