#include "app/etllog.h"

#include <atomic>

namespace etllog {
namespace {
// Atomic so that a reset at shutdown is seen by late callers on other threads.
std::atomic<spdlog::logger*> cached{nullptr};
thread_local spdlog::logger* threadLogger = nullptr;
}  // namespace

spdlog::logger* raw() {
    if (threadLogger != nullptr) return threadLogger;
    spdlog::logger* logger = cached.load(std::memory_order_acquire);
    if (logger != nullptr) return logger;
    // The registry keeps the logger alive; we only cache the plain pointer.
    auto found = spdlog::get(kMainLoggerName);
    if (!found) return nullptr;
    cached.store(found.get(), std::memory_order_release);
    return found.get();
}

void setThreadLogger(spdlog::logger* logger) { threadLogger = logger; }

void reset() { cached.store(nullptr, std::memory_order_release); }

}  // namespace etllog
