#include "tm/rule_evaluator_support.h"

#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "parser/front_end.h"
#include "parser/rule_front_end.h"
#include "parser/syntax_error.h"

namespace rule_eval {

using namespace etl_parser;

bool Val::operator==(Val const& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::Null: return true;
        case Kind::Int: return number == other.number;
        case Kind::Text: return text == other.text;
        case Kind::Bool: return flag == other.flag;
        case Kind::Array: return items == other.items;
    }
    return false;
}

std::string Val::columnText() const {
    switch (kind) {
        case Kind::Null: return "";
        case Kind::Int: return std::to_string(number);
        case Kind::Text: return text;
        case Kind::Bool: return flag ? "True" : "False";
        case Kind::Array: {
            // "the elements in brackets, texts quoted"
            std::string out = "[";
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out += ", ";
                // The guide does not say how a NULL element reads; the run writes null.
                out += items[i].kind == Kind::Text   ? "\"" + items[i].text + "\""
                       : items[i].kind == Kind::Null ? std::string("null")
                                                     : items[i].show();
            }
            return out + "]";
        }
    }
    return "";
}

std::string Val::show() const {
    switch (kind) {
        case Kind::Null: return "NULL";
        case Kind::Text: return "\"" + text + "\"";
        case Kind::Array: return columnText();
        default: return columnText();
    }
}

std::string Outcome::show() const {
    switch (kind) {
        case Kind::Written: {
            std::string out;
            for (Val const& v : values) out += (out.empty() ? "" : " + row ") + v.show();
            return values.size() == 1 ? out : "rows " + out;
        }
        case Kind::Skipped: return "skipped (" + why + ")";
        case Kind::Refused: return "refused when the rules are built (" + why + ")";
        case Kind::Unjudged: return "not judged (" + why + ")";
    }
    return "";
}

namespace {

// Ends the row: the guide's "skips the row".
struct RowSkipped {
    std::string why;
};
// The guide says nothing about what follows.
struct Silent {
    std::string why;
};

// A value in the chain or in a variable, and whether a rule gave it as its result. "A rule that
// found nothing" (a Map without a match) leaves a value that is no result: a block of a group
// that gives it lets a `||` group go on and contributes nothing to a `++` group; a copy keeps it so.
struct Slot {
    Val value;
    bool found = true;
};

// The state of one row's chain as it runs: the values in the chain (one per arrow at the start of
// a field's logic, none at the start of a group's block), the variables that hold a value, and the
// source fields. "A rule call works on the values in the chain ... and replaces them with its
// result": `holder` names the field or variable whose value the chain's value is, which a rule
// working on the chain's value replaces; empty when nothing holds it.
struct State {
    std::vector<Slot> chain;
    std::string holder;
    std::map<std::string, Slot> vars;
    Row fields;
    std::set<std::string> fieldsFoundNothing;  // fields a rule that found nothing left as they were
    // The holder is the variable every path of the If or Switch before left the value in.
    bool holderFromConstruct = false;
};

// Where the statements after the current one go on with a state.
using Continue = std::function<void(State&)>;

Val fromJson(boost::json::value const& j) {
    if (j.is_null()) return Val::null();
    if (j.is_int64()) return Val::integer(j.as_int64());
    if (j.is_uint64()) return Val::integer(static_cast<long long>(j.as_uint64()));
    if (j.is_string()) return Val::string(std::string(j.as_string()));
    if (j.is_bool()) return Val::boolean(j.as_bool());
    throw Silent{"a literal the evaluator does not know: " + boost::json::serialize(j)};
}

Val literalOf(Expr const* e) {
    if (e != nullptr && e->kind == ExprKind::Literal) return fromJson(static_cast<LiteralExpr const*>(e)->value);
    if (e != nullptr && e->kind == ExprKind::Unary) {
        auto const* u = static_cast<UnaryExpr const*>(e);
        if (u->op == TokenType::Minus) {
            Val v = literalOf(u->operand.get());
            if (v.kind == Val::Kind::Int) return Val::integer(-v.number);
        }
    }
    if (e != nullptr && e->kind == ExprKind::Array) {
        Val v;
        v.kind = Val::Kind::Array;
        for (ExprPtr const& element : static_cast<ArrayExpr const*>(e)->elements) v.items.push_back(literalOf(element.get()));
        return v;
    }
    throw Silent{"a parameter that is not a literal"};
}

bool isNullLiteral(Expr const* e) {
    return e != nullptr && e->kind == ExprKind::Literal && static_cast<LiteralExpr const*>(e)->value.is_null();
}

StmtList const& groupBlocks(Stmt const& s) {
    return s.kind == StmtKind::Fallback ? static_cast<FallbackStmt const&>(s).blocks
                                        : static_cast<ParallelStmt const&>(s).blocks;
}

std::string const& groupName(Stmt const& s) {
    return s.kind == StmtKind::Fallback ? static_cast<FallbackStmt const&>(s).outputVar
                                        : static_cast<ParallelStmt const&>(s).outputVar;
}

bool isCall(Stmt const& s, char const* name) {
    if (s.kind != StmtKind::Rule) return false;
    auto const& r = static_cast<RuleStmt const&>(s);
    return r.calls.size() == 1 && r.calls[0]->name == name;
}

// One row's end: the values the chain holds and the variables, or why the row was skipped.
struct RowEnd {
    std::optional<State> state;
    std::string skipped;
};

class Evaluator {
public:
    // `known`: every name the text writes ("A named result is a variable that later statements
    // read"), and the variables of the arrows that field logic reads.
    explicit Evaluator(std::set<std::string> known) : names_(std::move(known)) {}

    // Runs the statements on the starting state; one end per row (Spawn makes several).
    std::vector<RowEnd> run(StmtList const& list, State st) {
        std::vector<RowEnd> ends;
        try {
            exec(list, 0, st, [&](State& end) { ends.push_back({end, {}}); });
        } catch (RowSkipped const& e) {
            ends.push_back({std::nullopt, e.why});
        }
        return ends;
    }

private:
    std::set<std::string> names_;

    // Runs list[i...] on `st` and hands each row's state to `then`.
    void exec(StmtList const& list, std::size_t i, State& st, Continue const& then) {
        if (i == list.size()) {
            then(st);
            return;
        }
        statement(*list[i], st, [&](State& next) { exec(list, i + 1, next, then); });
    }

