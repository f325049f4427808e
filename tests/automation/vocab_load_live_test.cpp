// A vocabulary zip loaded through the whole loader into a live CDM database: the rows it stores,
// a name beyond Latin-1 on a MariaDB database and client whose default character set is latin1, the
// rows it refuses and counts, the earlier rows kept by a table whose load failed, and the
// table_error event of a table with refused rows; of two
// zips the first by name, its CONCEPT.csv starting with a byte-order mark. And a reload through the
// pre-run that must not lose the vocabulary it would replace: a zip that is broken, empty or holds
// only some of the tables. And what the finishing step says where the pool has no connection for it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/automation_configuration.h"
#include "app/structured_log.h"
#include "automation/automation_manager.h"
#include "automation/automation_test_support.h"
#include "automation/vocab_tasks.h"
#include "automation/vocab_test_support.h"
#include "automation/vocabulary_loader.h"
#include "cdm/cdm_connection.h"
#include "cdm/cdm_tasks.h"
#include "cdm/mariadb_cdm.h"
#include "cdm/psql_cdm.h"
#include "drivers/database_driver.h"
#include "drivers/database_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"

namespace {

class VocabLoadLive : public ::testing::TestWithParam<dbtest::Server> {
protected:
    void TearDown() override {
        unsetenv("MORVANE_STRUCTURED_STDOUT");
        structured_log::detail::resetForTests();
    }
};

// The loader's own target: a sandbox of the server holding one CDM v5.4 table, without keys or
// indexes; its database made with `charset` and reached with `clientOptions` after the connection.
struct OneTable {
    OneTable(dbtest::Server const& server, std::string const& base, std::string const& tag, std::string const& table,
             std::string const& charset = "utf8mb4", std::string const& clientOptions = "")
        : mysql(dbtest::isMySql(server)),
          sandbox(server, base, tag, charset),
          connection(sandbox.connection() + clientOptions),
          db("CDMV5.4", server.driver, connection),
          // The pool is there before the driver is made.
          driver(db, (manager.initConnectionPool(server.driver, connection, 1), manager)),
          tasks(&driver, mysql ? CDM_MARIADB : CDM_POSTGRESQL, CDM_V5_4) {
        CDMTablesPart const only(
            CDMTables::getInstance(CDM_V5_4), [&](CDM_Table const& t) { return t.name == table; },
            [](CDM_Constraint const&) { return false; }, [](CDM_Index const&) { return false; });
        created = mysql ? mariadb_cdm_createTables(&driver, only) : psql_cdm_createTables(&driver, only);
    }

    bool const mysql;
    dbtest::Sandbox sandbox;
    std::string const connection;
    autotest::TestDatabase db;
    ThreadManager manager{2};
    DatabaseDriver driver;
    CDMTasks tasks;
    bool created = false;
};

// A whole CDM v5.4 schema in a sandbox of the server, set up by the pre-run (`setup once`) with a
// vocabulary folder; the pre-run loads the folder's zip once, always, or not at all.
struct PrerunTarget {
    enum class Load { Once, Always, None };

    PrerunTarget(dbtest::Server const& server, std::string const& base, std::string const& tag)
        : mysql(dbtest::isMySql(server)),
          sandbox(server, base, tag),
          db("CDMV5.4", server.driver, sandbox.connection()),
          driver(db, manager),
          zip(dir / "vocab" / "vocabulary_download_v5_x.zip") {
        std::filesystem::create_directory(dir / "vocab");
        std::filesystem::create_directory(dir / "backup");
    }

    // The pre-run's failure, or empty.
    std::string prerun(Load load) {
        AutomationConfiguration config;
        config.setSetupOnceOmopCdmTables();
        std::string const vocab = (dir / "vocab").string(), backup = (dir / "backup").string();
        if (load == Load::Always) config.setAlwaysAddVocabularyData(vocab, backup);
        if (load == Load::Once) config.setAddOnceVocabularyData(vocab, backup);
        AutomationManager automation(config, &driver, manager);
        try {
            automation.prerun();
        } catch (std::string const& message) {
            return message;
        }
        return std::string();
    }
    // Rows of a table, or of "<table> WHERE ...".
    long long count(std::string const& table) {
        long long n = -1;
        sandbox.sql() << "SELECT count(*) FROM " + table, soci::into(n);
        return n;
    }
    std::string schema() const { return mysql ? "DATABASE()" : "current_schema()"; }
    long long keys() {
        return count("information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND table_schema = " +
                     schema());
    }
    long long tables(std::string const& name) {
        return count("information_schema.tables WHERE table_name = '" + name + "' AND table_schema = " + schema());
    }

    static std::string concepts(std::vector<int> const& ids) {
        std::string text =
            "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
            "valid_start_date\tvalid_end_date\tinvalid_reason\n";
        for (int id : ids)
            text += std::to_string(id) + "\tC" + std::to_string(id) + "\tMetadata\tNone\tUndefined\tS\tc" +
                    std::to_string(id) + "\t19700101\t20991231\t\n";
        return text;
    }
    static inline std::string const ancestors =
        "ancestor_concept_id\tdescendant_concept_id\tmin_levels_of_separation\tmax_levels_of_separation\n"
        "1\t2\t1\t1\n1\t1\t0\t0\n";
    static inline std::string const strengths =
        "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\tnumerator_value\t"
        "numerator_unit_concept_id\tdenominator_value\tdenominator_unit_concept_id\tbox_size\tvalid_start_date\t"
        "valid_end_date\tinvalid_reason\n"
        "2\t1\t10\t\t\t\t\t\t\t19700101\t20991231\t\n";
    // Concepts 0 to 2 with the tables they name, their ancestors and a strength: consistent, so
    // that the foreign keys go back on after each load.
    void writeConsistentZip() const {
        autotest::writeZip(zip, {{"CONCEPT.csv", concepts({0, 1, 2})},
                                 {"DOMAIN.csv", "domain_id\tdomain_name\tdomain_concept_id\nMetadata\tMetadata\t0\n"},
                                 {"VOCABULARY.csv", "vocabulary_id\tvocabulary_name\tvocabulary_reference\t"
                                                    "vocabulary_version\tvocabulary_concept_id\nNone\tNone\tx\t\t0\n"},
                                 {"CONCEPT_CLASS.csv", "concept_class_id\tconcept_class_name\tconcept_class_concept_id\n"
                                                       "Undefined\tUndefined\t0\n"},
                                 {"CONCEPT_ANCESTOR.csv", ancestors},
                                 {"DRUG_STRENGTH.csv", strengths}});
    }

