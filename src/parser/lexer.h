#pragma once
// On-demand scanner of the current rule-text syntax. Lexical errors do not stop the scan: they
// become ERROR tokens whose lexeme is the message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "parser/token.h"

namespace etl_parser {

class Lexer {
public:
    explicit Lexer(const std::string& text);

    // The next token; after the END_OF_INPUT has been handed out, fresh END_OF_INPUT tokens.
    Token next();
    // The token n places after the one next() returns next. The reference stays valid only
    // until the buffer grows again.
    const Token& peek(int n);

    // Line n (from 1) of the text without its '\n'; see the source for the odd cases.
    std::string getLine(uint32_t n) const;

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    static bool isAlphaNumeric(char c) { return isAlpha(c) || isDigit(c); }
    static bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static TokenType checkKeyword(const std::string& text);

private:
    void fillBuffer(size_t n);
    Token scanToken();

    char current() const { return pos_ < source_.size() ? source_[pos_] : '\0'; }
    char peekChar(int n) const;
    void advance();
    void advanceBy(int n);
    bool isAtEnd() const { return pos_ >= source_.size(); }
    SourceLocation currentLocation() const;

    Token makeToken(TokenType type, std::string text = {}) const;
    Token errorToken(std::string message) const;

    void skipWhitespace();
    void skipLineComment();
    Token scanNumber();
    Token scanString(char delimiter, TokenType kind);
    Token scanOperator();
    Token scanIdentifierOrKeyword();
    Token scanTableOrField();

    std::string source_;
    size_t pos_ = 0;
    uint32_t line_ = 1;
    uint32_t column_ = 1;
    std::vector<Token> buffer_;
    size_t bufferIndex_ = 0;
};

}  // namespace etl_parser
