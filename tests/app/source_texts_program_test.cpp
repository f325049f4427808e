// Texts and booleans read from a PostgreSQL source on the real binary, natively, through the
// PostgreSQL ODBC driver and through the generic ODBC driver: a text arrives whole (through ODBC up
// to 7,999 bytes, past that its start) and is never cut inside a character; a boolean column of an
// integer field is read as 1 and 0, and under a field typed `boolean` as a boolean, which reaches
// its CDM column as any boolean does (MariaDB and CSV sources too); and a row that cannot be read
// is counted and fails its table. Each case runs with one and with four worker threads, each reader,
// source and worker count a test of its own so that each test stays short under the sanitizers.
#include <gtest/gtest.h>

#include <cctype>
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

// drug_exposure from `notes`: the id, the note, the flag and the `active` field, each read as it
// is. The note goes to `sig`, a text column without a length limit, so that only the reading can
// cut it; `active`, typed `boolean`, goes to the text column route_source_value.
MappingBuilder notesMapping(const std::string& flagType) {
    MappingBuilder m;
    m.source("notes", {{"id", "INT"}, {"note", "VARCHAR"}, {"flag", flagType}, {"active", "boolean"}});
    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false},
                            {"sig", "VARCHAR"},
                            {"refills", "INTEGER"},
                            {"route_source_value", "VARCHAR"}});
    m.tableMap("notes", "drug_exposure");
    m.fieldMap("notes", "id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("notes", "note", "drug_exposure", "sig");
    m.fieldMap("notes", "flag", "drug_exposure", "refills");
    m.fieldMap("notes", "active", "drug_exposure", "route_source_value");
    return m;
}

// The PostgreSQL servers of the test environment: natively, through the PostgreSQL ODBC driver, and
// the same ODBC connection under the generic driver word.
struct Reader {
    const dbtest::Server& server;
    const char* driver;  // the driver word of the configuration
};
const Reader kReaders[] = {
    {dbtest::kServers[0], "postgresql"}, {dbtest::kServers[2], "psql-odbc"}, {dbtest::kServers[2], "odbc"}};

// The connection string of the configuration: the generic ODBC driver knows no `searchpath=`, so
// its sessions are put in the sandbox by the server option that psqlODBC passes on.
std::string connectionFor(const std::string& driver, const char* base, const dbtest::Sandbox& box) {
    if (driver == "odbc") return std::string(base) + ";pqopt={options=-csearch_path=" + box.name() + "}";
    return box.connection();
}

// A test name's part for a driver word: letters and digits only.
std::string namePart(const std::string& word) {
    std::string out;
    for (char c : word)
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    return out;
}

// One reader of kReaders at one worker count.
class SourceTextsEachReader : public ::testing::TestWithParam<std::tuple<std::size_t, int>> {
protected:
    const Reader& reader() const { return kReaders[std::get<0>(GetParam())]; }
    int workers() const { return std::get<1>(GetParam()); }
    // The folder's configuration: the sandbox read through the reader, a CSV target.
    void configure(const RunFolder& folder, const char* base, const dbtest::Sandbox& box) const {
        writeFile(folder.run / "etl.conf",
                  morvane_test::configurationText(workers(),
                                                  std::string("driver: ") + reader().driver + " connection string: " +
                                                      quotedForConfiguration(connectionFor(reader().driver, base, box)),
                                                  morvane_test::kCsvTarget, "index directory: idx/"));
    }
};
std::string readerName(const ::testing::TestParamInfo<std::tuple<std::size_t, int>>& info) {
    return namePart(kReaders[std::get<0>(info.param)].driver) + "_" + std::to_string(std::get<1>(info.param)) +
           "Workers";
}
INSTANTIATE_TEST_SUITE_P(Readers, SourceTextsEachReader,
                         ::testing::Combine(::testing::Range(std::size_t{0}, std::size(kReaders)),
                                            ::testing::ValuesIn(kWorkerCounts)),
                         readerName);

