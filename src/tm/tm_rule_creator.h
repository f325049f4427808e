#pragma once
// The rule registry: every rule kind has one static creator object that registers itself under
// its rule name before main runs and removes itself at exit. createRule is the one entry through
// which a rule is made from a name, its parameters and the chain's current field list; creating a
// rule adds its output fields to that list and removes the inputs it consumes.
//
// Two creator families do the common wiring: aggregating rules fold several inputs into one
// result, mapping rules map each input to one output of the same name.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <vector>

#include "tm/cdm_table_context.h"
#include "tm/field_mapper.h"
#include "tm/tm_rule.h"

class TMRuleCreator {
public:
    using Registry = std::map<std::string, TMRuleCreator const*>;

    TMRuleCreator(std::string name, bool takesInput, bool producesOutput, bool mayStandAlone,
                  bool conditionallyChainable, bool multiSizedOutput);
    // Not virtual: creators are static objects destroyed through their own classes.
    ~TMRuleCreator();
    TMRuleCreator(TMRuleCreator const&) = delete;
    TMRuleCreator& operator=(TMRuleCreator const&) = delete;

    virtual bool isAggregatingCreator() const { return false; }
    // Makes the rule; the caller owns it. `fields` is the chain's field list, which the rule's
    // outputs and consumed inputs change.
    virtual TMRule* instantiateRule(boost::json::array const& params, std::vector<AbstractField const*>& fields,
                                    FieldInputMapper const& in, FieldOutputMapper const& out,
                                    TransformLookups const& tm, CdmTableContext const* table, int resultSize) const = 0;

    // Name to creator, exact and case-sensitive; created on first use so that registrations
    // from static initialisers work in any order.
    static Registry& ruleCreators();
    // Inserts, or replaces the creator already registered under the name.
    static void registerRule(std::string const& name, TMRuleCreator const* creator);
    static void deregisterRule(std::string const& name);

    // False for an unregistered name.
    static bool isConditionalChainable(std::string const& name);
    static bool isAggregating(std::string const& name);
    static bool isNoInput(std::string const& name);
    // A registered rule that takes input and maps each input to one output of the same name.
    static bool isMappingInPlace(std::string const& name);

    // Checks the call against the creator's flags and makes the rule; the caller owns it.
    // Throws NoSuchRule for an unregistered name, BadInput for a call the rule cannot take, and
    // SyntaxError for an input filter naming a field the chain does not have. `resultSize` is the
    // number of results the statement expects, -1 for unlimited.
    static TMRule* createRule(std::string const& name, boost::json::value const& params, int resultSize,
                              std::vector<AbstractField const*>& fields, TransformLookups const& tm,
                              CdmTableContext const* table, FieldInputMapper const& in, FieldOutputMapper const& out);

    const bool takesInput;
    const bool producesOutput;
    const bool mayStandAlone;
    const bool conditionallyChainable;
    const bool multiSizedOutput;
    const std::string name;
};

// A rule that folds its inputs into one result field.
class TMAggregatingRule : public TMRule {
public:
    TMAggregatingRule() = default;

    FieldInputMapper const* getInputMapper() const override { return &inputMapper; }
    std::vector<AbstractField const*> getOutputFields() const override;
    bool hasEmptyOutputSemantics() const override { return emptyOutput; }
    bool forcesDelete() const override { return forcesDeleteFlag; }
    bool isNoInput() const override { return !takesInputFlag; }

    // The type of the result.
    virtual ValueType aggregateType() const = 0;
    // The element type of an array result.
    virtual ValueType aggregateElementType() const { return ValueType::Unknown; }
    // Told the type the elements of the arrays it reads share: a rule that weighs elements one by
    // one, and whose result is one of them, takes it as its own.
    virtual void weighElementsOf(ValueType) {}
    // The name of the output field of the rule's own making; empty means the rule's name.
    virtual std::string const& outputFieldName() const;
    // Types the result as that of the value the rule works on when the row runs, where the
    // field list it was made over held more than that value.
    void retypeResult(ValueType type) {
        if (!outputFields.empty() && type != ValueType::Unknown) outputFields.back().overrideType(type);
    }

protected:
    friend class TMAggregatingRuleCreator;

    // The rule writes to a field of its own making rather than to a named output.
    bool emptyOutput = true;
    bool forcesDeleteFlag = false;
    bool takesInputFlag = true;
    FieldInputMapper inputMapper;
    FieldOutputMapper outputMapper;
    // The fields that leave the chain's field list.
    FieldDeleteMapper deleteMapper;
};

// A rule that maps each input field to one output field.
class TMMappingRule : public TMRule {
public:
    TMMappingRule() = default;

    FieldInputMapper const* getInputMapper() const override { return &inputMapper; }
    std::vector<AbstractField const*> getOutputFields() const override;

    // The type the rule produces for the input field at `position`; may throw BadInput.
    virtual ValueType mapType(AbstractField const* field, int position) const = 0;

protected:
    friend class TMMappingRuleCreator;

    // The output mapper names the output fields.
    bool dedicatedOutput = false;
    FieldInputMapper inputMapper;
    FieldOutputMapper outputMapper;
};

class TMAggregatingRuleCreator : public TMRuleCreator {
public:
    // Note the order: the delete flag is the third argument.
    TMAggregatingRuleCreator(std::string name, bool takesInput, bool producesOutput, bool forcesDelete,
                             bool mayStandAlone, bool conditionallyChainable, bool multiSizedOutput);

    bool isAggregatingCreator() const override { return true; }
    TMRule* instantiateRule(boost::json::array const& params, std::vector<AbstractField const*>& fields,
                            FieldInputMapper const& in, FieldOutputMapper const& out, TransformLookups const& tm,
                            CdmTableContext const* table, int resultSize) const override;
    // `inputs` are the chain's fields the call reads, in the input filter's order.
    virtual TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                          std::vector<AbstractField const*> const& inputs,
                                                          TransformLookups const& tm, CdmTableContext const* table,
                                                          int resultSize) const = 0;

    // The consumed inputs leave the field list even when the rule writes to a named output.
    const bool forcesDelete;

private:
    void createOutputField(std::vector<AbstractField const*>& fields, FieldOutputMapper const& out,
                           TMAggregatingRule* rule) const;
};

class TMMappingRuleCreator : public TMRuleCreator {
public:
    TMMappingRuleCreator(std::string name, bool conditionallyChainable, bool multiSizedOutput);

    TMRule* instantiateRule(boost::json::array const& params, std::vector<AbstractField const*>& fields,
                            FieldInputMapper const& in, FieldOutputMapper const& out, TransformLookups const& tm,
                            CdmTableContext const* table, int resultSize) const override;
    virtual TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                                  CdmTableContext const* table, int resultSize) const = 0;

private:
    void createOutputFields(TMMappingRule* rule, std::vector<AbstractField const*>& fields,
                            FieldInputMapper const& in, FieldOutputMapper const& out) const;
    void mapTypesForDedicatedOutput(TMMappingRule* rule, std::vector<AbstractField const*>& fields) const;
};
