// The session pool against live servers: PostgreSQL, MariaDB and PostgreSQL through ODBC.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "log_capture_support.h"
#include "support/test_support.h"
#include "support/waiting.h"
#include "threads/session_pool.h"
#include "threads/thread_manager.h"
#include "util/exit_guard.h"

using threads_test::LogCapture;

namespace {

// Runs the session pool of ThreadManager against live database servers, once for each Backend
// entry, and skips a run when that entry's server variable is unset. Each test builds a
// ThreadManager, opens the pool with initConnectionPool, and borrows sessions through
// borrowSession guards or getSession and returnSession. The server's own connection id shows
// whether the pool reused, reopened or duplicated a connection. MovableClock drives the manager's
// steady clock through optionsWith, so idle revalidation can be triggered without waiting. An
// administrative session ends backends or blocks logins to force failures, and LogCapture checks
// the lines the pool logs.
enum class Server { Postgres, MariaDb };

// One server and driver combination for the parameterized suite: odbc picks the separator and key
// names that withCredentials uses, and server picks the SQL for connection ids and kills.
struct Backend {
    const char* label;
    const char* variable;  // the connection string of the test server
    const char* driver;    // as the configuration names it
    Server server;
    bool odbc;
};

// GoogleTest calls PrintTo to show a parameter in failure messages, so a failing run names its
// backend by label.
void PrintTo(const Backend& b, std::ostream* out) { *out << b.label; }

// The last two entries read the same variable, so one ODBC server is reached under two driver
// names.
const Backend kBackends[] = {
    {"postgresql", "MORVANE_TEST_PG", "postgresql", Server::Postgres, false},
    {"mariadb", "MORVANE_TEST_MARIADB", "mysql", Server::MariaDb, false},
    {"psql_odbc", "MORVANE_TEST_PG_ODBC", "psql-odbc", Server::Postgres, true},
    {"odbc", "MORVANE_TEST_PG_ODBC", "odbc", Server::Postgres, true},
};

// A monotonic clock the test can move forward, for the one-minute idle check.
struct MovableClock {
    // Seconds added to the real steady clock, so the time stays monotonic while advance jumps it
    // ahead; the atomic lets now and advance run without a lock.
    std::atomic<long long> offsetSeconds{0};
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::now() + std::chrono::seconds(offsetSeconds.load());
    }
    void advance(std::chrono::seconds by) { offsetSeconds += by.count(); }
};

ThreadManagerOptions optionsWith(MovableClock& clock) {
    ThreadManagerOptions o;
    // The lambda holds the clock by reference, so the clock must outlive the manager; each test
    // declares it before the manager's scope.
    o.steadyNow = [&clock] { return clock.now(); };
    return o;
}

// The connection string with another user and password.
std::string withCredentials(const Backend& b, const std::string& connection, const std::string& user,
                            const std::string& password) {
    // Splits on ';' for ODBC or ' ' otherwise and rewrites only the user and password values. For
    // example, "host=db user=a password=b" with u and p gives "host=db user=u password=p". A key
    // that is absent is not added.
    const char separator = b.odbc ? ';' : ' ';
    const std::string userKey = b.odbc ? "uid" : "user";
    const std::string passwordKey = b.odbc ? "pwd" : "password";
    std::string out;
    std::size_t start = 0;
    // The '<=' lets the loop take the last part even after a trailing separator; that empty part
    // is dropped below, as are empty parts between doubled separators.
    while (start <= connection.size()) {
        std::size_t end = connection.find(separator, start);
        if (end == std::string::npos) end = connection.size();
        std::string part = connection.substr(start, end - start);
        // A part without '=' becomes its own whole key, matches neither key and passes unchanged.
        std::string key = part.substr(0, part.find('='));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        // The key keeps its spelling and only the value changes, e.g. "UID=a" becomes "UID=u".
        if (key == userKey) part = part.substr(0, part.find('=') + 1) + user;
        if (key == passwordKey) part = part.substr(0, part.find('=') + 1) + password;
        if (!part.empty()) {
            if (!out.empty()) out += separator;
            out += part;
        }
        start = end + 1;
    }
    return out;
}

