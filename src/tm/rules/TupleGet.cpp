// TupleGet(:var, n): member n of the TUPLE in another field of the same CDM table, for its value
// and for each of its additional results.
#include <boost/json.hpp>
#include <limits>

#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule_creator.h"

namespace {

class TupleGet : public TMAggregatingRule {
public:
    TupleGet(boost::json::array const& parameters, std::vector<AbstractField const*> const&, TransformLookups const&,
             CdmTableContext const* table, int resultSize) {
        if (table == nullptr || !table->isNewMode())
            throw BadInput("TupleGet() is only available in new mode (new_mode = true in etl.conf)");
        if (resultSize == -1 || resultSize > 1) throw BadInput("TupleGet() does not support multi-sized results");
        if (parameters.size() != 2)
            throw BadInput("TupleGet() requires exactly two parameters: a field reference (:var) and an integer index");
        char const* const notReference = "TupleGet() first parameter must be a field reference in :-notation";
        if (!parameters[0].is_object()) throw BadInput(notReference);
        // The reference is resolved among the fields of the CDM table, not among the chain inputs.
        ValueMapper const mapper =
            getValueMapper(table != nullptr ? table->tableFields() : std::vector<AbstractField const*>{}, parameters[0],
                           "TupleGet", false);
        // A literal, or a reference that does not resolve to a table field, is rejected with the
        // same message as a non-object parameter.
        if (mapper.getType() != static_cast<int>(ValueType::TableField) || !mapper.refersField())
            throw BadInput(notReference);
        varName = mapper.getName();
        dependOnRelatedField(varName);
        // Only a JSON integer is accepted; for example, 1.0 is a double and fails the next check.
        boost::json::value const& index = parameters[1];
        if (!index.is_int64() && !index.is_uint64())
            throw BadInput("TupleGet() second parameter must be a non-negative integer index");
        // The index must fit in a non-negative long long, the type in which it is stored and
        // compared with the member count.
        if ((index.is_int64() && index.as_int64() < 0) ||
            (index.is_uint64() && index.as_uint64() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())))
            throw BadInput("TupleGet() index must be non-negative");
        memberIndex = index.is_int64() ? index.as_int64() : static_cast<long long>(index.as_uint64());
    }
    ~TupleGet() override = default;

    void execute(std::span<MappedValue const*>, MappedValue& out, ContextCache&, std::list<MappedValue>& additional,
                 std::vector<MappedValue> const& mappedCdmFields,
                 std::vector<std::vector<MappedValue>> const& blockSlots) const override {
        // The value of the referenced field for this row, looked up by name among the mapped CDM
        // fields.
        MappedValue const* related = structural::relatedValue(mappedCdmFields, varName);
        if (related == nullptr) throw RuntimeMapError("TupleGet: no dependency value available");
        AbstractField const* field = structural::lastOutputField(*this);
        // This is extracted before anything is changed, so a wrong type or index throws while out
        // and additional are still as they were.
        std::unique_ptr<Value> first(extract(related->value));
        std::list<MappedValue> extra;
        // On an error, the members already copied for earlier block slots are cleaned, while first
        // frees itself through its unique_ptr.
        try {
            if (auto const* block = structural::relatedBlock(blockSlots, varName)) {
                for (MappedValue const& slot : *block) {
                    Value* member = extract(slot.value);
                    extra.emplace_back(field, member != nullptr, member, true);
                }
            }
        } catch (...) {
            for (MappedValue& slot : extra) TMRule::cleanMappedValue(slot);
            throw;
        }
        // Extra results are appended only when every block slot has succeeded, so additional never
        // gets part of a block.
        additional.splice(additional.end(), extra);
        // out's previous value is cleaned before it is overwritten.
        cleanMappedValue(out);
        out.field = field;
        out.value = first.release();
        // A null member still counts as a result, but owns nothing.
        out.owned = out.value != nullptr;
        out.hasResult = true;
    }

    // The type depends on the member picked at row time, so none is fixed here.
    ValueType aggregateType() const override { return ValueType::Unknown; }

private:
    // A copy of the member, or null for an absent member.
    Value* extract(Value const* value) const {
        // Each value, the related field's value and that of each block slot, must be a TUPLE, and
        // it is checked on its own.
        if (value == nullptr || value->getType() != ValueType::Tuple)
            throw RuntimeMapError("TupleGet: dependency value is not a TUPLE");
        ValueArray const* members = value->get_tuple();
        // The index is zero-based: a TUPLE of 3 members accepts 0 to 2, and index 3 throws.
        if (members == nullptr || memberIndex >= static_cast<long long>(members->count))
            throw RuntimeMapError("TupleGet: index out of range");
        Value const* member = (*members)[static_cast<std::uint32_t>(memberIndex)];
        // The copy belongs to the caller, which stores it as an owned value in out or in a block
        // entry.
        return member != nullptr ? new Value(*member) : nullptr;
    }

    // The name of the referenced field, used to find its value and its block slots on each row.
    std::string varName;
    // Range-checked at construction, so it is never negative here.
    long long memberIndex = 0;
};

class TupleGetRuleCreator : public TMAggregatingRuleCreator {
public:
    TupleGetRuleCreator() : TMAggregatingRuleCreator("TupleGet", false, true, false, false, false, true) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new TupleGet(parameters, inputs, tm, table, resultSize);
    }
};

TupleGetRuleCreator rc;

}  // namespace
