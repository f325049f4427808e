// YearFromDate(): the calendar year of a date, as an integer.
#include <memory>

#include "util/unit_from_date.h"

namespace {

// A UnitFromDate whose only own step is getUnit, which picks the year out of a Morvane::Date;
// reading parameters and checking types is left to the base.
class YearFromDate : public UnitFromDate {
public:
    YearFromDate(boost::json::array const& parameters, TransformLookups const& tm, CdmTableContext const* table,
                 int resultSize)
        : UnitFromDate(parameters, tm, table, "Year") {
        checkResultSize(resultSize);
    }
    ~YearFromDate() override = default;

    // The year is returned as the date's own year member widened to int64, unchanged; no offset or
    // range check is applied.
    std::int64_t getUnit(Morvane::Date const& date) const override { return date.year; }
};

class YearFromDateRuleCreator : public TMMappingRuleCreator {
public:
    YearFromDateRuleCreator() : TMMappingRuleCreator("YearFromDate", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        // release() ends the unique_ptr's ownership, so the raw pointer returned is the only
        // handle to the new rule.
        return std::make_unique<YearFromDate>(parameters, tm, table, resultSize).release();
    }
};

// A namespace-scope object, so it is constructed during static initialization before main runs,
// and it is visible only inside this file.
YearFromDateRuleCreator const rc;

}  // namespace
