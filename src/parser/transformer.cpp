#include "parser/transformer.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "parser/folding.h"
#include "parser/syntax_error.h"

namespace etl_parser {

std::atomic<int> Transformer::tempVarCounter_{0};
std::atomic<int> Transformer::labelCounter_{0};

namespace {

const char* const kCannotLower = "Cannot lower expression of this type";

FieldRefExpr varRef(const std::string& name, const SourceLocation& loc) { return FieldRefExpr("", name, loc); }

ExprPtr varRefExpr(const std::string& name, const SourceLocation& loc) {
    return std::make_unique<FieldRefExpr>("", name, loc);
}

FieldRefExpr copyRef(const FieldRefExpr& ref, const SourceLocation& loc) {
    return FieldRefExpr(ref.table, ref.field, loc);
}

std::unique_ptr<CallExpr> makeCall(std::string name, ExprList args, const SourceLocation& loc, int32_t resultSize = 1) {
    auto call = std::make_unique<CallExpr>(std::move(name), std::move(args), loc);
    call->resultSize = resultSize;
    return call;
}

// A rule statement of one call writing `output`.
std::unique_ptr<RuleStmt> makeRule(const SourceLocation& loc, std::unique_ptr<CallExpr> call, const std::string& output) {
    auto stmt = std::make_unique<RuleStmt>(loc);
    stmt->calls.push_back(std::move(call));
    stmt->outputFields.push_back(varRef(output, loc));
    return stmt;
}

StmtPtr makeMark(const std::string& label, const SourceLocation& loc) {
    auto mark = std::make_unique<MarkStmt>(loc);
    mark->label = label;
    return mark;
}

// `AssertNot([]) => :var': a check that refuses no value hands the chain's value, wherever the
// row's path left it, on into `var' as it is.
StmtPtr makeValueCopy(const std::string& var, const SourceLocation& loc, bool valuesPerArrow = false) {
    ExprList args;
    args.push_back(std::make_unique<ArrayExpr>(loc));
    if (valuesPerArrow)
        args.push_back(std::make_unique<LiteralExpr>(boost::json::value(Transformer::kValuesPerArrow), loc));
    return makeRule(loc, makeCall("AssertNot", std::move(args), loc), var);
}

// The copy that ends a named block where the chain may hold one value per arrow: no statement after
// the block takes it for the chain's value.
bool isCopyOfValuesPerArrow(const RuleStmt& rule) {
    if (rule.calls.size() != 1 || !rule.calls[0] || rule.calls[0]->name != "AssertNot" || rule.calls[0]->args.size() != 2)
        return false;
    const Expr* mark = rule.calls[0]->args[1].get();
    return mark != nullptr && mark->kind == ExprKind::Literal &&
           static_cast<const LiteralExpr*>(mark)->value == boost::json::value(Transformer::kValuesPerArrow);
}

StmtPtr makeJumpIf(const std::string& field, boost::json::value compareValue, const std::string& label,
                   const SourceLocation& loc) {
    auto jump = std::make_unique<JumpIfStmt>(loc);
    jump->field = field;
    jump->compareValue = std::move(compareValue);
    jump->label = label;
    return jump;
}

void append(StmtList& to, StmtList&& from) {
    for (auto& s : from) to.push_back(std::move(s));
    from.clear();
}

bool isRegexLiteral(const boost::json::value& v) {
    if (!v.is_object()) return false;
    const auto* type = v.get_object().if_contains("@type");
    return type != nullptr && type->is_string() && type->get_string() == "Regex";
}

// `:field => Use(:field) => :var`: the branch that keeps the field's value. Naming the field as
// the input too makes the copy read that field alone, so the chain's other fields stay in scope
// for the statements after it.
StmtPtr makeKeepStmt(const std::string& field, const std::string& var, const SourceLocation& loc) {
    ExprList args;
    args.push_back(varRefExpr(field, loc));
    auto keep = makeRule(loc, makeCall("Use", std::move(args), loc), var);
    keep->inputFields.push_back(varRef(field, loc));
    return keep;
}

ExprPtr cloneExpr(const Expr* e) {
    if (e == nullptr) return nullptr;
    switch (e->kind) {
        case ExprKind::Literal: {
            const auto& from = static_cast<const LiteralExpr&>(*e);
            return std::make_unique<LiteralExpr>(from.value, from.location);
        }
        case ExprKind::FieldRef: return std::make_unique<FieldRefExpr>(static_cast<const FieldRefExpr&>(*e));
        case ExprKind::Binary: {
            const auto& from = static_cast<const BinaryExpr&>(*e);
            auto to = std::make_unique<BinaryExpr>(from.location);
            to->op = from.op;
            to->left = cloneExpr(from.left.get());
            to->right = cloneExpr(from.right.get());
            return to;
        }
        case ExprKind::Unary: {
            const auto& from = static_cast<const UnaryExpr&>(*e);
            auto to = std::make_unique<UnaryExpr>(from.location);
            to->op = from.op;
            to->operand = cloneExpr(from.operand.get());
            return to;
        }
        case ExprKind::Call: {
            const auto& from = static_cast<const CallExpr&>(*e);
            ExprList args;
            for (const auto& a : from.args) args.push_back(cloneExpr(a.get()));
            return makeCall(from.name, std::move(args), from.location, from.resultSize);
        }
        case ExprKind::Array: {
            const auto& from = static_cast<const ArrayExpr&>(*e);
            auto to = std::make_unique<ArrayExpr>(from.location);
            for (const auto& a : from.elements) to->elements.push_back(cloneExpr(a.get()));
            return to;
        }
        case ExprKind::KeywordArg: {
            const auto& from = static_cast<const KeywordArgExpr&>(*e);
            auto to = std::make_unique<KeywordArgExpr>(from.location);
            to->name = from.name;
            to->value = cloneExpr(from.value.get());
            return to;
        }
        case ExprKind::Duration: {
            const auto& from = static_cast<const DurationExpr&>(*e);
            auto to = std::make_unique<DurationExpr>(from.location);
            to->seconds = from.seconds;
            to->text = from.text;
            return to;
        }
    }
    return nullptr;
}

std::unique_ptr<RuleStmt> cloneRule(const RuleStmt& from) {
    auto to = std::make_unique<RuleStmt>(from.location);
    to->inputFields = from.inputFields;
    to->outputFields = from.outputFields;
    for (const auto& call : from.calls)
        to->calls.emplace_back(static_cast<CallExpr*>(cloneExpr(call.get()).release()));
    return to;
}

// The field a bare `Use(:field)` statement reads, or null for any other statement.
const FieldRefExpr* usedFieldOf(const RuleStmt* rule) {
    if (!rule->inputFields.empty() || rule->calls.size() != 1 || !rule->calls[0]) return nullptr;
    const CallExpr& call = *rule->calls[0];
    if (call.name != "Use" || call.args.size() != 1 || !call.args[0] || call.args[0]->kind != ExprKind::FieldRef)
        return nullptr;
    return static_cast<const FieldRefExpr*>(call.args[0].get());
}

bool isBreak(const RuleStmt& rule) {
    if (rule.calls.size() != 1 || !rule.calls[0]) return false;
    const CallExpr& call = *rule.calls[0];
    if (call.name == "Break") return true;
    // A jump to the end ends the logic for the row as Break does.
    if (call.name != "JumpTo" || call.args.size() != 1 || !call.args[0] || call.args[0]->kind != ExprKind::Literal)
        return false;
    const boost::json::value& label = static_cast<const LiteralExpr&>(*call.args[0]).value;
    return label.is_string() && label.as_string() == "__end__";
}

// A rule the text calls for its effect on where the chain goes, which gives no value.
bool isControlFlow(const RuleStmt& rule) {
    if (rule.calls.size() != 1 || !rule.calls[0]) return false;
    const std::string& name = rule.calls[0]->name;
    return name == "Mark" || name == "JumpTo" || name == "JumpIf" || name == "JumpIfNot" || name == "Break";
}

// The variable the chain's current value is in after the last statement of `stmts` that sets it,
// as the plan compiler follows the statements in written order: empty for a value without a name
// (or one not known here); nullopt when no statement of the list sets it.
std::optional<std::string> lastSetter(const StmtList& stmts) {
    for (auto it = stmts.rbegin(); it != stmts.rend(); ++it) {
        const Stmt* s = it->get();
        if (s == nullptr) continue;
        switch (s->kind) {
            case StmtKind::Rule: {
                const auto* rule = static_cast<const RuleStmt*>(s);
                if (rule->calls.empty() || isCopyOfValuesPerArrow(*rule)) continue;
                if (isControlFlow(*rule)) {
                    const std::string& name = rule->calls[0]->name;
                    if (name != "JumpIf" && name != "JumpIfNot") continue;
                    return rule->inputFields.empty() ? std::string() : rule->inputFields.front().field;
                }
                return rule->outputFields.empty() ? std::string() : rule->outputFields.front().field;
            }
            case StmtKind::ForEach: {
                const auto* forEach = static_cast<const ForEachStmt*>(s);
                if (forEach->calls.empty()) continue;
                return forEach->outputFields.empty() ? std::string() : forEach->outputFields.front().field;
            }
            case StmtKind::Block:
                if (auto inner = lastSetter(static_cast<const BlockStmt*>(s)->statements)) return inner;
                continue;
            case StmtKind::Fallback: return static_cast<const FallbackStmt*>(s)->outputVar;
            case StmtKind::Parallel: return static_cast<const ParallelStmt*>(s)->outputVar;
            case StmtKind::JumpIf: return static_cast<const JumpIfStmt*>(s)->field;
            default: continue;
        }
    }
    return std::nullopt;
}

// Whether lowered statements read `name`: as a rule's input or parameter, in their blocks too.
bool readsName(const StmtList& stmts, const std::string& name) {
    auto inArgs = [&](const CallList& calls) {
        for (const auto& call : calls)
            if (call)
                for (const auto& arg : call->args)
                    if (arg && arg->kind == ExprKind::FieldRef && static_cast<const FieldRefExpr*>(arg.get())->field == name)
                        return true;
        return false;
    };
    for (const auto& s : stmts) {
        if (s == nullptr) continue;
        switch (s->kind) {
            case StmtKind::Rule: {
                const auto* rule = static_cast<const RuleStmt*>(s.get());
                for (const auto& input : rule->inputFields)
                    if (input.field == name) return true;
                if (inArgs(rule->calls)) return true;
                break;
            }
            case StmtKind::ForEach:
                if (inArgs(static_cast<const ForEachStmt*>(s.get())->calls)) return true;
                break;
            case StmtKind::JumpIf:
                if (static_cast<const JumpIfStmt*>(s.get())->field == name) return true;
                break;
            case StmtKind::Block:
                if (readsName(static_cast<const BlockStmt*>(s.get())->statements, name)) return true;
                break;
            case StmtKind::Fallback:
            case StmtKind::Parallel: {
                const StmtList& blocks = s->kind == StmtKind::Fallback ? static_cast<const FallbackStmt*>(s.get())->blocks
                                                                       : static_cast<const ParallelStmt*>(s.get())->blocks;
                for (const auto& b : blocks)
                    if (b && b->kind == StmtKind::Block && readsName(static_cast<const BlockStmt*>(b.get())->statements, name))
                        return true;
                break;
            }
            default: break;
        }
    }
    return false;
}

// Whether the statements (not their blocks) hold a jump the text wrote.
bool holdsJump(const StmtList& stmts) {
    for (const auto& s : stmts) {
        if (s == nullptr || s->kind != StmtKind::Rule) continue;
        const auto* rule = static_cast<const RuleStmt*>(s.get());
        if (isControlFlow(*rule) && rule->calls[0]->name != "Mark" && !isBreak(*rule)) return true;
    }
    return false;
}

// The label a Mark or jump the text wrote names (its last parameter); empty when it names none.
std::string writtenLabel(const CallExpr& call) {
    if (call.args.empty() || !call.args.back() || call.args.back()->kind != ExprKind::Literal) return {};
    const auto& value = static_cast<const LiteralExpr&>(*call.args.back()).value;
    return value.is_string() ? std::string(value.as_string()) : std::string();
}

bool isWrittenJump(const std::string& name) { return name == "JumpTo" || name == "JumpIf" || name == "JumpIfNot"; }

// Whether the statements themselves (not their blocks) mark `label`: a jump to a label they do not
// mark goes on at the mark of statements around them, and leaves them.
bool marksLabel(const StmtList& stmts, const std::string& label) {
    return std::any_of(stmts.begin(), stmts.end(), [&](const StmtPtr& s) {
        if (s == nullptr || s->kind != StmtKind::Rule) return false;
        const auto& rule = static_cast<const RuleStmt&>(*s);
        return rule.calls.size() == 1 && rule.calls[0] && rule.calls[0]->name == "Mark" &&
               writtenLabel(*rule.calls[0]) == label;
    });
}

// Counts, per label, the jumps the text writes, wherever they stand.
void countWrittenJumps(const StmtList& stmts, std::map<std::string, int>& counts) {
    auto call = [&](const CallExpr* c) {
        if (c != nullptr && isWrittenJump(c->name)) ++counts[writtenLabel(*c)];
    };
    for (const auto& s : stmts) {
        if (s == nullptr) continue;
        switch (s->kind) {
            case StmtKind::Rule:
                for (const auto& c : static_cast<const RuleStmt*>(s.get())->calls) call(c.get());
                break;
            case StmtKind::Expr: {
                const auto& e = static_cast<const ExprStmt&>(*s);
                if (e.expr && e.expr->kind == ExprKind::Call) call(static_cast<const CallExpr*>(e.expr.get()));
                break;
            }
            case StmtKind::Pipeline:
                for (const auto& stage : static_cast<const PipelineStmt*>(s.get())->stages) call(stage.call.get());
                break;
            case StmtKind::If: {
                const auto* branch = static_cast<const IfStmt*>(s.get());
                countWrittenJumps(branch->thenBranch, counts);
                countWrittenJumps(branch->elseBranch, counts);
                break;
            }
            case StmtKind::Switch:
                for (const auto& c : static_cast<const SwitchStmt*>(s.get())->cases) countWrittenJumps(c.body, counts);
                break;
            case StmtKind::Block: countWrittenJumps(static_cast<const BlockStmt*>(s.get())->statements, counts); break;
            case StmtKind::Fallback:
            case StmtKind::Parallel:
                countWrittenJumps(s->kind == StmtKind::Fallback ? static_cast<const FallbackStmt*>(s.get())->blocks
                                                                : static_cast<const ParallelStmt*>(s.get())->blocks,
                                  counts);
                break;
            default: break;
        }
    }
}

// The calls a statement of the text makes itself (not those of its bodies): a Mark or a jump is
// one of them.
std::vector<CallExpr*> ownCalls(Stmt& s) {
    std::vector<CallExpr*> calls;
    switch (s.kind) {
        case StmtKind::Rule:
            for (auto& c : static_cast<RuleStmt&>(s).calls) calls.push_back(c.get());
            break;
        case StmtKind::Expr: {
            auto& e = static_cast<ExprStmt&>(s);
            if (e.expr && e.expr->kind == ExprKind::Call) calls.push_back(static_cast<CallExpr*>(e.expr.get()));
            break;
        }
        case StmtKind::Pipeline:
            for (auto& stage : static_cast<PipelineStmt&>(s).stages) calls.push_back(stage.call.get());
            break;
        default: break;
    }
    calls.erase(std::remove(calls.begin(), calls.end(), nullptr), calls.end());
    return calls;
}

// The statement lists a statement holds: its branches, cases and blocks.
std::vector<StmtList*> bodiesOf(Stmt& s) {
    std::vector<StmtList*> bodies;
    switch (s.kind) {
        case StmtKind::If:
            bodies.push_back(&static_cast<IfStmt&>(s).thenBranch);
            bodies.push_back(&static_cast<IfStmt&>(s).elseBranch);
            break;
        case StmtKind::Switch:
            for (auto& c : static_cast<SwitchStmt&>(s).cases) bodies.push_back(&c.body);
            break;
        case StmtKind::Block: bodies.push_back(&static_cast<BlockStmt&>(s).statements); break;
        case StmtKind::Fallback:
        case StmtKind::Parallel:
            for (auto& b : s.kind == StmtKind::Fallback ? static_cast<FallbackStmt&>(s).blocks
                                                        : static_cast<ParallelStmt&>(s).blocks)
                if (b && b->kind == StmtKind::Block) bodies.push_back(&static_cast<BlockStmt&>(*b).statements);
            break;
        default: break;
    }
    return bodies;
}

void countWrittenMarks(StmtList& stmts, std::map<std::string, int>& counts) {
    for (auto& s : stmts) {
        if (!s) continue;
        for (CallExpr* c : ownCalls(*s))
            if (c->name == "Mark") ++counts[writtenLabel(*c)];
        for (StmtList* body : bodiesOf(*s)) countWrittenMarks(*body, counts);
    }
}

void relabel(CallExpr& call, const std::string& label) {
    static_cast<LiteralExpr&>(*call.args.back()).value = boost::json::string(label);
}

// "A jump goes on at the mark of its own statements": where a label is marked in several bodies
// (a Case and the Default, a Then and an Else), a jump goes to the mark of the statements it
// stands in, or of the nearest statements around them that mark it. Each such mark is given a
// label of its own, and so are the jumps that go to it. A jump that no such mark is around would
// not say where it goes: refused.
void labelMarksByBody(StmtList& stmts, const std::set<std::string>& repeated,
                      std::map<std::string, std::string> around, const std::function<std::string(const std::string&)>& fresh) {
    std::set<std::string> here;
    for (auto& s : stmts) {
        if (!s) continue;
        for (CallExpr* c : ownCalls(*s)) {
            if (c->name != "Mark") continue;
            const std::string label = writtenLabel(*c);
            if (repeated.count(label) == 0) continue;
            // (Marked twice in one list, the later mark counts, as anywhere: both take one label.)
            if (here.insert(label).second) around[label] = fresh(label);
        }
    }
    for (auto& s : stmts) {
        if (!s) continue;
        for (CallExpr* c : ownCalls(*s)) {
            if (c->name != "Mark" && !isWrittenJump(c->name)) continue;
            const std::string label = writtenLabel(*c);
            if (repeated.count(label) == 0) continue;
            auto const to = around.find(label);
            if (to == around.end())
                throw SyntaxError(c->name + "(... \"" + label + "\"): the label is marked in several bodies and in none "
                                  "of the statements around this jump, so it would not say where it goes on. A jump goes "
                                  "to the mark of its own statements, or of the nearest ones around them.");
            relabel(*c, to->second);
        }
        for (StmtList* body : bodiesOf(*s)) labelMarksByBody(*body, repeated, around, fresh);
    }
}

// The same for a label marked once: a jump goes to that mark only where the mark stands in the
// statements around the jump; a mark in another body (the Else beside the jump's Then, a block
// the jump is not in) is no place it could go on.
void refuseJumpsIntoAnotherBody(StmtList& stmts, const std::set<std::string>& once, std::set<std::string> around) {
    for (auto& s : stmts)
        if (s)
            for (CallExpr* c : ownCalls(*s))
                if (c->name == "Mark" && once.count(writtenLabel(*c)) != 0) around.insert(writtenLabel(*c));
    for (auto& s : stmts) {
        if (!s) continue;
        for (CallExpr* c : ownCalls(*s)) {
            if (!isWrittenJump(c->name)) continue;
            const std::string label = writtenLabel(*c);
            if (once.count(label) != 0 && around.count(label) == 0)
                throw SyntaxError(c->name + "(... \"" + label + "\"): the label is marked only in another body, not in "
                                  "the statements around this jump, so it would not say where it goes on. A jump goes "
                                  "to the mark of its own statements, or of the nearest ones around them.");
        }
        for (StmtList* body : bodiesOf(*s)) refuseJumpsIntoAnotherBody(*body, once, around);
    }
}

// A rule statement that gives the chain a value of its own without naming it: a rule without
// input (the handler knows) or Use, on a line of its own.
bool endsFieldScope(const RuleStmt& rule, ParserResultHandler& handler) {
    if (!rule.inputFields.empty() || !rule.outputFields.empty() || rule.calls.size() != 1 || !rule.calls[0] ||
        isControlFlow(rule))
        return false;
    return rule.calls[0]->name == "Use" || handler.isRuleNoInput(rule.calls[0]->name);
}

// "A rule without input on a line of its own ends the other fields' scope": a statement that
// gives the chain a value of its own without naming it (`SetValue(5)', `Use(:x)') leaves the
// fields the logic was given behind, so a later statement of the same list, at any depth, that
// names one of them is refused. A variable the text named before stays readable.
class FieldScopeCheck {
public:
    explicit FieldScopeCheck(ParserResultHandler& handler) : handler_(handler) {}

