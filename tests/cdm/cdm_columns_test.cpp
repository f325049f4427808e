// Particular columns of the three CDM versions: position, type, nullability. The cases are the
// places where versions, or like-named columns within one version, differ.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cdm/cdm_tables.h"

namespace {

// Expected description of one column (name, CDM type and nullability), compared member by member
// with the CDM_Field entries that CDMTables returns.
struct Column {
    const char* name;
    CDM_TYPE type;
    bool nullable;
};

// Compares a table's full column list with the expected one, position by position, so a column
// that is moved, added, dropped, retyped or changes nullability fails.
void expectColumns(CDM_VERSION version, const std::string& table, const std::vector<Column>& expected) {
    // Every failure below carries the version name and the table name; CDM_VERSION_NAMES.at throws
    // if the version has no name entry.
    SCOPED_TRACE(CDM_VERSION_NAMES.at(version) + " " + table);
    const auto& fields = CDMTables::getInstance(version).getTable(table).fields;
    // Fatal on a size mismatch so the loop never indexes past the shorter list; ASSERT returns
    // only from this helper, so WholeTables goes on to the next table.
    ASSERT_EQ(fields.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Reports a 1-based position, matching the positions used in SingleColumns; e.g. a
        // mismatch at i = 4 prints "column 5".
        EXPECT_EQ(fields[i].name, expected[i].name) << "column " << i + 1;
        EXPECT_EQ(fields[i].type, expected[i].type) << expected[i].name;
        EXPECT_EQ(fields[i].nullable, expected[i].nullable) << expected[i].name;
    }
}

}  // namespace

