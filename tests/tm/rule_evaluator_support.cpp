#include "tm/rule_evaluator_support.h"

#include <boost/json.hpp>

#include <algorithm>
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

// The state of one chain as it runs: the values in the chain, the named results so far, and the
// source fields the text may name. "A rule call works on the values in the chain ... and replaces
// them with its result": `holder` names the field or variable whose value the chain's value is
// (the arrow's own field at first), which a rule without input of its own replaces; empty when the
// value is an operator's result that nothing holds.
struct State {
    std::vector<Val> chain;
    std::string holder;
    std::map<std::string, std::optional<Val>> vars;  // a name without a value "holds nothing"
    std::map<std::string, int> writes;               // how often each name was written
    Row fields;
    // The last statement's rule gave no result (a Map without a match): a block of a group that
    // ends so "lets the group go on". Or a Map without a default passed a NULL on: whether that is
    // a result the guide does not say (see the conditional chain and `++').
    bool noResult = false;
    bool nullPassedOn = false;
};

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

class Evaluator {
public:
    // The names the text writes: "A named result is a variable that later statements read".
    void collectNames(StmtList const& list) {
        for (StmtPtr const& s : list) collectNames(*s);
    }

    void run(StmtList const& list, State& st, bool topLevel) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (topLevel && isSpawn(*list[i])) {
                spawn(list, i, st);
                return;
            }
            statement(*list[i], st);
        }
    }

    // The rows of a Spawn: "the first element of an array is the value, each further one a row of
    // its own ... every element goes through the statements after it"; "a rule that rejects an
    // element or fails on it leaves out that element's row only".
    std::vector<Outcome> spawned;
    bool spawnedRows = false;

