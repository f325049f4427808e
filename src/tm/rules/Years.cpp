// Years: a count of years (365 days each) as a whole number of seconds (a float count truncated toward zero).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/time_map_base.h"

// A TimeMapBase whose only own input is the factor 31536000, which is 365 × 86,400, the number of
// seconds in one 365-day year; leap days are not counted.
class Years : public TimeMapBase {
public:
    Years(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const& tm,
          CdmTableContext const* table, int resultSize)
        : TimeMapBase(params, inputs, tm, table, resultSize, 31536000, "Years") {}
};

class YearsRuleCreator : public TMAggregatingRuleCreator {
public:
    YearsRuleCreator() : TMAggregatingRuleCreator("Years", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // A raw pointer that no one here keeps; the caller is left holding the only handle to the
        // rule.
        return new Years(params, inputs, tm, table, resultSize);
    }
};

// A static object at file scope, constructed during static initialization and hidden from other
// files by internal linkage.
static YearsRuleCreator rc;
