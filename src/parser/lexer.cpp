/*
 * Splits a logic text into tokens on demand and keeps the tokens already scanned in a lookahead
 * buffer. next and peek ask fillBuffer for enough tokens, and fillBuffer calls scanToken, which
 * skips whitespace and // comments and picks a scanner from the first character. Every scanner
 * moves through the text with advance, which keeps line and column in step with the position.
 * Lexical errors come back as Error tokens whose lexeme is the message, while number and duration
 * literals out of range throw std::out_of_range.
 */
#include "parser/lexer.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace etl_parser {

namespace {

// Names after @ and : also accept '-' and '.', so :unit-price.net is one field name; plain
// identifiers do not.
bool isNameChar(char c) { return Lexer::isAlphaNumeric(c) || c == '-' || c == '.'; }

// Seconds per unit letter, with 0 marking a letter that is no unit. A year counts 365 days: 365 *
// 86400 = 31536000.
int64_t unitFactor(char c) {
    switch (c) {
        case 'd': return 86400;
        case 'h': return 3600;
        case 'm': return 60;
        case 's': return 1;
        case 'y': return 31536000;
        default: return 0;
    }
}

// The message names the literal and where it starts, so that it can be found in a long logic text.
std::out_of_range outOfRange(const char* kind, const std::string& text, const SourceLocation& at) {
    return std::out_of_range(std::string(kind) + " literal out of range: " + text + " at line " +
                             std::to_string(at.line) + ", column " + std::to_string(at.column));
}

// Literals beyond the 64-bit range end the parse with std::out_of_range rather than wrapping.
int64_t integerValue(const std::string& text, const SourceLocation& at) {
    // strtoll sets errno only on failure, so errno is cleared first. The text already holds any
    // leading '-'.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE) throw outOfRange("Integer", text, at);
    return static_cast<int64_t>(v);
}

double floatValue(const std::string& text, const SourceLocation& at) {
    errno = 0;
    double v = std::strtod(text.c_str(), nullptr);
    // Only overflow counts; a value too small for a double is read as the nearest one.
    if (errno == ERANGE && std::isinf(v)) throw outOfRange("Float", text, at);
    return v;
}

}  // namespace

Lexer::Lexer(const std::string& text) : source_(text) {}

// Once past the buffered EndOfInput, each call makes a new EndOfInput at the current position.
Token Lexer::next() {
    fillBuffer(1);
    if (bufferIndex_ < buffer_.size()) return buffer_[bufferIndex_++];
    return makeToken(TokenType::EndOfInput);
}

// n counts from the token that next would return, so peek(0) is that token, and a negative n is
// read as 0. Beyond the end, a shared EndOfInput is returned.
const Token& Lexer::peek(int n) {
    static const Token endOfInput = [] {
        Token t;
        t.type = TokenType::EndOfInput;
        return t;
    }();
    if (n < 0) n = 0;
    fillBuffer(static_cast<size_t>(n) + 1);
    size_t index = bufferIndex_ + static_cast<size_t>(n);
    if (index < buffer_.size()) return buffer_[index];
    return endOfInput;
}

void Lexer::fillBuffer(size_t n) {
    while (buffer_.size() < bufferIndex_ + n) {
        if (!buffer_.empty() && buffer_.back().type == TokenType::EndOfInput) return;
        buffer_.push_back(scanToken());
    }
}

std::string Lexer::getLine(uint32_t n) const {
    if (source_.empty() || n == 0) return {};
    size_t start = 0;
    for (uint32_t line = 1; line < n; ++line) {
        size_t nl = source_.find('\n', start);
        if (nl == std::string::npos) return {};
        start = nl + 1;
    }
    if (start >= source_.size()) {
        // The "line" after a final '\n' does not exist; show the first line instead.
        size_t nl = source_.find('\n');
        return source_.substr(0, nl);
    }
    size_t nl = source_.find('\n', start);
    return source_.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
}

TokenType Lexer::checkKeyword(const std::string& text) {
    if (text == "If") return TokenType::If;
    if (text == "Else") return TokenType::Else;
    if (text == "Switch") return TokenType::Switch;
    if (text == "Case") return TokenType::Case;
    if (text == "Default") return TokenType::Default;
    if (text == "TRUE") return TokenType::True;
    if (text == "FALSE") return TokenType::False;
    if (text == "NULL") return TokenType::Null;
    return TokenType::Identifier;
}

char Lexer::peekChar(int n) const {
    size_t index = pos_ + static_cast<size_t>(n);
    return index < source_.size() ? source_[index] : '\0';
}

