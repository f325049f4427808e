// Add: the n-ary sum of integers, floats and at most one date. Literal operands are totalled once
// when the rule is built; each row adds the values of the referenced fields (or of all input
// fields when no parameter names one) to that total.
#include <boost/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tm/rules/arithmetic_rule.h"
#include "util/date.h"

namespace {

// The fold used by foldRow on each row and by checkedStep for the literals. It holds the
// overflow-checked integer step, the float step and the messages. execute matches a caught error's
// text against the overflow message, so that text must stay distinct from the other messages.
arithmetic_rule::Fold const kFold{
    arithmetic_rule::addOverflows,
    [](double a, double b) { return a + b; },
    true,
    "Add: the integer sum does not fit a 64-bit integer",
    "An unsupported type was being added to an integer or date addition. The type was: ",
    // Only a value that contradicts its field's declared type reaches a float addition otherwise.
    "An unsupported type was being added to a float addition. The type was: ",
};

}  // namespace

class Add : public ArithmeticRule {
public:
    // readParameters folds each literal into the accumulators as it is read and only collects the
    // field references. The fields are type-checked afterwards against the type the literals
    // settled, so Add(1.5, :d) with d a date fails at build.
    Add(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
        CdmTableContext const* table, int)
        : ArithmeticRule("Add") {
        countNonFiniteResults(table);
        countDatesOutsideYears(table);
        readParameters(
            params, inputs,
            [&](Morvane::TableField const& reference, std::size_t) { parameterFields.addElement(reference); },
            [&](boost::json::value const& param, std::size_t) { addLiteral(param); });
        checkNamedFields(parameterFields, inputs,
                         [&](AbstractField const* field) { checkType(field->getType(), field->getName()); });
    }

    // Widens currentType as operands arrive. Unknown takes the first type; Integer widens to
    // Float, moving the integer total into floatAccumulator, or to Date. Float and Date take
    // integers and stay as they are. For example, literals 2 then 0.5 give intAccumulator 2, then
    // Float with 2.0, then 2.5.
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

    // Each row starts from copies of the literals' totals, so the members stay unchanged between
    // rows. Both integer and date results use the integer step.
    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        std::int64_t a = intAccumulator;
        double x = floatAccumulator;
        bool const integral = currentType == ValueType::Integer || currentType == ValueType::Date;
        Value* result;
        bool folded;
        try {
            // A false result means the row gave no sum, and it becomes a null Value below.
            folded = foldRow(inputs, kFold, integral, a, x);
        } catch (RuntimeMapError const& e) {
            // A date whose seconds pass 64 bits is past the years a date holds as well.
            if (currentType != ValueType::Date || std::string_view(e.what()) != kFold.overflow) throw;
            // Only an integer overflow in a date sum is absorbed here. Any other error, or an
            // overflow in an integer sum, fails the row.
            folded = true;
            // The date sum is clamped to the largest 64-bit integer before dateAt receives it.
            a = std::numeric_limits<std::int64_t>::max();
        }
        if (!folded)
            result = new Value();
        else if (currentType == ValueType::Integer) result = new Value(static_cast<long long>(a));
        else if (currentType == ValueType::Date) result = new Value(Value::dateAt(a));
        else result = new Value(x);
        // The literals' part: their float total, or their integer total under a date result.
        auto const leading = [&] {
            // Only nonzero totals are shown; for example, float literals 1 and 0.5 give "1.5".
            // Under an integer result the integer total is left out and the lambda returns an
            // empty string.
            if (floatAccumulator != 0.0) return numberText(floatAccumulator);
            return currentType == ValueType::Date && intAccumulator != 0 ? std::to_string(intAccumulator)
                                                                         : std::string();
        };
        writeNumber(out, result, inputs, leading, "+");
    }

    FieldInputMapper const* getRuntimeInputMapper() const override {
        // With no field reference among the parameters the rule reads the chain inputs through the
        // inherited mapper; otherwise it reads the referenced fields only.
        return parameterFields.usesAllFields() ? TMAggregatingRule::getInputMapper() : &parameterFields;
    }

    // Unknown while neither a literal nor a field has set a type.
    ValueType aggregateType() const override { return currentType; }

private:
    // checkType runs before the branch below, so the branch sees the widened type, and an integer
    // literal under Float is added as a double. An integer overflow here throws BadInput, failing
    // the build rather than a row.
    void addLiteral(boost::json::value const& param) {
        ValueType const type = TMRule::getValueType(param);
        checkType(type, boost::json::serialize(param));
        if (currentType == ValueType::Integer || currentType == ValueType::Date) {
            // A date literal counts as its seconds since 1970-01-01, like a date value does.
            std::int64_t const amount = type == ValueType::Date
                                            ? boost::json::value_to<Morvane::Date>(param).getInt()
                                            : integerLiteral(param);
            arithmetic_rule::checkedStep<BadInput>(kFold.integerStep, intAccumulator, amount, kFold.overflow);
        } else if (param.is_double()) {
            floatAccumulator += param.get_double();
        } else {
            floatAccumulator += static_cast<double>(integerLiteral(param));
        }
    }

    FieldInputMapper parameterFields;
    // Starts at Unknown and afterwards changes only from Integer, to Float or Date.
    ValueType currentType = ValueType::Unknown;
    // The literals' total while the type is Integer or Date, with date literals counted as
    // seconds.
    std::int64_t intAccumulator = 0;
    // Holds the integer total as well once the type has widened to Float.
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
