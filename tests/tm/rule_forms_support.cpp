#include "tm/rule_forms_support.h"

#include <algorithm>
#include <set>
#include <utility>

#include "support/inprocess/table_run.h"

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

}  // namespace

std::vector<RunResult> runForms(std::vector<Form> const& forms, std::vector<SourceRow> const& rows, int workers) {
    std::string csv = "id,a,b,g,c\n";
    for (SourceRow const& row : rows) {
        auto num = [](std::optional<long long> const& v) { return v ? std::to_string(*v) : std::string(); };
        csv += std::to_string(row.id) + "," + num(row.a) + "," + num(row.b) + "," + csvCell(row.g) + "," +
               csvCell(row.c) + "\n";
    }
    // Every form's table reads the one source file.
    std::vector<morvane_test::TableCase> cases;
    for (Form const& form : forms) {
        morvane_test::TableCase c;
        c.table = "form";
        c.fields = {{"id", "INTEGER", false}, {"v", form.text ? "VARCHAR" : "INTEGER", true, printBody(form.fieldLogic, "\n")}};
        c.source = "rows.csv";
        c.sourceFields = {{"id", "INT"}, {"a", "INT"}, {"b", "INT"}, {"g", "VARCHAR"}, {"c", "VARCHAR"}};
        c.csv = csv;
        c.arrows.push_back({"id", "id"});
        for (Form::Arrow const& arrow : form.arrows) c.arrows.push_back({arrow.sourceField, "v", printBody(arrow.logic, "\n")});
        cases.push_back(std::move(c));
    }
    std::vector<morvane_test::TableOutcome> const outcomes = morvane_test::runTables(cases, {.workers = workers});

    std::vector<RunResult> results(forms.size());
    for (std::size_t i = 0; i < forms.size(); ++i) {
        morvane_test::TableOutcome const& out = outcomes[i];
        RunResult& r = results[i];
        r.refused = out.refused;
        r.crashed = out.crashed;
        r.why = out.why;
        r.warnings = out.warnings;
        if (r.refused || r.crashed || out.lines.empty()) continue;
        std::vector<std::string> const header = splitCsvLine(out.lines.front());
        auto column = [&](std::string const& name) {
            auto it = std::find(header.begin(), header.end(), name);
            return it == header.end() ? std::string::npos : static_cast<std::size_t>(it - header.begin());
        };
        std::size_t const id = column("id"), v = column("v");
        for (std::size_t k = 1; k < out.lines.size(); ++k) {
            if (out.lines[k].empty()) continue;
            std::vector<std::string> const cells = splitCsvLine(out.lines[k]);
            if (id >= cells.size() || v >= cells.size()) continue;
            r.written[std::stoll(cells[id])].push_back(cells[v]);
        }
        for (auto& [key, cells] : r.written) std::sort(cells.begin(), cells.end());
    }
    return results;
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
