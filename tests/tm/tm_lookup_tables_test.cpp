// Usagi and CSVMap lookup tables read from real lookup directories through the CSV driver.
#include "tm/tm_lookup_tables.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/csv_driver.h"
#include "pipeline_test_support.h"
#include "support/test_support.h"
#include "tm/csvmap_database.h"
#include "tm/usagi_database.h"

using morvane_test::TempDir;
using morvane_test::writeFile;
using namespace pipeline_test;

namespace {

// Scans the database's tables for an exact name match and returns null when there is none, so a
// missing CSV file reaches the table constructor as a null pointer instead of failing here.
AbstractTable const* tableNamed(AbstractDatabase const& db, std::string const& name) {
    for (AbstractTable const* t : db.getAbstractTables())
        if (t->getName() == name) return t;
    return nullptr;
}

// Builds a key from the table's own key index and the code, then reads the concept id of every
// cached row under that key as an integer, in the order the cache yields them.
std::vector<long long> conceptIds(TMUsagiTable const& table, std::string const& code) {
    std::vector<long long> ids;
    for (Row* row : collect(table.getFromCache(keyOf(table.getKeyIndex(), Value(code)))))
        ids.push_back(row->getValue(table.getConceptIdField())->as_int());
    return ids;
}

// Works like conceptIds for a CSVMap table, but reads each matching row's destination field as a
// string.
std::vector<std::string> destinations(TMCSVMapTable const& table, std::string const& key) {
    std::vector<std::string> out;
    for (Row* row : collect(table.getFromCache(keyOf(table.getKeyIndex(), Value(key)))))
        out.push_back(row->getValue(table.getDestinationField())->as_string());
    return out;
}

// gender.csv has four data rows: M appears twice, with 8507 before 8551, and one row has an empty
// code.
TEST(TMUsagiTable, LoadsEveryRowAndFindsAllRowsOfACodeInFileOrder) {
    TempDir dir;
    writeFile(dir / "gender.csv",
              "source_code,target_concept_id,comment\n"
              "M,8507,male\n"
              "F,8532,female\n"
              "M,8551,again\n"
              ",0,empty code\n");
    UsagiDatabase db;
    db = dir.path().c_str();
    CSVDriver driver(db);
    TMUsagiTable table(tableNamed(db, "gender.csv"), &driver);

    EXPECT_TRUE(table.indicesFrozen());
    EXPECT_EQ(table.getConceptIdField()->getName(), "target_concept_id");
    // The count of 4 includes the row whose code is empty, so a blank key still takes a place in
    // the cache.
    EXPECT_EQ(table.getCache().size(), 4u);
    EXPECT_EQ(conceptIds(table, "M"), (std::vector<long long>{8507, 8551}));
    EXPECT_EQ(conceptIds(table, "F"), (std::vector<long long>{8532}));
    EXPECT_TRUE(conceptIds(table, "X").empty());
    // The cache carries the key and the looked-up field only.
    EXPECT_EQ(table.getCachedHeader().getOrderedHeaders().size(), 2u);
}

// Each case leaves out or misspells a column. The third case shows that names are matched exactly:
// `Source_Code` does not stand for `source_code`, so the message names `source_code` as missing.
TEST(TMUsagiTable, MissingColumnsOfTheDescriptionAreReportedByName) {
    ScriptedDriver driver;
    struct Case {
        std::vector<FieldSpec> fields;
        char const* expected;
    };
    std::vector<Case> const cases = {
        {{{"source_code", "varchar"}}, "Field `target_concept_id' is missing"},
        {{{"target_concept_id"}}, "Field `source_code' is missing"},
        {{{"Source_Code", "varchar"}, {"target_concept_id"}}, "Field `source_code' is missing"},
    };
    for (Case const& k : cases) {
        auto table = makeTable("usagi", k.fields);
        EXPECT_EQ(thrownText([&] { TMUsagiTable t(table.get(), &driver); }), k.expected);
    }
}

// The fixture builds a fresh directory, database and driver for each test. units.csv holds key kg
// twice, and empty.csv has only a header. The driver is built only after the database has been
// given the directory's path.
class TMCSVMapTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir / "units.csv",
                  "code,unit,label\n"
                  "kg,9529,kilogram\n"
                  "g,8504,gram\n"
                  "kg,9999,duplicate\n");
        writeFile(dir / "empty.csv", "code,unit\n");
        db = dir.path().c_str();
        driver = std::make_unique<CSVDriver>(db);
    }

    TempDir dir;
    CSVMapDatabase db;
    std::unique_ptr<CSVDriver> driver;
};

