#pragma once
// A reference to a table, a field, or a field of a table, as rules, joins and index maps name
// them ("@table:field", "@table", ":field"). It resolves itself against lists of tables, fields or
// join dependencies by name, ignoring case. JSON form: {"@type": "TableField", "table", "field"}.
#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <concepts>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "db/name_compare.h"

class AbstractField;
class AbstractTable;

namespace Morvane {

// What a reference needs of a join dependency: its name (the join name, or the table name of a
// table dependency). The transform side's JoinDependency satisfies it.
template <typename T>
concept NamedDependency = requires(T const& dependency) {
    { dependency.getName() } -> std::convertible_to<std::string>;
};

class TableField {
public:
    TableField() = default;
    // The field's table name (empty without a table) and the field's name.
    explicit TableField(AbstractField const* field);
    TableField(std::string table, std::string field) : table(std::move(table)), field(std::move(field)) {}

    bool operator<(TableField const& other) const {
        return table != other.table ? table < other.table : field < other.field;
    }
    bool operator==(TableField const& other) const { return table == other.table && field == other.field; }

    // "@table:field"; "@table" without a field, ":field" without a table.
    std::string toString() const;

    // The first table whose name equals the table name ignoring case, or null.
    AbstractTable const* getTable(std::vector<AbstractTable const*> const& tables) const;

    // The first dependency whose name equals the table name ignoring case, or null.
    template <NamedDependency Dependency>
    Dependency const* getJoinDependency(std::vector<Dependency const*> const& dependencies) const {
        for (Dependency const* dependency : dependencies)
            if (dependency != nullptr && equalsIgnoreCase(std::string(dependency->getName()), table))
                return dependency;
        return nullptr;
    }

    // The position of the field the reference names, or -1 when none or when the reference is
    // ambiguous. Among candidates of one non-null type the last wins; with `scoped`, candidates
    // from different scopes replace the choice (unless null-typed) instead of making it ambiguous.
    // `nullFallback` (set when rule parameters are resolved) changes no result: the first
    // candidate, null-typed or not, is always a choice.
    int getFieldId(std::vector<AbstractField const*> const& fields, bool scoped = false,
                   bool nullFallback = false) const;
    int getFieldId(std::vector<AbstractField*> const& fields, bool scoped = false, bool nullFallback = false) const;
    AbstractField const* getField(std::vector<AbstractField const*> const& fields, bool scoped = false,
                                  bool nullFallback = false) const;
    AbstractField* getField(std::vector<AbstractField*> const& fields, bool scoped = false,
                            bool nullFallback = false) const;

    std::string table;
    std::string field;

private:
    template <typename Pointer>
    int findFieldId(std::vector<Pointer> const& fields, bool scoped) const;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& json, TableField const& reference);
// Reads {"@type": "TableField", "table", "field"}; another "@type" raises std::out_of_range,
// missing or mistyped members raise the JSON library's error.
TableField tag_invoke(boost::json::value_to_tag<TableField>, boost::json::value const& json);

}  // namespace Morvane
