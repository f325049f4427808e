#pragma once
// The program tests of making the CDM on a server (PostgreSQL, MariaDB, PostgreSQL through ODBC): a
// schema or database of the test's own, runs of the real binary on it, held by MORVANE_TEST_PAUSE
// where a test asks, and what the CDM then holds of its tables, keys, indexes and marks.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "automation/vocab_test_support.h"
#include "cdm/cdm_tables.h"
#include "drivers/database_test_support.h"
#include "support/going_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace cdmtest {

namespace fs = std::filesystem;

using Loaded = std::map<std::string, std::pair<int64_t, int64_t>>;

inline const char* const kHalfMade =
    "The OMOP CDM is half made: a run stopped while it made it (table cdm_being_made_by_morvane marks it)";

// A run folder of its own: the person mapping, the patients given, a vocabulary zip of three
// concepts, and a folder for the pause hook's files.
struct Run : morvane_test::RunFolder {
    explicit Run(const std::string& patients)
        : RunFolder(autotest::personMapping(0), {{"patients.csv", patients}}) {
        fs::create_directories(held);
        fs::create_directories(vocabulary);
        autotest::writeKeyedVocabulary(vocabulary / "vocabulary_download_v5_x.zip", 3);
    }
    fs::path held = dir / "held";
    fs::path vocabulary = dir / "vocab";
};

// What a CDM holds that a making makes or leaves: its tables, foreign keys (by table) and indexes,
// and the tables a run leaves only when it does not finish.
struct Catalogue {
    std::set<std::string> tables, keys, indexes, marks;
    bool operator==(const Catalogue&) const = default;
};

inline std::string listed(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}
inline void PrintTo(const Catalogue& c, std::ostream* os) {
    *os << "tables: " << listed(c.tables) << "\nkeys: " << listed(c.keys) << "\nindexes: " << listed(c.indexes)
        << "\nmarks: " << listed(c.marks);
}

// A schema (or MariaDB database) of the test's own on `server`, and runs of the binary on it.
class Target {
public:
    explicit Target(const dbtest::Server& server, const std::string& base, const std::string& tag)
        : server(server), mysql(dbtest::isMySql(server)), box(server, base, tag) {
        cdmBlock = std::string("driver: ") + (mysql ? "mariadb" : server.driver) +
                   " connection string: " + morvane_test::quotedForConfiguration(box.connection());
    }

    // A run from a new folder with `create omop cdm: <create>` and `populate vocabulary: <populate>`,
    // `cdmExtra` in the CDM block (a `limit tables` block), the patients given or, by default, two
    // of its own; `pre` and `post` in the automation's blocks.
    std::unique_ptr<Run> configure(const std::string& create, const std::string& populate, int workers,
                                   const std::string& patients = "", const std::string& cdmExtra = "",
                                   const std::string& pre = "", const std::string& post = "") {
        const int first = static_cast<int>(runs++) * 2 + 1;
        auto run = std::make_unique<Run>(patients.empty() ? "patient_id,born\n" + std::to_string(first) + ",1980\n" +
                                                                std::to_string(first + 1) + ",1975\n"
                                                          : patients);
        const std::string vocabulary = morvane_test::quotedForConfiguration(run->vocabulary.string() + "/");
        morvane_test::writeFile(
            run->run / "etl.conf",
            morvane_test::configurationText(workers, morvane_test::kCsvSource,
                                            cdmBlock + (cdmExtra.empty() ? "" : " " + cdmExtra),
                                            "index directory: idx/") +
                "automation { pre { create omop cdm: " + create + " populate vocabulary: " + populate +
                " vocabulary directory: " + vocabulary + " vocabulary backup: " + vocabulary +
                (pre.empty() ? "" : " " + pre) + " }" + (post.empty() ? "" : " post { " + post + " }") + " }\n");
        return run;
    }
    static morvane_test::RunOutcome go(const Run& run, const std::string& moment = "") {
        return morvane_test::goHeldAt(run, run.held, moment);
    }
    // Whether the run, held at `moment`, was there and stopped with SIGKILL; then the server has let
    // its lock go.
    bool stoppedAt(const Run& run, const std::string& moment) {
        return morvane_test::GoingRun(run, run.held, moment).stopWhereHeld() &&
               morvane_test::eventually([&] { return lockFree(); });
    }

