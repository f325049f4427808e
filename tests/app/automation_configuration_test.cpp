/*
 * Checks AutomationConfiguration: a new object has every flag off and every text and table list
 * empty. Table setters add their CDM tables to the automated list, and the two vocabulary setters
 * share one directory and backup pair. shouldTableLoad defers to a Database given as the
 * limited-tables loader. Each test builds its own object, so no state carries between them.
 */
#include "app/automation_configuration.h"

#include <gtest/gtest.h>

#include "db/database.h"

namespace {

using Tables = std::vector<std::string>;

TEST(AutomationConfiguration, NewObjectHasEverythingOff) {
    AutomationConfiguration a;
    EXPECT_FALSE(a.getAlwaysSetupOmopCdmTables() || a.getSetupOnceOmopCdmTables() || a.getAlwaysAddVocabularyData() ||
                 a.getAddOnceVocabularyData() || a.getCleanOmopDataTables() || a.getPrecedingVisitIds() ||
                 a.getObservationPeriod() || a.getConditionEra() || a.getDrugEra() || a.getDoseEra());
    EXPECT_TRUE(a.getVocabularyDirectory().empty());
    EXPECT_TRUE(a.getVocabularyBackup().empty());
    EXPECT_TRUE(a.getAutomatedTables().empty());
}

TEST(AutomationConfiguration, TableSettersListTheirTablesInCallOrder) {
    struct Case {
        bool preceding, observation, condition, drug, dose;
        Tables expected;
    };
    // The second case shows that setPrecedingVisitIds sets its own flag yet adds no table to the
    // list.
    const Case cases[] = {
        {false, false, false, true, true, {"drug_era", "dose_era"}},
        {true, false, false, false, false, {}},
        {true, true, true, true, true, {"observation_period", "condition_era", "drug_era", "dose_era"}},
        {false, true, false, false, true, {"observation_period", "dose_era"}},
    };
    for (const auto& c : cases) {
        AutomationConfiguration a;
        if (c.preceding) a.setPrecedingVisitIds();
        if (c.observation) a.setObservationPeriod();
        if (c.condition) a.setConditionEra();
        if (c.drug) a.setDrugEra();
        if (c.dose) a.setDoseEra();
        EXPECT_EQ(a.getAutomatedTables(), c.expected);
        EXPECT_EQ(a.getPrecedingVisitIds(), c.preceding);
        EXPECT_EQ(a.getDrugEra(), c.drug);
    }
}

TEST(AutomationConfiguration, VocabularySettersOverwriteEachOthersTexts) {
    AutomationConfiguration a;
    // The later setter's directory and backup replace the earlier's, while both flags stay set.
    a.setAlwaysAddVocabularyData("/v1", "/b1");
    a.setAddOnceVocabularyData("/v2", "/b2");
    EXPECT_TRUE(a.getAlwaysAddVocabularyData());
    EXPECT_TRUE(a.getAddOnceVocabularyData());
    EXPECT_EQ(a.getVocabularyDirectory(), "/v2");
    EXPECT_EQ(a.getVocabularyBackup(), "/b2");
}

TEST(AutomationConfiguration, ShouldTableLoadAsksTheLoader) {
    Database db;
    AutomationConfiguration a;
    // Limits added to db after this call still count, so the loader is consulted on each query.
    a.setLimitedTablesLoader(&db);
    EXPECT_TRUE(a.shouldTableLoad("person")) << "no limit tables: every table loads";
    db.limitTable("person");
    db.limitTable("death");
    // Once any table is limited, only limited names load, as measurement shows.
    EXPECT_TRUE(a.shouldTableLoad("person"));
    EXPECT_TRUE(a.shouldTableLoad("death"));
    EXPECT_FALSE(a.shouldTableLoad("measurement"));
}

}  // namespace