    // "Several statements run one after another, each on the result of the one before."
    void statement(Stmt const& s, State& st, Continue const& then) {
        switch (s.kind) {
            case StmtKind::Rule:
                if (isCall(s, "Spawn")) return spawn(static_cast<RuleStmt const&>(s), st, then);
                ruleStatement(static_cast<RuleStmt const&>(s), st);
                return then(st);
            case StmtKind::Expr: {
                auto const& e = static_cast<ExprStmt const&>(s);
                if (e.expr->kind == ExprKind::FieldRef) {
                    // `:x => :y' copies x, as Use does: a copy keeps whether the value was a result.
                    std::string const& name = static_cast<FieldRefExpr const*>(e.expr.get())->field;
                    give(st, copyOf(name, st), e.outputFields);
                } else {
                    give(st, {expression(e.expr.get(), st), true}, e.outputFields);
                }
                return then(st);
            }
            case StmtKind::Pipeline: throw Silent{"a pipeline"};
            case StmtKind::If: {
                // "The branch that the condition selects runs ... an empty branch, or a row for
                // which no branch runs, keeps the value it has without the If."
                auto const& i = static_cast<IfStmt const&>(s);
                Val const c = expression(i.condition.get(), st);
                if (c.kind != Val::Kind::Bool) throw Silent{"an If over " + c.show()};
                std::string const holder = holderAfter(s, st.holder);
                return exec(c.flag ? i.thenBranch : i.elseBranch, 0, st, [&](State& end) {
                    end.holder = holder;
                    end.holderFromConstruct = !holder.empty();
                    then(end);
                });
            }
            case StmtKind::Switch: return switchStatement(static_cast<SwitchStmt const&>(s), st, then);
            case StmtKind::Block: {
                // "(:v) after the closing brace names the block's result: the value its statements
                // leave (the value before the block where they give none) is readable as :v."
                auto const& b = static_cast<BlockStmt const&>(s);
                return exec(b.statements, 0, st, [&](State& end) {
                    if (!b.outputVar.empty()) {
                        if (end.chain.size() != 1) throw Silent{"a block named over " + std::to_string(end.chain.size()) + " values"};
                        end.vars[b.outputVar] = end.chain[0];
                        end.holder = b.outputVar;
                        end.holderFromConstruct = false;
                    }
                    then(end);
                });
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel: group(s, st); return then(st);
            default: throw Silent{"a statement kind the evaluator does not know"};
        }
    }

    // The value a name holds: a variable the text wrote, or a source field. "A variable written
    // only in a branch that did not run holds nothing: an operator or a rule that reads it skips
    // the row."
    Slot read(std::string const& name, State const& st, char const* reader) const {
        if (auto var = st.vars.find(name); var != st.vars.end()) return var->second;
        if (names_.count(name) != 0) throw RowSkipped{std::string(reader) + " reads :" + name + ", which holds nothing"};
        auto field = st.fields.find(name);
        return {field == st.fields.end() ? Val::null() : field->second, st.fieldsFoundNothing.count(name) == 0};
    }

    // A copy (`Use(:v)', `:v => :w'): "`Use(:v)` gives NULL" for a variable that holds nothing, a
    // NULL no rule gave as its result (a `++' block that gives it contributes nothing).
    Slot copyOf(std::string const& name, State const& st) const {
        if (auto var = st.vars.find(name); var == st.vars.end() && names_.count(name) != 0) return {Val::null(), false};
        return read(name, st, "a copy");
    }

    static void assign(State& st, std::string const& name, Slot const& value) {
        if (st.vars.count(name) != 0 || st.fields.count(name) == 0) {
            st.vars[name] = value;
            return;
        }
        st.fields[name] = value.value;
        if (value.found) st.fieldsFoundNothing.erase(name);
        else st.fieldsFoundNothing.insert(name);
    }

    // "the last statement's result is the field's value"; a named result is also a variable.
    // Without a name the result replaces what the rule worked on (`replaced`, may be empty).
    static void give(State& st, Slot const& value, FieldRefList const& outputs, std::string const& replaced = "") {
        st.chain = {value};
        st.holderFromConstruct = false;
        if (outputs.empty()) {
            st.holder = replaced;
            if (!replaced.empty()) assign(st, replaced, value);
            return;
        }
        for (FieldRefExpr const& out : outputs) assign(st, out.field, value);
        st.holder = outputs.front().field;
    }

    // "Fields before the first => are the inputs the rule reads; fields after the last => name
    // where its result goes." A rule without input fields "works on the result of the statement
    // before it". A conditional chain "runs B when A gave no result"; "the chain works on the value
    // before it, and the result goes where the first rule's would".
    void ruleStatement(RuleStmt const& r, State& st) {
        std::vector<Slot> inputs;
        std::string worksOn = st.holder;
        std::string const& first = r.calls[0]->name;
        if (r.inputFields.empty()) {
            // SetValue and Use read nothing of the chain's.
            if (st.chain.empty() && first != "SetValue" && first != "Use")
                throw Silent{"a rule without input where the chain holds no value"};
            // Whether a rule that works on the value an If or Switch left replaces the variable
            // every path left it in, the guide does not say.
            if (st.holderFromConstruct && (first == "Map" || first == "AssertNot"))
                throw Silent{"a rule over the value an If or Switch left in a variable"};
            inputs = st.chain;
        } else {
            for (FieldRefExpr const& f : r.inputFields) inputs.push_back(read(f.field, st, "a rule"));
            worksOn = r.inputFields.size() == 1 ? r.inputFields[0].field : "";
            if (r.inputFields.size() > 1 && r.outputFields.empty()) throw Silent{"an unnamed rule over several inputs"};
        }
        std::optional<Slot> result;
        for (auto const& call : r.calls) {
            result = callRule(*call, inputs, st);
            if (result) break;
        }
        // A constant or a copy is a value of its own: it replaces no field or variable.
        if (r.calls.size() == 1 && (first == "SetValue" || first == "Use")) worksOn.clear();
        if (!result) {
            // "Without a default they give no result ... where nothing follows the value passes on
            // unchanged, as the chain's value; a named output (`Map(...) => :w`) receives NULL".
            if (inputs.size() != 1) throw Silent{"no result over several values"};
            give(st, {r.outputFields.empty() ? inputs[0].value : Val::null(), false}, r.outputFields, worksOn);
            return;
        }
        give(st, *result, r.outputFields, worksOn);
    }

    static std::string usedName(CallExpr const& use) {
        if (use.args.size() != 1 || use.args[0]->kind != ExprKind::FieldRef) throw Silent{"Use of several"};
        return static_cast<FieldRefExpr const*>(use.args[0].get())->field;
    }

    // A rule's result, or none when it found nothing.
    std::optional<Slot> callRule(CallExpr const& call, std::vector<Slot> const& inputs, State& st) {
        std::string const& name = call.name;
        auto single = [&]() -> Slot const& {
            if (inputs.size() != 1) throw Silent{name + " over " + std::to_string(inputs.size()) + " values"};
            return inputs[0];
        };
        if (name == "SetValue") return Slot{literalOf(call.args.at(0).get()), true};  // "the same constant for every row"
        if (name == "Use") return copyOf(usedName(call), st);  // "chooses which variables become the field's values"
        if (name == "Map") {
            // Pairs "with an optional default"; "no match and no default gives no result"; NULL
            // matches no pair and passes on ("Map without a default" passes NULL on).
            Val const pairs = literalOf(call.args.at(0).get());
            Val const v = single().value;
            if (!v.isNull())
                for (Val const& pair : pairs.items)
                    if (pair.items.size() == 2 && pair.items[0] == v) return Slot{pair.items[1], true};
            if (call.args.size() > 1) return Slot{literalOf(call.args[1].get()), true};
            return std::nullopt;
        }
        if (name == "AssertNot") {
            // "rejects the row when the value is one of the given ... a value that passes goes on"
            Slot const& in = single();
            Val const list = call.args.empty() ? Val() : literalOf(call.args[0].get());
            bool const hit = call.args.empty() ? in.value.isNull()
                                               : std::any_of(list.items.begin(), list.items.end(),
                                                             [&](Val const& x) { return x == in.value; });
            if (hit) throw RowSkipped{"AssertNot rejects " + in.value.show()};
            return in;
        }
        if (name == "Sum" || name == "Count" || name == "Min" || name == "Max") return Slot{aggregate(name, call, inputs), true};
        if (name == "Split") {
            Val const v = single().value;
            if (v.isNull()) throw RowSkipped{"Split of NULL"};  // "Skip the row ... Split"
            std::string const sep = literalOf(call.args.at(0).get()).text;
            Val out;
            out.kind = Val::Kind::Array;
            for (std::size_t start = 0;;) {
                std::size_t const at = v.text.find(sep, start);
                out.items.push_back(Val::string(v.text.substr(start, at == std::string::npos ? std::string::npos : at - start)));
                if (at == std::string::npos) break;
                start = at + sep.size();
            }
            return Slot{out, true};
        }
        if (name == "AsInt") {
            Val const v = single().value;
            if (v.isNull() || v.kind == Val::Kind::Int) return Slot{v, true};
            if (v.kind != Val::Kind::Text) throw Silent{"AsInt of " + v.show()};
            try {
                std::size_t used = 0;
                long long const n = std::stoll(v.text, &used);
                if (used == v.text.size()) return Slot{Val::integer(n), true};
            } catch (std::exception const&) {
            }
            // "A rule that cannot work on a row's value makes the row fail for that field"
            throw RowSkipped{"AsInt of " + v.show()};
        }
        throw Silent{"the rule " + name};
    }

    // Sum: "the literals plus every input value, array elements included", NULL counted as 0;
    // Count: "how many values are not NULL"; Max and Min "leave NULL out and give NULL only when
    // every value is NULL". Each takes an array's elements one by one.
    static Val aggregate(std::string const& name, CallExpr const& call, std::vector<Slot> const& inputs) {
        std::vector<Val> values;
        for (Slot const& in : inputs) {
            if (in.value.kind == Val::Kind::Array) values.insert(values.end(), in.value.items.begin(), in.value.items.end());
            else values.push_back(in.value);
        }
        for (ExprPtr const& arg : call.args) values.push_back(literalOf(arg.get()));
        if (name == "Count")
            return Val::integer(std::count_if(values.begin(), values.end(), [](Val const& v) { return !v.isNull(); }));
        if ((name == "Max" || name == "Min") && inputs.size() > 1 &&
            std::any_of(inputs.begin(), inputs.end(), [](Slot const& in) { return in.value.kind == Val::Kind::Array; }))
            throw Silent{name + " of an array's elements beside other values, whose type may differ"};
        if (name == "Sum") {
            long long sum = 0;
            for (Val const& v : values) {
                if (v.isNull()) continue;
                if (v.kind != Val::Kind::Int) throw Silent{name + " of " + v.show()};
                sum += v.number;
            }
            return Val::integer(sum);
        }
        // "the largest value (all of one type)": numbers, or texts in the order of their bytes.
        std::optional<Val> best;
        for (Val const& v : values) {
            if (v.isNull()) continue;
            if ((v.kind != Val::Kind::Int && v.kind != Val::Kind::Text) || (best && best->kind != v.kind))
                throw Silent{name + " of values of several types"};
            bool const above = v.kind == Val::Kind::Int ? best && v.number > best->number : best && v.text > best->text;
            bool const below = v.kind == Val::Kind::Int ? best && v.number < best->number : best && v.text < best->text;
            if (!best || (name == "Max" ? above : below)) best = v;
        }
        return best ? *best : Val::null();
    }

    // Operators: "+, -, * (numbers)", "++ (text joined; both operands text)", the comparisons,
    // && || !. With NULL: `+ - *` pass NULL on; "`=` and `Equal` give True when both values are
    // NULL and False when one is"; "`<>` ... the opposite"; "`<`, `>`, `<=`, `>=` ... give False
    // for a NULL first value and skip the row for a NULL second one"; `++` "write[s] the text
    // "NULL" in its place".
    Val expression(Expr const* e, State& st) {
        if (e == nullptr) throw Silent{"an empty expression"};
        switch (e->kind) {
            case ExprKind::Literal: return literalOf(e);
            case ExprKind::FieldRef: return read(static_cast<FieldRefExpr const*>(e)->field, st, "an operator").value;
            case ExprKind::Unary: {
                auto const* u = static_cast<UnaryExpr const*>(e);
                Val v = expression(u->operand.get(), st);
                if (u->op == TokenType::Minus) {
                    if (v.isNull()) return v;
                    if (v.kind != Val::Kind::Int) throw Silent{"minus of " + v.show()};
                    return Val::integer(-v.number);
                }
                if (v.kind != Val::Kind::Bool) throw Silent{"! of " + v.show()};
                return Val::boolean(!v.flag);
            }
            case ExprKind::Binary: return binary(*static_cast<BinaryExpr const*>(e), st);
            default: throw Silent{"an expression kind the evaluator does not know"};
        }
    }

    Val binary(BinaryExpr const& b, State& st) {
        TokenType const op = b.op;
        Val const l = expression(b.left.get(), st);
        Val const r = expression(b.right.get(), st);
        switch (op) {
            case TokenType::And:
            case TokenType::Or:
            case TokenType::DoublePipe:
                if (l.kind != Val::Kind::Bool || r.kind != Val::Kind::Bool) throw Silent{"&& or || of non-booleans"};
                return Val::boolean(op == TokenType::And ? (l.flag && r.flag) : (l.flag || r.flag));
            case TokenType::Plus:
            case TokenType::Minus:
            case TokenType::Star: {
                if (l.isNull() || r.isNull()) return Val::null();
                if (l.kind != Val::Kind::Int || r.kind != Val::Kind::Int) throw Silent{"arithmetic on non-integers"};
                return Val::integer(op == TokenType::Plus    ? l.number + r.number
                                    : op == TokenType::Minus ? l.number - r.number
                                                             : l.number * r.number);
            }
            case TokenType::Concat: {
                if (l.kind == Val::Kind::Int || r.kind == Val::Kind::Int) throw Silent{"`++' of a number"};
                auto text = [](Val const& v) { return v.isNull() ? std::string("NULL") : v.columnText(); };
                return Val::string(text(l) + text(r));
            }
            case TokenType::Equal:
            case TokenType::NotEqual: {
                bool const equal = l.isNull() || r.isNull() ? l.isNull() && r.isNull() : l == r;
                if (!l.isNull() && !r.isNull() && l.kind != r.kind) throw Silent{"a comparison of two kinds"};
                return Val::boolean(equal == (op == TokenType::Equal));
            }
            case TokenType::Less:
            case TokenType::Greater:
            case TokenType::LessEqual:
            case TokenType::GreaterEqual: {
                if (r.isNull()) throw RowSkipped{"a comparison with a NULL second value"};
                if (l.isNull()) return Val::boolean(false);
                if (l.kind != Val::Kind::Int || r.kind != Val::Kind::Int) throw Silent{"ordering of non-integers"};
                return Val::boolean(op == TokenType::Less      ? l.number < r.number
                                    : op == TokenType::Greater ? l.number > r.number
                                    : op == TokenType::LessEqual ? l.number <= r.number
                                                                 : l.number >= r.number);
            }
            default: throw Silent{"an operator the evaluator does not know"};
        }
    }

    // "The first Case whose value equals the switch value runs its statements; Default runs when
    // none does. As for If, an empty Case body, or a row that no Case takes where there is no
    // Default, keeps the value before the Switch."
    void switchStatement(SwitchStmt const& s, State& st, Continue const& then) {
        Val const subject = expression(s.value.get(), st);
        SwitchCase const* chosen = nullptr;
        for (SwitchCase const& c : s.cases)
            if (chosen == nullptr && c.value && !subject.isNull() && subject == literalOf(c.value.get())) chosen = &c;
        if (chosen == nullptr)
            for (SwitchCase const& c : s.cases)
                if (!c.value) chosen = &c;
        std::string const holder = holderAfter(s, st.holder);
        // No Case taken is an empty body: the value stays, and where it is held follows the text.
        static StmtList const none;
        exec(chosen != nullptr ? chosen->body : none, 0, st, [&](State& end) {
            end.holder = holder;
            end.holderFromConstruct = !holder.empty();
            then(end);
        });
    }

    // The field or variable that holds the value a statement leaves, whichever path it takes:
    // the one a later rule working on the chain's value replaces ("A rule call works on the
    // values in the chain ... and replaces them"). Empty when the paths leave it in different
    // places, or in none the text names.
    static std::string holderAfter(Stmt const& s, std::string const& before) {
        switch (s.kind) {
            case StmtKind::Rule: {
                auto const& r = static_cast<RuleStmt const&>(s);
                if (!r.outputFields.empty()) return r.outputFields.front().field;
                std::string const& name = r.calls.front()->name;
                bool const inPlace = name == "Map" || name == "AssertNot";
                if (!inPlace) return "";
                if (r.inputFields.size() == 1) return r.inputFields[0].field;
                return r.inputFields.empty() ? before : "";
            }
            case StmtKind::Expr: {
                auto const& e = static_cast<ExprStmt const&>(s);
                return e.outputFields.empty() ? "" : e.outputFields.front().field;
            }
            case StmtKind::If: {
                auto const& i = static_cast<IfStmt const&>(s);
                std::string const thenHolder = holderAfter(i.thenBranch, before);
                return thenHolder == holderAfter(i.elseBranch, before) ? thenHolder : "";
            }
            case StmtKind::Switch: {
                auto const& w = static_cast<SwitchStmt const&>(s);
                bool defaulted = false;
                std::optional<std::string> common;
                for (SwitchCase const& c : w.cases) {
                    defaulted = defaulted || !c.value;
                    std::string const h = holderAfter(c.body, before);
                    if (common && *common != h) return "";
                    common = h;
                }
                if (!defaulted && common && *common != before) return "";
                return common.value_or(before);
            }
            case StmtKind::Block: {
                auto const& b = static_cast<BlockStmt const&>(s);
                return b.outputVar.empty() ? holderAfter(b.statements, before) : b.outputVar;
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel: return groupName(s);
            default: return "";
        }
    }
    static std::string holderAfter(StmtList const& list, std::string before) {
        for (StmtPtr const& s : list) before = holderAfter(*s, before);
        return before;
    }

    // One block of a group: "Each block of a group starts from no value of its own ... and from the
    // fields the group starts from". False when its check failed; `result` is empty when it gives
    // no value.
    bool groupBlock(Stmt const& s, State const& st, std::optional<Slot>& result) {
        auto const& b = static_cast<BlockStmt const&>(s);
        State inner = st;
        inner.chain.clear();
        inner.holder.clear();
        try {
            bool ended = false;
            exec(b.statements, 0, inner, [&](State& end) {
                if (ended) throw Silent{"a Spawn in a block of a group"};
                ended = true;
                if (end.chain.size() > 1) throw Silent{"a block of a group ending with several values"};
                if (!end.chain.empty()) result = end.chain[0];
            });
        } catch (RowSkipped const&) {
            return false;
        }
        return true;
    }

    // "`||` between blocks is a fallback group: the blocks are tried in order, and the first whose
    // result holds a value gives the group's value ... A block whose result is NULL or missing ...
    // or whose check failed lets the group go on; the last block's result stands, NULL included
    // ..., and a check that fails in the last block skips the row." "`++` is a parallel group: every
    // block runs, and their results are gathered into one array; a block whose check fails, that
    // gives no value, or whose value a rule that found nothing left contributes nothing, while a
    // NULL an operator gives is gathered as null." The variables a block names are its own: after
    // the group only the group's name holds its result.
    void group(Stmt const& s, State& st) {
        StmtList const& blocks = groupBlocks(s);
        Slot value;
        if (s.kind == StmtKind::Fallback) {
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                bool const last = i + 1 == blocks.size();
                std::optional<Slot> result;
                if (!groupBlock(*blocks[i], st, result)) {
                    if (last) throw RowSkipped{"the check of the group's last block fails"};
                    continue;
                }
                if (result && !result->value.isNull() && result->found) {
                    value = *result;
                    break;
                }
                // A last block that gives no value gives NULL.
                if (last) value = result && !result->value.isNull() ? *result : Slot{Val::null(), false};
            }
        } else {
            value.value.kind = Val::Kind::Array;
            for (StmtPtr const& b : blocks) {
                std::optional<Slot> result;
                if (!groupBlock(*b, st, result) || !result || !result->found) continue;
                if (result->value.kind == Val::Kind::Array) throw Silent{"an array gathered by `++'"};
                value.value.items.push_back(result->value);
            }
        }
        std::string const& name = groupName(s);
        if (!name.empty()) st.vars[name] = value;
        st.chain = {value};
        st.holder = name;
        st.holderFromConstruct = false;
    }

    // "the first element of an array is the value, each further one a row of its own; ... every
    // element goes through the statements after it and the field's own logic ...; a rule that
    // rejects an element or fails on it leaves out that element's row only".
    void spawn(RuleStmt const& r, State& st, Continue const& then) {
        if (r.calls[0]->args.size() != 1 || r.calls[0]->args[0]->kind != ExprKind::FieldRef) throw Silent{"Spawn form"};
        Val const array = read(static_cast<FieldRefExpr const*>(r.calls[0]->args[0].get())->field, st, "Spawn").value;
        if (array.kind != Val::Kind::Array || array.items.empty()) throw Silent{"Spawn of " + array.show()};
        for (Val const& element : array.items) {
            State row = st;
            give(row, {element, true}, r.outputFields);
            try {
                then(row);
            } catch (RowSkipped const& e) {
                // Only this element's row: the continuation recorded nothing for it.
                skippedElements.push_back(e.why);
            }
        }
    }

public:
    // Why the element rows a Spawn left out were skipped.
    std::vector<std::string> skippedElements;
};

// What fails the table when the rules are built, in one walk over the text in its order:
// - "Logic that ... names ... a field the chain does not have fails its table when the rules are
//   built": a name is known from the statement that writes it on (a name a branch writes is known
//   after it, whether or not the branch runs); in a block of a group, "a variable an earlier block
//   named is not readable in a later one, and the logic is refused when the rules are built";
// - "A rule without input on a line of its own (`SetValue(5)`, `Use(:x)`) ends the other fields'
//   scope: a later statement that names one is refused with "named input out of scope"" -- later in
//   the same statement list, at any depth;
// - SetValue "refuse[s] an input filter" (as the first rule of a statement: the alternative of a
//   conditional chain "works on the value before it");
// - "`NULL` written as an operand of `+` `-` `*` is refused when the rules are built";
// - "Groups do not nest: a group in a block of a group is refused when the rules are built".
class StaticCheck {
public:
    StaticCheck(std::set<std::string> const& fields, std::set<std::string> const& variables)
        : fields_(fields), known_(fields) {
        known_.insert(variables.begin(), variables.end());
    }

