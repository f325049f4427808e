// Add: the n-ary sum of integers, floats and at most one date. Literal operands are totalled once
// when the rule is built; each row adds the values of the referenced fields (or of all input
// fields when no parameter names one) to that total.
#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tm/field_mapper.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "util/date.h"
#include "util/table_field.h"

namespace {

char const* const kOverflow = "Add: the integer sum does not fit a 64-bit integer";

// A JSON integer literal as a signed 64-bit number; an unsigned one beyond that range is refused
// rather than wrapped into a negative total.
std::int64_t integerLiteral(boost::json::value const& param, char const* rule) {
    if (param.is_int64()) return param.get_int64();
    std::uint64_t const u = param.get_uint64();
    if (u > static_cast<std::uint64_t>(INT64_MAX))
        throw BadInput(std::string(rule) + ": the integer " + boost::json::serialize(param) +
                       " does not fit a 64-bit integer");
    return static_cast<std::int64_t>(u);
}

}  // namespace

class Add : public TMAggregatingRule {
public:
    Add(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
        CdmTableContext const*, int) {
        for (boost::json::value const& param : params) {
            ValueType const type = TMRule::getValueType(param);
            if (type == ValueType::TableField) {
                auto const reference = boost::json::value_to<Morvane::TableField>(param);
                if (reference.getField(inputs, false, false) == nullptr) {
                    throw BadInput("The field input to Add: `" + reference.toString() +
                                   "' doesn't reference a source field mapped to the CDM field");
                }
                parameterFields.addElement(reference);
                continue;
            }
            checkType(type, boost::json::serialize(param));
            if (currentType == ValueType::Integer || currentType == ValueType::Date) {
                // A date literal counts as its seconds since 1970-01-01, like a date value does.
                std::int64_t const amount = type == ValueType::Date
                                                ? boost::json::value_to<Morvane::Date>(param).getInt()
                                                : integerLiteral(param, "Add");
                if (__builtin_add_overflow(intAccumulator, amount, &intAccumulator)) throw BadInput(kOverflow);
            } else if (param.is_double()) {
                floatAccumulator += param.get_double();
            } else {
                floatAccumulator += static_cast<double>(integerLiteral(param, "Add"));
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
        if (type != ValueType::Integer && type != ValueType::Float && type != ValueType::Date) {
            throw BadInput("Add only accepts date, float, and integer input. `" + name + "' has type `" +
                           TMRule::valueTypeAsString(type) + "'");
        }
        switch (currentType) {
            case ValueType::Unknown:
                currentType = type;
                break;
            case ValueType::Integer:
                if (type == ValueType::Float) {
                    floatAccumulator = static_cast<double>(intAccumulator);
                    currentType = ValueType::Float;
                } else if (type == ValueType::Date) {
                    currentType = ValueType::Date;
                }
                break;
            case ValueType::Float:
                if (type == ValueType::Date)
                    throw BadInput("Add cannot add a date and a float. Dates can only be added to integers");
                break;
            case ValueType::Date:
                if (type == ValueType::Float)
                    throw BadInput("Add cannot add a date and a float. Dates can only be added to integers");
                if (type == ValueType::Date) throw BadInput("Add cannot add multiple dates");
                break;
            default:
                break;
        }
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        std::int64_t a = intAccumulator;
        double x = floatAccumulator;
        bool isNull = false;
        bool const integral = currentType == ValueType::Integer || currentType == ValueType::Date;
        for (MappedValue const* entry : inputs) {
            if (entry == nullptr || entry->value == nullptr) continue;
            Value const& v = *entry->value;
            ValueType const kind = v.getType();
            if (kind == ValueType::Null) {
                isNull = true;
                break;
            }
            if (integral) {
                if (kind != ValueType::Integer && kind != ValueType::Date) {
                    throw RuntimeMapError(
                        "An unsupported type was being added to an integer or date addition. The type was: " +
                        TMRule::valueTypeAsString(kind));
                }
                if (__builtin_add_overflow(a, static_cast<std::int64_t>(v.as_int()), &a))
                    throw RuntimeMapError(kOverflow);
            } else if (kind == ValueType::Integer) {
                x += static_cast<double>(v.as_int());
            } else if (kind == ValueType::Float) {
                x += v.as_double();
            } else {
                // Only a value that contradicts its field's declared type lands here; reading its
                // payload as a number would give an arbitrary sum.
                throw RuntimeMapError("An unsupported type was being added to a float addition. The type was: " +
                                      TMRule::valueTypeAsString(kind));
            }
        }

        Value* result;
        if (isNull) result = new Value();
        else if (currentType == ValueType::Integer) result = new Value(static_cast<long long>(a));
        else if (currentType == ValueType::Date) result = new Value(Morvane::dateFromSeconds(a));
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
    FieldInputMapper parameterFields;
    ValueType currentType = ValueType::Unknown;
    std::int64_t intAccumulator = 0;
    double floatAccumulator = 0.0;
};

class AddRuleCreator : public TMAggregatingRuleCreator {
public:
    AddRuleCreator() : TMAggregatingRuleCreator("Add", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Add(params, inputs, tm, table, resultSize);
    }
};

static AddRuleCreator rc;
