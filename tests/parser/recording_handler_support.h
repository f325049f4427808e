#pragma once
// A ParserResultHandler that writes every call it receives as one line of text, for golden tests
// of both rule-text syntaxes and of the passes that drive a handler.
//
// Lines:
//   handleRule names=[A,B] params=[[1],[":x"]] inputs=[:a] outputs=[@t:b] sizes=[1,-1]
//   handleForEach names=[A] params=[[]] outputs=[] sizes=[1]
//   handleFallbackBegin v / handleParallelBegin v (the name, possibly empty)
//   handleBlockNext / handleFallbackEnd / handleParallelEnd / parsingFailed
//   isRuleAggregating A -> false (queries, only when recordQueries is set)
// params is the JSON of each rule's parameter array, serialized compactly.
#include <set>
#include <string>
#include <vector>

#include "parser/parser_result_handler.h"

namespace parser_test {

class RecordingHandler : public ParserResultHandler {
public:
    struct Options {
        // Answer the queries with membership in these sets.
        std::set<std::string> conditionalChainable;
        std::set<std::string> aggregating;
        std::set<std::string> noInput;
        // Rules that map each value in place (not recorded as a query).
        std::set<std::string> mappingInPlace;
        bool recordQueries = false;
        // The answer to startingValueName.
        std::string startingValue;
        // When false, for-each and block calls are recorded and then rejected by the base
        // class's defaults, as a context that does not support them would.
        bool supportsBlocks = true;
    };

    RecordingHandler() = default;
    explicit RecordingHandler(Options options) : options_(std::move(options)) {}

    void handleRule(const std::vector<std::string>& ruleNames, const std::vector<boost::json::array>& params,
                    const FieldInputMapper& inputs, const FieldOutputMapper& outputs,
                    const std::vector<int>& resultSizes) override;
    void handleForEach(const std::vector<std::string>& ruleNames, const std::vector<boost::json::array>& params,
                       const FieldOutputMapper& outputs, const std::vector<int>& resultSizes) override;
    void parsingFailed() override;
    bool isRuleConditionalChainable(const std::string& ruleName) override;
    bool isRuleAggregating(const std::string& ruleName) override;
    bool isRuleNoInput(const std::string& ruleName) override;
    bool isRuleMappingInPlace(const std::string& ruleName) override { return options_.mappingInPlace.count(ruleName) > 0; }
    std::string startingValueName() override { return options_.startingValue; }
    void handleFallbackBegin(const std::string& name) override;
    void handleBlockNext() override;
    void handleFallbackEnd() override;
    void handleParallelBegin(const std::string& name) override;
    void handleParallelEnd() override;

    const std::vector<std::string>& lines() const { return lines_; }
    // The lines joined by '\n'.
    std::string text() const;

    static std::string describeMapper(const FieldMapper& mapper);

private:
    bool query(const char* what, const std::set<std::string>& set, const std::string& name);

    Options options_;
    std::vector<std::string> lines_;
};

}  // namespace parser_test
