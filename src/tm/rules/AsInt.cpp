// AsInt: a value as an integer. Text is read as a decimal number after leading blanks and one
// "+"; floats are truncated toward zero; dates give their seconds since 1970-01-01. A value that
// cannot be read yields the configured default, or fails the row.
#include <boost/json.hpp>

#include <charconv>
#include <cstdint>
#include <sstream>
#include <string>

#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"

class AsInt : public TMMappingRule {
public:
    AsInt(boost::json::array const& params, TransformLookups const&, CdmTableContext const*, int) {
        if (params.empty()) return;
        boost::json::value const& param = params[0];
        if (params.size() != 1 || !(param.is_int64() || param.is_null())) {
            throw BadInput(
                "AsInt accepts a single optional parameter which is used as a default value if the input cannot be "
                "mapped to an integer. The default value can be both an integer and NULL.");
        }
        defaultValue = Value::convertToValue(param);
        hasDefault = true;
    }

    ValueType mapType(AbstractField const* field, int) const override {
        if (!TMRule::hasFieldType(field, ValueType::String) && !TMRule::hasFieldType(field, ValueType::Integer) &&
            !TMRule::hasFieldType(field, ValueType::Float) && !TMRule::hasFieldType(field, ValueType::Date)) {
            throw BadInput("AsInt must have input which is either a string, an integer, a float, or a date");
        }
        return ValueType::Integer;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        if (inputs.empty() || inputs[0] == nullptr || inputs[0]->value == nullptr) return;
        Value const& v = *inputs[0]->value;
        switch (v.getType()) {
            case ValueType::String: {
                std::string_view const text = v.as_view();
                char const* p = text.data();
                char const* const end = p + text.size();
                while (p != end && (*p == ' ' || (*p >= 9 && *p <= 13))) ++p;
                if (p != end && *p == '+') ++p;
                std::int64_t n = 0;
                auto const [stop, error] = std::from_chars(p, end, n);
                if (error != std::errc() || stop == p) return cannotMap(out, std::string(text));
                return write(out, new Value(static_cast<long long>(n)));
            }
            case ValueType::Integer:
                return write(out, new Value(v));
            case ValueType::Float: {
                double const x = v.as_double();
                // NaN, infinities and floats beyond the 64-bit range have no integer value.
                if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
                    std::ostringstream text;
                    text << v;
                    return cannotMap(out, text.str());
                }
                return write(out, new Value(static_cast<long long>(x)));
            }
            case ValueType::Date:
                return write(out, new Value(static_cast<long long>(v.as_int())));
            default:
                return;
        }
    }

private:
    void write(MappedValue& out, Value* value) const {
        TMRule::cleanMappedValue(out);
        out.field = &outputFields.front();
        out.value = value;
        out.owned = true;
    }

    void cannotMap(MappedValue& out, std::string const& text) const {
        TMRule::cleanMappedValue(out);
        if (!hasDefault) throw RuntimeMapError("Couldn't use `" + text + "' as an integer");
        out.field = &outputFields.front();
        out.value = const_cast<Value*>(&defaultValue);
        out.owned = false;
    }

    Value defaultValue;
    bool hasDefault = false;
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
