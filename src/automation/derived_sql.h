#pragma once
// The statement texts of the derived-table jobs, per CDM driver name. Pure functions: the SQL
// Server texts are tested as texts, the others also against live servers. Every name in them is
// a fixed CDM table or column name; person ids are bound, visit ids are integers written out.
#include <string>
#include <utility>
#include <vector>

namespace derived {

inline constexpr const char* kObservationPersonIdsQuery =
    "SELECT DISTINCT person_id FROM ( SELECT person_id FROM visit_occurrence UNION SELECT person_id FROM "
    "condition_occurrence UNION SELECT person_id FROM drug_exposure UNION SELECT person_id FROM procedure_occurrence "
    "UNION SELECT person_id FROM device_exposure UNION SELECT person_id FROM measurement UNION SELECT person_id FROM "
    "observation) t ORDER BY person_id";
inline constexpr const char* kIngredientCacheQuery =
    "SELECT DISTINCT d.drug_concept_id, c.concept_id AS ingredient_concept_id FROM drug_exposure d JOIN "
    "concept_ancestor ca ON ca.descendant_concept_id = d.drug_concept_id JOIN concept c ON ca.ancestor_concept_id = "
    "c.concept_id WHERE c.vocabulary_id = 'RxNorm'   AND c.concept_class_id = 'Ingredient'";
inline constexpr const char* kConditionPersonIdsQuery =
    "SELECT DISTINCT person_id FROM condition_occurrence ORDER BY person_id";
inline constexpr const char* kDrugPersonIdsQuery = "SELECT DISTINCT person_id FROM drug_exposure ORDER BY person_id";

// The per-person query of the observation-period job (seven ":pid" placeholders): the earliest
// start, and the latest of the starts and ends, of the person's rows that have a start.
std::string buildObservationPeriodQuery(std::string const& driver);
// The observation periods of every person in one statement: per distinct person_id of the seven
// clinical tables (the persons of kObservationPersonIdsQuery, in the same order), the period the
// per-person query finds; both days are NULL for a person without a row that has a start.
std::string observationPeriodsQuery(std::string const& driver);
// The query of the condition-era job for a batch of persons (ascending ids), the same on every
// server: person, concept, start and end of the rows with a start. With `wholeRange` the batch
// holds every person of the job between its first and its last, and the query reads that range
// (one index range instead of a probe per person); otherwise it lists the persons.
std::string conditionErasQuery(std::vector<long long> const& persons, bool wholeRange);
// The query of the drug-era job for a batch of persons, as conditionErasQuery: person, drug, start,
// end and days of supply of the rows with a start.
std::string drugErasQuery(std::vector<long long> const& persons, bool wholeRange);
// The query of the dose-era job for a batch of persons, as conditionErasQuery: per exposure with a
// start and per drug_strength row of its drug with a unit, the person, ingredient, unit, daily
// dose (rounded to 4 places), start, end (as stored), total dose, days of supply, and 1 when the
// daily dose fits the type it is worked out in (else 0), where the daily dose is neither 0 nor
// NULL. The doses are the server's arithmetic, per driver.
std::string doseErasQuery(std::string const& driver, std::vector<long long> const& persons, bool wholeRange);

}  // namespace derived
