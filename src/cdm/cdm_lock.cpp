// The lock of a CDM, which one run at a time holds while it loads the vocabulary, makes the CDM
// anew, builds derived tables or puts back what a stopped run left; and the mark by which the run
// after a stopped vocabulary load knows that foreign keys are off.
#include <chrono>
#include <set>
#include <thread>

#include <soci/soci.h>

#include "cdm/cdm_ddl_runs.h"
#include "cdm/cdm_making.h"
#include "cdm/cdm_tasks.h"
#include "cdm/psql_cdm.h"
#include "cdm/stopped_run_leftovers.h"
#include "util/exception_text.h"
#include "util/test_pause.h"
#include "util/utf8_text.h"

using cdmddl::foreignKeyName;
using cdmddl::log;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

// The table whose being there says that a vocabulary load has foreign keys off. Not named like a
// holding table (`<table>_loading_by_morvane`), which the put-back of holding tables would take for one.
constexpr char const* kKeysOffMark = leftovers::kVocabularyKeysOff;

bool isMariaDb(CDM_DRIVER dialect) { return dialect == CDM_MARIADB; }

// The schema of the session in the catalogue's queries, and the type its names are read as.
std::string schemaOf(CDM_DRIVER dialect) { return isMariaDb(dialect) ? "DATABASE()" : "current_schema()"; }
std::string nameType(CDM_DRIVER dialect) { return isMariaDb(dialect) ? "CHAR(255)" : "VARCHAR(255)"; }

std::set<std::string> firstColumn(CdmConnection& c, std::string const& sql) {
    std::set<std::string> names;
    for (auto const& row : c.queryTexts(sql))
        if (!row.empty()) names.insert(row.front());
    return names;
}

// What a stopped load took off a vocabulary table it loaded in place, the table having been empty:
// its primary key (PostgreSQL) and its indexes. They go back before the foreign keys, which need the
// primary key of the table they refer to; the rows the load left stay.
void putBackTableKeys(CdmConnection& c, CDM_DRIVER dialect, CDMTables const& tables,
                      std::set<std::string> const& present) {
    std::set<std::string> const keyed =
        firstColumn(c, "SELECT CAST(table_name AS " + nameType(dialect) +
                           ") FROM information_schema.table_constraints WHERE constraint_type = 'PRIMARY KEY' AND "
                           "table_schema = " +
                           schemaOf(dialect));
    std::set<std::string> const indexes = firstColumn(
        c, isMariaDb(dialect) ? "SELECT CAST(index_name AS CHAR(255)) FROM information_schema.statistics WHERE "
                                "table_schema = DATABASE()"
                              : "SELECT CAST(indexname AS VARCHAR(255)) FROM pg_indexes WHERE schemaname = "
                                "current_schema()");
    // A load stopped between making a clustering index and clustering its table on it leaves the
    // index without the mark.
    std::set<std::string> const clustered =
        isMariaDb(dialect) ? std::set<std::string>{}
                           : firstColumn(c, "SELECT CAST(ic.relname AS VARCHAR(255)) FROM pg_index i JOIN pg_class ic "
                                            "ON ic.oid = i.indexrelid WHERE i.indisclustered AND ic.relnamespace = "
                                            "CAST(current_schema() AS regnamespace)");
    for (CDM_Table const& table : tables.getTables()) {
        if (!table.isVocabulary || !present.contains(table.name)) continue;
        std::string const what = "Could not put back what a stopped vocabulary load took off table " + table.name;
        if (table.hasPrimaryKey && !keyed.contains(table.name)) {
            log(warn, "A vocabulary load that stopped left the primary key of {} off: it is put back", table.name);
            try {
                c.execute(cdmddl::addPrimaryKey(table));
            } catch (soci::soci_error const& e) {
                log(warn, "{}: {}", what, Morvane::errorText(e));
            }
        }
        for (CDM_Index const* index : cdmddl::indexesOf(tables, table.name)) {
            bool const made = indexes.contains(index->name);
            if (made && (!index->clustered || isMariaDb(dialect) || clustered.contains(index->name))) continue;
            try {
                if (!made) c.execute(cdmddl::createIndex(*index));
                if (index->clustered && !isMariaDb(dialect))
                    c.execute("CLUSTER " + table.name + " USING " + index->name);
            } catch (soci::soci_error const& e) {
                log(warn, "{}: {}", what, Morvane::errorText(e));
            }
        }
    }
}

