/*
 * Turns a driver name and connection string into a SOCI back end, a connection string that back
 * end accepts, and the statements that pin server settings; openSociSession opens a session with
 * all of them applied. The pool side of ThreadManager builds on these: initConnectionPool fills a
 * deque of PooledSession entries (a session and its last-used time) under poolMutex, and
 * getSession waits on poolCondition and lends the front entry. validateSessionIfNeeded probes
 * long-idle sessions and reconnects stale ones, and returnSlot puts a session, or an empty slot,
 * back and wakes one waiter. lentSessions counts sessions that are out, so a waiter can tell an
 * exhausted pool from a busy one. SessionGuard ties a lent session to a scope and gives its slot
 * back when destroyed or discarded.
 */
#include "threads/session_pool.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <libpq-fe.h>
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "app/conf/confparse.h"
#include "app/etllog.h"
#include "threads/suppress_stderr.h"
#include "threads/thread_manager.h"
#include "util/exception_text.h"
#include "util/utf8_text.h"

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps bytes above 0x7F out of tolower's undefined range; lowering
    // keeps the length, so positions found in the copy hold in the original.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Bytes at or above 0x80 count as identifier characters, so a UTF-8 schema name passes without
// being decoded.
bool startsIdentifier(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
// Digits and '$' may continue a name but not start one: "s1$x" passes, "1s" fails.
bool continuesIdentifier(unsigned char c) { return startsIdentifier(c) || std::isdigit(c) || c == '$'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A session idle at least this long is checked before it is lent out.
constexpr std::chrono::seconds kIdleCheck{60};

// Rethrows a database error with any password in its text masked.
[[noreturn]] void rethrowMasked(const soci::soci_error& error) {
    const std::string masked = maskConnectionSecrets(error.what());
    // The bare throw needs an exception in flight, so this must only be called from inside a
    // handler; when masking changed nothing, the original object travels on with its own type.
    if (masked == error.what()) throw;
    throw soci::soci_error(masked);
}

}  // namespace

std::string sociBackendName(const std::string& driver) {
    if (driver == "sqlserver" || driver == "psql-odbc") return "odbc";
    return driver;
}

std::string poolConnectionString(const std::string& driver, const std::string& connection) {
    // The key is searched in a lowered copy, so "DRIVER=" or "Driver=" also counts and the string
    // is left as it is.
    if (driver == "psql-odbc" && lowered(connection).find("driver=") == std::string::npos)
        return "Driver=PostgreSQL Unicode;" + connection;
    return connection;
}

std::string libpqConnectionString(const std::string& connection) {
    char* error = nullptr;
    // PQconninfoParse reads both the key=value and the URI form; on failure it returns null and
    // may set an error text that must be freed with PQfreemem.
    PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
    if (options == nullptr) {
        PQfreemem(error);
        // An unreadable string goes through unchanged, so libpq gives its own reason when SOCI
        // connects with it.
        return connection;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto appendEncoded = [](std::string& out, std::string_view text) {
        for (char c : text) {
            const auto u = static_cast<unsigned char>(c);
            // Only these characters pass as they are; every other byte becomes '%' and two
            // uppercase hex digits, e.g. a blank becomes "%20" and '=' becomes "%3D".
            const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    c == '-' || c == '.' || c == '_' || c == '~';
            if (unreserved) {
                out += c;
            } else {
                out += '%';
                out += kHex[u >> 4];
                out += kHex[u & 0x0F];
            }
        }
    };
    // The URI has no host part: every option, the host included, travels as a query parameter,
    // e.g. "host=db password='a b'" yields the parameters host=db and password=a%20b.
    std::string out = "postgresql://";
    char separator = '?';
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        // Options the string did not give have a null value and are left out.
        if (option->val == nullptr) continue;
        out += separator;
        separator = '&';
        appendEncoded(out, option->keyword);
        out += '=';
        appendEncoded(out, option->val);
    }
    PQconninfoFree(options);
    return out;
}

// Each pass of the loop reads one item: blanks, a quoted or plain name, blanks, then either the
// end or a comma. "public, \"My Schema\"" passes; "", "a,", "a,,b" and "a;drop" fail.
bool isIdentifierList(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (true) {
        while (i < n && isBlank(text[i])) ++i;
        // Reached for an empty string, a trailing comma or two commas in a row.
        if (i >= n) return false;  // an empty item
        if (text[i] == '"') {
            const std::size_t close = text.find('"', i + 1);
            // An unclosed quote and an empty "" fail; a doubled quote inside a name is not read as
            // an escape, as the second quote then stands where a comma is needed.
            if (close == std::string_view::npos || close == i + 1) return false;
            if (text.substr(i + 1, close - i - 1).find('\0') != std::string_view::npos) return false;
            i = close + 1;
        } else {
            // Anything that is neither a quote nor a name start, such as ';' or '(', ends the
            // check with false.
            if (!startsIdentifier(static_cast<unsigned char>(text[i]))) return false;
            while (i < n && continuesIdentifier(static_cast<unsigned char>(text[i]))) ++i;
        }
        while (i < n && isBlank(text[i])) ++i;
        if (i == n) return true;
        if (text[i] != ',') return false;
        ++i;
    }
}

std::string searchPathStatementFor(const std::string& driver, const std::string& connection) {
    if (driver != "psql-odbc") return "";
    static const std::string key = "searchpath=";
    const std::size_t at = lowered(connection).find(key);
    if (at == std::string::npos) return "";
    const std::size_t begin = at + key.size();
    // The value is cut from the original string, so the case of the schema names is kept:
    // "Server=h;SearchPath=app, Public;Port=5432" gives "SET search_path TO app, Public".
    const std::size_t end = connection.find(';', begin);
    const std::string value = connection.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // An empty value means no statement rather than an error.
    if (value.empty()) return "";
    // The value goes into the SQL unquoted, so only a list of identifiers is let through.
    if (!isIdentifierList(value))
        throw std::invalid_argument("Invalid searchpath in the connection string: \"" + value +
                                    "\" is not a comma-separated list of schema names");
    return "SET search_path TO " + value;
}

namespace {
// SOCI's PostgreSQL back end puts a generic first line ("Cannot establish connection to the
// database.") before libpq's reason, which the run's closing line would show alone: the reason
// (a wrong password, a refused port, an unknown key) is what the user needs, on one line.
std::string connectionFailureText(const std::string& what) {
    const std::string masked = maskConnectionSecrets(what);
    // A message of one line is returned whole, masked.
    const std::size_t firstEnd = masked.find('\n');
    if (firstEnd == std::string::npos) return masked;
    std::string reason;
    bool blank = false;
    // Runs of whitespace after the first line collapse to one blank; blank is only set once reason
    // has text, so leading and trailing whitespace vanish. "Cannot establish connection to the
    // database.\nFATAL:  password authentication failed\n" becomes "Cannot connect to the
    // database: FATAL: password authentication failed".
    for (char c : std::string_view(masked).substr(firstEnd + 1)) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            blank = !reason.empty();
            continue;
        }
        if (blank) reason += ' ';
        blank = false;
        reason += c;
    }
    // When nothing but whitespace follows the first line, the first line alone is kept.
    if (reason.empty()) return masked.substr(0, firstEnd);
    return "Cannot connect to the database: " + reason;
}
}  // namespace

