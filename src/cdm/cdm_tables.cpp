/*
 * Turns the compile-time row arrays into definition lists that hold strings, and keeps one
 * instance per CDM version in a registry whose positions follow the CDM_VERSION values. Version
 * lookups go through that registry; table lookups scan the lists of whichever set they are called
 * on. CDMTablesPart filters another set's lists into copies of its own when it is constructed. The
 * registry and the empty lists of the unknown version are namespace-scope objects.
 */
#include "cdm/cdm_tables.h"

#include <memory>
#include <utility>

#include "cdm/cdm_table_data.h"

std::vector<CDM_Table> buildTables(std::span<const CDM_TableData> rows) {
    std::vector<CDM_Table> tables;
    // One allocation per list. The reference from emplace_back is only used before the next
    // emplace_back, which could move it.
    tables.reserve(rows.size());
    for (const CDM_TableData& row : rows) {
        // Fields start empty and are appended in the row's span order, so the row order becomes
        // the column order.
        CDM_Table& table = tables.emplace_back(CDM_Table{row.name, row.hasPrimaryKey, row.isVocabulary, {}});
        table.fields.reserve(row.fields.size());
        for (const CDM_FieldData& field : row.fields)
            table.fields.push_back(CDM_Field{field.name, field.quoted, field.type, field.nullable});
    }
    return tables;
}

std::vector<CDM_Index> buildIndices(std::span<const CDM_IndexData> rows) {
    std::vector<CDM_Index> indices;
    indices.reserve(rows.size());
    for (const CDM_IndexData& row : rows)
        indices.push_back(CDM_Index{row.name, row.table, row.column, row.clustered});
    return indices;
}

std::vector<CDM_Constraint> buildConstraints(std::span<const CDM_ConstraintData> rows) {
    std::vector<CDM_Constraint> constraints;
    constraints.reserve(rows.size());
    for (const CDM_ConstraintData& row : rows)
        constraints.push_back(CDM_Constraint{row.table, row.column, row.refTable, row.refColumn});
    return constraints;
}

namespace {

// Namespace-scope empty vectors, so the UnknownTables getters can return references that outlive
// any call.
const std::vector<CDM_Table> unknownTables;
const std::vector<CDM_Constraint> unknownConstraints;
const std::vector<CDM_Index> unknownIndices;

// Indexed by CDM_VERSION; each entry is the only owner of its instance.
const std::vector<std::shared_ptr<CDMTables>> registry = {
    std::make_shared<CDM54Tables>(),
    std::make_shared<CDM53Tables>(),
    std::make_shared<CDM60Tables>(),
    std::make_shared<UnknownTables>(),
};

}  // namespace

const std::vector<CDM_Table>& UnknownTables::getTables() const { return unknownTables; }
const std::vector<CDM_Constraint>& UnknownTables::getConstraints() const { return unknownConstraints; }
const std::vector<CDM_Index>& UnknownTables::getIndices() const { return unknownIndices; }

// Linear scan over whatever getTables returns, giving the first exact match. On a CDMTablesPart
// only the kept tables are found, and on UnknownTables every name throws. The name is taken by
// value so it can be moved into the exception.
const CDM_Table& CDMTables::getTable(std::string name) const {
    for (const CDM_Table& table : getTables())
        if (table.name == name) return table;
    throw NoSuchTable(std::move(name));
}

const CDMTables& CDMTables::getInstance(CDM_VERSION version) {
    // Widened first, so a negative value fails the unsigned bound like one past the end.
    auto index = static_cast<std::uint64_t>(static_cast<std::int64_t>(version));
    // A CDM_VERSION of -1 widens to int64 -1 and then becomes 2^64-1 as uint64. That is at least
    // 4, so it throws NoSuchVersion just as the value 4 would.
    if (index >= registry.size()) throw NoSuchVersion(version);
    return *registry[index];
}

CDMTablesPart::CDMTablesPart(const CDMTables& all, const std::function<bool(const CDM_Table&)>& keepTable,
                             const std::function<bool(const CDM_Constraint&)>& keepConstraint,
                             const std::function<bool(const CDM_Index&)>& keepIndex) {
    // Each test is called once per item, in the source order. The kept items are copied, so later
    // calls on `all` do not change this part.
    for (const CDM_Table& table : all.getTables())
        if (keepTable(table)) tables.push_back(table);
    for (const CDM_Constraint& key : all.getConstraints())
        if (keepConstraint(key)) constraints.push_back(key);
    for (const CDM_Index& index : all.getIndices())
        if (keepIndex(index)) indices.push_back(index);
}
