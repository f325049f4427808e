// The statement texts of the derived-table jobs, per driver; SQL Server's can only be checked here.
#include <gtest/gtest.h>

#include "automation/derived_sql.h"
#include "automation/preceding_visit_task.h"

namespace {

// The start of each row is its date, or else its datetime cast to a date. The end falls back
// through the end date, the end datetime, the start date and the start datetime. Procedures,
// measurements and observations have one date, so their end is their start. Across all seven
// tables the period runs from the smallest start to the largest end, where an end before its own
// start counts as that start. Rows with no start are dropped, and :pid is bound once for every
// branch.
TEST(DerivedSql, ObservationPeriodQueryOfPostgreSqlInFull) {
    EXPECT_EQ(
        derived::buildObservationPeriodQuery("postgresql"),
        "SELECT MIN(s) AS obs_start, MAX(CASE WHEN e > s THEN e ELSE s END) AS obs_end FROM ( SELECT "
        "COALESCE(visit_start_date, "
        "visit_start_datetime::date) AS s,COALESCE(visit_end_date, visit_end_datetime::date, visit_start_date, "
        "visit_start_datetime::date) AS e FROM visit_occurrence WHERE person_id = :pid UNION ALL SELECT "
        "COALESCE(condition_start_date, condition_start_datetime::date),COALESCE(condition_end_date, "
        "condition_end_datetime::date, condition_start_date, condition_start_datetime::date) FROM condition_occurrence "
        "WHERE person_id = :pid UNION ALL SELECT COALESCE(drug_exposure_start_date, "
        "drug_exposure_start_datetime::date),COALESCE(drug_exposure_end_date, drug_exposure_end_datetime::date, "
        "drug_exposure_start_date, drug_exposure_start_datetime::date) FROM drug_exposure WHERE person_id = :pid "
        "UNION ALL SELECT COALESCE(procedure_date, procedure_datetime::date),COALESCE(procedure_date, "
        "procedure_datetime::date) FROM procedure_occurrence WHERE person_id = :pid UNION ALL SELECT "
        "COALESCE(device_exposure_start_date, device_exposure_start_datetime::date),COALESCE(device_exposure_end_date, "
        "device_exposure_end_datetime::date, device_exposure_start_date, device_exposure_start_datetime::date) FROM "
        "device_exposure WHERE person_id = :pid UNION ALL SELECT COALESCE(measurement_date, "
        "measurement_datetime::date),COALESCE(measurement_date, measurement_datetime::date) FROM measurement WHERE "
        "person_id = :pid UNION ALL SELECT COALESCE(observation_date, observation_datetime::date),"
        "COALESCE(observation_date, observation_datetime::date) FROM observation WHERE person_id = :pid) t WHERE s IS "
        "NOT NULL");
}

TEST(DerivedSql, DateCastsPerDriver) {
    // Each driver paired with the text it should use to turn a datetime into a date.
    struct Case {
        const char* driver;
        const char* cast;
    } cases[] = {{"mysql", "DATE(visit_start_datetime)"},
                 {"psql-odbc", "CAST(visit_start_datetime AS DATE)"},
                 {"sqlserver", "CAST(visit_start_datetime AS DATE)"},
                 {"odbc", "visit_start_datetime::date"}};
    for (auto const& c : cases) {
        std::string q = derived::buildObservationPeriodQuery(c.driver);
        // The visit start fallback must carry exactly this driver's cast, and the streamed driver
        // name tells which case failed.
        EXPECT_NE(q.find(std::string("COALESCE(visit_start_date, ") + c.cast + ") AS s,"), std::string::npos) << c.driver;
        // For odbc both sides are the same search, so the line always holds. For every other
        // driver it requires that no "::date" appears anywhere in the text.
        EXPECT_EQ(q.find("::date"), std::string(c.driver) == "odbc" ? q.find("::date") : std::string::npos) << c.driver;
    }
}

// The era queries read the stored dates as they are, the same on every server: the end a record
// lacks is made in one place for every target, and the order is the builder's. A batch that holds
// every listed person of its range reads the range; another lists its persons.
TEST(DerivedSql, ConditionAndDrugEraQueriesReadStoredDatesOfABatchOfPersons) {
    // With true, the range is taken from the first and last listed persons (3 and 9), giving
    // BETWEEN. With false, each id is listed in an IN clause.
    std::vector<long long> const persons = {3, 4, 9};
    EXPECT_EQ(derived::conditionErasQuery(persons, true),
              "SELECT person_id, condition_concept_id, condition_start_date, condition_end_date FROM "
              "condition_occurrence WHERE person_id BETWEEN 3 AND 9 AND condition_start_date IS NOT NULL");
    EXPECT_EQ(derived::conditionErasQuery(persons, false),
              "SELECT person_id, condition_concept_id, condition_start_date, condition_end_date FROM "
              "condition_occurrence WHERE person_id IN (3,4,9) AND condition_start_date IS NOT NULL");
    // A batch of a single negative id is listed with its sign: IN (-2).
    EXPECT_EQ(derived::drugErasQuery({-2}, false),
              "SELECT person_id, drug_concept_id, drug_exposure_start_date, drug_exposure_end_date, days_supply FROM "
              "drug_exposure WHERE person_id IN (-2) AND drug_exposure_start_date IS NOT NULL");
    EXPECT_EQ(derived::drugErasQuery(persons, true),
              "SELECT person_id, drug_concept_id, drug_exposure_start_date, drug_exposure_end_date, days_supply FROM "
              "drug_exposure WHERE person_id BETWEEN 3 AND 9 AND drug_exposure_start_date IS NOT NULL");
}

// The dose query of a batch reads the persons' dose records with the server's own arithmetic; the
// order is the builders', made after the read. Where the daily dose is worked out in DECIMAL(20,4),
// the last column says whether it fits.
TEST(DerivedSql, DoseEraQueryOfABatchOfPersonsInFull) {
    // The total dose takes the greater of the amount (else the numerator, else 1) and the
    // numerator (else 0). For example, amount 10 with no numerator gives 10; no amount with
    // numerator 5 gives 5.
    const std::string total =
        "d.quantity * GREATEST(COALESCE(s.amount_value, s.numerator_value, 1), COALESCE(s.numerator_value, 0))";
    // Builds the expected text for servers that repeat the arithmetic inline. days is that
    // server's day-difference expression, and join can be replaced by a server's own join keyword.
    auto query = [&total](std::string const& days, std::string const& type, std::string const& persons,
                          std::string const& join = "JOIN") {
        // The divisor is days_supply, else the date difference, else 1. NULLIF turns a zero
        // divisor into NULL, so a days_supply of 0 gives a NULL daily dose. The final "!= 0" is
        // then not true, and the row is dropped.
        std::string const daily = "(" + total + ") / NULLIF(COALESCE(d.days_supply, " + days + ", 1), 0)";
        // DECIMAL(20,4) keeps 16 integer digits, so its largest value is 9999999999999999.9999.
        // Any daily dose whose magnitude reaches 9999999999999999.99995 rounds past that, so its
        // flag column is 0.
        return "SELECT d.person_id, s.ingredient_concept_id, COALESCE(s.amount_unit_concept_id, "
               "s.numerator_unit_concept_id), ROUND(CAST(" + daily + " AS " + type +
               "), 4), d.drug_exposure_start_date, d.drug_exposure_end_date, " + total +
               ", d.days_supply, CASE WHEN ABS(" + daily + ") < 9999999999999999.99995 THEN 1 ELSE 0 END FROM "
               "drug_exposure d " + join +
               " drug_strength s ON d.drug_concept_id = s.drug_concept_id WHERE d." + persons +
               " AND d.drug_exposure_start_date IS NOT NULL AND COALESCE(s.amount_unit_concept_id, "
               "s.numerator_unit_concept_id) IS NOT NULL AND " + daily + " != 0";
    };
    // The same three persons go to every driver. The PostgreSQL form casts to plain NUMERIC, and
    // its fit column is the constant 1.
    std::vector<long long> const persons = {3, 4, 9};
    // SQL Server counts days with DATEDIFF(day, start, end) and lists the persons.
    EXPECT_EQ(derived::doseErasQuery("sqlserver", persons, false),
              query("DATEDIFF(day, d.drug_exposure_start_date, d.drug_exposure_end_date)", "DECIMAL(20,4)",
                    "person_id IN (3,4,9)"));
    // MySQL's DATEDIFF takes the end first. The range form is used here, with STRAIGHT_JOIN
    // keeping drug_exposure as the first table read.
    EXPECT_EQ(derived::doseErasQuery("mysql", persons, true),
              query("DATEDIFF(d.drug_exposure_end_date, d.drug_exposure_start_date)", "DECIMAL(20,4)",
                    "person_id BETWEEN 3 AND 9", "STRAIGHT_JOIN"));
    // PostgreSQL works the total and the divisor out once per record, below a fence.
    for (const char* driver : {"postgresql", "psql-odbc"})
        EXPECT_EQ(derived::doseErasQuery(driver, persons, true),
                  "SELECT person_id, ingredient_concept_id, unit_concept_id, ROUND(CAST(total_dose / days AS NUMERIC), "
                  "4), drug_exposure_start_date, drug_exposure_end_date, total_dose, days_supply, 1 FROM (SELECT "
                  "d.person_id, s.ingredient_concept_id, COALESCE(s.amount_unit_concept_id, "
                  "s.numerator_unit_concept_id) AS unit_concept_id, " + total +
                      " AS total_dose, NULLIF(COALESCE(d.days_supply, d.drug_exposure_end_date - "
                      "d.drug_exposure_start_date, 1), 0) AS days, d.drug_exposure_start_date, "
                      "d.drug_exposure_end_date, d.days_supply FROM drug_exposure d JOIN drug_strength s ON "
                      "d.drug_concept_id = s.drug_concept_id WHERE d.person_id BETWEEN 3 AND 9 AND "
                      "d.drug_exposure_start_date IS NOT NULL AND COALESCE(s.amount_unit_concept_id, "
                      "s.numerator_unit_concept_id) IS NOT NULL OFFSET 0) doses WHERE total_dose / days != 0")
            << driver;
}

TEST(DerivedSql, PrecedingVisitUpdatesPerDialect) {
    auto const& spec = PrecedingVisitTask::OCCURRENCE;
    // A visit's start prefers its datetime over its date.
    std::string const start = "COALESCE(visit_start_datetime, visit_start_date)";
    // LAG names each visit's predecessor within its person. Visits with no start sort first, then
    // by start, and then by id, so two visits on the same start still get a fixed order. Rows
    // without a person or id take no part.
    std::string const previous =
        "(SELECT visit_occurrence_id AS v, LAG(visit_occurrence_id) OVER (PARTITION BY person_id ORDER BY CASE WHEN " +
        start + " IS NULL THEN 0 ELSE 1 END, " + start +
        ", visit_occurrence_id) AS prev FROM visit_occurrence WHERE person_id IS NOT NULL AND visit_occurrence_id IS "
        "NOT NULL) AS s";
    // IS DISTINCT FROM compares NULLs as values, so only rows whose stored predecessor differs
    // from the computed one are written.
    EXPECT_EQ(UpdateDialect{UpdateDialect::PostgreSQL}.buildUpdate(spec),
              "UPDATE visit_occurrence AS tgt SET preceding_visit_occurrence_id = s.prev FROM " + previous +
                  " WHERE tgt.visit_occurrence_id = s.v AND tgt.preceding_visit_occurrence_id IS DISTINCT FROM s.prev");
    // MariaDB joins inside the UPDATE, and the negated <=> is its NULL-aware "differs".
    EXPECT_EQ(UpdateDialect{UpdateDialect::MariaDB}.buildUpdate(spec),
              "UPDATE visit_occurrence AS tgt JOIN " + previous +
                  " ON tgt.visit_occurrence_id = s.v SET tgt.preceding_visit_occurrence_id = s.prev WHERE NOT "
                  "(tgt.preceding_visit_occurrence_id <=> s.prev)");
    // Here the NULL cases are spelled out. With tgt NULL and s.prev 7, the second clause holds and
    // the row is written. With both NULL, all three clauses are false and the row is left alone.
    EXPECT_EQ(UpdateDialect{UpdateDialect::SQLServer}.buildUpdate(spec),
              "UPDATE tgt SET preceding_visit_occurrence_id = s.prev FROM visit_occurrence AS tgt JOIN " + previous +
                  " ON tgt.visit_occurrence_id = s.v WHERE tgt.preceding_visit_occurrence_id <> s.prev OR "
                  "(tgt.preceding_visit_occurrence_id IS NULL AND s.prev IS NOT NULL) OR "
                  "(tgt.preceding_visit_occurrence_id IS NOT NULL AND s.prev IS NULL)");
}

// Both PostgreSQL drivers share one dialect, and mysql maps to MariaDB. The generic odbc and csv
// drivers get no dialect at all.
TEST(DerivedSql, UpdateDialectOfEachDriver) {
    EXPECT_EQ(UpdateDialect::forDriver("postgresql")->kind, UpdateDialect::PostgreSQL);
    EXPECT_EQ(UpdateDialect::forDriver("psql-odbc")->kind, UpdateDialect::PostgreSQL);
    EXPECT_EQ(UpdateDialect::forDriver("mysql")->kind, UpdateDialect::MariaDB);
    EXPECT_EQ(UpdateDialect::forDriver("sqlserver")->kind, UpdateDialect::SQLServer);
    EXPECT_FALSE(UpdateDialect::forDriver("odbc"));
    EXPECT_FALSE(UpdateDialect::forDriver("csv"));
}

// The visit_detail spec prefixes its columns with visit_detail. The occurrence spec's start date
// is the bare visit_start_date used in the update text above.
TEST(DerivedSql, StaticVisitSpecs) {
    auto const& d = PrecedingVisitTask::DETAIL;
    EXPECT_EQ(d.table, "visit_detail");
    EXPECT_EQ(d.idColumn, "visit_detail_id");
    EXPECT_EQ(d.precedingColumn, "preceding_visit_detail_id");
    EXPECT_EQ(d.startDatetimeColumn, "visit_detail_start_datetime");
    EXPECT_EQ(d.startDateColumn, "visit_detail_start_date");
    EXPECT_EQ(PrecedingVisitTask::OCCURRENCE.startDateColumn, "visit_start_date");
}

}  // namespace
