/*
 * Tests how IndexMapConfig splits comma lists, binds key and value strings to a table's fields,
 * orders and compares configs, writes the key file under "keys", and words its exceptions.
 * PersonTable provides a four-field table, and indexOf turns field names into a KeyIndex. A config
 * is either built bound, from a table and two KeyIndex objects, or built from three strings.
 * String-built configs stay unloaded until loadConfig binds them to a table whose name matches.
 * storeConfig writes the sorted value-field string into a file named by the key string.
 */
#include "index/index_map_config.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "index_test_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using TestTable = index_test::Table;

namespace {

// Looks each name up in the order given; a name the table lacks adds the null pointer that
// Table::field returns.
KeyIndex indexOf(TestTable const& table, std::vector<std::string> const& names) {
    KeyIndex index;
    for (auto const& name : names) index.addKeyField(table.field(name));
    return index;
}

struct PersonTable : ::testing::Test {
    // The "a,b" field has a comma in its name, so LoadConfigFailures can show that such a field is
    // never reached from a config string.
    PersonTable() : table("visit_occurrence") {
        table.addField("visit_occurrence_id");
        table.addField("person_id");
        table.addField("visit_start_date", ValueType::Date);
        table.addField("a,b", ValueType::String);
    }
    TestTable table;
};

}  // namespace

TEST(IndexMapConfigSplit, CutsAtEveryCommaKeepingEmptyPieces) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    // Empty text gives no pieces at all, while a lone comma gives two empty pieces; spaces around
    // the pieces are kept as they are.
    for (Case const& c : std::vector<Case>{{"", {}},
                                           {"a", {"a"}},
                                           {"a,,b", {"a", "", "b"}},
                                           {"a,", {"a", ""}},
                                           {",", {"", ""}},
                                           {" a , b", {" a ", " b"}}})
        EXPECT_EQ(IndexMapConfig::splitCommaSeparatedString(c.text), c.pieces) << c.text;
}

TEST_F(PersonTable, BoundConfigurationNamesItsFieldsSorted) {
    // The key is given as visit_occurrence_id then person_id, yet its string comes out sorted.
    IndexMapConfig config(&table, indexOf(table, {"visit_occurrence_id", "person_id"}),
                          indexOf(table, {"visit_start_date"}));
    EXPECT_TRUE(config.isLoaded());
    EXPECT_EQ(config.getTableStr(), "visit_occurrence");
    EXPECT_EQ(config.getKeyIndexStr(), "person_id,visit_occurrence_id");
    EXPECT_EQ(config.getValueIndexStr(), "visit_start_date");
}

TEST_F(PersonTable, IdentityIsTableAndKeyNotValue) {
    // a and b differ only in their value string; c and d show that the table is compared before
    // the key, because "l" sorts after "a" yet c < d.
    IndexMapConfig a("t", "k", "v1"), b("t", "k", "v2"), c("t", "l", "v1"), d("u", "a", "v1");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a < c);
    EXPECT_TRUE(c < d);
    // a and b are equivalent, so the set keeps only a, which is inserted first: that gives three
    // elements, and the first one has value "v1".
    std::set<IndexMapConfig> set{a, b, c, d};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.begin()->getValueIndexStr(), "v1");
}

TEST_F(PersonTable, LoadConfigBindsFieldsByExactName) {
    // An empty value string binds to a value index with no fields.
    IndexMapConfig config("visit_occurrence", "person_id,visit_occurrence_id", "");
    config.loadConfig(&table);
    EXPECT_TRUE(config.isLoaded());
    EXPECT_EQ(config.getTable(), &table);
    EXPECT_EQ(config.getKeyIndex().getFieldCount(), 2u);
    EXPECT_EQ(config.getValueIndex().getFieldCount(), 0u);
    EXPECT_EQ(config.getKeyIndex().indexAsString(), "person_id,visit_occurrence_id");
}

