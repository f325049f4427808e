/*
 * Exercises IndexMapManager across two runs over one temporary directory. A first run registers
 * index maps, fills a TMTable cache, freezes its indices and stores the table as
 * <dir>/<table>/keys, data and trees. A later run assigns the directory path to a fresh manager,
 * which scans it, and then loads the table back with loadTableParallel. The Visits helper bundles
 * one run's table description, cache and maps. The fixture owns the directory and a four-thread
 * ThreadManager, and it clears AutoGenId::globalSequence on both ends, because a scan fills it.
 * The tests also cover refused scans, loads and stores, and what each leaves on disk.
 */
#include "index/index_map_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "db/row.h"
#include "db/value.h"
#include "index_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"
#include "tm/rules/AutoGenId.h"
#include "tm/tm_table.h"
#include "util/date.h"

namespace fs = std::filesystem;
using morvane_test::readFile;
using morvane_test::writeFile;
using TestTable = index_test::Table;

namespace {

class CacheTable : public TMTable {
public:
    // Wraps a table description in a TMTable, passing nullptr as the second constructor argument;
    // it adds nothing else.
    explicit CacheTable(AbstractTable const* table) : TMTable(table, nullptr) {}
    ~CacheTable() override = default;
};

KeyIndex indexOf(TestTable const& table, std::vector<std::string> const& names) {
    KeyIndex index;
    for (auto const& name : names) index.addKeyField(table.field(name));
    return index;
}

// The visit table of one run: its description, cache and index maps.
struct Visits {
    // Of the six fields, "unused" is never cached or stored; it serves only as a conflicting value
    // in the redefinition test.
    Visits() : model("visit") {
        model.addField("visit_id");
        model.addField("person_id");
        model.addField("care_site", ValueType::String);
        model.addField("start_date", ValueType::Date);
        model.addField("cost", ValueType::Float);
        model.addField("unused", ValueType::String);
        table = std::make_unique<CacheTable>(&model);
    }
    // person_id -> care_site, start_date; visit_id -> cost
    void registerMaps(IndexMapManager const& manager) {
        // Registers two maps: person_id keys care_site and start_date, and visit_id keys cost.
        manager.addIndexMap(IndexMapConfig(&model, indexOf(model, {"person_id"}),
                                           indexOf(model, {"care_site", "start_date"})));
        manager.addIndexMap(IndexMapConfig(&model, indexOf(model, {"visit_id"}), indexOf(model, {"cost"})));
    }
    void prepareCache() {
        // The cache is indexed on both map keys, so the store can write a tree for each key.
        for (auto const& name : {"visit_id", "person_id", "care_site", "start_date", "cost"})
            table->cacheField(model.field(name));
        table->addIndex(indexOf(model, {"person_id"}));
        table->addIndex(indexOf(model, {"visit_id"}));
    }
    void addRow(long long visit, Value person, Value site, Value date, Value cost) {
        HeaderMap header;
        std::vector<std::string> names{"visit_id", "person_id", "care_site", "start_date", "cost"};
        // Each field's header slot is its position in names, which matches the order of the values
        // array below, 0 to 4.
        for (std::size_t i = 0; i < names.size(); ++i) header[model.field(names[i])] = static_cast<int>(i);
        auto** values = new Value*[5]{new Value(visit), new Value(person), new Value(site), new Value(date),
                                      new Value(cost)};
        Row row(header, values, Value::valueMemoryPool);
        table->addRowToCache(&row);
    }
    // Rows of the cache by visit id: person, site, date text, cost.
    std::map<long long, std::vector<std::string>> rows() const {
        std::map<long long, std::vector<std::string>> out;
        // Cells are rendered as text so rows compare as plain strings: null becomes "NULL", a date
        // uses getString, and a float goes through std::to_string, so 1.5 becomes "1.500000".
        for (Row const* row : table->getCache()) {
            std::vector<std::string> cells;
            for (auto const& name : {"person_id", "care_site", "start_date", "cost"}) {
                Value const* v = row->getValue(model.field(name), true);
                if (v->isNull())
                    cells.push_back("NULL");
                else if (v->getType() == ValueType::Date)
                    cells.push_back(v->as_date().getString());
                else if (v->getType() == ValueType::Float)
                    cells.push_back(std::to_string(v->as_double()));
                else if (v->getType() == ValueType::Integer)
                    cells.push_back(std::to_string(v->as_int()));
                else
                    cells.push_back(v->as_string());
            }
            // Rows are keyed by visit id, so the result does not depend on the order of the cache.
            out[row->getValue(model.field("visit_id"), true)->as_int()] = cells;
        }
        return out;
    }
    // Builds a one-field key for value and counts the rows under it, stepping the iterator from
    // getFromCache until it equals a default RowIterator.
    std::size_t rowsUnder(std::string const& field, long long value) const {
        KeyIndex index = indexOf(model, {field});
        Value v(value);
        Key key(index, {&v}, true);
        std::size_t n = 0;
        for (auto it = table->getFromCache(key); it != RowIterator(); ++it) ++n;
        return n;
    }

