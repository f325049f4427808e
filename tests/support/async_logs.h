#pragma once
// Waiting for the asynchronous loggers' thread, for tests that read or destroy what it writes.
#include <gtest/gtest.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "support/waiting.h"

namespace morvane_test {

// Returns once the logging thread has written everything queued before the call: it works in
// order, so a marker message it has seen means the rest went before.
inline void drainAsyncLogs() {
    struct Marker : spdlog::sinks::base_sink<std::mutex> {
        std::promise<void> seen;
        void sink_it_(spdlog::details::log_msg const&) override { seen.set_value(); }
        void flush_() override {}
    };
    auto marker = std::make_shared<Marker>();
    auto done = marker->seen.get_future();
    auto pool = spdlog::thread_pool();
    if (!pool) return;
    auto logger = std::make_shared<spdlog::async_logger>("drain-marker", marker, pool);
    logger->info("marker");
    ASSERT_EQ(done.wait_for(kHangBound), std::future_status::ready) << "the logging pool did not drain";
    // Under the marker's own lock once, so that its last use there is ordered before it is freed here.
    marker->flush();
}

// Drops the logger `name` once the logging thread is done with it. Its sinks are flushed from
// here, under their own locks, so that their last use on the logging thread is ordered before
// they are destroyed on this one.
inline void dropAsyncLogger(const std::string& name) {
    drainAsyncLogs();
    if (auto logger = spdlog::get(name))
        for (auto& sink : logger->sinks()) sink->flush();
    spdlog::drop(name);
}

}  // namespace morvane_test
