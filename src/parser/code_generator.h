#pragma once
// The last step of the current syntax: walks a lowered tree and drives a ParserResultHandler, one
// handleRule per rule or control statement, one handleForEach per for-each statement and a
// bracketed run of calls per fallback or parallel group.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "parser/ast.h"
#include "parser/parser_result_handler.h"

namespace etl_parser {

class CodeGenerator {
public:
    explicit CodeGenerator(ParserResultHandler& handler) : handler(handler) {}

    void generate(const RuleChain& chain);
    // Statements that lowering replaces (expression, If, Switch, pipeline) throw
    // std::runtime_error; whatever the handler throws passes through.
    void generateStmt(const Stmt* stmt);
    void generateRuleStmt(const RuleStmt* stmt);
    void generateMarkStmt(const MarkStmt* stmt);
    void generateJumpStmt(const JumpStmt* stmt);
    void generateJumpIfStmt(const JumpIfStmt* stmt);
    void generateForEachStmt(const ForEachStmt* stmt);
    void generateBlockStmt(const BlockStmt* stmt);
    void generateFallbackStmt(const FallbackStmt* stmt);
    void generateParallelStmt(const ParallelStmt* stmt);
    // One block of a group. When the group declares an output, a last rule statement that reads
    // one input and names no output writes the group's output.
    void generateBlockBody(const StmtList& statements, const std::string& outputVar);

    // One rule parameter. Operators and calls throw SyntaxError: lowering should have removed them.
    boost::json::value exprToJson(const Expr* expr);
    boost::json::array buildParams(const CallExpr* call);
    void addFieldsToInputMapper(const FieldRefList& fields, FieldInputMapper& mapper);
    void addFieldsToOutputMapper(const FieldRefList& fields, FieldOutputMapper& mapper);

private:
    void emitRule(const RuleStmt* stmt, const FieldRefList& outputFields);
    void emitControl(const char* rule, boost::json::array params, const std::string* field);
    void generateGroup(const StmtList& blocks, const std::string& outputVar);

    ParserResultHandler& handler;
};

}  // namespace etl_parser
