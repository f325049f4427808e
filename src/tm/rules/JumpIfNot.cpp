// :field => JumpIfNot(value, "name"): the chain continues at the named mark when the field's value
// differs from `value`.
#include "tm/rules/conditional_jump.h"

namespace {

// These are this rule's messages for ConditionalJump, in the field order of Texts, with the rule
// name first. Several are fragments that end in an opening backtick or begin with a space.
ConditionalJump::Texts const texts{
    "JumpIfNot",
    "`JumpIfNot' does not support multi-sized results.",
    "JumpIfNot only accepts a single input. ",
    " inputs were given.",
    "JumpIfNot accepts two parameters, the first must be unlike the input value for the jump to be performed, and "
    "the second must be a string of the Mark to jump to.",
    "JumpIfNot accepts input of types: INTEGER, STRING, FLOAT, DATE, or BOOLEAN, but it gets: `",
    "JumpIfNot requires the type of the input and the type of the parameter to be identical. Currently you have the "
    "input type: `",
    "JumpIfNot requires the second parameter input to be a STRING.",
};

// ConditionalJump does all the checking and jumping. This class only chooses these texts and the
// JumpIfNotFlow kind, which reverses the match condition of JumpIf.
class JumpIfNot : public ConditionalJump {
public:
    // The lookups and the table context go unused.
    JumpIfNot(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
              TransformLookups const&, CdmTableContext const*, int resultSize)
        : ConditionalJump(texts, JumpIfNotFlow, parameters, inputs, resultSize) {}
    ~JumpIfNot() override = default;
};

class JumpIfNotRuleCreator : public TMAggregatingRuleCreator {
public:
    // The booleans are passed unchanged to the base creator under the name "JumpIfNot".
    JumpIfNotRuleCreator() : TMAggregatingRuleCreator("JumpIfNot", true, true, false, false, false, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new JumpIfNot(parameters, inputs, tm, table, resultSize);
    }
};

// The creator sits in an anonymous namespace, so it is private to this file.
JumpIfNotRuleCreator rc;

}  // namespace
