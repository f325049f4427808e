// AsFloat: a value as a float. Text is read as the longest leading number after blanks and one
// "+"; integers and dates (their seconds since 1970-01-01) convert exactly as doubles do. Text
// that holds no finite number ("inf" and "nan" included) yields the configured default, or fails
// the row.
#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <string>

#include "tm/rules/conversion_rule.h"

class AsFloat : public ConversionRule {
public:
    AsFloat(boost::json::array const& params, TransformLookups const&, CdmTableContext const*, int)
        : ConversionRule("AsFloat", ValueType::Float) {
        readDefault(
            params, [](boost::json::value const& param) { return param.is_double(); },
            "AsFloat takes a single optional parameter which is used as a default value if the input cannot be "
            "mapped to a float, the default value must be either a float or NULL.");
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        if (inputs.empty() || inputs[0] == nullptr || inputs[0]->value == nullptr) return;
        Value const& v = *inputs[0]->value;
        switch (v.getType()) {
            case ValueType::String: {
                std::string_view const text = v.as_view();
                char const* const p = numberStart(text);
                double x = 0.0;
                auto const [stop, error] = std::from_chars(p, text.data() + text.size(), x, std::chars_format::general);
                // "inf" and "nan" are no number a column could hold.
                if (error != std::errc() || stop == p || !std::isfinite(x)) return cannotMap(out, text, "a float");
                return write(out, new Value(x));
            }
            case ValueType::Integer:
            case ValueType::Date:
                return write(out, new Value(static_cast<double>(v.as_int())));
            case ValueType::Float:
                // Already a float: a copy, so that a named output receives it as well.
                return write(out, new Value(v));
            case ValueType::Null:
                return passNullOn(inputs, out);
            default:
                return;
        }
    }
};

class AsFloatRuleCreator : public TMMappingRuleCreator {
public:
    AsFloatRuleCreator() : TMMappingRuleCreator("AsFloat", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new AsFloat(params, tm, table, resultSize);
    }
};

static AsFloatRuleCreator rc;