// Texts past 8000 bytes and 8000 characters, of one to four bytes a character, texts of 8,000 and
// 8,001 bytes that end inside a character, and booleans of each value: every row arrives, its text
// whole natively and through the generic ODBC driver, and through psqlODBC never cut inside a
// character.
TEST_P(SourceTextsEachReader, LongMultiByteTextsAndBooleansArriveWithoutABrokenCharacter) {
    const std::string mixed = repeated("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 1000);  // aé中😀: 10,000 bytes
    const std::string accents = repeated("\xC3\xA9", 4500);                             // é: 9,000 bytes
    const std::string plain = repeated("x", 9001);
    const std::string endsInE = repeated("a", 7998) + "\xC3\xA9";  // 8,000 bytes, 7,999 characters
    const std::string chinese = repeated("\xE4\xB8\xAD", 2667);   // 中: 8,001 bytes
    // Row by row: its start before the text, and the text.
    const std::string prefixes[] = {"1,1,True,\"", "2,0,False,\"", "3,null,null,\"", "5,0,True,\"", "6,null,False,\""};
    const std::string* wholes[] = {&mixed, &accents, &plain, &endsInE, &chinese};
    const Reader& reader = this->reader();
    const char* base = std::getenv(reader.server.env);
    if (base == nullptr || *base == '\0')
        GTEST_SKIP() << "no test server for " << reader.driver << ": set " << reader.server.env;
    dbtest::Sandbox box(reader.server, base, "texts");
    box.sql() << "CREATE TABLE notes (id integer, note text, flag boolean, active boolean)";
    box.sql() << "INSERT INTO notes VALUES (1, '" + mixed + "', true, true), (2, '" + accents +
                     "', false, false), (3, '" + plain + "', NULL, NULL), (4, NULL, true, NULL), (5, '" + endsInE +
                     "', false, true), (6, '" + chinese + "', NULL, false)";
    RunFolder folder(notesMapping("INT"), {});
    configure(folder, base, box);
    const auto r = folder.goAsConfigured();
    const std::string why = folder.why(r);
    EXPECT_EQ(r.exitCode, 0) << why;
    EXPECT_TRUE(r.tableErrors().empty()) << why;
    EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"drug_exposure", 6}})) << why;
    const Lines rows = folder.rows("drug_exposure");
    if (reader.driver != std::string("psql-odbc")) {
        Lines expected{"drug_exposure_id,refills,route_source_value,sig"};
        for (int k = 0; k < 5; ++k) expected.push_back(prefixes[k] + *wholes[k] + "\"");
        expected.insert(expected.begin() + 4, "4,1,null,null");
        EXPECT_EQ(rows, expected) << why;
    } else {
        // Through psqlODBC a text of 8000 bytes or more arrives as its start up to a whole
        // character, counted and warned about (the generic driver reads it whole).
        ASSERT_EQ(rows.size(), 7u) << why;
        EXPECT_EQ(rows[0], "drug_exposure_id,refills,route_source_value,sig");
        for (int k = 0; k < 5; ++k) {
            const std::string& row = rows[static_cast<std::size_t>(k < 3 ? k + 1 : k + 2)];
            ASSERT_EQ(row.rfind(prefixes[k], 0), 0u) << row.substr(0, 20);
            morvane_test::expectWholeCharacterPrefix(
                row.substr(prefixes[k].size(), row.size() - prefixes[k].size() - 1), *wholes[k], 7999);
        }
        EXPECT_EQ(rows[4], "4,1,null,null");
        EXPECT_TRUE(contains(folder.log("morvane"), "5 text(s) were handed out only in part")) << why;
    }
    EXPECT_FALSE(contains(folder.log("morvane"), "Bad type")) << why;
    EXPECT_FALSE(contains(folder.log("morvane"), "unhandled type")) << why;
}

// A field typed `boolean` reads booleans through every driver (a CSV file's true/false, t/f, 1/0
// too), and a boolean column under a field typed INT reads 1 and 0. The booleans reach their CDM
// column as any boolean does: True and False in a text column; an INTEGER column refuses them, each
// row counted, and the run fails.
struct BooleanSource {
    const char* driver;
    const dbtest::Server* server;  // none: a CSV file
};
const BooleanSource kBooleanSources[] = {{"csv", nullptr},
                                         {"postgresql", &dbtest::kServers[0]},
                                         {"psql-odbc", &dbtest::kServers[2]},
                                         {"odbc", &dbtest::kServers[2]},
                                         {"mariadb", &dbtest::kServers[1]}};
struct BooleanInto {
    const char* column;
    const char* type;
    Lines rows;
    int64_t loaded, refused;
};
const BooleanInto kBooleanIntos[] = {
    {"route_source_value",
     "VARCHAR",
     {"drug_exposure_id,refills,route_source_value", "1,1,True", "2,0,False", "3,null,null", "4,1,False"},
     4,
     0},
    {"days_supply", "INTEGER", {"days_supply,drug_exposure_id,refills", "null,3,null"}, 1, 3},
};

// One source of kBooleanSources into one column of kBooleanIntos at one worker count.
using BooleanParam = std::tuple<std::size_t, std::size_t, int>;
using SourceTextsEachBooleanSource = ::testing::TestWithParam<BooleanParam>;
std::string booleanName(const ::testing::TestParamInfo<BooleanParam>& info) {
    return namePart(kBooleanSources[std::get<0>(info.param)].driver) + "_into_" +
           namePart(kBooleanIntos[std::get<1>(info.param)].column) + "_" + std::to_string(std::get<2>(info.param)) +
           "Workers";
}
INSTANTIATE_TEST_SUITE_P(Sources, SourceTextsEachBooleanSource,
                         ::testing::Combine(::testing::Range(std::size_t{0}, std::size(kBooleanSources)),
                                            ::testing::Range(std::size_t{0}, std::size(kBooleanIntos)),
                                            ::testing::ValuesIn(kWorkerCounts)),
                         booleanName);