    TestTable model;
    std::unique_ptr<CacheTable> table;
};

// Only the year, month and day are set, and loaded dates print as "YYYY-MM-DD 00:00:00".
Morvane::Date date(int y, int m, int d) {
    Morvane::Date out;
    out.year = static_cast<std::int16_t>(y);
    out.month = static_cast<std::uint8_t>(m);
    out.day = static_cast<std::uint8_t>(d);
    return out;
}

struct IndexMapManagerTest : ::testing::Test {
    // A scan loads the globalSeq files into AutoGenId::globalSequence, so it is cleared before and
    // after each test to keep tests independent.
    IndexMapManagerTest() : threads(4) { AutoGenId::globalSequence.clear(); }
    ~IndexMapManagerTest() override {
        // Shuts the thread pool down before the fixture's members are destroyed.
        threads.shutdown();
        AutoGenId::globalSequence.clear();
    }
    // Stores a first run's visits into the directory.
    void storeFirstRun() {
        IndexMapManager manager;
        // Assigning a path scans that directory and enables the manager; the fresh directory holds
        // no maps yet.
        manager = dir.path().c_str();
        Visits run;
        run.registerMaps(manager);
        run.prepareCache();
        run.addRow(1, Value(10), Value("north, east"), Value(date(2020, 1, 2)), Value(1.5));
        run.addRow(2, Value(10), Value(""), Value(), Value(2.25));
        run.addRow(3, Value(11), Value(), Value(date(2021, 12, 31)), Value());
        run.addRow(4, Value(), Value("say \"hi\"\nbye"), Value(date(2019, 3, 1)), Value(-0.5));
        // The indices are frozen before the store, just as a load leaves them.
        run.table->freezeIndices();
        manager.storeTable(*run.table, threads);
    }

    morvane_test::TempDir dir;
    ThreadManager threads;
};

}  // namespace

TEST_F(IndexMapManagerTest, StoreWritesTheDirectoryLayout) {
    storeFirstRun();
    fs::path visit = dir.path() / "visit";
    EXPECT_EQ(readFile(visit / "keys" / "person_id"), "care_site,start_date");
    EXPECT_EQ(readFile(visit / "keys" / "visit_id"), "cost");
    std::string data = readFile(visit / "data");
    // The data header lists every cached field once, sorted by name.
    EXPECT_EQ(data.substr(0, data.find('\n')), "care_site,cost,person_id,start_date,visit_id");
    std::string tree = readFile(visit / "trees" / "person_id");
    // The tree starts with the key name and lists 10 and 11 in ascending order: 10 appears once
    // despite two rows, and row 4 with its null person_id is left out.
    EXPECT_EQ(tree, "person_id\n10\n11\n") << "one line per distinct valid key, ascending";
    EXPECT_TRUE(fs::exists(visit / "trees" / "visit_id"));
    // Nothing but the stored files: no temporaries left behind.
    std::set<std::string> names;
    for (auto const& e : fs::directory_iterator(visit)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"data", "keys", "trees"}));
}