    // Where the guide is silent: the rules are built over types that follow the text, not the
    // paths a row takes, so a variable written as an array in one place and as a value in another
    // (or the chain's value after a construct whose paths leave either) has no one type there.
    std::optional<std::string> const& unjudged() const { return unjudged_; }

    std::optional<std::string> list(StmtList const& stmts) {
        if (!prepared_) {
            prepared_ = true;
            std::set<std::string> arrays, others;
            typedWrites(stmts, arrays, others);
            for (std::string const& n : arrays)
                if (others.count(n) != 0) mixed_.insert(n);
        }
        bool const outerOut = fieldsOut_;
        for (StmtPtr const& s : stmts) {
            if (auto why = statement(*s)) return why;
            if (endsFieldScope(*s)) fieldsOut_ = true;
        }
        fieldsOut_ = outerOut;
        return std::nullopt;
    }

private:
    std::set<std::string> fields_;
    std::set<std::string> known_;
    bool fieldsOut_ = false;
    int inGroup_ = 0;
    // The names that hold an array (a `++' group's, Split's), and whether the chain's value is one:
    // a rule or an operator of one type (AssertNot, `+', `=', ...) refuses an array when the rules
    // are built (the type of its parameters or operands does not fit).
    std::set<std::string> arrays_;
    bool chainIsArray_ = false;
    bool chainUnknown_ = false;
    std::set<std::string> mixed_;
    bool prepared_ = false;
    std::optional<std::string> unjudged_;