// Each call fixes every column of one table; several differ from like-named tables in other
// versions, such as note_nlp.offset, which is varchar(250) in v6.0 but varchar(50) in v5.3 and
// v5.4 (see SingleColumns).
TEST(CdmColumns, WholeTables) {
    expectColumns(CDM_V5_4, "concept",
                  {{"concept_id", CDM_INTEGER, false},
                   {"concept_name", CDM_VARCHAR_255, false},
                   {"domain_id", CDM_VARCHAR_20, false},
                   {"vocabulary_id", CDM_VARCHAR_20, false},
                   {"concept_class_id", CDM_VARCHAR_20, false},
                   {"standard_concept", CDM_VARCHAR_1, true},
                   {"concept_code", CDM_VARCHAR_50, false},
                   {"valid_start_date", CDM_DATE, false},
                   {"valid_end_date", CDM_DATE, false},
                   {"invalid_reason", CDM_VARCHAR_1, true}});
    // country_source_value is varchar(80) here, one of the two v5.4 exceptions to the varchar(50)
    // rule for *_source_value columns checked in TypeTotalsAndSourceValueWidths.
    expectColumns(CDM_V5_4, "location",
                  {{"location_id", CDM_BIGINT, false},
                   {"address_1", CDM_VARCHAR_50, true},
                   {"address_2", CDM_VARCHAR_50, true},
                   {"city", CDM_VARCHAR_50, true},
                   {"state", CDM_VARCHAR_2, true},
                   {"zip", CDM_VARCHAR_9, true},
                   {"county", CDM_VARCHAR_20, true},
                   {"location_source_value", CDM_VARCHAR_50, true},
                   {"country_concept_id", CDM_INTEGER, true},
                   {"country_source_value", CDM_VARCHAR_80, true},
                   {"latitude", CDM_NUMERIC, true},
                   {"longitude", CDM_NUMERIC, true}});
    // cdm_version stays nullable while cdm_version_concept_id is required.
    expectColumns(CDM_V5_4, "cdm_source",
                  {{"cdm_source_name", CDM_VARCHAR_255, false},
                   {"cdm_source_abbreviation", CDM_VARCHAR_25, false},
                   {"cdm_holder", CDM_VARCHAR_255, false},
                   {"source_description", CDM_TEXT, true},
                   {"source_documentation_reference", CDM_VARCHAR_255, true},
                   {"cdm_etl_reference", CDM_VARCHAR_255, true},
                   {"source_release_date", CDM_DATE, false},
                   {"cdm_release_date", CDM_DATE, false},
                   {"cdm_version", CDM_VARCHAR_10, true},
                   {"cdm_version_concept_id", CDM_INTEGER, false},
                   {"vocabulary_version", CDM_VARCHAR_20, false}});
    // drg_source_value at position 22 is varchar(3), the other listed exception to the varchar(50)
    // source-value rule.
    expectColumns(CDM_V5_3, "cost",
                  {{"cost_id", CDM_BIGINT, false},
                   {"cost_event_id", CDM_BIGINT, false},
                   {"cost_domain_id", CDM_VARCHAR_20, false},
                   {"cost_type_concept_id", CDM_INTEGER, false},
                   {"currency_concept_id", CDM_INTEGER, true},
                   {"total_charge", CDM_NUMERIC, true},
                   {"total_cost", CDM_NUMERIC, true},
                   {"total_paid", CDM_NUMERIC, true},
                   {"paid_by_payer", CDM_NUMERIC, true},
                   {"paid_by_patient", CDM_NUMERIC, true},
                   {"paid_patient_copay", CDM_NUMERIC, true},
                   {"paid_patient_coinsurance", CDM_NUMERIC, true},
                   {"paid_patient_deductible", CDM_NUMERIC, true},
                   {"paid_by_primary", CDM_NUMERIC, true},
                   {"paid_ingredient_cost", CDM_NUMERIC, true},
                   {"paid_dispensing_fee", CDM_NUMERIC, true},
                   {"payer_plan_period_id", CDM_BIGINT, true},
                   {"amount_allowed", CDM_NUMERIC, true},
                   {"revenue_code_concept_id", CDM_INTEGER, true},
                   {"revenue_code_source_value", CDM_VARCHAR_50, true},
                   {"drg_concept_id", CDM_INTEGER, true},
                   {"drg_source_value", CDM_VARCHAR_3, true}});
    expectColumns(CDM_V5_3, "fact_relationship",
                  {{"domain_concept_id_1", CDM_INTEGER, false},
                   {"fact_id_1", CDM_BIGINT, false},
                   {"domain_concept_id_2", CDM_INTEGER, false},
                   {"fact_id_2", CDM_BIGINT, false},
                   {"relationship_concept_id", CDM_INTEGER, false}});
    // Nullability does not follow type within this table: section_concept_id and
    // note_nlp_source_concept_id are required, while snippet and offset are not.
    expectColumns(CDM_V6_0, "note_nlp",
                  {{"note_nlp_id", CDM_BIGINT, false},
                   {"note_id", CDM_BIGINT, false},
                   {"section_concept_id", CDM_INTEGER, false},
                   {"snippet", CDM_VARCHAR_250, true},
                   {"offset", CDM_VARCHAR_250, true},
                   {"lexical_variant", CDM_VARCHAR_250, false},
                   {"note_nlp_concept_id", CDM_INTEGER, false},
                   {"nlp_system", CDM_VARCHAR_250, true},
                   {"nlp_date", CDM_DATE, false},
                   {"nlp_datetime", CDM_TIMESTAMP, true},
                   {"term_exists", CDM_VARCHAR_1, true},
                   {"term_temporal", CDM_VARCHAR_50, true},
                   {"term_modifiers", CDM_VARCHAR_2000, true},
                   {"note_nlp_source_concept_id", CDM_INTEGER, false}});
    // In v6.0 the datetime columns are required and the date columns nullable, e.g.
    // visit_detail_start_datetime false against visit_detail_start_date true;
    // discharge_to_concept_id and admitted_from_concept_id are required while their source values
    // are nullable.
    expectColumns(CDM_V6_0, "visit_detail",
                  {{"visit_detail_id", CDM_BIGINT, false},
                   {"person_id", CDM_BIGINT, false},
                   {"visit_detail_concept_id", CDM_INTEGER, false},
                   {"visit_detail_start_date", CDM_DATE, true},
                   {"visit_detail_start_datetime", CDM_TIMESTAMP, false},
                   {"visit_detail_end_date", CDM_DATE, true},
                   {"visit_detail_end_datetime", CDM_TIMESTAMP, false},
                   {"visit_detail_type_concept_id", CDM_INTEGER, false},
                   {"provider_id", CDM_BIGINT, true},
                   {"care_site_id", CDM_BIGINT, true},
                   {"discharge_to_concept_id", CDM_INTEGER, false},
                   {"admitted_from_concept_id", CDM_INTEGER, false},
                   {"admitted_from_source_value", CDM_VARCHAR_50, true},
                   {"visit_detail_source_value", CDM_VARCHAR_50, true},
                   {"visit_detail_source_concept_id", CDM_INTEGER, false},
                   {"discharge_to_source_value", CDM_VARCHAR_50, true},
                   {"preceding_visit_detail_id", CDM_BIGINT, true},
                   {"visit_detail_parent_id", CDM_BIGINT, true},
                   {"visit_occurrence_id", CDM_BIGINT, false}});
    // domain_id is varchar(50) here, wider than the varchar(20) domain_id of concept.
    expectColumns(CDM_V6_0, "location_history",
                  {{"location_history_id", CDM_BIGINT, false},
                   {"location_id", CDM_BIGINT, false},
                   {"relationship_type_concept_id", CDM_INTEGER, false},
                   {"domain_id", CDM_VARCHAR_50, false},
                   {"entity_id", CDM_BIGINT, false},
                   {"start_date", CDM_DATE, false},
                   {"end_date", CDM_DATE, true}});
}

