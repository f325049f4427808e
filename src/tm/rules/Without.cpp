// Without(:source, :exclude) or Without() over two ARRAY pipeline inputs: the source's elements
// that do not occur in the exclude array, repeats kept, NULLs dropped.
#include <boost/json.hpp>

#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule_creator.h"
#include "util/table_field.h"

namespace {

class Without : public TMAggregatingRule {
public:
    Without(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
            TransformLookups const&, CdmTableContext const* table, int resultSize) {
        // A null table counts as not new mode, so the rule is refused outside new mode.
        if (table == nullptr || !table->isNewMode()) throw BadInput(structural::newModeOnly("Without"));
        // A single ARRAY is the only output, so only a resultSize of 1 or less is accepted.
        if (resultSize > 1) throw BadInput("`Without' does not support multi-sized results; it produces one ARRAY");
        // Without parameters, pipeline input 0 is the source and input 1 is the exclude list, so
        // the order of the inputs decides the meaning.
        if (parameters.empty()) {
            if (inputs.size() != 2) {
                throw BadInput(
                    "`Without' with no parameters requires exactly two ARRAY pipeline inputs: :source, :exclude => "
                    "Without() => :result");
            }
            for (std::size_t i = 0; i < 2; ++i) {
                if (inputs[i]->getType() != ValueType::Array) {
                    throw BadInput("`Without': pipeline input " + std::to_string(i + 1) + " ('" +
                                   inputs[i]->getName() + "') must be ARRAY-typed");
                }
            }
        } else if (parameters.size() == 2) {
            // With parameters, the first reference is the source and the second the exclude list.
            // parameterMapper keeps that order so getRuntimeInputMapper feeds execute the same
            // way.
            for (std::size_t i = 0; i < 2; ++i) {
                if (!structural::isFieldReference(parameters[i])) {
                    throw BadInput(
                        "`Without' parameters must be field references (`:source, :exclude'); parameter " +
                        std::to_string(i + 1) + " is not a field reference");
                }
                auto const reference = boost::json::value_to<Morvane::TableField>(parameters[i]);
                AbstractField const* field = reference.getField(inputs, false, false);
                if (field == nullptr)
                    throw BadInput("`Without': field `" + reference.toString() + "' not found in input set");
                if (field->getType() != ValueType::Array)
                    throw BadInput("`Without': field `" + field->getName() + "' must be ARRAY-typed");
                parameterMapper.addElement(reference);
            }
            try {
                // update reports problems by throwing a std::string, which is turned into
                // BadInput.
                parameterMapper.update(inputs);
            } catch (std::string const& message) {
                throw BadInput(message);
            }
        } else {
            throw BadInput(
                "`Without' accepts either two field reference parameters Without(:source, :exclude) or no "
                "parameters with two pipeline inputs");
        }
    }
    ~Without() override = default;

    FieldInputMapper const* getRuntimeInputMapper() const override {
        return parameterMapper.usesAllFields() ? getInputMapper() : &parameterMapper;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // Types were checked at setup, but the values that arrive are checked again and fail the
        // row with RuntimeMapError if they are not arrays.
        if (inputs.size() < 2) throw RuntimeMapError("`Without': requires two ARRAY inputs (source and exclude)");
        if (!structural::isArrayValue(inputs[0])) throw RuntimeMapError("`Without': source input must be ARRAY-typed");
        if (!structural::isArrayValue(inputs[1]))
            throw RuntimeMapError("`Without': exclude input must be ARRAY-typed");
        // A missing source array gives an empty result; a missing exclude array excludes nothing.
        ValueArray const* source = inputs[0]->value->get_array();
        ValueArray const* exclude = inputs[1]->value->get_array();
        // The source length is an upper bound, because the result only ever drops elements.
        Value result(structural::createBlock(source != nullptr ? source->count : 0, "Without"));
        if (source != nullptr) {
            // Each source element is compared with every exclude element, and repeats survive:
            // source [1, 1, 2, NULL] with exclude [2] gives [1, 1].
            for (Value const* element : *source) {
                if (element == nullptr || element->isNull()) continue;
                bool excluded = false;
                if (exclude != nullptr) {
                    for (Value const* other : *exclude) {
                        // Missing entries in the exclude list are ignored rather than compared.
                        if (other != nullptr && *other == *element) {
                            excluded = true;
                            break;
                        }
                    }
                }
                // Kept elements are copied so the result owns them.
                if (!excluded) result.get_array()->push(new Value(*element));
            }
        }
        // An empty result is still produced as an empty ARRAY; unlike Unique, no error is thrown
        // when nothing is left.
        structural::putResult(out, new Value(std::move(result)), structural::lastOutputField(*this));
    }

    ValueType aggregateType() const override { return ValueType::Array; }

private:
    FieldInputMapper parameterMapper;
};

class WithoutRuleCreator : public TMAggregatingRuleCreator {
public:
    WithoutRuleCreator() : TMAggregatingRuleCreator("Without", true, true, false, true, false, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Without(parameters, inputs, tm, table, resultSize);
    }
};

WithoutRuleCreator rc;

}  // namespace