// The CDM the lock is named by, for the log; the lock itself is asked for with the same names.
// The names are the server's, shown as other outside text is.
std::string lockedCdm(CdmConnection& c, CDM_DRIVER dialect) {
    auto rows = c.queryTexts(isMariaDb(dialect) ? "SELECT CAST(DATABASE() AS CHAR(255))"
                                                : "SELECT CAST(current_database() AS VARCHAR(255)), "
                                                  "CAST(current_schema() AS VARCHAR(255))");
    if (rows.empty() || rows.front().empty()) return "(unnamed)";
    if (rows.front().size() == 1) return "database " + Morvane::shownText(rows.front()[0]);
    return "database " + Morvane::shownText(rows.front()[0]) + ", schema " + Morvane::shownText(rows.front()[1]);
}

// PostgreSQL's advisory locks are the database's own: the first number is this program's, the second
// the schema's. MariaDB's named locks are the server's: the name holds the database's. The names
// are those the lock had when it guarded the vocabulary alone, so that runs of an earlier build and
// of this one still keep each other out. Beside the lock its run holds a mark of what it does while
// it builds derived tables or empties the data tables, so that a run waiting for the lock can say
// what the other run does; only the run that holds the lock takes a mark, and the others look at it
// without taking it.
constexpr char const* kPsqlSchemaKey = "hashtext(COALESCE(current_schema(), ''))";

struct LockName {
    char const* psqlNumber;
    std::string mariaDb;
    std::string psql() const { return std::string(psqlNumber) + ", " + kPsqlSchemaKey; }
};
LockName const kCdmLock{"1836020342", "CONCAT('morvane_vocabulary_', MD5(DATABASE()))"};
LockName const kDerivedMark{"1836020343", "CONCAT('morvane_derived_', MD5(DATABASE()))"};
LockName const kCleaningMark{"1836020344", "CONCAT('morvane_cleaning_', MD5(DATABASE()))"};

// 1 once this session holds the lock, 0 when another does.
long long tryLock(CdmConnection& c, CDM_DRIVER dialect, LockName const& lock = kCdmLock) {
    if (isMariaDb(dialect)) return c.queryInteger("SELECT COALESCE(GET_LOCK(" + lock.mariaDb + ", 0), -1)");
    return c.queryInteger("SELECT CASE WHEN pg_try_advisory_lock(" + lock.psql() + ") THEN 1 ELSE 0 END");
}

void unlock(CdmConnection& c, CDM_DRIVER dialect, LockName const& lock) {
    if (isMariaDb(dialect))
        c.queryInteger("SELECT RELEASE_LOCK(" + lock.mariaDb + ")");
    else
        c.queryInteger("SELECT CASE WHEN pg_advisory_unlock(" + lock.psql() + ") THEN 1 ELSE 0 END");
}

