// InsertStringAt: a fixed text inserted into a field's text before a fixed byte offset; an offset
// at or past the end of the text changes nothing (a named output gets the text as it is).
#include <boost/json.hpp>

#include <cstdint>
#include <string>

#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"

class InsertStringAt : public TMMappingRule {
public:
    InsertStringAt(boost::json::array const& params, TransformLookups const&, CdmTableContext const*, int) {
        if (params.size() != 2 || !(params[0].is_int64() || params[0].is_uint64()) || !params[1].is_string()) {
            throw BadInput(
                "InsertStringAt accepts two parameters - the first parameter must always be an integer pointing to "
                "the place in the input string where the second string parameter must be inserted");
        }
        // A negative position reads as an offset beyond any text, so it never inserts.
        position = params[0].is_int64() ? static_cast<std::uint64_t>(params[0].get_int64()) : params[0].get_uint64();
        text = std::string(params[1].get_string());
    }

    ValueType mapType(AbstractField const* field, int) const override {
        if (!TMRule::hasFieldType(field, ValueType::String))
            throw BadInput("InsertStringAt must have input which is a string");
        return ValueType::String;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        if (inputs.empty() || inputs[0] == nullptr || inputs[0]->value == nullptr) return;
        Value const& v = *inputs[0]->value;
        if (v.getType() == ValueType::Null) return passNullOn(inputs, out);
        if (v.getType() != ValueType::String) return;
        std::string_view const input = v.as_view();
        Value* value;
        if (position < input.size()) {
            std::string result;
            result.reserve(input.size() + text.size());
            result.append(input.substr(0, position)).append(text).append(input.substr(position));
            value = new Value(result);
        } else {
            // The text stays as it is: in its own slot nothing changes, and a named output gets it.
            if (inputs[0] == &out) return;
            value = new Value(v);
        }
        TMRule::cleanMappedValue(out);
        out.field = &outputFields.front();
        out.value = value;
        out.owned = true;
    }

private:
    std::uint64_t position = 0;
    std::string text;
};

class InsertStringAtRuleCreator : public TMMappingRuleCreator {
public:
    InsertStringAtRuleCreator() : TMMappingRuleCreator("InsertStringAt", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new InsertStringAt(params, tm, table, resultSize);
    }
};

static InsertStringAtRuleCreator rc;
