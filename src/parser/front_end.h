#pragma once
// Entry points of the current rule-text syntax.
#include <memory>
#include <string>

#include "parser/ast.h"
#include "parser/parse_error.h"

namespace etl_parser {

// Lexes and parses `text` (the full statement grammar when `full`, result-size suffixes allowed
// when `multi`) without folding, lowering or generating. A text with errors throws a SyntaxError
// whose message is formatError of the first error, or "Parse error" when the only error came
// before any could be collected. A number literal beyond its range throws std::out_of_range.
std::unique_ptr<RuleChain> parseToAst(const std::string& text, bool full, bool multi);

// Three lines: the error's "line:column: message", the source line it points into (the first
// line when the text has no such line), and a caret under its column.
std::string formatError(const ParseError& error, const std::string& text);

}  // namespace etl_parser