    bool const mysql;
    dbtest::Sandbox sandbox;
    autotest::TestDatabase db;
    ThreadManager manager{2};
    DatabaseDriver driver;
    morvane_test::TempDir dir;
    std::filesystem::path const zip;
};

TEST_P(VocabLoadLive, WholeRowsLoadAndEveryRefusedLineIsCountedOnce) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    // Before any thread starts: the environment is read by the events' switch.
    setenv("MORVANE_STRUCTURED_STDOUT", "1", 1);
    structured_log::detail::resetForTests();
    structured_log::init();
    dbtest::LogCapture logs;
    // latin1 is a common server default; it has no room for 中. And a client library whose own
    // default is latin1, as many are.
    OneTable target(server, base, "vocab", "concept", "latin1", mysql ? " charset=latin1" : "");
    ASSERT_TRUE(target.created) << logs.all();
    auto& sandbox = target.sandbox;
    auto& db = target.db;
    auto& manager = target.manager;
    auto& tasks = target.tasks;

    std::string const name = "utf8 \xC3\xA9 \xC3\xBC \xE4\xB8\xAD";  // utf8 é ü 中
    std::string const tail = "\tDrug\tRxNorm\tIngredient\tS\tc\t";
    std::string const header =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    std::string const good = "1\t" + name + tail + "20240229\t20991231\t\n" + "5\tFine" + tail + "20240101\t20991231\t\n";
    std::string bad = "2\tFeb 31" + tail + "20240231\t20991231\t\n";
    bad += "3\tNo domain\tRxNorm\tIngredient\tS\tc\t20240101\t20991231\t\n";
    bad += "4\t" + std::string(300000, 'x') + tail + "20240101\t20991231\t\n";
    morvane_test::TempDir dir;
    autotest::writeZip(dir / "good.zip", {{"CONCEPT.csv", header + good}});
    // Whole rows of its own beside the bad ones: were they kept, the table would show them.
    std::string const others = "6\tSix" + tail + "20240101\t20991231\t\n" + "7\tSeven" + tail + "20240101\t20991231\t\n";
    autotest::writeZip(dir / "v.zip", {{"CONCEPT.csv", header + others + bad}});
    auto stored = [&] {
        std::vector<std::string> out;
        soci::rowset<soci::row> rows =
            (sandbox.sql().prepare << "SELECT concept_id, concept_name, CHAR_LENGTH(concept_name), "
                                      "CAST(valid_start_date AS CHAR(10)) FROM concept ORDER BY concept_id");
        // The integer types differ between the servers.
        auto integer = [](soci::row const& row, std::size_t i) -> long long {
            switch (row.get_properties(i).get_data_type()) {
                case soci::dt_long_long:
                    return row.get<long long>(i);
                case soci::dt_unsigned_long_long:
                    return static_cast<long long>(row.get<unsigned long long>(i));
                default:
                    return row.get<int>(i);
            }
        };
        for (soci::row const& row : rows)
            out.push_back(std::to_string(integer(row, 0)) + "|" + row.get<std::string>(1) + "|" +
                          std::to_string(integer(row, 2)) + "|" + row.get<std::string>(3));
        return out;
    };
    std::vector<std::string> const goodRows = {"1|" + name + "|10|2024-02-29", "5|Fine|4|2024-01-01"};

    // The whole rows alone load, the name beyond Latin-1 whole.
    {
        VocabularyLoader loader(db, tasks, manager, nullptr, 1000);
        EXPECT_TRUE(loader.loadFromZip((dir / "good.zip").string())) << logs.all();
        EXPECT_EQ(loader.getTotalRows(), 2);
        EXPECT_EQ(stored(), goodRows);
    }

    // With three lines that give no row, each is counted once, the table fails and keeps the rows it
    // had: the whole rows of this load are not kept either.
    VocabularyLoader loader(db, tasks, manager, nullptr, 1000);
    ::testing::internal::CaptureStdout();
    bool const loaded = loader.loadFromZip((dir / "v.zip").string());
    std::string const events = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(loaded);
    EXPECT_EQ(loader.getTotalRows(), 0);
    EXPECT_EQ(loader.getFailedRows(), 3) << logs.all();
    EXPECT_EQ(stored(), goodRows);
    EXPECT_EQ(logs.count("error: Vocabulary table concept keeps the 2 rows it had before the load (the 2 rows of its "
                         "load are not kept)"),
              1u)
        << logs.all();
    long long holding = -1;
    sandbox.sql() << std::string("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ") +
                         (mysql ? "DATABASE()" : "current_schema()") + " AND table_name = 'concept_loading_by_morvane'",
        soci::into(holding);
    EXPECT_EQ(holding, 0);
    EXPECT_NE(events.find("\"event\":\"table_error\",\"ts\":"), std::string::npos) << events;
    EXPECT_NE(events.find("\"table\":\"concept\",\"kind\":\"rows_refused\",\"message\":\"3 row(s) of the vocabulary "
                          "entry CONCEPT.csv refused\""),
              std::string::npos)
        << events;
}

