#pragma once
// Lowering: rewrites a folded tree into the flat statement list that the code generator hands to
// a ParserResultHandler. Nested calls are computed first into temporaries ("_tmp_N"); pipelines
// become rule and for-each statements; If and Switch become rule statements with marks and jumps
// ("else_N", "endif_N", "case_N", "default_N", "endswitch_N"). Blocks and block groups stay, with
// their contents lowered. Every failure is a SyntaxError.
#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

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
    // Makes the branch's result land in `var`: a last rule statement without outputs writes it; a
    // last block, fallback group or parallel group has its result copied into it. False when the
    // branch gives no result to wire.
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

    // The result of a block's statements, written into `var`; also a last statement that names
    // its own output gives the block's result.
    bool wireBlockResult(StmtList& stmts, const std::string& var, const SourceLocation& loc);
    // Makes a fallback or parallel group write its result into `var` (its blocks' last statements
    // write that instead of the name they gave their result) and returns it. Empty: not possible.
    std::string groupResultName(Stmt& group, const std::string& var);

    // Where a statement list is being lowered: what it has lowered so far, and, before its first
    // statement, the variable that holds the value the list starts from.
    struct ValueScope {
        StmtList* lowered = nullptr;
        const ValueScope* outer = nullptr;  // the list an If or Switch branch opens in
        std::string start;                  // at the top of the text, or empty: not known
    };
    // The variable holding the value the chain has at the current point, before the If or Switch
    // being lowered (empty: not known). It may give the statement before a name of its own.
    std::string valueBefore(const ValueScope* scope);
    // The variable the last statement of `stmts` leaves its result in; a last statement that
    // gives its result no name is given a temporary when `mayName` is set. Empty: none.
    std::string resultNameOf(StmtList& stmts, bool mayName);
    // The one variable every branch of an If or Switch leaves its result in, when each names it.
    void noteCommonResult(const Stmt* endMark, const std::vector<StmtList*>& branches);

    ParserResultHandler& handler_;
    const ValueScope* scope_ = nullptr;
    // The end marks of Ifs and Switches whose branches all write one named variable: that variable.
    std::unordered_map<const Stmt*, std::string> markResults_;

    static std::atomic<int> tempVarCounter_;
    static std::atomic<int> labelCounter_;
};

}  // namespace etl_parser
