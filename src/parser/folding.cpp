/*
 * Rewrites the operators of a parsed tree into rule calls in place, and replaces calls over two
 * constants with the constants they compute. optimize walks every statement and folds each
 * expression it holds. optimizeExprRecursive folds children before their parent, so by the time a
 * parent is rewritten its operands are already calls or literals. The calls of a rule statement
 * stay calls; only their arguments are folded. Constant arithmetic reports division by zero and
 * overflow as a SyntaxError carrying the source location.
 */
#include "parser/folding.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "parser/syntax_error.h"

namespace etl_parser {

namespace {

// The constant of a literal operand, or null when the operand is missing or is not a literal.
const boost::json::value* literalOf(const ExprPtr& e) {
    return e && e->kind == ExprKind::Literal ? &static_cast<const LiteralExpr*>(e.get())->value : nullptr;
}

bool isNumber(const boost::json::value& v) { return v.is_int64() || v.is_double(); }
double asDouble(const boost::json::value& v) { return v.is_int64() ? static_cast<double>(v.get_int64()) : v.get_double(); }

// The message starts with the location's text, followed by the description.
[[noreturn]] void constantError(const std::string& what, const SourceLocation& at) {
    throw SyntaxError(at.toString() + ": " + what);
}

// The value of `rule` over two constants, computed as the rule computes it, or nothing when the
// operands are not of kinds the rule accepts (the rule then reports them when it is built).
std::optional<boost::json::value> constantOf(const std::string& rule, const boost::json::value& a,
                                             const boost::json::value& b, const SourceLocation& at) {
    // Concat folds only two strings; joining a string and a number stays a call.
    if (rule == "Concat") {
        if (!a.is_string() || !b.is_string()) return std::nullopt;
        std::string text(a.get_string());
        text += std::string(b.get_string());
        return boost::json::value(text);
    }
    if (!isNumber(a) || !isNumber(b)) return std::nullopt;
    // Division always yields a double, even for two integers: 6 / 3 gives 2.0 and 7 / 2 gives 3.5.
    // A zero divisor, integer or float, is an error at parse time.
    if (rule == "Divide") {
        if (asDouble(b) == 0.0) constantError("division by zero in a constant expression", at);
        return boost::json::value(asDouble(a) / asDouble(b));
    }
    // Comparison and logical rules over numbers are not folded here.
    if (rule != "Add" && rule != "Subtract" && rule != "Multiply") return std::nullopt;
    // Two integers stay an integer, and overflow is checked exactly. A single float operand makes
    // the result a double, so 1 + 2.5 is 3.5.
    if (a.is_int64() && b.is_int64()) {
        int64_t r = 0;
        const bool overflow = rule == "Add"        ? __builtin_add_overflow(a.get_int64(), b.get_int64(), &r)
                              : rule == "Subtract" ? __builtin_sub_overflow(a.get_int64(), b.get_int64(), &r)
                                                   : __builtin_mul_overflow(a.get_int64(), b.get_int64(), &r);
        if (overflow) constantError("constant expression beyond the 64-bit integer range", at);
        return boost::json::value(r);
    }
    const double x = asDouble(a), y = asDouble(b);
    const double r = rule == "Add" ? x + y : rule == "Subtract" ? x - y : x * y;
    // Catches results beyond the double range, such as 1e308 * 10.
    if (!std::isfinite(r)) constantError("constant expression beyond the range of a float", at);
    return boost::json::value(r);
}

// A call of two constant arguments becomes the constant it computes: as a call without a field
// argument it would read every input field of the chain instead.
void foldConstantCall(ExprPtr& expr) {
    // The cast holds because both callers have just built a CallExpr in this slot.
    auto* call = static_cast<CallExpr*>(expr.get());
    // Only two-argument calls fold, so a one-argument Not(TRUE) keeps its call.
    if (call->args.size() != 2) return;
    const boost::json::value* a = literalOf(call->args[0]);
    const boost::json::value* b = literalOf(call->args[1]);
    if (a == nullptr || b == nullptr) return;
    if (std::optional<boost::json::value> v = constantOf(call->name, *a, *b, call->location))
        expr = std::make_unique<LiteralExpr>(std::move(*v), call->location);
}

}  // namespace

void Optimizer::optimize(RuleChain& chain) { optimizeBlock(chain.statements); }

void Optimizer::optimizeBlock(StmtList& stmts) {
    for (auto& s : stmts) optimizeStmt(s);
}

void Optimizer::optimizeArgs(ExprList& args) {
    for (auto& a : args) optimizeExprRecursive(a);
}

void Optimizer::optimizeCalls(CallList& calls) {
    for (auto& c : calls)
        if (c) optimizeArgs(c->args);
}

// Each kind folds the expressions it owns; mark, jump and jump-if statements hold none. Fallback
// and parallel blocks are folded as statements and reach the Block case.
void Optimizer::optimizeStmt(StmtPtr& stmt) {
    if (!stmt) return;
    switch (stmt->kind) {
        case StmtKind::Rule: optimizeCalls(static_cast<RuleStmt*>(stmt.get())->calls); break;
        case StmtKind::Expr: optimizeExprStmtValue(static_cast<ExprStmt*>(stmt.get())->expr); break;
        case StmtKind::If: {
            auto* s = static_cast<IfStmt*>(stmt.get());
            optimizeExprRecursive(s->condition);
            optimizeBlock(s->thenBranch);
            optimizeBlock(s->elseBranch);
            break;
        }
        case StmtKind::Switch: {
            auto* s = static_cast<SwitchStmt*>(stmt.get());
            optimizeExprRecursive(s->value);
            for (auto& c : s->cases) {
                optimizeExprRecursive(c.value);
                optimizeBlock(c.body);
            }
            break;
        }
        case StmtKind::Pipeline:
            for (auto& stage : static_cast<PipelineStmt*>(stmt.get())->stages)
                if (stage.call) optimizeArgs(stage.call->args);
            break;
        case StmtKind::ForEach: optimizeCalls(static_cast<ForEachStmt*>(stmt.get())->calls); break;
        case StmtKind::Block: optimizeBlock(static_cast<BlockStmt*>(stmt.get())->statements); break;
        case StmtKind::Fallback:
        case StmtKind::Parallel: {
            StmtList& blocks = stmt->kind == StmtKind::Fallback ? static_cast<FallbackStmt*>(stmt.get())->blocks
                                                                : static_cast<ParallelStmt*>(stmt.get())->blocks;
            for (auto& b : blocks) optimizeStmt(b);
            break;
        }
        case StmtKind::Mark:
        case StmtKind::Jump:
        case StmtKind::JumpIf: break;
    }
}

void Optimizer::optimizeExpr(ExprPtr& expr) { optimizeExprRecursive(expr); }

void Optimizer::optimizeExprStmtValue(ExprPtr& expr) {
    // The kind is read before folding because folding replaces the node; afterwards a literal that
    // was written as one could not be told apart.
    const bool isOperator = expr && (expr->kind == ExprKind::Binary || expr->kind == ExprKind::Unary);
    optimizeExprRecursive(expr);
    if (!isOperator || expr->kind != ExprKind::Literal) return;
    // A literal statement writes nothing, while an operator's value is written: a constant is set.
    const SourceLocation at = expr->location;
    // Example: an expression statement 2 * 3 becomes SetValue(6), while a bare 6 stays a literal.
    ExprList args;
    args.push_back(std::move(expr));
    expr = std::make_unique<CallExpr>("SetValue", std::move(args), at);
}

void Optimizer::optimizeExprRecursive(ExprPtr& expr) {
    if (!expr) return;
    switch (expr->kind) {
        case ExprKind::Binary: {
            auto* b = static_cast<BinaryExpr*>(expr.get());
            optimizeExprRecursive(b->left);
            optimizeExprRecursive(b->right);
            // A token with no rule leaves the BinaryExpr in place, with its children still folded.
            std::string name = getFunctionForOp(b->op);
            if (name.empty() || !isCollapsibleOp(b->op)) return;
            ExprList operands;
            // The sides were folded above, so an operand that was an operator is already a call,
            // and collectOperands yields just the two sides. For example, (1 + 2) + 3 becomes
            // Add(1, 2), which folds to 3, and then Add(3, 3), which folds to 6.
            collectOperands(b, b->op, operands);
            expr = std::make_unique<CallExpr>(std::move(name), std::move(operands), b->location);
            foldConstantCall(expr);
            return;
        }
        case ExprKind::Unary: {
            auto* u = static_cast<UnaryExpr*>(expr.get());
            optimizeExprRecursive(u->operand);
            ExprList args;
            std::string name;
            // Unary minus becomes multiplication by -1, so -(4) becomes Multiply(-1, 4) and then
            // -4. Not becomes a one-argument call that never folds, and any other prefix token is
            // left as it is.
            if (u->op == TokenType::Not) {
                name = "Not";
            } else if (u->op == TokenType::Minus) {
                name = "Multiply";
                args.push_back(std::make_unique<LiteralExpr>(boost::json::value(int64_t{-1}), u->location));
            } else {
                return;
            }
            args.push_back(std::move(u->operand));
            expr = std::make_unique<CallExpr>(std::move(name), std::move(args), u->location);
            foldConstantCall(expr);
            return;
        }
        // A call keeps its name; only its arguments are folded.
        case ExprKind::Call: optimizeArgs(static_cast<CallExpr*>(expr.get())->args); return;
        case ExprKind::Array: optimizeArgs(static_cast<ArrayExpr*>(expr.get())->elements); return;
        case ExprKind::KeywordArg: optimizeExprRecursive(static_cast<KeywordArgExpr*>(expr.get())->value); return;
        case ExprKind::Literal:
        case ExprKind::FieldRef:
        case ExprKind::Duration: return;
    }
}

bool Optimizer::isCollapsibleOp(TokenType op) const { return !getFunctionForOp(op).empty(); }

std::string Optimizer::getFunctionForOp(TokenType op) const {
    switch (op) {
        case TokenType::Plus: return "Add";
        case TokenType::Minus: return "Subtract";
        case TokenType::Star: return "Multiply";
        case TokenType::Slash: return "Divide";
        case TokenType::Equal: return "Equal";
        case TokenType::NotEqual: return "NotEqual";
        case TokenType::Less: return "LessThan";
        case TokenType::Greater: return "GreaterThan";
        case TokenType::LessEqual: return "LessThanOrEqual";
        case TokenType::GreaterEqual: return "GreaterThanOrEqual";
        case TokenType::And: return "And";
        // Both spellings of or map to the same rule.
        case TokenType::Or:
        case TokenType::DoublePipe: return "Or";
        case TokenType::Concat: return "Concat";
        default: return {};
    }
}

// Moves each side out of the node and leaves it with null children, so the caller must replace or
// discard that node. A side is descended into only when it is a BinaryExpr of the same operator,
// so an unfolded :a + :b * :c yields :a and the multiplication as two operands.
void Optimizer::collectOperands(Expr* expr, TokenType op, ExprList& out) {
    if (expr == nullptr || expr->kind != ExprKind::Binary) return;
    auto* b = static_cast<BinaryExpr*>(expr);
    if (b->op != op) return;
    for (ExprPtr* side : {&b->left, &b->right}) {
        if (*side && (*side)->kind == ExprKind::Binary && static_cast<BinaryExpr*>(side->get())->op == op)
            collectOperands(side->get(), op, out);
        else
            out.push_back(std::move(*side));
    }
}

}  // namespace etl_parser
