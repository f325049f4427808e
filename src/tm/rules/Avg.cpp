// Avg: the mean of the non-null numbers among the rule's input values (array elements counted one
// by one) and its literal parameters, as a float; null when there is nothing to average.
#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tm/field_mapper.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "util/table_field.h"

class Avg : public TMAggregatingRule {
public:
    Avg(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
        CdmTableContext const*, int) {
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
        auto add = [&](Value const* v) {
            if (v == nullptr) return;
            if (v->getType() == ValueType::Float) {
                sum += v->as_double();
                ++n;
            } else if (v->getType() == ValueType::Integer) {
                sum += static_cast<double>(v->as_int());
                ++n;
            }
        };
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

        Value* result = n == 0 ? new Value() : new Value(sum / static_cast<double>(n));
        TMRule::cleanMappedValue(out);
        out.value = result;
        out.owned = true;
        out.hasResult = true;
        out.field = &outputFields.back();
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
