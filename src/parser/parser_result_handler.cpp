/*
 * Default bodies for the optional hooks of ParserResultHandler. The block, fallback, parallel and
 * for-each handlers throw SyntaxError, so a handler that does not override them rejects those
 * constructs. The rule queries answer false, and the starting-value queries answer an empty
 * string.
 */
#include "parser/parser_result_handler.h"

namespace {
// Each message is shared by the begin and end hooks of its kind, so a failure reads the same
// whichever of the two is called first.
const char* const kFallbackUnsupported = "`{} || {}' fallback blocks are not supported in this context";
const char* const kParallelUnsupported = "`{} ++ {}' parallel blocks are not supported in this context";
}  // namespace

void ParserResultHandler::handleForEach(const std::vector<std::string>&, const std::vector<boost::json::array>&,
                                        const FieldOutputMapper&, const std::vector<int>&) {
    throw SyntaxError("`|' (forEach) is not supported in this context");
}

bool ParserResultHandler::isRuleConditionalChainable(const std::string&) { return false; }
bool ParserResultHandler::isRuleAggregating(const std::string&) { return false; }
bool ParserResultHandler::isRuleNoInput(const std::string&) { return false; }
bool ParserResultHandler::isRuleMappingInPlace(const std::string&) { return false; }
// An empty result stands for "no single starting field", and the empty type below for "no common
// type", as the header describes.
std::string ParserResultHandler::startingValueName() { return {}; }
std::string ParserResultHandler::startingValueType() { return {}; }
bool ParserResultHandler::startsFromSeveralValues() { return false; }

void ParserResultHandler::handleFallbackBegin(const std::string&) { throw SyntaxError(kFallbackUnsupported); }
void ParserResultHandler::handleBlockNext() { throw SyntaxError("Block separator not supported in this context"); }
void ParserResultHandler::handleFallbackEnd() { throw SyntaxError(kFallbackUnsupported); }
void ParserResultHandler::handleParallelBegin(const std::string&) { throw SyntaxError(kParallelUnsupported); }
void ParserResultHandler::handleParallelEnd() { throw SyntaxError(kParallelUnsupported); }
