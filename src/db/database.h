#pragma once
// The in-memory model of the mapping document: the source and CDM databases with their tables and
// fields, and the table-to-table and field-to-field map arrows between them.
//
// Two layers:
// - the read-only interfaces AbstractDatabase, AbstractTable, AbstractField and
//   AbstractItemToItemMap, which drivers, rows, keys and rules work on (other parts implement the
//   first three for objects of their own: lookup databases, synthetic fields, joined tables);
// - the document classes Database, Table, Field, ItemToItemMap and the root ETL. Each is also a
//   DataModelBuilder, the receiving end of the streaming reader (db/etl_reader.h), which fills
//   them while the document is read.
//
// Ownership: the ETL owns its two databases, its maps, its stem tables and the items that maps
// define inline; a Database owns its tables; a table owns its fields. Maps never own their items.
// The model has no locks: it is built on the main thread, and worker threads only read it.
#include "db/value.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

class DataModelParser;
class AbstractTable;
class Database;
class Table;
class Field;

// --- Builder interface -----------------------------------------------------------------------

// The receiving end of the streaming reader. Every JSON object or array asks the current builder
// for the builder of its contents; every scalar goes to the current builder with its key. The
// default answers swallow everything: both getters hand back the shared null builder, which hands
// back itself for anything nested, so a whole unknown subtree is skipped.
class DataModelBuilder {
public:
    virtual DataModelBuilder* getObjectForKey(std::string const& key);
    virtual DataModelBuilder* getArrayForKey(std::string const& key);
    // The object or array for which this builder was pushed has ended.
    virtual void popped();
    virtual void insertString(std::string const& key, std::string const& value);
    virtual void insertInt64(std::string const& key, std::int64_t value);
    virtual void insertUInt64(std::string const& key, std::uint64_t value);
    virtual void insertDouble(std::string const& key, double value);
    virtual void insertBool(std::string const& key, bool value);

    // The one shared builder that ignores everything.
    static DataModelBuilder* getNullBuilder();

    // The reader that pushed this builder; valid only while a document is being read.
    void setParser(DataModelParser* parser) { parser_ = parser; }
    DataModelParser* getParser() const { return parser_; }

protected:
    DataModelBuilder() = default;
    DataModelBuilder(DataModelBuilder const&) = default;
    DataModelBuilder& operator=(DataModelBuilder const&) = default;
    // Not virtual: builders are always destroyed through their own classes.
    ~DataModelBuilder() = default;

    DataModelParser* parser_ = nullptr;
};

// --- Read-only interfaces --------------------------------------------------------------------

class AbstractDatabase {
public:
    AbstractDatabase() = default;
    AbstractDatabase(AbstractDatabase const&) = delete;
    AbstractDatabase& operator=(AbstractDatabase const&) = delete;
    virtual ~AbstractDatabase() = 0;

    std::string const& getName() const { return name_; }
    std::string const& getDriver() const { return driver_; }
    std::string const& getConnectionString() const { return connectionString_; }
    bool isConfigured() const { return configured_; }
    int getVocabCacheSize() const { return vocabCacheSize_; }
    int getMaxConnections() const { return maxConnections_; }
    // Not owned here: the concrete database that fills the vector owns its tables.
    std::vector<AbstractTable*> const& getAbstractTables() const { return abstractTables_; }

    // True when no table is limited, else only for a limited name (exact, case-sensitive).
    bool shouldTableLoad(std::string const& name) const;

protected:
    std::string name_;
    std::string driver_;
    std::string connectionString_;
    bool configured_ = false;
    std::int32_t vocabCacheSize_ = 1000;
    std::int32_t maxConnections_ = 5;
    std::vector<AbstractTable*> abstractTables_;
    std::set<std::string> limitedTables_;
};

class AbstractField;

class AbstractTable {
public:
    AbstractTable() = default;
    explicit AbstractTable(std::string name) : name_(std::move(name)) {}
    AbstractTable(AbstractTable const&) = delete;
    AbstractTable& operator=(AbstractTable const&) = delete;
    // Deletes every field in the abstract field list.
    virtual ~AbstractTable() = 0;
    virtual std::string const& getName() const { return name_; }

    std::vector<AbstractField*> const& getAbstractFields() const { return abstractFields_; }
    // Appends a field the model did not read (a name the table's own logic declares); the table
    // owns it from then on.
    void adoptField(AbstractField* field) { abstractFields_.push_back(field); }
    // The number of source rows profiled for the document ("rowsCheckedCount").
    std::int64_t getRowsChecked() const { return rowCount_; }

    // Same object, or byte-equal names.
    bool operator==(AbstractTable const& other) const;
    // Bytewise (unsigned) by name; a proper prefix sorts first.
    bool operator<(AbstractTable const& other) const;

protected:
    std::string name_;
    // Owned: appending a field hands it over.
    std::vector<AbstractField*> abstractFields_;
    std::int64_t rowCount_ = 0;
};

