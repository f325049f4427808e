#pragma once
// Test harness of the structural rules: builds a rule through the registry from JSON parameters
// and a field list, runs it on slots, and holds the test CDM tables the rules are built for.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tm/rule_core_support.h"
#include "tm/tm_rule_creator.h"

namespace structural_test {

using namespace rule_core_test;

// The tables the rules are built for: one in new mode, one not.
class RuleTest : public ::testing::Test {
protected:
    TestTable table{true};
    TestTable oldModeTable{false};
};

inline boost::json::value parse(std::string const& json) { return boost::json::parse(json); }

// A built rule with the field list it left behind.
struct Built {
    std::unique_ptr<TMRule> rule;
    std::vector<AbstractField const*> fields;

    TMRule const& operator*() const { return *rule; }
    TMRule const* operator->() const { return rule.get(); }
    // The output field the rule core made for the rule (its last one).
    AbstractField const* output() const {
        auto outs = rule->getOutputFields();
        return outs.empty() ? nullptr : outs.back();
    }
};

inline Built build(std::string const& name, std::string const& parametersJson, std::vector<AbstractField const*> fields,
                   int resultSize = 1, CdmTableContext const* table = nullptr, FieldInputMapper const& in = {},
                   FieldOutputMapper const& out = {}) {
    Built built;
    built.rule.reset(
        TMRuleCreator::createRule(name, parse(parametersJson), resultSize, fields, noLookups(), table, in, out));
    built.fields = fields;
    return built;
}

// The message of what building the rule throws; "<nothing thrown>" when it builds.
inline std::string refusal(std::string const& name, std::string const& parametersJson,
                           std::vector<AbstractField const*> fields, int resultSize = 1,
                           CdmTableContext const* table = nullptr, FieldInputMapper const& in = {},
                           FieldOutputMapper const& out = {}) {
    return errorText([&] { build(name, parametersJson, fields, resultSize, table, in, out); });
}

// Builds the rule through its creator's own instantiation, past the registry's flag checks, so the
// rule's own refusals of result sizes the registry never lets through can be seen.
inline std::string directRefusal(std::string const& name, std::string const& parametersJson,
                                 std::vector<AbstractField const*> const& inputs, int resultSize,
                                 CdmTableContext const* table = nullptr) {
    TMRuleCreator const* creator = TMRuleCreator::ruleCreators().at(name);
    auto const parameters = parse(parametersJson).as_array();
    return errorText([&] {
        std::unique_ptr<TMRule> rule;
        if (auto const* aggregating = dynamic_cast<TMAggregatingRuleCreator const*>(creator)) {
            rule.reset(aggregating->instantiateAggregatingRule(parameters, inputs, noLookups(), table, resultSize));
        } else if (auto const* mapping = dynamic_cast<TMMappingRuleCreator const*>(creator)) {
            rule.reset(mapping->instantiateMappingRule(parameters, noLookups(), table, resultSize));
        } else {
            auto fields = inputs;
            rule.reset(creator->instantiateRule(parameters, fields, {}, {}, noLookups(), table, resultSize));
        }
    });
}

// One row's slots and context. Values put into slots are owned by them.
struct RuleRow {
    std::vector<MappedValue> slots;
    ContextCache cache;
    std::list<MappedValue> additional;
    MappedValue out;
    std::vector<MappedValue> mappedCdmFields;
    std::vector<std::vector<MappedValue>> blockSlots;

    RuleRow() = default;
    RuleRow(RuleRow const&) = delete;
    ~RuleRow() {
        for (auto& s : slots) TMRule::cleanMappedValue(s);
        for (auto& s : additional) TMRule::cleanMappedValue(s);
        for (auto& s : mappedCdmFields) TMRule::cleanMappedValue(s);
        for (auto& v : blockSlots)
            for (auto& s : v) TMRule::cleanMappedValue(s);
        if (!isSlot(&out)) TMRule::cleanMappedValue(out);
    }
    bool isSlot(MappedValue const* p) const { return !slots.empty() && p >= &slots.front() && p <= &slots.back(); }

    // Adds a slot of `field` holding `value` (no value for nullopt-like `absent`).
    int add(AbstractField const* field, Value value, bool hasResult = true) {
        slots.emplace_back(field, true, new Value(std::move(value)), hasResult);
        return static_cast<int>(slots.size()) - 1;
    }
    int addEmpty(AbstractField const* field) {
        slots.emplace_back(field, false, nullptr, false);
        return static_cast<int>(slots.size()) - 1;
    }

    // Runs the rule with the given slots as inputs, writing `out` (or a slot when outSlot >= 0).
    void run(TMRule const& rule, std::vector<int> inputSlots, int outSlot = -1) {
        std::vector<MappedValue const*> inputs;
        for (int i : inputSlots) inputs.push_back(&slots[static_cast<std::size_t>(i)]);
        cache.currentSlots = &slots;
        MappedValue& target = outSlot >= 0 ? slots[static_cast<std::size_t>(outSlot)] : out;
        rule.execute(std::span<MappedValue const*>(inputs.data(), inputs.size()), target, cache, additional,
                     mappedCdmFields, blockSlots);
    }
    std::string runError(TMRule const& rule, std::vector<int> inputSlots, int outSlot = -1) {
        return errorText([&] { run(rule, std::move(inputSlots), outSlot); });
    }
};

// Value helpers.
inline Value array(std::vector<Value> elements) {
    ValueArray* block = ValueArray::create(static_cast<std::uint32_t>(elements.size()));
    for (auto& e : elements) block->push(new Value(std::move(e)));
    return Value(block);
}
inline Value tuple(std::vector<Value> elements) {
    ValueArray* block = ValueArray::create(static_cast<std::uint32_t>(elements.size()));
    for (auto& e : elements) block->push(new Value(std::move(e)));
    return Value(block, true);
}
// Text form of a value, "<none>" for no value.
inline std::string text(Value const* v) {
    if (v == nullptr) return "<none>";
    std::ostringstream out;
    out << *v;
    return out.str();
}
inline std::string text(MappedValue const& slot) { return text(slot.value); }

}  // namespace structural_test
