#pragma once
// Syntax tree of one logic text in the current syntax. The parser builds it; the later passes
// read a node's kind and treat it as the class that the kind names. Every node has exactly one
// owner: children are unique_ptrs, field references and case/stage records are held by value.
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parser/token.h"

namespace etl_parser {

struct AstNode {
    AstNode() = default;
    explicit AstNode(SourceLocation loc) : location(loc) {}
    virtual ~AstNode() = default;

    SourceLocation location;
};

enum class ExprKind : int32_t {
    Literal = 0,
    FieldRef = 1,
    Binary = 2,
    Unary = 3,
    Call = 4,
    Array = 5,
    KeywordArg = 6,
    Duration = 7,
};

enum class StmtKind : int32_t {
    Rule = 0,
    Expr = 1,
    If = 2,
    Switch = 3,
    Mark = 4,
    Jump = 5,
    JumpIf = 6,
    Pipeline = 7,
    ForEach = 8,
    Block = 9,
    Fallback = 10,
    Parallel = 11,
};

struct Expr : AstNode {
    Expr(ExprKind k, SourceLocation loc) : AstNode(loc), kind(k) {}
    const ExprKind kind;
};

struct Stmt : AstNode {
    Stmt(StmtKind k, SourceLocation loc) : AstNode(loc), kind(k) {}
    const StmtKind kind;
};

using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using ExprList = std::vector<ExprPtr>;
using StmtList = std::vector<StmtPtr>;

// ---- expressions ----

struct LiteralExpr : Expr {
    explicit LiteralExpr(SourceLocation loc) : Expr(ExprKind::Literal, loc) {}
    LiteralExpr(boost::json::value v, SourceLocation loc) : Expr(ExprKind::Literal, loc), value(std::move(v)) {}
    // The constant exactly as it is handed to the rule core.
    boost::json::value value;
};

struct FieldRefExpr : Expr {
    FieldRefExpr(std::string table, std::string field, SourceLocation location)
        : Expr(ExprKind::FieldRef, location), table(std::move(table)), field(std::move(field)) {}
    FieldRefExpr(const FieldRefExpr& other) : Expr(ExprKind::FieldRef, other.location), table(other.table), field(other.field) {}
    FieldRefExpr& operator=(const FieldRefExpr& other) {
        location = other.location;
        table = other.table;
        field = other.field;
        return *this;
    }
    FieldRefExpr(FieldRefExpr&&) = default;
    FieldRefExpr& operator=(FieldRefExpr&& other) {
        location = other.location;
        table = std::move(other.table);
        field = std::move(other.field);
        return *this;
    }

    std::string table;  // without the '@'; empty when not written
    std::string field;  // without the ':'; empty when not written
};

using FieldRefList = std::vector<FieldRefExpr>;

struct BinaryExpr : Expr {
    explicit BinaryExpr(SourceLocation loc) : Expr(ExprKind::Binary, loc) {}
    TokenType op = TokenType::Plus;
    ExprPtr left;
    ExprPtr right;
};

struct UnaryExpr : Expr {
    explicit UnaryExpr(SourceLocation loc) : Expr(ExprKind::Unary, loc) {}
    TokenType op = TokenType::Not;  // "!" or "-"
    ExprPtr operand;
};

struct CallExpr : Expr {
    CallExpr(std::string name, ExprList args, SourceLocation location)
        : Expr(ExprKind::Call, location), name(std::move(name)), args(std::move(args)) {}
    std::string name;
    ExprList args;        // in written order, keyword arguments included
    int32_t resultSize = 1;  // 1 without a suffix, n for [n], -1 for [] (unlimited)
};

using CallList = std::vector<std::unique_ptr<CallExpr>>;

struct ArrayExpr : Expr {
    explicit ArrayExpr(SourceLocation loc) : Expr(ExprKind::Array, loc) {}
    ExprList elements;
};

struct KeywordArgExpr : Expr {
    explicit KeywordArgExpr(SourceLocation loc) : Expr(ExprKind::KeywordArg, loc) {}
    std::string name;
    ExprPtr value;
};

struct DurationExpr : Expr {
    explicit DurationExpr(SourceLocation loc) : Expr(ExprKind::Duration, loc) {}
    int64_t seconds = 0;
    std::string text;  // as written, e.g. 30d
};

// ---- statements ----

struct RuleStmt : Stmt {
    explicit RuleStmt(SourceLocation location) : Stmt(StmtKind::Rule, location) {}
    FieldRefList inputFields;
    CallList calls;  // more than one: a conditional chain joined by "||"
    FieldRefList outputFields;
};

struct ExprStmt : Stmt {
    explicit ExprStmt(SourceLocation loc) : Stmt(StmtKind::Expr, loc) {}
    ExprPtr expr;
    FieldRefList outputFields;
};

struct IfStmt : Stmt {
    explicit IfStmt(SourceLocation loc) : Stmt(StmtKind::If, loc) {}
    ExprPtr condition;
    StmtList thenBranch;
    StmtList elseBranch;
};

struct SwitchCase {
    ExprPtr value;  // null for Default
    StmtList body;
    SourceLocation location;
};

struct SwitchStmt : Stmt {
    explicit SwitchStmt(SourceLocation loc) : Stmt(StmtKind::Switch, loc) {}
    ExprPtr value;
    std::vector<SwitchCase> cases;
};

struct MarkStmt : Stmt {
    explicit MarkStmt(SourceLocation loc) : Stmt(StmtKind::Mark, loc) {}
    std::string label;
};

struct JumpStmt : Stmt {
    JumpStmt(std::string label, SourceLocation location) : Stmt(StmtKind::Jump, location), label(std::move(label)) {}
    std::string label;
};

struct JumpIfStmt : Stmt {
    explicit JumpIfStmt(SourceLocation loc) : Stmt(StmtKind::JumpIf, loc) {}
    std::string field;
    boost::json::value compareValue;
    std::string label;
};

enum class PipelineStageKind : int32_t { Sequential = 0, ForEach = 1 };

struct PipelineStage {
    PipelineStageKind kind = PipelineStageKind::Sequential;
    std::unique_ptr<CallExpr> call;
};

struct PipelineStmt : Stmt {
    explicit PipelineStmt(SourceLocation loc) : Stmt(StmtKind::Pipeline, loc) {}
    FieldRefList inputFields;
    std::vector<PipelineStage> stages;
    FieldRefList outputFields;
};

struct ForEachStmt : Stmt {
    explicit ForEachStmt(SourceLocation loc) : Stmt(StmtKind::ForEach, loc) {}
    CallList calls;
    FieldRefList outputFields;
};

struct BlockStmt : Stmt {
    explicit BlockStmt(SourceLocation loc) : Stmt(StmtKind::Block, loc) {}
    StmtList statements;
    std::string outputVar;  // without the ':'; empty when none was declared
};

struct FallbackStmt : Stmt {
    explicit FallbackStmt(SourceLocation loc) : Stmt(StmtKind::Fallback, loc) {}
    StmtList blocks;  // each a BlockStmt
    std::string outputVar;
};

struct ParallelStmt : Stmt {
    explicit ParallelStmt(SourceLocation loc) : Stmt(StmtKind::Parallel, loc) {}
    StmtList blocks;  // each a BlockStmt
    std::string outputVar;
};

struct RuleChain : AstNode {
    explicit RuleChain(SourceLocation loc) : AstNode(loc) {}
    StmtList statements;
};

}  // namespace etl_parser
