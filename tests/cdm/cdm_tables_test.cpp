/*
 * Checks the per-version table registry. CDMTables::getInstance hands out one object per
 * CDM_VERSION, of the concrete class for that version, and throws NoSuchVersion for any other
 * value. The table, index and constraint lists are shared by every object of a class. getTable
 * returns a reference into the table list by exact name and throws NoSuchTable carrying the
 * requested name. Neither exception derives from std::exception, so the helper thrownBy catches
 * each one by its own type and records a failure when a standard exception escapes instead.
 */
#include "cdm/cdm_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <type_traits>
#include <typeinfo>

// Because these do not derive from std::exception, a catch of std::exception does not stop them;
// thrownBy relies on this to tell the two kinds apart.
static_assert(!std::is_base_of_v<std::exception, NoSuchTable>);
static_assert(!std::is_base_of_v<std::exception, NoSuchVersion>);
// CDM_TYPE holds the column types with fixed numbering; the VARCHAR members run in ascending
// length from 1 to 2000.
static_assert(sizeof(CDM_TYPE) == 4);
static_assert(CDM_INTEGER == 0 && CDM_NUMERIC == 1 && CDM_BIGINT == 2 && CDM_DATE == 3 && CDM_TIMESTAMP == 4 &&
              CDM_TEXT == 5 && CDM_VARCHAR_1 == 6 && CDM_VARCHAR_2 == 7 && CDM_VARCHAR_3 == 8 && CDM_VARCHAR_9 == 9 &&
              CDM_VARCHAR_10 == 10 && CDM_VARCHAR_20 == 11 && CDM_VARCHAR_25 == 12 && CDM_VARCHAR_50 == 13 &&
              CDM_VARCHAR_60 == 14 && CDM_VARCHAR_80 == 15 && CDM_VARCHAR_100 == 16 && CDM_VARCHAR_250 == 17 &&
              CDM_VARCHAR_255 == 18 && CDM_VARCHAR_1000 == 19 && CDM_VARCHAR_2000 == 20);
// The records are plain values.
static_assert(std::is_copy_constructible_v<CDM_Table> && !std::is_polymorphic_v<CDM_Table>);
// None of the record types has virtual functions.
static_assert(!std::is_polymorphic_v<CDM_Field> && !std::is_polymorphic_v<CDM_Index> &&
              !std::is_polymorphic_v<CDM_Constraint>);

namespace {

// The exception a call throws, caught only by its own type; a std::exception handler must not see it.
template <typename Exception, typename Call>
Exception thrownBy(Call call) {
    // The std::exception handler comes first, yet it cannot take the expected exception, which has
    // no such base; it only catches standard exceptions that should not have been thrown.
    try {
        call();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "a standard exception escaped: " << e.what();
    } catch (const Exception& e) {
        return e;
    }
    ADD_FAILURE() << "nothing was thrown";
    // After a recorded failure, an object built from an empty braced argument is returned so that
    // the caller can still read it.
    return Exception{{}};
}

}  // namespace

// typeid on the returned reference reports its dynamic type, so each version must yield its own
// subclass, and the unknown version yields UnknownTables.
TEST(CdmRegistry, EachVersionHasItsOwnInstance) {
    const CDMTables& v54 = CDMTables::getInstance(CDM_V5_4);
    const CDMTables& v53 = CDMTables::getInstance(CDM_V5_3);
    const CDMTables& v60 = CDMTables::getInstance(CDM_V6_0);
    const CDMTables& unknown = CDMTables::getInstance(CDM_UNKNOWN_VERSION);
    EXPECT_EQ(typeid(v54), typeid(CDM54Tables));
    EXPECT_EQ(typeid(v53), typeid(CDM53Tables));
    EXPECT_EQ(typeid(v60), typeid(CDM60Tables));
    EXPECT_EQ(typeid(unknown), typeid(UnknownTables));
    // Repeated calls return the same address: there is one instance per version.
    EXPECT_EQ(&CDMTables::getInstance(CDM_V5_4), &v54);
    EXPECT_EQ(&CDMTables::getInstance(CDM_V5_3), &v53);
    EXPECT_EQ(&CDMTables::getInstance(CDM_V6_0), &v60);
    EXPECT_EQ(&CDMTables::getInstance(CDM_UNKNOWN_VERSION), &unknown);
}

