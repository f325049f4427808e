// The configuration library: a matcher that walks the grammar records, the parsed tree of
// statements, and the look-ups over it.
#include "app/conf/confparse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "app/conf/confparse_lexer.h"

namespace confparse {

namespace {

// Releases texts that value parsers allocate with malloc (strdup in parse_string_to_string), so
// unique_ptr frees them with free rather than delete.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// One stored value of an occurrence. `type` is the kind's result letter, and only the member it
// names is filled: `integer` for 'i', `text` for 's'. __get_data__ hands out pointers to these
// members, and nothing changes the values after parsing.
struct ParsedValue {
    std::unique_ptr<char, FreeDeleter> text;
    int64_t integer = 0;
    char type = 's';
};

struct Body;

// One statement as found in the file: the record it matched, which path word was used
// (`alternative` indexes `statement->paths`), the line of its first token, its checked values in
// pattern order, and the occurrences inside it for a block statement.
struct Occurrence {
    const ct_statement* statement = nullptr;
    size_t alternative = 0;
    int line = 0;
    std::vector<ParsedValue> values;
    std::unique_ptr<Body> body;

    const char* pathWord() const { return statement->paths[alternative]; }
};

struct Body {
    std::vector<std::unique_ptr<Occurrence>> items;
};

// Everything the library keeps for one context, owned through ct_context::state. `ok` is true only
// when a parse finished with no recorded errors, and look-ups refuse a state that is not ok.
// `errorText` holds the joined errors that __get_errors__ returns.
struct State {
    std::string fileName;
    bool ok = false;
    Body top;
    std::vector<std::string> errors;
    std::string errorText;
    // Per look-up (format and path words): its answers, gathered at the start of each round, and
    // the next one to deliver.
    struct Cursor {
        // Index of the next answer to deliver; 0 also means the answers are gathered again on the
        // next call.
        size_t next = 0;
        std::vector<std::vector<void*>> results;
    };
    std::map<std::string, Cursor> cursors;
};

// Null for a null context; otherwise the state pointer the context holds, which is null after
// __free_config__ or when __vm__ or parseText threw before installing a state.
State* stateOf(const ct_context* context) {
    return context ? static_cast<State*>(context->state) : nullptr;
}

// One way a statement may still match: a statement record with one of its path words chosen.
struct Candidate {
    const ct_statement* statement;
    size_t alternative;
};

size_t patternLength(const ct_statement* s) { return std::strlen(s->pattern); }

// Index into `elements` of pattern position `e` (the path word has no element).
size_t elementIndex(const ct_statement* s, size_t e) {
    // Example: pattern "pcv" and e = 2 gives 1. The 'c' at position 1 took elements[0], so the
    // value kind is elements[1].
    size_t index = 0;
    for (size_t i = 0; i < e; ++i) {
        if (s->pattern[i] != 'p') ++index;
    }
    return index;
}

// The word a candidate expects at position `e`, or null when it expects a value there.
const char* expectedWord(const Candidate& c, size_t e) {
    char letter = c.statement->pattern[e];
    if (letter == 'p') return c.statement->paths[c.alternative];
    if (letter == 'c') return static_cast<const char*>(c.statement->elements[elementIndex(c.statement, e)]);
    return nullptr;
}

const ct_value_kind* expectedKind(const Candidate& c, size_t e) {
    return static_cast<const ct_value_kind*>(c.statement->elements[elementIndex(c.statement, e)]);
}

// The statement as people write it, up to its colon or first value: "cdm database",
// "connection string", "vocabulary backup".
std::string statementName(const Candidate& c) {
    // Example: path word "vocabulary", constant "backup", constant ":", then a value gives
    // "vocabulary backup".
    std::string name;
    for (size_t e = 0; e < patternLength(c.statement); ++e) {
        const char* w = expectedWord(c, e);
        if (!w || std::strcmp(w, ":") == 0) break;
        if (!name.empty()) name += ' ';
        name += w;
    }
    return name;
}

std::string quote(std::string_view word) { return "\"" + std::string(word) + "\""; }

class Parser {
public:
    Parser(State& state, std::string_view text, const ct_root& root)
        : state_(state), root_(root), lexer_(text, *root.lexical) {}

