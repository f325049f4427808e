/*
 * Tests the logging set-up in `etllog`: how level texts map to spdlog levels, and how
 * `setupLogging` opens a log that later lines are appended to. They also check its start line,
 * which the chosen level can hide, that an unopenable path throws, and the crash and terminate
 * handlers. The handler tests run the failing code in a forked child through `EXPECT_DEATH`, and
 * the parent then reads the file the child left. Calls go in order: `setupLogging`, then lines
 * through `raw()`, then `stopLogging`, after which `raw()` is expected to be null.
 */
#include "app/logging.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "app/etllog.h"
#include "support/test_support.h"

namespace {

using morvane_test::readFile;
using morvane_test::TempDir;

TEST(LoggingLevels, TextsMapToLevelsAndAnythingElseIsInfo) {
    // Only the exact upper-case names shown pick a level; lower-case "warn", an empty text and
    // "CRITICAL" all fall back to info.
    const std::pair<const char*, spdlog::level::level_enum> cases[] = {
        {"TRACE", spdlog::level::trace}, {"DEBUG", spdlog::level::debug}, {"INFO", spdlog::level::info},
        {"WARN", spdlog::level::warn},   {"ERROR", spdlog::level::err},   {"warn", spdlog::level::info},
        {"", spdlog::level::info},       {"CRITICAL", spdlog::level::info},
    };
    for (const auto& [text, level] : cases) EXPECT_EQ(etllog::levelFromText(text), level) << text;
}

TEST(LoggingSetUp, WritesTheStartLineAndAppendsAcrossRuns) {
    TempDir dir;
    const std::string logDir = dir.path().string() + "/";
    // Text written before set-up lets the test tell appending from truncation: `rfind` at position
    // 0 finds it only if it still opens the file.
    morvane_test::writeFile(dir / "prog.log", "earlier run\n");

    etllog::setupLogging(logDir, "prog", "INFO");
    ASSERT_NE(etllog::raw(), nullptr);
    // Debug is below the INFO threshold, so this line must not reach the file.
    etllog::raw()->debug("hidden debug line");
    etllog::raw()->info("visible {} line", "info");
    etllog::stopLogging();
    EXPECT_EQ(etllog::raw(), nullptr);

    const std::string text = readFile(dir / "prog.log");
    EXPECT_EQ(text.rfind("earlier run\n", 0), 0u) << "the file is appended to, never truncated";
    EXPECT_NE(text.find("[Morvane] [info] Morvane logging started and configured for INFO."), std::string::npos);
    EXPECT_NE(text.find("visible info line"), std::string::npos);
    EXPECT_EQ(text.find("hidden debug line"), std::string::npos);
}

TEST(LoggingSetUp, WarnLevelHidesTheStartLineAndInfo) {
    TempDir dir;
    etllog::setupLogging(dir.path().string() + "/", "prog", "WARN");
    etllog::raw()->info("an info line");
    etllog::raw()->warn("a warning");
    etllog::stopLogging();
    const std::string text = readFile(dir / "prog.log");
    EXPECT_EQ(text.find("logging started"), std::string::npos);
    EXPECT_EQ(text.find("an info line"), std::string::npos);
    // spdlog writes the warn level as "warning" in the line, not as the "WARN" text that chose it.
    EXPECT_NE(text.find("[Morvane] [warning] a warning"), std::string::npos);
}

TEST(LoggingSetUp, UnopenableFileThrows) {
    TempDir dir;
    morvane_test::writeFile(dir / "plainfile", "");
    // A "directory" that is a regular file cannot hold the log.
    EXPECT_ANY_THROW(etllog::setupLogging((dir / "plainfile").string() + "/", "prog", "INFO"));
    etllog::stopLogging();
}

class CrashHandlers : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(CrashHandlers, FatalSignalAppendsHeaderAndBacktraceToTheMainLog) {
    // Forked, so the child writes to the parent's temporary folder; no logger thread runs here yet.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    // Each parameter pairs a signal number with the name the header is expected to spell out.
    const auto [sig, name] = GetParam();
    const std::string path = (dir / "crash.log").string();
    morvane_test::writeFile(path, "before\n");
    EXPECT_DEATH(
        {
            etllog::setCrashLogPath(path);
            etllog::installCrashHandlers();
            std::raise(sig);
        },
        "");
    const std::string text = readFile(path);
    const std::string header = std::string("] [Morvane] [critical] Fatal signal ") + std::to_string(sig) + " (" + name +
                               ") received. Backtrace:\n";
    // The handler appends rather than rewrites: the old text stays first, then an empty line, then
    // a line opening with the timestamp's bracket.
    EXPECT_EQ(text.rfind("before\n\n[", 0), 0u) << text;
    EXPECT_NE(text.find(header), std::string::npos) << text;
    // At least one symbolised frame follows the header.
    EXPECT_GT(text.size(), text.find(header) + header.size());
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashHandlers,
                         ::testing::Values(std::make_pair(SIGSEGV, "SIGSEGV"), std::make_pair(SIGABRT, "SIGABRT")));

TEST(TerminateHandler, UncaughtExceptionsAreLoggedByKind) {
    // Forked, so the child writes to the parent's temporary folder; no logger thread runs here yet.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        void (*thrower)();
        const char* line;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("boom"); }, "Uncaught exception (std::exception): boom"},
        {[] { throw std::string("text"); }, "Uncaught exception (std::string): text"},
        {[] { throw "ctext"; }, "Uncaught exception (const char*): ctext"},
        {[] { throw 42; }, "Uncaught exception of unknown type"},
        {[] { std::terminate(); }, "std::terminate called without an active exception"},
    };
    for (const auto& c : cases) {
        // A fresh folder per case means the file read afterwards holds only that child's lines.
        TempDir dir;
        const std::string logDir = dir.path().string() + "/";
        EXPECT_DEATH(
            {
                etllog::setupLogging(logDir, "prog", "INFO");
                try {
                    // Each thrower either throws a value of a different kind or calls
                    // `std::terminate` with no exception in flight.
                    c.thrower();
                } catch (...) {
                    // Terminating inside the catch block keeps the exception active, so the
                    // terminate handler can find it and name its kind, as each expected line
                    // shows.
                    std::terminate();
                }
            },
            "");
        const std::string text = readFile(dir / "prog.log");
        EXPECT_NE(text.find(std::string("[critical] ") + c.line), std::string::npos) << text;
        // The abort that follows is reported by the fatal-signal handler.
        EXPECT_NE(text.find("Fatal signal 6 (SIGABRT)"), std::string::npos) << text;
    }
}

}  // namespace