// 4 and 5 lie just past CDM_UNKNOWN_VERSION (3). The negatives and both int32 extremes are outside
// the range too, and each error must report the exact value it was given.
TEST(CdmRegistry, VersionsOutsideTheRegistryThrow) {
    for (std::int32_t value : {4, 5, -1, -4, std::numeric_limits<std::int32_t>::max(),
                               std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(value);
        auto version = static_cast<CDM_VERSION>(value);
        NoSuchVersion error = thrownBy<NoSuchVersion>([&] { (void)CDMTables::getInstance(version); });
        EXPECT_EQ(error.missingVersion(), version);
    }
}

// Each getter returns a reference to the same list on every call, for all four versions.
TEST(CdmRegistry, GettersHandOutTheSameStaticLists) {
    for (int v = CDM_V5_4; v <= CDM_UNKNOWN_VERSION; ++v) {
        const CDMTables& set = CDMTables::getInstance(static_cast<CDM_VERSION>(v));
        EXPECT_EQ(&set.getTables(), &set.getTables());
        EXPECT_EQ(&set.getIndices(), &set.getIndices());
        EXPECT_EQ(&set.getConstraints(), &set.getConstraints());
    }
    // The lists belong to the class: an object made outside the registry reads the same ones.
    auto sameLists = [](const CDMTables& own, CDM_VERSION version) {
        // An object built outside the registry is a different object, yet its getters return the
        // registered object's lists, so the lists are per class rather than per object.
        const CDMTables& registered = CDMTables::getInstance(version);
        EXPECT_NE(&own, &registered);
        EXPECT_EQ(&own.getTables(), &registered.getTables());
        EXPECT_EQ(&own.getIndices(), &registered.getIndices());
        EXPECT_EQ(&own.getConstraints(), &registered.getConstraints());
    };
    // The temporaries live until the end of the full expression, long enough for the address
    // comparisons inside sameLists.
    sameLists(CDM54Tables(), CDM_V5_4);
    sameLists(CDM53Tables(), CDM_V5_3);
    sameLists(CDM60Tables(), CDM_V6_0);
    sameLists(UnknownTables(), CDM_UNKNOWN_VERSION);
}

// The unknown version has empty lists, so any getTable call, even for a name every real version
// may hold, throws NoSuchTable.
TEST(CdmRegistry, UnknownVersionHoldsNothing) {
    const CDMTables& unknown = CDMTables::getInstance(CDM_UNKNOWN_VERSION);
    EXPECT_TRUE(unknown.getTables().empty());
    EXPECT_TRUE(unknown.getIndices().empty());
    EXPECT_TRUE(unknown.getConstraints().empty());
    NoSuchTable error = thrownBy<NoSuchTable>([&] { (void)unknown.getTable("concept"); });
    EXPECT_EQ(error.missingTable(), "concept");
}

// getTable returns the element stored in the list rather than a copy: its address equals that of
// the list entry it was found from, for every table of every real version.
TEST(CdmTableLookup, ReturnsTheRecordInPlace) {
    for (int v = CDM_V5_4; v <= CDM_V6_0; ++v) {
        const CDMTables& set = CDMTables::getInstance(static_cast<CDM_VERSION>(v));
        for (const CDM_Table& table : set.getTables()) EXPECT_EQ(&set.getTable(table.name), &table) << table.name;
    }
    const CDMTables& v54 = CDMTables::getInstance(CDM_V5_4);
    // "person" is the first table of the v5.4 list.
    EXPECT_EQ(&v54.getTable("person"), &v54.getTables().front());
}

// Case, surrounding whitespace, a trailing newline, a plural and a prefix all fail, and each error
// carries the exact name that was asked for.
TEST(CdmTableLookup, NamesMatchExactly) {
    const CDMTables& v54 = CDMTables::getInstance(CDM_V5_4);
    for (const char* name : {"PERSON", "Person", " person", "person ", "", "person\n", "persons", "perso",
                             "CONCEPT", "Concept", "concept "}) {
        SCOPED_TRACE(std::string("'") + name + "'");
        NoSuchTable error = thrownBy<NoSuchTable>([&] { (void)v54.getTable(name); });
        EXPECT_EQ(error.missingTable(), name);
    }
    // A name with an embedded NUL is not cut short.
    std::string withNul("person\0x", 8);
    // The string is built with an explicit length of 8, so the NUL and the "x" after it are part
    // of the name, and the error reports all 8 bytes.
    EXPECT_EQ(thrownBy<NoSuchTable>([&] { (void)v54.getTable(withNul); }).missingTable(), withNul);
}

// Each table belongs to some versions only; asking another version for it throws. Names are
// case-sensitive, so "NOTE_NLP" misses even where "note_nlp" exists.
TEST(CdmTableLookup, TablesOfOtherVersionsAreMissing) {
    struct Case {
        CDM_VERSION version;
        const char* table;
        bool present;
    };
    const Case cases[] = {
        {CDM_V5_4, "attribute_definition", false}, {CDM_V5_4, "survey_conduct", false},
        {CDM_V5_4, "location_history", false},     {CDM_V5_4, "episode", true},
        {CDM_V5_4, "episode_event", true},         {CDM_V5_4, "death", true},
        {CDM_V5_3, "attribute_definition", true},  {CDM_V5_3, "episode", false},
        {CDM_V5_3, "episode_event", false},        {CDM_V5_3, "survey_conduct", false},
        {CDM_V6_0, "attribute_definition", false}, {CDM_V6_0, "death", false},
        {CDM_V6_0, "episode", false},              {CDM_V6_0, "episode_event", false},
        {CDM_V6_0, "cohort", false},               {CDM_V6_0, "cohort_definition", false},
        {CDM_V6_0, "survey_conduct", true},        {CDM_V6_0, "location_history", true},
        {CDM_V6_0, "note_nlp", true},              {CDM_V6_0, "NOTE_NLP", false},
        {CDM_V6_0, "Note_nlp", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(CDM_VERSION_NAMES.at(c.version)) + " " + c.table);
        const CDMTables& set = CDMTables::getInstance(c.version);
        if (c.present) {
            // A found table's record holds the same name it was looked up by.
            EXPECT_EQ(set.getTable(c.table).name, c.table);
        } else {
            EXPECT_EQ(thrownBy<NoSuchTable>([&] { (void)set.getTable(c.table); }).missingTable(), c.table);
        }
    }
}
