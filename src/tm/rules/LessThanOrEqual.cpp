// LessThanOrEqual: true when each parameter stands in the order to the next one (a <= b <= c ...).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/comparison_base.h"

// Differs from LessThan only in the operator it hands to ComparisonBase, LESS_THAN_OR_EQUAL, and
// in its name and the phrase "lower or equal to". Every check and the evaluation of the chain a <=
// b <= c happen in the base.
class LessThanOrEqual : public ComparisonBase {
public:
    LessThanOrEqual(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
                    TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : ComparisonBase(params, inputs, tm, table, resultSize, "LessThanOrEqual", LESS_THAN_OR_EQUAL,
                         "lower or equal to") {}
};

class LessThanOrEqualRuleCreator : public TMAggregatingRuleCreator {
public:
    // An aggregating creator, so the comparison receives every input field of the row as a vector.
    LessThanOrEqualRuleCreator() : TMAggregatingRuleCreator("LessThanOrEqual", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new LessThanOrEqual(params, inputs, tm, table, resultSize);
    }
};

// Constructed once at static initialization; nothing refers to it by name.
static LessThanOrEqualRuleCreator rc;
