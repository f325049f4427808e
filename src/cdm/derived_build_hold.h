#pragma once
// What a build of a derived table holds on a database target while it runs, and how it, or a later
// run after a stop, puts that back (see stopped_run_leftovers.h): the rows the table had before the
// build, held in `<table>_held_by_morvane` so that a build that fails leaves the table as it was;
// and, on PostgreSQL with few writers, the plain indexes and foreign keys of the table, lifted
// while the rows are written and listed in `<table>_keys_held_by_morvane`.
#include <string>
#include <vector>

#include "drivers/sql_dialect.h"

class ThreadManager;

namespace soci {
class session;
}  // namespace soci

class DerivedBuildHold {
public:
    // The hold of one build of `tableName`, whose sessions come from the manager's pool.
    DerivedBuildHold(sqldialect::Dialect dialect, ThreadManager& threadManager, std::string tableName);
    DerivedBuildHold(DerivedBuildHold const&) = delete;
    DerivedBuildHold& operator=(DerivedBuildHold const&) = delete;

    // The holding table of the rows the target had before the build.
    std::string heldTableName() const;
    // Copies the table's rows into the holding table, after putting back those a stopped build
    // left there; false (logged) when it cannot, and the table is then left as it is.
    bool holdRows(soci::session& session);
    // Lifts the plain indexes and foreign keys of the table (PostgreSQL, with fewer than four worker
    // threads), listing them first; false (logged) only when keys left by an earlier run cannot be
    // put back.
    bool liftKeys();
    // Whether keys are lifted and not yet back.
    bool keysLifted() const { return !heldKeys.empty(); }
    // Puts the lifted keys back; false (logged: the rows break a foreign key) when one cannot be.
    bool putKeysBack();
    // After the writer is done: drops the holding table, putting its rows back first when the
    // build was not `built`; then puts back keys still lifted. False (logged) when the holding table
    // stays or a key cannot be put back.
    bool settle(bool built);
    // Puts back what a run that stopped during a build of the table left on the target: the rows the
    // table had before that build (then holding them again is this build's own doing) and the
    // indexes, foreign keys and clustering mark the build lifted. False (logged) when something
    // could not be put back; it stays for the next try.
    bool putBackWhatAStoppedBuildLeft(soci::session& session);

private:
    // Whether the target holds a table of this name (a holding table left by an earlier run).
    bool tableLeft(soci::session& session, std::string const& name) const;
    // The column names of a table of the target, in their order, as its catalogue gives them.
    std::vector<std::string> columnNames(soci::session& session, std::string const& table) const;
    // Puts the rows of a holding table left by an earlier run back in place of the table's rows and
    // drops it; false (logged, the holding table kept) when they cannot be put back.
    bool putLeftRowsBack(soci::session& session);
    bool settleHeldRows(bool built);

    // An index or a foreign key of the target table that the build lifts: PostgreSQL keeps an index
    // up and checks a foreign key row by row, which costs a build of the table more than all else it
    // does. Each is put back once the table is written: an index built and a key checked over all
    // the rows at once. Only plain ones of one column, which can be made again from their names.
    struct HeldKey {
        char kind;  // 'f' a foreign key, 'i' an index, 'c' the index the table is clustered on
        std::string name, column;
        std::string schema;  // of the index; of the table a foreign key refers to
        std::string referencedTable, referencedColumn;
    };
    // The table that lists the keys lifted while the table is built: a run that stops during the
    // build leaves it, and the next build of the table puts those keys back first.
    std::string heldKeysTableName() const;
    // The keys a query lists (kind, name, column, schema, referenced table and column), in the order
    // they are put back.
    std::vector<HeldKey> readKeys(soci::session& session, std::string const& query) const;
    void putKeyBack(soci::session& session, HeldKey const& key) const;
    // Marks the table clustered on the index of a 'c' key.
    void markClustered(soci::session& session, HeldKey const& key) const;
    // Puts back the keys an earlier run lifted and did not put back; false (logged) when one cannot be.
    bool putLeftKeysBack(soci::session& session);

    sqldialect::Dialect targetDialect;
    ThreadManager& threadManager;
    std::string tableName;
    std::vector<HeldKey> heldKeys;
    bool rowsHeld = false;
};
