#pragma once
// Access to the main logger for every component.
#include <spdlog/spdlog.h>

namespace etllog {

// The registry name of the main logger.
inline constexpr const char* kMainLoggerName = "Morvane";

// The main logger, or null while logging is not set up (or after it was shut down).
// Callers test for null and skip their message.
spdlog::logger* raw();

// Forgets the cached logger. Logging's shutdown calls it before the loggers are dropped, so
// later calls look the registry up again (and find nothing) instead of using a dangling pointer.
void reset();

}  // namespace etllog