std::vector<std::string> sessionSetupStatements(SessionServer server) {
    // The session's own mode without NO_BACKSLASH_ESCAPES, or NULL when nothing else is left.
    static const std::string withoutNoBackslashEscapes =
        "NULLIF(TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), ',NO_BACKSLASH_ESCAPES,', ',')), '')";
    switch (server) {
        case SessionServer::PostgreSQL:
            return {"SET standard_conforming_strings = on", "SET client_encoding = 'UTF8'"};
        case SessionServer::MySQL:
            // CONCAT_WS skips the NULL, so no stray comma appears:
            // "NO_BACKSLASH_ESCAPES,ANSI_QUOTES" becomes "ANSI_QUOTES,STRICT_ALL_TABLES", and
            // "NO_BACKSLASH_ESCAPES" alone becomes "STRICT_ALL_TABLES".
            return {"SET SESSION sql_mode = CONCAT_WS(',', " + withoutNoBackslashEscapes + ", 'STRICT_ALL_TABLES')"};
        case SessionServer::MySQLThroughOdbc:
            // The flag is removed and then appended, so the mode holds it exactly once wherever it
            // stood before.
            return {"SET SESSION sql_mode = CONCAT_WS(',', " + withoutNoBackslashEscapes +
                    ", 'NO_BACKSLASH_ESCAPES', 'STRICT_ALL_TABLES')"};
        case SessionServer::Other:
            break;
    }
    // Other falls through to an empty list, so such a session runs no setup statement.
    return {};
}

