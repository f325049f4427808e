// The waits that a target's foreign keys put on the tables of a run: a table waits for the loading
// tables its keys name, but never for itself, a table the run does not load, or one whose wait
// would close a circle with the look-ups or the keys taken before.
#include "tm/dependencies/key_order.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cdm/cdm_tables.h"

namespace {

using Waits = std::map<std::string, std::set<std::string>>;

CDM_Constraint key(std::string const& table, std::string const& refTable) {
    return {table, refTable + "_id", refTable, refTable + "_ID"};
}

TEST(KeyWaits, OrderOnlyWhatCanBeOrdered) {
    struct Case {
        char const* name;
        std::vector<std::string> tables;
        Waits needs;
        std::vector<CDM_Constraint> keys;
        Waits expected;
    };
    Case const cases[] = {
        {"a key between two loading tables", {"person", "visit"}, {}, {key("visit", "person")},
         {{"visit", {"person"}}}},
        {"the named table is not loaded", {"visit"}, {}, {key("visit", "person")}, {}},
        {"the referring table is not loaded", {"person"}, {}, {key("visit", "person")}, {}},
        {"a key of a table on itself", {"visit"}, {}, {key("visit", "visit")}, {}},
        {"several keys, each table waits for all it names",
         {"person", "provider", "visit", "condition"}, {},
         {key("visit", "person"), key("visit", "provider"), key("condition", "visit"), key("condition", "person")},
         {{"visit", {"person", "provider"}}, {"condition", {"visit", "person"}}}},
        {"the named table looks the referring one up", {"person", "visit"}, {{"person", {"visit"}}},
         {key("visit", "person")}, {}},
        {"a circle through the look-ups of a third table", {"person", "location", "visit"},
         {{"person", {"location"}}, {"location", {"visit"}}}, {key("visit", "person")}, {}},
        {"two keys naming each other: the first in the schema's order wins", {"a", "b"}, {},
         {key("a", "b"), key("b", "a")}, {{"a", {"b"}}}},
        {"a longer circle of keys: the key that closes it is left out", {"a", "b", "c"}, {},
         {key("a", "b"), key("b", "c"), key("c", "a")}, {{"a", {"b"}}, {"b", {"c"}}}},
        {"a look-up the key agrees with", {"person", "visit"}, {{"visit", {"person"}}}, {key("visit", "person")},
         {{"visit", {"person"}}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyWaits(c.tables, c.needs, c.keys), c.expected);
    }
}

// The declared keys of the CDM order its clinical tables after the tables they name.
TEST(KeyWaits, TheCdmKeysOrderVisitsAfterPersonsAndClinicalRowsAfterVisits) {
    std::vector<std::string> const tables = {"condition_occurrence", "visit_occurrence", "person", "care_site",
                                             "drug_exposure"};
    Waits const waits = keyWaits(tables, {}, CDMTables::getInstance(CDM_V5_4).getConstraints());
    EXPECT_EQ(waits.at("visit_occurrence"), (std::set<std::string>{"person", "care_site"}));
    EXPECT_EQ(waits.at("condition_occurrence"), (std::set<std::string>{"person", "visit_occurrence"}));
    EXPECT_EQ(waits.at("drug_exposure"), (std::set<std::string>{"person", "visit_occurrence"}));
    EXPECT_EQ(waits.at("person"), (std::set<std::string>{"care_site"}));
    EXPECT_EQ(waits.count("care_site"), 0u);
}

}  // namespace
