// AsString: an integer, float or date value as text, in the "C" conventions. Whole floats within
// +-2^53 print as integers; other floats print like "%.17g" so that they read back exactly.
#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <string>

#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"

namespace {

// Whole values within ±2^53 take the integer path. Every integer in that range is exact as a
// double, so the cast to long long neither rounds nor overflows. For example, 3.0 prints as "3"
// and -0.0 prints as "0".
std::string floatText(double x) {
    constexpr double wholeBound = 9007199254740992.0;  // 2^53
    // 64 bytes is more than 17 significant digits plus a sign, a decimal point and an exponent
    // need.
    char buf[64];
    std::to_chars_result r;
    // NaN and the infinities fail isfinite, so they go to the general branch. So do whole values
    // beyond 2^53: 1e20, for example, prints as "1e+20".
    if (std::isfinite(x) && x == std::trunc(x) && x >= -wholeBound && x <= wholeBound) {
        r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(x));
    } else {
        // to_chars with a precision is "%.17g" without the locale's decimal point.
        r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 17);
    }
    // r.ptr marks the end of the written characters. The buffer has no terminating null, so the
    // string is built from the range.
    return std::string(buf, r.ptr);
}

}  // namespace

class AsString : public TMMappingRule {
public:
    // The lookups, table and size arguments are ignored. Any parameter at all is refused.
    AsString(boost::json::array const& params, TransformLookups const&, CdmTableContext const*, int) {
        if (!params.empty()) throw BadInput("AsString doesn't accept any input parameters");
    }

    // The result type is always String. Inputs other than the four listed types throw.
    ValueType mapType(AbstractField const* field, int) const override {
        if (!TMRule::hasFieldType(field, ValueType::String) && !TMRule::hasFieldType(field, ValueType::Integer) &&
            !TMRule::hasFieldType(field, ValueType::Float) && !TMRule::hasFieldType(field, ValueType::Date)) {
            throw BadInput("AsString must have input which is either a string, an integer, a float, or a date");
        }
        return ValueType::String;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // A missing input or a missing value leaves out untouched. No result is produced, not even
        // an empty string.
        if (inputs.empty() || inputs[0] == nullptr || inputs[0]->value == nullptr) return;
        Value const& v = *inputs[0]->value;
        Value* result;
        switch (v.getType()) {
            case ValueType::Null:
                return passNullOn(inputs, out);
            case ValueType::String:
                // Already text: a copy, so that a named output receives it as well.
                result = new Value(v);
                break;
            case ValueType::Integer: {
                // 24 bytes holds the 20 characters of the most negative long long.
                char buf[24];
                auto const r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v.as_int()));
                result = new Value(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
                break;
            }
            case ValueType::Float:
                result = new Value(floatText(v.as_double()));
                break;
            case ValueType::Date:
                result = new Value(v.as_date().getString());
                break;
            default:
                // Any other value type yields an empty string instead of an error.
                result = new Value(std::string());
                break;
        }
        // The previous contents of out are cleaned before the new value is stored.
        TMRule::cleanMappedValue(out);
        // The text is attached to the rule's first output field.
        out.field = &outputFields.front();
        out.value = result;
        out.owned = true;
        out.hasResult = true;
    }
};

class AsStringRuleCreator : public TMMappingRuleCreator {
public:
    AsStringRuleCreator() : TMMappingRuleCreator("AsString", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new AsString(params, tm, table, resultSize);
    }
};

static AsStringRuleCreator rc;
