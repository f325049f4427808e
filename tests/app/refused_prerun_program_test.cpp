// Pre-run steps the server refuses, on the real binary against PostgreSQL, MariaDB and PostgreSQL
// through ODBC, at 1 and 4 workers, over a CDM that holds two persons, a location, a care site and a
// provider, and a table of the site's own.
//
// `clean omop data: true` with something of the site's in its way: a foreign key of a site's table to
// a data table, a trigger, another session holding a data table while the run's statements wait for a
// lock only so long, a data table the run's login may not empty. A clean the server refuses ends the
// run with 1 before any row is loaded, a table_error naming the table and the server's reason, and
// the closing line naming it; PostgreSQL leaves every data table and key as it was, MariaDB (whose
// TRUNCATE commits on its own) empties nothing when a table is held and stops part way, the log
// saying where, when a table is refused after that. A clean with nothing in its way leaves the new
// rows alone; the site's own tables keep theirs whatever happens.
//
// A column the mapping document guarantees a length for that the server will not widen (another
// session holds its table) ends the run with 1 before any row is loaded, too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "automation/vocab_test_support.h"
#include "drivers/database_test_support.h"
#include "support/mapping_builder.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::writeFile;

// The rows the data tables hold before each run, and the site's own table beside them.
const char* const kBefore = "person 1,2; location 1; care_site 1; provider 1; site_log 1";

// Its members are open to the obstacles of the test's table, which put and take away what stands in
// the clean's way.
class RefusedPrerun : public ::testing::TestWithParam<std::tuple<dbtest::Server, int>> {
public:
    // What a clean meets on one kind of server: the table it names ("" when it empties every
    // table), a word of the server's reason, and what it leaves of the tables before it.
    struct Outcome {
        const char* refused;
        const char* reason;
        const char* left;
    };
    // Something of the site's in the clean's way: put there (the connection string of the run's CDM
    // when the run needs a login of its own, else ""), then taken away.
    struct Obstacle {
        const char* name;
        std::function<std::string(RefusedPrerun&)> put;
        std::function<void(RefusedPrerun&)> remove;
        Outcome postgresql, mariadb;
    };

    struct Run : morvane_test::RunFolder {
        explicit Run(const morvane_test::MappingBuilder& mapping)
            : RunFolder(mapping, {{"patients.csv", "patient_id,born\n3,1980\n4,1975\n"}}) {}
    };

    void exec(const std::string& sql) { box->sql() << sql; }
    long long count(const std::string& from) {
        long long n = -1;
        box->sql() << "SELECT COUNT(*) FROM " + from, soci::into(n);
        return n;
    }
    std::string persons() {
        std::string ids;
        soci::rowset<std::string> rows =
            (box->sql().prepare << "SELECT CAST(person_id AS " + std::string(mysql ? "CHAR" : "VARCHAR") +
                                       "(20)) AS p FROM person ORDER BY person_id");
        for (const std::string& id : rows) ids += (ids.empty() ? "" : ",") + id;
        return ids;
    }
    // The rows of the tables a run may touch, as kBefore writes them.
    std::string rows() {
        return "person " + persons() + "; location " + std::to_string(count("location")) + "; care_site " +
               std::to_string(count("care_site")) + "; provider " + std::to_string(count("provider")) +
               "; site_log " + std::to_string(count("site_log"));
    }
    long long foreignKeys() {
        return count("information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND table_schema = " +
                     std::string(mysql ? "DATABASE()" : "current_schema()"));
    }
    // The data tables as kBefore says, whatever the run before left.
    void reset() {
        for (const char* table : {"person", "provider", "care_site", "location"}) exec(std::string("DELETE FROM ") + table);
        exec("INSERT INTO location (location_id) VALUES (7)");
        exec("INSERT INTO care_site (care_site_id) VALUES (8)");
        exec("INSERT INTO provider (provider_id) VALUES (9)");
        exec("INSERT INTO person (person_id, gender_concept_id, year_of_birth, race_concept_id, ethnicity_concept_id) "
             "VALUES (1, 0, 1980, 0, 0), (2, 0, 1975, 0, 0)");
        ASSERT_EQ(rows(), kBefore);
    }

