// UsagiMap(file[, domain][, default]): the target_concept_id of the Usagi file's first row for the
// input source code, optionally only among targets of one vocabulary domain; further accepted rows
// become additional results when several are asked for.
#include <boost/json.hpp>
#include <stdexcept>
#include <string>

#include "db/key.h"
#include "db/row_iterator.h"
#include "tm/rules/lookup_result.h"
#include "tm/rules/vocab_rule_base.h"
#include "tm/tm_lookup_tables.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "tm/transform_lookups.h"

namespace {

// Thrown as is whenever readDomainAndDefault rejects the parameter list.
char const* const kUsage =
    "UsagiMap accepts one to three parameters. The first must point to the usagi file to use for the mapping, while "
    "the second is optional and can point either to a domain that the concept id must be within or a default "
    "integer value to use if no mapping is found. The third value is the default integer value to use, while the "
    "second remains the domain. If no default value is set and the record is unmappable the record will be skipped, "
    "unless conditional chaining is used";

}  // namespace

class UsagiMap : public TMMappingRule {
public:
    UsagiMap(boost::json::array const& params, TransformLookups const& tm, CdmTableContext const*, int resultSize)
        : tm(tm), resultSize(resultSize) {
        // The domain and default are parsed before the file is looked up, so a malformed parameter
        // list reports the usage text and never the file error.
        if (!readDomainAndDefault(params, domain, hasDomain, defaultValue, hasDefault)) throw BadInput(kUsage);
        std::string const file(params[0].as_string());
        // A missing file shows up as std::out_of_range and is reported by name; a thrown
        // std::string is passed on as the BadInput text.
        try {
            table = tm.getUsagiTableInstance(file);
        } catch (std::out_of_range const&) {
            throw BadInput("The file `" + file + "' doesn't exist");
        } catch (std::string const& text) {
            throw BadInput(text);
        }
    }

    // The source code must be a STRING; the result is always an INTEGER concept id.
    ValueType mapType(AbstractField const* field, int) const override {
        if (!TMRule::hasFieldType(field, ValueType::String))
            throw BadInput("UsagiMap must have input which is a string");
        return ValueType::Integer;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        // With no input slot the output is left exactly as it was.
        if (inputs.empty() || inputs[0] == nullptr) return;
        Value const* input = inputs[0]->value;
        // A NULL input rejects the whole row with a reason, instead of falling through to the
        // default.
        if (input == nullptr) {
            TMRule::cleanMappedValue(out);
            cache.rejected = true;
            cache.rejectReason = "UsagiMap cannot handle a null value as input";
            return;
        }
        // anyRow records whether any row exists before the domain filter. That is how the code
        // below tells "rows, but none in the domain" apart from "no rows at all".
        Key const key(table->getKeyIndex(), {input}, true);
        RowIterator rows = table->getFromCache(key);
        bool const anyRow = rows != RowIterator();
        AbstractField const* field = &outputFields.front();
        // Gives up to resultSize target concept ids from the rows that pass the domain filter, to
        // the output and then to the additional results; count is how many were given.
        int const count = lookup_result::giveRows(
            out, additional, field, rows, resultSize,
            [this](Row* row) { return row->getValue(table->getConceptIdField()); },
            [this](Value const* candidate) { return passes(candidate); });
        if (count > 0) return;

        // Fallbacks are checked in order. Without chaining, a default is used if set. With
        // chaining, hasResult is cleared so the chain carries on. Otherwise, domain misses reject
        // the row, and a code with no rows gets an empty Value marked as no result.
        if (!isConditionallyChained() && hasDefault) {
            lookup_result::give(out, field, &defaultValue);
        } else if (isConditionallyChained()) {
            out.hasResult = false;
        } else if (hasDomain && anyRow) {
            TMRule::cleanMappedValue(out);
            cache.rejected = true;
            cache.rejectReason = "UsagiMap: no row for source code matched the domain id `" + domain + "'";
        } else {
            TMRule::cleanMappedValue(out);
            out.value = new Value();
            out.owned = true;
            out.field = field;
            out.hasResult = false;
        }
    }

private:
    // Without a domain every row passes. An integer id passes only if its standard concept's
    // domain equals domain; an id with no concept data fails.
    bool passes(Value const* candidate) const {
        if (!hasDomain) return true;
        // An empty target cell has nothing to look up and is taken as it is.
        if (candidate == nullptr || candidate->getType() != ValueType::Integer) return true;
        try {
            return tm.getStandardConceptFromId(candidate->as_int()).getDomainId() == domain;
        } catch (NoConceptData const&) {
            return false;
        }
    }

    // Held by reference, so the lookups must outlive the rule.
    TransformLookups const& tm;
    Value defaultValue;
    bool hasDefault = false;
    std::string domain;
    bool hasDomain = false;
    // Set once in the constructor and used for key indexing, the row cache and the concept id
    // column.
    TMUsagiTable const* table = nullptr;
    int resultSize;
};

class UsagiMapRuleCreator : public TMMappingRuleCreator {
public:
    UsagiMapRuleCreator() : TMMappingRuleCreator("UsagiMap", true, true) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new UsagiMap(params, tm, table, resultSize);
    }
};

static UsagiMapRuleCreator rc;
