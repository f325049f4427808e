// The lock of a CDM, which one run at a time holds while it loads the vocabulary, makes the CDM
// anew, builds derived tables or puts back what a stopped run left; and the mark by which the run
// after a stopped vocabulary load knows that foreign keys are off.
#include <algorithm>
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
// it empties the data tables, so that a run waiting for the lock can say what the other run does;
// only the run that holds the lock takes a mark, and the others look at it without taking it.
//
// A run that takes the lock passes a gate first, held by whichever run holds the lock whole or waits
// to: a run waiting to take it whole thus keeps runs that come after it from sharing it meanwhile,
// and is not kept waiting for ever by loads that overlap one another. On PostgreSQL the lock is one
// advisory lock, taken shared or not; MariaDB has only locks that one session holds, so a share is
// one of a fixed number of slots (each a named lock), and the lock whole is the gate with every slot.
constexpr char const* kPsqlSchemaKey = "hashtext(COALESCE(current_schema(), ''))";

struct LockName {
    char const* psqlNumber;
    std::string mariaDb;
    std::string psql() const { return std::string(psqlNumber) + ", " + kPsqlSchemaKey; }
};
LockName const kCdmLock{"1836020342", "CONCAT('morvane_vocabulary_', MD5(DATABASE()))"};
LockName const kDerivedMark{"1836020343", "CONCAT('morvane_derived_', MD5(DATABASE()))"};
LockName const kCleaningMark{"1836020344", "CONCAT('morvane_cleaning_', MD5(DATABASE()))"};
LockName const kPsqlGate{"1836020345", ""};

// MariaDB: the gate is the lock of earlier builds, the shares are the slots.
LockName const& gateOf(CDM_DRIVER dialect) { return isMariaDb(dialect) ? kCdmLock : kPsqlGate; }
std::string slotName(int slot) {
    return "CONCAT('morvane_load_', MD5(DATABASE()), '_" + std::to_string(slot) + "')";
}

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

bool tryShared(CdmConnection& c) {
    return c.queryInteger("SELECT CASE WHEN pg_try_advisory_lock_shared(" + kCdmLock.psql() + ") THEN 1 ELSE 0 END") == 1;
}
void unlockShared(CdmConnection& c) {
    c.queryInteger("SELECT CASE WHEN pg_advisory_unlock_shared(" + kCdmLock.psql() + ") THEN 1 ELSE 0 END");
}
bool trySlot(CdmConnection& c, int slot) {
    return c.queryInteger("SELECT COALESCE(GET_LOCK(" + slotName(slot) + ", 0), -1)") == 1;
}
void unlockSlot(CdmConnection& c, int slot) { c.queryInteger("SELECT RELEASE_LOCK(" + slotName(slot) + ")"); }

// The advisory locks on two numbers of this CDM that sessions hold, the first number `number`: they
// are listed with the first as classid, the second as objid and 2 as objsubid.
std::string psqlHolders(char const* number) {
    return std::string("FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = (SELECT oid FROM "
                       "pg_database WHERE datname = current_database()) AND classid = ") +
           number + " AND objid = CAST(" + kPsqlSchemaKey + " AS oid) AND objsubid = 2";
}

// Whether a session holds the mark, looked at in the server's list of locks: a look that took the
// mark, even for a moment, would fail the run that takes the lock in that moment.
bool markHeld(CdmConnection& c, CDM_DRIVER dialect, LockName const& mark) {
    if (isMariaDb(dialect)) return c.queryInteger("SELECT COALESCE(IS_FREE_LOCK(" + mark.mariaDb + "), 1)") == 0;
    return c.queryInteger("SELECT COUNT(*) " + psqlHolders(mark.psqlNumber)) > 0;
}

// The sessions other than this one that hold a part of the lock, each by the server's number for it
// (PostgreSQL's pid, MariaDB's connection id). The run that holds the gate holds the lock whole, or
// waits to, whatever else it holds (on MariaDB the slots, on PostgreSQL a share it had first): it is
// none of the runs that share the lock.
struct Holders {
    std::set<long long> gate;
    std::set<long long> whole;  // PostgreSQL only: on MariaDB the gate's holder is the one
    std::set<long long> shares;
    std::set<long long> derived;
    std::set<long long> cleaning;

