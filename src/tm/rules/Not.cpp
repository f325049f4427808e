// Not(): the negation of the boolean in the slot it is applied to.
#include <memory>

#include "tm/tm_rule_creator.h"

namespace {

// Mapping rule that flips a boolean slot. Its result points at one of the rule's own two
// constants, so no value is allocated per row.
class Not : public TMMappingRule {
public:
    // A result size of -1 or above 1 is refused, and so is any parameter at all. The lookups and
    // table context are not used.
    Not(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const*, int resultSize) {
        if (resultSize == -1 || resultSize > 1) throw BadInput("`Not' does not support multi-sized results");
        if (!parameters.empty()) throw BadInput("Not doesn't accept any input parameters");
    }
    ~Not() override = default;

    // Checked at setup: only a boolean field passes, and the result type is always boolean.
    ValueType mapType(AbstractField const* field, int) const override {
        if (!hasFieldType(field, ValueType::Boolean)) {
            throw BadInput("Not must have input which is a boolean. Received `" + valueTypeAsString(field->getType()) +
                           "'");
        }
        return ValueType::Boolean;
    }

    // The output borrows one of the rule's two constants.
    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // With no input slot, or a slot that holds no value, the output is left as it was.
        if (inputs.empty() || inputs.front() == nullptr || inputs.front()->value == nullptr) return;
        Value const& input = *inputs.front()->value;
        bool truth = false;
        // NULL leaves truth at false, so Not(NULL) yields true, and a true input yields false.
        if (input.getType() == ValueType::Boolean) truth = input.as_bool();
        // A value of another kind holds no truth value: it is left as it is.
        else if (input.getType() != ValueType::Null) return;
        // Releases whatever the output held before it is pointed at a shared constant.
        cleanMappedValue(out);
        // The constant belongs to the rule, which is why owned is set to false next: the output
        // must not free it.
        out.value = const_cast<Value*>(truth ? &falseValue : &trueValue);
        out.owned = false;
        // The first output field, or none when the rule has no output fields.
        out.field = outputFields.empty() ? nullptr : &outputFields.front();
    }

private:
    Value const trueValue{true};
    Value const falseValue{false};
};

class NotRuleCreator : public TMMappingRuleCreator {
public:
    NotRuleCreator() : TMMappingRuleCreator("Not", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return std::make_unique<Not>(parameters, tm, table, resultSize).release();
    }
};

// The one instance, built at namespace scope during static initialisation, with the name "Not"
// passed to the base creator.
NotRuleCreator const rc;

}  // namespace
