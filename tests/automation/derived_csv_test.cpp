// The derived-table builders of a CSV target, on files in a temporary CSV target directory.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/etllog.h"
#include "automation/derived_csv_support.h"
#include "automation/era_condition_csv.h"
#include "automation/era_dose_csv.h"
#include "automation/era_drug_csv.h"
#include "automation/observation_period_csv.h"
#include "automation/preceding_visit_csv.h"
#include "derived_test_support.h"
#include "drivers/csv_table.h"
#include "support/free_form_dates.h"
#include "support/test_support.h"

using namespace derivedtest;
using morvane_test::readFile;
using morvane_test::writeFile;

namespace {

std::string day(std::optional<long long> d) { return d ? dayText(*d) : std::string(); }

class CsvTarget : public ::testing::Test {
protected:
    CsvTarget() : db("csv", out.path().string(), {}) {}

    void tables(std::vector<std::string> const& names) {
        for (auto const& n : names) db.addCdmTable(n);
    }
    std::string logDir() const { return logs.path().string() + "/"; }
    // The rows of a file this system wrote, read back over the description's fields.
    std::vector<std::map<std::string, Value>> readBack(std::string const& table) {
        AbstractTable const* t = nullptr;
        for (AbstractTable const* a : db.getAbstractTables())
            if (a->getName() == table) t = a;
        // The description's fields that the file's header names.
        std::vector<std::string> names = derivedcsv::readHeaderCells(out / table);
        std::vector<AbstractField const*> fields;
        for (AbstractField const* f : t->getAbstractFields())
            if (std::find(names.begin(), names.end(), f->getName()) != names.end()) fields.push_back(f);
        CSVTable reader(out / table, fields, false, Morvane::csv::Dialect::Written);
        std::vector<std::map<std::string, Value>> rows;
        while (true) {
            std::unique_ptr<Row> row;
            try {
                row.reset(reader.getRow());
            } catch (NoMoreRowsException const&) {
                break;
            }
            std::map<std::string, Value> kept;
            for (AbstractField const* f : fields) kept[f->getName()] = *row->getValue(f, true);
            rows.push_back(kept);
        }
        return rows;
    }
    std::string completion(std::string const& file) { return readFile(logs / file); }

    dbtest::LogCapture log;
    morvane_test::TempDir out;
    morvane_test::TempDir logs;
    morvane_test::TempDir vocabulary;
    CdmDatabase db;
};

// The same era cases as the database jobs, as condition occurrences and as drug exposures of a drug
// that is its own only ingredient.
TEST_F(CsvTarget, EraCasesThroughConditionAndDrugBuilders) {
    tables({"condition_occurrence", "drug_exposure", "condition_era", "drug_era"});
    auto const& cases = eraCases();
    std::string conditions = "condition_occurrence_id,person_id,condition_concept_id,condition_start_date,"
                             "condition_end_date\n";
    std::string drugs = "drug_exposure_id,person_id,drug_concept_id,drug_exposure_start_date,drug_exposure_end_date\n";
    std::string conceptText = "concept_id\tconcept_name\tvocabulary_id\tconcept_class_id\n";
    std::string ancestor = "ancestor_concept_id\tdescendant_concept_id\n";
    std::set<long long> concepts;
    int row = 1;
    // Persons in descending order: the output still comes by ascending person.
    for (std::size_t p = cases.size(); p-- > 0;)
        for (auto const& r : cases[p].records) {
            std::string line = std::to_string(row++) + "," + std::to_string(p + 1) + "," + std::to_string(r.conceptId) +
                               "," + day(r.start) + "," + day(r.end) + "\n";
            conditions += line;
            drugs += line;
            concepts.insert(r.conceptId);
        }
    for (long long c : concepts) {
        conceptText += std::to_string(c) + "\tx\tRxNorm\tIngredient\n";
        ancestor += std::to_string(c) + "\t" + std::to_string(c) + "\n";
    }
    writeFile(out / "condition_occurrence", conditions);
    writeFile(out / "drug_exposure", drugs);
    writeFile(vocabulary / "CONCEPT.csv", conceptText);
    writeFile(vocabulary / "CONCEPT_ANCESTOR.csv", ancestor);

    long conditionCount = ConditionEraBuilder(db, logDir()).build();
    long long drugCount = DrugEraBuilder(db, vocabulary.path().string(), logDir()).build();
    auto conditionRows = readBack("condition_era");
    auto drugRows = readBack("drug_era");
    std::size_t total = 0;
    long long expectedId = 1;
    for (std::size_t p = 0; p < cases.size(); ++p) {
        std::vector<ExpectedEra> gotConditions, gotDrugs;
        for (auto& r : conditionRows)
            if (r["person_id"].as_int() == static_cast<long long>(p + 1)) {
                EXPECT_EQ(r["condition_era_id"].as_int(), expectedId++);
                gotConditions.push_back({r["condition_concept_id"].as_int(), dayOf(&r["condition_era_start_date"]),
                                         dayOf(&r["condition_era_end_date"]), r["condition_occurrence_count"].as_int(),
                                         0});
            }
        for (auto& r : drugRows)
            if (r["person_id"].as_int() == static_cast<long long>(p + 1))
                gotDrugs.push_back({r["drug_concept_id"].as_int(), dayOf(&r["drug_era_start_date"]),
                                    dayOf(&r["drug_era_end_date"]), r["drug_exposure_count"].as_int(),
                                    r["gap_days"].as_int()});
        std::vector<ExpectedEra> expected = cases[p].eras;
        EXPECT_EQ(gotDrugs, expected) << cases[p].name;
        for (auto& e : expected) e.gap = 0;
        EXPECT_EQ(gotConditions, expected) << cases[p].name;
        total += expected.size();
    }
    EXPECT_EQ(conditionCount, static_cast<long>(total));
    EXPECT_EQ(drugCount, static_cast<long long>(total));
    EXPECT_EQ(completion("condition_era.log"),
              "Dependency fulfilled - 0 remaining\nInserted " + std::to_string(total) + " records\n");
    EXPECT_EQ(log.count("Added " + std::to_string(total) + " records to drug_era"), 1u);
}

TEST_F(CsvTarget, ConditionErasSkipUnreadableRowsAndKeepTheOldFileWhenThereIsNothing) {
    tables({"condition_occurrence", "condition_era"});
    writeFile(out / "condition_era", "old\n");
    writeFile(out / "condition_occurrence", "person_id,condition_concept_id,condition_start_date,condition_end_date\n");
    EXPECT_EQ(ConditionEraBuilder(db, logDir()).build(), 0);
    EXPECT_EQ(readFile(out / "condition_era"), "old\n");
    EXPECT_EQ(log.count("No condition occurrences found — skipping condition era creation"), 1u);
    EXPECT_EQ(completion("condition_era.log"), "Dependency fulfilled - 0 remaining\nInserted 0 records\n");

    // A start that is no date is skipped; the file is replaced; a start with a time of day keeps it.
    writeFile(out / "condition_occurrence",
              "person_id,condition_concept_id,condition_start_date,condition_end_date\n1,5,not a date,\n"
              "1,5,2020-03-01 10:00:00,\n");
    EXPECT_EQ(ConditionEraBuilder(db, logDir()).build(), 1) << log.all();
    auto rows = readBack("condition_era");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["condition_era_start_date"].as_date().getString(), "2020-03-01 10:00:00");
    EXPECT_EQ(rows[0]["condition_era_end_date"].as_date().getString(), "2020-03-02 10:00:00");
}

// A derived table reads the dates of a CDM file as a date cell does: a start the text names gives
// the era its day, and a start that is no date leaves the row out, counted.
TEST_F(CsvTarget, EraStartsAreTheDatesTheTextsSayOrNone) {
    tables({"condition_occurrence", "condition_era"});
    std::string conditions = "person_id,condition_concept_id,condition_start_date,condition_end_date\n";
    std::map<long long, std::string> want;
    long long unreadable = 0;
    const auto& cases = morvane_test::freeFormDates();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const long long person = static_cast<long long>(i) + 1;
        conditions += std::to_string(person) + ",5,\"" + cases[i].text + "\",\n";
        if (cases[i].isDate())
            want[person] = cases[i].read();
        else
            ++unreadable;
    }
    writeFile(out / "condition_occurrence", conditions);
    EXPECT_EQ(ConditionEraBuilder(db, logDir()).build(), static_cast<int>(want.size())) << log.all();
    std::map<long long, std::string> got;
    for (auto& r : readBack("condition_era"))
        got[r["person_id"].as_int()] = r["condition_era_start_date"].as_date().getString();
    EXPECT_EQ(got, want);
    EXPECT_EQ(log.count(std::to_string(unreadable) + " value(s) of field `condition_start_date' in `" +
                        (out / "condition_occurrence").string() + "' could not be read as its type (date)"),
              1u)
        << log.all();
}