// At the end nothing moves. A newline starts the next line at column 1, and any other character, a
// tab included, counts as one column.
void Lexer::advance() {
    if (isAtEnd()) return;
    if (source_[pos_] == '\n') {
        ++line_;
        column_ = 1;
    } else {
        ++column_;
    }
    ++pos_;
}

void Lexer::advanceBy(int n) {
    for (int i = 0; i < n && !isAtEnd(); ++i) advance();
}

SourceLocation Lexer::currentLocation() const {
    return SourceLocation{line_, column_, static_cast<uint32_t>(pos_)};
}

// The location is where the lexer stands now, so a token made after advancing points past its
// text. Scanners that need the start location build their token by hand.
Token Lexer::makeToken(TokenType type, std::string text) const {
    Token t;
    t.type = type;
    t.lexeme = std::move(text);
    t.location = currentLocation();
    return t;
}

Token Lexer::errorToken(std::string message) const { return makeToken(TokenType::Error, std::move(message)); }

void Lexer::skipWhitespace() {
    while (!isAtEnd() && isWhitespace(current())) advance();
}

void Lexer::skipLineComment() {
    advanceBy(2);
    while (!isAtEnd() && current() != '\n') advance();
}

Token Lexer::scanToken() {
    for (;;) {
        skipWhitespace();
        if (isAtEnd()) return makeToken(TokenType::EndOfInput);
        char c = current();
        // This is checked before the regular-expression case, so // always starts a comment.
        if (c == '/' && peekChar(1) == '/') {
            skipLineComment();
            continue;
        }
        if (c == '"') return scanString('"', TokenType::String);
        if (c == '\'') return scanString('\'', TokenType::Date);
        if (c == '/') return scanString('/', TokenType::Regex);
        // A '-' directly before a digit is part of the number: :a -1 gives a field and the integer
        // -1, while :a - 1 gives a Minus token.
        if (isDigit(c) || (c == '-' && isDigit(peekChar(1)))) return scanNumber();
        if (c == ':') {
            if (isAlphaNumeric(peekChar(1))) return scanTableOrField();
            advance();
            return makeToken(TokenType::Colon, ":");
        }
        if (c == '@') return scanTableOrField();
        if (isAlpha(c)) return scanIdentifierOrKeyword();
        return scanOperator();
    }
}

Token Lexer::scanNumber() {
    SourceLocation start = currentLocation();
    size_t begin = pos_;
    if (current() == '-') advance();
    while (isDigit(current())) advance();
    bool isFloat = false;
    // A dot counts only when a digit follows it, so 3. ends the number at 3.
    if (current() == '.' && isDigit(peekChar(1))) {
        isFloat = true;
        advance();
        while (isDigit(current())) advance();
    }
    std::string digits = source_.substr(begin, pos_ - begin);

    Token t;
    t.location = start;
    // An integer directly followed by a unit letter is a duration: 30d has 30 * 86400 = 2592000
    // seconds and keeps 30d as its lexeme. A float never takes a unit, so in 1.5h the h begins the
    // next token.
    if (!isFloat && unitFactor(current()) != 0) {
        int64_t factor = unitFactor(current());
        advance();
        t.type = TokenType::Duration;
        t.lexeme = source_.substr(begin, pos_ - begin);
        int64_t seconds = 0;
        // The digits alone may already throw inside integerValue; the product is checked
        // separately.
        if (__builtin_mul_overflow(integerValue(digits, start), factor, &seconds))
            throw outOfRange("Duration", t.lexeme, start);
        t.durationSeconds = seconds;
        return t;
    }
    t.lexeme = digits;
    if (isFloat) {
        t.type = TokenType::Float;
        t.value = floatValue(digits, start);
    } else {
        t.type = TokenType::Integer;
        t.value = integerValue(digits, start);
    }
    return t;
}

