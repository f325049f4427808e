// Use(:a), Use(:a, :b, ...), Use(): chooses which chain inputs become the field's results. Use(:a)
// copies the value the field owns, which stays readable; the other forms move the chosen slots'
// values, with their ownership, into the output and the additional results.
#include <boost/json.hpp>

#include "db/row.h"
#include "tm/tm_rule_creator.h"
#include "util/table_field.h"

namespace {

bool isFieldReference(boost::json::value const& parameter) {
    if (!parameter.is_object()) return false;
    auto const* type = parameter.as_object().if_contains("@type");
    return type != nullptr && *type == "TableField";
}

class Use : public TMAggregatingRule {
public:
    Use(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
        CdmTableContext const*, int resultSize) {
        if (resultSize == 1) {
            if (parameters.size() != 1 || !isFieldReference(parameters[0])) {
                throw BadInput(
                    "When having a single result Use must have a single input field in :-notation (or @:-notation "
                    "for absolute fields on joined tables) that should be chosen as the input for the CDM field.");
            }
            useReferences(parameters, inputs);
        } else if (resultSize == -1) {
            if (!parameters.empty()) {
                throw BadInput(
                    "When having an undefined multi-sized result Use does not accept any input, all input fields "
                    "will be converted to a result in the multi-sized result.");
            }
            useAll(inputs);
        } else if (parameters.size() == static_cast<std::size_t>(resultSize)) {
            for (auto const& parameter : parameters) {
                if (!isFieldReference(parameter)) {
                    throw BadInput(
                        "When having a defined multi-sized result Use must have that exact number of input fields in "
                        ":-notation (or @:-notation for absolute fields on joined tables) that should be chosen as "
                        "the CDM field. " +
                        boost::json::serialize(parameter) + " is not in :-notation");
                }
            }
            useReferences(parameters, inputs);
        } else if (parameters.empty() && inputs.size() == static_cast<std::size_t>(resultSize)) {
            useAll(inputs);
        } else {
            std::string const n = std::to_string(resultSize);
            throw BadInput(
                "When having a defined multi-sized result Use must have that exact number of input fields in "
                ":-notation (or @:-notation for absolute fields on joined tables) that should be chosen as the "
                "multi-sized input for the CDM field. I.e. you must have " +
                n + " parameters defined or " + n + " inputs to the Use rule.");
        }
    }
    ~Use() override = default;

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        if (useAllInputs && !inputs.empty()) {
            // The slots are the chain's own; the rule hands their values over by clearing the owner flag.
            auto* first = const_cast<MappedValue*>(inputs[0]);
            if (first != &out) {
                cleanMappedValue(out);
                out = *first;
                first->owned = false;
            }
            for (std::size_t i = 1; i < inputs.size(); ++i) {
                auto* slot = const_cast<MappedValue*>(inputs[i]);
                additional.push_back(*slot);
                slot->owned = false;
            }
        } else {
            if (cache.currentSlots == nullptr)
                throw RuntimeMapError("Use: slot-model executor must set contextCache.currentSlots");
            std::vector<MappedValue>& slots = *cache.currentSlots;
            for (AbstractField const* field : additionalInputFields) {
                if (MappedValue* slot = slotOf(cache, slots, field); slot != nullptr) {
                    additional.push_back(*slot);
                    slot->owned = false;
                }
            }
            MappedValue* slot = slotOf(cache, slots, inputField);
            if (slot == nullptr || slot->value == nullptr) {
                // No statement on the path the row took wrote the field (a branch that did not run):
                // the result is NULL, not whatever the output slot held before.
                cleanMappedValue(out);
                out.value = &Row::nullValue;
                out.owned = false;
                out.hasResult = false;
            } else if (slot != &out) {
                // The field stays readable by its name after this (a branch that keeps the value an
                // If had before it reads it, and later statements may too): the result is a copy
                // of its own rather than the field's value taken away from under it.
                cleanMappedValue(out);
                out = *slot;
                if (slot->owned) out.value = new Value(*slot->value);
            }
        }
        auto const outputs = getOutputFields();
        if (!outputs.empty()) out.field = outputs.back();
    }

    ValueType aggregateType() const override { return inputField->getType(); }
    bool copiesItsInput() const override { return true; }
    std::vector<std::string> getUnconditionalFieldRefs() const override {
        if (useAllInputs) return {};
        std::vector<std::string> names{inputField->getName()};
        for (AbstractField const* field : additionalInputFields) names.push_back(field->getName());
        return names;
    }

private:
    // The slot the chain's plan gave the field's name (another arrow's logic may have handed on a
    // field of the same name), null where it holds nothing on the row; else the first slot whose
    // field has exactly the field's name, the table not compared.
    static MappedValue* slotOf(ContextCache const& cache, std::vector<MappedValue>& slots, AbstractField const* field) {
        if (MappedValue const* given = ValueMapper::givenSlot(cache, field->getName()); given != nullptr)
            return given->field == nullptr && given->value == nullptr ? nullptr : const_cast<MappedValue*>(given);
        for (MappedValue& slot : slots)
            if (slot.field != nullptr && slot.field->getName() == field->getName()) return &slot;
        return nullptr;
    }

    void checkType(AbstractField const* field, std::string const& shownAs) const {
        if (field->getType() != inputField->getType()) {
            throw BadInput("Input fields to Use must have the same type. `" + shownAs +
                           "' doesn't have the expected type `" + valueTypeAsString(inputField->getType()) + "'. `" +
                           valueTypeAsString(field->getType()) + "' was found.");
        }
    }

    void useReferences(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs) {
        for (auto const& parameter : parameters) {
            auto const reference = boost::json::value_to<Morvane::TableField>(parameter);
            AbstractField const* field = reference.getField(inputs, false, false);
            if (field == nullptr)
                throw BadInput("The field `" + reference.toString() + "' doesn't exist in the input");
            if (inputField == nullptr) {
                inputField = field;
            } else {
                checkType(field, reference.toString());
                additionalInputFields.push_back(field);
            }
        }
    }

    void useAll(std::vector<AbstractField const*> const& inputs) {
        useAllInputs = true;
        if (inputs.empty()) throw BadInput("Use requires at least one input field");
        inputField = inputs[0];
        for (std::size_t i = 1; i < inputs.size(); ++i) {
            checkType(inputs[i], inputs[i]->getName());
            additionalInputFields.push_back(inputs[i]);
        }
    }

    AbstractField const* inputField = nullptr;
    bool useAllInputs = false;
    std::vector<AbstractField const*> additionalInputFields;
};

class UseRuleCreator : public TMAggregatingRuleCreator {
public:
    UseRuleCreator() : TMAggregatingRuleCreator("Use", true, true, true, false, false, true) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Use(parameters, inputs, tm, table, resultSize);
    }
};

UseRuleCreator rc;

}  // namespace
