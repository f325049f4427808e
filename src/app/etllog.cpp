#include "app/etllog.h"

#include <atomic>

namespace etllog {
namespace {
// Atomic so that a reset at shutdown is seen by late callers on other threads.
std::atomic<spdlog::logger*> cached{nullptr};
}  // namespace

spdlog::logger* raw() {
    spdlog::logger* logger = cached.load(std::memory_order_acquire);
    if (logger != nullptr) return logger;
    // The registry keeps the logger alive; we only cache the plain pointer.
    auto found = spdlog::get(kMainLoggerName);
    if (!found) return nullptr;
    cached.store(found.get(), std::memory_order_release);
    return found.get();
}

void reset() { cached.store(nullptr, std::memory_order_release); }

}  // namespace etllog
