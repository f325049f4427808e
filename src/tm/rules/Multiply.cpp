// Multiply: the n-ary product of integers and floats. Literal operands are multiplied once when
// the rule is built; each row multiplies that product by the values of the referenced fields (or
// of all input fields when no parameter names one).
#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tm/rules/arithmetic_rule.h"

namespace {

// Bundles the integer overflow test, the float product and the messages, so the same fold serves
// literals at build time and field values in every row.
arithmetic_rule::Fold const kFold{
    arithmetic_rule::mulOverflows,
    [](double a, double b) { return a * b; },
    false,
    "Multiply: the integer product does not fit a 64-bit integer",
    "An unsupported type was being multiplied in an integer multiplication. The type was: ",
    "An unsupported type was being multiplied in a float multiplication. The type was: ",
};

}  // namespace

class Multiply : public ArithmeticRule {
public:
    // The order matters. Counters come first. Then field references go to parameterFields while
    // literals fold straight into the accumulators. Only then are the named fields' types checked,
    // which may widen the type once more.
    Multiply(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
             CdmTableContext const* table, int)
        : ArithmeticRule("Multiply") {
        countNonFiniteResults(table);
        readParameters(
            params, inputs,
            [&](Morvane::TableField const& reference, std::size_t) { parameterFields.addElement(reference); },
            [&](boost::json::value const& param, std::size_t) { multiplyLiteral(param); });
        checkNamedFields(parameterFields, inputs,
                         [&](AbstractField const* field) { checkType(field->getType(), field->getName()); });
    }

    // Validates and widens at once: the first type seen sets currentType, and an integer product
    // that meets a float moves into floatAccumulator. Example: Multiply(3, 2.5) sets Integer,
    // makes 3, then switches to Float at 3.0 and gives 7.5.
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
        // Works on copies because execute is const and the accumulators hold the product of the
        // literals, which every row starts from.
        std::int64_t a = intAccumulator;
        double x = floatAccumulator;
        Value* result;
        // When foldRow fails the row gets an empty Value; otherwise the result's type follows
        // currentType.
        if (!foldRow(inputs, kFold, currentType == ValueType::Integer, a, x))
            result = new Value();
        else if (currentType == ValueType::Integer) result = new Value(static_cast<long long>(a));
        else result = new Value(x);
        // The text is empty whenever floatAccumulator is 1.0. In integer mode it is never changed,
        // so that is always the case there.
        writeNumber(
            out, result, inputs, [&] { return floatAccumulator != 1.0 ? numberText(floatAccumulator) : std::string(); },
            "*");
    }

    FieldInputMapper const* getRuntimeInputMapper() const override {
        // When the parameters name no field, the default mapper supplies all input fields.
        return parameterFields.usesAllFields() ? TMAggregatingRule::getInputMapper() : &parameterFields;
    }

    ValueType aggregateType() const override { return currentType; }

private:
    void multiplyLiteral(boost::json::value const& param) {
        // The literal's type is checked first, so currentType already covers it when the literal
        // is folded.
        checkType(TMRule::getValueType(param), boost::json::serialize(param));
        if (currentType == ValueType::Integer) {
            // Integer overflow among literals throws BadInput with kFold's overflow message when
            // the rule is built, not at row time.
            arithmetic_rule::checkedStep<BadInput>(kFold.integerStep, intAccumulator, integerLiteral(param),
                                                   kFold.overflow);
        } else if (param.is_double()) {
            floatAccumulator *= param.get_double();
        } else {
            floatAccumulator *= static_cast<double>(integerLiteral(param));
        }
    }

    FieldInputMapper parameterFields;
    ValueType currentType = ValueType::Unknown;
    // Both accumulators start at 1, the identity of multiplication, so with no literals each row's
    // product is just its field values.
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
