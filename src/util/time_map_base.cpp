/*
 * Rules that multiply a count by a unit length in seconds, truncating floats toward zero and
 * refusing any result outside the signed 64-bit range. The constructor takes one of two paths.
 * Without a parameter it only checks that the rule has exactly one chain input. With its single
 * integer or float parameter it converts that value once into `constant`. execute then gives every
 * row that shared constant, or converts the row's first input. A constant output points at the
 * rule's own member and is marked unowned; a per-row result is a new Value marked owned.
 */
#include "util/time_map_base.h"

#include <boost/json.hpp>
#include <cmath>

#include "db/row.h"

namespace {

// unit × x truncated toward zero, when it fits a signed 64-bit integer.
bool scaleFloat(std::int64_t unit, double x, std::int64_t& result) {
    // The product is formed in double, so unit 60 and x 1.5 give 90.0. NaN input, or an infinity
    // times a zero unit, yields NaN and is refused.
    double const product = static_cast<double>(unit) * x;
    if (std::isnan(product)) return false;
    // 2^63 is exact as a double; every whole number in [-2^63, 2^63) converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    double const truncated = std::trunc(product);
    // Infinities fail here too, as does 2^63 itself, which the cast below could not hold.
    if (truncated < -limit || truncated >= limit) return false;
    result = static_cast<std::int64_t>(truncated);
    return true;
}

}  // namespace

TimeMapBase::TimeMapBase(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
                         TransformLookups const&, CdmTableContext const*, int resultSize, std::int64_t unit_,
                         std::string name_)
    : unit(unit_), name(std::move(name_)) {
    // -1 and any size above 1 ask for several results, and this rule yields at most one.
    if (resultSize == -1 || resultSize > 1) throw BadInput("`" + name + "' does not support multi-sized results");
    if (parameters.empty()) {
        if (inputs.size() != 1) throw BadInput("When using " + name + "() it must be part of exactly one rulechain");
        return;
    }
    if (parameters.size() > 1)
        throw BadInput("When using " + name + "(Integer|Float) it must have a single parameter");

    boost::json::value const& parameter = parameters.front();
    std::int64_t seconds = 0;
    // Whole JSON numbers go through a checked multiply: unit 3600 and count 2 give 7200, while a
    // product past the int64 range throws instead of wrapping.
    if (parameter.is_int64() || parameter.is_uint64()) {
        // A count beyond the signed 64-bit range fails in the JSON library's conversion.
        auto const count = parameter.to_number<std::int64_t>();
        if (__builtin_mul_overflow(unit, count, &seconds)) throw BadInput(name + " received unexpected input");
    } else if (parameter.is_double()) {
        if (!scaleFloat(unit, parameter.get_double(), seconds)) throw BadInput(name + " received unexpected input");
    } else {
        throw BadInput(name + " only accepts a single integer or float as input");
    }
    // A non-null constant is what tells execute that the rule was given a parameter.
    constant = Value(static_cast<long long>(seconds));
}

TimeMapBase::~TimeMapBase() = default;

void TimeMapBase::execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&,
                          std::list<MappedValue>&, std::vector<MappedValue> const&,
                          std::vector<std::vector<MappedValue>> const&) const {
    // `result` ends up pointing at the shared constant, a new Value or Row::nullValue; `owned` is
    // true only for the new Value.
    Value* result = nullptr;
    bool owned = false;
    if (!constant.isNull()) {
        // The const_cast only fits out.value's type; owned stays false for this shared member.
        result = const_cast<Value*>(&constant);
    } else {
        // With no input value, the function returns before touching `out`, so it keeps whatever it
        // held.
        if (inputs.empty() || inputs.front() == nullptr || inputs.front()->value == nullptr) return;
        Value const& input = *inputs.front()->value;
        std::int64_t seconds = 0;
        switch (input.getType()) {
            case ValueType::Integer:
                if (__builtin_mul_overflow(unit, static_cast<std::int64_t>(input.as_int()), &seconds))
                    throw RuntimeMapError(name + "() result is beyond the 64-bit integer range");
                result = new Value(static_cast<long long>(seconds));
                owned = true;
                break;
            case ValueType::Float:
                if (!scaleFloat(unit, input.as_double(), seconds))
                    throw RuntimeMapError(name + "() result is beyond the 64-bit integer range");
                result = new Value(static_cast<long long>(seconds));
                owned = true;
                break;
            // A NULL input passes through as the shared null value, unowned.
            case ValueType::Null:
                result = &Row::nullValue;
                break;
            default:
                throw RuntimeMapError(name + "() must have an integer or float as input");
        }
    }
    // Every throw above comes before `out` is cleared, so a failed row leaves `out` as it was.
    cleanMappedValue(out);
    out.value = result;
    out.owned = owned;
    out.hasResult = true;
    out.field = outputFields.empty() ? nullptr : &outputFields.back();
}
