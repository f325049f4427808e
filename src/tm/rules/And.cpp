// And: the conjunction of two or more boolean values of the row; with field references as
// parameters only those fields take part, otherwise every chain input.
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "tm/field_mapper.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "util/table_field.h"

class And : public TMAggregatingRule {
public:
    // Only field references to boolean fields are accepted as parameters. Each is checked by its
    // derived type here and, once resolved, again by the declared type of the input it maps to.
    And(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
        CdmTableContext const*, int) {
        for (boost::json::value const& param : params) {
            // A parameter that is not an object, or an object without "@type", gets a null tag and
            // is refused.
            boost::json::value const* tag = param.is_object() ? param.as_object().if_contains("@type") : nullptr;
            if (tag == nullptr || *tag != "TableField") {
                throw BadInput("And only accepts field references as input. `" + boost::json::serialize(param) +
                               "' is not a field reference");
            }
            auto const reference = boost::json::value_to<Morvane::TableField>(param);
            if (TMRule::getDerivedType(inputs, param) != ValueType::Boolean) {
                throw BadInput("Input to And must always refer to boolean values. `" + reference.toString() +
                               "' doesn't refer to a boolean value");
            }
            parameterFields.addElement(reference);
        }
        try {
            // update reports an unresolved reference as a thrown string, which becomes BadInput.
            parameterFields.update(inputs);
        } catch (std::string const& message) {
            throw BadInput(message);
        }
        // getMap holds indexes into inputs for the mapped fields.
        for (int i : parameterFields.getMap()) {
            AbstractField const* field = inputs[static_cast<std::size_t>(i)];
            checkType(field->getType(), field->getName());
        }
    }

    static void checkType(ValueType const& type, std::string const& name) {
        if (type != ValueType::Boolean) {
            throw BadInput("And only accepts boolean input. `" + name + "' has type `" +
                           TMRule::valueTypeAsString(type) + "'");
        }
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // Checked per row because the number of inputs depends on the mapper in use. For example,
        // one input gives "only 1 was given" and none gives "only 0 were given".
        if (inputs.size() < 2) {
            throw RuntimeMapError("And requires at least two inputs to And together - only " +
                                  std::to_string(inputs.size()) + (inputs.empty() ? " were" : " was") + " given");
        }
        bool result = true;
        for (MappedValue const* entry : inputs) {
            // A missing value fails the row; it never counts as false.
            if (entry == nullptr || entry->value == nullptr)
                throw RuntimeMapError("And expects inputs to be of boolean type. The provided input was `NULL'");
            Value const& v = *entry->value;
            if (v.getType() != ValueType::Boolean) {
                throw RuntimeMapError("And expects inputs to be of boolean type. The provided input was `" +
                                      TMRule::valueTypeAsString(v.getType()) + "'");
            }
            // The first false ends the loop, so later inputs are not type-checked. For example,
            // (false, "x") yields false without an error.
            if (!v.as_bool()) {
                result = false;
                break;
            }
        }

        Value* value = new Value(result);
        // Clears whatever out held before the new owned value is placed in it.
        TMRule::cleanMappedValue(out);
        out.field = &outputFields.back();
        out.value = value;
        out.owned = true;
        out.hasResult = true;
    }

    FieldInputMapper const* getRuntimeInputMapper() const override {
        return parameterFields.usesAllFields() ? TMAggregatingRule::getInputMapper() : &parameterFields;
    }

    // The result is a boolean whatever the inputs are.
    ValueType aggregateType() const override { return ValueType::Boolean; }

private:
    FieldInputMapper parameterFields;
};

class AndRuleCreator : public TMAggregatingRuleCreator {
public:
    AndRuleCreator() : TMAggregatingRuleCreator("And", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new And(params, inputs, tm, table, resultSize);
    }
};

static AndRuleCreator rc;
