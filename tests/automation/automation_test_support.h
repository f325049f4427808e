#pragma once
// Doubles for the CDM automation tests: a scripted connection that records every statement, a CDM
// driver that hands it out, a small definition set, and a live sandbox (a schema of PostgreSQL or a
// database of MariaDB) with a real database driver.
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "cdm/cdm_connection.h"
#include "cdm/cdm_tables.h"
#include "db/database.h"
#include "drivers/database_test_support.h"
#include "drivers/driver.h"

namespace autotest {

// Records statements and queries; a statement containing one of the failing texts throws a
// database error; queries answer from the scripted tables (first matching text wins).
class ScriptedConnection : public CdmConnection {
public:
    struct Query {
        std::string sql;
        std::vector<std::string> binds;
    };

    void execute(std::string const& sql) override {
        statements.push_back(sql);
        fail(sql);
    }
    long long queryInteger(std::string const& sql, std::vector<std::string> const& binds) override {
        queries.push_back({sql, binds});
        statements.push_back(sql);
        fail(sql);
        if (integerAnswer) return integerAnswer(sql, binds);
        return defaultInteger;
    }
    bool queryTextAndInteger(std::string const& sql, std::vector<std::string> const& binds, std::string& text,
                             long long& number) override {
        queries.push_back({sql, binds});
        statements.push_back(sql);
        fail(sql);
        std::string key = binds.size() >= 2 ? binds[0] + "." + binds[1] : std::string();
        auto it = columns.find(key);
        if (it == columns.end()) return false;
        text = it->second.first;
        number = it->second.second;
        return true;
    }

    std::vector<std::vector<std::string>> queryTexts(std::string const& sql) override {
        queries.push_back({sql, {}});
        statements.push_back(sql);
        fail(sql);
        if (textAnswer) return textAnswer(sql);
        return textRows;
    }

    // Statements that contain one of these texts fail.
    std::vector<std::string> failing;
    std::function<long long(std::string const&, std::vector<std::string> const&)> integerAnswer;
    long long defaultInteger = 1;
    // "table.column" -> (data type, length) for the column queries.
    std::map<std::string, std::pair<std::string, long long>> columns;
    // The rows of every text query, unless textAnswer gives them by query.
    std::vector<std::vector<std::string>> textRows;
    std::function<std::vector<std::vector<std::string>>(std::string const&)> textAnswer;

    std::vector<std::string> statements;
    std::vector<Query> queries;

    std::size_t countContaining(std::string const& needle) const {
        std::size_t n = 0;
        for (auto const& s : statements) n += s.find(needle) != std::string::npos;
        return n;
    }

private:
    void fail(std::string const& sql) const {
        for (auto const& f : failing)
            if (sql.find(f) != std::string::npos) throw soci::soci_error("scripted failure: " + f);
    }
};

// One case of a clean of the data tables over a scripted connection: the statements that fail, those
// the clean sends, the table and reason it names (none: the clean is whole) and the lines it logs
// (none when whole). `odbc` and `limited` pick the dialect's variant and a load limited to no table.
struct CleanCase {
    const char* name;
    std::vector<std::string> failing;
    std::vector<std::string> statements;
    CleanRefusal refusal;
    std::vector<std::string> logged;
    bool odbc = false;
    bool limited = false;
};

// Runs `clean` for each case and checks what it sent, whether it was whole, what it named and logged.
inline void expectCleans(ScriptedConnection& connection, std::vector<CleanCase> const& cases,
                         std::function<bool(CleanCase const&, CleanRefusal*)> const& clean) {
    for (CleanCase const& c : cases) {
        SCOPED_TRACE(c.name);
        dbtest::LogCapture logs;
        connection.statements.clear();
        connection.failing = c.failing;
        CleanRefusal refusal;
        EXPECT_EQ(clean(c, &refusal), c.refusal.reason.empty());
        EXPECT_EQ(connection.statements, c.statements);
        EXPECT_EQ(refusal.table, c.refusal.table);
        EXPECT_EQ(refusal.reason, c.refusal.reason);
        for (std::string const& line : c.logged) EXPECT_EQ(logs.count(line), 1u) << logs.all();
        if (c.logged.empty()) {
            EXPECT_TRUE(logs.lines().empty()) << logs.all();
        }
    }
}

// A CDM database description.
class TestDatabase : public Database {
public:
    TestDatabase(std::string const& name, std::string const& driver, std::string const& connection) {
        insertString("dbName", name);
        setConnectionDetails(driver, connection);
    }
};

// A CDM driver without a database of its own; the schema operations reach `connection` (none when
// it is null).
class FakeDriver : public Driver, public CdmConnectionProvider {
public:
    FakeDriver(AbstractDatabase const& database, CdmConnection* connection)
        : Driver(database), connection(connection) {}
    CdmConnection* cdmConnection() const override { return connection; }

