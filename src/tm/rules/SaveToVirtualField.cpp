// SaveToVirtualField(:virtual[, "logic"]): while the logic is built, gives a virtual field of the
// CDM table a field map from the chain's single input. It does nothing per row.
#include <boost/json.hpp>

#include "tm/cdm_table_context.h"
#include "tm/tm_rule_creator.h"
#include "util/table_field.h"

namespace {

// Checks a SaveToVirtualField rule's parameters while the rule is built, then passes the chain's
// one input, the named target field and a logic string to the table's configureVirtualField, so
// all of its work happens at construction. The target is looked up by name among the table's
// fields. The logic is "AsString()" unless a second string parameter replaces it. Any failed check
// throws BadInput, so a rule object exists only after configuration has succeeded. A file-scope
// creator instance constructs these rules.
class SaveToVirtualField : public TMAggregatingRule {
public:
    SaveToVirtualField(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
                       TransformLookups const& tm, CdmTableContext const* table, int resultSize) {
        // Rejects -1 and any size above 1, so only a single-sized result gets through.
        if (resultSize == -1 || resultSize > 1)
            throw BadInput("`SaveToVirtualField' does not support multi-sized results");
        if (parameters.empty() || parameters.size() > 2) {
            throw BadInput(
                "SaveToVirtualField requires a single virtual field name in :-notation, an additional parameter can "
                "be given containing the code for the logic applied to the field");
        }
        if (inputs.size() != 1) throw BadInput("SaveToVirtualField requires a single input of any type");
        // The first parameter is decoded as a TableField reference. getField then searches the
        // table's fields, or an empty list when no table is given.
        auto const reference = boost::json::value_to<Morvane::TableField>(parameters[0]);
        AbstractField const* target = reference.getField(
            table != nullptr ? table->tableFields() : std::vector<AbstractField const*>{}, false, false);
        if (target == nullptr) {
            throw BadInput("Field named as an input `" + reference.field +
                           "' doesn't exist. Was it defined on the table?");
        }
        // Without a second parameter, the field map applies "AsString()" to the input.
        std::string logic = "AsString()";
        if (parameters.size() == 2) {
            // Checked through getValueType before as_string, because as_string on a non-string
            // JSON value throws a Boost exception rather than BadInput.
            ValueType const type = getValueType(parameters[1]);
            if (type != ValueType::String) {
                throw BadInput(
                    "Second parameter added to SaveToVirtualField was intended to be a string, but different type was "
                    "found (" +
                    valueTypeAsString(type) + ")");
            }
            logic = std::string(parameters[1].as_string());
        }
        // A false result from configureVirtualField is reported as the field not being virtual. A
        // null table gets the same message.
        if (table == nullptr || !table->configureVirtualField(inputs[0], target, logic, tm)) {
            throw BadInput("Field " + target->getName() +
                           " isn't a virtual field - configure this field using drag and drop in Rabbit in a Hat");
        }
    }
    ~SaveToVirtualField() override = default;

    void execute(std::span<MappedValue const*>, MappedValue&, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {}

    // Unknown, because the rule produces no value of its own.
    ValueType aggregateType() const override { return ValueType::Unknown; }
};

class SaveToVirtualFieldRuleCreator : public TMAggregatingRuleCreator {
public:
    SaveToVirtualFieldRuleCreator()
        : TMAggregatingRuleCreator("SaveToVirtualField", true, false, false, false, false, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // The caller takes ownership of the new rule. A BadInput from the constructor propagates
        // before anything is returned.
        return new SaveToVirtualField(parameters, inputs, tm, table, resultSize);
    }
};

// File-scope instance, constructed during static initialization with the rule name and its flags.
SaveToVirtualFieldRuleCreator rc;

}  // namespace
