// AsDays: a number of seconds, or a date's seconds since 1970-01-01, counted in whole days
// (truncated toward zero).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/time_unit_map_base.h"

// Works in units of 86400 seconds a day. For example, 100000 seconds give 1 day and -100000 give
// -1.
class AsDays : public TimeUnitMapBase {
public:
    AsDays(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
           TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : TimeUnitMapBase(params, inputs, tm, table, resultSize, 86400, "AsDays") {}
};

class AsDaysRuleCreator : public TMAggregatingRuleCreator {
public:
    AsDaysRuleCreator() : TMAggregatingRuleCreator("AsDays", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // The caller receives the rule built with this creator's parameters, inputs and table.
        return new AsDays(params, inputs, tm, table, resultSize);
    }
};

static AsDaysRuleCreator rc;