    std::string cdmBlock(const std::string& connection) const {
        return std::string("driver: ") + (mysql ? "mariadb" : server.driver) +
               " connection string: " + morvane_test::quotedForConfiguration(connection);
    }
    // A run from a new folder loading persons 3 and 4 into the CDM reached by `connection`; the first
    // one makes the CDM with its vocabulary, every later one cleans it first unless `keep`.
    std::unique_ptr<Run> configure(int workers, const std::string& connection, bool first = false,
                                   const morvane_test::MappingBuilder& mapping = autotest::personMapping(0),
                                   bool keep = false) {
        auto run = std::make_unique<Run>(mapping);
        std::string automation = std::string("create omop cdm: never clean omop data: ") + (keep ? "false" : "true");
        if (first) {
            fs::create_directories(run->dir / "vocab");
            autotest::writeKeyedVocabulary(run->dir / "vocab" / "vocabulary_download_v5_x.zip", 3);
            const std::string vocabulary = morvane_test::quotedForConfiguration((run->dir / "vocab").string() + "/");
            automation = "create omop cdm: always populate vocabulary: always vocabulary directory: " + vocabulary +
                         " vocabulary backup: " + vocabulary;
        }
        writeFile(run->run / "etl.conf",
                  morvane_test::configurationText(workers, morvane_test::kCsvSource,
                                                  cdmBlock(connection.empty() ? box->connection() : connection),
                                                  "index directory: idx/") +
                      "automation { pre { " + automation + " } }\n");
        return run;
    }

    // The sandbox's connection string logged in as `user`, on MariaDB.
    std::string asUser(const std::string& user) const {
        std::istringstream in(box->connection());
        std::string out;
        for (std::string pair; in >> pair;) {
            if (pair.rfind("user=", 0) == 0) pair = "user=" + user;
            if (pair.rfind("password=", 0) == 0) pair = std::string("password=") + kPassword;
            out += (out.empty() ? "" : " ") + pair;
        }
        return out;
    }
    // A MariaDB login of the test's own, gone again at the end.
    std::string login(const std::string& kind, const std::string& with = "") {
        static std::atomic<int> made{0};
        const std::string name = "morvane_" + kind + "_" + std::to_string(::getpid()) + "_" + std::to_string(made++);
        exec("CREATE USER '" + name + "'@'%' IDENTIFIED BY '" + kPassword + "'" + with);
        logins.push_back(name);
        return name;
    }
    // The run's statements wait for a lock only so long: the connection string's options on
    // PostgreSQL (also through ODBC); MariaDB has no such setting of a session that the connection
    // string can give, and its login's statements are stopped after as long instead.
    std::string waitingBriefly() {
        if (mysql) {
            const std::string name = login("brief", " WITH MAX_STATEMENT_TIME 5");
            exec("GRANT ALL ON " + box->name() + ".* TO '" + name + "'@'%'");
            return asUser(name);
        }
        std::string connection = box->connection();
        if (std::string(server.driver) == "psql-odbc") return connection + ";ConnSettings=SET lock_timeout = 5000";
        const std::size_t at = connection.find("options='");
        return connection.insert(at + 9, "-clock_timeout=5s ");
    }

protected:
    void SetUp() override {
        server = std::get<0>(GetParam());
        auto base = morvane_test::serverConnection(server.env);
        if (!base) GTEST_SKIP() << "no test server: set " << server.env << " (scripts/test starts one)";
        mysql = dbtest::isMySql(server);
        box = std::make_unique<dbtest::Sandbox>(server, *base, "refusedclean");
        auto first = configure(4, "", true);
        const auto r = first->goAsConfigured();
        ASSERT_EQ(r.exitCode, 0) << first->why(r);
        exec("CREATE TABLE site_log (id integer)");
        exec("INSERT INTO site_log (id) VALUES (1)");
    }
    void TearDown() override {
        holder.reset();
        for (const std::string& name : logins) {
            try {
                exec("DROP USER '" + name + "'@'%'");
            } catch (const std::exception&) {
            }
        }
    }

public:
    static constexpr const char* kPassword = "Refused_clean_7";
    dbtest::Server server{};
    bool mysql = false;
    std::unique_ptr<dbtest::Sandbox> box;
    // Another session of the site's, holding a data table in a transaction it has not ended.
    std::unique_ptr<soci::session> holder;
    std::vector<std::string> logins;
};

std::string caseName(const ::testing::TestParamInfo<std::tuple<dbtest::Server, int>>& info) {
    return std::string(std::get<0>(info.param).label) + "_" + std::to_string(std::get<1>(info.param)) + "_workers";
}

INSTANTIATE_TEST_SUITE_P(Workers, RefusedPrerun,
                         ::testing::Combine(::testing::ValuesIn(dbtest::kServers),
                                            ::testing::ValuesIn(morvane_test::kWorkerCounts)),
                         caseName);