// A cell is stored only when it is, as a whole, a value its column can hold: the numbers of good
// lines load as they read (a sign, a lone decimal point, an exponent, the NULL marks of exports),
// and a cell of any type that is not whole (5OO, 2.5.0, 12e, 12a, +1001, a date of another form,
// a code too long, an id out of range, an empty id, a text holding a NUL byte) refuses its line,
// which is counted; the table then fails and keeps the rows it had.
TEST_P(VocabLoadLive, ACellItsColumnCannotHoldIsRefusedAndFailsTheTable) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    dbtest::LogCapture logs;
    OneTable target(server, base, "vocabcells", "drug_strength");
    ASSERT_TRUE(target.created) << logs.all();
    auto& sandbox = target.sandbox;
    auto& db = target.db;
    auto& manager = target.manager;
    auto& tasks = target.tasks;

    std::string const header =
        "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\tnumerator_value\t"
        "numerator_unit_concept_id\tdenominator_value\tdenominator_unit_concept_id\tbox_size\tvalid_start_date\t"
        "valid_end_date\tinvalid_reason\n";
    // A line of drug `id` with the given cells in place of the good ones, by column.
    auto line = [](std::string const& id, std::map<int, std::string> const& cells) {
        std::vector<std::string> fields = {id, "10", "5", "8576", "", "", "", "", "30", "20240101", "20991231", ""};
        for (auto const& [column, text] : cells) fields[static_cast<std::size_t>(column)] = text;
        std::string text = fields.front();
        for (std::size_t i = 1; i < fields.size(); ++i) text += "\t" + fields[i];
        return text + "\n";
    };
    enum { Drug = 0, Amount = 2, AmountUnit = 3, Numerator = 4, Denominator = 6, BoxSize = 8, Start = 9, Reason = 11 };
    std::string good = header;
    std::vector<std::pair<std::string, std::string>> const amounts = {
        {"1", "0.5"}, {"2", "1e-05"}, {"3", "+5"}, {"4", "5."}, {"5", ".25"}, {"6", "NULL"}, {"7", ""}, {"8", "\\N"}};
    for (auto const& [id, amount] : amounts) good += line(id, {{Amount, amount}});
    morvane_test::TempDir dir;
    autotest::writeZip(dir / "good.zip", {{"DRUG_STRENGTH.csv", good}});
    auto stored = [&] {
        std::vector<std::string> out;
        soci::rowset<soci::row> rows =
            (sandbox.sql().prepare << std::string("SELECT CAST(drug_concept_id AS ") + (mysql ? "CHAR" : "VARCHAR") +
                                          "), " + (mysql ? "amount_value * 1e0" : "CAST(amount_value AS DOUBLE PRECISION)") +
                                          " FROM drug_strength ORDER BY drug_concept_id");
        for (soci::row const& row : rows)
            out.push_back(row.get<std::string>(0) + "|" +
                          (row.get_indicator(1) == soci::i_null ? std::string("null")
                                                                : fmt::format("{}", row.get<double>(1))));
        return out;
    };
    std::vector<std::string> const goodRows = {"1|0.5", "2|1e-05", "3|5", "4|5", "5|0.25", "6|null", "7|null",
                                               "8|null"};
    {
        VocabularyLoader loader(db, tasks, manager, nullptr, 1000);
        ASSERT_TRUE(loader.loadFromZip((dir / "good.zip").string())) << logs.all();
        EXPECT_EQ(loader.getFailedRows(), 0);
        EXPECT_EQ(stored(), goodRows) << logs.all();
    }

    // Each zip: a whole line, then lines each with one cell the column cannot hold.
    struct Bad {
        std::string id;
        int column;
        std::string text;
        std::string refusal;  // after "<column> '<text>' " (or "<column> " for an empty cell)
        std::string shown;    // the text as the log shows it, when not as it is
    };
    std::string const notNumber = "is not a number";
    std::string const notWhole = "is not a whole number";
    std::string const intRange = "is beyond the range of its integer column (-2147483648 to 2147483647)";
    std::vector<std::vector<Bad>> const zips = {
        {{"101", Amount, "5OO", notNumber},
         {"102", Amount, "2.5.0", notNumber},
         {"103", Amount, "12e", notNumber},
         {"104", Amount, " 5", notNumber},
         {"105", Amount, "inf", notNumber},
         {"106", Amount, "0x10", notNumber},
         {"107", Amount, "1e999", "is beyond the range of a number"},
         {"108", Numerator, "1,5", notNumber},
         {"109", Denominator, "-", notNumber}},
        {{"12a", Drug, "12a", notWhole},
         {"+1001", Drug, "+1001", notWhole},
         {"", Drug, "", "is empty, where the column may not be"},
         {"204", BoxSize, "99999999999", intRange},
         {"205", BoxSize, "1.0", notWhole},
         {"206", AmountUnit, "8576 ", notWhole},
         {"207", Start, "2024-01-01", "is not a date written YYYYMMDD"},
         {"208", Start, "20240231", "is not a date of the calendar"}},
        // A NUL byte, at which the server would cut the text: "D" would be stored.
        {{"301", Reason, std::string("D\0X", 3), "holds a NUL byte", "D\\x00X"},
         {"302", Reason, std::string("\0", 1), "holds a NUL byte", "\\x00"}},
    };
    std::vector<std::string> const names = {"drug_concept_id",   "ingredient_concept_id",     "amount_value",
                                            "amount_unit_concept_id", "numerator_value", "numerator_unit_concept_id",
                                            "denominator_value", "denominator_unit_concept_id", "box_size",
                                            "valid_start_date",  "valid_end_date",            "invalid_reason"};
    for (std::size_t z = 0; z < zips.size(); ++z) {
        SCOPED_TRACE("zip " + std::to_string(z));
        std::string text = header + line("300", {});
        for (Bad const& bad : zips[z]) text += line(bad.id, {{bad.column, bad.text}});
        std::string const zip = (dir / ("bad" + std::to_string(z) + ".zip")).string();
        autotest::writeZip(zip, {{"DRUG_STRENGTH.csv", text}});
        dbtest::LogCapture caseLogs;
        VocabularyLoader loader(db, tasks, manager, nullptr, 1000);
        EXPECT_FALSE(loader.loadFromZip(zip));
        EXPECT_EQ(loader.getFailedRows(), static_cast<long>(zips[z].size())) << caseLogs.all();
        EXPECT_EQ(loader.getTotalRows(), 0);
        EXPECT_EQ(stored(), goodRows);
        for (Bad const& bad : zips[z]) {
            std::string const column = names[static_cast<std::size_t>(bad.column)];
            std::string const refused =
                "warning: VocabInsertResponse: Insert failed for table 'drug_strength': " + column +
                (bad.text.empty() ? "" : " '" + (bad.shown.empty() ? bad.text : bad.shown) + "'") + " " + bad.refusal +
                ", in the line starting '" + bad.id + "'";
            EXPECT_EQ(caseLogs.count(refused), 1u) << refused << "\n" << caseLogs.all();
        }
        EXPECT_EQ(caseLogs.count("Table 'drug_strength': 1 rows in "), 1u) << caseLogs.all();
        EXPECT_EQ(caseLogs.count("error: Vocabulary table drug_strength keeps the 8 rows it had before the load (the 1 "
                                 "rows of its load are not kept)"),
                  1u)
            << caseLogs.all();
    }
}

