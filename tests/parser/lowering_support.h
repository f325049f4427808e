#pragma once
// Helpers for tests of the passes after the parser: folding, lowering, code generation and the
// front end. Each restarts the numbering of temporaries and labels first, so that goldens start
// at _tmp_1 and label _1.
#include <string>
#include <vector>

#include "recording_handler_support.h"

namespace parser_test {

// Parses `text` (full grammar, result sizes allowed) and folds its operators; one printed
// statement per entry. A parse error fails the calling test.
std::vector<std::string> foldText(const std::string& text);

// The same, then lowered with a handler that answers the pipeline queries from `options`.
std::vector<std::string> lowerText(const std::string& text, RecordingHandler::Options options = {});

// createRules through a recording handler; the handler's lines, plus a last line
// "throws: <message>" when the call threw a SyntaxError.
std::vector<std::string> recordRules(const std::string& text, bool full = true, bool multi = true,
                                     RecordingHandler::Options options = {});

}  // namespace parser_test