TEST_P(RefusedPrerun, ACleanTheServerRefusesFailsTheRunBeforeAnyRowIsLoaded) {
    const int workers = std::get<1>(GetParam());
    const char* const emptied = "person ; location 0; care_site 0; provider 0; site_log 1";
    const Obstacle obstacles[] = {
        {"a key of a site's table refers to a data table",
         [](RefusedPrerun& t) {
             t.exec("CREATE TABLE site_notes (id bigint, CONSTRAINT site_fk FOREIGN KEY (id) REFERENCES location "
                    "(location_id))");
             t.exec("INSERT INTO site_notes (id) VALUES (7)");
             return std::string();
         },
         [](RefusedPrerun& t) {
             EXPECT_EQ(t.count("site_notes"), 1);
             t.exec("DROP TABLE site_notes");
         },
         // MariaDB empties the tables with its key checks off.
         {"location", "foreign key", kBefore}, {"", "", emptied}},
        {"a trigger of the site's",
         [](RefusedPrerun& t) {
             if (t.mysql) {
                 // MariaDB has no trigger on TRUNCATE, and TRUNCATE sets off no DELETE trigger.
                 t.exec("CREATE TRIGGER keep_care_sites BEFORE DELETE ON care_site FOR EACH ROW SIGNAL SQLSTATE "
                        "'45000' SET MESSAGE_TEXT = 'care sites are kept here'");
             } else {
                 t.exec("CREATE FUNCTION keep_care_sites() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
                        "EXCEPTION 'care sites are kept here'; END $$");
                 t.exec("CREATE TRIGGER keep_care_sites BEFORE TRUNCATE ON care_site FOR EACH STATEMENT EXECUTE "
                        "FUNCTION keep_care_sites()");
             }
             return std::string();
         },
         [](RefusedPrerun& t) {
             t.exec(t.mysql ? "DROP TRIGGER keep_care_sites" : "DROP TRIGGER keep_care_sites ON care_site");
             if (!t.mysql) t.exec("DROP FUNCTION keep_care_sites()");
         },
         {"care_site", "care sites are kept here", kBefore}, {"", "", emptied}},
        {"another session holds a data table",
         [](RefusedPrerun& t) {
             t.holder = t.box->openHere();
             t.holder->begin();
             long long n = 0;
             *t.holder << "SELECT COUNT(*) FROM provider", soci::into(n);
             return t.waitingBriefly();
         },
         [](RefusedPrerun& t) {
             t.holder->commit();
             t.holder.reset();
         },
         {"provider", "lock timeout", kBefore}, {"provider", "max_statement_time", kBefore}},
        {"the run's login may not empty a data table",
         [](RefusedPrerun& t) {
             // PostgreSQL's owner of the tables may empty them all: MariaDB alone.
             if (!t.mysql) return std::string();
             const std::string name = t.login("narrow");
             const std::string db = t.box->name();
             t.exec("GRANT SELECT, INSERT, UPDATE, DELETE, LOCK TABLES ON " + db + ".* TO '" + name + "'@'%'");
             soci::rowset<std::string> tables =
                 (t.box->sql().prepare << "SELECT CAST(table_name AS CHAR(64)) FROM information_schema.tables WHERE "
                                          "table_schema = DATABASE()");
             std::vector<std::string> names(tables.begin(), tables.end());
             for (const std::string& table : names)
                 if (table != "provider") t.exec("GRANT DROP ON " + db + "." + table + " TO '" + name + "'@'%'");
             return t.asUser(name);
         },
         [](RefusedPrerun&) {},
         {"", "", emptied},
         // The tables before provider are emptied, provider and those after it keep their rows.
         {"provider", "DROP command denied", "person ; location 0; care_site 0; provider 1; site_log 1"}},
    };
    for (const Obstacle& obstacle : obstacles) {
        SCOPED_TRACE(obstacle.name);
        const Outcome& expected = mysql ? obstacle.mariadb : obstacle.postgresql;
        reset();
        const std::string connection = obstacle.put(*this);
        const long long keys = foreignKeys();
        auto run = configure(workers, connection);
        const auto r = run->goAsConfigured();
        const std::string why = run->why(r);
        const std::string refused = expected.refused;
        if (refused.empty()) {
            EXPECT_EQ(r.exitCode, 0) << why;
            EXPECT_EQ(r.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{{"person", {2, 0}}})) << why;
            EXPECT_EQ(rows(), "person 3,4; location 0; care_site 0; provider 0; site_log 1") << why;
        } else {
            EXPECT_EQ(r.exitCode, 1) << why;
            EXPECT_EQ(r.status(), "failed") << why;
            EXPECT_TRUE(r.named("table_loaded").empty()) << why;
            EXPECT_EQ(r.tableErrors(), (std::multimap<std::string, std::string>{{refused, "clean"}})) << why;
            const auto errors = r.named("table_error");
            ASSERT_EQ(errors.size(), 1u) << why;
            EXPECT_NE(std::string(errors[0].at("message").as_string()).find(expected.reason), std::string::npos)
                << why;
            EXPECT_NE(run->log("morvane").find("Error when truncating table " + refused + ": "), std::string::npos)
                << why;
            const std::string closing =
                "] The run failed: Failed to clean OMOP data tables: table " + refused + " could not be emptied";
            const std::string line = run->failureLine();
            EXPECT_TRUE(line.size() > closing.size() && line.compare(line.size() - closing.size(), closing.size(),
                                                                     closing) == 0)
                << line << "\n" << why;
            EXPECT_EQ(rows(), expected.left) << why;
            EXPECT_EQ(foreignKeys(), keys) << why;
        }
        obstacle.remove(*this);
    }

    // Nothing in its way, the clean empties the data tables and the run loads the new rows alone.
    reset();
    auto run = configure(workers, "");
    const auto r = run->goAsConfigured();
    const std::string why = run->why(r);
    EXPECT_EQ(r.exitCode, 0) << why;
    EXPECT_EQ(r.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{{"person", {2, 0}}})) << why;
    EXPECT_EQ(rows(), "person 3,4; location 0; care_site 0; provider 0; site_log 1") << why;
    EXPECT_NE(run->log("morvane").find("Cleaned OMOP data tables"), std::string::npos) << why;
}