TEST_F(CsvTarget, MissingDescriptionsAndFiles) {
    EXPECT_EQ(ConditionEraBuilder(db, logDir()).build(), -1);
    EXPECT_EQ(DrugEraBuilder(db, "", logDir()).build(), -1);
    EXPECT_EQ(DoseEraCsvBuilder(db, "", logDir()).build(), -1);
    EXPECT_EQ(ObservationPeriodBuilder(db, logDir()).build(), -1);
    EXPECT_FALSE(std::filesystem::exists(logs / "condition_era.log"));
    EXPECT_EQ(log.count("condition_era table not found in CDM schema — cannot build condition eras"), 1u);

    tables({"condition_era", "drug_era", "dose_era", "drug_exposure", "condition_occurrence"});
    EXPECT_EQ(ConditionEraBuilder(db, logDir()).build(), 0);
    EXPECT_EQ(log.count("condition_occurrence not produced — no condition eras to build"), 1u);
    EXPECT_EQ(DrugEraBuilder(db, "", logDir()).build(), 0);
    EXPECT_EQ(log.count("drug_exposure not produced — no drug eras to build"), 1u);
    EXPECT_EQ(DoseEraCsvBuilder(db, "", logDir()).build(), 0);
    EXPECT_EQ(log.count("drug_exposure not produced — no dose eras to build"), 1u);
    EXPECT_EQ(completion("dose_era.log"), "Dependency fulfilled - 0 remaining\nInserted 0 records\n");
}

TEST_F(CsvTarget, ObservationPeriodsFoldTheClinicalFiles) {
    tables({"visit_occurrence", "condition_occurrence", "procedure_occurrence", "observation_period"});
    // Person 20: a visit without end and a later condition; person 3: one procedure (one day);
    // person 7: an end before its start (its start day); a condition without a start date is skipped.
    writeFile(out / "visit_occurrence", "visit_occurrence_id,person_id,visit_start_date,visit_end_date\n1,20,2020-01-05,\n");
    writeFile(out / "condition_occurrence",
              "person_id,condition_start_date,condition_end_date,condition_start_datetime\n20,2020-02-01,2020-02-03,\n"
              "7,2020-05-10,2020-05-01,\n9,,,2020-01-01 00:00:00\n");
    writeFile(out / "procedure_occurrence", "person_id,procedure_date\n3,2020-01-02\n");
    EXPECT_EQ(ObservationPeriodBuilder(db, logDir()).build(), 3);
    auto rows = readBack("observation_period");
    ASSERT_EQ(rows.size(), 3u);
    struct Want {
        long long id, person, start, end;
    } want[] = {{1, 3, 1, 1}, {2, 7, 130, 130}, {3, 20, 4, 33}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i]["observation_period_id"].as_int(), want[i].id);
        EXPECT_EQ(rows[i]["person_id"].as_int(), want[i].person);
        EXPECT_EQ(dayOf(&rows[i]["observation_period_start_date"]), want[i].start) << i;
        EXPECT_EQ(dayOf(&rows[i]["observation_period_end_date"]), want[i].end) << i;
        EXPECT_EQ(rows[i]["period_type_concept_id"].as_int(), 32817);
    }
    EXPECT_EQ(completion("observation_period.log"), "Dependency fulfilled - 0 remaining\nInserted 3 records\n");
}

// The period cases that a database target must agree on: no period or era ends before it starts
// or past the last day, exposures that start together fold in one order, and after an incremental
// second run the derived files describe every person as one run over all the rows does.
TEST_F(CsvTarget, PeriodCasesThroughObservationPeriodsAndConditionEras) {
    tables({"visit_occurrence", "condition_occurrence", "drug_exposure", "procedure_occurrence",
            "observation_period", "condition_era", "drug_era"});
    writeFile(vocabulary / "CONCEPT.csv", "concept_id\tconcept_name\tvocabulary_id\tconcept_class_id\n"
                                          "100\tx\tRxNorm\tIngredient\n");
    writeFile(vocabulary / "CONCEPT_ANCESTOR.csv", "ancestor_concept_id\tdescendant_concept_id\n100\t100\n");
    auto const& cases = periodCases();
    // The files a transformation leaves after the runs `from` to `upTo`: the clinical files hold the
    // rows of every run so far; the visits of runs before `from` are in the visit file already,
    // rewritten with a preceding-id column, and the new ones are added to it.
    auto load = [&](int from, int upTo) {
        std::string conditions =
            "condition_occurrence_id,person_id,condition_concept_id,condition_start_date,condition_end_date\n";
        std::string drugs =
            "drug_exposure_id,person_id,drug_concept_id,drug_exposure_start_date,drug_exposure_end_date\n";
        std::string procedures = "procedure_occurrence_id,person_id,procedure_date\n";
        std::string visits = from > 1 ? readFile(out / "visit_occurrence")
                                      : "visit_occurrence_id,person_id,visit_start_date,visit_end_date\n";
        for (std::size_t p = 0; p < cases.size(); ++p)
            for (std::size_t r = 0; r < cases[p].rows.size(); ++r) {
                ClinicalRow const& c = cases[p].rows[r];
                if (c.run > upTo) continue;
                std::string const lead = std::to_string(rowId(p, r)) + "," + std::to_string(p + 1) + ",";
                switch (c.kind) {
                    case Clinical::Procedure: procedures += lead + day(c.start) + "\n"; break;
                    case Clinical::Condition:
                        conditions += lead + "100," + day(c.start) + "," + day(c.end) + "\n";
                        break;
                    case Clinical::Drug: drugs += lead + "100," + day(c.start) + "," + day(c.end) + "\n"; break;
                    case Clinical::Visit:
                        if (c.run >= from) visits += lead + day(c.start) + "," + day(c.end) + (from > 1 ? ",\n" : "\n");
                        break;
                }
            }
        writeFile(out / "condition_occurrence", conditions);
        writeFile(out / "drug_exposure", drugs);
        writeFile(out / "procedure_occurrence", procedures);
        writeFile(out / "visit_occurrence", visits);
    };
    auto derive = [&] {
        EXPECT_GT(ObservationPeriodBuilder(db, logDir()).build(), 0) << log.all();
        EXPECT_GT(ConditionEraBuilder(db, logDir()).build(), 0) << log.all();
        EXPECT_GT(DrugEraBuilder(db, vocabulary.path().string(), logDir()).build(), 0) << log.all();
        EXPECT_GE(PrecedingVisitCsvBuilder(db, logDir()).build(), 0) << log.all();
    };
    auto results = [&] {
        PeriodResults got;
        for (auto& r : readBack("observation_period"))
            got.periods[r["person_id"].as_int()] = {dayOf(&r["observation_period_start_date"]),
                                                    dayOf(&r["observation_period_end_date"])};
        for (auto& r : readBack("condition_era"))
            got.conditionEras[r["person_id"].as_int()].push_back(
                {r["condition_concept_id"].as_int(), dayOf(&r["condition_era_start_date"]),
                 dayOf(&r["condition_era_end_date"]), r["condition_occurrence_count"].as_int(), 0});
        for (auto& r : readBack("drug_era"))
            got.drugEras[r["person_id"].as_int()].push_back(
                {r["drug_concept_id"].as_int(), dayOf(&r["drug_era_start_date"]), dayOf(&r["drug_era_end_date"]),
                 r["drug_exposure_count"].as_int(), r["gap_days"].as_int()});
        for (auto& r : readBack("visit_occurrence")) {
            Value const& before = r["preceding_visit_occurrence_id"];
            got.preceding[r["visit_occurrence_id"].as_int()] =
                before.isNull() ? std::nullopt : std::optional(before.as_int());
        }
        return got;
    };

    load(1, 1);
    derive();
    load(2, 2);
    derive();
    PeriodResults const incremental = results();
    expectPeriodCases(incremental);

    // One run over the same rows.
    load(1, 2);
    derive();
    PeriodResults const single = results();
    EXPECT_EQ(incremental, single);
    EXPECT_EQ(single.counts(), (std::array<std::size_t, 3>{9, 3, 4}));
}

