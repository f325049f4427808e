// GetCDMValue(@table:return_field, [:key_field, ...], [value, ...][, default]): a field of the
// row of another CDM table whose key fields equal the given values. It reads that table's cached
// rows, which the run completes and freezes before this rule's table runs; the call registers its
// key and return field with that table so they are indexed and cached.
#include <atomic>
#include <boost/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/etllog.h"
#include "db/bplus_tree.h"
#include "db/key.h"
#include "db/row_iterator.h"
#include "tm/rules/cdm_lookup_support.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "tm/tm_table.h"
#include "tm/transform_lookups.h"
#include "util/utf8_text.h"

namespace {

// Thrown by getTableFromInput when the count or kinds of the parameters do not fit.
char const* const kUsage =
    "GetCDMValue(@table:return_field, [:key_fields], [:values] [, default]): the first parameter is the CDM table "
    "and the field to return in @table:field notation, followed by a key-field array and a value array of equal "
    "length, and an optional final default value returned on a miss.";

}  // namespace

// Aggregating rule that looks up a row of another CDM table by one or more key fields and returns
// one field of it, borrowing the cached values.
class GetCDMValue : public TMAggregatingRule {
public:
    GetCDMValue(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
                TransformLookups const& tm, CdmTableContext const* ownTable, int resultSize)
        : lookedUp(getTableFromInput(params, tm)), lookup(lookedUp), resultSize(resultSize) {
        std::string const& T = cdm_lookup::tableName(lookedUp);
        auto const target = boost::json::value_to<Morvane::TableField>(params[0]);
        returnField = cdm_lookup::findField(lookedUp, target.field);
        if (returnField == nullptr)
            throw BadInput("GetCDMValue: the return field `" + target.field + "' doesn't exist in the table `" + T +
                           "'");
        resultType = returnField->getType();

        auto const& keys = params[1].as_array();
        auto const& values = params[2].as_array();
        // Key and value arrays pair up position by position, so they must be the same length and
        // not empty.
        if (keys.empty() || keys.size() != values.size())
            throw BadInput("GetCDMValue: the key-field array and value array must be the same, non-zero length.");
        std::vector<AbstractField const*> keyFields;
        std::set<std::string> seen;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto const key = boost::json::value_to<Morvane::TableField>(keys[i]);
            // A key may leave out its table, or it must name the looked-up table itself.
            if (!key.table.empty() && key.table != T)
                throw BadInput("GetCDMValue: key field's table `" + key.table + "' isn't the looked-up table `" + T +
                               "'");
            // A key field listed twice throws, so each key field appears in the index once.
            if (!seen.insert(key.field).second)
                throw BadInput("GetCDMValue: key field `" + key.field + "' is repeated in the key array");
            AbstractField const* field = cdm_lookup::findField(lookedUp, key.field);
            if (field == nullptr)
                throw BadInput("GetCDMValue: the key field `" + key.field + "' doesn't exist in the table `" + T + "'");
            keyIndex.addKeyField(field);
            keyFields.push_back(field);
            keyTypes.push_back(field->getType());
            // One value mapper is added per key, in the same order as the key array.
            addValueMapper(values[i], inputs, ownTable);
        }
        // The index may hold its key fields in a different order from the parameters.
        // keyPositions[i] is where the i-th parameter's value goes. For example, keys [b, a] with
        // index order [a, b] give positions [1, 0].
        std::vector<AbstractField const*> const ordered = keyIndex.getKeyFieldsInOrder();
        for (AbstractField const* field : keyFields)
            for (std::size_t p = 0; p < ordered.size(); ++p)
                if (ordered[p] == field) keyPositions.push_back(p);

