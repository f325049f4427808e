// Months: a count of 30-day months as a whole number of seconds (a float count truncated toward zero).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/time_map_base.h"

// TimeMapBase does the work. The factor 2592000 is 30 × 24 × 3600 seconds, so 2 months gives
// 5184000.
class Months : public TimeMapBase {
public:
    Months(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
           TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : TimeMapBase(params, inputs, tm, table, resultSize, 2592000, "Months") {}
};

class MonthsRuleCreator : public TMAggregatingRuleCreator {
public:
    // Shares the flag set of Minutes, with the fourth flag true.
    MonthsRuleCreator() : TMAggregatingRuleCreator("Months", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // The constructor does every check, so bad parameters throw before the rule exists.
        return new Months(params, inputs, tm, table, resultSize);
    }
};

// Constructed once at static initialization.
static MonthsRuleCreator rc;
