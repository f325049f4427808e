// Subtract(minuend, subtrahends...): the minuend minus the static subtrahends and the named fields,
// or minus every chain input when no parameter names a field. A date minus integers is a date, a
// date minus a date a number of seconds.
#include <boost/json.hpp>
#include <limits>
#include <memory>

#include "tm/rules/arithmetic_rule.h"

namespace {

std::string const kName = "Subtract";

// These are the only kinds Subtract accepts, both for its operands and for its result.
bool isNumberOrDate(ValueType type) {
    return type == ValueType::Integer || type == ValueType::Float || type == ValueType::Date;
}

char const* const kOutOfRange = "Subtract result is beyond the 64-bit integer range";

// The statics are folded at construction into one integer sum and one float sum. At row time the
// rule subtracts those sums and then each chain input from the minuend.
class Subtract : public ArithmeticRule {
public:
    Subtract(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
             TransformLookups const&, CdmTableContext const* table, int resultSize)
        : ArithmeticRule(kName) {
        countNonFiniteResults(table);
        countDatesOutsideYears(table);
        if (resultSize == -1 || resultSize > 1) throw BadInput("`Subtract' does not support multi-sized results");
        if (parameters.empty()) {
            throw BadInput("Subtract requires at least one parameter which is the minuend of the subtraction. All "
                           "other parameters will be considered subtrahends.");
        }
        // The first parameter is always the minuend, whether it is a literal or a field reference.
        minuend = getValueMapper(inputs, parameters.front(), kName, false);
        auto const minuendType = static_cast<ValueType>(minuend.getDerivedType());
        if (!isNumberOrDate(minuendType))
            throw BadInput("All parameters given to Subtract must resolve to either Integer, Float, or Date.");
        // The minuend's field is kept out of the type walk, so that only subtrahends are checked
        // against the minuend's type.
        if (minuend.refersField())
            namedFields.ignoreField(boost::json::value_to<Morvane::TableField>(parameters.front()));
        // The type walk starts from the minuend's type: Integer, Float or Date.
        resultType = minuendType;

        // With only a minuend and no chain inputs there would be nothing to subtract.
        if (parameters.size() == 1 && inputs.empty()) {
            throw BadInput("When using Subtract(minuend) at least one subtrahend must be present. Thus, multiple "
                           "values must be present in the input.");
        }
        // With a lone minuend there are no parameters to read, so the runtime inputs fall back to
        // every chain input.
        if (parameters.size() >= 2) {
            readParameters(
                parameters, inputs,
                [&](Morvane::TableField const& reference, std::size_t) {
                    // A field given as the first parameter is added here as well; at row time it
                    // is dropped again by MinuendSkip.
                    namedFields.addElement(reference);
                    runtimeFields.addElement(reference);
                },
                [&](boost::json::value const& parameter, std::size_t i) {
                    // Index 0 is the minuend, which is read by the ValueMapper and so is not added
                    // to the subtrahend sums.
                    if (i > 0) addStatic(parameter);
                });
        }
        // Each named field goes through the same type walk as the statics, so a bad mix of types
        // fails at construction and not at row time.
        checkNamedFields(namedFields, inputs,
                         [&](AbstractField const* field) { checkType(field->getType(), field->getName()); });
    }
    ~Subtract() override = default;

