/*
 * Tests the pool parts that need no database server. These are the backend name chosen for a
 * driver, the ODBC driver prefix, and the search_path statement built from a psql-odbc SearchPath
 * key together with the identifier check behind it. Password masking in connection strings and the
 * SuppressStderr guard are tested too. The last tests drive ThreadManager through a refused search
 * path, an empty pool and a failed connection, checking pool state, log lines and stderr
 * afterwards.
 */
#include "threads/session_pool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "log_capture_support.h"
#include "threads/suppress_stderr.h"
#include "threads/thread_manager.h"

namespace {

// As the cases show, sqlserver and psql-odbc map to odbc, while any other name passes through
// unchanged with its case kept, so "SQLServer" is not mapped.
TEST(SessionPool, BackendNameByDriver) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql", "postgresql"}, {"mysql", "mysql"},   {"odbc", "odbc"},     {"sqlserver", "odbc"},
        {"psql-odbc", "odbc"},        {"SQLServer", "SQLServer"}, {"mariadb", "mariadb"},
    };
    for (const auto& [driver, backend] : cases) EXPECT_EQ(sociBackendName(driver), backend) << driver;
}

// Only psql-odbc gets "Driver=PostgreSQL Unicode;" in front, and only when no driver key of any
// case appears anywhere in the string.
TEST(SessionPool, ConnectionStringGetsTheOdbcDriverOnlyWhenMissing) {
    struct Case {
        const char* driver;
        const char* connection;
        const char* used;
    };
    const Case cases[] = {
        {"psql-odbc", "Server=db;Database=cdm", "Driver=PostgreSQL Unicode;Server=db;Database=cdm"},
        {"psql-odbc", "DRIVER={X};Server=db", "DRIVER={X};Server=db"},
        {"psql-odbc", "Server=db;driver={PostgreSQL ANSI}", "Server=db;driver={PostgreSQL ANSI}"},
        {"postgresql", "host=db dbname=cdm", "host=db dbname=cdm"},
        {"sqlserver", "Server=db;Database=cdm", "Server=db;Database=cdm"},
        {"odbc", "DSN=cdm", "DSN=cdm"},
    };
    for (const auto& c : cases) EXPECT_EQ(poolConnectionString(c.driver, c.connection), c.used) << c.connection;
}

// The value is kept as written up to the next ';', spaces and quotes included. An empty value, a
// missing key or any driver other than psql-odbc yields an empty statement.
TEST(SessionPool, SearchPathStatementForPsqlOdbc) {
    struct Case {
        const char* driver;
        const char* connection;
        const char* statement;
    };
    const Case cases[] = {
        {"psql-odbc", "Server=db;SearchPath=Cdm,vocab;Port=5432", "SET search_path TO Cdm,vocab"},
        {"psql-odbc", "Server=db;SEARCHPATH=cdm", "SET search_path TO cdm"},
        {"psql-odbc", "searchpath= cdm , \"Vocab Schema\",public", "SET search_path TO  cdm , \"Vocab Schema\",public"},
        {"psql-odbc", "searchpath=\"$user\",public", "SET search_path TO \"$user\",public"},
        {"psql-odbc", "Server=db;SearchPath=;Port=1", ""},
        {"psql-odbc", "Server=db", ""},
        {"postgresql", "host=db searchpath=cdm", ""},
        {"odbc", "Server=db;SearchPath=x y", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(searchPathStatementFor(c.driver, c.connection), c.statement) << c.connection;
}

// Refused forms include quotes, empty items, a leading digit, spaces between names, comment dashes
// and dotted names; each one makes the statement builder throw and fails isIdentifierList.
TEST(SessionPool, SearchPathThatIsNoListOfIdentifiersIsRefused) {
    const char* values[] = {
        "cdm' OR 1=1", "cdm,,vocab", "cdm,", ",cdm", " ", "cdm vocab", "cdm--", "1cdm", "\"\"", "\"open", "cdm)",
        "pg_catalog.cdm",
    };
    for (const char* value : values) {
        EXPECT_THROW(searchPathStatementFor("psql-odbc", std::string("Server=db;SearchPath=") + value + ";Port=1"),
                     std::invalid_argument)
            << value;
        EXPECT_FALSE(isIdentifierList(value)) << value;
    }
    // The value ends at the next ';': what follows is another key, never part of the statement.
    EXPECT_EQ(searchPathStatementFor("psql-odbc", "SearchPath=cdm; DROP TABLE person"), "SET search_path TO cdm");
    EXPECT_TRUE(isIdentifierList("a"));
    EXPECT_TRUE(isIdentifierList("a_1$,B , \"x y\""));
    // Non-ASCII letters count as identifier characters.
    EXPECT_TRUE(isIdentifierList("schéma"));
}

// Covers key=value with spaces, ODBC braces that hide a ';', quoted values with spaces around '=',
// and the password in a URL's user:password@ part.
TEST(SessionPool, MasksPasswordsInAnyForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"host=db user=u password=s3cret dbname=x", "host=db user=u password=*** dbname=x"},
        {"Server=db;UID=u;PWD=s3cret;Database=x", "Server=db;UID=u;PWD=***;Database=x"},
        {"Server=db;Pwd={se;cret};X=1", "Server=db;Pwd=***;X=1"},
        {"host=db PassWord = 'se cret' x=1", "host=db PassWord = *** x=1"},
        {"postgresql://user:s3cret@db:5432/x", "postgresql://user:***@db:5432/x"},
        {"no secrets here", "no secrets here"},
        {"", ""},
    };
    for (const auto& [text, masked] : cases) EXPECT_EQ(maskConnectionSecrets(text), masked) << text;
}

