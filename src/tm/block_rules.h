#pragma once
// The rules that carry the block constructs of field logic: a fallback group (blocks joined by
// "||"), a parallel group (blocks joined by "++") and a for-each stage ("|"). They hold what the
// chain plan compiler needs; they are never executed as rules themselves.
#include <boost/json/array.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tm/cdm_table_context.h"
#include "tm/tm_field_impl.h"
#include "tm/tm_rule.h"
#include "tm/tm_table_impl.h"

class TMRuleChain;

class BlockGroupRule : public TMRule {
public:
    // Takes over the sub-chains, one per block in block order; `name` is the group's output
    // variable and may be empty. The group reads what its blocks read: the other CDM fields of
    // the row and the tables their rules depend on.
    BlockGroupRule(std::vector<TMRuleChain*> subChains, std::string name);
    ~BlockGroupRule() override;

    std::vector<TMRuleChain*> const& getSubChains() const { return subChains; }
    std::string const& getOutputName() const { return outputName; }
    // The field the group's result carries, so that a later statement (a branch's Use) finds it by
    // the group's output name: the field the handler gave the name, else an array of that name.
    AbstractField const* groupResultField() const { return givenResultField != nullptr ? givenResultField : &resultField; }
    void setResultField(AbstractField const* field) { givenResultField = field; }

private:
    std::vector<TMRuleChain*> subChains;
    std::string outputName;
    TMFieldImpl resultField;
    AbstractField const* givenResultField = nullptr;
};

// The first block that yields a value gives the result.
class FallbackRule : public BlockGroupRule {
public:
    using BlockGroupRule::BlockGroupRule;
};

// Every block runs; the results are gathered into one array.
class ParallelRule : public BlockGroupRule {
public:
    using BlockGroupRule::BlockGroupRule;
};

// Inner rules applied to every element of an array.
class ForEachRule : public TMRule {
public:
    // Takes over the three vectors that describe the inner rules. Throws BadInput when the table
    // is not in new mode or there is no inner rule.
    ForEachRule(std::vector<std::string> ruleNames, std::vector<boost::json::array> ruleParameters,
                std::vector<int> resultSizes, TransformLookups const& tm, CdmTableContext const* table,
                std::string const& elementName, ValueType elementType);
    ~ForEachRule() override;

    // Creates the inner rules exactly once, also under concurrent first use. Each inner rule is
    // built against the element typed as the previous rule's result. May throw what createRule
    // throws; the rules are then created on the next call.
    void ensureInnerRules() const;

    AbstractField const* getElementField() const { return &elementField; }
    // The type of each element the stages give (Unknown until the inner rules are made, or where
    // they do not say).
    ValueType stagedElementType() const { return stagedType; }
    // Counts, for the table log, the elements a stage failed on or rejected, which the array
    // leaves out (null where nothing reports them).
    UnreadableValues* leftOutElements() const { return leftOut; }
    // The rewritten array goes on under this name (`... | Trim() => :clean'); null when unnamed.
    void nameResult(std::string const& name) { resultField.emplace(name, ValueType::Array, nullptr); }
    AbstractField const* getResultField() const { return resultField ? &*resultField : nullptr; }
    std::vector<TMRule*> const& getInnerRules() const { return innerRules; }
    std::vector<int> const& getResultSizes() const { return resultSizes; }
    std::vector<std::string> const& getRuleNames() const { return ruleNames; }

private:
    std::vector<std::string> ruleNames;
    std::vector<boost::json::array> ruleParameters;
    std::vector<int> resultSizes;
    TransformLookups const* lookups;
    CdmTableContext const* table;
    mutable std::once_flag innerRulesOnce;
    TMTableImpl elementTable;
    mutable TMFieldImpl elementField;
    ValueType elementType;
    mutable std::vector<TMRule*> innerRules;
    mutable ValueType stagedType = ValueType::Unknown;
    UnreadableValues* leftOut = nullptr;
    std::optional<TMFieldImpl> resultField;
};
