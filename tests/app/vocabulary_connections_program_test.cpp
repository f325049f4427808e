// A run that loads the vocabulary into a database target stays within `max database connections`
// (and the run's own CDM connection), counted by the server itself: the run logs in as a user the
// server holds to that many connections at once, so that one more would be refused. On the real
// binary, on PostgreSQL and MariaDB, with one and with four worker threads: a first load into the
// empty tables the run creates, then a reload beside their rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>

#include "automation/vocab_test_support.h"
#include "cdm/cdm_tables.h"
#include "drivers/database_test_support.h"
#include "support/mapping_builder.h"
#include "support/run_folder.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::kWorkerCounts;
using morvane_test::writeFile;

constexpr int kConnections = 2;

// A login of its own on the server, allowed `limit` connections at once, that may do anything in
// the sandbox; gone again at the end (its objects with it).
class LimitedLogin {
public:
    LimitedLogin(dbtest::Sandbox& box, int limit) : box(box), mysql(dbtest::isMySql(box.server())) {
        static std::atomic<int> counter{0};
        name = "morvane_limited_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        if (mysql) {
            box.sql() << "CREATE USER '" + name + "'@'%' IDENTIFIED BY '" + kPassword +
                             "' WITH MAX_USER_CONNECTIONS " + std::to_string(limit);
            box.sql() << "GRANT ALL ON " + box.name() + ".* TO '" + name + "'@'%'";
        } else {
            // A superuser is not held to a connection limit: this role is none.
            box.sql() << "CREATE ROLE " + name + " LOGIN PASSWORD '" + kPassword + "' CONNECTION LIMIT " +
                             std::to_string(limit);
            box.sql() << "GRANT USAGE, CREATE ON SCHEMA " + box.name() + " TO " + name;
        }
    }
    ~LimitedLogin() {
        try {
            if (mysql) {
                box.sql() << "DROP USER '" + name + "'@'%'";
            } else {
                box.sql() << "DROP OWNED BY " + name;
                box.sql() << "DROP ROLE " + name;
            }
        } catch (std::exception const&) {
        }
    }
    LimitedLogin(LimitedLogin const&) = delete;
    LimitedLogin& operator=(LimitedLogin const&) = delete;

    // Whether the server holds no session of this user (those of a run that ended go a moment
    // after it): the next run may then have all of them.
    bool idle() const {
        long long sessions = -1;
        if (mysql)
            box.sql() << "SELECT count(*) FROM information_schema.PROCESSLIST WHERE user = :u", soci::use(name),
                soci::into(sessions);
        else
            box.sql() << "SELECT count(*) FROM pg_stat_activity WHERE usename = :u", soci::use(name),
                soci::into(sessions);
        return sessions == 0;
    }
    // The sandbox's connection string, logged in as this user.
    std::string connection() const {
        std::istringstream in(box.connection());
        std::string out;
        for (std::string pair; in >> pair;) {
            if (pair.rfind("user=", 0) == 0) pair = "user=" + name;
            if (pair.rfind("password=", 0) == 0) pair = std::string("password=") + kPassword;
            out += (out.empty() ? "" : " ") + pair;
        }
        return out;
    }

private:
    static constexpr char const* kPassword = "Limited_login_7";
    dbtest::Sandbox& box;
    bool const mysql;
    std::string name;
};

// Concepts 0 to 2 with the tables they name, their ancestors and a strength: every key holds, and
// each table is finished and its keys checked apart.
void writeVocabulary(fs::path const& zip) {
    std::string concepts =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    for (int id : {0, 1, 2})
        concepts += std::to_string(id) + "\tC" + std::to_string(id) + "\tMetadata\tNone\tUndefined\tS\tc" +
                    std::to_string(id) + "\t19700101\t20991231\t\n";
    autotest::writeZip(
        zip, {{"CONCEPT.csv", concepts},
              {"DOMAIN.csv", "domain_id\tdomain_name\tdomain_concept_id\nMetadata\tMetadata\t0\n"},
              {"VOCABULARY.csv", "vocabulary_id\tvocabulary_name\tvocabulary_reference\tvocabulary_version\t"
                                 "vocabulary_concept_id\nNone\tNone\tx\t\t0\n"},
              {"CONCEPT_CLASS.csv", "concept_class_id\tconcept_class_name\tconcept_class_concept_id\nUndefined\t"
                                    "Undefined\t0\n"},
              {"CONCEPT_ANCESTOR.csv", "ancestor_concept_id\tdescendant_concept_id\tmin_levels_of_separation\t"
                                       "max_levels_of_separation\n1\t2\t1\t1\n1\t1\t0\t0\n"},
              {"DRUG_STRENGTH.csv", "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\t"
                                    "numerator_value\tnumerator_unit_concept_id\tdenominator_value\t"
                                    "denominator_unit_concept_id\tbox_size\tvalid_start_date\tvalid_end_date\t"
                                    "invalid_reason\n2\t1\t10\t\t\t\t\t\t\t19700101\t20991231\t\n"}});
}

