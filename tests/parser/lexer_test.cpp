/*
 * Tests the rule-text lexer: token kinds and lexemes for a table of inputs, the typed value each
 * literal carries, duration arithmetic, numeric range limits, source locations, lookahead, getLine
 * and token type names. dumpTokens renders each token as its type name plus lexeme. Bad characters
 * do not stop lexing: an ERROR token is produced and scanning continues after it. Only literals
 * beyond their numeric range stop it, by throwing std::out_of_range with a message that gives the
 * literal and its position.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "ast_printer_support.h"
#include "parser/lexer.h"

using namespace etl_parser;
using parser_test::dumpTokens;

namespace {

// Expected for any '/' that has no closing '/', including one meant as division.
const char* const kUnterminatedRegex =
    "ERROR Unterminated regular expression: `/' starts a regular expression (as in /^E1[0-4]/), it does not "
    "divide; to divide, write Divide(dividend, divisor), as in Divide(:k, 2)";

// One row of the token-dump table: the input text and the dump it must produce.
struct DumpCase {
    const char* text;
    std::vector<std::string> tokens;  // without the final END_OF_INPUT
};

// Each DumpCase row runs as its own test, so one failing input does not hide the others.
class TokenDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(TokenDump, Matches) {
    const DumpCase& c = GetParam();
    // Every input ends with exactly one END_OF_INPUT, even when it is empty or only a comment, so
    // rows leave it out and it is appended here.
    std::vector<std::string> expected = c.tokens;
    expected.push_back("END_OF_INPUT");
    EXPECT_EQ(dumpTokens(c.text), expected) << "text: " << c.text;
}

// Notes on the rows. A '-' right before a digit joins the number, so "1-2" lexes as two integers
// and only "1 - 2" has a minus token. A field name may contain '-', so ":a-5" is one field. A
// duration is an integer followed by a lowercase unit, so "1.5d" and "5D" split, and "5min" takes
// only "m". Keywords are TRUE/FALSE/NULL or capitalized If/Else/Switch/Case/Default, so "true",
// "IF" and "Ifx" are identifiers. "+++" is "++" then "+".
INSTANTIATE_TEST_SUITE_P(
    Lexer, TokenDump,
    ::testing::Values(
        DumpCase{"Add(:a, -5)", {"IDENTIFIER Add", "(", "FIELD :a", ",", "INTEGER -5", ")"}},
        DumpCase{"1-2", {"INTEGER 1", "INTEGER -2"}},
        DumpCase{"1 - 2", {"INTEGER 1", "-", "INTEGER 2"}},
        DumpCase{":a -5", {"FIELD :a", "INTEGER -5"}},
        DumpCase{":a-5", {"FIELD :a-5"}},
        DumpCase{"30d 2y", {"DURATION 30d", "DURATION 2y"}},
        DumpCase{"1.5d", {"FLOAT 1.5", "IDENTIFIER d"}},
        DumpCase{"5D", {"INTEGER 5", "IDENTIFIER D"}},
        DumpCase{"5min", {"DURATION 5m", "IDENTIFIER in"}},
        DumpCase{"1.", {"INTEGER 1", "ERROR Unexpected character: ."}},
        DumpCase{"1.2.3", {"FLOAT 1.2", "ERROR Unexpected character: .", "INTEGER 3"}},
        DumpCase{"/a\\/b/", {"REGEX a\\", "IDENTIFIER b", kUnterminatedRegex}},
        DumpCase{"a // note\nb", {"IDENTIFIER a", "IDENTIFIER b"}},
        DumpCase{"// only a comment", {}},
        DumpCase{"", {}},
        DumpCase{" \t\r\n ", {}},
        DumpCase{"@person:person_id", {"TABLE_FIELD @person:person_id"}},
        DumpCase{"@person", {"TABLE @person"}},
        DumpCase{"@t.x-1:f.g", {"TABLE_FIELD @t.x-1:f.g"}},
        DumpCase{": x", {":", "IDENTIFIER x"}},
        DumpCase{"@", {"ERROR Expected table or field name"}},
        DumpCase{"@:", {"ERROR Expected table or field name"}},
        DumpCase{"@:x", {"FIELD :x"}},
        DumpCase{"@t:", {"TABLE @t"}},
        DumpCase{":_1", {"FIELD :_1"}},
        DumpCase{"true TRUE FALSE NULL null IF if",
                 {"IDENTIFIER true", "TRUE", "FALSE", "NULL", "IDENTIFIER null", "IDENTIFIER IF", "IDENTIFIER if"}},
        DumpCase{"If Else Switch Case Default Ifx _x",
                 {"If", "Else", "Switch", "Case", "Default", "IDENTIFIER Ifx", "IDENTIFIER _x"}},
        DumpCase{"+ ++ +++ - * = => <> < <= > >= && || | ! , ( ) [ ] { }",
                 {"+", "++", "++", "+", "-", "*", "=", "=>", "<>", "<", "<=", ">", ">=", "&&", "||", "|", "!", ",",
                  "(", ")", "[", "]", "{", "}"}},
        DumpCase{"|||", {"||", "|"}},
        DumpCase{"a & b", {"IDENTIFIER a", "ERROR Expected '&&'", "IDENTIFIER b"}},
        DumpCase{"#;%^\\.", {"ERROR Unexpected character: #", "ERROR Unexpected character: ;",
                             "ERROR Unexpected character: %", "ERROR Unexpected character: ^",
                             "ERROR Unexpected character: \\", "ERROR Unexpected character: ."}},
        DumpCase{"\v", {"ERROR Unexpected character: \v"}},
        DumpCase{"\"abc", {"ERROR Unterminated string"}},
        DumpCase{"\"abc\\", {"ERROR Unterminated string escape"}},
        DumpCase{"'abc", {"ERROR Unterminated string"}},
        DumpCase{"/abc", {kUnterminatedRegex}},
        // `/' is no division: the error says what it starts and what divides.
        DumpCase{":k / 2", {"FIELD :k", kUnterminatedRegex}},
        DumpCase{"'a\\b'", {"DATE a\\b"}},
        DumpCase{"\"a\\qb\\\"c\\\\\"", {"STRING aqb\"c\\"}},
        DumpCase{"\"two\nlines\" x", {"STRING two\nlines", "IDENTIFIER x"}},
        DumpCase{"/[a-z]+/", {"REGEX [a-z]+"}}));

// \n, \r and \t resolve to control characters, and the lexeme holds the resolved text rather than
// the source spelling.
TEST(Lexer, StringEscapesResolveToControlCharacters) {
    Lexer lexer("\"a\\nb\\rc\\td\"");
    Token t = lexer.next();
    ASSERT_EQ(t.type, TokenType::String);
    EXPECT_EQ(std::get<std::string>(t.value), "a\nb\rc\td");
    EXPECT_EQ(t.lexeme, "a\nb\rc\td");
}

TEST(Lexer, LiteralValues) {
    // One token of each literal kind, in order, to check which alternative of the value variant
    // each one fills.
    Lexer lexer("42 -7 2.5 \"s\" 'd' /r/ TRUE FALSE NULL @t @t:f :f Name If 30d");
    auto next = [&] { return lexer.next(); };
    Token t = next();
    EXPECT_EQ(std::get<int64_t>(t.value), 42);
    EXPECT_EQ(std::get<int64_t>(next().value), -7);
    EXPECT_DOUBLE_EQ(std::get<double>(next().value), 2.5);
    EXPECT_EQ(std::get<std::string>(next().value), "s");
    EXPECT_EQ(std::get<std::string>(next().value), "d");
    EXPECT_EQ(std::get<std::string>(next().value), "r");
    // TRUE and FALSE carry a bool, not a string.
    EXPECT_EQ(std::get<bool>(next().value), true);
    EXPECT_EQ(std::get<bool>(next().value), false);
    EXPECT_EQ(next().value.index(), 0u);  // NULL holds nothing
    // A bare table "@t" yields just "t", a table field keeps its whole spelling "@t:f", and a
    // field ":f" yields "f".
    EXPECT_EQ(std::get<std::string>(next().value), "t");
    EXPECT_EQ(std::get<std::string>(next().value), "@t:f");
    EXPECT_EQ(std::get<std::string>(next().value), "f");
    EXPECT_EQ(std::get<std::string>(next().value), "Name");
    // Keywords carry no value; the token type alone identifies them.
    Token kw = next();
    EXPECT_EQ(kw.type, TokenType::If);
    EXPECT_EQ(kw.value.index(), 0u);
    Token d = next();
    EXPECT_EQ(d.type, TokenType::Duration);
    EXPECT_EQ(d.value.index(), 0u);
    // A duration's amount is in durationSeconds, not in value: 30d = 30 × 86400 = 2592000.
    EXPECT_EQ(d.durationSeconds, 2592000);
}

TEST(Lexer, DurationUnits) {
    struct Case {
        const char* text;
        int64_t seconds;
    };
    // Units: y is 365 days (2 × 365 × 86400 = 63072000), h is 3600, m is 60 (minutes), s is 1. A
    // leading minus gives a negative duration, and the lexeme keeps the text as written.
    for (const Case& c : {Case{"30d", 2592000}, Case{"2y", 63072000}, Case{"3h", 10800}, Case{"5m", 300},
                          Case{"7s", 7}, Case{"-3h", -10800}, Case{"0d", 0}}) {
        Lexer lexer(c.text);
        Token t = lexer.next();
        EXPECT_EQ(t.type, TokenType::Duration) << c.text;
        EXPECT_EQ(t.durationSeconds, c.seconds) << c.text;
        EXPECT_EQ(t.lexeme, c.text);
    }
}

TEST(Lexer, NumbersAtTheEdgeOfTheirRange) {
    // The full int64 range is accepted, including the minimum, because the minus sign is part of
    // the literal.
    EXPECT_EQ(std::get<int64_t>(Lexer("9223372036854775807").next().value), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(std::get<int64_t>(Lexer("-9223372036854775808").next().value), std::numeric_limits<int64_t>::min());
    // 106751991167300 days × 86400 still fits in int64; the next test shows that one more day
    // overflows.
    EXPECT_EQ(Lexer("106751991167300d").next().durationSeconds, 106751991167300LL * 86400);
    // A value too small for a double is not an overflow.
    std::string tiny = "0." + std::string(400, '0') + "1";
    // A literal too small for a double is still a Float, not an error.
    EXPECT_EQ(Lexer(tiny).next().type, TokenType::Float);
}

TEST(Lexer, NumbersBeyondTheirRangeThrowOutOfRange) {
    // Each of these throws from next(): one past int64 in either direction, a day count too large
    // for int64 at all, day counts whose seconds overflow in either sign, a minute count whose ×
    // 60 overflows, and a float beyond the double range.
    for (std::string text : {std::string("9223372036854775808"), std::string("-9223372036854775809"),
                             std::string("99999999999999999999999d"), std::string("106751991167301d"),
                             std::string("-106751991167301d"), std::string("9223372036854775807m"),
                             "1" + std::string(400, '0') + ".5"}) {
        Lexer lexer(text);
        EXPECT_THROW(lexer.next(), std::out_of_range) << text;
    }
    // The message names the literal and where it starts.
    const std::string huge = "1" + std::string(400, '0') + ".5";
    const std::pair<std::string, std::string> named[] = {
        {"X(1,\n  99999999999999999999)", "Integer literal out of range: 99999999999999999999 at line 2, column 3"},
        {"X(9223372036854775807m)", "Duration literal out of range: 9223372036854775807m at line 1, column 3"},
        {"X(" + huge + ")", "Float literal out of range: " + huge + " at line 1, column 3"},
    };
    for (const auto& [text, message] : named) {
        Lexer lexer(text);
        try {
            // Up to ten tokens are read to reach the literal; if none throws, the row is reported
            // as failed.
            for (int i = 0; i < 10; ++i) lexer.next();
            ADD_FAILURE() << text;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(Lexer, LocationsFollowTheirKind) {
    // Operators, punctuation and errors are located just after their characters; literals,
    // names and references at their first character.
    Lexer lexer("A(1)\n  :b  \"x\ny\" &");
    struct Expected {
        TokenType type;
        uint32_t line, column, offset;
    };
    for (const Expected& e : {Expected{TokenType::Identifier, 1, 1, 0}, Expected{TokenType::LeftParen, 1, 3, 2},
                              Expected{TokenType::Integer, 1, 3, 2}, Expected{TokenType::RightParen, 1, 5, 4},
                              Expected{TokenType::Field, 2, 3, 7}, Expected{TokenType::String, 2, 7, 11},
                              Expected{TokenType::Error, 3, 5, 18}, Expected{TokenType::EndOfInput, 3, 5, 18}}) {
        Token t = lexer.next();
        EXPECT_EQ(t.type, e.type) << tokenTypeName(e.type);
        EXPECT_EQ(t.location, (SourceLocation{e.line, e.column, e.offset})) << tokenTypeName(e.type) << " at "
                                                                            << t.location.toString();
    }
}

TEST(Lexer, TabsCountAsOneColumn) {
    Lexer lexer("\t\tX");
    // A tab advances the column by one, so X after two tabs is at column 3.
    EXPECT_EQ(lexer.next().location.column, 3u);
}

// peek(n) looks n tokens past the current one without consuming anything, and it keeps answering
// EndOfInput beyond the end.
TEST(Lexer, EndOfInputRepeatsAndPeekLooksAhead) {
    Lexer lexer("a b");
    EXPECT_EQ(lexer.peek(0).lexeme, "a");
    EXPECT_EQ(lexer.peek(1).lexeme, "b");
    EXPECT_EQ(lexer.peek(2).type, TokenType::EndOfInput);
    EXPECT_EQ(lexer.peek(7).type, TokenType::EndOfInput);
    EXPECT_EQ(lexer.next().lexeme, "a");
    EXPECT_EQ(lexer.peek(0).lexeme, "b");
    EXPECT_EQ(lexer.next().lexeme, "b");
    // Once the input is used up, next() keeps returning EndOfInput with an empty lexeme, placed
    // just after the last character: "a b" has three characters, so it is at offset 3, column 4.
    for (int i = 0; i < 3; ++i) {
        Token t = lexer.next();
        EXPECT_EQ(t.type, TokenType::EndOfInput);
        EXPECT_EQ(t.lexeme, "");
        EXPECT_EQ(t.location, (SourceLocation{1, 4, 3}));
    }
    EXPECT_EQ(lexer.peek(0).type, TokenType::EndOfInput);
}

TEST(Lexer, GetLine) {
    Lexer text("first\nsecond\r\nthird\n");
    EXPECT_EQ(text.getLine(1), "first");
    EXPECT_EQ(text.getLine(2), "second\r");
    EXPECT_EQ(text.getLine(3), "third");
    EXPECT_EQ(text.getLine(4), "first");  // the line after the final '\n'
    EXPECT_EQ(text.getLine(5), "");
    // Asking for a line in empty input, or past the last line, gives an empty string.
    EXPECT_EQ(Lexer("").getLine(1), "");
    EXPECT_EQ(Lexer("only").getLine(2), "");
}

TEST(Lexer, TokenTypeNames) {
    EXPECT_EQ(tokenTypeName(TokenType::Integer), "INTEGER");
    EXPECT_EQ(tokenTypeName(TokenType::TableField), "TABLE_FIELD");
    // Or and DoublePipe share the name "||".
    EXPECT_EQ(tokenTypeName(TokenType::Or), "||");
    EXPECT_EQ(tokenTypeName(TokenType::DoublePipe), "||");
    EXPECT_EQ(tokenTypeName(TokenType::Pipe), "|");
    EXPECT_EQ(tokenTypeName(TokenType::Colon), ":");
    EXPECT_EQ(tokenTypeName(TokenType::Error), "ERROR");
    // A cast value that names no token type, negative ones included, maps to "UNKNOWN".
    EXPECT_EQ(tokenTypeName(static_cast<TokenType>(45)), "UNKNOWN");
    EXPECT_EQ(tokenTypeName(static_cast<TokenType>(-1)), "UNKNOWN");
}

}  // namespace
