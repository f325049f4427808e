// Assert(value), Assert([a, b, ...]), Assert(..., "message"): rejects the row unless the slot's
// value equals one of the values. Assert() requires NULL.
#include <sstream>

#include "tm/rules/value_check.h"

namespace {

// The five texts handed to ValueCheck: the rule name and the error texts for its failure cases.
// The last text ends in ": " so that further text can follow it.
ValueCheck::Texts const assertTexts{
    "Assert",
    "`Assert' does not support multi-sized results",
    "Assert accepts a single or two optional values. The first value is the value (e.g. a string) or values (stored "
    "in an array) to assert against, if this value is unset null is used. The second value is an additional error "
    "message that will be printed to the log - it must be a string",
    "Assert cannot hold nested arrays, only a single array can be used to hold multiple values that are valid",
    "Assert must have input which matches the type of the parameter given: ",
};

class Assert : public ValueCheck {
public:
    Assert(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const*, int resultSize)
        : ValueCheck(assertTexts, parameters, resultSize) {}
    ~Assert() override = default;

    // checkTypes runs for every field, including fields of unknown type. The result keeps the
    // input field's type, because a value that passes is forwarded as it is.
    ValueType mapType(AbstractField const* field, int) const override {
        checkTypes(field);
        return field->getType();
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& output, ContextCache& cache,
                 std::list<MappedValue>&, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        // When checkedValue gives null, the method returns at once. No output is written and the
        // row is not rejected.
        Value const* value = checkedValue(inputs);
        if (value == nullptr) return;
        // The first equal value forwards the input unchanged. Reaching the end of the loop means
        // no value matched.
        for (Value const& allowed : values) {
            if (*value == allowed) {
                passOn(*inputs[0], output);
                return;
            }
        }
        // With two or more values the text reads "... doesn't contain any of ..." followed by the
        // list. With a single value, "any of " is left out.
        std::string text = "Assert: " + subject(inputs) + " doesn't contain " +
                           (values.size() > 1 ? "any of " : "") + valueList();
        // The user's message is appended after ". " only when one was given.
        if (!message.empty()) text += ". " + message;
        reject(cache, std::move(text));
    }
};

class AssertRuleCreator : public TMMappingRuleCreator {
public:
    AssertRuleCreator() : TMMappingRuleCreator("Assert", false, false) {}
    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new Assert(parameters, tm, table, resultSize);
    }
};

AssertRuleCreator rc;

}  // namespace