// A server and a worker count, each a test of its own so that each stays short under the sanitizers.
using ServerAndWorkers = std::tuple<dbtest::Server, int>;
class VocabularyConnectionsProgram : public ::testing::TestWithParam<ServerAndWorkers> {};

TEST_P(VocabularyConnectionsProgram, AVocabularyLoadStaysWithinTheConfiguredConnections) {
    auto const& [server, workers] = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    std::string const schema = mysql ? "DATABASE()" : "current_schema()";
    auto const allKeys = static_cast<long long>(CDMTables::getInstance(CDM_V5_4).getConstraints().size());
    dbtest::Sandbox box(server, base, "vocabconn");
    // The configured connections and the run's own.
    LimitedLogin login(box, kConnections + 1);
    // The persons' concepts are those of the vocabulary (the run adds every foreign key after making
    // the CDM, so they must be there).
    morvane_test::RunFolder folder(autotest::personMapping(1),
                                   {{"patients.csv", "patient_id,born\n1,1980\n2,1975\n"}});
    fs::create_directories(folder.run / "vocab");
    fs::create_directories(folder.run / "backup");
    writeVocabulary(folder.run / "vocab" / "vocabulary_download_v5_x.zip");
    writeFile(folder.run / "etl.conf",
              morvane_test::configurationText(
                  workers, morvane_test::kCsvSource,
                  std::string("driver: ") + (mysql ? "mariadb" : "postgresql") + " connection string: " +
                      morvane_test::quotedForConfiguration(login.connection()) +
                      " max database connections: " + std::to_string(kConnections)) +
                  "automation { pre { create omop cdm: once clean omop data: true populate vocabulary: always "
                  "vocabulary directory: " +
                  morvane_test::quotedForConfiguration((folder.run / "vocab").string() + "/") +
                  " vocabulary backup: " + morvane_test::quotedForConfiguration((folder.run / "backup").string() + "/") +
                  " } }\n");
    auto count = [&](std::string const& what) {
        long long n = -1;
        box.sql() << "SELECT count(*) FROM " + what, soci::into(n);
        return n;
    };
    // Into the tables the run makes, then beside the rows the first run loaded.
    for (char const* load : {"a first load", "a reload"}) {
        SCOPED_TRACE(load);
        ASSERT_TRUE(morvane_test::eventually([&] { return login.idle(); }));
        auto const r = folder.goAsConfigured();
        std::string const why = folder.why(r);
        ASSERT_EQ(r.exitCode, 0) << why;
        EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"person", 2}})) << why;
        std::string const log = folder.log("morvane");
        EXPECT_NE(log.find("Loaded 9 total vocabulary rows"), std::string::npos) << why;
        // Nothing was put off for want of a connection.
        EXPECT_EQ(log.find("on the CDM connection"), std::string::npos) << why;
        EXPECT_EQ(count("concept"), 3);
        EXPECT_EQ(count("concept_ancestor"), 2);
        EXPECT_EQ(count("person"), 2);
        EXPECT_EQ(count("information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND "
                        "table_schema = " + schema),
                  allKeys)
            << why;
        EXPECT_EQ(count("information_schema.tables WHERE table_name LIKE '%loading_by_morvane' AND table_schema = " +
                        schema),
                  0);
        if (!mysql) {
            EXPECT_EQ(count("pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace WHERE n.nspname = "
                            "current_schema() AND NOT c.convalidated"),
                      0)
                << why;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, VocabularyConnectionsProgram,
                         ::testing::Combine(::testing::Values(dbtest::kServers[0], dbtest::kServers[1]),
                                            ::testing::ValuesIn(kWorkerCounts)),
                         [](::testing::TestParamInfo<ServerAndWorkers> const& info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "Workers";
                         });

}  // namespace
