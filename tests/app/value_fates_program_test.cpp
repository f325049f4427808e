// One value meets one fate on every target: the same source rows into a CSV target, PostgreSQL,
// MariaDB and PostgreSQL through ODBC are stored with equal values or refused and counted alike.
// Text into DATE and DATETIME columns (an ISO date of the calendar and its ISO 8601 forms, an
// impossible one, a date in another form, no date), dates of the years 9999 and 10000, floats with
// and without a fraction into INTEGER and BIGINT, floats and a boolean into VARCHAR, a text one
// character over its VARCHAR length and one within the length `guarantee_length' widens it to,
// small and large floats and numeric text into NUMERIC, FLOAT cells that read as no number, and
// text that is not UTF-8 and NUL bytes in text and number cells. Where a target's column holds less
// (MariaDB's NUMERIC is DECIMAL(50,20)), the value is refused and counted there, never stored
// changed. Then each form of date text on every path that reads it into a date. On the real
// binary, with one and four worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "drivers/database_test_support.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"
#include "util/utf8_text.h"

namespace {

using morvane_test::kCsvSource;
using morvane_test::kCsvTarget;
using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::quotedForConfiguration;

// observation from vals.csv: text into observation_date (DATE) and observation_datetime
// (TIMESTAMP), floats into value_as_concept_id (INTEGER), visit_occurrence_id (BIGINT) and
// value_as_string (VARCHAR(60)), a comparison's boolean into qualifier_source_value (VARCHAR(50)),
// text into observation_source_value (VARCHAR(50)), numeric text into value_as_number (NUMERIC) and
// text into value_source_value (VARCHAR(50), guaranteed 100 characters). From dates.csv: seconds
// since 1970 as dates (AsDate()) into observation_date and observation_datetime, FLOAT cells into
// value_as_number.
MappingBuilder observationMapping() {
    MappingBuilder m;
    m.source("vals.csv", {{"id", "INT"},
                          {"day", "VARCHAR"},
                          {"moment", "VARCHAR"},
                          {"fi", "FLOAT"},
                          {"fb", "FLOAT"},
                          {"ft", "FLOAT"},
                          {"n", "INT"},
                          {"code", "VARCHAR"},
                          {"num", "VARCHAR"},
                          {"long", "VARCHAR"}});
    m.source("dates.csv", {{"id", "INT"}, {"s", "INT"}, {"x", "FLOAT"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false},
                          {"person_id", "INTEGER", false},
                          {"observation_concept_id", "INTEGER", false, "SetValue(8532)"},
                          {"observation_date", "DATE", false},
                          {"observation_datetime", "DATETIME"},
                          {"observation_type_concept_id", "INTEGER", false, "SetValue(32817)"},
                          {"value_as_concept_id", "INTEGER"},
                          {"visit_occurrence_id", "INTEGER"},
                          {"value_as_string", "VARCHAR"},
                          {"qualifier_source_value", "VARCHAR"},
                          {"observation_source_value", "VARCHAR"},
                          {"value_as_number", "FLOAT"},
                          {"value_source_value", "VARCHAR"}});
    m.guaranteeLength("observation", "value_source_value", 100);
    m.tableMap("dates.csv", "observation");
    m.fieldMap("dates.csv", "id", "observation", "observation_id");
    m.fieldMap("dates.csv", "id", "observation", "person_id");
    m.fieldMap("dates.csv", "s", "observation", "observation_date", "AsDate()");
    m.fieldMap("dates.csv", "s", "observation", "observation_datetime", "AsDate()");
    m.fieldMap("dates.csv", "x", "observation", "value_as_number");
    m.tableMap("vals.csv", "observation");
    m.fieldMap("vals.csv", "id", "observation", "observation_id");
    m.fieldMap("vals.csv", "id", "observation", "person_id");
    m.fieldMap("vals.csv", "day", "observation", "observation_date");
    m.fieldMap("vals.csv", "moment", "observation", "observation_datetime");
    m.fieldMap("vals.csv", "fi", "observation", "value_as_concept_id");
    m.fieldMap("vals.csv", "fb", "observation", "visit_occurrence_id");
    m.fieldMap("vals.csv", "ft", "observation", "value_as_string");
    m.fieldMap("vals.csv", "n", "observation", "qualifier_source_value", ":n > 0");
    m.fieldMap("vals.csv", "code", "observation", "observation_source_value");
    m.fieldMap("vals.csv", "num", "observation", "value_as_number");
    m.fieldMap("vals.csv", "long", "observation", "value_source_value");
    return m;
}

// The columns compared, in this order, joined by '|', NULL as nothing.
const std::vector<std::string> kColumns = {"observation_id",      "observation_date", "observation_datetime",
                                           "value_as_concept_id", "visit_occurrence_id", "value_as_string",
                                           "qualifier_source_value", "observation_source_value", "value_as_number",
                                           "value_source_value"};
const std::size_t kNumberColumn = 8;

const std::string k50(50, 'x');
const std::string k60(60, 'y');
const std::string k101(101, 'y');

// One source record (of vals.csv: id,day,moment,fi,fb,ft,n,code,num,long; or of dates.csv: id,s,x)
// and the row every target stores, or the end of the refusal every target logs. value_as_number
// is compared as its digits and a power of ten (canonicalNumber: 1.5e-300, 2.5, 1e30), whatever
// text a target gives it back in. Where MariaDB's DECIMAL(50,20) cannot hold the number, MariaDB
// refuses the row with `mariadb' instead.
struct Case {
    const char* what;
    std::string line;
    std::string stored;
    std::string refusal;
    std::string mariadb = {};
    bool dates = false;
};

const std::string kIntegerColumn = " holds integers from -2147483648 to 2147483647 (INTEGER in the CDM schema) and the row has ";
const std::string kBigIntColumn =
    " holds integers from -9223372036854775808 to 9223372036854775807 (BIGINT in the CDM schema) and the row has ";
const std::string kVarchar50 = " holds texts of up to 50 characters (VARCHAR(50) in the CDM schema) and the row has ";
const std::string kDateColumn = " holds dates from the year 1 to 9999 (DATE in the CDM schema) and the row has ";
const std::string kTimestampColumn =
    " holds dates from the year 1 to 9999 (TIMESTAMP in the CDM schema) and the row has ";
const std::string kNumericColumn =
    " holds finite numbers within the range of a double (NUMERIC in the CDM schema) and the row has ";
const std::string kMariaDbNumericColumn = " holds numbers of up to 30 digits before the decimal point and 20 after "
                                          "(DECIMAL(50,20) on the target) and the row has ";

std::string refusedBy(const std::string& column, const std::string& rest) {
    return "The column `" + column + "' of table `observation'" + rest;
}

// A number's text (1.50, 0.0000000000000000000000001, 1e+30) as its significant digits with the
// point after the first and the power of ten when it is not 0 (1.5, 1e-25, 1e30); other text as it is.
std::string canonicalNumber(const std::string& text) {
    std::size_t i = 0;
    std::string sign;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) sign = text[i++] == '-' ? "-" : "";
    std::string digits;
    long long place = 0;
    bool point = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            point = true;
        } else if (text[i] >= '0' && text[i] <= '9') {
            digits += text[i];
            if (!point) ++place;
        } else {
            return text;
        }
    }
    if (digits.empty()) return text;
    if (i < text.size()) place += std::atoll(text.c_str() + i + 1);
    std::size_t const first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    digits = digits.substr(first, digits.find_last_not_of('0') + 1 - first);
    place -= static_cast<long long>(first);
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    if (place - 1 != 0) out += "e" + std::to_string(place - 1);
    return out;
}

