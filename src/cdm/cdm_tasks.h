#pragma once
// The single entry point for every schema operation on the CDM target: binds the CDM driver, its
// dialect and its CDM version, and forwards each operation to the dialect's function, picked from
// one table per operation indexed by CDM_DRIVER.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cdm/cdm_connection.h"
#include "cdm/cdm_names.h"
#include "cdm/cdm_tables.h"

class AutomationConfiguration;
class ThreadManager;

// The fixed answers of operations that mean nothing for a dialect.
bool ignore_cdm(Driver const* driver, CDMTables const& tables);
bool ignore_extended_cdm(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config,
                         CleanRefusal* refusal = nullptr);
bool skip_cdm_constraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary);
bool skip_cdm_vocab(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool skip_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables);
bool accept_cdm(Driver const* driver, CDMTables const& tables);
bool skip_cdm_ensureColumnWidths(Driver const* driver, CDMWidthMap const& widths);

class CDMTasks {
public:
    // Throws NoSuchVersion for a version outside the enumeration.
    CDMTasks(Driver const* driver, CDM_DRIVER dialect, CDM_VERSION version);

    bool ensureColumnWidths(CDMWidthMap const& widths) const;
    // Empties only the vocabulary tables named in `only`; the others keep their rows.
    bool truncateVocabTables(std::set<std::string> const& only) const;
    // Whether truncateVocabTables can succeed, asked before anything else changes; false, with
    // the reason logged, when the target would refuse it.
    bool vocabTablesCanBeEmptied() const;
    // Whether a vocabulary table that holds rows is loaded beside them and replaced only once its
    // load is whole (PostgreSQL, also through ODBC, and MariaDB). Elsewhere the vocabulary tables
    // are emptied before the load.
    bool replacesVocabTables() const;
    // Drops what would keep a load from replacing the named vocabulary tables (on PostgreSQL the
    // keys of the CDM's data tables that refer to them, which the constraint step adds back); their
    // rows stay. False, logged, when a table outside the CDM refers to one of them.
    bool releaseVocabTables(std::set<std::string> const& only) const;
    // Puts back every holding table (`<table><holdingSuffix>`) that a vocabulary load which stopped
    // left behind, whatever the run loads; run before anything else touches the CDM. True where the
    // dialect makes none. False, with what was found logged, when one cannot be put back.
    bool putBackHoldingTables(std::string const& holdingSuffix, ThreadManager& manager) const;
    // The lock a run holds on the CDM, named by the CDM's database and schema; the server lets it go
    // when the run's connection ends, however the run ends. A run holds it whole while it loads the
    // vocabulary, drops the CDM to make it anew, empties its data tables or puts back what a stopped
    // run left, and shared with other runs while it writes rows to the data tables and builds derived
    // tables: a run that wants it whole waits for every run that shares it, and one that wants to
    // share it waits for the run that holds it whole (on MariaDB, which has no shared lock, a share is
    // one of kLoadSlots named locks, so that many runs at most load side by side).
    // `Held` once this run holds it, and where the dialect has no lock (hasLock); `Busy` when another
    // run keeps it from this one (only without `wait`: with it the run waits, saying so at once and
    // every minute, and once it holds the lock says what the other run did, by what that run still
    // holds of the lock: it is over, it is gone and left what the caller puts back, or it did that
    // work and now shares the lock beside this run); `Failed`, logged, when the server cannot be
    // asked. lockCdm while this run shares the lock takes it whole beside the share when no other run
    // shares it (without `wait` only); so does shareCdmLock `wholeIfAlone` after a wait, where the
    // other run left something to put back, so that it can say which run puts that back.
    enum class CdmLock { Held, Busy, Failed };
    // What this run holds of the CDM's lock: the gate a run passes to take it (held with the lock
    // whole), the lock shared or whole (on MariaDB the load slot shared, every slot whole), and the
    // derived builds' lock.
    struct HeldLock {
        bool gate = false;
        bool shared = false;
        bool whole = false;
        bool derived = false;
        int slot = -1;
        std::vector<int> slots;
        bool any() const { return gate || shared || whole || derived || slot >= 0 || !slots.empty(); }
    };
    static constexpr int kLoadSlots = 32;
    CdmLock lockCdm(bool wait) const;
    CdmLock shareCdmLock(bool wait, bool wholeIfAlone = false) const;
    // From the lock held whole to a share of it, with no moment between in which another run could
    // take it whole; nothing when this run holds it whole not or only shares it.
    void keepCdmLockShared() const;
    // Lets go of whatever this run holds of the lock (and of the derived builds' lock).
    void unlockCdm() const;
    // Whether the lock this run took is still its own: false, logged, when the connection that held it
    // was lost (the server then let it go, and another run may have emptied or made the CDM anew
    // meanwhile). True where the dialect has no lock or this run took none.
    bool lockStillHeld() const;
    // Whether runs on this CDM keep each other out by its lock (PostgreSQL, also through ODBC, and
    // MariaDB). Where they do not, runs on the CDM must not overlap.
    bool hasLock() const;
    // The lock of the builds of derived tables after the transformation, which one run at a time
    // holds, always waited for, beside its share of the CDM's lock (taken first if the run holds
    // none): a run that waits for either can say that derived tables are being built.
    // unlockDerivedTables lets go of the builds' lock alone.
    CdmLock lockForDerivedTables() const;
    void unlockDerivedTables() const;
    // Whether another run holds the lock to build derived tables.
    bool derivedTablesBeingBuilt() const;
    // Under the lock, the mark by which a run that waits can say that the data tables are being
    // emptied; a mark that cannot be made is a warning.
    void markCleaning() const;
    void clearCleaningMark() const;
    // Whether another run holds the lock to empty the data tables.
    bool dataTablesBeingEmptied() const;
    // The mark a run makes before it takes the first foreign key off for a vocabulary load, and
    // clears once every key is back: a run that finds it knows that a load stopped with keys off.
    // Its being there is the whole record, so a stop cannot leave it half written.
    bool markKeysOff() const;
    bool clearKeysOffMark() const;
    // Where the mark of a stopped load is there: puts back every foreign key of the CDM (its two
    // tables there) that the database lacks and checks every key left unchecked, as a finished
    // load does: a key whose rows do not hold is left off with a warning. Then clears the mark.
    // False, the keys named, when some other key could not be put back (the mark stays, so the
    // next run tries again). Only under the CDM lock.
    bool putBackKeysOfStoppedLoad() const;
    // Makes a vocabulary table ready for its load: a table without rows is loaded in place, one
    // with rows beside them into `holding`, a new table like it (`beside` set). False, logged, when
    // it cannot be made ready (finishVocabTable still tidies up).
    bool prepareVocabTable(CDM_Table const& table, std::string const& holding, bool& beside) const;
    // Ends a table's load: when `loaded`, the loaded rows become the table's; otherwise (or when that
    // fails) the table keeps the rows it had, or is empty again. True when it holds the loaded rows.
    bool finishVocabTable(CDM_Table const& table, std::string const& holding, bool beside, bool loaded) const;
    // Whether finishVocabTable can run on a connection of the caller's, and the foreign keys can be
    // added unchecked and checked apart (PostgreSQL, also through ODBC): several tables are then
    // finished, and their keys checked, at once.
    bool finishesVocabTablesApart() const;
    // finishVocabTable on `connection`; false where the dialect cannot (finishesVocabTablesApart).
    bool finishVocabTable(CdmConnection& connection, CDM_Table const& table, std::string const& holding, bool beside,
                          bool loaded) const;
    // In place of addVocabTableKeys where finishesVocabTablesApart: the foreign keys of `keys` added
    // without a look at their rows (a key that cannot be added is a warning); those added, each to be
    // checked by validateVocabTableKey. Elsewhere none.
    std::vector<CDM_Constraint const*> addVocabTableKeysUnchecked(CDMTables const& keys,
                                                                  ThreadManager& manager) const;
    // Checks the rows of a key added unchecked, on `connection` or the CDM connection; false, with the
    // warning addVocabTableKeys gives, where they do not hold: dropVocabTableKey then takes the key
    // off, once no check of another key runs (a drop beside a check can deadlock).
    bool validateVocabTableKey(CdmConnection& connection, CDM_Constraint const& fk) const;
    bool validateVocabTableKey(CDM_Constraint const& fk) const;
    void dropVocabTableKey(CDM_Constraint const& fk) const;
    // After a load: the indexes of `keys` that their vocabulary tables lack, and the foreign keys of
    // `keys` whose rows hold; each other one is a warning.
    bool addVocabTableKeys(CDMTables const& keys, ThreadManager& manager) const;
    // Drops the foreign keys of vocabulary tables among `keys`.
    bool removeVocabTableConstraints(CDMTables const& keys, ThreadManager& manager) const;
    bool addVocabTableIndexes(ThreadManager& manager) const;
    bool removeVocabTableIndexes(ThreadManager& manager) const;
    bool addVocabTableConstraints(ThreadManager& manager) const;
    bool removeVocabTableConstraints(ThreadManager& manager) const;
    // With skipVocabulary the foreign keys of vocabulary tables are left alone.
    bool removeTableConstraints(bool skipVocabulary) const;
    bool addTableConstraints(bool skipVocabulary) const;
    // Every foreign key of `only` (tables of this version, a part of its keys).
    bool addTableConstraints(CDMTables const& only) const;
    // Cleans the data tables that the configuration loads; false, with `refusal` (when given) naming
    // the table that could not be emptied and why, when one could not be. On PostgreSQL (also
    // through ODBC) and SQL Server a clean that fails changes nothing; on MariaDB and a CSV target the
    // tables emptied before the failure stay empty (the dialects log which).
    bool truncateOmopDataTables(AutomationConfiguration const& config, CleanRefusal* refusal = nullptr) const;
    // The same, limited to `only` (tables of this version that the target holds).
    bool truncateOmopDataTables(AutomationConfiguration const& config, CDMTables const& only,
                                CleanRefusal* refusal = nullptr) const;
    bool dropOmopCdmTables() const;
    bool omopCdmTablesExist() const;
    bool createOmopCdmTables() const;
    // The mark of the CDM being made (cdm/cdm_making.h), made before `create omop cdm` drops or
    // makes anything and dropped once the CDM is whole; nothing on a CSV target. False, logged, on a
    // database error. cdmMadeHalf: whether it is there (nullopt, logged, when that cannot be read).
    bool markCdmBeingMade() const;
    bool clearCdmBeingMadeMark() const;
    std::optional<bool> cdmMadeHalf() const;
    // Drops every CDM table that is there, whatever of it a stopped making left: the start of
    // making such a CDM anew. False, logged, when that fails.
    bool dropHalfMadeCdm() const;
    // The tables of the version that the session's schema holds, in the definitions' order: whether
    // a CDM is there, partly or whole, before a making. None where the dialect has no mark (a CSV
    // target counts as there as soon as one table file is); nullopt, logged, when the catalogue
    // cannot be read.
    std::optional<std::vector<std::string>> cdmTablesThere() const;
    // After a making's foreign keys: those of the version that the database lacks on their own
    // table although their rows hold (a key whose rows do not hold is left off with a warning, as
    // after a vocabulary load). None where the dialect has no mark; nullopt, logged, when the
    // catalogue cannot be read.
    std::optional<std::vector<std::string>> keysNotMade() const;

    CDMTables const& getTables() const { return tables; }
    // The CDM driver, whose connection the operations use.
    Driver const* getDriver() const { return driver; }
    CDM_DRIVER getDialect() const { return dialect; }
    CDM_VERSION getVersion() const { return version; }

private:
    Driver const* driver;
    CDM_DRIVER dialect;
    CDM_VERSION version;
    CDMTables const& tables;
    mutable HeldLock held;
};