    // Errors are only collected, never thrown, so ok depends solely on whether any were recorded.
    void run() {
        parseBody(root_.top, state_.top, "", 0);
        state_.ok = state_.errors.empty();
    }

private:
    // Every error takes the form "file:line:col: message (found ...)", kept in the order the
    // faults were met.
    void error(int line, int col, const std::string& message, const std::string& found) {
        state_.errors.push_back(state_.fileName + ":" + std::to_string(line) + ":" + std::to_string(col) + ": " +
                                message + " (found \"" + displayText(found) + "\")");
    }

    void errorAt(const Token& t, const std::string& message) {
        switch (t.kind) {
            case TokenKind::End:
                state_.errors.push_back(state_.fileName + ":" + std::to_string(t.line) + ":" + std::to_string(t.col) +
                                        ": " + message + " (found end of file)");
                break;
            default: error(t.line, t.col, message, t.text);
        }
    }

    void endOfLine(int line, int col, const std::string& message) {
        state_.errors.push_back(state_.fileName + ":" + std::to_string(line) + ":" + std::to_string(col) + ": " +
                                message + " (found end of line)");
    }

    // A lexical fault carries its message in the token text and the offending input in `found`.
    void lexError(const Token& t) { error(t.line, t.col, t.text, t.found); }

    // Flattens a body into candidates. The body's items are groups, and a group's items are
    // statements. A statement with path words {"cdm", "source"} yields two candidates, one per
    // word, in grammar order.
    static std::vector<Candidate> candidatesOf(const ct_list* body) {
        std::vector<Candidate> out;
        for (uint64_t g = 0; g < body->count; ++g) {
            const auto* group = static_cast<const ct_list*>(body->items[g]);
            for (uint64_t s = 0; s < group->count; ++s) {
                const auto* st = static_cast<const ct_statement*>(group->items[s]);
                for (uint64_t a = 0; a < st->path_count; ++a) out.push_back({st, a});
            }
        }
        return out;
    }

    // Skips a block whose "{" was just read, with everything nested in it.
    void skipBlock() {
        // Counting nested braces keeps an inner "}" from ending the skip; end of file also ends
        // it, with no error raised here.
        int depth = 1;
        for (;;) {
            Token t = lexer_.next(true);
            if (t.kind == TokenKind::End) return;
            if (t.kind == TokenKind::Error) lexError(t);
            if (t.kind == TokenKind::Open) ++depth;
            if (t.kind == TokenKind::Close && --depth == 0) return;
        }
    }

    // After a faulty statement: drops the rest of its line (a block it opens included), but
    // never a "}" that closes the enclosing block.
    void skipRestOfLine(int line) {
        // Peeking before consuming leaves a "}" on the same line for the caller, who needs it to
        // close the enclosing block.
        for (;;) {
            Token t = lexer_.peek(true);
            if (t.kind == TokenKind::End || t.kind == TokenKind::Close || t.line != line) return;
            lexer_.next(true);
            if (t.kind == TokenKind::Error) lexError(t);
            if (t.kind == TokenKind::Open) skipBlock();
        }
    }

    void parseBody(const ct_list* list, Body& body, const std::string& blockName, int openLine) {
        // Only block bodies have a closer, so the top level ends at end of file while a nested
        // body ends at its "}". `seen` is per body, so a once-only statement may appear once in
        // each block that holds it.
        const bool nested = list->closer != nullptr;
        std::vector<Candidate> all = candidatesOf(list);
        std::map<std::pair<const ct_statement*, size_t>, int> seen;
        for (;;) {
            Token t = lexer_.peek(false);
            switch (t.kind) {
                case TokenKind::End:
                    if (nested) {
                        errorAt(t, "Block " + quote(blockName) + " opened at line " + std::to_string(openLine) +
                                       " is not closed.");
                    }
                    return;
                case TokenKind::Close:
                    lexer_.next(false);
                    if (nested && t.text == list->closer) return;
                    // A "}" with nothing of this body to close is reported and dropped, and
                    // parsing goes on.
                    errorAt(t, "Unexpected \"}\" outside any block.");
                    continue;
                case TokenKind::Open:
                    // A "{" with no block statement before it has its whole block skipped, so the
                    // block's contents are not read as statements of this body.
                    lexer_.next(false);
                    errorAt(t, "Unexpected \"{\" without a statement that opens a block.");
                    skipBlock();
                    continue;
                case TokenKind::Error:
                    lexer_.next(false);
                    lexError(t);
                    continue;
                // parseStatement consumes at least one token on every path, which keeps this loop
                // moving.
                default: parseStatement(all, body, seen, blockName);
            }
        }
    }