// A row joined by '|' with its value_as_number in canonical form.
std::string withCanonicalNumber(const std::string& row) {
    std::vector<std::string> cells(1);
    for (char c : row) {
        if (c == '|')
            cells.emplace_back();
        else
            cells.back() += c;
    }
    if (cells.size() > kNumberColumn) cells[kNumberColumn] = canonicalNumber(cells[kNumberColumn]);
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) out += (i > 0 ? "|" : "") + cells[i];
    return out;
}

const std::vector<Case> kCases = {
    {"a whole row", "1,2020-01-05,2020-01-05 10:30:00,7.0,8.0,0.5,1,abc,,",
     "1|2020-01-05|2020-01-05 10:30:00|7|8|0.5|True|abc||", ""},
    {"an ISO date alone into DATETIME, a boolean False, a text as long as its column",
     "2,2020-02-29,2020-02-29,-7.0,-8.0,1e300,0," + k50 + ",,",
     "2|2020-02-29|2020-02-29 00:00:00|-7|-8|1e+300|False|" + k50 + "||", ""},
    {"a float of many digits into VARCHAR", "3,0001-01-01,2024-12-31 23:59:59,0,9007199254740992,0.1,1,a,,",
     "3|0001-01-01|2024-12-31 23:59:59|0|9007199254740992|0.1|True|a||", ""},
    {"FLOAT cells that read as no number leave their columns without a value", "4,2020-01-05,,nan,inf,-inf,1,a,,",
     "4|2020-01-05|||||True|a||", ""},
    {"ISO 8601 text with a T into DATETIME", "5,2020-01-05,2020-01-05T10:00:00,1,1,1,1,a,,",
     "5|2020-01-05|2020-01-05 10:00:00|1|1|1|True|a||", ""},
    {"ISO 8601 text in UTC into DATETIME and DATE", "6,2020-01-06T00:00:00Z,2020-01-05T10:00:00Z,1,1,1,1,a,,",
     "6|2020-01-06|2020-01-05 10:00:00|1|1|1|True|a||", ""},
    {"ISO 8601 text with a fraction of a second, dropped", "7,2020-01-05,2020-01-05 10:00:00.250,1,1,1,1,a,,",
     "7|2020-01-05|2020-01-05 10:00:00|1|1|1|True|a||", ""},
    {"ISO 8601 text with an offset, the time as written", "8,2020-01-05,2020-01-05T10:00:00.5+02:00,1,1,1,1,a,,",
     "8|2020-01-05|2020-01-05 10:00:00|1|1|1|True|a||", ""},
    {"text of the last day of the year 9999 into DATE and DATETIME", "9,9999-12-31,9999-12-31 23:59:59,1,1,1,1,a,,",
     "9|9999-12-31|9999-12-31 23:59:59|1|1|1|True|a||", ""},
    {"an impossible date into DATE", "10,2023-02-30,,1,1,1,1,a,,", "",
     refusedBy("observation_date", kDateColumn + "the text \"2023-02-30\"")},
    {"a date in another form into DATE", "11,05/01/2020,,1,1,1,1,a,,", "",
     refusedBy("observation_date", kDateColumn + "the text \"05/01/2020\"")},
    {"a date before the common era into DATE", "12,-0044-03-15,,1,1,1,1,a,,", "",
     refusedBy("observation_date", kDateColumn + "the text \"-0044-03-15\"")},
    {"no date into DATE", "13,garbage,,1,1,1,1,a,,", "", refusedBy("observation_date", kDateColumn + "the text \"garbage\"")},
    {"a word a server reads as a date into DATE", "14,today,,1,1,1,1,a,,", "",
     refusedBy("observation_date", kDateColumn + "the text \"today\"")},
    {"an impossible date and time into DATETIME", "15,2020-01-05,2020-02-30 10:00:00,1,1,1,1,a,,", "",
     refusedBy("observation_datetime", kTimestampColumn + "the text \"2020-02-30 10:00:00\"")},
    {"no date into DATETIME", "16,2020-01-05,not a date,1,1,1,1,a,,", "",
     refusedBy("observation_datetime", kTimestampColumn + "the text \"not a date\"")},
    {"a fraction into INTEGER", "17,2020-01-05,,12.5,1,1,1,a,,", "",
     refusedBy("value_as_concept_id", kIntegerColumn + "the float 12.5")},
    {"a negative fraction into INTEGER", "18,2020-01-05,,-12.5,1,1,1,a,,", "",
     refusedBy("value_as_concept_id", kIntegerColumn + "the float -12.5")},
    {"a fraction below one into INTEGER", "19,2020-01-05,,0.1,1,1,1,a,,", "",
     refusedBy("value_as_concept_id", kIntegerColumn + "the float 0.1")},
    {"a fraction into BIGINT", "20,2020-01-05,,1,12.5,1,1,a,,", "",
     refusedBy("visit_occurrence_id", kBigIntColumn + "the float 12.5")},
    {"a text one character over its VARCHAR length", "21,2020-01-05,,1,1,1,1," + k50 + "y,,", "",
     refusedBy("observation_source_value", " holds texts of up to 50 characters (VARCHAR(50) in the CDM schema) and "
                                           "the row has the text \"" + k50 + "y\" of 51 characters")},
    {"a date and time with a UTC suffix", "22,2020-01-05,2020-01-05T10:00:00 UTC,1,1,1,1,a,,",
     "22|2020-01-05|2020-01-05 10:00:00|1|1|1|True|a||", ""},
    {"a date with an offset and no time: the date at 00:00", "24,2020-01-05-05:00,2020-01-05-05:00,1,1,1,1,a,,",
     "24|2020-01-05|2020-01-05 00:00:00|1|1|1|True|a||", ""},
    {"a date with an offset after a blank and no time", "25,2020-01-05+02:00,2020-01-05 +02:00,1,1,1,1,a,,",
     "25|2020-01-05|2020-01-05 00:00:00|1|1|1|True|a||", ""},
    {"a date in UTC, no time", "26,2020-01-05Z,2020-01-05z,1,1,1,1,a,,", "26|2020-01-05|2020-01-05 00:00:00|1|1|1|True|a||",
     ""},
    {"a comma before the fraction, lowercase t and z", "27,2020-01-05t00:00:00z,\"2020-01-05T10:00:00,5\",1,1,1,1,a,,",
     "27|2020-01-05|2020-01-05 10:00:00|1|1|1|True|a||", ""},
    {"a fraction mark alone before the Z", "28,2020-01-05,2020-01-05T10:00:00.Z,1,1,1,1,a,,",
     "28|2020-01-05|2020-01-05 10:00:00|1|1|1|True|a||", ""},
    {"text of the year 10000 into DATE", "23,10000-01-05,,1,1,1,1,a,,", "",
     refusedBy("observation_date", kDateColumn + "the text \"10000-01-05\"")},
    {"a text longer than the schema's VARCHAR within the length guaranteed",
     "30,2020-01-05,,1,1,1,1,a,," + k60, "30|2020-01-05||1|1|1|True|a||" + k60, ""},
    {"a text one character over the length guaranteed", "31,2020-01-05,,1,1,1,1,a,," + k101, "",
     refusedBy("value_source_value", " holds texts of up to 100 characters (VARCHAR(100) on the target) and the row "
                                     "has the text \"" + k101 + "\" of 101 characters")},
    {"numeric text, its blanks dropped", "40,2020-01-05,,1,1,1,1,a, 2.50 ,", "40|2020-01-05||1|1|1|True|a|2.5|", ""},
    {"numeric text of 31 digits", "41,2020-01-05,,1,1,1,1,a,1234567890123456789012345678901,",
     "41|2020-01-05||1|1|1|True|a|1.234567890123456789012345678901e30|", "",
     refusedBy("value_as_number", kMariaDbNumericColumn + "the text \"1234567890123456789012345678901\"")},
    {"numeric text beyond the range of a double", "42,2020-01-05,,1,1,1,1,a,1e131072,", "",
     refusedBy("value_as_number", kNumericColumn + "the text \"1e131072\""),
     refusedBy("value_as_number", kMariaDbNumericColumn + "the text \"1e131072\"")},
    {"a date of the last day of the year 9999", "50,253402214400,",
     "50|9999-12-31|9999-12-31 00:00:00|||||||", "", "", true},
    {"a date of the first day of the year 10000", "51,253402300800,", "",
     refusedBy("observation_date", kDateColumn + "the date 10000-01-01 00:00:00"), "", true},
    {"a float far below one into NUMERIC", "52,1578182400,1e-25", "52|2020-01-05|2020-01-05 00:00:00||||||1e-25|", "",
     refusedBy("value_as_number", kMariaDbNumericColumn + "the float 1e-25"), true},
    {"a float near the smallest double into NUMERIC", "53,1578182400,1.5e-300",
     "53|2020-01-05|2020-01-05 00:00:00||||||1.5e-300|", "",
     refusedBy("value_as_number", kMariaDbNumericColumn + "the float 1.5e-300"), true},
    {"a float of seven digits far below one into NUMERIC", "54,1578182400,1.234567e-15",
     "54|2020-01-05|2020-01-05 00:00:00||||||1.234567e-15|", "",
     refusedBy("value_as_number", kMariaDbNumericColumn + "the float 1.234567e-15"), true},
    {"a float of 31 digits into NUMERIC", "55,1578182400,1e30", "55|2020-01-05|2020-01-05 00:00:00||||||1e30|", "",
     refusedBy("value_as_number", kMariaDbNumericColumn + "the float 1e+30"), true},
    {"a float every NUMERIC holds", "56,1578182400,0.1", "56|2020-01-05|2020-01-05 00:00:00||||||1e-1|", "", "", true},
    // Text that is not UTF-8 or that holds a NUL byte: no target stores it, none cuts it.
    {"a Latin-1 text", "60,2020-01-05,,1,1,1,1,caf\xE9,,", "",
     refusedBy("observation_source_value", kVarchar50 + "the text \"caf\\xE9\", which is not UTF-8")},
    {"an encoded surrogate", "61,2020-01-05,,1,1,1,1,a\xED\xA0\x80,,", "",
     refusedBy("observation_source_value", kVarchar50 + "the text \"a\\xED\\xA0\\x80\", which is not UTF-8")},
    {"an overlong slash", "62,2020-01-05,,1,1,1,1,\xE0\x80\xAF,,", "",
     refusedBy("observation_source_value", kVarchar50 + "the text \"\\xE0\\x80\\xAF\", which is not UTF-8")},
    {"a code point past U+10FFFF", "63,2020-01-05,,1,1,1,1,\xF4\x90\x80\x80,,", "",
     refusedBy("observation_source_value", kVarchar50 + "the text \"\\xF4\\x90\\x80\\x80\", which is not UTF-8")},
    {"a NUL byte in a text", std::string("64,2020-01-05,,1,1,1,1,ab") + '\0' + "cd,,", "",
     refusedBy("observation_source_value", kVarchar50 + "the text \"ab\\x00cd\", which holds a NUL byte")},
    {"a NUL byte in a number cell: no number, not 12", std::string("65,2020-01-05,,12") + '\0' + "34,1,1,1,a,,",
     "65|2020-01-05|||1|1|True|a||", ""},
    {"UTF-8 of every length is stored", "66,2020-01-05,,1,1,1,1,\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80,,",
     "66|2020-01-05||1|1|1|True|\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80||", ""},
};

