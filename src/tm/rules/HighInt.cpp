// HighInt: a float rounded up to the next whole number, as an integer.
#include <boost/json.hpp>

#include <cmath>
#include <sstream>
#include <string>

#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"

class HighInt : public TMMappingRule {
public:
    // The rule takes no parameters. Its only input is checked in mapType.
    HighInt(boost::json::array const& params, TransformLookups const&, CdmTableContext const*, int) {
        if (!params.empty()) throw BadInput("HighInt doesn't accept any parameters.");
    }

    // The input field must be FLOAT, and the output is INTEGER.
    ValueType mapType(AbstractField const* field, int) const override {
        if (!TMRule::hasFieldType(field, ValueType::Float)) throw BadInput("HighInt must have input which is a float");
        return ValueType::Integer;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // When there is no input value the output is left as it is.
        if (inputs.empty() || inputs[0] == nullptr || inputs[0]->value == nullptr) return;
        Value const& v = *inputs[0]->value;
        if (v.isNull()) return passNullOn(inputs, out);
        if (v.getType() != ValueType::Float) {
            // v may be the output's own value: read before that is let go.
            std::string message = "HighInt got an unexpected runtime input type: `" +
                                  TMRule::valueTypeAsString(v.getType()) + "'. `FLOAT' was expected.";
            TMRule::cleanMappedValue(out);
            throw RuntimeMapError(message);
        }
        // Rounding goes toward positive infinity: 2.1 gives 3, -2.9 gives -2, and 5.0 stays 5.
        double const up = std::ceil(v.as_double());
        // NaN, infinities and floats beyond the 64-bit range have no integer value.
        if (!(up >= -9223372036854775808.0 && up < 9223372036854775808.0)) {
            std::ostringstream text;
            // The float is formatted before `out` is cleaned, because v may be out's own value.
            text << v;
            TMRule::cleanMappedValue(out);
            throw RuntimeMapError("HighInt: the float `" + text.str() + "' does not fit a 64-bit integer");
        }
        // The result is built before cleaning `out` for the same reason: v may alias out's value.
        Value* result = new Value(static_cast<long long>(up));
        TMRule::cleanMappedValue(out);
        out.field = &outputFields.front();
        out.value = result;
        out.owned = true;
    }
};

class HighIntRuleCreator : public TMMappingRuleCreator {
public:
    HighIntRuleCreator() : TMMappingRuleCreator("HighInt", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new HighInt(params, tm, table, resultSize);
    }
};

static HighIntRuleCreator rc;
