// The writer sends values as SQL text (the multi-row INSERT and the one-row retry of a refused
// batch), which the server reads by its session settings. A server whose defaults are the unsafe
// ones (PostgreSQL with standard_conforming_strings off, MariaDB with an empty sql_mode) must still
// store a backslash as a backslash and refuse an integer in a DATE column: the sessions pin the
// settings themselves when they open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "database_test_support.h"
#include "drivers/database_table.h"
#include "drivers/sql_dialect.h"
#include "drivers_test_support.h"
#include "threads/session_pool.h"
#include "threads/thread_manager.h"

using dbtest::Sandbox;
using dbtest::Server;
using drivers_test::RecordingResponse;
using drivers_test::TestDatabase;
using drivers_test::TestTable;

namespace {

class UnsafeServerDefaultsTest : public ::testing::TestWithParam<Server> {};

// Texts whose backslashes a server reading escapes in literals would change or break on.
const std::vector<std::string> kTexts = {"a\\b", "\\'; x", "end\\", "why? {fn now()}", "tab\\tnew\\nline", "\\\\two", "it's \\0"};

// Sets the MariaDB server's global sql_mode for the sessions opened while it lives; puts the old
// mode back when it ends.
class GlobalSqlMode {
public:
    GlobalSqlMode(soci::session& admin, const std::string& mode) : admin_(admin) {
        admin_ << "SELECT @@GLOBAL.sql_mode", soci::into(restore_);
        admin_ << "SET GLOBAL sql_mode = :m", soci::use(mode);
    }
    ~GlobalSqlMode() { restore(); }
    void restore() {
        if (restored_) return;
        restored_ = true;
        try {
            admin_ << "SET GLOBAL sql_mode = :m", soci::use(restore_);
        } catch (const std::exception&) {
        }
    }
    GlobalSqlMode(const GlobalSqlMode&) = delete;
    GlobalSqlMode& operator=(const GlobalSqlMode&) = delete;

private:
    soci::session& admin_;
    std::string restore_;
    bool restored_ = false;
};

// The sandbox's connection string with standard_conforming_strings off from the start of each
// session, as a server configured so would give it.
std::string withConformingStringsOff(const Server& server, const std::string& base, const Sandbox& box) {
    if (std::string(server.driver) == "postgresql")
        return base + " options='-csearch_path=" + box.name() + " -cstandard_conforming_strings=off'";
    return box.connection() + ";pqopt={options=-cstandard_conforming_strings=off}";
}

// The flags of an sql_mode, whose order is the server's.
std::set<std::string> flags(const std::string& mode) {
    std::set<std::string> out;
    std::istringstream in(mode);
    for (std::string flag; std::getline(in, flag, ',');)
        if (!flag.empty()) out.insert(flag);
    return out;
}

}  // namespace

