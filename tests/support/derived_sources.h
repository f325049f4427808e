#pragma once
// The clinical tables the derived tables are built from, for the program tests of the derived
// tables: visits, conditions and drugs read from three source files into their CDM tables, the four
// derived tables described, and a small set of rows.
#include <map>
#include <string>
#include <vector>

#include "support/mapping_builder.h"

namespace morvane_test {

// Adds the clinical tables to `m`. `dateWord` is the type word of the CDM date columns; with
// `typeConcepts` the concept columns a database CDM requires are set too (the visit's to 0, the
// types to 32817).
inline MappingBuilder derivedSourcesMapping(MappingBuilder m = {}, const std::string& dateWord = "DATE",
                                            bool typeConcepts = false) {
    using Fields = std::vector<MappingBuilder::Field>;
    auto required = [typeConcepts](Fields fields, Fields const& concepts) {
        if (typeConcepts) fields.insert(fields.end(), concepts.begin(), concepts.end());
        return fields;
    };
    m.source("visits.csv", {{"visit_id", "INT"}, {"person", "INT"}, {"start", "DATE"}, {"stop", "DATE"}});
    m.source("conditions.csv",
             {{"id", "INT"}, {"person", "INT"}, {"concept", "INT"}, {"start", "DATE"}, {"stop", "DATE"}});
    m.source("drugs.csv", {{"id", "INT"},
                           {"person", "INT"},
                           {"concept", "INT"},
                           {"start", "DATE"},
                           {"stop", "DATE"},
                           {"quantity", "FLOAT"},
                           {"days", "INT"}});
    m.cdm("visit_occurrence", required({{"visit_occurrence_id", "INTEGER", false},
                                        {"person_id", "INTEGER", false},
                                        {"visit_start_date", dateWord, false},
                                        {"visit_end_date", dateWord},
                                        {"preceding_visit_occurrence_id", "INTEGER"}},
                                       {{"visit_concept_id", "INTEGER", false, "SetValue(0)"},
                                        {"visit_type_concept_id", "INTEGER", false, "SetValue(32817)"}}));
    m.tableMap("visits.csv", "visit_occurrence");
    m.fieldMap("visits.csv", "visit_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("visits.csv", "person", "visit_occurrence", "person_id");
    m.fieldMap("visits.csv", "start", "visit_occurrence", "visit_start_date");
    m.fieldMap("visits.csv", "stop", "visit_occurrence", "visit_end_date");
    m.cdm("condition_occurrence", required({{"condition_occurrence_id", "INTEGER", false},
                                            {"person_id", "INTEGER", false},
                                            {"condition_concept_id", "INTEGER", false},
                                            {"condition_start_date", dateWord, false},
                                            {"condition_end_date", dateWord}},
                                           {{"condition_type_concept_id", "INTEGER", false, "SetValue(32817)"}}));
    m.tableMap("conditions.csv", "condition_occurrence");
    m.fieldMap("conditions.csv", "id", "condition_occurrence", "condition_occurrence_id");
    m.fieldMap("conditions.csv", "person", "condition_occurrence", "person_id");
    m.fieldMap("conditions.csv", "concept", "condition_occurrence", "condition_concept_id");
    m.fieldMap("conditions.csv", "start", "condition_occurrence", "condition_start_date");
    m.fieldMap("conditions.csv", "stop", "condition_occurrence", "condition_end_date");
    m.cdm("drug_exposure", required({{"drug_exposure_id", "INTEGER", false},
                                     {"person_id", "INTEGER", false},
                                     {"drug_concept_id", "INTEGER", false},
                                     {"drug_exposure_start_date", dateWord, false},
                                     {"drug_exposure_end_date", dateWord},
                                     {"quantity", "FLOAT"},
                                     {"days_supply", "INTEGER"}},
                                    {{"drug_type_concept_id", "INTEGER", false, "SetValue(32817)"}}));
    m.tableMap("drugs.csv", "drug_exposure");
    m.fieldMap("drugs.csv", "id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("drugs.csv", "person", "drug_exposure", "person_id");
    m.fieldMap("drugs.csv", "concept", "drug_exposure", "drug_concept_id");
    m.fieldMap("drugs.csv", "start", "drug_exposure", "drug_exposure_start_date");
    m.fieldMap("drugs.csv", "stop", "drug_exposure", "drug_exposure_end_date");
    m.fieldMap("drugs.csv", "quantity", "drug_exposure", "quantity");
    m.fieldMap("drugs.csv", "days", "drug_exposure", "days_supply");
    m.derivedTables({"observation_period", "condition_era", "drug_era", "dose_era"});
    return m;
}

// Person 1: two visits out of order, conditions of one concept in two eras, two refills of a drug
// 6 days apart; person 2: two visits, one condition, one drug; person 3: one visit and one condition.
// Drugs 1001 and 1002 have the ingredient 5001.
inline const std::map<std::string, std::string> kDerivedSources = {
    {"visits.csv",
     "visit_id,person,start,stop\n1,2,2020-03-01,2020-03-02\n2,1,2020-01-10,2020-01-12\n"
     "3,1,2020-01-05,2020-01-06\n4,2,2020-02-01,2020-02-01\n5,3,2021-07-07,2021-07-08\n"},
    {"conditions.csv",
     "id,person,concept,start,stop\n1,1,100,2020-01-05,2020-01-07\n2,1,100,2020-02-01,2020-02-03\n"
     "3,1,100,2020-04-01,\n4,2,200,2020-03-01,2020-03-05\n5,3,100,2019-12-31,2020-01-02\n"},
    {"drugs.csv",
     "id,person,concept,start,stop,quantity,days\n1,1,1001,2020-01-05,2020-02-04,30,30\n"
     "2,1,1001,2020-02-10,2020-03-11,30,30\n3,2,1002,2020-03-01,2020-03-11,20,10\n"},
};

}  // namespace morvane_test
