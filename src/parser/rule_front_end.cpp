/*
 * Decides whether a rule text is in the current syntax or the older one, and runs the current
 * pipeline end to end. usesNewSyntax scans the raw characters for marks that only the current
 * syntax has, and createRules dispatches on its answer. parseRules collects the parser's errors,
 * then refuses keyword arguments whose values would need computing. Only on a clean tree does it
 * optimize, transform and generate code into the handler. On any failure it calls parsingFailed
 * and throws SyntaxError.
 */
#include "parser/rule_front_end.h"

#include <optional>
#include <vector>

#include "parser/code_generator.h"
#include "parser/folding.h"
#include "parser/front_end.h"
#include "parser/lexer.h"
#include "parser/older_rule_parser.h"
#include "parser/parser.h"
#include "parser/parser_result_handler.h"
#include "parser/syntax_error.h"
#include "parser/transformer.h"

// The same handler and flags reach whichever parser is chosen, so callers never see which syntax
// was used.
void createRules(const std::string& text, ParserResultHandler& handler, bool full, bool multi) {
    if (etl_parser::usesNewSyntax(text)) {
        etl_parser::parseRules(text, handler, full, multi);
        return;
    }
    parseOlderRules(text, handler, full, multi);
}

namespace etl_parser {

namespace {

// The tests are ASCII-only and locale-free, so any byte above 127 counts as neither alphanumeric
// nor a name character.
bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isNameChar(char c) { return isAsciiAlnum(c) || c == '_' || c == '-' || c == '.'; }

// The word `word` starts at i and is followed by at least one more character, which is not
// alphanumeric.
bool wordAt(const std::string& text, size_t i, const char* word, size_t length) {
    // The >= demands one character after the word, so "Else" as the last word of the text is not
    // matched.
    if (i + length >= text.size()) return false;
    if (text.compare(i, length, word) != 0) return false;
    return !isAsciiAlnum(text[i + length]);
}

// A keyword argument is handed to the rule as a constant parameter, so its value cannot be
// computed by a rule call (or by an operator, which becomes one). Finds the first such value.
class KeywordValueCheck {
public:
    std::optional<ParseError> run(const RuleChain& chain) {
        statements(chain.statements);
        return found_;
    }

private:
    void statements(const StmtList& list) {
        for (const auto& s : list) statement(s.get());
    }

    void calls(const CallList& list) {
        for (const auto& c : list) expr(c.get(), nullptr);
    }

    void statement(const Stmt* s) {
        // Once a value is found the walk stops descending, so only the first offending keyword
        // argument in tree order is reported.
        if (s == nullptr || found_) return;
        switch (s->kind) {
            case StmtKind::Rule: calls(static_cast<const RuleStmt*>(s)->calls); break;
            case StmtKind::Expr: expr(static_cast<const ExprStmt*>(s)->expr.get(), nullptr); break;
            case StmtKind::If: {
                auto* i = static_cast<const IfStmt*>(s);
                expr(i->condition.get(), nullptr);
                statements(i->thenBranch);
                statements(i->elseBranch);
                break;
            }
            case StmtKind::Switch: {
                auto* sw = static_cast<const SwitchStmt*>(s);
                expr(sw->value.get(), nullptr);
                for (const auto& c : sw->cases) {
                    expr(c.value.get(), nullptr);
                    statements(c.body);
                }
                break;
            }
            case StmtKind::Pipeline:
                for (const auto& stage : static_cast<const PipelineStmt*>(s)->stages) expr(stage.call.get(), nullptr);
                break;
            case StmtKind::ForEach: calls(static_cast<const ForEachStmt*>(s)->calls); break;
            case StmtKind::Block: statements(static_cast<const BlockStmt*>(s)->statements); break;
            case StmtKind::Fallback: statements(static_cast<const FallbackStmt*>(s)->blocks); break;
            case StmtKind::Parallel: statements(static_cast<const ParallelStmt*>(s)->blocks); break;
            // These statements hold no expressions to check.
            case StmtKind::Mark:
            case StmtKind::Jump:
            case StmtKind::JumpIf: break;
        }
    }

