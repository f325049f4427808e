#pragma once
// Test harness of the rule library: builds a rule through its registered creator from JSON
// parameters and a chain's field list, and runs it on one row of slots.
#include <boost/json.hpp>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/value.h"
#include "tm/mapped_value.h"
#include "tm/rule_core_support.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "util/date.h"

namespace rule_harness {

using rule_core_test::errorText;
using rule_core_test::FieldList;
using rule_core_test::noLookups;
using rule_core_test::ref;

inline boost::json::value dateParam(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return boost::json::value_from(Morvane::Date(y, mo, d, h, mi, s));
}

inline boost::json::value regexParam(std::string const& pattern) {
    return boost::json::object{{"@type", "Regex"}, {"regex", pattern}};
}

inline Value dateValue(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return Value(Morvane::Date(y, mo, d, h, mi, s));
}

// Builds `name` through its creator, as the registry does after its own checks, so that the
// rule's refusals of result sizes and parameters can be seen. `fields` is the chain's field list
// and changes as the rule adds its outputs. Without an input filter the rule reads every field.
inline std::unique_ptr<TMRule> makeRule(std::string const& name, boost::json::array const& params,
                                        std::vector<AbstractField const*>& fields, int resultSize = 1,
                                        FieldInputMapper const& in = FieldInputMapper(),
                                        FieldOutputMapper const& out = FieldOutputMapper(),
                                        CdmTableContext const* table = nullptr,
                                        TransformLookups const& lookups = noLookups()) {
    TMRuleCreator const* creator = TMRuleCreator::ruleCreators().at(name);
    in.update(fields);
    out.update(fields);
    return std::unique_ptr<TMRule>(creator->instantiateRule(params, fields, in, out, lookups, table, resultSize));
}

// The message of the refusal, or "<nothing thrown>".
inline std::string buildError(std::string const& name, boost::json::array const& params,
                              std::vector<AbstractField const*> fields, int resultSize = 1,
                              CdmTableContext const* table = nullptr,
                              TransformLookups const& lookups = noLookups()) {
    return errorText(
        [&] { makeRule(name, params, fields, resultSize, FieldInputMapper(), FieldOutputMapper(), table, lookups); });
}

// One row of chain slots, owning the values it was given, with an output slot of its own.
class RowRun {
public:
    RowRun() { cache.currentSlots = &slots; }
    RowRun(RowRun const&) = delete;
    RowRun& operator=(RowRun const&) = delete;
    ~RowRun() {
        for (MappedValue& slot : slots) free(slot);
        free(out);
        for (MappedValue& extra : additional) free(extra);
    }

    // A slot of `field` holding `value`, or no value at all for std::nullopt.
    RowRun& add(AbstractField const* field, std::optional<Value> value) {
        Value* held = value ? new Value(std::move(*value)) : nullptr;
        slots.emplace_back(field, held != nullptr, held, held != nullptr);
        return *this;
    }

    // Runs the rule with the listed slots as its inputs. The result goes to `out`, or into the
    // slot `inPlace` (as a mapping rule writes back into its own slot).
    void execute(TMRule const& rule, std::vector<int> const& inputs = {0}, int inPlace = -1) {
        std::vector<MappedValue const*> pointers;
        for (int i : inputs) pointers.push_back(&slots.at(static_cast<std::size_t>(i)));
        MappedValue& target = inPlace >= 0 ? slots.at(static_cast<std::size_t>(inPlace)) : out;
        rule.execute(std::span<MappedValue const*>(pointers), target, cache, additional, {}, {});
    }
    std::string executeError(TMRule const& rule, std::vector<int> const& inputs = {0}, int inPlace = -1) {
        return errorText([&] { execute(rule, inputs, inPlace); });
    }

    std::vector<MappedValue> slots;
    MappedValue out;
    ContextCache cache;
    std::list<MappedValue> additional;

private:
    static void free(MappedValue& slot) {
        if (slot.owned) delete slot.value;
        slot.owned = false;
        slot.value = nullptr;
    }
};

}  // namespace rule_harness
