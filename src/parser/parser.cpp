/*
 * A recursive-descent parser that pulls tokens from the Lexer one at a time, using peek(0) for one
 * token of lookahead, and builds a RuleChain of statements; expressions are read by precedence
 * climbing. Errors do not throw. errorAt reports them through the callback and enters panic mode,
 * which silences further reports until synchronize skips to a token that can start a statement.
 * nesting_ is shared by NestingGuard and the operator loop, so deep or long input stops with an
 * error instead of exhausting the stack. ParseMode::Full allows If, Switch, expressions and field
 * lists. The other mode allows only rule chains and blocks, and every block body is read in Full
 * mode.
 */
#include "parser/parser.h"

#include <limits>

#include "parser/rule_params.h"

namespace etl_parser {

namespace {

// Placeholder for current_ and previous_ until the constructor's first advance replaces it.
Token initialToken() {
    Token t;
    t.type = TokenType::Error;
    return t;
}

bool isFieldRefType(TokenType t) {
    return t == TokenType::Table || t == TokenType::Field || t == TokenType::TableField;
}

}  // namespace

// Counts one level of nesting for as long as it lives; past the limit it reports an error once
// and tells its owner to give up on this branch.
class Parser::NestingGuard {
public:
    // The count rises even when the limit is passed, so the destructor's decrement always balances
    // it.
    explicit NestingGuard(Parser& parser) : parser_(parser) {
        if (++parser_.nesting_ > kMaxNesting) {
            tooDeep_ = true;
            parser_.errorAtCurrent("Nesting too deep");
        }
    }
    ~NestingGuard() { --parser_.nesting_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool tooDeep() const { return tooDeep_; }

private:
    Parser& parser_;
    bool tooDeep_ = false;
};

Parser::Parser(Lexer& lexer, ParseMode mode, bool allowMultiSized)
    : lexer_(lexer), mode_(mode), allowMultiSized_(allowMultiSized), current_(initialToken()), previous_(initialToken()) {
    // Primes current_ with the first token so that every parse method can look at it; consumed_
    // becomes 1.
    advance();
}

// ---------------------------------------------------------------- token cursor

void Parser::advance() {
    // consumed_ counts tokens taken, not the Error tokens skipped below; parseStatementsUntil
    // compares it to detect progress.
    previous_ = std::move(current_);
    current_ = lexer_.next();
    ++consumed_;
    // Lexical errors are reported with their message and dropped, so parse methods never see an
    // Error token. The loop ends because the lexer keeps handing out END_OF_INPUT.
    while (current_.type == TokenType::Error) {
        errorAt(current_, current_.lexeme);
        current_ = lexer_.next();
    }
}

bool Parser::match(TokenType type) {
    if (!check(type)) return false;
    advance();
    return true;
}

bool Parser::matchAny(std::initializer_list<TokenType> types) {
    for (TokenType t : types) {
        if (check(t)) {
            advance();
            return true;
        }
    }
    return false;
}

// Returns the token that stood at the cursor. On success that is the consumed token; on failure it
// is the unexpected token, which stays current.
Token Parser::consume(TokenType type, const char* message) {
    Token copy = current_;
    if (check(type)) advance();
    else errorAtCurrent(message);
    return copy;
}

void Parser::consumeOrError(TokenType type, const char* message) {
    if (check(type)) advance();
    else errorAtCurrent(message);
}

void Parser::errorAt(const Token& token, const std::string& message) {
    // Panic mode lets only the first error of a failed statement through until synchronize clears
    // it. hadError_ stays set for the rest of the parse.
    if (panicMode_) return;
    hadError_ = true;
    panicMode_ = true;
    ParseError error(message, token.location);
    if (errorCallback_) errorCallback_(error);
}

// ---------------------------------------------------------------- operator queries

int Parser::getPrecedence(TokenType type) {
    // A higher value binds tighter, and 0 marks a token that is no binary operator and ends
    // parseExpression's loop. In a + b * c, Star at 60 takes b and c before Plus at 50 is applied.
    switch (type) {
        case TokenType::Star:
        case TokenType::Slash: return 60;
        case TokenType::Plus:
        case TokenType::Minus:
        case TokenType::Concat: return 50;
        case TokenType::Less:
        case TokenType::Greater:
        case TokenType::LessEqual:
        case TokenType::GreaterEqual: return 40;
        case TokenType::Equal:
        case TokenType::NotEqual: return 30;
        case TokenType::And: return 20;
        case TokenType::Or:
        case TokenType::DoublePipe: return 10;
        default: return 0;
    }
}

// The tokens that parsePrimaryExpression can begin with; an Identifier starts a call.
bool Parser::isExpressionStart() const {
    switch (current_.type) {
        case TokenType::Integer:
        case TokenType::Float:
        case TokenType::String:
        case TokenType::Date:
        case TokenType::Regex:
        case TokenType::True:
        case TokenType::False:
        case TokenType::Null:
        case TokenType::Duration:
        case TokenType::Table:
        case TokenType::Field:
        case TokenType::TableField:
        case TokenType::Minus:
        case TokenType::Not:
        case TokenType::LeftParen:
        case TokenType::LeftBracket:
        case TokenType::Identifier: return true;
        default: return false;
    }
}

bool Parser::isFieldRefToken() const { return isFieldRefType(current_.type); }

// peek(0) is the token right after current_. The result is true for a field reference followed by
// any binary operator other than '||'.
bool Parser::looksLikeExpression() {
    if (!isFieldRefToken()) return false;
    TokenType next = lexer_.peek(0).type;
    return next != TokenType::DoublePipe && isBinaryOperator(next);
}

// ---------------------------------------------------------------- expressions

ExprPtr Parser::parseExpression(int minPrecedence) {
    NestingGuard guard(*this);
    if (guard.tooDeep()) return nullptr;
    ExprPtr left = parsePrimaryExpression();
    if (!left) return nullptr;
    // Each operator taken here deepens the left operand's tree by one level: count it like
    // nesting, so that a very long chain cannot exhaust the stack of a recursive tree walk.
    int chainDepth = 0;
    for (;;) {
        // "||" before a rule name separates the calls of a conditional chain.
        if (check(TokenType::DoublePipe) && lexer_.peek(0).type == TokenType::Identifier) break;
        // An operator weaker than minPrecedence is left to a caller. The right side is parsed at p
        // + 1, so equal operators group to the left: in a - b - c the inner call stops at the
        // second '-' (50 < 51), and the loop then builds (a - b) - c.
        int p = getPrecedence(current_.type);
        if (p == 0 || p < minPrecedence) break;
        if (nesting_ + 1 > kMaxNesting) {
            errorAtCurrent("Nesting too deep");
            break;
        }
        ++nesting_;
        ++chainDepth;
        Token op = current_;
        advance();
        ExprPtr right = parseExpression(p + 1);
        // When the right operand fails, the operator is already consumed and the tree built so far
        // is returned.
        if (!right) break;
        auto binary = std::make_unique<BinaryExpr>(op.location);
        binary->op = op.type;
        binary->left = std::move(left);
        binary->right = std::move(right);
        left = std::move(binary);
    }
    // Releases the levels taken by this chain; the guard releases its own level.
    nesting_ -= chainDepth;
    return left;
}

ExprPtr Parser::parsePrimaryExpression() {
    NestingGuard guard(*this);
    if (guard.tooDeep()) return nullptr;
    SourceLocation loc = current_.location;
    switch (current_.type) {
        // The operand is a primary, so -a * b parses as (-a) * b.
        case TokenType::Not:
        case TokenType::Minus: {
            TokenType op = current_.type;
            advance();
            auto unary = std::make_unique<UnaryExpr>(loc);
            unary->op = op;
            unary->operand = parsePrimaryExpression();
            return unary;
        }
        case TokenType::Integer: {
            auto lit = std::make_unique<LiteralExpr>(boost::json::value(std::get<int64_t>(current_.value)), loc);
            advance();
            return lit;
        }
        case TokenType::Float: {
            auto lit = std::make_unique<LiteralExpr>(boost::json::value(std::get<double>(current_.value)), loc);
            advance();
            return lit;
        }
        case TokenType::String: {
            auto lit = std::make_unique<LiteralExpr>(boost::json::value(std::get<std::string>(current_.value)), loc);
            advance();
            return lit;
        }
        case TokenType::True:
        case TokenType::False: {
            auto lit = std::make_unique<LiteralExpr>(boost::json::value(current_.type == TokenType::True), loc);
            advance();
            return lit;
        }
        case TokenType::Null: {
            auto lit = std::make_unique<LiteralExpr>(boost::json::value(nullptr), loc);
            advance();
            return lit;
        }
        case TokenType::Date: {
            const std::string& text = std::get<std::string>(current_.value);
            // An impossible date is reported at its own token, which stays current for recovery.
            if (!rule_params::namesADate(text)) {
                errorAtCurrent("'" + text + "' is no date of the calendar");
                return nullptr;
            }
            auto lit = std::make_unique<LiteralExpr>(rule_params::dateParameter(text), loc);
            advance();
            return lit;
        }
        case TokenType::Regex: {
            auto lit = std::make_unique<LiteralExpr>(rule_params::regexParameter(std::get<std::string>(current_.value)), loc);
            advance();
            return lit;
        }
        case TokenType::Duration: {
            auto d = std::make_unique<DurationExpr>(loc);
            d->seconds = current_.durationSeconds;
            d->text = current_.lexeme;
            advance();
            return d;
        }
        case TokenType::Table:
        case TokenType::Field:
        case TokenType::TableField: return parseFieldRefExpression();
        // No grouping node is kept; the parentheses show only in the shape of the tree.
        case TokenType::LeftParen: {
            advance();
            ExprPtr inner = parseExpression(0);
            consumeOrError(TokenType::RightParen, "Expected ')' after expression");
            return inner;
        }
        case TokenType::LeftBracket: return parseArrayExpression();
        case TokenType::Identifier: {
            std::string name = std::get<std::string>(current_.value);
            advance();
            // A bare name is not an expression; only a call is.
            if (check(TokenType::LeftParen)) return parseCallExpression(name, loc);
            errorAtCurrent("Expected '(' after rule name '" + name + "'");
            return nullptr;
        }
        default: errorAtCurrent("Expected expression"); return nullptr;
    }
}

std::unique_ptr<CallExpr> Parser::parseCallExpression(const std::string& name, SourceLocation location) {
    consumeOrError(TokenType::LeftParen, "Expected '(' after rule name");
    ExprList args = parseArgumentList();
    consumeOrError(TokenType::RightParen, "Expected ')' after arguments");
    auto call = std::make_unique<CallExpr>(name, std::move(args), location);
    // A '[' right after the ')' declares the result size. When that is not allowed, the error is
    // reported but the size is still read so that parsing stays in step.
    if (check(TokenType::LeftBracket)) {
        advance();
        if (!allowMultiSized_) error("Multi-sized results not allowed in this context");
        call->resultSize = parseMultiResultSize();
    }
    return call;
}

int Parser::parseMultiResultSize() {
    // "[]" gives -1, a dynamic result set, and "[3]" gives 3. Every refused form yields the
    // default 1.
    if (match(TokenType::RightBracket)) return -1;
    if (!check(TokenType::Integer)) {
        errorAtCurrent("Expected number or ']' in multi-result specifier");
        return 1;
    }
    Token number = current_;
    int64_t n = std::get<int64_t>(number.value);
    advance();
    consumeOrError(TokenType::RightBracket, "Expected ']' after multi-result size");
    if (n <= 0) {
        error("Multi-result size must be positive");
        return 1;
    }
    // The size is kept in 32 bits; a larger one is refused rather than cut.
    if (n > std::numeric_limits<int32_t>::max()) {
        // The number token has already been consumed, so the error names that token rather than
        // the cursor.
        errorAt(number, "Multi-result size too large");
        return 1;
    }
    return static_cast<int>(n);
}

ExprList Parser::parseArgumentList() {
    ExprList args;
    if (check(TokenType::RightParen)) return args;
    for (;;) {
        // For name = value, peek(0) sees the '=' before any token is taken, and the two advances
        // step over the identifier and the '='.
        if (check(TokenType::Identifier) && lexer_.peek(0).type == TokenType::Equal) {
            auto keyword = std::make_unique<KeywordArgExpr>(current_.location);
            keyword->name = std::get<std::string>(current_.value);
            advance();
            advance();
            keyword->value = parseExpression(0);
            args.push_back(std::move(keyword));
        } else if (ExprPtr e = parseExpression(0)) {
            args.push_back(std::move(e));
        }
        if (!match(TokenType::Comma)) break;
    }
    return args;
}

ExprPtr Parser::parseArrayExpression() {
    auto array = std::make_unique<ArrayExpr>(current_.location);
    advance();
    if (!check(TokenType::RightBracket)) {
        for (;;) {
            if (ExprPtr e = parseExpression(0)) array->elements.push_back(std::move(e));
            if (!match(TokenType::Comma)) break;
        }
    }
    consumeOrError(TokenType::RightBracket, "Expected ']' after array elements");
    return array;
}

std::unique_ptr<FieldRefExpr> Parser::parseFieldRefExpression() {
    SourceLocation loc = current_.location;
    std::string table;
    std::string field;
    if (current_.type == TokenType::TableField) {
        // The lexeme keeps its leading sigil. For "@orders:id" the colon is at 7, so substr(1, 6)
        // gives "orders" and the field is "id". Without a colon, everything after the first
        // character is the table.
        const std::string& text = current_.lexeme;
        size_t colon = text.find(':');
        table = text.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
        if (colon != std::string::npos) field = text.substr(colon + 1);
    } else if (current_.type == TokenType::Table) {
        table = std::get<std::string>(current_.value);
    } else if (current_.type == TokenType::Field) {
        field = std::get<std::string>(current_.value);
    }
    advance();
    return std::make_unique<FieldRefExpr>(std::move(table), std::move(field), loc);
}

// ---------------------------------------------------------------- statements

std::unique_ptr<RuleChain> Parser::parse() {
    auto chain = std::make_unique<RuleChain>(current_.location);
    // With an empty stop list, only END_OF_INPUT ends the top level.
    parseStatementsUntil(chain->statements, {});
    return chain;
}

void Parser::parseStatementsUntil(StmtList& out, std::initializer_list<TokenType> stops) {
    auto atStop = [&] {
        if (check(TokenType::EndOfInput)) return true;
        for (TokenType t : stops)
            if (check(t)) return true;
        return false;
    };
    while (!atStop()) {
        uint64_t before = consumed_;
        if (StmtPtr stmt = parseStatement()) out.push_back(std::move(stmt));
        // Recovery runs after the statement, even after a partly built one that was kept.
        if (panicMode_) synchronize();
        // A statement that failed without consuming anything, at a token where recovery also
        // stops (If or Switch in rules-only mode), is stepped over so that the loop ends.
        if (consumed_ == before && !check(TokenType::EndOfInput)) advance();
    }
}

StmtPtr Parser::parseStatement() {
    NestingGuard guard(*this);
    if (guard.tooDeep()) return nullptr;
    // If and Switch are consumed here, so their parsers find the keyword in previous_.
    if (mode_ == ParseMode::Full) {
        if (match(TokenType::If)) return parseIfStatement();
        if (match(TokenType::Switch)) return parseSwitchStatement();
        if (check(TokenType::LeftBrace)) return parseBlockOrFallbackOrParallel();
        return parseRuleOrExprStatement();
    }
    // Outside Full mode, only blocks and rule chains can start a statement.
    if (check(TokenType::LeftBrace)) return parseBlockOrFallbackOrParallel();
    return parseSimpleRuleStatement();
}

std::unique_ptr<RuleStmt> Parser::parseSimpleRuleStatement() {
    // Reads a chain of calls joined by '||', with no input or output fields.
    if (!check(TokenType::Identifier)) {
        errorAtCurrent("Expected rule name");
        return nullptr;
    }
    auto stmt = std::make_unique<RuleStmt>(current_.location);
    for (;;) {
        std::string name = std::get<std::string>(current_.value);
        SourceLocation loc = current_.location;
        advance();
        stmt->calls.push_back(parseCallExpression(name, loc));
        if (!check(TokenType::DoublePipe)) return stmt;
        advance();
        if (!check(TokenType::Identifier)) {
            errorAtCurrent("Expected rule name");
            return stmt;
        }
    }
}

StmtPtr Parser::finishExprStatement(ExprPtr expr, SourceLocation start) {
    auto stmt = std::make_unique<ExprStmt>(start);
    stmt->expr = std::move(expr);
    // An expression statement may send its value to output fields after '=>'.
    if (match(TokenType::Arrow)) stmt->outputFields = parseFieldList();
    return stmt;
}

StmtPtr Parser::parseRuleOrExprStatement() {
    SourceLocation start = current_.location;

    // 1. A field reference followed by an operator starts an expression.
    if (looksLikeExpression()) {
        ExprPtr e = parseExpression(0);
        if (!e) {
            errorAtCurrent("Failed to parse expression");
            return nullptr;
        }
        return finishExprStatement(std::move(e), start);
    }

    // 2. A list of field references: the inputs of a rule, or the left operand of an expression.
    FieldRefList inputs;
    bool keptInputs = false;
    if (isFieldRefToken()) {
        bool trailingComma = false;
        // Collects comma-separated references. trailingComma records a list that ended right after
        // a ',', so that ":a, =>" is not taken as inputs.
        for (;;) {
            inputs.push_back(std::move(*parseFieldRefExpression()));
            trailingComma = false;
            if (!check(TokenType::Comma)) break;
            advance();
            trailingComma = true;
            if (!isFieldRefToken()) break;
        }
        if (!trailingComma && check(TokenType::Arrow)) {
            advance();
            keptInputs = true;
        } else if (inputs.size() == 1 && !check(TokenType::DoublePipe) && isBinaryOperator(current_.type)) {
            Token op = current_;
            advance();
            // The right side is parsed one level above the operator's precedence, the same rule
            // parseExpression uses for its right operands.
            ExprPtr right = parseExpression(getPrecedence(op.type) + 1);
            if (!right) {
                errorAtCurrent("Expected expression after operator");
                return nullptr;
            }
            auto binary = std::make_unique<BinaryExpr>(start);
            binary->op = op.type;
            binary->left = std::make_unique<FieldRefExpr>(std::move(inputs.front()));
            binary->right = std::move(right);
            return finishExprStatement(std::move(binary), start);
        }
    }

    // 3. A rule statement, with the inputs when "=>" followed them.
    if (check(TokenType::Identifier)) return parseRuleChain(keptInputs ? std::move(inputs) : FieldRefList{}, start);

    // 4. An expression statement.
    // An identifier cannot stand here: it began a rule statement above.
    bool expressionFollows = isExpressionStart();
    if (expressionFollows && !inputs.empty()) {
        // ":a => :b" copies one field to the outputs; lowering makes it Use(:a) => :b.
        if (keptInputs && inputs.size() == 1 && isFieldRefToken() && !looksLikeExpression()) {
            auto stmt = std::make_unique<ExprStmt>(start);
            stmt->expr = std::make_unique<FieldRefExpr>(std::move(inputs.front()));
            stmt->outputFields = parseFieldList();
            return stmt;
        }
        // `:a / :b / 2' lexes as a field and the regular expression "/ :b /".
        if (!keptInputs && check(TokenType::Regex)) {
            errorAtCurrent(
                "`/' starts a regular expression (as in /^E1[0-4]/), it does not divide; to divide, write "
                "Divide(dividend, divisor), as in Divide(:k, 2)");
            return nullptr;
        }
        // Anything else would drop the field list without a word.
        errorAtCurrent(keptInputs ? "Expected rule name after '=>'" : "Expected '=>' after input fields");
        return nullptr;
    }
    // With no field list before it, any expression start is read as a whole expression statement.
    if (expressionFollows) {
        ExprPtr e = parseExpression(0);
        if (!e) {
            errorAtCurrent("Failed to parse expression");
            return nullptr;
        }
        return finishExprStatement(std::move(e), start);
    }

    // 5.
    errorAtCurrent("Expected rule name or expression");
    return nullptr;
}

// Reads calls joined by '||'. A single call followed by '=>' or '|' and a rule name becomes a
// pipeline instead.
StmtPtr Parser::parseRuleChain(FieldRefList inputs, SourceLocation start) {
    auto stmt = std::make_unique<RuleStmt>(start);
    stmt->inputFields = std::move(inputs);
    for (;;) {
        if (!check(TokenType::Identifier)) {
            errorAtCurrent("Expected rule name");
            break;
        }
        std::string name = std::get<std::string>(current_.value);
        SourceLocation loc = current_.location;
        advance();
        stmt->calls.push_back(parseCallExpression(name, loc));
        if (!match(TokenType::DoublePipe)) break;
    }

    // peek(0) looks past the '=>' or '|', and only a rule name there makes a pipeline; Rule(...)
    // => :out stays a rule statement with outputs. A chain of several '||' calls never becomes a
    // pipeline.
    if (stmt->calls.size() == 1 && (check(TokenType::Arrow) || check(TokenType::Pipe)) &&
        lexer_.peek(0).type == TokenType::Identifier) {
        auto pipeline = std::make_unique<PipelineStmt>(start);
        pipeline->inputFields = std::move(stmt->inputFields);
        pipeline->stages.push_back(PipelineStage{PipelineStageKind::Sequential, std::move(stmt->calls.front())});
        auto readStage = [&](PipelineStageKind kind) {
            std::string name = std::get<std::string>(current_.value);
            SourceLocation loc = current_.location;
            advance();
            pipeline->stages.push_back(PipelineStage{kind, parseCallExpression(name, loc)});
        };
        // '=>' adds a Sequential stage and '|' a ForEach stage; '=>' followed by fields ends the
        // pipeline with outputs. Load(:x) => Clean() | Split() => :out gives Sequential Load,
        // Sequential Clean, ForEach Split and the output :out.
        for (;;) {
            if (match(TokenType::Arrow)) {
                if (check(TokenType::Identifier)) {
                    readStage(PipelineStageKind::Sequential);
                    continue;
                }
                pipeline->outputFields = parseFieldList();
                break;
            }
            if (match(TokenType::Pipe)) {
                if (check(TokenType::Identifier)) {
                    readStage(PipelineStageKind::ForEach);
                    continue;
                }
                errorAtCurrent("Expected rule name after '|'");
                break;
            }
            break;
        }
        return pipeline;
    }

    if (match(TokenType::Arrow)) stmt->outputFields = parseFieldList();
    return stmt;
}

// At least one reference is required; without one, an error is reported and the list comes back
// empty.
FieldRefList Parser::parseFieldList() {
    FieldRefList fields;
    for (;;) {
        if (!isFieldRefToken()) {
            errorAtCurrent("Expected field reference");
            break;
        }
        fields.push_back(std::move(*parseFieldRefExpression()));
        if (!match(TokenType::Comma)) break;
    }
    return fields;
}

StmtPtr Parser::parseIfStatement() {
    // previous_ is the If token that parseStatement matched.
    auto stmt = std::make_unique<IfStmt>(previous_.location);
    consumeOrError(TokenType::LeftParen, "Expected '(' after 'If'");
    stmt->condition = parseExpression(0);
    consumeOrError(TokenType::RightParen, "Expected ')' after condition");
    consumeOrError(TokenType::LeftBrace, "Expected '{' before then-block");
    // parseBlock stops at the '}' without taking it, so the brace is consumed here.
    stmt->thenBranch = parseBlock();
    consumeOrError(TokenType::RightBrace, "Expected '}' after then-block");
    if (match(TokenType::Else)) {
        consumeOrError(TokenType::LeftBrace, "Expected '{' before else-block");
        stmt->elseBranch = parseBlock();
        consumeOrError(TokenType::RightBrace, "Expected '}' after else-block");
    }
    return stmt;
}

StmtPtr Parser::parseSwitchStatement() {
    auto stmt = std::make_unique<SwitchStmt>(previous_.location);
    consumeOrError(TokenType::LeftParen, "Expected '(' after 'Switch'");
    stmt->value = parseExpression(0);
    consumeOrError(TokenType::RightParen, "Expected ')' after switch value");
    consumeOrError(TokenType::LeftBrace, "Expected '{' before switch body");
    // Each iteration reads one label, and its body runs until the next Case, Default or '}'. A
    // Default case keeps no value.
    while (!check(TokenType::RightBrace) && !check(TokenType::EndOfInput)) {
        SwitchCase c;
        c.location = current_.location;
        if (match(TokenType::Case)) {
            c.value = parseExpression(0);
            consumeOrError(TokenType::Colon, "Expected ':' after case value");
        } else if (match(TokenType::Default)) {
            consumeOrError(TokenType::Colon, "Expected ':' after 'Default'");
        } else {
            errorAtCurrent("Expected 'Case' or 'Default' in switch");
            // An unexpected label ends the loop. The '}' check that follows adds no second report,
            // since panic mode is already on.
            break;
        }
        parseStatementsUntil(c.body, {TokenType::Case, TokenType::Default, TokenType::RightBrace});
        stmt->cases.push_back(std::move(c));
    }
    consumeOrError(TokenType::RightBrace, "Expected '}' after switch body");
    return stmt;
}

StmtList Parser::parseBlock() {
    StmtList statements;
    parseStatementsUntil(statements, {TokenType::RightBrace});
    return statements;
}

std::unique_ptr<BlockStmt> Parser::parseBlockStmt() {
    ParseMode saved = mode_;
    // Block bodies are always read in Full mode; the saved mode returns for whatever follows the
    // '}'.
    mode_ = ParseMode::Full;
    auto block = std::make_unique<BlockStmt>(current_.location);
    consumeOrError(TokenType::LeftBrace, "Expected '{'");
    block->statements = parseBlock();
    consumeOrError(TokenType::RightBrace, "Expected '}'");
    mode_ = saved;
    // An optional (:var) after the block names its output; substr(1) drops the lexeme's leading
    // sigil.
    if (match(TokenType::LeftParen)) {
        if (check(TokenType::Field)) {
            block->outputVar = current_.lexeme.substr(1);
            advance();
        } else {
            errorAtCurrent("Expected ':var' in block output declaration");
        }
        consumeOrError(TokenType::RightParen, "Expected ')' after block output declaration");
    }
    return block;
}

StmtPtr Parser::parseBlockOrFallbackOrParallel() {
    SourceLocation loc = current_.location;
    std::unique_ptr<BlockStmt> first = parseBlockStmt();

    // The group takes the first block's output variable. A later block is compared only when both
    // it and the group declare one.
    auto group = [&](auto node, TokenType joiner, const char* mismatch) -> StmtPtr {
        node->outputVar = first->outputVar;
        node->blocks.push_back(std::move(first));
        while (match(joiner)) {
            std::unique_ptr<BlockStmt> b = parseBlockStmt();
            if (!b->outputVar.empty() && !node->outputVar.empty() && b->outputVar != node->outputVar) error(mismatch);
            node->blocks.push_back(std::move(b));
        }
        return node;
    };
    // {..} || {..} forms a fallback group and {..} ++ {..} a parallel group. A group uses one kind
    // of joiner, so a different joiner ends it.
    if (check(TokenType::DoublePipe))
        return group(std::make_unique<FallbackStmt>(loc), TokenType::DoublePipe,
                     "All blocks in '||' must declare the same output variable");
    if (check(TokenType::Concat))
        return group(std::make_unique<ParallelStmt>(loc), TokenType::Concat,
                     "All blocks in '++' must declare the same output variable");
    return first;
}

void Parser::synchronize() {
    // Panic mode is cleared first so that the next statement's errors are reported again.
    panicMode_ = false;
    if (check(TokenType::EndOfInput)) return;
    for (;;) {
        // Stops on a token that can start a statement: If, Switch or a rule name, and in Full mode
        // also a table or field reference.
        switch (current_.type) {
            case TokenType::If:
            case TokenType::Switch:
            case TokenType::Identifier: return;
            case TokenType::Table:
            case TokenType::Field:
                if (mode_ == ParseMode::Full) return;
                break;
            default: break;
        }
        advance();
        if (check(TokenType::EndOfInput)) return;
    }
}

}  // namespace etl_parser