    TableCollector* newTableCollector(AbstractTable const*, std::vector<AbstractField const*> const&) const override {
        throw std::logic_error("no tables");
    }
    ConceptData getStandardConcept(std::string const&, std::string const&) const override { throw none(); }
    ConceptData getValueConcept(std::string const&, std::string const&) const override { throw none(); }
    ConceptData getStandardConceptById(std::int64_t) const override { throw none(); }
    ConceptData getSourceConcept(std::string const&, std::string const&) const override { throw none(); }
    bool tableExists(AbstractTable const* table) const override {
        if (unreadableTables.count(table->getName()) > 0) throw std::runtime_error("the catalogue cannot be read");
        return presentTables.count(table->getName()) > 0;
    }
    void fieldExists(AbstractField const*) const override {}

    // The tables tableExists finds, and those it cannot tell about.
    std::set<std::string> presentTables;
    std::set<std::string> unreadableTables;

private:
    static std::logic_error none() { return std::logic_error("no concepts"); }
    CdmConnection* connection;
};

// A small definition set: person (a data table with a quoted column), concept and concept_ancestor
// (vocabulary tables), two indexes and an index of a table the set lacks, and two foreign keys.
class SmallTables : public CDMTables {
public:
    SmallTables() {
        tables = {
            {"person",
             true,
             false,
             {{"person_id", false, CDM_INTEGER, false},
              {"gender_concept_id", false, CDM_INTEGER, false},
              {"offset", true, CDM_VARCHAR_50, true},
              {"birth_datetime", false, CDM_TIMESTAMP, true},
              {"weight", false, CDM_NUMERIC, true}}},
            {"concept",
             true,
             true,
             {{"concept_id", false, CDM_INTEGER, false},
              {"concept_name", false, CDM_VARCHAR_255, false},
              {"valid_start_date", false, CDM_DATE, false},
              {"invalid_reason", false, CDM_VARCHAR_1, true}}},
            {"concept_ancestor", false, true, {{"ancestor_concept_id", false, CDM_INTEGER, false}}},
        };
        indices = {
            {"idx_person_id", "person", "person_id", true},
            {"idx_concept_concept_id", "concept", "concept_id", true},
            {"idx_ancestor_id", "concept_ancestor", "ancestor_concept_id", false},
            {"idx_ghost", "ghost", "ghost_id", false},
        };
        constraints = {
            {"person", "gender_concept_id", "concept", "CONCEPT_ID"},
            {"concept_ancestor", "ancestor_concept_id", "concept", "CONCEPT_ID"},
        };
    }
    std::vector<CDM_Table> const& getTables() const override { return tables; }
    std::vector<CDM_Constraint> const& getConstraints() const override { return constraints; }
    std::vector<CDM_Index> const& getIndices() const override { return indices; }

    std::vector<CDM_Table> tables;
    std::vector<CDM_Constraint> constraints;
    std::vector<CDM_Index> indices;
};

}  // namespace autotest