// How long PostgreSQL may take to end a backend asked to end: only a hang takes that long.
long long terminationWaitMs() {
    // The timeout argument of pg_terminate_backend is in milliseconds, so the hang bound is
    // converted to match.
    return std::chrono::duration_cast<std::chrono::milliseconds>(morvane_test::kHangBound).count();
}

// The process id keeps roles and schemas apart when several test processes share one server.
std::string uniqueName(const char* stem) { return std::string(stem) + "_" + std::to_string(getpid()); }

// Equal ids from two borrows mean the pool lent the same server connection; a new id means the
// connection was reopened.
long long backendId(soci::session& session, Server server) {
    long long id = 0;
    session << (server == Server::Postgres ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()"), soci::into(id);
    return id;
}

int selectOne(soci::session& session) {
    int one = 0;
    session << "SELECT 1", soci::into(one);
    return one;
}

// MORVANE_REQUIRE_SERVER for a server named by a parameter rather than a literal.
#define REQUIRE_BACKEND_SERVER(backend, out)                                                           \
    auto out##_opt = ::morvane_test::serverConnection((backend).variable);                             \
    if (!out##_opt) GTEST_SKIP() << "no test server: set " << (backend).variable << " (scripts/test starts one)"; \
    const std::string out = *out##_opt

// Parameterized over kBackends by the instantiation at the end of the file; admin and kill give
// tests a second, pool-independent session for acting on the server.
class SessionPoolServer : public testing::TestWithParam<Backend> {
protected:
    // An administrative session on the same server (for ODBC, through the PostgreSQL library).
    std::unique_ptr<soci::session> admin() {
        const Backend& b = GetParam();
        // ODBC entries fall back to the native PostgreSQL variable. An unset variable yields
        // nullptr, and callers skip on that.
        const char* variable = b.server == Server::Postgres ? "MORVANE_TEST_PG" : "MORVANE_TEST_MARIADB";
        auto connection = morvane_test::serverConnection(variable);
        if (!connection) return nullptr;
        auto session = openSociSession(b.server == Server::Postgres ? "postgresql" : "mysql", *connection);
        // Keeps PostgreSQL notices, such as those from DROP ROLE IF EXISTS, out of the output.
        if (b.server == Server::Postgres) *session << "SET client_min_messages TO warning";
        return session;
    }

    // Ends the server side of a session; on PostgreSQL the call waits until the backend is gone.
    void kill(soci::session& admin, long long id) {
        // KILL on MariaDB returns without the waiting that pg_terminate_backend does with its
        // timeout.
        if (GetParam().server == Server::Postgres)
            admin << "SELECT pg_terminate_backend(" << id << ", " << terminationWaitMs() << ")";
        else
            admin << "KILL " << id;
    }
};

// Six threads take turns on a pool of two, ten borrows each: sixty answers, at most two lent at
// once, and exactly two distinct connection ids.
TEST_P(SessionPoolServer, MoreBorrowersThanSessionsShareThemAndNeverExceedThePool) {
    const Backend b = GetParam();
    REQUIRE_BACKEND_SERVER(b, connection);
    ThreadManager manager(1);
    manager.initConnectionPool(b.driver, connection, 2);
    // The pool is already opened with two sessions, so the size stays 2.
    manager.initConnectionPool(b.driver, connection, 6);  // a later call adds nothing
    EXPECT_EQ(manager.getPoolSize(), 2);

    std::atomic<int> lent{0};
    std::atomic<int> mostLent{0};
    std::atomic<int> answers{0};
    std::mutex idsMutex;
    std::set<long long> ids;
    std::vector<std::thread> borrowers;
    for (int t = 0; t < 6; ++t) {
        borrowers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto session = manager.borrowSession();
                ASSERT_TRUE(session);
                // lent rises after the borrow and falls before the guard hands the session back at
                // the end of the iteration, so it never counts a session another thread already
                // holds.
                const int now = ++lent;
                int seen = mostLent.load();
                // Raises mostLent to now only if now is larger; a failed exchange reloads seen
                // with the current maximum, and the loop stops once that is at least now.
                while (now > seen && !mostLent.compare_exchange_weak(seen, now)) {
                }
                answers += selectOne(*session);
                const long long id = backendId(*session, b.server);
                {
                    std::lock_guard<std::mutex> lock(idsMutex);
                    ids.insert(id);
                }
                --lent;
            }
        });
    }
    for (auto& t : borrowers) t.join();
    EXPECT_EQ(answers.load(), 60);
    EXPECT_LE(mostLent.load(), 2);
    EXPECT_EQ(ids.size(), 2u) << "the pool opened more connections than asked for";

    // Both sessions are back: two can be held at once, and a third borrower waits until shutdown
    // wakes it with nothing.
    auto first = manager.borrowSession();
    auto second = manager.borrowSession();
    EXPECT_TRUE(first && second);
    manager.start();
    // third starts non-null, so finding it null proves getSession returned null rather than the
    // thread never assigning it.
    std::unique_ptr<soci::session> third = std::make_unique<soci::session>();
    std::thread waiter([&] { third = manager.getSession(); });
    // first and second are still held, so the waiter can only be released by shutdown.
    manager.shutdown();
    waiter.join();
    EXPECT_EQ(third, nullptr);
}

