#pragma once
// Live-server helpers for the database driver and table tests: the three servers, a schema (or a
// MariaDB database) of the test's own so that concurrent test binaries never meet, document
// fields for validation, and a capture of the main logger's lines.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "app/etllog.h"
#include "db/database.h"
#include "support/test_support.h"
#include "threads/session_pool.h"

namespace dbtest {

struct Server {
    const char* env;     // the variable holding the connection string
    const char* driver;  // the driver name of the description
    const char* label;
};

inline const Server kServers[] = {
    {"MORVANE_TEST_PG", "postgresql", "PostgreSQL"},
    {"MORVANE_TEST_MARIADB", "mysql", "MariaDB"},
    {"MORVANE_TEST_PG_ODBC", "psql-odbc", "PsqlOdbc"},
};

inline std::string serverName(const ::testing::TestParamInfo<Server>& info) { return info.param.label; }
inline void PrintTo(const Server& server, std::ostream* os) { *os << server.label; }

inline bool isMySql(const Server& s) { return std::string(s.driver) == "mysql"; }

// A schema (PostgreSQL) or database (MariaDB) made for one test and dropped after it, and the
// connection string that reaches it. A MariaDB database takes `mysqlCharset` as its default
// character set.
class Sandbox {
public:
    Sandbox(const Server& server, const std::string& base, const std::string& tag,
            const std::string& mysqlCharset = "utf8mb4")
        : server_(server), base_(base) {
        static std::atomic<int> counter{0};
        name_ = "dbdrv_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        admin_ = open(base_);
        if (isMySql(server_)) {
            *admin_ << "CREATE DATABASE " + name_ + " CHARACTER SET " + mysqlCharset;
            connection_ = withDatabase(base_, name_);
        } else {
            *admin_ << "CREATE SCHEMA " + name_;
            if (std::string(server_.driver) == "postgresql") {
                connection_ = base_ + " options='-csearch_path=" + name_ + "'";
            } else {
                connection_ = base_ + ";searchpath=" + name_;
            }
        }
        session_ = open(connection_);
        if (!isMySql(server_) && std::string(server_.driver) != "postgresql") *session_ << "SET search_path TO " + name_;
    }
    ~Sandbox() {
        session_.reset();
        try {
            if (isMySql(server_)) {
                *admin_ << "DROP DATABASE IF EXISTS " + name_;
            } else {
                *admin_ << "DROP SCHEMA IF EXISTS " + name_ + " CASCADE";
            }
        } catch (const std::exception&) {
        }
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::unique_ptr<soci::session> open(const std::string& connection) const {
        auto s = openSociSession(sociBackendName(server_.driver), poolConnectionString(server_.driver, connection));
        return s;
    }
    // A new session in the sandbox.
    std::unique_ptr<soci::session> openHere() const {
        auto s = open(connection_);
        if (!isMySql(server_) && std::string(server_.driver) != "postgresql") *s << "SET search_path TO " + name_;
        return s;
    }

    soci::session& sql() { return *session_; }
    long long count(const std::string& quotedTable) {
        long long n = -1;
        *session_ << "select count(*) from " + quotedTable, soci::into(n);
        return n;
    }
    const std::string& connection() const { return connection_; }
    const std::string& name() const { return name_; }
    const Server& server() const { return server_; }
    // The column type words of each dialect.
    std::string textType() const { return "varchar(200)"; }
    std::string doubleType() const { return isMySql(server_) ? "double" : "double precision"; }
    std::string timestampType() const { return isMySql(server_) ? "datetime" : "timestamp"; }
    std::string quote(const std::string& name) const {
        char q = isMySql(server_) ? '`' : '"';
        std::string out(1, q);
        for (char c : name) {
            out += c;
            if (c == q) out += c;
        }
        return out + q;
    }

private:
    // The MariaDB string with its "db=" value replaced.
    static std::string withDatabase(const std::string& connection, const std::string& db) {
        std::size_t at = connection.find("db=");
        if (at == std::string::npos) return connection + " db=" + db;
        std::size_t end = connection.find(' ', at);
        return connection.substr(0, at) + "db=" + db + (end == std::string::npos ? "" : connection.substr(end));
    }

    Server server_;
    std::string base_;
    std::string name_;
    std::string connection_;
    std::unique_ptr<soci::session> admin_;
    std::unique_ptr<soci::session> session_;
};

// The two (empty) vocabulary tables whose lookups a database target prepares, made by hand: the
// full CDM schema carries foreign keys to a vocabulary the program tests do not load.
inline void createVocabularyTables(Sandbox& box) {
    box.sql() << "CREATE TABLE concept (concept_id integer NOT NULL, concept_name varchar(255), domain_id "
                 "varchar(20), vocabulary_id varchar(20), concept_class_id varchar(20), standard_concept "
                 "varchar(1), concept_code varchar(50), valid_start_date date, valid_end_date date, "
                 "invalid_reason varchar(1))";
    box.sql() << "CREATE TABLE concept_relationship (concept_id_1 integer NOT NULL, concept_id_2 integer NOT "
                 "NULL, relationship_id varchar(20), valid_start_date date, valid_end_date date, invalid_reason "
                 "varchar(1))";
}

// A field of the mapping document (asField() is not null), with its nullability and length.
class DocField : public Field {
public:
    DocField(AbstractTable* table, const std::string& name, const std::string& typeWord, bool nullable,
             int maxLength = 0) {
        insertString("name", name);
        insertString("type", typeWord);
        insertBool("isNullable", nullable);
        insertInt64("maxLength", maxLength);
        AbstractField::table_ = table;
    }
};

// A table that owns whatever fields it is given.
class DocTable : public AbstractTable {
public:
    explicit DocTable(std::string name) : AbstractTable(std::move(name)) {}
    template <typename F>
    F* adopt(F* field) {
        abstractFields_.push_back(field);
        return field;
    }
    DocField* docField(const std::string& name, const std::string& typeWord, bool nullable, int maxLength = 0) {
        return adopt(new DocField(this, name, typeWord, nullable, maxLength));
    }
};

// Keeps the main logger's lines while it lives.
class LogCapture {
public:
    LogCapture() {
        sink_ = std::make_shared<Sink>();
        etllog::reset();
        spdlog::drop(etllog::kMainLoggerName);
        logger_ = std::make_shared<spdlog::logger>(etllog::kMainLoggerName, sink_);
        logger_->set_level(spdlog::level::debug);
        spdlog::register_logger(logger_);
    }
    ~LogCapture() {
        etllog::reset();
        spdlog::drop(etllog::kMainLoggerName);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(sink_->linesMutex);
        return sink_->lines;
    }
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
        return n;
    }
    std::string all() const {
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex linesMutex;
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard<std::mutex> lock(linesMutex);
            lines.emplace_back(std::string(spdlog::level::to_string_view(msg.level).data()) + ": " +
                               std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

// The connection string of a server, or a skip of the test.
#define DBTEST_REQUIRE(server, out)                                                                 \
    auto out##_opt = ::morvane_test::serverConnection((server).env);                               \
    if (!out##_opt) GTEST_SKIP() << "no test server: set " << (server).env << " (scripts/test starts one)"; \
    const std::string out = *out##_opt

}  // namespace dbtest
