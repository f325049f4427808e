/*
 * Provides the lookups that rules reading another CDM table's cached rows depend on. It finds the
 * table by name, turning any failure into BadInput. It checks that the key and id references
 * belong to that table and differ. It finds a field by exact name, and it reads a cached value,
 * mapping a missing-header exception to null.
 */
#include "tm/rules/cdm_lookup_support.h"

#include <boost/json.hpp>

#include "tm/cdm_table_context.h"
#include "tm/tm_table.h"
#include "tm/transform_lookups.h"

namespace cdm_lookup {

TMTable const* findTable(TransformLookups const& tm, std::string const& rule, std::string const& name) {
    try {
        return tm.getCdmTableInstance(name);
    } catch (...) {
        throw BadInput(rule + " couldn't find the table `" + name + "'");
    }
}

std::pair<std::string, std::string> keyAndIdNames(std::string const& rule, boost::json::value const& key,
                                                  boost::json::value const& id, std::string const& T) {
    auto const keyRef = boost::json::value_to<Morvane::TableField>(key);
    auto const idRef = boost::json::value_to<Morvane::TableField>(id);
    // A reference with an empty table part is taken to name T. For example, a key of visit.k is
    // refused when T is person, while a bare k passes.
    if (!keyRef.table.empty() && keyRef.table != T)
        throw BadInput(rule + ": Fields must be within a single CDM table. The key field's table `" + keyRef.table +
                       "' isn't `" + T + "'");
    if (!idRef.table.empty() && idRef.table != T)
        throw BadInput(rule + ": Fields must be within a single CDM table. The id field's table `" + idRef.table +
                       "' isn't `" + T + "'");
    // Only the field names are compared, so person.id and a bare id clash as well.
    if (keyRef.field == idRef.field)
        throw BadInput("The second and third parameter are identical, this is nonsensical");
    return {keyRef.field, idRef.field};
}

AbstractField const* findField(TMTable const* table, std::string const& name) {
    // A linear scan that returns the first field whose name equals name exactly, by std::string
    // comparison.
    for (AbstractField const* field : table->getAbstractTable()->getAbstractFields())
        if (field->getName() == name) return field;
    return nullptr;
}

std::string const& tableName(TMTable const* table) { return table->getTableName(); }

Value const* cachedValue(Row const* row, AbstractField const* field) {
    try {
        return row->getValue(field);
    } catch (std::string const&) {
        // "Missing header": the cached rows were made without this field.
        return nullptr;
    }
}

bool loadedFromIndex(TMTable const* table) {
    // When the table is not a CdmTableContext, dynamic_cast yields null and the answer is false.
    auto const* context = dynamic_cast<CdmTableContext const*>(table);
    return context != nullptr && context->indexDataWasLoaded();
}

}  // namespace cdm_lookup