TEST_P(SessionPoolServer, ShutdownWakesAWaitingBorrowerWithNull) {
    const Backend b = GetParam();
    REQUIRE_BACKEND_SERVER(b, connection);
    ThreadManager manager(1);
    manager.start();
    manager.initConnectionPool(b.driver, connection, 1);
    // held is the pool's only session, so the waiter below blocks until it is returned.
    auto held = manager.getSession();
    ASSERT_NE(held, nullptr);

    // A returned session goes to a waiting borrower.
    std::unique_ptr<soci::session> got;
    std::thread waiter([&] { got = manager.getSession(); });
    manager.returnSession(std::move(held));
    waiter.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(selectOne(*got), 1);

    // Starts non-null for the same reason as in the test above: only a null return from getSession
    // makes it null.
    std::unique_ptr<soci::session> late = std::make_unique<soci::session>();
    std::thread lateWaiter([&] { late = manager.getSession(); });
    manager.shutdown();
    lateWaiter.join();
    EXPECT_EQ(late, nullptr);
    manager.returnSession(std::move(got));
}

TEST_P(SessionPoolServer, KilledSessionIsReplacedWhenRevalidatedAfterAMinute) {
    const Backend b = GetParam();
    REQUIRE_BACKEND_SERVER(b, connection);
    auto adminSession = admin();
    if (!adminSession) GTEST_SKIP() << "no administrative connection for this server";
    LogCapture log;
    MovableClock clock;
    {
        ThreadManager manager(1, optionsWith(clock));
        manager.initConnectionPool(b.driver, connection, 1);
        // The connection id from the first borrow is kept so that later borrows can be compared
        // with it.
        long long firstId = 0;
        {
            auto session = manager.borrowSession();
            ASSERT_TRUE(session);
            firstId = backendId(*session, b.server);
        }
        // Within the minute the session is lent out unchecked.
        clock.advance(std::chrono::seconds(59));
        {
            auto session = manager.borrowSession();
            ASSERT_TRUE(session);
            EXPECT_EQ(backendId(*session, b.server), firstId);
        }
        EXPECT_EQ(log.count("Validating connection"), 0u);

        kill(*adminSession, firstId);
        // The kill plus 61 seconds of idle time forces validation; the old backend is gone, so the
        // pool must reconnect, and the log must show 61s.
        clock.advance(std::chrono::seconds(61));
        auto session = manager.borrowSession();
        ASSERT_TRUE(session);
        EXPECT_EQ(selectOne(*session), 1);
        EXPECT_NE(backendId(*session, b.server), firstId);
    }
    // The counts are checked after the manager's scope ends, so any lines logged at shutdown are
    // included.
    EXPECT_EQ(log.count("trace: Validating connection idle for 61s"), 1u);
    EXPECT_EQ(log.count("warning: Stale connection detected after 61s idle, reconnecting: "), 1u);
    EXPECT_EQ(log.count("debug: Reconnected successfully"), 1u);
}

