// The waits that a target's foreign keys put on the tables of a run: a table waits for the loading
// tables its keys name, but never for itself, a table the run does not load, or one whose wait
// would close a circle with the look-ups or the keys taken before.
#include "tm/dependencies/key_order.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <stdexcept>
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

// Only the keys the target has on order the tables: with the CDM's keys off (emptying the data
// tables takes them off on PostgreSQL) nothing waits, with a part of them on only those order, and
// a key of a table on itself is told apart only while it is on.
TEST(KeyWaits, OnlyTheKeysTheTargetHasOnOrderTheTables) {
    std::vector<CDM_Constraint> const& declared = CDMTables::getInstance(CDM_V5_4).getConstraints();
    std::vector<std::string> const tables = {"person", "care_site", "visit_occurrence", "visit_detail",
                                             "condition_occurrence"};
    auto declaredKey = [&declared](std::string const& table, std::string const& column) {
        for (CDM_Constraint const& key : declared)
            if (key.table == table && key.column == column) return key;
        throw std::runtime_error("no declared key " + table + "." + column);
    };
    // As a catalogue spells them: another case, its own column case.
    auto listed = [](CDM_Constraint key) {
        for (std::string* name : {&key.table, &key.column, &key.refTable})
            for (char& c : *name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (char& c : key.refColumn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return key;
    };
    CDM_Constraint const visitPerson = declaredKey("visit_occurrence", "person_id");
    CDM_Constraint const conditionVisit = declaredKey("condition_occurrence", "visit_occurrence_id");
    CDM_Constraint const preceding = declaredKey("visit_occurrence", "preceding_visit_occurrence_id");
    struct Case {
        char const* name;
        std::vector<CDM_Constraint> present;
        Waits expected;
        std::vector<std::pair<std::string, std::string>> ownVisitKeys;
    };
    Case const cases[] = {
        {"every key off", {}, {}, {}},
        {"only keys the CDM does not declare", {key("person", "visit_occurrence"), key("care_site", "person")}, {}, {}},
        {"a key on a column the CDM declares, naming another table", {{"visit_occurrence", "person_id", "provider", "PROVIDER_ID"}}, {}, {}},
        {"two keys on", {listed(visitPerson), listed(conditionVisit)},
         {{"visit_occurrence", {"person"}}, {"condition_occurrence", {"visit_occurrence"}}}, {}},
        {"the key of visits on visits alone", {listed(preceding)}, {}, {{"preceding_visit_occurrence_id", "VISIT_OCCURRENCE_ID"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CDM_Constraint> const on = keysOn(declared, c.present);
        EXPECT_EQ(keyWaits(tables, {}, on), c.expected);
        EXPECT_EQ(ownKeyColumns("visit_occurrence", on), c.ownVisitKeys);
    }
    // Every key on: a visit detail names its parent and the detail before it.
    EXPECT_EQ(ownKeyColumns("visit_detail", keysOn(declared, declared)),
              (std::vector<std::pair<std::string, std::string>>{{"preceding_visit_detail_id", "VISIT_DETAIL_ID"},
                                                                {"parent_visit_detail_id", "VISIT_DETAIL_ID"}}));
}

}  // namespace
