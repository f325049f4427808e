// The CDM's lock between runs, each a session of its own on a live server (PostgreSQL, MariaDB,
// PostgreSQL through ODBC): runs that load rows share it, a run that wants it whole (a clean, a
// making, a vocabulary load) waits for every one that shares it and keeps later ones out meanwhile,
// a run that shares it waits for the one that holds it whole, and a run whose connection was lost
// is told that the lock is no longer its own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automation/automation_test_support.h"
#include "cdm/cdm_connection.h"
#include "cdm/cdm_names.h"
#include "cdm/cdm_tasks.h"
#include "drivers/database_test_support.h"
#include "support/waiting.h"

namespace {

using Lock = CDMTasks::CdmLock;

// One run: its own session on the sandbox, and the CDM tasks over it.
struct LockRun {
    LockRun(dbtest::Sandbox const& sandbox, autotest::TestDatabase const& db)
        : session(sandbox.openHere()),
          connection(*session),
          driver(db, &connection),
          tasks(&driver, cdmDriverFromName(sandbox.server().driver), CDM_V5_4) {}
    std::unique_ptr<soci::session> session;
    SociCdmConnection connection;
    autotest::FakeDriver driver;
    CDMTasks tasks;
};

class CdmLockLive : public ::testing::TestWithParam<dbtest::Server> {
protected:
    void SetUp() override {
        auto base = morvane_test::serverConnection(GetParam().env);
        if (!base) GTEST_SKIP() << "no test server: set " << GetParam().env;
        sandbox = std::make_unique<dbtest::Sandbox>(GetParam(), *base, "cdmlock");
        db = std::make_unique<autotest::TestDatabase>("CDMV5.4", GetParam().driver, sandbox->connection());
    }
    std::unique_ptr<LockRun> newRun() { return std::make_unique<LockRun>(*sandbox, *db); }

    // `take` on a thread of its own, which must first say that it waits (`waits`); then, while it
    // still waits, `release`; then it must hold the lock.
    void waitsUntil(std::function<Lock()> const& take, char const* waits, std::function<void()> const& release,
                    char const* after) {
        std::size_t const saidBefore = logs.count(waits);
        std::size_t const afterBefore = logs.count(after);
        std::atomic<bool> done{false};
        Lock got = Lock::Failed;
        std::thread waiting([&] {
            got = take();
            done = true;
        });
        bool const said = morvane_test::eventually([&] { return logs.count(waits) > saidBefore; });
        EXPECT_TRUE(said) << logs.all();
        // Nothing has let the waiting run in yet.
        EXPECT_FALSE(done.load()) << logs.all();
        release();
        waiting.join();
        EXPECT_EQ(got, Lock::Held) << logs.all();
        EXPECT_EQ(logs.count(after), afterBefore + 1) << logs.all();
    }

