// AsFloat: a value as a float. Text is read as the longest leading number after blanks and one
// "+"; integers and dates (their seconds since 1970-01-01) convert exactly as doubles do. Text
// that holds no number yields the configured default, or fails the row.
#include <boost/json.hpp>

#include <charconv>
#include <string>

#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"

class AsFloat : public TMMappingRule {
public:
    AsFloat(boost::json::array const& params, TransformLookups const&, CdmTableContext const*, int) {
        if (params.empty()) return;
        boost::json::value const& param = params[0];
        if (params.size() != 1 || !(param.is_double() || param.is_null())) {
            throw BadInput(
                "AsFloat takes a single optional parameter which is used as a default value if the input cannot be "
                "mapped to a float, the default value must be either a float or NULL.");
        }
        defaultValue = Value::convertToValue(param);
        hasDefault = true;
    }

    ValueType mapType(AbstractField const* field, int) const override {
        if (!TMRule::hasFieldType(field, ValueType::String) && !TMRule::hasFieldType(field, ValueType::Integer) &&
            !TMRule::hasFieldType(field, ValueType::Float) && !TMRule::hasFieldType(field, ValueType::Date)) {
            throw BadInput("AsFloat must have input which is either a string, an integer, a float, or a date");
        }
        return ValueType::Float;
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
                double x = 0.0;
                auto const [stop, error] = std::from_chars(p, end, x, std::chars_format::general);
                if (error != std::errc() || stop == p) {
                    TMRule::cleanMappedValue(out);
                    if (!hasDefault) throw RuntimeMapError("Couldn't use `" + std::string(text) + "' as a float");
                    out.field = &outputFields.front();
                    out.value = const_cast<Value*>(&defaultValue);
                    out.owned = false;
                    return;
                }
                return write(out, new Value(x));
            }
            case ValueType::Integer:
            case ValueType::Date:
                return write(out, new Value(static_cast<double>(v.as_int())));
            case ValueType::Float:
                // Already a float: a copy, so that a named output receives it as well.
                return write(out, new Value(v));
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

    Value defaultValue;
    bool hasDefault = false;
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