    // Whether one of `runs` holds any part of the lock, or a mark.
    bool holdAny(std::set<long long> const& runs) const {
        return std::ranges::any_of(runs, [this](long long run) {
            return gate.contains(run) || whole.contains(run) || shares.contains(run) || derived.contains(run) ||
                   cleaning.contains(run);
        });
    }
};

bool anyOf(std::set<long long> const& runs, std::set<long long> const& holders) {
    return std::ranges::any_of(runs, [&holders](long long run) { return holders.contains(run); });
}

long long sessionNumber(std::string const& text) {
    try {
        return std::stoll(text);
    } catch (std::exception const&) {
        throw std::runtime_error("the server named a session \"" + Morvane::shownText(text) + "\"");
    }
}

// Looked at in the server's list of locks, not taken: a look that took a mark, even for a moment,
// would fail the run that takes it in that moment.
Holders holdersNow(CdmConnection& c, CDM_DRIVER dialect) {
    Holders h;
    if (!isMariaDb(dialect)) {
        std::string const numbers = std::string(kCdmLock.psqlNumber) + ", " + kDerivedMark.psqlNumber + ", " +
                                    kCleaningMark.psqlNumber + ", " + kPsqlGate.psqlNumber;
        auto const rows = c.queryTexts(
            "SELECT CAST(classid AS VARCHAR(20)), CAST(mode AS VARCHAR(40)), CAST(pid AS VARCHAR(20)) FROM pg_locks "
            "WHERE locktype = 'advisory' AND granted AND database = (SELECT oid FROM pg_database WHERE datname = "
            "current_database()) AND classid IN (" +
            numbers + ") AND objid = CAST(" + kPsqlSchemaKey + " AS oid) AND objsubid = 2 AND pid <> pg_backend_pid()");
        std::vector<std::pair<long long, std::string>> locks;  // the lock's own, by run and mode
        for (auto const& row : rows) {
            if (row.size() < 3) continue;
            long long const run = sessionNumber(row[2]);
            if (row[0] == kPsqlGate.psqlNumber)
                h.gate.insert(run);
            else if (row[0] == kDerivedMark.psqlNumber)
                h.derived.insert(run);
            else if (row[0] == kCleaningMark.psqlNumber)
                h.cleaning.insert(run);
            else
                locks.emplace_back(run, row[1]);
        }
        for (auto const& [run, mode] : locks) {
            if (mode == "ExclusiveLock")
                h.whole.insert(run);
            else if (!h.gate.contains(run))
                h.shares.insert(run);
        }
        return h;
    }
    std::string sql = "SELECT CAST(CONNECTION_ID() AS CHAR(20))";
    for (std::string const& name : {gateOf(dialect).mariaDb, kDerivedMark.mariaDb, kCleaningMark.mariaDb})
        sql += ", CAST(IS_USED_LOCK(" + name + ") AS CHAR(20))";
    for (int slot = 0; slot < CDMTasks::kLoadSlots; ++slot)
        sql += ", CAST(IS_USED_LOCK(" + slotName(slot) + ") AS CHAR(20))";
    auto const rows = c.queryTexts(sql);
    if (rows.empty() || rows.front().size() != 4 + static_cast<std::size_t>(CDMTasks::kLoadSlots))
        throw std::runtime_error("the server gave no answer");
    auto const& row = rows.front();
    std::string const& self = row[0];
    auto add = [&self](std::set<long long>& to, std::string const& holder) {
        if (!holder.empty() && holder != self) to.insert(sessionNumber(holder));
    };
    add(h.gate, row[1]);
    add(h.derived, row[2]);
    add(h.cleaning, row[3]);
    std::set<long long> slots;
    for (std::size_t i = 4; i < row.size(); ++i) add(slots, row[i]);
    for (long long run : slots)
        if (!h.gate.contains(run)) h.shares.insert(run);
    return h;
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

// What a waiting run says of the other run's work: when it waits and while it waits; and once it
// has the lock, after a run that let go of it with nothing of its work left (over: whether it ended
// well or with an error, the server cannot tell), one that is gone and left holding tables or marks
// (which this run puts back, or leaves to the run that next holds the lock alone), and one that did
// that work and shares the lock beside this run.
struct OtherWork {
    char const* waits;
    char const* still;
    char const* over;
    char const* putsBack;
    char const* leaves;
    char const* beside;
    // A making that is gone and left its mark: the CDM is half made, which the pre-run deals with.
    char const* halfMade = nullptr;
};
OtherWork const kOtherLoads{
    "Another run is loading the vocabulary of this CDM ({}): this run waits until that load is done",
    "Still waiting for the other run's vocabulary load of this CDM ({}): {} min so far",
    "The other run's vocabulary load of this CDM is over: this run goes on",
    "The other run's vocabulary load of this CDM stopped before its end: this run puts back what it left, then "
    "goes on",
    "The other run's vocabulary load of this CDM stopped before its end: what it left is left to the run that next "
    "holds the lock alone, and this run goes on",
    "The other run has loaded the vocabulary of this CDM and loads rows into the data tables: this run goes on"};
OtherWork const kOtherBuilds{
    "Another run is building the derived tables of this CDM ({}): this run waits until those builds are done",
    "Still waiting for the other run's builds of derived tables of this CDM ({}): {} min so far",
    "The other run's builds of derived tables of this CDM are over: this run goes on",
    "The other run's builds of derived tables of this CDM stopped before their end: this run puts back what they "
    "left, then goes on",
    "The other run's builds of derived tables of this CDM stopped before their end: what they left is left to the "
    "run that next holds the lock alone, and this run goes on",
    "The other run builds the derived tables of this CDM beside this run: this run goes on"};
OtherWork const kOtherCleans{
    "Another run is emptying the data tables of this CDM ({}): this run waits until that is done",
    "Still waiting for the other run's emptying of the data tables of this CDM ({}): {} min so far",
    "The other run that was emptying the data tables of this CDM is over: this run goes on",
    "The other run's emptying of the data tables of this CDM stopped before its end: this run puts back what it "
    "left, then goes on",
    "The other run's emptying of the data tables of this CDM stopped before its end: what it left is left to the "
    "run that next holds the lock alone, and this run goes on",
    "The other run has emptied the data tables of this CDM and loads rows into them: this run goes on"};
OtherWork const kOtherMakes{
    "Another run is making this CDM ({}): this run waits until that run is over",
    "Still waiting for the other run that makes this CDM ({}): {} min so far",
    "The other run that made this CDM is over: this run goes on",
    "The other run that made this CDM stopped before its end: this run puts back what it left, then goes on",
    "The other run that made this CDM stopped before its end: what it left is left to the run that next holds the "
    "lock alone, and this run goes on",
    "The other run has made this CDM and loads rows into it: this run goes on",
    "The other run that made this CDM stopped before its end: this run goes on, on a CDM that is half made"};
OtherWork const kOtherRowLoads{
    "Another run is loading rows into the data tables of this CDM ({}): this run waits until that run is over",
    "Still waiting for the other run that loads rows into the data tables of this CDM ({}): {} min so far",
    "The other run that loaded rows into the data tables of this CDM is over: this run goes on",
    "The other run that loaded rows into the data tables of this CDM stopped before its end: this run puts back "
    "what it left, then goes on",
    "The other run that loaded rows into the data tables of this CDM stopped before its end: what it left is left "
    "to the run that next holds the lock alone, and this run goes on",
    "The other run loads rows into the data tables of this CDM beside this run: this run goes on"};
// One of many: the one that let go of its slot is not told from the others.
OtherWork const kManyRowLoads{
    "{} runs load rows into the data tables of this CDM at once, as many as may ({}): this run waits until one "
    "is over",
    "Still waiting for one of the runs that load rows into the data tables of this CDM ({}): {} min so far",
    "Another run that loaded rows into the data tables of this CDM is over: this run goes on",
    "Another run that loaded rows into the data tables of this CDM stopped before its end: this run goes on",
    "Another run that loaded rows into the data tables of this CDM stopped before its end: this run goes on",
    "Another run that loaded rows into the data tables of this CDM is over: this run goes on"};

// What the runs that keep this one waiting do, and which runs those are.
struct Look {
    OtherWork const* work;
    std::set<long long> runs;
};

// By their marks; a run without one that shares the lock loads rows, one that holds it whole makes
// the CDM (its table mark says so) or loads the vocabulary.
Look otherWork(CdmConnection& c, CDM_DRIVER dialect, Holders const& h) {
    std::set<long long> whole = h.gate;
    whole.insert(h.whole.begin(), h.whole.end());
    if (!h.derived.empty()) return {&kOtherBuilds, h.derived};
    if (!h.cleaning.empty()) return {&kOtherCleans, h.cleaning};
    if (cdmmaking::marked(c, dialect)) return {&kOtherMakes, whole};
    if (!h.shares.empty()) return {&kOtherRowLoads, h.shares};
    return {&kOtherLoads, whole};
}

// The tables a run leaves while it works (stopped_run_leftovers.h) that are no other run's live
// work: a derived build's while no other run holds the builds' mark, any other while no other run
// holds the lock whole or waits to (`wholeElsewhere`).
std::set<std::string> leftBehind(CdmConnection& c, CDM_DRIVER dialect, Holders const& h, bool wholeElsewhere) {
    std::set<std::string> left;
    for (std::string const& table : cdmmaking::tablesThere(c, dialect)) {
        if (!leftovers::isLeftover(table)) continue;
        bool const live = leftovers::isDerivedBuilds(table) ? !h.derived.empty() : wholeElsewhere;
        if (!live) left.insert(table);
    }
    return left;
}

enum class Want { Whole, Share, Builds };

// One step nearer to holding the lock as wanted, on the way recording what is held: true once it is.
bool advance(CdmConnection& c, CDM_DRIVER dialect, Want want, CDMTasks::HeldLock& held) {
    if (want == Want::Builds) return held.derived = held.derived || tryLock(c, dialect, kDerivedMark) == 1;
    if (!held.gate) {
        long long const got = tryLock(c, dialect, gateOf(dialect));
        if (got != 0 && got != 1) throw std::runtime_error("the server gave no answer");
        if (got == 0) return false;
        held.gate = true;
    }
    if (want == Want::Whole) {
        if (!isMariaDb(dialect)) return held.whole = held.whole || tryLock(c, dialect, kCdmLock) == 1;
        for (int slot = 0; slot < CDMTasks::kLoadSlots; ++slot) {
            if (slot == held.slot || std::find(held.slots.begin(), held.slots.end(), slot) != held.slots.end())
                continue;
            if (!trySlot(c, slot)) return false;
            held.slots.push_back(slot);
        }
        return held.whole = true;
    }
    // A share: with the gate passed only the runs that share the lock are there, and the gate is let
    // go at once for the next run.
    if (!isMariaDb(dialect)) {
        if (!tryShared(c)) return false;
        held.shared = true;
    } else {
        for (int slot = 0; slot < CDMTasks::kLoadSlots && held.slot < 0; ++slot)
            if (trySlot(c, slot)) held.slot = slot;
        if (held.slot < 0) return false;
        held.shared = true;
    }
    unlock(c, dialect, gateOf(dialect));
    held.gate = false;
    return true;
}

// Lets go of what a failed or refused attempt took; what the run held before stays.
void letGo(CdmConnection& c, CDM_DRIVER dialect, CDMTasks::HeldLock& held, CDMTasks::HeldLock const& before) {
    if (held.derived && !before.derived) unlock(c, dialect, kDerivedMark);
    held.derived = before.derived;
    for (int slot : held.slots)
        if (std::find(before.slots.begin(), before.slots.end(), slot) == before.slots.end()) unlockSlot(c, slot);
    held.slots = before.slots;
    if (held.whole && !before.whole && !isMariaDb(dialect)) unlock(c, dialect, kCdmLock);
    held.whole = before.whole;
    if (held.gate && !before.gate) unlock(c, dialect, gateOf(dialect));
    held.gate = before.gate;
}

// Says, once this run holds the lock as it wanted, what the runs it waited for did: decided by what
// they still hold of the lock and its marks, not by the tables alone. A run that still shares the
// lock (or, for builds, holds their mark) works beside this one, and its holding tables are its live
// work. One that holds nothing left what is there of the work it did, unless that was there, no
// run's live work, when this run looked (`stale`: an earlier stopped run's, which the put-back
// names). A share taken `wholeIfAlone` is taken whole beside itself to put that back where no other
// run shares the lock, as the pre-run would next; a builds' lock or the lock whole puts it back.
void sayWhatItDid(CdmConnection& c, CDM_DRIVER dialect, Want want, bool wholeIfAlone, Look const& look,
                  std::set<std::string> const& stale, CDMTasks::HeldLock& held) {
    OtherWork const& work = *look.work;
    bool const many = look.work == &kManyRowLoads;
    Holders const now = holdersNow(c, dialect);
    if (want == Want::Share && !many && anyOf(look.runs, look.work == &kOtherBuilds ? now.derived : now.shares)) {
        log(info, "{}", work.beside);
        return;
    }
    // This run holds a part of the lock that no run holding it whole holds beside.
    std::set<std::string> theirs;
    for (std::string const& table : leftBehind(c, dialect, now, false))
        if (!stale.contains(table)) theirs.insert(table);
    if (theirs.empty() || (!many && now.holdAny(look.runs))) {
        log(info, "{}", work.over);
        return;
    }
    if (work.halfMade && theirs.contains(leftovers::kCdmBeingMade)) {
        log(warn, "{}", work.halfMade);
        return;
    }
    if (want == Want::Share && wholeIfAlone) {
        CDMTasks::HeldLock const shared = held;
        if (!advance(c, dialect, Want::Whole, held)) letGo(c, dialect, held, shared);
    }
    log(warn, "{}", want != Want::Share || !wholeIfAlone || held.whole ? work.putsBack : work.leaves);
}

// Takes the lock as wanted on the connection, waiting for it with `wait`.
CDMTasks::CdmLock takeLock(CdmConnection& c, CDM_DRIVER dialect, Want want, bool wait, CDMTasks::HeldLock& held,
                           bool wholeIfAlone = false) {
    using Lock = CDMTasks::CdmLock;
    CDMTasks::HeldLock const before = held;
    try {
        if (advance(c, dialect, want, held)) return Lock::Held;
        // What was taken goes again before the look at the other run's work, which thus keeps no
        // other run out; the wait itself holds the gate once it has it.
        bool const slotsTaken = isMariaDb(dialect) && want == Want::Share && held.gate;
        letGo(c, dialect, held, before);
        if (!wait) return Lock::Busy;
        // Another run loads the vocabulary, empties the data tables, builds derived tables or loads
        // rows: this run does its work after, rather than fail a batch of runs started together. The
        // log says so, and keeps saying so while the wait lasts.
        std::string const cdm = lockedCdm(c, dialect);
        Holders const then = holdersNow(c, dialect);
        Look look = want == Want::Builds ? Look{&kOtherBuilds, then.derived}
                    : slotsTaken         ? Look{&kManyRowLoads, then.shares}
                                         : otherWork(c, dialect, then);
        // A run that shares the lock already keeps out any that would hold it whole.
        bool const wholeElsewhere = !held.shared && (!then.gate.empty() || !then.whole.empty());
        std::set<std::string> const stale = leftBehind(c, dialect, then, wholeElsewhere);
        Morvane::testpause::at("cdm-lock-looked");
        // The wait takes the gate again before it says that it waits: a load that starts after that
        // line queues behind this run rather than slipping in while it looked. A run that the look
        // did not keep waiting has nothing to say of it.
        if (advance(c, dialect, want, held)) return Lock::Held;
        if (slotsTaken)
            log(warn, fmt::runtime(look.work->waits), CDMTasks::kLoadSlots, cdm);
        else
            log(warn, fmt::runtime(look.work->waits), cdm);
        Morvane::testpause::at("cdm-lock-waiting");
        auto const start = std::chrono::steady_clock::now();
        auto told = start;
        while (!advance(c, dialect, want, held)) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            auto const now = std::chrono::steady_clock::now();
            if (now - told >= std::chrono::minutes(1)) {
                told = now;
                // The run waited for may have ended meanwhile and another taken its place.
                if (want != Want::Builds && !slotsTaken) {
                    Look again = otherWork(c, dialect, holdersNow(c, dialect));
                    if (!again.runs.empty()) look = std::move(again);
                }
                log(info, fmt::runtime(look.work->still), cdm,
                    std::chrono::duration_cast<std::chrono::minutes>(now - start).count());
            }
        }
        sayWhatItDid(c, dialect, want, wholeIfAlone, look, stale, held);
        return Lock::Held;
    } catch (std::exception const& e) {
        log(err, "Could not take the lock of the CDM: {}", Morvane::errorText(e));
        try {
            letGo(c, dialect, held, before);
        } catch (std::exception const&) {
            held = before;  // the connection is gone, and with it what it held
        }
    }
    return Lock::Failed;
}

}  // namespace