private:
    std::set<std::string> names_;

    void collectNames(Stmt const& s) {
        auto addOutputs = [this](FieldRefList const& outs) {
            for (FieldRefExpr const& f : outs) names_.insert(f.field);
        };
        switch (s.kind) {
            case StmtKind::Rule: addOutputs(static_cast<RuleStmt const&>(s).outputFields); break;
            case StmtKind::Expr: addOutputs(static_cast<ExprStmt const&>(s).outputFields); break;
            case StmtKind::Pipeline: addOutputs(static_cast<PipelineStmt const&>(s).outputFields); break;
            case StmtKind::If: {
                auto const& i = static_cast<IfStmt const&>(s);
                collectNames(i.thenBranch);
                collectNames(i.elseBranch);
                break;
            }
            case StmtKind::Switch:
                for (SwitchCase const& c : static_cast<SwitchStmt const&>(s).cases) collectNames(c.body);
                break;
            case StmtKind::Block: {
                auto const& b = static_cast<BlockStmt const&>(s);
                if (!b.outputVar.empty()) names_.insert(b.outputVar);
                collectNames(b.statements);
                break;
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel: {
                StmtList const& blocks = s.kind == StmtKind::Fallback ? static_cast<FallbackStmt const&>(s).blocks
                                                                      : static_cast<ParallelStmt const&>(s).blocks;
                for (StmtPtr const& b : blocks) collectNames(*b);
                break;
            }
            default: break;
        }
    }

    static bool isSpawn(Stmt const& s) {
        if (s.kind != StmtKind::Rule) return false;
        auto const& r = static_cast<RuleStmt const&>(s);
        return r.calls.size() == 1 && r.calls[0]->name == "Spawn";
    }

    // A name the text gave a value to, or a source field.
    Val read(std::string const& name, State const& st, char const* reader) const {
        auto var = st.vars.find(name);
        if (var != st.vars.end() && var->second) return *var->second;
        if (names_.count(name) != 0) {
            // "a variable written only in a branch that did not run holds nothing"; a rule that
            // reads it refuses the row.
            throw RowSkipped{std::string(reader) + " reads :" + name + ", which holds nothing"};
        }
        auto field = st.fields.find(name);
        return field == st.fields.end() ? Val::null() : field->second;
    }

    static void assign(State& st, std::string const& name, Val const& value) {
        if (st.vars.count(name) != 0 || st.fields.count(name) == 0) {
            st.vars[name] = value;
            ++st.writes[name];
        } else {
            st.fields[name] = value;
        }
    }

    // "the last statement's result is the field's value"; a named result is also a variable.
    // Without a name the result replaces what the rule worked on (`replaced`, may be empty).
    void give(State& st, Val const& value, FieldRefList const& outputs, std::string const& replaced = "") {
        st.chain = {value};
        st.noResult = false;
        st.nullPassedOn = false;
        if (outputs.empty()) {
            st.holder = replaced;
            if (!replaced.empty()) assign(st, replaced, value);
            return;
        }
        for (FieldRefExpr const& out : outputs) assign(st, out.field, value);
        st.holder = outputs.front().field;
    }

    void statement(Stmt const& s, State& st) {
        switch (s.kind) {
            case StmtKind::Rule: ruleStatement(static_cast<RuleStmt const&>(s), st); return;
            case StmtKind::Expr: {
                auto const& e = static_cast<ExprStmt const&>(s);
                // `:x => :y' and a lone `:x' choose x (as Use does); an operator's result is a value
                // of its own.
                if (e.expr->kind == ExprKind::FieldRef) {
                    std::string const& name = static_cast<FieldRefExpr const*>(e.expr.get())->field;
                    give(st, read(name, st, "a field list"), e.outputFields, name);
                    return;
                }
                give(st, expression(e.expr.get(), st), e.outputFields);
                return;
            }
            case StmtKind::Pipeline: pipeline(static_cast<PipelineStmt const&>(s), st); return;
            case StmtKind::If: ifStatement(static_cast<IfStmt const&>(s), st); return;
            case StmtKind::Switch: switchStatement(static_cast<SwitchStmt const&>(s), st); return;
            case StmtKind::Block: block(static_cast<BlockStmt const&>(s), st); return;
            case StmtKind::Fallback: fallback(static_cast<FallbackStmt const&>(s), st); return;
            case StmtKind::Parallel: parallel(static_cast<ParallelStmt const&>(s), st); return;
            default: throw Silent{"a statement kind the evaluator does not know"};
        }
    }

    // "Fields before the first => are the inputs the rule reads; fields after the last => name
    // where its result goes." A rule call without inputs "works on the values in the chain".
    void ruleStatement(RuleStmt const& r, State& st) {
        std::vector<Val> inputs;
        std::string worksOn;  // what an unnamed result replaces
        if (r.inputFields.empty()) {
            inputs = st.chain;
            worksOn = st.holder;
        } else {
            for (FieldRefExpr const& f : r.inputFields) inputs.push_back(read(f.field, st, "a rule"));
            if (r.inputFields.size() == 1) worksOn = r.inputFields[0].field;
            else if (r.outputFields.empty()) throw Silent{"an unnamed rule over several inputs"};
        }
        std::optional<Val> result;
        if (r.calls.size() > 1 && std::any_of(inputs.begin(), inputs.end(), [](Val const& v) { return v.isNull(); }))
            throw Silent{"a conditional chain over NULL (is a NULL passed on a result?)"};
        // "A() || B() runs B when A gave no result."
        for (auto const& call : r.calls) {
            result = callRule(*call, inputs, st);
            if (result) break;
        }
        if (r.calls.size() == 1 && r.calls[0]->name == "SetValue") worksOn.clear();
        if (r.calls.size() == 1 && r.calls[0]->name == "Use") {
            auto const& arg = r.calls[0]->args.at(0);
            worksOn = arg->kind == ExprKind::FieldRef ? static_cast<FieldRefExpr const*>(arg.get())->field : "";
        }
        if (!result) {
            // "where nothing follows the value passes on unchanged, as the chain's value; a named
            // output receives NULL for a value the rule does not know."
            if (!r.outputFields.empty()) {
                give(st, Val::null(), r.outputFields);
            } else {
                if (inputs.size() != 1) throw Silent{"no result over several values"};
                give(st, inputs[0], {}, worksOn);
            }
            st.noResult = true;
            return;
        }
        bool const passedNull = st.nullPassedOn;
        give(st, *result, r.outputFields, worksOn);
        st.nullPassedOn = passedNull;
    }

    void pipeline(PipelineStmt const& p, State& st) {
        // "A pipeline passes one rule's result to the next with =>".
        std::vector<Val> values;
        if (p.inputFields.empty()) {
            values = st.chain;
        } else {
            for (FieldRefExpr const& f : p.inputFields) values.push_back(read(f.field, st, "a pipeline"));
        }
        for (PipelineStage const& stage : p.stages) {
            if (stage.kind != PipelineStageKind::Sequential) throw Silent{"a `|' stage"};
            std::optional<Val> result = callRule(*stage.call, values, st);
            values = {result ? *result : (values.size() == 1 ? values[0] : Val::null())};
        }
        give(st, values.at(0), p.outputFields);
    }

    std::optional<Val> callRule(CallExpr const& call, std::vector<Val> const& inputs, State& st) {
        std::string const& name = call.name;
        auto single = [&]() -> Val {
            if (inputs.size() != 1) throw Silent{name + " over " + std::to_string(inputs.size()) + " values"};
            return inputs[0];
        };
        if (name == "SetValue") {
            // "the same constant for every row"
            return literalOf(call.args.at(0).get());
        }
        if (name == "Use") {
            // "chooses which variables become the field's values"
            if (call.args.size() != 1 || call.args[0]->kind != ExprKind::FieldRef) throw Silent{"Use of several"};
            std::string const& field = static_cast<FieldRefExpr const*>(call.args[0].get())->field;
            auto var = st.vars.find(field);
            if (names_.count(field) != 0 && (var == st.vars.end() || !var->second))
                throw Silent{"Use(:" + field + ") of a variable that holds nothing"};
            return read(field, st, "Use");
        }
        if (name == "Map") {
            // Pairs, "with an optional default"; NULL: "Map without a default" passes NULL on,
            // "Map and Selector with a default give the default".
            Val const pairs = literalOf(call.args.at(0).get());
            std::optional<Val> fallback;
            if (call.args.size() > 1) fallback = literalOf(call.args[1].get());
            Val const v = single();
            if (v.isNull() && !fallback) st.nullPassedOn = true;
            if (v.isNull()) return fallback ? *fallback : Val::null();
            for (Val const& pair : pairs.items)
                if (pair.items.size() == 2 && pair.items[0] == v) return pair.items[1];
            if (fallback) return *fallback;
            return std::nullopt;  // "no match and no default gives no result"
        }
        if (name == "AssertNot") {
            // "rejects the row when the value is one of the given ... a value that passes goes on"
            Val const v = single();
            Val const list = call.args.empty() ? Val() : literalOf(call.args[0].get());
            bool hit = call.args.empty() ? v.isNull()
                                         : std::any_of(list.items.begin(), list.items.end(),
                                                       [&](Val const& x) { return x == v; });
            if (hit) throw RowSkipped{"AssertNot rejects " + v.show()};
            return v;
        }
        if (name == "Sum" || name == "Count" || name == "Min" || name == "Max") return aggregate(name, call, inputs);
        if (name == "Split") {
            Val const v = single();
            if (v.isNull()) throw RowSkipped{"Split of NULL"};  // "Skip the row ... Split"
            std::string const sep = literalOf(call.args.at(0).get()).text;
            Val out;
            out.kind = Val::Kind::Array;
            std::size_t start = 0;
            while (true) {
                std::size_t const at = v.text.find(sep, start);
                out.items.push_back(Val::string(v.text.substr(start, at == std::string::npos ? std::string::npos : at - start)));
                if (at == std::string::npos) break;
                start = at + sep.size();
            }
            return out;
        }
        if (name == "AsInt") {
            Val const v = single();
            if (v.isNull() || v.kind == Val::Kind::Int) return v;
            if (v.kind != Val::Kind::Text) throw Silent{"AsInt of " + v.show()};
            try {
                std::size_t used = 0;
                long long const n = std::stoll(v.text, &used);
                if (used == v.text.size()) return Val::integer(n);
            } catch (std::exception const&) {
            }
            // "A rule that cannot work on a row's value makes the row fail for that field"
            throw RowSkipped{"AsInt of " + v.show()};
        }
        throw Silent{"the rule " + name};
    }

    // Sum: "the literals plus every input value, array elements included", NULL counted as 0;
    // Count: "how many values are not NULL"; Max and Min: the largest or smallest, NULLs left out
    // (NULL when there are none).
    std::optional<Val> aggregate(std::string const& name, CallExpr const& call, std::vector<Val> const& inputs) {
        std::vector<Val> values;
        for (Val const& v : inputs) {
            if (v.kind == Val::Kind::Array)
                values.insert(values.end(), v.items.begin(), v.items.end());
            else
                values.push_back(v);
        }
        for (ExprPtr const& arg : call.args) values.push_back(literalOf(arg.get()));
        if (name == "Count")
            return Val::integer(std::count_if(values.begin(), values.end(), [](Val const& v) { return !v.isNull(); }));
        std::optional<long long> acc;
        for (Val const& v : values) {
            if (v.isNull()) continue;
            if (v.kind != Val::Kind::Int) throw Silent{name + " of " + v.show()};
            if (name == "Sum")
                acc = acc.value_or(0) + v.number;
            else if (!acc || (name == "Max" ? v.number > *acc : v.number < *acc))
                acc = v.number;
        }
        if (name == "Sum") return Val::integer(acc.value_or(0));
        return acc ? Val::integer(*acc) : Val::null();
    }

    // Operators: "+ - * (numbers)", "++ (text joined)", comparisons, && || !. With NULL: the
    // operators + - * pass NULL on; comparisons give False and <> True; `= NULL` and `<> NULL`
    // test for NULL; ++ writes the text "NULL" in its place.
    Val expression(Expr const* e, State& st) {
        if (e == nullptr) throw Silent{"an empty expression"};
        switch (e->kind) {
            case ExprKind::Literal: return literalOf(e);
            case ExprKind::FieldRef: return read(static_cast<FieldRefExpr const*>(e)->field, st, "an operator");
            case ExprKind::Unary: {
                auto const* u = static_cast<UnaryExpr const*>(e);
                if (u->op == TokenType::Minus) {
                    Val v = expression(u->operand.get(), st);
                    if (v.isNull()) return v;
                    if (v.kind != Val::Kind::Int) throw Silent{"minus of " + v.show()};
                    return Val::integer(-v.number);
                }
                Val v = expression(u->operand.get(), st);
                if (v.kind != Val::Kind::Bool) throw Silent{"! of " + v.show()};
                return Val::boolean(!v.flag);
            }
            case ExprKind::Binary: return binary(*static_cast<BinaryExpr const*>(e), st);
            default: throw Silent{"an expression kind the evaluator does not know"};
        }
    }

    static bool isNullLiteral(Expr const* e) {
        return e != nullptr && e->kind == ExprKind::Literal && static_cast<LiteralExpr const*>(e)->value.is_null();
    }

    Val binary(BinaryExpr const& b, State& st) {
        TokenType const op = b.op;
        if (op == TokenType::And || op == TokenType::DoublePipe || op == TokenType::Or) {
            Val const l = expression(b.left.get(), st);
            Val const r = expression(b.right.get(), st);
            if (l.kind != Val::Kind::Bool || r.kind != Val::Kind::Bool) throw Silent{"&& or || of non-booleans"};
            return Val::boolean(op == TokenType::And ? (l.flag && r.flag) : (l.flag || r.flag));
        }
        Val const l = expression(b.left.get(), st);
        Val const r = expression(b.right.get(), st);
        switch (op) {
            case TokenType::Plus:
            case TokenType::Minus:
            case TokenType::Star: {
                if (l.isNull() || r.isNull()) return Val::null();
                if (l.kind != Val::Kind::Int || r.kind != Val::Kind::Int) throw Silent{"arithmetic on non-integers"};
                long long const n = op == TokenType::Plus    ? l.number + r.number
                                    : op == TokenType::Minus ? l.number - r.number
                                                             : l.number * r.number;
                return Val::integer(n);
            }
            case TokenType::Concat: {
                if (l.kind == Val::Kind::Int || r.kind == Val::Kind::Int) throw Silent{"`++' of a number"};
                auto text = [](Val const& v) { return v.isNull() ? std::string("NULL") : v.columnText(); };
                return Val::string(text(l) + text(r));
            }
            case TokenType::Equal:
            case TokenType::NotEqual: {
                bool const equal = op == TokenType::Equal;
                if (isNullLiteral(b.left.get()) || isNullLiteral(b.right.get()))
                    return Val::boolean((l.isNull() && r.isNull()) == equal);
                if (l.isNull() || r.isNull()) return Val::boolean(!equal);
                if (l.kind != r.kind) throw Silent{"a comparison of two kinds"};
                return Val::boolean((l == r) == equal);
            }
            case TokenType::Less:
            case TokenType::Greater:
            case TokenType::LessEqual:
            case TokenType::GreaterEqual: {
                if (l.isNull() || r.isNull()) return Val::boolean(false);
                if (l.kind != Val::Kind::Int || r.kind != Val::Kind::Int) throw Silent{"ordering of non-integers"};
                bool const result = op == TokenType::Less      ? l.number < r.number
                                    : op == TokenType::Greater ? l.number > r.number
                                    : op == TokenType::LessEqual ? l.number <= r.number
                                                                 : l.number >= r.number;
                return Val::boolean(result);
            }
            default: throw Silent{"an operator the evaluator does not know"};
        }
    }

    // "The branch that the condition selects runs ... When no branch runs, the field keeps the
    // value it has without the If".
    void ifStatement(IfStmt const& i, State& st) {
        Val const c = expression(i.condition.get(), st);
        if (c.kind != Val::Kind::Bool) throw Silent{"an If over " + c.show()};
        run(c.flag ? i.thenBranch : i.elseBranch, st, false);
    }

    // "The first Case whose value equals the switch value runs its statements; Default runs when
    // none does."
    void switchStatement(SwitchStmt const& s, State& st) {
        Val const subject = expression(s.value.get(), st);
        SwitchCase const* chosen = nullptr;
        for (SwitchCase const& c : s.cases) {
            if (!c.value) continue;
            Val const v = literalOf(c.value.get());
            if (!subject.isNull() && subject == v) {
                chosen = &c;
                break;
            }
        }
        if (chosen == nullptr)
            for (SwitchCase const& c : s.cases)
                if (!c.value) chosen = &c;
        if (chosen != nullptr) run(chosen->body, st, false);
    }

    // "Braces group statements; (:v) after the closing brace names the block's result." The
    // block's result is v where a statement of the block that ran wrote v, else the value its
    // statements leave (the value it started from where none gave one), and v names it.
    std::optional<Val> blockResult(BlockStmt const& b, State& st) {
        int const before = st.writes[b.outputVar];
        run(b.statements, st, false);
        if (!b.outputVar.empty() && st.writes[b.outputVar] > before) return st.vars[b.outputVar];
        // "a Map without a match" gives the block no result.
        if (st.noResult) return std::nullopt;
        if (st.chain.size() == 1) return st.chain[0];
        if (st.chain.empty()) return std::nullopt;
        throw Silent{"a block that leaves several values"};
    }

    void block(BlockStmt const& b, State& st) {
        std::optional<Val> result = blockResult(b, st);
        if (!result) throw Silent{"a block that gives nothing"};
        if (!b.outputVar.empty()) {
            st.vars[b.outputVar] = *result;
            ++st.writes[b.outputVar];
            st.holder = b.outputVar;
        }
        st.chain = {*result};
        st.noResult = false;
    }

    // One block of a group; false when its check failed (or a rule failed in it). A group's block
    // starts from no value: it works on what it names.
    bool groupBlock(Stmt const& s, State& st, std::optional<Val>& result, bool* foundNothing = nullptr) {
        auto const& b = static_cast<BlockStmt const&>(s);
        State inner = st;
        inner.chain.clear();
        inner.holder.clear();
        try {
            result = blockResult(b, inner);
        } catch (RowSkipped const&) {
            return false;
        }
        if (foundNothing != nullptr) *foundNothing = inner.noResult || inner.nullPassedOn;
        // The variables a block named, and the fields it replaced, stay so after the group.
        for (auto const& [name, value] : inner.vars)
            if (value) st.vars[name] = value;
        st.writes = inner.writes;
        st.fields = inner.fields;
        return true;
    }

    // "`||` between blocks is a fallback group: the blocks are tried in order, and the first whose
    // result holds a value gives the group's value. A block whose result is NULL or missing ... or
    // whose check failed lets the group go on; the last block's result stands, NULL included, and a
    // check that fails in the last block skips the row."
    void fallback(FallbackStmt const& f, State& st) {
        for (std::size_t i = 0; i < f.blocks.size(); ++i) {
            bool const last = i + 1 == f.blocks.size();
            std::optional<Val> result;
            if (!groupBlock(*f.blocks[i], st, result)) {
                if (last) throw RowSkipped{"the check of the group's last block fails"};
                continue;
            }
            if (result && !result->isNull()) {
                finishGroup(f.outputVar, *result, st);
                return;
            }
            if (!last) continue;
            if (!result) throw Silent{"a fallback group whose last block's result :" + f.outputVar + " holds nothing"};
            finishGroup(f.outputVar, *result, st);
        }
    }

    void finishGroup(std::string const& var, Val const& value, State& st) {
        if (!var.empty()) {
            st.vars[var] = value;
            ++st.writes[var];
        }
        st.chain = {value};
        st.holder = var;
        st.noResult = false;
    }

    // "`++` is a parallel group: every block runs, and their results are gathered into one array."
    // A block whose check rejects contributes nothing.
    void parallel(ParallelStmt const& p, State& st) {
        Val out;
        out.kind = Val::Kind::Array;
        for (StmtPtr const& b : p.blocks) {
            std::optional<Val> result;
            bool foundNothing = false;
            if (!groupBlock(*b, st, result, &foundNothing)) continue;
            if (!result) throw Silent{"a `++' block whose result holds nothing"};
            // Whether the NULL a Map without a match gives its named output, or the NULL a Map
            // passes on, is gathered.
            if (foundNothing) throw Silent{"a `++' block that ends in a Map that found nothing"};
            out.items.push_back(*result);
        }
        finishGroup(p.outputVar, out, st);
    }

    void spawn(StmtList const& list, std::size_t at, State& st) {
        auto const& r = static_cast<RuleStmt const&>(*list[at]);
        if (r.calls[0]->args.size() != 1 || r.calls[0]->args[0]->kind != ExprKind::FieldRef) throw Silent{"Spawn form"};
        Val const array = read(static_cast<FieldRefExpr const*>(r.calls[0]->args[0].get())->field, st, "Spawn");
        if (array.kind != Val::Kind::Array) throw Silent{"Spawn of " + array.show()};
        spawnedRows = true;
        for (Val const& element : array.items) {
            State row = st;
            give(row, element, r.outputFields);
            try {
                for (std::size_t i = at + 1; i < list.size(); ++i) statement(*list[i], row);
                spawned.push_back(Outcome::written(row.chain));
            } catch (RowSkipped const& e) {
                spawned.push_back(Outcome::skipped(e.why));
            }
        }
    }
};

