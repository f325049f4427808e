// Map([[source, destination], ...][, default]): translates a value through pairs written in the
// logic. Exact sources first; then, for text, regular-expression sources (a search, the last
// matching pattern wins); then the default. An unmatched value without a default passes through.
#include <boost/json.hpp>
#include <boost/regex.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "util/regexp.h"

// The constructor fills two lookup stages and execute only reads them: an ordered map of exact
// sources, and a vector of regular-expression sources kept in the order the logic lists them.
class Map : public TMMappingRule {
public:
    Map(boost::json::array const& params, TransformLookups const&, CdmTableContext const*, int resultSize) {
        if (resultSize == -1 || resultSize > 1) throw BadInput("`Map' does not support multi-sized results");
        BadInput const usage(
            "Map accepts one or two parameters - the first parameter must be an array of arrays, each of which has "
            "two entries, a source and a destination. All destinations must have the same type or NULL. The second "
            "parameter is the default value and it is optional, if it exists it must have the same type as the "
            "destinations or NULL, if it isn't set, values that don't match the mapping are passed through without "
            "alterations.");
        // No parameters, more than two, or a first parameter that is not an array all throw the
        // same usage message.
        if (params.empty() || params.size() > 2 || !params[0].is_array()) throw usage;
        auto const& pairs = params[0].as_array();
        for (auto const& pair : pairs) {
            if (!pair.is_array() || pair.as_array().size() != 2) throw usage;
            // The first pass checks only the destinations. The sources are converted in the second
            // pass, after every check has passed.
            ValueType const type = TMRule::getValueType(pair.as_array()[1]);
            if (type == ValueType::TableField || type == RegexValueType) throw usage;
            // resultType takes the first non-null destination type, and later non-null
            // destinations must match it. Example: [[1,"a"],[2,null],[3,"b"]] gives String; adding
            // [4,7] throws.
            if (resultType == ValueType::Null)
                resultType = type;
            else if (type != resultType && type != ValueType::Null)
                throw usage;
        }
        // If every destination is null, resultType is still Null, so only a null default passes
        // this check.
        if (params.size() == 2) {
            ValueType const type = TMRule::getValueType(params[1]);
            if (type != resultType && type != ValueType::Null) throw usage;
        }
        for (auto const& pair : pairs) {
            auto const& entry = pair.as_array();
            Value destination = Value::convertToValue(entry[1]);
            // Regex sources are appended in order. An exact source that appears twice keeps the
            // destination given last, because of insert_or_assign.
            if (TMRule::getValueType(entry[0]) == RegexValueType)
                patterns.emplace_back(boost::json::value_to<Morvane::Regexp>(entry[0]).getRegex(),
                                      std::move(destination));
            else
                exact.insert_or_assign(Value::convertToValue(entry[0]), std::move(destination));
        }
        if (params.size() == 2) {
            hasDefault = true;
            defaultValue = Value::convertToValue(params[1]);
        }
    }

    // The output keeps the input field's type only when every destination and the default are
    // null, as with Map([]).
    ValueType mapType(AbstractField const* field, int) const override {
        if (resultType == ValueType::Null && defaultValue.isNull()) return field->getType();
        return resultType;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // With no input, or a null value, the rule returns and leaves out untouched.
        if (inputs.empty() || inputs[0] == nullptr || inputs[0]->value == nullptr) return;
        Value const& input = *inputs[0]->value;
        Value const* result = nullptr;
        auto found = exact.find(input);
        if (found != exact.end()) {
            // An exact hit skips the patterns entirely, even for text.
            result = &found->second;
        } else if (input.getType() == ValueType::String) {
            std::string const text(input.as_string());
            // There is no break, so every pattern is tried and the last one that matches wins.
            // regex_search matches anywhere in the text, not only the whole text.
            for (auto const& [pattern, destination] : patterns)
                if (boost::regex_search(text, pattern)) result = &destination;
        }
        if (result == nullptr && hasDefault) result = &defaultValue;
        // With no match and no default, the rule only clears hasResult and leaves out's value as
        // it was.
        if (result == nullptr) {
            out.hasResult = false;
            return;
        }
        TMRule::cleanMappedValue(out);
        out.value = const_cast<Value*>(result);  // the rule's own entries, never written after construction
        // The value belongs to the rule, unlike a freshly allocated result, so out is marked as
        // not owning it.
        out.owned = false;
        out.field = &outputFields.front();
        out.hasResult = true;
    }

private:
    // Value_compare decides which inputs count as the same source.
    std::map<Value, Value, Value_compare> exact;
    std::vector<std::pair<boost::regex, Value>> patterns;
    ValueType resultType = ValueType::Null;
    Value defaultValue;
    // Kept apart from defaultValue because a null default is a real default, and differs from
    // having none.
    bool hasDefault = false;
};

class MapRuleCreator : public TMMappingRuleCreator {
public:
    MapRuleCreator() : TMMappingRuleCreator("Map", true, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new Map(params, tm, table, resultSize);
    }
};

static MapRuleCreator rc;