TEST_F(PersonTable, LoadConfigFailures) {
    {
        // Field names are matched case-sensitively, so "Person_ID" does not match person_id.
        IndexMapConfig config("visit_occurrence", "Person_ID", "");
        try {
            config.loadConfig(&table);
            FAIL() << "a field differing in case must not bind";
        } catch (IndexFieldMissingException const& e) {
            EXPECT_STREQ(e.what(), "Field required for index `Person_ID' is missing on the table `visit_occurrence'");
        }
        // A failed binding leaves the config unloaded.
        EXPECT_FALSE(config.isLoaded());
    }
    {
        // A comma inside a field name cannot survive the file's form: it is two names on reading.
        IndexMapConfig config("visit_occurrence", "a,b", "");
        // "a,b" splits into "a" and "b", and the table has neither field.
        EXPECT_THROW(config.loadConfig(&table), IndexFieldMissingException);
    }
    {
        // The config names "person" but is loaded against visit_occurrence, so the table check
        // fails before any fields are bound, and no table is kept.
        IndexMapConfig config("person", "person_id", "");
        try {
            config.loadConfig(&table);
            FAIL();
        } catch (NotCorrectTableException const& e) {
            EXPECT_STREQ(e.what(),
                         "When trying to load table indexes - table `visit_occurrence' was mapped to the input "
                         "table `person'");
        }
        EXPECT_EQ(config.getTable(), nullptr);
    }
}

TEST_F(PersonTable, StoreConfigWritesAndReplacesTheIndexMapFile) {
    morvane_test::TempDir dir;
    // The value fields are given out of order, and the file receives them sorted.
    IndexMapConfig config(&table, indexOf(table, {"person_id"}), indexOf(table, {"visit_start_date", "visit_occurrence_id"}));
    fs::create_directories(dir.path() / "keys");
    // The old content is longer than the new, so the exact comparison below shows the file is
    // replaced, not overwritten in place.
    morvane_test::writeFile(dir.path() / "keys" / "person_id", "old content that is longer\nsecond line");
    config.storeConfig(dir.path());
    EXPECT_EQ(morvane_test::readFile(dir.path() / "keys" / "person_id"), "visit_occurrence_id,visit_start_date");

    IndexMapConfig empty(&table, indexOf(table, {"visit_occurrence_id"}), KeyIndex());
    // A config with an empty value index still writes its key file, with empty content.
    empty.storeConfig(dir.path());
    EXPECT_EQ(morvane_test::readFile(dir.path() / "keys" / "visit_occurrence_id"), "");
    // Nothing but the two maps is left behind.
    std::size_t entries = 0;
    for (auto const& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    // The only entry in the table directory is "keys"; both key files sit inside it.
    EXPECT_EQ(entries, 1u);
}

TEST_F(PersonTable, StoreConfigFailures) {
    morvane_test::TempDir dir;
    // A config built from strings and never loaded cannot be stored, and the store fails before it
    // creates the "keys" directory.
    IndexMapConfig named("visit_occurrence", "person_id", "");
    try {
        named.storeConfig(dir.path());
        FAIL();
    } catch (ModelNotLoadedException const& e) {
        EXPECT_STREQ(e.what(), "The index map for table `visit_occurrence' has not yet had its model loaded");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "keys"));

    // A key string that is no single path component never reaches the file system.
    TestTable odd("odd");
    odd.addField("../x");
    IndexMapConfig unsafe(&odd, indexOf(odd, {"../x"}), KeyIndex());
    // "../x" is not a single path component, and an empty key string is refused in the same way.
    EXPECT_THROW(unsafe.storeConfig(dir.path()), std::invalid_argument);
    IndexMapConfig noKey(&odd, KeyIndex(), KeyIndex());
    EXPECT_THROW(noKey.storeConfig(dir.path()), std::invalid_argument);

    // A table directory whose "keys" cannot be created.
    IndexMapConfig config(&table, indexOf(table, {"person_id"}), KeyIndex());
    try {
        // The parent directories do not exist, and they are not created; the error names the
        // "keys" path that could not be made.
        config.storeConfig(dir.path() / "missing" / "deeper");
        FAIL();
    } catch (FilePermissionError const& e) {
        EXPECT_EQ(std::string(e.what()), "The path `" + (dir.path() / "missing" / "deeper" / "keys").string() +
                                             "' could not be accessed - please check file permissions");
    }
}

TEST(IndexPersistenceErrors, MessagesNameBothValues) {
    // Both configs share the same table and key, and the message names the old and the new value
    // strings.
    IndexMapConfig registered("person", "person_id", "gender_concept_id");
    IndexMapConfig redefined("person", "person_id", "year_of_birth");
    EXPECT_STREQ(RedefineValidationError(registered, redefined).what(),
                 "The index map for the key (person) person_id is being redefined. The value changed from "
                 "gender_concept_id to year_of_birth");
    TestTable t("death");
    EXPECT_STREQ(MissingTableError(&t).what(),
                 "No configuration exists for the table `death'. The Index Map Manager is unable to store "
                 "information for this table.");
}
