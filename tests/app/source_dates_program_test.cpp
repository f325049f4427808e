// Dates read from the source on the real binary: a cell or a column value that names no date the
// system can hold is NULL with a counted warning, and every other one is the date written (no
// day and month swapped, no year moved into a century, no wrapped year, no read cut short). Each
// case runs with one and with four worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drivers/database_test_support.h"
#include "support/free_form_dates.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::Lines;
using morvane_test::MappingBuilder;
using morvane_test::quotedForConfiguration;
using morvane_test::RunFolder;
using morvane_test::sortedRows;
using morvane_test::writeFile;

// person from `table`: the id and the birth date, both read as they are.
MappingBuilder birthMapping(const std::string& table) {
    MappingBuilder m;
    m.source(table, {{"patient_id", "INT"}, {"born", "DATE"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"birth_datetime", "DATETIME"}});
    m.tableMap(table, "person");
    m.fieldMap(table, "patient_id", "person", "person_id");
    m.fieldMap(table, "born", "person", "birth_datetime");
    return m;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SourceDates, CsvDateCellsAreTheDateWrittenOrNull) {
    const char* patients =
        "patient_id,born\n"
        "1,2023-01-15\n"  // the date
        "2,2023-13-01\n"  // no month 13: not 2023-01-13
        "3,2023-02-30\n"  // no such day
        "4,0001-01-01\n"  // the year 1, not 2001
        "5,0099-12-31\n"; // the year 99, not 1999
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(birthMapping("patients.csv"), {{"patients.csv", patients}});
        const auto r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"person", 5}})) << r.why;
        EXPECT_EQ(folder.rows("person"), (Lines{"birth_datetime,person_id", "0001-01-01 00:00:00,4",
                                                "0099-12-31 00:00:00,5", "2023-01-15 00:00:00,1", "null,2",
                                                "null,3"}))
            << r.why;
        const std::string log = folder.log("morvane");
        EXPECT_TRUE(contains(log, "The value '2023-13-01' of field `born' in `source/patients.csv' (line 3) cannot be "
                                  "read as a date - set to NULL"))
            << r.why;
        EXPECT_TRUE(contains(log, "2 value(s) of field `born' in `source/patients.csv' could not be read as its type "
                                  "(date)"))
            << r.why;
    }
}

// A middle number above 31 stands in no order's place: the cell is NULL, named when it is the
// field's first such value and counted, as a text that no order fits for other reasons is
// (15/15/24), whichever comes first; a year-first text with such a first number is its date.
TEST(SourceDates, ACellWithAMiddleNumberAbove31IsNamedAndCountedAsNoDate) {
    const std::string monthFirst = morvane_test::FreeFormDate{"01/15/24", 24, 1, 15, 0, 0, true}.read();
    const std::string yearFirst = morvane_test::FreeFormDate{"32/01/15", 32, 1, 15, 0, 0, true}.read();
    for (const auto& [first, second] : {std::pair{"01/32/24", "15/15/24"}, std::pair{"15/15/24", "01/32/24"}}) {
        const std::string patients = std::string("patient_id,born\n1,") + first + "\n2," + second +
                                     "\n3,01/15/24\n4,32/01/15\n";
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(first) + " first, worker threads: " + std::to_string(workers));
            RunFolder folder(birthMapping("patients.csv"), {{"patients.csv", patients}});
            const auto r = folder.go(workers);
            EXPECT_EQ(r.exitCode, 0) << r.why;
            EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"person", 4}})) << r.why;
            EXPECT_EQ(folder.rows("person"),
                      (Lines{"birth_datetime,person_id", yearFirst + ",4", monthFirst + ",3", "null,1", "null,2"}))
                << r.why;
            const std::string log = folder.log("morvane");
            EXPECT_TRUE(contains(log, std::string("The value '") + first + "' of field `born' in `source/patients.csv' "
                                      "(line 2) cannot be read as a date - set to NULL"))
                << r.why;
            EXPECT_TRUE(contains(log, "2 value(s) of field `born' in `source/patients.csv' could not be read as its "
                                      "type (date)"))
                << r.why;
        }
    }
}

