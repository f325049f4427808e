#pragma once
// Lowering: rewrites a folded tree into the flat statement list that the code generator hands to
// a ParserResultHandler. Nested calls are computed first into temporaries ("_tmp_N"); pipelines
// become rule and for-each statements; If and Switch become rule statements with marks and jumps
// ("else_N", "endif_N", "case_N", "default_N", "endswitch_N"). Blocks and block groups stay, with
// their contents lowered. Every failure is a SyntaxError.
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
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
    static std::string makeTempVar();
    // prefix, "_" and a number, unique in the process (one counter for every prefix).
    std::string makeLabel(const std::string& prefix);
    // Use(:var): makes the variable the result of the logic text.
    StmtPtr makeResultCommitStmt(const std::string& var, const SourceLocation& loc);

    // `loc` is unused: each made statement takes the location of the node it comes from.
    LoweredExpr lowerExpression(ExprPtr& expr, const SourceLocation& loc);
    LoweredExpr lowerCallExpr(CallExpr* call);
    LoweredExpr lowerBinaryExpr(BinaryExpr* expr);
    LoweredExpr lowerUnaryExpr(UnaryExpr* expr);

    // Tests only: restarts the numbering of temporaries and labels at 1. The counters are shared by
    // every lowering in the process, so this must not run while another lowering does.
    static void resetCountersForTesting();

    // Whether `name` is a temporary the lowering made rather than a variable the text names.
    static bool isTemporaryName(std::string_view name) { return name.rfind("_tmp_", 0) == 0; }
    // The second parameter of the `AssertNot([], ...) => :name' that ends a named block whose
    // statements may give no value where the chain may hold one value per arrow: the name takes
    // the value where there is one, and the chain after the block keeps every value.
    static constexpr std::string_view kValuesPerArrow = "values per arrow";

