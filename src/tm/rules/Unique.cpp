// Unique() or Unique(:f1, :f2, ...): the distinct values of the inputs. Over scalar fields each
// distinct value is one result, and a value the step already produced in this row is not produced
// again. Over ARRAY fields (new mode) one ARRAY of the distinct elements.
#include <boost/json.hpp>

#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule_creator.h"
#include "util/table_field.h"

namespace {

// Only STRING, INTEGER, FLOAT and DATE count as scalar here; ARRAY, UNKNOWN and any other type
// return false and are rejected by the callers.
bool isScalarType(ValueType type) {
    return type == ValueType::String || type == ValueType::Integer || type == ValueType::Float ||
           type == ValueType::Date;
}

// Builds its mode and result type once, in the constructor. Execution then either emits each
// distinct scalar as its own result or builds one ARRAY of distinct elements.
class Unique : public TMAggregatingRule {
public:
    Unique(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
           TransformLookups const&, CdmTableContext const* table, int resultSize) {
        // A null table counts as old mode. In old mode an ARRAY parameter is rejected in
        // settleParameterType, and an ARRAY first input falls into the scalar branch, where
        // isScalarType rejects it.
        bool const newMode = table != nullptr && table->isNewMode();
        std::size_t possibleOutputs = 0;
        if (!parameters.empty()) {
            // Each parameter must be a field reference that resolves among the inputs.
            // settleParameterType is called in parameter order, so the first parameter fixes both
            // arrayMode and resultType, and each later one must agree with it.
            for (auto const& parameter : parameters) {
                if (!structural::isFieldReference(parameter)) {
                    throw BadInput(
                        "Unique only accepts field references as parameters. Usage: Unique() for all inputs or "
                        "Unique(:field1, :field2, ...) for specific field references.");
                }
                auto const reference = boost::json::value_to<Morvane::TableField>(parameter);
                AbstractField const* field = reference.getField(inputs, false, false);
                if (field == nullptr) {
                    throw BadInput("The field input to Unique: `" + reference.toString() +
                                   "' doesn't reference a source field mapped to the CDM field. Usage: "
                                   "Unique(:field1, :field2, ...) where each :field is a valid input field "
                                   "reference.");
                }
                parameterMapper.addElement(reference);
                settleParameterType(field, newMode);
            }
            try {
                // update reports problems by throwing a std::string, which is turned into BadInput
                // so configuration errors surface the same way as the checks above.
                parameterMapper.update(inputs);
            } catch (std::string const& message) {
                throw BadInput(message);
            }
            // With parameters, the output limit is their count: Unique(:a, :b, :c) allows a
            // resultSize of up to 3.
            possibleOutputs = parameters.size();
        } else {
            if (inputs.empty()) {
                throw BadInput(
                    "Unique() requires input fields to process. Usage: Unique() uses all input fields, or "
                    "Unique(:field1, :field2, ...) uses specific fields. Minimum output: 0, Maximum output: number of "
                    "input fields.");
            }
            // Without parameters, the first input decides the mode. In new mode, an ARRAY first
            // input means every input must be ARRAY.
            if (newMode && inputs[0]->getType() == ValueType::Array) {
                for (AbstractField const* field : inputs) {
                    if (field->getType() != ValueType::Array) {
                        throw BadInput("Unique (array mode): all input fields must be ARRAY-typed. Field '" +
                                       field->getName() + "' has type " + valueTypeAsString(field->getType()));
                    }
                }
                arrayMode = true;
                resultType = ValueType::Array;
            } else {
                ValueType const type = inputs[0]->getType();
                if (!isScalarType(type)) {
                    throw BadInput("Unique accepts date, float, integer, and string input only. Field '" +
                                   inputs[0]->getName() + "' has unsupported type " + valueTypeAsString(type) +
                                   ". Usage: Unique() or Unique(:field1, :field2, ...) with fields of type INT, "
                                   "FLOAT, DATE, or STRING.");
                }
                // The loop starts at 1 because input 0 already set the expected type.
                for (std::size_t i = 1; i < inputs.size(); ++i) {
                    if (inputs[i]->getType() != type) {
                        throw BadInput("Unique requires all input fields to have the same type. Field '" +
                                       inputs[i]->getName() + "' has type " +
                                       valueTypeAsString(inputs[i]->getType()) + " but expected " +
                                       valueTypeAsString(type) +
                                       ". Usage: Unique() processes all inputs or Unique(:field1, :field2, ...) "
                                       "processes specific fields of the same type.");
                    }
                }
                resultType = type;
            }
            possibleOutputs = inputs.size();
        }
        // Array mode yields one ARRAY, so only a resultSize of 1 or less passes. In scalar mode a
        // positive resultSize must not exceed possibleOutputs: with 3 inputs, a resultSize of 4
        // throws, while 0 or -1 skip the check.
        if (arrayMode) {
            if (resultSize > 1) {
                throw BadInput(
                    "Unique (array mode) does not support multi-sized results; it produces one ARRAY.");
            }
        } else if (resultSize > 0 && static_cast<std::size_t>(resultSize) > possibleOutputs) {
            std::string const m = std::to_string(possibleOutputs);
            throw BadInput("Unique() resultSize " + std::to_string(resultSize) + " exceeds maximum possible outputs " +
                           m + ". Usage: Unique() can produce 0 to " + m + " results.");
        }
    }
    ~Unique() override = default;

