/*
 * Checks the Driver base class through a scripted CountingDriver: its concept caches (hits,
 * remembered misses, eviction and records indexed by id) and its per-table collector registry. It
 * then checks the CSV driver against files built in temporary directories: directory checks, which
 * table names are allowed, validation, field checks, and lookups over the vocabulary data
 * directory. Last come Driver::getInstance and DriverManager, which hand out one driver per
 * database description and must clean up after a failing driver. CountingDriver counts every
 * lookup that reaches it in calls, so each cache test reads hits and misses off that counter.
 */
#include "drivers/driver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drivers/csv_driver.h"
#include "drivers/csv_table.h"
#include "drivers/driver_manager.h"
#include "drivers_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"

using drivers_test::TestDatabase;
using drivers_test::TestTable;
namespace fs = std::filesystem;

namespace {

const fs::path kVocabulary = fs::path(MORVANE_SOURCE_DIR) / "tests/drivers/data/vocabulary";

// A driver whose uncached lookups are scripted and counted.
class CountingDriver : public Driver {
public:
    explicit CountingDriver(AbstractDatabase const& db) : Driver(db) {}
    // Counts each collector built, so the registry test can see when a cached collector was
    // reused.
    TableCollector* newTableCollector(AbstractTable const*, std::vector<AbstractField const*> const& f) const override {
        ++collectorsMade;
        return new Collector(f);
    }
    // Codes starting with "miss" raise NoConceptData and "error" raises ConceptLookupError; any
    // other code must parse as an integer.
    ConceptData getStandardConcept(std::string const& v, std::string const& c) const override {
        ++calls;
        if (c == "error") throw ConceptLookupError(v, c);
        if (c.rfind("miss", 0) == 0) throw NoConceptData(v, c);
        // code "N" maps concept N to standard N + 1000.
        int64_t n = std::stoll(c);
        return ConceptData(v, c, n + 1000, n, "Domain");
    }
    ConceptData getValueConcept(std::string const& v, std::string const& c) const override {
        ++calls;
        if (c.rfind("miss", 0) == 0) throw NoConceptData(v, c);
        return ConceptData(v, c, 1, 2, "Meas Value");
    }
    ConceptData getStandardConceptById(int64_t id) const override {
        ++calls;
        // Negative ids are the only misses by id.
        if (id < 0) throw NoConceptData(id);
        // The concept itself, as found by id: a non-standard record under vocabulary "V", code id.
        return ConceptData("V", std::to_string(id), id, id, "Self");
    }
    ConceptData getSourceConcept(std::string const& v, std::string const& c) const override {
        ++calls;
        if (c.rfind("miss", 0) == 0) throw NoConceptData(v, c);
        return ConceptData(v, c, 3, 3, "Source");
    }
    bool tableExists(AbstractTable const*) const override { return true; }
    void fieldExists(AbstractField const*) const override {}