// The builders read the files the run wrote by the CDM schema's column types, not by the type
// words of the mapping document: a date column the document types with a word of its own (here
// read as an unknown type) still starts periods and eras.
TEST_F(CsvTarget, WrittenTablesAreReadByTheSchemaTypes) {
    for (std::string const name : {"condition_occurrence", "drug_exposure"}) {
        CdmTable* table = db.addTable(name);
        for (auto const& f : CDMTables::getInstance(CDM_V5_4).getTable(name).fields) {
            ValueType type = valueTypeOf(f.type);
            table->add(f.name, type == ValueType::Date ? ValueType::Unknown : type);
        }
    }
    tables({"observation_period", "condition_era", "drug_era", "dose_era"});
    writeFile(out / "condition_occurrence",
              "condition_occurrence_id,person_id,condition_concept_id,condition_start_date,condition_end_date\n"
              "1,1,100,2020-01-05 00:00:00,2020-01-07 00:00:00\n2,2,100,2020-02-01 00:00:00,\n");
    writeFile(out / "drug_exposure",
              "drug_exposure_id,person_id,drug_concept_id,drug_exposure_start_date,drug_exposure_end_date,quantity,"
              "days_supply\n1,1,1,2020-03-01 00:00:00,2020-03-11 00:00:00,2,10\n");
    writeFile(vocabulary / "CONCEPT.csv", "concept_id\tvocabulary_id\tconcept_class_id\n10\tRxNorm\tIngredient\n");
    writeFile(vocabulary / "CONCEPT_ANCESTOR.csv", "ancestor_concept_id\tdescendant_concept_id\n10\t1\n");
    writeFile(vocabulary / "DRUG_STRENGTH.csv",
              "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\n1\t10\t5\t8576\n");
    std::string const vocabularyDir = vocabulary.path().string();

    EXPECT_EQ(ObservationPeriodBuilder(db, logDir()).build(), 2) << log.all();
    EXPECT_EQ(ConditionEraBuilder(db, logDir()).build(), 2) << log.all();
    EXPECT_EQ(DrugEraBuilder(db, vocabularyDir, logDir()).build(), 1) << log.all();
    EXPECT_EQ(DoseEraCsvBuilder(db, vocabularyDir, logDir()).build(), 1) << log.all();
    EXPECT_EQ(log.count("No clinical events found"), 0u);
    auto periods = readBack("observation_period");
    ASSERT_EQ(periods.size(), 2u);
    EXPECT_EQ(dayOf(&periods[0]["observation_period_start_date"]), 4);
    EXPECT_EQ(dayOf(&periods[0]["observation_period_end_date"]), 70);
    EXPECT_EQ(dayOf(&periods[1]["observation_period_end_date"]), 31);
    auto doses = readBack("dose_era");
    ASSERT_EQ(doses.size(), 1u);
    EXPECT_EQ(dayOf(&doses[0]["dose_era_end_date"]), 70);
}

// A builder that reads rows and finds a readable start date in none of them fails its step and
// says why, rather than finding nothing to build; the file of an earlier run stays.
TEST_F(CsvTarget, RowsWithoutAnyReadableStartDateFailTheBuild) {
    tables({"condition_occurrence", "drug_exposure", "observation_period", "condition_era", "drug_era", "dose_era"});
    writeFile(out / "condition_occurrence",
              "person_id,condition_concept_id,condition_start_date,condition_end_date\n1,100,never,2020-01-07\n"
              "2,100,,\n");
    writeFile(out / "drug_exposure",
              "person_id,drug_concept_id,drug_exposure_start_date,drug_exposure_end_date,quantity,days_supply\n"
              "1,1,someday,,2,10\n");
    writeFile(out / "condition_era", "old\n");
    writeFile(vocabulary / "CONCEPT.csv", "concept_id\tvocabulary_id\tconcept_class_id\n10\tRxNorm\tIngredient\n");
    writeFile(vocabulary / "CONCEPT_ANCESTOR.csv", "ancestor_concept_id\tdescendant_concept_id\n10\t1\n");
    writeFile(vocabulary / "DRUG_STRENGTH.csv",
              "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\n1\t10\t5\t8576\n");
    std::string const vocabularyDir = vocabulary.path().string();

    EXPECT_EQ(ObservationPeriodBuilder(db, logDir()).build(), -1);
    EXPECT_EQ(ConditionEraBuilder(db, logDir()).build(), -1);
    EXPECT_EQ(DrugEraBuilder(db, vocabularyDir, logDir()).build(), -1);
    EXPECT_EQ(DoseEraCsvBuilder(db, vocabularyDir, logDir()).build(), -1);
    EXPECT_EQ(log.count("observation_period: none of the 3 rows of the clinical tables has a readable start date — "
                        "cannot build observation periods"),
              1u)
        << log.all();
    EXPECT_EQ(log.count("condition_era: none of the 2 rows of condition_occurrence has a readable "
                        "condition_start_date — cannot build condition eras"),
              1u);
    EXPECT_EQ(log.count("drug_era: none of the 1 rows of drug_exposure has a readable drug_exposure_start_date — "
                        "cannot build drug eras"),
              1u);
    EXPECT_EQ(log.count("dose_era: none of the 1 rows of drug_exposure has a readable drug_exposure_start_date — "
                        "cannot build dose eras"),
              1u);
    EXPECT_EQ(log.count("No condition occurrences found"), 0u);
    EXPECT_EQ(readFile(out / "condition_era"), "old\n");
    EXPECT_EQ(completion("condition_era.log"), "Dependency fulfilled - 0 remaining\nInserted 0 records\n");
}

TEST_F(CsvTarget, ObservationPeriodsWithoutEventsLeaveTheFileAndAnEmptyLogDirectoryWritesNoLog) {
    tables({"measurement", "observation_period"});
    writeFile(out / "observation_period", "old\n");
    EXPECT_EQ(ObservationPeriodBuilder(db, "").build(), 0);
    EXPECT_EQ(readFile(out / "observation_period"), "old\n");
    EXPECT_EQ(log.count("No clinical events found — skipping observation period creation"), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(logs.path()));
}

// The clinical files are read straight from the file except at trace level, where the table
// reader's row lines belong in the log. Both reads must fold the same rows into the same periods
// and warn about the same unreadable dates: odd cells, quoted line feeds, short and unterminated
// records, dates the general parser reads its own way, and a record longer than the read buffer.
TEST_F(CsvTarget, ObservationPeriodsReadDirectlyAsTheTableReaderReads) {
    tables({"visit_occurrence", "condition_occurrence", "procedure_occurrence", "observation_period"});
    writeFile(out / "visit_occurrence",
              "VISIT_OCCURRENCE_ID,Person_Id,visit_start_date,visit_end_date,visit_source_value,extra\n"
              "1,1,2020-01-05,2020-01-09,\"a, b\",x\n"
              "2,1,2020-01-09,,\"two\nlines, \"\"quoted\"\"\",y\n"  // adjacent to the first, no end
              "3,2,2020-03-01,2020-02-01,,\n"                       // ends before it starts
              "4, 3,\"2020-04-01\",2020-04-03\n"
              "5,+4,2020-05-01 10:30:00,2020-05-02 08:00:00\n"
              "6,5x,0020-01-05,\n"
              "7,,2020-01-01,\n"
              "8,6,not a date,2020-01-01\n"
              "9,6,2020-13-01,\n"
              "10,6,2020-02-30,2020-01-32\n"
              "11,7,null,2020-01-01\n"
              "12,8,2020-06-01,null\n"
              "\"13\",\"9\",\"2020-07-01\",\"2020-07-02\"\n"
              "1,\n"
              "\n"
              "14,10,2020-08-01\n"
              "15,11,99-01-05,\n"
              "16,12,2020-1-5,\n"
              "17,-13,0099-12-31,0100-01-01\n"
              "18,13,2020-09-01,2020-09-03");
    // Overlapping and nested conditions of person 1; person 14 only here, with a single event.
    writeFile(out / "condition_occurrence",
              "condition_occurrence_id,person_id,condition_start_date,condition_end_date\n"
              "1,1,2019-12-20,2020-01-06\n2,1,2019-12-25,2019-12-30\n3,14,2021-02-02,\n4,1,2020-01-01,2020-03-01\n");
    // One source value of 5 MB holding line feeds: the record outgrows the read buffer.
    std::string big(5 << 20, 'v');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
    writeFile(out / "procedure_occurrence", "procedure_occurrence_id,person_id,procedure_date,procedure_source_value\n"
                                            "1,20,2020-01-01,\"" + big + "\"\n2,20,2020-12-31,x\n3,21,2021-01-01,\n");

    auto warnings = [&] {
        std::vector<std::string> kept;
        for (std::string const& line : log.lines())
            if (line.rfind("warning: CSVTable: ", 0) == 0) kept.push_back(line);
        return kept;
    };
    std::shared_ptr<spdlog::logger> mainLogger = spdlog::get(etllog::kMainLoggerName);
    ASSERT_TRUE(mainLogger);
    mainLogger->set_level(spdlog::level::trace);
    long const throughTable = ObservationPeriodBuilder(db, logDir()).build();
    std::string const tableText = readFile(out / "observation_period");
    std::vector<std::string> const tableWarnings = warnings();
    ASSERT_NE(log.count("observation_period: folded"), 0u) << "the table reader was not used";

    mainLogger->set_level(spdlog::level::debug);
    long const direct = ObservationPeriodBuilder(db, logDir()).build();
    EXPECT_EQ(direct, throughTable);
    EXPECT_EQ(readFile(out / "observation_period"), tableText);
    std::vector<std::string> directWarnings = warnings();
    directWarnings.erase(directWarnings.begin(), directWarnings.begin() + static_cast<long>(tableWarnings.size()));
    EXPECT_EQ(directWarnings, tableWarnings);
    EXPECT_FALSE(tableWarnings.empty());

    // The files folded at the same time: the same periods, and the warnings in the tables' order.
    ObservationPeriodBuilder threaded(db, logDir());
    threaded.setThreads(4);
    EXPECT_EQ(threaded.build(), throughTable);
    EXPECT_EQ(readFile(out / "observation_period"), tableText);
    std::vector<std::string> threadedWarnings = warnings();
    threadedWarnings.erase(threadedWarnings.begin(),
                           threadedWarnings.begin() + static_cast<long>(2 * tableWarnings.size()));
    EXPECT_EQ(threadedWarnings, tableWarnings);

    // A few periods spelled out: person 1 spans its overlapping visits and conditions, person 2's
    // end before its start ends on its start, person 8's null end counts its start, person 20
    // reaches past the long record.
    std::map<long long, std::pair<std::string, std::string>> periods;
    for (auto& row : readBack("observation_period"))
        periods[row["person_id"].as_int()] = {row["observation_period_start_date"].as_date().getString(),
                                              row["observation_period_end_date"].as_date().getString()};
    using Period = std::pair<std::string, std::string>;
    EXPECT_EQ(periods[1], Period("2019-12-20 00:00:00", "2020-03-01 00:00:00"));
    EXPECT_EQ(periods[2], Period("2020-03-01 00:00:00", "2020-03-01 00:00:00"));
    EXPECT_EQ(periods[4], Period("2020-05-01 10:30:00", "2020-05-02 08:00:00"));
    EXPECT_EQ(periods[8], Period("2020-06-01 00:00:00", "2020-06-01 00:00:00"));
    EXPECT_EQ(periods[14], Period("2021-02-02 00:00:00", "2021-02-02 00:00:00"));
    EXPECT_EQ(periods[20], Period("2020-01-01 00:00:00", "2020-12-31 00:00:00"));
    EXPECT_EQ(periods.count(7), 0u);
}