    void silentOn(std::string why) {
        if (!unjudged_) unjudged_ = std::move(why);
    }
    // The names the text writes as arrays (a `++' group, Split, a copy of such a name) and as
    // other values.
    static void typedWrites(StmtList const& list, std::set<std::string>& arrays, std::set<std::string>& others) {
        for (StmtPtr const& s : list) {
            switch (s->kind) {
                case StmtKind::Rule: {
                    auto const& r = static_cast<RuleStmt const&>(*s);
                    bool const array = r.calls.size() == 1 && (r.calls[0]->name == "Split" ||
                                                               (r.calls[0]->name == "Use" && usesOneOf(r, arrays)));
                    for (FieldRefExpr const& f : r.outputFields) (array ? arrays : others).insert(f.field);
                    break;
                }
                case StmtKind::Expr: {
                    auto const& e = static_cast<ExprStmt const&>(*s);
                    bool const array = e.expr->kind == ExprKind::FieldRef &&
                                       arrays.count(static_cast<FieldRefExpr const&>(*e.expr).field) != 0;
                    for (FieldRefExpr const& f : e.outputFields) (array ? arrays : others).insert(f.field);
                    break;
                }
                case StmtKind::If:
                    typedWrites(static_cast<IfStmt const&>(*s).thenBranch, arrays, others);
                    typedWrites(static_cast<IfStmt const&>(*s).elseBranch, arrays, others);
                    break;
                case StmtKind::Switch:
                    for (SwitchCase const& c : static_cast<SwitchStmt const&>(*s).cases) typedWrites(c.body, arrays, others);
                    break;
                case StmtKind::Block: {
                    auto const& b = static_cast<BlockStmt const&>(*s);
                    typedWrites(b.statements, arrays, others);
                    if (!b.outputVar.empty()) others.insert(b.outputVar);
                    break;
                }
                case StmtKind::Fallback:
                case StmtKind::Parallel:
                    for (StmtPtr const& b : groupBlocks(*s))
                        typedWrites(static_cast<BlockStmt const&>(*b).statements, arrays, others);
                    (s->kind == StmtKind::Parallel ? arrays : others).insert(groupName(*s));
                    break;
                default: break;
            }
        }
    }

