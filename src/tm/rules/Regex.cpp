// Regex(/pattern/): the first part of a string that the pattern matches, or the empty string.
#include <boost/json.hpp>
#include <boost/regex.hpp>
#include <memory>

#include "tm/tm_rule_creator.h"
#include "util/regexp.h"

namespace {

// True only for a JSON object with an @type key whose value type is the regex kind, so a plain
// JSON string is refused.
bool isRegexParameter(boost::json::value const& parameter) {
    if (!parameter.is_object() || !parameter.as_object().contains("@type")) return false;
    return TMRule::getValueType(parameter) == RegexValueType;
}

class Regex : public TMMappingRule {
public:
    Regex(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const*, int resultSize) {
        if (resultSize == -1 || resultSize > 1) throw BadInput("`Regex' does not support multi-sized results");
        if (parameters.size() != 1 || !isRegexParameter(parameters.front()))
            throw BadInput("Regex accepts a single regular expression in /.../-notation");
        // Compiled once here, never per row.
        pattern = boost::json::value_to<Morvane::Regexp>(parameters.front()).getRegex();
    }
    ~Regex() override = default;

    // Checked at setup: only string fields pass, and the result is always a string.
    ValueType mapType(AbstractField const* field, int) const override {
        if (!hasFieldType(field, ValueType::String)) throw BadInput("Regex must have input which is a string");
        return ValueType::String;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // With no input slot, or a slot that holds no value, the output is left as it was.
        if (inputs.empty() || inputs.front() == nullptr || inputs.front()->value == nullptr) return;
        Value const& input = *inputs.front()->value;
        // NULL passes on; a value of another kind holds no text: it stays as it is.
        if (input.getType() == ValueType::Null) return passNullOn(inputs, out);
        if (input.getType() != ValueType::String) return;

        std::string_view const text = input.as_view();
        Value* result = nullptr;
        try {
            boost::match_results<std::string_view::const_iterator> match;
            // regex_search looks for a match anywhere in the text, not only at its start, and
            // match[0] is the whole first match. For example, the pattern [0-9]+ on "ab12c34"
            // gives "12".
            if (boost::regex_search(text.begin(), text.end(), match, pattern)) {
                auto const length = static_cast<std::size_t>(match[0].second - match[0].first);
                // Copies the matched characters into a new owned Value, so the result does not
                // point into the input.
                result = new Value(std::string_view(match[0].first, length));
            }
        } catch (std::runtime_error const& e) {
            // The matcher gives up on patterns too complex for the text.
            throw RuntimeMapError(std::string("Regex: ") + e.what());
        }
        // The old output is released only after matching is done, so a thrown error leaves it
        // untouched.
        cleanMappedValue(out);
        if (result != nullptr) {
            out.value = result;
            out.owned = true;
        } else {
            // No match yields the shared empty string, not NULL, and it is marked not owned so it
            // is never freed.
            out.value = const_cast<Value*>(&empty);
            out.owned = false;
        }
        out.field = outputFields.empty() ? nullptr : &outputFields.back();
    }

private:
    boost::regex pattern;
    // The result of every row without a match; shared, never changed.
    Value const empty{""};
};

class RegexRuleCreator : public TMMappingRuleCreator {
public:
    RegexRuleCreator() : TMMappingRuleCreator("Regex", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return std::make_unique<Regex>(parameters, tm, table, resultSize).release();
    }
};

RegexRuleCreator const rc;

}  // namespace
