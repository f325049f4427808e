#pragma once
// What a rule-text front end reports to: one call per rule statement, for-each stage and block
// group, with the rule parameters in their JSON forms (see rule_params.h).
#include <boost/json/array.hpp>
#include <string>
#include <vector>

#include "parser/syntax_error.h"
#include "tm/field_mapper.h"

class ParserResultHandler {
public:
    virtual ~ParserResultHandler() = default;

    // One rule statement. ruleNames, params and resultSizes run in parallel; more than one entry
    // is a conditional chain. A result size is 1, a declared positive number, or -1 (unlimited).
    virtual void handleRule(const std::vector<std::string>& ruleNames, const std::vector<boost::json::array>& params,
                            const FieldInputMapper& inputs, const FieldOutputMapper& outputs,
                            const std::vector<int>& resultSizes) = 0;

    // The defaults below reject the construct for contexts that do not support it.
    virtual void handleForEach(const std::vector<std::string>& ruleNames, const std::vector<boost::json::array>& params,
                               const FieldOutputMapper& outputs, const std::vector<int>& resultSizes);
    // Called once, before the SyntaxError of a failed parse is thrown.
    virtual void parsingFailed() {}
    virtual bool isRuleConditionalChainable(const std::string& ruleName);
    virtual bool isRuleAggregating(const std::string& ruleName);
    virtual bool isRuleNoInput(const std::string& ruleName);
    // Whether the named rule maps each value it is given in place (a value the chain holds stays
    // under its name). The default, false, asks nothing of how a rule works.
    virtual bool isRuleMappingInPlace(const std::string& ruleName);
    // The field whose value a logic text starts from, which an If without Else or a Switch without
    // Default keeps when none of its branches runs; empty when there is no single such field.
    virtual std::string startingValueName();
    // The type word (as SetValue takes it) of the values a logic text starts from, where they all
    // have one; empty otherwise.
    virtual std::string startingValueType();
    // Whether a logic text starts from several values (a field's logic over several arrows, one per
    // arrow).
    virtual bool startsFromSeveralValues();
    virtual void handleFallbackBegin(const std::string& name);
    virtual void handleBlockNext();
    virtual void handleFallbackEnd();
    virtual void handleParallelBegin(const std::string& name);
    virtual void handleParallelEnd();
};
