// Selector(condition, then[, else]) and Selector(left, "op", right, then[, else]): the then value
// when the condition holds, else the else value. Operands and results are field references or
// constants; they are read from the chain's current slots.
#include <boost/json.hpp>
#include <memory>

#include "tm/tm_rule_creator.h"
#include "util/boolean.h"

namespace {

// Selector chooses between two value mappers for each row, using a comparator built at
// construction. Two or three parameters give a BooleanSelector over a boolean condition; four or
// five give a CompareSelector over two operands and an operator. Types are checked up front, and a
// Null-typed side may pair with any type. In execute, the comparator maps its operands from the
// cache, which must have currentSlots set, and the chosen mapper becomes the output MappedValue.
// getUnconditionalFieldRefs returns only the comparator's field references. This string is the
// BadInput that BooleanSelector throws.
char const* const kBooleanMode =
    "Selector operates in one of two modes. You are in boolean mode which requires two argements with a third "
    "argument being optional. The first argument is a boolean argument, if true the second argument, which must "
    "refer to a rulechain using :-notation or hold a static value, is selected, if false the third argument which "
    "must refer to a rulechain using :-notation or hold a static value of the same type as the second argument will "
    "be selected. If the third argument is not defined null will be returned. ";

// The error CompareSelector throws for any failure, including an unknown operator and mismatched
// operand types.
char const* const kComparisonMode =
    "Selector operates in one of two modes. You are in comparison mode which requires four arguments with a fifth "
    "argument being optional. The first argument is a comparison argument, that means that it either refers to a "
    "rulechain using :-notation or it is a static value that must be used for the comparison. The second argument is "
    "a string and must be one of the six following, <, =, >, <=, <>, or >= - which means, less than, equal, greater "
    "than, less than or equal, not equal, and greater than or equal, respectively. The third argument is the second "
    "comparison argument to be compared against the the first argument. The first and the third argument must have "
    "the same type. If the comparison is true the fourth argument is selected, the fourth argument must refer to a "
    "rulechain using :-notation or hold a static value. If the comparison is false and a fifth argument is provided "
    "this argument is selected, the fifth argument can like the fourth either refer to a rulechain using :-notation "
    "or hold a static value. The fifth argument's type must always match the fourth argument. If the fifth argument "
    "isn't set a null value will be returned if the comparison is false.";

// Used when the parameter count is outside 2 to 5, because no mode can then be told.
char const* const kUsage =
    "Selector operates in one of two modes. The first mode is boolean mode which requires two argements with a third "
    "argument being optional. The first argument is a boolean argument, if true the second argument, which must "
    "refer to a rulechain using :-notation or hold a static value, is selected, if false the third argument which "
    "must refer to a rulechain using :-notation or hold a static value of the same type as the second argument will "
    "be selected. If the third argument is not defined null will be returned. The second mode is comparison mode "
    "which requires four arguments with a fifth argument being optional. The first argument is a comparison "
    "argument, that means that it either refers to a rulechain using :-notation or it is a static value that must be "
    "used for the comparison. The second argument is a string and must be one of the six following, <, =, >, <=, <>, "
    "or >= - which means, less than, equal, greater than, less than or equal, not equal, and greater than or equal, "
    "respectively. The third argument is the second comparison argument to be compared against the the first "
    "argument. The first and the third argument must have the same type. If the comparison is true the fourth "
    "argument is selected, the fourth argument must refer to a rulechain using :-notation or hold a static value. If "
    "the comparison is false and a fifth argument is provided this argument is selected, the fifth argument can like "
    "the fourth either refer to a rulechain using :-notation or hold a static value. The fifth argument's type must "
    "always match the fourth argument. If the fifth argument isn't set a null value will be returned if the "
    "comparison is false.";

// Derived types are compared as ints, so Null's value is kept in that form.
constexpr int kNullType = static_cast<int>(ValueType::Null);

// A condition value read from the slots without copying.
Value const* resolve(ValueMapper const& mapper, ContextCache const& cache) {
    // Stays null when mapValue yields nothing. BooleanSelector reads a null result as false.
    Value* value = nullptr;
    bool const owned = mapper.mapValue(&value, cache, false, "Selector", false);
    (void)owned;  // never owned without a copy
    return value;
}

// Interface for the condition half of Selector. compare evaluates the condition against the cache
// for the current row, and collectFieldRefs reports which fields it reads.
class SelectorComparator {
public:
    virtual bool compare(ContextCache const& cache) const = 0;
    virtual void collectFieldRefs(std::vector<std::string>& names) const = 0;
    virtual ~SelectorComparator() = default;

protected:
    // Constants contribute nothing; only a mapper that refers to a field adds its name.
    static void collect(ValueMapper const& mapper, std::vector<std::string>& names) {
        if (mapper.refersField()) names.push_back(mapper.getName());
    }
};

class BooleanSelector : public SelectorComparator {
public:
    BooleanSelector(std::vector<AbstractField const*> const& inputs, boost::json::value const& conditionParameter,
                    BadInput const& error)
        : condition(TMRule::getValueMapper(inputs, conditionParameter, "Selector", true)) {
        // The condition must derive to Boolean at build time. Anything else, Null included, throws
        // the boolean-mode message.
        if (condition.getDerivedType() != static_cast<int>(ValueType::Boolean)) throw error;
    }