    // A collector that yields no rows and discards inserts, enough for the registry test.
    struct Collector : TableCollector {
        using TableCollector::TableCollector;
        Row* getRow() override { throw NoMoreRowsException(); }
        void insertRow(InsertResponse const*, Row const*, void const*, MemoryPool<Value, 32768>&, bool) override {}
    };
    // Shared by all four lookup kinds, so each test's expected count is a running total.
    mutable int calls = 0;
    mutable int collectorsMade = 0;
};

TEST(DriverCache, MissesAreRememberedButLookupErrorsAreNot) {
    TestDatabase db("d", "fake", "x");
    CountingDriver d(db);
    // The second pass is answered from the remembered miss, so calls stays at 1.
    for (int i = 0; i < 2; ++i) {
        try {
            d.getStandardConceptFromVocabulary("V", "miss1");
            FAIL();
        } catch (NoConceptData const& e) {
            EXPECT_STREQ(e.what(), "No standard concept code `miss1' for the vocabulary `V' was found");
        }
    }
    EXPECT_EQ(d.calls, 1);
    // Lookup errors are not remembered: each of the two calls reaches the driver, taking calls
    // from 1 to 3.
    EXPECT_THROW(d.getStandardConceptFromVocabulary("V", "error"), NoConceptData);
    EXPECT_THROW(d.getStandardConceptFromVocabulary("V", "error"), NoConceptData);
    EXPECT_EQ(d.calls, 3);
    // Each kind keeps its own misses.
    EXPECT_THROW(d.getValueConceptFromVocabulary("V", "miss1"), NoConceptData);
    EXPECT_THROW(d.getSourceConceptFromVocabulary("V", "miss1"), NoConceptData);
    EXPECT_EQ(d.calls, 5);
}

TEST(DriverCache, OldestRecordIsDroppedButStaysValidForItsHolder) {
    // The fourth argument sets the cache capacity, here two records.
    TestDatabase db("d", "fake", "x", 2);
    CountingDriver d(db);
    ConceptDataPtr first = d.getStandardConceptFromVocabulary("V", "1");
    EXPECT_EQ(first, d.getStandardConceptFromVocabulary("V", "1"));
    d.getStandardConceptFromVocabulary("V", "2");
    EXPECT_EQ(d.calls, 2);
    // The cache holds 1 and 2 when 3 arrives, so 1 goes.
    d.getStandardConceptFromVocabulary("V", "3");  // drops "1"
    EXPECT_EQ(d.getStandardConceptFromVocabulary("V", "2")->getConceptId(), 2);
    EXPECT_EQ(d.calls, 3);
    // The cache now holds 2 and 3; adding 1 must drop one of them. Because 1003 is still answered
    // below, 2 went even though it was read after 3, so eviction follows insertion order.
    ConceptDataPtr again = d.getStandardConceptFromVocabulary("V", "1");
    EXPECT_EQ(d.calls, 4);
    EXPECT_NE(again, first);
    // The dropped record is still whole for whoever held it.
    EXPECT_EQ(first->getConceptCode(), "1");
    EXPECT_EQ(first->getStandardId(), 1001);
    // Its ids went with it.
    d.getStandardConceptFromId(1003);  // concept 3's standard id: still cached
    EXPECT_EQ(d.calls, 4);
}

TEST(DriverCache, IdsOfAVocabularyLookupAreAnsweredWithoutAQuery) {
    TestDatabase db("d", "fake", "x");
    CountingDriver d(db);
    ConceptDataPtr r = d.getStandardConceptFromVocabulary("V", "7");
    // A vocabulary lookup indexes its record under both the concept id (7) and the standard id
    // (1007).
    EXPECT_EQ(d.getStandardConceptFromId(7), r);
    EXPECT_EQ(d.getStandardConceptFromId(1007), r);
    EXPECT_EQ(d.calls, 1);
    EXPECT_THROW(d.getStandardConceptFromId(-1), NoConceptData);
    // Misses by id each reach the driver, taking calls from 1 to 3.
    EXPECT_THROW(d.getStandardConceptFromId(-1), NoConceptData);
    EXPECT_EQ(d.calls, 3) << "misses by id are not remembered";
}

TEST(DriverCache, LookupByIdIsCachedOnlyById) {
    TestDatabase db("d", "fake", "x");
    CountingDriver d(db);
    ConceptDataPtr byId = d.getStandardConceptFromId(5);  // record V / "5", non-standard
    EXPECT_EQ(byId->getDomainId(), "Self");
    // The record found by id is not used for a vocabulary lookup, so this one still queries and
    // calls reaches 2.
    ConceptDataPtr standard = d.getStandardConceptFromVocabulary("V", "5");
    EXPECT_EQ(d.calls, 2);
    EXPECT_EQ(standard->getStandardId(), 1005) << "the mapping, not the concept found by id";
    EXPECT_EQ(d.getStandardConceptFromId(5), standard) << "the later record took over the id";
}

TEST(DriverCache, ZeroSizeCacheStillHandsOutValidRecords) {
    // With capacity 0 nothing is kept, yet every returned record must stay whole.
    TestDatabase db("d", "fake", "x", 0);
    CountingDriver d(db);
    ConceptDataPtr a = d.getStandardConceptFromVocabulary("V", "1");
    ConceptDataPtr b = d.getStandardConceptFromVocabulary("V", "1");
    EXPECT_EQ(d.calls, 2);
    EXPECT_EQ(a->getStandardId(), 1001);
    EXPECT_EQ(b->getStandardId(), 1001);
    EXPECT_EQ(d.getValueConceptFromVocabulary("V", "x")->getStandardId(), 1);
    EXPECT_EQ(d.getSourceConceptFromVocabulary("V", "x")->getConceptId(), 3);
}

TEST(Driver, CollectorsAreKeptPerTableAndExactFieldList) {
    TestDatabase db("d", "fake", "x");
    CountingDriver d(db);
    TestTable t("t");
    auto* a = t.addField("a", ValueType::String);
    auto* b = t.addField("b", ValueType::String);
    // Collectors are keyed by table plus the exact, ordered field list, so {b, a} and {a} each get
    // a new one.
    TableCollector* ab = d.getTableCollector(&t, {a, b});
    EXPECT_EQ(ab, d.getTableCollector(&t, {a, b}));
    EXPECT_NE(ab, d.getTableCollector(&t, {b, a}));
    EXPECT_NE(ab, d.getTableCollector(&t, {a}));
    EXPECT_EQ(d.collectorsMade, 3);
    EXPECT_EQ(ab->rowCount(), 0u);
    // Clearing the registry makes the next request build a fourth collector.
    d.clearTableCollectors();
    d.getTableCollector(&t, {a, b});
    EXPECT_EQ(d.collectorsMade, 4);
}

// --- CSV driver ---------------------------------------------------------------------------

TEST(CSVDriver, DirectoryMustExist) {
    morvane_test::TempDir dir;
    morvane_test::writeFile(dir / "file", "x");
    struct {
        std::string connection;
        std::string suffix;
    } cases[] = {{(dir / "absent").string(), "does not exist"}, {(dir / "file").string(), "isn't a directory"}};
    for (auto& c : cases) {
        TestDatabase db("source", "csv", c.connection);
        try {
            CSVDriver d(db);
            ADD_FAILURE();
        } catch (std::string const& e) {
            EXPECT_EQ(e, "CSVDriver: The path provided for the `source' database using the connection string (" +
                             c.connection + ") " + c.suffix);
        }
    }
}

TEST(CSVDriver, TablesAreFilesNamedAsOneSafeComponent) {
    morvane_test::TempDir dir;
    morvane_test::writeFile(dir / "person", "person_id\n1\n");
    fs::create_directory(dir / "adir");
    // A symlink to a file counts as a table; the directory and the absent name below do not.
    fs::create_symlink(dir / "person", dir / "link");
    // A real file just outside the data directory, so the "../" name would find something if it
    // were allowed through.
    morvane_test::writeFile(dir.path().parent_path() / "outside_csv_driver_test", "a\n");
    TestDatabase db("source", "csv", dir.path().string());
    for (const char* name : {"person", "link", "adir", "absent"}) db.addTable(name);
    CSVDriver d(db);
    auto const& tables = db.getAbstractTables();
    // Tables are indexed in addTable order: person, link, adir, absent.
    EXPECT_TRUE(d.tableExists(tables[0]));
    EXPECT_TRUE(d.tableExists(tables[1]));
    EXPECT_FALSE(d.tableExists(tables[2]));
    EXPECT_FALSE(d.tableExists(tables[3]));
    // The rejected names are empty, ".", "..", a relative path leaving the directory, an absolute
    // path and one with an embedded NUL; all throw from both tableExists and newTableCollector.
    for (std::string bad : std::vector<std::string>{"", ".", "..", "../outside_csv_driver_test", "/etc/passwd", std::string("a\0b", 3)}) {
        TestTable t(bad);
        EXPECT_THROW(d.tableExists(&t), std::string) << bad;
        EXPECT_THROW(d.newTableCollector(&t, {}), std::string) << bad;
    }
    fs::remove(dir.path().parent_path() / "outside_csv_driver_test");
}

TEST(CSVDriver, ValidationCollectsEveryProblem) {
    morvane_test::TempDir dir;
    morvane_test::writeFile(dir / "person", "person_id,name,code\n1,,abcdefg\n2,x,abcdef\n");
    TestDatabase db("source", "csv", dir.path().string());
    TestTable* person = db.addTable("person");
    person->addField("person_id", ValueType::Integer);
    person->addField("missing_field", ValueType::Integer);
    db.addTable("visit")->addField("visit_id", ValueType::Integer);
    CSVDriver d(db);
    try {
        // Both the missing field and the missing table must appear in one thrown message, not just
        // the first one found.
        d.validateDatabase();
        FAIL();
    } catch (std::string const& e) {
        EXPECT_EQ(e, "Validation error for driver: csv\nConnection string: '" + dir.path().string() +
                         "'\nThe following errors were raised:\n"
                         "- The field 'missing_field' is missing in table '" + (dir / "person").string() + "'\n"
                         "- Table: visit is missing\n");
    }
    EXPECT_FALSE(fs::exists(dir / "visit")) << "validation creates no file";

    TestDatabase good("source", "csv", dir.path().string());
    // The test expects uppercase PERSON_ID to match the person_id header.
    good.addTable("person")->addField("PERSON_ID", ValueType::Integer);
    CSVDriver g(good);
    EXPECT_NO_THROW(g.validateDatabase());
}

TEST(CSVDriver, FieldChecksOfDocumentFields) {
    morvane_test::TempDir dir;
    // In the data, name is empty in row 1, code is 7 characters in row 1, and short is empty in
    // row 1 and a quoted empty string in row 2.
    morvane_test::writeFile(dir / "person", "person_id,name,code,short\n1,,abcdefg,\n2,x,abcdef,\"\"\n");
    TestDatabase db("source", "csv", dir.path().string());
    Table table;
    table.insertString("name", "person");
    auto field = [&](const char* name, bool nullable, int maxLength) {
        auto f = std::make_unique<Field>(&table, name);
        f->insertBool("isNullable", nullable);
        f->insertInt64("maxLength", maxLength);
        return f;
    };
    CSVDriver d(db);
    struct {
        std::unique_ptr<Field> f;
        std::string error;  // empty: passes
    } cases[] = {
        {field("name", false, 100), "Null value found in non-nullable field `name' on table `person'"},
        {field("name", true, 100), ""},
        {field("code", true, 5), "Value longer (7) than the expected length (5) found in field `code' on table `person'"},
        {field("code", true, 6), ""},
        {field("code", true, 0), ""},
        {field("short", false, 5), "Null value found in non-nullable field `short' on table `person'"},
        {field("absent", true, 5), ""},  // an extra ("field:") field is virtual and may be absent
    };
    for (auto& c : cases) {
        try {
            d.fieldExists(c.f.get());
            EXPECT_EQ(c.error, "") << c.f->getName();
        } catch (std::string const& e) {
            EXPECT_EQ(e, c.error) << c.f->getName();
        }
    }
    // A field with a null table must be refused with its own message.
    drivers_test::TestField loose("x", ValueType::String, nullptr);
    try {
        d.fieldExists(&loose);
        FAIL();
    } catch (std::string const& e) {
        EXPECT_EQ(e, "The field `x' is not associated with a table. This is highly likely an error in the ScanReport.");
    }
}

TEST(CSVDriver, LookupsGoThroughTheCaches) {
    TestDatabase db("cdm", "csv", kVocabulary.string());
    CSVDriver d(db);
    auto r = d.getStandardConceptFromVocabulary("ICD10CM", "I11");
    // I11 maps to two standard ids, and concept id 201 then answers with the same cached record.
    EXPECT_EQ(r->getAllStandardIds(), (std::vector<int64_t>{300, 100}));
    EXPECT_EQ(d.getStandardConceptFromId(201), r);
    EXPECT_EQ(d.getValueConceptFromVocabulary("LOINC", "1234-5")->getStandardId(), 402);
    EXPECT_EQ(d.getSourceConceptFromVocabulary("ICD10CM", "DUP")->getConceptId(), 205);
    EXPECT_THROW(d.getStandardConceptFromVocabulary("ICD10CM", "I13"), NoConceptData);
    // A vocabulary directory still serves tables.
    TestTable t("CONCEPT_RELATIONSHIP.csv");
    EXPECT_TRUE(d.tableExists(&t));
}

// --- Factory and manager ------------------------------------------------------------------

TEST(DriverFactory, OneDriverPerDescription) {
    morvane_test::TempDir a, b;
    ThreadManager threads(1);
    TestDatabase source("source", "csv", a.path().string());
    TestDatabase cdm("cdm", "csv", a.path().string());
    TestDatabase other("other", "csv", b.path().string());
    // getInstance picks the CSV driver for "csv" and returns the same object for the same
    // description.
    Driver* d1 = Driver::getInstance(source, threads);
    EXPECT_NE(dynamic_cast<CSVDriver*>(d1), nullptr);
    EXPECT_EQ(Driver::getInstance(source, threads), d1);
    // The same directory under another description gets a driver of its own, which answers with
    // that description (its name gives the CDM version, its settings the pool).
    Driver* dc = Driver::getInstance(cdm, threads);
    EXPECT_NE(dc, d1);
    EXPECT_EQ(&dc->getDatabase(), &cdm);
    EXPECT_EQ(&d1->getDatabase(), &source);
    Driver* d2 = Driver::getInstance(other, threads);
    EXPECT_NE(d2, d1);
    delete d1;
    delete dc;
    delete d2;
    // A deleted driver is not handed out again.
    Driver* d3 = Driver::getInstance(source, threads);
    EXPECT_EQ(&d3->getDatabase(), &source);
    delete d3;
}

TEST(DriverFactory, FailedDatabaseDriverLeavesStandardErrorAlone) {
    ThreadManager threads(1);
    struct stat before {}, after {};
    ASSERT_EQ(fstat(2, &before), 0);
    for (const char* name : {"CSV", "postgresql"}) {
        // Port 1 gives a refused connection; the connection text carries a password that must not
        // appear in the error.
        TestDatabase db("cdm", name, "host=127.0.0.1 port=1 dbname=x user=u password=secret connect_timeout=1");
        try {
            Driver::getInstance(db, threads);
            ADD_FAILURE() << name;
        } catch (std::string const& e) {
            // The driver's own reason follows: for PostgreSQL, that nothing listens there.
            EXPECT_EQ(e.rfind(std::string("Cannot start database driver for: `") + name + "': ", 0), 0u) << e;
            if (std::string(name) == "postgresql") EXPECT_NE(e.find("Connection refused"), std::string::npos) << e;
            EXPECT_EQ(e.find("secret"), std::string::npos) << e;
        }
        ASSERT_EQ(fstat(2, &after), 0);
        // The same inode and device on descriptor 2 before and after each attempt show that
        // standard error was not replaced.
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_dev, after.st_dev);
    }
    TestDatabase missing("cdm", "csv", "/nonexistent/morvane/dir");
    EXPECT_THROW(Driver::getInstance(missing, threads), std::string);
}

