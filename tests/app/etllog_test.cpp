#include "app/etllog.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

TEST(MainLoggerAccess, NullUntilRegisteredThenCachedThenNullAfterReset) {
    spdlog::drop(etllog::kMainLoggerName);
    etllog::reset();
    EXPECT_EQ(etllog::raw(), nullptr);

    auto logger = std::make_shared<spdlog::logger>(etllog::kMainLoggerName, std::make_shared<spdlog::sinks::null_sink_mt>());
    spdlog::register_logger(logger);
    EXPECT_EQ(etllog::raw(), logger.get());
    // The second call answers from the cache, even once the registry no longer has it.
    spdlog::drop(etllog::kMainLoggerName);
    EXPECT_EQ(etllog::raw(), logger.get());

    // After shutdown the accessor looks again and finds nothing, rather than keep a dangling pointer.
    etllog::reset();
    EXPECT_EQ(etllog::raw(), nullptr);
}