TEST_P(UnsafeServerDefaultsTest, BackslashesAreStoredAsWrittenAndAnIntegerDateIsRefused) {
    DBTEST_REQUIRE(GetParam(), base);
    const bool mysql = dbtest::isMySql(GetParam());
    Sandbox box(GetParam(), base, "unsafe");
    box.sql() << "create table u (id bigint not null, d date, t varchar(40))";
    const std::string connection = mysql ? box.connection() : withConformingStringsOff(GetParam(), base, box);

    std::unique_ptr<GlobalSqlMode> mode;
    if (mysql) mode = std::make_unique<GlobalSqlMode>(box.sql(), "");
    {
        // The unsafe default reaches a session that does not pin its settings.
        std::string setting;
        if (mysql) {
            soci::session raw(soci::mysql, connection);
            raw << "SELECT @@SESSION.sql_mode", soci::into(setting);
            EXPECT_EQ(setting, "");
        } else if (std::string(GetParam().driver) == "postgresql") {
            soci::session raw(soci::postgresql, connection);
            raw << "show standard_conforming_strings", soci::into(setting);
            EXPECT_EQ(setting, "off");
        } else {
            soci::session raw(soci::odbc, poolConnectionString(GetParam().driver, connection));
            raw << "show standard_conforming_strings", soci::into(setting);
            EXPECT_EQ(setting, "off");
        }
    }
    TestDatabase db("cdm", GetParam().driver, connection);
    TestTable* t = db.addTable("u");
    t->addField("id", ValueType::Integer);
    t->addField("d", ValueType::Date);
    t->addField("t", ValueType::String);
    HeaderDefinition header;
    for (AbstractField const* f : t->fieldList()) header.addHeader(f);
    ThreadManager manager(2);
    std::unique_ptr<soci::session> session = box.open(connection);
    if (!mysql && std::string(GetParam().driver) != "postgresql") *session << "SET search_path TO " + box.name();
    // The pool's sessions open here, under the unsafe mode.
    DatabaseTable table(*session, db, t, t->fieldList(), manager);
    if (mode) mode->restore();

    RecordingResponse response;
    auto insert = [&](long long id, Value* date, const std::string& text) {
        Value** values = new Value*[3]{new Value(id), date, new Value(text)};
        table.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                        Value::valueMemoryPool, true);
    };
    // An integer in the DATE column refuses the batch, so its other rows go again as SQL text.
    for (std::size_t k = 0; k < kTexts.size(); ++k) {
        if (k == 2) insert(100, new Value(12345), "an integer date");
        insert(static_cast<long long>(k), new Value(), kTexts[k]);
    }
    table.finishWriting();

    EXPECT_EQ(response.failed.load(), 1) << (response.messages.empty() ? "" : response.messages[0]);
    EXPECT_EQ(response.succeeded.load(), static_cast<int>(kTexts.size()));
    EXPECT_EQ(box.count("u"), static_cast<long long>(kTexts.size()));
    for (std::size_t k = 0; k < kTexts.size(); ++k) {
        long long id = static_cast<long long>(k);
        std::string text = kTexts[k];
        long long same = -1;
        box.sql() << "select count(*) from u where id = :k and t = :t", soci::use(id), soci::use(text),
            soci::into(same);
        EXPECT_EQ(same, 1) << "text " << kTexts[k];
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, UnsafeServerDefaultsTest, ::testing::ValuesIn(dbtest::kServers), dbtest::serverName);

// A generic ODBC source writes literals with the apostrophe doubled and nothing else escaped. No
// MariaDB ODBC driver is installed here, so MariaDB's reading of those literals is checked through
// its own client, on a session given the settings that an ODBC session to MariaDB runs.
TEST(SessionSettings, MariaDbReadsGenericOdbcLiteralsAsWrittenUnderTheOdbcSessionSettings) {
    const Server& server = dbtest::kServers[1];
    DBTEST_REQUIRE(server, base);
    Sandbox box(server, base, "odbclit");
    box.sql() << "create table g (id int not null, t varchar(40), d date)";
    soci::session& s = box.sql();
    s << "SET SESSION sql_mode = ''";
    for (const std::string& statement : sessionSetupStatements(SessionServer::MySQLThroughOdbc)) s << statement;
    std::string mode;
    s << "SELECT @@SESSION.sql_mode", soci::into(mode);
    EXPECT_EQ(flags(mode), flags("NO_BACKSLASH_ESCAPES,STRICT_ALL_TABLES"));

    for (std::size_t k = 0; k < kTexts.size(); ++k)
        s << "insert into g (id, t) values (" + std::to_string(k) + ", " +
                 sqldialect::stringLiteral(sqldialect::Dialect::GenericOdbc, kTexts[k]) + ")";
    for (std::size_t k = 0; k < kTexts.size(); ++k) {
        int id = static_cast<int>(k);
        std::string stored;
        s << "select t from g where id = :k", soci::use(id), soci::into(stored);
        EXPECT_EQ(stored, kTexts[k]);
    }
    EXPECT_THROW(s << "insert into g (id, d) values (100, 12345)", soci::soci_error);
}