    // The server's number of a run's session.
    long long sessionOf(LockRun& run) {
        long long id = 0;
        *run.session << (dbtest::isMySql(GetParam()) ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()"),
            soci::into(id);
        return id;
    }
    // Stops a run as a kill of its process would: the server ends its session and lets go of what it
    // held.
    void stop(long long session) {
        if (dbtest::isMySql(GetParam()))
            sandbox->sql() << "KILL CONNECTION " + std::to_string(session);
        else
            sandbox->sql() << "SELECT pg_terminate_backend(" + std::to_string(session) + ")";
    }
    void stop(LockRun& run) { stop(sessionOf(run)); }
    void makeTable(std::string const& name) { sandbox->sql() << "CREATE TABLE " + name + " (x integer)"; }
    void dropTable(std::string const& name) { sandbox->sql() << "DROP TABLE IF EXISTS " + name; }

    std::unique_ptr<dbtest::Sandbox> sandbox;
    std::unique_ptr<autotest::TestDatabase> db;
    dbtest::LogCapture logs;
};

TEST_P(CdmLockLive, LoadsShareTheLockAndAWholeTakerWaitsForThemAll) {
    auto loadA = newRun(), loadB = newRun(), clean = newRun(), later = newRun();
    // Two loads side by side.
    ASSERT_EQ(loadA->tasks.shareCdmLock(false), Lock::Held);
    ASSERT_EQ(loadB->tasks.shareCdmLock(false), Lock::Held);
    EXPECT_TRUE(loadA->tasks.lockStillHeld());
    EXPECT_TRUE(loadB->tasks.lockStillHeld());
    // Neither can take it whole beside the other's share, nor can a third run.
    EXPECT_EQ(loadA->tasks.lockCdm(false), Lock::Busy);
    EXPECT_EQ(clean->tasks.lockCdm(false), Lock::Busy);
    // A clean waits for both, saying that rows are being loaded; a load that comes while it waits
    // waits behind it. One load ending is not enough.
    std::atomic<bool> cleaned{false};
    Lock got = Lock::Failed;
    std::thread cleaning([&] {
        got = clean->tasks.lockCdm(true);
        cleaned = true;
    });
    ASSERT_TRUE(morvane_test::eventually(
        [&] { return logs.count("Another run is loading rows into the data tables of this CDM (") > 0; }))
        << logs.all();
    EXPECT_EQ(later->tasks.shareCdmLock(false), Lock::Busy);
    loadA->tasks.unlockCdm();
    EXPECT_TRUE(loadA->tasks.lockStillHeld());  // it took none any more: nothing to lose
    EXPECT_FALSE(cleaned.load());
    loadB->tasks.unlockCdm();
    cleaning.join();
    EXPECT_EQ(got, Lock::Held);
    EXPECT_EQ(logs.count("The other run that loaded rows into the data tables of this CDM is over: this run goes on"),
              1u)
        << logs.all();
    EXPECT_EQ(later->tasks.shareCdmLock(false), Lock::Busy);
    // Once its clean is done the clean's run shares the lock for its own load: the later run loads
    // beside it, and nobody takes it whole.
    clean->tasks.keepCdmLockShared();
    EXPECT_TRUE(clean->tasks.lockStillHeld());
    EXPECT_EQ(later->tasks.shareCdmLock(false), Lock::Held);
    EXPECT_EQ(loadA->tasks.lockCdm(false), Lock::Busy);
    clean->tasks.unlockCdm();
    later->tasks.unlockCdm();
    EXPECT_EQ(loadA->tasks.lockCdm(false), Lock::Held);
}

TEST_P(CdmLockLive, ALoadWaitsForTheRunHoldingTheLockWholeAndMayTakeItWholeAlone) {
    auto making = newRun(), load = newRun(), other = newRun();
    ASSERT_EQ(making->tasks.lockCdm(false), Lock::Held);
    making->tasks.markCleaning();
    EXPECT_EQ(load->tasks.shareCdmLock(false), Lock::Busy);
    // The run holding it whole goes on to load rows: the waiting load shares the lock beside it, and
    // says that the other run emptied the tables and now loads, not that it is over.
    waitsUntil([&] { return load->tasks.shareCdmLock(true); },
               "Another run is emptying the data tables of this CDM (",
               [&] {
                   making->tasks.clearCleaningMark();
                   making->tasks.keepCdmLockShared();
               },
               "The other run has emptied the data tables of this CDM and loads rows into them: this run goes on");
    // A share is taken whole beside itself only when no other run shares the lock.
    EXPECT_EQ(load->tasks.lockCdm(false), Lock::Busy);
    making->tasks.unlockCdm();
    EXPECT_EQ(load->tasks.lockCdm(false), Lock::Held);
    EXPECT_EQ(other->tasks.shareCdmLock(false), Lock::Busy);
    load->tasks.keepCdmLockShared();
    EXPECT_EQ(other->tasks.shareCdmLock(false), Lock::Held);
    // The builds of derived tables: one run at a time, each beside its share.
    ASSERT_EQ(load->tasks.lockForDerivedTables(), Lock::Held);
    EXPECT_TRUE(other->tasks.derivedTablesBeingBuilt());
    waitsUntil([&] { return other->tasks.lockForDerivedTables(); },
               "Another run is building the derived tables of this CDM (", [&] { load->tasks.unlockDerivedTables(); },
               "The other run's builds of derived tables of this CDM are over: this run goes on");
    // The share outlives the builds' lock.
    EXPECT_EQ(making->tasks.lockCdm(false), Lock::Busy);
    other->tasks.unlockCdm();
    load->tasks.unlockCdm();
    // A clean stopped before it emptied anything: the run that waited for it does not say it emptied them.
    ASSERT_EQ(making->tasks.lockCdm(false), Lock::Held);
    making->tasks.markCleaning();
    waitsUntil([&] { return load->tasks.shareCdmLock(true); }, "Another run is emptying the data tables of this CDM (",
               [&] {
                   making->tasks.unlockCdm();
                   making->tasks.clearCleaningMark();
               },
               "The other run that was emptying the data tables of this CDM is over: this run goes on");
    EXPECT_EQ(logs.count("has emptied"), 1u) << logs.all();
    load->tasks.unlockCdm();
}

// Once it holds the lock, a run that waited says what the run it waited for did, by what that run
// still holds of the lock and its marks, whatever holding tables are there: it works beside this run
// (its holding tables are its live work), it let go of the lock and is over (whether it ended well or
// failed), or it is gone and left holding tables, which this run, holding the lock whole, puts back.
// A holding table that was there, nobody's, before the wait was not left by the run waited for.
TEST_P(CdmLockLive, ARunThatWaitedSaysWhatTheOtherRunDid) {
    std::string const derived = "observation_period_held_by_morvane";
    std::string const loading = "concept_loading_by_morvane";
    std::string const making = "cdm_being_made_by_morvane";
    enum class Take { ShareOrWhole, Whole, Builds };
    struct Case {
        char const* what;
        std::function<void(LockRun&)> start;  // what the other run holds as the waiting run comes
        Take take;
        char const* waits;
        std::function<void(LockRun&)> then;  // what it does while the other waits
        char const* said;
        bool waiterWhole;  // the waiting run then holds the lock whole
    };
    Case const cases[] = {
        {"a clean that goes on to build derived tables",
         [&](LockRun& other) {
             ASSERT_EQ(other.tasks.lockCdm(false), Lock::Held);
             other.tasks.markCleaning();
         },
         Take::ShareOrWhole, "Another run is emptying the data tables of this CDM (",
         [&](LockRun& other) {
             other.tasks.clearCleaningMark();
             other.tasks.keepCdmLockShared();
             ASSERT_EQ(other.tasks.lockForDerivedTables(), Lock::Held);
             makeTable(derived);
         },
         "The other run has emptied the data tables of this CDM and loads rows into them: this run goes on", false},
        // Its builds come while it holds the lock whole still, so that the waiting run cannot share it
        // before the stop.
        {"a clean stopped with its builds' rows held",
         [&](LockRun& other) {
             ASSERT_EQ(other.tasks.lockCdm(false), Lock::Held);
             other.tasks.markCleaning();
         },
         Take::ShareOrWhole, "Another run is emptying the data tables of this CDM (",
         [&](LockRun& other) {
             other.tasks.clearCleaningMark();
             ASSERT_EQ(other.tasks.lockForDerivedTables(), Lock::Held);
             makeTable(derived);
             stop(other);
         },
         "The other run's emptying of the data tables of this CDM stopped before its end: this run puts back what it "
         "left, then goes on",
         true},
        {"a vocabulary load that ends well",
         [&](LockRun& other) {
             ASSERT_EQ(other.tasks.lockCdm(false), Lock::Held);
             makeTable(loading);
         },
         Take::ShareOrWhole, "Another run is loading the vocabulary of this CDM (",
         [&](LockRun& other) {
             dropTable(loading);
             other.tasks.keepCdmLockShared();
         },
         "The other run has loaded the vocabulary of this CDM and loads rows into the data tables: this run goes on",
         false},
        {"a vocabulary load that fails",
         [&](LockRun& other) {
             ASSERT_EQ(other.tasks.lockCdm(false), Lock::Held);
             makeTable(loading);
         },
         Take::ShareOrWhole, "Another run is loading the vocabulary of this CDM (",
         [&](LockRun& other) {
             dropTable(loading);
             other.tasks.unlockCdm();
         },
         "The other run's vocabulary load of this CDM is over: this run goes on", false},
        {"a vocabulary load stopped",
         [&](LockRun& other) {
             ASSERT_EQ(other.tasks.lockCdm(false), Lock::Held);
             makeTable(loading);
         },
         Take::ShareOrWhole, "Another run is loading the vocabulary of this CDM (",
         [&](LockRun& other) { stop(other); },
         "The other run's vocabulary load of this CDM stopped before its end: this run puts back what it left, then "
         "goes on",
         true},
        {"a load that ends, beside an earlier build's holding table",
         [&](LockRun& other) {
             makeTable(derived);
             ASSERT_EQ(other.tasks.shareCdmLock(false), Lock::Held);
         },
         Take::Whole, "Another run is loading rows into the data tables of this CDM (",
         [&](LockRun& other) { other.tasks.unlockCdm(); },
         "The other run that loaded rows into the data tables of this CDM is over: this run goes on", true},
        {"a load stopped in its builds",
         [&](LockRun& other) { ASSERT_EQ(other.tasks.shareCdmLock(false), Lock::Held); }, Take::Whole,
         "Another run is loading rows into the data tables of this CDM (",
         [&](LockRun& other) {
             ASSERT_EQ(other.tasks.lockForDerivedTables(), Lock::Held);
             makeTable(derived);
             stop(other);
         },
         "The other run that loaded rows into the data tables of this CDM stopped before its end: this run puts back "
         "what it left, then goes on",
         true},
        {"a making stopped with the CDM half made",
         [&](LockRun& other) {
             ASSERT_EQ(other.tasks.lockCdm(false), Lock::Held);
             makeTable(making);
         },
         Take::Whole, "Another run is making this CDM (", [&](LockRun& other) { stop(other); },
         "The other run that made this CDM stopped before its end: this run goes on, on a CDM that is half made", true},
        {"builds that end",
         [&](LockRun& other) {
             ASSERT_EQ(other.tasks.shareCdmLock(false), Lock::Held);
             ASSERT_EQ(other.tasks.lockForDerivedTables(), Lock::Held);
             makeTable(derived);
         },
         Take::Builds, "Another run is building the derived tables of this CDM (",
         [&](LockRun& other) {
             dropTable(derived);
             other.tasks.unlockDerivedTables();
         },
         "The other run's builds of derived tables of this CDM are over: this run goes on", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t const stoppedBefore = logs.count("stopped before");
        std::size_t const doneBefore = logs.count(" is done: this run goes on");
        auto other = newRun(), waiter = newRun(), third = newRun();
        c.start(*other);
        if (c.take == Take::Builds) {
            ASSERT_EQ(waiter->tasks.shareCdmLock(false), Lock::Held);
        }
        waitsUntil(
            [&] {
                return c.take == Take::Whole    ? waiter->tasks.lockCdm(true)
                       : c.take == Take::Builds ? waiter->tasks.lockForDerivedTables()
                                                : waiter->tasks.shareCdmLock(true, true);
            },
            c.waits, [&] { c.then(*other); }, c.said);
        EXPECT_EQ(logs.count("stopped before") - stoppedBefore,
                  std::string(c.said).find("stopped before") != std::string::npos ? 1u : 0u)
            << logs.all();
        EXPECT_EQ(logs.count(" is done: this run goes on"), doneBefore) << logs.all();
        // A run that holds the lock whole keeps out any other run that would share it.
        EXPECT_EQ(third->tasks.shareCdmLock(false), c.waiterWhole ? Lock::Busy : Lock::Held) << logs.all();
        for (auto* run : {&other, &waiter, &third}) (*run)->tasks.unlockCdm();
        for (std::string const& table : {derived, loading, making}) dropTable(table);
    }
}

// A run waiting to share the lock behind one that waits to take it whole, while a third run shares
// it (loading rows, or building derived tables with their holding table there): once the run that
// waited to take it whole is gone, the waiting run shares the lock and says that the third run goes
// on beside it, whose holding table is its live work.
TEST_P(CdmLockLive, ARunQueuedBehindAWholeTakerSaysThatTheRunSharingGoesOnBesideIt) {
    std::string const derived = "observation_period_held_by_morvane";
    for (bool const builds : {false, true}) {
        SCOPED_TRACE(builds ? "building derived tables" : "loading rows");
        auto sharing = newRun(), whole = newRun(), waiter = newRun(), later = newRun();
        ASSERT_EQ(sharing->tasks.shareCdmLock(false), Lock::Held);
        if (builds) {
            ASSERT_EQ(sharing->tasks.lockForDerivedTables(), Lock::Held);
            makeTable(derived);
        }
        char const* const waits = builds ? "Another run is building the derived tables of this CDM ("
                                         : "Another run is loading rows into the data tables of this CDM (";
        std::size_t const said = logs.count(waits);
        // Its session is asked for before its thread uses it.
        long long const wholeSession = sessionOf(*whole);
        std::thread taking([&] { whole->tasks.lockCdm(true); });
        ASSERT_TRUE(morvane_test::eventually([&] { return logs.count(waits) > said; })) << logs.all();
        waitsUntil([&] { return waiter->tasks.shareCdmLock(true, true); }, waits, [&] { stop(wholeSession); },
                   builds ? "The other run builds the derived tables of this CDM beside this run: this run goes on"
                          : "The other run loads rows into the data tables of this CDM beside this run: this run goes "
                            "on");
        taking.join();
        EXPECT_EQ(logs.count("stopped before"), 0u) << logs.all();
        // Both share it.
        EXPECT_EQ(later->tasks.shareCdmLock(false), Lock::Held) << logs.all();
        EXPECT_EQ(waiter->tasks.derivedTablesBeingBuilt(), builds);
        for (auto* run : {&sharing, &waiter, &later}) (*run)->tasks.unlockCdm();
        dropTable(derived);
    }
}

TEST_P(CdmLockLive, ARunWhoseConnectionWasLostIsToldItsLockIsGone) {
    auto load = newRun(), clean = newRun();
    ASSERT_EQ(load->tasks.shareCdmLock(false), Lock::Held);
    ASSERT_TRUE(load->tasks.lockStillHeld());
    stop(*load);
    // The server let the lock go with the connection: a clean takes it whole, and the load is told.
    ASSERT_TRUE(morvane_test::eventually([&] { return clean->tasks.lockCdm(false) == Lock::Held; })) << logs.all();
    EXPECT_FALSE(load->tasks.lockStillHeld());
    EXPECT_EQ(logs.count("The lock of the CDM that this run took is no longer its own"), 1u) << logs.all();
    clean->tasks.unlockCdm();
}

INSTANTIATE_TEST_SUITE_P(Servers, CdmLockLive, ::testing::ValuesIn(dbtest::kServers), dbtest::serverName);

// MariaDB has no shared lock: a share is one of a fixed number of slots, so that many runs at most
// load side by side; the next one waits for a slot, saying why, and a run that wants the lock whole
// waits for every slot.
TEST(CdmLockMariaDb, AsManyLoadsAsThereAreSlotsRunSideBySide) {
    dbtest::Server const& server = dbtest::kServers[1];
    DBTEST_REQUIRE(server, base);
    dbtest::Sandbox sandbox(server, base, "cdmslots");
    autotest::TestDatabase const db("CDMV5.4", server.driver, sandbox.connection());
    dbtest::LogCapture logs;
    std::vector<std::unique_ptr<LockRun>> loads;
    for (int i = 0; i < CDMTasks::kLoadSlots; ++i) {
        loads.push_back(std::make_unique<LockRun>(sandbox, db));
        ASSERT_EQ(loads.back()->tasks.shareCdmLock(false), Lock::Held) << i;
    }
    LockRun one_more(sandbox, db), clean(sandbox, db);
    EXPECT_EQ(one_more.tasks.shareCdmLock(false), Lock::Busy);
    EXPECT_EQ(clean.tasks.lockCdm(false), Lock::Busy);
    std::atomic<bool> done{false};
    Lock got = Lock::Failed;
    std::thread waiting([&] {
        got = one_more.tasks.shareCdmLock(true);
        done = true;
    });
    ASSERT_TRUE(morvane_test::eventually([&] {
        return logs.count("32 runs load rows into the data tables of this CDM at once, as many as may (") > 0;
    })) << logs.all();
    EXPECT_FALSE(done.load());
    loads.back()->tasks.unlockCdm();
    waiting.join();
    EXPECT_EQ(got, Lock::Held);
    EXPECT_TRUE(one_more.tasks.lockStillHeld());
    loads.pop_back();
    for (auto& load : loads) load->tasks.unlockCdm();
    EXPECT_EQ(clean.tasks.lockCdm(false), Lock::Busy);
    one_more.tasks.unlockCdm();
    EXPECT_EQ(clean.tasks.lockCdm(false), Lock::Held);
}

}  // namespace