        // A fourth parameter is the default; its type must match the return field's type or be
        // null.
        if (params.size() == 4) {
            hasDefault = true;
            defaultValue = params[3];
            if (defaultValue.getType() != resultType && defaultValue.getType() != ValueType::Null)
                throw BadInput("GetCDMValue: the default value's type `" +
                               TMRule::valueTypeAsString(defaultValue.getType()) +
                               "' doesn't match the return field `" + returnField->getName() + "' of type `" +
                               TMRule::valueTypeAsString(resultType) + "'");
        }
        // Registering the key index and the return field asks the looked-up table to index and
        // cache them for this lookup.
        lookup.addKeyIndex(keyIndex);
        lookup.addField(returnField);
        dependency.addCdmTableDependency(&lookup);
    }

    static TMTable const* getTableFromInput(boost::json::array const& params, TransformLookups const& tm) {
        // Exactly three or four parameters: a table reference, then two arrays, then an optional
        // default.
        if ((params.size() != 3 && params.size() != 4) || !structural::isFieldReference(params[0]) ||
            !params[1].is_array() || !params[2].is_array())
            throw BadInput(kUsage);
        auto const target = boost::json::value_to<Morvane::TableField>(params[0]);
        // Both the table and the field must be present in the first parameter.
        if (target.table.empty() || target.field.empty())
            throw BadInput(
                "GetCDMValue: the first parameter must be `@table:field' \u2014 both the CDM table and the field to "
                "return.");
        return cdm_lookup::findTable(tm, "GetCDMValue", target.table);
    }

    void execute(std::span<MappedValue const*>, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const& rowSlots,
                 std::vector<std::vector<MappedValue>> const&) const override {
        if (cache.currentSlots == nullptr)
            throw RuntimeMapError("GetCDMValue: slot-model executor must set contextCache.currentSlots");
        // One array per thread, reused: a lookup per row allocates nothing for its key.
        thread_local std::vector<Value const*> keyValues;
        // assign resizes the array to the key count and clears the previous row's pointers.
        keyValues.assign(keyPositions.size(), nullptr);
        bool anyNull = false;
        for (std::size_t i = 0; i < valueMappers.size(); ++i) {
            Value* value = nullptr;
            // Values from this rule's own table come from the row's mapped CDM fields. All other
            // values go through the chain's current slots.
            if (fromOwnTable[i]) {
                valueMappers[i].mapValue(&value, rowSlots, false, "GetCDMValue", false);
            } else {
                value = TMRule::getMappedValueFromMapper(cache, valueMappers[i], false, "GetCDMValue",
                                                         nullptr, false, false)
                            .value;
            }
            ValueType const kind = value == nullptr ? ValueType::Null : value->getType();
            // A value of the wrong type rejects the row at once, even if a default exists. A null
            // value is allowed through and recorded in anyNull.
            if (kind != keyTypes[i] && kind != ValueType::Null) {
                cache.rejected = true;
                cache.rejectReason = "GetCDMValue: key input type is `" + TMRule::valueTypeAsString(kind) +
                                     "' expected `" + TMRule::valueTypeAsString(keyTypes[i]) + "'";
                return;
            }
            anyNull = anyNull || kind == ValueType::Null;
            keyValues[keyPositions[i]] = value;
        }
        std::string const& T = cdm_lookup::tableName(lookedUp);
        // Any null key skips the lookup entirely. The default is given if there is one; otherwise
        // the row is rejected.
        if (anyNull) {
            if (hasDefault) {
                giveDefault(out);
                return;
            }
            cache.rejected = true;
            cache.rejectReason = "GetCDMValue: a key value is NULL \u2014 cannot look up in table `" + T + "'";
            return;
        }
        Key const key(keyIndex, keyValues, true);
        RowIterator rows = lookedUp->getFromCache(key);
        if (rows == RowIterator()) {
            // A miss warns once per rule, then falls back to the default or rejects.
            warnZeroMatchOnce(key);
            if (hasDefault) {
                giveDefault(out);
                return;
            }
            cache.rejected = true;
            cache.rejectReason =
                "GetCDMValue: no row in table `" + T + "' matches key " + Morvane::shownValue(key.toString(), "`", "'");
            return;
        }
        Value const* first = nullptr;
        int n = 0;
        // n counts the matching rows. Row 0 becomes out, and rows 1 to resultSize-1 become extras.
        // For example, resultSize 2 takes row 0 and row 1, then breaks at n = 2. With 1 it breaks
        // at n = 1, and with -1 it takes all rows.
        for (; rows != RowIterator(); ++rows, ++n) {
            Value const* value = returnValue(*rows);
            // A missing return value in any visited row rejects the row, even when an earlier
            // match was found.
            if (value == nullptr) {
                rejectMissingReturnField(cache, T);
                return;
            }
            if (n == 0) {
                first = value;
            } else if (resultSize == -1 || n < resultSize) {
                additional.emplace_back(ownOutput(), false, const_cast<Value*>(value), true);
            } else {
                break;
            }
        }
        TMRule::cleanMappedValue(out);
        out.field = ownOutput();
        out.owned = false;
        // out borrows the first cached value and is marked not owned.
        out.value = const_cast<Value*>(first);
        out.hasResult = true;
    }

    ValueType aggregateType() const override { return resultType; }

    void warnZeroMatchOnce(Key const& key) const {
        // The cheap load skips the rest once any thread has warned.
        if (warned.load()) return;
        std::size_t const rows = lookedUp->getCache().size();
        // An empty table neither warns nor uses up the flag, so a later miss after rows arrive can
        // still warn.
        if (rows == 0) return;
        bool expected = false;
        // Only the thread that flips the flag goes on to log. If no log is available, the flag
        // stays set and the warning is never given.
        if (!warned.compare_exchange_strong(expected, true)) return;
        auto* log = etllog::raw();
        if (log == nullptr) return;
        log->warn(
            "GetCDMValue: lookup matched 0 rows in non-empty table '{}' ({} rows loaded) for key {}. If the whole "
            "column comes back NULL, the lookup keys don't line up with the table's index (check the key "
            "fields/values, or regenerate a stale persisted index).",
            cdm_lookup::tableName(lookedUp), static_cast<std::uint64_t>(rows),
            Morvane::shownValue(key.toString(), "`", "'"));
    }

