// AsMinutes: a number of seconds, or a date's seconds since 1970-01-01, counted in whole minutes
// (truncated toward zero).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/time_unit_map_base.h"

// Adds no members of its own. All of its behaviour comes from TimeUnitMapBase, which is set up
// through the unit length and rule name given in the constructor.
class AsMinutes : public TimeUnitMapBase {
public:
    // The unit length passed is 60, the number of seconds in one minute. For example, 3600 seconds
    // gives 60 minutes.
    AsMinutes(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
              TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : TimeUnitMapBase(params, inputs, tm, table, resultSize, 60, "AsMinutes") {}
};

class AsMinutesRuleCreator : public TMAggregatingRuleCreator {
public:
    // Uses the name AsMinutes and the same flag values as the other time-unit creators.
    AsMinutesRuleCreator() : TMAggregatingRuleCreator("AsMinutes", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // Each call allocates a new rule with new and passes every argument through unchanged. The
        // creator keeps no pointer to the rule.
        return new AsMinutes(params, inputs, tm, table, resultSize);
    }
};

// Built during static initialisation. Static linkage keeps this rc apart from the same-named
// objects in the other rule files.
static AsMinutesRuleCreator rc;
