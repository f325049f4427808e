#pragma once
// Reads the logic of a table-to-table map for its source filters: each First or Last rule keeps,
// of every group of source rows, only the row with the smallest (First) or greatest (Last) order
// key. Other rules of the text are ignored.
#include <string>
#include <vector>

#include "parser/parser_result_handler.h"

class FilterDefinition;
class TMSourceTable;

class TMFilterRuleHandler : public ParserResultHandler {
public:
    explicit TMFilterRuleHandler(TMSourceTable const* sourceTable) : sourceTable(sourceTable) {}
    // The definitions belong to the caller and are not deleted here.
    ~TMFilterRuleHandler() override = default;

    void handleRule(std::vector<std::string> const& ruleNames, std::vector<boost::json::array> const& params,
                    FieldInputMapper const& inputs, FieldOutputMapper const& outputs,
                    std::vector<int> const& resultSizes) override;
    bool isRuleConditionalChainable(std::string const&) override { return false; }

    // The definitions of the accepted rules, in order; the caller takes them over.
    std::vector<FilterDefinition const*> const& getFilterDefinitions() const { return filterDefinitions; }

private:
    std::vector<FilterDefinition const*> filterDefinitions;
    TMSourceTable const* sourceTable;
};