// The driver word of the configuration for a test server.
std::string driverWord(const dbtest::Server& server) { return dbtest::isMySql(server) ? "mariadb" : server.driver; }

std::unique_ptr<dbtest::Sandbox> observationSandbox(const dbtest::Server& server, const std::string& base) {
    auto box = std::make_unique<dbtest::Sandbox>(server, base, "fates");
    dbtest::createVocabularyTables(*box);
    // NUMERIC as `create omop cdm' makes it on each server.
    box->sql() << "CREATE TABLE observation (observation_id bigint NOT NULL, person_id bigint NOT NULL, "
                  "observation_concept_id integer NOT NULL, observation_date date NOT NULL, observation_datetime " +
                      box->timestampType() +
                      ", observation_type_concept_id integer NOT NULL, value_as_concept_id integer, "
                      "visit_occurrence_id bigint, value_as_string varchar(60), qualifier_source_value varchar(50), "
                      "observation_source_value varchar(50), value_as_number " +
                      (dbtest::isMySql(server) ? "decimal(50,20)" : "numeric") + ", value_source_value varchar(50))";
    return box;
}

std::vector<std::string> storedRows(const dbtest::Server& server, dbtest::Sandbox& box) {
    std::string select = "SELECT CONCAT(";
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        if (i > 0) select += ", '|', ";
        select += "COALESCE(CAST(" + kColumns[i] + (dbtest::isMySql(server) ? " AS CHAR)" : " AS VARCHAR)") + ", '')";
    }
    select += ") FROM observation ORDER BY observation_id";
    std::vector<std::string> rows;
    soci::rowset<std::string> result = (box.sql().prepare << select);
    for (const auto& row : result) rows.push_back(withCanonicalNumber(row));
    return rows;
}

