#pragma once
// The older rule-text syntax: a sequence of rule calls read straight from the characters, each
// delivered to the handler as soon as it ends.
#include <string>

class ParserResultHandler;

// Reads `text` and calls handler.handleRule once per statement, in order. full allows result-size
// declarations and the checks after a call; multi allows the declarations themselves. Errors are
// SyntaxErrors (a number beyond the 64-bit or double range is std::out_of_range); statements
// delivered before an error stay delivered.
void parseOlderRules(const std::string& text, ParserResultHandler& handler, bool full, bool multi);
