/*
 * Runs the lexer and parser over one text and turns a failed parse into a single SyntaxError that
 * quotes the offending line.
 */
#include "parser/front_end.h"

#include <vector>

#include "parser/lexer.h"
#include "parser/parser.h"
#include "parser/syntax_error.h"

namespace etl_parser {

std::unique_ptr<RuleChain> parseToAst(const std::string& text, bool full, bool multi) {
    Lexer lexer(text);
    Parser parser(lexer, full ? ParseMode::Full : ParseMode::RulesOnly, multi);
    std::vector<ParseError> errors;
    // Every reported error is kept, but only the first one reaches the message.
    parser.setErrorCallback([&errors](const ParseError& e) { errors.push_back(e); });
    std::unique_ptr<RuleChain> chain = parser.parse();
    if (!parser.hadError() && errors.empty()) return chain;
    // A partial tree is dropped before throwing.
    chain.reset();
    throw SyntaxError(errors.empty() ? std::string("Parse error") : formatError(errors.front(), text));
}

std::string formatError(const ParseError& error, const std::string& text) {
    std::string out = error.what();
    out += '\n';

    // Line numbers count from 1; a line after a final '\n' does not exist.
    std::string line;
    bool found = false;
    size_t start = 0;
    uint32_t number = 1;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (number == error.location.line) {
            line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            found = true;
            break;
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
        ++number;
    }
    if (!found) line = text.substr(0, text.find('\n'));
    out += line;
    out += '\n';

    // Column 5 gives four spaces and then the caret; column 0 leaves the last line empty.
    if (error.location.column != 0) {
        out.append(error.location.column - 1, ' ');
        out += '^';
    }
    return out;
}

}  // namespace etl_parser
