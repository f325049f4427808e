#pragma once
// Test harness of the value rules: builds a rule by name through the registry (with all of its
// checks), over a chain of fields of given names and types, and runs it on one row the way the
// chain executor does: the input entries are the slots the rule's runtime input mapper selects,
// the context's current slots point at the row, and the output slot is a slot of its own.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "db/row.h"
#include "db/value.h"
#include "tm/rule_core_support.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "util/date.h"

namespace value_rules_test {

using rule_core_test::errorText;
using rule_core_test::inputs;
using rule_core_test::outputs;
using rule_core_test::ref;

// One cell of a test row: no value at all (nullopt), or a value (possibly null).
using Cell = std::optional<Value>;
inline Cell absent() { return std::nullopt; }
inline Cell null() { return Value(); }

struct FieldSpec {
    std::string name;
    ValueType type = ValueType::Integer;
};

inline Value date(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
    return Value(Morvane::Date(y, m, d, hh, mm, ss));
}
inline boost::json::value dateParam(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
    return boost::json::object{{"@type", "Date"}, {"year", y},    {"month", m},  {"day", d},
                               {"hour", hh},      {"minute", mm}, {"second", ss}};
}
// An array value of the given elements (nullopt: an absent element).
inline Value array(std::vector<Cell> const& elements) {
    ValueArray* block = ValueArray::create(static_cast<std::uint32_t>(elements.size()));
    for (auto const& e : elements) block->push(e ? new Value(*e) : nullptr);
    return Value(block);
}

// The output slot after one run.
struct Outcome {
    bool threw = false;
    std::string error;
    // A value is in the output slot.
    bool written = false;
    std::optional<Value> value;
    bool owned = false;
    bool hasResult = false;
    AbstractField const* field = nullptr;
    // Where the slot pointed: a new value, the shared null value, or a value the rule keeps.
    Value const* pointer = nullptr;

    bool is(Value const& expected) const { return written && value && *value == expected; }
    std::string describe() const {
        std::ostringstream text;
        if (threw) text << "threw: " << error << "; ";
        if (!written) text << "(nothing written)";
        else text << *value << (owned ? " owned" : " borrowed") << (hasResult ? " result" : "");
        return text.str();
    }
};

inline std::ostream& operator<<(std::ostream& os, Outcome const& o) { return os << o.describe(); }

struct RunOptions {
    // Leave the context's current slots unset.
    bool withoutCurrentSlots = false;
    // A value that sits in the output slot before the run, owned by it.
    Cell previousOutput = absent();
};

class RuleUnderTest {
public:
    RuleUnderTest(std::string name, boost::json::array params, std::vector<FieldSpec> const& chain,
                  FieldInputMapper const& in = FieldInputMapper(), FieldOutputMapper const& out = FieldOutputMapper(),
                  int resultSize = 1, CdmTableContext const* table = nullptr) {
        for (auto const& spec : chain) fields_.add(spec.name, spec.type);
        after_ = fields_.list;
        rule_.reset(TMRuleCreator::createRule(name, boost::json::value(std::move(params)), resultSize, after_,
                                              rule_core_test::noLookups(), table, in, out));
    }

    TMRule const& rule() const { return *rule_; }
    // The chain's field list after the rule was added.
    std::vector<AbstractField const*> const& fieldsAfter() const { return after_; }
    AbstractField const* chainField(std::size_t i) const { return fields_.list.at(i); }
    // The field the rule's results carry: the last output of an aggregating rule, the first of
    // a mapping rule (a test of a mapping rule has one input, so one output).
    AbstractField const* outputField() const {
        auto out = rule_->getOutputFields();
        return out.empty() ? nullptr : out.back();
    }

    // Runs the rule on a row holding `cells`, one per chain field in order.
    Outcome run(std::vector<Cell> const& cells, RunOptions const& options = RunOptions()) const {
        EXPECT_EQ(cells.size(), fields_.list.size()) << "one cell per chain field";
        std::vector<MappedValue> slots;
        for (std::size_t i = 0; i < fields_.list.size(); ++i) {
            Cell const& c = i < cells.size() ? cells[i] : Cell();
            slots.emplace_back(fields_.list[i], c.has_value(), c ? new Value(*c) : nullptr, false);
        }
        std::vector<MappedValue const*> entries;
        FieldInputMapper const* mapper = rule_->getRuntimeInputMapper();
        if (mapper == nullptr || mapper->usesAllFields()) {
            for (auto const& s : slots) entries.push_back(&s);
        } else {
            // One entry per named field, in the mapper's order, as the chain's plan makes them.
            for (auto const& reference : mapper->getFields()) {
                MappedValue const* found = nullptr;
                for (auto const& s : slots)
                    if (s.field->getName() == reference.field) {
                        found = &s;
                        break;
                    }
                EXPECT_NE(found, nullptr) << "the runtime mapper names " << reference.field;
                if (found != nullptr) entries.push_back(found);
            }
        }

        MappedValue out;
        if (options.previousOutput) out = MappedValue(nullptr, true, new Value(*options.previousOutput), false);
        ContextCache cache;
        if (!options.withoutCurrentSlots) cache.currentSlots = &slots;
        std::list<MappedValue> additional;
        std::vector<std::vector<MappedValue>> multi;

        Outcome outcome;
        try {
            rule_->execute(std::span<MappedValue const*>(entries), out, cache, additional, slots, multi);
        } catch (RuntimeMapError const& e) {
            outcome.threw = true;
            outcome.error = e.what();
        }
        EXPECT_TRUE(additional.empty());
        outcome.written = out.value != nullptr;
        if (out.value != nullptr) outcome.value = *out.value;
        outcome.owned = out.owned;
        outcome.hasResult = out.hasResult;
        outcome.field = out.field;
        outcome.pointer = out.value;
        TMRule::cleanMappedValue(out);
        for (auto& s : slots) TMRule::cleanMappedValue(s);
        return outcome;
    }

private:
    rule_core_test::FieldList fields_;
    std::vector<AbstractField const*> after_;
    std::unique_ptr<TMRule> rule_;
};

// The set-up error of a call, "<nothing thrown>" when the rule was built.
inline std::string setupError(std::string const& name, boost::json::array params, std::vector<FieldSpec> const& chain,
                              FieldInputMapper const& in = FieldInputMapper(),
                              FieldOutputMapper const& out = FieldOutputMapper(), int resultSize = 1) {
    return errorText([&] { RuleUnderTest(name, std::move(params), chain, in, out, resultSize); });
}

}  // namespace value_rules_test
