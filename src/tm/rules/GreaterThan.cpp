// GreaterThan: true when each parameter stands in the order to the next one (a > b > c ...).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/comparison_base.h"

// All comparison logic lives in ComparisonBase. This class only passes the rule name, the
// GREATER_THAN operator and the text "higher than".
class GreaterThan : public ComparisonBase {
public:
    GreaterThan(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
                TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : ComparisonBase(params, inputs, tm, table, resultSize, "GreaterThan", GREATER_THAN, "higher than") {}
};

// The creator builds GreaterThan rules under the name "GreaterThan". The booleans are passed
// unchanged to the base creator.
class GreaterThanRuleCreator : public TMAggregatingRuleCreator {
public:
    GreaterThanRuleCreator() : TMAggregatingRuleCreator("GreaterThan", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new GreaterThan(params, inputs, tm, table, resultSize);
    }
};

// A single static creator is built at program start, and its name goes to the
// TMAggregatingRuleCreator base.
static GreaterThanRuleCreator rc;
