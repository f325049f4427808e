#pragma once
// Recursive-descent parser of the current rule-text syntax: tokens in, syntax tree out.
// Errors go to the callback; after the first error of a run the parser is in panic mode and
// reports nothing until it has recovered at a statement boundary.
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "parser/ast.h"
#include "parser/lexer.h"
#include "parser/parse_error.h"

namespace etl_parser {

enum class ParseMode : int32_t {
    RulesOnly = 0,  // rule statements (calls joined by "||") and blocks
    Full = 1,       // also field lists, expression statements, pipelines, If and Switch
};

class Parser {
public:
    using ErrorCallback = std::function<void(const ParseError&)>;

    // Reads the first token at once; an error token there is reported before any callback can
    // be installed, so it only sets hadError().
    Parser(Lexer& lexer, ParseMode mode, bool allowMultiSized);

    void setErrorCallback(ErrorCallback callback) { errorCallback_ = std::move(callback); }
    bool hadError() const { return hadError_; }

    // Parses the whole text. Never null, also after errors: check hadError().
    std::unique_ptr<RuleChain> parse();

    // Expressions. Each returns null after a reported error.
    ExprPtr parseExpression(int minPrecedence);
    ExprPtr parsePrimaryExpression();
    std::unique_ptr<CallExpr> parseCallExpression(const std::string& name, SourceLocation location);
    ExprList parseArgumentList();
    ExprPtr parseArrayExpression();
    std::unique_ptr<FieldRefExpr> parseFieldRefExpression();
    int parseMultiResultSize();

    // Statements.
    StmtPtr parseStatement();
    std::unique_ptr<RuleStmt> parseSimpleRuleStatement();
    StmtPtr parseRuleOrExprStatement();
    FieldRefList parseFieldList();
    StmtPtr parseIfStatement();
    StmtPtr parseSwitchStatement();
    StmtList parseBlock();
    std::unique_ptr<BlockStmt> parseBlockStmt();
    StmtPtr parseBlockOrFallbackOrParallel();
    void synchronize();

    static int getPrecedence(TokenType type);
    static bool isBinaryOperator(TokenType type) { return getPrecedence(type) > 0; }
    static bool isRightAssociative(TokenType) { return false; }
    bool isExpressionStart() const;
    bool looksLikeExpression();

    // How deeply expressions and statements may nest. Deeper texts are refused with an error so
    // that neither this parser nor the passes that walk the tree can run out of stack.
    static constexpr int kMaxNesting = 200;

private:
    void advance();
    bool check(TokenType type) const { return current_.type == type; }
    bool match(TokenType type);
    bool matchAny(std::initializer_list<TokenType> types);
    Token consume(TokenType type, const char* message);
    void consumeOrError(TokenType type, const char* message);

    void errorAt(const Token& token, const std::string& message);
    void error(const std::string& message) { errorAt(previous_, message); }
    void errorAtCurrent(const std::string& message) { errorAt(current_, message); }

    bool isFieldRefToken() const;
    // Parses statements up to one of the stop kinds (or END_OF_INPUT) into `out`, recovering
    // after errors and always making progress.
    void parseStatementsUntil(StmtList& out, std::initializer_list<TokenType> stops);
    StmtPtr finishExprStatement(ExprPtr expr, SourceLocation start);
    StmtPtr parseRuleChain(FieldRefList inputs, SourceLocation start);

    class NestingGuard;

    Lexer& lexer_;
    ParseMode mode_;
    bool allowMultiSized_;
    Token current_;
    Token previous_;
    bool hadError_ = false;
    bool panicMode_ = false;
    ErrorCallback errorCallback_;
    // Counts consumed tokens, so that the statement loops can see whether a statement moved on.
    uint64_t consumed_ = 0;
    int nesting_ = 0;
};

}  // namespace etl_parser
