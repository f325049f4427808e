// AsYears: a number of seconds, or a date's seconds since 1970-01-01, counted in whole 365-day years
// (truncated toward zero).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/time_unit_map_base.h"

class AsYears : public TimeUnitMapBase {
public:
    AsYears(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
            TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : TimeUnitMapBase(params, inputs, tm, table, resultSize, 31536000, "AsYears") {}
};

class AsYearsRuleCreator : public TMAggregatingRuleCreator {
public:
    AsYearsRuleCreator() : TMAggregatingRuleCreator("AsYears", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new AsYears(params, inputs, tm, table, resultSize);
    }
};

static AsYearsRuleCreator rc;
