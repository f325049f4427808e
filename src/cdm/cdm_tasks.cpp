/*
 * Fills one function-pointer array per schema operation, with one entry per CDM_DRIVER value, and
 * implements each CDMTasks method as a lookup by the bound dialect followed by a call with the
 * driver and the version's definitions. For steps that mean nothing to a dialect, the entries that
 * only prepare, tidy or add keys answer true, so a sequence of steps carries on. Creating,
 * dropping, checking or emptying the CDM answers false for the unknown dialect. A few operations
 * have non-null entries only for the PostgreSQL dialects; elsewhere the method gives a neutral
 * answer without calling anything. Vocabulary emptying and releasing pass a wrapper that keeps
 * only the named tables marked as vocabulary.
 */
#include "cdm/cdm_tasks.h"

#include "cdm/csv_cdm.h"
#include "cdm/mariadb_cdm.h"
#include "cdm/psql_cdm.h"
#include "cdm/sqlserver_cdm.h"
#include "cdm/stopped_run_leftovers.h"

// Used in the Unknown column of drop, exist and create, so those report failure, or no tables
// there, for a driver name without a dialect.
bool ignore_cdm(Driver const*, CDMTables const&) { return false; }
// The Unknown column of truncateOmopDataTables: it fails and leaves `refusal` untouched.
bool ignore_extended_cdm(Driver const*, CDMTables const&, AutomationConfiguration const&, CleanRefusal*) { return false; }
// The skip_ and accept_ answers are true, so a dialect with nothing to do for that step counts the
// step as done.
bool skip_cdm_constraints(Driver const*, CDMTables const&, bool) { return true; }
bool skip_cdm_vocab(Driver const*, CDMTables const&, ThreadManager&) { return true; }
bool skip_cdm_truncateVocabTables(Driver const*, CDMTables const&) { return true; }
bool accept_cdm(Driver const*, CDMTables const&) { return true; }
bool skip_cdm_ensureColumnWidths(Driver const*, CDMWidthMap const&) { return true; }

