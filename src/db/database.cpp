/*
 * Turns a streamed model document into databases, tables, fields and the maps between them. The
 * parser gives each nested object or array key to the current builder's getObjectForKey or
 * getArrayForKey, which answers in one of three ways: with itself after setting a flag, with a new
 * child it creates and keeps, or with the shared null builder that swallows the whole subtree.
 * Scalars go to insertString, insertInt64 or insertBool, and popped is called as a nested level
 * closes. Each class keeps boolean flags for its open levels, honours a scalar only at the levels
 * they allow, and clears the innermost flag on popped. Objects with "@id" are registered in the
 * parser's cache, "@ref" values are looked up there, and table and field comments are read line by
 * line for directives.
 */
#include "db/database.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "app/etllog.h"
#include "db/etl_reader.h"
#include "db/name_compare.h"

namespace {

// Bytewise comparison as unsigned characters; a proper prefix sorts first.
bool bytewiseLess(std::string const& a, std::string const& b) {
    std::size_t n = std::min(a.size(), b.size());
    // With n zero memcmp is skipped and c stays 0; bytes compare as unsigned, so a byte of 0xff
    // sorts after 'a'.
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0;
    // Equal leading bytes: the shorter string sorts first, so "ab" comes before "abc". Equal
    // strings give false, which keeps the order strict.
    return a.size() < b.size();
}

// Calls `line` for every line of `text`, split at line feeds; the text after the last line feed is
// the last line, possibly empty. A carriage return stays part of its line.
template <typename F>
void forEachLine(std::string const& text, F&& line) {
    std::string_view rest(text);
    for (;;) {
        std::size_t lf = rest.find('\n');
        // Splitting "a\nb\n" calls line three times: "a", "b", then "". An empty text gives one
        // call with an empty line.
        if (lf == std::string_view::npos) {
            line(rest);
            return;
        }
        line(rest.substr(0, lf));
        // The views point into text, so a line is valid only while text lives.
        rest.remove_prefix(lf + 1);
    }
}

bool startsWith(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && line.compare(0, prefix.size(), prefix) == 0;
}

// Directives match only at the very start of a line, case-sensitively; a leading space hides them.
constexpr std::string_view kLogicDirective = "logic:";
constexpr std::string_view kGuaranteeLengthDirective = "guarantee_length:";
constexpr std::string_view kFieldDirective = "field:";

// The decimal number after "guarantee_length:", read the way std::stoi reads it (leading white
// space, optional sign, digits, anything after the digits ignored).
int parseGuaranteeLength(std::string_view rest) {
    std::string text(rest);
    try {
        // Input " 12abc" gives 12, and "abc" throws invalid_argument. A value past int's range
        // throws out_of_range. Both are rethrown with the offending text.
        return std::stoi(text);
    } catch (std::invalid_argument const&) {
        throw std::invalid_argument("\"guarantee_length:\" must be followed by a whole number, found \"" + text +
                                    "\"");
    } catch (std::out_of_range const&) {
        throw std::out_of_range("\"guarantee_length:\" number is out of range, found \"" + text + "\"");
    }
}

std::string_view trimWhiteSpace(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    std::size_t first = s.find_first_not_of(blanks);
    // An all-blank or empty input gives an empty view. "  id \r" becomes "id", which strips the
    // carriage return that forEachLine leaves on a line.
    if (first == std::string_view::npos) return {};
    std::size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// Registers a document object under its "@id" for later references; a second registration under
// the same number replaces the first.
void registerObject(DataModelBuilder* builder, std::int64_t id) {
    // Without a parser nothing is registered.
    if (DataModelParser* parser = builder->getParser()) parser->getCache()[id] = builder;
}

template <class T>
T* lookupObject(DataModelBuilder const* builder, std::int64_t id) {
    // Without a parser every lookup gives null, so the reference stays unresolved.
    DataModelParser* parser = builder->getParser();
    return parser == nullptr ? nullptr : parser->lookup<T>(id);
}

}  // namespace

// --- DataModelBuilder ------------------------------------------------------------------------

DataModelBuilder* DataModelBuilder::getObjectForKey(std::string const&) { return getNullBuilder(); }
// The base handlers ignore every scalar and send every nested object or array to the null builder,
// so a subclass overrides only the keys it reads.
DataModelBuilder* DataModelBuilder::getArrayForKey(std::string const&) { return getNullBuilder(); }
void DataModelBuilder::popped() {}
void DataModelBuilder::insertString(std::string const&, std::string const&) {}
void DataModelBuilder::insertInt64(std::string const&, std::int64_t) {}
void DataModelBuilder::insertUInt64(std::string const&, std::uint64_t) {}
void DataModelBuilder::insertDouble(std::string const&, double) {}
void DataModelBuilder::insertBool(std::string const&, bool) {}

DataModelBuilder* DataModelBuilder::getNullBuilder() {
    // The null builder overrides nothing, so its getObjectForKey returns itself and a whole
    // unknown subtree lands on this one shared instance.
    struct NullBuilder final : DataModelBuilder {};
    static NullBuilder instance;
    return &instance;
}

// --- Interfaces ------------------------------------------------------------------------------

AbstractDatabase::~AbstractDatabase() = default;

bool AbstractDatabase::shouldTableLoad(std::string const& name) const {
    // An empty limit set lets every table load; otherwise only the names given to limitTable do.
    return limitedTables_.empty() || limitedTables_.count(name) > 0;
}

AbstractTable::~AbstractTable() {
    // Each field is deleted once, here, through the abstract list; Table keeps its own list only
    // for typed access.
    for (AbstractField* field : abstractFields_) delete field;
}

bool AbstractTable::operator==(AbstractTable const& other) const {
    // Equality is by name alone, so same-named tables of two databases compare equal.
    return this == &other || getName() == other.getName();
}

bool AbstractTable::operator<(AbstractTable const& other) const {
    if (this == &other) return false;
    return bytewiseLess(getName(), other.getName());
}

AbstractField::~AbstractField() = default;

// Names compare ignoring case. Tables are compared only when both fields have one, so a field
// without a table matches a same-named field of any table.
bool AbstractField::compareNameAndTable(AbstractField const& other) const {
    if (this == &other) return true;
    if (!Morvane::equalsIgnoreCase(name_, other.name_)) return false;
    if (table_ != nullptr && other.table_ != nullptr) return *table_ == *other.table_;
    return true;
}

bool AbstractField::operator==(AbstractField const& other) const {
    if (this == &other) return true;
    if (!compareNameAndTable(other)) return false;
    // A Null type matches any type, so a Null-typed field equals same-named fields of every type.
    return type_ == other.type_ || type_ == ValueType::Null || other.type_ == ValueType::Null;
}

bool AbstractField::operator<(AbstractField const& other) const {
    // Orders by table address first, then by the bytes of the name.
    if (table_ != other.table_) return std::less<AbstractTable const*>()(table_, other.table_);
    return bytewiseLess(name_, other.name_);
}

std::string AbstractField::toString() const {
    // A field "id" of table "person" gives "@person:id (" plus the type word plus ")"; a field
    // with no table starts at the colon.
    std::string text;
    if (table_ != nullptr) text += "@" + table_->getName();
    text += ":" + name_ + " (" + valueTypeWord(type_) + ")";
    return text;
}

// --- Database --------------------------------------------------------------------------------

Database::~Database() {
    // The database owns its tables; each table deletes its own fields.
    for (Table* table : tables_) delete table;
}

DataModelBuilder* Database::getObjectForKey(std::string const& key) {
    // The expected shape is {"tables": {"@items": [ {...}, ... ]}}. Array elements arrive with an
    // empty key, and each one becomes a new Table.
    if (!inTables_ && !inItems_) {
        if (key == "tables") {
            inTables_ = true;
            return this;
        }
    } else if (inTables_ && inItems_ && key.empty()) {
        etllog::log(spdlog::level::trace, "Adds new Table to Database {}", name_);
        Table* table = new Table();
        tables_.push_back(table);
        abstractTables_.push_back(table);
        return table;
    }
    return getNullBuilder();
}

DataModelBuilder* Database::getArrayForKey(std::string const& key) {
    if (inTables_ && !inItems_ && key == "@items") {
        inItems_ = true;
        return this;
    }
    return getNullBuilder();
}

void Database::popped() {
    // Pops arrive innermost first, so the end of "@items" is cleared before the end of "tables".
    if (inItems_) {
        inItems_ = false;
    } else if (inTables_) {
        inTables_ = false;
    }
}

void Database::insertString(std::string const& key, std::string const& value) {
    // Scalars count only at the database's top level, never inside its tables.
    if (inTables_ || inItems_) return;
    if (key == "dbName") {
        etllog::log(spdlog::level::trace, "Sets dbName = {}", value);
        name_ = value;
    }
}

void Database::insertInt64(std::string const& key, std::int64_t value) {
    if (inTables_ || inItems_) return;
    if (key == "@id") {
        etllog::log(spdlog::level::trace, "Adds Database object to cache with Id {}", value);
        registerObject(this, value);
    }
}

void Database::setConnectionDetails(std::string const& driver, std::string const& connectionString) {
    // The name "mariadb" is stored as "mysql"; any other driver name is kept as given.
    driver_ = driver == "mariadb" ? "mysql" : driver;
    connectionString_ = connectionString;
    configured_ = true;
}

void Database::limitTable(std::string name) {
    etllog::log(spdlog::level::trace, "INSERTS LIMIT on {}", name);
    limitedTables_.insert(std::move(name));
}

// --- Table -----------------------------------------------------------------------------------

// The fields are deleted by AbstractTable through the abstract field list.
Table::~Table() = default;

DataModelBuilder* Table::getObjectForKey(std::string const& key) {
    // "fields" and "db" open only at the table's top level. Each element of fields' "@items"
    // becomes a Field, owned through abstractFields_.
    bool noFlag = !inFields_ && !inItems_ && !inDb_;
    if (noFlag && key == "fields") {
        inFields_ = true;
        return this;
    }
    if (noFlag && key == "db") {
        inDb_ = true;
        return this;
    }
    if (inFields_ && inItems_ && !inDb_ && key.empty()) {
        Field* field = new Field();
        fields_.push_back(field);
        abstractFields_.push_back(field);
        return field;
    }
    return getNullBuilder();
}

DataModelBuilder* Table::getArrayForKey(std::string const& key) {
    if (inFields_ && !inItems_ && !inDb_ && key == "@items") {
        inItems_ = true;
        return this;
    }
    return getNullBuilder();
}

void Table::popped() {
    // Closes the innermost open level: items, then fields, then db.
    if (inItems_) {
        inItems_ = false;
    } else if (inFields_) {
        inFields_ = false;
    } else if (inDb_) {
        inDb_ = false;
    }
}

void Table::insertString(std::string const& key, std::string const& value) {
    if (inFields_ || inItems_ || inDb_) return;
    if (key == "name") {
        name_ = value;
    } else if (key == "comment") {
        readComment(value);
    }
}

// "@id" and "rowsCheckedCount" count at top level, and "@ref" only inside the "db" object, where
// it resolves the owning database.
void Table::insertInt64(std::string const& key, std::int64_t value) {
    bool noFlag = !inFields_ && !inItems_ && !inDb_;
    if (noFlag && key == "@id") {
        registerObject(this, value);
    } else if (inDb_ && !inFields_ && !inItems_ && key == "@ref") {
        db_ = lookupObject<Database>(this, value);
    } else if (noFlag && key == "rowsCheckedCount") {
        rowCount_ = value;
    }
}

ItemToItemMap<Table> const* Table::getMapTo(AbstractTable const* other) const {
    for (ItemToItemMap<Table> const* map : maps_) {
        // Each map joins two items; the far side is the cdm item when this table is the source,
        // otherwise the source. The first match wins, and nullptr means none.
        Table* far = map->getSourceItem() == this ? map->getCdmItem() : map->getSourceItem();
        if (far != nullptr && static_cast<AbstractTable const*>(far) == other) return map;
    }
    return nullptr;
}

// "logic:" lines make up the table's logic; each "field:" line adds a virtual string field named
// by the rest of the line, trimmed. Other lines are free text.
void Table::readComment(std::string const& comment) {
    std::string logic;
    // For the comment "logic: a\nfield: x \r", logic becomes " a\n" (text after the prefix kept as
    // is) and one virtual field "x" is added.
    forEachLine(comment, [&](std::string_view line) {
        if (startsWith(line, kLogicDirective)) {
            logic.append(line.substr(kLogicDirective.size()));
            logic.push_back('\n');
        }
        if (startsWith(line, kFieldDirective)) {
            std::string name(trimWhiteSpace(line.substr(kFieldDirective.size())));
            etllog::log(spdlog::level::trace, "Adding extra field for `{}' in table: {}", name, name_);
            Field* field = new Field(this, name);
            fields_.push_back(field);
            abstractFields_.push_back(field);
        }
    });
    // The logic is replaced even when no line held it.
    logic_ = std::move(logic);
}

// --- Field -----------------------------------------------------------------------------------

Field::Field(Table* table, std::string const& name) : documentTable_(table), nullable_(true), maxLength_(1024) {
    // A virtual field is a nullable string of length 1024 tied to the table whose comment named
    // it.
    name_ = name;
    table_ = table;
    type_ = ValueType::String;
    virtual_ = true;
}

Field::~Field() = default;

DataModelBuilder* Field::getObjectForKey(std::string const& key) {
    // The only nested level is the "table" object, whose "@ref" sets the field's table.
    if (!inTable_ && key == "table") {
        inTable_ = true;
        return this;
    }
    return getNullBuilder();
}

void Field::popped() { inTable_ = false; }

void Field::insertString(std::string const& key, std::string const& value) {
    if (inTable_) return;
    if (key == "name") {
        name_ = value;
    } else if (key == "type") {
        // Unrecognised type words give ValueType::Unknown.
        type_ = valueTypeOfTypeWord(value);
    } else if (key == "comment") {
        readComment(value);
    }
}

void Field::insertInt64(std::string const& key, std::int64_t value) {
    if (inTable_) {
        if (key == "@ref") setTable(lookupObject<Table>(this, value));
        return;
    }
    if (key == "@id") {
        registerObject(this, value);
    } else if (key == "maxLength") {
        // Kept to its low 32 bits, as the column length is a 32-bit number everywhere else.
        maxLength_ = static_cast<std::int32_t>(value);
    } else if (key == "uniqueCount") {
        // Values that repeat often (fewer than one distinct value in ten profiled rows) are worth
        // sharing through the dedup cache. Computed wide so that no input overflows.
        if (value == 0 || documentTable_ == nullptr) return;
        // The ratio uses the table known when uniqueCount arrives. For 1000 rows and 50 distinct
        // values it is 100000 / 50 = 2000 > 1000, so dedup is on; 100 distinct values give exactly
        // 1000, so it is off. With no table yet dedup_ is left as it was.
        __int128 ratio = static_cast<__int128>(documentTable_->getRowsChecked()) * 100 / value;
        dedup_ = ratio > 1000;
    }
}

void Field::insertBool(std::string const& key, bool value) {
    if (inTable_) return;
    if (key == "isNullable") {
        nullable_ = value;
    } else if (key == "isStem") {
        stem_ = value;
    }
}

void Field::setTable(Table* table) {
    // Both pointers move together: documentTable_ feeds the row count, table_ feeds comparisons
    // and toString.
    documentTable_ = table;
    table_ = table;
}

// "logic:" lines make up the field's logic; a "guarantee_length:" line with a positive number sets
// the guarantee length (a later line wins). A comment without logic lines empties the logic.
void Field::readComment(std::string const& comment) {
    std::string logic;
    forEachLine(comment, [&](std::string_view line) {
        if (startsWith(line, kLogicDirective)) {
            logic.append(line.substr(kLogicDirective.size()));
            logic.push_back('\n');
        } else if (startsWith(line, kGuaranteeLengthDirective)) {
            // Zero or negative lengths are ignored. A non-number throws out of readComment before
            // logic_ is assigned, so the field keeps its old logic.
            int length = parseGuaranteeLength(line.substr(kGuaranteeLengthDirective.size()));
            if (length > 0) guaranteeLength_ = length;
        }
    });
    logic_ = std::move(logic);
}

ValueType valueTypeOfTypeWord(std::string const& word) {
    struct Entry {
        std::string_view word;
        ValueType type;
    };
    static constexpr std::array<Entry, 19> words{{
        {"character varying", ValueType::String},
        {"varchar", ValueType::String},
        {"string", ValueType::String},
        {"char", ValueType::String},
        {"text", ValueType::String},
        {"int", ValueType::Integer},
        {"bigint", ValueType::Integer},
        {"integer", ValueType::Integer},
        {"num", ValueType::Integer},
        {"real", ValueType::Float},
        {"float", ValueType::Float},
        {"double", ValueType::Float},
        {"double precision", ValueType::Float},
        {"date", ValueType::Date},
        {"datetime", ValueType::Date},
        {"time", ValueType::Date},
        {"boolean", ValueType::Boolean},
        {"null", ValueType::Null},
        {"empty", ValueType::Empty},
    }};
    // The whole word must match, ignoring ASCII case: "VARCHAR" is a String, but "varchar(255)" is
    // Unknown.
    for (Entry const& entry : words) {
        if (Morvane::equalsIgnoringAsciiCase(word, entry.word)) return entry.type;
    }
    return ValueType::Unknown;
}

// --- ItemToItemMap ---------------------------------------------------------------------------

template <class Item>
DataModelBuilder* ItemToItemMap<Item>::getObjectForKey(std::string const& key) {
    // Each reference object sets its own flag. If "cdmItem" opens while "sourceItem" is open, both
    // flags are set, and insertInt64 then ignores its keys.
    if (!inSource_ && key == "sourceItem") {
        inSource_ = true;
        return this;
    }
    if (!inCdm_ && key == "cdmItem") {
        inCdm_ = true;
        return this;
    }
    return getNullBuilder();
}

template <class Item>
void ItemToItemMap<Item>::popped() {
    // The cdm flag is cleared first whenever it is set, since it is the later of the two to open.
    if (inSource_ && !inCdm_) {
        inSource_ = false;
    } else if (inCdm_) {
        inCdm_ = false;
    }
}

template <class Item>
void ItemToItemMap<Item>::insertString(std::string const& key, std::string const& value) {
    // Logic counts only at the map's top level.
    if (!inSource_ && !inCdm_ && key == "logic") this->logic_ = value;
}

template <class Item>
void ItemToItemMap<Item>::insertInt64(std::string const& key, std::int64_t value) {
    bool onlySource = inSource_ && !inCdm_;
    bool onlyCdm = inCdm_ && !inSource_;
    if (key == "@ref") {
        // After a reference resolves, control falls through to the registration below, so the
        // resolved item learns of this map.
        if (onlySource) this->sourceItem_ = lookupObject<Item>(this, value);
        if (onlyCdm) this->cdmItem_ = lookupObject<Item>(this, value);
    } else if (key == "@id" && (onlySource || onlyCdm)) {
        // An item defined inline at its first use: it takes this map's place on the builder stack
        // for the rest of its object. It belongs to no database; the ETL keeps it. Only a read has
        // an ETL to keep it.
        DataModelParser* parser = getParser();
        // Without a parser or an ETL the inline definition is dropped and the reference stays
        // empty.
        if (parser == nullptr || parser->getETL() == nullptr) return;
        Item* item = new Item();
        parser->getETL()->adoptInlineItem(item);
        if (onlySource) {
            this->sourceItem_ = item;
            inSource_ = false;
        } else {
            this->cdmItem_ = item;
            inCdm_ = false;
        }
        // The builder is switched before "@id" is replayed. The item then registers itself under
        // the id, so later "@ref"s find it, and it receives the rest of its object's keys.
        parser->resetDataModelBuilder(item);
        item->insertInt64("@id", value);
        return;
    }
    // Any integer key inside a reference object registers the map with the item it resolved to.
    if (onlySource && this->sourceItem_ != nullptr) this->sourceItem_->addMap(this);
    if (onlyCdm && this->cdmItem_ != nullptr) this->cdmItem_->addMap(this);
}

// The member definitions live in this file, so the two instantiations used elsewhere are made
// here.
template class ItemToItemMap<Table>;
template class ItemToItemMap<Field>;

// --- ETL -------------------------------------------------------------------------------------

ETL::~ETL() {
    // Paired key maps are deleted through tableMapToFieldToFieldMaps_ and unpaired ones through
    // pendingKeyMaps_. pairNextKeyMap moves each map from one to the other, so each is deleted
    // once.
    for (TableMap* map : tableToTableMaps_) delete map;
    for (Table* table : stemTables_) delete table;
    for (auto& [keyMap, fieldMaps] : tableMapToFieldToFieldMaps_) {
        for (FieldMap* map : *fieldMaps) delete map;
        delete keyMap;
        delete fieldMaps;
    }
    for (TableMap* map : pendingKeyMaps_) delete map;
    for (Table* table : inlineTables_) delete table;
    for (Field* field : inlineFields_) delete field;
    // The databases (members) go last, each with its tables and their fields.
}

DataModelBuilder* ETL::getObjectForKey(std::string const& key) {
    // At top level "sourceDb" and "cdmDb" go to the member databases. "tableToTableMaps" holds
    // {"@items": [maps]}, and "tableMapToFieldToFieldMaps" holds "@keys" (table maps) and "@items"
    // (objects with their own "@items" of field maps).
    bool noFlag = !inTableMaps_ && !inFieldMaps_ && !inKeys_ && !inItems_ && !inListObject_ && !inListItems_;
    if (noFlag) {
        if (key == "sourceDb") return &sourceDb_;
        if (key == "cdmDb") return &cdmDb_;
        if (key == "tableToTableMaps") {
            inTableMaps_ = true;
            return this;
        }
        if (key == "tableMapToFieldToFieldMaps") {
            inFieldMaps_ = true;
            return this;
        }
        return getNullBuilder();
    }
    // Below a section only array elements, whose key is empty, are taken; named keys are ignored.
    if (!key.empty()) return getNullBuilder();
    if (inTableMaps_ && inItems_ && !inFieldMaps_ && !inKeys_ && !inListObject_ && !inListItems_) {
        etllog::log(spdlog::level::trace, "Adds new ItemToItemMap<Table>* to ETL::tableToTableMaps");
        TableMap* map = new TableMap();
        tableToTableMaps_.push_back(map);
        return map;
    }
    // Key maps are queued in document order, to be paired by position with the section's item
    // objects.
    if (inFieldMaps_ && inKeys_ && !inTableMaps_ && !inItems_ && !inListObject_ && !inListItems_) {
        TableMap* map = new TableMap();
        pendingKeyMaps_.push_back(map);
        return map;
    }
    if (inFieldMaps_ && inItems_ && !inTableMaps_ && !inKeys_ && !inListObject_ && !inListItems_) {
        return pairNextKeyMap();
    }
    if (inFieldMaps_ && inItems_ && inListObject_ && inListItems_ && !inTableMaps_ && !inKeys_) {
        etllog::log(spdlog::level::trace,
                    "Adds new ItemToItemMap<Field> to ETL::tableMapToFieldToFieldMaps mapped vector");
        FieldMap* map = new FieldMap();
        currentFieldMaps_->push_back(map);
        return map;
    }
    return getNullBuilder();
}

// The n-th element of the field-map section's "@items" takes the n-th key map of its "@keys".
DataModelBuilder* ETL::pairNextKeyMap() {
    // More item objects than queued keys, or "@items" before "@keys": the element is swallowed and
    // its field maps are lost.
    if (pendingKeyMaps_.empty()) {
        etllog::log(spdlog::level::warn, "Malformed JSON: tableMapKeys is empty when trying to create field mapping");
        return getNullBuilder();
    }
    etllog::log(spdlog::level::trace,
                "Adds new std::pair<ItemToItemMap<Table>*, std::vector<ItemToItemMap<Field>*>*> to "
                "ETL::tableMapToFieldToFieldMaps");
    // If emplace throws, the unique_ptr frees the list and the key map stays queued for the
    // destructor. Keys [A, B] with items [x, y] pair x with A and y with B.
    auto list = std::make_unique<FieldMapList>();
    TableMap* keyMap = pendingKeyMaps_.front();
    tableMapToFieldToFieldMaps_.emplace(keyMap, list.get());
    pendingKeyMaps_.pop_front();
    currentFieldMaps_ = list.release();
    inListObject_ = true;
    return this;
}

DataModelBuilder* ETL::getArrayForKey(std::string const& key) {
    // Three "@items" contexts are told apart by the flags: table maps, the field-map section, and
    // the inner list of one item object.
    if (key == "@items") {
        if (inTableMaps_ && !inFieldMaps_ && !inKeys_ && !inItems_ && !inListObject_ && !inListItems_) {
            inItems_ = true;
            return this;
        }
        if (inFieldMaps_ && !inTableMaps_ && !inKeys_ && !inItems_ && !inListObject_ && !inListItems_) {
            inItems_ = true;
            return this;
        }
        if (inFieldMaps_ && inItems_ && inListObject_ && !inTableMaps_ && !inKeys_ && !inListItems_) {
            inListItems_ = true;
            return this;
        }
    } else if (key == "@keys") {
        if (inFieldMaps_ && !inTableMaps_ && !inKeys_ && !inItems_ && !inListObject_ && !inListItems_) {
            inKeys_ = true;
            return this;
        }
    }
    return getNullBuilder();
}

void ETL::popped() {
    // Each bit is one open level, and each listed state clears its innermost one. Closing an item
    // object in state 2|8|16 leaves 2|8, ready to pair the next element. Any unlisted combination,
    // 0 included, changes nothing.
    int flags = (inTableMaps_ ? 1 : 0) | (inFieldMaps_ ? 2 : 0) | (inKeys_ ? 4 : 0) | (inItems_ ? 8 : 0) |
                (inListObject_ ? 16 : 0) | (inListItems_ ? 32 : 0);
    switch (flags) {
        case 1 | 8: inItems_ = false; break;
        case 1: inTableMaps_ = false; break;
        case 2 | 8 | 16 | 32: inListItems_ = false; break;
        case 2 | 8 | 16: inListObject_ = false; break;
        case 2 | 8: inItems_ = false; break;
        case 2 | 4: inKeys_ = false; break;
        case 2: inFieldMaps_ = false; break;
        default: break;
    }
}
