#pragma once
// The entry of every logic text: picks the syntax it is written in and drives the handler.
#include <string>

class ParserResultHandler;

// Reads `text` and calls the handler once per rule statement, for-each stage and block group.
// full allows the whole statement grammar, multi result-size suffixes. Texts for which
// etl_parser::usesNewSyntax is true go through etl_parser::parseRules, all others through the
// older syntax. Errors propagate unchanged: SyntaxError, std::out_of_range for a number literal
// beyond its range, and whatever the handler throws.
void createRules(const std::string& text, ParserResultHandler& handler, bool full, bool multi);

namespace etl_parser {

// Whether the text is written in the current syntax: it holds "=>", a '|', a '{', a comment, a
// duration, If, Else or Switch, a '!' before ':' or '(', or an operator applied to a field
// reference. A character scan only; quotes are not looked at.
bool usesNewSyntax(const std::string& text);

// The current syntax: lex, parse, fold operators, lower, generate. A text that does not parse
// calls handler.parsingFailed() and throws a SyntaxError whose message is formatError of the
// first error; the handler has then received nothing else.
void parseRules(const std::string& text, ParserResultHandler& handler, bool full, bool multi);

}  // namespace etl_parser