struct ManagerFixture {
    morvane_test::TempDir a, b;
    ETL etl;
    // Left unconfigured, so the manager makes no Usagi or CSVMap driver.
    TestDatabase usagi, csvMap;  // not configured
    ThreadManager threads{1};
};

TEST(DriverManager, SourceAndCdmInOneDirectoryGetADriverEach) {
    ManagerFixture f;
    f.etl.getSourceDb().setConnectionDetails("csv", f.a.path().string());
    f.etl.getCdmDb().setConnectionDetails("csv", f.a.path().string());
    DriverManager m(f.etl, f.usagi, f.csvMap, f.threads);
    ASSERT_NE(m.getSourceDriver(), m.getCdmDriver());
    EXPECT_EQ(&m.getSourceDriver()->getDatabase(), &f.etl.getSourceDb());
    EXPECT_EQ(&m.getCdmDriver()->getDatabase(), &f.etl.getCdmDb());
    EXPECT_EQ(m.getUsagiDriver(), nullptr);
    EXPECT_EQ(m.getCSVMapDriver(), nullptr);
    m.prepareCdmDB();
    // cleanAll drops the source and CDM drivers, and their getters then return null.
    m.cleanAll();
    EXPECT_EQ(m.getSourceDriver(), nullptr);
    EXPECT_EQ(m.getCdmDriver(), nullptr);
}