// A vocabulary in place (concept, concept_ancestor, drug_strength), then `populate vocabulary:
// always` with another zip. A zip that would not load (broken, or a header its table does not fit)
// fails the pre-run before anything changes; a load the database refuses fails it with the table's
// rows and every foreign key back; a zip with only some tables replaces those and leaves the others
// with their rows, saying so.
struct Reload {
    const char* what;
    std::string zipBytes;                                   // the zip as bytes, or empty
    std::vector<std::pair<std::string, std::string>> entries;  // else its entries
    std::string failure;                                    // the pre-run's failure, or empty
    bool loadRan;                                           // the zip passed its check
    long long concepts, ancestors, strengths;
    std::vector<std::string> lines;
};

// Every reload, for the pre-run that finds its zip at `zip`.
std::vector<Reload> reloads(std::filesystem::path const& zip) {
    std::string const conceptHeader = PrerunTarget::concepts({});
    auto const concepts = PrerunTarget::concepts;
    // A zip whose one entry is damaged in its middle.
    std::string damaged;
    {
        morvane_test::TempDir scratch;
        std::vector<int> many(20000);
        for (int k = 0; k < 20000; ++k) many[static_cast<std::size_t>(k)] = 100 + k;
        autotest::writeZip(scratch / "d.zip", {{"CONCEPT.csv", concepts(many)}});
        damaged = morvane_test::readFile(scratch / "d.zip");
        for (std::size_t k = damaged.size() / 2; k < damaged.size() / 2 + 64; ++k)
            damaged[k] = static_cast<char>(k * 37);
    }
    // Headers the table does not fit, and rows the database refuses.
    auto withHeader = [&](std::string const& header, char separator) {
        std::string text = header + "\n";
        std::size_t const fields = static_cast<std::size_t>(std::count(header.begin(), header.end(), '\t')) + 1;
        for (int id : {7, 8}) {
            std::string row = std::to_string(id);
            for (std::size_t f = 1; f < fields; ++f) row += "\tx";
            text += row + "\n";
        }
        if (separator != '\t') std::replace(text.begin(), text.end(), '\t', separator);
        return text;
    };
    std::string const noCode =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tvalid_start_date\t"
        "valid_end_date\tinvalid_reason";
    std::string const nameTwice =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_name\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason";
    std::string everyRowRefused = conceptHeader;
    for (int id : {7, 8, 9})
        everyRowRefused += std::to_string(id) + "\tC\tMetadata\tNone\tUndefined\tS\tc\t1970-01-01\t2099-12-31\t\n";
    std::string const fits = "does not fit table concept: ";
    return {
        {"not a zip", "this is not a zip file", {}, "Failed to add vocabularies", false, 3, 2, 1,
         {"error: Failed to open vocabulary file: ",
          "error: The vocabulary file " + zip.string() + " would not load: the vocabulary tables are left as they are"}},
        {"an empty file", "", {}, "Failed to add vocabularies", false, 3, 2, 1,
         {"error: Failed to open vocabulary file: "}},
        {"a zip with no vocabulary table", "", {{"readme.txt", "nothing"}}, "Failed to add vocabularies", false, 3, 2,
         1, {"error: The vocabulary file " + zip.string() + " holds no vocabulary table"}},
        {"a damaged entry", damaged, {}, "Failed to add vocabularies", false, 3, 2, 1,
         {"error: The vocabulary entry CONCEPT.csv of " + zip.string() + " cannot be read to its end"}},
        {"a header without concept_code", "", {{"CONCEPT.csv", withHeader(noCode, '\t')}},
         "Failed to add vocabularies", false, 3, 2, 1, {fits + "it leaves out concept_code, which may not be empty"}},
        {"a header naming concept_name twice", "", {{"CONCEPT.csv", withHeader(nameTwice, '\t')}},
         "Failed to add vocabularies", false, 3, 2, 1,
         {fits + "it names concept_name twice; it leaves out concept_code, which may not be empty"}},
        {"a file separated by commas", "", {{"CONCEPT.csv", withHeader(conceptHeader.substr(0, conceptHeader.size() - 1), ',')}},
         "Failed to add vocabularies", false, 3, 2, 1, {fits + "its header line 'concept_id,concept_name,"}},
        {"every row refused", "", {{"CONCEPT.csv", everyRowRefused}}, "Failed to add vocabularies", true, 3, 2, 1,
         {"error: Vocabulary table concept keeps the 3 rows it had before the load (the 0 rows of its load are not "
          "kept)"}},
        // The database refuses a concept_id twice (MariaDB row by row, PostgreSQL when the key is made).
        {"a concept twice", "", {{"CONCEPT.csv", concepts({0, 1, 2, 2})}}, "Failed to add vocabularies", true, 3, 2, 1,
         {"error: Vocabulary table concept keeps the 3 rows it had before the load"}},
        {"CONCEPT.csv alone", "", {{"CONCEPT.csv", concepts({0, 1, 2, 3})}}, "", true, 4, 2, 1,
         {"info: Vocabulary table concept_ancestor is not in " + zip.string() + ": its rows are kept",
          "info: Vocabulary table drug_strength is not in " + zip.string() + ": its rows are kept",
          "info: Vocabulary table concept now holds the 4 rows of its load"}},
    };
}

