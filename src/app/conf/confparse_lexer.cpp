#include "app/conf/confparse_lexer.h"

#include <cstdio>
#include <cstring>

namespace confparse {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr size_t kMaxDisplay = 80;

}  // namespace

Lexer::Lexer(std::string_view text, const ct_lexical& lexical) : text_(text), lexical_(lexical) {
    // A UTF-8 byte-order mark written by some editors is not part of the first token.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_.offset = 3;
}

bool Lexer::startsWith(std::string_view what) const {
    return !what.empty() && text_.substr(pos_.offset, what.size()) == what;
}

void Lexer::advance(size_t count) {
    for (size_t i = 0; i < count && pos_.offset < text_.size(); ++i) {
        if (text_[pos_.offset] == '\n') {
            ++pos_.line;
            pos_.col = 1;
        } else {
            ++pos_.col;
        }
        ++pos_.offset;
    }
}

bool Lexer::skipSpace(Token& error) {
    for (;;) {
        while (pos_.offset < text_.size() && isBlank(text_[pos_.offset])) advance(1);
        if (pos_.offset >= text_.size()) return true;

        bool comment = false;
        for (uint64_t i = 0; i < lexical_.line_comment_count && !comment; ++i) {
            const char* opener = lexical_.line_comments[i];
            if (opener && startsWith(opener)) {
                while (pos_.offset < text_.size() && text_[pos_.offset] != '\n') advance(1);
                comment = true;
            }
        }
        for (uint32_t i = 0; i < lexical_.block_comment_count && !comment; ++i) {
            const ct_comment_pair& pair = lexical_.block_comments[i];
            if (!pair.opener || !pair.closer || !startsWith(pair.opener)) continue;
            comment = true;
            Position start = pos_;
            advance(std::strlen(pair.opener));
            size_t close = text_.find(pair.closer, pos_.offset);
            if (close == std::string_view::npos) {
                error.kind = TokenKind::Error;
                error.text = "Unterminated block comment.";
                error.found = pair.opener;
                error.line = start.line;
                error.col = start.col;
                advance(text_.size() - pos_.offset);
                error.endLine = pos_.line;
                error.endCol = pos_.col;
                return false;
            }
            advance(close + std::strlen(pair.closer) - pos_.offset);
        }
        if (!comment) return true;
    }
}

Token Lexer::peek(bool valueMode) {
    Position saved = pos_;
    Token t = next(valueMode);
    pos_ = saved;
    return t;
}

Token Lexer::next(bool valueMode) {
    Token t;
    if (!skipSpace(t)) return t;
    t.line = pos_.line;
    t.col = pos_.col;
    if (pos_.offset >= text_.size()) {
        t.kind = TokenKind::End;
        t.endLine = t.line;
        t.endCol = t.col;
        return t;
    }
    char c = text_[pos_.offset];
    if (c == lexical_.quote && c != '\0') return quoted();
    if (c == '\0') {
        advance(1);
        t.kind = TokenKind::Error;
        t.text = "Unexpected NUL character.";
        t.found = std::string(1, '\0');
    } else if (c == '{' || c == '}' || (c == ':' && !valueMode)) {
        advance(1);
        t.kind = c == '{' ? TokenKind::Open : c == '}' ? TokenKind::Close : TokenKind::Colon;
        t.text = std::string(1, c);
    } else {
        return word(valueMode);
    }
    t.endLine = pos_.line;
    t.endCol = pos_.col;
    return t;
}

Token Lexer::word(bool valueMode) {
    Token t;
    t.kind = TokenKind::Word;
    t.line = pos_.line;
    t.col = pos_.col;
    size_t start = pos_.offset;
    while (pos_.offset < text_.size()) {
        char c = text_[pos_.offset];
        if (isBlank(c) || c == '{' || c == '}' || c == '\0') break;
        if (!valueMode && (c == ':' || c == lexical_.quote)) break;
        advance(1);
    }
    t.text = std::string(text_.substr(start, pos_.offset - start));
    t.endLine = pos_.line;
    t.endCol = pos_.col;
    return t;
}

Token Lexer::quoted() {
    Token t;
    t.kind = TokenKind::Quoted;
    t.line = pos_.line;
    t.col = pos_.col;
    size_t start = pos_.offset;
    advance(1);
    Token badEscape;
    bool hasBadEscape = false;
    const char quote = lexical_.quote;
    const char escape = lexical_.escape;
    for (;;) {
        if (pos_.offset >= text_.size() || text_[pos_.offset] == '\n') {
            // A quoted text ends on its own line; stopping at the line end keeps one missing
            // quote from swallowing the rest of the file.
            t.kind = TokenKind::Error;
            t.text = "Unterminated quoted text.";
            t.found = std::string(text_.substr(start, pos_.offset - start));
            break;
        }
        char c = text_[pos_.offset];
        if (c == quote) {
            advance(1);
            break;
        }
        if (c == '\0') {
            if (!hasBadEscape) {
                hasBadEscape = true;
                badEscape.text = "Unexpected NUL character.";
                badEscape.found = std::string(1, '\0');
                badEscape.line = pos_.line;
                badEscape.col = pos_.col;
            }
            advance(1);
            continue;
        }
        if (c == escape && escape != '\0') {
            int line = pos_.line, col = pos_.col;
            advance(1);
            char e = pos_.offset < text_.size() ? text_[pos_.offset] : '\0';
            if (e == quote || e == escape) {
                t.text += e;
            } else if (e == 'n') {
                t.text += '\n';
            } else if (e == 't') {
                t.text += '\t';
            } else if (e == 'r') {
                t.text += '\r';
            } else {
                if (!hasBadEscape) {
                    hasBadEscape = true;
                    badEscape.text = "Unknown escape sequence; use \\\", \\\\, \\n, \\t or \\r.";
                    badEscape.found = std::string(1, escape);
                    if (pos_.offset < text_.size() && e != '\n') badEscape.found += e;
                    badEscape.line = line;
                    badEscape.col = col;
                }
                if (e == '\n' || pos_.offset >= text_.size()) continue;
            }
            advance(1);
            continue;
        }
        t.text += c;
        advance(1);
    }
    if (t.kind == TokenKind::Error) {
        t.endLine = pos_.line;
        t.endCol = pos_.col;
        return t;
    }
    if (hasBadEscape) {
        badEscape.kind = TokenKind::Error;
        badEscape.endLine = pos_.line;
        badEscape.endCol = pos_.col;
        return badEscape;
    }
    t.endLine = pos_.line;
    t.endCol = pos_.col;
    return t;
}

std::string displayText(std::string_view text) {
    std::string masked = maskSecrets(text);
    std::string out;
    size_t shown = 0;
    for (char c : masked) {
        if (shown >= kMaxDisplay) {
            out += "...";
            break;
        }
        ++shown;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace confparse