// The cells of a line of a CSV file the target wrote, unquoted.
std::vector<std::string> csvCells(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char const c = line[i];
        if (c == '"') {
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == ',' && !quoted) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// The CSV file's rows in the form storedRows gives: the columns by their header names, text
// unquoted, a DATE column's date without its midnight.
std::vector<std::string> writtenRows(const std::string& text) {
    morvane_test::Lines lines = morvane_test::linesOf(text);
    if (lines.empty()) return {};
    auto const cells = csvCells;
    const std::vector<std::string> header = cells(lines[0]);
    std::vector<std::pair<long long, std::string>> rows;
    for (std::size_t l = 1; l < lines.size(); ++l) {
        const std::vector<std::string> values = cells(lines[l]);
        std::string row;
        for (std::size_t i = 0; i < kColumns.size(); ++i) {
            if (i > 0) row += '|';
            auto at = std::find(header.begin(), header.end(), kColumns[i]);
            if (at == header.end()) continue;
            std::string value = values.at(static_cast<std::size_t>(at - header.begin()));
            if (value == "null") value.clear();
            if (kColumns[i] == "observation_date" && value.size() == 19 && value.ends_with(" 00:00:00")) value.resize(10);
            if (i == kNumberColumn) value = canonicalNumber(value);
            row += value;
        }
        rows.emplace_back(std::stoll(values.at(static_cast<std::size_t>(
                              std::find(header.begin(), header.end(), "observation_id") - header.begin()))),
                          row);
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& [id, row] : rows) out.push_back(row);
    return out;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(ValueFatesProgram, EachValueIsStoredEquallyOrRefusedAndCountedOnEveryTarget) {
    std::string source = "id,day,moment,fi,fb,ft,n,code,num,long\n";
    std::string dates = "id,s,x\n";
    for (const Case& c : kCases) (c.dates ? dates : source) += c.line + "\n";
    // The rows stored and the refusals logged, in the order of their ids, on a target that holds
    // what MariaDB's DECIMAL(50,20) does not or on MariaDB.
    auto fates = [](bool mariadb) {
        std::vector<std::pair<int, std::string>> stored;
        std::vector<std::string> refusals;
        for (const Case& c : kCases) {
            if (mariadb && !c.mariadb.empty())
                refusals.push_back(c.mariadb);
            else if (!c.stored.empty())
                stored.emplace_back(std::stoi(c.line), c.stored);
            else
                refusals.push_back(c.refusal);
        }
        std::sort(stored.begin(), stored.end());
        std::vector<std::string> rows;
        for (auto& [id, row] : stored) rows.push_back(row);
        return std::pair{rows, refusals};
    };
    // The CSV target, then each database target there is a test server for.
    std::vector<const dbtest::Server*> targets = {nullptr};
    for (const dbtest::Server& server : dbtest::kServers) {
        if (morvane_test::serverConnection(server.env))
            targets.push_back(&server);
        else
            std::cout << "[  SKIPPED ] the " << server.label << " target: no test server, set " << server.env << "\n";
    }
    for (const dbtest::Server* server : targets) {
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(server ? server->label : "CSV") + " target, worker threads: " +
                         std::to_string(workers));
            const auto [stored, refusals] = fates(server != nullptr && dbtest::isMySql(*server));
            morvane_test::RunFolder folder(observationMapping(), {{"vals.csv", source}, {"dates.csv", dates}});
            std::unique_ptr<dbtest::Sandbox> box;
            std::string cdm = kCsvTarget;
            if (server != nullptr) {
                box = observationSandbox(*server, *morvane_test::serverConnection(server->env));
                cdm = "driver: " + driverWord(*server) + " connection string: " + quotedForConfiguration(box->connection());
            }
            morvane_test::writeFile(folder.run / "etl.conf",
                                    morvane_test::configurationText(workers, kCsvSource, cdm, "index directory: idx/"));
            const auto r = folder.goAsConfigured();
            const std::string why = folder.why(r);
            EXPECT_EQ(r.exitCode, 1) << why;
            const auto loaded = r.tableLoaded("observation");
            ASSERT_TRUE(loaded.has_value()) << why;
            EXPECT_EQ(loaded->at("count").as_int64(), static_cast<int64_t>(stored.size())) << why;
            EXPECT_EQ(loaded->at("failed_inserts").as_int64(), static_cast<int64_t>(refusals.size())) << why;
            EXPECT_EQ(server != nullptr ? storedRows(*server, *box) : writtenRows(folder.file("observation")), stored)
                << why;
            // The first ten refusals are logged, each once, in the same words on every target.
            const std::string tableLog = folder.log("observation");
            std::size_t logged = 0;
            for (const std::string& refusal : refusals) {
                const std::size_t n = occurrences(tableLog, "Failed to insert record: " + refusal + "\n");
                EXPECT_LE(n, 1u) << refusal << "\n" << why;
                logged += n;
            }
            EXPECT_EQ(logged, std::min<std::size_t>(10, refusals.size())) << why;
            EXPECT_EQ(occurrences(tableLog, "Failed to insert record: "), logged) << why;
            // The three FLOAT cells that read as no number are warned about and counted, as 1e400 is;
            // the field's first is logged, and a cell holding a NUL byte is counted with them.
            const std::string log = folder.log("morvane");
            for (const auto& [cell, field, count] :
                 {std::tuple{"nan", "fi", "2"}, {"inf", "fb", "1"}, {"-inf", "ft", "1"}}) {
                EXPECT_EQ(occurrences(log, std::string("The value '") + cell + "' of field `" + field +
                                               "' in `source/vals.csv' (line 5) cannot be read as a float - set to NULL"),
                          1u)
                    << cell << "\n" << why;
                EXPECT_EQ(occurrences(log, std::string(count) + " value(s) of field `" + field +
                                               "' in `source/vals.csv' could not be read as its type (float)"),
                          1u)
                    << cell << "\n" << why;
            }
            // No log line holds bytes that are not UTF-8.
            EXPECT_TRUE(Morvane::isUtf8(log)) << why;
            EXPECT_TRUE(Morvane::isUtf8(tableLog)) << why;
        }
    }
}