// Whether a session holds the mark, looked at in the server's list of locks: a look that took the
// mark, even for a moment, would fail the run that takes the lock in that moment.
bool markHeld(CdmConnection& c, CDM_DRIVER dialect, LockName const& mark) {
    if (isMariaDb(dialect)) return c.queryInteger("SELECT COALESCE(IS_FREE_LOCK(" + mark.mariaDb + "), 1)") == 0;
    // A lock on two numbers is listed with the first as classid, the second as objid and 2 as objsubid.
    return c.queryInteger(std::string("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
                                      "database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                                      "AND classid = ") +
                          mark.psqlNumber + " AND objid = CAST(" + kPsqlSchemaKey + " AS oid) AND objsubid = 2") > 0;
}

// Takes a mark beside the lock this session holds. No other run takes a mark without the lock, but a
// run of an earlier build looked at the derived builds' mark by taking it for a moment: that is
// waited out.
void takeMark(CdmConnection& c, CDM_DRIVER dialect, LockName const& mark) {
    auto const giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tryLock(c, dialect, mark) != 1) {
        if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error("its mark is held by another run");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// What a waiting run says of the other run's work: when it waits, while it waits, and once it has
// the lock, after a run that ended or one that stopped before its end.
struct OtherWork {
    char const* waits;
    char const* still;
    char const* done;
    char const* stopped;
};
OtherWork const kOtherLoads{
    "Another run is loading the vocabulary of this CDM ({}): this run waits until that load is done",
    "Still waiting for the other run's vocabulary load of this CDM ({}): {} min so far",
    "The other run's vocabulary load of this CDM is done: this run goes on",
    "The other run's vocabulary load of this CDM stopped before its end: this run puts back what it left, then "
    "goes on"};
OtherWork const kOtherBuilds{
    "Another run is building the derived tables of this CDM ({}): this run waits until those builds are done",
    "Still waiting for the other run's builds of derived tables of this CDM ({}): {} min so far",
    "The other run's builds of derived tables of this CDM are done: this run goes on",
    "The other run's builds of derived tables of this CDM stopped before their end: this run puts back what they "
    "left, then goes on"};
OtherWork const kOtherCleans{
    "Another run is emptying the data tables of this CDM ({}): this run waits until that is done",
    "Still waiting for the other run's emptying of the data tables of this CDM ({}): {} min so far",
    "The other run has emptied the data tables of this CDM: this run goes on",
    "The other run's emptying of the data tables of this CDM stopped before its end: this run puts back what it "
    "left, then goes on"};
OtherWork const kOtherMakes{
    "Another run is making this CDM ({}): this run waits until that run is over",
    "Still waiting for the other run that makes this CDM ({}): {} min so far",
    "The other run that made this CDM is over: this run goes on",
    "The other run that made this CDM stopped before its end: this run goes on, on a CDM that is half made"};

// What the run that holds the lock does, by its mark; a run without one makes the CDM (its table mark
// says so) or loads the vocabulary.
OtherWork const& otherWork(CdmConnection& c, CDM_DRIVER dialect) {
    if (markHeld(c, dialect, kDerivedMark)) return kOtherBuilds;
    if (markHeld(c, dialect, kCleaningMark)) return kOtherCleans;
    return cdmmaking::marked(c, dialect) ? kOtherMakes : kOtherLoads;
}

// Whether the CDM holds anything a stopped run leaves: a run that ends puts back what it holds.
bool leftoversThere(CdmConnection& c, CDM_DRIVER dialect) {
    for (std::string const& table : cdmmaking::tablesThere(c, dialect))
        if (leftovers::isLeftover(table)) return true;
    return false;
}

// Takes the CDM's lock on the connection, waiting for it with `wait`; then the `mark`, if any.
CDMTasks::CdmLock takeLock(CdmConnection& c, CDM_DRIVER dialect, bool wait, LockName const* mark) {
    using Lock = CDMTasks::CdmLock;
    try {
        long long got = tryLock(c, dialect);
        if (got == 0) {
            if (!wait) return Lock::Busy;
            // Another run loads the vocabulary, empties the data tables or builds derived tables: this
            // run does its work after, rather than fail a batch of runs started together. The log says
            // so, and keeps saying so while the wait lasts.
            std::string const cdm = lockedCdm(c, dialect);
            OtherWork const* other = &otherWork(c, dialect);
            Morvane::testpause::at("cdm-lock-looked");
            log(warn, fmt::runtime(other->waits), cdm);
            auto const start = std::chrono::steady_clock::now();
            auto told = start;
            while ((got = tryLock(c, dialect)) == 0) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                auto const now = std::chrono::steady_clock::now();
                if (now - told >= std::chrono::minutes(1)) {
                    told = now;
                    other = &otherWork(c, dialect);
                    log(info, fmt::runtime(other->still), cdm,
                        std::chrono::duration_cast<std::chrono::minutes>(now - start).count());
                }
            }
            // Once this run holds the lock no other run's work can be live: what is there was left by
            // the run waited for, stopped, and the caller puts it back.
            if (got == 1) {
                if (leftoversThere(c, dialect))
                    log(warn, "{}", other->stopped);
                else
                    log(info, "{}", other->done);
            }
        }
        if (got != 1) throw std::runtime_error("the server gave no answer");
        if (mark != nullptr) {
            try {
                takeMark(c, dialect, *mark);
            } catch (...) {
                unlock(c, dialect, kCdmLock);
                throw;
            }
        }
        return Lock::Held;
    } catch (std::exception const& e) {
        log(err, "Could not take the lock of the CDM: {}", Morvane::errorText(e));
    }
    return Lock::Failed;
}

}  // namespace