CDMTasks::CdmLock CDMTasks::lockCdm(bool wait) const {
    if (!hasLock() || held.whole) return CdmLock::Held;
    auto c = cdmConnectionOf(driver);
    if (!c) return CdmLock::Failed;
    // A run that shares the lock takes it whole only if no other run shares it: waiting for the others
    // while sharing it would keep a run that waits the same way waiting for ever.
    return takeLock(*c, dialect, Want::Whole, wait && !held.shared, held);
}

CDMTasks::CdmLock CDMTasks::shareCdmLock(bool wait, bool wholeIfAlone) const {
    if (!hasLock() || held.shared || held.whole) return CdmLock::Held;
    auto c = cdmConnectionOf(driver);
    if (!c) return CdmLock::Failed;
    return takeLock(*c, dialect, Want::Share, wait, held, wholeIfAlone);
}

void CDMTasks::keepCdmLockShared() const {
    if (!hasLock() || !held.whole) return;
    auto c = cdmConnectionOf(driver);
    if (!c) return;
    try {
        if (!isMariaDb(dialect)) {
            // The share is taken before the lock whole goes: no other run can take it whole between.
            if (!held.shared && !tryShared(*c)) throw std::runtime_error("the share was refused");
            held.shared = true;
            unlock(*c, dialect, kCdmLock);
            held.whole = false;
        } else {
            if (held.slot < 0) {
                held.slot = held.slots.front();
                held.slots.erase(held.slots.begin());
            }
            for (int slot : held.slots) unlockSlot(*c, slot);
            held.slots.clear();
            held.shared = true;
            held.whole = false;
        }
        unlock(*c, dialect, gateOf(dialect));
        held.gate = false;
    } catch (std::exception const& e) {
        // The run keeps the lock whole to its end: other runs wait longer, nothing worse.
        log(warn, "Could not share the lock of the CDM with other runs' loads: {}", Morvane::errorText(e));
    }
}

