/*
 * Records each ParserResultHandler call as one text line in lines_. Small helpers render name
 * lists, parameter JSON, mapper fields and result sizes as bracketed comma lists. Queries are
 * answered by membership in the option sets and are logged only when recordQueries is set.
 * For-each and block calls are logged first and then passed to the base class when supportsBlocks
 * is false. text() joins the lines for golden comparison.
 */
#include "recording_handler_support.h"

#include <boost/json/serialize.hpp>

namespace parser_test {

namespace {

// Wraps items in brackets with commas and no spaces, so {"A","B"} gives "[A,B]" and an empty
// vector gives "[]".
std::string joined(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ",";
        out += items[i];
    }
    return out + "]";
}

std::string names(const std::vector<std::string>& ruleNames) { return "names=" + joined(ruleNames); }

// Each parameter array is serialized on its own, so two rules with params [1] and [] read
// "params=[[1],[]]".
std::string params(const std::vector<boost::json::array>& arrays) {
    std::vector<std::string> items;
    for (const auto& a : arrays) items.push_back(boost::json::serialize(a));
    return "params=" + joined(items);
}

// Sizes keep their sign, so {1,-1} reads "sizes=[1,-1]".
std::string sizes(const std::vector<int>& resultSizes) {
    std::vector<std::string> items;
    for (int s : resultSizes) items.push_back(std::to_string(s));
    return "sizes=" + joined(items);
}

}  // namespace

// Lists each field reference through its own toString, in the order getFields returns them.
std::string RecordingHandler::describeMapper(const FieldMapper& mapper) {
    std::vector<std::string> items;
    for (const auto& ref : mapper.getFields()) items.push_back(ref.toString());
    return joined(items);
}

void RecordingHandler::handleRule(const std::vector<std::string>& ruleNames, const std::vector<boost::json::array>& p,
                                  const FieldInputMapper& inputs, const FieldOutputMapper& outputs,
                                  const std::vector<int>& resultSizes) {
    lines_.push_back("handleRule " + names(ruleNames) + " " + params(p) + " inputs=" + describeMapper(inputs) +
                     " outputs=" + describeMapper(outputs) + " " + sizes(resultSizes));
}

void RecordingHandler::handleForEach(const std::vector<std::string>& ruleNames,
                                     const std::vector<boost::json::array>& p, const FieldOutputMapper& outputs,
                                     const std::vector<int>& resultSizes) {
    lines_.push_back("handleForEach " + names(ruleNames) + " " + params(p) + " outputs=" + describeMapper(outputs) +
                     " " + sizes(resultSizes));
    // The line is pushed before forwarding, so it stays in lines_ whatever the base default then
    // does.
    if (!options_.supportsBlocks) ParserResultHandler::handleForEach(ruleNames, p, outputs, resultSizes);
}

void RecordingHandler::parsingFailed() { lines_.push_back("parsingFailed"); }

// The answer depends only on set membership. recordQueries only controls logging, as in
// "isRuleNoInput A -> true".
bool RecordingHandler::query(const char* what, const std::set<std::string>& set, const std::string& name) {
    bool answer = set.count(name) > 0;
    if (options_.recordQueries) lines_.push_back(std::string(what) + " " + name + " -> " + (answer ? "true" : "false"));
    return answer;
}

bool RecordingHandler::isRuleConditionalChainable(const std::string& ruleName) {
    return query("isRuleConditionalChainable", options_.conditionalChainable, ruleName);
}

bool RecordingHandler::isRuleAggregating(const std::string& ruleName) {
    return query("isRuleAggregating", options_.aggregating, ruleName);
}

bool RecordingHandler::isRuleNoInput(const std::string& ruleName) {
    return query("isRuleNoInput", options_.noInput, ruleName);
}

void RecordingHandler::handleFallbackBegin(const std::string& name) {
    lines_.push_back("handleFallbackBegin " + name);
    if (!options_.supportsBlocks) ParserResultHandler::handleFallbackBegin(name);
}

void RecordingHandler::handleBlockNext() {
    lines_.push_back("handleBlockNext");
    if (!options_.supportsBlocks) ParserResultHandler::handleBlockNext();
}

void RecordingHandler::handleFallbackEnd() {
    lines_.push_back("handleFallbackEnd");
    if (!options_.supportsBlocks) ParserResultHandler::handleFallbackEnd();
}

void RecordingHandler::handleParallelBegin(const std::string& name) {
    lines_.push_back("handleParallelBegin " + name);
    if (!options_.supportsBlocks) ParserResultHandler::handleParallelBegin(name);
}

void RecordingHandler::handleParallelEnd() {
    lines_.push_back("handleParallelEnd");
    if (!options_.supportsBlocks) ParserResultHandler::handleParallelEnd();
}

// The separator goes only between lines, so there is no trailing newline and an empty record gives
// "".
std::string RecordingHandler::text() const {
    std::string out;
    for (const auto& l : lines_) {
        if (!out.empty()) out += "\n";
        out += l;
    }
    return out;
}

}  // namespace parser_test
