// SetValue(value), SetValue(null, "type"), SetValue([a, b, ...]): the same constant for every row.
// Rows borrow the constant; it lives as long as the rule.
#include <boost/json.hpp>

#include "tm/tm_rule_creator.h"
#include "tm/tm_table_impl.h"

namespace {

// Builds one Value at construction and gives every row a non-owning pointer to it, together with a
// field from a private table whose type is overridden to the constant's type. A single JSON array
// parameter becomes an Array constant and is accepted even with a multi-sized result. Every other
// form is a single value, optionally a NULL with a named type. aggregateType reports the
// constant's type.
class SetValue : public TMAggregatingRule {
public:
    SetValue(boost::json::array const& parameters, std::vector<AbstractField const*> const&, TransformLookups const&,
             CdmTableContext const*, int resultSize)
        : constantTable("SetValue"), constantField("SetValue", ValueType::String, &constantTable) {
        bool const multiSized = resultSize == -1 || resultSize > 1;
        // This branch is checked before the multi-size test, so a single array parameter is the
        // only form allowed with a multi-sized result.
        if (parameters.size() == 1 && parameters[0].is_array()) {
            auto const& elements = parameters[0].as_array();
            // The block is sized to the element count up front and wrapped in array, which is
            // moved into constant once it is filled.
            ValueArray* block = ValueArray::create(static_cast<std::uint32_t>(elements.size()));
            Value array(block);
            for (auto const& element : elements) block->push(Value::convertToValuePtr(element));
            constant = std::move(array);
            constantType = ValueType::Array;
            constantField.overrideType(constantType);
            return;
        }
        if (multiSized) throw BadInput("`SetValue' does not support multi-sized results");
        // For example, SetValue(5) takes its type from the JSON value, while SetValue(null,
        // "integer") takes it from the type name.
        if (parameters.size() == 1) {
            constantType = getValueType(parameters[0]);
        } else {
            // Rejects three or more parameters, a non-string type name, and a non-null first value
            // paired with a type, such as SetValue(3, "integer").
            if (parameters.size() != 2 || !parameters[1].is_string() || !parameters[0].is_null()) {
                throw BadInput(
                    "SetValue accepts a single value of: string, integer, float, date, boolean, or NULL. If the value "
                    "is NULL a second parameter describing the type can be set, this parameter must be passed as a "
                    "string.");
            }
            std::string const typeName(parameters[1].as_string());
            constantType = stringAsValueType(typeName);
            // stringAsValueType gives Unknown for names it does not recognise.
            if (constantType == ValueType::Unknown) {
                throw BadInput("SetValue can't be set to type: `" + typeName +
                               "'. Must be one of string, integer, float, date, and boolean.");
            }
        }
        constantField.overrideType(constantType);
        // In the two-parameter form, parameters[0] is JSON null, so the stored value comes from
        // null while constantField carries the named type.
        constant = Value::convertToValue(parameters[0]);
    }
    ~SetValue() override = default;

    void execute(std::span<MappedValue const*>, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        cleanMappedValue(out);
        auto const outputs = getOutputFields();
        // The rule's last output field is used when there is one; otherwise constantField is used.
        out.field = outputs.empty() ? &constantField : outputs.back();
        // Borrowed: the rule keeps the constant, every row points at it read-only.
        out.value = const_cast<Value*>(&constant);
        // out does not own the constant, so the constant must outlive every row that points at it,
        // and it lives as long as the rule.
        out.owned = false;
        out.hasResult = true;
    }

    ValueType aggregateType() const override { return constantType; }

private:
    Value constant;
    TMTableImpl constantTable;
    TMFieldImpl constantField;
    // The default String matches the type constantField is constructed with.
    ValueType constantType = ValueType::String;
};

class SetValueRuleCreator : public TMAggregatingRuleCreator {
public:
    SetValueRuleCreator() : TMAggregatingRuleCreator("SetValue", false, true, false, false, false, true) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new SetValue(parameters, inputs, tm, table, resultSize);
    }
};

// File-scope instance, constructed during static initialization.
SetValueRuleCreator svrc;

}  // namespace
