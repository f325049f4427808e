/*
 * Replaces the main logger with one whose sink keeps "<level>: <message>" lines for tests to
 * inspect. The sink and the capture share State through a shared_ptr, so the sink still has
 * somewhere to write if the logger outlives the capture. State has its own mutex because lines()
 * and count() read from the test thread while other threads log.
 */
#include "log_capture_support.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "app/etllog.h"

namespace threads_test {

struct LogCapture::State {
    std::mutex mutex;
    std::vector<std::string> lines;
};

namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(std::shared_ptr<LogCapture::State> state) : state(std::move(state)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        std::string line(level.data(), level.size());
        line += ": ";
        line.append(msg.payload.data(), msg.payload.size());
        std::lock_guard<std::mutex> lock(state->mutex);
        state->lines.push_back(std::move(line));
    }
    void flush_() override {}

private:
    std::shared_ptr<LogCapture::State> state;
};

}  // namespace

LogCapture::LogCapture() : state(std::make_shared<State>()) {
    // A logger already registered under the name is dropped first, because spdlog::register_logger
    // throws on a duplicate name.
    spdlog::drop(etllog::kMainLoggerName);
    etllog::reset();
    auto logger = std::make_shared<spdlog::logger>(etllog::kMainLoggerName, std::make_shared<CaptureSink>(state));
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
}

LogCapture::~LogCapture() {
    etllog::reset();
    spdlog::drop(etllog::kMainLoggerName);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Returns a copy taken under the lock, so the caller can go through it while logging
    // continues.
    return state->lines;
}

std::size_t LogCapture::count(std::string_view needle) const {
    std::lock_guard<std::mutex> lock(state->mutex);
    std::size_t n = 0;
    for (const auto& line : state->lines)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

}  // namespace threads_test
