#include "parser/folding.h"

#include <cstdint>
#include <memory>

namespace etl_parser {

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

void Optimizer::optimizeStmt(StmtPtr& stmt) {
    if (!stmt) return;
    switch (stmt->kind) {
        case StmtKind::Rule: optimizeCalls(static_cast<RuleStmt*>(stmt.get())->calls); break;
        case StmtKind::Expr: optimizeExprRecursive(static_cast<ExprStmt*>(stmt.get())->expr); break;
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

void Optimizer::optimizeExprRecursive(ExprPtr& expr) {
    if (!expr) return;
    switch (expr->kind) {
        case ExprKind::Binary: {
            auto* b = static_cast<BinaryExpr*>(expr.get());
            optimizeExprRecursive(b->left);
            optimizeExprRecursive(b->right);
            std::string name = getFunctionForOp(b->op);
            if (name.empty() || !isCollapsibleOp(b->op)) return;
            ExprList operands;
            collectOperands(b, b->op, operands);
            expr = std::make_unique<CallExpr>(std::move(name), std::move(operands), b->location);
            return;
        }
        case ExprKind::Unary: {
            auto* u = static_cast<UnaryExpr*>(expr.get());
            optimizeExprRecursive(u->operand);
            ExprList args;
            std::string name;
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
            return;
        }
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
        case TokenType::Or:
        case TokenType::DoublePipe: return "Or";
        case TokenType::Concat: return "Concat";
        default: return {};
    }
}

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