// Condition and drug eras read their input straight from the file below the trace level, and
// through the table reader at it: the same eras, counts and warnings either way, also when person
// ranges are built on several threads. The cells hold what a written file may hold and a few things
// it should not: quotes, line feeds in a value, NULL, blanks, unreadable numbers and dates,
// columns in another order and case, short and empty lines, no line feed at the end.
TEST_F(CsvTarget, ErasReadDirectlyAsTheTableReaderReads) {
    tables({"condition_occurrence", "drug_exposure", "condition_era", "drug_era"});
    writeFile(out / "condition_occurrence",
              "Condition_Occurrence_Id,PERSON_ID,condition_start_date,condition_end_date,condition_source_value,"
              "condition_concept_id\n"
              "1,1,2020-01-01,2020-01-05,\"a, b\",100\n"
              "2,1,2020-01-20,,\"two\nlines, \"\"quoted\"\"\",100\n"  // within 30 days of the first
              "3,1,2020-03-30,2020-03-01,x,100\n"                      // ends before it starts
              "4, 2,\"2020-04-01\",2020-04-03,,101\n"
              "5,+3,2020-05-01 10:30:00,2020-05-02 08:00:00,,101\n"
              "6,5x,2020-01-05,,,100\n"
              "7,,2020-01-01,,,100\n"
              "8,6,not a date,2020-01-01,,100\n"
              "9,6,2020-02-30,2020-01-32,,100\n"
              "10,7,2020-06-01,null,,null\n"
              "11,8,2020-06-01,null,,7x\n"
              "\"12\",\"9\",\"2020-07-01\",\"2020-07-02\",\"q\",\"102\"\n"
              "1,\n"
              "\n"
              "13,10,2020-08-01\n"
              "14,11,2020-09-01,2020-09-03,,103");
    writeFile(out / "drug_exposure",
              "person_id,drug_concept_id,drug_exposure_start_date,drug_exposure_end_date,days_supply,sig\n"
              "1,1,2020-01-01,,7,\"x, y\"\n"
              "1,1,2020-01-10,2020-01-12,,\n"
              "1,2,2020-01-01,,,\n"                // neither end nor supply: one day
              "2,1,2020-02-01,,abc,\n"             // unreadable supply: one day
              "2,1,2020-02-01 00:00:00,,0,\n"
              "3,1,2020-03-01,not a date,3,\n"     // unreadable end: the supply counts
              "4,9,2020-01-01,,2,\n"               // no ingredient
              "\"5\",\"1\",\"2020-05-05\",\"2020-05-06\",\"1\",\"two\nlines\"\n"
              "6,1,2020-06-01,2020-06-10,-2,\n"
              "x,1,2020-06-01,,,\n"
              "7,1,2020-07-01,,2.5,");
    writeFile(vocabulary / "CONCEPT.csv",
              "concept_id\tvocabulary_id\tconcept_class_id\n10\tRxNorm\tIngredient\n11\tRxNorm\tIngredient\n");
    writeFile(vocabulary / "CONCEPT_ANCESTOR.csv", "ancestor_concept_id\tdescendant_concept_id\n10\t1\n11\t1\n10\t2\n");
    std::string const vocabularyDir = vocabulary.path().string() + "/";

    auto warnings = [&] {
        std::vector<std::string> kept;
        for (std::string const& line : log.lines())
            if (line.rfind("warning: ", 0) == 0) kept.push_back(line);
        return kept;
    };
    struct Build {
        long conditions, drugs;
        std::string conditionFile, drugFile;
        std::vector<std::string> warnings;
    };
    auto build = [&](int threads) {
        std::size_t const before = warnings().size();
        ConditionEraBuilder condition(db, logDir());
        condition.setThreads(threads);
        DrugEraBuilder drug(db, vocabularyDir, logDir());
        drug.setThreads(threads);
        Build made{condition.build(), static_cast<long>(drug.build()), readFile(out / "condition_era"),
                   readFile(out / "drug_era"), warnings()};
        made.warnings.erase(made.warnings.begin(), made.warnings.begin() + static_cast<long>(before));
        return made;
    };

    std::shared_ptr<spdlog::logger> mainLogger = spdlog::get(etllog::kMainLoggerName);
    ASSERT_TRUE(mainLogger);
    mainLogger->set_level(spdlog::level::trace);
    Build const throughTable = build(1);
    ASSERT_NE(log.count("Getting INT for position"), 0u) << "the table reader was not used";
    mainLogger->set_level(spdlog::level::debug);
    std::size_t const traced = log.count("Getting INT for position");
    for (int threads : {1, 4}) {
        SCOPED_TRACE("threads: " + std::to_string(threads));
        Build const direct = build(threads);
        EXPECT_EQ(direct.conditions, throughTable.conditions);
        EXPECT_EQ(direct.drugs, throughTable.drugs);
        EXPECT_EQ(direct.conditionFile, throughTable.conditionFile);
        EXPECT_EQ(direct.drugFile, throughTable.drugFile);
        EXPECT_EQ(direct.warnings, throughTable.warnings);
    }
    EXPECT_EQ(log.count("Getting INT for position"), traced);
    EXPECT_FALSE(throughTable.warnings.empty());

    // A few eras spelled out: person 1's first two conditions join, the third is apart (its end
    // before its start ends it on its start); a number read from its leading digits ("5x") counts;
    // person 3's unreadable end takes its three days of supply; persons 4 (no ingredient), 6, 7
    // and 10 (no readable start or concept) have none.
    std::map<std::pair<long long, long long>, std::vector<std::string>> conditionEras;
    for (auto& row : readBack("condition_era"))
        conditionEras[{row["person_id"].as_int(), row["condition_concept_id"].as_int()}].push_back(
            row["condition_era_start_date"].as_date().getString().substr(0, 10) + ".." +
            row["condition_era_end_date"].as_date().getString().substr(0, 10));
    using Spans = std::vector<std::string>;
    EXPECT_EQ(conditionEras[std::make_pair(1LL, 100LL)], Spans({"2020-01-01..2020-01-21", "2020-03-30..2020-03-30"}));
    EXPECT_EQ(conditionEras[std::make_pair(2LL, 101LL)], Spans({"2020-04-01..2020-04-03"}));
    EXPECT_EQ(conditionEras[std::make_pair(9LL, 102LL)], Spans({"2020-07-01..2020-07-02"}));
    EXPECT_EQ(conditionEras[std::make_pair(5LL, 100LL)], Spans({"2020-01-05..2020-01-06"}));
    EXPECT_EQ(conditionEras[std::make_pair(8LL, 7LL)], Spans({"2020-06-01..2020-06-02"}));
    for (long long person : {6LL, 7LL, 10LL})
        for (auto const& [key, spans] : conditionEras) EXPECT_NE(key.first, person);
    std::map<std::pair<long long, long long>, std::vector<std::string>> drugEras;
    for (auto& row : readBack("drug_era"))
        drugEras[{row["person_id"].as_int(), row["drug_concept_id"].as_int()}].push_back(
            row["drug_era_start_date"].as_date().getString().substr(0, 10) + ".." +
            row["drug_era_end_date"].as_date().getString().substr(0, 10));
    EXPECT_EQ(drugEras[std::make_pair(3LL, 10LL)], Spans({"2020-03-01..2020-03-04"}));
    EXPECT_EQ(drugEras[std::make_pair(1LL, 10LL)], Spans({"2020-01-01..2020-01-12"}));
    EXPECT_EQ(drugEras.count(std::make_pair(4LL, 10LL)), 0u);
}

