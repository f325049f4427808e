#pragma once
// Operator folding: rewrites every infix and prefix operator of a parsed tree into the rule call
// that implements it (:a + :b becomes Add(:a, :b)), so that later passes only see rule calls.
// An arithmetic or ++ operator over two constants becomes the constant it computes (2 * 3 is 6).
#include <string>
#include <vector>

#include "parser/ast.h"

namespace etl_parser {

class Optimizer {
public:
    // Folds every statement of the chain in place. The tree must come from a parse without
    // errors: every operator node has its operands.
    void optimize(RuleChain& chain);
    void optimizeBlock(StmtList& stmts);
    void optimizeStmt(StmtPtr& stmt);
    void optimizeExpr(ExprPtr& expr);
    // Folds one expression in place; the pointer may be replaced by a new node.
    void optimizeExprRecursive(ExprPtr& expr);

    bool isCollapsibleOp(TokenType op) const;
    // The rule that implements a binary operator, or "" for a token that is none.
    std::string getFunctionForOp(TokenType op) const;
    // Moves the operands of the run of `op` rooted at `expr` to the end of `out`, left to right.
    void collectOperands(Expr* expr, TokenType op, ExprList& out);

private:
    // Folds the expression of an expression statement; an operator that folds to a constant
    // becomes a SetValue of it.
    void optimizeExprStmtValue(ExprPtr& expr);
    void optimizeCalls(CallList& calls);
    void optimizeArgs(ExprList& args);
};

}  // namespace etl_parser
