// Names the program reads from the CDM database (its schema and database, the names of a holding
// table's columns, of a table, key or trigger a site made) are outside text: a log line that quotes
// one shows it as other outside text is shown, a line feed as "\x0A", so that a name can never
// begin a log line of its own. On the real binary against PostgreSQL, MariaDB and psql-odbc, with
// one and with four worker threads, each such line is led to quote a name that holds a line feed
// followed by what looks like a log line; no line of any log starts with it.
#include <gtest/gtest.h>
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "automation/vocab_test_support.h"
#include "drivers/database_test_support.h"
#include "support/derived_sources.h"
#include "support/going_run.h"
#include "support/mapping_builder.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::writeFile;

// What a hostile name holds after its first character, and how a log shows it.
const std::string kForged = "\n[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED";
const std::string kForgedShown = "\\x0A[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED";

// A consistent vocabulary of concepts 0 to 2: every key of the CDM holds on it.
void writeVocabulary(fs::path const& zip) {
    std::string concepts =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    for (int id : {0, 1, 2})
        concepts += std::to_string(id) + "\tC" + std::to_string(id) + "\tMetadata\tNone\tUndefined\tS\tc" +
                    std::to_string(id) + "\t19700101\t20991231\t\n";
    autotest::writeZip(zip, {{"CONCEPT.csv", concepts},
                             {"DOMAIN.csv", "domain_id\tdomain_name\tdomain_concept_id\nMetadata\tMetadata\t0\n"},
                             {"VOCABULARY.csv",
                              "vocabulary_id\tvocabulary_name\tvocabulary_reference\tvocabulary_version\t"
                              "vocabulary_concept_id\nNone\tNone\tx\t\t0\n"},
                             {"CONCEPT_CLASS.csv",
                              "concept_class_id\tconcept_class_name\tconcept_class_concept_id\nUndefined\t"
                              "Undefined\t0\n"}});
}

// The source files of the clinical tables and the persons, without rows.
std::map<std::string, std::string> noRows() {
    std::map<std::string, std::string> empty;
    for (auto const& [name, text] : morvane_test::kDerivedSources) empty[name] = text.substr(0, text.find('\n') + 1);
    empty["patients.csv"] = "patient_id,born\n";
    return empty;
}

// A CDM in a schema (PostgreSQL) or database (MariaDB) whose name is "s<pid>" and kForged, reached
// by the runs through a login whose search path is that schema (PostgreSQL) or a connection
// string that names that database (MariaDB); gone again at the end, with what was made in it.
class HostileCdm {
public:
    HostileCdm(dbtest::Server const& server, std::string const& base)
        : server(server), base(base), mysql(dbtest::isMySql(server)), odbc(std::string(server.driver) == "psql-odbc") {
        name = "s" + std::to_string(::getpid()) + kForged;
        other = "o" + std::to_string(::getpid()) + kForged;
        login = "morvane_hostile_" + std::to_string(::getpid());
        admin = open(base);
        // The server's notices of this session (a DROP that cascades) would quote the names too.
        if (!mysql) *admin << "SET client_min_messages TO WARNING";
        drop();
        if (mysql) {
            exec("CREATE DATABASE " + quoted(name) + " CHARACTER SET utf8mb4");
            exec("USE " + quoted(name));
        } else {
            *admin << "CREATE ROLE " + login + " LOGIN PASSWORD '" + kPassword + "'";
            exec("CREATE SCHEMA " + quoted(name) + " AUTHORIZATION " + login);
            exec("ALTER ROLE " + login + " SET search_path TO " + quoted(name));
            exec("SET search_path TO " + quoted(name));
        }
    }
    ~HostileCdm() {
        admin.reset();
        try {
            admin = open(base);
            if (!mysql) *admin << "SET client_min_messages TO WARNING";
            drop();
        } catch (std::exception const&) {
        }
    }
    HostileCdm(HostileCdm const&) = delete;
    HostileCdm& operator=(HostileCdm const&) = delete;