namespace {

using WidthsOp = bool (*)(Driver const*, CDMWidthMap const&);
using PlainOp = bool (*)(Driver const*, CDMTables const&);
using ManagerOp = bool (*)(Driver const*, CDMTables const&, ThreadManager&);
using FlagOp = bool (*)(Driver const*, CDMTables const&, bool);
using ConfigOp = bool (*)(Driver const*, CDMTables const&, AutomationConfiguration const&, CleanRefusal*);
using PrepareOp = bool (*)(Driver const*, CDMTables const&, CDM_Table const&, std::string const&, bool&);
using FinishOp = bool (*)(Driver const*, CDMTables const&, CDM_Table const&, std::string const&, bool, bool);
using FinishOnOp = bool (*)(CdmConnection&, CDMTables const&, CDM_Table const&, std::string const&, bool, bool);

// Columns in CDM_DRIVER order: CSV, PostgreSQL, MariaDB, ODBC, SQL Server, Unknown.
constexpr int kDialects = 6;

// Every array below has kDialects entries in CDM_DRIVER order. An entry in the wrong position
// sends the operation to another dialect's function, and an initializer left out becomes a null
// pointer.
constexpr WidthsOp ensureColumnWidthsOps[kDialects] = {
    skip_cdm_ensureColumnWidths,      psql_cdm_ensureColumnWidths,      mariadb_cdm_ensureColumnWidths,
    psql_odbc_cdm_ensureColumnWidths, sqlserver_cdm_ensureColumnWidths, skip_cdm_ensureColumnWidths};
// CSV and Unknown report the vocabulary as emptied without touching anything.
constexpr PlainOp truncateVocabTablesOps[kDialects] = {
    skip_cdm_truncateVocabTables,      psql_cdm_truncateVocabTables,      mariadb_cdm_truncateVocabTables,
    psql_odbc_cdm_truncateVocabTables, sqlserver_cdm_truncateVocabTables, skip_cdm_truncateVocabTables};
// The PostgreSQL dialects look for keys from tables outside the CDM, which make them refuse; the
// others answer yes (MariaDB empties the tables with its key checks off).
constexpr PlainOp vocabTablesCanBeEmptiedOps[kDialects] = {
    accept_cdm, psql_cdm_vocabTablesCanBeEmptied, accept_cdm, psql_odbc_cdm_vocabTablesCanBeEmptied, accept_cdm,
    accept_cdm};
// Where a vocabulary table is not loaded beside its rows, it is loaded in place (emptied before).
bool in_place_cdm_prepareVocabTable(Driver const*, CDMTables const&, CDM_Table const&, std::string const&,
                                    bool& beside) {
    // Tells the caller the load goes straight into the table, so the matching finish has nothing
    // to swap.
    beside = false;
    return true;
}
bool in_place_cdm_finishVocabTable(Driver const*, CDMTables const&, CDM_Table const&, std::string const&, bool,
                                   bool loaded) {
    // With no holding table to swap in, the table holds the loaded rows exactly when the load
    // succeeded; the holding name and `beside` are ignored.
    return loaded;
}
// And its indexes and keys come back as they always did.
bool in_place_cdm_addVocabKeys(Driver const*, CDMTables const&, ThreadManager&);

using PutBackOp = bool (*)(Driver const*, CDMTables const&, std::string const&, ThreadManager&);
// True for the dialects whose replacesVocabTables entry is false: they load in place, so no
// holding table is ever made.
bool no_holding_tables(Driver const*, CDMTables const&, std::string const&, ThreadManager&) { return true; }
constexpr PutBackOp putBackHoldingTablesOps[kDialects] = {
    no_holding_tables,                  psql_cdm_putBackHoldingTables, mariadb_cdm_putBackHoldingTables,
    psql_odbc_cdm_putBackHoldingTables, no_holding_tables,             no_holding_tables};

// True at the same positions (PostgreSQL, MariaDB, ODBC) where prepare, finish and put-back have
// dialect functions of their own.
constexpr bool replacesVocabTablesOps[kDialects] = {false, true, true, true, false, false};
// Reuses skip_cdm_truncateVocabTables because its signature matches; CSV, SQL Server and Unknown
// have nothing that blocks a replace.
constexpr PlainOp releaseVocabTablesOps[kDialects] = {
    skip_cdm_truncateVocabTables,     psql_cdm_releaseVocabTables, mariadb_cdm_releaseVocabTables,
    psql_odbc_cdm_releaseVocabTables, skip_cdm_truncateVocabTables, skip_cdm_truncateVocabTables};
constexpr PrepareOp prepareVocabTableOps[kDialects] = {
    in_place_cdm_prepareVocabTable,     psql_cdm_prepareVocabTable,     mariadb_cdm_prepareVocabTable,
    psql_odbc_cdm_prepareVocabTable, in_place_cdm_prepareVocabTable, in_place_cdm_prepareVocabTable};
constexpr FinishOp finishVocabTableOps[kDialects] = {
    in_place_cdm_finishVocabTable,     psql_cdm_finishVocabTable,     mariadb_cdm_finishVocabTable,
    psql_odbc_cdm_finishVocabTable, in_place_cdm_finishVocabTable, in_place_cdm_finishVocabTable};
// PostgreSQL can finish a table on any connection, so that several tables are finished at once.
constexpr FinishOnOp finishVocabTableOnOps[kDialects] = {
    nullptr, psql_cdm_finishVocabTableOn, nullptr, psql_odbc_cdm_finishVocabTableOn, nullptr, nullptr};
using UncheckedKeysOp = std::vector<CDM_Constraint const*> (*)(Driver const*, CDMTables const&, ThreadManager&);
// validateVocabTableKey and dropVocabTableKey decide by finishVocabTableOnOps alone, so this array
// must keep its non-null entries at the same positions.
constexpr UncheckedKeysOp addVocabKeysUncheckedOps[kDialects] = {
    nullptr, psql_cdm_addVocabConstraintsUnchecked, nullptr, psql_odbc_cdm_addVocabConstraintsUnchecked, nullptr,
    nullptr};
// PostgreSQL made each table's indexes with its rows: only the foreign keys are left.
constexpr ManagerOp addVocabKeysOps[kDialects] = {
    skip_cdm_vocab,                    psql_cdm_addVocabConstraints, mariadb_cdm_addVocabKeys,
    psql_odbc_cdm_addVocabConstraints, in_place_cdm_addVocabKeys,    skip_cdm_vocab};
// SQL Server has index and key steps of its own here, while CSV and Unknown skip.
constexpr ManagerOp addVocabTableIndexesOps[kDialects] = {
    skip_cdm_vocab,                psql_cdm_addVocabIndexes,      mariadb_cdm_addVocabIndexes,
    psql_odbc_cdm_addVocabIndexes, sqlserver_cdm_addVocabIndexes, skip_cdm_vocab};
constexpr ManagerOp removeVocabTableIndexesOps[kDialects] = {
    skip_cdm_vocab,                   psql_cdm_removeVocabIndexes,      mariadb_cdm_removeVocabIndexes,
    psql_odbc_cdm_removeVocabIndexes, sqlserver_cdm_removeVocabIndexes, skip_cdm_vocab};
constexpr ManagerOp addVocabTableConstraintsOps[kDialects] = {
    skip_cdm_vocab,                    psql_cdm_addVocabConstraints,      mariadb_cdm_addVocabConstraints,
    psql_odbc_cdm_addVocabConstraints, sqlserver_cdm_addVocabConstraints, skip_cdm_vocab};
constexpr ManagerOp removeVocabTableConstraintsOps[kDialects] = {
    skip_cdm_vocab,                       psql_cdm_removeVocabConstraints,      mariadb_cdm_removeVocabConstraints,
    psql_odbc_cdm_removeVocabConstraints, sqlserver_cdm_removeVocabConstraints, skip_cdm_vocab};
// skipVocabulary is passed through unchanged to the dialect.
constexpr FlagOp removeTableConstraintsOps[kDialects] = {
    skip_cdm_constraints,            psql_cdm_removeConstraints,      mariadb_cdm_removeConstraints,
    psql_odbc_cdm_removeConstraints, sqlserver_cdm_removeConstraints, skip_cdm_constraints};
constexpr FlagOp addTableConstraintsOps[kDialects] = {
    skip_cdm_constraints,         psql_cdm_addConstraints,      mariadb_cdm_addConstraints,
    psql_odbc_cdm_addConstraints, sqlserver_cdm_addConstraints, skip_cdm_constraints};
// Unlike the vocabulary steps, CSV has a real function here and in the three arrays below. Only
// Unknown gets a fixed false answer.
constexpr ConfigOp truncateOmopDataTablesOps[kDialects] = {
    csv_cdm_truncateTables,       psql_cdm_truncateTables,      mariadb_cdm_truncateTables,
    psql_odbc_cdm_truncateTables, sqlserver_cdm_truncateTables, ignore_extended_cdm};
constexpr PlainOp dropOmopCdmTablesOps[kDialects] = {
    csv_cdm_dropTables,       psql_cdm_dropTables,      mariadb_cdm_dropTables,
    psql_odbc_cdm_dropTables, sqlserver_cdm_dropTables, ignore_cdm};
constexpr PlainOp omopCdmTablesExistOps[kDialects] = {
    csv_cdm_tablesExist,       psql_cdm_tablesExist,      mariadb_cdm_tablesExist,
    psql_odbc_cdm_tablesExist, sqlserver_cdm_tablesExist, ignore_cdm};
constexpr PlainOp createOmopCdmTablesOps[kDialects] = {
    csv_cdm_createTables,       psql_cdm_createTables,      mariadb_cdm_createTables,
    psql_odbc_cdm_createTables, sqlserver_cdm_createTables, ignore_cdm};

// Defined after the arrays that name it through the forward declaration. Indexes come before
// foreign keys, and && skips the keys and answers false when the indexes fail.
bool in_place_cdm_addVocabKeys(Driver const* driver, CDMTables const& keys, ThreadManager& manager) {
    return sqlserver_cdm_addVocabIndexes(driver, keys, manager) && sqlserver_cdm_addVocabConstraints(driver, keys, manager);
}

}  // namespace