    // Whether the statements give a value on every path.
    static bool givesAValue(StmtList const& list) {
        for (StmtPtr const& s : list) {
            switch (s->kind) {
                case StmtKind::Rule:
                case StmtKind::Expr:
                case StmtKind::Pipeline:
                case StmtKind::Fallback:
                case StmtKind::Parallel: return true;
                case StmtKind::If: {
                    auto const& i = static_cast<IfStmt const&>(*s);
                    if (givesAValue(i.thenBranch) && givesAValue(i.elseBranch)) return true;
                    break;
                }
                case StmtKind::Switch: {
                    auto const& w = static_cast<SwitchStmt const&>(*s);
                    bool const defaulted = std::any_of(w.cases.begin(), w.cases.end(), [](SwitchCase const& c) { return !c.value; });
                    if (defaulted && std::all_of(w.cases.begin(), w.cases.end(), [](SwitchCase const& c) { return givesAValue(c.body); }))
                        return true;
                    break;
                }
                case StmtKind::Block:
                    if (givesAValue(static_cast<BlockStmt const&>(*s).statements)) return true;
                    break;
                default: break;
            }
        }
        return false;
    }

    // Whether the rule's first argument is a name of the set (`Use(:w)`).
    static bool usesOneOf(RuleStmt const& r, std::set<std::string> const& names) {
        auto const& args = r.calls.front()->args;
        return !args.empty() && args[0]->kind == ExprKind::FieldRef &&
               names.count(static_cast<FieldRefExpr const&>(*args[0]).field) != 0;
    }

    static bool endsFieldScope(Stmt const& s) {
        if (s.kind != StmtKind::Rule) return false;
        auto const& r = static_cast<RuleStmt const&>(s);
        if (!r.inputFields.empty() || !r.outputFields.empty() || r.calls.size() != 1) return false;
        return r.calls[0]->name == "SetValue" || r.calls[0]->name == "Use";
    }

