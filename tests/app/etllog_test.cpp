#include "app/etllog.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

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

TEST(MainLoggerAccess, LogWritesAtItsLevelOnTheMainLoggerAndIsSkippedWithoutOne) {
    spdlog::drop(etllog::kMainLoggerName);
    etllog::reset();
    // No main logger: nothing to write to, and no failure.
    etllog::log(spdlog::level::err, "dropped {}", 1);

    std::ostringstream text;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(etllog::kMainLoggerName, sink);
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);

    etllog::log(spdlog::level::warn, "table `{}': {} row(s)", "person", 3);
    etllog::log(spdlog::level::debug, "below the level");
    etllog::log(spdlog::level::info, fmt::runtime(std::string("runtime {}")), "text");
    logger->flush();
    EXPECT_EQ(text.str(), "warning table `person': 3 row(s)\ninfo runtime text\n");

    spdlog::drop(etllog::kMainLoggerName);
    etllog::reset();
}
