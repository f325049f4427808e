// AsMonths: a number of seconds, or a date's seconds since 1970-01-01, counted in whole 30-day months
// (truncated toward zero).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/time_unit_map_base.h"

// Has no members of its own. The constructor's unit length and name make up its whole difference
// from the other time-unit rules.
class AsMonths : public TimeUnitMapBase {
public:
    // The unit length is 2592000, which is 30 × 86400 seconds. So 5184000 seconds, or 60 days,
    // comes out as 2 months.
    AsMonths(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
             TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : TimeUnitMapBase(params, inputs, tm, table, resultSize, 2592000, "AsMonths") {}
};

class AsMonthsRuleCreator : public TMAggregatingRuleCreator {
public:
    // Uses the name AsMonths, with the flag values the other time-unit creators use as well.
    AsMonthsRuleCreator() : TMAggregatingRuleCreator("AsMonths", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // Allocates a new AsMonths with new on each call and forwards every argument unchanged.
        return new AsMonths(params, inputs, tm, table, resultSize);
    }
};

// Constructed before main runs. Because it is static, this rc does not clash with the other files'
// objects of the same name.
static AsMonthsRuleCreator rc;