CDMTasks::CdmLock CDMTasks::lockCdm(bool wait) const {
    if (!hasLock()) return CdmLock::Held;
    auto c = cdmConnectionOf(driver);
    if (!c) return CdmLock::Failed;
    return takeLock(*c, dialect, wait, nullptr);
}

CDMTasks::CdmLock CDMTasks::lockForDerivedTables() const {
    if (!hasLock()) return CdmLock::Held;
    auto c = cdmConnectionOf(driver);
    if (!c) return CdmLock::Failed;
    return takeLock(*c, dialect, true, &kDerivedMark);
}

bool CDMTasks::derivedTablesBeingBuilt() const {
    if (!hasLock()) return false;
    auto c = cdmConnectionOf(driver);
    if (!c) return false;
    try {
        return markHeld(*c, dialect, kDerivedMark);
    } catch (std::exception const&) {
        return false;
    }
}

bool CDMTasks::dataTablesBeingEmptied() const {
    if (!hasLock()) return false;
    auto c = cdmConnectionOf(driver);
    if (!c) return false;
    try {
        return markHeld(*c, dialect, kCleaningMark);
    } catch (std::exception const&) {
        return false;
    }
}

void CDMTasks::markCleaning() const {
    if (!hasLock()) return;
    auto c = cdmConnectionOf(driver);
    if (!c) return;
    try {
        takeMark(*c, dialect, kCleaningMark);
    } catch (std::exception const& e) {
        // A run that waits then says that the vocabulary is being loaded; the lock keeps it out all the same.
        log(warn, "Could not mark the CDM as having its data tables emptied: {}", Morvane::errorText(e));
    }
}

void CDMTasks::clearCleaningMark() const {
    if (!hasLock()) return;
    auto c = cdmConnectionOf(driver);
    if (!c) return;
    try {
        unlock(*c, dialect, kCleaningMark);
    } catch (std::exception const& e) {
        log(warn, "Could not let go of the mark of the data tables being emptied: {}", Morvane::errorText(e));
    }
}

void CDMTasks::unlockCdm() const {
    if (!hasLock()) return;
    auto c = cdmConnectionOf(driver);
    if (!c) return;
    try {
        unlock(*c, dialect, kCdmLock);
    } catch (std::exception const& e) {
        // The server lets it go with the connection, at the end of the run.
        log(warn, "Could not let go of the lock of the CDM: {}", Morvane::errorText(e));
    }
}

void CDMTasks::unlockDerivedTables() const {
    if (!hasLock()) return;
    auto c = cdmConnectionOf(driver);
    if (!c) return;
    try {
        unlock(*c, dialect, kDerivedMark);
    } catch (std::exception const& e) {
        log(warn, "Could not let go of the mark of derived builds on the CDM: {}", Morvane::errorText(e));
    }
    unlockCdm();
}

