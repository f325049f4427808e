#include "tm/rules/cdm_lookup_support.h"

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

AbstractField const* findField(TMTable const* table, std::string const& name) {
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
    auto const* context = dynamic_cast<CdmTableContext const*>(table);
    return context != nullptr && context->indexDataWasLoaded();
}

}  // namespace cdm_lookup
