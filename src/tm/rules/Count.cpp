// Count: the number of non-null values among the rule's input values (array elements counted one
// by one) plus one for every literal parameter; never null.
#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tm/field_mapper.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "util/table_field.h"

class Count : public TMAggregatingRule {
public:
    Count(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
          CdmTableContext const*, int) {
        // Field references must resolve to a field among the inputs and are recorded. Any other
        // parameter, whatever its value, adds one to staticCount.
        for (boost::json::value const& param : params) {
            if (TMRule::getValueType(param) == ValueType::TableField) {
                auto const reference = boost::json::value_to<Morvane::TableField>(param);
                if (reference.getField(inputs, false, false) == nullptr) {
                    throw BadInput("The field input to Count: `" + reference.toString() +
                                   "' doesn't reference a source field mapped to the CDM field");
                }
                parameterFields.addElement(reference);
                continue;
            }
            ++staticCount;
        }
        // A string thrown by update while binding the referenced fields to the inputs becomes
        // BadInput.
        try {
            parameterFields.update(inputs);
        } catch (std::string const& message) {
            throw BadInput(message);
        }
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // The count starts from the literal parameters. For example, two literals plus inputs 5,
        // null and [1,null,3] give 2 + 1 + 2 = 5.
        std::int64_t n = staticCount;
        for (MappedValue const* entry : inputs) {
            // Missing entries and missing values are skipped, not counted.
            if (entry == nullptr || entry->value == nullptr) continue;
            Value const& v = *entry->value;
            if (v.getType() == ValueType::Null) continue;
            // An array adds its non-null elements, not one for itself. An array without a block
            // adds nothing.
            if (v.getType() == ValueType::Array) {
                if (ValueArray const* block = v.get_array())
                    for (Value const* element : *block)
                        if (element != nullptr && !element->isNull()) ++n;
            } else {
                ++n;
            }
        }

        // The total is an owned Integer on the last output field, so every row gets a number, even
        // 0.
        Value* result = new Value(static_cast<long long>(n));
        TMRule::cleanMappedValue(out);
        out.value = result;
        out.owned = true;
        out.hasResult = true;
        out.field = &outputFields.back();
    }

    ValueType aggregateType() const override { return ValueType::Integer; }

private:
    // The referenced fields, checked to exist; every input field takes part in a row.
    FieldInputMapper parameterFields;
    // This is the number of non-field parameters, fixed at build time and added to every row's
    // count.
    std::int64_t staticCount = 0;
};

class CountRuleCreator : public TMAggregatingRuleCreator {
public:
    CountRuleCreator() : TMAggregatingRuleCreator("Count", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Count(params, inputs, tm, table, resultSize);
    }
};

static CountRuleCreator rc;
