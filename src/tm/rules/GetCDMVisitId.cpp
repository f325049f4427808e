// GetCDMVisitId(@table[, :key_field, :id_field], :key, :start[, :end]): the id of the row of
// another CDM table (a visit, say) that holds the key and whose period encloses the given date or
// date range; among several, the shortest period, the lowest id on ties. It reads that table's
// cached rows and registers the key, id and date fields with that table.
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "db/key.h"
#include "db/row.h"
#include "db/row_iterator.h"
#include "tm/rules/cdm_lookup_support.h"
#include "tm/rules/lookup_result.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "tm/tm_table.h"
#include "tm/transform_lookups.h"

namespace {

// The message thrown by getTableFromInput when there are fewer than three or more than six
// parameters, or when any parameter is not a field reference.
char const* const kUsage =
    "GetCDMVisitId accepts between three and six parameters, the first parameter is the CDM Table that the ID should "
    "be collected from. The second and third parameters are optional, the second parameter is a field used as a key "
    "on the CDM table e.g. person_id. The third parameter is the field that must be returned by the rule. If the "
    "second and third parameters are not present they will take on the values <table name>_source_value and "
    "<table_name>_id. The fourth parameter is a value from the input that the field specified in the second "
    "parameter must match. The fifth parameter is a start parameter which must lie between the _start_date and "
    "_end_date on the table specified in the first parameter. If a sixth parameter is specified it is an end date "
    "which must lie between the start date specified in the fifth parameter and the _end_date on the table "
    "specified by the first parameter.";

// A date value's instant, or nothing for NULL or a value of another kind: an undated event or
// period takes no part in the search.
bool instant(Value const* value, std::int64_t& out) {
    if (value == nullptr || value->getType() != ValueType::Date) return false;
    out = value->as_date().getInt();
    return true;
}

}  // namespace

// The constructor resolves the looked-up table, its key, id, start and end fields, and the input
// mappers, then registers them on `lookup`. execute runs once per row: it reads the key and dates
// from the context cache and scans the cached rows that hold that key. The rule keeps no state
// between rows.
class GetCDMVisitId : public TMAggregatingRule {
public:
    GetCDMVisitId(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
                  TransformLookups const& tm, CdmTableContext const*, int resultSize)
        : lookedUp(getTableFromInput(params, tm)), lookup(lookedUp) {
        std::string const& T = cdm_lookup::tableName(lookedUp);
        // Only a single result is produced, so a result size of -1 or greater than one is refused.
        if (resultSize == -1 || resultSize > 1) throw BadInput("`GetCDMVisitId' does not support multi-sized results");
        std::size_t first;
        // Five or six parameters name the key and id fields explicitly: table, key field, id
        // field, key, start[, end], so the inputs start at index 3. Three or four parameters are
        // table, key, start[, end], so they start at index 1. For example, with four parameters
        // the key is params[1], the start is params[2] and the end is params[3].
        if (params.size() >= 5) {
            std::tie(keyName, idName) = cdm_lookup::keyAndIdNames("GetCDMVisitId", params[1], params[2], T);
            first = 3;
        } else {
            // For the table "visit_occurrence" the defaults are "visit_occurrence_source_value"
            // and "visit_occurrence_id".
            keyName = T + "_source_value";
            idName = T + "_id";
            first = 1;
        }
        keyMapper = TMRule::getValueMapper(inputs, params[first], "GetCDMVisitId", true);
        startMapper = dateMapper(inputs, params[first + 1]);
        // Four and six are the two counts that carry an end date, and in both cases it is the last
        // parameter. With three or five parameters endMapper stays default-built.
        bool const withEnd = params.size() == 4 || params.size() == 6;
        if (withEnd) endMapper = dateMapper(inputs, params.back());
        // Only visit_occurrence shortens its date-field prefix, giving "visit_start_date" and
        // "visit_end_date". Any other table uses its full name, so "drug_exposure" gives
        // "drug_exposure_start_date".
        std::string const prefix = T == "visit_occurrence" ? "visit" : T;
        startName = prefix + "_start_date";
        endName = prefix + "_end_date";

        // All four fields must exist on the looked-up table. If more than one is missing, the
        // error names the first one in the order key, id, start, end.
        AbstractField const* keyField = cdm_lookup::findField(lookedUp, keyName);
        idField = cdm_lookup::findField(lookedUp, idName);
        startField = cdm_lookup::findField(lookedUp, startName);
        endField = cdm_lookup::findField(lookedUp, endName);
        for (auto const& [field, name] : {std::pair{keyField, &keyName}, std::pair{idField, &idName},
                                          std::pair{startField, &startName}, std::pair{endField, &endName}})
            if (field == nullptr)
                throw BadInput("GetCDMVisitId: The field `" + *name + "' doesn't exist in the table `" + T + "'");
        // execute rejects any non-null key whose type differs from keyType. resultType becomes the
        // rule's aggregate type.
        keyType = keyField->getType();
        resultType = idField->getType();
        // Both period fields must be DATE, because execute compares their instants as integers.
        for (AbstractField const* field : {startField, endField})
            if (field->getType() != ValueType::Date)
                throw BadInput("GetCDMVisitId: The field `" + field->getName() + "' exists in the table `" + T +
                               "' but has type: `" + TMRule::valueTypeAsString(field->getType()) +
                               "' while `DATE' was expected");
        // The key index and the three value fields are registered on `lookup` so that the table's
        // cached rows can be found by key and carry these fields. `lookup` is then added to this
        // rule's dependencies as a CDM table dependency.
        keyIndex.addKeyField(keyField);
        lookup.addKeyIndex(keyIndex);
        lookup.addField(idField);
        lookup.addField(startField);
        lookup.addField(endField);
        dependency.addCdmTableDependency(&lookup);
    }

