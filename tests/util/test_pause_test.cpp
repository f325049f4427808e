// The hook that holds a run at a named moment for the tests of a stop or a second run there. Several
// threads of a run may reach the moment at once (the key checks of several tables): a test waiting
// for the run must find the file that says it is held, whole, and never see it go again, or it
// takes the run for one that ended and waits for it while the run waits for the test.
#include "util/test_pause.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "support/waiting.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::readFile;
using morvane_test::TempDir;
using morvane_test::writeFile;

std::string contentOf(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec) ? readFile(file) : std::string("(absent)");
}

TEST(TestPause, ThreadsThatReachTheMomentTogetherLeaveOneWholeFileAndAllGoOnTogether) {
    TempDir held;
    const std::string setting = "key-check:" + held.path().string();
    const fs::path paused = held / "key-check.paused";
    const std::string whole = std::to_string(::getpid()) + "\n";
    constexpr int kThreads = 8;
    std::atomic<int> arrived{0};
    std::atomic<int> through{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            ++arrived;
            Morvane::testpause::at("key-check", setting);
            ++through;
        });
    ASSERT_TRUE(morvane_test::eventually([&] { return contentOf(paused) == whole; })) << contentOf(paused);
    // From the first whole look on, every look finds it whole, while the others arrive and after.
    std::vector<std::string> seen;
    for (int looks = 0; looks < 2000 || arrived < kThreads; ++looks) {
        std::string now = contentOf(paused);
        if (now != whole) seen.push_back(now);
    }
    EXPECT_TRUE(seen.empty()) << seen.size() << " looks found it otherwise, the first: \"" << seen.front() << "\"";
    EXPECT_EQ(through, 0);
    writeFile(held / "go", "");
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(through, kThreads);
    EXPECT_EQ(contentOf(paused), whole);
    // Nothing is left beside it but the go.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(held.path())) ++files;
    EXPECT_EQ(files, 2u);
}

// A run held at two moments in turn: the go of the first lets it on to the second, where it waits
// for its own go; the first moment, reached again, holds it no more.
TEST(TestPause, SeveralMomentsHoldTheRunAtEachUntilItsOwnGo) {
    TempDir held;
    const std::string setting = "keys-off,key-check:" + held.path().string();
    std::atomic<int> passed{0};
    std::thread run([&] {
        Morvane::testpause::at("keys-off", setting);
        ++passed;
        Morvane::testpause::at("rows-loading", setting);
        Morvane::testpause::at("key-check", setting);
        ++passed;
        Morvane::testpause::at("keys-off", setting);
        ++passed;
    });
    ASSERT_TRUE(morvane_test::eventually([&] { return fs::exists(held / "keys-off.paused"); }));
    EXPECT_EQ(passed, 0);
    writeFile(held / "keys-off.go", "");
    ASSERT_TRUE(morvane_test::eventually([&] { return fs::exists(held / "key-check.paused"); }));
    EXPECT_EQ(passed, 1);
    EXPECT_FALSE(fs::exists(held / "rows-loading.paused"));
    writeFile(held / "key-check.go", "");
    run.join();
    EXPECT_EQ(passed, 3);
}

TEST(TestPause, AnotherMomentOrNoSettingDoesNotHold) {
    TempDir held;
    for (const std::string& setting :
         std::vector<std::string>{"", "keys-off", "keys-off:" + held.path().string(), "key:" + held.path().string(),
                                  "keys-off,key:" + held.path().string(), "key-check-x,:" + held.path().string()}) {
        Morvane::testpause::at("key-check", setting);
        EXPECT_TRUE(fs::is_empty(held.path())) << setting;
    }
}

}  // namespace
