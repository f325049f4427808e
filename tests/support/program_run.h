#pragma once
// Running the morvane binary the way the program tests do: structured events on standard output,
// bounded by a timeout so that a hang fails the test instead of stalling the suite.
#include <boost/json/object.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace morvane_test {

// The worker counts every program test runs with.
inline constexpr int kWorkerCounts[] = {1, 4};

struct ProgramRun {
    int exitCode = -1;  // -1 when the process did not exit normally
    std::string out;
    std::string err;
    std::vector<boost::json::object> events;  // the lines of standard output, in order

    // The events of one kind, in the order emitted.
    std::vector<boost::json::object> named(const std::string& event) const;
};

// How the process is started, for runs under faults.
struct RunOptions {
    // Shell commands run before the binary in the same process, e.g. "ulimit -f 200" (dash counts
    // 512-byte blocks).
    std::string shellSetup;
    // Standard output is a pipe whose reader has gone away before the program starts; `out` and
    // `events` stay empty.
    bool outputClosedEarly = false;
    // Structured events on standard output; without them, as for a user at a terminal.
    bool structuredOutput = true;
    // Standard output is text (usage, version): `out` holds it and `events` stays empty.
    bool plainOutput = false;
    // When not empty, the folder the run starts in.
    std::filesystem::path workingDirectory;
    // When not empty, the binary a run folder runs in place of the program morvane: for a run held
    // at a moment by MORVANE_TEST_PAUSE, the program built with that hook (MORVANE_TEST_PAUSE_BINARY,
    // in test_app), since morvane itself has none.
    std::string binary;
};

// The event objects of standard output's lines; a line that is not one adds a test failure.
std::vector<boost::json::object> eventsOf(const std::string& out);

// Runs `binary` on the configuration `conf`, with standard output and error kept in files in
// `scratch`. A run that hits the hang bound (kHangBound), a sanitizer report on standard error and a line on
// standard output that is not an event object each add a test failure.
ProgramRun runProgram(const std::string& binary, const std::filesystem::path& conf,
                      const std::filesystem::path& scratch, const RunOptions& options = {});
// The same with other arguments than one configuration path (none, "--help", two...).
ProgramRun runWithArguments(const std::string& binary, const std::vector<std::string>& arguments,
                            const std::filesystem::path& scratch, const RunOptions& options = {});

}  // namespace morvane_test
