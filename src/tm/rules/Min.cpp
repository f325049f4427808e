// Min: the smallest of the row's input values (array elements weighed one by one) and the rule's
// constant parameters, all of one type: strings, integers, floats or dates.
#include "tm/rules/extreme_rule.h"

class Min : public ExtremeRule {
public:
    Min(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
        CdmTableContext const*, int resultSize)
        : ExtremeRule(params, inputs, resultSize, "Min", false) {}
};

class MinRuleCreator : public TMAggregatingRuleCreator {
public:
    MinRuleCreator() : TMAggregatingRuleCreator("Min", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Min(params, inputs, tm, table, resultSize);
    }
};

static MinRuleCreator rc;
