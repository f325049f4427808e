#include "automation/derived_sql.h"

namespace derived {

namespace {

std::string castDate(std::string const& driver, std::string const& column) {
    if (driver == "mysql") return "DATE(" + column + ")";
    if (driver == "psql-odbc" || driver == "sqlserver") return "CAST(" + column + " AS DATE)";
    return column + "::date";
}

struct ClinicalColumns {
    const char* table;
    const char* start;
    const char* end;  // null: the start is the end
};

constexpr ClinicalColumns kClinical[] = {
    {"visit_occurrence", "visit_start_date", "visit_end_date"},
    {"condition_occurrence", "condition_start_date", "condition_end_date"},
    {"drug_exposure", "drug_exposure_start_date", "drug_exposure_end_date"},
    {"procedure_occurrence", "procedure_date", nullptr},
    {"device_exposure", "device_exposure_start_date", "device_exposure_end_date"},
    {"measurement", "measurement_date", nullptr},
    {"observation", "observation_date", nullptr},
};

// The first day of a clinical row: its start date, else the day of its start datetime.
std::string startOf(std::string const& driver, ClinicalColumns const& c) {
    return "COALESCE(" + std::string(c.start) + ", " + castDate(driver, std::string(c.start) + "time") + ")";
}

// The last day of a clinical row: its end date or datetime, else its start.
std::string endOf(std::string const& driver, ClinicalColumns const& c) {
    if (c.end == nullptr) return startOf(driver, c);
    return "COALESCE(" + std::string(c.end) + ", " + castDate(driver, std::string(c.end) + "time") + ", " + c.start +
           ", " + castDate(driver, std::string(c.start) + "time") + ")";
}

// A period ends on the latest day of its rows, starts and ends alike: a row that ends before it
// starts (or a row without a start, s NULL) cannot end a period before it begins.
constexpr const char* kLatestDay = "MAX(CASE WHEN e > s THEN e ELSE s END)";

}  // namespace

std::string buildObservationPeriodQuery(std::string const& driver) {
    std::string q = "SELECT MIN(s) AS obs_start, " + std::string(kLatestDay) + " AS obs_end FROM ( SELECT " +
                    startOf(driver, kClinical[0]) + " AS s," + endOf(driver, kClinical[0]) +
                    " AS e FROM visit_occurrence WHERE person_id = :pid";
    for (std::size_t i = 1; i < std::size(kClinical); ++i)
        q += std::string(" UNION ALL SELECT ") + startOf(driver, kClinical[i]) + "," + endOf(driver, kClinical[i]) +
             " FROM " + kClinical[i].table + " WHERE person_id = :pid";
    q += ") t WHERE s IS NOT NULL";
    return q;
}

std::string observationPeriodsQuery(std::string const& driver) {
    std::string q = "SELECT person_id, MIN(s) AS obs_start, " + std::string(kLatestDay) +
                    " AS obs_end FROM ( SELECT person_id, " + startOf(driver, kClinical[0]) + " AS s, " +
                    endOf(driver, kClinical[0]) + " AS e FROM " + kClinical[0].table;
    for (std::size_t i = 1; i < std::size(kClinical); ++i)
        q += std::string(" UNION ALL SELECT person_id, ") + startOf(driver, kClinical[i]) + ", " +
             endOf(driver, kClinical[i]) + " FROM " + kClinical[i].table;
    q += ") t GROUP BY person_id ORDER BY person_id";
    return q;
}

namespace {

// "person_id BETWEEN 1 AND 3" for a whole range of ids, else "person_id IN (1,2,3)": the ids are
// integers, written out.
std::string personList(std::vector<long long> const& persons, bool wholeRange) {
    if (wholeRange)
        return "person_id BETWEEN " + std::to_string(persons.front()) + " AND " + std::to_string(persons.back());
    std::string list = "person_id IN (";
    for (std::size_t i = 0; i < persons.size(); ++i) {
        if (i) list += ',';
        list += std::to_string(persons[i]);
    }
    return list + ")";
}

}  // namespace

// The eras take their records' raw dates: the end a record lacks is made by eraRecordEnd, one rule
// for every target (a day added in SQL runs past 9999-12-31 differently on each server).
std::string conditionErasQuery(std::vector<long long> const& persons, bool wholeRange) {
    return "SELECT person_id, condition_concept_id, condition_start_date, condition_end_date FROM "
           "condition_occurrence WHERE " +
           personList(persons, wholeRange) + " AND condition_start_date IS NOT NULL";
}

std::string drugErasQuery(std::vector<long long> const& persons, bool wholeRange) {
    return "SELECT person_id, drug_concept_id, drug_exposure_start_date, drug_exposure_end_date, days_supply FROM "
           "drug_exposure WHERE " +
           personList(persons, wholeRange) + " AND drug_exposure_start_date IS NOT NULL";
}

std::string doseErasQuery(std::string const& driver, std::vector<long long> const& persons, bool wholeRange) {
    // The first value that DECIMAL(20,4) cannot hold once rounded to 4 places.
    static constexpr char const* kLargestDailyDose = "9999999999999999.99995";
    std::string days, type;
    // MariaDB would start from drug_strength when it holds few rows and scan every exposure of
    // each drug for the batch's persons; the batch's exposures come first, each strength looked up
    // by its drug.
    std::string join = "JOIN";
    if (driver == "mysql") {
        days = "DATEDIFF(d.drug_exposure_end_date, d.drug_exposure_start_date)";
        type = "DECIMAL(20,4)";
        join = "STRAIGHT_JOIN";
    } else if (driver == "sqlserver") {
        days = "DATEDIFF(day, d.drug_exposure_start_date, d.drug_exposure_end_date)";
        type = "DECIMAL(20,4)";
    } else {
        days = "d.drug_exposure_end_date - d.drug_exposure_start_date";
        type = "NUMERIC";
    }
    std::string const total =
        "d.quantity * GREATEST(COALESCE(s.amount_value, s.numerator_value, 1), COALESCE(s.numerator_value, 0))";
    std::string const divisor = "NULLIF(COALESCE(d.days_supply, " + days + ", 1), 0)";
    std::string const from = " FROM drug_exposure d " + join +
                             " drug_strength s ON d.drug_concept_id = s.drug_concept_id WHERE d." +
                             personList(persons, wholeRange) +
                             " AND d.drug_exposure_start_date IS NOT NULL AND COALESCE(s.amount_unit_concept_id, "
                             "s.numerator_unit_concept_id) IS NOT NULL";
    if (driver != "mysql" && driver != "sqlserver") {
        // PostgreSQL works out each expression where it is named: the total and the divisor are
        // worked out once per record below the fence (OFFSET 0) and only read above it.
        return "SELECT person_id, ingredient_concept_id, unit_concept_id, ROUND(CAST(total_dose / days AS NUMERIC), 4), "
               "drug_exposure_start_date, drug_exposure_end_date, total_dose, days_supply, 1 FROM (SELECT d.person_id, "
               "s.ingredient_concept_id, COALESCE(s.amount_unit_concept_id, s.numerator_unit_concept_id) AS "
               "unit_concept_id, " + total + " AS total_dose, " + divisor +
               " AS days, d.drug_exposure_start_date, d.drug_exposure_end_date, d.days_supply" + from +
               " OFFSET 0) doses WHERE total_dose / days != 0";
    }
    std::string const daily = "(" + total + ") / " + divisor;
    // A daily dose beyond DECIMAL(20,4) would come back as its largest value (MariaDB says so only
    // in a warning), and two such doses as one key: the last column tells that it does not fit.
    return "SELECT d.person_id, s.ingredient_concept_id, COALESCE(s.amount_unit_concept_id, "
           "s.numerator_unit_concept_id), ROUND(CAST(" + daily + " AS " + type +
           "), 4), d.drug_exposure_start_date, d.drug_exposure_end_date, " + total + ", d.days_supply, CASE WHEN ABS(" +
           daily + ") < " + kLargestDailyDose + " THEN 1 ELSE 0 END" + from + " AND " + daily + " != 0";
}

}  // namespace derived
