// Hours: a count of hours as a whole number of seconds (a float count truncated toward zero).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/time_map_base.h"

// TimeMapBase does the conversion. This class gives it 3600 seconds per hour, so 2 hours becomes
// 7200 seconds.
class Hours : public TimeMapBase {
public:
    Hours(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const& tm,
          CdmTableContext const* table, int resultSize)
        : TimeMapBase(params, inputs, tm, table, resultSize, 3600, "Hours") {}
};

class HoursRuleCreator : public TMAggregatingRuleCreator {
public:
    // The booleans are passed unchanged to the base creator under the name "Hours".
    HoursRuleCreator() : TMAggregatingRuleCreator("Hours", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Hours(params, inputs, tm, table, resultSize);
    }
};

// A single static creator is built at program start.
static HoursRuleCreator rc;