    long long count(const std::string& from) {
        long long n = -1;
        box.sql() << "SELECT COUNT(*) FROM " + from, soci::into(n);
        return n;
    }
    std::string schema() const { return mysql ? "DATABASE()" : "current_schema()"; }
    std::string cast() const { return mysql ? "CHAR" : "VARCHAR"; }
    std::set<std::string> names(const std::string& query) {
        std::set<std::string> found;
        soci::rowset<std::string> rows = (box.sql().prepare << query);
        for (const std::string& name : rows) found.insert(name);
        return found;
    }
    Catalogue catalogue() {
        Catalogue c;
        c.tables = names("SELECT CAST(table_name AS " + cast() +
                         "(255)) FROM information_schema.tables WHERE table_schema = " + schema());
        c.keys = names("SELECT CAST(CONCAT(table_name, '.', constraint_name) AS " + cast() +
                       "(255)) FROM information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND "
                       "table_schema = " +
                       schema());
        c.indexes = names(mysql ? "SELECT CAST(index_name AS CHAR(255)) FROM information_schema.statistics WHERE "
                                  "table_schema = DATABASE()"
                                : "SELECT CAST(indexname AS VARCHAR(255)) FROM pg_indexes WHERE schemaname = "
                                  "current_schema()");
        for (const std::string& table : c.tables)
            if (table.ends_with("_by_morvane")) c.marks.insert(table);
        return c;
    }
    // What the CDM lacks of its tables, foreign keys and indexes, each named.
    std::vector<std::string> missing() {
        const Catalogue c = catalogue();
        const CDMTables& cdm = CDMTables::getInstance(CDM_V5_4);
        std::vector<std::string> lacking;
        for (const CDM_Table& table : cdm.getTables())
            if (!c.tables.contains(table.name)) lacking.push_back("table " + table.name);
        for (const CDM_Constraint& fk : cdm.getConstraints())
            if (!c.keys.contains(fk.table + ".fpk_" + fk.table + "_" + fk.column))
                lacking.push_back("key fpk_" + fk.table + "_" + fk.column);
        for (const CDM_Index& index : cdm.getIndices())
            if (!c.indexes.contains(index.name)) lacking.push_back("index " + index.name);
        return lacking;
    }
    long long uncheckedKeys() {
        return mysql ? 0
                     : count(
                           "pg_constraint WHERE contype = 'f' AND NOT convalidated AND connamespace = "
                           "CAST(current_schema() AS regnamespace)");
    }
    // The tables a run leaves only when it does not finish: the mark of the CDM being made, of keys
    // off, holding tables.
    std::set<std::string> marks() { return catalogue().marks; }
    // Every table of the CDM gone, as in a database no run has made a CDM in.
    void dropCdm() {
        std::string list;
        for (const CDM_Table& table : CDMTables::getInstance(CDM_V5_4).getTables())
            list += (list.empty() ? "" : ", ") + table.name;
        box.sql() << (mysql ? "SET FOREIGN_KEY_CHECKS = 0" : "SET client_min_messages TO warning");
        box.sql() << "DROP TABLE IF EXISTS " + list;
        if (mysql) box.sql() << "SET FOREIGN_KEY_CHECKS = 1";
        ASSERT_EQ(missing().size(), CDMTables::getInstance(CDM_V5_4).getTables().size() +
                                        CDMTables::getInstance(CDM_V5_4).getConstraints().size() +
                                        CDMTables::getInstance(CDM_V5_4).getIndices().size());
    }
    bool lockFree() {
        if (mysql)
            return count(
                       "(SELECT 1 AS x FROM DUAL WHERE IS_FREE_LOCK(CONCAT('morvane_vocabulary_', "
                       "MD5(DATABASE()))) = 1) f") == 1;
        const std::string key = "1836020342, hashtext(COALESCE(current_schema(), ''))";
        if (count("(SELECT 1 AS x WHERE pg_try_advisory_lock(" + key + ")) f") != 1) return false;
        box.sql() << "SELECT pg_advisory_unlock(" + key + ")";
        return true;
    }
    // A CDM made whole by the run: every table, key and index, every key checked, the vocabulary
    // loaded (`concepts` rows of it), nothing marked.
    void expectWhole(const std::string& why, long long concepts = 3) {
        EXPECT_EQ(missing(), std::vector<std::string>{}) << why;
        EXPECT_EQ(uncheckedKeys(), 0) << why;
        EXPECT_EQ(count("concept"), concepts) << why;
        EXPECT_EQ(marks(), std::set<std::string>{}) << why;
    }

