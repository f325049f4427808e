// Append(:a1, :a2, ...) or Append() over the ARRAY pipeline inputs: the arrays joined end to end.
#include <boost/json.hpp>

#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule_creator.h"
#include "tm/tm_table_impl.h"
#include "util/table_field.h"

namespace {

class Append : public TMAggregatingRule {
public:
    // Accepts two forms. With parameters, there must be two or more field references, each found
    // among the inputs and ARRAY-typed. With none, there must be at least two pipeline inputs, all
    // ARRAY-typed.
    Append(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
           TransformLookups const&, CdmTableContext const* table, int resultSize)
        : resultTable("Append"), resultField("Append", ValueType::Array, &resultTable) {
        // A missing table counts as not being in new mode.
        if (table == nullptr || !table->isNewMode()) throw BadInput(structural::newModeOnly("Append"));
        if (resultSize > 1) throw BadInput("`Append' does not support multi-sized results; it produces one ARRAY");
        if (!parameters.empty()) {
            if (parameters.size() == 1) {
                throw BadInput(
                    "`Append' parameter form requires at least two field references: Append(:arr1, :arr2)");
            }
            for (std::size_t i = 0; i < parameters.size(); ++i) {
                if (getValueType(parameters[i]) != ValueType::TableField)
                    throw BadInput("`Append' parameter " + std::to_string(i + 1) + " must be a field reference");
                auto const reference = boost::json::value_to<Morvane::TableField>(parameters[i]);
                // A null result means no input matches the reference, which is reported below.
                AbstractField const* field = reference.getField(inputs, false, false);
                if (field == nullptr)
                    throw BadInput("`Append': field `" + reference.toString() + "' not found in input set");
                if (field->getType() != ValueType::Array)
                    throw BadInput("`Append': field `" + field->getName() + "' must be ARRAY-typed");
                parameterMapper.addElement(reference);
            }
            // update reports a failure as a thrown string, which becomes BadInput.
            try {
                parameterMapper.update(inputs);
            } catch (std::string const& message) {
                throw BadInput(message);
            }
        } else {
            if (inputs.size() < 2)
                throw BadInput("`Append' with no parameters requires at least two ARRAY pipeline inputs");
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                if (inputs[i]->getType() != ValueType::Array) {
                    throw BadInput("`Append': pipeline input " + std::to_string(i + 1) + " ('" +
                                   inputs[i]->getName() + "') must be ARRAY-typed");
                }
            }
        }
    }
    ~Append() override = default;

    FieldInputMapper const* getRuntimeInputMapper() const override {
        // Reads only the referenced arrays in parameter form; otherwise it reads every pipeline
        // input through the inherited mapper.
        return parameterMapper.usesAllFields() ? getInputMapper() : &parameterMapper;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // At run time a single array is accepted and copied as it stands.
        if (inputs.empty()) throw RuntimeMapError("`Append': requires at least one ARRAY input");
        std::uint64_t total = 0;
        // The first pass totals the element counts, so the block is created once at its final
        // size. For example, arrays of 2 and 3 elements give a block for 5. An input with no array
        // adds nothing.
        for (MappedValue const* input : inputs) {
            if (!structural::isArrayValue(input)) throw RuntimeMapError("`Append': all inputs must be ARRAY-typed");
            if (ValueArray const* elements = input->value->get_array()) total += elements->count;
        }
        Value result(structural::createBlock(total, "Append"));
        for (MappedValue const* input : inputs) {
            // Each element is copied through copyOrNull, so the result holds its own elements and
            // none are borrowed from the inputs.
            if (ValueArray const* elements = input->value->get_array())
                for (Value const* element : *elements) result.get_array()->push(structural::copyOrNull(element));
        }
        // The result is written under resultField, the rule's own ARRAY field.
        structural::putResult(out, new Value(std::move(result)), &resultField);
    }

    ValueType aggregateType() const override { return ValueType::Array; }

private:
    FieldInputMapper parameterMapper;
    // Must stay declared before resultField: members are built in declaration order, and
    // resultField's constructor takes this table's address.
    TMTableImpl resultTable;
    TMFieldImpl resultField;
};

class AppendRuleCreator : public TMAggregatingRuleCreator {
public:
    AppendRuleCreator() : TMAggregatingRuleCreator("Append", true, true, false, true, false, true) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Append(parameters, inputs, tm, table, resultSize);
    }
};

AppendRuleCreator rc;

}  // namespace
