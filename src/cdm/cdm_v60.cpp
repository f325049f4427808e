// CDM v6.0: tables with their columns, indexes and foreign keys.
#include "cdm/cdm_table_data.h"

namespace {

// Every table name of this version is spelled once, here; the table, index and foreign-key lists
// all take their table names from these constants.
constexpr const char* PERSON_TABLE = "person";
// observation_period and every event table below it down to survey_conduct, except note_nlp,
// declare person_id as CDM_BIGINT and NOT NULL. That matches person.person_id, so each person_id
// foreign key in constraintData pairs two columns of the same type.
constexpr const char* OBSERVATION_PERIOD_TABLE = "observation_period";
// visit_occurrence is the target of the visit_occurrence_id foreign keys of visit_detail,
// condition_occurrence, drug_exposure, procedure_occurrence, device_exposure, measurement,
// observation, note and survey_conduct. It is also the target of its own
// preceding_visit_occurrence_id column. Renaming it therefore touches many rows of constraintData,
// but only this constant needs to change.
constexpr const char* VISIT_OCCURRENCE_TABLE = "visit_occurrence";
// visit_detail is referenced through visit_detail_id by the same event tables that reference
// visit_occurrence. It is also referenced twice by itself, through preceding_visit_detail_id and
// visit_detail_parent_id.
constexpr const char* VISIT_DETAIL_TABLE = "visit_detail";
constexpr const char* CONDITION_OCCURRENCE_TABLE = "condition_occurrence";
constexpr const char* DRUG_EXPOSURE_TABLE = "drug_exposure";
constexpr const char* PROCEDURE_OCCURRENCE_TABLE = "procedure_occurrence";
constexpr const char* DEVICE_EXPOSURE_TABLE = "device_exposure";
constexpr const char* MEASUREMENT_TABLE = "measurement";
constexpr const char* OBSERVATION_TABLE = "observation";
constexpr const char* NOTE_TABLE = "note";
constexpr const char* NOTE_NLP_TABLE = "note_nlp";
constexpr const char* SPECIMEN_TABLE = "specimen";
constexpr const char* SURVEY_CONDUCT_TABLE = "survey_conduct";
// fact_relationship is one of the tables flagged in tableData as having no primary key; its rows
// are identified only by the five columns together.
constexpr const char* FACT_RELATIONSHIP_TABLE = "fact_relationship";
// location is the target of the location_id foreign keys of person, care_site and
// location_history, each declared CDM_BIGINT like location.location_id.
constexpr const char* LOCATION_TABLE = "location";
constexpr const char* LOCATION_HISTORY_TABLE = "location_history";
constexpr const char* CARE_SITE_TABLE = "care_site";
// provider is referenced by the provider_id column of person and of most event tables. It in turn
// references care_site, which references location, so that chain has to exist before provider rows
// can satisfy their constraints.
constexpr const char* PROVIDER_TABLE = "provider";
constexpr const char* PAYER_PLAN_PERIOD_TABLE = "payer_plan_period";
constexpr const char* COST_TABLE = "cost";
constexpr const char* DRUG_ERA_TABLE = "drug_era";
constexpr const char* DOSE_ERA_TABLE = "dose_era";
constexpr const char* CONDITION_ERA_TABLE = "condition_era";
// metadata and cdm_source, just below, have no primary key, no entry in indexData and no entry in
// constraintData.
constexpr const char* METADATA_TABLE = "metadata";
constexpr const char* CDM_SOURCE_TABLE = "cdm_source";
// concept is the referenced table of every *_concept_id foreign key in constraintData. It
// references vocabulary, domain and concept_class, which each point back at it.
constexpr const char* CONCEPT_TABLE = "concept";
constexpr const char* VOCABULARY_TABLE = "vocabulary";
constexpr const char* DOMAIN_TABLE = "domain";
constexpr const char* CONCEPT_CLASS_TABLE = "concept_class";
constexpr const char* CONCEPT_RELATIONSHIP_TABLE = "concept_relationship";
// relationship holds one row per relationship_id and has a primary key. concept_relationship,
// above, links concept pairs through that id and has none.
constexpr const char* RELATIONSHIP_TABLE = "relationship";
constexpr const char* CONCEPT_SYNONYM_TABLE = "concept_synonym";
constexpr const char* CONCEPT_ANCESTOR_TABLE = "concept_ancestor";
constexpr const char* SOURCE_TO_CONCEPT_MAP_TABLE = "source_to_concept_map";
constexpr const char* DRUG_STRENGTH_TABLE = "drug_strength";

// Columns in column order: name, quoted, type, nullable.
constexpr CDM_FieldData personFields[] = {
    {"person_id", false, CDM_BIGINT, false},
    {"gender_concept_id", false, CDM_INTEGER, false},
    {"year_of_birth", false, CDM_INTEGER, false},
    {"month_of_birth", false, CDM_INTEGER, true},
    {"day_of_birth", false, CDM_INTEGER, true},
    {"birth_datetime", false, CDM_TIMESTAMP, true},
    {"death_datetime", false, CDM_TIMESTAMP, true},
    {"race_concept_id", false, CDM_INTEGER, false},
    {"ethnicity_concept_id", false, CDM_INTEGER, false},
    {"location_id", false, CDM_BIGINT, true},
    {"provider_id", false, CDM_BIGINT, true},
    {"care_site_id", false, CDM_BIGINT, true},
    {"person_source_value", false, CDM_VARCHAR_50, true},
    {"gender_source_value", false, CDM_VARCHAR_50, true},
    {"gender_source_concept_id", false, CDM_INTEGER, false},
    {"race_source_value", false, CDM_VARCHAR_50, true},
    {"race_source_concept_id", false, CDM_INTEGER, false},
    {"ethnicity_source_value", false, CDM_VARCHAR_50, true},
    {"ethnicity_source_concept_id", false, CDM_INTEGER, false},
};

// All five columns are NOT NULL. The only index on this table is the clustered one on person_id
// rather than on observation_period_id, so rows are grouped per person.
constexpr CDM_FieldData observationPeriodFields[] = {
    {"observation_period_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"observation_period_start_date", false, CDM_DATE, false},
    {"observation_period_end_date", false, CDM_DATE, false},
    {"period_type_concept_id", false, CDM_INTEGER, false},
};

// The *_date columns are nullable while the matching *_datetime columns are required, so a loader
// must always supply the datetime. Array order is column order, which is why
// discharge_to_source_value comes before discharge_to_concept_id here. Reordering entries reorders
// the columns of any table built from this list.
constexpr CDM_FieldData visitOccurrenceFields[] = {
    {"visit_occurrence_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"visit_concept_id", false, CDM_INTEGER, false},
    {"visit_start_date", false, CDM_DATE, true},
    {"visit_start_datetime", false, CDM_TIMESTAMP, false},
    {"visit_end_date", false, CDM_DATE, true},
    {"visit_end_datetime", false, CDM_TIMESTAMP, false},
    {"visit_type_concept_id", false, CDM_INTEGER, false},
    {"provider_id", false, CDM_BIGINT, true},
    {"care_site_id", false, CDM_BIGINT, true},
    {"visit_source_value", false, CDM_VARCHAR_50, true},
    {"visit_source_concept_id", false, CDM_INTEGER, false},
    {"admitted_from_concept_id", false, CDM_INTEGER, false},
    {"admitted_from_source_value", false, CDM_VARCHAR_50, true},
    {"discharge_to_source_value", false, CDM_VARCHAR_50, true},
    {"discharge_to_concept_id", false, CDM_INTEGER, false},
    {"preceding_visit_occurrence_id", false, CDM_BIGINT, true},
};

// preceding_visit_detail_id and visit_detail_parent_id both reference visit_detail_id of this same
// table, and each has its own index. Unlike the event tables, visit_occurrence_id here is NOT
// NULL, so every detail row must belong to an existing visit_occurrence row once the foreign key
// is in force.
constexpr CDM_FieldData visitDetailFields[] = {
    {"visit_detail_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"visit_detail_concept_id", false, CDM_INTEGER, false},
    {"visit_detail_start_date", false, CDM_DATE, true},
    {"visit_detail_start_datetime", false, CDM_TIMESTAMP, false},
    {"visit_detail_end_date", false, CDM_DATE, true},
    {"visit_detail_end_datetime", false, CDM_TIMESTAMP, false},
    {"visit_detail_type_concept_id", false, CDM_INTEGER, false},
    {"provider_id", false, CDM_BIGINT, true},
    {"care_site_id", false, CDM_BIGINT, true},
    {"discharge_to_concept_id", false, CDM_INTEGER, false},
    {"admitted_from_concept_id", false, CDM_INTEGER, false},
    {"admitted_from_source_value", false, CDM_VARCHAR_50, true},
    {"visit_detail_source_value", false, CDM_VARCHAR_50, true},
    {"visit_detail_source_concept_id", false, CDM_INTEGER, false},
    {"discharge_to_source_value", false, CDM_VARCHAR_50, true},
    {"preceding_visit_detail_id", false, CDM_BIGINT, true},
    {"visit_detail_parent_id", false, CDM_BIGINT, true},
    {"visit_occurrence_id", false, CDM_BIGINT, false},
};

// Here condition_end_datetime is nullable, while drug_exposure_end_datetime is required. Each
// *_source_concept_id is NOT NULL and references concept, so a row without a source concept still
// needs a value that exists in concept.
constexpr CDM_FieldData conditionOccurrenceFields[] = {
    {"condition_occurrence_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"condition_concept_id", false, CDM_INTEGER, false},
    {"condition_start_date", false, CDM_DATE, true},
    {"condition_start_datetime", false, CDM_TIMESTAMP, false},
    {"condition_end_date", false, CDM_DATE, true},
    {"condition_end_datetime", false, CDM_TIMESTAMP, true},
    {"condition_type_concept_id", false, CDM_INTEGER, false},
    {"condition_status_concept_id", false, CDM_INTEGER, false},
    {"stop_reason", false, CDM_VARCHAR_20, true},
    {"provider_id", false, CDM_BIGINT, true},
    {"visit_occurrence_id", false, CDM_BIGINT, true},
    {"visit_detail_id", false, CDM_BIGINT, true},
    {"condition_source_value", false, CDM_VARCHAR_50, true},
    {"condition_source_concept_id", false, CDM_INTEGER, false},
    {"condition_status_source_value", false, CDM_VARCHAR_50, true},
};

// sig is CDM_TEXT, the unbounded type, while the other free-text columns have fixed CDM_VARCHAR
// sizes. quantity is CDM_NUMERIC here, but CDM_INTEGER in procedure_occurrence and
// device_exposure. route_concept_id is NOT NULL and references concept.
constexpr CDM_FieldData drugExposureFields[] = {
    {"drug_exposure_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"drug_concept_id", false, CDM_INTEGER, false},
    {"drug_exposure_start_date", false, CDM_DATE, true},
    {"drug_exposure_start_datetime", false, CDM_TIMESTAMP, false},
    {"drug_exposure_end_date", false, CDM_DATE, true},
    {"drug_exposure_end_datetime", false, CDM_TIMESTAMP, false},
    {"verbatim_end_date", false, CDM_DATE, true},
    {"drug_type_concept_id", false, CDM_INTEGER, false},
    {"stop_reason", false, CDM_VARCHAR_20, true},
    {"refills", false, CDM_INTEGER, true},
    {"quantity", false, CDM_NUMERIC, true},
    {"days_supply", false, CDM_INTEGER, true},
    {"sig", false, CDM_TEXT, true},
    {"route_concept_id", false, CDM_INTEGER, false},
    {"lot_number", false, CDM_VARCHAR_50, true},
    {"provider_id", false, CDM_BIGINT, true},
    {"visit_occurrence_id", false, CDM_BIGINT, true},
    {"visit_detail_id", false, CDM_BIGINT, true},
    {"drug_source_value", false, CDM_VARCHAR_50, true},
    {"drug_source_concept_id", false, CDM_INTEGER, false},
    {"route_source_value", false, CDM_VARCHAR_50, true},
    {"dose_unit_source_value", false, CDM_VARCHAR_50, true},
};

// quantity is CDM_INTEGER in this table. modifier_concept_id is NOT NULL and constrained to
// concept, while its source text, modifier_source_value, stays optional.
constexpr CDM_FieldData procedureOccurrenceFields[] = {
    {"procedure_occurrence_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"procedure_concept_id", false, CDM_INTEGER, false},
    {"procedure_date", false, CDM_DATE, true},
    {"procedure_datetime", false, CDM_TIMESTAMP, false},
    {"procedure_type_concept_id", false, CDM_INTEGER, false},
    {"modifier_concept_id", false, CDM_INTEGER, false},
    {"quantity", false, CDM_INTEGER, true},
    {"provider_id", false, CDM_BIGINT, true},
    {"visit_occurrence_id", false, CDM_BIGINT, true},
    {"visit_detail_id", false, CDM_BIGINT, true},
    {"procedure_source_value", false, CDM_VARCHAR_50, true},
    {"procedure_source_concept_id", false, CDM_INTEGER, false},
    {"modifier_source_value", false, CDM_VARCHAR_50, true},
};

// device_source_value is CDM_VARCHAR_100, wider than the CDM_VARCHAR_50 used for source values in
// most sibling tables. Unlike drug_exposure, device_exposure_end_datetime is nullable here.
constexpr CDM_FieldData deviceExposureFields[] = {
    {"device_exposure_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"device_concept_id", false, CDM_INTEGER, false},
    {"device_exposure_start_date", false, CDM_DATE, true},
    {"device_exposure_start_datetime", false, CDM_TIMESTAMP, false},
    {"device_exposure_end_date", false, CDM_DATE, true},
    {"device_exposure_end_datetime", false, CDM_TIMESTAMP, true},
    {"device_type_concept_id", false, CDM_INTEGER, false},
    {"unique_device_id", false, CDM_VARCHAR_50, true},
    {"quantity", false, CDM_INTEGER, true},
    {"provider_id", false, CDM_BIGINT, true},
    {"visit_occurrence_id", false, CDM_BIGINT, true},
    {"visit_detail_id", false, CDM_BIGINT, true},
    {"device_source_value", false, CDM_VARCHAR_100, true},
    {"device_source_concept_id", false, CDM_INTEGER, false},
};

// operator_concept_id, value_as_concept_id and unit_concept_id are nullable yet each has a foreign
// key to concept. A NULL in them passes the constraint, while a non-NULL value must exist in
// concept. measurement_time is a CDM_VARCHAR_10 column rather than a time type.
constexpr CDM_FieldData measurementFields[] = {
    {"measurement_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"measurement_concept_id", false, CDM_INTEGER, false},
    {"measurement_date", false, CDM_DATE, true},
    {"measurement_datetime", false, CDM_TIMESTAMP, false},
    {"measurement_time", false, CDM_VARCHAR_10, true},
    {"measurement_type_concept_id", false, CDM_INTEGER, false},
    {"operator_concept_id", false, CDM_INTEGER, true},
    {"value_as_number", false, CDM_NUMERIC, true},
    {"value_as_concept_id", false, CDM_INTEGER, true},
    {"unit_concept_id", false, CDM_INTEGER, true},
    {"range_low", false, CDM_NUMERIC, true},
    {"range_high", false, CDM_NUMERIC, true},
    {"provider_id", false, CDM_BIGINT, true},
    {"visit_occurrence_id", false, CDM_BIGINT, true},
    {"visit_detail_id", false, CDM_BIGINT, true},
    {"measurement_source_value", false, CDM_VARCHAR_50, true},
    {"measurement_source_concept_id", false, CDM_INTEGER, false},
    {"unit_source_value", false, CDM_VARCHAR_50, true},
    {"value_source_value", false, CDM_VARCHAR_50, true},
};

// observation_event_id is a nullable CDM_BIGINT with no foreign key, while
// obs_event_field_concept_id is NOT NULL and references concept. value_as_string is limited to
// CDM_VARCHAR_60.
constexpr CDM_FieldData observationFields[] = {
    {"observation_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"observation_concept_id", false, CDM_INTEGER, false},
    {"observation_date", false, CDM_DATE, true},
    {"observation_datetime", false, CDM_TIMESTAMP, false},
    {"observation_type_concept_id", false, CDM_INTEGER, false},
    {"value_as_number", false, CDM_NUMERIC, true},
    {"value_as_string", false, CDM_VARCHAR_60, true},
    {"value_as_concept_id", false, CDM_INTEGER, true},
    {"qualifier_concept_id", false, CDM_INTEGER, true},
    {"unit_concept_id", false, CDM_INTEGER, true},
    // bigint like provider.provider_id: InnoDB refuses a foreign key between integer and bigint.
    {"provider_id", false, CDM_BIGINT, true},
    {"visit_occurrence_id", false, CDM_BIGINT, true},
    {"visit_detail_id", false, CDM_BIGINT, true},
    {"observation_source_value", false, CDM_VARCHAR_50, true},
    {"observation_source_concept_id", false, CDM_INTEGER, false},
    {"unit_source_value", false, CDM_VARCHAR_50, true},
    {"qualifier_source_value", false, CDM_VARCHAR_50, true},
    {"observation_event_id", false, CDM_BIGINT, true},
    {"obs_event_field_concept_id", false, CDM_INTEGER, false},
    {"value_as_datetime", false, CDM_TIMESTAMP, true},
};

// note_event_id pairs with note_event_field_concept_id the same way observation_event_id does in
// observation: only the concept column is constrained. idx_note_concept_id_1 indexes
// note_type_concept_id, not note_class_concept_id.
constexpr CDM_FieldData noteFields[] = {
    {"note_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"note_event_id", false, CDM_BIGINT, true},
    {"note_event_field_concept_id", false, CDM_INTEGER, false},
    {"note_date", false, CDM_DATE, true},
    {"note_datetime", false, CDM_TIMESTAMP, false},
    {"note_type_concept_id", false, CDM_INTEGER, false},
    {"note_class_concept_id", false, CDM_INTEGER, false},
    {"note_title", false, CDM_VARCHAR_250, true},
    {"note_text", false, CDM_TEXT, true},
    {"encoding_concept_id", false, CDM_INTEGER, false},
    {"language_concept_id", false, CDM_INTEGER, false},
    {"provider_id", false, CDM_BIGINT, true},
    {"visit_occurrence_id", false, CDM_BIGINT, true},
    {"visit_detail_id", false, CDM_BIGINT, true},
    {"note_source_value", false, CDM_VARCHAR_50, true},
};

// offset is the only column in this file whose quoted flag is true, and its name is also an SQL
// keyword. constraintData gives this table foreign keys only on its three concept columns; note_id
// has the clustered index but no foreign key to note. lexical_variant and nlp_date are NOT NULL.
constexpr CDM_FieldData noteNlpFields[] = {
    {"note_nlp_id", false, CDM_BIGINT, false},
    {"note_id", false, CDM_BIGINT, false},
    {"section_concept_id", false, CDM_INTEGER, false},
    {"snippet", false, CDM_VARCHAR_250, true},
    {"offset", true, CDM_VARCHAR_250, true},
    {"lexical_variant", false, CDM_VARCHAR_250, false},
    {"note_nlp_concept_id", false, CDM_INTEGER, false},
    {"nlp_system", false, CDM_VARCHAR_250, true},
    {"nlp_date", false, CDM_DATE, false},
    {"nlp_datetime", false, CDM_TIMESTAMP, true},
    {"term_exists", false, CDM_VARCHAR_1, true},
    {"term_temporal", false, CDM_VARCHAR_50, true},
    {"term_modifiers", false, CDM_VARCHAR_2000, true},
    {"note_nlp_source_concept_id", false, CDM_INTEGER, false},
};

// specimen_source_id is stored as CDM_VARCHAR_50, not as a numeric id. Specimen has no visit
// columns, so it takes part only in the person and concept foreign keys.
constexpr CDM_FieldData specimenFields[] = {
    {"specimen_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"specimen_concept_id", false, CDM_INTEGER, false},
    {"specimen_type_concept_id", false, CDM_INTEGER, false},
    {"specimen_date", false, CDM_DATE, true},
    {"specimen_datetime", false, CDM_TIMESTAMP, false},
    {"quantity", false, CDM_NUMERIC, true},
    {"unit_concept_id", false, CDM_INTEGER, true},
    {"anatomic_site_concept_id", false, CDM_INTEGER, false},
    {"disease_status_concept_id", false, CDM_INTEGER, false},
    {"specimen_source_id", false, CDM_VARCHAR_50, true},
    {"specimen_source_value", false, CDM_VARCHAR_50, true},
    {"unit_source_value", false, CDM_VARCHAR_50, true},
    {"anatomic_site_source_value", false, CDM_VARCHAR_50, true},
    {"disease_status_source_value", false, CDM_VARCHAR_50, true},
};

// survey_start_datetime is nullable while survey_end_datetime is required, the reverse of the
// visit tables' start columns. response_visit_occurrence_id has no foreign key entry.
// visit_occurrence_id and visit_detail_id do have one.
constexpr CDM_FieldData surveyConductFields[] = {
    {"survey_conduct_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"survey_concept_id", false, CDM_INTEGER, false},
    {"survey_start_date", false, CDM_DATE, true},
    {"survey_start_datetime", false, CDM_TIMESTAMP, true},
    {"survey_end_date", false, CDM_DATE, true},
    {"survey_end_datetime", false, CDM_TIMESTAMP, false},
    {"provider_id", false, CDM_BIGINT, true},
    {"assisted_concept_id", false, CDM_INTEGER, false},
    {"respondent_type_concept_id", false, CDM_INTEGER, false},
    {"timing_concept_id", false, CDM_INTEGER, false},
    {"collection_method_concept_id", false, CDM_INTEGER, false},
    {"assisted_source_value", false, CDM_VARCHAR_50, true},
    {"respondent_type_source_value", false, CDM_VARCHAR_100, true},
    {"timing_source_value", false, CDM_VARCHAR_100, true},
    {"collection_method_source_value", false, CDM_VARCHAR_100, true},
    {"survey_source_value", false, CDM_VARCHAR_100, true},
    {"survey_source_concept_id", false, CDM_INTEGER, false},
    {"survey_source_identifier", false, CDM_VARCHAR_100, true},
    {"validated_survey_concept_id", false, CDM_INTEGER, false},
    {"validated_survey_source_value", false, CDM_VARCHAR_100, true},
    {"survey_version_number", false, CDM_VARCHAR_20, true},
    {"visit_occurrence_id", false, CDM_BIGINT, true},
    {"visit_detail_id", false, CDM_BIGINT, true},
    {"response_visit_occurrence_id", false, CDM_BIGINT, true},
};

// tableData marks this table without a primary key. The three concept columns each get a
// non-clustered index and a foreign key to concept. fact_id_1 and fact_id_2 get neither, so any
// bigint is accepted there.
constexpr CDM_FieldData factRelationshipFields[] = {
    {"domain_concept_id_1", false, CDM_INTEGER, false},
    {"fact_id_1", false, CDM_BIGINT, false},
    {"domain_concept_id_2", false, CDM_INTEGER, false},
    {"fact_id_2", false, CDM_BIGINT, false},
    {"relationship_concept_id", false, CDM_INTEGER, false},
};

// state is CDM_VARCHAR_2 and zip CDM_VARCHAR_9. Longer values will not fit these columns, so a
// loader has to trim or reject them. latitude and longitude are nullable CDM_NUMERIC.
constexpr CDM_FieldData locationFields[] = {
    {"location_id", false, CDM_BIGINT, false},
    {"address_1", false, CDM_VARCHAR_50, true},
    {"address_2", false, CDM_VARCHAR_50, true},
    {"city", false, CDM_VARCHAR_50, true},
    {"state", false, CDM_VARCHAR_2, true},
    {"zip", false, CDM_VARCHAR_9, true},
    {"county", false, CDM_VARCHAR_20, true},
    {"country", false, CDM_VARCHAR_100, true},
    {"location_source_value", false, CDM_VARCHAR_50, true},
    {"latitude", false, CDM_NUMERIC, true},
    {"longitude", false, CDM_NUMERIC, true},
};

// entity_id and domain_id together name the row a location applies to, and neither has a foreign
// key. Only location_id and relationship_type_concept_id are constrained. The single index, on
// location_id, is non-clustered.
constexpr CDM_FieldData locationHistoryFields[] = {
    {"location_history_id", false, CDM_BIGINT, false},
    {"location_id", false, CDM_BIGINT, false},
    {"relationship_type_concept_id", false, CDM_INTEGER, false},
    {"domain_id", false, CDM_VARCHAR_50, false},
    {"entity_id", false, CDM_BIGINT, false},
    {"start_date", false, CDM_DATE, false},
    {"end_date", false, CDM_DATE, true},
};

// location_id is nullable and references location. care_site in turn is referenced by person,
// provider and both visit tables through care_site_id.
constexpr CDM_FieldData careSiteFields[] = {
    {"care_site_id", false, CDM_BIGINT, false},
    {"care_site_name", false, CDM_VARCHAR_255, true},
    {"place_of_service_concept_id", false, CDM_INTEGER, false},
    {"location_id", false, CDM_BIGINT, true},
    {"care_site_source_value", false, CDM_VARCHAR_50, true},
    {"place_of_service_source_value", false, CDM_VARCHAR_50, true},
};

// npi and dea are CDM_VARCHAR_20 strings. care_site_id is nullable and references care_site.
// person also references provider, so provider rows must exist before person rows that name them
// when constraints are enforced.
constexpr CDM_FieldData providerFields[] = {
    {"provider_id", false, CDM_BIGINT, false},
    {"provider_name", false, CDM_VARCHAR_255, true},
    {"npi", false, CDM_VARCHAR_20, true},
    {"dea", false, CDM_VARCHAR_20, true},
    {"specialty_concept_id", false, CDM_INTEGER, false},
    {"care_site_id", false, CDM_BIGINT, true},
    {"year_of_birth", false, CDM_INTEGER, true},
    {"gender_concept_id", false, CDM_INTEGER, false},
    {"provider_source_value", false, CDM_VARCHAR_50, true},
    {"specialty_source_value", false, CDM_VARCHAR_50, true},
    {"specialty_source_concept_id", false, CDM_INTEGER, false},
    {"gender_source_value", false, CDM_VARCHAR_50, true},
    {"gender_source_concept_id", false, CDM_INTEGER, false},
};

// Both period dates are NOT NULL, unlike the nullable dates of the event tables.
// contract_person_id is a nullable CDM_BIGINT with no foreign key, so it is not checked against
// person. Every *_concept_id and *_source_concept_id here is NOT NULL and references concept.
constexpr CDM_FieldData payerPlanPeriodFields[] = {
    {"payer_plan_period_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"contract_person_id", false, CDM_BIGINT, true},
    {"payer_plan_period_start_date", false, CDM_DATE, false},
    {"payer_plan_period_end_date", false, CDM_DATE, false},
    {"payer_concept_id", false, CDM_INTEGER, false},
    {"plan_concept_id", false, CDM_INTEGER, false},
    {"contract_concept_id", false, CDM_INTEGER, false},
    {"sponsor_concept_id", false, CDM_INTEGER, false},
    {"stop_reason_concept_id", false, CDM_INTEGER, false},
    {"payer_source_value", false, CDM_VARCHAR_50, true},
    {"payer_source_concept_id", false, CDM_INTEGER, false},
    {"plan_source_value", false, CDM_VARCHAR_50, true},
    {"plan_source_concept_id", false, CDM_INTEGER, false},
    {"contract_source_value", false, CDM_VARCHAR_50, true},
    {"contract_source_concept_id", false, CDM_INTEGER, false},
    {"sponsor_source_value", false, CDM_VARCHAR_50, true},
    {"sponsor_source_concept_id", false, CDM_INTEGER, false},
    {"family_source_value", false, CDM_VARCHAR_50, true},
    {"stop_reason_source_value", false, CDM_VARCHAR_50, true},
    {"stop_reason_source_concept_id", false, CDM_INTEGER, false},
};

// constraintData links this table only to concept. person_id, cost_event_id and
// payer_plan_period_id are not constrained, even though payer_plan_period has a primary key.
// drg_source_value is only CDM_VARCHAR_3. Its one index is on cost_event_id and is not clustered.
constexpr CDM_FieldData costFields[] = {
    {"cost_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"cost_event_id", false, CDM_BIGINT, false},
    {"cost_event_field_concept_id", false, CDM_INTEGER, false},
    {"cost_concept_id", false, CDM_INTEGER, false},
    {"cost_type_concept_id", false, CDM_INTEGER, false},
    {"currency_concept_id", false, CDM_INTEGER, false},
    {"cost", false, CDM_NUMERIC, true},
    {"incurred_date", false, CDM_DATE, false},
    {"billed_date", false, CDM_DATE, true},
    {"paid_date", false, CDM_DATE, true},
    {"revenue_code_concept_id", false, CDM_INTEGER, false},
    {"drg_concept_id", false, CDM_INTEGER, false},
    {"cost_source_value", false, CDM_VARCHAR_50, true},
    {"cost_source_concept_id", false, CDM_INTEGER, false},
    {"revenue_code_source_value", false, CDM_VARCHAR_50, true},
    {"drg_source_value", false, CDM_VARCHAR_3, true},
    {"payer_plan_period_id", false, CDM_BIGINT, true},
};

// The era tables store start and end as CDM_TIMESTAMP *_datetime columns, with no separate date
// column. drug_exposure_count and gap_days are nullable integers.
constexpr CDM_FieldData drugEraFields[] = {
    {"drug_era_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"drug_concept_id", false, CDM_INTEGER, false},
    {"drug_era_start_datetime", false, CDM_TIMESTAMP, false},
    {"drug_era_end_datetime", false, CDM_TIMESTAMP, false},
    {"drug_exposure_count", false, CDM_INTEGER, true},
    {"gap_days", false, CDM_INTEGER, true},
};

// dose_value is a NOT NULL CDM_NUMERIC, and unit_concept_id is required and references concept, so
// every era row needs both a dose and its unit.
constexpr CDM_FieldData doseEraFields[] = {
    {"dose_era_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"drug_concept_id", false, CDM_INTEGER, false},
    {"unit_concept_id", false, CDM_INTEGER, false},
    {"dose_value", false, CDM_NUMERIC, false},
    {"dose_era_start_datetime", false, CDM_TIMESTAMP, false},
    {"dose_era_end_datetime", false, CDM_TIMESTAMP, false},
};

// Like drug_era, each row needs a person, a concept and both timestamps. Only
// condition_occurrence_count may be NULL.
constexpr CDM_FieldData conditionEraFields[] = {
    {"condition_era_id", false, CDM_BIGINT, false},
    {"person_id", false, CDM_BIGINT, false},
    {"condition_concept_id", false, CDM_INTEGER, false},
    {"condition_era_start_datetime", false, CDM_TIMESTAMP, false},
    {"condition_era_end_datetime", false, CDM_TIMESTAMP, false},
    {"condition_occurrence_count", false, CDM_INTEGER, true},
};

// tableData marks metadata without a primary key, and no index or foreign key names it.
// value_as_concept_id is therefore not checked against concept, unlike the *_concept_id columns of
// the clinical tables. value_as_string is CDM_TEXT, while name is bounded at CDM_VARCHAR_250 and
// required.
constexpr CDM_FieldData metadataFields[] = {
    {"metadata_concept_id", false, CDM_INTEGER, false},
    {"metadata_type_concept_id", false, CDM_INTEGER, false},
    {"name", false, CDM_VARCHAR_250, false},
    {"value_as_string", false, CDM_TEXT, true},
    {"value_as_concept_id", false, CDM_INTEGER, true},
    {"metadata_date", false, CDM_DATE, true},
    {"metadata_datetime", false, CDM_TIMESTAMP, true},
};

// cdm_source_name is the only required column. The table has no primary key, index or foreign key,
// so nothing stops several rows from being stored.
constexpr CDM_FieldData cdmSourceFields[] = {
    {"cdm_source_name", false, CDM_VARCHAR_255, false},
    {"cdm_source_abbreviation", false, CDM_VARCHAR_25, true},
    {"cdm_holder", false, CDM_VARCHAR_255, true},
    {"source_description", false, CDM_TEXT, true},
    {"source_documentation_reference", false, CDM_VARCHAR_255, true},
    {"cdm_etl_reference", false, CDM_VARCHAR_255, true},
    {"source_release_date", false, CDM_DATE, true},
    {"cdm_release_date", false, CDM_DATE, true},
    {"cdm_version", false, CDM_VARCHAR_10, true},
    {"vocabulary_version", false, CDM_VARCHAR_20, true},
};

// concept_id is CDM_INTEGER, and every *_concept_id column that references it elsewhere is
// CDM_INTEGER too. This keeps each concept foreign key between columns of one type, as the
// provider_id note in observation requires. domain_id, vocabulary_id and concept_class_id are
// CDM_VARCHAR_20, the same as the key columns of domain, vocabulary and concept_class.
constexpr CDM_FieldData conceptFields[] = {
    {"concept_id", false, CDM_INTEGER, false},
    {"concept_name", false, CDM_VARCHAR_255, false},
    {"domain_id", false, CDM_VARCHAR_20, false},
    {"vocabulary_id", false, CDM_VARCHAR_20, false},
    {"concept_class_id", false, CDM_VARCHAR_20, false},
    {"standard_concept", false, CDM_VARCHAR_1, true},
    {"concept_code", false, CDM_VARCHAR_50, false},
    {"valid_start_date", false, CDM_DATE, false},
    {"valid_end_date", false, CDM_DATE, false},
    {"invalid_reason", false, CDM_VARCHAR_1, true},
};

// vocabulary_concept_id references concept, and concept.vocabulary_id references this table. With
// both constraints active, neither table can be filled first. vocabulary_id is also the target of
// source_to_concept_map.target_vocabulary_id.
constexpr CDM_FieldData vocabularyFields[] = {
    {"vocabulary_id", false, CDM_VARCHAR_20, false},
    {"vocabulary_name", false, CDM_VARCHAR_255, false},
    {"vocabulary_reference", false, CDM_VARCHAR_255, true},
    {"vocabulary_version", false, CDM_VARCHAR_255, true},
    {"vocabulary_concept_id", false, CDM_INTEGER, false},
};

// domain forms the same two-way reference with concept as vocabulary does: domain_concept_id
// points at concept, and concept.domain_id points back here.
constexpr CDM_FieldData domainFields[] = {
    {"domain_id", false, CDM_VARCHAR_20, false},
    {"domain_name", false, CDM_VARCHAR_255, false},
    {"domain_concept_id", false, CDM_INTEGER, false},
};

// concept_class_concept_id references concept, while concept.concept_class_id references
// concept_class_id. This is another two-table cycle among the vocabulary tables.
constexpr CDM_FieldData conceptClassFields[] = {
    {"concept_class_id", false, CDM_VARCHAR_20, false},
    {"concept_class_name", false, CDM_VARCHAR_255, false},
    {"concept_class_concept_id", false, CDM_INTEGER, false},
};

// There is no primary key; a pair of concepts and a relationship_id identify a row.
// relationship_id is CDM_VARCHAR_20 to match relationship.relationship_id, which it references.
// Both concept ids reference concept.
constexpr CDM_FieldData conceptRelationshipFields[] = {
    {"concept_id_1", false, CDM_INTEGER, false},
    {"concept_id_2", false, CDM_INTEGER, false},
    {"relationship_id", false, CDM_VARCHAR_20, false},
    {"valid_start_date", false, CDM_DATE, false},
    {"valid_end_date", false, CDM_DATE, false},
    {"invalid_reason", false, CDM_VARCHAR_1, true},
};

// is_hierarchical and defines_ancestry are single-character strings, not booleans.
// reverse_relationship_id has no foreign key back to this table; only relationship_concept_id is
// constrained.
constexpr CDM_FieldData relationshipFields[] = {
    {"relationship_id", false, CDM_VARCHAR_20, false},
    {"relationship_name", false, CDM_VARCHAR_255, false},
    {"is_hierarchical", false, CDM_VARCHAR_1, false},
    {"defines_ancestry", false, CDM_VARCHAR_1, false},
    {"reverse_relationship_id", false, CDM_VARCHAR_20, false},
    {"relationship_concept_id", false, CDM_INTEGER, false},
};

// concept_synonym_name is CDM_VARCHAR_1000, the widest bounded text column among the vocabulary
// tables. The clustered index is on concept_id, which is not unique here since the table has no
// primary key.
constexpr CDM_FieldData conceptSynonymFields[] = {
    {"concept_id", false, CDM_INTEGER, false},
    {"concept_synonym_name", false, CDM_VARCHAR_1000, false},
    {"language_concept_id", false, CDM_INTEGER, false},
};

// All four columns are NOT NULL. Both concept columns reference concept, and ancestor_concept_id
// carries the clustered index while descendant_concept_id gets a secondary one.
constexpr CDM_FieldData conceptAncestorFields[] = {
    {"ancestor_concept_id", false, CDM_INTEGER, false},
    {"descendant_concept_id", false, CDM_INTEGER, false},
    {"min_levels_of_separation", false, CDM_INTEGER, false},
    {"max_levels_of_separation", false, CDM_INTEGER, false},
};

// target_vocabulary_id references vocabulary, but source_vocabulary_id has no foreign key and is
// only indexed. The clustered index is on target_concept_id, and source_code has its own index for
// lookups by code.
constexpr CDM_FieldData sourceToConceptMapFields[] = {
    {"source_code", false, CDM_VARCHAR_50, false},
    {"source_concept_id", false, CDM_INTEGER, false},
    {"source_vocabulary_id", false, CDM_VARCHAR_20, false},
    {"source_code_description", false, CDM_VARCHAR_255, true},
    {"target_concept_id", false, CDM_INTEGER, false},
    {"target_vocabulary_id", false, CDM_VARCHAR_20, false},
    {"valid_start_date", false, CDM_DATE, false},
    {"valid_end_date", false, CDM_DATE, false},
    {"invalid_reason", false, CDM_VARCHAR_1, true},
};

// amount, numerator and denominator values and units are all nullable. Their unit concept columns
// still reference concept, so only non-NULL units are checked. The clustered index is on
// drug_concept_id.
constexpr CDM_FieldData drugStrengthFields[] = {
    {"drug_concept_id", false, CDM_INTEGER, false},
    {"ingredient_concept_id", false, CDM_INTEGER, false},
    {"amount_value", false, CDM_NUMERIC, true},
    {"amount_unit_concept_id", false, CDM_INTEGER, true},
    {"numerator_value", false, CDM_NUMERIC, true},
    {"numerator_unit_concept_id", false, CDM_INTEGER, true},
    {"denominator_value", false, CDM_NUMERIC, true},
    {"denominator_unit_concept_id", false, CDM_INTEGER, true},
    {"box_size", false, CDM_INTEGER, true},
    {"valid_start_date", false, CDM_DATE, false},
    {"valid_end_date", false, CDM_DATE, false},
    {"invalid_reason", false, CDM_VARCHAR_1, true},
};

// name, has primary key, is vocabulary, columns
constexpr CDM_TableData tableData[] = {
    {PERSON_TABLE, true, false, personFields},
    {OBSERVATION_PERIOD_TABLE, true, false, observationPeriodFields},
    {VISIT_OCCURRENCE_TABLE, true, false, visitOccurrenceFields},
    {VISIT_DETAIL_TABLE, true, false, visitDetailFields},
    {CONDITION_OCCURRENCE_TABLE, true, false, conditionOccurrenceFields},
    {DRUG_EXPOSURE_TABLE, true, false, drugExposureFields},
    {PROCEDURE_OCCURRENCE_TABLE, true, false, procedureOccurrenceFields},
    {DEVICE_EXPOSURE_TABLE, true, false, deviceExposureFields},
    {MEASUREMENT_TABLE, true, false, measurementFields},
    {OBSERVATION_TABLE, true, false, observationFields},
    {NOTE_TABLE, true, false, noteFields},
    {NOTE_NLP_TABLE, true, false, noteNlpFields},
    {SPECIMEN_TABLE, true, false, specimenFields},
    {SURVEY_CONDUCT_TABLE, true, false, surveyConductFields},
    {FACT_RELATIONSHIP_TABLE, false, false, factRelationshipFields},
    {LOCATION_TABLE, true, false, locationFields},
    {LOCATION_HISTORY_TABLE, true, false, locationHistoryFields},
    {CARE_SITE_TABLE, true, false, careSiteFields},
    {PROVIDER_TABLE, true, false, providerFields},
    {PAYER_PLAN_PERIOD_TABLE, true, false, payerPlanPeriodFields},
    {COST_TABLE, true, false, costFields},
    {DRUG_ERA_TABLE, true, false, drugEraFields},
    {DOSE_ERA_TABLE, true, false, doseEraFields},
    {CONDITION_ERA_TABLE, true, false, conditionEraFields},
    {METADATA_TABLE, false, false, metadataFields},
    {CDM_SOURCE_TABLE, false, false, cdmSourceFields},
    {CONCEPT_TABLE, true, true, conceptFields},
    {VOCABULARY_TABLE, true, true, vocabularyFields},
    {DOMAIN_TABLE, true, true, domainFields},
    {CONCEPT_CLASS_TABLE, true, true, conceptClassFields},
    {CONCEPT_RELATIONSHIP_TABLE, false, true, conceptRelationshipFields},
    {RELATIONSHIP_TABLE, true, true, relationshipFields},
    {CONCEPT_SYNONYM_TABLE, false, true, conceptSynonymFields},
    {CONCEPT_ANCESTOR_TABLE, false, true, conceptAncestorFields},
    {SOURCE_TO_CONCEPT_MAP_TABLE, false, true, sourceToConceptMapFields},
    {DRUG_STRENGTH_TABLE, false, true, drugStrengthFields},
};

// name, table, column, clustered
constexpr CDM_IndexData indexData[] = {
    {"idx_person_id", PERSON_TABLE, "person_id", true},
    {"idx_gender", PERSON_TABLE, "gender_concept_id", false},
    {"idx_observation_period_id_1", OBSERVATION_PERIOD_TABLE, "person_id", true},
    {"idx_visit_person_id_1", VISIT_OCCURRENCE_TABLE, "person_id", true},
    {"idx_visit_concept_id_1", VISIT_OCCURRENCE_TABLE, "visit_concept_id", false},
    {"idx_visit_preceding_visit_occurrence_id", VISIT_OCCURRENCE_TABLE, "preceding_visit_occurrence_id", false},
    {"idx_visit_det_person_id_1", VISIT_DETAIL_TABLE, "person_id", true},
    {"idx_visit_det_concept_id_1", VISIT_DETAIL_TABLE, "visit_detail_concept_id", false},
    {"idx_visit_det_occ_id", VISIT_DETAIL_TABLE, "visit_occurrence_id", false},
    {"idx_visit_det_preceding_visit_detail_id", VISIT_DETAIL_TABLE, "preceding_visit_detail_id", false},
    {"idx_visit_det_parent_visit_detail_id", VISIT_DETAIL_TABLE, "visit_detail_parent_id", false},
    {"idx_condition_person_id_1", CONDITION_OCCURRENCE_TABLE, "person_id", true},
    {"idx_condition_concept_id_1", CONDITION_OCCURRENCE_TABLE, "condition_concept_id", false},
    {"idx_condition_visit_id_1", CONDITION_OCCURRENCE_TABLE, "visit_occurrence_id", false},
    {"idx_drug_person_id_1", DRUG_EXPOSURE_TABLE, "person_id", true},
    {"idx_drug_concept_id_1", DRUG_EXPOSURE_TABLE, "drug_concept_id", false},
    {"idx_drug_visit_id_1", DRUG_EXPOSURE_TABLE, "visit_occurrence_id", false},
    {"idx_procedure_person_id_1", PROCEDURE_OCCURRENCE_TABLE, "person_id", true},
    {"idx_procedure_concept_id_1", PROCEDURE_OCCURRENCE_TABLE, "procedure_concept_id", false},
    {"idx_procedure_visit_id_1", PROCEDURE_OCCURRENCE_TABLE, "visit_occurrence_id", false},
    {"idx_device_person_id_1", DEVICE_EXPOSURE_TABLE, "person_id", true},
    {"idx_device_concept_id_1", DEVICE_EXPOSURE_TABLE, "device_concept_id", false},
    {"idx_device_visit_id_1", DEVICE_EXPOSURE_TABLE, "visit_occurrence_id", false},
    {"idx_measurement_person_id_1", MEASUREMENT_TABLE, "person_id", true},
    {"idx_measurement_concept_id_1", MEASUREMENT_TABLE, "measurement_concept_id", false},
    {"idx_measurement_visit_id_1", MEASUREMENT_TABLE, "visit_occurrence_id", false},
    {"idx_observation_person_id_1", OBSERVATION_TABLE, "person_id", true},
    {"idx_observation_concept_id_1", OBSERVATION_TABLE, "observation_concept_id", false},
    {"idx_observation_visit_id_1", OBSERVATION_TABLE, "visit_occurrence_id", false},
    {"idx_note_person_id_1", NOTE_TABLE, "person_id", true},
    {"idx_note_concept_id_1", NOTE_TABLE, "note_type_concept_id", false},
    {"idx_note_visit_id_1", NOTE_TABLE, "visit_occurrence_id", false},
    {"idx_note_nlp_note_id_1", NOTE_NLP_TABLE, "note_id", true},
    {"idx_note_nlp_concept_id_1", NOTE_NLP_TABLE, "note_nlp_concept_id", false},
    {"idx_specimen_person_id_1", SPECIMEN_TABLE, "person_id", true},
    {"idx_specimen_concept_id_1", SPECIMEN_TABLE, "specimen_concept_id", false},
    {"idx_survey_conduct_person_id", SURVEY_CONDUCT_TABLE, "person_id", true},
    {"idx_survey_conduct_concept_id", SURVEY_CONDUCT_TABLE, "survey_concept_id", false},
    {"idx_fact_relationship_id1", FACT_RELATIONSHIP_TABLE, "domain_concept_id_1", false},
    {"idx_fact_relationship_id2", FACT_RELATIONSHIP_TABLE, "domain_concept_id_2", false},
    {"idx_fact_relationship_id3", FACT_RELATIONSHIP_TABLE, "relationship_concept_id", false},
    {"idx_location_id_1", LOCATION_TABLE, "location_id", true},
    {"idx_location_history_id", LOCATION_HISTORY_TABLE, "location_id", false},
    {"idx_care_site_id_1", CARE_SITE_TABLE, "care_site_id", true},
    {"idx_provider_id_1", PROVIDER_TABLE, "provider_id", true},
    {"idx_period_person_id_1", PAYER_PLAN_PERIOD_TABLE, "person_id", true},
    {"idx_cost_event_id", COST_TABLE, "cost_event_id", false},
    {"idx_drug_era_person_id_1", DRUG_ERA_TABLE, "person_id", true},
    {"idx_drug_era_concept_id_1", DRUG_ERA_TABLE, "drug_concept_id", false},
    {"idx_dose_era_person_id_1", DOSE_ERA_TABLE, "person_id", true},
    {"idx_dose_era_concept_id_1", DOSE_ERA_TABLE, "drug_concept_id", false},
    {"idx_condition_era_person_id_1", CONDITION_ERA_TABLE, "person_id", true},
    {"idx_condition_era_concept_id_1", CONDITION_ERA_TABLE, "condition_concept_id", false},
    {"idx_concept_concept_id", CONCEPT_TABLE, "concept_id", true},
    {"idx_concept_code", CONCEPT_TABLE, "concept_code", false},
    {"idx_concept_vocabulary_id", CONCEPT_TABLE, "vocabulary_id", false},
    {"idx_concept_domain_id", CONCEPT_TABLE, "domain_id", false},
    {"idx_concept_class_id", CONCEPT_TABLE, "concept_class_id", false},
    {"idx_vocabulary_vocabulary_id", VOCABULARY_TABLE, "vocabulary_id", true},
    {"idx_domain_domain_id", DOMAIN_TABLE, "domain_id", true},
    {"idx_concept_class_class_id", CONCEPT_CLASS_TABLE, "concept_class_id", true},
    {"idx_concept_relationship_id_1", CONCEPT_RELATIONSHIP_TABLE, "concept_id_1", true},
    {"idx_concept_relationship_id_2", CONCEPT_RELATIONSHIP_TABLE, "concept_id_2", false},
    {"idx_concept_relationship_id_3", CONCEPT_RELATIONSHIP_TABLE, "relationship_id", false},
    {"idx_relationship_rel_id", RELATIONSHIP_TABLE, "relationship_id", true},
    {"idx_concept_synonym_id", CONCEPT_SYNONYM_TABLE, "concept_id", true},
    {"idx_concept_ancestor_id_1", CONCEPT_ANCESTOR_TABLE, "ancestor_concept_id", true},
    {"idx_concept_ancestor_id_2", CONCEPT_ANCESTOR_TABLE, "descendant_concept_id", false},
    {"idx_source_to_concept_map_3", SOURCE_TO_CONCEPT_MAP_TABLE, "target_concept_id", true},
    {"idx_source_to_concept_map_1", SOURCE_TO_CONCEPT_MAP_TABLE, "source_vocabulary_id", false},
    {"idx_source_to_concept_map_2", SOURCE_TO_CONCEPT_MAP_TABLE, "target_vocabulary_id", false},
    {"idx_source_to_concept_map_c", SOURCE_TO_CONCEPT_MAP_TABLE, "source_code", false},
    {"idx_drug_strength_id_1", DRUG_STRENGTH_TABLE, "drug_concept_id", true},
    {"idx_drug_strength_id_2", DRUG_STRENGTH_TABLE, "ingredient_concept_id", false},
};

// table, column, referenced table, referenced column
constexpr CDM_ConstraintData constraintData[] = {
    {PERSON_TABLE, "gender_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PERSON_TABLE, "race_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PERSON_TABLE, "ethnicity_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PERSON_TABLE, "location_id", LOCATION_TABLE, "LOCATION_ID"},
    {PERSON_TABLE, "provider_id", PROVIDER_TABLE, "PROVIDER_ID"},
    {PERSON_TABLE, "care_site_id", CARE_SITE_TABLE, "CARE_SITE_ID"},
    {PERSON_TABLE, "gender_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PERSON_TABLE, "race_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PERSON_TABLE, "ethnicity_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {OBSERVATION_PERIOD_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {OBSERVATION_PERIOD_TABLE, "period_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {VISIT_OCCURRENCE_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {VISIT_OCCURRENCE_TABLE, "visit_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {VISIT_OCCURRENCE_TABLE, "visit_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {VISIT_OCCURRENCE_TABLE, "provider_id", PROVIDER_TABLE, "PROVIDER_ID"},
    {VISIT_OCCURRENCE_TABLE, "care_site_id", CARE_SITE_TABLE, "CARE_SITE_ID"},
    {VISIT_OCCURRENCE_TABLE, "visit_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {VISIT_OCCURRENCE_TABLE, "admitted_from_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {VISIT_OCCURRENCE_TABLE, "discharge_to_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {VISIT_OCCURRENCE_TABLE, "preceding_visit_occurrence_id", VISIT_OCCURRENCE_TABLE, "VISIT_OCCURRENCE_ID"},
    {VISIT_DETAIL_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {VISIT_DETAIL_TABLE, "visit_detail_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {VISIT_DETAIL_TABLE, "visit_detail_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {VISIT_DETAIL_TABLE, "provider_id", PROVIDER_TABLE, "PROVIDER_ID"},
    {VISIT_DETAIL_TABLE, "care_site_id", CARE_SITE_TABLE, "CARE_SITE_ID"},
    {VISIT_DETAIL_TABLE, "visit_detail_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {VISIT_DETAIL_TABLE, "admitted_from_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {VISIT_DETAIL_TABLE, "discharge_to_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {VISIT_DETAIL_TABLE, "preceding_visit_detail_id", VISIT_DETAIL_TABLE, "VISIT_DETAIL_ID"},
    {VISIT_DETAIL_TABLE, "visit_detail_parent_id", VISIT_DETAIL_TABLE, "VISIT_DETAIL_ID"},
    {VISIT_DETAIL_TABLE, "visit_occurrence_id", VISIT_OCCURRENCE_TABLE, "VISIT_OCCURRENCE_ID"},
    {CONDITION_OCCURRENCE_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {CONDITION_OCCURRENCE_TABLE, "condition_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONDITION_OCCURRENCE_TABLE, "condition_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONDITION_OCCURRENCE_TABLE, "condition_status_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONDITION_OCCURRENCE_TABLE, "provider_id", PROVIDER_TABLE, "PROVIDER_ID"},
    {CONDITION_OCCURRENCE_TABLE, "visit_occurrence_id", VISIT_OCCURRENCE_TABLE, "VISIT_OCCURRENCE_ID"},
    {CONDITION_OCCURRENCE_TABLE, "visit_detail_id", VISIT_DETAIL_TABLE, "VISIT_DETAIL_ID"},
    {CONDITION_OCCURRENCE_TABLE, "condition_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DRUG_EXPOSURE_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {DRUG_EXPOSURE_TABLE, "drug_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DRUG_EXPOSURE_TABLE, "drug_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DRUG_EXPOSURE_TABLE, "route_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DRUG_EXPOSURE_TABLE, "provider_id", PROVIDER_TABLE, "PROVIDER_ID"},
    {DRUG_EXPOSURE_TABLE, "visit_occurrence_id", VISIT_OCCURRENCE_TABLE, "VISIT_OCCURRENCE_ID"},
    {DRUG_EXPOSURE_TABLE, "visit_detail_id", VISIT_DETAIL_TABLE, "VISIT_DETAIL_ID"},
    {DRUG_EXPOSURE_TABLE, "drug_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PROCEDURE_OCCURRENCE_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {PROCEDURE_OCCURRENCE_TABLE, "procedure_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PROCEDURE_OCCURRENCE_TABLE, "procedure_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PROCEDURE_OCCURRENCE_TABLE, "modifier_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PROCEDURE_OCCURRENCE_TABLE, "provider_id", PROVIDER_TABLE, "PROVIDER_ID"},
    {PROCEDURE_OCCURRENCE_TABLE, "visit_occurrence_id", VISIT_OCCURRENCE_TABLE, "VISIT_OCCURRENCE_ID"},
    {PROCEDURE_OCCURRENCE_TABLE, "visit_detail_id", VISIT_DETAIL_TABLE, "VISIT_DETAIL_ID"},
    {PROCEDURE_OCCURRENCE_TABLE, "procedure_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DEVICE_EXPOSURE_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {DEVICE_EXPOSURE_TABLE, "device_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DEVICE_EXPOSURE_TABLE, "device_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DEVICE_EXPOSURE_TABLE, "provider_id", PROVIDER_TABLE, "PROVIDER_ID"},
    {DEVICE_EXPOSURE_TABLE, "visit_occurrence_id", VISIT_OCCURRENCE_TABLE, "VISIT_OCCURRENCE_ID"},
    {DEVICE_EXPOSURE_TABLE, "visit_detail_id", VISIT_DETAIL_TABLE, "VISIT_DETAIL_ID"},
    {DEVICE_EXPOSURE_TABLE, "device_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {MEASUREMENT_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {MEASUREMENT_TABLE, "measurement_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {MEASUREMENT_TABLE, "measurement_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {MEASUREMENT_TABLE, "operator_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {MEASUREMENT_TABLE, "value_as_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {MEASUREMENT_TABLE, "unit_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {MEASUREMENT_TABLE, "provider_id", PROVIDER_TABLE, "PROVIDER_ID"},
    {MEASUREMENT_TABLE, "visit_occurrence_id", VISIT_OCCURRENCE_TABLE, "VISIT_OCCURRENCE_ID"},
    {MEASUREMENT_TABLE, "visit_detail_id", VISIT_DETAIL_TABLE, "VISIT_DETAIL_ID"},
    {MEASUREMENT_TABLE, "measurement_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {OBSERVATION_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {OBSERVATION_TABLE, "observation_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {OBSERVATION_TABLE, "observation_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {OBSERVATION_TABLE, "value_as_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {OBSERVATION_TABLE, "qualifier_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {OBSERVATION_TABLE, "unit_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {OBSERVATION_TABLE, "provider_id", PROVIDER_TABLE, "PROVIDER_ID"},
    {OBSERVATION_TABLE, "visit_occurrence_id", VISIT_OCCURRENCE_TABLE, "VISIT_OCCURRENCE_ID"},
    {OBSERVATION_TABLE, "visit_detail_id", VISIT_DETAIL_TABLE, "VISIT_DETAIL_ID"},
    {OBSERVATION_TABLE, "observation_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {OBSERVATION_TABLE, "obs_event_field_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {NOTE_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {NOTE_TABLE, "note_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {NOTE_TABLE, "note_class_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {NOTE_TABLE, "encoding_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {NOTE_TABLE, "language_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {NOTE_TABLE, "provider_id", PROVIDER_TABLE, "PROVIDER_ID"},
    {NOTE_TABLE, "visit_occurrence_id", VISIT_OCCURRENCE_TABLE, "VISIT_OCCURRENCE_ID"},
    {NOTE_TABLE, "visit_detail_id", VISIT_DETAIL_TABLE, "VISIT_DETAIL_ID"},
    {NOTE_TABLE, "note_event_field_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {NOTE_NLP_TABLE, "section_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {NOTE_NLP_TABLE, "note_nlp_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {NOTE_NLP_TABLE, "note_nlp_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SPECIMEN_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {SPECIMEN_TABLE, "specimen_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SPECIMEN_TABLE, "specimen_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SPECIMEN_TABLE, "unit_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SPECIMEN_TABLE, "anatomic_site_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SPECIMEN_TABLE, "disease_status_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SURVEY_CONDUCT_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {SURVEY_CONDUCT_TABLE, "survey_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SURVEY_CONDUCT_TABLE, "assisted_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SURVEY_CONDUCT_TABLE, "respondent_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SURVEY_CONDUCT_TABLE, "timing_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SURVEY_CONDUCT_TABLE, "collection_method_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SURVEY_CONDUCT_TABLE, "survey_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SURVEY_CONDUCT_TABLE, "validated_survey_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SURVEY_CONDUCT_TABLE, "provider_id", PROVIDER_TABLE, "PROVIDER_ID"},
    {SURVEY_CONDUCT_TABLE, "visit_occurrence_id", VISIT_OCCURRENCE_TABLE, "VISIT_OCCURRENCE_ID"},
    {SURVEY_CONDUCT_TABLE, "visit_detail_id", VISIT_DETAIL_TABLE, "VISIT_DETAIL_ID"},
    {FACT_RELATIONSHIP_TABLE, "domain_concept_id_1", CONCEPT_TABLE, "CONCEPT_ID"},
    {FACT_RELATIONSHIP_TABLE, "domain_concept_id_2", CONCEPT_TABLE, "CONCEPT_ID"},
    {FACT_RELATIONSHIP_TABLE, "relationship_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {LOCATION_HISTORY_TABLE, "location_id", LOCATION_TABLE, "LOCATION_ID"},
    {LOCATION_HISTORY_TABLE, "relationship_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CARE_SITE_TABLE, "place_of_service_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CARE_SITE_TABLE, "location_id", LOCATION_TABLE, "LOCATION_ID"},
    {PROVIDER_TABLE, "specialty_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PROVIDER_TABLE, "care_site_id", CARE_SITE_TABLE, "CARE_SITE_ID"},
    {PROVIDER_TABLE, "gender_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PROVIDER_TABLE, "specialty_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PROVIDER_TABLE, "gender_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PAYER_PLAN_PERIOD_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {PAYER_PLAN_PERIOD_TABLE, "payer_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PAYER_PLAN_PERIOD_TABLE, "payer_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PAYER_PLAN_PERIOD_TABLE, "plan_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PAYER_PLAN_PERIOD_TABLE, "plan_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PAYER_PLAN_PERIOD_TABLE, "contract_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PAYER_PLAN_PERIOD_TABLE, "contract_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PAYER_PLAN_PERIOD_TABLE, "sponsor_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PAYER_PLAN_PERIOD_TABLE, "sponsor_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PAYER_PLAN_PERIOD_TABLE, "stop_reason_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {PAYER_PLAN_PERIOD_TABLE, "stop_reason_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {COST_TABLE, "cost_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {COST_TABLE, "cost_type_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {COST_TABLE, "currency_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {COST_TABLE, "revenue_code_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {COST_TABLE, "drg_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {COST_TABLE, "cost_event_field_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {COST_TABLE, "cost_source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DRUG_ERA_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {DRUG_ERA_TABLE, "drug_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DOSE_ERA_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {DOSE_ERA_TABLE, "drug_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DOSE_ERA_TABLE, "unit_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONDITION_ERA_TABLE, "person_id", PERSON_TABLE, "PERSON_ID"},
    {CONDITION_ERA_TABLE, "condition_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONCEPT_TABLE, "domain_id", DOMAIN_TABLE, "DOMAIN_ID"},
    {CONCEPT_TABLE, "vocabulary_id", VOCABULARY_TABLE, "VOCABULARY_ID"},
    {CONCEPT_TABLE, "concept_class_id", CONCEPT_CLASS_TABLE, "CONCEPT_CLASS_ID"},
    {VOCABULARY_TABLE, "vocabulary_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DOMAIN_TABLE, "domain_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONCEPT_CLASS_TABLE, "concept_class_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONCEPT_RELATIONSHIP_TABLE, "concept_id_1", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONCEPT_RELATIONSHIP_TABLE, "concept_id_2", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONCEPT_RELATIONSHIP_TABLE, "relationship_id", RELATIONSHIP_TABLE, "RELATIONSHIP_ID"},
    {RELATIONSHIP_TABLE, "relationship_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONCEPT_SYNONYM_TABLE, "concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONCEPT_SYNONYM_TABLE, "language_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONCEPT_ANCESTOR_TABLE, "ancestor_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {CONCEPT_ANCESTOR_TABLE, "descendant_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SOURCE_TO_CONCEPT_MAP_TABLE, "source_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SOURCE_TO_CONCEPT_MAP_TABLE, "target_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {SOURCE_TO_CONCEPT_MAP_TABLE, "target_vocabulary_id", VOCABULARY_TABLE, "VOCABULARY_ID"},
    {DRUG_STRENGTH_TABLE, "drug_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DRUG_STRENGTH_TABLE, "ingredient_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DRUG_STRENGTH_TABLE, "amount_unit_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DRUG_STRENGTH_TABLE, "numerator_unit_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
    {DRUG_STRENGTH_TABLE, "denominator_unit_concept_id", CONCEPT_TABLE, "CONCEPT_ID"},
};

// The three vectors are built once, when this translation unit's namespace-scope objects are
// initialised before main. A static initialiser in another translation unit that calls the getters
// below may run before these exist, so such callers must not rely on them during static
// initialisation.
const std::vector<CDM_Table> tables = buildTables(tableData);
// indices is built from indexData independently of tables. An index entry names its table and
// column only by string, so a renamed column has to be changed here by hand to stay in step.
const std::vector<CDM_Index> indices = buildIndices(indexData);
// The referenced column names in constraintData are written in upper case while every column name
// in the field arrays is lower case. Code that resolves these names must treat them
// case-insensitively for the references to line up.
const std::vector<CDM_Constraint> constraints = buildConstraints(constraintData);

}  // namespace

// Each getter returns a const reference to the namespace-level vector without copying and without
// reading any member of the object. Every CDM60Tables instance therefore yields the same data, and
// the reference stays valid for the life of the program.
const std::vector<CDM_Table>& CDM60Tables::getTables() const { return tables; }
// The returned list holds one entry per row of constraintData, in that order, as produced by
// buildConstraints.
const std::vector<CDM_Constraint>& CDM60Tables::getConstraints() const { return constraints; }
// Indices come back in indexData order, as produced by buildIndices; tables with no entry there,
// such as metadata and cdm_source, get no index.
const std::vector<CDM_Index>& CDM60Tables::getIndices() const { return indices; }
