#pragma once
// The shared body of Max and Min: the value beyond all others in one direction among the row's
// input values (array elements weighed one by one) and the rule's constant parameters, all of one
// type: strings, integers, floats or dates.
#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tm/field_mapper.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "util/table_field.h"

namespace extreme_rule {

inline bool comparable(ValueType type) {
    return type == ValueType::String || type == ValueType::Integer || type == ValueType::Float ||
           type == ValueType::Date;
}

// a > b (largest) or a < b (smallest) under `type`, one of the comparable types. Strings compare
// as unsigned bytes, a proper prefix first; NaN is never larger nor smaller.
template <typename T>
bool beyondBy(T const& a, T const& b, bool largest) {
    return largest ? a > b : a < b;
}

inline bool beyond(Value const& a, Value const& b, ValueType type, bool largest) {
    switch (type) {
        case ValueType::String: return beyondBy(a.as_view(), b.as_view(), largest);
        case ValueType::Float: return beyondBy(a.as_double(), b.as_double(), largest);
        default: return beyondBy(a.as_int(), b.as_int(), largest);
    }
}

}  // namespace extreme_rule

// The rule that keeps the value beyond all others in one direction.
class ExtremeRule : public TMAggregatingRule {
public:
    ExtremeRule(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, int resultSize,
                std::string ruleName, bool largestFirst)
        : name(std::move(ruleName)), largest(largestFirst) {
        using namespace extreme_rule;
        if (resultSize == -1 || resultSize > 1) throw BadInput("`" + name + "' does not support multi-sized results");
        for (boost::json::value const& param : params) {
            ValueType const type = TMRule::getValueType(param);
            if (type == ValueType::TableField) {
                auto const reference = boost::json::value_to<Morvane::TableField>(param);
                if (reference.getField(inputs) == nullptr) {
                    throw BadInput("The field input to " + name + ": `" + reference.toString() +
                                   "' doesn't reference a source field mapped to the CDM field");
                }
                referencedFields.addElement(reference);
                continue;
            }
            if (param.is_uint64()) {
                // Beyond the signed range it would read as a negative number.
                throw BadInput(name + " only accepts integers within the 64-bit range. `" + boost::json::serialize(param) +
                               "' is beyond it");
            }
            if (ruleType == ValueType::Unknown) {
                ruleType = type;
                staticValue = param;
            } else if (type != ruleType) {
                throw BadInput(name + " requires that all fields and values have the same type. `" +
                               TMRule::valueTypeAsString(ruleType) + "' was expected but the static value `" +
                               boost::json::serialize(param) + "' has type `" + TMRule::valueTypeAsString(type) + "'");
            } else if (comparable(type)) {
                Value const candidate = Value::convertToValue(param);
                if (beyond(candidate, staticValue, ruleType, largest)) staticValue = candidate;
            } else {
                throw BadInput(name + " does not accept the `" + TMRule::valueTypeAsString(type) + "'");
            }
        }
        if (referencedFields.usesAllFields()) {
            // Reading the chain's values, the rule works on the one type they share, when they
            // share one.
            ValueType shared = ValueType::Unknown;
            for (AbstractField const* field : inputs) {
                ValueType const type = field != nullptr ? field->getType() : ValueType::Unknown;
                if (type == ValueType::Array || type == ValueType::Unknown || type == ValueType::Null) continue;
                if (shared == ValueType::Unknown) {
                    shared = type;
                } else if (type != shared) {
                    shared = ValueType::Unknown;
                    break;
                }
            }
            if (ruleType == ValueType::Unknown && comparable(shared)) ruleType = shared;
            return;
        }
        try {
            referencedFields.update(inputs);
        } catch (std::string const& message) {
            throw BadInput(message);
        }
        for (int i : referencedFields.getMap()) {
            AbstractField const* field = inputs[static_cast<std::size_t>(i)];
            if (field->getType() == ValueType::Array) continue;
            if (ruleType == ValueType::Unknown) {
                ruleType = field->getType();
            } else if (field->getType() != ruleType) {
                throw BadInput(name + " requires that all fields and values have the same type. `" +
                               TMRule::valueTypeAsString(ruleType) + "' was expected but field `" + field->getName() +
                               "' has type `" + TMRule::valueTypeAsString(field->getType()) + "'");
            }
        }
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        using namespace extreme_rule;
        Value running = staticValue;
        ValueType working = ruleType;
        auto fold = [&](Value const* v) {
            if (v == nullptr || v->isNull()) return;
            // A value of another kind than the one the rule works on (one that contradicts its
            // field's declared type, or an array element) cannot be weighed against the others.
            if (comparable(working) && v->getType() != working) {
                throw RuntimeMapError(name + " expects inputs of one type. A value of type `" +
                                      TMRule::valueTypeAsString(v->getType()) + "' met the type `" +
                                      TMRule::valueTypeAsString(working) + "'");
            }
            if (running.isNull()) {
                running = *v;
                if (working == ValueType::Unknown) working = v->getType();
                return;
            }
            if (!comparable(working))
                throw RuntimeMapError(name + " got an unhandled type as input: `" + TMRule::valueTypeAsString(working) + "'");
            if (beyond(*v, running, working, largest)) running = *v;
        };
        for (MappedValue const* entry : inputs) {
            if (entry == nullptr || entry->value == nullptr) continue;
            Value const& v = *entry->value;
            if (v.getType() == ValueType::Array) {
                if (ValueArray const* block = v.get_array())
                    for (Value const* element : *block) fold(element);
            } else {
                fold(&v);
            }
        }

        Value* result = new Value(std::move(running));
        TMRule::cleanMappedValue(out);
        out.field = &outputFields.back();
        out.value = result;
        out.owned = true;
        out.hasResult = true;
    }

    ValueType aggregateType() const override { return ruleType; }

    // Where no value or field gave the type, an array's elements do: the result is one of them.
    void weighElementsOf(ValueType element) override {
        if (ruleType != ValueType::Unknown || !extreme_rule::comparable(element)) return;
        ruleType = element;
        if (!outputFields.empty()) outputFields.back().overrideType(element);
    }

private:
    const std::string name;
    const bool largest;
    // Named by field-reference parameters; only their declared types are checked.
    FieldInputMapper referencedFields;
    ValueType ruleType = ValueType::Unknown;
    // The constant parameter beyond all others, null without one.
    Value staticValue;
};