// Spot-checks single columns by position for tables in which only some columns differ between
// versions or between like-named tables.
TEST(CdmColumns, SingleColumns) {
    struct Case {
        CDM_VERSION version;
        const char* table;
        size_t position;  // from 1
        Column column;
    };
    // Like-named columns can swap order between tables: in v5.4 visit_occurrence has
    // discharged_to_concept_id at 15 and the source value at 16, while visit_detail has the source
    // value at 15 and the concept id at 16.
    const Case cases[] = {
        {CDM_V5_4, "person", 1, {"person_id", CDM_BIGINT, false}},
        {CDM_V5_4, "person", 18, {"ethnicity_source_concept_id", CDM_INTEGER, true}},
        {CDM_V5_4, "visit_occurrence", 15, {"discharged_to_concept_id", CDM_INTEGER, true}},
        {CDM_V5_4, "visit_occurrence", 16, {"discharged_to_source_value", CDM_VARCHAR_50, true}},
        {CDM_V5_4, "visit_detail", 15, {"discharged_to_source_value", CDM_VARCHAR_50, true}},
        {CDM_V5_4, "visit_detail", 16, {"discharged_to_concept_id", CDM_INTEGER, true}},
        {CDM_V5_4, "visit_detail", 18, {"parent_visit_detail_id", CDM_BIGINT, true}},
        {CDM_V5_4, "visit_detail", 19, {"visit_occurrence_id", CDM_BIGINT, true}},
        {CDM_V5_4, "drug_exposure", 6, {"drug_exposure_end_date", CDM_DATE, false}},
        {CDM_V5_4, "drug_exposure", 12, {"quantity", CDM_NUMERIC, true}},
        {CDM_V5_4, "drug_exposure", 14, {"sig", CDM_TEXT, true}},
        {CDM_V5_4, "procedure_occurrence", 10, {"quantity", CDM_INTEGER, true}},
        {CDM_V5_4, "device_exposure", 9, {"unique_device_id", CDM_VARCHAR_255, true}},
        {CDM_V5_4, "device_exposure", 10, {"production_id", CDM_VARCHAR_255, true}},
        {CDM_V5_4, "device_exposure", 17, {"unit_concept_id", CDM_INTEGER, true}},
        {CDM_V5_4, "death", 4, {"death_type_concept_id", CDM_INTEGER, true}},
        {CDM_V5_4, "measurement", 6, {"measurement_time", CDM_VARCHAR_10, true}},
        {CDM_V5_4, "observation", 8, {"value_as_string", CDM_VARCHAR_60, true}},
        {CDM_V5_4, "metadata", 5, {"value_as_string", CDM_VARCHAR_250, true}},
        {CDM_V5_4, "note_nlp", 5, {"offset", CDM_VARCHAR_50, true}},
        {CDM_V5_4, "vocabulary", 4, {"vocabulary_version", CDM_VARCHAR_255, true}},
        {CDM_V5_4, "episode_event", 3, {"episode_event_field_concept_id", CDM_INTEGER, false}},
        {CDM_V5_4, "cost", 22, {"drg_source_value", CDM_VARCHAR_3, true}},
        {CDM_V5_3, "visit_occurrence", 13, {"admitting_source_concept_id", CDM_INTEGER, true}},
        {CDM_V5_3, "visit_occurrence", 16, {"discharge_to_source_value", CDM_VARCHAR_50, true}},
        {CDM_V5_3, "visit_detail", 13, {"admitting_source_value", CDM_VARCHAR_50, true}},
        {CDM_V5_3, "visit_detail", 16, {"discharge_to_concept_id", CDM_INTEGER, true}},
        {CDM_V5_3, "visit_detail", 18, {"visit_detail_parent_id", CDM_BIGINT, true}},
        {CDM_V5_3, "dose_era", 4, {"unit_concept_id", CDM_INTEGER, false}},
        {CDM_V5_3, "dose_era", 5, {"dose_value", CDM_NUMERIC, false}},
        {CDM_V5_3, "dose_era", 6, {"dose_era_start_date", CDM_DATE, false}},
        {CDM_V5_3, "death", 4, {"death_type_concept_id", CDM_INTEGER, true}},
        {CDM_V5_3, "metadata", 4, {"value_as_string", CDM_VARCHAR_250, true}},
        {CDM_V5_3, "note_nlp", 5, {"offset", CDM_VARCHAR_50, true}},
        {CDM_V5_3, "attribute_definition", 1, {"attribute_definition_id", CDM_BIGINT, false}},
        {CDM_V6_0, "visit_occurrence", 4, {"visit_start_date", CDM_DATE, true}},
        {CDM_V6_0, "visit_occurrence", 5, {"visit_start_datetime", CDM_TIMESTAMP, false}},
        {CDM_V6_0, "visit_occurrence", 16, {"discharge_to_concept_id", CDM_INTEGER, false}},
        {CDM_V6_0, "note", 3, {"note_event_id", CDM_BIGINT, true}},
        {CDM_V6_0, "note", 4, {"note_event_field_concept_id", CDM_INTEGER, false}},
        {CDM_V6_0, "observation", 12, {"provider_id", CDM_BIGINT, true}},
        {CDM_V6_0, "observation", 19, {"observation_event_id", CDM_BIGINT, true}},
        {CDM_V6_0, "observation", 20, {"obs_event_field_concept_id", CDM_INTEGER, false}},
        {CDM_V6_0, "survey_conduct", 14, {"respondent_type_source_value", CDM_VARCHAR_100, true}},
        {CDM_V6_0, "survey_conduct", 25, {"response_visit_occurrence_id", CDM_BIGINT, true}},
        {CDM_V6_0, "device_exposure", 14, {"device_source_value", CDM_VARCHAR_100, true}},
        {CDM_V6_0, "drug_era", 4, {"drug_era_start_datetime", CDM_TIMESTAMP, false}},
        {CDM_V6_0, "metadata", 4, {"value_as_string", CDM_TEXT, true}},
        {CDM_V6_0, "cost", 17, {"drg_source_value", CDM_VARCHAR_3, true}},
    };
    for (const Case& c : cases) {
        // The trace label ends in table.column, e.g. "person.person_id", so a failure can be
        // matched to its case in the list.
        SCOPED_TRACE(CDM_VERSION_NAMES.at(c.version) + " " + c.table + "." + c.column.name);
        const auto& fields = CDMTables::getInstance(c.version).getTable(c.table).fields;
        // Fatal when the table is shorter than the position, keeping fields[position - 1] in
        // range; e.g. position 19 in a 19-column visit_detail passes and reads fields[18]. ASSERT
        // returns from the whole test, so later cases go unchecked after such a failure.
        ASSERT_LE(c.position, fields.size());
        const CDM_Field& field = fields[c.position - 1];
        EXPECT_EQ(field.name, c.column.name);
        EXPECT_EQ(field.type, c.column.type);
        EXPECT_EQ(field.nullable, c.column.nullable);
    }
}