// Eras folded and written by ranges of persons on several threads make the file of one thread:
// the same rows, ids and order, for any number of ranges (more threads than persons included).
TEST_F(CsvTarget, ErasOfPersonRangesJoinIntoTheFileOfOneThread) {
    tables({"condition_occurrence", "drug_exposure", "condition_era", "drug_era"});
    std::string conditions = "person_id,condition_concept_id,condition_start_date,condition_end_date\n";
    std::string drugs = "person_id,drug_concept_id,drug_exposure_start_date,drug_exposure_end_date\n";
    // Persons with none, one or several records, of one or two concepts, some far apart.
    for (int person = 1; person <= 37; ++person)
        for (int k = 0; k < person % 5; ++k) {
            long long start = (person * 7 + k * 23) % 200;
            conditions += std::to_string(person) + "," + std::to_string(100 + k % 2) + "," + dayText(start) + "," +
                          (k % 3 == 0 ? std::string() : dayText(start + k)) + "\n";
            // Drug 1001 has one ingredient, 1002 two, 1003 none.
            drugs += std::to_string(person) + "," + std::to_string(1001 + (person + k) % 3) + "," + dayText(start) +
                     "," + dayText(start + 10) + "\n";
        }
    writeFile(out / "condition_occurrence", conditions);
    writeFile(out / "drug_exposure", drugs);
    writeFile(vocabulary / "CONCEPT.csv",
              "concept_id\tvocabulary_id\tconcept_class_id\n5001\tRxNorm\tIngredient\n5002\tRxNorm\tIngredient\n");
    writeFile(vocabulary / "CONCEPT_ANCESTOR.csv",
              "ancestor_concept_id\tdescendant_concept_id\n5001\t1001\n5001\t1002\n5002\t1002\n");
    std::string const vocabularyDir = vocabulary.path().string() + "/";

    std::string conditionFile, drugFile;
    long conditionCount = 0, drugCount = 0;
    for (int threads : {1, 2, 3, 8, 64}) {
        SCOPED_TRACE("threads: " + std::to_string(threads));
        ConditionEraBuilder condition(db, logDir());
        condition.setThreads(threads);
        DrugEraBuilder drug(db, vocabularyDir, logDir());
        drug.setThreads(threads);
        long c = condition.build();
        long d = static_cast<long>(drug.build());
        ASSERT_GT(c, 0);
        ASSERT_GT(d, 0);
        if (threads == 1) {
            conditionFile = readFile(out / "condition_era");
            drugFile = readFile(out / "drug_era");
            conditionCount = c;
            drugCount = d;
            continue;
        }
        EXPECT_EQ(c, conditionCount);
        EXPECT_EQ(d, drugCount);
        EXPECT_EQ(readFile(out / "condition_era"), conditionFile);
        EXPECT_EQ(readFile(out / "drug_era"), drugFile);
    }
    // Nothing of the parts is left beside the tables.
    for (auto const& entry : std::filesystem::directory_iterator(out.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(CsvTarget, DrugErasMapThroughTheVocabularyFiles) {
    tables({"drug_exposure", "drug_era"});
    // Drug 1: ingredients 10 and 11; drug 2: an ancestor that is no RxNorm ingredient. days_supply
    // 7 without an end; days_supply 0 ends at the start; neither: one day.
    writeFile(out / "drug_exposure",
              "person_id,drug_concept_id,drug_exposure_start_date,days_supply\n5,1,2020-01-01,\n5,1,2020-01-10,7\n"
              "5,2,2020-01-01,3\n5,1,2020-03-01,0\n");
    // CONCEPT.csv only in the output directory (the upper-case name wins), CONCEPT_ANCESTOR.csv
    // only in the vocabulary directory. A byte-order mark before a header is no part of its first name.
    writeFile(out / "CONCEPT.csv",
              "\xEF\xBB\xBF" "concept_id\tvocabulary_id\tconcept_class_id\n10\tRxNorm\tIngredient\n11\tRxNorm\tIngredient\n"
              "12\tRxNorm\tClinical Drug\n13\tATC\tATC 1st\n");
    writeFile(out / "concept.csv", "concept_id\tvocabulary_id\tconcept_class_id\n12\tRxNorm\tIngredient\n");
    writeFile(vocabulary / "CONCEPT_ANCESTOR.csv",
              "\xEF\xBB\xBF" "ancestor_concept_id\tdescendant_concept_id\r\n10\t1\r\n11\t1\r\n12\t2\r\n");
    EXPECT_EQ(DrugEraBuilder(db, vocabulary.path().string(), logDir()).build(), 4);
    auto rows = readBack("drug_era");
    ASSERT_EQ(rows.size(), 4u);
    struct Want {
        long long ingredient, start, end, count;
    } want[] = {{10, 0, 16, 2}, {10, 60, 60, 1}, {11, 0, 16, 2}, {11, 60, 60, 1}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[i]["drug_era_id"].as_int(), static_cast<long long>(i + 1));
        EXPECT_EQ(rows[i]["drug_concept_id"].as_int(), want[i].ingredient) << i;
        EXPECT_EQ(dayOf(&rows[i]["drug_era_start_date"]), want[i].start) << i;
        EXPECT_EQ(dayOf(&rows[i]["drug_era_end_date"]), want[i].end) << i;
        EXPECT_EQ(rows[i]["drug_exposure_count"].as_int(), want[i].count) << i;
    }
}

TEST_F(CsvTarget, DrugErasWithoutVocabularyFilesOrMappings) {
    tables({"drug_exposure", "drug_era"});
    writeFile(out / "drug_exposure", "person_id,drug_concept_id,drug_exposure_start_date\n5,1,2020-01-01\n");
    writeFile(out / "drug_era", "old\n");
    // Eras that were asked for and cannot be built fail their step (-1); no mapped drug is no failure.
    EXPECT_EQ(DrugEraBuilder(db, "", logDir()).build(), -1);
    EXPECT_EQ(log.count("drug_era: CONCEPT.csv/CONCEPT_ANCESTOR.csv not found in the vocabulary directory ('') or the "
                        "CDM output directory ('" +
                        out.path().string() + "') — cannot map drugs to ingredients; no eras built"),
              1u);
    writeFile(out / "CONCEPT.csv", "concept_id\tvocabulary_id\tconcept_class_id\n");
    writeFile(out / "CONCEPT_ANCESTOR.csv", "ancestor_concept_id\tdescendant_concept_id\n");
    EXPECT_EQ(DrugEraBuilder(db, "", logDir()).build(), 0);
    EXPECT_EQ(log.count("No drug concepts mapped to RxNorm ingredients — skipping drug era creation"), 1u);
    writeFile(out / "CONCEPT.csv", "concept_id\tvocabulary\n");
    EXPECT_EQ(DrugEraBuilder(db, "", logDir()).build(), -1);
    EXPECT_EQ(log.count("drug_era: CONCEPT.csv missing expected columns — no eras built"), 1u);
    EXPECT_EQ(readFile(out / "drug_era"), "old\n");
}

TEST_F(CsvTarget, DoseErasFromTheDrugStrengthFile) {
    tables({"drug_exposure", "dose_era"});
    // Drug 1: quantity 2, 5 mg, days supply 10 (daily 1); again 30 days after the first ends
    // (joins, dose 20) and 31 days after that (a new era). Drug 2: no days supply, an end 10 days
    // on, numerator 3 (daily 0.6). Days supply 0, an empty quantity and a unitless strength give
    // nothing. An exposure that ends before it starts makes an era of its start day. The strength
    // file starts with a byte-order mark.
    writeFile(out / "drug_exposure",
              "person_id,drug_concept_id,quantity,drug_exposure_start_date,drug_exposure_end_date,days_supply\n"
              "7,1,2,2020-01-01,,10\n7,1,2,2020-02-10,,10\n7,1,2,2020-03-22,,10\n7,2,2,2020-01-01,2020-01-11,\n"
              "7,1,2,2020-06-01,,0\n7,1,,2020-07-01,,1\n8,3,1,2020-01-01,,1\n7,1,2,2020-09-10,2020-09-01,10\n");
    writeFile(vocabulary / "DRUG_STRENGTH.csv",
              "\xEF\xBB\xBF" "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\tnumerator_value\t"
              "numerator_unit_concept_id\n1\t100\t5\t8576\t\tNULL\n2\t200\t\\N\tNULL\t3\t8587\n3\t300\t1\t\t\tNULL\n"
              "9\t900\t1\t8576\t\t\\N\n");
    writeFile(out / "DRUG_STRENGTH.csv", "drug_concept_id\tingredient_concept_id\n");
    EXPECT_EQ(DoseEraCsvBuilder(db, vocabulary.path().string(), logDir()).build(), 4) << log.all();
    auto rows = readBack("dose_era");
    ASSERT_EQ(rows.size(), 4u);
    struct Want {
        long long ingredient, unit;
        double dose;
        long long start, end;
    } want[] = {{100, 8576, 20, 0, 50}, {100, 8576, 10, 81, 91}, {100, 8576, 10, 253, 253}, {200, 8587, 6, 0, 10}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[i]["dose_era_id"].as_int(), static_cast<long long>(i + 1));
        EXPECT_EQ(rows[i]["person_id"].as_int(), 7);
        EXPECT_EQ(rows[i]["drug_concept_id"].as_int(), want[i].ingredient) << i;
        EXPECT_EQ(rows[i]["unit_concept_id"].as_int(), want[i].unit) << i;
        EXPECT_DOUBLE_EQ(rows[i]["dose_value"].as_double(), want[i].dose) << i;
        EXPECT_EQ(dayOf(&rows[i]["dose_era_start_date"]), want[i].start) << i;
        EXPECT_EQ(dayOf(&rows[i]["dose_era_end_date"]), want[i].end) << i;
    }
    EXPECT_EQ(completion("dose_era.log"), "Dependency fulfilled - 0 remaining\nInserted 4 records\n");
}

TEST_F(CsvTarget, DoseErasNeedQuantityInTheProducedFile) {
    tables({"drug_exposure", "dose_era"});
    writeFile(out / "drug_exposure", "person_id,drug_concept_id,drug_exposure_start_date\n7,1,2020-01-01\n");
    EXPECT_EQ(DoseEraCsvBuilder(db, "", logDir()).build(), -1);
    EXPECT_EQ(log.count("dose_era: drug_exposure missing person_id/drug_concept_id/quantity/drug_exposure_start_date "
                        "— cannot build dose eras"),
              1u);
}

// A vocabulary line the vocabulary load of a database target refuses (a field count other than its
// header's: a TAB inside a name, a field lost; a cell its column cannot hold: an id that is not
// wholly a number, out of range or empty, an amount that is not a number) is refused and counted
// here too, and the eras built from that file fail their step instead of leaving out every era of
// the line's concept or taking a wrong dose: the era file of an earlier run stays as it was. A line
// whose last field is empty is whole. So does a header the load's check refuses (a column named
// twice, a name that is no column of the table), with the load's words.
TEST_F(CsvTarget, AVocabularyLineTheLoadWouldRefuseFailsTheEras) {
    tables({"drug_exposure", "drug_era", "dose_era"});
    writeFile(out / "drug_exposure",
              "person_id,drug_concept_id,quantity,drug_exposure_start_date,days_supply\n5,1,2,2020-01-01,10\n");
    std::string const concepts =
        "concept_id\tconcept_name\tvocabulary_id\tconcept_class_id\tinvalid_reason\n10\tsalt\tRxNorm\tIngredient\t\n";
    std::string const ancestors = "ancestor_concept_id\tdescendant_concept_id\n10\t1\n";
    std::string const strengths =
        "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\n1\t10\t5\t8576\n";
    struct Case {
        const char* name;
        const char* file;
        std::string text;
        const char* era;
        std::string refused;
        bool header = false;  // the whole file refused by its header, no line counted
    } const cases[] = {
        {"a TAB inside a concept name", "CONCEPT.csv", concepts + "11\t\"salt\tand pepper\"\tRxNorm\tIngredient\t\n",
         "drug_era", "CONCEPT.csv line 3 refused: a line of 6 fields where the header has 5, starting '11'"},
        {"a field lost in an ancestor line", "CONCEPT_ANCESTOR.csv", ancestors + "10\n", "drug_era",
         "CONCEPT_ANCESTOR.csv line 3 refused: a line of 1 fields where the header has 2, starting '10'"},
        {"a TAB too many in a strength line", "DRUG_STRENGTH.csv", strengths + "1\t10\t5\t8576\t\n", "dose_era",
         "DRUG_STRENGTH.csv line 3 refused: a line of 5 fields where the header has 4, starting '1'"},
        {"concept_id named twice", "CONCEPT.csv",
         "concept_id\tvocabulary_id\tconcept_class_id\tconcept_id\n10\tRxNorm\tIngredient\t10\n", "drug_era",
         "CONCEPT.csv does not fit table concept: it names concept_id twice", true},
        {"concept_id named twice in another case", "CONCEPT.csv",
         "concept_id\tvocabulary_id\tconcept_class_id\tCONCEPT_ID \n10\tRxNorm\tIngredient\t11\n", "drug_era",
         "CONCEPT.csv does not fit table concept: it names concept_id twice", true},
        {"a name that is no column", "CONCEPT.csv",
         "concept_id\tvocabulary_id\tconcept_class_id\tcolour\n10\tRxNorm\tIngredient\tred\n", "drug_era",
         "CONCEPT.csv does not fit table concept: it names 'colour', which table concept lacks", true},
        {"descendant_concept_id named twice", "CONCEPT_ANCESTOR.csv",
         "ancestor_concept_id\tdescendant_concept_id\tdescendant_concept_id\n10\t1\t1\n", "drug_era",
         "CONCEPT_ANCESTOR.csv does not fit table concept_ancestor: it names descendant_concept_id twice", true},
        {"drug_concept_id named twice", "DRUG_STRENGTH.csv",
         "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\tdrug_concept_id\n"
         "1\t10\t5\t8576\t1\n",
         "dose_era", "DRUG_STRENGTH.csv does not fit table drug_strength: it names drug_concept_id twice", true},
    };
    // The ingredient's own line, or the drug's strength, with one cell the load would refuse.
    std::string const conceptHead = "concept_id\tconcept_name\tvocabulary_id\tconcept_class_id\tinvalid_reason\n";
    auto conceptOf = [&](std::string const& id) { return conceptHead + id + "\tsalt\tRxNorm\tIngredient\t\n"; };
    auto ancestor = [](std::string const& a, std::string const& d) {
        return "ancestor_concept_id\tdescendant_concept_id\n" + a + "\t" + d + "\n";
    };
    auto strength = [](std::string const& drug, std::string const& amount) {
        return "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\n" + drug + "\t10\t" +
               amount + "\t8576\n";
    };
    std::string const notWhole = "is not a whole number";
    std::string const empty = "is empty, where the column may not be";
    std::string const range = "is beyond the range of its integer column (-2147483648 to 2147483647)";
    struct CellCase {
        const char* file;
        std::string text;
        const char* era;
        std::string refused;  // after "<file> line 2 refused: "
    };
    std::vector<CellCase> const cellCases = {
        {"CONCEPT.csv", conceptOf(" 10"), "drug_era", "concept_id ' 10' " + notWhole + ", in the line starting ' 10'"},
        {"CONCEPT.csv", conceptOf("+10"), "drug_era", "concept_id '+10' " + notWhole + ", in the line starting '+10'"},
        {"CONCEPT.csv", conceptOf("x10"), "drug_era", "concept_id 'x10' " + notWhole + ", in the line starting 'x10'"},
        {"CONCEPT.csv", conceptOf("10x"), "drug_era", "concept_id '10x' " + notWhole + ", in the line starting '10x'"},
        {"CONCEPT.csv", conceptOf("10.0"), "drug_era", "concept_id '10.0' " + notWhole + ", in the line starting '10.0'"},
        {"CONCEPT.csv", conceptOf(""), "drug_era", "concept_id " + empty + ", in the line starting ''"},
        {"CONCEPT_ANCESTOR.csv", ancestor("", "1"), "drug_era",
         "ancestor_concept_id " + empty + ", in the line starting ''"},
        {"CONCEPT_ANCESTOR.csv", ancestor("4294967306", "1"), "drug_era",
         "ancestor_concept_id '4294967306' " + range + ", in the line starting '4294967306'"},
        {"CONCEPT_ANCESTOR.csv", ancestor("10", "1x"), "drug_era",
         "descendant_concept_id '1x' " + notWhole + ", in the line starting '10'"},
        {"DRUG_STRENGTH.csv", strength("1", "5OO"), "dose_era",
         "amount_value '5OO' is not a number, in the line starting '1'"},
        {"DRUG_STRENGTH.csv", strength("1", "2.5.0"), "dose_era",
         "amount_value '2.5.0' is not a number, in the line starting '1'"},
        {"DRUG_STRENGTH.csv", strength("1", "12e"), "dose_era",
         "amount_value '12e' is not a number, in the line starting '1'"},
        {"DRUG_STRENGTH.csv", strength("1x", "5"), "dose_era",
         "drug_concept_id '1x' " + notWhole + ", in the line starting '1x'"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (CellCase const& c : cellCases)
        all.push_back({c.refused.c_str(), c.file, c.text, c.era, std::string(c.file) + " line 2 refused: " + c.refused});
    std::string const vocabularyDir = vocabulary.path().string();
    auto build = [&](std::string const& era) {
        return era == "drug_era" ? static_cast<long>(DrugEraBuilder(db, vocabularyDir, logDir()).build())
                                 : static_cast<long>(DoseEraCsvBuilder(db, vocabularyDir, logDir()).build());
    };
    for (Case const& c : all) {
        SCOPED_TRACE(c.name);
        writeFile(vocabulary / "CONCEPT.csv", concepts);
        writeFile(vocabulary / "CONCEPT_ANCESTOR.csv", ancestors);
        writeFile(vocabulary / "DRUG_STRENGTH.csv", strengths);
        EXPECT_EQ(build(c.era), 1) << log.all();
        writeFile(out / c.era, "old\n");
        writeFile(vocabulary / c.file, c.text);
        std::string const summary =
            c.header ? std::string(c.era) + ": " + c.refused + " — no eras built"
                     : std::string(c.era) + ": 1 line(s) of " + (vocabulary / c.file).string() +
                           " refused (a field count other than the header's, or a value its column cannot hold) — no "
                           "eras built";
        std::size_t const earlier = log.count(summary);
        EXPECT_EQ(build(c.era), -1);
        EXPECT_EQ(log.count(std::string(c.era) + ": " + c.refused) - (c.header ? earlier : 0), 1u) << log.all();
        EXPECT_EQ(log.count(summary) - earlier, 1u) << log.all();
        EXPECT_EQ(log.count("No drug concepts mapped"), 0u);
        EXPECT_EQ(readFile(out / c.era), "old\n");
    }
}

// Every clinical file of the target counts, also one of a table that this run's document does not
// describe (an earlier run wrote it under a document of its own) and one without an end column: a
// run whose document lists only the conditions gets the periods that a document of every clinical
// table gets.
TEST_F(CsvTarget, ObservationPeriodsReadEveryClinicalFileOfTheTarget) {
    writeFile(out / "visit_occurrence",
              "visit_occurrence_id,person_id,visit_start_date,visit_end_date\n1,1,2020-01-05,2020-01-20\n"
              "2,2,2020-03-01,\n");
    writeFile(out / "drug_exposure",
              "drug_exposure_id,person_id,drug_concept_id,drug_exposure_start_date\n1,3,7,2020-02-01\n");
    writeFile(out / "procedure_occurrence", "procedure_occurrence_id,person_id,procedure_date\n1,1,2020-06-01\n");
    writeFile(out / "condition_occurrence",
              "condition_occurrence_id,person_id,condition_concept_id,condition_start_date,condition_end_date\n"
              "1,1,100,2020-01-10,2020-01-12\n2,4,100,2020-05-01,2020-05-03\n");
    tables({"condition_occurrence", "observation_period"});
    ASSERT_EQ(ObservationPeriodBuilder(db, logDir()).build(), 4) << log.all();
    std::string const fromTheSmallerDocument = readFile(out / "observation_period");
    auto rows = readBack("observation_period");
    std::map<long long, std::pair<long long, long long>> periods;
    for (auto& r : rows)
        periods[r["person_id"].as_int()] = {dayOf(&r["observation_period_start_date"]),
                                            dayOf(&r["observation_period_end_date"])};
    EXPECT_EQ(periods, (std::map<long long, std::pair<long long, long long>>{
                           {1, {4, 152}}, {2, {60, 60}}, {3, {31, 31}}, {4, {121, 123}}}));

    CdmDatabase every("csv", out.path().string(),
                      {"visit_occurrence", "condition_occurrence", "drug_exposure", "procedure_occurrence",
                       "observation_period"});
    ASSERT_EQ(ObservationPeriodBuilder(every, logDir()).build(), 4) << log.all();
    EXPECT_EQ(readFile(out / "observation_period"), fromTheSmallerDocument);
}

TEST_F(CsvTarget, PrecedingVisitsNameTheVisitJustBeforeAndKeepEveryColumn) {
    tables({"visit_occurrence", "visit_detail"});
    // Person 1: 10 and 12 start together, 15 later, 9 by its date only, 8 with no start at all.
    // Person 2: one visit. The columns the description lacks stay with their values (a CDM one,
    // care_site_id, and one the CDM does not know); the preceding column is added at the end.
    // Visit detail 2 names a visit that is not the one before it.
    writeFile(out / "visit_occurrence",
              "visit_occurrence_id,person_id,extra,visit_start_date,visit_start_datetime,care_site_id\n"
              "12,1,a,2020-01-05,2020-01-05 08:00:00,7\n10,1,\"b, c\",2020-01-05,2020-01-05 08:00:00,\n"
              "15,1,c,2020-01-09,2020-01-09 00:00:00,7\n9,1,d,2020-01-01,,7\n8,1,e,,,7\n20,2,f,2020-01-01,,8\n");
    writeFile(out / "visit_detail",
              "visit_detail_id,person_id,visit_detail_start_date,preceding_visit_detail_id\n"
              "1,1,2020-01-01,\n2,1,2020-01-02,77\n3,1,2020-01-03,\n");
    EXPECT_EQ(PrecedingVisitCsvBuilder(db, logDir()).build(), 4 + 2);
    std::string occurrence = readFile(out / "visit_occurrence");
    EXPECT_EQ(occurrence.substr(0, occurrence.find('\n')),
              "visit_occurrence_id,person_id,extra,visit_start_date,visit_start_datetime,care_site_id,"
              "preceding_visit_occurrence_id");
    std::map<long long, std::string> preceding;
    for (auto& r : readBack("visit_occurrence"))
        preceding[r["visit_occurrence_id"].as_int()] =
            r["preceding_visit_occurrence_id"].isNull() ? "NULL" : std::to_string(r["preceding_visit_occurrence_id"].as_int());
    std::map<long long, std::string> expected = {{8, "NULL"}, {9, "8"}, {10, "9"}, {12, "10"}, {15, "12"}, {20, "NULL"}};
    EXPECT_EQ(preceding, expected);
    EXPECT_NE(occurrence.find("\n10,1,\"b, c\",2020-01-05 00:00:00,2020-01-05 08:00:00,null,9\n"), std::string::npos)
        << occurrence;
    EXPECT_NE(occurrence.find("\n20,2,\"f\",2020-01-01 00:00:00,null,8,null\n"), std::string::npos) << occurrence;
    auto details = readBack("visit_detail");
    ASSERT_EQ(details.size(), 3u);
    EXPECT_TRUE(details[0]["preceding_visit_detail_id"].isNull());
    EXPECT_EQ(details[1]["preceding_visit_detail_id"].as_int(), 1);
    EXPECT_EQ(details[2]["preceding_visit_detail_id"].as_int(), 2);
    EXPECT_EQ(log.count("Added 4 preceding visit IDs to visit_occurrence"), 1u);
    // A second run finds nothing to change, and the file stays as it is.
    EXPECT_EQ(PrecedingVisitCsvBuilder(db, logDir()).build(), 0);
    EXPECT_EQ(readFile(out / "visit_occurrence"), occurrence);
}

TEST_F(CsvTarget, PrecedingVisitsSkipTablesWithoutTheNeededColumns) {
    tables({"visit_occurrence"});
    writeFile(out / "visit_occurrence", "visit_occurrence_id,visit_start_date\n1,2020-01-01\n");
    EXPECT_EQ(PrecedingVisitCsvBuilder(db, logDir()).build(), 0);
    EXPECT_EQ(log.count("preceding-visit: visit_occurrence missing person_id/visit_occurrence_id/start-date columns "
                        "— skipping table"),
              1u);
    EXPECT_EQ(readFile(out / "visit_occurrence"), "visit_occurrence_id,visit_start_date\n1,2020-01-01\n");
}

// A visit_occurrence file of about 250 kB that every rewrite fills with preceding ids.
std::string bigVisitFile() {
    std::string text = "visit_occurrence_id,person_id,visit_start_date,preceding_visit_occurrence_id\n";
    for (int i = 1; i <= 6000; ++i)
        text += std::to_string(i) + "," + std::to_string(i % 100) + ",2020-01-" + std::to_string(1 + i % 28) + ",\n";
    return text;
}

// Rewrites that stop midway: the file-size limit refuses the writes (SIGXFSZ ignored), or its
// signal kills the process in the middle of the write (the default action). Either way the
// transformation's file stays whole.
TEST_F(CsvTarget, ARewriteThatCannotFinishLeavesTheOldFileWhole) {
    tables({"visit_occurrence", "observation_period", "condition_occurrence"});
    const std::string visits = bigVisitFile();
    writeFile(out / "visit_occurrence", visits);
    const std::string periods = "observation_period_id,person_id\n1,1\n";
    writeFile(out / "observation_period", periods);
    std::string conditions = "condition_occurrence_id,person_id,condition_start_date,condition_end_date\n";
    for (int i = 1; i <= 6000; ++i) conditions += std::to_string(i) + "," + std::to_string(i) + ",2020-01-01,\n";
    writeFile(out / "condition_occurrence", conditions);
    constexpr rlim_t kLimit = 100 * 1000;

    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed by SIGXFSZ" : "writes refused");
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
            struct rlimit limit {};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = kLimit;
            setrlimit(RLIMIT_FSIZE, &limit);
            // 1: the preceding ids failed as they must; 2: they did not; 3: observation periods did not fail.
            if (PrecedingVisitCsvBuilder(db, logDir()).build() != -1) ::_exit(2);
            if (ObservationPeriodBuilder(db, logDir()).build() != -1) ::_exit(3);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (killed) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 1);
        }
        EXPECT_EQ(readFile(out / "visit_occurrence"), visits);
        EXPECT_EQ(readFile(out / "observation_period"), periods);
        if (!killed) {
            // Nothing but the tables is left in the folder.
            std::set<std::string> names;
            for (auto const& entry : std::filesystem::directory_iterator(out.path()))
                names.insert(entry.path().filename().string());
            EXPECT_EQ(names, (std::set<std::string>{"condition_occurrence", "observation_period", "visit_occurrence"}));
        }
    }
    // Without the limit the rewrite completes.
    EXPECT_EQ(PrecedingVisitCsvBuilder(db, logDir()).build(), 6000 - 100);
    EXPECT_EQ(readBack("visit_occurrence").size(), 6000u);
}