    // Lists the distinct words that can start a statement here, in grammar order, with "a value"
    // for statements that begin with one.
    std::string unknownMessage(const std::vector<Candidate>& all, const std::string& blockName) {
        std::string message =
            blockName.empty() ? "Unknown statement at top level" : "Unknown statement in block " + quote(blockName);
        std::vector<std::string> firsts;
        for (const Candidate& c : all) {
            const char* w = expectedWord(c, 0);
            std::string f = w ? quote(w) : "a value";
            bool known = false;
            for (const auto& x : firsts) known = known || x == f;
            if (!known) firsts.push_back(f);
        }
        if (!firsts.empty()) {
            message += "; expected one of ";
            for (size_t i = 0; i < firsts.size(); ++i) message += (i ? ", " : "") + firsts[i];
        }
        return message + ".";
    }

    // Joins the distinct options for position e as "Expected A, B or C.". With three options, the
    // second is preceded by ", " and the third by " or ".
    static std::string expectedMessage(const std::vector<Candidate>& cands, size_t e) {
        std::vector<std::string> options;
        for (const Candidate& c : cands) {
            const char* w = expectedWord(c, e);
            std::string o = w ? quote(w) : std::string("a value of kind ") + expectedKind(c, e)->name;
            bool known = false;
            for (const auto& x : options) known = known || x == o;
            if (!known) options.push_back(o);
        }
        std::string message = "Expected ";
        for (size_t i = 0; i < options.size(); ++i) {
            if (i) message += i + 1 == options.size() ? " or " : ", ";
            message += options[i];
        }
        return message + ".";
    }

