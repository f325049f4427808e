/*
 * Test helpers for the rule core. FieldList owns synthetic fields and builds a chain's field list,
 * and TestTable stands in for a CDM table: it records each virtual-field map it accepts and each
 * unreadable-value counter it hands out. Each creator builds its test rule with `new` and copies
 * what it was given (inputs, params, result size) into the rule's public fields, so a test can
 * read them afterwards. Each rule bumps an optional DeathCounter when destroyed, so the counter
 * must outlive the rules that point at it.
 */
#pragma once
// Helpers of the rule-core tests: owned synthetic fields, tables, and small test rules with
// creators that a test registers for its own scope.
#include <boost/json.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "tm/cdm_table_context.h"
#include "tm/tm_field_impl.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "tm/transform_lookups_fake.h"
#include "tm/unreadable_values.h"

namespace rule_core_test {

// Only gives AbstractTable a public constructor that takes a name, so tests can build plain
// tables.
class NamedTable : public AbstractTable {
public:
    explicit NamedTable(std::string name) : AbstractTable(std::move(name)) {}
    ~NamedTable() override = default;
};

// Owns the fields of one test and hands out a chain's field list.
struct FieldList {
    std::vector<std::unique_ptr<TMFieldImpl>> owned;
    std::vector<AbstractField const*> list;

    // Owns the field without adding it to `list`; the pointer stays valid as `owned` grows,
    // because each field lives in its own heap allocation held by a unique_ptr.
    AbstractField const* make(std::string const& name, ValueType type = ValueType::Integer,
                              AbstractTable* table = nullptr) {
        owned.push_back(std::make_unique<TMFieldImpl>(name, type, table));
        return owned.back().get();
    }
    AbstractField const* add(std::string const& name, ValueType type = ValueType::Integer,
                             AbstractTable* table = nullptr) {
        list.push_back(make(name, type, table));
        return list.back();
    }
    // Null entries pushed straight into `list` read as "(null)", so a test can compare lists that
    // hold gaps.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (auto const* f : list) result.push_back(f != nullptr ? f->getName() : "(null)");
        return result;
    }
};

// A CDM table as far as the rule core and the rules read it. Tests set its mapping-document
// fields; the virtual fields among them accept maps, and every accepted map is recorded.
class TestTable : public CdmTableContext {
public:
    struct Configured {
        AbstractField const* input;
        AbstractField const* target;
        std::string logic;
    };

    // `table` is returned as given by getTable, so it stays null unless a test passes one.
    explicit TestTable(bool newMode = false, Table* table = nullptr) : newMode_(newMode), table_(table) {}
    bool isNewMode() const override { return newMode_; }
    spdlog::logger* ruleLogger() const override { return logger_; }
    Table* getTable() const override { return table_; }
    std::vector<AbstractField const*> tableFields() const override { return fields; }
    // Refuses a non-virtual target and records nothing for it; `target` is dereferenced, so it
    // must not be null. The lookups are ignored.
    bool configureVirtualField(AbstractField const* input, AbstractField const* target, std::string const& logic,
                               TransformLookups const&) const override {
        if (!target->isVirtual()) return false;
        configured.push_back({input, target, logic});
        return true;
    }
    void setLogger(spdlog::logger* logger) { logger_ = logger; }
    // Counts what the rules built for it report, as a table's log would.
    UnreadableValues* unreadableValues(std::string const& rule, std::string const& problem,
                                       std::string const& outcome) const override {
        // A deque keeps references to earlier elements valid across emplace_back, so each pointer
        // handed out stays usable while later counters are added; a vector could reallocate and
        // leave it dangling.
        return &counted.emplace_back(rule, problem, outcome);
    }
    // The table log's lines of the counts, those with a count only.
    std::vector<std::string> countedLines() const {
        std::vector<std::string> lines;
        // Lines come out in the order the counters were created, and counters with a zero total
        // are left out.
        for (UnreadableValues const& values : counted)
            if (values.total() != 0) lines.push_back(values.summary());
        return lines;
    }

    std::vector<AbstractField const*> fields;
    // Mutable because the overriding methods that record into these members are const.
    mutable std::vector<Configured> configured;
    mutable std::deque<UnreadableValues> counted;

private:
    bool newMode_;
    Table* table_;
    spdlog::logger* logger_ = nullptr;
};

// Builds the JSON form of a TableField reference; the table name defaults to empty.
inline boost::json::value ref(std::string const& field, std::string const& table = "") {
    return boost::json::object{{"@type", "TableField"}, {"table", table}, {"field", field}};
}

// Each name becomes a TableField with an empty table name, in the order given.
inline FieldInputMapper inputs(std::vector<std::string> const& names) {
    FieldInputMapper m;
    for (auto const& n : names) m.addElement(Morvane::TableField("", n));
    return m;
}
inline FieldOutputMapper outputs(std::vector<std::string> const& names) {
    FieldOutputMapper m;
    for (auto const& n : names) m.addElement(Morvane::TableField("", n));
    return m;
}

