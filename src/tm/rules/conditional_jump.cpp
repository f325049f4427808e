#include "tm/rules/conditional_jump.h"

#include <boost/json.hpp>

// Checks a JumpIf or JumpIfNot call in a fixed order, where each failure is a BadInput built from
// the rule's own Texts. It then keeps the compare value and the mark name, which the plan compiler
// reads through the getters.
ConditionalJump::ConditionalJump(Texts const& texts, ControlFlowKind kind_, boost::json::array const& parameters,
                                 std::vector<AbstractField const*> const& inputs, int resultSize)
    : kind(kind_) {
    // A size of -1 is refused along with sizes above 1.
    if (resultSize == -1 || resultSize > 1) throw BadInput(texts.multiSized);
    if (inputs.size() != 1)
        throw BadInput(texts.inputCountBefore + std::to_string(inputs.size()) + texts.inputCountAfter);
    if (parameters.size() != 2) throw BadInput(texts.parameterCount);
    inputType = inputs[0]->getType();
    // This relies on enumerator order: only input types declared at or before Boolean are
    // accepted, because the cast compares declaration positions.
    if (static_cast<int>(inputType) > static_cast<int>(ValueType::Boolean))
        throw BadInput(texts.inputTypeBefore + valueTypeAsString(inputType) + "'.");
    ValueType const parameterType = getValueType(parameters[0]);
    // A NULL compare value is accepted for any input type.
    if (parameterType != inputType && parameterType != ValueType::Null) {
        throw BadInput(texts.typeMatchBefore + valueTypeAsString(inputType) + "' and the parameter type: `" +
                       valueTypeAsString(parameterType) + "'");
    }
    compareValue = Value::convertToValue(parameters[0]);
    // The compare value is already converted when a non-string mark name is refused.
    if (!parameters[1].is_string()) throw BadInput(texts.secondParameter);
    jumpTarget = std::string(parameters[1].as_string());
}
