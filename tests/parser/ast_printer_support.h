#pragma once
// Text forms of tokens and syntax trees, for golden tests of the rule-text parser and the passes
// after it.
//
// Expressions: literals as JSON, references as written (@t:f, :f, @t), (op left right),
// (op operand), Name(args)[size], [elements], key=value, Duration(30d=2592000), <null>.
// Statements: Rule{:in => A() || B() => :out}, Expr{expr => :out}, If(cond){...}Else{...},
// Switch(v){Case x: ...; Default: ...}, Pipeline{:in => A() => B() | C() => :out},
// Block{...}(:v), Fallback(v){Block{..} || Block{..}}, Parallel(v){.. ++ ..}, Mark(l), Jump(l),
// JumpIf(:f = value -> l), ForEach{A(), B() => :out}. Statements inside braces are joined by "; ".
#include <memory>
#include <string>
#include <vector>

#include "parser/ast.h"
#include "parser/parse_error.h"
#include "parser/token.h"

namespace parser_test {

std::string printExpr(const etl_parser::Expr* expr);
std::string printStmt(const etl_parser::Stmt* stmt);
// The top-level statements, one per line (joined by '\n').
std::string printChain(const etl_parser::RuleChain& chain);
// The top-level statements, one string each.
std::vector<std::string> printStatements(const etl_parser::RuleChain& chain);

// "KIND lexeme" per token; lexemes are left out for punctuation and operators, whose kind name
// says it all. The END_OF_INPUT token is included.
std::vector<std::string> dumpTokens(const std::string& text);

// One parse with every reported error collected.
struct ParseOutcome {
    std::unique_ptr<etl_parser::RuleChain> chain;
    std::vector<etl_parser::ParseError> errors;
    bool hadError = false;

    // "line:column: message" of the first error, or "" when there was none.
    std::string firstError() const { return errors.empty() ? std::string() : errors.front().what(); }
};
ParseOutcome parseText(const std::string& text, bool full = true, bool multi = true);

}  // namespace parser_test