// Puts the vocabulary in place in a sandbox of its own (`tag`), then runs the reloads named
// `names`, in turn, each checked against what it must leave. The reloads that load a table are
// each a test of their own: a load takes off and puts back every vocabulary foreign key of the
// schema, some seconds on MariaDB.
void reloadLosesNoTable(dbtest::Server const& server, std::string const& base, std::string const& tag,
                        std::vector<std::string> const& names) {
    namespace fs = std::filesystem;
    PrerunTarget target(server, base, tag);
    auto prerun = [&](bool always) { return target.prerun(always ? PrerunTarget::Load::Always : PrerunTarget::Load::Once); };
    auto count = [&](std::string const& table) { return target.count(table); };
    fs::path const& zip = target.zip;
    std::vector<Reload> cases;
    for (Reload& c : reloads(zip))
        if (std::find(names.begin(), names.end(), c.what) != names.end()) cases.push_back(std::move(c));
    ASSERT_EQ(cases.size(), names.size());
    target.writeConsistentZip();
    {
        dbtest::LogCapture logs;
        ASSERT_EQ(prerun(false), "") << logs.all();
    }
    ASSERT_EQ(count("concept"), 3);
    ASSERT_EQ(count("concept_ancestor"), 2);
    ASSERT_EQ(count("drug_strength"), 1);

    std::string const schema = target.schema();
    auto keys = [&] { return target.keys(); };
    long long const allKeys = keys();
    EXPECT_EQ(allKeys, static_cast<long long>(CDMTables::getInstance(CDM_V5_4).getConstraints().size()));
    for (Reload const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.entries.empty()) morvane_test::writeFile(zip, c.zipBytes);
        else autotest::writeZip(zip, c.entries);
        dbtest::LogCapture logs;
        EXPECT_EQ(prerun(true), c.failure) << logs.all();
        EXPECT_EQ(count("concept"), c.concepts) << logs.all();
        EXPECT_EQ(count("concept_ancestor"), c.ancestors);
        EXPECT_EQ(count("drug_strength"), c.strengths);
        for (std::string const& line : c.lines) EXPECT_EQ(logs.count(line), 1u) << line << "\n" << logs.all();
        // Every foreign key the load took off is back, and no holding table is left.
        EXPECT_EQ(keys(), allKeys) << logs.all();
        EXPECT_EQ(count("information_schema.tables WHERE table_name LIKE '%loading_by_morvane' AND table_schema = " +
                        schema),
                  0);
        EXPECT_EQ(logs.count("Removing table constraints"), c.loadRan ? 1u : 0u) << logs.all();
        if (!c.failure.empty()) EXPECT_TRUE(fs::exists(zip));
    }
}

TEST_P(VocabLoadLive, AZipThatWouldNotLoadFailsTheReloadBeforeAnythingChanges) {
    DBTEST_REQUIRE(GetParam(), base);
    reloadLosesNoTable(GetParam(), base, "vkeep_zip",
                       {"not a zip", "an empty file", "a zip with no vocabulary table", "a damaged entry",
                        "a header without concept_code", "a header naming concept_name twice",
                        "a file separated by commas"});
}

TEST_P(VocabLoadLive, AReloadWhoseEveryLineIsRefusedKeepsTheRowsAndKeys) {
    DBTEST_REQUIRE(GetParam(), base);
    reloadLosesNoTable(GetParam(), base, "vkeep_lines", {"every row refused"});
}

TEST_P(VocabLoadLive, AReloadTheDatabaseRefusesKeepsTheRowsAndKeys) {
    DBTEST_REQUIRE(GetParam(), base);
    reloadLosesNoTable(GetParam(), base, "vkeep_twice", {"a concept twice"});
}

TEST_P(VocabLoadLive, AReloadOfSomeTablesReplacesThoseAndKeepsTheOthers) {
    DBTEST_REQUIRE(GetParam(), base);
    reloadLosesNoTable(GetParam(), base, "vkeep_some", {"CONCEPT.csv alone"});
}

