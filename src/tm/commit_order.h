#pragma once
// Lets jobs that run in parallel reach one step in the order they were numbered. A job numbered k
// that waits for its turn goes on once every job numbered below k has finished; each job must
// report that it finished, whether or not it waited. Numbers are handed out in the order jobs are
// taken from their queue, so a job can only wait for jobs that are already running.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

class CommitOrder {
public:
    // The next number, in the order of the calls.
    std::uint64_t take() { return taken_++; }

    // Blocks until every job numbered below `number` has finished.
    void waitTurn(std::uint64_t number) {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_.wait(lock, [&] { return next_ == number; });
    }

    void finished(std::uint64_t number) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.insert(number);
        while (!finished_.empty() && *finished_.begin() == next_) {
            finished_.erase(finished_.begin());
            ++next_;
        }
        turn_.notify_all();
    }

private:
    std::uint64_t taken_ = 0;  // guarded by the caller's lock around taking a job and its number
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::set<std::uint64_t> finished_;  // finished ahead of the turn
};