bool CDMTasks::markKeysOff() const {
    return !replacesVocabTables() ||
           runOnMark(
               driver, std::string("CREATE TABLE IF NOT EXISTS ") + kKeysOffMark + " (marked integer)", err,
               std::string("Could not mark the CDM's foreign keys as being taken off (table ") + kKeysOffMark + ")");
}

bool CDMTasks::clearKeysOffMark() const {
    return !replacesVocabTables() || runOnMark(driver, std::string("DROP TABLE IF EXISTS ") + kKeysOffMark, warn,
                                               std::string("Could not drop ") + kKeysOffMark);
}

bool CDMTasks::putBackKeysOfStoppedLoad() const {
    if (!replacesVocabTables()) return true;
    auto c = cdmConnectionOf(driver);
    if (!c) return false;
    std::set<std::string> present;
    std::set<std::pair<std::string, std::string>> keys;
    try {
        present = cdmmaking::tablesThere(*c, dialect);
        if (!present.contains(kKeysOffMark)) return true;
        putBackTableKeys(*c, dialect, tables, present);
        keys = cdmmaking::keysThere(*c, dialect);
    } catch (soci::soci_error const& e) {
        log(err, "Could not look for the foreign keys a stopped vocabulary load took off: {}", Morvane::errorText(e));
        return false;
    }
    // Every key of the CDM, not only those of the stopped load's tables: the load took off the keys
    // from the data tables too, and which ones depends on what the run did before it stopped.
    // A key whose table is not there is not the load's doing.
    auto missing = [&](CDM_Constraint const& fk) {
        return present.contains(fk.table) && present.contains(fk.refTable) && !keys.contains({fk.table, foreignKeyName(fk)});
    };
    CDMTablesPart const lacking(
        tables, [](CDM_Table const&) { return true; }, missing, [](CDM_Index const&) { return false; });
    std::set<std::string> unchecked;
    if (!isMariaDb(dialect)) {
        try {
            // CAST, not `::`: through ODBC a colon starts a parameter.
            unchecked = firstColumn(*c, "SELECT CAST(conname AS VARCHAR(255)) FROM pg_constraint WHERE contype = 'f' "
                                        "AND NOT convalidated AND connamespace = CAST(current_schema() AS "
                                        "regnamespace)");
        } catch (soci::soci_error const& e) {
            log(err, "Could not look for the foreign keys a stopped vocabulary load left unchecked: {}",
                Morvane::errorText(e));
            return false;
        }
    }
    std::size_t uncheckedKeys = 0;
    for (CDM_Constraint const& fk : tables.getConstraints()) uncheckedKeys += unchecked.contains(foreignKeyName(fk));
    if (lacking.getConstraints().empty() && uncheckedKeys == 0) return clearKeysOffMark();
    log(warn, "A vocabulary load that stopped left {} foreign key(s) of the CDM off and {} unchecked: they are put "
              "back",
        lacking.getConstraints().size(), uncheckedKeys);
    if (!lacking.getConstraints().empty()) addTableConstraints(lacking);
    for (CDM_Constraint const& fk : tables.getConstraints())
        if (unchecked.contains(foreignKeyName(fk)) && !psql_cdm_validateVocabConstraint(*c, fk))
            psql_cdm_dropVocabConstraint(*c, fk);

    // What is still off: a key whose rows do not hold has had its warning and stays off, as after a
    // finished load; any other could not be put back.
    std::string failed;
    try {
        keys = cdmmaking::keysThere(*c, dialect);
        for (CDM_Constraint const& fk : tables.getConstraints())
            if (missing(fk) && !cdmmaking::rowsBreak(*c, fk)) failed += (failed.empty() ? "" : ", ") + foreignKeyName(fk);
    } catch (soci::soci_error const& e) {
        log(err, "Could not tell which foreign keys are back: {}", Morvane::errorText(e));
        return false;
    }
    if (!failed.empty()) {
        log(err, "The foreign keys {} that a stopped vocabulary load took off could not be put back (the warnings "
                 "above say why); the next run tries again",
            failed);
        return false;
    }
    return clearKeysOffMark();
}