    // Matches one statement by narrowing the candidates element by element. At each position,
    // candidates expecting the next token's exact word are preferred; value candidates are tried
    // only when none match. Every token after the first must start on the line where the previous
    // one ended. The first candidate whose pattern is used up wins, so a shorter statement ends
    // the match even when a longer one shares its start.
    void parseStatement(const std::vector<Candidate>& all, Body& body,
                        std::map<std::pair<const ct_statement*, size_t>, int>& seen, const std::string& blockName) {
        std::vector<Candidate> cands = all;
        std::vector<Token> values;
        const Token first = lexer_.peek(false);
        int lastLine = first.line, lastEndLine = first.line, lastEndCol = first.col;
        size_t e = 0;
        const Candidate* chosen = nullptr;
        while (!chosen) {
            std::vector<Candidate> byWord, byValue;
            Token word = lexer_.peek(false);
            const bool sameLine = e == 0 || word.line == lastEndLine;
            for (const Candidate& c : cands) {
                const char* w = expectedWord(c, e);
                if (!w) {
                    byValue.push_back(c);
                } else if (sameLine && (word.kind == TokenKind::Word || word.kind == TokenKind::Colon) &&
                           word.text == w) {
                    byWord.push_back(c);
                }
            }
            if (!byWord.empty()) {
                lexer_.next(false);
                cands = std::move(byWord);
                lastLine = word.line;
                lastEndLine = word.endLine;
                lastEndCol = word.endCol;
            } else {
                // Only when some candidate wants a value is the token peeked again with `true`,
                // the argument used for every value read; otherwise the word already peeked is
                // what was found.
                Token value = byValue.empty() ? word : lexer_.peek(true);
                const bool valueSameLine = e == 0 || value.line == lastEndLine;
                if (!byValue.empty() && valueSameLine &&
                    (value.kind == TokenKind::Word || value.kind == TokenKind::Quoted)) {
                    lexer_.next(true);
                    values.push_back(value);
                    cands = std::move(byValue);
                    lastLine = value.line;
                    lastEndLine = value.endLine;
                    lastEndCol = value.endCol;
                } else {
                    const Token& found = byValue.empty() ? word : value;
                    // The failure cases, in order: a lexical fault inside the statement; no
                    // candidate at the first position; a statement cut off by a line break,
                    // reported at the end of the previous token with nothing skipped because the
                    // next line starts anew; and a wrong token on the same line.
                    if (found.kind == TokenKind::Error && (e == 0 || found.line == lastEndLine)) {
                        // A lexical fault where the statement goes on: report it, not a mismatch.
                        lexer_.next(true);
                        lexError(found);
                        skipRestOfLine(found.endLine);
                    } else if (e == 0) {
                        errorAt(found, unknownMessage(all, blockName));
                        lexer_.next(true);
                        skipRestOfLine(found.endLine);
                    } else if (found.kind != TokenKind::End && found.line != lastEndLine) {
                        endOfLine(lastEndLine, lastEndCol, expectedMessage(cands, e));
                    } else {
                        errorAt(found, expectedMessage(cands, e));
                        skipRestOfLine(lastLine);
                    }
                    return;
                }
            }
            // Example: with patterns "pv" and "pcv", after the path word e = 1 and neither is
            // complete. If the next token is the constant, only "pcv" remains. Otherwise a value
            // is taken, e becomes 2, and "pv" is chosen.
            ++e;
            for (const Candidate& c : cands) {
                if (patternLength(c.statement) == e) {
                    chosen = &c;
                    break;
                }
            }
        }
        const Candidate c = *chosen;

        auto occurrence = std::make_unique<Occurrence>();
        occurrence->statement = c.statement;
        occurrence->alternative = c.alternative;
        occurrence->line = first.line;
        bool valuesOk = true;
        size_t v = 0;
        // Values were collected in pattern order, so the v-th 'v' letter pairs with values[v].
        // Every value is checked even after one fails, so all their errors are reported.
        for (size_t pos = 0; pos < patternLength(c.statement); ++pos) {
            if (c.statement->pattern[pos] != 'v') continue;
            valuesOk = checkValue(expectedKind(c, pos), values[v++], *occurrence) && valuesOk;
        }

        const std::string name = statementName(c);
        auto key = std::make_pair(c.statement, c.alternative);
        auto previous = seen.find(key);
        // A repeated once-only statement is reported with both lines. The first line stays in
        // `seen`, so a third copy also names the first.
        if (previous != seen.end() && !(c.statement->flags & CT_REPEATABLE)) {
            errorAt(first, "Statement " + quote(name) + " is given twice, at lines " +
                               std::to_string(previous->second) + " and " + std::to_string(first.line) +
                               "; it may appear only once.");
        } else if (previous == seen.end()) {
            seen.emplace(key, first.line);
        }

        // A block statement without "{" is dropped along with its values. When the next token sits
        // on a later line, nothing is skipped, and that line is parsed as a new statement.
        if (c.statement->body) {
            Token open = lexer_.peek(false);
            if (open.kind != TokenKind::Open) {
                if (open.line == lastEndLine || open.kind == TokenKind::End) {
                    errorAt(open, "Expected \"{\" to open block " + quote(name) + ".");
                    skipRestOfLine(lastEndLine);
                } else {
                    endOfLine(lastEndLine, lastEndCol, "Expected \"{\" to open block " + quote(name) + ".");
                }
                return;
            }
            lexer_.next(false);
            occurrence->body = std::make_unique<Body>();
            // The nested body is parsed before the occurrence is stored. An occurrence with a bad
            // value is dropped with its whole block, but errors inside the block are still
            // reported.
            parseBody(c.statement->body, *occurrence->body, name, open.line);
        }
        if (valuesOk) body.items.push_back(std::move(occurrence));
    }

    // The whole token text must match the kind's regular expression before the parser runs. The
    // result letter comes from the low byte of `type`.
    bool checkValue(const ct_value_kind* kind, const Token& t, Occurrence& occurrence) {
        const boost::regex& re = regexOf(kind);
        if (!boost::regex_match(t.text, re)) {
            errorAt(t, kind->message);
            return false;
        }
        ParsedValue value;
        value.type = static_cast<char>(kind->type & 0xff);
        int rc;
        if (value.type == 'i') {
            rc = kind->parse(t.text.c_str(), &value.integer);
        } else {
            char* text = nullptr;
            rc = kind->parse(t.text.c_str(), &text);
            value.text.reset(text);
            // A string parser that reports success but yields no text is treated as a failure.
            if (rc == 0 && !text) rc = 1;
        }
        if (rc != 0) {
            // For 'i', text that matched the regex can still fail here when it does not fit in
            // int64_t, since parse_int_to_int reports out-of-range as failure.
            errorAt(t, value.type == 'i' ? "Integer value out of range; it must lie between -9223372036854775808 "
                                           "and 9223372036854775807."
                                         : "Value could not be stored.");
            return false;
        }
        occurrence.values.push_back(std::move(value));
        return true;
    }

