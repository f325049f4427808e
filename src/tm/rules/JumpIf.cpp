// :field => JumpIf(value, "name"): the chain continues at the named mark when the field's value
// equals `value`.
#include "tm/rules/conditional_jump.h"

namespace {

// These are this rule's messages for ConditionalJump, in the field order of Texts, with the rule
// name first. Several are fragments that end in an opening backtick or begin with a space.
ConditionalJump::Texts const texts{
    "JumpIf",
    "`JumpIf' does not support multi-sized results.",
    "JumpIf only accepts a single input.",
    " inputs were given",
    "JumpIf accepts two parameters, the first must match the input value for the jump to be performed, and the "
    "second must be a string of the Mark to jump to.",
    "JumpIf accepts input of types: INTEGER, STRING, FLOAT, DATE, or BOOLEAN, but it gets: `",
    "JumpIf requires the type of the input and the type of the parameter to be identical. Currently you have the "
    "input type: `",
    "JumpIf requires the second parameter input to be a STRING.",
};

// ConditionalJump does the checking and jumping. This class only chooses these texts and the
// JumpIfFlow kind.
class JumpIf : public ConditionalJump {
public:
    // The lookups and the table context go unused.
    JumpIf(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
           TransformLookups const&, CdmTableContext const*, int resultSize)
        : ConditionalJump(texts, JumpIfFlow, parameters, inputs, resultSize) {}
    ~JumpIf() override = default;
};

class JumpIfRuleCreator : public TMAggregatingRuleCreator {
public:
    // The booleans are passed unchanged to the base creator under the name "JumpIf".
    JumpIfRuleCreator() : TMAggregatingRuleCreator("JumpIf", true, true, false, false, false, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new JumpIf(parameters, inputs, tm, table, resultSize);
    }
};

// The creator sits in an anonymous namespace, so it is private to this file.
JumpIfRuleCreator rc;

}  // namespace