    void list(const StmtList& stmts, const Stmt* ender) {
        for (const auto& s : stmts) {
            if (!s) continue;
            statement(*s, ender);
            if (endsScope(*s)) ender = s.get();
        }
    }

    bool endsScope(const Stmt& s) const {
        if (s.kind == StmtKind::Rule) return endsFieldScope(static_cast<const RuleStmt&>(s), handler_);
        if (s.kind != StmtKind::Expr) return false;
        // A call written as an expression (`Use(:x)'), or a lone `:x', which chooses x as Use does.
        const auto& e = static_cast<const ExprStmt&>(s);
        if (!e.outputFields.empty() || !e.expr) return false;
        if (e.expr->kind == ExprKind::FieldRef) return true;
        if (e.expr->kind != ExprKind::Call) return false;
        const std::string& name = static_cast<const CallExpr&>(*e.expr).name;
        return name == "Use" || (handler_.isRuleNoInput(name) && name != "Break" && name != "Mark" && name != "JumpTo");
    }

private:
    void read(const std::string& name, const SourceLocation& at, const Stmt* ender) const {
        if (ender == nullptr || name.empty() || variables_.count(name) != 0) return;
        const std::string rule = enderName(*ender);
        throw SyntaxError("named input out of scope: `:" + name + "' is named at " + at.toString() + ", after `" + rule +
                          "(...)' on a line of its own at " + ender->location.toString() +
                          ", which gives the chain a value of its own and ends the scope of the other fields. Name "
                          "its result (`" + rule + "(...) => :v') or put the statement that reads `:" + name +
                          "' first.");
    }
    static std::string enderName(const Stmt& ender) {
        if (ender.kind == StmtKind::Rule) return static_cast<const RuleStmt&>(ender).calls[0]->name;
        const Expr& e = *static_cast<const ExprStmt&>(ender).expr;
        return e.kind == ExprKind::Call ? static_cast<const CallExpr&>(e).name : std::string("Use");
    }
    void expr(const Expr* e, const Stmt* ender) const {
        if (e == nullptr) return;
        switch (e->kind) {
            case ExprKind::FieldRef: {
                const auto* ref = static_cast<const FieldRefExpr*>(e);
                if (ref->table.empty()) read(ref->field, ref->location, ender);
                return;
            }
            case ExprKind::Binary:
                expr(static_cast<const BinaryExpr*>(e)->left.get(), ender);
                expr(static_cast<const BinaryExpr*>(e)->right.get(), ender);
                return;
            case ExprKind::Unary: expr(static_cast<const UnaryExpr*>(e)->operand.get(), ender); return;
            case ExprKind::Call:
                for (const auto& a : static_cast<const CallExpr*>(e)->args) expr(a.get(), ender);
                return;
            case ExprKind::Array:
                for (const auto& a : static_cast<const ArrayExpr*>(e)->elements) expr(a.get(), ender);
                return;
            default: return;
        }
    }
    void refs(const FieldRefList& fields, const Stmt* ender) const {
        for (const auto& f : fields)
            if (f.table.empty()) read(f.field, f.location, ender);
    }
    void write(const FieldRefList& fields) {
        for (const auto& f : fields) variables_.insert(f.field);
    }
    void statement(const Stmt& s, const Stmt* ender) {
        switch (s.kind) {
            case StmtKind::Rule: {
                const auto& rule = static_cast<const RuleStmt&>(s);
                refs(rule.inputFields, ender);
                for (const auto& call : rule.calls) expr(call.get(), ender);
                write(rule.outputFields);
                return;
            }
            case StmtKind::Expr: {
                const auto& e = static_cast<const ExprStmt&>(s);
                expr(e.expr.get(), ender);
                write(e.outputFields);
                return;
            }
            case StmtKind::Pipeline: {
                const auto& p = static_cast<const PipelineStmt&>(s);
                refs(p.inputFields, ender);
                for (const auto& stage : p.stages) expr(stage.call.get(), ender);
                write(p.outputFields);
                return;
            }
            case StmtKind::If: {
                const auto& i = static_cast<const IfStmt&>(s);
                expr(i.condition.get(), ender);
                list(i.thenBranch, ender);
                list(i.elseBranch, ender);
                return;
            }
            case StmtKind::Switch: {
                const auto& w = static_cast<const SwitchStmt&>(s);
                expr(w.value.get(), ender);
                for (const auto& c : w.cases) {
                    expr(c.value.get(), ender);
                    list(c.body, ender);
                }
                return;
            }
            case StmtKind::Block: {
                const auto& b = static_cast<const BlockStmt&>(s);
                list(b.statements, ender);
                if (!b.outputVar.empty()) variables_.insert(b.outputVar);
                return;
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel: {
                const StmtList& blocks = s.kind == StmtKind::Fallback ? static_cast<const FallbackStmt&>(s).blocks
                                                                      : static_cast<const ParallelStmt&>(s).blocks;
                for (const auto& b : blocks) {
                    if (!b) continue;
                    if (b->kind == StmtKind::Block) list(static_cast<const BlockStmt&>(*b).statements, ender);
                    else statement(*b, ender);
                }
                const std::string& name = s.kind == StmtKind::Fallback ? static_cast<const FallbackStmt&>(s).outputVar
                                                                       : static_cast<const ParallelStmt&>(s).outputVar;
                if (!name.empty()) variables_.insert(name);
                return;
            }
            case StmtKind::ForEach:
                for (const auto& call : static_cast<const ForEachStmt&>(s).calls) expr(call.get(), ender);
                write(static_cast<const ForEachStmt&>(s).outputFields);
                return;
            default: return;
        }
    }

    ParserResultHandler& handler_;
    // The names the text gave a value to so far, in the order of the text.
    std::set<std::string> variables_;
};

}  // namespace

void Transformer::resetCountersForTesting() {
    tempVarCounter_.store(0);
    labelCounter_.store(0);
}

std::string Transformer::makeTempVar() { return "_tmp_" + std::to_string(tempVarCounter_.fetch_add(1) + 1); }

std::string Transformer::makeLabel(const std::string& prefix) {
    return prefix + "_" + std::to_string(labelCounter_.fetch_add(1) + 1);
}

StmtPtr Transformer::makeResultCommitStmt(const std::string& var, const SourceLocation& loc) {
    auto stmt = std::make_unique<RuleStmt>(loc);
    ExprList args;
    args.push_back(varRefExpr(var, loc));
    stmt->calls.push_back(makeCall("Use", std::move(args), loc));
    return stmt;
}

bool Transformer::mapsInPlace(const RuleStmt& rule) {
    if (rule.calls.empty() || isControlFlow(rule)) return false;
    for (const auto& call : rule.calls) {
        // The alternatives of a conditional chain write where its first rule writes.
        const bool first = call == rule.calls.front();
        if (!call || !(handler_.isRuleMappingInPlace(call->name) || (!first && handler_.isRuleNoInput(call->name))))
            return false;
        // A field named among the parameters is read as the rule's own input, not the chain's.
        for (const auto& arg : call->args)
            if (arg && arg->kind == ExprKind::FieldRef) return false;
    }
    return true;
}

void Transformer::appendWorkingOnTheValue(StmtList& out, StmtList&& lowered) {
    for (auto& s : lowered) {
        // A rule that maps in place works on the value the chain holds: it reads that value by
        // name, as the statements before it left it, rather than every field the chain carries.
        if (s && s->kind == StmtKind::Rule) {
            auto* rule = static_cast<RuleStmt*>(s.get());
            if (rule->inputFields.empty() && mapsInPlace(*rule)) {
                // Where paths meet at a mark with a variable of their own each, the rule maps in
                // place the one the row's path left.
                if (rule->outputFields.empty() && mapOnEachPath(out, s)) continue;
                const std::string current = valueBefore(scope_);
                if (!current.empty()) rule->inputFields.push_back(varRef(current, rule->location));
            } else if (foldsTheValue(*rule)) {
                // An aggregate reads the value one variable holds as that variable, and is typed
                // by it, not by every field the chain carries; its result is a value of its own,
                // so the variable keeps what it held.
                const std::string current = namedValueBefore(scope_);
                if (!current.empty()) {
                    rule->inputFields.push_back(varRef(current, rule->location));
                    rule->outputFields.push_back(varRef(makeTempVar(), rule->location));
                }
            }
        }
        out.push_back(std::move(s));
    }
    lowered.clear();
}

Transformer::ListValue Transformer::valueOf(StmtList& stmts, std::size_t end, bool throughMarks) {
    end = std::min(end, stmts.size());
    for (std::size_t at = end; at-- > 0;) {
        Stmt* last = stmts[at].get();
        if (last == nullptr) continue;
        switch (last->kind) {
            case StmtKind::Rule: {
                auto* rule = static_cast<RuleStmt*>(last);
                // (A JumpTo to the mark of statements around these leaves them for good.)
                if (isBreak(*rule) || (rule->calls.size() == 1 && rule->calls[0] && rule->calls[0]->name == "JumpTo" &&
                                       leaves(stmts, writtenLabel(*rule->calls[0]))))
                    return {ListValue::Unreached, {}, at};
                if (rule->calls.empty() || isCopyOfValuesPerArrow(*rule)) continue;
                if (isControlFlow(*rule)) {
                    const std::string& name = rule->calls[0]->name;
                    // Paths meet at a mark the text wrote: a jump to it passes by what comes before.
                    // Where every path brings the value the statements before it leave, nothing
                    // meets there.
                    if (name == "Mark" && !throughMarks) {
                        if (pathsAgreeAt(stmts, at)) continue;
                        return {ListValue::Joined, {}, at};
                    }
                    // A JumpIf the text wrote gives the value it tests.
                    if ((name == "JumpIf" || name == "JumpIfNot") && rule->inputFields.size() == 1)
                        return {ListValue::Named, rule->inputFields.front().field, at};
                    continue;
                }
                if (!rule->outputFields.empty()) return {ListValue::Named, rule->outputFields.front().field, at};
                // A rule that maps the value in place leaves it under the name it had.
                if (mapsInPlace(*rule)) {
                    if (rule->inputFields.size() == 1) return {ListValue::Named, rule->inputFields.front().field, at};
                    if (rule->inputFields.empty()) continue;
                }
                return {ListValue::Unnamed, {}, at};
            }
            case StmtKind::ForEach: {
                auto* forEach = static_cast<ForEachStmt*>(last);
                if (forEach->calls.empty()) continue;
                if (!forEach->outputFields.empty())
                    return {ListValue::Named, forEach->outputFields.front().field, at};
                return {ListValue::Unnamed, {}, at};
            }
            case StmtKind::Block: {
                // A block runs in line: its value is its statements' value.
                auto* block = static_cast<BlockStmt*>(last);
                ListValue inner = valueOf(block->statements);
                if (inner.kind == ListValue::Before) continue;
                // Where the paths of its jumps meet, each has left its value in the block's
                // name: a jump after the block carries that name, not the meeting of paths a
                // later mark cannot see.
                if (inner.kind == ListValue::Joined && !block->outputVar.empty()) {
                    const ListValue through = valueOf(block->statements, block->statements.size(), true);
                    if (through.kind == ListValue::Named && through.name == block->outputVar)
                        return {ListValue::Named, block->outputVar, at};
                }
                inner.at = at;
                return inner;
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel: {
                std::string name = groupName(*last);
                if (!name.empty()) return {ListValue::Named, std::move(name), at};
                // A group whose first block gives its value a name of its own can be given one; a
                // first block that gives no value leaves the group none to be known by.
                const ListValue::Kind first = firstBlockValue(*last).kind;
                return {first == ListValue::Unnamed || first == ListValue::Joined ? ListValue::Unnamed : ListValue::Nothing,
                        {}, at};
            }
            case StmtKind::Mark: {
                // The end of an If or Switch: the variable its paths leave their value in, or none.
                if (atRunMarks_.count(last) != 0) return {ListValue::AtRun, {}, at};
                auto found = markResults_.find(last);
                if (found == markResults_.end()) return {ListValue::Nothing, {}, at};
                return {ListValue::Named, found->second, at};
            }
            default: return {ListValue::Nothing, {}, at};
        }
    }
    return {ListValue::Before, {}, 0};
}

Transformer::ListValue Transformer::valueOf(StmtList& stmts) { return valueOf(stmts, stmts.size(), false); }

std::string Transformer::valueAt(StmtList& stmts, std::size_t end, const std::string& before) {
    const ListValue value = valueOf(stmts, end, false);
    switch (value.kind) {
        case ListValue::Named: return value.name;
        case ListValue::Unnamed: {
            // The statement that gives it is given a name of its own.
            std::string name = makeTempVar();
            deliverUpTo(stmts, end, before, name, stmts[value.at]->location);
            return name;
        }
        default: return before;
    }
}

bool Transformer::pathsAgreeAt(StmtList& stmts, std::size_t mark) {
    const auto* rule = static_cast<const RuleStmt*>(stmts[mark].get());
    const std::string label = writtenLabel(*rule->calls[0]);
    auto total = writtenJumps_.find(label);
    const int jumps = total == writtenJumps_.end() ? 0 : total->second;
    const ListValue through = valueOf(stmts, mark, false);
    auto same = [&](const ListValue& other) {
        if (other.kind != through.kind) return false;
        if (other.kind == ListValue::Named) return other.name == through.name;
        return other.kind == ListValue::Before || other.at == through.at;
    };
    // Every jump to the mark must stand before it in this very list; one in a block, a group or
    // after the mark brings a value the list does not show here.
    return jumpsBefore(stmts, mark, label, [&](std::size_t, const ListValue& carried) { return same(carried); }) == jumps;
}

bool Transformer::leaves(const StmtList& stmts, const std::string& label) const {
    if (marksLabel(stmts, label)) return false;
    // The list being lowered marks it further on.
    for (const ValueScope* scope = scope_; scope != nullptr; scope = scope->outer)
        if (scope->lowered == &stmts) return scope->marks.count(label) == 0;
    return true;
}

bool Transformer::nameable(StmtList& stmts, const ListValue& value, const std::string& before) {
    switch (value.kind) {
        case ListValue::Named:
        case ListValue::Unreached: return true;
        case ListValue::Before: return !before.empty();
        // The statement that gives it is given a name; a block hands its value on from inside.
        case ListValue::Unnamed: return stmts[value.at] != nullptr && stmts[value.at]->kind != StmtKind::Block;
        default: return false;
    }
}

bool Transformer::pathsNameableAt(StmtList& stmts, std::size_t mark, const std::string& before) {
    const auto* rule = static_cast<const RuleStmt*>(stmts[mark].get());
    const std::string label = writtenLabel(*rule->calls[0]);
    auto total = writtenJumps_.find(label);
    const int jumps = total == writtenJumps_.end() ? 0 : total->second;
    // Every jump to the mark stands before it in this very list (one in a block or a group brings a
    // value the list does not show), and so does the statement that gives the value it runs into.
    const int seen = jumpsBefore(stmts, mark, label,
                                 [&](std::size_t, const ListValue& carried) { return nameable(stmts, carried, before); });
    return seen == jumps && nameable(stmts, valueOf(stmts, mark, true), before);
}

int Transformer::jumpsBefore(StmtList& stmts, std::size_t mark, const std::string& label,
                             const std::function<bool(std::size_t, const ListValue&)>& accept) {
    int seen = 0;
    for (std::size_t at = 0; at < mark; ++at) {
        const Stmt* s = stmts[at].get();
        if (s == nullptr || s->kind != StmtKind::Rule) continue;
        const auto* jump = static_cast<const RuleStmt*>(s);
        if (!isControlFlow(*jump) || !isWrittenJump(jump->calls[0]->name) || writtenLabel(*jump->calls[0]) != label)
            continue;
        ++seen;
        // (One that has nothing to test fails its block: no path goes on from it.)
        if (testsNothing_.count(jump) != 0) continue;
        // A JumpIf with an input goes on with the value it tests; any other jump with the value the
        // statements before it leave.
        const bool tests = jump->calls[0]->name != "JumpTo" && jump->inputFields.size() == 1;
        const ListValue carried = tests ? ListValue{ListValue::Named, jump->inputFields.front().field, at}
                                        : valueOf(stmts, at, false);
        if (!accept(at, carried)) return -1;
    }
    return seen;
}

void Transformer::deliverInto(StmtList& stmts, const std::string& before, const std::string& var,
                              const SourceLocation& loc) {
    // A jump before it to a mark after it hands on the value it has there.
    deliverAtJumps(stmts, before, var, loc);
    // A block that gives the list's value hands it on from inside, where its statements run; they
    // start from the value the statements before the block leave.
    for (std::size_t at = stmts.size(); at-- > 0;) {
        Stmt* last = stmts[at].get();
        if (last == nullptr) continue;
        if (last->kind == StmtKind::Rule && isControlFlow(*static_cast<RuleStmt*>(last)) &&
            !isBreak(*static_cast<RuleStmt*>(last)))
            continue;
        if (last->kind == StmtKind::Block) {
            StmtList& inner = static_cast<BlockStmt*>(last)->statements;
            if (valueOf(inner).kind != ListValue::Before) return deliverInto(inner, valueAt(stmts, at, before), var, loc);
        }
        break;
    }
    deliverUpTo(stmts, stmts.size(), before, var, loc);
}

std::size_t Transformer::deliverUpTo(StmtList& stmts, std::size_t end, const std::string& before, const std::string& var,
                                     const SourceLocation& loc) {
    // Where the statements before `end` leave the value, as a path that runs through them does
    // (past the marks a jump would come to).
    const ListValue value = valueOf(stmts, end, true);
    auto insertAt = [&](std::size_t at, StmtPtr stmt) {
        stmts.insert(stmts.begin() + static_cast<std::ptrdiff_t>(at), std::move(stmt));
        return std::size_t{1};
    };
    switch (value.kind) {
        case ListValue::Nothing:
        case ListValue::Unreached:
        case ListValue::Joined:
        case ListValue::AtRun: return 0;
        case ListValue::Before:
            if (before.empty() || before == var) return 0;
            return insertAt(end, makeKeepStmt(before, var, loc));
        case ListValue::Named:
            if (value.name == var) return 0;
            // Right after the statement that gave it: a jump past it to a mark after it brings a
            // value of its own.
            return insertAt(std::min(value.at + 1, end), makeKeepStmt(value.name, var, loc));
        case ListValue::Unnamed: break;
    }
    // The statement that gives the value without a name is given `var`.
    for (std::size_t at = end; at-- > 0;) {
        Stmt* last = stmts[at].get();
        if (last == nullptr) continue;
        if (last->kind == StmtKind::Rule) {
            auto* rule = static_cast<RuleStmt*>(last);
            if (rule->calls.empty() || isControlFlow(*rule)) continue;
            if (rule->inputFields.empty() && mapsInPlace(*rule)) continue;
            if (const FieldRefExpr* used = usedFieldOf(rule)) rule->inputFields.push_back(*used);
            rule->outputFields.push_back(varRef(var, loc));
        } else if (last->kind == StmtKind::ForEach) {
            auto* forEach = static_cast<ForEachStmt*>(last);
            if (forEach->calls.empty()) continue;
            forEach->outputFields.push_back(varRef(var, loc));
        } else if (last->kind == StmtKind::Block) {
            continue;
        } else if (last->kind == StmtKind::Fallback || last->kind == StmtKind::Parallel) {
            nameGroup(*last, var);
        }
        return 0;
    }
    return 0;
}

void Transformer::deliverAtJumps(StmtList& stmts, const std::string& before, const std::string& var,
                                 const SourceLocation& loc) {
    // A jump the text wrote goes on elsewhere with the value the statements before it left (a
    // JumpIf with the value it tests): it lands in `var` before the jump, as the statements it
    // passes by would leave theirs.
    for (std::size_t i = 0; i < stmts.size(); ++i) {
        Stmt* s = stmts[i].get();
        if (s == nullptr || s->kind != StmtKind::Rule) continue;
        auto* rule = static_cast<RuleStmt*>(s);
        if (!isControlFlow(*rule) || rule->calls[0]->name == "Mark" || isBreak(*rule) || testsNothing_.count(rule) != 0)
            continue;
        // A jump out of the list brings nothing to its end.
        if (leaves(stmts, writtenLabel(*rule->calls[0]))) continue;
        const bool tests = rule->calls[0]->name != "JumpTo" && rule->inputFields.size() == 1;
        if (tests) {
            const std::string& tested = rule->inputFields.front().field;
            if (tested == var) continue;
            stmts.insert(stmts.begin() + static_cast<std::ptrdiff_t>(i), makeKeepStmt(tested, var, loc));
            ++i;
            continue;
        }
        i += deliverUpTo(stmts, i, before, var, loc);
    }
}

bool Transformer::jumpCarries(StmtList& stmts, ListValue::Kind kind) {
    for (std::size_t at = 0; at < stmts.size(); ++at) {
        const Stmt* s = stmts[at].get();
        if (s == nullptr || s->kind != StmtKind::Rule) continue;
        const auto* rule = static_cast<const RuleStmt*>(s);
        if (!isControlFlow(*rule) || rule->calls.empty() || !isWrittenJump(rule->calls[0]->name) ||
            testsNothing_.count(rule) != 0)
            continue;
        if (leaves(stmts, writtenLabel(*rule->calls[0]))) continue;
        const bool tests = rule->calls[0]->name != "JumpTo" && rule->inputFields.size() == 1;
        if (!tests && valueOf(stmts, at, true).kind == kind) return true;
    }
    return false;
}

Transformer::ListValue Transformer::firstBlockValue(Stmt& group) {
    StmtList& blocks = group.kind == StmtKind::Fallback ? static_cast<FallbackStmt&>(group).blocks
                                                        : static_cast<ParallelStmt&>(group).blocks;
    auto first = std::find_if(blocks.begin(), blocks.end(),
                              [](const StmtPtr& b) { return b && b->kind == StmtKind::Block; });
    if (first == blocks.end()) return {};
    return valueOf(static_cast<BlockStmt*>(first->get())->statements);
}

std::string Transformer::groupName(Stmt& group) {
    const std::string& declared = group.kind == StmtKind::Fallback ? static_cast<FallbackStmt&>(group).outputVar
                                                                   : static_cast<ParallelStmt&>(group).outputVar;
    if (!declared.empty()) return declared;
    // Otherwise the group's result is known by the name its first block's value has.
    const ListValue value = firstBlockValue(group);
    return value.kind == ListValue::Named ? value.name : std::string();
}

void Transformer::nameGroup(Stmt& group, const std::string& var) {
    StmtList& blocks = group.kind == StmtKind::Fallback ? static_cast<FallbackStmt&>(group).blocks
                                                        : static_cast<ParallelStmt&>(group).blocks;
    std::string& declared = group.kind == StmtKind::Fallback ? static_cast<FallbackStmt&>(group).outputVar
                                                             : static_cast<ParallelStmt&>(group).outputVar;
    declared = var;
    // A block runs as a chain of its own, which starts from no value.
    for (auto& b : blocks)
        if (b && b->kind == StmtKind::Block)
            deliverInto(static_cast<BlockStmt*>(b.get())->statements, std::string(), var, b->location);
}

// ---------------------------------------------------------------- expressions

bool Transformer::needsLowering(const Expr* expr) const {
    if (expr == nullptr) return false;
    switch (expr->kind) {
        case ExprKind::Literal:
        case ExprKind::FieldRef: return false;
        case ExprKind::Binary:
        case ExprKind::Unary: return true;
        case ExprKind::Call: {
            auto* call = static_cast<const CallExpr*>(expr);
            if (call->name == "Not") return true;
            for (const auto& a : call->args)
                if (a && (a->kind == ExprKind::Call || needsLowering(a.get()))) return true;
            return false;
        }
        case ExprKind::Array:
            for (const auto& e : static_cast<const ArrayExpr*>(expr)->elements)
                if (needsLowering(e.get())) return true;
            return false;
        case ExprKind::KeywordArg:
        case ExprKind::Duration: return false;
    }
    return false;
}

LoweredExpr Transformer::lowerExpression(ExprPtr& expr, const SourceLocation&) {
    if (expr) {
        switch (expr->kind) {
            case ExprKind::FieldRef: return LoweredExpr{static_cast<FieldRefExpr*>(expr.get())->field, {}};
            case ExprKind::Binary: return lowerBinaryExpr(static_cast<BinaryExpr*>(expr.get()));
            case ExprKind::Unary: return lowerUnaryExpr(static_cast<UnaryExpr*>(expr.get()));
            case ExprKind::Call: return lowerCallExpr(static_cast<CallExpr*>(expr.get()));
            default: break;
        }
    }
    throw SyntaxError(kCannotLower);
}

ExprPtr Transformer::lowerArgument(ExprPtr arg, const SourceLocation& refLoc, StmtList& pending) {
    if (!arg || arg->kind == ExprKind::FieldRef) return arg;
    if (arg->kind == ExprKind::Call || needsLowering(arg.get())) {
        LoweredExpr lowered = arg->kind == ExprKind::Call ? lowerCallExpr(static_cast<CallExpr*>(arg.get()))
                                                          : lowerExpression(arg, refLoc);
        append(pending, std::move(lowered.stmts));
        return varRefExpr(lowered.resultVar, refLoc);
    }
    return arg;
}

LoweredExpr Transformer::lowerCallExpr(CallExpr* call) {
    const SourceLocation loc = call->location;
    const bool isNot = call->name == "Not";
    StmtList pending;
    ExprList args;
    for (auto& a : call->args) {
        if (isNot && a) {
            // Not reads fields as inputs: field references stay in the call to become inputs, and
            // nested calls are replaced there by their temporaries.
            if (a->kind == ExprKind::FieldRef) continue;
            if (a->kind == ExprKind::Call) {
                LoweredExpr inner = lowerCallExpr(static_cast<CallExpr*>(a.get()));
                append(pending, std::move(inner.stmts));
                a = varRefExpr(inner.resultVar, loc);
                continue;
            }
        }
        args.push_back(lowerArgument(std::move(a), loc, pending));
    }

    std::string temp = makeTempVar();
    auto stmt = makeRule(loc, makeCall(call->name, std::move(args), loc, call->resultSize), temp);
    if (isNot) {
        for (const auto& a : call->args)
            if (a && a->kind == ExprKind::FieldRef)
                stmt->inputFields.push_back(copyRef(*static_cast<FieldRefExpr*>(a.get()), loc));
    }
    pending.push_back(std::move(stmt));
    return LoweredExpr{std::move(temp), std::move(pending)};
}

LoweredExpr Transformer::lowerBinaryExpr(BinaryExpr* expr) {
    if (!expr->left) throw SyntaxError("BinaryExpr has null left operand - parser bug");
    if (!expr->right) throw SyntaxError("BinaryExpr has null right operand - parser bug");
    const SourceLocation loc = expr->location;
    StmtList pending;
    ExprList args;
    args.push_back(lowerArgument(std::move(expr->left), loc, pending));
    args.push_back(lowerArgument(std::move(expr->right), loc, pending));
    std::string name = Optimizer().getFunctionForOp(expr->op);
    if (name.empty()) throw SyntaxError("Unknown binary operator");
    std::string temp = makeTempVar();
    pending.push_back(makeRule(loc, makeCall(std::move(name), std::move(args), loc), temp));
    return LoweredExpr{std::move(temp), std::move(pending)};
}

LoweredExpr Transformer::lowerUnaryExpr(UnaryExpr* expr) {
    const SourceLocation loc = expr->location;
    StmtList pending;
    ExprList args;
    FieldRefList inputs;
    std::string name;
    if (expr->op == TokenType::Minus) {
        name = "Multiply";
        args.push_back(std::make_unique<LiteralExpr>(boost::json::value(int64_t{-1}), loc));
        args.push_back(lowerArgument(std::move(expr->operand), loc, pending));
    } else if (expr->op == TokenType::Not) {
        name = "Not";
        ExprPtr& operand = expr->operand;
        if (operand && (operand->kind == ExprKind::Call || needsLowering(operand.get()))) {
            LoweredExpr inner = lowerExpression(operand, loc);
            append(pending, std::move(inner.stmts));
            operand = varRefExpr(inner.resultVar, loc);
        }
        if (operand && operand->kind == ExprKind::FieldRef)
            inputs.push_back(copyRef(*static_cast<FieldRefExpr*>(operand.get()), loc));
        else
            args.push_back(std::move(operand));
    } else {
        throw SyntaxError("Unknown unary operator");
    }
    std::string temp = makeTempVar();
    auto stmt = makeRule(loc, makeCall(std::move(name), std::move(args), loc), temp);
    stmt->inputFields = std::move(inputs);
    pending.push_back(std::move(stmt));
    return LoweredExpr{std::move(temp), std::move(pending)};
}

StmtList Transformer::transformExprStmt(ExprStmt* stmt) {
    if (!stmt->expr) throw SyntaxError("ExprStmt has null expression - parser bug");
    const SourceLocation loc = stmt->location;
    if (needsLowering(stmt->expr.get())) {
        LoweredExpr lowered = lowerExpression(stmt->expr, loc);
        if (lowered.stmts.empty() || lowered.stmts.back()->kind != StmtKind::Rule) throw SyntaxError(kCannotLower);
        // The last statement writes the statement's own outputs instead of its temporary, or,
        // without outputs, the result of the logic text.
        static_cast<RuleStmt*>(lowered.stmts.back().get())->outputFields = stmt->outputFields;
        return std::move(lowered.stmts);
    }

    auto rule = std::make_unique<RuleStmt>(loc);
    rule->outputFields = stmt->outputFields;
    Expr* e = stmt->expr.get();
    if (e->kind == ExprKind::FieldRef) {
        // ":a => :b" copies the field. Named, the copy reads that field alone, so the chain's
        // other fields stay in scope (as `:a => Use(:a) => :b' does).
        ExprList args;
        args.push_back(std::make_unique<FieldRefExpr>(copyRef(*static_cast<FieldRefExpr*>(e), loc)));
        rule->calls.push_back(makeCall("Use", std::move(args), loc));
        if (!rule->outputFields.empty()) rule->inputFields.push_back(copyRef(*static_cast<FieldRefExpr*>(e), loc));
    } else if (e->kind == ExprKind::Call) {
        auto* call = static_cast<CallExpr*>(e);
        rule->calls.push_back(makeCall(call->name, std::move(call->args), loc, call->resultSize));
    } else {
        // A constant, an array or a duration ("5 => :x") sets the value rather than being dropped.
        ExprList args;
        args.push_back(std::move(stmt->expr));
        rule->calls.push_back(makeCall("SetValue", std::move(args), loc));
    }
    StmtList out;
    out.push_back(std::move(rule));
    return out;
}

// ---------------------------------------------------------------- statements

void Transformer::transform(RuleChain& chain) {
    FieldScopeCheck(handler_).list(chain.statements, nullptr);
    std::map<std::string, int> marks;
    countWrittenMarks(chain.statements, marks);
    std::set<std::string> repeated;
    std::set<std::string> once;
    for (const auto& [label, count] : marks) (count > 1 ? repeated : once).insert(label);
    refuseJumpsIntoAnotherBody(chain.statements, once, {});
    if (!repeated.empty())
        labelMarksByBody(chain.statements, repeated, {}, [&](const std::string& label) {
            std::string own;
            do own = makeLabel(label + "#");
            while (marks.count(own) != 0);
            return own;
        });
    writtenJumps_.clear();
    countWrittenJumps(chain.statements, writtenJumps_);
    testsNothing_.clear();
    markResults_.clear();
    atRunMarks_.clear();
    const ValueScope text{nullptr, nullptr, handler_.startingValueName()};
    scope_ = &text;
    topScope_ = &text;
    StmtList lowered;
    try {
        lowered = transformBlock(chain.statements);
    } catch (...) {
        scope_ = nullptr;
        throw;
    }
    scope_ = nullptr;
    StmtList old = std::move(chain.statements);
    chain.statements = std::move(lowered);
}

StmtList Transformer::transformBlock(StmtList& stmts) {
    StmtList out;
    // An If or Switch with statements after it commits its result reading that result alone, so
    // that the fields those statements name stay in scope.
    auto keepScopeAfter = [&stmts](std::size_t i, StmtList lowered) {
        bool const more = std::any_of(stmts.begin() + static_cast<std::ptrdiff_t>(i) + 1, stmts.end(),
                                      [](const StmtPtr& next) { return next != nullptr; });
        if (more && !lowered.empty() && lowered.back() && lowered.back()->kind == StmtKind::Rule) {
            auto* commit = static_cast<RuleStmt*>(lowered.back().get());
            if (const FieldRefExpr* used = usedFieldOf(commit); used != nullptr && commit->outputFields.empty())
                commit->inputFields.push_back(*used);
        }
        return lowered;
    };
    // The statements of this list, as far as they are lowered, hold the value an If or Switch
    // further on keeps; before the first one, the value is the one the list is opened with.
    const ValueScope* const opener = scope_;
    ValueScope here{&out, opener, std::string()};
    for (const auto& s : stmts)
        if (s)
            for (CallExpr* c : ownCalls(*s))
                if (c->name == "Mark") here.marks.insert(writtenLabel(*c));
    scope_ = &here;
    struct Restore {
        const ValueScope*& scope;
        const ValueScope* to;
        ~Restore() { scope = to; }
    } restore{scope_, opener};
    // A block of a group runs as a chain of its own, which sees only what the group hands it.
    const ValueScope apart{nullptr, nullptr, std::string(), true};
    for (std::size_t i = 0; i < stmts.size(); ++i) {
        auto& s = stmts[i];
        if (!s) continue;
        switch (s->kind) {
            case StmtKind::Rule:
            case StmtKind::Expr: {
                if (s->kind == StmtKind::Rule) resultIntoItsInput(*static_cast<RuleStmt*>(s.get()));
                StmtList lowered = s->kind == StmtKind::Rule ? transformRuleStmt(static_cast<RuleStmt*>(s.get()))
                                                             : transformExprStmt(static_cast<ExprStmt*>(s.get()));
                for (const StmtPtr& made : lowered)
                    if (testsNothing(made.get())) testsNothing_.insert(made.get());
                // In a branch or a block, the fields' scope ends with the list (the check above
                // refused what reads them in it): the value is named, so that the statements after
                // the construct still find the fields, and the variables the list names stay.
                const bool more = std::any_of(stmts.begin() + static_cast<std::ptrdiff_t>(i) + 1, stmts.end(),
                                              [](const StmtPtr& next) { return next != nullptr; });
                if (more && opener != topScope_ && !lowered.empty() && lowered.back()->kind == StmtKind::Rule) {
                    auto* last = static_cast<RuleStmt*>(lowered.back().get());
                    if (endsFieldScope(*last, handler_)) {
                        if (const FieldRefExpr* used = usedFieldOf(last)) last->inputFields.push_back(*used);
                        last->outputFields.push_back(varRef(makeTempVar(), last->location));
                    }
                }
                appendWorkingOnTheValue(out, std::move(lowered));
                break;
            }
            case StmtKind::If: append(out, keepScopeAfter(i, transformIfStmt(static_cast<IfStmt*>(s.get())))); break;
            case StmtKind::Switch:
                append(out, keepScopeAfter(i, transformSwitchStmt(static_cast<SwitchStmt*>(s.get()))));
                break;
            case StmtKind::Pipeline:
                appendWorkingOnTheValue(out, transformPipelineStmt(static_cast<PipelineStmt*>(s.get())));
                break;
            case StmtKind::Block: {
                auto* block = static_cast<BlockStmt*>(s.get());
                block->statements = transformBlock(block->statements);
                // `(:v)' names the block's value: the value its statements leave, or the one it
                // started from, lands in v.
                if (!block->outputVar.empty()) {
                    // (A jump in it may pass by every statement that gives one.)
                    const ListValue::Kind kind = valueOf(block->statements).kind;
                    if (kind == ListValue::Unreached) {
                        // A block that ends the logic for the row never gives its name a value:
                        // the name is the block's all the same, and holds nothing where a later
                        // statement reads it. A copy of the block's own value, or of the value
                        // before the block where its statements give none, after the end, where
                        // it never runs, types it.
                        typeUnreachedName(*block);
                        out.push_back(std::move(s));
                        break;
                    }
                    const std::string before = kind == ListValue::Before || kind == ListValue::Joined
                                                   ? valueBefore(scope_)
                                                   : std::string();
                    // Where the value the row's path leaves is one no variable can be made to hold
                    // on every path (the values the logic started from, passed by a jump or kept
                    // by an If that did not run), the name takes it at the end as the row left it.
                    const ListValue value = valueOf(block->statements);
                    if (kind == ListValue::AtRun ||
                        (kind == ListValue::Joined && !pathsNameableAt(block->statements, value.at, before)) ||
                        (kind == ListValue::Before && before.empty() && !nothingBefore(scope_))) {
                        // Where the chain may hold the values a field's logic starts from, one per
                        // arrow, the statements after the block keep every one of them: the name
                        // takes the value only where the chain holds one.
                        const bool perArrow = handler_.startsFromSeveralValues() && mayHoldValuesPerArrow(scope_);
                        block->statements.push_back(makeValueCopy(block->outputVar, block->location, perArrow));
                        out.push_back(std::move(s));
                        break;
                    }
                    // A jump in it hands the value it has there to the block's name before it
                    // jumps; where the block's statements read that name, they read it as it
                    // was before the block: the value goes through a variable of its own, which
                    // the name takes after the block.
                    if (holdsJump(block->statements) && readsName(block->statements, block->outputVar)) {
                        const std::string held = makeTempVar();
                        deliverInto(block->statements, before, held, block->location);
                        const SourceLocation loc = block->location;
                        const std::string var = block->outputVar;
                        out.push_back(std::move(s));
                        out.push_back(makeKeepStmt(held, var, loc));
                        break;
                    }
                    deliverInto(block->statements, before, block->outputVar, block->location);
                }
                out.push_back(std::move(s));
                break;
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel: {
                StmtList& blocks = s->kind == StmtKind::Fallback ? static_cast<FallbackStmt*>(s.get())->blocks
                                                                 : static_cast<ParallelStmt*>(s.get())->blocks;
                scope_ = &apart;
                for (auto& b : blocks) {
                    if (b && b->kind == StmtKind::Block) {
                        auto* block = static_cast<BlockStmt*>(b.get());
                        block->statements = transformBlock(block->statements);
                    }
                }
                scope_ = &here;
                // The group's result goes on under the name the text declares for it: each block's
                // value, which the group may take, lands in it.
                const std::string& declared = s->kind == StmtKind::Fallback ? static_cast<FallbackStmt*>(s.get())->outputVar
                                                                            : static_cast<ParallelStmt*>(s.get())->outputVar;
                if (!declared.empty())
                    for (auto& b : blocks) {
                        if (!b || b->kind != StmtKind::Block) continue;
                        StmtList& statements = static_cast<BlockStmt*>(b.get())->statements;
                        // As for a block of its own: a jump hands its value on through a variable
                        // of its own where the block reads the name.
                        if (holdsJump(statements) && readsName(statements, declared)) {
                            const std::string held = makeTempVar();
                            deliverInto(statements, std::string(), held, b->location);
                            statements.push_back(makeKeepStmt(held, declared, b->location));
                            continue;
                        }
                        deliverInto(statements, std::string(), declared, b->location);
                    }
                out.push_back(std::move(s));
                break;
            }
            case StmtKind::Mark:
            case StmtKind::Jump:
            case StmtKind::JumpIf:
            case StmtKind::ForEach: out.push_back(std::move(s)); break;
        }
    }
    return out;
}

bool Transformer::testsNothing(const Stmt* stmt) {
    if (stmt == nullptr || stmt->kind != StmtKind::Rule) return false;
    const auto* rule = static_cast<const RuleStmt*>(stmt);
    if (!isControlFlow(*rule) || !rule->inputFields.empty()) return false;
    const std::string& name = rule->calls[0]->name;
    if (name != "JumpIf" && name != "JumpIfNot") return false;
    // No statement before it in the lists around it gives a value, up to the start of a block of a
    // group.
    for (const ValueScope* scope = scope_; scope != nullptr; scope = scope->outer) {
        if (scope->lowered != nullptr && !scope->lowered->empty() && valueOf(*scope->lowered).kind != ListValue::Before)
            return false;
        if (scope->outer == nullptr) return scope->startsFromNothing;
    }
    return false;
}

void Transformer::resultIntoItsInput(RuleStmt& rule) {
    // A rule that reads one field or variable and names no output leaves its result in it, as a
    // rule that maps its value in place does: after `:o => AsMonths()', :o holds the months.
    // (Use copies and Spawn spreads what it is given; IgnoreValue and SaveToVirtualField give
    // nothing: none of them has a result of its own.)
    if (!rule.outputFields.empty() || rule.inputFields.size() != 1 || rule.calls.size() != 1 || !rule.calls[0] ||
        isControlFlow(rule))
        return;
    const std::string& name = rule.calls[0]->name;
    if (name == "Use" || name == "Spawn" || name == "IgnoreValue" || name == "SaveToVirtualField") return;
    if (handler_.isRuleAggregating(name) && !handler_.isRuleNoInput(name))
        rule.outputFields.push_back(varRef(rule.inputFields.front().field, rule.location));
}

StmtList Transformer::transformRuleStmt(RuleStmt* stmt) {
    const SourceLocation loc = stmt->location;
    StmtList pending;
    auto rule = std::make_unique<RuleStmt>(loc);
    rule->inputFields = stmt->inputFields;
    rule->outputFields = stmt->outputFields;
    for (auto& call : stmt->calls) {
        if (!call) continue;
        ExprList args;
        for (auto& a : call->args) args.push_back(lowerArgument(std::move(a), loc, pending));
        rule->calls.push_back(makeCall(call->name, std::move(args), call->location, call->resultSize));
    }
    // `Use(:a) => :b' names its result: it reads the field it names alone, so the chain's other
    // fields stay in scope, as `:a => Use(:a) => :b' does.
    if (rule->inputFields.empty() && !rule->outputFields.empty())
        if (const FieldRefExpr* used = usedFieldOf(rule.get())) rule->inputFields.push_back(copyRef(*used, loc));
    pending.push_back(std::move(rule));
    return pending;
}

StmtList Transformer::transformPipelineStmt(PipelineStmt* stmt) {
    const SourceLocation loc = stmt->location;
    auto stageCall = [](PipelineStage& stage) {
        CallExpr* c = stage.call.get();
        return makeCall(c->name, std::move(c->args), c->location, c->resultSize);
    };

    const size_t n = stmt->stages.size();
    if (n <= 1) {
        RuleStmt rule(loc);
        rule.inputFields = stmt->inputFields;
        rule.outputFields = stmt->outputFields;
        if (n == 1 && stmt->stages.front().call) rule.calls.push_back(stageCall(stmt->stages.front()));
        resultIntoItsInput(rule);
        return transformRuleStmt(&rule);
    }

    FieldRefList current = stmt->inputFields;
    bool hasAggregating = false;
    for (auto& stage : stmt->stages) {
        if (stage.kind == PipelineStageKind::Sequential && stage.call && handler_.isRuleAggregating(stage.call->name)) {
            hasAggregating = true;
            break;
        }
    }

    StmtList out;
    size_t i = 0;
    while (i < n) {
        PipelineStage& stage = stmt->stages[i];
        if (!stage.call) {
            ++i;
            continue;
        }
        if (stage.kind == PipelineStageKind::Sequential) {
            const std::string& name = stage.call->name;
            if (i > 0 && handler_.isRuleNoInput(name))
                throw SyntaxError("`" + name +
                                  "' takes no input of its own, so it can only be the first step of a `=>' chain "
                                  "\u2014 here it would discard everything piped into it. Put it first, or give it "
                                  "its own logic line.");
            const bool aggregating = handler_.isRuleAggregating(name);
            RuleStmt rule(loc);
            rule.inputFields = current;
            rule.calls.push_back(stageCall(stage));
            if (hasAggregating ? aggregating : i == n - 1) rule.outputFields = stmt->outputFields;
            append(out, transformRuleStmt(&rule));
            if (aggregating) current = stmt->outputFields;
            ++i;
        } else {
            auto forEach = std::make_unique<ForEachStmt>(loc);
            while (i < n && stmt->stages[i].kind == PipelineStageKind::ForEach) {
                if (stmt->stages[i].call) forEach->calls.push_back(stageCall(stmt->stages[i]));
                ++i;
            }
            if (i == n) forEach->outputFields = stmt->outputFields;
            out.push_back(std::move(forEach));
        }
    }
    return out;
}

std::string Transformer::valueBefore(const ValueScope* scope) {
    if (scope == nullptr) return {};
    auto start = [&] { return scope->outer != nullptr ? valueBefore(scope->outer) : scope->start; };
    if (scope->lowered == nullptr || scope->lowered->empty()) return start();
    StmtList& lowered = *scope->lowered;
    const ListValue value = valueOf(lowered);
    switch (value.kind) {
        case ListValue::Named: return value.name;
        case ListValue::Before: return start();
        case ListValue::Unnamed:
        case ListValue::Joined: {
            // Where a path brings a value no variable can hold, only the row's path says where the
            // value is: no variable is made for it.
            if (value.kind == ListValue::Joined && !pathsNameableAt(lowered, value.at, start())) return {};
            // The statement wrote the chain's value without naming it, or the paths of jumps meet
            // with values of their own: it is named now, for what reads it later.
            std::string name = makeTempVar();
            deliverInto(lowered, value.kind == ListValue::Joined ? start() : std::string(), name,
                        lowered.back()->location);
            return name;
        }
        case ListValue::Nothing:
        case ListValue::Unreached:
        case ListValue::AtRun: break;
    }
    return {};
}

void Transformer::typeUnreachedName(BlockStmt& block) {
    // The block's own value, where a variable holds it before the end, types the name; else the
    // value before the block; where no one value stands there (one per arrow at the start of a
    // field's logic), a NULL of the kind the values the logic starts from share.
    StmtList& stmts = block.statements;
    const ListValue end = valueOf(stmts);
    const ListValue own = valueOf(stmts, end.at, true);
    std::string name = own.kind == ListValue::Named ? own.name : std::string();
    if (own.kind == ListValue::Unnamed) {
        // The statement that gives it is given a name of its own.
        name = makeTempVar();
        deliverUpTo(stmts, end.at, std::string(), name, block.location);
    }
    if (name.empty()) name = valueBefore(scope_);
    if (!name.empty()) {
        if (name != block.outputVar) stmts.push_back(makeKeepStmt(name, block.outputVar, block.location));
        return;
    }
    const std::string kind = handler_.startingValueType();
    if (kind.empty() || nothingBefore(scope_)) return;
    ExprList args;
    args.push_back(std::make_unique<LiteralExpr>(boost::json::value(nullptr), block.location));
    args.push_back(std::make_unique<LiteralExpr>(boost::json::value(kind), block.location));
    stmts.push_back(makeRule(block.location, makeCall("SetValue", std::move(args), block.location), block.outputVar));
}

bool Transformer::foldsTheValue(const RuleStmt& rule) {
    if (!rule.inputFields.empty() || !rule.outputFields.empty() || rule.calls.size() != 1 || !rule.calls[0] ||
        isControlFlow(rule))
        return false;
    const CallExpr& call = *rule.calls[0];
    if (call.resultSize != 1 || call.name == "Use" || call.name == "Spawn" || call.name == "IgnoreValue" ||
        call.name == "SaveToVirtualField")
        return false;
    if (!handler_.isRuleAggregating(call.name) || handler_.isRuleNoInput(call.name)) return false;
    // A field named among the parameters is read as the rule's own input, not the chain's.
    return std::none_of(call.args.begin(), call.args.end(),
                        [](const ExprPtr& arg) { return arg && arg->kind == ExprKind::FieldRef; });
}

bool Transformer::mapOnEachPath(StmtList& out, StmtPtr& stmt) {
    if (scope_ == nullptr || scope_->lowered != &out || out.empty()) return false;
    const ListValue value = valueOf(out);
    // Right after the mark: a jump between them would pass the rule by on every path.
    if (value.kind != ListValue::Joined || value.at + 1 != out.size()) return false;
    const std::string label = writtenLabel(*static_cast<const RuleStmt*>(out[value.at].get())->calls[0]);
    auto total = writtenJumps_.find(label);
    if (total == writtenJumps_.end()) return false;
    // The variable each path brings: every jump to the mark stands before it in this list.
    const std::string start = scope_->outer != nullptr ? namedValueBefore(scope_->outer) : scope_->start;
    // A value no variable holds yet is given one of its own (the rule that gives it names it),
    // once every path is known to bring one.
    auto nameable = [&](const ListValue& carried, std::size_t end) {
        if (carried.kind == ListValue::Named) return true;
        if (carried.kind == ListValue::Before) return !start.empty();
        if (carried.kind != ListValue::Unnamed || out[carried.at]->kind == StmtKind::Block) return false;
        const ListValue through = valueOf(out, end, true);
        return through.kind == ListValue::Unnamed && through.at == carried.at;
    };
    auto nameOf = [&](const ListValue& carried, std::size_t end) {
        if (carried.kind == ListValue::Unnamed) return valueAt(out, end, start);
        return carried.kind == ListValue::Named ? carried.name : start;
    };
    std::vector<std::pair<std::size_t, ListValue>> carried;
    const int seen = jumpsBefore(out, value.at, label, [&](std::size_t at, const ListValue& brought) {
        carried.emplace_back(at, brought);
        return nameable(brought, at);
    });
    if (seen != total->second || !nameable(valueOf(out, value.at, false), value.at)) return false;
    // A value of the lowering's own that a jump brings (an If's result where the jump leaves its
    // body last in it) is read once, and a rule between the jump and the mark may end it: that jump
    // hands its value on in the mark's own variable instead (Transformer::valueBefore), set before
    // it jumps. A variable the text named is mapped in place.
    for (const auto& [at, brought] : carried) {
        const std::string name = brought.kind == ListValue::Named    ? brought.name
                                 : brought.kind == ListValue::Before ? start
                                                                     : std::string();
        if (!name.empty() && !isTemporaryName(name)) continue;
        for (std::size_t k = at + 1; k < value.at; ++k) {
            const Stmt* s = out[k].get();
            if (s == nullptr || s->kind != StmtKind::Rule) continue;
            const auto* between = static_cast<const RuleStmt*>(s);
            if (!between->calls.empty() && between->calls[0] && !isControlFlow(*between)) return false;
        }
    }
    std::vector<std::pair<std::size_t, std::string>> jumps;
    for (const auto& [at, brought] : carried) jumps.emplace_back(at, nameOf(brought, at));
    const std::string runsInto = nameOf(valueOf(out, value.at, false), value.at);

    // The rule runs on each path apart, on the variable that path brings: the path that runs into
    // the mark and the jumps that bring the same variable go on after the mark; the jumps that
    // bring another go to a mark of their own; then the paths meet again.
    const SourceLocation loc = stmt->location;
    std::unique_ptr<RuleStmt> rule(static_cast<RuleStmt*>(stmt.release()));
    auto controlRule = [&](const char* name, const std::string& to) {
        ExprList args;
        args.push_back(std::make_unique<LiteralExpr>(boost::json::value(to), loc));
        auto jump = std::make_unique<RuleStmt>(loc);
        jump->calls.push_back(makeCall(name, std::move(args), loc));
        return jump;
    };
    auto onVariable = [&](const std::string& var) {
        auto each = cloneRule(*rule);
        each->inputFields.push_back(varRef(var, loc));
        return each;
    };
    const std::string meet = makeLabel(label);
    out.push_back(onVariable(runsInto));
    std::vector<std::string> others;
    for (const auto& jump : jumps)
        if (jump.second != runsInto && std::find(others.begin(), others.end(), jump.second) == others.end())
            others.push_back(jump.second);
    for (const std::string& var : others) {
        out.push_back(controlRule("JumpTo", meet));
        ++writtenJumps_[meet];
        const std::string own = makeLabel(label);
        for (const auto& [at, carried] : jumps) {
            if (carried != var) continue;
            auto& call = *static_cast<RuleStmt*>(out[at].get())->calls[0];
            static_cast<LiteralExpr&>(*call.args.back()).value = boost::json::value(own);
            --writtenJumps_[label];
            ++writtenJumps_[own];
        }
        out.push_back(controlRule("Mark", own));
        out.push_back(onVariable(var));
    }
    out.push_back(controlRule("Mark", meet));
    return true;
}

std::string Transformer::namedValueBefore(const ValueScope* scope) {
    if (scope == nullptr) return {};
    if (scope->lowered != nullptr && !scope->lowered->empty()) {
        const ListValue value = valueOf(*scope->lowered);
        if (value.kind == ListValue::Named) return value.name;
        if (value.kind != ListValue::Before) return {};
    }
    return scope->outer != nullptr ? namedValueBefore(scope->outer) : scope->start;
}

bool Transformer::mayHoldValuesPerArrow(const ValueScope* scope) {
    if (scope == nullptr) return false;
    if (scope->lowered != nullptr && !scope->lowered->empty()) {
        switch (valueOf(*scope->lowered).kind) {
            case ListValue::Before: break;
            // Where the row's path says, one of the paths may bring them.
            case ListValue::Joined:
            case ListValue::AtRun: return true;
            default: return false;
        }
    }
    return scope->outer != nullptr ? mayHoldValuesPerArrow(scope->outer) : !scope->startsFromNothing && scope->start.empty();
}

bool Transformer::nothingBefore(const ValueScope* scope) {
    if (scope == nullptr) return false;
    if (scope->lowered != nullptr && !scope->lowered->empty()) {
        const ListValue value = valueOf(*scope->lowered);
        if (value.kind != ListValue::Before) return value.kind == ListValue::Nothing;
    }
    return scope->outer != nullptr ? nothingBefore(scope->outer) : scope->startsFromNothing;
}

Transformer::BranchWiring Transformer::wireBranches(const std::vector<StmtList*>& paths, bool none,
                                                    const std::string& result, const SourceLocation& loc,
                                                    const std::string& lastSet) {
    bool valueBeforeKnown = false;
    std::string before;
    auto startValue = [&]() -> const std::string& {
        if (!valueBeforeKnown) before = valueBefore(scope_);
        valueBeforeKnown = true;
        return before;
    };
    // The variable each path that reaches the end leaves its value in; unnamed values need one.
    bool unnamed = false;
    std::set<std::string> names;
    for (StmtList* path : paths) {
        const ListValue value = valueOf(*path);
        if (value.kind == ListValue::Unnamed || value.kind == ListValue::Joined) unnamed = true;
        if (value.kind == ListValue::Named) names.insert(value.name);
        if (value.kind == ListValue::Before && !startValue().empty()) names.insert(startValue());
    }
    if (none && !startValue().empty()) names.insert(startValue());
    // In a group's block before any value: a path that gives none (an empty branch, no branch
    // run) leaves the construct without one, so no variable a path names is its value.
    bool nothing = false;
    if (startValue().empty() && nothingBefore(scope_)) {
        nothing = none;
        for (StmtList* path : paths) nothing = nothing || valueOf(*path).kind == ListValue::Before;
    }

    BranchWiring wiring;
    // A path keeps values no variable holds (the arrows' results at the start of a field's logic):
    // where the row's path left its value only that path says.
    // A jump the text wrote goes on with the value where it stands: where no variable holds it (the
    // values the list started from, the value a construct before the jump left where the row's path
    // says), no copy carries it to the mark.
    bool keepsUnnamed = false;
    for (StmtList* path : paths) {
        const ListValue value = valueOf(*path);
        keepsUnnamed = keepsUnnamed || value.kind == ListValue::AtRun || jumpCarries(*path, ListValue::AtRun) ||
                       (value.kind == ListValue::Joined && !pathsNameableAt(*path, value.at, startValue()));
    }
    if (startValue().empty() && !nothingBefore(scope_)) {
        keepsUnnamed = keepsUnnamed || none;
        for (StmtList* path : paths)
            keepsUnnamed =
                keepsUnnamed || valueOf(*path).kind == ListValue::Before || jumpCarries(*path, ListValue::Before);
    }
    if (keepsUnnamed) {
        wiring.atRun = true;
        return wiring;
    }
    // Every path leaves its value in the same variable, which the last statement the chain runs
    // through writes: that variable is the construct's value as it stands.
    if (!unnamed && (names.empty() || (!nothing && names.size() == 1 && *names.begin() == lastSet))) {
        if (!names.empty()) wiring.common = *names.begin();
        return wiring;
    }
    for (StmtList* path : paths) deliverInto(*path, startValue(), result, loc);
    if (none && !startValue().empty()) wiring.none.push_back(makeKeepStmt(startValue(), result, loc));
    wiring.committed = true;
    return wiring;
}

std::string Transformer::lowerOperand(ExprPtr& operand, const SourceLocation& loc, StmtList& out) {
    if (!operand) throw SyntaxError(kCannotLower);
    if (needsLowering(operand.get())) {
        LoweredExpr lowered = lowerExpression(operand, loc);
        append(out, std::move(lowered.stmts));
        return lowered.resultVar;
    }
    if (operand->kind == ExprKind::FieldRef) return static_cast<FieldRefExpr*>(operand.get())->field;

    std::string temp = makeTempVar();
    if (operand->kind == ExprKind::Call) {
        // The call reads its field arguments as inputs too, so the chain hands them over.
        std::unique_ptr<CallExpr> call(static_cast<CallExpr*>(operand.release()));
        auto rule = std::make_unique<RuleStmt>(loc);
        for (const auto& a : call->args)
            if (a && a->kind == ExprKind::FieldRef)
                rule->inputFields.push_back(copyRef(*static_cast<FieldRefExpr*>(a.get()), loc));
        rule->calls.push_back(std::move(call));
        rule->outputFields.push_back(varRef(temp, loc));
        out.push_back(std::move(rule));
    } else {
        ExprList args;
        args.push_back(std::move(operand));
        out.push_back(makeRule(loc, makeCall("SetValue", std::move(args), loc), temp));
    }
    return temp;
}

StmtList Transformer::transformIfStmt(IfStmt* stmt) {
    const SourceLocation loc = stmt->location;
    const std::string elseLabel = makeLabel("else");
    const std::string endLabel = makeLabel("endif");
    const bool hasElse = !stmt->elseBranch.empty();

    StmtList out;
    const std::string condition = lowerOperand(stmt->condition, loc, out);

    const std::string result = makeTempVar();
    StmtList thenBranch = transformBlock(stmt->thenBranch);
    StmtList elseBranch;
    if (hasElse) elseBranch = transformBlock(stmt->elseBranch);
    // The If's value is the value of the branch that ran; where none ran (no Else), the value
    // the chain had before it.
    std::optional<std::string> lastSet = lastSetter(elseBranch);
    if (!lastSet) lastSet = lastSetter(thenBranch);
    std::vector<StmtList*> paths{&thenBranch};
    if (hasElse) paths.push_back(&elseBranch);
    BranchWiring wiring = wireBranches(paths, !hasElse, result, loc, lastSet.value_or(condition));
    const bool elsePath = hasElse || !wiring.none.empty();

    auto endMark = makeMark(endLabel, loc);
    if (!wiring.common.empty()) markResults_[endMark.get()] = wiring.common;
    if (wiring.atRun) atRunMarks_.insert(endMark.get());
    out.push_back(makeJumpIf(condition, false, elsePath ? elseLabel : endLabel, loc));
    append(out, std::move(thenBranch));
    if (elsePath) {
        out.push_back(std::make_unique<JumpStmt>(endLabel, loc));
        out.push_back(makeMark(elseLabel, loc));
        append(out, hasElse ? std::move(elseBranch) : std::move(wiring.none));
    }
    out.push_back(std::move(endMark));
    if (wiring.committed) out.push_back(makeResultCommitStmt(result, loc));
    return out;
}

void Transformer::lowerSwitchComparison(SwitchCase& c, const std::string& subject, const std::string& label,
                                        const SourceLocation& loc, StmtList& out) {
    const std::string cmp = makeTempVar();
    if (c.value->kind == ExprKind::Literal) {
        const boost::json::value& v = static_cast<LiteralExpr*>(c.value.get())->value;
        if (isRegexLiteral(v)) {
            // Regex yields the matched text, or the empty string when nothing matches, so a case
            // is taken when that text is longer than "". (Comparing it with TRUE, a boolean,
            // would be refused by the comparison rules.) A null subject compares false.
            const std::string rx = makeTempVar();
            ExprList regexArgs;
            regexArgs.push_back(std::make_unique<LiteralExpr>(v, loc));
            auto regex = makeRule(loc, makeCall("Regex", std::move(regexArgs), loc), rx);
            regex->inputFields.push_back(varRef(subject, loc));
            out.push_back(std::move(regex));

            ExprList testArgs;
            testArgs.push_back(varRefExpr(rx, loc));
            testArgs.push_back(std::make_unique<LiteralExpr>(boost::json::value(""), loc));
            auto test = makeRule(loc, makeCall("GreaterThan", std::move(testArgs), loc), cmp);
            test->inputFields.push_back(varRef(rx, loc));
            out.push_back(std::move(test));
        } else {
            ExprList args;
            args.push_back(std::make_unique<LiteralExpr>(v, loc));
            auto equal = makeRule(loc, makeCall("Equal", std::move(args), loc), cmp);
            equal->inputFields.push_back(varRef(subject, loc));
            out.push_back(std::move(equal));
        }
    } else {
        LoweredExpr lowered = lowerExpression(c.value, loc);
        append(out, std::move(lowered.stmts));
        auto equal = makeRule(loc, makeCall("Equal", {}, loc), cmp);
        equal->inputFields.push_back(varRef(subject, loc));
        equal->inputFields.push_back(varRef(lowered.resultVar, loc));
        out.push_back(std::move(equal));
    }
    out.push_back(makeJumpIf(cmp, true, label, loc));
}

StmtList Transformer::transformSwitchStmt(SwitchStmt* stmt) {
    const SourceLocation loc = stmt->location;
    const std::string endLabel = makeLabel("endswitch");

    StmtList out;
    const std::string subject = lowerOperand(stmt->value, loc, out);

    std::vector<std::string> labels;
    std::string fallbackLabel;
    for (const auto& c : stmt->cases) {
        labels.push_back(makeLabel(c.value ? "case" : "default"));
        if (!c.value) fallbackLabel = labels.back();
    }

    for (size_t i = 0; i < stmt->cases.size(); ++i)
        if (stmt->cases[i].value) lowerSwitchComparison(stmt->cases[i], subject, labels[i], loc, out);

    const std::string result = makeTempVar();
    std::vector<StmtList> lowered;
    for (SwitchCase& c : stmt->cases) lowered.push_back(transformBlock(c.body));
    // The Switch's value is the value of the case that ran; where none ran (no Default), the
    // value the chain had before it.
    std::optional<std::string> lastSet;
    for (auto body = lowered.rbegin(); body != lowered.rend() && !lastSet; ++body) lastSet = lastSetter(*body);
    std::vector<StmtList*> paths;
    for (StmtList& body : lowered) paths.push_back(&body);
    BranchWiring wiring = wireBranches(paths, fallbackLabel.empty(), result, loc, lastSet.value_or(std::string()));

    auto endMark = makeMark(endLabel, loc);
    if (!wiring.common.empty()) markResults_[endMark.get()] = wiring.common;
    if (wiring.atRun) atRunMarks_.insert(endMark.get());
    StmtList bodies;
    for (size_t i = 0; i < stmt->cases.size(); ++i) {
        bodies.push_back(makeMark(labels[i], stmt->cases[i].location));
        append(bodies, std::move(lowered[i]));
        bodies.push_back(std::make_unique<JumpStmt>(endLabel, stmt->cases[i].location));
    }
    if (!wiring.none.empty()) {
        fallbackLabel = makeLabel("default");
        bodies.push_back(makeMark(fallbackLabel, loc));
        append(bodies, std::move(wiring.none));
        bodies.push_back(std::make_unique<JumpStmt>(endLabel, loc));
    }
    out.push_back(std::make_unique<JumpStmt>(fallbackLabel.empty() ? endLabel : fallbackLabel, loc));
    append(out, std::move(bodies));
    out.push_back(std::move(endMark));
    if (wiring.committed) out.push_back(makeResultCommitStmt(result, loc));
    return out;
}

}  // namespace etl_parser