    // Compiles each kind's expression once per parse, with Perl syntax. A malformed expression
    // throws, and parseInto turns that into a grammar-fault error.
    const boost::regex& regexOf(const ct_value_kind* kind) {
        auto it = regexes_.find(kind);
        if (it == regexes_.end()) it = regexes_.emplace(kind, boost::regex(kind->regex, boost::regex::perl)).first;
        return it->second;
    }

    State& state_;
    const ct_root& root_;
    Lexer lexer_;
    std::map<const ct_value_kind*, boost::regex> regexes_;
};

// Every combination of occurrences that answers `format` from letter `i` on, in file order.
void collect(const Body& body, const char* format, void** slots, size_t i, std::vector<void*>& current,
             std::vector<std::vector<void*>>& results) {
    // Walks one body for the path word at slot i, then takes the value letters after it. Example:
    // format "PPs" with words "cdm" and "database" finds each "cdm" occurrence and recurses into
    // its block. There it finds "database" occurrences with exactly one 's' value, and each match
    // becomes one result whose index 2 points at that value.
    const char* word = static_cast<const char*>(slots[i]);
    for (const auto& occurrence : body.items) {
        if (!word || std::strcmp(occurrence->pathWord(), word) != 0) continue;
        size_t j = i + 1;
        size_t count = 0;
        while (format[j + count] == 's' || format[j + count] == 'i') ++count;
        if (count > 0) {
            // Value count and every type must match. When the format asks for no values at this
            // depth, the occurrence's values are not looked at.
            if (count != occurrence->values.size()) continue;
            bool typesMatch = true;
            for (size_t k = 0; k < count; ++k) {
                const ParsedValue& v = occurrence->values[k];
                typesMatch = typesMatch && v.type == format[j + k];
                current[j + k] = v.type == 'i' ? static_cast<void*>(const_cast<int64_t*>(&v.integer))
                                               : static_cast<void*>(v.text.get());
            }
            if (!typesMatch) continue;
        }
        j += count;
        if (format[j] == '\0') {
            // `current` is shared across the recursion, and each result is a copy taken when the
            // format is used up, so later matches overwriting `current` leave earlier results
            // intact.
            results.push_back(current);
        } else if (occurrence->body) {
            collect(*occurrence->body, format, slots, j, current, results);
        }
    }
}

// Always installs a fresh State in the context, even when the grammar is missing or faulty, so the
// errors stay readable. Returns 0 only when no errors were recorded.
int parseInto(ct_context* context, std::string_view text, std::string_view fileName, const ct_root* root) {
    auto state = std::make_unique<State>();
    state->fileName = std::string(fileName);
    if (!root || !root->top || !root->lexical) {
        state->errors.push_back(state->fileName + ": no grammar given to the configuration reader");
    } else {
        try {
            Parser(*state, text, *root).run();
        } catch (const std::exception& e) {
            state->ok = false;
            state->errors.push_back(state->fileName + ": configuration grammar fault: " + e.what());
        }
    }
    context->state = state.release();
    return stateOf(context)->ok ? 0 : 1;
}

}  // namespace

int parseText(ct_context* context, std::string_view text, std::string_view fileName, const ct_root* root) {
    if (!context) return 1;
    // Cleared first so that, if anything throws before a state is installed, the context holds
    // null and errors() yields an empty list.
    context->state = nullptr;
    try {
        return parseInto(context, text, fileName, root);
    } catch (...) {
        return 1;
    }
}

std::vector<std::string> errors(const ct_context* context) {
    const State* state = stateOf(context);
    return state ? state->errors : std::vector<std::string>{};
}

}  // namespace confparse

using namespace confparse;

