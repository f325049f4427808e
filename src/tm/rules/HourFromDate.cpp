// HourFromDate(): the hour, 0 to 23 of a date, as an integer.
#include <memory>

#include "util/unit_from_date.h"

namespace {

// UnitFromDate handles the input, output and type checks. This class supplies the unit name "Hour"
// and the extraction in getUnit.
class HourFromDate : public UnitFromDate {
public:
    HourFromDate(boost::json::array const& parameters, TransformLookups const& tm, CdmTableContext const* table,
                 int resultSize)
        : UnitFromDate(parameters, tm, table, "Hour") {
        // An unsupported result size is refused when the rule is built.
        checkResultSize(resultSize);
    }
    ~HourFromDate() override = default;

    // The hour comes straight from the date's hour member, with no time-zone adjustment here.
    std::int64_t getUnit(Morvane::Date const& date) const override { return date.hour; }
};

class HourFromDateRuleCreator : public TMMappingRuleCreator {
public:
    HourFromDateRuleCreator() : TMMappingRuleCreator("HourFromDate", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        // The rule is built in a unique_ptr and released, so the caller takes ownership of the raw
        // pointer.
        return std::make_unique<HourFromDate>(parameters, tm, table, resultSize).release();
    }
};

// The creator is a const object at namespace scope, built at program start.
HourFromDateRuleCreator const rc;

}  // namespace
