#pragma once
// Tokens of a configuration text. Comments are recognised only where a token may start, so a
// value such as "postgresql://host/db" keeps its slashes.
#include <cstddef>
#include <string>
#include <string_view>

#include "app/conf/confparse.h"

namespace confparse {

enum class TokenKind {
    Word,    // a bare word (keyword mode stops it at ':'; value mode does not)
    Colon,   // ':' (keyword mode only)
    Open,    // '{'
    Close,   // '}'
    Quoted,  // quoted text, escapes resolved in `text`
    End,     // end of the text
    Error    // a lexical fault; `text` is the message, `found` what was read
};

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;   // the word, the decoded quoted text, or the error message
    std::string found;  // for errors: the offending source text
    int line = 1;
    int col = 1;
    int endLine = 1;  // position just after the token
    int endCol = 1;
};

class Lexer {
public:
    Lexer(std::string_view text, const ct_lexical& lexical);

    // The next token. In value mode a bare word runs to whitespace, '{', '}' or NUL, so it may
    // hold ':' and "//"; in keyword mode ':' is a token of its own.
    Token next(bool valueMode);
    Token peek(bool valueMode);

private:
    struct Position {
        size_t offset = 0;
        int line = 1;
        int col = 1;
    };

    bool startsWith(std::string_view what) const;
    void advance(size_t count);
    // Skips blanks and comments. Returns false (and fills `error`) on an unclosed block comment.
    bool skipSpace(Token& error);
    Token quoted();
    Token word(bool valueMode);

    std::string_view text_;
    const ct_lexical& lexical_;
    Position pos_;
};

// `text` for an error message: escapes quotes, backslashes and control bytes, masks secrets and
// shortens long texts.
std::string displayText(std::string_view text);

}  // namespace confparse
