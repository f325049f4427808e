#pragma once
// An append-only log of non-zero words that many threads fill at once without a lock, in one
// order that all of them agree on: an appender claims the next position with one atomic
// increment of the tail and then writes its slot. A reader takes the tail and then waits, slot by
// slot, for entries that are claimed but not written yet (an appender writes right after its claim
// and takes no lock in between, so the wait is short).
//
// The log grows by segments that never move: segment s holds firstSegment << s slots, so a few
// dozen segment pointers cover any size, and a written slot stays where it is while later
// segments are added. A segment comes zeroed from calloc: a slot still zero is not written yet,
// and the pages of a segment nobody reached cost nothing.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

class AppendLog {
public:
    static constexpr std::size_t firstSegment = 1024;
    static constexpr std::size_t segmentCount = 48;

    AppendLog() = default;
    AppendLog(AppendLog const&) = delete;
    AppendLog& operator=(AppendLog const&) = delete;
    ~AppendLog() { clear(); }

    // Claims the next position and writes `entry` (not zero) there; returns the position. A
    // thread that knows this append returned (through any synchronisation with the appender)
    // reads a claimed() past the position, and waitFor gives it the entry.
    // Throws std::bad_alloc when a new segment cannot be made; the claimed slot then stays empty
    // and a reader waiting for it gets std::bad_alloc too rather than waiting for ever.
    std::size_t append(std::uintptr_t entry) {
        std::size_t const position = tail_.fetch_add(1, std::memory_order_acq_rel);
        std::size_t offset;
        std::size_t const segment = segmentOf(position, offset);
        std::uintptr_t* slots;
        try {
            slots = segmentFor(segment);
        } catch (std::bad_alloc const&) {
            failed_.store(true, std::memory_order_release);
            throw;
        }
        std::atomic_ref<std::uintptr_t>(slots[offset]).store(entry, std::memory_order_release);
        return position;
    }

    // The number of positions claimed so far; the entries below it are written or about to be.
    std::size_t claimed() const { return tail_.load(std::memory_order_acquire); }

    // The entry at a claimed position, waiting for its appender to write it.
    std::uintptr_t waitFor(std::size_t position) const {
        std::size_t offset;
        std::size_t const segment = segmentOf(position, offset);
        for (unsigned spins = 0;; ++spins) {
            std::uintptr_t* slots = segments_[segment].load(std::memory_order_acquire);
            if (slots != nullptr) {
                std::uintptr_t const entry =
                    std::atomic_ref<std::uintptr_t>(slots[offset]).load(std::memory_order_acquire);
                if (entry != 0) return entry;
            }
            if (failed_.load(std::memory_order_acquire)) throw std::bad_alloc();
            if (spins >= 64) std::this_thread::yield();
        }
    }

    // Forgets every entry and frees the segments; no other thread may use the log meanwhile.
    void clear() {
        for (auto& segment : segments_) std::free(segment.exchange(nullptr, std::memory_order_relaxed));
        tail_.store(0, std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
    }

    // Frees the segment of `position` when it is the segment's last one. The caller has read every
    // entry of that segment and reads none of them again; appenders never go back to a segment
    // below the tail, so a reader taking entries in order frees what it has passed.
    void releaseIfLastOfSegment(std::size_t position) {
        std::size_t offset;
        std::size_t const segment = segmentOf(position, offset);
        if (offset + 1 == firstSegment << segment)
            std::free(segments_[segment].exchange(nullptr, std::memory_order_acq_rel));
    }

    // Frees every segment whose positions are all below `end`, under the same terms.
    void releaseSegmentsBelow(std::size_t end) {
        for (std::size_t segment = 0; segment < segmentCount; ++segment) {
            std::size_t const next = firstSegment * ((std::size_t{1} << (segment + 1)) - 1);  // its end
            if (next > end) break;
            std::free(segments_[segment].exchange(nullptr, std::memory_order_acq_rel));
        }
    }

    // Segment s starts at position firstSegment * (2^s - 1).
    static std::size_t segmentOf(std::size_t position, std::size_t& offset) {
        std::size_t const scaled = position / firstSegment + 1;
        std::size_t const segment = static_cast<std::size_t>(std::bit_width(scaled)) - 1;
        offset = position - firstSegment * ((std::size_t{1} << segment) - 1);
        return segment;
    }

private:
    std::uintptr_t* segmentFor(std::size_t segment) {
        std::uintptr_t* slots = segments_[segment].load(std::memory_order_acquire);
        if (slots != nullptr) return slots;
        // The first appender to reach a segment makes it; one that loses the race frees its own.
        auto* fresh = static_cast<std::uintptr_t*>(std::calloc(firstSegment << segment, sizeof(std::uintptr_t)));
        if (fresh == nullptr) throw std::bad_alloc();
        if (segments_[segment].compare_exchange_strong(slots, fresh, std::memory_order_acq_rel,
                                                       std::memory_order_acquire))
            return fresh;
        std::free(fresh);
        return slots;
    }

    std::atomic<std::size_t> tail_{0};
    std::atomic<bool> failed_{false};
    std::atomic<std::uintptr_t*> segments_[segmentCount] = {};
};