    // The named fields (the minuend's among them, skipped at row time), or every chain input when
    // the call names no field.
    FieldInputMapper const* getRuntimeInputMapper() const override {
        return namedFields.usesAllFields() ? getInputMapper() : &runtimeFields;
    }
    ValueType aggregateType() const override { return resultType; }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // The minuend's mapper reads its value through this cache, so execution cannot go on
        // without the current slots.
        if (cache.currentSlots == nullptr)
            throw RuntimeMapError("Subtract: slot-model executor must set contextCache.currentSlots");
        Value* start = nullptr;
        minuend.mapValue(&start, cache, false, kName, true);
        // This builds the minuend text, then the static float sum and, for a date result, the
        // static integer sum, each after " - ", for writeNumber.
        auto const leading = [&] {
            std::string text = numberText(*start);
            if (floatSum != 0.0) text += " - " + numberText(floatSum);
            if (resultType == ValueType::Date && integerSum != 0) text += " - " + std::to_string(integerSum);
            return text;
        };
        // compute returns a new Value, and writeNumber receives that pointer together with the
        // minuend's field name, if there is one.
        writeNumber(out, compute(*start, inputs), inputs, leading, "-",
                    minuend.refersField() ? &minuend.getField()->getName() : nullptr);
    }

private:
    // One step of the type walk.
    void checkType(ValueType const& type, std::string const& name) {
        if (!isNumberOrDate(type)) {
            throw BadInput("Subtract only accepts float, integer, and date as input. `" + name + "' has type `" +
                           valueTypeAsString(type) + "'");
        }
        // Each step may change resultType. For example, Date minus Date becomes Integer, so a
        // third Date, as in Subtract(d1, d2, d3), then falls into the Integer case and is
        // rejected.
        switch (resultType) {
            case ValueType::Integer:
                // Switching to Float carries the integer statics summed so far into floatSum,
                // which is 0 at this point because Integer mode never adds floats to it.
                if (type == ValueType::Float) {
                    resultType = ValueType::Float;
                    floatSum = static_cast<double>(integerSum);
                } else if (type == ValueType::Date) {
                    throw BadInput("Subtract cannot subtract a date from an integer. Integers and dates can be "
                                   "subtracted from a date");
                }
                break;
            case ValueType::Float:
                if (type == ValueType::Date) {
                    throw BadInput("Subtract cannot subtract a date from a float. Integers and dates can be "
                                   "subtracted from a date");
                }
                break;
            case ValueType::Date:
                // Seconds are whole numbers: a float taken from a date would be lost or fail every row.
                if (type == ValueType::Float) {
                    throw BadInput("Subtract cannot subtract a float from a date. Integers and dates can be "
                                   "subtracted from a date");
                }
                // Two dates give the difference of their integer values, so the result is a plain
                // integer.
                if (type == ValueType::Date) resultType = ValueType::Integer;
                break;
            default: resultType = type; break;
        }
    }

    // Statics are summed, not subtracted: Subtract(10, 3, 4) keeps integerSum 7, and compute then
    // gives 10 - 7 = 3.
    void addStatic(boost::json::value const& parameter) {
        ValueType const type = getValueType(parameter);
        checkType(type, boost::json::serialize(parameter));
        std::int64_t amount = 0;
        // The type walk has already moved resultType to Float, and any earlier integer statics are
        // already in floatSum.
        if (type == ValueType::Float) {
            floatSum += parameter.get_double();
            return;
        }
        if (type == ValueType::Date) {
            // A static date is subtracted as its integer value.
            amount = boost::json::value_to<Morvane::Date>(parameter).getInt();
        } else {
            amount = arithmetic_rule::integerLiteral(
                parameter, "Subtract: `" + boost::json::serialize(parameter) + "' is beyond the 64-bit integer range");
        }
        // Integer and Date results keep their statics in the checked integer sum, so an overflow
        // is a construction error; a Float result adds them to floatSum.
        if (resultType == ValueType::Integer || resultType == ValueType::Date) {
            arithmetic_rule::checkedStep<BadInput>(
                arithmetic_rule::addOverflows, integerSum, amount,
                "Subtract: the sum of the subtrahends is beyond the 64-bit integer range");
        } else {
            floatSum += static_cast<double>(amount);
        }
    }

