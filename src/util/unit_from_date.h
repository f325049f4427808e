#pragma once
// The shared base of the rules that take one component out of a date (YearFromDate,
// MonthFromDate, DayFromDate, HourFromDate, MinuteFromDate, SecondFromDate). The rule applies to
// a DATE field of its chain and maps it to an INTEGER.
#include <boost/json/array.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tm/tm_rule_creator.h"
#include "util/date.h"

class UnitFromDate : public TMMappingRule {
public:
    // `unitWord` is the rule's name without "FromDate" ("Year", "Month", ...). Throws BadInput
    // when any parameter is given. The lookups and the table are not used.
    UnitFromDate(boost::json::array const& parameters, TransformLookups const& tm, CdmTableContext const* table,
                 std::string unitWord);
    ~UnitFromDate() override = default;

    // A DATE value gives a new INTEGER of its component; no value leaves the output as it was;
    // anything else fails the row.
    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const& rowSlots,
                 std::vector<std::vector<MappedValue>> const& additionalRows) const override;
    // INTEGER for a DATE field; throws BadInput for any other.
    ValueType mapType(AbstractField const* field, int position) const override;

    // One component of the date, widened with its sign.
    virtual std::int64_t getUnit(Morvane::Date const& date) const = 0;

    std::string const& getUnitWord() const { return unitWord; }

protected:
    // The rule's own refusal of a multi-sized call, naming the whole rule.
    void checkResultSize(int resultSize) const;

private:
    std::string unitWord;
};
