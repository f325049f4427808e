#pragma once
// The rule interface of the rule core. A rule is built once while the mapping document is
// analysed and then executed for every row, possibly on several threads at once: every virtual
// operation is const and per-row state lives in the slots and the ContextCache.
#include <boost/json/kind.hpp>
#include <boost/json/value.hpp>
#include <deque>
#include <list>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <soci/soci-backend.h>

#include "db/database.h"
#include "db/value.h"
#include "tm/dependencies/dependency.h"
#include "tm/mapped_value.h"
#include "tm/rule_errors.h"
#include "tm/tm_field_impl.h"
#include "tm/value_mapper.h"

class FieldInputMapper;

// A regular-expression parameter ({"@type":"Regex"}) has this value type number.
inline constexpr ValueType RegexValueType = static_cast<ValueType>(6);

enum ControlFlowKind : int {
    NoControlFlow = 0,
    MarkFlow = 1,
    JumpToFlow = 2,
    JumpIfFlow = 3,     // jump when the input equals the compare value
    JumpIfNotFlow = 4,  // jump when it differs
    BreakFlow = 5,
};

class TMRule {
public:
    TMRule() = default;
    TMRule(TMRule const&) = delete;
    TMRule& operator=(TMRule const&) = delete;
    // Deletes the conditional rule with this one.
    virtual ~TMRule() = 0;

