#pragma once
// The frame shared by the rules that reshape one string in place (PrePad, PostPad, SubString,
// Trim, Truncate): no value leaves the slot alone, NULL passes on (to a named output too), a value
// of another kind passes unchanged (or fails the row where the rule says so), and a computed text
// replaces the slot's value.
#include <optional>
#include <string>
#include <string_view>

#include "tm/tm_rule_creator.h"

class TextRule : public TMMappingRule {
public:
    ValueType mapType(AbstractField const* field, int) const override {
        if (!hasFieldType(field, ValueType::String)) throw BadInput(notStringMessage);
        return ValueType::String;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        if (inputs.empty() || inputs.front() == nullptr || inputs.front()->value == nullptr) return;
        Value const& input = *inputs.front()->value;
        if (input.getType() != ValueType::String) {
            nonString(input.getType());
            if (input.getType() == ValueType::Null) passNullOn(inputs, out);
            return;
        }
        // The result is made before the output is released: the input is often the output's slot.
        std::optional<std::string> result = transform(input.as_view());
        if (!result) {
            // The text stays as it is: in its own slot nothing changes, and a named output gets it.
            if (inputs.front() == &out) return;
            result = std::string(input.as_view());
        }
        auto* value = new Value(*result);
        cleanMappedValue(out);
        out.value = value;
        out.owned = true;
        out.field = outputFields.empty() ? nullptr : &outputFields.back();
    }

protected:
    explicit TextRule(std::string notStringMessage) : notStringMessage(std::move(notStringMessage)) {}

    // The new text, or nothing to leave the value as it is.
    virtual std::optional<std::string> transform(std::string_view text) const = 0;
    // Called for a present value that is not a string; by default it passes unchanged.
    virtual void nonString(ValueType) const {}

    static bool isInteger(boost::json::value const& parameter) {
        return parameter.is_int64() ||
               (parameter.is_uint64() && parameter.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX));
    }
    static bool multiSized(int resultSize) { return resultSize == -1 || resultSize > 1; }

private:
    std::string notStringMessage;
};
