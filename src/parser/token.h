#pragma once
// Tokens of the current rule-text syntax and their positions.
#include <cstdint>
#include <string>
#include <variant>

namespace etl_parser {

// The numbering is fixed: the parser's precedence table and the folding step's operator mask
// are indexed by it.
enum class TokenType : int32_t {
    Integer = 0,
    Float = 1,
    String = 2,
    Date = 3,
    Regex = 4,
    True = 5,
    False = 6,
    Null = 7,
    Duration = 8,
    Table = 9,
    Field = 10,
    TableField = 11,
    If = 12,
    Else = 13,
    Switch = 14,
    Case = 15,
    Default = 16,
    Plus = 17,
    Minus = 18,
    Star = 19,
    Slash = 20,
    Equal = 21,
    NotEqual = 22,
    Less = 23,
    Greater = 24,
    LessEqual = 25,
    GreaterEqual = 26,
    And = 27,
    Or = 28,  // the or-operator; never produced by the lexer, which yields DoublePipe
    Not = 29,
    Concat = 30,
    LeftParen = 31,
    RightParen = 32,
    LeftBracket = 33,
    RightBracket = 34,
    LeftBrace = 35,
    RightBrace = 36,
    Comma = 37,
    Arrow = 38,
    DoublePipe = 39,
    Pipe = 40,
    Colon = 41,
    Identifier = 42,
    EndOfInput = 43,
    Error = 44,
};

// The display text of a token kind; "UNKNOWN" for a value outside the enumeration.
std::string tokenTypeName(TokenType type);

struct SourceLocation {
    uint32_t line = 1;    // counted from 1
    uint32_t column = 1;  // counted from 1, every character (a tab too) is one column
    uint32_t offset = 0;  // index in the text, from 0

    // "line:column"
    std::string toString() const;
    bool operator==(const SourceLocation&) const = default;
};

struct Token {
    using Value = std::variant<std::monostate, int64_t, double, std::string, bool>;

    TokenType type = TokenType::Error;
    std::string lexeme;
    SourceLocation location;
    Value value;
    int64_t durationSeconds = 0;
};

}  // namespace etl_parser