    // Runs the rule on one row: `inputs` are the slots the plan feeds to it (a slot without a
    // value has a null value pointer), `out` receives the primary result, a multi-result rule
    // appends its further results to `additional`. Throws RuntimeMapError on failure.
    virtual void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                         std::list<MappedValue>& additional, std::vector<MappedValue> const& rowSlots,
                         std::vector<std::vector<MappedValue>> const& additionalRows) const;
    virtual FieldInputMapper const* getInputMapper() const { return nullptr; }
    virtual std::vector<AbstractField const*> getOutputFields() const { return {}; }
    virtual bool hasEmptyOutputSemantics() const { return false; }
    virtual bool forcesDelete() const { return false; }
    virtual bool consumesSingleArrayInput() const { return false; }
    // The rule copies a slot it names (Use): one that holds no value is no error, so the chain
    // hands it what there is rather than refusing the row, and the copy keeps whether the slot
    // held a result.
    virtual bool copiesItsInput() const { return false; }
    // The rule passes the value it checks on unchanged (Assert, AssertNot), to a named output too,
    // with whether that value was a result.
    virtual bool passesItsInputOn() const { return false; }
    virtual FieldInputMapper const* getRuntimeInputMapper() const { return getInputMapper(); }
    // Names of fields the rule reads whatever its inputs.
    virtual std::vector<std::string> getUnconditionalFieldRefs() const { return {}; }
    virtual bool isNoInput() const { return false; }
    virtual int getControlFlowKind() const { return NoControlFlow; }
    virtual std::string const& getJumpMarkTarget() const;
    virtual Value const* getJumpCompareValue() const { return nullptr; }

    // The rule tried when this one yields no result ("||"); owned by this rule.
    void setConditionalRule(TMRule* rule);
    TMRule* getConditionalRule() const { return conditionalRule; }
    bool isConditionallyChained() const { return conditionalRule != nullptr; }

    // Other CDM fields of the same table whose values this rule reads.
    void dependOnRelatedField(std::string const& name) { relatedFieldDependencies.insert(name); }
    bool hasRelatedFieldDependencies() const { return !relatedFieldDependencies.empty(); }
    std::set<std::string> const& getRelatedFieldDependencies() const { return relatedFieldDependencies; }

    // Merges the other's source and CDM table records into this rule's dependency.
    void addDependency(Dependency const* other) { dependency.addDependency(other); }
    Dependency const& getDependency() const { return dependency; }

    // The rule's name as the logic writes it (`Assert'); empty for a rule no call of the text made.
    std::string const& getWrittenName() const { return writtenName; }
    void setWrittenName(std::string name) { writtenName = std::move(name); }

    bool isBreaking() const { return breaking; }
    bool definesMark() const { return !definedMark.empty(); }
    std::string const& getDefinedMark() const { return definedMark; }

    // Makes `fields` hold exactly one new output field of this rule: a field `name` of `type`
    // when the list is empty, else a copy of its first field with the type replaced.
    void replaceInputType(std::vector<AbstractField const*>& fields, std::string const& name, ValueType type);

    // --- static helpers ---

    // Frees an owned value and clears the ownership; nothing for a borrowed one.
    static void cleanMappedValue(MappedValue& slot);
    static bool hasFieldType(AbstractField const* field, ValueType type) { return field->getType() == type; }
    // null 7, bool 4, int64/uint64 1, double 2, string 0, array 9, object 3, anything else 9.
    static ValueType getKindType(boost::json::kind kind);
    // getKindType, with an object refined by its "@type": "Date" 3, "TableField" 5, "Regex" 6,
    // anything else 9. An object without "@type" throws the JSON library's out-of-range error.
    static ValueType getValueType(boost::json::value const& param);
    static ValueType getValueType(boost::json::value const* param) { return getValueType(*param); }
    static bool hasValueType(boost::json::value const& param, ValueType type);
    // string 0, the integer types 1, double 2, date 3, everything else (blob, XML) 9.
    static ValueType getDBType(soci::data_type type);
    // "varchar", "integer", "float", "date", "boolean", "table/field", "null", else "unknown".
    static std::string valueTypeAsString(ValueType type);
    // "string", "integer", "float", "date", "boolean" in any case; everything else 9.
    static ValueType stringAsValueType(std::string const& text);

    static ValueMapper getValueMapper() { return ValueMapper(); }
    static ValueMapper getValueMapper(std::vector<AbstractField const*> const& fields, boost::json::value const& param,
                                      std::string ruleName, bool lookupFlag);
    // The type a parameter will deliver: a field reference gives the named field's type; a
    // reference to no field throws BadInput.
    static ValueType getDerivedType(std::vector<AbstractField const*> const& fields, boost::json::value const& param);
    static MappedValue getMappedValueFromMapper(std::vector<MappedValue> const& row, ValueMapper const& mapper,
                                                bool copy, std::string ruleName, AbstractField const* field,
                                                bool hasResult, bool exactMatch);
    // The same for the rule a chain's plan runs: the slot the plan gave a name is the one read.
    static MappedValue getMappedValueFromMapper(ContextCache const& cache, ValueMapper const& mapper, bool copy,
                                                std::string ruleName, AbstractField const* field, bool hasResult,
                                                bool exactMatch);

    // Reduces `fields` to `field` (same pointer); throws BadInput when it is not there.
    static void selectOutputField(std::vector<AbstractField const*>& fields, AbstractField const* field);
    // The first slot whose field has the same name (exactly). With `keepOnly` the last such slot
    // is kept alone, the values owned by the dropped slots are freed and the result is 0. Throws
    // RuntimeMapError when no slot matches.
    static int getMappedValueIdForField(std::vector<MappedValue>& slots, AbstractField const* field, bool keepOnly);
    static int getMappedValueIdForField(std::vector<MappedValue> const& slots, AbstractField const* field);
    // Frees every owned value of `slots` except the one `slot` holds, then keeps `slot` alone.
    static void replaceMappedValue(std::vector<MappedValue>& slots, MappedValue slot);

    // Field lists in messages: each field's text, "(unset)" for a null entry, ", " between.
    static std::string fieldListText(std::vector<AbstractField const*> const& fields);
    static std::string slotFieldListText(std::vector<MappedValue> const& slots);
    // A field as a row's message names it: `:name' where the text named it; a value the text
    // computed without naming it (an expression's temporary, the output of a rule without a named
    // output, which bears the rule's name) is "the value of an expression".
    static bool namedByText(AbstractField const* field);
    static std::string spokenName(AbstractField const* field);
    // The same in a list of fields, bare: `name`, or "the value of an expression".
    static std::string listedName(AbstractField const* field);

protected:
    friend class TMAggregatingRuleCreator;
    friend class TMMappingRuleCreator;

    // NULL in, NULL out, for a rule that passes NULL on: a named output that held an earlier value
    // must not keep it (in the input's own slot the NULL is there already).
    void passNullOn(std::span<MappedValue const*> inputs, MappedValue& out) const;

    // The fields this rule produces. A deque, so that pointers handed out to the chain's field
    // list stay valid as further outputs are added.
    std::deque<TMFieldImpl> outputFields;
    std::set<std::string> relatedFieldDependencies;
    TMRule* conditionalRule = nullptr;
    bool breaking = false;
    std::string definedMark;
    std::string writtenName;
    // The tables whose rows the rule needs.
    Dependency dependency;
};
