// MinuteFromDate(): the minute, 0 to 59 of a date, as an integer.
#include <memory>

#include "util/unit_from_date.h"

namespace {

// UnitFromDate handles the parameters and the extraction. This class only chooses the minute field
// of the date.
class MinuteFromDate : public UnitFromDate {
public:
    MinuteFromDate(boost::json::array const& parameters, TransformLookups const& tm, CdmTableContext const* table,
                   int resultSize)
        : UnitFromDate(parameters, tm, table, "Minute") {
        // Checked after the base constructor has run, and throws for sizes the base does not
        // accept.
        checkResultSize(resultSize);
    }
    ~MinuteFromDate() override = default;

    // Returned as is; the date holds the minute directly.
    std::int64_t getUnit(Morvane::Date const& date) const override { return date.minute; }
};

class MinuteFromDateRuleCreator : public TMMappingRuleCreator {
public:
    MinuteFromDateRuleCreator() : TMMappingRuleCreator("MinuteFromDate", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        // Returns an owning raw pointer built through make_unique.
        return std::make_unique<MinuteFromDate>(parameters, tm, table, resultSize).release();
    }
};

// A const instance built at static initialization.
MinuteFromDateRuleCreator const rc;

}  // namespace