TEST_P(SessionPoolServer, FailedReconnectDoesNotShrinkThePool) {
    const Backend b = GetParam();
    REQUIRE_BACKEND_SERVER(b, connection);
    auto adminSession = admin();
    if (!adminSession) GTEST_SKIP() << "no administrative connection for this server";

    // A login of its own, so that it can be refused without disturbing other tests.
    const std::string user = uniqueName(b.odbc ? "pool_odbc" : "pool_user");
    const std::string password = "pool-secret-" + std::to_string(getpid());
    auto& admin = *adminSession;
    if (b.server == Server::Postgres) {
        admin << "DROP ROLE IF EXISTS " << user;
        admin << "CREATE ROLE " << user << " LOGIN PASSWORD '" << password << "'";
    } else {
        // MariaDB accounts are bound to a host, so both loopback forms are created and logins work
        // whichever one the client reports.
        for (const char* host : {"127.0.0.1", "localhost"}) {
            admin << "DROP USER IF EXISTS '" << user << "'@'" << host << "'";
            admin << "CREATE USER '" << user << "'@'" << host << "' IDENTIFIED BY '" << password << "'";
            admin << "GRANT ALL ON morvane_test.* TO '" << user << "'@'" << host << "'";
        }
    }
    // Toggles LOGIN/NOLOGIN on PostgreSQL or locks and unlocks the accounts on MariaDB, without
    // dropping them.
    auto allowLogin = [&](bool allowed) {
        if (b.server == Server::Postgres) {
            admin << "ALTER ROLE " << user << (allowed ? " LOGIN" : " NOLOGIN");
        } else {
            for (const char* host : {"127.0.0.1", "localhost"})
                admin << "ALTER USER '" << user << "'@'" << host << "' ACCOUNT " << (allowed ? "UNLOCK" : "LOCK");
        }
    };

    LogCapture log;
    MovableClock clock;
    {
        ThreadManager manager(1, optionsWith(clock));
        manager.initConnectionPool(b.driver, withCredentials(b, connection, user, password), 2);
        std::vector<long long> ids;
        {
            auto first = manager.borrowSession();
            auto second = manager.borrowSession();
            ASSERT_TRUE(first && second);
            ids = {backendId(*first, b.server), backendId(*second, b.server)};
        }
        // Logins are blocked before the kills, so each reconnect attempt that follows is refused.
        allowLogin(false);
        for (long long id : ids) kill(admin, id);
        // 120 seconds is past the idle minute, so every take below revalidates and tries to
        // reconnect.
        clock.advance(std::chrono::seconds(120));

        // Both sessions are dead and cannot be reopened: the borrowers get nothing, and the slots
        // stay in the pool. A server that stays lost fails every take: the first ten failures are
        // logged in full, the rest counted and told at shutdown.
        for (int i = 0; i < 12; ++i) {
            auto session = manager.borrowSession();
            EXPECT_FALSE(session);
        }
        // Trace: 12 takes each fail once, giving 12 failures; the first 10 are logged, and the
        // other 2 only counted, which is the total the exit note reports.
        EXPECT_EQ(log.count("error: Failed to reconnect: "), 10u);
        EXPECT_EQ(log.count("error: Further failures to reconnect are counted, not logged one by one"), 1u);
        // A run stopped by a signal now would tell the total as well.
        const auto notes = Morvane::exitguard::exitNotes();
        EXPECT_EQ(std::count(notes.begin(), notes.end(),
                             "Failed to reconnect 12 times in all; 2 of them were not logged one by one"),
                  1)
            << notes.size();

        // Once logins work again, both slots come back: two borrowers hold a session at once.
        allowLogin(true);
        auto first = manager.borrowSession();
        auto second = manager.borrowSession();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(selectOne(*first) + selectOne(*second), 2);
        // Different ids show that the two slots reopened as two separate connections.
        EXPECT_NE(backendId(*first, b.server), backendId(*second, b.server));

        // A session known to be broken is discarded: its slot is reopened on the next take.
        first.discard();
        auto third = manager.borrowSession();
        ASSERT_TRUE(third);
        EXPECT_EQ(selectOne(*third), 1);
    }
    // The summary of the counted failures appears in the log once the manager has shut down.
    EXPECT_EQ(log.count("error: Failed to reconnect 12 times in all; 2 of them were not logged one by one"), 1u);
    // The password came from withCredentials and must appear in no line, not even in connection
    // errors.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
    if (b.server == Server::Postgres) {
        admin << "DROP ROLE IF EXISTS " << user;
    } else {
        for (const char* host : {"127.0.0.1", "localhost"})
            admin << "DROP USER IF EXISTS '" << user << "'@'" << host << "'";
    }
}

