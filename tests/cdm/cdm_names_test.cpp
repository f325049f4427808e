/*
 * Pins down the CDM driver and version name tables and the parsers built on them. The enums' sizes
 * and numeric values are fixed at compile time. The four maps are compared whole against their
 * expected entries. cdmDriverFromName, cdmVersionFromName and cdmVersionOf are driven through
 * valid names, patch-numbered version names and many near-miss spellings. Lookups in CDM_DRIVERS
 * and CDM_VERSIONS go by exact key, and the parsers fall back to CDM_UNKNOWN_DRIVER and CDM_V5_4
 * when a name is not found.
 */
#include "cdm/cdm_names.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

// Both enums are fixed at 4 bytes with a signed underlying type, which the casts of values such as
// -1 and 6 in EveryValueHasADisplayName rely on.
static_assert(sizeof(CDM_DRIVER) == 4 && std::is_signed_v<std::underlying_type_t<CDM_DRIVER>>);
static_assert(sizeof(CDM_VERSION) == 4 && std::is_signed_v<std::underlying_type_t<CDM_VERSION>>);
// The values must stay contiguous with the unknown driver last, since EveryValueHasADisplayName
// walks them as integers from CDM_CSV to CDM_UNKNOWN_DRIVER.
static_assert(CDM_CSV == 0 && CDM_POSTGRESQL == 1 && CDM_MARIADB == 2 && CDM_PSQL_ODBC == 3 && CDM_SQLSERVER == 4 &&
              CDM_UNKNOWN_DRIVER == 5);
// CDM_V5_4 is 0 and comes before CDM_V5_3, so the numeric order is not the release order; the
// unknown version must stay last for the integer loops.
static_assert(CDM_V5_4 == 0 && CDM_V5_3 == 1 && CDM_V6_0 == 2 && CDM_UNKNOWN_VERSION == 3);

// Whole-map equality catches missing and extra entries alike. The parse maps have no key for the
// unknown values, while both display maps do, each with the text "Unknown".
TEST(CdmNames, MapsHoldExactlyTheirEntries) {
    EXPECT_EQ(CDM_DRIVERS, (std::map<std::string, CDM_DRIVER>{{"csv", CDM_CSV},
                                                              {"postgresql", CDM_POSTGRESQL},
                                                              {"mysql", CDM_MARIADB},
                                                              {"psql-odbc", CDM_PSQL_ODBC},
                                                              {"sqlserver", CDM_SQLSERVER}}));
    // Parse keys are the upper-case "CDMV" spellings; the "CDM v" display texts below are
    // different strings and must not parse.
    EXPECT_EQ(CDM_VERSIONS,
              (std::map<std::string, CDM_VERSION>{{"CDMV5.4", CDM_V5_4}, {"CDMV5.3", CDM_V5_3}, {"CDMV6.0", CDM_V6_0}}));
    // For every driver the parse key and the display text differ; for example "mysql" parses to
    // CDM_MARIADB, whose display text is "MariaDB".
    EXPECT_EQ(CDM_DRIVER_NAMES, (std::map<CDM_DRIVER, std::string>{{CDM_CSV, "CSV"},
                                                                   {CDM_POSTGRESQL, "PostgreSQL"},
                                                                   {CDM_MARIADB, "MariaDB"},
                                                                   {CDM_PSQL_ODBC, "ODBC"},
                                                                   {CDM_SQLSERVER, "SQL Server"},
                                                                   {CDM_UNKNOWN_DRIVER, "Unknown"}}));
    EXPECT_EQ(CDM_VERSION_NAMES, (std::map<CDM_VERSION, std::string>{{CDM_V5_4, "CDM v5.4"},
                                                                     {CDM_V5_3, "CDM v5.3"},
                                                                     {CDM_V6_0, "CDM v6.0"},
                                                                     {CDM_UNKNOWN_VERSION, "Unknown"}}));
}

// Round trip for each listed name: the parsed enum, then its display text fetched with at(), which
// throws if the display map lacks that value.
TEST(CdmNames, NameToValueAndBack) {
    struct Case {
        const char* driverName;
        CDM_DRIVER driver;
        const char* display;
    };
    for (const Case& c : {Case{"csv", CDM_CSV, "CSV"}, Case{"postgresql", CDM_POSTGRESQL, "PostgreSQL"},
                          Case{"mysql", CDM_MARIADB, "MariaDB"}, Case{"psql-odbc", CDM_PSQL_ODBC, "ODBC"},
                          Case{"sqlserver", CDM_SQLSERVER, "SQL Server"}}) {
        // Labels any failure inside the loop with the name under test.
        SCOPED_TRACE(c.driverName);
        EXPECT_EQ(cdmDriverFromName(c.driverName), c.driver);
        EXPECT_EQ(CDM_DRIVER_NAMES.at(cdmDriverFromName(c.driverName)), c.display);
    }
    struct VersionCase {
        const char* databaseName;
        CDM_VERSION version;
        const char* display;
    };
    for (const VersionCase& c : {VersionCase{"CDMV5.4", CDM_V5_4, "CDM v5.4"},
                                 VersionCase{"CDMV5.3", CDM_V5_3, "CDM v5.3"},
                                 VersionCase{"CDMV6.0", CDM_V6_0, "CDM v6.0"}}) {
        SCOPED_TRACE(c.databaseName);
        EXPECT_EQ(cdmVersionFromName(c.databaseName), c.version);
        EXPECT_EQ(CDM_VERSION_NAMES.at(cdmVersionFromName(c.databaseName)), c.display);
    }
}