    // `keyword` is the innermost keyword argument whose value holds e, or null.
    void expr(const Expr* e, const KeywordArgExpr* keyword) {
        if (e == nullptr || found_) return;
        switch (e->kind) {
            case ExprKind::Call:
            case ExprKind::Binary:
            case ExprKind::Unary:
                // For example f(limit: g(1)) or f(limit: 2 * 3) is refused at the keyword's
                // location, while f(limit: [1, 2]) passes.
                if (keyword != nullptr) {
                    found_.emplace("The value of keyword argument `" + keyword->name +
                                       "' cannot be computed by a rule call or an operator; compute it into a "
                                       "field first",
                                   keyword->location);
                    return;
                }
                break;
            default: break;
        }
        // Descent passes the enclosing keyword along, so a call buried inside an array in a
        // keyword value is still caught.
        switch (e->kind) {
            case ExprKind::Call:
                for (const auto& a : static_cast<const CallExpr*>(e)->args) expr(a.get(), keyword);
                break;
            case ExprKind::Binary:
                expr(static_cast<const BinaryExpr*>(e)->left.get(), keyword);
                expr(static_cast<const BinaryExpr*>(e)->right.get(), keyword);
                break;
            case ExprKind::Unary: expr(static_cast<const UnaryExpr*>(e)->operand.get(), keyword); break;
            case ExprKind::Array:
                for (const auto& x : static_cast<const ArrayExpr*>(e)->elements) expr(x.get(), keyword);
                break;
            case ExprKind::KeywordArg: {
                auto* k = static_cast<const KeywordArgExpr*>(e);
                // A nested keyword argument replaces the outer one, which makes the innermost
                // keyword the one named in the error.
                expr(k->value.get(), k);
                break;
            }
            case ExprKind::Literal:
            case ExprKind::FieldRef:
            case ExprKind::Duration: break;
        }
    }