// Names each instance after the backend's label instead of its index.
INSTANTIATE_TEST_SUITE_P(Servers, SessionPoolServer, testing::ValuesIn(kBackends),
                         [](const testing::TestParamInfo<Backend>& info) { return std::string(info.param.label); });

// Uses the native PostgreSQL server to create the schema and end backends, and the ODBC server for
// the pool.
TEST(SessionPoolOdbc, SearchPathIsAppliedToEveryConnection) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG_ODBC", odbc);
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG", pg);
    auto admin = openSociSession("postgresql", pg);
    const std::string schema = uniqueName("pool_schema");
    *admin << "CREATE SCHEMA IF NOT EXISTS " << schema;

    LogCapture log;
    MovableClock clock;
    {
        ThreadManager manager(1, optionsWith(clock));
        // Without its driver key: the pool puts "Driver=PostgreSQL Unicode;" in front.
        std::string connection;
        // Drops every driver= part, whatever its case, so the pool has to add its own Driver key.
        for (std::size_t start = 0; start <= odbc.size();) {
            std::size_t end = odbc.find(';', start);
            if (end == std::string::npos) end = odbc.size();
            const std::string part = odbc.substr(start, end - start);
            std::string lower = part;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!part.empty() && lower.rfind("driver=", 0) != 0) connection += part + ";";
            start = end + 1;
        }
        // SearchPath goes last, with no trailing ';'.
        connection += "SearchPath=" + schema + ",public";
        manager.initConnectionPool("psql-odbc", connection, 2);
        auto first = manager.borrowSession();
        auto second = manager.borrowSession();
        ASSERT_TRUE(first && second);
        for (auto* session : {&first, &second}) {
            std::string path;
            **session << "SHOW search_path", soci::into(path);
            // PostgreSQL reports the path with ", " between entries, although it was set without a
            // space.
            EXPECT_EQ(path, schema + ", public");
        }
        // A reopened session gets it too.
        long long id = backendId(*first, Server::Postgres);
        first.release();
        *admin << "SELECT pg_terminate_backend(" << id << ", " << terminationWaitMs() << ")";
        // A minute of idle time makes the next take check the session before lending it.
        clock.advance(std::chrono::seconds(60));
        auto again = manager.borrowSession();
        ASSERT_TRUE(again);
        std::string path;
        *again << "SHOW search_path", soci::into(path);
        EXPECT_EQ(path, schema + ", public");
    }
    // The search_path statement is worked out once, when the pool opens, and then applied to each
    // connection.
    EXPECT_EQ(log.count("debug: ODBC pool: will apply 'SET search_path TO " + schema + ",public' after each connection"),
              1u);
    *admin << "DROP SCHEMA IF EXISTS " << schema;
}

}  // namespace
