// CSVMap(file, key column, value column[, default]): the value column of the file's row whose key
// column equals the input text exactly; further rows of the key become additional results when
// several are asked for. The file is read once, by the run, into a frozen index.
#include <boost/json.hpp>
#include <stdexcept>
#include <string>

#include "db/key.h"
#include "db/row_iterator.h"
#include "tm/rules/lookup_result.h"
#include "tm/tm_lookup_tables.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "tm/transform_lookups.h"

namespace {

// This is the BadInput message for every parameter shape the constructor rejects.
char const* const kUsage =
    "CSVMap accepts three to four parameters. The first must point to the CSV file to use for the mapping, the "
    "second is the source column name (lookup key), the third is the destination column name (value to return). "
    "The optional fourth parameter is a default value to use if no mapping is found. If no default value is set and "
    "the record is unmappable the record will be skipped, unless conditional chaining is used.";

}  // namespace

class CSVMap : public TMMappingRule {
public:
    CSVMap(boost::json::array const& params, TransformLookups const& tm, CdmTableContext const*, int resultSize)
        : defaultValue(std::string()), resultSize(resultSize) {
        // Accepted shapes are three strings, or three strings plus a fourth that is a string or
        // JSON null. For example, ["a.csv","id","name",null] passes with a null default, while a
        // numeric fourth parameter fails.
        bool const shapeOk = (params.size() == 3 || params.size() == 4) && params[0].is_string() &&
                             params[1].is_string() && params[2].is_string() &&
                             (params.size() == 3 || params[3].is_string() || params[3].is_null());
        if (!shapeOk) throw BadInput(kUsage);
        std::string const file(params[0].as_string());
        // Errors from fetching the table become BadInput. out_of_range means the named file is
        // unknown, and a thrown std::string or C string passes its text through.
        try {
            table =
                tm.getCSVMapTableInstance(file, std::string(params[1].as_string()), std::string(params[2].as_string()));
        } catch (std::out_of_range const&) {
            throw BadInput("The file `" + file + "' doesn't exist in the csvmap directory");
        } catch (std::string const& text) {
            throw BadInput(text);
        } catch (char const* text) {
            throw BadInput(text);
        }
        if (params.size() == 4) {
            // A null fourth parameter still sets hasDefault, with a null Value. A miss then yields
            // null instead of rejecting the row.
            defaultValue = params[3].is_null() ? Value() : Value(std::string(params[3].as_string()));
            hasDefault = true;
        }
    }

    // Only STRING input fields are accepted, and the output is always STRING. The int argument is
    // ignored.
    ValueType mapType(AbstractField const* field, int) const override {
        if (!TMRule::hasFieldType(field, ValueType::String))
            throw BadInput(
                "CSVMap requires STRING input. CSV files store all values as strings; use AsString() before CSVMap to "
                "convert numeric or date fields.");
        return ValueType::String;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        // With no first entry, out is left exactly as it was and the row is not rejected.
        if (inputs.empty() || inputs[0] == nullptr) return;
        Value const* input = inputs[0]->value;
        // A null input never reaches the index. With a default, out borrows defaultValue's address
        // and hasResult stays false. Without a default, the row is rejected with a reason.
        if (input == nullptr) {
            TMRule::cleanMappedValue(out);
            if (hasDefault) {
                lookup_result::borrow(out, &defaultValue);
                out.hasResult = false;
            } else {
                cache.rejected = true;
                cache.rejectReason = "CSVMap cannot handle a null value as input";
            }
            return;
        }
        // The key wraps the single input value for the table's key index. A default-constructed
        // RowIterator is what getFromCache returns when nothing matches.
        Key const key(table->getKeyIndex(), {input}, true);
        RowIterator rows = table->getFromCache(key);
        if (rows == RowIterator()) {
            // On a miss, the default is lent only when the rule is not conditionally chained.
            // hasResult is false either way, so chaining can move on to its next option.
            if (!isConditionallyChained() && hasDefault) lookup_result::borrow(out, &defaultValue);
            out.hasResult = false;
            return;
        }
        // giveRows fills out and puts further matching rows into additional, bounded by
        // resultSize. Each value is the row's destination field, and the always-true predicate
        // keeps every match.
        lookup_result::giveRows(
            out, additional, &outputFields.front(), rows, resultSize,
            [this](Row* row) { return row->getValue(table->getDestinationField()); },
            [](Value const*) { return true; });
    }

private:
    // Outputs point at this member rather than copying it, so the rule must outlive any
    // MappedValue that borrowed it.
    Value defaultValue;
    bool hasDefault = false;
    TMCSVMapTable const* table = nullptr;
    int resultSize;
};

class CSVMapRuleCreator : public TMMappingRuleCreator {
public:
    CSVMapRuleCreator() : TMMappingRuleCreator("CSVMap", true, true) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new CSVMap(params, tm, table, resultSize);
    }
};

static CSVMapRuleCreator rc;