    // The no-parameter form never adds elements to parameterMapper. Whenever it reports using all
    // fields, the rule's regular mapper feeds execute; otherwise only the referenced fields
    // arrive, in parameter order.
    FieldInputMapper const* getRuntimeInputMapper() const override {
        return parameterMapper.usesAllFields() ? getInputMapper() : &parameterMapper;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        // The same output field labels the main result and every additional result.
        AbstractField const* field = structural::lastOutputField(*this);
        if (arrayMode) {
            executeArrayMode(inputs, out, field);
            return;
        }
        // The set is kept in the cache under this rule instance's address. A value kept earlier
        // through the same cache entry is skipped here too, not just repeats within this call.
        auto& seen = cache.uniqueValues[this];
        std::vector<Value const*> kept;
        for (MappedValue const* input : inputs) {
            // Missing and NULL values are skipped and never enter the set.
            if (input->value == nullptr || input->value->isNull()) continue;
            // insert fails for any value already in the set: inputs "A", "B", "A" keep A and B.
            if (!seen.insert(*input->value).second) continue;
            kept.push_back(input->value);
        }
        // If every input was NULL or already seen, the rule throws instead of producing an empty
        // result.
        if (kept.empty()) throw RuntimeMapError("No unique values found - all input values are duplicates");
        // Kept values are copied so the results own them. For kept A, B, C, the output gets A and
        // additional gets B then C, in input order.
        Value* first = new Value(*kept[0]);
        for (std::size_t i = 1; i < kept.size(); ++i) additional.emplace_back(field, true, new Value(*kept[i]), true);
        structural::putResult(out, first, field);
    }

    // The type is settled in the constructor; it stays UNKNOWN only if no branch set it.
    ValueType aggregateType() const override { return resultType; }

private:
    // Folds one parameter's type into arrayMode and resultType. UNKNOWN means no parameter has
    // been settled yet, so the first one sets the mode and later ones must match it.
    void settleParameterType(AbstractField const* field, bool newMode) {
        ValueType const type = field->getType();
        if (type == ValueType::Array) {
            if (!newMode) {
                throw BadInput("Unique with ARRAY inputs is only available in new mode. Field '" + field->getName() +
                               "' has ARRAY type.");
            }
            // If the first parameter was scalar, resultType is already set and arrayMode is false,
            // so a later ARRAY parameter reaches the mixing error.
            if (resultType == ValueType::Unknown) {
                arrayMode = true;
                resultType = ValueType::Array;
            } else if (!arrayMode) {
                throw BadInput("Unique: cannot mix ARRAY and scalar inputs.");
            }
            return;
        }
        // An ARRAY parameter earlier in the list set arrayMode, so any scalar parameter after it
        // is refused.
        if (arrayMode) throw BadInput("Unique: cannot mix ARRAY and scalar inputs.");
        if (!isScalarType(type)) {
            throw BadInput("Unique accepts date, float, integer, and string input only. Field '" + field->getName() +
                           "' has unsupported type " + valueTypeAsString(type) +
                           ". Usage: Unique(:field1, :field2, ...) where :fields are of type INT, FLOAT, DATE, or "
                           "STRING.");
        }
        if (resultType == ValueType::Unknown) {
            resultType = type;
        } else if (type != resultType) {
            throw BadInput("Unique requires all specified fields to have the same type. Field '" + field->getName() +
                           "' has type " + valueTypeAsString(type) + " but expected " +
                           valueTypeAsString(resultType) +
                           ". Usage: Unique(:field1, :field2, ...) where all :fields have the same data type.");
        }
    }

    // The first pass sums the element counts of all input arrays. That total is an upper bound, so
    // the block never needs more room than it is given.
    void executeArrayMode(std::span<MappedValue const*> inputs, MappedValue& out, AbstractField const* field) const {
        std::uint64_t capacity = 0;
        for (MappedValue const* input : inputs)
            if (structural::isArrayValue(input) && input->value->get_array() != nullptr)
                capacity += input->value->get_array()->count;
        Value result(structural::createBlock(capacity, "Unique"));
        ValueArray* target = result.get_array();
        // Inputs that are not arrays, or have no array, are skipped. Each element is compared with
        // everything kept so far, keeping first-occurrence order: [1, 2] and [2, 3] give [1, 2,
        // 3].
        for (MappedValue const* input : inputs) {
            if (!structural::isArrayValue(input) || input->value->get_array() == nullptr) continue;
            for (Value const* element : *input->value->get_array()) {
                if (element == nullptr || element->isNull()) continue;
                bool repeated = false;
                for (Value const* existing : *target) {
                    if (*existing == *element) {
                        repeated = true;
                        break;
                    }
                }
                // Each element is copied so the result array owns its own elements.
                if (!repeated) target->push(new Value(*element));
            }
        }
        // Empty, missing or all-NULL input arrays leave nothing to return, which is an error
        // rather than an empty ARRAY.
        if (target->count == 0)
            throw RuntimeMapError("Unique (array mode): no unique values found in input arrays");
        structural::putResult(out, new Value(std::move(result)), field);
    }

    // Holds the parameter references when they are given. It stays empty for Unique().
    FieldInputMapper parameterMapper;
    ValueType resultType = ValueType::Unknown;
    // Set only when ARRAY inputs are accepted in new mode; it selects executeArrayMode in execute.
    bool arrayMode = false;
};

class UniqueRuleCreator : public TMAggregatingRuleCreator {
public:
    UniqueRuleCreator() : TMAggregatingRuleCreator("Unique", true, true, false, false, false, true) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Unique(parameters, inputs, tm, table, resultSize);
    }
};

UniqueRuleCreator rc;

}  // namespace