TEST_P(SourceTextsEachBooleanSource, BooleanFieldsReachTheirColumnAsBooleans) {
    const BooleanSource& source = kBooleanSources[std::get<0>(GetParam())];
    const BooleanInto& into = kBooleanIntos[std::get<1>(GetParam())];
    const int workers = std::get<2>(GetParam());
    const char* base = source.server != nullptr ? std::getenv(source.server->env) : "";
    if (base == nullptr || (source.server != nullptr && *base == '\0'))
        GTEST_SKIP() << "the " << source.driver << " source: no test server, set " << source.server->env;
    MappingBuilder m;
    m.source("flags", {{"id", "INT"}, {"flag", "INT"}, {"active", "boolean"}});
    m.cdm("drug_exposure", {{"drug_exposure_id", "INTEGER", false}, {"refills", "INTEGER"}, {into.column, into.type}});
    m.tableMap("flags", "drug_exposure");
    m.fieldMap("flags", "id", "drug_exposure", "drug_exposure_id");
    m.fieldMap("flags", "flag", "drug_exposure", "refills");
    m.fieldMap("flags", "active", "drug_exposure", into.column);
    std::unique_ptr<dbtest::Sandbox> box;
    std::map<std::string, std::string> files;
    std::string sourceBlock = morvane_test::kCsvSource;
    if (source.server == nullptr) {
        files["flags"] = "id,flag,active\n1,1,TRUE\n2,0,f\n3,,\n4,1,0\n";
    } else {
        box = std::make_unique<dbtest::Sandbox>(*source.server, base, "bools");
        box->sql() << "CREATE TABLE flags (id integer, flag boolean, active boolean)";
        box->sql() << "INSERT INTO flags VALUES (1, true, true), (2, false, false), (3, NULL, NULL), "
                      "(4, true, false)";
        sourceBlock = std::string("driver: ") + source.driver +
                      " connection string: " + quotedForConfiguration(connectionFor(source.driver, base, *box));
    }
    RunFolder folder(m, files);
    writeFile(folder.run / "etl.conf",
              morvane_test::configurationText(workers, sourceBlock, morvane_test::kCsvTarget, "index directory: idx/"));
    const auto r = folder.goAsConfigured();
    const std::string why = folder.why(r);
    EXPECT_EQ(r.exitCode, into.refused > 0 ? 1 : 0) << why;
    const auto loaded = r.tableLoaded("drug_exposure");
    ASSERT_TRUE(loaded.has_value()) << why;
    EXPECT_EQ(loaded->at("count").as_int64(), into.loaded) << why;
    EXPECT_EQ(loaded->at("failed_inserts").as_int64(), into.refused) << why;
    EXPECT_EQ(folder.rows("drug_exposure"), into.rows) << why;
    if (into.refused > 0) {
        EXPECT_TRUE(contains(folder.log("drug_exposure"), "and the row has the boolean True")) << why;
    }
    EXPECT_FALSE(contains(folder.log("morvane"), "Bad type")) << why;
    EXPECT_FALSE(contains(folder.log("morvane"), "unhandled type")) << why;
}

// A row whose column the field's type cannot read (a uuid for an integer, a type the validation
// does not know) gives no row: it is counted in the table's log and fails the table (exit code 1,
// a table_error); the rows that can be read are written.
TEST_P(SourceTextsEachReader, ARowThatCannotBeReadFailsItsTable) {
    const Reader& reader = this->reader();
    const char* base = std::getenv(reader.server.env);
    if (base == nullptr || *base == '\0')
        GTEST_SKIP() << "no test server for " << reader.driver << ": set " << reader.server.env;
    dbtest::Sandbox box(reader.server, base, "unread");
    box.sql() << "CREATE TABLE notes (id integer, note text, flag uuid, active boolean)";
    box.sql() << "INSERT INTO notes VALUES (1, 'a', '00000000-0000-0000-0000-000000000001', NULL), "
                 "(2, 'b', NULL, NULL), (3, 'c', '00000000-0000-0000-0000-000000000003', NULL)";
    RunFolder folder(notesMapping("INT"), {});
    configure(folder, base, box);
    const auto r = folder.goAsConfigured();
    const std::string why = folder.why(r);
    EXPECT_EQ(r.exitCode, 1) << why;
    EXPECT_EQ(r.tableErrors(), (std::multimap<std::string, std::string>{{"drug_exposure", "rows_unread"}})) << why;
    EXPECT_EQ(folder.rows("drug_exposure"),
              (Lines{"drug_exposure_id,refills,route_source_value,sig", "2,null,null,\"b\""}))
        << why;
    EXPECT_TRUE(contains(folder.log("drug_exposure"), "Source table notes: 2 row(s) could not be read")) << why;
}

}  // namespace