    // The result value, owned by the caller.
    Value* compute(Value const& start, std::span<MappedValue const*> inputs) const {
        // The minuend decides the whole result: a NULL minuend gives a NULL value before any input
        // is looked at.
        ValueType const startKind = start.getType();
        if (startKind == ValueType::Null) return new Value();
        if (!isNumberOrDate(startKind)) throw RuntimeMapError("Subtract input must be either integer, float, or date");

        // Built fresh on each call, so the passed flag starts at false for every row.
        MinuendSkip skip{minuend.refersField() ? &minuend.getField()->getName() : nullptr};
        // In float mode the statics were folded into floatSum, so they take one subtraction; each
        // input is then converted to double.
        if (resultType == ValueType::Float) {
            double running = asDouble(start) - floatSum;
            for (MappedValue const* input : inputs) {
                if (skip(input)) continue;
                Value const& value = *input->value;
                // One NULL subtrahend makes the whole result NULL.
                if (value.isNull()) return new Value();
                if (!isNumberOrDate(value.getType()))
                    throw RuntimeMapError("Subtract input must be either integer, float, or date");
                running -= asDouble(value);
            }
            return new Value(running);
        }

        // A float minuend under an integer or date result would lose its fraction.
        if (startKind == ValueType::Float) unsupported(startKind);
        // This holds Integer and Date minuends alike, taken as their 64-bit integer value.
        std::int64_t running = static_cast<std::int64_t>(start.as_int());
        // A date whose seconds pass 64 bits is past the years a date holds as well: no value, counted.
        bool beyond = false;
        // Once a date result has overflowed, later steps are skipped so that running is not
        // touched again. An integer result instead throws on its first overflow.
        auto const step = [&](std::int64_t amount) {
            if (beyond) return;
            if (!arithmetic_rule::subOverflows(running, amount, &running)) return;
            if (resultType != ValueType::Date) throw RuntimeMapError(kOutOfRange);
            beyond = true;
        };
        // The static subtrahends go first as a single sum, then the chain inputs in order.
        step(integerSum);
        for (MappedValue const* input : inputs) {
            if (skip(input)) continue;
            Value const& value = *input->value;
            // A NULL input gives NULL even after the result has overflowed, because this check
            // runs before step.
            if (value.isNull()) return new Value();
            if (value.getType() != ValueType::Integer && value.getType() != ValueType::Date)
                unsupported(value.getType());
            step(static_cast<std::int64_t>(value.as_int()));
        }
        // An overflowed date is written as the date at the 64-bit minimum instead of the wrapped
        // running value.
        if (resultType == ValueType::Date)
            return new Value(Value::dateAt(beyond ? std::numeric_limits<std::int64_t>::min() : running));
        return new Value(static_cast<long long>(running));
    }

    // An input without a value takes no part, nor does the minuend's own field, once: the minuend
    // comes first among the inputs, and a later one of the same name, as in `:a - :a', is subtracted.
    struct MinuendSkip {
        // The minuend's field name, or null when the minuend is a literal; with null, no input is
        // skipped for being the minuend.
        std::string const* minuendName;
        // Set after the first match, so at most one input per row is skipped as the minuend.
        bool passed = false;
        bool operator()(MappedValue const* input) {
            // Slots without a value are skipped before the name test, so they never count as the
            // minuend's single skip.
            if (input == nullptr || input->value == nullptr) return true;
            // With inputs [:a, :a] for Subtract(:a, :a), the first is skipped here and the second
            // is subtracted, which gives 0.
            if (passed || minuendName == nullptr || input->field == nullptr || input->field->getName() != *minuendName)
                return false;
            passed = true;
            return true;
        }
    };
    // Integers and dates both go through as_int; only a Float uses as_double.
    static double asDouble(Value const& value) {
        return value.getType() == ValueType::Float ? value.as_double() : static_cast<double>(value.as_int());
    }
    [[noreturn]] static void unsupported(ValueType kind) {
        throw RuntimeMapError("An unsupported type was being subtracted from an integer or a date. The type was: " +
                              valueTypeAsString(kind));
    }

    // The fields the parameters name; the minuend's own field is ignored in it.
    FieldDeleteMapper namedFields;
    // The same names, in parameter order, as the rule's runtime inputs.
    FieldInputMapper runtimeFields;
    // The minuend as given by the first parameter, read again on each row in execute.
    ValueMapper minuend;
    // Starts as the minuend's type and is changed by each step of checkType.
    ValueType resultType = ValueType::Unknown;
    // The checked sum of integer and date statics; it is used only while the result is Integer or
    // Date.
    std::int64_t integerSum = 0;
    // The sum of the statics in float mode, including the integer ones carried over when the
    // switch to Float happened.
    double floatSum = 0.0;
};

class SubtractRuleCreator : public TMAggregatingRuleCreator {
public:
    SubtractRuleCreator() : TMAggregatingRuleCreator("Subtract", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // The rule is owned by a unique_ptr until its constructor, which can throw BadInput, has
        // returned.
        return std::make_unique<Subtract>(parameters, inputs, tm, table, resultSize).release();
    }
};

SubtractRuleCreator const rc;

}  // namespace