    bool compare(ContextCache const& cache) const override {
        Value const* value = resolve(condition, cache);
        // A null value, a non-boolean runtime type and false all count as not holding, so each of
        // them selects the else branch.
        return value != nullptr && value->getType() == ValueType::Boolean && value->as_bool();
    }
    void collectFieldRefs(std::vector<std::string>& names) const override { collect(condition, names); }

private:
    ValueMapper condition;
};

class CompareSelector : public SelectorComparator {
public:
    // operation is declared before the two mappers, so it is initialized first and an invalid
    // operator throws before either operand mapper is built.
    CompareSelector(std::vector<AbstractField const*> const& inputs, boost::json::value const& left,
                    boost::json::value const& operatorText, boost::json::value const& right, BadInput const& error)
        : operation(populateOperationType(operatorText, error)),
          leftOperand(TMRule::getValueMapper(inputs, left, "Selector", true)),
          rightOperand(TMRule::getValueMapper(inputs, right, "Selector", true)) {
        int const l = leftOperand.getDerivedType(), r = rightOperand.getDerivedType();
        // Operand types must match unless either side is Null. For example, Integer with Null
        // passes, but Integer with String throws.
        if (l != r && l != kNullType && r != kNullType) throw error;
    }

    // Matches the text exactly against the six operators, so for example "!=" or "< " is rejected
    // with the comparison-mode message.
    static OperationType populateOperationType(boost::json::value const& operatorText, BadInput const& error) {
        if (!operatorText.is_string()) throw error;
        auto const& text = operatorText.as_string();
        if (text == "<") return LESS_THAN;
        if (text == "=") return EQUAL;
        if (text == ">") return GREATER_THAN;
        if (text == "<=") return LESS_THAN_OR_EQUAL;
        if (text == "<>") return NOT_EQUAL;
        if (text == ">=") return GREATER_THAN_OR_EQUAL;
        throw error;
    }

