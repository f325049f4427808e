// Multiply: the n-ary product of integers and floats. Literal operands are multiplied once when
// the rule is built; each row multiplies that product by the values of the referenced fields (or
// of all input fields when no parameter names one).
#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tm/field_mapper.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "util/table_field.h"

namespace {

char const* const kOverflow = "Multiply: the integer product does not fit a 64-bit integer";

std::int64_t integerLiteral(boost::json::value const& param) {
    if (param.is_int64()) return param.get_int64();
    std::uint64_t const u = param.get_uint64();
    if (u > static_cast<std::uint64_t>(INT64_MAX))
        throw BadInput("Multiply: the integer " + boost::json::serialize(param) + " does not fit a 64-bit integer");
    return static_cast<std::int64_t>(u);
}

}  // namespace

class Multiply : public TMAggregatingRule {
public:
    Multiply(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
             CdmTableContext const*, int) {
        for (boost::json::value const& param : params) {
            ValueType const type = TMRule::getValueType(param);
            if (type == ValueType::TableField) {
                auto const reference = boost::json::value_to<Morvane::TableField>(param);
                if (reference.getField(inputs, false, false) == nullptr) {
                    throw BadInput("The field input to Multiply: `" + reference.toString() +
                                   "' doesn't reference a source field mapped to the CDM field");
                }
                parameterFields.addElement(reference);
                continue;
            }
            checkType(type, boost::json::serialize(param));
            if (currentType == ValueType::Integer) {
                if (__builtin_mul_overflow(intAccumulator, integerLiteral(param), &intAccumulator))
                    throw BadInput(kOverflow);
            } else if (param.is_double()) {
                floatAccumulator *= param.get_double();
            } else {
                floatAccumulator *= static_cast<double>(integerLiteral(param));
            }
        }
        try {
            parameterFields.update(inputs);
        } catch (std::string const& message) {
            throw BadInput(message);
        }
        for (int i : parameterFields.getMap()) {
            AbstractField const* field = inputs[static_cast<std::size_t>(i)];
            checkType(field->getType(), field->getName());
        }
    }

    void checkType(ValueType const& type, std::string const& name) {
        if (type != ValueType::Integer && type != ValueType::Float) {
            throw BadInput("Multiply only accepts float and integer input. `" + name + "' has type `" +
                           TMRule::valueTypeAsString(type) + "'");
        }
        if (currentType == ValueType::Unknown) {
            currentType = type;
        } else if (currentType == ValueType::Integer && type == ValueType::Float) {
            floatAccumulator = static_cast<double>(intAccumulator);
            currentType = ValueType::Float;
        }
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        std::int64_t a = intAccumulator;
        double x = floatAccumulator;
        bool isNull = false;
        for (MappedValue const* entry : inputs) {
            if (entry == nullptr || entry->value == nullptr) continue;
            Value const& v = *entry->value;
            ValueType const kind = v.getType();
            if (kind == ValueType::Null) {
                isNull = true;
                break;
            }
            // Only a value that contradicts its field's declared type has another kind; reading
            // its payload as a number would give an arbitrary product.
            if (currentType == ValueType::Integer) {
                if (kind != ValueType::Integer) unsupported(kind, "an integer");
                if (__builtin_mul_overflow(a, static_cast<std::int64_t>(v.as_int()), &a))
                    throw RuntimeMapError(kOverflow);
            } else if (kind == ValueType::Integer) {
                x *= static_cast<double>(v.as_int());
            } else if (kind == ValueType::Float) {
                x *= v.as_double();
            } else {
                unsupported(kind, "a float");
            }
        }

        Value* result;
        if (isNull) result = new Value();
        else if (currentType == ValueType::Integer) result = new Value(static_cast<long long>(a));
        else result = new Value(x);

        TMRule::cleanMappedValue(out);
        out.value = result;
        out.owned = true;
        out.hasResult = true;
        out.field = &outputFields.back();
    }

    FieldInputMapper const* getRuntimeInputMapper() const override {
        return parameterFields.usesAllFields() ? TMAggregatingRule::getInputMapper() : &parameterFields;
    }

    ValueType aggregateType() const override { return currentType; }

private:
    [[noreturn]] static void unsupported(ValueType kind, char const* what) {
        throw RuntimeMapError(std::string("An unsupported type was being multiplied in ") + what +
                              " multiplication. The type was: " + TMRule::valueTypeAsString(kind));
    }

    FieldInputMapper parameterFields;
    ValueType currentType = ValueType::Unknown;
    std::int64_t intAccumulator = 1;
    double floatAccumulator = 1.0;
};

class MultiplyRuleCreator : public TMAggregatingRuleCreator {
public:
    MultiplyRuleCreator() : TMAggregatingRuleCreator("Multiply", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Multiply(params, inputs, tm, table, resultSize);
    }
};

static MultiplyRuleCreator rc;