// A run that stopped between taking a vocabulary table away and giving its name to the loaded rows
// (MariaDB: DROP TABLE concept done, RENAME not yet), or in the middle of a load (PostgreSQL, whose
// swap is one transaction), left concept's rows in concept_loading_by_morvane and the keys to and
// from concept off. The next run puts that back first, whatever it loads: a zip without CONCEPT.csv,
// or no vocabulary at all; concept is there with every row and every foreign key. A holding table
// that cannot be put back fails the run, saying what was found.
TEST_P(VocabLoadLive, AHoldingTableAStoppedLoadLeftIsPutBackByTheNextRun) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    PrerunTarget target(server, base, "vocabstop");
    auto& sandbox = target.sandbox;
    auto prerun = [&](bool vocabulary) {
        return target.prerun(vocabulary ? PrerunTarget::Load::Always : PrerunTarget::Load::None);
    };
    auto count = [&](std::string const& table) { return target.count(table); };
    auto keys = [&] { return target.keys(); };
    auto tables = [&](std::string const& name) { return target.tables(name); };
    target.writeConsistentZip();
    {
        dbtest::LogCapture logs;
        ASSERT_EQ(prerun(true), "") << logs.all();
    }
    long long const allKeys = keys();
    ASSERT_EQ(allKeys, static_cast<long long>(CDMTables::getInstance(CDM_V5_4).getConstraints().size()));
    ASSERT_EQ(count("concept"), 3);

    // What a load of CONCEPT.csv that stopped leaves: the vocabulary keys to and from concept off,
    // its loaded rows (a fourth concept among them) in the holding table, and on MariaDB concept
    // dropped (its swap is two statements); PostgreSQL's swap is one transaction, so there concept
    // keeps its rows.
    std::string const holding = "concept_loading_by_morvane";
    auto stop = [&] {
        CDMTables const& all = CDMTables::getInstance(CDM_V5_4);
        for (CDM_Constraint const& fk : all.getConstraints())
            if (all.getTable(fk.table).isVocabulary && (fk.table == "concept" || fk.refTable == "concept"))
                sandbox.sql() << "ALTER TABLE " + fk.table + (mysql ? " DROP FOREIGN KEY " : " DROP CONSTRAINT ") +
                                     cdmddl::foreignKeyName(fk);
        if (mysql) {
            sandbox.sql() << "CREATE TABLE " + holding + " LIKE concept";
            sandbox.sql() << "INSERT INTO " + holding + " SELECT * FROM concept";
            sandbox.sql() << "INSERT IGNORE INTO " + holding + " SELECT 3, concept_name, domain_id, vocabulary_id, "
                             "concept_class_id, standard_concept, 'c3', valid_start_date, valid_end_date, invalid_reason "
                             "FROM concept WHERE concept_id = 0";
            sandbox.sql() << "SET FOREIGN_KEY_CHECKS = 0";
            sandbox.sql() << "DROP TABLE concept";
            sandbox.sql() << "SET FOREIGN_KEY_CHECKS = 1";
        } else {
            sandbox.sql() << "CREATE TABLE " + holding + " (LIKE concept)";
            sandbox.sql() << "INSERT INTO " + holding + " SELECT * FROM concept WHERE concept_id < 2";
        }
        ASSERT_LT(keys(), allKeys);
        ASSERT_EQ(tables(holding), 1);
    };
    std::string const putBack =
        mysql ? "warning: Vocabulary table concept is missing and " + holding +
                    " holds the rows of the load that replaced it: " + holding + " becomes concept again"
              : "warning: Dropping " + holding + ", which a vocabulary load that stopped left behind (concept holds its "
                "own rows)";
    autotest::writeZip(target.zip, {{"CONCEPT_ANCESTOR.csv", PrerunTarget::ancestors},
                                    {"DRUG_STRENGTH.csv", PrerunTarget::strengths}});
    for (bool vocabulary : {true, false}) {
        SCOPED_TRACE(vocabulary ? "a zip without CONCEPT.csv" : "no vocabulary");
        stop();
        dbtest::LogCapture logs;
        EXPECT_EQ(prerun(vocabulary), "") << logs.all();
        EXPECT_EQ(logs.count(putBack), 1u) << logs.all();
        EXPECT_EQ(tables("concept"), 1);
        EXPECT_EQ(tables(holding), 0);
        EXPECT_EQ(count("concept"), mysql ? 4 : 3);
        EXPECT_EQ(count("concept_ancestor"), 2);
        EXPECT_EQ(count("drug_strength"), 1);
        EXPECT_EQ(keys(), allKeys) << logs.all();
        EXPECT_EQ(logs.count("Removing table constraints"), vocabulary ? 1u : 0u);
    }

    // A holding table that cannot be put back (the MariaDB rename refused is a scripted test): on
    // PostgreSQL, concept missing beside it, which no load of this program leaves. The run fails
    // before anything else, saying what it found and how to go on, and both stay as they are; done
    // as it says, the next run gives back the whole vocabulary with every key.
    if (mysql) return;
    stop();
    sandbox.sql() << "DROP TABLE concept CASCADE";
    std::string const rename = "ALTER TABLE " + sandbox.name() + "." + holding + " RENAME TO concept";
    {
        dbtest::LogCapture logs;
        EXPECT_EQ(prerun(true), "Failed to put back the vocabulary tables that a stopped load left behind")
            << logs.all();
        EXPECT_EQ(tables(holding), 1);
        EXPECT_EQ(logs.count("error: Vocabulary table concept is missing and " + holding +
                             ", which a vocabulary load left behind, holds rows: both are left as they are. To go on, "
                             "give it the table's name (" + rename +
                             ") and load the whole vocabulary again (populate vocabulary: always), which replaces its "
                             "rows and makes its keys and indexes"),
                  1u)
            << logs.all();
        EXPECT_EQ(logs.count("Adding vocabularies"), 0u);
    }
    // Typed as a user would, on a connection of its own that is in no schema of the CDM.
    *sandbox.open(base) << rename;
    target.writeConsistentZip();
    dbtest::LogCapture logs;
    EXPECT_EQ(prerun(true), "") << logs.all();
    EXPECT_EQ(tables(holding), 0);
    EXPECT_EQ(count("concept"), 3);
    EXPECT_EQ(keys(), allKeys) << logs.all();
    EXPECT_EQ(count("information_schema.table_constraints WHERE constraint_type = 'PRIMARY KEY' AND table_name = "
                    "'concept' AND table_schema = current_schema()"),
              1);
}

// A load whose holding table is gone by its end (another run took it, or a hand) never gives up the
// table it would replace: the table keeps its rows, and the finish says what is missing.
// A first load that stopped once concept's clustering index was made and before concept was
// clustered on it left the index without its mark, with the mark of keys taken off: the next run,
// which loads nothing, clusters concept on it again.
TEST_P(VocabLoadLive, AClusteringIndexAStoppedLoadLeftWithoutItsMarkHasItBack) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    if (dbtest::isMySql(server)) GTEST_SKIP() << "MariaDB clusters every table on its primary key";
    PrerunTarget target(server, base, "vocabmark");
    target.writeConsistentZip();
    dbtest::LogCapture logs;
    ASSERT_EQ(target.prerun(PrerunTarget::Load::Always), "") << logs.all();
    std::string const clustered =
        "pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indisclustered AND c.relname = "
        "'idx_concept_concept_id' AND c.relnamespace = current_schema()::regnamespace";
    ASSERT_EQ(target.count(clustered), 1);

    target.sandbox.sql() << "ALTER TABLE concept SET WITHOUT CLUSTER";
    target.sandbox.sql() << "CREATE TABLE vocabulary_keys_off_by_morvane (marked integer)";
    ASSERT_EQ(target.prerun(PrerunTarget::Load::None), "") << logs.all();
    EXPECT_EQ(target.count(clustered), 1) << logs.all();
    EXPECT_EQ(target.tables("vocabulary_keys_off_by_morvane"), 0) << logs.all();
}