private:
    // One argument of a call being rebuilt: computed into a temporary when it needs to be (the
    // temporary's reference is made at `refLoc`), otherwise moved as it is.
    ExprPtr lowerArgument(ExprPtr arg, const SourceLocation& refLoc, StmtList& pending);
    // Puts an If condition or a switched value into a variable; appends the statements needed.
    std::string lowerOperand(ExprPtr& operand, const SourceLocation& loc, StmtList& out);
    void lowerSwitchComparison(SwitchCase& c, const std::string& subject, const std::string& label,
                               const SourceLocation& loc, StmtList& out);

    // The value of a lowered statement list is the last value a statement that ran gave: what its
    // last statement leaves. `Before`: the list gives none of its own (it is empty, or ends in an
    // empty block) and keeps the value it started from; `Unreached`: it ends in a Break; `Unnamed`:
    // its last statement gives a value no variable is named for yet; `Joined`: it ends in a mark
    // the text wrote, where the paths of its jumps meet with values of their own; `AtRun`: it ends
    // in an If or Switch a path of which keeps values no variable holds (one per arrow, at the
    // start of a field's logic), so only the row's path says where the value is; `Nothing`: no
    // value at all.
    struct ListValue {
        enum Kind { Nothing, Before, Named, Unnamed, Unreached, Joined, AtRun } kind = Nothing;
        std::string name;   // Named: the variable that holds it
        std::size_t at = 0;  // the statement that gives it
    };
    ListValue valueOf(StmtList& stmts);
    // The value of the statements before `end`; `throughMarks`: as a path that runs through them
    // has it, past the marks the text wrote.
    ListValue valueOf(StmtList& stmts, std::size_t end, bool throughMarks);
    // A rule statement that reads one field or variable and names no output is given that input as
    // its output, where its rule does not map the value in place already.
    void resultIntoItsInput(RuleStmt& rule);
    // Whether every call of the statement maps the values it is given in place (the handler knows).
    bool mapsInPlace(const RuleStmt& rule);
    // Appends lowered statements to `out`; a rule that maps in place and names no input is given
    // the value the chain holds at that point as its input.
    void appendWorkingOnTheValue(StmtList& out, StmtList&& lowered);
    // Makes the list's value land in `var` on the path that runs the list: its last statement
    // writes `var`, or a copy of the variable holding the value does. `before` names the value
    // the list started from (empty: none).
    void deliverInto(StmtList& stmts, const std::string& before, const std::string& var, const SourceLocation& loc);
    // The value the statements before `end` leave lands in `var` right after the statement that
    // gives it; the number of statements inserted.
    std::size_t deliverUpTo(StmtList& stmts, std::size_t end, const std::string& before, const std::string& var,
                            const SourceLocation& loc);
    // Before each jump the text wrote in the list, the value it goes on with lands in `var`.
    void deliverAtJumps(StmtList& stmts, const std::string& before, const std::string& var, const SourceLocation& loc);
    // The variable a fallback or parallel group leaves its result in: the name its text declares,
    // else the one its first block's value has; empty when neither names it.
    std::string groupName(Stmt& group);
    // The value of a group's first block, which runs as a chain of its own.
    ListValue firstBlockValue(Stmt& group);
    // Gives a group the result variable `var`: every block's value lands in it.
    void nameGroup(Stmt& group, const std::string& var);
    // The lowering of one If or Switch from its lowered paths: `paths` are the branches, and
    // `none` is true when no written branch may run (an If without Else, a Switch without
    // Default). Wires each path's value into `result` where the paths do not already leave it in
    // one variable; returns the statements that end the construct's path for the rows that run
    // no branch (empty when nothing needs doing) and sets `committed` when `result` is the
    // construct's value. Otherwise the construct's value is left in `common` (or is nothing).
    struct BranchWiring {
        bool committed = false;
        std::string common;
        StmtList none;
        // A path keeps values no variable holds: the construct's value is where the row's path
        // left it (the plan follows it, chain_values.h), and no variable is made to hold it.
        bool atRun = false;
    };
    // Whether a jump the text wrote in `stmts` (not one that tests a variable) goes on with a value
    // of that kind.
    bool jumpCarries(StmtList& stmts, ListValue::Kind kind);
    // `lastSet` is the variable the last statement of the lowered construct that sets the chain's
    // value leaves it in.
    BranchWiring wireBranches(const std::vector<StmtList*>& paths, bool none, const std::string& result,
                              const SourceLocation& loc, const std::string& lastSet);

    // Where a statement list is being lowered: what it has lowered so far, and, before its first
    // statement, the variable that holds the value the list starts from.
    struct ValueScope {
        StmtList* lowered = nullptr;
        const ValueScope* outer = nullptr;  // the list an If or Switch branch opens in
        std::string start;                  // at the top of the text, or empty: not known
        bool startsFromNothing = false;     // a block of a group: it starts from no value at all
        std::set<std::string> marks;        // the labels the list marks, as the text wrote it
    };
    // The variable holding the value the chain has at the current point, before the If or Switch
    // being lowered (empty: none known). It may give the statement before a name of its own.
    std::string valueBefore(const ValueScope* scope);
    // The variable that holds the chain's value at the current point, where one does; never
    // names a value (empty: the value is unnamed, several values, or the row's path says).
    std::string namedValueBefore(const ValueScope* scope);
    // Whether the chain may hold the values a field's logic over several arrows starts from, one per
    // arrow, at the current point (on some path).
    bool mayHoldValuesPerArrow(const ValueScope* scope);
    // Where the paths of jumps meet right at the end of `out` (the list being lowered) with a
    // variable of their own each, appends the rule that maps in place once per variable, each
    // copy on the paths that bring it, and returns true; otherwise leaves `stmt` alone.
    bool mapOnEachPath(StmtList& out, StmtPtr& stmt);
    // The variable that holds the value the statements of `stmts` before `end` leave (`before`
    // where they leave the one the list started from, or where no one variable holds it).
    std::string valueAt(StmtList& stmts, std::size_t end, const std::string& before);
    // Whether every path that reaches the mark the text wrote at `mark` of `stmts` brings the value
    // the statements before it leave there.
    bool pathsAgreeAt(StmtList& stmts, std::size_t mark);
    // Whether a jump in `stmts' to `label' leaves them: they do not mark it, for the part lowered
    // so far or, while they are being lowered, as the text wrote them.
    bool leaves(const StmtList& stmts, const std::string& label) const;
    // Whether a variable can be made to hold the value each path that reaches the mark at `mark` of
    // `stmts` brings (`before`: the variable holding the value the list started from, or empty).
    // Where one cannot (a path brings the values the logic started from, one per arrow, or a value
    // only the row's path says), the value at the mark is the row's path's, which the plan follows.
    bool pathsNameableAt(StmtList& stmts, std::size_t mark, const std::string& before);
    // Whether the value a path brings can be handed on in a variable (see pathsNameableAt).
    bool nameable(StmtList& stmts, const ListValue& value, const std::string& before);
    // Gives the name of a block that ends the logic for the row, where no one value stands before
    // the block, a type by a statement after the end, which never runs.
    void typeUnreachedName(BlockStmt& block);
    // Hands `accept` the place of each jump the text wrote to `label` before `mark` in `stmts`
    // and the value it goes on with; the number of those jumps, or -1 where `accept` refused one.
    int jumpsBefore(StmtList& stmts, std::size_t mark, const std::string& label,
                    const std::function<bool(std::size_t, const ListValue&)>& accept);
    // An aggregate over the chain's value: no input filter, no output, no field parameter.
    bool foldsTheValue(const RuleStmt& rule);
    // Whether the chain holds no value at all at the current point: no statement of a group's
    // block gave one yet.
    bool nothingBefore(const ValueScope* scope);
    // Whether the lowered statement is a JumpIf or JumpIfNot without an input filter where the list
    // being lowered holds no value so far (first in a block of a group): it has nothing to test.
    bool testsNothing(const Stmt* stmt);

    ParserResultHandler& handler_;
    const ValueScope* scope_ = nullptr;
    // The scope of the text's own statement list.
    const ValueScope* topScope_ = nullptr;
    // The end marks of Ifs and Switches whose paths all leave their value in one variable: that
    // variable, the construct's value.
    std::unordered_map<const Stmt*, std::string> markResults_;
    // The end marks of Ifs and Switches whose value only the row's path says (BranchWiring::atRun).
    std::set<const Stmt*> atRunMarks_;
    // The jumps the text writes, per label.
    std::map<std::string, int> writtenJumps_;
    // The JumpIfs and JumpIfNots without an input filter that stand where the chain holds no value
    // (first in a block of a group): they have nothing to test and fail their block, so no path
    // goes on from them to their mark.
    std::set<const Stmt*> testsNothing_;

    static std::atomic<int> tempVarCounter_;
    static std::atomic<int> labelCounter_;
};

}  // namespace etl_parser