TEST_F(TMCSVMapTableTest, MapsKeysToTheDestinationColumn) {
    TMCSVMapTable table(tableNamed(db, "units.csv"), driver.get(), "code", "unit");
    // Both kg rows come back in file order, and KG finds nothing, so keys are compared
    // case-sensitively.
    EXPECT_EQ(destinations(table, "kg"), (std::vector<std::string>{"9529", "9999"}));
    EXPECT_EQ(destinations(table, "g"), (std::vector<std::string>{"8504"}));
    EXPECT_TRUE(destinations(table, "KG").empty());
}

// Every label is unique, so using one column as both key and destination returns exactly the
// looked-up value.
TEST_F(TMCSVMapTableTest, TheSameFieldAsKeyAndDestinationMapsAValueToItself) {
    TMCSVMapTable table(tableNamed(db, "units.csv"), driver.get(), "label", "label");
    for (std::string v : {"kilogram", "gram", "duplicate"}) EXPECT_EQ(destinations(table, v), (std::vector<std::string>{v}));
}

TEST_F(TMCSVMapTableTest, AnEmptyTableLoadsAndFreezesAnEmptyIndex) {
    TMCSVMapTable table(tableNamed(db, "empty.csv"), driver.get(), "code", "unit");
    EXPECT_TRUE(table.indicesFrozen());
    EXPECT_EQ(table.getCache().size(), 0u);
    EXPECT_TRUE(destinations(table, "kg").empty());
}

TEST_F(TMCSVMapTableTest, FieldNamesAreExactAndMissingOnesAreNamed) {
    AbstractTable const* units = tableNamed(db, "units.csv");
    EXPECT_EQ(thrownText([&] { TMCSVMapTable t(units, driver.get(), "code", "Unit"); }), "Field `Unit' is missing");
    EXPECT_EQ(thrownText([&] { TMCSVMapTable t(units, driver.get(), "Code", "unit"); }), "Field `Code' is missing");
}

// The row with a null key is cached (size 2) but a null-key lookup finds nothing.
TEST(TMLookupTables, RowsWithAnInvalidKeyAreCachedButNeverFound) {
    ScriptedDriver driver;
    auto table = makeTable("map", {{"k", "varchar"}, {"v", "varchar"}});
    TableScript script;
    script.columns = {"k", "v"};
    script.rows = {{Value(), "lost"}, {"a", "found"}};
    driver.script("map", script);
    TMCSVMapTable lookup(table.get(), &driver, "k", "v");
    EXPECT_EQ(lookup.getCache().size(), 2u);
    EXPECT_TRUE(collect(lookup.getFromCache(keyOf(lookup.getKeyIndex(), Value()))).empty());
    EXPECT_EQ(destinations(lookup, "a"), (std::vector<std::string>{"found"}));
}

// `failAt` makes the scripted reader throw partway through. The constructor does not catch it, and
// its text comes out unchanged.
TEST(TMLookupTables, AReaderErrorLeavesTheConstructor) {
    ScriptedDriver driver;
    auto table = makeTable("map", {{"k", "varchar"}, {"v", "varchar"}});
    TableScript script;
    script.columns = {"k", "v"};
    script.rows = {{"a", "1"}, {"b", "2"}};
    script.failAt = 1;
    driver.script("map", script);
    EXPECT_EQ(thrownText([&] { TMCSVMapTable t(table.get(), &driver, "k", "v"); }), "read failed");
}

}  // namespace
