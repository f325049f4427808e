#pragma once
// The shared base of the rules that count a time unit in a number of seconds or a date (AsSeconds,
// AsMinutes, AsHours, AsDays, AsMonths, AsYears). Without a parameter the rule converts its one
// chain input on every row; with one integer or date parameter it yields that, converted once, on
// every row. Divisions truncate toward zero.
#include <boost/json/array.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tm/tm_rule_creator.h"

class TimeUnitMapBase : public TMAggregatingRule {
public:
    // `unit` is the length of one unit in seconds; `name` the registered rule name used in every
    // message. Throws BadInput for a multi-sized call, a parameterless call without exactly one
    // input field, more than one parameter, a parameter that is not an integer or date, or an
    // integer beyond the signed 64-bit range. The lookups and the table are not used.
    TimeUnitMapBase(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
                    TransformLookups const& tm, CdmTableContext const* table, int resultSize, std::int64_t unit,
                    std::string name);
    ~TimeUnitMapBase() override;

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const& rowSlots,
                 std::vector<std::vector<MappedValue>> const& additionalRows) const override;
    ValueType aggregateType() const override { return ValueType::Integer; }

    // NULL unless the rule was given a parameter.
    Value const& getConstant() const { return constant; }
    std::int64_t getUnit() const { return unit; }
    std::string const& getName() const { return name; }

protected:
    // Shared by every row's output when set; never changed after construction.
    Value constant;
    std::int64_t unit;
    std::string name;
};