// What fails the table when the rules are built, in one walk over the text in its order:
// - "Logic that ... names an unknown rule or a field the chain does not have fails its table when
//   the rules are built": a name is known from the statement that writes it on (a name a branch
//   writes is known after it, whether or not the branch runs);
// - "A rule without input on a line of its own (`SetValue(5)`, `Use(:x)`) ends the other fields'
//   scope: a later statement that names one is refused with "named input out of scope"" -- later in
//   the same statement list, at any depth;
// - "SetValue ... refuse[s] an input filter";
// - a group inside a block of a group ("Nested block groups are not supported", the field rule
//   handler's refusal, of which the guide says nothing).
class StaticCheck {
public:
    explicit StaticCheck(Row const& fields) {
        for (auto const& [name, value] : fields) fields_.insert(name);
        known_ = fields_;
    }

    std::optional<std::string> list(StmtList const& stmts) {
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
        for (FieldRefExpr const& f : list) known_.insert(f.field);
    }
    std::optional<std::string> statement(Stmt const& s) {
        switch (s.kind) {
            case StmtKind::Rule: {
                auto const& r = static_cast<RuleStmt const&>(s);
                if (!r.inputFields.empty())
                    for (auto const& call : r.calls)
                        if (call->name == "SetValue") return std::string("SetValue takes no input");
                if (auto why = refs(r.inputFields)) return why;
                for (auto const& call : r.calls)
                    if (auto why = expr(call.get())) return why;
                write(r.outputFields);
                return std::nullopt;
            }
            case StmtKind::Expr: {
                auto const& e = static_cast<ExprStmt const&>(s);
                if (auto why = expr(e.expr.get())) return why;
                write(e.outputFields);
                return std::nullopt;
            }
            case StmtKind::Pipeline: {
                auto const& p = static_cast<PipelineStmt const&>(s);
                if (auto why = refs(p.inputFields)) return why;
                write(p.outputFields);
                return std::nullopt;
            }
            case StmtKind::If: {
                auto const& i = static_cast<IfStmt const&>(s);
                if (auto why = expr(i.condition.get())) return why;
                if (auto why = list(i.thenBranch)) return why;
                return list(i.elseBranch);
            }
            case StmtKind::Switch: {
                auto const& w = static_cast<SwitchStmt const&>(s);
                if (auto why = expr(w.value.get())) return why;
                for (SwitchCase const& c : w.cases)
                    if (auto why = list(c.body)) return why;
                return std::nullopt;
            }
            case StmtKind::Block: {
                auto const& b = static_cast<BlockStmt const&>(s);
                if (auto why = list(b.statements)) return why;
                if (!b.outputVar.empty()) known_.insert(b.outputVar);
                return std::nullopt;
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel: {
                // The group's name is known after the group; inside, what its blocks' statements
                // write, in the order of the text.
                if (inGroup_ > 0) return std::string("a group inside a block of a group");
                StmtList const& blocks = s.kind == StmtKind::Fallback ? static_cast<FallbackStmt const&>(s).blocks
                                                                      : static_cast<ParallelStmt const&>(s).blocks;
                ++inGroup_;
                std::optional<std::string> why;
                for (StmtPtr const& b : blocks)
                    if (!why) why = list(static_cast<BlockStmt const&>(*b).statements);
                --inGroup_;
                if (why) return why;
                for (StmtPtr const& b : blocks) known_.insert(static_cast<BlockStmt const&>(*b).outputVar);
                return std::nullopt;
            }
            default: return std::nullopt;
        }
    }
};

// What refuses the text when the rules are built, if anything.
std::optional<Outcome> staticRefusal(std::string const& text, Row const& fields) {
    // "A text that uses none of =>, |, braces, ... is read the older way": this evaluator knows the
    // current syntax, and, in the older, lone rule calls that name no field.
    if (!usesNewSyntax(text) && text.find(':') != std::string::npos) return Outcome::unjudged("the older syntax");
    std::unique_ptr<RuleChain> chain;
    try {
        chain = parseToAst(text, true, true);
    } catch (std::exception const& e) {
        return Outcome::refused(std::string("does not parse: ") + e.what());
    }
    if (auto why = StaticCheck(fields).list(chain->statements)) return Outcome::refused(*why);
    return std::nullopt;
}

Outcome runText(std::string const& text, std::vector<Val> const& start, std::string const& own, Row const& fields,
                bool* spawned, std::vector<Outcome>* rows) {
    if (auto refusal = staticRefusal(text, fields)) return *refusal;
    std::unique_ptr<RuleChain> chain = parseToAst(text, true, true);
    Evaluator evaluator;
    evaluator.collectNames(chain->statements);
    State st;
    st.chain = start;
    st.holder = own;
    st.fields = fields;
    try {
        evaluator.run(chain->statements, st, true);
    } catch (RowSkipped const& e) {
        return Outcome::skipped(e.why);
    } catch (Silent const& e) {
        return Outcome::unjudged(e.why);
    }
    if (evaluator.spawnedRows) {
        if (spawned != nullptr) *spawned = true;
        if (rows != nullptr) *rows = evaluator.spawned;
        return Outcome::written({});
    }
    if (st.chain.size() != 1) return Outcome::unjudged("a chain of " + std::to_string(st.chain.size()) + " values");
    return Outcome::written(st.chain);
}

// Folds the per-element outcomes of a Spawn into the row's outcome: the elements that were not
// left out, each a row.
Outcome spawnedOutcome(std::vector<Outcome> const& rows) {
    std::vector<Val> values;
    for (Outcome const& o : rows) {
        if (o.kind == Outcome::Kind::Unjudged) return o;
        if (o.kind == Outcome::Kind::Written) values.push_back(o.values.at(0));
    }
    if (values.empty()) return Outcome::skipped("every element was left out");
    return Outcome::written(values);
}

}  // namespace

