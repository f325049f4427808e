// Texts and booleans read from a PostgreSQL source on the real binary, natively and through the
// PostgreSQL ODBC driver: a text arrives whole (through ODBC up to 7,999 bytes, past that its start) and is never cut
// inside a character; a boolean column of an integer field is read as 1 and 0; and a row that
// cannot be read is counted and fails its table. Each case runs with one and with four worker
// threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "drivers/database_test_support.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"
#include "support/text_prefix.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::Lines;
using morvane_test::MappingBuilder;
using morvane_test::quotedForConfiguration;
using morvane_test::RunFolder;
using morvane_test::writeFile;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string repeated(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// drug_exposure from `notes`: the id, the note and the flag, each read as it is. The note goes to
// `sig`, a text column without a length limit, so that only the reading can cut it.
MappingBuilder notesMapping(const std::string& flagType) {
    MappingBuilder m;
    m.source("notes", {{"id", "INT"}, {"note", "VARCHAR"}, {"flag", flagType}});
    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false}, {"sig", "VARCHAR"}, {"refills", "INTEGER"}});
    m.tableMap("notes", "drug_exposure");
    m.fieldMap("notes", "id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("notes", "note", "drug_exposure", "sig");
    m.fieldMap("notes", "flag", "drug_exposure", "refills");
    return m;
}

// The PostgreSQL servers of the test environment: natively and through the ODBC driver.
struct Reader {
    const dbtest::Server& server;
    const char* driver;  // the driver word of the configuration
};
const Reader kReaders[] = {{dbtest::kServers[0], "postgresql"}, {dbtest::kServers[2], "psql-odbc"}};

// Texts past 8000 bytes and 8000 characters, of one to four bytes a character, and a boolean of
// each value: every row arrives, its text whole natively and through ODBC never cut inside a
// character.
TEST(SourceTexts, LongMultiByteTextsAndBooleansArriveWithoutABrokenCharacter) {
    const std::string mixed = repeated("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 1000);  // aé中😀: 10,000 bytes
    const std::string accents = repeated("\xC3\xA9", 4500);                             // é: 9,000 bytes
    const std::string plain = repeated("x", 9001);
    bool ran = false;
    for (const Reader& reader : kReaders) {
        const char* base = std::getenv(reader.server.env);
        if (base == nullptr || *base == '\0') continue;
        ran = true;
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(reader.driver) + ", worker threads: " + std::to_string(workers));
            dbtest::Sandbox box(reader.server, base, "texts");
            box.sql() << "CREATE TABLE notes (id integer, note text, flag boolean)";
            box.sql() << "INSERT INTO notes VALUES (1, '" + mixed + "', true), (2, '" + accents + "', false), (3, '" +
                             plain + "', NULL), (4, NULL, true)";
            RunFolder folder(notesMapping("INT"), {});
            writeFile(folder.run / "etl.conf",
                      morvane_test::configurationText(workers,
                                                      std::string("driver: ") + reader.driver +
                                                          " connection string: " +
                                                          quotedForConfiguration(box.connection()),
                                                      morvane_test::kCsvTarget, "index directory: idx/"));
            const auto r = folder.goAsConfigured();
            const std::string why = folder.why(r);
            EXPECT_EQ(r.exitCode, 0) << why;
            EXPECT_TRUE(r.tableErrors().empty()) << why;
            EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"drug_exposure", 4}})) << why;
            const Lines rows = folder.rows("drug_exposure");
            if (reader.driver == std::string("postgresql")) {
                EXPECT_EQ(rows, (Lines{"drug_exposure_id,refills,sig", "1,1,\"" + mixed + "\"",
                                       "2,0,\"" + accents + "\"", "3,null,\"" + plain + "\"", "4,1,null"}))
                    << why;
            } else {
                // Through ODBC a text of 8000 bytes or more arrives as its start up to a whole
                // character, counted and warned about.
                ASSERT_EQ(rows.size(), 5u) << why;
                const std::string prefixes[] = {"1,1,\"", "2,0,\"", "3,null,\""};
                const std::string* wholes[] = {&mixed, &accents, &plain};
                for (int k = 0; k < 3; ++k) {
                    const std::string& row = rows[static_cast<std::size_t>(k) + 1];
                    ASSERT_EQ(row.rfind(prefixes[k], 0), 0u) << row.substr(0, 20);
                    morvane_test::expectWholeCharacterPrefix(
                        row.substr(prefixes[k].size(), row.size() - prefixes[k].size() - 1), *wholes[k], 7999);
                }
                EXPECT_EQ(rows[4], "4,1,null");
                EXPECT_TRUE(contains(folder.log("morvane"), "3 text(s) were handed out only in part")) << why;
            }
            EXPECT_FALSE(contains(folder.log("morvane"), "Bad type")) << why;
        }
    }
    if (!ran) GTEST_SKIP() << "no PostgreSQL test server: set MORVANE_TEST_PG or MORVANE_TEST_PG_ODBC";
}

// A row whose column the field's type cannot read (a uuid for an integer, a type the validation
// does not know) gives no row: it is counted in the table's log and fails the table (exit code 1,
// a table_error); the rows that can be read are written.
TEST(SourceTexts, ARowThatCannotBeReadFailsItsTable) {
    bool ran = false;
    for (const Reader& reader : kReaders) {
        const char* base = std::getenv(reader.server.env);
        if (base == nullptr || *base == '\0') continue;
        ran = true;
        for (int workers : kWorkerCounts) {
            SCOPED_TRACE(std::string(reader.driver) + ", worker threads: " + std::to_string(workers));
            dbtest::Sandbox box(reader.server, base, "unread");
            box.sql() << "CREATE TABLE notes (id integer, note text, flag uuid)";
            box.sql() << "INSERT INTO notes VALUES (1, 'a', '00000000-0000-0000-0000-000000000001'), (2, 'b', NULL), "
                         "(3, 'c', '00000000-0000-0000-0000-000000000003')";
            RunFolder folder(notesMapping("INT"), {});
            writeFile(folder.run / "etl.conf",
                      morvane_test::configurationText(workers,
                                                      std::string("driver: ") + reader.driver +
                                                          " connection string: " +
                                                          quotedForConfiguration(box.connection()),
                                                      morvane_test::kCsvTarget, "index directory: idx/"));
            const auto r = folder.goAsConfigured();
            const std::string why = folder.why(r);
            EXPECT_EQ(r.exitCode, 1) << why;
            EXPECT_EQ(r.tableErrors(), (std::multimap<std::string, std::string>{{"drug_exposure", "rows_unread"}}))
                << why;
            EXPECT_EQ(folder.rows("drug_exposure"),
                      (Lines{"drug_exposure_id,refills,sig", "2,null,\"b\""}))
                << why;
            EXPECT_TRUE(contains(folder.log("drug_exposure"), "Source table notes: 2 row(s) could not be read")) << why;
        }
    }
    if (!ran) GTEST_SKIP() << "no PostgreSQL test server: set MORVANE_TEST_PG or MORVANE_TEST_PG_ODBC";
}

}  // namespace
