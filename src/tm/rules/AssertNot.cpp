// AssertNot(value), AssertNot([a, b, ...]), AssertNot(..., "message"): rejects the row when the
// slot's value equals one of the values. AssertNot() forbids NULL.
#include <sstream>

#include "tm/rules/value_check.h"

namespace {

// The texts ValueCheck uses for this rule: the rule name first, then the error messages in the
// same order as Assert's.
ValueCheck::Texts const assertNotTexts{
    "AssertNot",
    "`AssertNot' does not support multi-sized results",
    "AssertNot accepts a single or two optional values. The first value is the value (e.g. an integer) or values "
    "(i.e. an array of various values) to asserted against, if this value is unset null is used. The second value is "
    "an additional error message that will be printed to the log - it must be a string",
    "AssertNot cannot hold nested arrays, only a single array can be used to hold multiple values that are valid",
    "AssertNot must have input which matches the type of the parameter given: ",
};

class AssertNot : public ValueCheck {
public:
    AssertNot(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const*, int resultSize)
        : ValueCheck(assertNotTexts, parameters, resultSize) {}
    ~AssertNot() override = default;

    // Fields of unknown type skip checkTypes, so values of any kind may arrive. The declared type
    // is still passed through.
    ValueType mapType(AbstractField const* field, int) const override {
        // A field of unrecognised type is not checked.
        if (field->getType() != ValueType::Unknown) checkTypes(field);
        return field->getType();
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& output, ContextCache& cache,
                 std::list<MappedValue>&, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        // A null from checkedValue ends the call. Nothing is forwarded and nothing is rejected.
        Value const* value = checkedValue(inputs);
        if (value == nullptr) return;
        // The loop stops at the first forbidden value equal to the input. The rejection text names
        // only that value, even if later values would also match.
        for (Value const& forbidden : values) {
            if (*value == forbidden) {
                std::ostringstream text;
                // The forbidden value is written with its stream operator between a backquote and
                // a quote, for example: contains `5'.
                text << "AssertNot: " << subject(inputs) << " contains `" << forbidden << '\'';
                if (!message.empty()) text << ". " << message;
                reject(cache, text.str());
                return;
            }
        }
        // The input is forwarded only after every forbidden value has failed to match.
        passOn(*inputs[0], output);
    }
};

class AssertNotRuleCreator : public TMMappingRuleCreator {
public:
    AssertNotRuleCreator() : TMMappingRuleCreator("AssertNot", false, false) {}
    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new AssertNot(parameters, tm, table, resultSize);
    }
};

AssertNotRuleCreator rc;

}  // namespace
