// Days: a count of days as a whole number of seconds (a float count truncated toward zero).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/time_map_base.h"

class Days : public TimeMapBase {
public:
    Days(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const& tm,
         CdmTableContext const* table, int resultSize)
        : TimeMapBase(params, inputs, tm, table, resultSize, 86400, "Days") {}
};

class DaysRuleCreator : public TMAggregatingRuleCreator {
public:
    DaysRuleCreator() : TMAggregatingRuleCreator("Days", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // Each call returns a new rule object for the caller to own.
        return new Days(params, inputs, tm, table, resultSize);
    }
};

static DaysRuleCreator rc;