TEST_P(VocabLoadLive, ALoadThatLostItsHoldingTableKeepsTheTable) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    dbtest::LogCapture logs;
    OneTable target(server, base, "vocablost", "concept");
    ASSERT_TRUE(target.created) << logs.all();
    target.sandbox.sql() << "INSERT INTO concept VALUES (1, 'One', 'Drug', 'RxNorm', 'Ingredient', 'S', 'c1', "
                            "'2024-01-01', '2099-12-31', NULL)";
    CDM_Table const& conceptTable = CDMTables::getInstance(CDM_V5_4).getTable("concept");
    EXPECT_FALSE(target.tasks.finishVocabTable(conceptTable, VocabularyLoader::holdingTableName("concept"), true, true));
    EXPECT_EQ(target.sandbox.count("concept"), 1) << logs.all();
    EXPECT_EQ(logs.count(target.mysql ? "error: The loaded rows of vocabulary table concept are gone "
                                        "(concept_loading_by_morvane is missing): the table keeps its own rows"
                                      : "error: The loaded rows of vocabulary table concept could not take the place "
                                        "of its own: "),
              1u)
        << logs.all();
}

// Of two zips in the vocabulary folder the first by name is loaded, whichever the folder lists
// first, and the log says which; its CONCEPT.csv starts with a byte-order mark and loads whole.
TEST_P(VocabLoadLive, TheFirstZipByNameLoadsAndAByteOrderMarkIsSkipped) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    std::string const header =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    auto concepts = [&](std::string const& id, std::string const& name) {
        return "\xEF\xBB\xBF" + header + id + "\t" + name + "\tDrug\tRxNorm\tIngredient\tS\tc\t20240101\t20991231\t\n";
    };
    // Written in both orders, so that the folder's own order cannot choose.
    for (bool laterFirst : {true, false}) {
        SCOPED_TRACE(laterFirst ? "the later name written first" : "the earlier name written first");
        dbtest::LogCapture logs;
        OneTable target(server, base, "vocab", "concept");
        ASSERT_TRUE(target.created) << logs.all();
        auto& sandbox = target.sandbox;
        auto& manager = target.manager;
        auto& driver = target.driver;
        auto& tasks = target.tasks;
        morvane_test::TempDir dir;
        std::filesystem::create_directory(dir / "vocab");
        std::filesystem::path const earlier = dir / "vocab" / "vocabulary_download_v5_2024.zip";
        std::filesystem::path const later = dir / "vocab" / "vocabulary_download_v5_2025.zip";
        for (bool writeLater : {laterFirst, !laterFirst}) {
            if (writeLater) autotest::writeZip(later, {{"CONCEPT.csv", concepts("8", "Later")}});
            else autotest::writeZip(earlier, {{"CONCEPT.csv", concepts("7", "Earlier")}});
        }
        VocabTasks vocabulary(&driver, tasks, manager);
        ASSERT_TRUE(vocabulary.setVocabDirectory((dir / "vocab").string(), "", CDM_V5_4, true)) << logs.all();
        EXPECT_TRUE(vocabulary.fillVocabTables(false)) << logs.all();
        EXPECT_EQ(logs.count("warning: Multiple vocabulary files were present in " + (dir / "vocab").string() +
                             " (vocabulary_download_v5_2024.zip, vocabulary_download_v5_2025.zip): "
                             "vocabulary_download_v5_2024.zip is loaded, the first by name"),
                  1u)
            << logs.all();
        EXPECT_EQ(logs.count("info: Loading the vocabulary file " + earlier.string()), 1u) << logs.all();
        std::vector<std::string> stored;
        soci::rowset<soci::row> rows =
            (sandbox.sql().prepare << std::string("SELECT CONCAT(CAST(concept_id AS ") + (mysql ? "CHAR" : "VARCHAR") +
                                          "), '|', concept_name) FROM concept");
        for (soci::row const& row : rows) stored.push_back(row.get<std::string>(0));
        EXPECT_EQ(stored, (std::vector<std::string>{"7|Earlier"}));
    }
}