// Reads the whole file with open and read in 64 KiB chunks, retrying reads interrupted by a
// signal, then parses it. A null path counts as a missing file (ENOENT). When reading fails, a
// state holding that single error is still installed, so __get_errors__ can report it; its ok
// stays false, so look-ups return 0.
extern "C" int __vm__(ct_context* context, const char* path, const void* root) {
    if (!context) return 1;
    context->state = nullptr;
    try {
        const std::string name = path ? path : "";
        std::string content;
        int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
        int readError = path ? 0 : ENOENT;
        if (fd < 0) {
            readError = errno;
        } else {
            char buffer[65536];
            for (;;) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    readError = errno;
                    break;
                }
                if (n == 0) break;
                content.append(buffer, static_cast<size_t>(n));
            }
            ::close(fd);
        }
        if (readError != 0) {
            auto state = std::make_unique<State>();
            state->fileName = name;
            state->errors.push_back(name + ": cannot read the configuration file: " + std::strerror(readError));
            context->state = state.release();
            return 1;
        }
        return parseInto(context, content, name, static_cast<const ct_root*>(root));
    } catch (...) {
        return 1;
    }
}

extern "C" const char* __get_errors__(ct_context* context, FILE* out) {
    State* state = stateOf(context);
    if (!state || state->errors.empty()) return nullptr;
    try {
        // Rebuilt on each call, so the returned pointer stays valid until the next call or
        // __free_config__.
        state->errorText.clear();
        for (const std::string& e : state->errors) state->errorText += e + "\n";
        std::fputs(state->errorText.c_str(), out ? out : stderr);
        return state->errorText.c_str();
    } catch (...) {
        return nullptr;
    }
}

extern "C" int __get_data__(ct_context* context, const char* format, void** slots) {
    State* state = stateOf(context);
    if (!state || !state->ok || !format || !slots || format[0] != 'P') return 0;
    try {
        // Only 'P', 's' and 'i' are accepted, the format must start with a path word, and every
        // 'P' slot needs a word. The cursor key is the format followed by each word after a NUL,
        // e.g. "Ps\0cdm", so different words get separate cursors.
        std::string key = format;
        for (size_t i = 0; format[i]; ++i) {
            char letter = format[i];
            if (letter != 'P' && letter != 's' && letter != 'i') return 0;
            if (letter == 'P') {
                if (!slots[i]) return 0;
                key += '\0';
                key += static_cast<const char*>(slots[i]);
            }
        }
        // Every occurrence is delivered once, then the end is reported once, so a loop until 0
        // always ends; the call after that starts again from the first occurrence.
        State::Cursor& cursor = state->cursors[key];
        // Answers are gathered afresh from the parsed tree at the start of each round.
        if (cursor.next == 0) {
            std::vector<void*> current(std::strlen(format), nullptr);
            cursor.results.clear();
            collect(state->top, format, slots, 0, current, cursor.results);
        }
        // Example: two matching occurrences give 1, 1, then 0 (which resets next), then 1 again
        // from the first.
        if (cursor.next >= cursor.results.size()) {
            cursor.next = 0;
            return 0;
        }
        const std::vector<void*>& found = cursor.results[cursor.next++];
        for (size_t i = 0; format[i]; ++i) {
            // 'P' slots keep the caller's words; value slots get pointers into the stored values.
            if (format[i] != 'P') slots[i] = found[i];
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

// Deleting the state frees every stored text through FreeDeleter, and pointers from __get_data__
// and __get_errors__ become invalid.
extern "C" void __free_config__(ct_context* context) {
    if (!context) return;
    delete stateOf(context);
    context->state = nullptr;
}

extern "C" int parse_string_to_string(const char* text, void* result) {
    if (!text || !result) return 1;
    char* copy = strdup(text);
    *static_cast<char**>(result) = copy;
    return copy ? 0 : 1;
}

extern "C" int parse_int_to_int(const char* text, void* result) {
    if (!text || !result) return 1;
    const char* end = text + std::strlen(text);
    int64_t value = 0;
    // from_chars must consume the whole text, so "12x" fails, as does a number outside int64_t;
    // the result is written only on success.
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end) return 1;
    *static_cast<int64_t*>(result) = value;
    return 0;
}
