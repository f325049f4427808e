// Sum(...): the static parameters plus every chain input, array elements included; an integer,
// or a float once a float takes part.
#include <boost/json.hpp>
#include <memory>

#include "tm/rules/arithmetic_rule.h"

namespace {

// Statics are summed at construction and seed an Accumulator on each row. The chain inputs are
// then added to it, with array elements added one by one.
class Sum : public ArithmeticRule {
public:
    Sum(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
        CdmTableContext const* table, int resultSize)
        : ArithmeticRule("Sum") {
        countNonFiniteResults(table);
        if (resultSize == -1 || resultSize > 1) throw BadInput("`Sum' does not support multi-sized results");
        // Field references are only gathered for type checks; literals are added to the static
        // sums at once.
        readParameters(
            parameters, inputs,
            [&](Morvane::TableField const& reference, std::size_t) { namedFields.addElement(reference); },
            [&](boost::json::value const& parameter, std::size_t) { addStatic(parameter); });
        // A Sum with neither parameters nor chain inputs would have nothing to add.
        if (parameters.empty() && inputs.empty())
            throw BadInput("When using Sum() it must be part of one or multiple rulechains");
        checkNamedFields(namedFields, inputs, [&](AbstractField const* field) {
            // Array fields skip the construction check; their elements are sorted at row time by
            // Accumulator::add.
            if (field->getType() != ValueType::Array) checkType(field->getType(), field->getName());
        });
    }
    ~Sum() override = default;

    // This stays Unknown when no static and no non-array named field was checked, for example when
    // only arrays are named.
    ValueType aggregateType() const override { return resultType; }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // The accumulator starts from the static sums, in float mode if a float already took part
        // at construction.
        Accumulator sum{integerSum, floatSum, resultType == ValueType::Float};
        for (MappedValue const* input : inputs) {
            // Empty slots are skipped rather than making the sum NULL, unlike Subtract.
            if (input == nullptr || input->value == nullptr) continue;
            Value const& value = *input->value;
            if (value.getType() == ValueType::Array) {
                ValueArray const* elements = value.get_array();
                // An array without a payload adds nothing; null elements are skipped on the next
                // line.
                if (elements == nullptr) continue;
                for (Value const* element : *elements)
                    if (element != nullptr) sum.add(*element);
            } else {
                sum.add(value);
            }
        }
        // The output kind follows the accumulator's mode at the end of the row, so a float input
        // switches an integer sum to float.
        writeNumber(
            out, sum.floatMode ? new Value(sum.floating) : new Value(static_cast<long long>(sum.integer)), inputs,
            [&] { return floatSum != 0.0 ? numberText(floatSum) : std::string(); }, "+");
    }

private:
    struct Accumulator {
        // The exact integer total while floatMode is false.
        std::int64_t integer;
        double floating;
        // Set once and never cleared: after the first float, every later integer is added as a
        // double.
        bool floatMode;

        // NULLs are skipped, and so is any kind that is no number (it can only come from an array
        // or a slot not holding its field's type): its payload is not a number.
        void add(Value const& value) {
            if (value.getType() == ValueType::Float) {
                if (!floatMode) {
                    // This carries the integer total across, so 5 then 0.5 gives 5.0 + 0.5 = 5.5.
                    floating = static_cast<double>(integer);
                    floatMode = true;
                }
                floating += value.as_double();
            } else if (value.getType() == ValueType::Integer) {
                if (floatMode) {
                    floating += static_cast<double>(value.as_int());
                } else {
                    // Integer additions are checked, and an overflow is a runtime error instead of
                    // a wrapped total.
                    arithmetic_rule::checkedStep<RuntimeMapError>(arithmetic_rule::addOverflows, integer,
                                                                  static_cast<std::int64_t>(value.as_int()),
                                                                  "Sum result is beyond the 64-bit integer range");
                }
            }
        }
    };

    // Sum(1, 2.5, :x) first keeps integerSum 1; then 2.5 switches to Float with floatSum 1.0 + 2.5
    // = 3.5, and x = 4 at row time gives 7.5.
    void addStatic(boost::json::value const& parameter) {
        std::string const text = boost::json::serialize(parameter);
        checkType(getValueType(parameter), text);
        // checkType has already run for this parameter, so a first float has switched the mode and
        // carried integerSum into floatSum.
        if (resultType == ValueType::Float) {
            floatSum += parameter.to_number<double>();
        } else {
            // An integer literal that does not fit in 64 bits, or a running total that would
            // overflow, is rejected at construction.
            arithmetic_rule::checkedStep<BadInput>(
                arithmetic_rule::addOverflows, integerSum,
                arithmetic_rule::integerLiteral(parameter, "Sum: `" + text + "' is beyond the 64-bit integer range"),
                "Sum: the sum of the parameters is beyond the 64-bit integer range");
        }
    }

    // One step of the type walk.
    void checkType(ValueType const& type, std::string const& name) {
        if (type != ValueType::Integer && type != ValueType::Float) {
            throw BadInput("Sum only accepts integer and float input. `" + name + "' has type `" +
                           valueTypeAsString(type) + "'");
        }
        // The first checked operand sets the type; after that, the only change is the one from
        // Integer to Float.
        if (resultType == ValueType::Unknown) {
            resultType = type;
        } else if (resultType == ValueType::Integer && type == ValueType::Float) {
            resultType = ValueType::Float;
            // Integer mode adds nothing to floatSum, so this assignment loses no earlier float.
            floatSum = static_cast<double>(integerSum);
        }
    }

    // The fields the parameters name; they are checked, they do not narrow the inputs.
    FieldInputMapper namedFields;
    // Unknown until an operand is checked; when it is Float, floatSum holds all the statics.
    ValueType resultType = ValueType::Unknown;
    // The checked sum of integer statics; it is ignored once the mode is Float.
    std::int64_t integerSum = 0;
    double floatSum = 0.0;
};

class SumRuleCreator : public TMAggregatingRuleCreator {
public:
    SumRuleCreator() : TMAggregatingRuleCreator("Sum", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // The rule is owned by a unique_ptr until its constructor has returned.
        return std::make_unique<Sum>(parameters, inputs, tm, table, resultSize).release();
    }
};

SumRuleCreator const rc;

}  // namespace