    // The body of a run's CDM database block.
    std::string cdmBlock() const {
        std::string connection;
        std::istringstream in(base);
        if (mysql) {
            // The database's name quoted, as the connection string reads it: \ and ' escaped.
            std::string db = "db='";
            for (char c : name) db += (c == '\\' || c == '\'') ? std::string("\\") + c : std::string(1, c);
            db += "'";
            bool named = false;
            for (std::string pair; in >> pair;) {
                if (pair.rfind("db=", 0) == 0) pair = db, named = true;
                connection += (connection.empty() ? "" : " ") + pair;
            }
            if (!named) connection += " " + db;
        } else if (odbc) {
            std::string item;
            for (std::istringstream items(base); std::getline(items, item, ';');) {
                std::string const key = item.substr(0, 4);
                if (key == "UID=" || key == "uid=") item = "UID=" + login;
                if (key == "PWD=" || key == "pwd=") item = std::string("PWD=") + kPassword;
                connection += (connection.empty() ? "" : ";") + item;
            }
        } else {
            for (std::string pair; in >> pair;) {
                if (pair.rfind("user=", 0) == 0) pair = "user=" + login;
                if (pair.rfind("password=", 0) == 0) pair = std::string("password=") + kPassword;
                connection += (connection.empty() ? "" : " ") + pair;
            }
        }
        // The configuration writes a line feed in quoted text as \n.
        std::string text;
        for (char c : morvane_test::quotedForConfiguration(connection))
            text += c == '\n' ? std::string("\\n") : std::string(1, c);
        return std::string("driver: ") + (mysql ? "mariadb" : server.driver) + " connection string: " + text;
    }
    // The CDM as the lock-wait lines name it.
    std::string shownCdm() const {
        std::string const shownName = name.substr(0, name.find('\n')) + kForgedShown;
        return mysql ? "database " + shownName : "database " + database() + ", schema " + shownName;
    }
    std::string database() const {
        std::string db;
        *admin << "SELECT CAST(current_database() AS VARCHAR(255))", soci::into(db);
        return db;
    }
    // Takes (true) or lets go of the CDM's lock and, with `derived`, the mark of derived builds, as
    // a run that loads the vocabulary or builds derived tables holds them.
    void lock(bool take, bool derived) {
        auto one = [&](std::string const& mariaDbName, std::string const& pgKey) {
            long long got = -1;
            if (mysql)
                *admin << "SELECT " + std::string(take ? "GET_LOCK(" : "RELEASE_LOCK(") + "CONCAT('" + mariaDbName +
                              "', MD5(DATABASE()))" + (take ? ", 0)" : ")"),
                    soci::into(got);
            else
                *admin << "SELECT CASE WHEN " + std::string(take ? "pg_try_advisory_lock(" : "pg_advisory_unlock(") +
                              pgKey + ", hashtext(COALESCE(current_schema(), ''))) THEN 1 ELSE 0 END",
                    soci::into(got);
            EXPECT_EQ(got, 1);
        };
        one("morvane_vocabulary_", "1836020342");
        if (derived) one("morvane_derived_", "1836020343");
    }
    // Runs a statement as it is written. SOCI takes ":00" for a placeholder wherever it stands: on
    // MariaDB the statement goes to the server by the client library's own call, and PostgreSQL's
    // names are written with escapes (see quoted).
    void exec(std::string const& sql) {
        if (!mysql) {
            *admin << sql;
            return;
        }
        MYSQL* conn = static_cast<soci::mysql_session_backend*>(admin->get_backend())->conn_;
        if (mysql_real_query(conn, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(conn));
    }
    // Makes a table of the schema the runs' own, as a table they made would be: the catalogue shows
    // a login only the tables it may use.
    void ownedByRuns(std::string const& table) {
        if (!mysql) *admin << "ALTER TABLE " + table + " OWNER TO " + login;
    }
    // Another schema of the database (PostgreSQL), for a table of a site's own.
    std::string other;
    // A name quoted for the server; on PostgreSQL with its line feeds and colons as escapes (U&"\000A").
    std::string quoted(std::string const& text) const {
        if (mysql) {
            std::string out = "`";
            for (char c : text) out += c == '`' ? std::string(2, c) : std::string(1, c);
            return out + "`";
        }
        std::string out = "U&\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += std::string(2, c);
            else if (c == '\n')
                out += "\\000A";
            else if (c == ':')
                out += "\\003A";
            else
                out += c;
        }
        return out + "\"";
    }
    bool isMySql() const { return mysql; }

private:
    std::unique_ptr<soci::session> open(std::string const& connection) const {
        return openSociSession(sociBackendName(server.driver), poolConnectionString(server.driver, connection));
    }
    void drop() {
        if (mysql) {
            exec("DROP DATABASE IF EXISTS " + quoted(name));
            return;
        }
        exec("DROP SCHEMA IF EXISTS " + quoted(other) + " CASCADE");
        long long roles = 0;
        *admin << "SELECT COUNT(*) FROM pg_roles WHERE rolname = :r", soci::use(login), soci::into(roles);
        if (roles == 0) return;
        *admin << "DROP OWNED BY " + login + " CASCADE";
        *admin << "DROP ROLE " + login;
    }