// Each form of date text meets one fate on every path that reads it into a date: text sent to a
// TIMESTAMP column, a source cell typed DATE, AsDate() and SetValue("..."). Read alike, or left
// without a date on every path: the column refuses the row (counted), the cell is NULL (warned)
// and AsDate() writes nothing (counted in the table log). The logs stay UTF-8: a text holding a
// NUL byte or a Latin-1 byte is shown escaped, a 100,000-character text cut, with its length.
TEST(ValueFatesProgram, EachDateTextMeetsOneFateOnEveryPath) {
    struct Form {
        std::string text;
        std::string read;  // the stored date and time; empty: no date
    };
    const std::vector<Form> forms = {
        {"2020-01-05", "2020-01-05 00:00:00"},
        {"2020-01-05T10:30:00", "2020-01-05 10:30:00"},
        {"2020-01-05T10:30:00,5", "2020-01-05 10:30:00"},
        {"2020-01-05t10:30:00z", "2020-01-05 10:30:00"},
        {"2020-01-05T10:30:00 UTC", "2020-01-05 10:30:00"},
        {"2020-01-05T10:30:00.Z", "2020-01-05 10:30:00"},
        {"2020-01-05 10:30:00 -05:00", "2020-01-05 10:30:00"},
        {"2020-01-05Z", "2020-01-05 00:00:00"},
        {"2020-01-05-05:00", "2020-01-05 00:00:00"},
        {"2020-01-05+02:00", "2020-01-05 00:00:00"},
        {"2020-01-05 +02:00", "2020-01-05 00:00:00"},
        {"2023-02-30", ""},
        {"garbage", ""},
    };
    enum Path { Text = 1, Cell, AsDate, Set };
    auto quoted = [](const std::string& text) {
        return text.find(',') == std::string::npos ? text : "\"" + text + "\"";
    };
    MappingBuilder m;
    m.cdm("observation", {{"observation_id", "INTEGER", false},
                          {"person_id", "INTEGER", false},
                          {"observation_concept_id", "INTEGER", false, "SetValue(8532)"},
                          {"observation_date", "DATE", false, "SetValue('2020-01-01')"},
                          {"observation_datetime", "DATETIME"},
                          {"observation_type_concept_id", "INTEGER", false, "SetValue(32817)"}});
    std::map<std::string, std::string> files;
    std::string setValue = "Switch (:id) {\n";
    for (const auto& [file, path, type, logic] :
         {std::tuple{"text.csv", Text, "VARCHAR", ""}, {"cell.csv", Cell, "DATE", ""},
          {"asdate.csv", AsDate, "VARCHAR", "AsDate()"}, {"setvalue.csv", Set, "VARCHAR", ""}}) {
        m.source(file, {{"id", "INT"}, {"t", type}});
        m.tableMap(file, "observation");
        m.fieldMap(file, "id", "observation", "observation_id");
        m.fieldMap(file, "id", "observation", "person_id");
        std::string& text = files[file];
        text = "id,t\n";
        for (std::size_t k = 0; k < forms.size(); ++k) {
            const int id = path * 100 + static_cast<int>(k);
            text += std::to_string(id) + "," + quoted(forms[k].text) + "\n";
            if (path == Set) setValue += "  Case " + std::to_string(id) + ": SetValue(\"" + forms[k].text + "\")\n";
        }
        if (path != Set) m.fieldMap(file, "t", "observation", "observation_datetime", logic);
    }
    m.fieldMap("setvalue.csv", "id", "observation", "observation_datetime", setValue + "}");
    // Text AsDate() reads no date from, which the table log names: a NUL byte, a Latin-1 byte and a
    // text of 100,000 characters, which a date column refuses too.
    const std::string longText(100000, 'z');
    files["asdate.csv"] += std::string("390,2020-01-05") + '\0' + "\n391,caf\xE9\n392," + longText + "\n";
    files["text.csv"] += "190," + longText + "\n";

    // Per id the stored date and time (empty: NULL), and the refused ids.
    std::map<int, std::string> stored;
    std::vector<int> refused;
    for (int path : {Text, Cell, AsDate, Set}) {
        for (std::size_t k = 0; k < forms.size(); ++k) {
            const int id = path * 100 + static_cast<int>(k);
            if (forms[k].read.empty() && (path == Text || path == Set))
                refused.push_back(id);
            else
                stored[id] = forms[k].read;
        }
    }
    for (int id : {390, 391, 392}) stored[id] = "";
    refused.push_back(190);
    const std::string shownLong = std::string(Morvane::kShownCharacters, 'z') + "...' (100000 characters)";

    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        morvane_test::RunFolder folder(m, files);
        const auto r = folder.go(workers);
        const std::string why = folder.why(r);
        EXPECT_EQ(r.exitCode, 1) << why;
        const auto loaded = r.tableLoaded("observation");
        ASSERT_TRUE(loaded.has_value()) << why;
        EXPECT_EQ(loaded->at("count").as_int64(), static_cast<int64_t>(stored.size())) << why;
        EXPECT_EQ(loaded->at("failed_inserts").as_int64(), static_cast<int64_t>(refused.size())) << why;
        morvane_test::Lines lines = morvane_test::linesOf(folder.file("observation"));
        ASSERT_FALSE(lines.empty()) << why;
        const std::vector<std::string> header = csvCells(lines[0]);
        const auto column = [&](const char* name) {
            return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
        };
        std::map<int, std::string> written;
        for (std::size_t l = 1; l < lines.size(); ++l) {
            const std::vector<std::string> cells = csvCells(lines[l]);
            const std::string& moment = cells.at(column("observation_datetime"));
            written[std::stoi(cells.at(column("observation_id")))] = moment == "null" ? "" : moment;
        }
        EXPECT_EQ(written, stored) << why;
        const std::string tableLog = folder.log("observation");
        // The refusals, each logged once with its row; the long text cut in both, with its length.
        const std::string shownLongText = "\"" + std::string(Morvane::kShownCharacters, 'z') + "...\" (100000 characters)";
        for (int id : refused) {
            const std::string text = id == 190 ? shownLongText : "\"" + forms[static_cast<std::size_t>(id % 100)].text + "\"";
            EXPECT_NE(tableLog.find("Failed to insert record: The column `observation_datetime' of table `observation' "
                                    "holds dates from the year 1 to 9999 (TIMESTAMP in the CDM schema) and the row has "
                                    "the text " + text + "\n"),
                      std::string::npos)
                << id << "\n" << why;
        }
        EXPECT_NE(tableLog.find("observation_datetime (3): " + shownLongText + "\n"), std::string::npos) << why;
        // AsDate() names the texts it read no date from, each shown as UTF-8, the long one cut.
        EXPECT_NE(tableLog.find("AsDate(): 5 value(s) could not be read as a date and were left without a value: "),
                  std::string::npos)
            << why;
        for (const std::string& named :
             {std::string("`2023-02-30' (t)"), std::string("`garbage' (t)"), std::string("`2020-01-05\\x00' (t)"),
              std::string("`caf\\xE9' (t)"), "`" + shownLong + " (t)"})
            EXPECT_NE(tableLog.find(named), std::string::npos) << named << "\n" << why;
        // A cell typed DATE that names no date is NULL, warned about and counted.
        const std::string log = folder.log("morvane");
        EXPECT_NE(log.find("2 value(s) of field `t' in `source/cell.csv' could not be read as its type (date)"),
                  std::string::npos)
            << why;
        // Every log is UTF-8 and none holds the long text whole.
        for (const std::string& text : {log, tableLog}) {
            EXPECT_TRUE(Morvane::isUtf8(text)) << why;
            EXPECT_EQ(text.find(std::string(1000, 'z')), std::string::npos) << why;
        }
    }
}

}  // namespace