class AbstractField {
public:
    // No name, no table, type unrecognised (9) until set, not virtual, not anonymous, no dedup,
    // scope -1.
    AbstractField() = default;
    AbstractField(std::string name, ValueType type, AbstractTable* table)
        : name_(std::move(name)), table_(table), type_(type) {}
    AbstractField(AbstractField const&) = delete;
    AbstractField& operator=(AbstractField const&) = delete;
    virtual ~AbstractField() = 0;

    // The document field behind this interface, or null for fields of other kinds.
    virtual Field* asField() { return nullptr; }
    virtual Field const* asField() const { return nullptr; }

    std::string const& getName() const { return name_; }
    AbstractTable* getAbstractTable() const { return table_; }
    ValueType getType() const { return type_; }
    // A virtual field belongs to its table in the model but is no stored column.
    bool isVirtual() const { return virtual_; }
    bool isAnonymous() const { return anonymous_; }
    bool mustUseDedupCache() const { return dedup_; }
    short getScope() const { return scope_; }

    void setScope(short scope) { scope_ = scope; }
    void enableDedup() { dedup_ = true; }

    // Same object; or names equal ignoring ASCII case and, when both have a table, equal tables.
    bool compareNameAndTable(AbstractField const& other) const;
    // compareNameAndTable, and equal types or either type null (7).
    bool operator==(AbstractField const& other) const;
    // By table object identity (address), then by name bytewise. Headers and key indices order
    // fields by this.
    bool operator<(AbstractField const& other) const;
    // "@table:field (type word)"; without a table ":field (type word)".
    std::string toString() const;

protected:
    std::string name_;
    AbstractTable* table_ = nullptr;  // not owned
    ValueType type_ = ValueType::Unknown;
    bool virtual_ = false;
    bool anonymous_ = false;
    bool dedup_ = false;
    std::int16_t scope_ = -1;
};

// One map arrow between two items (tables or fields). Not polymorphic; the items are not owned.
template <class Item>
class AbstractItemToItemMap {
public:
    AbstractItemToItemMap() = default;
    AbstractItemToItemMap(Item* sourceItem, Item* cdmItem, std::string logic)
        : sourceItem_(sourceItem), cdmItem_(cdmItem), logic_(std::move(logic)) {}

    Item* getSourceItem() const { return sourceItem_; }
    Item* getCdmItem() const { return cdmItem_; }
    std::string const& getLogic() const { return logic_; }

protected:
    Item* sourceItem_ = nullptr;
    Item* cdmItem_ = nullptr;
    std::string logic_;
};

template <class Item>
class ItemToItemMap;

// --- Document classes ------------------------------------------------------------------------

class Database : public DataModelBuilder, public AbstractDatabase {
public:
    Database() = default;
    ~Database() override;

    DataModelBuilder* getObjectForKey(std::string const& key) override;
    DataModelBuilder* getArrayForKey(std::string const& key) override;
    void popped() override;
    void insertString(std::string const& key, std::string const& value) override;
    void insertInt64(std::string const& key, std::int64_t value) override;

    // In document order; the same objects as the abstract tables.
    std::vector<Table*> const& getTables() const { return tables_; }

    // Stores both strings ("mariadb", exactly, is stored as "mysql") and marks the database
    // configured.
    void setConnectionDetails(std::string const& driver, std::string const& connectionString);
    void setVocabCacheSize(int size) { vocabCacheSize_ = size; }
    void setMaxConnections(int count) { maxConnections_ = count; }
    // Restricts loading to the limited names (shouldTableLoad).
    void limitTable(std::string name);

private:
    std::vector<Table*> tables_;
    bool inTables_ = false;
    bool inItems_ = false;
};

class Table : public DataModelBuilder, public AbstractTable {
public:
    Table() = default;
    ~Table() override;

    DataModelBuilder* getObjectForKey(std::string const& key) override;
    DataModelBuilder* getArrayForKey(std::string const& key) override;
    void popped() override;
    // "name"; "comment" holds "logic:" and "field:" directive lines.
    void insertString(std::string const& key, std::string const& value) override;
    void insertInt64(std::string const& key, std::int64_t value) override;

    // The database the document names as the table's own, or null.
    Database* getDb() const { return db_; }
    std::vector<Field*> const& getFields() const { return fields_; }
    // Every table map that refers to this table, in reading order.
    std::vector<ItemToItemMap<Table> const*> const& getMaps() const { return maps_; }
    std::string const& getLogic() const { return logic_; }

    // The first map between this table and `other` (the same object), or null.
    ItemToItemMap<Table> const* getMapTo(AbstractTable const* other) const;
    void addMap(ItemToItemMap<Table> const* map) { maps_.push_back(map); }

private:
    void readComment(std::string const& comment);

    Database* db_ = nullptr;  // not owned
    std::vector<ItemToItemMap<Table> const*> maps_;
    std::vector<Field*> fields_;  // owned through the abstract fields
    std::string logic_;
    bool inFields_ = false;
    bool inItems_ = false;
    bool inDb_ = false;
};

class Field : public DataModelBuilder, public AbstractField {
public:
    // A field read from the document: type unrecognised until the type word sets it.
    Field() = default;
    // An extra field that a "field:" line adds to a table: a virtual, nullable string column of
    // max length 1024.
    Field(Table* table, std::string const& name);
    ~Field() override;