std::string odbcDbmsName(soci::session& session) {
    // The back end's type information is not exported: it is told by name.
    if (session.get_backend_name() != "odbc" || session.get_backend() == nullptr) return {};
    // The static_cast is only valid because the name check above has established an ODBC session.
    auto* backend = static_cast<soci::odbc_session_backend*>(session.get_backend());
    // The zeroed buffer keeps the name terminated even when the driver writes nothing into it.
    SQLCHAR name[128] = {};
    SQLSMALLINT length = 0;
    // A failing call gives an empty name, which odbcServer treats as an unknown server.
    if (!SQL_SUCCEEDED(SQLGetInfo(backend->hdbc_, SQL_DBMS_NAME, name, sizeof name, &length))) return {};
    return reinterpret_cast<const char*>(name);
}

namespace {

// The server behind an ODBC session, by the DBMS name its driver reports (MariaDB's own driver
// says "MariaDB", older ones "MySQL").
SessionServer odbcServer(soci::session& session) {
    // Names are compared lowered and by prefix, so "PostgreSQL 16" or "MariaDB" match; "Microsoft
    // SQL Server" ends as Other.
    const std::string dbms = lowered(odbcDbmsName(session));
    if (dbms.starts_with("postgresql")) return SessionServer::PostgreSQL;
    if (dbms.starts_with("mysql") || dbms.starts_with("mariadb")) return SessionServer::MySQLThroughOdbc;
    return SessionServer::Other;
}

std::unique_ptr<soci::session> withSettingsPinned(std::unique_ptr<soci::session> session, SessionServer server) {
    // The statements run in order; one that throws ends the call and the session is closed as its
    // unique_ptr goes away.
    for (const std::string& statement : sessionSetupStatements(server)) *session << statement;
    return session;
}

}  // namespace