// A pre-run that loads a vocabulary ends with its keys and indexes: every vocabulary foreign key
// whose rows hold, checked (none left unchecked), the primary keys and the indexes of the tables of
// the zip, the concepts clustered on their id; a key whose rows do not hold (a concept of a domain
// the zip lacks) is left out with a warning, and the rest go on.
TEST_P(VocabLoadLive, TheKeysOfALoadAreMadeAndAKeyWhoseRowsDoNotHoldIsLeftOut) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    PrerunTarget target(server, base, "vocabkeys");
    dbtest::Sandbox& sandbox = target.sandbox;
    std::string concepts =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    for (int id = 40; id >= 0; --id)
        concepts += std::to_string(id) + "\tC" + std::to_string(id) + "\t" + (id == 7 ? "Nowhere" : "Metadata") +
                    "\tNone\tUndefined\tS\tc" + std::to_string(id) + "\t19700101\t20991231\t\n";
    autotest::writeZip(target.dir / "vocab" / "vocabulary_download_v5_x.zip",
                       {{"CONCEPT.csv", concepts},
                        {"DOMAIN.csv", "domain_id\tdomain_name\tdomain_concept_id\nMetadata\tMetadata\t0\n"},
                        {"VOCABULARY.csv", "vocabulary_id\tvocabulary_name\tvocabulary_reference\t"
                                           "vocabulary_version\tvocabulary_concept_id\nNone\tNone\tx\t\t0\n"},
                        {"CONCEPT_CLASS.csv", "concept_class_id\tconcept_class_name\tconcept_class_concept_id\n"
                                              "Undefined\tUndefined\t0\n"},
                        {"CONCEPT_ANCESTOR.csv", "ancestor_concept_id\tdescendant_concept_id\tmin_levels_of_separation\t"
                                                 "max_levels_of_separation\n1\t2\t1\t1\n1\t1\t0\t0\n"}});
    dbtest::LogCapture logs;
    ASSERT_EQ(target.prerun(PrerunTarget::Load::Once), "") << logs.all();
    std::set<std::string> const zipTables = {"concept", "domain", "vocabulary", "concept_class", "concept_ancestor"};
    CDMTables const& cdm = CDMTables::getInstance(CDM_V5_4);
    std::set<std::string> expected;
    for (CDM_Constraint const& fk : cdm.getConstraints())
        if (cdm.getTable(fk.table).isVocabulary) expected.insert("fpk_" + fk.table + "_" + fk.column);
    ASSERT_TRUE(expected.erase("fpk_concept_domain_id"));
    std::string const schema = mysql ? "DATABASE()" : "current_schema()";
    std::string const text = mysql ? "CHAR(100)" : "VARCHAR(100)";
    auto names = [&](std::string const& sql) {
        std::set<std::string> out;
        soci::rowset<std::string> rows = (sandbox.sql().prepare << sql);
        for (std::string const& name : rows) out.insert(name);
        return out;
    };
    std::set<std::string> keys = names("SELECT CAST(constraint_name AS " + text +
                                       ") FROM information_schema.table_constraints WHERE constraint_type = "
                                       "'FOREIGN KEY' AND table_schema = " + schema);
    std::set<std::string> vocabularyKeys;
    for (std::string const& key : keys)
        for (CDM_Constraint const& fk : cdm.getConstraints())
            if (key == "fpk_" + fk.table + "_" + fk.column && cdm.getTable(fk.table).isVocabulary)
                vocabularyKeys.insert(key);
    EXPECT_EQ(vocabularyKeys, expected) << logs.all();
    EXPECT_EQ(logs.count("Could not add vocab constraint fpk_concept_domain_id"), 1u) << logs.all();
    std::set<std::string> const primary = names("SELECT CAST(table_name AS " + text +
                                                ") FROM information_schema.table_constraints WHERE constraint_type = "
                                                "'PRIMARY KEY' AND table_schema = " + schema);
    for (const char* table : {"concept", "domain", "vocabulary", "concept_class"})
        EXPECT_TRUE(primary.contains(table)) << table;
    std::set<std::string> const indexes =
        mysql ? names("SELECT DISTINCT CAST(index_name AS CHAR(100)) FROM information_schema.statistics WHERE "
                      "table_schema = DATABASE()")
              : names("SELECT CAST(indexname AS VARCHAR(100)) FROM pg_indexes WHERE schemaname = current_schema()");
    for (CDM_Index const& index : cdm.getIndices())
        EXPECT_TRUE(!zipTables.contains(index.table) || indexes.contains(index.name)) << index.name;
    if (!mysql) {
        long long unchecked = -1, clustered = -1;
        sandbox.sql() << "SELECT COUNT(*) FROM pg_constraint WHERE contype = 'f' AND NOT convalidated AND "
                         "connamespace = current_schema()::regnamespace",
            soci::into(unchecked);
        EXPECT_EQ(unchecked, 0);
        sandbox.sql() << "SELECT COUNT(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE "
                         "i.indisclustered AND c.relname = 'idx_concept_concept_id' AND c.relnamespace = "
                         "current_schema()::regnamespace",
            soci::into(clustered);
        EXPECT_EQ(clustered, 1);
        // Clustered: the concepts, loaded from 40 down, lie in the order of their ids.
        std::vector<long long> ids;
        soci::rowset<long long> rows = (sandbox.sql().prepare << "SELECT CAST(concept_id AS BIGINT) FROM concept");
        for (long long id : rows) ids.push_back(id);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << ids.size();
    }
}

// PostgreSQL finishes each table, and checks each table's keys, on a connection of the run's pool.
// Where the pool has none to give (here a pool of none, so every row is refused too), each step is
// done on the CDM connection instead, and the log says which step falls back for which table; the
// tables keep their rows and every key ends back and checked.
TEST_P(VocabLoadLive, WithoutAConnectionOfThePoolEachStepSaysItFallsBackToTheCdmConnection) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    if (dbtest::isMySql(server)) GTEST_SKIP() << "MariaDB finishes every table on the CDM connection";
    PrerunTarget target(server, base, "vocabnopool");
    target.writeConsistentZip();
    {
        dbtest::LogCapture logs;
        ASSERT_EQ(target.prerun(PrerunTarget::Load::Always), "") << logs.all();
    }
    long long const allKeys = target.keys();
    ThreadManager none{2};
    none.initConnectionPool(server.driver, target.sandbox.connection(), 0);
    CDMTasks tasks(&target.driver, CDM_POSTGRESQL, CDM_V5_4);
    dbtest::LogCapture logs;
    VocabularyLoader loader(target.db, tasks, none, nullptr, 1000);
    EXPECT_FALSE(loader.loadFromZip(target.zip.string()));
    for (char const* table : {"concept", "domain", "vocabulary", "concept_class", "concept_ancestor", "drug_strength"})
        EXPECT_EQ(logs.count(std::string("warning: No connection of the pool could be had to finish vocabulary table ") +
                             table + ": it is finished on the CDM connection"),
                  1u)
            << table << "\n"
            << logs.all();
    // Each table whose keys are put back, once: concept_ancestor's two keys among them.
    EXPECT_EQ(logs.count("warning: No connection of the pool could be had to check the foreign keys of "
                         "concept_ancestor: they are checked on the CDM connection"),
              1u)
        << logs.all();
    EXPECT_EQ(logs.count("is finished on the CDM connection"), 6u) << logs.all();
    EXPECT_EQ(target.count("concept"), 3);
    EXPECT_EQ(target.count("concept_ancestor"), 2);
    EXPECT_EQ(target.keys(), allKeys) << logs.all();
    EXPECT_EQ(target.count("pg_constraint WHERE contype = 'f' AND NOT convalidated AND connamespace = "
                           "current_schema()::regnamespace"),
              0);
}

INSTANTIATE_TEST_SUITE_P(Servers, VocabLoadLive, ::testing::Values(dbtest::kServers[0], dbtest::kServers[1]),
                         dbtest::serverName);

}  // namespace
