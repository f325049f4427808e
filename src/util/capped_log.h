#pragma once
// A count of events of which only the first few are logged one by one: a source or a target that
// fails one row mostly fails them all, and a log of millions of like lines helps no one. The rest
// are only counted, and their number is told once at the end. Counted from any thread.
#include <atomic>
#include <cstdint>

namespace Morvane {

class CappedLog {
public:
    explicit constexpr CappedLog(std::uint64_t limit) : limit_(limit) {}

    // Counts one event and gives its place among all counted, from 0: the events at places below
    // limit() are the ones logged.
    std::uint64_t add() { return count_.fetch_add(1); }
    // Counts one event; true while it is among those logged.
    bool logThis() { return add() < limit_; }

    // Where one event stands among those counted.
    enum class Turn : unsigned char {
        Logged,      // logged one by one
        LastLogged,  // the last logged one: its log also says that further ones are only counted
        Counted,     // only counted
    };
    // Counts one event and tells its turn.
    Turn next() {
        std::uint64_t const place = add();
        return place + 1 < limit_ ? Turn::Logged : place + 1 == limit_ ? Turn::LastLogged : Turn::Counted;
    }

    std::uint64_t limit() const { return limit_; }
    std::uint64_t total() const { return count_.load(); }
    // The events counted past the limit.
    std::uint64_t notLogged() const {
        std::uint64_t const all = total();
        return all > limit_ ? all - limit_ : 0;
    }

private:
    std::uint64_t const limit_;
    std::atomic<std::uint64_t> count_{0};
};

}  // namespace Morvane