// The token is placed at the opening delimiter and carries the text without delimiters as both
// lexeme and value. Only double-quoted strings decode escapes: n, r and t after a backslash give
// control characters, and any other escaped character stands for itself, so a backslash before a
// quote gives the quote. Date and regular-expression text is kept raw and cannot contain its own
// delimiter.
Token Lexer::scanString(char delimiter, TokenType kind) {
    SourceLocation start = currentLocation();
    advance();
    std::string text;
    for (;;) {
        if (isAtEnd()) {
            // `:k / 2' reads as the start of a regular expression; say so, and what divides.
            if (kind == TokenType::Regex)
                return errorToken(
                    "Unterminated regular expression: `/' starts a regular expression (as in /^E1[0-4]/), it does "
                    "not divide; to divide, write Divide(dividend, divisor), as in Divide(:k, 2)");
            return errorToken("Unterminated string");
        }
        char c = current();
        if (c == delimiter) break;
        if (kind == TokenType::String && c == '\\') {
            advance();
            if (isAtEnd()) return errorToken("Unterminated string escape");
            char e = current();
            switch (e) {
                case 'n': text += '\n'; break;
                case 'r': text += '\r'; break;
                case 't': text += '\t'; break;
                default: text += e; break;
            }
            advance();
            continue;
        }
        text += c;
        advance();
    }
    advance();
    Token t;
    t.type = kind;
    t.lexeme = text;
    t.location = start;
    t.value = std::move(text);
    return t;
}

// Keywords match case by case: If is a keyword, while if is an identifier. TRUE and FALSE get
// boolean values; NULL and the other keywords get none.
Token Lexer::scanIdentifierOrKeyword() {
    SourceLocation start = currentLocation();
    size_t begin = pos_;
    while (isAlphaNumeric(current())) advance();
    Token t;
    t.lexeme = source_.substr(begin, pos_ - begin);
    t.location = start;
    t.type = checkKeyword(t.lexeme);
    if (t.type == TokenType::Identifier) t.value = t.lexeme;
    else if (t.type == TokenType::True) t.value = true;
    else if (t.type == TokenType::False) t.value = false;
    return t;
}

// Either sigil can start the token. @t:f gives a TableField whose value keeps both sigils, while
// @t gives a Table and :f gives a Field, whose values are the bare names. A lone @ is an error.
Token Lexer::scanTableOrField() {
    SourceLocation start = currentLocation();
    std::string table;
    std::string field;
    if (current() == '@') {
        advance();
        while (isNameChar(current())) {
            table += current();
            advance();
        }
    }
    if (current() == ':') {
        advance();
        while (isNameChar(current())) {
            field += current();
            advance();
        }
    }
    Token t;
    t.location = start;
    if (!table.empty() && !field.empty()) {
        t.type = TokenType::TableField;
        t.lexeme = "@" + table + ":" + field;
        t.value = t.lexeme;
    } else if (!table.empty()) {
        t.type = TokenType::Table;
        t.lexeme = "@" + table;
        t.value = table;
    } else if (!field.empty()) {
        t.type = TokenType::Field;
        t.lexeme = ":" + field;
        t.value = field;
    } else {
        return errorToken("Expected table or field name");
    }
    return t;
}

// Each token is recognised from at most two characters: || is DoublePipe while | is Pipe, => is
// Arrow while = is Equal, and <> is NotEqual. A single & is consumed and reported as an error.
Token Lexer::scanOperator() {
    char c = current();
    char n = peekChar(1);
    auto two = [&](TokenType type, const char* text) {
        advanceBy(2);
        return makeToken(type, text);
    };
    auto one = [&](TokenType type) {
        advance();
        return makeToken(type, std::string(1, c));
    };
    switch (c) {
        case '&':
            if (n == '&') return two(TokenType::And, "&&");
            advance();
            return errorToken("Expected '&&'");
        case '+': return n == '+' ? two(TokenType::Concat, "++") : one(TokenType::Plus);
        case '|': return n == '|' ? two(TokenType::DoublePipe, "||") : one(TokenType::Pipe);
        case '=': return n == '>' ? two(TokenType::Arrow, "=>") : one(TokenType::Equal);
        case '<':
            if (n == '>') return two(TokenType::NotEqual, "<>");
            if (n == '=') return two(TokenType::LessEqual, "<=");
            return one(TokenType::Less);
        case '>': return n == '=' ? two(TokenType::GreaterEqual, ">=") : one(TokenType::Greater);
        case '!': return one(TokenType::Not);
        case '*': return one(TokenType::Star);
        case '-': return one(TokenType::Minus);
        case ',': return one(TokenType::Comma);
        case '(': return one(TokenType::LeftParen);
        case ')': return one(TokenType::RightParen);
        case '[': return one(TokenType::LeftBracket);
        case ']': return one(TokenType::RightBracket);
        case '{': return one(TokenType::LeftBrace);
        case '}': return one(TokenType::RightBrace);
        case '/': return one(TokenType::Slash);
        // The unknown character is consumed before the error token is made, so a later scan starts
        // after it.
        default:
            advance();
            return errorToken(std::string("Unexpected character: ") + c);
    }
}

}  // namespace etl_parser