// Free-form date text in a cell typed DATE, through AsDate() and as a date literal of SetValue():
// the date the text says, or none (the cell NULL and counted, AsDate() writing nothing and counting
// it), never another date. (A literal that is no date fails its table's logic, as the parser's test
// of the same table shows; the run holds the literals that are dates.)
TEST(SourceDates, FreeFormCellsAsDateAndDateLiteralsReadTheDateTheTextSaysOrNone) {
    MappingBuilder m;
    m.source("cells.csv", {{"patient_id", "INT"}, {"born", "DATE"}});
    m.source("texts.csv", {{"patient_id", "INT"}, {"born", "VARCHAR"}});
    m.source("literals.csv", {{"patient_id", "INT"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"birth_datetime", "DATETIME"}});
    for (const char* table : {"cells.csv", "texts.csv", "literals.csv"}) {
        m.tableMap(table, "person");
        m.fieldMap(table, "patient_id", "person", "person_id");
    }
    m.fieldMap("cells.csv", "born", "person", "birth_datetime");
    m.fieldMap("texts.csv", "born", "person", "birth_datetime", "AsDate()");
    std::string cells = "patient_id,born\n";
    std::string texts = "patient_id,born\n";
    std::string literals = "patient_id\n";
    std::string setValue = "Switch (:patient_id) {\n";
    Lines want = {"birth_datetime,person_id"};
    int unreadable = 0;
    const auto& cases = morvane_test::freeFormDates();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const std::string quoted = "\"" + cases[k].text + "\"";
        cells += std::to_string(k + 1) + "," + quoted + "\n";
        texts += std::to_string(k + 101) + "," + quoted + "\n";
        const std::string read = cases[k].isDate() ? cases[k].read() : "null";
        want.push_back(read + "," + std::to_string(k + 1));
        want.push_back(read + "," + std::to_string(k + 101));
        unreadable += cases[k].isDate() ? 0 : 1;
        if (!cases[k].isDate()) continue;
        literals += std::to_string(k + 201) + "\n";
        setValue += "  Case " + std::to_string(k + 201) + ": SetValue('" + cases[k].text + "')\n";
        want.push_back(read + "," + std::to_string(k + 201));
    }
    m.fieldMap("literals.csv", "patient_id", "person", "birth_datetime", setValue + "}");
    std::sort(want.begin() + 1, want.end());
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder folder(m, {{"cells.csv", cells}, {"texts.csv", texts}, {"literals.csv", literals}});
        const auto r = folder.go(workers);
        EXPECT_EQ(r.exitCode, 0) << r.why;
        EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"person", static_cast<int64_t>(want.size()) - 1}}))
            << r.why;
        EXPECT_EQ(folder.rows("person"), want) << r.why;
        EXPECT_TRUE(contains(folder.log("morvane"), std::to_string(unreadable) + " value(s) of field `born' in "
                                                     "`source/cells.csv' could not be read as its type (date)"))
            << r.why;
        EXPECT_TRUE(contains(folder.log("person"), "AsDate(): " + std::to_string(unreadable) +
                                                       " value(s) could not be read as a date and were left "
                                                       "without a value"))
            << r.why;
    }
}

// The same texts in a VARCHAR column of a database source, read through AsDate(), on each server
// there is a test server for: the date the text says or none, as from a CSV cell.
TEST(SourceDates, FreeFormTextsOfADatabaseSourceReadThroughAsDateAsFromACsvCell) {
    MappingBuilder m;
    m.source("texts", {{"patient_id", "INT"}, {"born", "VARCHAR"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"birth_datetime", "DATETIME"}});
    m.tableMap("texts", "person");
    m.fieldMap("texts", "patient_id", "person", "person_id");
    m.fieldMap("texts", "born", "person", "birth_datetime", "AsDate()");
    const auto& cases = morvane_test::freeFormDates();
    Lines want = {"birth_datetime,person_id"};
    int unreadable = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        want.push_back((cases[k].isDate() ? cases[k].read() : "null") + "," + std::to_string(k + 1));
        unreadable += cases[k].isDate() ? 0 : 1;
    }
    std::sort(want.begin() + 1, want.end());
    bool ran = false;
    for (const dbtest::Server& server : dbtest::kServers) {
        const std::optional<std::string> base = morvane_test::serverConnection(server.env);
        if (!base) {
            std::cout << "[  SKIPPED ] the " << server.label << " source: no test server, set " << server.env << "\n";
            continue;
        }
        ran = true;
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(server.label) + " source, worker threads: " + std::to_string(workers));
            dbtest::Sandbox box(server, *base, "freeform");
            box.sql() << "CREATE TABLE texts (patient_id integer, born varchar(40))";
            for (std::size_t k = 0; k < cases.size(); ++k) {
                int id = static_cast<int>(k) + 1;
                std::string text = cases[k].text;
                box.sql() << "INSERT INTO texts VALUES (:id, :born)", soci::use(id), soci::use(text);
            }
            RunFolder folder(m, {});
            const std::string driver = dbtest::isMySql(server) ? "mariadb" : server.driver;
            writeFile(folder.run / "etl.conf",
                      morvane_test::configurationText(
                          workers, "driver: " + driver + " connection string: " + quotedForConfiguration(box.connection()),
                          morvane_test::kCsvTarget, "index directory: idx/"));
            const auto r = folder.goAsConfigured();
            const std::string why = folder.why(r);
            EXPECT_EQ(r.exitCode, 0) << why;
            EXPECT_EQ(folder.rows("person"), want) << why;
            EXPECT_TRUE(contains(folder.log("person"), "AsDate(): " + std::to_string(unreadable) +
                                                           " value(s) could not be read as a date and were left "
                                                           "without a value"))
                << why;
        }
    }
    if (!ran) GTEST_SKIP() << "no test server: set MORVANE_TEST_PG, MORVANE_TEST_MARIADB or MORVANE_TEST_PG_ODBC";
}

