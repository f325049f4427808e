/*
 * Turns each First or Last rule of the parsed logic into a FilterDefinition. handleRule checks the
 * rule's shape, then addFields resolves its two field arrays against the source table into the
 * definition's group index and order index. Accepted definitions pile up in filterDefinitions in
 * the order the rules arrive, and any other rule name returns without effect.
 */
#include "tm/tm_filter_rule_handler.h"

#include <boost/json.hpp>
#include <memory>

#include "db/database.h"
#include "parser/syntax_error.h"
#include "tm/dependencies/dependency.h"
#include "tm/tm_source_table.h"
#include "util/table_field.h"

namespace {
// Adds the fields an array names to the index; the text of the first bad element, or empty.
std::string addFields(boost::json::array const& references, KeyIndex& index, TMSourceTable const& source) {
    std::string const& tableName = source.getTableName();
    std::vector<AbstractField const*> fields;
    // With no table there are no fields to match, so every reference fails as not existing.
    if (source.getTable() != nullptr)
        for (AbstractField* f : source.getTable()->getAbstractFields()) fields.push_back(f);
    for (auto const& element : references) {
        auto reference = boost::json::value_to<Morvane::TableField>(element);
        // A table name is optional, but a given one must be the source table's own.
        if (!reference.table.empty() && reference.table != tableName) {
            return "The field `" + reference.field + "' is marked as being located in the table `" + reference.table +
                   "', but the rule is on the table `" + tableName +
                   "' this does not make sense. - You do not have to name the table, but if you do it must have the "
                   "same name as the name of source table";
        }
        AbstractField const* field = reference.getField(fields, false, false);
        // The first failing element ends the scan; fields added before it stay in the index, but
        // the caller then throws and drops the whole definition.
        if (field == nullptr) return "The field `" + reference.field + "' does not exist in the table `" + tableName + "'";
        index.addKeyField(field);
    }
    return std::string();
}
}  // namespace

void TMFilterRuleHandler::handleRule(std::vector<std::string> const& ruleNames,
                                     std::vector<boost::json::array> const& params, FieldInputMapper const&,
                                     FieldOutputMapper const&, std::vector<int> const& resultSizes) {
    if (ruleNames.size() != 1) throw SyntaxError("Filters (First/Last) do not support conditional chaining");
    if (resultSizes.empty() || resultSizes[0] != 1)
        throw SyntaxError("Filters (First/Last) do not support multi-sized results");
    std::string const& name = ruleNames[0];
    bool const last = name == "Last";
    // Other rule names are left to other handlers and produce nothing here.
    if (!last && name != "First") return;

    boost::json::array const& parameters = params.at(0);
    if (parameters.size() != 2 || !parameters[0].is_array() || !parameters[1].is_array()) {
        throw SyntaxError(name +
                          " expects two inputs, the first is an array of fields in the table that must be grouped, "
                          "and the second is an array of fields in the table for which the collective value for each "
                          "group must be the " +
                          (last ? "maximal" : "minimal") + " value");
    }
    auto definition = std::make_unique<FilterDefinition>(sourceTable);
    // Both arrays are resolved even when the first one fails; if both fail, the order array's
    // message is the one thrown.
    std::string error = addFields(parameters[0].as_array(), definition->getGroupIndex(), *sourceTable);
    std::string const orderError = addFields(parameters[1].as_array(), definition->getOrderIndex(), *sourceTable);
    if (!orderError.empty()) error = orderError;
    definition->setFilterType(last ? LAST_FILTER : FIRST_FILTER);
    // Throwing here lets the unique_ptr delete the half-filled definition.
    if (!error.empty()) throw SyntaxError(error);
    // From here the vector holds the raw pointer and the caller takes ownership of it.
    filterDefinitions.push_back(definition.release());
}
