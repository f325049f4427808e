/*
 * Rules that divide a number of seconds, or a date's integer form, by a unit length, truncating
 * toward zero. The constructor either checks that the rule has one chain input, or turns its
 * single integer or date parameter into `constant` once. execute gives that constant, unowned, to
 * every row, or divides the row's first input into a new owned Value.
 */
#include "util/time_unit_map_base.h"

#include <boost/json.hpp>
#include <limits>

TimeUnitMapBase::TimeUnitMapBase(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
                                 TransformLookups const&, CdmTableContext const*, int resultSize, std::int64_t unit_,
                                 std::string name_)
    : unit(unit_), name(std::move(name_)) {
    if (resultSize == -1 || resultSize > 1) throw BadInput("`" + name + "' does not support multi-sized results");
    if (parameters.empty()) {
        if (inputs.size() != 1) throw BadInput("When using " + name + "() it must be part of exactly one rulechain");
        return;
    }
    if (parameters.size() > 1) throw BadInput("When using " + name + "(Integer) it must have a single parameter");

    boost::json::value const& parameter = parameters.front();
    // Only an Integer or a Date classification passes; floats are refused here, unlike in the
    // multiplying rules.
    ValueType const type = getValueType(parameter);
    if (type != ValueType::Integer && type != ValueType::Date)
        throw BadInput(name + " only accepts a single integer or date as input");
    std::int64_t seconds = 0;
    if (parameter.is_int64()) {
        seconds = parameter.get_int64();
    } else if (parameter.is_uint64()) {
        // A uint64 above the int64 maximum would change sign in the cast, so it is refused.
        if (parameter.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw BadInput(name + " received unexpected input");
        seconds = static_cast<std::int64_t>(parameter.get_uint64());
    } else {
        // A date parameter is turned into a Date by its JSON conversion and counted through
        // getInt.
        seconds = boost::json::value_to<Morvane::Date>(parameter).getInt();
    }
    // Integer division truncates toward zero: with unit 3600, 7199 gives 1 and -7199 gives -1.
    constant = Value(static_cast<long long>(seconds / unit));
}

TimeUnitMapBase::~TimeUnitMapBase() = default;

void TimeUnitMapBase::execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&,
                              std::list<MappedValue>&, std::vector<MappedValue> const&,
                              std::vector<std::vector<MappedValue>> const&) const {
    Value* result = nullptr;
    bool owned = false;
    if (!constant.isNull()) {
        result = const_cast<Value*>(&constant);
    } else {
        // No input value leaves `out` unchanged.
        if (inputs.empty() || inputs.front() == nullptr || inputs.front()->value == nullptr) return;
        Value const& input = *inputs.front()->value;
        ValueType const kind = input.getType();
        if (kind != ValueType::Integer && kind != ValueType::Date)
            throw RuntimeMapError(name + "() must have an integer or a date as input");
        // Date inputs are read through as_int exactly as integers are.
        result = new Value(static_cast<long long>(input.as_int() / unit));
        owned = true;
    }
    // The type check throws before this point, so a refused input leaves `out` intact.
    cleanMappedValue(out);
    out.value = result;
    out.owned = owned;
    out.hasResult = true;
    out.field = outputFields.empty() ? nullptr : &outputFields.back();
}