CDMTasks::CdmLock CDMTasks::lockForDerivedTables() const {
    if (!hasLock()) return CdmLock::Held;
    if (CdmLock const share = shareCdmLock(true); share != CdmLock::Held) return share;
    auto c = cdmConnectionOf(driver);
    if (!c) return CdmLock::Failed;
    return takeLock(*c, dialect, Want::Builds, true, held);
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
    if (!hasLock() || !held.any()) return;
    HeldLock const was = held;
    held = HeldLock{};
    auto c = cdmConnectionOf(driver);
    if (!c) return;
    try {
        if (was.derived) unlock(*c, dialect, kDerivedMark);
        if (was.shared && !isMariaDb(dialect)) unlockShared(*c);
        if (was.slot >= 0) unlockSlot(*c, was.slot);
        for (int slot : was.slots) unlockSlot(*c, slot);
        if (was.whole && !isMariaDb(dialect)) unlock(*c, dialect, kCdmLock);
        if (was.gate) unlock(*c, dialect, gateOf(dialect));
    } catch (std::exception const& e) {
        // The server lets it go with the connection, at the end of the run.
        log(warn, "Could not let go of the lock of the CDM: {}", Morvane::errorText(e));
    }
}

bool CDMTasks::lockStillHeld() const {
    if (!hasLock() || !(held.shared || held.whole)) return true;
    std::string sql;
    if (!isMariaDb(dialect)) {
        sql = "SELECT COUNT(*) " + psqlHolders(kCdmLock.psqlNumber) + " AND pid = pg_backend_pid()";
    } else {
        int const slot = held.slot >= 0 ? held.slot : held.slots.front();
        sql = "SELECT CASE WHEN IS_USED_LOCK(" + slotName(slot) + ") = CONNECTION_ID() THEN 1 ELSE 0 END";
    }
    std::string why = "the server no longer lists it as this run's";
    try {
        auto c = cdmConnectionOf(driver);
        if (c && c->queryInteger(sql) > 0) return true;
    } catch (std::exception const& e) {
        why = "the server cannot be asked: " + Morvane::errorText(e);
    }
    log(err, "The lock of the CDM that this run took is no longer its own ({}): its connection to the server was "
             "lost, and another run may have emptied or made the CDM anew under this run's rows",
        why);
    return false;
}

void CDMTasks::unlockDerivedTables() const {
    if (!hasLock() || !held.derived) return;
    held.derived = false;
    auto c = cdmConnectionOf(driver);
    if (!c) return;
    try {
        unlock(*c, dialect, kDerivedMark);
    } catch (std::exception const& e) {
        log(warn, "Could not let go of the mark of derived builds on the CDM: {}", Morvane::errorText(e));
    }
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
