/*
 * Turns a tree that has already been folded and lowered into calls on the result handler, one
 * statement at a time in written order. generate hands each top-level statement to generateStmt,
 * which dispatches on the kind: rule, mark, jump and jump-if statements all end in
 * handler.handleRule, and for-each statements end in handleForEach. Fallback and parallel groups
 * bracket their blocks with begin, next and end calls. Call arguments become JSON parameters
 * through exprToJson, and field references become input and output mappers.
 */
#include "parser/code_generator.h"

#include <stdexcept>
#include <vector>

#include "parser/rule_params.h"
#include "parser/syntax_error.h"
#include "util/table_field.h"

namespace etl_parser {

void CodeGenerator::generate(const RuleChain& chain) {
    for (const auto& s : chain.statements) generateStmt(s.get());
}

// Null statements are skipped. Nested blocks come back here through generateBlockStmt, so one
// dispatcher serves every depth.
void CodeGenerator::generateStmt(const Stmt* stmt) {
    if (stmt == nullptr) return;
    switch (stmt->kind) {
        case StmtKind::Rule: generateRuleStmt(static_cast<const RuleStmt*>(stmt)); break;
        // These kinds have no handler call of their own, so they must already be gone from the
        // tree; meeting one stops generation with an exception.
        case StmtKind::Expr:
        case StmtKind::If:
        case StmtKind::Switch:
        case StmtKind::Pipeline:
            throw std::runtime_error("High-level statement not transformed before code generation");
        case StmtKind::Mark: generateMarkStmt(static_cast<const MarkStmt*>(stmt)); break;
        case StmtKind::Jump: generateJumpStmt(static_cast<const JumpStmt*>(stmt)); break;
        case StmtKind::JumpIf: generateJumpIfStmt(static_cast<const JumpIfStmt*>(stmt)); break;
        case StmtKind::ForEach: generateForEachStmt(static_cast<const ForEachStmt*>(stmt)); break;
        case StmtKind::Block: generateBlockStmt(static_cast<const BlockStmt*>(stmt)); break;
        case StmtKind::Fallback: generateFallbackStmt(static_cast<const FallbackStmt*>(stmt)); break;
        case StmtKind::Parallel: generateParallelStmt(static_cast<const ParallelStmt*>(stmt)); break;
    }
}

void CodeGenerator::generateRuleStmt(const RuleStmt* stmt) { emitRule(stmt, stmt->outputFields); }

// Builds three parallel lists with one entry per non-null call, so index i of names, parameters
// and result sizes describes the same call: a chain of two calls, the second with suffix [3],
// gives sizes 1 and 3. The outputs come in as an argument rather than from the statement so that
// generateBlockBody can redirect them. A statement without calls emits nothing.
void CodeGenerator::emitRule(const RuleStmt* stmt, const FieldRefList& outputFields) {
    if (stmt->calls.empty()) return;
    std::vector<std::string> ruleNames;
    std::vector<boost::json::array> params;
    std::vector<int> resultSizes;
    for (const auto& call : stmt->calls) {
        if (!call) continue;
        ruleNames.push_back(call->name);
        params.push_back(buildParams(call.get()));
        resultSizes.push_back(call->resultSize);
    }
    FieldInputMapper inputs;
    FieldOutputMapper outputs;
    addFieldsToInputMapper(stmt->inputFields, inputs);
    addFieldsToOutputMapper(outputFields, outputs);
    handler.handleRule(ruleNames, params, inputs, outputs, resultSizes);
}

// Every control statement has the same shape: a single rule with one parameter array and result
// size 1. Only JumpIf names a field, and it registers that field, with an empty table, as both
// input and output.
void CodeGenerator::emitControl(const char* rule, boost::json::array params, const std::string* field) {
    FieldInputMapper inputs;
    FieldOutputMapper outputs;
    if (field != nullptr) {
        Morvane::TableField ref("", *field);
        inputs.addElement(ref);
        outputs.addElement(ref);
    }
    handler.handleRule({rule}, {std::move(params)}, inputs, outputs, {1});
}

void CodeGenerator::generateMarkStmt(const MarkStmt* stmt) {
    emitControl("Mark", boost::json::array{boost::json::value(stmt->label)}, nullptr);
}

void CodeGenerator::generateJumpStmt(const JumpStmt* stmt) {
    emitControl("JumpTo", boost::json::array{boost::json::value(stmt->label)}, nullptr);
}

// The compare value goes before the label in the parameter array.
void CodeGenerator::generateJumpIfStmt(const JumpIfStmt* stmt) {
    boost::json::array params;
    params.push_back(stmt->compareValue);
    params.push_back(boost::json::value(stmt->label));
    emitControl("JumpIf", std::move(params), &stmt->field);
}

// Unlike a rule statement, a for-each passes no input mapper, only its outputs; its calls are
// gathered as in emitRule.
void CodeGenerator::generateForEachStmt(const ForEachStmt* stmt) {
    if (stmt->calls.empty()) return;
    std::vector<std::string> ruleNames;
    std::vector<boost::json::array> params;
    std::vector<int> resultSizes;
    for (const auto& call : stmt->calls) {
        if (!call) continue;
        ruleNames.push_back(call->name);
        params.push_back(buildParams(call.get()));
        resultSizes.push_back(call->resultSize);
    }
    FieldOutputMapper outputs;
    addFieldsToOutputMapper(stmt->outputFields, outputs);
    handler.handleForEach(ruleNames, params, outputs, resultSizes);
}

void CodeGenerator::generateBlockStmt(const BlockStmt* stmt) {
    for (const auto& s : stmt->statements) generateStmt(s.get());
}

// Skips null entries and anything that is not a block, and calls handleBlockNext only between two
// emitted blocks, so three blocks give body, next, body, next, body. Every block body receives the
// group's output variable.
void CodeGenerator::generateGroup(const StmtList& blocks, const std::string& outputVar) {
    bool first = true;
    for (const auto& b : blocks) {
        if (!b || b->kind != StmtKind::Block) continue;
        if (!first) handler.handleBlockNext();
        first = false;
        generateBlockBody(static_cast<const BlockStmt*>(b.get())->statements, outputVar);
    }
}

void CodeGenerator::generateFallbackStmt(const FallbackStmt* stmt) {
    handler.handleFallbackBegin(stmt->outputVar);
    generateGroup(stmt->blocks, stmt->outputVar);
    handler.handleFallbackEnd();
}

void CodeGenerator::generateParallelStmt(const ParallelStmt* stmt) {
    handler.handleParallelBegin(stmt->outputVar);
    generateGroup(stmt->blocks, stmt->outputVar);
    handler.handleParallelEnd();
}

void CodeGenerator::generateBlockBody(const StmtList& statements, const std::string& outputVar) {
    for (size_t i = 0; i < statements.size(); ++i) {
        const Stmt* s = statements[i].get();
        const bool last = i + 1 == statements.size();
        // Only the last statement of a block can be redirected, and only when the group declared
        // an output and that statement is a rule; everything else goes through the ordinary
        // dispatcher.
        if (last && s != nullptr && !outputVar.empty() && s->kind == StmtKind::Rule) {
            auto* rule = static_cast<const RuleStmt*>(s);
            // Example: with output out, a last rule that reads :price and names no output is
            // emitted as writing :out. A rule that reads :out itself, or reads two fields, is
            // emitted unchanged.
            if (rule->outputFields.empty() && rule->inputFields.size() == 1 &&
                rule->inputFields.front().field != outputVar) {
                // A bare mapping rule on one input ends the block: it writes the group's output.
                // (On the output itself it maps in place: a value it finds nothing for stays.)
                emitRule(rule, FieldRefList{FieldRefExpr("", outputVar, rule->location)});
            } else {
                generateRuleStmt(rule);
            }
            continue;
        }
        generateStmt(s);
    }
}

// Null gives JSON null. An array converts element by element, a keyword argument wraps its
// converted value, and a duration becomes its seconds as an integer.
boost::json::value CodeGenerator::exprToJson(const Expr* expr) {
    if (expr == nullptr) return nullptr;
    switch (expr->kind) {
        case ExprKind::Literal: return static_cast<const LiteralExpr*>(expr)->value;
        case ExprKind::FieldRef: {
            auto* ref = static_cast<const FieldRefExpr*>(expr);
            return rule_params::tableFieldParameter(ref->table, ref->field);
        }
        case ExprKind::Array: {
            boost::json::array out;
            for (const auto& e : static_cast<const ArrayExpr*>(expr)->elements) out.push_back(exprToJson(e.get()));
            return out;
        }
        case ExprKind::KeywordArg: {
            auto* k = static_cast<const KeywordArgExpr*>(expr);
            return rule_params::keywordParameter(k->name, exprToJson(k->value.get()));
        }
        case ExprKind::Duration: return boost::json::value(static_cast<const DurationExpr*>(expr)->seconds);
        case ExprKind::Binary:
        case ExprKind::Unary:
        case ExprKind::Call: throw SyntaxError("Cannot convert expression to JSON - should be lowered first");
    }
    return nullptr;
}

// Produces one JSON value per argument, in written order, with keyword arguments included.
boost::json::array CodeGenerator::buildParams(const CallExpr* call) {
    boost::json::array out;
    for (const auto& a : call->args) out.push_back(exprToJson(a.get()));
    return out;
}

void CodeGenerator::addFieldsToInputMapper(const FieldRefList& fields, FieldInputMapper& mapper) {
    for (const auto& f : fields) mapper.addElement(Morvane::TableField(f.table, f.field));
}

void CodeGenerator::addFieldsToOutputMapper(const FieldRefList& fields, FieldOutputMapper& mapper) {
    for (const auto& f : fields) mapper.addElement(Morvane::TableField(f.table, f.field));
}

}  // namespace etl_parser
