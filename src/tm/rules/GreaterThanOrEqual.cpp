// GreaterThanOrEqual: true when each parameter stands in the order to the next one (a >= b >= c ...).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/comparison_base.h"

// ComparisonBase does all the work. This class only supplies the name, the GREATER_THAN_OR_EQUAL
// operator and the text "higher or equal to", so a parameter equal to the next one still holds.
class GreaterThanOrEqual : public ComparisonBase {
public:
    GreaterThanOrEqual(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
                       TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : ComparisonBase(params, inputs, tm, table, resultSize, "GreaterThanOrEqual", GREATER_THAN_OR_EQUAL,
                         "higher or equal to") {}
};

// The creator builds GreaterThanOrEqual rules under that name, passing its booleans unchanged to
// the base creator.
class GreaterThanOrEqualRuleCreator : public TMAggregatingRuleCreator {
public:
    GreaterThanOrEqualRuleCreator() : TMAggregatingRuleCreator("GreaterThanOrEqual", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new GreaterThanOrEqual(params, inputs, tm, table, resultSize);
    }
};

// A single static creator is built at program start, and its name goes to the
// TMAggregatingRuleCreator base.
static GreaterThanOrEqualRuleCreator rc;