    const dbtest::Server server;
    const bool mysql;
    dbtest::Sandbox box;
    std::string cdmBlock;

private:
    std::size_t runs = 0;
};

// Event triggers that refuse the making of an object named in a table of theirs: a table or an index
// of that name in the row's schema, or a foreign key of that name on a table of it. Event triggers
// are the database's, and the tests share the database: a session that has a trigger in its cache
// fails its own statements once the trigger's function is dropped. So each trigger, its function
// and its table are made once, by whichever test comes first, and never dropped; a test refuses by
// a row naming its schema and lifts the refusal by deleting its rows.
//
// morvane_test_refuse raises "this test refuses <name>"; morvane_test_raise raises the row's own
// message, which may hold any text a server's message can (a line break before a forged log line).
inline void madeOnce(Target& t, const std::string& table, const std::string& columns, const std::string& function,
                     const std::string& raise) {
    t.box.sql() << "DO $made$ BEGIN PERFORM pg_advisory_xact_lock(1836020300); "
                   "IF to_regclass('public." + table + "') IS NULL THEN "
                   "CREATE TABLE public." + table + " (schema_name text, object_name text" + columns + "); "
                   "GRANT SELECT ON public." + table + " TO PUBLIC; "
                   "CREATE FUNCTION public." + function + "() RETURNS event_trigger LANGUAGE plpgsql AS $f$ "
                   "DECLARE refused public." + table + "; BEGIN "
                   "SELECT r.* INTO refused FROM pg_event_trigger_ddl_commands() d "
                   "JOIN public." + table + " r ON r.schema_name = d.schema_name "
                   "WHERE d.object_identity = r.schema_name || '.' || r.object_name OR (d.object_type = 'table' "
                   "AND EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conrelid = d.objid AND k.conname = "
                   "r.object_name)) LIMIT 1; "
                   "IF refused.object_name IS NOT NULL THEN " + raise + "; END IF; END $f$; "
                   "CREATE EVENT TRIGGER " + function + " ON ddl_command_end "
                   "EXECUTE FUNCTION public." + function + "(); "
                   "END IF; END $made$";
}
inline void refuseOnPostgres(Target& t, const std::string& name) {
    madeOnce(t, "morvane_test_refused", "", "morvane_test_refuse",
             "RAISE EXCEPTION 'this test refuses %', refused.object_name");
    t.box.sql() << "INSERT INTO public.morvane_test_refused VALUES ('" + t.box.name() + "', '" + name + "')";
}
inline void raiseOnPostgres(Target& t, const std::string& name, const std::string& message) {
    madeOnce(t, "morvane_test_raised", ", message text", "morvane_test_raise",
             "RAISE EXCEPTION '%', refused.message");
    const std::string schema = t.box.name();
    t.box.sql() << "INSERT INTO public.morvane_test_raised VALUES (:s, :o, :m)", soci::use(schema), soci::use(name),
        soci::use(message);
}
inline void liftOnPostgres(Target& t) {
    for (const char* table : {"morvane_test_refused", "morvane_test_raised"})
        t.box.sql() << std::string("DO $lift$ BEGIN IF to_regclass('public.") + table +
                           "') IS NOT NULL THEN DELETE FROM public." + table + " WHERE schema_name = '" +
                           t.box.name() + "'; END IF; END $lift$";
}

// The target on the server of `env`, or null when there is none.
inline std::unique_ptr<Target> targetOn(const dbtest::Server& server, const std::string& tag) {
    auto base = morvane_test::serverConnection(server.env);
    if (!base) return nullptr;
    return std::make_unique<Target>(server, *base, tag);
}

}  // namespace cdmtest
