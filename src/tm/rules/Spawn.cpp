// Spawn(:array): the first element becomes the field's value, each further element an additional
// result, which the CDM table turns into a row of its own. The elements are moved, not copied.
#include <boost/json.hpp>

#include "tm/rules/spawn.h"

#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule_creator.h"
#include "tm/tm_table_impl.h"
#include "util/table_field.h"

namespace {

// The constructor requires new mode, a result size of exactly 1, and a single field reference to
// an ARRAY input. It builds a FieldInputMapper limited to that field. In execute, the input array
// is split: element 0 becomes out, and each later element is appended to additional with
// elementField, with ownership moving along with the elements. spawnsRows recognises rules of this
// class by dynamic_cast.
class Spawn : public TMAggregatingRule {
public:
    Spawn(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
          TransformLookups const&, CdmTableContext const* table, int resultSize)
        : spawnTable("Spawn"), elementField("Spawn", ValueType::Array, &spawnTable) {
        if (table == nullptr || !table->isNewMode()) throw BadInput(structural::newModeOnly("Spawn"));
        // The number of results comes from the array, so only a result size of 1 is accepted.
        if (resultSize != 1) {
            throw BadInput(
                "`Spawn' does not accept a result-size suffix; the array size determines the number of results");
        }
        if (parameters.size() != 1 || !structural::isFieldReference(parameters[0]))
            throw BadInput("`Spawn' requires exactly one :-parameter (the ARRAY variable to expand)");
        auto const reference = boost::json::value_to<Morvane::TableField>(parameters[0]);
        AbstractField const* field = reference.getField(inputs, false, false);
        if (field == nullptr)
            throw BadInput("Spawn: the field `" + reference.toString() + "' doesn't exist in the input");
        if (field->getType() != ValueType::Array)
            throw BadInput("Spawn: input `" + reference.toString() + "' must be of ARRAY type");
        // The mapper covers only the referenced field. update resolves it against the inputs and
        // reports failure by throwing a std::string, which is rethrown here as BadInput.
        runtimeInputMapper.addElement(reference);
        try {
            runtimeInputMapper.update(inputs);
        } catch (std::string const& message) {
            throw BadInput(message);
        }
    }
    ~Spawn() override = default;

    FieldInputMapper const* getRuntimeInputMapper() const override {
        // When the mapper ends up covering all fields, the base mapper is returned instead.
        return runtimeInputMapper.usesAllFields() ? getInputMapper() : &runtimeInputMapper;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        // A missing, null or skipped input is an error, not an empty result.
        if (inputs.empty() || inputs[0]->value == nullptr || inputs[0]->skipped)
            throw RuntimeMapError("`Spawn': no input value");
        Value* input = inputs[0]->value;
        if (input->getType() != ValueType::Array) throw RuntimeMapError("`Spawn': input must be ARRAY-typed");
        // A borrowed value (a rule's constant shared by every row) keeps its elements; the results get copies.
        ValueArray* block = nullptr;
        // An owned input array is taken over whole: release_array detaches its block, so no
        // element is copied.
        if (inputs[0]->owned) {
            block = input->release_array();
        } else if (ValueArray const* shared = input->get_array(); shared != nullptr) {
            // A borrowed array is deep-copied element by element, with null elements staying null,
            // so the shared array stays intact.
            block = ValueArray::create(shared->count);
            for (Value const* element : *shared) block->push(element != nullptr ? new Value(*element) : nullptr);
        }
        // An empty array produces no row. The block, whether released or copied, is destroyed
        // before the error is thrown.
        if (block == nullptr || block->count == 0) {
            if (block != nullptr) ValueArray::destroy(block);
            throw RuntimeMapError("`Spawn': empty array - no rows to produce");
        }
        // Elements 1 to count-1 are appended to additional, each owned. For example, a 3-element
        // array gives out plus two additional results.
        for (std::uint32_t i = 1; i < block->count; ++i)
            additional.emplace_back(&elementField, true, (*block)[i], true);
        Value* first = (*block)[0];
        // freeBlock is used rather than destroy, because the elements now belong to out and
        // additional.
        ValueArray::freeBlock(block);
        cleanMappedValue(out);
        out.field = &elementField;
        out.value = first;
        out.owned = true;
        out.hasResult = true;
    }

    ValueType aggregateType() const override { return ValueType::Array; }

private:
    FieldInputMapper runtimeInputMapper;
    TMTableImpl spawnTable;
    TMFieldImpl elementField;
};

class SpawnRuleCreator : public TMAggregatingRuleCreator {
public:
    SpawnRuleCreator() : TMAggregatingRuleCreator("Spawn", true, true, true, false, false, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Spawn(parameters, inputs, tm, table, resultSize);
    }

    // Defined below, outside the class.
    static SpawnRuleCreator rc;
};

SpawnRuleCreator SpawnRuleCreator::rc;

}  // namespace

// True only for Spawn rules. Any other rule, and a null pointer, gives false.
bool spawnsRows(TMRule const* rule) { return dynamic_cast<Spawn const*>(rule) != nullptr; }