TEST_F(IndexMapManagerTest, StoredTableComesBackInALaterRun) {
    storeFirstRun();
    // The second pass deletes the trees, so the keys must be rebuilt from the data rows; it reads
    // what the first pass stored again.
    for (bool withTrees : {true, false}) {
        SCOPED_TRACE(withTrees ? "trees bulk-loaded" : "keys built row by row");
        if (!withTrees) fs::remove_all(dir.path() / "visit" / "trees");
        IndexMapManager manager;
        manager = dir.path().c_str();
        ASSERT_EQ(manager.getIndexMaps().at("visit").size(), 2u);
        Visits run;
        ASSERT_TRUE(manager.loadTableParallel(*run.table, threads));
        auto rows = run.rows();
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[1], (std::vector<std::string>{"10", "north, east", "2020-01-02 00:00:00", "1.500000"}));
        // The empty care_site of visit 2 comes back as "" and not as NULL, and the quote and
        // newline of visit 4 survive intact.
        EXPECT_EQ(rows[2], (std::vector<std::string>{"10", "", "NULL", "2.250000"}));
        EXPECT_EQ(rows[3], (std::vector<std::string>{"11", "NULL", "2021-12-31 00:00:00", "NULL"}));
        EXPECT_EQ(rows[4], (std::vector<std::string>{"NULL", "say \"hi\"\nbye", "2019-03-01 00:00:00", "-0.500000"}));
        EXPECT_EQ(run.rowsUnder("person_id", 10), 2u);
        EXPECT_EQ(run.rowsUnder("person_id", 11), 1u);
        EXPECT_EQ(run.rowsUnder("visit_id", 4), 1u);
        // A load leaves the indices frozen.
        EXPECT_TRUE(run.table->indicesFrozen());

        // Registering the same maps again is accepted, and the loaded table can be stored again.
        run.registerMaps(manager);
        manager.storeTable(*run.table, threads);
    }
}

TEST_F(IndexMapManagerTest, RegistrationRejectsAnotherValueForTheSameKey) {
    IndexMapManager manager;
    Visits run;
    run.registerMaps(manager);
    // Registering identical maps a second time leaves the count at two.
    run.registerMaps(manager);
    EXPECT_EQ(manager.getIndexMaps().at("visit").size(), 2u);
    // Only value fields are recorded as stored; the key fields person_id and visit_id are absent.
    std::set<Morvane::TableField> expected{{"visit", "care_site"}, {"visit", "cost"}, {"visit", "start_date"}};
    EXPECT_EQ(manager.getStoredFields().at("visit"), expected);
    try {
        // visit_id is already mapped to cost, so mapping it to unused is a redefinition.
        manager.addIndexMap(IndexMapConfig(&run.model, indexOf(run.model, {"visit_id"}), indexOf(run.model, {"unused"})));
        FAIL();
    } catch (RedefineValidationError const& e) {
        EXPECT_STREQ(e.what(), "The index map for the key (visit) visit_id is being redefined. The value changed from "
                               "cost to unused");
    }
}

TEST_F(IndexMapManagerTest, ScanFailures) {
    IndexMapManager manager;
    try {
        // A failed scan throws a std::string rather than an exception object, and the manager
        // stays disabled.
        manager = (dir.path() / "absent").c_str();
        FAIL();
    } catch (std::string const& text) {
        EXPECT_EQ(text, "The index directory defined `" + (dir.path() / "absent").string() + "' doesn't exist");
    }
    EXPECT_FALSE(manager.isEnabled());

    fs::create_directories(dir.path() / "person" / "keys");
    // The key file names "year", which the data header lacks, so the scan rejects the directory.
    writeFile(dir.path() / "person" / "keys" / "person_id", "gender,year");
    writeFile(dir.path() / "person" / "data", "person_id,gender\n1,2\n");
    try {
        manager = dir.path().c_str();
        FAIL();
    } catch (std::string const& text) {
        EXPECT_EQ(text, "Data file doesn't contain the required field `year'");
    }
}

TEST_F(IndexMapManagerTest, ScanIgnoresWhatIsNoStoredTable) {
    // A directory without "keys" and a plain file are skipped, "globalSeq" is read as a sequence
    // store rather than a table, and "Visit" counts even with an empty value list and a
    // header-only data file.
    fs::create_directories(dir.path() / "no_keys");
    writeFile(dir.path() / "no_keys" / "data", "a,b\n");
    writeFile(dir.path() / "plain_file", "x");
    fs::create_directories(dir.path() / "globalSeq");
    writeFile(dir.path() / "globalSeq" / "person", "1000");
    fs::create_directories(dir.path() / "Visit" / "keys");
    writeFile(dir.path() / "Visit" / "keys" / "visit_id", "");
    writeFile(dir.path() / "Visit" / "data", "visit_id\n");
    IndexMapManager manager;
    manager = dir.path().c_str();
    EXPECT_EQ(manager.getIndexMaps().size(), 1u);
    EXPECT_EQ(manager.getIndexMaps().count("Visit"), 1u);
    EXPECT_EQ(AutoGenId::globalSequence.at("person")->load(), 1000u);

    // "Visit" is another table than "visit"; nothing is stored for the latter.
    Visits run;
    // Table names are compared case-sensitively, so the "visit" table has nothing to load.
    EXPECT_FALSE(manager.loadTableParallel(*run.table, threads));
}