    // This runs in the member initializer, before the constructor body. So the count check and the
    // field-reference check precede every use of params[1] and later parameters.
    static TMTable const* getTableFromInput(boost::json::array const& params, TransformLookups const& tm) {
        if (params.size() < 3 || params.size() > 6) throw BadInput(kUsage);
        for (auto const& param : params)
            if (!structural::isFieldReference(param)) throw BadInput(kUsage);
        // The first parameter must name a table alone. A table with a field attached is refused.
        auto const table = boost::json::value_to<Morvane::TableField>(params[0]);
        if (!table.field.empty())
            throw BadInput("GetCDMVisitId: Don't put a field on the lookup table - it's nonsensical");
        return cdm_lookup::findTable(tm, "GetCDMVisitId", table.table);
    }

    // Rejections set the cache's reject flag and return without touching `out`. Only the final
    // step writes the result.
    void execute(std::span<MappedValue const*>, MappedValue& out, ContextCache& cache, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        if (cache.currentSlots == nullptr)
            throw RuntimeMapError("GetCDMVisitId: slot-model executor must set contextCache.currentSlots");
        // A missing key is not an error. It is looked up as Row::nullValue.
        Value const* key = read(cache, keyMapper);
        ValueType const kind = key == nullptr ? ValueType::Null : key->getType();
        if (kind != keyType && kind != ValueType::Null) {
            reject(cache, "GetCDMVisitId: input type is `" + TMRule::valueTypeAsString(kind) + "' expected `" +
                              TMRule::valueTypeAsString(keyType) + "'");
            return;
        }
        // Without an end date the query is the single instant queryStart. A row then matches when
        // its period encloses that instant.
        std::int64_t queryStart = 0, queryEnd = 0;
        // A start that is not a date leaves `dated` false. The scan is skipped and the result is
        // the null value with no match.
        bool dated = instant(read(cache, startMapper), queryStart);
        queryEnd = queryStart;
        // The end is read only when endMapper refers to a field. An end that is null or not a date
        // also disables the search.
        if (dated && endMapper.refersField()) {
            dated = instant(read(cache, endMapper), queryEnd);
            // An end before the start rejects the row rather than just finding nothing. Equal
            // start and end is allowed.
            if (dated && queryEnd < queryStart) {
                reject(cache, "GetCDMVisitId: Search criteria for record has end before start");
                return;
            }
        }

        // bestSpan is only read once best is set, so its initial 0 never decides anything.
        Row const* best = nullptr;
        std::int64_t bestSpan = 0;
        if (dated) {
            Key const lookupKey(keyIndex, {key != nullptr ? key : &Row::nullValue}, true);
            // Only cached rows whose key matches are visited. A key with no cached rows gives no
            // match.
            for (RowIterator rows = lookedUp->getFromCache(lookupKey); rows != RowIterator(); ++rows) {
                Row const* row = *rows;
                // A cached row that lacks any of the four fields rejects the row being mapped. The
                // message names the field to add to the table's stored value fields.
                AbstractField const* missing = missingField(row);
                if (missing != nullptr) {
                    reject(cache, "GetCDMVisitId: field `" + missing->getName() +
                                      "' is not stored in the cached rows "
                                      "of table `" +
                                      cdm_lookup::tableName(lookedUp) + "' \u2014 add `" + missing->getName() +
                                      "' to that table's StoreIndexMap value fields");
                    return;
                }
                std::int64_t start = 0, end = 0;
                // A cached row whose start or end is not a date is skipped.
                if (!instant(row->getValue(startField), start) || !instant(row->getValue(endField), end)) continue;
                // Both bounds are inclusive. A row spanning 10..50 matches the query 20..30 and
                // also 10..50. It does not match 5..30 (10 > 5) or 20..60 (50 < 60).
                if (start > queryStart || end < queryEnd) continue;
                // Rows are cached in the order the workers wrote them, which differs from run to
                // run: equal spans go to the lowest id so that every run picks the same visit.
                bool const shorter = best == nullptr || end - start < bestSpan;
                // A tie is broken only when both ids are non-null. The row wins when Value_compare
                // orders its id before the current best's. For example, two rows spanning 40 with
                // ids 7 and 3 keep id 3 whichever comes first.
                bool const tieWithLowerId =
                    best != nullptr && end - start == bestSpan && row->getValue(idField) != nullptr &&
                    best->getValue(idField) != nullptr &&
                    Value_compare()(*row->getValue(idField), *best->getValue(idField));
                if (shorter || tieWithLowerId) {
                    best = row;
                    bestSpan = end - start;
                }
            }
        }
        // With no match the output gets Row::nullValue and a false found flag. Otherwise it gets
        // the best row's id field value.
        lookup_result::give(out, &outputFields.back(), best != nullptr ? best->getValue(idField) : &Row::nullValue,
                            best != nullptr);
    }

