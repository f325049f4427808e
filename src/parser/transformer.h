#pragma once
// Lowering: rewrites a folded tree into the flat statement list that the code generator hands to
// a ParserResultHandler. Nested calls are computed first into temporaries ("_tmp_N"); pipelines
// become rule and for-each statements; If and Switch become rule statements with marks and jumps
// ("else_N", "endif_N", "case_N", "default_N", "endswitch_N"). Blocks and block groups stay, with
// their contents lowered. Every failure is a SyntaxError.
#include <atomic>
#include <string>

#include "parser/ast.h"
#include "parser/parser_result_handler.h"

namespace etl_parser {

// One lowered expression: the variable that holds its value, and the statements that compute it
// in execution order (the last one writes the variable when there are any).
struct LoweredExpr {
    std::string resultVar;
    StmtList stmts;
};

class Transformer {
public:
    // The handler answers whether a rule aggregates its inputs or takes none (pipelines).
    explicit Transformer(ParserResultHandler& handler) : handler_(handler) {}

    // Replaces the chain's statements by their lowered form.
    void transform(RuleChain& chain);
    // Lowers a statement list; statements are moved out of `stmts`.
    StmtList transformBlock(StmtList& stmts);
    StmtList transformRuleStmt(RuleStmt* stmt);
    StmtList transformPipelineStmt(PipelineStmt* stmt);
    StmtList transformIfStmt(IfStmt* stmt);
    StmtList transformSwitchStmt(SwitchStmt* stmt);
    StmtList transformExprStmt(ExprStmt* stmt);

    // Whether the expression must be computed by rule statements before it can be a parameter.
    bool needsLowering(const Expr* expr) const;
    // "_tmp_" and a number, unique in the process.
    std::string makeTempVar();
    // prefix, "_" and a number, unique in the process (one counter for every prefix).
    std::string makeLabel(const std::string& prefix);
    // Use(:var): makes the variable the result of the logic text.
    StmtPtr makeResultCommitStmt(const std::string& var, const SourceLocation& loc);
    // Makes the branch's last statement write `var` when it is a rule statement without outputs.
    bool wireBranchResult(StmtList& stmts, const std::string& var, const SourceLocation& loc);

    // `loc` is unused: each made statement takes the location of the node it comes from.
    LoweredExpr lowerExpression(ExprPtr& expr, const SourceLocation& loc);
    LoweredExpr lowerCallExpr(CallExpr* call);
    LoweredExpr lowerBinaryExpr(BinaryExpr* expr);
    LoweredExpr lowerUnaryExpr(UnaryExpr* expr);

    // Tests only: restarts the numbering of temporaries and labels at 1. The counters are shared by
    // every lowering in the process, so this must not run while another lowering does.
    static void resetCountersForTesting();

private:
    // One argument of a call being rebuilt: computed into a temporary when it needs to be (the
    // temporary's reference is made at `refLoc`), otherwise moved as it is.
    ExprPtr lowerArgument(ExprPtr arg, const SourceLocation& refLoc, StmtList& pending);
    // Puts an If condition or a switched value into a variable; appends the statements needed.
    std::string lowerOperand(ExprPtr& operand, const SourceLocation& loc, StmtList& out);
    void lowerSwitchComparison(SwitchCase& c, const std::string& subject, const std::string& label,
                               const SourceLocation& loc, StmtList& out);

    // The field value that the first top-level If or Switch of the text keeps where none of its
    // branches runs (empty: none): nothing before it can have changed or consumed that field.
    std::string keptValue(const Stmt* stmt) const { return stmt == keeper_ ? keptName_ : std::string(); }

    ParserResultHandler& handler_;
    const Stmt* keeper_ = nullptr;
    std::string keptName_;

    static std::atomic<int> tempVarCounter_;
    static std::atomic<int> labelCounter_;
};

}  // namespace etl_parser
