// AsSeconds: a number of seconds, or a date's seconds since 1970-01-01, unchanged as an integer.
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/time_unit_map_base.h"

// Adds nothing to TimeUnitMapBase beyond the unit length and the name set in its constructor.
class AsSeconds : public TimeUnitMapBase {
public:
    // A unit length of 1 keeps the count in seconds. For example, 90 seconds stays 90.
    AsSeconds(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
              TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : TimeUnitMapBase(params, inputs, tm, table, resultSize, 1, "AsSeconds") {}
};

class AsSecondsRuleCreator : public TMAggregatingRuleCreator {
public:
    // Uses the name AsSeconds and the same flag pattern as the other time-unit creators.
    AsSecondsRuleCreator() : TMAggregatingRuleCreator("AsSeconds", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // Returns a freshly allocated AsSeconds. Every argument passes straight through.
        return new AsSeconds(params, inputs, tm, table, resultSize);
    }
};

// A static instance built at static initialisation. Its internal linkage lets each rule file use
// the name rc.
static AsSecondsRuleCreator rc;
