// The append log on one thread: where positions fall in the segments, entries read back in the
// order they were appended across segment boundaries, and a cleared log starting afresh.
#include "tm/append_log.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace {

TEST(AppendLog, PositionsFallInSegmentsThatDoubleInSize) {
    constexpr std::size_t f = AppendLog::firstSegment;
    struct Case {
        std::size_t position;
        std::size_t segment;
        std::size_t offset;
    };
    Case const cases[] = {
        {0, 0, 0},
        {f - 1, 0, f - 1},
        {f, 1, 0},
        {3 * f - 1, 1, 2 * f - 1},
        {3 * f, 2, 0},
        {7 * f - 1, 2, 4 * f - 1},
        {7 * f, 3, 0},
        {f * ((std::size_t{1} << 20) - 1), 20, 0},
        {f * ((std::size_t{1} << 20) - 1) - 1, 19, (f << 19) - 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.position);
        std::size_t offset = 0;
        EXPECT_EQ(AppendLog::segmentOf(c.position, offset), c.segment);
        EXPECT_EQ(offset, c.offset);
    }
}

TEST(AppendLog, EntriesComeBackInAppendOrderAcrossSegmentsAndAfterAClear) {
    AppendLog log;
    // Past the first three segments, so that entries sit in four of them.
    std::size_t const count = 8 * AppendLog::firstSegment + 5;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(log.claimed(), 0u);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(log.append((i + 1) * 8 + round), i);
        ASSERT_EQ(log.claimed(), count);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < count; ++i)
            if (log.waitFor(i) != (i + 1) * 8 + round) ++wrong;
        EXPECT_EQ(wrong, 0u);
        log.clear();
    }
}

// A reader that frees the segments it has passed leaves the later entries, and the appends that
// follow, readable.
TEST(AppendLog, SegmentsFreedBehindTheReaderLeaveLaterEntriesAndAppendsIntact) {
    AppendLog log;
    std::size_t const first = 2 * AppendLog::firstSegment + 3;
    std::size_t const total = 10 * AppendLog::firstSegment;
    std::size_t position = 0;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < first; ++i) log.append((i + 1) * 8);
    for (; position < first; ++position) {
        if (log.waitFor(position) != (position + 1) * 8) ++wrong;
        log.releaseIfLastOfSegment(position);
    }
    for (std::size_t i = first; i < total; ++i) log.append((i + 1) * 8);
    for (; position < total; ++position) {
        if (log.waitFor(position) != (position + 1) * 8) ++wrong;
        log.releaseIfLastOfSegment(position);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(log.claimed(), total);
}

}  // namespace
