/*
 * TableField names a table and a field by text and finds them in lists by equalsIgnoreCase. Its
 * JSON form carries the two texts and a type tag that is checked on reading.
 */
#include "util/table_field.h"

#include <boost/json.hpp>
#include <stdexcept>

#include "db/database.h"

namespace Morvane {

TableField::TableField(AbstractField const* reference)
    : table(reference->getAbstractTable() ? reference->getAbstractTable()->getName() : std::string()),
      field(reference->getName()) {}

std::string TableField::toString() const {
    std::string text;
    // With table "t" and field "", this gives "@t"; with both empty, it gives an empty text.
    if (!table.empty()) text += "@" + table;
    if (!field.empty()) text += ":" + field;
    return text;
}

AbstractTable const* TableField::getTable(std::vector<AbstractTable const*> const& tables) const {
    for (AbstractTable const* candidate : tables)
        if (candidate != nullptr && equalsIgnoreCase(candidate->getName(), table)) return candidate;
    return nullptr;
}

template <typename Pointer>
int TableField::findFieldId(std::vector<Pointer> const& fields, bool scoped) const {
    int choice = -1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        AbstractField const* candidate = fields[i];
        if (candidate == nullptr || !equalsIgnoreCase(candidate->getName(), field)) continue;
        AbstractTable const* candidateTable = candidate->getAbstractTable();
        // A candidate with no table passes this check, and an empty table name accepts any
        // candidate.
        if (!table.empty() && candidateTable != nullptr && !equalsIgnoreCase(candidateTable->getName(), table))
            continue;
        if (choice < 0) {
            choice = static_cast<int>(i);
            continue;
        }
        // For two fields of the same name: if both are Int, the later one replaces the choice. For
        // Null then Int, scoped and in different scopes, the Int is picked. The same pair
        // unscoped, or two Null fields in one scope, returns -1 at once.
        AbstractField const* chosen = fields[choice];
        ValueType type = candidate->getType();
        if (type == chosen->getType() && type != ValueType::Null) {
            choice = static_cast<int>(i);
        } else if (scoped && candidate->getScope() != chosen->getScope()) {
            if (type != ValueType::Null) choice = static_cast<int>(i);
        } else {
            return -1;
        }
    }
    return choice;
}

// The unnamed third parameter is ignored, so nullFallback changes nothing.
int TableField::getFieldId(std::vector<AbstractField const*> const& fields, bool scoped, bool) const {
    return findFieldId(fields, scoped);
}

int TableField::getFieldId(std::vector<AbstractField*> const& fields, bool scoped, bool) const {
    return findFieldId(fields, scoped);
}

AbstractField const* TableField::getField(std::vector<AbstractField const*> const& fields, bool scoped,
                                          bool nullFallback) const {
    int id = getFieldId(fields, scoped, nullFallback);
    // A non-negative id is always an index that findFieldId took from this same list.
    return id < 0 ? nullptr : fields[id];
}

AbstractField* TableField::getField(std::vector<AbstractField*> const& fields, bool scoped, bool nullFallback) const {
    int id = getFieldId(fields, scoped, nullFallback);
    return id < 0 ? nullptr : fields[id];
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& json, TableField const& reference) {
    boost::json::object object;
    object["@type"] = "TableField";
    object["table"] = reference.table;
    object["field"] = reference.field;
    json = std::move(object);
}

TableField tag_invoke(boost::json::value_to_tag<TableField>, boost::json::value const& json) {
    boost::json::object const& object = json.as_object();
    boost::json::string const& type = object.at("@type").as_string();
    // Missing table or field members are not given defaults: at() throws.
    if (type != "TableField")
        throw std::out_of_range("Object is `" + std::string(type) + "' expected `TableField'");
    return TableField(std::string(object.at("table").as_string()), std::string(object.at("field").as_string()));
}

}  // namespace Morvane