    bool compare(ContextCache const& cache) const override {
        Value const* left = resolve(leftOperand, cache);
        Value const* right = resolve(rightOperand, cache);
        // Only the left operand's derived type is passed. The constructor made it equal to the
        // right operand's type unless one side is Null.
        return Boolean::performComparison(operation, static_cast<ValueType>(leftOperand.getDerivedType()), left,
                                          right);
    }
    void collectFieldRefs(std::vector<std::string>& names) const override {
        collect(leftOperand, names);
        collect(rightOperand, names);
    }

private:
    OperationType operation;
    ValueMapper leftOperand;
    ValueMapper rightOperand;
};

// Owns the comparator and the then/else mappers. elseValue stays default-constructed when hasElse
// is false.
class Selector : public TMAggregatingRule {
public:
    Selector(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
             TransformLookups const&, CdmTableContext const*, int resultSize) {
        if (resultSize == -1 || resultSize > 1) throw BadInput("`Selector' does not support multi-sized results");
        std::size_t const count = parameters.size();
        // Two or three parameters select boolean mode, and four or five select comparison mode.
        // One parameter, or six or more, fits neither mode.
        if (count < 2 || count > 5) throw BadInput(kUsage);
        std::size_t thenIndex = 0;
        // For example, Selector(:a, "<", :b, :x) has 4 parameters, so thenIndex is 3 and an else
        // value can only sit at index 4.
        if (count >= 4) {
            comparator = std::make_unique<CompareSelector>(inputs, parameters[0], parameters[1], parameters[2],
                                                           BadInput(kComparisonMode));
            thenIndex = 3;
        } else {
            comparator = std::make_unique<BooleanSelector>(inputs, parameters[0], BadInput(kBooleanMode));
            thenIndex = 1;
        }
        thenValue = getValueMapper(inputs, parameters[thenIndex], "Selector", true);
        // For example, boolean mode with 3 parameters has thenIndex 1, and since 3 > 2,
        // parameters[2] is the else value.
        if (count > thenIndex + 1) {
            hasElse = true;
            elseValue = getValueMapper(inputs, parameters[thenIndex + 1], "Selector", true);
            int const t = thenValue.getDerivedType(), e = elseValue.getDerivedType();
            // The same rule as for the operands: exactly one side may be Null-typed.
            if (t != e && t != kNullType && e != kNullType) {
                throw BadInput(
                    "When two possible result values are provided to Selector, they must always have the same type, "
                    "or one can be NULL. The types received are: " +
                    valueTypeAsString(static_cast<ValueType>(t)) + " and: " +
                    valueTypeAsString(static_cast<ValueType>(e)));
            }
        }
    }
    ~Selector() override = default;

    void execute(std::span<MappedValue const*>, MappedValue& out, ContextCache& cache, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // The comparator's operands are mapped from the cache, so running without slots set is
        // refused before any mapping.
        if (cache.currentSlots == nullptr)
            throw RuntimeMapError("Selector: slot-model executor must set contextCache.currentSlots");
        bool const holds = comparator->compare(cache);
        auto const outputs = getOutputFields();
        // The last output field, if there is one, is passed to the mapping as the result's field.
        AbstractField const* field = outputs.empty() ? nullptr : outputs.back();
        MappedValue result =
            getMappedValueFromMapper(cache, holds ? thenValue : elseValue, true, "Selector", field, true, false);
        // In a conditionally chained rule, a false condition with no else sets hasResult to false
        // instead of keeping what the else mapping produced.
        if (!holds && !hasElse && isConditionallyChained()) result.hasResult = false;
        // Clears out's previous contents before the new result is copied in.
        cleanMappedValue(out);
        out = result;
    }

    // Only the comparator's references are unconditional. The then or else field is read only for
    // one outcome, so both are left out.
    std::vector<std::string> getUnconditionalFieldRefs() const override {
        std::vector<std::string> names;
        comparator->collectFieldRefs(names);
        return names;
    }

    // The then type stands for the result type, because the constructor lets the else type differ
    // only by being Null.
    ValueType aggregateType() const override { return static_cast<ValueType>(thenValue.getDerivedType()); }

private:
    std::unique_ptr<SelectorComparator> comparator;
    ValueMapper thenValue;
    ValueMapper elseValue;
    // Tells an omitted else apart from a given one, since elseValue exists as a member either way.
    bool hasElse = false;
};

class SelectorRuleCreator : public TMAggregatingRuleCreator {
public:
    SelectorRuleCreator() : TMAggregatingRuleCreator("Selector", true, true, false, false, true, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // The caller owns the new rule. A BadInput from the constructor propagates before anything
        // is returned.
        return new Selector(parameters, inputs, tm, table, resultSize);
    }
};

// File-scope instance, constructed during static initialization.
SelectorRuleCreator rc;

}  // namespace