// getInstance runs in the initializer list, so an unknown version throws before the object exists.
// `tables` binds to the registry's shared instance rather than to a copy.
CDMTasks::CDMTasks(Driver const* driver, CDM_DRIVER dialect, CDM_VERSION version)
    : driver(driver), dialect(dialect), version(version), tables(CDMTables::getInstance(version)) {}

// Only the widths are passed; this is the one operation that does not get the version's
// definitions.
bool CDMTasks::ensureColumnWidths(CDMWidthMap const& widths) const {
    return ensureColumnWidthsOps[dialect](driver, widths);
}

namespace {

// The CDM's tables with only the named vocabulary tables counted as vocabulary, so that emptying
// the vocabulary leaves the others as they are.
class SomeVocabularyTables final : public CDMTables {
public:
    // Copies every table, then clears isVocabulary on vocabulary tables whose exact name is not in
    // `only`. With only = {"concept"}, only the table named concept stays vocabulary; an empty
    // `only` leaves none.
    SomeVocabularyTables(CDMTables const& all, std::set<std::string> const& only) : all(all), tables(all.getTables()) {
        for (CDM_Table& table : tables)
            if (table.isVocabulary && !only.contains(table.name)) table.isVocabulary = false;
    }
    std::vector<CDM_Table> const& getTables() const override { return tables; }
    // Keys and indexes are read through to `all` unfiltered. The wrapper holds `all` by reference
    // and must not outlive it, which holds here because each one lives for a single call.
    std::vector<CDM_Constraint> const& getConstraints() const override { return all.getConstraints(); }
    std::vector<CDM_Index> const& getIndices() const override { return all.getIndices(); }

private:
    CDMTables const& all;
    std::vector<CDM_Table> tables;
};

}  // namespace

