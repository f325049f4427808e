// Break(): ends the chain for the row; the values produced so far stand. The plan compiler turns
// it into a jump to "__end__".
#include <boost/json.hpp>

#include "tm/tm_rule_creator.h"

namespace {

class Break : public TMAggregatingRule {
public:
    Break(boost::json::array const& parameters, std::vector<AbstractField const*> const&, TransformLookups const&,
          CdmTableContext const*, int resultSize) {
        // Sizes 0 and 1 pass, while -1 or any count above one throws. The size is checked before
        // the parameters, so a multi-sized Break that also has parameters reports the size error.
        if (resultSize == -1 || resultSize > 1) throw BadInput("`Break' does not support multi-sized results");
        if (!parameters.empty()) throw BadInput("Break does not accept any input");
        // breaking is not declared in this class. Setting it at construction is the only state
        // this rule carries, because no execute is defined here.
        breaking = true;
    }
    ~Break() override = default;

    // The control-flow kind BreakFlow is the rule's whole behaviour. aggregateType stays Unknown
    // because Break yields no value of its own.
    int getControlFlowKind() const override { return BreakFlow; }
    ValueType aggregateType() const override { return ValueType::Unknown; }
};

class BreakRuleCreator : public TMAggregatingRuleCreator {
public:
    BreakRuleCreator() : TMAggregatingRuleCreator("Break", false, false, false, false, false, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Break(parameters, inputs, tm, table, resultSize);
    }
};

// A single creator object exists for the program's life. Break rules are produced through its
// instantiateAggregatingRule, which returns a new object.
BreakRuleCreator rc;

}  // namespace