std::unique_ptr<soci::session> openSociSession(const std::string& backend, const std::string& connection) {
    if (backend == "postgresql") {
        std::unique_ptr<soci::session> session;
        try {
            // Only the native PostgreSQL back end gets the libpq conversion; the other back ends
            // receive the string as given.
            session = std::make_unique<soci::session>(soci::postgresql, libpqConnectionString(connection));
        } catch (const soci::soci_error& e) {
            // The failure is rethrown as a soci_error, so callers that catch that type still do,
            // but with one masked line.
            throw soci::soci_error(connectionFailureText(e.what()));
        }
        return withSettingsPinned(std::move(session), SessionServer::PostgreSQL);
    }
    if (backend == "mysql") {
        auto session = std::make_unique<soci::session>(soci::mysql, connection);
        // Every text of a run is UTF-8: a session in another character set (a client library's
        // default or a charset= of the connection string, often latin1) would garble what it sends
        // and what it reads. The client library is told too, so that its escaping knows the bytes.
        MYSQL* conn = static_cast<soci::mysql_session_backend*>(session->get_backend())->conn_;
        // A non-zero result is a failure, and mysql_error gives the client library's reason.
        if (mysql_set_character_set(conn, "utf8mb4") != 0)
            throw soci::soci_error(std::string("Cannot speak utf8mb4 with the MariaDB server: ") + mysql_error(conn));
        return withSettingsPinned(std::move(session), SessionServer::MySQL);
    }
    if (backend == "odbc") {
        // An ODBC driver may set the process's locale while it connects (the PostgreSQL one does), which
        // is not safe on two threads at once: its connections open one at a time.
        static std::mutex connecting;
        std::unique_ptr<soci::session> session;
        {
            // The lock covers only the connect; asking the DBMS name and running the setup
            // statements happen after it is released.
            std::lock_guard<std::mutex> lock(connecting);
            session = std::make_unique<soci::session>(soci::odbc, connection);
        }
        const SessionServer server = odbcServer(*session);
        return withSettingsPinned(std::move(session), server);
    }
    // Any other back end is looked up by name through SOCI, and no setup statements run for it.
    return std::make_unique<soci::session>(backend, connection);
}

std::string maskConnectionSecrets(const std::string& text) { return confparse::maskSecrets(text); }

// ---------------------------------------------------------------------------------------------------
// The pool side of ThreadManager

std::chrono::steady_clock::time_point ThreadManager::steadyNow() const {
    // A clock set in the options replaces the steady clock, so idle checks can be driven without
    // waiting.
    return options.steadyNow ? options.steadyNow() : std::chrono::steady_clock::now();
}

void ThreadManager::initConnectionPool(const std::string& driver, const std::string& connection, int count) const {
    std::lock_guard<std::mutex> lock(poolMutex);
    // Once the pool is initialized, later calls return at once, even with another driver or
    // string; the mutex is held through the whole fill, so getSession callers wait until it ends.
    if (poolInitialized.load(std::memory_order_acquire)) return;
    // Checked before anything changes, so that a refused string leaves the pool as it was.
    const std::string statement = searchPathStatementFor(driver, connection);
    auto* log = etllog::raw();
    if (log) log->info("Initializing connection pool with {} connections", count);
    poolSize.store(count, std::memory_order_release);
    poolDriver = driver;
    // Stored before any session opens, as the open lambda reads poolConnection.
    poolConnection = poolConnectionString(driver, connection);
    searchPathStatement = statement;
    if (!searchPathStatement.empty() && log)
        log->debug("ODBC pool: will apply '{}' after each connection", searchPathStatement);

    // Every initial session shares one timestamp, so none is probed before a minute after
    // initialization.
    const auto now = steadyNow();
    const std::string backend = sociBackendName(driver);
    // Capturing backend by reference relies on every future being finished or waited on before
    // this function leaves, on success and on both failure paths.
    auto open = [this, &backend] {
        std::unique_ptr<soci::session> session;
        {
            SuppressStderr quiet;
            session = openSociSession(backend, poolConnection);
        }
        // The search path is set after openSociSession's own setup statements.
        if (!searchPathStatement.empty()) *session << searchPathStatement;
        return session;
    };
    // The first connection opens on this thread, which sets the client library up; the others open
    // side by side, as each costs a round of authentication and a server process of its own.
    std::vector<std::future<std::unique_ptr<soci::session>>> others;
    int opening = 1;
    try {
        if (count > 0) {
            // With count zero or less the pool stays empty yet is marked initialized; getSession
            // then returns null at once, as no session is lent.
            pool.push_back({open(), now});
            if (log) log->trace("Created connection 1 of {}", count);
        }
        // Each of these runs on its own thread, since std::launch::async is given.
        for (int i = 2; i <= count; ++i) others.push_back(std::async(std::launch::async, open));
        for (auto& other : others) {
            ++opening;
            pool.push_back({other.get(), now});
            if (log) log->trace("Created connection {} of {}", opening, count);
        }
    } catch (const soci::soci_error& e) {
        if (log) log->error("Failed to create connection {}: {}", opening - 1, Morvane::errorText(e));
        // Every future still running is waited on so no thread reads the members after the pool is
        // cleared; the sessions they opened close with the futures.
        for (auto& other : others)
            if (other.valid()) other.wait();
        // poolInitialized stays false, so a later call starts over.
        pool.clear();
        rethrowMasked(e);
    } catch (...) {
        for (auto& other : others)
            if (other.valid()) other.wait();
        pool.clear();
        throw;
    }
    // This release store pairs with the acquire load at the top, so a caller that sees true also
    // sees the stored driver and connection.
    poolInitialized.store(true, std::memory_order_release);
    if (log) log->info("Connection pool initialized with {} connections", count);
}