private:
    void addValueMapper(boost::json::value const& param, std::vector<AbstractField const*> const& inputs,
                        CdmTableContext const* ownTable) {
        // Non-reference parameters are resolved against the chain's inputs.
        if (!structural::isFieldReference(param)) {
            valueMappers.push_back(TMRule::getValueMapper(inputs, param, "GetCDMValue", true));
            fromOwnTable.push_back(false);
            return;
        }
        try {
            // A field reference is tried among the chain's inputs first. Only a BadInput from that
            // attempt falls back to this rule's own table.
            valueMappers.push_back(TMRule::getValueMapper(inputs, param, "GetCDMValue", true));
            fromOwnTable.push_back(false);
            return;
        } catch (BadInput const&) {
            // Not among the chain's inputs: a field of this rule's own CDM table, mapped earlier in the row.
        }
        std::vector<AbstractField const*> const own =
            ownTable != nullptr ? ownTable->tableFields() : std::vector<AbstractField const*>{};
        // The own-table mapper is marked so execute reads it from the row's mapped fields. The
        // dependency on that field is registered as well.
        valueMappers.push_back(TMRule::getValueMapper(own, param, "GetCDMValue", false));
        fromOwnTable.push_back(true);
        dependOnRelatedField(valueMappers.back().getName());
    }

    // The output and the extras are tagged with the last output field.
    AbstractField const* ownOutput() const { return &outputFields.back(); }

    // The return field's value in a cached row. Rows cached in this run share the table's header,
    // where a field's column never changes once given, so the column is found once instead of by
    // a header search per row; rows of any other header are asked by field.
    Value const* returnValue(Row const* row) const {
        HeaderMap const& cached = lookedUp->getCachedHeader().getHeaders();
        // Headers are compared by address, so only rows that share the table's cached header
        // object take the column shortcut.
        if (&row->getHeaders() == &cached) {
            // Relaxed ordering is enough here. Two threads may both search and store, but they
            // store the same column.
            int column = returnColumn.load(std::memory_order_relaxed);
            if (column < 0) {
                auto found = cached.find(returnField);
                if (found != cached.end()) returnColumn.store(column = found->second, std::memory_order_relaxed);
            }
            // A column beyond the row's count falls through to the per-field lookup.
            if (column >= 0 && static_cast<std::size_t>(column) < row->getCount()) return row->getValue(column);
        }
        return cdm_lookup::cachedValue(row, returnField);
    }

    // The output points at the rule's shared default value, marked not owned.
    void giveDefault(MappedValue& out) const {
        TMRule::cleanMappedValue(out);
        out.field = ownOutput();
        out.owned = false;
        out.value = const_cast<Value*>(&defaultValue);  // shared, never written after construction
        out.hasResult = true;
    }

    void rejectMissingReturnField(ContextCache& cache, std::string const& T) const {
        std::string const& F = returnField->getName();
        cache.rejected = true;
        // The reason depends on whether the table's rows came from a persisted index or from this
        // run.
        if (cdm_lookup::loadedFromIndex(lookedUp))
            cache.rejectReason = "GetCDMValue: return field `" + F +
                                 "' is not stored in the persisted index for table `" + T + "' \u2014 add `" + F +
                                 "' to that table's StoreIndexMap value fields";
        else
            cache.rejectReason = "GetCDMValue: return field `" + F + "' is not available on same-run table `" + T +
                                 "' \u2014 its value was not cached (missing field dependency on the looked-up table)";
    }

    TMTable const* lookedUp;
    CdmTableDependency lookup;
    KeyIndex keyIndex;
    AbstractField const* returnField = nullptr;
    ValueType resultType = ValueType::Unknown;
    int resultSize;
    std::vector<ValueMapper> valueMappers;
    std::vector<bool> fromOwnTable;
    std::vector<ValueType> keyTypes;
    std::vector<std::size_t> keyPositions;
    Value defaultValue;
    bool hasDefault = false;
    // Set from the const execute path, so it is mutable and atomic across threads.
    mutable std::atomic<bool> warned{false};
    // Starts at -1, meaning not looked up yet. It is filled on the first row that shares the
    // cached header.
    mutable std::atomic<int> returnColumn{-1};  // in the looked-up table's cached header, once known
};

class GetCDMValueRuleCreator : public TMAggregatingRuleCreator {
public:
    GetCDMValueRuleCreator() : TMAggregatingRuleCreator("GetCDMValue", true, true, false, false, false, true) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new GetCDMValue(params, inputs, tm, table, resultSize);
    }
};

// File-scope creator instance, built during static initialisation.
static GetCDMValueRuleCreator rc;
