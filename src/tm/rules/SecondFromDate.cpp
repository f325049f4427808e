// SecondFromDate(): the second, 0 to 59 of a date, as an integer.
#include <memory>

#include "util/unit_from_date.h"

namespace {

// Extracts the seconds component of a date through UnitFromDate, which handles the parameters and
// the date input under the unit name "Second"; this class only supplies getUnit and checks the
// result size.
class SecondFromDate : public UnitFromDate {
public:
    SecondFromDate(boost::json::array const& parameters, TransformLookups const& tm, CdmTableContext const* table,
                   int resultSize)
        : UnitFromDate(parameters, tm, table, "Second") {
        // Runs after the base constructor, so any error thrown there is reported before a
        // result-size error.
        checkResultSize(resultSize);
    }
    ~SecondFromDate() override = default;

    std::int64_t getUnit(Morvane::Date const& date) const override { return date.second; }
};

class SecondFromDateRuleCreator : public TMMappingRuleCreator {
public:
    SecondFromDateRuleCreator() : TMMappingRuleCreator("SecondFromDate", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        // make_unique keeps the object owned until construction has finished. release then hands
        // the raw pointer to the caller, who owns it.
        return std::make_unique<SecondFromDate>(parameters, tm, table, resultSize).release();
    }
};

SecondFromDateRuleCreator const rc;

}  // namespace