    static constexpr char const* kPassword = "Hostile_login_7";
    dbtest::Server server;
    std::string base;
    bool mysql, odbc;
    std::string name, login;
    std::unique_ptr<soci::session> admin;
};

using ServerAndWorkers = std::tuple<dbtest::Server, int>;
class CatalogueNamesProgram : public ::testing::TestWithParam<ServerAndWorkers> {};

TEST_P(CatalogueNamesProgram, EveryLogLineShowsANameReadFromTheCdmDatabaseAsOutsideText) {
    auto const& [server, workers] = GetParam();
    DBTEST_REQUIRE(server, base);
    HostileCdm cdm(server, base);
    bool const mysql = cdm.isMySql();
    std::string const& other = cdm.other;
    std::string const hostile = "x" + kForged;

    struct Run : morvane_test::RunFolder {
        Run() : RunFolder(morvane_test::derivedSourcesMapping(autotest::personMapping(0), "DATE", true), noRows()) {}
        fs::path held = dir / "held";
    };
    // A run of its own folder; `pre` and `post` are the bodies of the automation blocks.
    auto configure = [&](std::string const& pre, std::string const& post) {
        auto run = std::make_unique<Run>();
        fs::create_directories(run->held);
        fs::create_directories(run->run / "vocab");
        writeVocabulary(run->run / "vocab" / "vocabulary_download_v5_x.zip");
        std::string const vocabulary = morvane_test::quotedForConfiguration((run->run / "vocab").string() + "/");
        writeFile(run->run / "etl.conf", morvane_test::configurationText(workers, morvane_test::kCsvSource,
                                                                         cdm.cdmBlock(), "index directory: idx/") +
                                             "automation { pre { " + pre + " vocabulary directory: " + vocabulary +
                                             " vocabulary backup: " + vocabulary + " } post { " + post + " } }\n");
        return run;
    };
    // No line of the run's logs, its output or its events begins with the forged text.
    auto unforged = [&](Run const& run, morvane_test::RunOutcome const& r) {
        std::string const all = run.logs() + run.log("run") + r.out + r.err;
        for (std::string const& line : morvane_test::linesOf(all))
            EXPECT_FALSE(line.starts_with("[2020-01-01")) << run.why(r);
    };
    auto says = [](Run const& run, std::string const& text) { return run.logs().find(text) != std::string::npos; };
    std::string const reload = "create omop cdm: never populate vocabulary: always";
    std::string const none = "create omop cdm: never populate vocabulary: never";
    std::string const period = "create observation periods: true";

    {
        SCOPED_TRACE("the CDM made with its vocabulary");
        auto run = configure("create omop cdm: always populate vocabulary: always", "");
        auto const r = run->goAsConfigured();
        ASSERT_EQ(r.exitCode, 0) << run->why(r);
        unforged(*run, r);
    }

    // The lock-wait lines of a vocabulary load and of derived builds name the CDM.
    for (bool derived : {false, true}) {
        SCOPED_TRACE(derived ? "a run that builds derived tables waits" : "a run that loads the vocabulary waits");
        cdm.lock(true, derived);
        auto run = derived ? configure(none, period) : configure(reload, "");
        morvane_test::GoingRun going(*run, run->held, "");
        std::string const waits = derived ? "Another run is building the derived tables of this CDM ("
                                          : "Another run is loading the vocabulary of this CDM (";
        bool const said = going.says([&] { return run->log("morvane"); }, waits);
        cdm.lock(false, derived);
        auto const& r = going.finish();
        EXPECT_TRUE(said) << run->why(r);
        EXPECT_EQ(r.exitCode, 0) << run->why(r);
        EXPECT_TRUE(says(*run, waits + cdm.shownCdm() + "): this run waits")) << cdm.shownCdm() << "\n" << run->why(r);
        unforged(*run, r);
    }

    // A derived table's holding table whose columns are not the table's is named with its columns.
    {
        SCOPED_TRACE("a holding table of other columns");
        cdm.exec("CREATE TABLE observation_period_held_by_morvane (" + cdm.quoted(hostile) + " integer)");
        cdm.ownedByRuns("observation_period_held_by_morvane");
        auto run = configure(none, period);
        auto const r = run->goAsConfigured();
        EXPECT_EQ(r.exitCode, 1) << run->why(r);
        EXPECT_TRUE(says(*run, "cannot be put back: its columns (x" + kForgedShown +
                                   ") are not those of "
                                   "observation_period"))
            << run->why(r);
        unforged(*run, r);
        cdm.exec("DROP TABLE observation_period_held_by_morvane");
    }

    if (mysql) {
        // A trigger of a vocabulary table stops its reload, naming the trigger.
        SCOPED_TRACE("a trigger on a vocabulary table");
        cdm.exec("CREATE TRIGGER " + cdm.quoted(hostile) +
                 " BEFORE INSERT ON concept FOR EACH ROW SET NEW.concept_name = NEW.concept_name");
        auto run = configure(reload, "");
        auto const r = run->goAsConfigured();
        EXPECT_EQ(r.exitCode, 1) << run->why(r);
        EXPECT_TRUE(says(*run, "Cannot replace the rows of vocabulary table concept: its triggers (x" + kForgedShown +
                                   ") would be lost"))
            << run->why(r);
        unforged(*run, r);
        cdm.exec("DROP TRIGGER " + cdm.quoted(hostile));
        return;
    }

    // A key of a table of another schema that refers to a vocabulary table stops a reload, naming
    // the schema, the table and the key.
    {
        SCOPED_TRACE("a key from another schema");
        cdm.exec("CREATE SCHEMA " + cdm.quoted(other));
        cdm.exec("CREATE TABLE " + cdm.quoted(other) + "." + cdm.quoted(hostile) + " (c integer CONSTRAINT " +
                 cdm.quoted(hostile) + " REFERENCES concept (concept_id))");
        auto run = configure(reload, "");
        auto const r = run->goAsConfigured();
        EXPECT_EQ(r.exitCode, 1) << run->why(r);
        std::string const shownOther = other.substr(0, other.find('\n')) + kForgedShown;
        EXPECT_TRUE(says(*run, "Cannot empty vocabulary table concept: table " + shownOther + ".x" + kForgedShown +
                                   " refers to it through foreign key x" + kForgedShown + "; drop that"))
            << run->why(r);
        unforged(*run, r);
        cdm.exec("DROP SCHEMA " + cdm.quoted(other) + " CASCADE");
    }

    // A holding table of a load whose table is missing: the statement that goes on names the schema.
    {
        SCOPED_TRACE("a holding table without its table");
        cdm.exec("ALTER TABLE concept_class RENAME TO concept_class_loading_by_morvane");
        auto run = configure(none, "");
        auto const r = run->goAsConfigured();
        EXPECT_EQ(r.exitCode, 1) << run->why(r);
        std::string const shownName = "\"s" + std::to_string(::getpid()) + kForgedShown + "\"";
        EXPECT_TRUE(says(*run, "(ALTER TABLE " + shownName +
                                   ".concept_class_loading_by_morvane RENAME TO "
                                   "concept_class)"))
            << run->why(r);
        unforged(*run, r);
        cdm.exec("ALTER TABLE concept_class_loading_by_morvane RENAME TO concept_class");
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, CatalogueNamesProgram,
                         ::testing::Combine(::testing::ValuesIn(dbtest::kServers),
                                            ::testing::ValuesIn(morvane_test::kWorkerCounts)),
                         [](::testing::TestParamInfo<ServerAndWorkers> const& info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "Workers";
                         });

}  // namespace