// Type totals of the v6.0 set, and the rule that every *_source_value column is varchar(50)
// except the listed ones.
TEST(CdmColumns, TypeTotalsAndSourceValueWidths) {
    // Counts v6.0 columns per non-varchar type; operator[] yields 0 for a type never seen, so an
    // absent type fails the comparison rather than the lookup.
    std::map<CDM_TYPE, size_t> v60Types;
    // All varchar widths are pooled into this one count.
    size_t varchar = 0;
    // Every type at or above CDM_VARCHAR_1 in the enum counts as varchar, so the split depends on
    // all varchar widths following the other types in CDM_TYPE.
    for (const CDM_Table& table : CDMTables::getInstance(CDM_V6_0).getTables())
        for (const CDM_Field& field : table.fields)
            if (field.type >= CDM_VARCHAR_1) ++varchar;
            else ++v60Types[field.type];
    EXPECT_EQ(v60Types[CDM_INTEGER], 130u);
    EXPECT_EQ(v60Types[CDM_BIGINT], 88u);
    EXPECT_EQ(v60Types[CDM_DATE], 39u);
    EXPECT_EQ(v60Types[CDM_TIMESTAMP], 28u);
    EXPECT_EQ(v60Types[CDM_NUMERIC], 13u);
    EXPECT_EQ(v60Types[CDM_TEXT], 4u);
    // The seven totals add to 130 + 88 + 39 + 28 + 13 + 4 + 116 = 418, the v6.0 column total
    // expected in the definitions test.
    EXPECT_EQ(varchar, 116u);

    // Per-version form of the *_source_value rule: a listed exception must have its given type,
    // and every other matching column must be varchar(50).
    struct Rule {
        CDM_VERSION version;
        std::map<std::string, CDM_TYPE> exceptions;  // table.column
        size_t count;                                // 0: not checked
    };
    // v5.4 lists two exceptions and skips the total; v6.0 lists seven and expects 50 matching
    // columns, exceptions included.
    const Rule rules[] = {
        {CDM_V5_4, {{"location.country_source_value", CDM_VARCHAR_80}, {"cost.drg_source_value", CDM_VARCHAR_3}}, 0},
        {CDM_V6_0,
         {{"device_exposure.device_source_value", CDM_VARCHAR_100},
          {"survey_conduct.respondent_type_source_value", CDM_VARCHAR_100},
          {"survey_conduct.timing_source_value", CDM_VARCHAR_100},
          {"survey_conduct.collection_method_source_value", CDM_VARCHAR_100},
          {"survey_conduct.survey_source_value", CDM_VARCHAR_100},
          {"survey_conduct.validated_survey_source_value", CDM_VARCHAR_100},
          {"cost.drg_source_value", CDM_VARCHAR_3}},
         50},
    };
    for (const Rule& rule : rules) {
        // Counts every *_source_value column of the version, listed exceptions included, for
        // comparison with rule.count.
        size_t count = 0;
        for (const CDM_Table& table : CDMTables::getInstance(rule.version).getTables())
            for (const CDM_Field& field : table.fields) {
                const std::string suffix = "_source_value";
                // Length test first: "_source_value" is 13 characters, so for a shorter name the
                // start offset would wrap around and compare would throw std::out_of_range.
                if (field.name.size() < suffix.size() ||
                    field.name.compare(field.name.size() - suffix.size(), suffix.size(), suffix) != 0)
                    continue;
                ++count;
                // Built in the same "table.column" form as the exception keys, e.g.
                // "cost.drg_source_value".
                std::string key = table.name + "." + field.name;
                auto exception = rule.exceptions.find(key);
                // Unlisted columns must be CDM_VARCHAR_50; a listed one must have its own type,
                // e.g. cost.drg_source_value must be CDM_VARCHAR_3.
                EXPECT_EQ(field.type, exception == rule.exceptions.end() ? CDM_VARCHAR_50 : exception->second) << key;
                // Every matching column must be nullable, exceptions included.
                EXPECT_TRUE(field.nullable) << key;
            }
        // A count of 0 disables the total check, as for v5.4.
        if (rule.count != 0) {
            EXPECT_EQ(count, rule.count);
        }
    }
}