std::unique_ptr<soci::session> ThreadManager::getSession() const {
    PooledSession taken;
    {
        std::unique_lock<std::mutex> lock(poolMutex);
        // With no session lent out an empty pool will stay empty: waiting would never end.
        poolCondition.wait(lock, [this] {
            // The wait ends when a session is back, when shutdown is requested, or when none is
            // lent, since then no returnSlot can ever refill an empty pool.
            return !pool.empty() || shutdown_requested.load(std::memory_order_acquire) || lentSessions == 0;
        });
        // An empty pool here means shutdown or exhaustion, and the caller gets null.
        if (pool.empty()) return nullptr;
        taken = std::move(pool.front());
        pool.pop_front();
        // The slot counts as lent before the lock drops, so other waiters keep waiting while
        // validation runs.
        ++lentSessions;
    }
    // Validation runs outside the mutex, as it may query the server or reconnect.
    return validateSessionIfNeeded(std::move(taken));
}

void ThreadManager::returnSession(std::unique_ptr<soci::session> session) const {
    // A null session gives nothing back and leaves lentSessions unchanged; an empty slot is
    // returned through returnSlot directly.
    if (!session) return;
    returnSlot(std::move(session));
}

void ThreadManager::returnSlot(std::unique_ptr<soci::session> session) const {
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        // The time stamp starts the idle clock anew; a null session is queued as an empty slot,
        // which the next taker reconnects.
        pool.push_back({std::move(session), steadyNow()});
        // Kept from going below zero when more sessions are returned than were lent.
        if (lentSessions > 0) --lentSessions;
    }
    // Notified after the lock is released, so the woken waiter can take the mutex at once.
    poolCondition.notify_one();
}

// The guard holds a slot only when getSession returned a session; on null it gives nothing back.
ThreadManager::SessionGuard ThreadManager::borrowSession() const { return SessionGuard(this, getSession()); }

void ThreadManager::clearConnectionPool() const {
    std::deque<PooledSession> dropped;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        // Swapped under the lock and destroyed after it, so closing connections does not hold up
        // other pool callers.
        dropped.swap(pool);
    }
    dropped.clear();  // closes the sessions outside the mutex
    // Waiters wake to an empty pool and return null only on shutdown or when none is lent;
    // poolInitialized is left set.
    poolCondition.notify_all();
    if (auto* log = etllog::raw()) log->trace("Connection pool cleared");
}