TEST_F(IndexMapManagerTest, LoadRefusals) {
    storeFirstRun();
    {
        // A manager never assigned a directory is disabled and refuses every load.
        IndexMapManager disabled;
        Visits run;
        EXPECT_FALSE(disabled.loadTableParallel(*run.table, threads));
    }
    {
        // A stored name that differs in case passes the field check but not the binding.
        writeFile(dir.path() / "visit" / "keys" / "person_id", "Care_Site,start_date");
        std::string data = readFile(dir.path() / "visit" / "data");
        writeFile(dir.path() / "visit" / "data", "Care_Site," + data);
        IndexMapManager manager;
        manager = dir.path().c_str();
        Visits run;
        EXPECT_FALSE(manager.loadTableParallel(*run.table, threads));
    }
    {
        // A stored field the table lacks under any case: not loaded.
        writeFile(dir.path() / "visit" / "keys" / "person_id", "gone");
        std::string data = readFile(dir.path() / "visit" / "data");
        writeFile(dir.path() / "visit" / "data", "gone," + data);
        // The header kept the previous block's edit and now starts with "gone," before it.
        EXPECT_EQ(data.rfind("Care_Site,care_site,", 0), 0u);
        IndexMapManager manager;
        manager = dir.path().c_str();
        Visits run;
        EXPECT_FALSE(manager.loadTableParallel(*run.table, threads));
        // A refused load leaves the cache empty.
        EXPECT_TRUE(run.table->getCache().size() == 0);
    }
}

TEST_F(IndexMapManagerTest, TableToCleanLosesItsStoredDataOnLoad) {
    storeFirstRun();
    IndexMapManager manager;
    manager = dir.path().c_str();
    // A table marked for cleaning loads as a success with no rows, and its stored directory is
    // deleted while the index directory stays.
    manager.addTableToClean("visit");
    Visits run;
    EXPECT_TRUE(manager.loadTableParallel(*run.table, threads));
    EXPECT_EQ(run.table->getCache().size(), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "visit"));
    EXPECT_TRUE(fs::exists(dir.path()));
}

TEST_F(IndexMapManagerTest, RefusedStoresKeepThePreviousFiles) {
    storeFirstRun();
    std::string before = readFile(dir.path() / "visit" / "data");
    IndexMapManager manager;
    manager = dir.path().c_str();
    Visits run;
    run.prepareCache();
    run.addRow(9, Value(99), Value("x"), Value(date(2020, 1, 1)), Value(1.0));
    // The maps read from the directory were never bound in this run.
    EXPECT_THROW(manager.storeTable(*run.table, threads), ModelNotLoadedException);
    EXPECT_EQ(readFile(dir.path() / "visit" / "data"), before);

    TestTable other("other");
    CacheTable otherTable(&other);
    // A table with no registered maps is refused with MissingTableError.
    EXPECT_THROW(manager.storeTable(otherTable, threads), MissingTableError);

    TestTable unsafe("..");
    unsafe.addField("id");
    CacheTable unsafeTable(&unsafe);
    manager.addIndexMap(IndexMapConfig(&unsafe, indexOf(unsafe, {"id"}), KeyIndex()));
    // A table named ".." is refused before its name is used as a path.
    EXPECT_THROW(manager.storeTable(unsafeTable, threads), std::invalid_argument);
}

TEST_F(IndexMapManagerTest, SequencesAreRegisteredAndStored) {
    IndexMapManager manager;
    manager = dir.path().c_str();
    // The counter is registered by name, and storeGlobalSequences writes its current value as text
    // into globalSeq/<name>.
    AutoGenId::globalSequence["person"] = std::make_unique<AutoGenId::Counter>(17);
    manager.addGlobalSequence("person");
    manager.storeGlobalSequences();
    EXPECT_EQ(readFile(dir.path() / "globalSeq" / "person"), "17");
}

TEST_F(IndexMapManagerTest, AStoreThatCannotWriteIsReported) {
    IndexMapManager manager;
    manager = dir.path().c_str();
    Visits run;
    run.registerMaps(manager);
    run.prepareCache();
    run.addRow(1, Value(10), Value("x"), Value(date(2020, 1, 2)), Value(1.0));
    // A plain file takes the place of the table directory, so the store cannot create it; the file
    // is left unchanged.
    writeFile(dir.path() / "visit", "a plain file where the table directory belongs");
    EXPECT_THROW(manager.storeTable(*run.table, threads), FilePermissionError);
    EXPECT_EQ(readFile(dir.path() / "visit"), "a plain file where the table directory belongs");
}
