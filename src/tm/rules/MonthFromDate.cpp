// MonthFromDate(): the month, 1 to 12 of a date, as an integer.
#include <memory>

#include "util/unit_from_date.h"

namespace {

// UnitFromDate handles the parameters and the extraction. This class only chooses the month field
// of the date.
class MonthFromDate : public UnitFromDate {
public:
    MonthFromDate(boost::json::array const& parameters, TransformLookups const& tm, CdmTableContext const* table,
                  int resultSize)
        : UnitFromDate(parameters, tm, table, "Month") {
        // Checked after the base constructor has run.
        checkResultSize(resultSize);
    }
    ~MonthFromDate() override = default;

    // The month value stored in the date, returned unchanged.
    std::int64_t getUnit(Morvane::Date const& date) const override { return date.month; }
};

class MonthFromDateRuleCreator : public TMMappingRuleCreator {
public:
    MonthFromDateRuleCreator() : TMMappingRuleCreator("MonthFromDate", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        // Returns an owning raw pointer built through make_unique.
        return std::make_unique<MonthFromDate>(parameters, tm, table, resultSize).release();
    }
};

// A const instance built at static initialization.
MonthFromDateRuleCreator const rc;

}  // namespace
