// Seconds: a count of seconds as a whole number of seconds (a float count truncated toward zero).
#include <boost/json/array.hpp>

#include "tm/tm_rule_creator.h"
#include "util/time_map_base.h"

// Passes everything it receives to TimeMapBase, together with 1 and the name "Seconds"; all
// construction checks and per-row behaviour come from the base class, and this class adds nothing
// else.
class Seconds : public TimeMapBase {
public:
    Seconds(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
            TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : TimeMapBase(params, inputs, tm, table, resultSize, 1, "Seconds") {}
};

class SecondsRuleCreator : public TMAggregatingRuleCreator {
public:
    SecondsRuleCreator() : TMAggregatingRuleCreator("Seconds", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // The caller owns the returned rule. No checks run here beyond those in the TimeMapBase
        // constructor.
        return new Seconds(params, inputs, tm, table, resultSize);
    }
};

// static keeps this file-scope instance internal to the file. It is constructed during static
// initialization.
static SecondsRuleCreator rc;
