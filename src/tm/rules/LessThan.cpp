// LessThan: true when each parameter stands in the order to the next one (a < b < c ...).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/comparison_base.h"

// All checking and evaluation live in ComparisonBase. This class only supplies the name
// "LessThan", the LESS_THAN operator and the phrase "lower than".
class LessThan : public ComparisonBase {
public:
    LessThan(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
             TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : ComparisonBase(params, inputs, tm, table, resultSize, "LessThan", LESS_THAN, "lower than") {}
};

class LessThanRuleCreator : public TMAggregatingRuleCreator {
public:
    // An aggregating creator: its rules receive the row's input fields as one vector, which the
    // constructor hands on to ComparisonBase.
    LessThanRuleCreator() : TMAggregatingRuleCreator("LessThan", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new LessThan(params, inputs, tm, table, resultSize);
    }
};

// Constructed once at static initialization and never referred to by name.
static LessThanRuleCreator rc;