    std::optional<ParseError> found_;
};

// A text of constants joined by arithmetic or ++ operators, such as 2 * 3 or "a" ++ "b": the older
// syntax has no operators and would read it as nothing, so it is an expression to compute.
bool isConstantExpression(const std::string& text) {
    bool hasOperator = false;
    try {
        Lexer lexer(text);
        // For example "2 * 3" yields Integer, Star, Integer and returns true, while a lone "5" has
        // no operator and returns false.
        for (Token t = lexer.next(); t.type != TokenType::EndOfInput; t = lexer.next()) {
            switch (t.type) {
                case TokenType::Plus:
                case TokenType::Minus:
                case TokenType::Star:
                case TokenType::Slash:
                case TokenType::Concat: hasOperator = true; break;
                case TokenType::Integer:
                case TokenType::Float:
                case TokenType::String:
                case TokenType::LeftParen:
                case TokenType::RightParen: break;
                // Any other token, such as a field reference or a name, means the text is not
                // constants only.
                default: return false;
            }
        }
    } catch (...) {
        return false;  // the older parser reports what the text holds
    }
    return hasOperator;
}

}  // namespace

bool usesNewSyntax(const std::string& text) {
    // The constant check runs first because the character scan below only finds operators that sit
    // next to a field reference.
    if (isConstantExpression(text)) return true;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        const bool hasNext = i + 1 < n;
        const char next = hasNext ? text[i + 1] : '\0';

        if (c == '/') {
            // A trailing slash ends the whole scan with false.
            if (!hasNext) return false;
            if (next == '/') return true;
        }
        if (c == 'I' && i + 2 < n && next == 'f' && !isAsciiAlnum(text[i + 2])) return true;
        if (c == 'E' && wordAt(text, i, "Else", 4)) return true;
        if (c == 'S' && wordAt(text, i, "Switch", 6)) return true;

        // For example ":a + 1" and ":a&&:b" return true, while ":a -5" reads the minus as the sign
        // of a number.
        if (c == ':') {
            // A field reference followed by an operator.
            size_t j = i + 1;
            while (j < n && isNameChar(text[j])) ++j;
            while (j < n && isSpaceChar(text[j])) ++j;
            if (j >= n) return false;
            const char d = text[j];
            if (d == '+' || d == '*' || d == '/' || d == '<' || d == '>' || d == '=') return true;
            if (d == '-') {
                if (j + 1 >= n) return false;
                if (!isDigitChar(text[j + 1])) return true;
            }
            if (d == '&' && j + 1 < n && text[j + 1] == '&') return true;
            // The scan resumes at the character after the name and spaces, so a digit there is
            // still checked for a duration.
            i = j;
            continue;
        }
        // These are "!:" and "!(" negations, the "=>" arrow, and braces or bars of blocks and
        // pipelines.
        if (c == '!' && (next == ':' || next == '(')) return true;
        if (c == '=' && next == '>') return true;
        if (c == '{' || c == '|') return true;

        // An operator whose next non-space character is ':' applies to a field reference, as in "2
        // * :x"; a minus directly before a digit is left to the branch below.
        if (c == '*' || c == '+' || (c == '/' && next != '/') || (c == '-' && !isDigitChar(next))) {
            if (!hasNext) return false;
            size_t j = i + 1;
            while (j < n && isSpaceChar(text[j])) ++j;
            if (j < n && text[j] == ':') return true;
            ++i;
            continue;
        }
        if (c == '-') {  // followed by a digit: the scan goes on at the digit
            ++i;
            continue;
        }

        // For example "30s" or "5d " is a duration literal and returns true, but "v5m" (preceded
        // by a letter) and "30sec" (followed by a letter) are not, and digits that end the text
        // stop the scan with false.
        if (isDigitChar(c)) {
            size_t j = i;
            while (j < n && isDigitChar(text[j])) ++j;
            if (j >= n) return false;
            const char u = text[j];
            if ((u == 'd' || u == 'h' || u == 'm' || u == 's' || u == 'y') &&
                (j + 1 >= n || !isAsciiAlnum(text[j + 1])) && (i == 0 || !isAsciiAlnum(text[i - 1])))
                return true;
            i = j;
            continue;
        }
        ++i;
    }
    return false;
}

void parseRules(const std::string& text, ParserResultHandler& handler, bool full, bool multi) {
    Lexer lexer(text);
    Parser parser(lexer, full ? ParseMode::Full : ParseMode::RulesOnly, multi);
    std::vector<ParseError> errors;
    // Errors are collected rather than thrown, so that the first one can be formatted together
    // with the text afterwards.
    parser.setErrorCallback([&errors](const ParseError& e) { errors.push_back(e); });
    std::unique_ptr<RuleChain> chain = parser.parse();

    // Both are checked because the constructor may report an error before the callback exists,
    // which sets hadError() with nothing collected; that case ends in the plain "Parse error".
    if (!parser.hadError() && errors.empty()) {
        // The keyword check only walks a tree that parsed without errors.
        if (std::optional<ParseError> keywordError = KeywordValueCheck().run(*chain)) {
            errors.push_back(std::move(*keywordError));
        } else {
            // Only the transformer and the code generator are given the handler, so the handler
            // hears nothing until the tree is accepted.
            Optimizer().optimize(*chain);
            Transformer(handler).transform(*chain);
            CodeGenerator(handler).generate(*chain);
            return;
        }
    }
    // The tree is released before parsingFailed is called, and only the first collected error goes
    // into the thrown message.
    chain.reset();
    handler.parsingFailed();
    throw SyntaxError(errors.empty() ? std::string("Parse error") : formatError(errors.front(), text));
}

}  // namespace etl_parser