    // This is the id field's type, taken in the constructor.
    ValueType aggregateType() const override { return resultType; }

private:
    // Start and end inputs must derive a DATE type. The check happens when the rule is built, so
    // execute only meets non-date values at runtime through NULL.
    ValueMapper dateMapper(std::vector<AbstractField const*> const& inputs, boost::json::value const& param) const {
        ValueMapper mapper = TMRule::getValueMapper(inputs, param, "GetCDMVisitId", true);
        if (mapper.getDerivedType() != static_cast<int>(ValueType::Date))
            throw BadInput("GetCDMVisitId: The input field for `" + mapper.getName() + "' has type: `" +
                           TMRule::valueTypeAsString(static_cast<ValueType>(mapper.getDerivedType())) +
                           "' but `DATE' was expected");
        return mapper;
    }

    // Only the value pointer is kept. It may be null when the mapper yields nothing, and every
    // caller handles that case.
    static Value const* read(ContextCache const& cache, ValueMapper const& mapper) {
        return TMRule::getMappedValueFromMapper(cache, mapper, false, "GetCDMVisitId", nullptr, false, false).value;
    }

    // The first of the looked-up fields the cached row was made without, or null.
    AbstractField const* missingField(Row const* row) const {
        // The key field is the first and only key field the constructor added to keyIndex.
        for (AbstractField const* field : {keyIndex.getKeyFieldsInOrder().front(), idField, startField, endField})
            if (cdm_lookup::cachedValue(row, field) == nullptr) return field;
        return nullptr;
    }

    // Callers return right after this, so the rejected row gets no output value.
    static void reject(ContextCache& cache, std::string message) {
        cache.rejected = true;
        cache.rejectReason = std::move(message);
    }

    // `lookup` is initialized from `lookedUp`, so lookedUp must stay declared before it.
    TMTable const* lookedUp;
    CdmTableDependency lookup;
    ValueType keyType = ValueType::Unknown;
    ValueType resultType = ValueType::Unknown;
    std::string keyName, idName, startName, endName;
    ValueMapper keyMapper, startMapper, endMapper;
    KeyIndex keyIndex;
    AbstractField const* idField = nullptr;
    AbstractField const* startField = nullptr;
    AbstractField const* endField = nullptr;
};

class GetCDMVisitIdRuleCreator : public TMAggregatingRuleCreator {
public:
    GetCDMVisitIdRuleCreator() : TMAggregatingRuleCreator("GetCDMVisitId", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new GetCDMVisitId(params, inputs, tm, table, resultSize);
    }
};

static GetCDMVisitIdRuleCreator rc;