std::unique_ptr<soci::session> ThreadManager::validateSessionIfNeeded(PooledSession taken) const {
    // An empty slot, left by a failed reconnect, is filled by trying again.
    if (!taken.session) return reconnect("Reconnecting a lost pooled session");
    const auto idle = steadyNow() - taken.lastUsed;
    // A session idle under a minute is lent without a round trip.
    if (idle < kIdleCheck) return std::move(taken.session);
    // Whole seconds, truncated: 75.9 s idle logs as 75s.
    const long idleSeconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
    if (auto* log = etllog::raw()) log->trace("Validating connection idle for {}s", idleSeconds);
    try {
        int one = 0;
        *taken.session << "SELECT 1", soci::into(one);
        return std::move(taken.session);
    } catch (const soci::soci_error& e) {
        if (auto* log = etllog::raw())
            log->warn("Stale connection detected after {}s idle, reconnecting: {}", idleSeconds, Morvane::errorText(e));
    } catch (...) {
        // Any other exception puts the session back first, so the slot is not lost, then
        // propagates.
        returnSlot(std::move(taken.session));
        throw;
    }
    taken.session.reset();
    // The old session is closed before the new one opens; no reason is passed, as the warning
    // above already explains it.
    return reconnect(nullptr);
}

std::unique_ptr<soci::session> ThreadManager::reconnect(const char* why) const {
    std::string backend;
    std::string connection;
    std::string statement;
    {
        // The settings are copied under the lock so the connect itself runs without holding the
        // mutex.
        std::lock_guard<std::mutex> lock(poolMutex);
        backend = sociBackendName(poolDriver);
        connection = poolConnection;
        statement = searchPathStatement;
    }
    if (why != nullptr) {
        if (auto* log = etllog::raw()) log->debug("{}", why);
    }
    try {
        std::unique_ptr<soci::session> session;
        {
            SuppressStderr quiet;
            session = openSociSession(backend, connection);
        }
        if (!statement.empty()) *session << statement;
        if (auto* log = etllog::raw()) log->debug("Reconnected successfully");
        return session;
    } catch (const soci::soci_error& e) {
        // The capped log decides per failure: the first ones are logged, the one reaching the cap
        // adds a note, later ones are only counted.
        const Morvane::CappedLog::Turn turn = reconnectFailures.next();
        auto* log = etllog::raw();
        if (log != nullptr && turn != Morvane::CappedLog::Turn::Counted) {
            log->error("Failed to reconnect: {}", Morvane::errorText(e));
            if (turn == Morvane::CappedLog::Turn::LastLogged)
                log->error("Further failures to reconnect are counted, not logged one by one");
        }
        // The slot goes back empty, so the pool keeps its size and the next taker tries again.
        returnSlot(nullptr);
        return nullptr;
    } catch (...) {
        // Any other exception also gives the slot back empty before it propagates.
        returnSlot(nullptr);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------------
// SessionGuard

ThreadManager::SessionGuard::SessionGuard(ThreadManager const* manager, std::unique_ptr<soci::session> borrowed)
    : owner(manager), session(std::move(borrowed)), holdsSlot(session != nullptr) {}

ThreadManager::SessionGuard::SessionGuard(SessionGuard&& other) noexcept
    : owner(other.owner), session(std::move(other.session)), holdsSlot(other.holdsSlot) {
    // The moved-from guard no longer holds a slot, so its destructor returns nothing.
    other.holdsSlot = false;
}

ThreadManager::SessionGuard& ThreadManager::SessionGuard::operator=(SessionGuard&& other) noexcept {
    if (this != &other) {
        // The slot this guard held is given back before it takes over the other's, so no slot
        // leaks.
        release();
        owner = other.owner;
        session = std::move(other.session);
        holdsSlot = other.holdsSlot;
        other.holdsSlot = false;
    }
    return *this;
}

ThreadManager::SessionGuard::~SessionGuard() { release(); }

void ThreadManager::SessionGuard::release() {
    if (!holdsSlot) return;
    // Cleared before the call, so a second release or the destructor after one does nothing.
    holdsSlot = false;
    owner->returnSlot(std::move(session));
}

// Closes the session and returns an empty slot, so the pool keeps its size and the next taker
// reconnects.
void ThreadManager::SessionGuard::discard() {
    if (!holdsSlot) return;
    holdsSlot = false;
    session.reset();
    owner->returnSlot(nullptr);
}