// A fresh wrapper is built on each call, so the dialect empties only the named tables.
bool CDMTasks::truncateVocabTables(std::set<std::string> const& only) const {
    SomeVocabularyTables const some(tables, only);
    return truncateVocabTablesOps[dialect](driver, some);
}
bool CDMTasks::replacesVocabTables() const { return replacesVocabTablesOps[dialect]; }
// Answered by the leftovers module from the dialect alone, not from the arrays here.
bool CDMTasks::hasLock() const { return leftovers::underCdmLock(dialect); }
// The same wrapper as truncateVocabTables, so only the named tables are released.
bool CDMTasks::releaseVocabTables(std::set<std::string> const& only) const {
    SomeVocabularyTables const some(tables, only);
    return releaseVocabTablesOps[dialect](driver, some);
}
bool CDMTasks::putBackHoldingTables(std::string const& holdingSuffix, ThreadManager& manager) const {
    return putBackHoldingTablesOps[dialect](driver, tables, holdingSuffix, manager);
}
// The dialect gets the whole version set beside the one table, for example to find keys that refer
// to it.
bool CDMTasks::prepareVocabTable(CDM_Table const& table, std::string const& holding, bool& beside) const {
    return prepareVocabTableOps[dialect](driver, tables, table, holding, beside);
}
bool CDMTasks::finishVocabTable(CDM_Table const& table, std::string const& holding, bool beside, bool loaded) const {
    return finishVocabTableOps[dialect](driver, tables, table, holding, beside, loaded);
}
// Decided only by whether the on-connection finisher exists for the dialect.
bool CDMTasks::finishesVocabTablesApart() const { return finishVocabTableOnOps[dialect] != nullptr; }
bool CDMTasks::finishVocabTable(CdmConnection& connection, CDM_Table const& table, std::string const& holding,
                                bool beside, bool loaded) const {
    FinishOnOp const op = finishVocabTableOnOps[dialect];
    // Without a finisher the call answers false and does nothing.
    return op != nullptr && op(connection, tables, table, holding, beside, loaded);
}
std::vector<CDM_Constraint const*> CDMTasks::addVocabTableKeysUnchecked(CDMTables const& keys,
                                                                       ThreadManager& manager) const {
    UncheckedKeysOp const op = addVocabKeysUncheckedOps[dialect];
    // Where the dialect has no unchecked path, an empty list means there are no keys left to
    // validate.
    return op != nullptr ? op(driver, keys, manager) : std::vector<CDM_Constraint const*>{};
}
bool CDMTasks::validateVocabTableKey(CdmConnection& connection, CDM_Constraint const& fk) const {
    // Where keys are never added unchecked there is nothing to check, so the answer is true. The
    // same psql function serves both the PostgreSQL and ODBC columns.
    return !finishesVocabTablesApart() || psql_cdm_validateVocabConstraint(connection, fk);
}
bool CDMTasks::validateVocabTableKey(CDM_Constraint const& fk) const {
    auto connection = cdmConnectionOf(driver);
    // When cdmConnectionOf gives no connection, the key counts as holding.
    return !connection || validateVocabTableKey(*connection, fk);
}
void CDMTasks::dropVocabTableKey(CDM_Constraint const& fk) const {
    // On other dialects this does nothing, and without a connection nothing is dropped and nothing
    // reports it.
    if (!finishesVocabTablesApart()) return;
    if (auto connection = cdmConnectionOf(driver)) psql_cdm_dropVocabConstraint(*connection, fk);
}
// Uses the caller's `keys` set, not the version's full set.
bool CDMTasks::addVocabTableKeys(CDMTables const& keys, ThreadManager& manager) const {
    return addVocabKeysOps[dialect](driver, keys, manager);
}
bool CDMTasks::removeVocabTableConstraints(CDMTables const& keys, ThreadManager& manager) const {
    return removeVocabTableConstraintsOps[dialect](driver, keys, manager);
}
bool CDMTasks::vocabTablesCanBeEmptied() const { return vocabTablesCanBeEmptiedOps[dialect](driver, tables); }
bool CDMTasks::addVocabTableIndexes(ThreadManager& manager) const {
    return addVocabTableIndexesOps[dialect](driver, tables, manager);
}
bool CDMTasks::removeVocabTableIndexes(ThreadManager& manager) const {
    return removeVocabTableIndexesOps[dialect](driver, tables, manager);
}
bool CDMTasks::addVocabTableConstraints(ThreadManager& manager) const {
    return addVocabTableConstraintsOps[dialect](driver, tables, manager);
}
bool CDMTasks::removeVocabTableConstraints(ThreadManager& manager) const {
    return removeVocabTableConstraintsOps[dialect](driver, tables, manager);
}
bool CDMTasks::removeTableConstraints(bool skipVocabulary) const {
    return removeTableConstraintsOps[dialect](driver, tables, skipVocabulary);
}
bool CDMTasks::addTableConstraints(bool skipVocabulary) const {
    return addTableConstraintsOps[dialect](driver, tables, skipVocabulary);
}
// skipVocabulary is false, so the vocabulary keys inside `only` are added too.
bool CDMTasks::addTableConstraints(CDMTables const& only) const {
    return addTableConstraintsOps[dialect](driver, only, false);
}
bool CDMTasks::truncateOmopDataTables(AutomationConfiguration const& config, CleanRefusal* refusal) const {
    return truncateOmopDataTablesOps[dialect](driver, tables, config, refusal);
}
bool CDMTasks::truncateOmopDataTables(AutomationConfiguration const& config, CDMTables const& only,
                                      CleanRefusal* refusal) const {
    // The dialect cleans `only` in place of the version's full set.
    return truncateOmopDataTablesOps[dialect](driver, only, config, refusal);
}
// For CSV each of these three goes to its file-based function; for Unknown each answers false.
bool CDMTasks::dropOmopCdmTables() const { return dropOmopCdmTablesOps[dialect](driver, tables); }
bool CDMTasks::omopCdmTablesExist() const { return omopCdmTablesExistOps[dialect](driver, tables); }
bool CDMTasks::createOmopCdmTables() const { return createOmopCdmTablesOps[dialect](driver, tables); }