// The settings keep the rest of the session's mode: MariaDB's own client drops only
// NO_BACKSLASH_ESCAPES (its literals escape the backslash), ODBC adds it.
TEST(SessionSettings, TheSqlModeKeepsTheSessionsOtherFlags) {
    const Server& server = dbtest::kServers[1];
    DBTEST_REQUIRE(server, base);
    auto s = openSociSession("mysql", base);
    struct Case {
        SessionServer server;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {SessionServer::MySQL, "", "STRICT_ALL_TABLES"},
        {SessionServer::MySQL, "NO_BACKSLASH_ESCAPES", "STRICT_ALL_TABLES"},
        {SessionServer::MySQL, "ANSI_QUOTES,NO_BACKSLASH_ESCAPES,NO_ZERO_DATE",
         "ANSI_QUOTES,NO_ZERO_DATE,STRICT_ALL_TABLES"},
        {SessionServer::MySQL, "STRICT_ALL_TABLES", "STRICT_ALL_TABLES"},
        {SessionServer::MySQLThroughOdbc, "ANSI_QUOTES", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES,STRICT_ALL_TABLES"},
        {SessionServer::MySQLThroughOdbc, "NO_BACKSLASH_ESCAPES", "NO_BACKSLASH_ESCAPES,STRICT_ALL_TABLES"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        const std::string before = c.before;
        *s << "SET SESSION sql_mode = :m", soci::use(before);
        for (const std::string& statement : sessionSetupStatements(c.server)) *s << statement;
        std::string mode;
        *s << "SELECT @@SESSION.sql_mode", soci::into(mode);
        EXPECT_EQ(flags(mode), flags(c.after)) << mode;
    }
}

namespace {

// Sets an environment variable while it lives; puts the old value back when it ends.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnvironment() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

// A client encoding other than UTF8 in the environment (PGCLIENTENCODING=LATIN1, which libpq and
// psqlODBC take up) never reaches the sessions of a table: what it reads and what it writes are the
// UTF-8 texts the server holds, natively and through ODBC.
TEST_P(UnsafeServerDefaultsTest, TextsStayUtf8UnderAnotherClientEncodingInTheEnvironment) {
    if (dbtest::isMySql(GetParam())) GTEST_SKIP() << "a PostgreSQL setting";
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "encoding");
    const std::string text = "\xC3\xA9\xE4\xB8\xAD";  // é中
    box.sql() << "create table enc (id bigint not null, t varchar(40))";
    box.sql() << "insert into enc values (1, '" + text + "')";
    {
        ScopedEnvironment latin1("PGCLIENTENCODING", "LATIN1");
        {
            // The encoding reaches a session that does not pin its own.
            std::string setting;
            if (std::string(GetParam().driver) == "postgresql") {
                soci::session raw(soci::postgresql, box.connection());
                raw << "show client_encoding", soci::into(setting);
            } else {
                soci::session raw(soci::odbc, poolConnectionString(GetParam().driver, box.connection()));
                raw << "show client_encoding", soci::into(setting);
            }
            EXPECT_EQ(setting, "LATIN1");
        }
        TestDatabase db("cdm", GetParam().driver, box.connection());
        TestTable* t = db.addTable("enc");
        auto* id = t->addField("id", ValueType::Integer);
        auto* note = t->addField("t", ValueType::String);
        HeaderDefinition header;
        for (AbstractField const* f : t->fieldList()) header.addHeader(f);
        ThreadManager manager(2);
        std::unique_ptr<soci::session> session = box.openHere();
        DatabaseTable table(*session, db, t, t->fieldList(), manager);
        std::unique_ptr<Row> row(table.getRow());
        EXPECT_EQ(row->getValue(id, true)->as_int(), 1);
        EXPECT_EQ(row->getValue(note, true)->as_string(), text);
        EXPECT_THROW(table.getRow(), NoMoreRowsException);

        RecordingResponse response;
        Value** values = new Value*[2]{new Value(2LL), new Value(text)};
        table.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                        Value::valueMemoryPool, true);
        table.finishWriting();
        EXPECT_EQ(response.succeeded.load(), 1) << (response.messages.empty() ? "" : response.messages[0]);
    }
    std::string stored;
    box.sql() << "select t from enc where id = 2", soci::into(stored);
    EXPECT_EQ(stored, text);
}