    std::optional<std::string> name(std::string const& n) {
        if (fieldsOut_ && fields_.count(n) != 0) return std::string("named input out of scope");
        if (known_.count(n) != 0) return std::nullopt;
        return ":" + n + " is named before any statement writes it";
    }
    std::optional<std::string> expr(Expr const* e) {
        if (e == nullptr) return std::nullopt;
        switch (e->kind) {
            case ExprKind::FieldRef: return name(static_cast<FieldRefExpr const*>(e)->field);
            case ExprKind::Binary: {
                auto const* b = static_cast<BinaryExpr const*>(e);
                bool const arithmetic = b->op == TokenType::Plus || b->op == TokenType::Minus || b->op == TokenType::Star;
                if (arithmetic && (isNullLiteral(b->left.get()) || isNullLiteral(b->right.get())))
                    return std::string("NULL as an operand of an arithmetic operator");
                for (Expr const* operand : {b->left.get(), b->right.get()}) {
                    if (operand == nullptr || operand->kind != ExprKind::FieldRef) continue;
                    std::string const& n = static_cast<FieldRefExpr const*>(operand)->field;
                    if (mixed_.count(n) != 0) silentOn("an operand written as an array in one place and a value in another");
                    else if (arrays_.count(n) != 0) return std::string("an array as an operand");
                }
                if (auto why = expr(b->left.get())) return why;
                return expr(b->right.get());
            }
            case ExprKind::Unary: return expr(static_cast<UnaryExpr const*>(e)->operand.get());
            case ExprKind::Call:
                for (ExprPtr const& a : static_cast<CallExpr const*>(e)->args)
                    if (auto why = expr(a.get())) return why;
                return std::nullopt;
            case ExprKind::Array:
                for (ExprPtr const& a : static_cast<ArrayExpr const*>(e)->elements)
                    if (auto why = expr(a.get())) return why;
                return std::nullopt;
            default: return std::nullopt;
        }
    }
    std::optional<std::string> refs(FieldRefList const& list) {
        for (FieldRefExpr const& f : list)
            if (auto why = name(f.field)) return why;
        return std::nullopt;
    }
    void write(FieldRefList const& list) {
        for (FieldRefExpr const& f : list) {
            known_.insert(f.field);
            arrays_.erase(f.field);
        }
    }
    std::optional<std::string> statement(Stmt const& s) {
        bool const chainWasArray = chainIsArray_;
        bool const chainWasUnknown = chainUnknown_;
        chainIsArray_ = false;
        chainUnknown_ = false;
        switch (s.kind) {
            case StmtKind::Rule: {
                auto const& r = static_cast<RuleStmt const&>(s);
                if (!r.inputFields.empty() && r.calls.front()->name == "SetValue") return std::string("SetValue takes no input");
                std::string const& call = r.calls.front()->name;
                bool const arrayIn = r.inputFields.empty() ? chainWasArray
                                                           : std::any_of(r.inputFields.begin(), r.inputFields.end(),
                                                                         [this](FieldRefExpr const& f) { return arrays_.count(f.field) != 0; });
                bool const typeUnknown =
                    r.inputFields.empty() ? chainWasUnknown
                                          : std::any_of(r.inputFields.begin(), r.inputFields.end(),
                                                        [this](FieldRefExpr const& f) { return mixed_.count(f.field) != 0; });
                if (call == "AssertNot" && typeUnknown) silentOn("AssertNot over a value of no one type in the text");
                else if (typeUnknown && !r.inputFields.empty())
                    silentOn("a rule reading a variable written as an array in one place and a value in another");
                else if (call == "AssertNot" && arrayIn) {
                    // A check of values of one type refuses an array, unless its values are NULL alone.
                    bool nullsOnly = r.calls.front()->args.empty();
                    if (!nullsOnly && r.calls.front()->args[0]->kind == ExprKind::Array) {
                        nullsOnly = true;
                        for (ExprPtr const& e : static_cast<ArrayExpr const&>(*r.calls.front()->args[0]).elements)
                            nullsOnly = nullsOnly && isNullLiteral(e.get());
                    }
                    if (!nullsOnly) return std::string("AssertNot of an array");
                }
                // Split gives an array; a check or a Map that finds nothing passes one on, and Use
                // copies one.
                // (A Map with a default gives the default for an array, which matches no pair.)
                bool const mapPassesOn = call == "Map" && r.calls.front()->args.size() < 2;
                bool const arrayOut = r.calls.size() == 1 && (call == "Split" || (arrayIn && (call == "AssertNot" || mapPassesOn)) ||
                                                              (call == "Use" && usesOneOf(r, arrays_)));
                if (auto why = refs(r.inputFields)) return why;
                for (auto const& c : r.calls)
                    if (auto why = expr(c.get())) return why;
                write(r.outputFields);
                if (arrayOut) {
                    chainIsArray_ = true;
                    for (FieldRefExpr const& f : r.outputFields) arrays_.insert(f.field);
                }
                // A copy of a value of no one type has none either.
                if (call == "Use" && usesOneOf(r, mixed_))
                    for (FieldRefExpr const& f : r.outputFields) mixed_.insert(f.field);
                return std::nullopt;
            }
            case StmtKind::Expr: {
                auto const& e = static_cast<ExprStmt const&>(s);
                if (auto why = expr(e.expr.get())) return why;
                // A copy of an array is one.
                bool const copiesArray = e.expr->kind == ExprKind::FieldRef &&
                                         arrays_.count(static_cast<FieldRefExpr const&>(*e.expr).field) != 0;
                write(e.outputFields);
                if (copiesArray) {
                    chainIsArray_ = true;
                    for (FieldRefExpr const& f : e.outputFields) arrays_.insert(f.field);
                }
                return std::nullopt;
            }
            case StmtKind::Pipeline: {
                auto const& p = static_cast<PipelineStmt const&>(s);
                if (auto why = refs(p.inputFields)) return why;
                write(p.outputFields);
                return std::nullopt;
            }
            case StmtKind::If:
            case StmtKind::Switch: {
                // Each branch starts from the value before the construct; after it, the chain's
                // value is an array where every path leaves one.
                std::vector<StmtList const*> paths;
                bool keeps = false;  // a row may run no branch
                if (s.kind == StmtKind::If) {
                    auto const& i = static_cast<IfStmt const&>(s);
                    if (auto why = expr(i.condition.get())) return why;
                    paths = {&i.thenBranch, &i.elseBranch};
                } else {
                    auto const& w = static_cast<SwitchStmt const&>(s);
                    if (auto why = expr(w.value.get())) return why;
                    // A Case compares the value with its own: an array is no operand of a comparison.
                    bool const compares = std::any_of(w.cases.begin(), w.cases.end(), [](SwitchCase const& c) { return c.value != nullptr; });
                    if (compares && w.value->kind == ExprKind::FieldRef) {
                        std::string const& n = static_cast<FieldRefExpr const&>(*w.value).field;
                        if (mixed_.count(n) != 0) silentOn("a Switch over a value written as an array in one place and a value in another");
                        else if (arrays_.count(n) != 0) return std::string("a Switch over an array");
                    }
                    keeps = std::none_of(w.cases.begin(), w.cases.end(), [](SwitchCase const& c) { return !c.value; });
                    for (SwitchCase const& c : w.cases) paths.push_back(&c.body);
                }
                bool anyArray = keeps && chainWasArray, anyOther = keeps && !chainWasArray;
                bool unknown = keeps && chainWasUnknown;
                // A name is an array on a path where that path, or what ran before, made it one.
                std::set<std::string> const arraysBefore = arrays_;
                std::set<std::string> arraysAfter = keeps ? arrays_ : std::set<std::string>{};
                // A name a sibling branch makes an array and this one does not write has, as the
                // rules are built, no one type here.
                std::vector<std::set<std::string>> made(paths.size());
                for (std::size_t k = 0; k < paths.size(); ++k) {
                    std::set<std::string> others;
                    typedWrites(*paths[k], made[k], others);
                    for (std::string const& n : others) made[k].erase(n);
                }
                for (std::size_t k = 0; k < paths.size(); ++k) {
                    chainIsArray_ = chainWasArray;
                    chainUnknown_ = chainWasUnknown;
                    arrays_ = arraysBefore;
                    std::set<std::string> added;
                    for (std::size_t j = 0; j < paths.size(); ++j)
                        for (std::string const& n : made[j])
                            if (j != k && made[k].count(n) == 0 && arraysBefore.count(n) == 0 && mixed_.insert(n).second)
                                added.insert(n);
                    std::optional<std::string> why = list(*paths[k]);
                    for (std::string const& n : added) mixed_.erase(n);
                    if (why) return why;
                    (chainIsArray_ ? anyArray : anyOther) = true;
                    unknown = unknown || chainUnknown_;
                    arraysAfter.insert(arrays_.begin(), arrays_.end());
                }
                arrays_ = arraysAfter;
                chainIsArray_ = anyArray && !anyOther;
                chainUnknown_ = unknown || (anyArray && anyOther);
                return std::nullopt;
            }
            case StmtKind::Block: {
                auto const& b = static_cast<BlockStmt const&>(s);
                chainIsArray_ = chainWasArray;
                chainUnknown_ = chainWasUnknown;
                if (auto why = list(b.statements)) return why;
                // In a group's block there is no value before it: a block there whose statements
                // may give none names nothing.
                if (!b.outputVar.empty() && inGroup_ > 0 && !givesAValue(b.statements))
                    silentOn("a block named in a group's block where its statements may give no value");
                if (!b.outputVar.empty()) {
                    known_.insert(b.outputVar);
                    if (chainIsArray_) arrays_.insert(b.outputVar);
                    else arrays_.erase(b.outputVar);
                }
                return std::nullopt;
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel: {
                // Each block starts from the names known before the group; after it, the names its
                // blocks wrote are known (they hold nothing) and the group's name holds its result.
                if (inGroup_ > 0) return std::string("a group inside a block of a group");
                std::set<std::string> const before = known_;
                std::set<std::string> after = known_;
                ++inGroup_;
                std::optional<std::string> why;
                for (StmtPtr const& b : groupBlocks(s)) {
                    known_ = before;
                    if (!why) why = list(static_cast<BlockStmt const&>(*b).statements);
                    after.insert(known_.begin(), known_.end());
                }
                --inGroup_;
                if (why) return why;
                known_ = after;
                known_.insert(groupName(s));
                chainIsArray_ = s.kind == StmtKind::Parallel;
                if (chainIsArray_) arrays_.insert(groupName(s));
                else arrays_.erase(groupName(s));
                return std::nullopt;
            }
            default: return std::nullopt;
        }
    }
};

// Every name the text writes.
void collectNames(StmtList const& list, std::set<std::string>& names) {
    auto addOutputs = [&](FieldRefList const& outs) {
        for (FieldRefExpr const& f : outs) names.insert(f.field);
    };
    for (StmtPtr const& s : list) {
        switch (s->kind) {
            case StmtKind::Rule: addOutputs(static_cast<RuleStmt const&>(*s).outputFields); break;
            case StmtKind::Expr: addOutputs(static_cast<ExprStmt const&>(*s).outputFields); break;
            case StmtKind::Pipeline: addOutputs(static_cast<PipelineStmt const&>(*s).outputFields); break;
            case StmtKind::If:
                collectNames(static_cast<IfStmt const&>(*s).thenBranch, names);
                collectNames(static_cast<IfStmt const&>(*s).elseBranch, names);
                break;
            case StmtKind::Switch:
                for (SwitchCase const& c : static_cast<SwitchStmt const&>(*s).cases) collectNames(c.body, names);
                break;
            case StmtKind::Block: {
                auto const& b = static_cast<BlockStmt const&>(*s);
                if (!b.outputVar.empty()) names.insert(b.outputVar);
                collectNames(b.statements, names);
                break;
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel:
                if (!groupName(*s).empty()) names.insert(groupName(*s));
                for (StmtPtr const& b : groupBlocks(*s)) collectNames(static_cast<BlockStmt const&>(*b).statements, names);
                break;
            default: break;
        }
    }
}

// Every name the text reads.
void collectReads(Expr const* e, std::set<std::string>& names) {
    if (e == nullptr) return;
    switch (e->kind) {
        case ExprKind::FieldRef: names.insert(static_cast<FieldRefExpr const*>(e)->field); break;
        case ExprKind::Binary:
            collectReads(static_cast<BinaryExpr const*>(e)->left.get(), names);
            collectReads(static_cast<BinaryExpr const*>(e)->right.get(), names);
            break;
        case ExprKind::Unary: collectReads(static_cast<UnaryExpr const*>(e)->operand.get(), names); break;
        case ExprKind::Call:
            for (ExprPtr const& a : static_cast<CallExpr const*>(e)->args) collectReads(a.get(), names);
            break;
        case ExprKind::Array:
            for (ExprPtr const& a : static_cast<ArrayExpr const*>(e)->elements) collectReads(a.get(), names);
            break;
        default: break;
    }
}

void collectReads(StmtList const& list, std::set<std::string>& names) {
    for (StmtPtr const& s : list) {
        switch (s->kind) {
            case StmtKind::Rule: {
                auto const& r = static_cast<RuleStmt const&>(*s);
                for (FieldRefExpr const& f : r.inputFields) names.insert(f.field);
                for (auto const& call : r.calls) collectReads(call.get(), names);
                break;
            }
            case StmtKind::Expr: collectReads(static_cast<ExprStmt const&>(*s).expr.get(), names); break;
            case StmtKind::If:
                collectReads(static_cast<IfStmt const&>(*s).condition.get(), names);
                collectReads(static_cast<IfStmt const&>(*s).thenBranch, names);
                collectReads(static_cast<IfStmt const&>(*s).elseBranch, names);
                break;
            case StmtKind::Switch:
                collectReads(static_cast<SwitchStmt const&>(*s).value.get(), names);
                for (SwitchCase const& c : static_cast<SwitchStmt const&>(*s).cases) collectReads(c.body, names);
                break;
            case StmtKind::Block: collectReads(static_cast<BlockStmt const&>(*s).statements, names); break;
            case StmtKind::Fallback:
            case StmtKind::Parallel:
                for (StmtPtr const& b : groupBlocks(*s)) collectReads(static_cast<BlockStmt const&>(*b).statements, names);
                break;
            default: break;
        }
    }
}

std::set<std::string> keysOf(Row const& row) {
    std::set<std::string> keys;
    for (auto const& [name, value] : row) keys.insert(name);
    return keys;
}

// The parsed text, or why it is refused when the rules are built. "A text that uses none of =>,
// |, braces, ... is read the older way": rule calls one after another, which this evaluator reads
// as it reads the current syntax where they name no field (the generated texts hold no escapes,
// where the two differ).
struct Parsed {
    std::unique_ptr<RuleChain> chain;
    std::optional<Outcome> refusal;
};

Parsed parse(std::string const& text, std::set<std::string> const& fields, std::set<std::string> const& variables) {
    Parsed p;
    // In the older syntax a rule works on every field the chain holds, also those a later
    // statement names: what the guide says of the values in the chain is told for the current
    // syntax.
    if (!usesNewSyntax(text) && text.find(':') != std::string::npos) {
        p.refusal = Outcome::unjudged("the older syntax, naming fields");
        return p;
    }
    try {
        p.chain = parseToAst(text, true, true);
    } catch (std::exception const& e) {
        p.refusal = Outcome::refused(std::string("does not parse: ") + e.what());
        return p;
    }
    StaticCheck check(fields, variables);
    if (auto why = check.list(p.chain->statements)) p.refusal = Outcome::refused(*why);
    else if (check.unjudged()) p.refusal = Outcome::unjudged(*check.unjudged());
    return p;
}

// One text's rows: its statements over the starting state.
std::vector<RowEnd> runText(RuleChain const& chain, State start, std::set<std::string> known) {
    collectNames(chain.statements, known);
    Evaluator evaluator(std::move(known));
    std::vector<RowEnd> ends = evaluator.run(chain.statements, std::move(start));
    for (std::string const& why : evaluator.skippedElements) ends.push_back({std::nullopt, why});
    return ends;
}

Outcome outcomeOf(std::vector<RowEnd> const& ends) {
    std::vector<Val> values;
    std::string why;
    for (RowEnd const& end : ends) {
        if (!end.state) {
            why = end.skipped;
            continue;
        }
        if (end.state->chain.size() != 1)
            return Outcome::unjudged("a chain of " + std::to_string(end.state->chain.size()) + " values");
        values.push_back(end.state->chain[0].value);
    }
    if (values.empty()) return Outcome::skipped(why);
    return Outcome::written(values);
}

}  // namespace

Outcome evaluateText(std::string const& text, std::vector<Val> const& start, Row const& fields) {
    Parsed p = parse(text, keysOf(fields), {});
    if (p.refusal) return *p.refusal;
    State st;
    for (Val const& v : start) st.chain.push_back({v, true});
    st.fields = fields;
    try {
        return outcomeOf(runText(*p.chain, std::move(st), {}));
    } catch (Silent const& e) {
        return Outcome::unjudged(e.why);
    }
}

Outcome evaluate(FieldLogic const& logic, Row const& row) {
    // Logic refused when the rules are built fails the table, whatever the row.
    std::vector<Parsed> arrows;
    std::set<std::string> arrowNames;  // the variables the arrows name, which field logic may read
    std::set<std::string> twice;       // named by two arrows
    for (FieldLogic::Arrow const& arrow : logic.arrows) {
        arrows.push_back(parse(arrow.logic, keysOf(row), {}));
        if (arrows.back().refusal) return *arrows.back().refusal;
        std::set<std::string> names;
        collectNames(arrows.back().chain->statements, names);
        for (std::string const& n : names)
            if (!arrowNames.insert(n).second) twice.insert(n);
    }
    Parsed field;
    if (!logic.fieldLogic.empty()) {
        // The arrows' values and variables are the fields of the field's logic.
        field = parse(logic.fieldLogic, arrowNames, {});
        if (field.refusal) return *field.refusal;
    }
    try {
        // Each arrow: its logic over the arrow's own value and the row's fields; per row it makes,
        // its result and the variables it named.
        std::vector<std::vector<State>> perArrow;
        bool anySpawn = false;
        for (std::size_t a = 0; a < logic.arrows.size(); ++a) {
            FieldLogic::Arrow const& arrow = logic.arrows[a];
            auto found = row.find(arrow.sourceField);
            State st;
            st.chain = {{found == row.end() ? Val::null() : found->second, true}};
            st.holder = arrow.sourceField;
            st.fields = row;
            std::vector<RowEnd> const ends = runText(*arrows[a].chain, st, {});
            if (ends.size() > 1) {
                if (anySpawn) return Outcome::unjudged("two arrows that spawn");
                anySpawn = true;
            }
            std::vector<State> rows;
            for (RowEnd const& end : ends)
                if (end.state) rows.push_back(*end.state);
            if (rows.empty()) return outcomeOf(ends);
            for (State const& r : rows)
                if (r.chain.size() != 1) return Outcome::unjudged("an arrow giving several values");
            perArrow.push_back(std::move(rows));
        }
        std::vector<RowEnd> written;
        if (!field.chain) {
            if (perArrow.size() != 1) return Outcome::unjudged("several arrows without field logic");
            for (State const& r : perArrow[0]) written.push_back({r, {}});
            return outcomeOf(written);
        }
        // "the field's logic works on one value per arrow, the arrow's result (on each row a
        // Spawn of the arrow made, that element's value), and reads the variables the arrows named
        // by their names."
        std::set<std::string> read;
        collectReads(field.chain->statements, read);
        for (std::string const& n : read)
            if (twice.count(n) != 0) return Outcome::unjudged("field logic reading :" + n + ", which two arrows name");
        std::size_t rows = 1;
        for (auto const& values : perArrow) rows = std::max(rows, values.size());
        for (std::size_t i = 0; i < rows; ++i) {
            State st;
            for (auto const& values : perArrow) {
                State const& arrowRow = values.size() == 1 ? values[0] : values[i];
                st.chain.push_back({arrowRow.chain[0].value, true});
                for (auto const& [name, value] : arrowRow.vars)
                    if (arrowNames.count(name) != 0) st.vars[name] = value;
            }
            std::vector<RowEnd> const ends = runText(*field.chain, st, arrowNames);
            written.insert(written.end(), ends.begin(), ends.end());
        }
        return outcomeOf(written);
    } catch (Silent const& e) {
        return Outcome::unjudged(e.why);
    }
}

}  // namespace rule_eval
