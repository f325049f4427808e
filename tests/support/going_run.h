#pragma once
// A run of the binary going on a thread of its own, held at a moment of its work by the pause hook
// (MORVANE_TEST_PAUSE=<moment>:<folder>) when the test asks for one: the test finds it held, stops it
// there or lets it go on, and starts other runs meanwhile, all sequenced by the hook's files.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "support/run_folder.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace morvane_test {

// The setting that holds a run built with the test pause at `moment`, its files in `held`.
inline std::string pauseSetting(const std::filesystem::path& held, const std::string& moment) {
    return "export MORVANE_TEST_PAUSE=" + moment + ":" + held.string();
}

// Runs the folder's configuration; with a `moment` (or several, "<moment>,<moment>"), the program
// built with the test pause, held there by the hook, its files in `held`.
inline RunOutcome goHeldAt(const RunFolder& run, const std::filesystem::path& held, const std::string& moment) {
    RunOptions options;
    // A run stopped part way may leave half an event line.
    options.structuredOutput = moment.empty();
    if (!moment.empty()) {
        options.shellSetup = pauseSetting(held, moment);
        options.binary = MORVANE_TEST_PAUSE_BINARY;
    }
    return run.goAsConfigured(options);
}

class GoingRun {
public:
    // The run of `run`'s configuration (see goHeldAt).
    GoingRun(const RunFolder& run, std::filesystem::path held, std::string moment)
        : heldIn(std::move(held)), moment(std::move(moment)), thread([this, &run] {
              outcome = goHeldAt(run, heldIn, this->moment);
              ended = true;
          }) {}
    ~GoingRun() { finish(); }
    GoingRun(const GoingRun&) = delete;
    GoingRun& operator=(const GoingRun&) = delete;

    // Lets the run go on, should it be held still (also one the test did not find held), and waits
    // for its end.
    const RunOutcome& finish() {
        writeFile(heldIn / "go", "");
        if (thread.joinable()) thread.join();
        return outcome;
    }
    // The process id of the run once it is held at its (first) moment; nullopt when it ended first.
    std::optional<pid_t> held() const { return heldAt(moment.substr(0, moment.find(','))); }
    // The same at one of its moments.
    std::optional<pid_t> heldAt(const std::string& at) const {
        const std::filesystem::path paused = heldIn / (at + ".paused");
        auto there = [&] {
            std::error_code ec;
            return std::filesystem::exists(paused, ec) && readFile(paused).find('\n') != std::string::npos;
        };
        if (!eventually([&] { return ended || there(); }) || !there()) return std::nullopt;
        return static_cast<pid_t>(std::stol(readFile(paused)));
    }
    // Lets the run go on from one of its moments, to be held at the next.
    void letGoOn(const std::string& at) const { writeFile(heldIn / (at + ".go"), ""); }
    // Stops the run with SIGKILL once it is held (at `at`, by default its first moment); false when it
    // ended without being held there.
    bool stopWhereHeld(const std::string& at = "") {
        const std::optional<pid_t> pid = at.empty() ? held() : heldAt(at);
        if (pid) ::kill(*pid, SIGKILL);
        return pid.has_value();
    }
    // Whether `log` comes to hold `text`, looked for until it does or the run ends.
    bool says(const std::function<std::string()>& log, const std::string& text) const {
        auto found = [&] { return log().find(text) != std::string::npos; };
        return eventually([&] { return ended || found(); }) && found();
    }

private:
    const std::filesystem::path heldIn;
    const std::string moment;
    RunOutcome outcome;
    std::atomic<bool> ended{false};
    std::thread thread;
};

}  // namespace morvane_test
