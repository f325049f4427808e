// Divide: the first parameter is the dividend, every other operand divides it in turn; the result
// is always a float. Literal divisors are multiplied into one product when the rule is built.
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "tm/rules/arithmetic_rule.h"
#include "tm/value_mapper.h"

class Divide : public ArithmeticRule {
public:
    Divide(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
           CdmTableContext const* table, int)
        : ArithmeticRule("Divide"), dividend(TMRule::getValueMapper()) {
        countNonFiniteResults(table);
        if (params.empty()) {
            throw BadInput(
                "Divide requires at least one parameter which is the dividend of the division. All other parameters "
                "will be considered divisors.");
        }
        // The first parameter, a literal or a field, is the dividend and must derive to Integer or
        // Float.
        dividend = TMRule::getValueMapper(inputs, params[0], "Divide", false);
        auto const dividendType = static_cast<ValueType>(dividend.getDerivedType());
        if (dividendType != ValueType::Integer && dividendType != ValueType::Float)
            throw BadInput("All parameters given to Divide must resolve to either Integer or Float.");
        // A dividend field is left out of parameterFields' index map, so it is not counted among
        // the divisor inputs there.
        if (dividend.refersField())
            parameterFields.ignoreField(boost::json::value_to<Morvane::TableField>(params[0]));

        if (params.size() >= 2) {
            // The remaining field references go into both mappers. Literal divisors, skipping
            // index 0 as the dividend, are type-checked and multiplied together, so Divide(x, 2,
            // 5) gives divisorProduct 10.
            readParameters(
                params, inputs,
                [&](Morvane::TableField const& reference, std::size_t) {
                    parameterFields.addElement(reference);
                    runtimeFields.addElement(reference);
                },
                [&](boost::json::value const& param, std::size_t i) {
                    if (i == 0) return;
                    checkType(TMRule::getValueType(param), boost::json::serialize(param));
                    divisorProduct *= param.is_double() ? param.get_double() : param.to_number<double>();
                });
        }
        // Every referenced field must itself be Integer or Float, checked by name.
        checkNamedFields(parameterFields, inputs,
                         [](AbstractField const* field) { checkType(field->getType(), field->getName()); });
    }

    static void checkType(ValueType const& type, std::string const& name) {
        if (type != ValueType::Integer && type != ValueType::Float) {
            throw BadInput("Divide only accepts float and integer input. `" + name + "' has type `" +
                           TMRule::valueTypeAsString(type) + "'");
        }
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>&, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        if (cache.currentSlots == nullptr)
            throw RuntimeMapError("Divide: slot-model executor must set contextCache.currentSlots");
        Value* dividendValue = nullptr;
        // The dividend is resolved through the current slots, which the executor must have set.
        dividend.mapValue(&dividendValue, cache, false, "Divide", true);

        Value* result = nullptr;
        double q = 0.0;
        std::string const dividendName = dividend.refersField() ? dividend.getName() : std::string();
        // A null dividend gives a null result with no division. Integers are widened to double, so
        // 7 divided by 2 gives 3.5.
        switch (dividendValue->getType()) {
            case ValueType::Null: result = new Value(); break;
            case ValueType::Integer: q = static_cast<double>(dividendValue->as_int()); break;
            case ValueType::Float: q = dividendValue->as_double(); break;
            default: throw RuntimeMapError("Divide input must be either integer or float");
        }
        if (result == nullptr) {
            // The literal product divides first, then each input value divides in pipeline order.
            q /= divisorProduct;
            for (MappedValue const* entry : inputs) {
                if (entry == nullptr) continue;
                // The dividend never divides itself, however often the parameters name it.
                if (dividend.refersField() && entry->field != nullptr && entry->field->getName() == dividendName)
                    continue;
                if (entry->value == nullptr) continue;
                Value const& v = *entry->value;
                ValueType const kind = v.getType();
                // One null divisor makes the whole result null and ends the walk.
                if (kind == ValueType::Null) {
                    result = new Value();
                    break;
                }
                if (kind == ValueType::Integer) {
                    q /= static_cast<double>(v.as_int());
                } else if (kind == ValueType::Float) {
                    q /= v.as_double();
                } else {
                    // Only a value that contradicts its field's declared type has another kind.
                    throw RuntimeMapError("Divide input must be either integer or float");
                }
            }
            // q is stored as Float even when every operand is an integer.
            if (result == nullptr) result = new Value(q);
        }

        // A zero divisor gives no number: the output is left without a value and the row counted.
        auto const leading = [&] {
            // The description is built lazily. It is "10 / 4" for dividend 10 with divisorProduct
            // 4, and just "10" when there are no literal divisors.
            return numberText(*dividendValue) +
                   (divisorProduct != 1.0 ? " / " + numberText(divisorProduct) : std::string());
        };
        writeNumber(out, result, inputs, leading, "/", dividend.refersField() ? &dividendName : nullptr);
    }

    // When runtimeFields uses every field, the inherited mapper is returned. Otherwise only the
    // referenced divisor fields are read.
    FieldInputMapper const* getRuntimeInputMapper() const override {
        return runtimeFields.usesAllFields() ? TMAggregatingRule::getInputMapper() : &runtimeFields;
    }

    ValueType aggregateType() const override { return ValueType::Float; }

private:
    // The referenced fields, the dividend's among them; its index map leaves the dividend out.
    FieldDeleteMapper parameterFields;
    // The same references as the field list the chain reads the divisors through.
    FieldInputMapper runtimeFields;
    ValueMapper dividend;
    // This is the product of all literal divisors, 1.0 when there are none. That value also drops
    // the " / " part from the description.
    double divisorProduct = 1.0;
};

class DivideRuleCreator : public TMAggregatingRuleCreator {
public:
    DivideRuleCreator() : TMAggregatingRuleCreator("Divide", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Divide(params, inputs, tm, table, resultSize);
    }
};

static DivideRuleCreator rc;