// A PostgreSQL source whose date and timestamp columns hold values the date cannot hold: the
// infinities, dates before the common era and a date column's years past 999999 are NULL, warned
// about once per field and counted; the other rows of the table are read all the same.
TEST(SourceDates, PostgreSqlValuesTheDateCannotHoldAreNullAndTheTableIsRead) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG", pg);
    MappingBuilder m;
    m.source("patients", {{"patient_id", "INT"}, {"born", "DATE"}, {"seen", "DATETIME"}});
    m.cdm("person", {{"person_id", "INTEGER", false}, {"birth_datetime", "DATETIME"}});
    m.cdm("visit_occurrence", {{"visit_occurrence_id", "INTEGER", false},
                               {"person_id", "INTEGER", false},
                               {"visit_start_datetime", "DATETIME"}});
    m.tableMap("patients", "person");
    m.fieldMap("patients", "patient_id", "person", "person_id");
    m.fieldMap("patients", "born", "person", "birth_datetime");
    m.tableMap("patients", "visit_occurrence");
    m.fieldMap("patients", "patient_id", "visit_occurrence", "visit_occurrence_id");
    m.fieldMap("patients", "patient_id", "visit_occurrence", "person_id");
    m.fieldMap("patients", "seen", "visit_occurrence", "visit_start_datetime");
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        dbtest::Sandbox box(dbtest::kServers[0], pg, "dates");
        box.sql() << "CREATE TABLE patients (patient_id integer, born date, seen timestamp)";
        box.sql() << "INSERT INTO patients VALUES (1, '2023-01-15', '2023-01-15 10:30:45.25'), "
                     "(2, 'infinity', 'infinity'), (3, '-infinity', '-infinity'), "
                     "(4, '0044-03-15 BC', '0044-03-15 12:00:00 BC'), (5, '1000000-01-01', NULL), "
                     "(6, '0001-01-01', '0001-01-01 00:00:00'), (7, NULL, NULL), (8, '2024-02-29', '2024-02-29 23:59:59')";
        RunFolder folder(m, {});
        writeFile(folder.run / "etl.conf",
                  morvane_test::configurationText(
                      workers, "driver: postgresql connection string: " + quotedForConfiguration(box.connection()),
                      morvane_test::kCsvTarget, "index directory: idx/"));
        const auto r = folder.goAsConfigured();
        const std::string why = folder.why(r);
        EXPECT_EQ(r.exitCode, 0) << why;
        EXPECT_EQ(folder.rows("person"),
                  (Lines{"birth_datetime,person_id", "0001-01-01 00:00:00,6", "2023-01-15 00:00:00,1",
                         "2024-02-29 00:00:00,8", "null,2", "null,3", "null,4", "null,5", "null,7"}))
            << why;
        EXPECT_EQ(folder.rows("visit_occurrence"),
                  (Lines{"person_id,visit_occurrence_id,visit_start_datetime", "1,1,2023-01-15 10:30:45",
                         "2,2,null", "3,3,null", "4,4,null", "5,5,null", "6,6,0001-01-01 00:00:00", "7,7,null",
                         "8,8,2024-02-29 23:59:59"}))
            << why;
        const std::string log = folder.log("morvane");
        for (const char* field : {"born", "seen"}) {
            const std::string first = std::string("Table `patients' field `") + field +
                                      "': a value that cannot be read as a date is read as NULL";
            EXPECT_TRUE(contains(log, first)) << why;
            // The timestamp's years end before the years held: its row 5 is NULL in the table.
            EXPECT_TRUE(contains(log, std::string("Table `patients' field `") + field + "': " +
                                          (std::string(field) == "born" ? "4" : "3") +
                                          " value(s) could not be read as dates and were read as NULL"))
                << why;
        }
        EXPECT_FALSE(contains(log, "Cannot parse")) << why;
    }
}

}  // namespace