TEST_F(CsvTarget, RowWriteFailuresAreCountedAndTheirWarningsCapped) {
    derivedcsv::RowWriteWarning response("condition_era");
    HeaderDefinition header;
    Row row(header.getHeaders(), new Value*[0], Value::valueMemoryPool);
    for (int i = 0; i < 25; ++i) response.insertRowFailed(row, "disk full");
    EXPECT_EQ(response.failedCount(), 25);
    EXPECT_EQ(log.count("condition_era: row write failed: disk full"), 10u);
}

// The record list of an era build keeps every record, in order, across its growths and a cut.
TEST(CsvSupport, EraRecordsKeepEveryRecordAcrossGrowths) {
    derivedcsv::EraRecords records;
    EXPECT_TRUE(records.empty());
    auto record = [](long long i) { return derivedcsv::EraRecord{i, i % 7, 2 * i, 3 * i}; };
    auto holds = [&](long long count) {
        ASSERT_EQ(records.size(), static_cast<std::size_t>(count));
        for (long long i = 0; i < count; ++i) {
            derivedcsv::EraRecord const& r = records[static_cast<std::size_t>(i)];
            ASSERT_TRUE(r.person == i && r.conceptId == i % 7 && r.start == 2 * i && r.end == 3 * i) << i;
        }
    };
    for (long long i = 0; i < 70000; ++i) records.push_back(record(i));
    holds(70000);
    records.shrink(1500);
    holds(1500);
    records.shrink(2000);  // only ever cuts
    holds(1500);
    for (long long i = 1500; i < 5000; ++i) records.push_back(record(i));
    holds(5000);
    records.release();
    EXPECT_TRUE(records.empty());
    records.push_back(record(0));
    holds(1);
}