// Returns what() for a std::exception and prefixes a thrown std::string; "<nothing thrown>" if `f`
// returns normally. Any other thrown type propagates to the caller.
template <class F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    } catch (std::string const& s) {
        return "string: " + s;
    }
    return "<nothing thrown>";
}

// Counts destructions, so ownership can be checked.
struct DeathCounter {
    // A rule given a null counter skips counting, so the counter is optional.
    int deaths = 0;
};

class TestAggregatingRule : public TMAggregatingRule {
public:
    TestAggregatingRule(ValueType type, std::string ownName, DeathCounter* counter)
        : type_(type), ownName_(std::move(ownName)), counter_(counter) {}
    ~TestAggregatingRule() override {
        if (counter_ != nullptr) ++counter_->deaths;
    }
    ValueType aggregateType() const override { return type_; }
    std::string const& outputFieldName() const override { return ownName_; }

    // Filled in by the creator right after construction, not by the rule itself.
    std::vector<AbstractField const*> seenInputs;
    boost::json::array seenParams;
    int seenResultSize = 0;
    // Read-only views of base-class state, so tests can assert what the rule core set on the rule.
    bool isEmptyOutput() const { return emptyOutput; }
    FieldDeleteMapper const& deletes() const { return deleteMapper; }
    FieldOutputMapper const& outputMapperOf() const { return outputMapper; }

private:
    ValueType type_;
    std::string ownName_;
    DeathCounter* counter_;
};

class TestAggregatingCreator : public TMAggregatingRuleCreator {
public:
    struct Flags {
        bool takesInput = true;
        bool producesOutput = true;
        bool forcesDelete = false;
        bool mayStandAlone = false;
        bool conditionallyChainable = false;
        bool multiSizedOutput = false;
    };
    // The flags go to the base constructor in the order of their declaration; the type, name and
    // counter are kept for each rule this creator builds.
    TestAggregatingCreator(std::string name, Flags f, ValueType type = ValueType::Integer, std::string ownName = "",
                           DeathCounter* counter = nullptr)
        : TMAggregatingRuleCreator(std::move(name), f.takesInput, f.producesOutput, f.forcesDelete,
                                   f.mayStandAlone, f.conditionallyChainable, f.multiSizedOutput),
          type_(type),
          ownName_(std::move(ownName)),
          counter_(counter) {}

    // Returns a rule allocated with `new` that this creator does not keep; a DeathCounter shows
    // whether the caller later deletes it.
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const&, CdmTableContext const*,
                                                  int resultSize) const override {
        auto* rule = new TestAggregatingRule(type_, ownName_, counter_);
        rule->seenInputs = inputs;
        rule->seenParams = params;
        rule->seenResultSize = resultSize;
        return rule;
    }

private:
    ValueType type_;
    std::string ownName_;
    DeathCounter* counter_;
};

// Maps every input to a string, and refuses an input field named "bad".
class TestMappingRule : public TMMappingRule {
public:
    explicit TestMappingRule(DeathCounter* counter) : counter_(counter) {}
    ~TestMappingRule() override {
        if (counter_ != nullptr) ++counter_->deaths;
    }
    // Throws for a field named "bad" whatever the index; every other field maps to String.
    ValueType mapType(AbstractField const* field, int) const override {
        if (field->getName() == "bad") throw BadInput("TestMap: cannot map `bad'");
        return ValueType::String;
    }
    bool hasDedicatedOutput() const { return dedicatedOutput; }

private:
    DeathCounter* counter_;
};

class TestMappingCreator : public TMMappingRuleCreator {
public:
    explicit TestMappingCreator(std::string name, DeathCounter* counter = nullptr, bool multiSized = false)
        : TMMappingRuleCreator(std::move(name), true, multiSized), counter_(counter) {}
    TMMappingRule* instantiateMappingRule(boost::json::array const&, TransformLookups const&, CdmTableContext const*,
                                          int) const override {
        return new TestMappingRule(counter_);
    }

private:
    DeathCounter* counter_;
};

// A plain rule with a settable execute, for chains and handlers.
class ScriptedRule : public TMRule {
public:
    using Body = std::function<void(std::span<MappedValue const*>, MappedValue&, ContextCache&,
                                    std::list<MappedValue>&)>;
    explicit ScriptedRule(Body body = {}, DeathCounter* counter = nullptr)
        : body_(std::move(body)), counter_(counter) {}
    ~ScriptedRule() override {
        if (counter_ != nullptr) ++counter_->deaths;
    }
    void execute(std::span<MappedValue const*> in, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        // Without a body, falls back to TMRule::execute and passes it empty vectors for the last
        // two arguments; a body never sees those two arguments.
        if (body_) body_(in, out, cache, additional);
        else TMRule::execute(in, out, cache, additional, {}, {});
    }
    using TMRule::replaceInputType;
    std::size_t outputFieldCount() const { return outputFields.size(); }

private:
    Body body_;
    DeathCounter* counter_;
};

}  // namespace rule_core_test
