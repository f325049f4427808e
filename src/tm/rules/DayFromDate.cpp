// DayFromDate(): the day of the month of a date, as an integer.
#include <memory>

#include "util/unit_from_date.h"

namespace {

class DayFromDate : public UnitFromDate {
public:
    DayFromDate(boost::json::array const& parameters, TransformLookups const& tm, CdmTableContext const* table,
                int resultSize)
        : UnitFromDate(parameters, tm, table, "Day") {
        // The base receives "Day" as the unit name, and its checkResultSize validates the
        // requested size.
        checkResultSize(resultSize);
    }
    ~DayFromDate() override = default;

    // The override picks the day-of-month field of the date as the integer unit.
    std::int64_t getUnit(Morvane::Date const& date) const override { return date.day; }
};

class DayFromDateRuleCreator : public TMMappingRuleCreator {
public:
    DayFromDateRuleCreator() : TMMappingRuleCreator("DayFromDate", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        // Constructing through make_unique means a throwing constructor leaks nothing. The
        // released raw pointer is the caller's to own.
        return std::make_unique<DayFromDate>(parameters, tm, table, resultSize).release();
    }
};

DayFromDateRuleCreator const rc;

}  // namespace
