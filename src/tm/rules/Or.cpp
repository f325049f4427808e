// Or(:a, :b, ...) or Or(): true when at least one of the boolean inputs is true.
#include <boost/json.hpp>
#include <memory>
#include <set>

#include "tm/tm_rule_creator.h"
#include "util/table_field.h"

namespace {

// Aggregating rule giving the boolean OR of either the fields the parameters name or, with no
// parameters, every chain input. Each of them must be boolean both at setup and at run time.
class Or : public TMAggregatingRule {
public:
    Or(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
       CdmTableContext const*, int resultSize) {
        // Fields already named, so a repeated reference is dropped. For example, Or(:a, :b, :a)
        // reads only a and b.
        std::set<AbstractField const*> named;
        if (resultSize == -1 || resultSize > 1) throw BadInput("`Or' does not support multi-sized results");
        for (boost::json::value const& parameter : parameters) {
            // Every parameter must be a field reference; constants such as true are refused.
            if (getValueType(parameter) != ValueType::TableField) {
                throw BadInput("Or only accepts field references as input. `" + boost::json::serialize(parameter) +
                               "' is not a field reference");
            }
            auto const reference = boost::json::value_to<Morvane::TableField>(parameter);
            if (getDerivedType(inputs, parameter) != ValueType::Boolean) {
                throw BadInput("Input to Or must always refer to boolean values. `" + reference.toString() +
                               "' doesn't refer to a boolean value");
            }
            // A field named twice is read once.
            if (named.insert(reference.getField(inputs)).second) namedFields.addElement(reference);
        }
        // With neither parameters nor inputs there is nothing to combine.
        if (parameters.empty() && inputs.empty())
            throw BadInput("When using Or() it must be part of one or multiple rulechains");
        // update resolves the named references against the inputs and reports a failure by
        // throwing a string, which is turned into BadInput here.
        try {
            namedFields.update(inputs);
        } catch (std::string const& message) {
            throw BadInput(message);
        }
        // getMap holds indexes into inputs; at() throws for an index out of range instead of
        // reading past the end.
        for (int i : namedFields.getMap()) {
            AbstractField const* field = inputs.at(static_cast<std::size_t>(i));
            checkType(field->getType(), field->getName());
        }
    }
    ~Or() override = default;

    // The named fields, or every chain input when the call names none.
    FieldInputMapper const* getRuntimeInputMapper() const override {
        return namedFields.usesAllFields() ? getInputMapper() : &namedFields;
    }
    ValueType aggregateType() const override { return ValueType::Boolean; }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // Checked per row: fewer than two inputs is an error, even when a single true would
        // already decide the result.
        if (inputs.size() < 2) {
            throw RuntimeMapError("Or requires at least two inputs to Or together - only " +
                                  std::to_string(inputs.size()) + (inputs.size() == 1 ? " was given" : " were given"));
        }
        bool result = false;
        // Stops at the first true input, so inputs after it are not checked. A missing or
        // non-boolean value before that point throws.
        for (MappedValue const* input : inputs) {
            if (input == nullptr || input->value == nullptr)
                throw RuntimeMapError("Or expects inputs to be of boolean type. The provided input was `NULL'");
            if (input->value->getType() != ValueType::Boolean) {
                throw RuntimeMapError("Or expects inputs to be of boolean type. The provided input was `" +
                                      valueTypeAsString(input->value->getType()) + "'");
            }
            if (input->value->as_bool()) {
                result = true;
                break;
            }
        }
        // The result is allocated and owned per row, and written to the last output field.
        cleanMappedValue(out);
        out.value = new Value(result);
        out.owned = true;
        out.hasResult = true;
        out.field = outputFields.empty() ? nullptr : &outputFields.back();
    }

private:
    // Setup check: every named field must be boolean.
    void checkType(ValueType const& type, std::string const& fieldName) const {
        if (type != ValueType::Boolean) {
            throw BadInput("Or only accepts boolean input. `" + fieldName + "' has type `" + valueTypeAsString(type) +
                           "'");
        }
    }

    // The fields the parameters name, in parameter order; empty when the call names none.
    FieldInputMapper namedFields;
};

class OrRuleCreator : public TMAggregatingRuleCreator {
public:
    OrRuleCreator() : TMAggregatingRuleCreator("Or", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return std::make_unique<Or>(parameters, inputs, tm, table, resultSize).release();
    }
};

// The one instance, built at namespace scope during static initialisation.
OrRuleCreator const rc;

}  // namespace