// Rabbit-in-a-Hat names its targets with a patch number ("CDMV5.3.1"): major and minor choose the
// version; anything else is no version at all, so the caller's fallback applies.
TEST(CdmNames, DocumentNamesWithAPatchNumberTakeMajorAndMinor) {
    struct Case {
        const char* name;
        std::optional<CDM_VERSION> version;
    };
    const Case cases[] = {
        {"CDMV5.3.0", CDM_V5_3}, {"CDMV5.3.1", CDM_V5_3}, {"CDMV5.4", CDM_V5_4},     {"CDMV5.4.2", CDM_V5_4},
        {"CDMV6.0", CDM_V6_0},   {"CDMV6.0.1.7", CDM_V6_0}, {"CDMV5.5.1", std::nullopt}, {"CDMV5.3.", std::nullopt},
        {"CDMV5..3", std::nullopt}, {"CDMV5.3.x", std::nullopt}, {"CDMV5", std::nullopt}, {"CDMV5.", std::nullopt},
        {"cdmv5.3.1", std::nullopt}, {"CDMV5.3.1 ", std::nullopt}, {"CDMV-5.3", std::nullopt},
        {"CDMV99999999999.3", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cdmVersionOf(c.name), c.version);
        // The same name through both parsers: cdmVersionOf reports absence as nullopt, and
        // cdmVersionFromName turns that absence into CDM_V5_4. For example, "CDMV5.5.1" gives
        // nullopt and then CDM_V5_4.
        EXPECT_EQ(cdmVersionFromName(c.name), c.version.value_or(CDM_V5_4));
    }
}

// Lookups are exact: any other spelling, display texts included, finds nothing, and the
// automation's fallbacks apply (no dialect; CDM v5.4).
TEST(CdmNames, UnknownNamesFallBack) {
    // Display texts, other casings, underscores for hyphens, surrounding spaces and the empty
    // string must all miss.
    for (const char* name : {"PostgreSQL", "POSTGRESQL", "Postgresql", "postgreSQL", "mariadb", "MySQL", "odbc",
                             "psql_odbc", "PSQL-ODBC", "SQL Server", "sqlServer", "CSV", "", " csv", "csv ",
                             "Unknown"}) {
        SCOPED_TRACE(std::string("driver '") + name + "'");
        // Both find and at() are checked, so the maps themselves reject the spelling and not only
        // the parser.
        EXPECT_EQ(CDM_DRIVERS.find(name), CDM_DRIVERS.end());
        EXPECT_THROW((void)CDM_DRIVERS.at(name), std::out_of_range);
        EXPECT_EQ(cdmDriverFromName(name), CDM_UNKNOWN_DRIVER);
    }
    // "CDM v6.0" is a display text: it must not select v6.0.
    for (const char* name : {"CDM v5.3", "CDM v6.0", "cdmv5.3", "cdmv6.0", "CDMv6.0", "CDMV5.3 ", " CDMV6.0", "CDMV5.5",
                             "", "Unknown"}) {
        SCOPED_TRACE(std::string("version '") + name + "'");
        EXPECT_EQ(CDM_VERSIONS.find(name), CDM_VERSIONS.end());
        EXPECT_THROW((void)CDM_VERSIONS.at(name), std::out_of_range);
        EXPECT_EQ(cdmVersionFromName(name), CDM_V5_4);
    }
    // The entry counts are unchanged after all the failed lookups above, so none of them added a
    // key.
    EXPECT_EQ(CDM_DRIVERS.size(), 5u);
    EXPECT_EQ(CDM_VERSIONS.size(), 3u);
    EXPECT_EQ(CDM_DRIVER_NAMES.size(), 6u);
    EXPECT_EQ(CDM_VERSION_NAMES.size(), 4u);
}

// Every value from the first to the unknown one has a non-empty display text; at() throws for any
// value that is missing.
TEST(CdmNames, EveryValueHasADisplayName) {
    for (int driver = CDM_CSV; driver <= CDM_UNKNOWN_DRIVER; ++driver)
        EXPECT_FALSE(CDM_DRIVER_NAMES.at(static_cast<CDM_DRIVER>(driver)).empty()) << driver;
    for (int version = CDM_V5_4; version <= CDM_UNKNOWN_VERSION; ++version)
        EXPECT_FALSE(CDM_VERSION_NAMES.at(static_cast<CDM_VERSION>(version)).empty()) << version;
    // One step past either end of each enum has no display entry and throws std::out_of_range.
    EXPECT_THROW((void)CDM_DRIVER_NAMES.at(static_cast<CDM_DRIVER>(6)), std::out_of_range);
    EXPECT_THROW((void)CDM_VERSION_NAMES.at(static_cast<CDM_VERSION>(-1)), std::out_of_range);
}
