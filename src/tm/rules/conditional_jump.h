#pragma once
// The common body of JumpIf and JumpIfNot: one named input, a compare value of the input's type
// (or null) and a mark name. The chain's plan compiler turns them into conditional jump steps;
// they never run as rule steps themselves.
#include <boost/json/array.hpp>
#include <string>

#include "tm/tm_rule_creator.h"

class ConditionalJump : public TMAggregatingRule {
public:
    // The rule's own texts; the pieces are joined around the type words and counts.
    struct Texts {
        char const* name;
        char const* multiSized;
        char const* inputCountBefore;
        char const* inputCountAfter;
        char const* parameterCount;
        char const* inputTypeBefore;
        char const* typeMatchBefore;
        char const* secondParameter;
    };

    ConditionalJump(Texts const& texts, ControlFlowKind kind, boost::json::array const& parameters,
                    std::vector<AbstractField const*> const& inputs, int resultSize);
    ~ConditionalJump() override = default;

    int getControlFlowKind() const override { return kind; }
    std::string const& getJumpMarkTarget() const override { return jumpTarget; }
    Value const* getJumpCompareValue() const override { return &compareValue; }
    ValueType aggregateType() const override { return inputType; }

private:
    ControlFlowKind kind;
    ValueType inputType = ValueType::Unknown;
    Value compareValue;
    std::string jumpTarget;
};