Outcome evaluateText(std::string const& text, std::vector<Val> const& start, Row const& fields) {
    bool spawned = false;
    std::vector<Outcome> rows;
    Outcome o = runText(text, start, "", fields, &spawned, &rows);
    return spawned ? spawnedOutcome(rows) : o;
}

Outcome evaluate(FieldLogic const& logic, Row const& row) {
    // Logic refused when the rules are built fails the table, whatever the row.
    for (FieldLogic::Arrow const& arrow : logic.arrows)
        if (!arrow.logic.empty())
            if (auto refusal = staticRefusal(arrow.logic, row)) return *refusal;
    if (!logic.fieldLogic.empty())
        if (auto refusal = staticRefusal(logic.fieldLogic, Row{})) return *refusal;
    // Each arrow: its logic over the arrow's own value and the row's fields.
    std::vector<std::vector<Val>> perArrow;  // per arrow: its result, one per spawned row
    bool anySpawn = false;
    for (FieldLogic::Arrow const& arrow : logic.arrows) {
        auto field = row.find(arrow.sourceField);
        Val const own = field == row.end() ? Val::null() : field->second;
        if (arrow.logic.empty()) {
            perArrow.push_back({own});
            continue;
        }
        bool spawned = false;
        std::vector<Outcome> rows;
        Outcome o = runText(arrow.logic, {own}, arrow.sourceField, row, &spawned, &rows);
        if (o.kind != Outcome::Kind::Written) return o;
        if (!spawned) {
            perArrow.push_back(o.values);
            continue;
        }
        if (anySpawn) return Outcome::unjudged("two arrows that spawn");
        anySpawn = true;
        // The elements left out are rows that are not written; the others go on.
        std::vector<Val> elements;
        for (Outcome const& r : rows) {
            if (r.kind == Outcome::Kind::Unjudged) return r;
            if (r.kind == Outcome::Kind::Written) {
                if (r.values.size() != 1) return Outcome::unjudged("a spawned element with several values");
                elements.push_back(r.values[0]);
            }
        }
        if (elements.empty()) return Outcome::skipped("every spawned element was left out");
        perArrow.push_back(elements);
    }
    if (logic.fieldLogic.empty()) {
        if (perArrow.size() != 1) return Outcome::unjudged("several arrows without field logic");
        return Outcome::written(perArrow[0]);
    }
    // The field's logic runs once per row written; on a spawned row the spawning arrow gives that
    // element, the other arrows their one result.
    std::size_t rows = 1;
    for (auto const& values : perArrow) rows = std::max(rows, values.size());
    std::vector<Val> written;
    for (std::size_t i = 0; i < rows; ++i) {
        std::vector<Val> start;
        for (auto const& values : perArrow) start.push_back(values.size() == 1 ? values[0] : values[i]);
        Row none;
        Outcome o = evaluateText(logic.fieldLogic, start, none);
        if (o.kind == Outcome::Kind::Skipped && rows > 1) continue;  // that element's row only
        if (o.kind != Outcome::Kind::Written) return o;
        written.insert(written.end(), o.values.begin(), o.values.end());
    }
    if (written.empty()) return Outcome::skipped("every spawned row was left out");
    return Outcome::written(written);
}

}  // namespace rule_eval
