// Tuple(:a, :b, ...): packs the inputs' values into one TUPLE; when an input is an ARRAY, one
// TUPLE per element of the first such input, gathered in an ARRAY.
#include <boost/json.hpp>
#include <memory>

#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule_creator.h"
#include "util/table_field.h"

namespace {

char const* const kNoValue = "Tuple: input has no value (field mapping failed with no default)";

class Tuple : public TMAggregatingRule {
public:
    Tuple(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
          TransformLookups const&, CdmTableContext const* table, int resultSize) {
        // A missing table context is rejected in the same way as old mode.
        if (table == nullptr || !table->isNewMode())
            throw BadInput("Tuple() is only available in new mode (new_mode = true in etl.conf)");
        if (resultSize == -1 || resultSize > 1) throw BadInput("Tuple() does not support multi-sized results");
        // Each parameter must be a field reference that resolves among the chain inputs, and is
        // added in parameter order as a runtime input.
        if (parameters.size() < 2) throw BadInput("Tuple() requires at least two field parameters in :-notation");
        for (auto const& parameter : parameters) {
            if (!parameter.is_object()) throw BadInput("Tuple() parameters must be field references in :-notation");
            auto const reference = boost::json::value_to<Morvane::TableField>(parameter);
            if (reference.getField(inputs, false, false) == nullptr)
                throw BadInput("Tuple(): field '" + reference.field + "' not found in input");
            runtimeInputMapper.addElement(reference);
        }
        // update reports problems by throwing a std::string, which is turned into a BadInput so
        // that it reaches the caller as a configuration error.
        try {
            runtimeInputMapper.update(inputs);
        } catch (std::string const& message) {
            throw BadInput(message);
        }
    }
    ~Tuple() override = default;

    FieldInputMapper const* getRuntimeInputMapper() const override { return &runtimeInputMapper; }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // Only the first ARRAY input is expanded; if there is none, expanded equals inputs.size()
        // and one plain TUPLE is built.
        std::size_t expanded = inputs.size();
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (inputs[i]->value != nullptr && inputs[i]->value->getType() == ValueType::Array) {
                expanded = i;
                break;
            }
        }
        // A slot counts as present only with both a value and a result.
        auto const hasValue = [](MappedValue const* slot) { return slot->value != nullptr && slot->hasResult; };
        Value result;
        if (expanded < inputs.size()) {
            ValueArray const* elements = inputs[expanded]->value->get_array();
            std::uint32_t const count = elements != nullptr ? elements->count : 0;
            // An empty or payload-less array is an error rather than an empty ARRAY of tuples.
            if (count == 0) throw RuntimeMapError("Tuple: empty ARRAY input, no tuples produced");
            // The expanded input is not checked here, because it is replaced by its elements.
            for (std::size_t i = 0; i < inputs.size(); ++i)
                if (i != expanded && !hasValue(inputs[i])) throw RuntimeMapError(kNoValue);
            Value tuples(ValueArray::create(count));
            for (std::uint32_t e = 0; e < count; ++e) {
                Value const* element = (*elements)[e];
                // Inputs [1, [x, y], [p]] give the ARRAY ((1, x, [p]), (1, y, [p])), because any
                // later array is copied whole into each tuple.
                tuples.get_array()->push(makeTuple(inputs, expanded, element).release());
            }
            result = std::move(tuples);
        } else {
            for (MappedValue const* input : inputs)
                if (!hasValue(input)) throw RuntimeMapError(kNoValue);
            // With position inputs.size(), no input is replaced. The built TUPLE is moved out, and
            // the emptied heap Value is freed when the statement ends.
            result = std::move(*makeTuple(inputs, inputs.size(), nullptr));
        }
        // The result is written for the last output field as a new heap Value.
        structural::putResult(out, new Value(std::move(result)), structural::lastOutputField(*this));
    }

    ValueType aggregateType() const override { return ValueType::Tuple; }

private:
    // A TUPLE of deep copies of the inputs, with `element` at position `at`.
    static std::unique_ptr<Value> makeTuple(std::span<MappedValue const*> inputs, std::size_t at,
                                            Value const* element) {
        // Every TUPLE has one member per input, in the order of the runtime inputs.
        auto tuple = std::make_unique<Value>(ValueArray::create(static_cast<std::uint32_t>(inputs.size())), true);
        ValueArray* members = tuple->get_tuple();
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            Value const* member = i == at ? element : inputs[i]->value;
            // A member can be null only when a null array element is placed at `at`, since every
            // other input was checked for a value.
            members->push(member != nullptr ? new Value(*member) : nullptr);
        }
        return tuple;
    }

    // The referenced fields in parameter order; execute receives its inputs in this order.
    FieldInputMapper runtimeInputMapper;
};

class TupleRuleCreator : public TMAggregatingRuleCreator {
public:
    TupleRuleCreator() : TMAggregatingRuleCreator("Tuple", true, true, false, false, false, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // Exceptions from the constructor pass to the caller before any pointer is returned.
        return new Tuple(parameters, inputs, tm, table, resultSize);
    }
};

TupleRuleCreator rc;

}  // namespace