TEST(CsvSupport, HeaderAndTabReaders) {
    morvane_test::TempDir dir;
    writeFile(dir / "h", "\"person_id\",a,\"\",b,\r\nrest\n");
    EXPECT_EQ(derivedcsv::readCsvHeader(dir / "h"), (std::set<std::string>{"person_id", "a", "", "b"}));
    EXPECT_EQ(derivedcsv::readHeaderCells(dir / "h"), (std::vector<std::string>{"person_id", "a", "", "b", ""}));
    EXPECT_TRUE(derivedcsv::readCsvHeader(dir / "missing").empty());
    EXPECT_EQ(derivedcsv::columnIndex({"x", "y", "y"}, "y"), 1);
    EXPECT_EQ(derivedcsv::columnIndex({"x"}, "X"), -1);
}

// A vocabulary file is cut as the vocabulary load cuts it: n TABs are n + 1 fields, empty ones at
// the end included; a carriage return before a line's end and a byte-order mark before the header
// are dropped, an empty line is skipped, and a line of another field count is refused and counted.
TEST(CsvSupport, VocabularyLinesAreCutAndCountedAsTheVocabularyLoadCutsThem) {
    dbtest::LogCapture log;
    morvane_test::TempDir dir;
    // Read by the columns of a table: an integer a, texts b and c.
    CDM_Table const table{"v", false, true,
                          {{"a", false, CDM_INTEGER, false},
                           {"b", false, CDM_VARCHAR_20, true},
                           {"c", false, CDM_VARCHAR_20, true}}};
    writeFile(dir / "V.csv", "\xEF\xBB\xBF" "a\tb\tc\r\n1\t\t\r\n\n2\tx\ty\n3\tx\n4\tx\ty\tz\n5\t\r\t\n6a\tx\ty\n");
    derivedcsv::VocabularyLines lines(dir / "V.csv", "drug_era", table);
    EXPECT_EQ(lines.header(), (std::vector<std::string>{"a", "b", "c"}));
    std::vector<std::vector<std::string>> read;
    for (std::vector<VocabCell> cells; lines.next(cells);) {
        std::vector<std::string> shown;
        for (VocabCell const& cell : cells)
            shown.push_back(cell.kind == VocabCell::Integer ? "i:" + std::to_string(cell.integer)
                            : cell.kind == VocabCell::Null  ? "null"
                                                            : "s:" + std::string(cell.text));
        read.push_back(shown);
    }
    EXPECT_EQ(read, (std::vector<std::vector<std::string>>{
                        {"i:1", "null", "null"}, {"i:2", "s:x", "s:y"}, {"i:5", "s:\r", "null"}}));
    EXPECT_EQ(lines.refused(), 3);
    EXPECT_EQ(log.count("drug_era: V.csv line 5 refused: a line of 2 fields where the header has 3, starting '3'"), 1u)
        << log.all();
    EXPECT_EQ(log.count("drug_era: V.csv line 6 refused: a line of 4 fields where the header has 3, starting '4'"), 1u);
    EXPECT_EQ(log.count("drug_era: V.csv line 8 refused: a '6a' is not a whole number, in the line starting '6a'"), 1u);
    EXPECT_EQ(lines.refusal(), "drug_era: 3 line(s) of " + (dir / "V.csv").string() +
                                   " refused (a field count other than the header's, or a value its column cannot hold)");

    EXPECT_TRUE(lines.headerRefusal().empty());

    // The header is checked as the load checks it: a column named twice gives no line.
    writeFile(dir / "T.csv", "a\tb\t A\n1\tx\t2\n");
    derivedcsv::VocabularyLines twice(dir / "T.csv", "drug_era", table);
    EXPECT_EQ(twice.headerRefusal(), "drug_era: T.csv does not fit table v: it names a twice");
    std::vector<VocabCell> none;
    EXPECT_FALSE(twice.next(none));

    derivedcsv::VocabularyLines missing(dir / "none.csv", "drug_era", table);
    std::vector<VocabCell> cells;
    EXPECT_TRUE(missing.header().empty());
    EXPECT_FALSE(missing.next(cells));
    EXPECT_TRUE(missing.refusal().empty());
}

TEST(CsvSupport, CompletionLogIsRewrittenAndGluedToTheDirectoryText) {
    morvane_test::TempDir dir;
    std::string prefix = (dir / "logs").string();  // no trailing separator
    derivedcsv::writeCompletionLog(prefix, "drug_era.log", 5);
    derivedcsv::writeCompletionLog(prefix, "drug_era.log", 7);
    EXPECT_EQ(readFile(dir / "logsdrug_era.log"), "Dependency fulfilled - 0 remaining\nInserted 7 records\n");
}

}  // namespace