    DataModelBuilder* getObjectForKey(std::string const& key) override;
    void popped() override;
    // "name"; "type" (a type word); "comment" holds "logic:" and "guarantee_length:" lines.
    void insertString(std::string const& key, std::string const& value) override;
    void insertInt64(std::string const& key, std::int64_t value) override;
    void insertBool(std::string const& key, bool value) override;

    Field* asField() override { return this; }
    Field const* asField() const override { return this; }

    Table* getTable() const { return documentTable_; }
    std::string const& getLogic() const { return logic_; }
    bool isNullable() const { return nullable_; }
    int getMaxLength() const { return maxLength_; }
    bool isStem() const { return stem_; }
    // The minimum CDM column length a "guarantee_length:" line asks for; 0 when none.
    int getGuaranteeLength() const { return guaranteeLength_; }
    // Every field map that refers to this field, in reading order.
    std::vector<ItemToItemMap<Field> const*> const& getMaps() const { return maps_; }
    void addMap(ItemToItemMap<Field> const* map) { maps_.push_back(map); }

private:
    void readComment(std::string const& comment);
    void setTable(Table* table);

    std::vector<ItemToItemMap<Field> const*> maps_;
    Table* documentTable_ = nullptr;  // the same object as the base's table
    std::string logic_;
    bool nullable_ = false;
    std::int32_t maxLength_ = 0;
    bool stem_ = false;
    std::int32_t guaranteeLength_ = 0;
    bool inTable_ = false;
};

// The ValueType of a field type word: the whole word compared ignoring ASCII case, no trimming;
// 9 (unrecognised) for any other word.
ValueType valueTypeOfTypeWord(std::string const& word);

template <class Item>
class ItemToItemMap : public AbstractItemToItemMap<Item>, public DataModelBuilder {
public:
    ItemToItemMap() = default;
    ItemToItemMap(ItemToItemMap const&) = delete;
    ItemToItemMap& operator=(ItemToItemMap const&) = delete;
    virtual ~ItemToItemMap() = default;

    DataModelBuilder* getObjectForKey(std::string const& key) override;
    void popped() override;
    void insertString(std::string const& key, std::string const& value) override;
    void insertInt64(std::string const& key, std::int64_t value) override;

private:
    bool inSource_ = false;
    bool inCdm_ = false;
};

extern template class ItemToItemMap<Table>;
extern template class ItemToItemMap<Field>;

class ETL final : public DataModelBuilder {
public:
    using TableMap = ItemToItemMap<Table>;
    using FieldMap = ItemToItemMap<Field>;
    using FieldMapList = std::vector<FieldMap*>;

    ETL() = default;
    ETL(ETL const&) = delete;
    ETL& operator=(ETL const&) = delete;
    // Not virtual: the ETL is a member of the configuration and never deleted through a base.
    ~ETL();

    DataModelBuilder* getObjectForKey(std::string const& key) override;
    DataModelBuilder* getArrayForKey(std::string const& key) override;
    void popped() override;

    Database& getSourceDb() { return sourceDb_; }
    Database const& getSourceDb() const { return sourceDb_; }
    Database& getCdmDb() { return cdmDb_; }
    Database const& getCdmDb() const { return cdmDb_; }
    std::vector<TableMap*> const& getTableToTableMaps() const { return tableToTableMaps_; }
    // Each table map read under "@keys" of the field-map section, paired with the field maps of
    // the element of "@items" at the same position. Ordered by the key object's address.
    std::map<TableMap*, FieldMapList*> const& getTableMapToFieldToFieldMaps() const {
        return tableMapToFieldToFieldMaps_;
    }
    std::vector<Table*> const& getStemTables() const { return stemTables_; }
    // The ETL takes ownership.
    void insertStemTable(Table* table) { stemTables_.push_back(table); }

    // Items that a map defines inline belong to no database; the ETL keeps them alive for as
    // long as the model lives. Called by the maps while the document is read.
    void adoptInlineItem(Table* table) { inlineTables_.push_back(table); }
    void adoptInlineItem(Field* field) { inlineFields_.push_back(field); }
    // Key maps of the field-map section not (yet) paired with a field-map list, oldest first.
    std::deque<TableMap*> const& getPendingKeyMaps() const { return pendingKeyMaps_; }

private:
    DataModelBuilder* pairNextKeyMap();

    Database sourceDb_;
    Database cdmDb_;
    std::vector<Table*> stemTables_;
    std::vector<TableMap*> tableToTableMaps_;
    std::map<TableMap*, FieldMapList*> tableMapToFieldToFieldMaps_;
    std::vector<Table*> inlineTables_;
    std::vector<Field*> inlineFields_;

    // Reader state. Key maps leave in document order: the oldest is at the front.
    std::deque<TableMap*> pendingKeyMaps_;
    FieldMapList* currentFieldMaps_ = nullptr;
    bool inTableMaps_ = false;
    bool inFieldMaps_ = false;
    bool inKeys_ = false;
    bool inItems_ = false;
    bool inListObject_ = false;
    bool inListItems_ = false;
};
