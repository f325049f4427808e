// GetCDMFieldValue(:field): the value another field of the same CDM table was mapped to in this
// row, and its further results when several are asked for. The values are borrowed, not copied.
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "db/row.h"
#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"

// Aggregating rule that hands back, without copying, a value already mapped for another field of
// the same row.
class GetCDMFieldValue : public TMAggregatingRule {
public:
    GetCDMFieldValue(boost::json::array const& params, std::vector<AbstractField const*> const&,
                     TransformLookups const&, CdmTableContext const* table, int resultSize)
        : resultSize(resultSize) {
        char const* const usage =
            "GetCDMFieldValue requires a reference to a field in the same CDM table as the one the rule is executed "
            "from.";
        // Exactly one parameter is accepted, and it must be a JSON object. Anything else throws
        // the usage text.
        if (params.size() != 1 || !params[0].is_object()) throw BadInput(usage);
        // The reference is resolved against this rule's own CDM table fields, not the chain's
        // inputs. With no table context, an empty field list is passed.
        mapper = TMRule::getValueMapper(table != nullptr ? table->tableFields() : std::vector<AbstractField const*>{},
                                        params[0], "GetCDMFieldValue", false);
        // Only a TableField mapper that refers to a field is accepted. Constants and other mapper
        // kinds throw the same usage text.
        if (mapper.getType() != static_cast<int>(ValueType::TableField) || !mapper.refersField()) throw BadInput(usage);
        relatedName = mapper.getName();
        dependOnRelatedField(relatedName);
        // The rule's result type follows the referenced field's derived type.
        resultType = static_cast<ValueType>(mapper.getDerivedType());
    }

    void execute(std::span<MappedValue const*>, MappedValue& out, ContextCache&, std::list<MappedValue>& additional,
                 std::vector<MappedValue> const& mappedCdmFields,
                 std::vector<std::vector<MappedValue>> const& blocks) const override {
        TMRule::cleanMappedValue(out);
        // The output is tagged with the last entry of outputFields. The extra results below use
        // the same field.
        AbstractField const* field = &outputFields.back();
        out.field = field;
        // The output borrows: it points into the row's mapped values, or at the shared
        // Row::nullValue, and is marked as not owned.
        out.owned = false;
        MappedValue const* related = structural::relatedValue(mappedCdmFields, relatedName);
        out.value = related != nullptr && related->value != nullptr ? related->value : &Row::nullValue;
        // hasResult is true whenever the related field has a mapped slot, even if that slot's
        // value is null. It is false only when no slot is found.
        out.hasResult = related != nullptr;

        std::vector<MappedValue> const* block = structural::relatedBlock(blocks, relatedName);
        // Extra results come only from the related field's block, and only when more than one
        // result was asked for.
        if (block == nullptr || resultSize == 1) return;
        // As the other look-up rules: the output counts within the asked number of results.
        std::size_t const limit = resultSize == -1 ? block->size() : static_cast<std::size_t>(resultSize - 1);
        for (std::size_t i = 0; i < block->size() && i < limit; ++i) {
            Value* value = (*block)[i].value;
            // Each extra entry borrows the block's value; a null entry is replaced by
            // Row::nullValue.
            additional.emplace_back(field, false, value != nullptr ? value : &Row::nullValue, true);
        }
    }

    ValueType aggregateType() const override { return resultType; }
    // The rule reports the referenced field's name as its output field name.
    std::string const& outputFieldName() const override { return relatedName; }

private:
    ValueMapper mapper;
    std::string relatedName;
    ValueType resultType = ValueType::Unknown;
    int resultSize;
};

class GetCDMFieldValueRuleCreator : public TMAggregatingRuleCreator {
public:
    GetCDMFieldValueRuleCreator()
        : TMAggregatingRuleCreator("GetCDMFieldValue", false, true, false, false, false, true) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new GetCDMFieldValue(params, inputs, tm, table, resultSize);
    }
};

// File-scope creator instance, built during static initialisation.
static GetCDMFieldValueRuleCreator rc;