TEST(DriverManager, ConfiguredDirectoriesGetDrivers) {
    ManagerFixture f;
    f.etl.getSourceDb().setConnectionDetails("csv", f.a.path().string());
    f.etl.getCdmDb().setConnectionDetails("csv", f.b.path().string());
    TestDatabase usagi("Usagi", "csv", f.a.path().string());
    TestDatabase csvMap("CSVMap", "csv", kVocabulary.string());
    DriverManager m(f.etl, usagi, csvMap, f.threads);
    EXPECT_NE(m.getUsagiDriver(), nullptr);
    EXPECT_NE(m.getUsagiDriver(), m.getSourceDriver());
    EXPECT_NE(m.getCSVMapDriver(), nullptr);
    EXPECT_NE(m.getCSVMapDriver(), m.getCdmDriver());
}

TEST(DriverManager, FailingDriverCleansUpAndPassesTheTextOn) {
    ManagerFixture f;
    f.etl.getSourceDb().setConnectionDetails("csv", f.a.path().string());
    // The CDM directory does not exist, so building the manager throws after the source driver has
    // been made.
    f.etl.getCdmDb().setConnectionDetails("csv", (f.b / "absent").string());
    try {
        DriverManager m(f.etl, f.usagi, f.csvMap, f.threads);
        FAIL();
    } catch (std::string const& e) {
        EXPECT_NE(e.find("does not exist"), std::string::npos) << e;
    }
    // The source driver made before was deleted (and left the factory): a new one is made.
    Driver* again = Driver::getInstance(f.etl.getSourceDb(), f.threads);
    EXPECT_NE(again, nullptr);
    delete again;
}

}  // namespace
