// Minutes: a count of minutes as a whole number of seconds (a float count truncated toward zero).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/time_map_base.h"

// TimeMapBase does all the work. The factor of 60 turns a count of minutes into seconds, so 3
// minutes gives 180.
class Minutes : public TimeMapBase {
public:
    Minutes(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
            TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : TimeMapBase(params, inputs, tm, table, resultSize, 60, "Minutes") {}
};

class MinutesRuleCreator : public TMAggregatingRuleCreator {
public:
    // Differs from the comparison creators only in its fourth flag, which is true.
    MinutesRuleCreator() : TMAggregatingRuleCreator("Minutes", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // The constructor does every check, so bad parameters throw before the rule exists.
        return new Minutes(params, inputs, tm, table, resultSize);
    }
};

// Constructed once at static initialization.
static MinutesRuleCreator rc;