// Device and inode name the file behind descriptor 2, so equal identities show that stderr points
// at the same file again.
struct StderrIdentity {
    dev_t dev;
    ino_t ino;
    bool operator==(const StderrIdentity& o) const { return dev == o.dev && ino == o.ino; }
};
StderrIdentity stderrIdentity() {
    struct stat st {};
    fstat(STDERR_FILENO, &st);
    return {st.st_dev, st.st_ino};
}

TEST(SessionPool, SuppressStderrSilencesAndRestoresEvenWhenGuardsOverlap) {
    // CaptureStderr redirects descriptor 2 to a file, so the original identity is that capture
    // file, and the guards must restore it.
    testing::internal::CaptureStderr();
    const StderrIdentity original = stderrIdentity();
    std::fputs("before|", stderr);
    {
        SuppressStderr quiet;
        std::fputs("hidden|", stderr);
    }
    std::fputs("between|", stderr);
    // Guards of two threads end in the order they began: the first out must not restore.
    auto first = std::make_unique<SuppressStderr>();
    auto second = std::make_unique<SuppressStderr>();
    // The first guard ends while the second is still active, so the next write must stay hidden;
    // output comes back only when the last guard ends.
    first.reset();
    std::fputs("still hidden|", stderr);
    second.reset();
    std::fputs("after", stderr);
    const bool restored = stderrIdentity() == original;
    const std::string captured = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(restored);
    EXPECT_EQ(captured, "before|between|after");
}

// The SearchPath value is refused before the pool takes any state, so the size stays 0 and nothing
// is opened.
TEST(SessionPool, RefusedSearchPathLeavesThePoolUnopened) {
    ThreadManager manager(1);
    EXPECT_THROW(manager.initConnectionPool("psql-odbc", "Server=127.0.0.1;SearchPath=cdm' x", 2),
                 std::invalid_argument);
    EXPECT_FALSE(manager.isPoolInitialized());
    EXPECT_EQ(manager.getPoolSize(), 0);
}

TEST(SessionPool, EmptyPoolGivesNullAtOnceInsteadOfWaitingForever) {
    ThreadManager manager(1);
    EXPECT_EQ(manager.getSession(), nullptr);  // never opened
    // Size 0 opens the pool without connecting, so port 1 is never dialled.
    manager.initConnectionPool("postgresql", "host=127.0.0.1 port=1", 0);
    EXPECT_TRUE(manager.isPoolInitialized());
    EXPECT_EQ(manager.getSession(), nullptr);  // opened with no session
    auto guard = manager.borrowSession();
    EXPECT_FALSE(guard);
    // A null return is ignored and leaves the pool as it was.
    manager.returnSession(nullptr);  // ignored
    EXPECT_EQ(manager.getSession(), nullptr);
}

TEST(SessionPool, FailedConnectionThrowsMaskedAndLeavesStderrAndPoolAsTheyWere) {
    threads_test::LogCapture log;
    const StderrIdentity original = stderrIdentity();
    {
        ThreadManager manager(1);
        // Nothing listens on port 1 of the loopback address.
        const std::string connection = "host=127.0.0.1 port=1 dbname=x user=u password=pool-secret connect_timeout=5";
        try {
            manager.initConnectionPool("postgresql", connection, 3);
            ADD_FAILURE() << "the connection should have failed";
        } catch (const soci::soci_error& e) {
            EXPECT_EQ(std::string(e.what()).find("pool-secret"), std::string::npos);
        }
        EXPECT_FALSE(manager.isPoolInitialized());
        // The requested size is kept although nothing opened, so a later call tries again.
        EXPECT_EQ(manager.getPoolSize(), 3);  // kept, so that a later call tries again
        EXPECT_THROW(manager.initConnectionPool("postgresql", connection, 3), soci::soci_error);
    }
    EXPECT_TRUE(stderrIdentity() == original);
    // Each of the two calls logs its start and the failure of connection 0, and neither reports
    // success.
    EXPECT_EQ(log.count("info: Initializing connection pool with 3 connections"), 2u);
    EXPECT_EQ(log.count("error: Failed to create connection 0: "), 2u);
    EXPECT_EQ(log.count("Connection pool initialized"), 0u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("pool-secret"), std::string::npos) << line;
}

}  // namespace
