#pragma once
// What one feed of rows into a CDM table needs before it can run: the source tables it reads
// (with their fields, key indices and First/Last filters), the CDM tables whose cached rows it
// looks up, optionally the join rule that combines its source tables, and whether it is made of
// static records only.
//
// Records are built and merged on the main thread while table logic and rules are parsed, then
// only read. Every living Dependency and every living JoinRule is registered process-wide; a join
// rule is deleted as soon as no living dependency reaches it any more.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/key.h"

class AbstractField;
class JoinRule;
class TMCdmTable;
class TMSourceTable;
class TMTable;

// One table of a dependency: the fields and key indices needed from it.
class TableDependency {
public:
    // Knows every field of the table by name (the first of two fields with one name wins).
    explicit TableDependency(TMTable const* table);
    TableDependency(TableDependency const&) = delete;
    TableDependency& operator=(TableDependency const&) = delete;
    virtual ~TableDependency();

    TMTable const* getTable() const { return table_; }
    std::set<std::string> const& getFieldNames() const { return fieldNames_; }
    std::set<AbstractField const*> const& getFields() const { return fields_; }
    std::set<KeyIndex> const& getKeyIndices() const { return keyIndices_; }

    void addField(AbstractField const* field);
    void addFields(std::set<AbstractField const*> const& fields);
    // Records the name, and the table's field of that name when there is one.
    void addFieldName(std::string const& name);
    void addFieldNames(std::set<std::string> const& names);
    void addKeyIndex(KeyIndex const& keyIndex);
    void addKeyIndices(std::set<KeyIndex> const& keyIndices);
    // The table's fields whose names were recorded, in ascending name order.
    std::vector<AbstractField const*> getFieldsSorted() const;

private:
    TMTable const* table_;
    std::set<std::string> fieldNames_;
    std::set<AbstractField const*> fields_;
    std::set<KeyIndex> keyIndices_;
    std::map<std::string, AbstractField const*> fieldMap_;
};

// Orders table records by their tables' names (byte-wise); a null record comes first. Records of
// tables with equal names are equivalent.
struct td_less {
    bool operator()(TableDependency const* a, TableDependency const* b) const;
};

class FilterDefinition;

// A source table of a dependency, with its First/Last filters (not owned) and the flag that
// makes the feed wait until the table is loaded.
class SourceTableDependency : public TableDependency {
public:
    explicit SourceTableDependency(TMSourceTable const* table);
    ~SourceTableDependency() override;

    TMSourceTable const* getTable() const;
    // Appends the filter and records its group and order fields.
    void addFilter(FilterDefinition const* filter);
    void addFilters(std::vector<FilterDefinition const*> const& filters);
    std::vector<FilterDefinition const*> const& getFilters() const { return filters_; }

    void mustWaitUntilLoaded() const { wait_ = true; }
    void clearWait() const { wait_ = false; }
    bool waitForLoad() const { return wait_; }

private:
    mutable bool wait_ = false;
    std::vector<FilterDefinition const*> filters_;
};

// A CDM table whose cached rows a dependency looks up. Built from the CDM table's table part;
// getTable() gives the CDM table back wherever that class is known.
class CdmTableDependency : public TableDependency {
public:
    explicit CdmTableDependency(TMTable const* table);
    ~CdmTableDependency() override;

    template <class CdmTable = TMCdmTable>
    CdmTable const* getTable() const {
        return static_cast<CdmTable const*>(TableDependency::getTable());
    }
};

// The kind of a First/Last filter: 0 until set.
enum FilterType : std::int32_t {
    NO_FILTER = 0,
    LAST_FILTER = 2,
    FIRST_FILTER = 3,
};

// One First/Last filter of a source table: the fields that form a group and the fields that
// order the rows of a group.
class FilterDefinition {
public:
    // The table is not kept.
    explicit FilterDefinition(TMSourceTable const* table);

    KeyIndex& getGroupIndex() { return groupIndex_; }
    KeyIndex const& getGroupIndex() const { return groupIndex_; }
    KeyIndex& getOrderIndex() { return orderIndex_; }
    KeyIndex const& getOrderIndex() const { return orderIndex_; }
    void setFilterType(FilterType type) { filterType_ = type; }
    FilterType getFilterType() const { return filterType_; }

    // Records the group fields, then the order fields, on the source record.
    void updateSourceTableDependency(SourceTableDependency* dependency) const;

private:
    KeyIndex groupIndex_;
    KeyIndex orderIndex_;
    FilterType filterType_ = NO_FILTER;
};

class Dependency {
public:
    using SourceSet = std::set<SourceTableDependency const*, td_less>;
    using CdmSet = std::set<CdmTableDependency const*, td_less>;

    // Every living dependency, and every living join rule (which the registry owns).
    static std::set<Dependency const*> allDependencies;
    static std::set<JoinRule const*> allJoinRules;

    // Empty, and registered.
    Dependency();
    Dependency(Dependency const&) = delete;
    Dependency& operator=(Dependency const&) = delete;
    // Deletes the records, leaves the registry, and deletes every join rule that no living
    // dependency reaches any more.
    ~Dependency();

    // Merges a copy of the record into this dependency's record of the same table name (made
    // when missing): fields, key indices, then filters. The given record stays the caller's.
    void addSourceTableDependency(SourceTableDependency const* dependency);
    // The same for a CDM record: fields and key indices.
    void addCdmTableDependency(CdmTableDependency const* dependency);
    void addCdmTableDependencies(CdmSet const& dependencies);
    // Merges the other's source and CDM records; its join rule and static flag are not taken.
    void addDependency(Dependency const* other);

    SourceSet const& getSourceTableDependencies() const { return sourceTables_; }
    CdmSet const& getCdmTableDependencies() const { return cdmTables_; }
    // The source record of the table of exactly that name, or null.
    SourceTableDependency const* getSourceTableDependency(std::string const& name) const;

    void setJoinRule(JoinRule const* rule) { joinRule_ = rule; }
    JoinRule const* getJoinRule() const { return joinRule_; }
    void markStaticRecords() { staticRecords_ = true; }
    bool hasStaticRecords() const { return staticRecords_; }

    // Deletes every registered join rule that no registered dependency reaches.
    static void clearJoinRules();

private:
    SourceSet sourceTables_;
    CdmSet cdmTables_;
    JoinRule const* joinRule_ = nullptr;
    bool staticRecords_ = false;
};