// The person's source value, guaranteed 100 characters by the mapping document (the CDM gives it 50).
morvane_test::MappingBuilder widenedMapping() {
    morvane_test::MappingBuilder m;
    m.source("patients.csv", {{"patient_id", "INT"}, {"born", "INT"}});
    m.cdm("person", {{"person_id", "INTEGER"},
                     {"gender_concept_id", "INTEGER", false, "SetValue(0)"},
                     {"year_of_birth", "INTEGER"},
                     {"race_concept_id", "INTEGER", false, "SetValue(0)"},
                     {"ethnicity_concept_id", "INTEGER", false, "SetValue(0)"},
                     {"person_source_value", "VARCHAR"}});
    m.guaranteeLength("person", "person_source_value", 100);
    m.tableMap("patients.csv", "person");
    m.fieldMap("patients.csv", "patient_id", "person", "person_id");
    m.fieldMap("patients.csv", "born", "person", "year_of_birth");
    m.fieldMap("patients.csv", "patient_id", "person", "person_source_value");
    return m;
}

// Another session holds person while the run would widen its column: the run's wait for the lock
// ends, the run fails before it loads a row, naming what failed. Once the table is free the next run
// widens the column and loads.
TEST_P(RefusedPrerun, AColumnTheServerWillNotWidenFailsTheRunBeforeAnyRowIsLoaded) {
    const int workers = std::get<1>(GetParam());
    reset();
    const std::string width = "SELECT character_maximum_length FROM information_schema.columns WHERE table_schema = " +
                              std::string(mysql ? "DATABASE()" : "current_schema()") +
                              " AND table_name = 'person' AND column_name = 'person_source_value'";
    auto widthNow = [&] {
        long long n = -1;
        box->sql() << width, soci::into(n);
        return n;
    };
    ASSERT_EQ(widthNow(), 50);
    holder = box->openHere();
    holder->begin();
    long long held = 0;
    *holder << "SELECT COUNT(*) FROM person", soci::into(held);
    auto refused = configure(workers, waitingBriefly(), false, widenedMapping(), true);
    const auto r = refused->goAsConfigured();
    std::string why = refused->why(r);
    holder->commit();
    holder.reset();
    EXPECT_EQ(r.exitCode, 1) << why;
    EXPECT_TRUE(r.named("table_loaded").empty()) << why;
    EXPECT_NE(refused->log("morvane").find("guarantee_length: could not widen person.person_source_value: "),
              std::string::npos)
        << why;
    const std::string closing = "] The run failed: Failed to widen the columns the mapping document guarantees a length for";
    const std::string line = refused->failureLine();
    EXPECT_TRUE(line.size() > closing.size() && line.compare(line.size() - closing.size(), closing.size(), closing) == 0)
        << line << "\n" << why;
    EXPECT_EQ(rows(), kBefore) << why;
    EXPECT_EQ(widthNow(), 50) << why;

    auto widens = configure(workers, "", false, widenedMapping(), true);
    const auto w = widens->goAsConfigured();
    why = widens->why(w);
    EXPECT_EQ(w.exitCode, 0) << why;
    EXPECT_EQ(w.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{{"person", {2, 0}}})) << why;
    EXPECT_EQ(persons(), "1,2,3,4") << why;
    EXPECT_EQ(widthNow(), 100) << why;
}

}  // namespace
