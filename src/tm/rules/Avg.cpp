// Avg: the mean of the non-null numbers among the rule's input values (array elements counted one
// by one) and its literal parameters, as a float; null when there is nothing to average.
#include <boost/json.hpp>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tm/rules/arithmetic_rule.h"

class Avg : public ArithmeticRule {
public:
    Avg(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
        CdmTableContext const* table, int)
        : ArithmeticRule("Avg") {
        countNonFiniteResults(table);
        for (boost::json::value const& param : params) {
            ValueType const type = TMRule::getValueType(param);
            if (type == ValueType::TableField) {
                auto const reference = boost::json::value_to<Morvane::TableField>(param);
                if (reference.getField(inputs, false, false) == nullptr) {
                    throw BadInput("The field input to Avg: `" + reference.toString() +
                                   "' doesn't reference a source field mapped to the CDM field");
                }
                parameterFields.addElement(reference);
                continue;
            }
            checkType(type, boost::json::serialize(param));
            staticSum += param.is_double() ? param.get_double() : param.to_number<double>();
            ++staticCount;
        }
        try {
            parameterFields.update(inputs);
        } catch (std::string const& message) {
            throw BadInput(message);
        }
        for (int i : parameterFields.getMap()) {
            AbstractField const* field = inputs[static_cast<std::size_t>(i)];
            if (field->getType() == ValueType::Array) continue;
            checkType(field->getType(), field->getName());
        }
    }

    static void checkType(ValueType const& type, std::string const& name) {
        if (type != ValueType::Integer && type != ValueType::Float) {
            throw BadInput("Avg only accepts integer and float input. `" + name + "' has type `" +
                           TMRule::valueTypeAsString(type) + "'");
        }
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        double sum = staticSum;
        std::int64_t n = staticCount;
        // Values of other kinds (a value contradicting its field's declared type, or an array
        // element of another kind) have no numeric meaning and are left out of the mean.
        auto each = [&](auto&& add) {
            for (MappedValue const* entry : inputs) {
                if (entry == nullptr || entry->value == nullptr) continue;
                Value const& v = *entry->value;
                if (v.getType() == ValueType::Array) {
                    if (ValueArray const* block = v.get_array())
                        for (Value const* element : *block) add(element);
                } else {
                    add(&v);
                }
            }
        };
        auto number = [](Value const* v, double& x) {
            if (v == nullptr) return false;
            if (v->getType() == ValueType::Float)
                x = v->as_double();
            else if (v->getType() == ValueType::Integer)
                x = static_cast<double>(v->as_int());
            else
                return false;
            return true;
        };
        each([&](Value const* v) {
            double x;
            if (!number(v, x)) return;
            sum += x;
            ++n;
        });
        if (n == 0) return writeResult(out, new Value());

        double mean = sum / static_cast<double>(n);
        if (!std::isfinite(mean) && std::isfinite(staticSum)) {
            // A sum beyond the double range need not mean a mean beyond it: add the shares instead.
            double const count = static_cast<double>(n);
            mean = staticSum / count;
            each([&](Value const* v) {
                double x;
                if (number(v, x)) mean += x / count;
            });
        }
        writeNumber(
            out, new Value(mean), inputs, [&] { return staticCount != 0 ? numberText(staticSum) : std::string(); },
            "+");
    }

    ValueType aggregateType() const override { return ValueType::Float; }

private:
    // The referenced fields; they are type-checked, but every input field takes part in a row.
    FieldInputMapper parameterFields;
    double staticSum = 0.0;
    std::int64_t staticCount = 0;
};

class AvgRuleCreator : public TMAggregatingRuleCreator {
public:
    AvgRuleCreator() : TMAggregatingRuleCreator("Avg", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Avg(params, inputs, tm, table, resultSize);
    }
};

static AvgRuleCreator rc;
