#pragma once
// Lets jobs that run in parallel reach one step in the order they were numbered. Numbers are handed
// out in the order jobs are taken from their queue, so a job only ever waits for jobs that are
// already running. Job k is in turn once every job numbered below k has finished; the turn then
// stays its own until it reports that it finished too. Each job must finish exactly once, whether
// or not it reached the step (a job that failed or was rejected passes its turn on).
//
// A job that reaches the step out of turn need not wait for it: it can park the step, which the
// thread that brings the turn to it runs, and the job then counts as finished. Workers of a table
// whose step is cheap thus never sleep on one another (a worker woken per row costs more than the
// row itself).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class CommitOrder {
public:
    // A job's step kept until its turn. It runs on whichever thread brings the turn to it, so it
    // owns everything it needs and lets no exception out.
    class Step {
    public:
        virtual ~Step() = default;
        virtual void run() noexcept = 0;
    };

    // At most `window` jobs past the one in turn can be parked or recorded as finished; a job
    // further ahead waits for its turn instead, so that a job held up long (or a worker
    // descheduled in its turn) does not pile up the whole table.
    explicit CommitOrder(std::size_t window = 4096) : pending_(window) {}
    CommitOrder(CommitOrder const&) = delete;
    CommitOrder& operator=(CommitOrder const&) = delete;

    // The next number, in the order of the calls.
    std::uint64_t take() { return taken_++; }

    // Whether it is the job's turn. Only the job itself can end its turn, so a true answer holds
    // until it finishes.
    bool inTurn(std::uint64_t number) const { return next_.load(std::memory_order_acquire) == number; }

    // Blocks until it is the job's turn.
    void waitTurn(std::uint64_t number) {
        std::unique_lock<std::mutex> lock(mutex_);
        waitTurnLocked(number, lock);
    }

    // Parks the step of a job that is out of turn: the job then counts as finished once the step
    // has run, and must not call finished(). The step comes back when the job's turn came in the
    // meantime, or when the job is too far ahead: the job then runs it itself once in turn
    // (waitTurn) and finishes as usual.
    std::unique_ptr<Step> park(std::uint64_t number, std::unique_ptr<Step> step) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint64_t const next = next_.load(std::memory_order_relaxed);
        if (number == next || number - next >= pending_.size()) return step;
        Pending& slot = pending_[number % pending_.size()];
        slot.step = std::move(step);
        slot.done = true;
        return nullptr;
    }

    // The job is done. In its turn, the turn passes on, and the parked steps it reaches run here,
    // in order, until a job that is still running; out of turn, it is recorded for when the turn
    // gets there.
    void finished(std::uint64_t number) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::uint64_t next = next_.load(std::memory_order_relaxed);
        if (number != next) {
            if (number - next < pending_.size()) {
                pending_[number % pending_.size()].done = true;
                return;
            }
            waitTurnLocked(number, lock);
            next = number;
        }
        while (true) {
            next_.store(++next, std::memory_order_release);
            Pending& slot = pending_[next % pending_.size()];
            if (!slot.done) break;
            slot.done = false;
            std::unique_ptr<Step> step = std::move(slot.step);
            if (step == nullptr) continue;
            // Other jobs park or finish meanwhile; none but this one can move the turn on.
            lock.unlock();
            step->run();
            step.reset();
            lock.lock();
        }
        auto waiter = waiters_.find(next);
        if (waiter != waiters_.end()) waiter->second->notify_one();
    }

private:
    // What a job ahead of the turn left: finished, with or without a parked step.
    struct Pending {
        bool done = false;
        std::unique_ptr<Step> step;
    };

    void waitTurnLocked(std::uint64_t number, std::unique_lock<std::mutex>& lock) {
        if (next_.load(std::memory_order_relaxed) == number) return;
        std::condition_variable turn;
        waiters_.emplace(number, &turn);
        turn.wait(lock, [&] { return next_.load(std::memory_order_relaxed) == number; });
        waiters_.erase(number);
    }

    std::uint64_t taken_ = 0;  // guarded by the caller's lock around taking a job and its number
    std::atomic<std::uint64_t> next_{0};  // written under mutex_
    std::mutex mutex_;
    // The jobs after the one in turn, by number modulo the window.
    std::vector<Pending> pending_;
    std::map<std::uint64_t, std::condition_variable*> waiters_;  // by the number they wait for
};
