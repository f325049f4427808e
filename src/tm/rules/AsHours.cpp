// AsHours: a number of seconds, or a date's seconds since 1970-01-01, counted in whole hours
// (truncated toward zero).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/time_unit_map_base.h"

// Works in units of 3600 seconds an hour. For example, 7199 seconds give 1 hour and -7199 give -1.
class AsHours : public TimeUnitMapBase {
public:
    AsHours(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
            TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : TimeUnitMapBase(params, inputs, tm, table, resultSize, 3600, "AsHours") {}
};

class AsHoursRuleCreator : public TMAggregatingRuleCreator {
public:
    AsHoursRuleCreator() : TMAggregatingRuleCreator("AsHours", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // The caller receives the rule built with this creator's parameters, inputs and table.
        return new AsHours(params, inputs, tm, table, resultSize);
    }
};

static AsHoursRuleCreator rc;
