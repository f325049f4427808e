#pragma once
// Captures the lines written to the main logger while a test runs.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace threads_test {

class LogCapture {
public:
    // Registers a synchronous main logger at trace level that keeps "<level>: <message>" lines.
    LogCapture();
    // Drops it again; destroy every ThreadManager of the test first.
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Lines that contain `needle`.
    std::size_t count(std::string_view needle) const;

    struct State;

private:
    std::shared_ptr<State> state;
};

}  // namespace threads_test
