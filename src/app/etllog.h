#pragma once
// Access to the main logger for every component.
#include <spdlog/spdlog.h>

#include <utility>

namespace etllog {

// The registry name of the main logger.
inline constexpr const char* kMainLoggerName = "Morvane";

// The main logger, or null while logging is not set up (or after it was shut down).
// Callers test for null and skip their message. On a thread that has a logger of its own
// (setThreadLogger), that logger.
spdlog::logger* raw();

// Gives the calling thread a logger of its own in place of the main one (null: the main one
// again), for work whose lines are collected and put on the main log later in a fixed order.
void setThreadLogger(spdlog::logger* logger);

// Logs one message on the main logger at `level`; skipped while there is no main logger.
template <typename... Args>
void log(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args) {
    if (spdlog::logger* logger = raw()) logger->log(level, format, std::forward<Args>(args)...);
}

// Forgets the cached logger. Logging's shutdown calls it before the loggers are dropped, so
// later calls look the registry up again (and find nothing) instead of using a dangling pointer.
void reset();

}  // namespace etllog
