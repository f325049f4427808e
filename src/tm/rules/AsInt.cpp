// AsInt: a value as an integer. Text is read as a decimal number after leading blanks and one
// "+"; floats are truncated toward zero; dates give their seconds since 1970-01-01. A value that
// cannot be read yields the configured default, or fails the row.
#include <boost/json.hpp>

#include <charconv>
#include <cstdint>
#include <sstream>
#include <string>

#include "tm/rules/conversion_rule.h"

class AsInt : public ConversionRule {
public:
    AsInt(boost::json::array const& params, TransformLookups const&, CdmTableContext const*, int)
        : ConversionRule("AsInt", ValueType::Integer) {
        // Only an int64 JSON literal passes the predicate as a default value.
        readDefault(
            params, [](boost::json::value const& param) { return param.is_int64(); },
            "AsInt accepts a single optional parameter which is used as a default value if the input cannot be "
            "mapped to an integer. The default value can be both an integer and NULL.");
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        if (inputs.empty() || inputs[0] == nullptr || inputs[0]->value == nullptr) return;
        Value const& v = *inputs[0]->value;
        switch (v.getType()) {
            case ValueType::String: {
                std::string_view const text = v.as_view();
                // numberStart skips the leading blanks and one "+" before digits are read.
                char const* const p = numberStart(text);
                std::int64_t n = 0;
                // Reads base-10 digits up to the first other character, so "12abc" gives 12.
                auto const [stop, error] = std::from_chars(p, text.data() + text.size(), n);
                // Fails when the text starts with no digit. It also fails past the 64-bit range:
                // "99999999999999999999" gives result_out_of_range and goes to cannotMap.
                if (error != std::errc() || stop == p) return cannotMap(out, text, "an integer");
                return write(out, new Value(static_cast<long long>(n)));
            }
            case ValueType::Integer:
                // A copy, so that a named output receives the integer as well.
                return write(out, new Value(v));
            case ValueType::Float: {
                double const x = v.as_double();
                // NaN, infinities and floats beyond the 64-bit range have no integer value.
                if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
                    std::ostringstream text;
                    text << v;
                    return cannotMap(out, text.str(), "an integer");
                }
                // The cast truncates toward zero: -2.7 gives -2 and 2.7 gives 2.
                return write(out, new Value(static_cast<long long>(x)));
            }
            case ValueType::Date:
                // A date gives its seconds since 1970-01-01 as the integer.
                return write(out, new Value(static_cast<long long>(v.as_int())));
            case ValueType::Null:
                return passNullOn(inputs, out);
            default:
                return;
        }
    }
};

class AsIntRuleCreator : public TMMappingRuleCreator {
public:
    AsIntRuleCreator() : TMMappingRuleCreator("AsInt", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new AsInt(params, tm, table, resultSize);
    }
};

static AsIntRuleCreator rc;
