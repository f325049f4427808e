#pragma once
// The FIFO through which tasks hand work to each other: a deque bounded at N elements plus an
// unbounded overflow list. A non-blocking push spills onto the overflow list when the deque is full;
// a blocking push waits for room. Every take refills the deque from the front of the overflow list,
// so first-in first-out order holds across both containers. Batches of elements go in and out
// under one lock and with one wake-up, for hand-overs where a lock per element would dominate.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

#include "threads/brief_lock.h"

// A non-waiting pop found the queue empty while it is open.
class NoElement : public std::exception {};
// A pop found the queue empty and closed.
class QueueClosed : public std::exception {};

template <typename T, std::size_t N>
class ThreadSafeQueue {
    static_assert(N > 0, "a queue needs room for at least one element");

public:
    ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    // Never waits. Returns false, dropping the value, when the queue is closed; the caller still owns
    // whatever a dropped pointer points to.
    bool push(T value) {
        std::function<void()> callback;
        {
            brieflock::Guard lock(mutex_);
            if (closed_) return false;
            if (overflow_.empty() && deque_.size() < N) {
                deque_.push_back(std::move(value));
            } else {
                overflow_.push_back(std::move(value));
                ++overflowCount_;
            }
            itemCount_.fetch_add(1, std::memory_order_release);
            notEmpty_.notify_one();
            callback = pushCallback_;
        }
        if (callback) callback();
        return true;
    }

    // Waits while the deque is full. Returns false without pushing when the queue is (or becomes)
    // closed.
    bool blocking_push(T value) {
        std::function<void()> callback;
        {
            std::unique_lock<std::mutex> lock = brieflock::unique(mutex_);
            if (!closed_ && deque_.size() >= N) {
                ++oneWaiters_;
                notFull_.wait(lock, [this] { return closed_ || deque_.size() < N; });
                --oneWaiters_;
            }
            if (closed_) return false;
            deque_.push_back(std::move(value));
            itemCount_.fetch_add(1, std::memory_order_release);
            notEmpty_.notify_one();
            callback = pushCallback_;
        }
        if (callback) callback();
        return true;
    }

    // Pushes the elements of [first, last) in order, each as push() would, under one lock and with
    // one wake-up for them all. Returns false, pushing none, when the queue is closed; the caller
    // still owns them then.
    template <typename It>
    bool pushBatch(It first, It last) {
        std::function<void()> callback;
        {
            brieflock::Guard lock(mutex_);
            if (closed_) return false;
            if (first == last) return true;
            std::size_t added = 0;
            for (; first != last; ++first, ++added) {
                if (overflow_.empty() && deque_.size() < N) {
                    deque_.push_back(std::move(*first));
                } else {
                    overflow_.push_back(std::move(*first));
                    ++overflowCount_;
                }
            }
            itemCount_.fetch_add(added, std::memory_order_release);
            notEmpty_.notify_all();
            callback = pushCallback_;
        }
        if (callback) callback();
        return true;
    }

    // Pushes the elements of [first, last) in order into the deque, waiting whenever it is full,
    // as blocking_push() does. A pusher waiting here is woken once the deque has drained to half,
    // not at every take, so that each wake-up refills half the deque. Returns how many were pushed:
    // all of them, or fewer when the queue is (or becomes) closed; the caller still owns the rest.
    template <typename It>
    std::size_t blockingPushBatch(It first, It last) {
        std::size_t pushed = 0;
        while (first != last) {
            std::function<void()> callback;
            {
                std::unique_lock<std::mutex> lock = brieflock::unique(mutex_);
                if (!closed_ && deque_.size() >= N) {
                    ++halfWaiters_;
                    notFull_.wait(lock, [this] { return closed_ || deque_.size() < N; });
                    --halfWaiters_;
                }
                if (closed_) return pushed;
                std::size_t added = 0;
                for (; first != last && deque_.size() < N; ++first, ++added) deque_.push_back(std::move(*first));
                pushed += added;
                itemCount_.fetch_add(added, std::memory_order_release);
                notEmpty_.notify_all();
                callback = pushCallback_;
            }
            if (callback) callback();
        }
        return pushed;
    }

    // Waits for an element; throws QueueClosed once the queue is closed and empty.
    T pop() {
        std::unique_lock<std::mutex> lock = brieflock::unique(mutex_);
        notEmpty_.wait(lock, [this] { return closed_ || !deque_.empty() || !overflow_.empty(); });
        if (deque_.empty() && overflow_.empty()) throw QueueClosed();
        drainSpillover();
        return takeFront();
    }

    // Never waits; throws NoElement on an empty open queue, QueueClosed on an empty closed one.
    T nw_pop() {
        brieflock::Guard lock(mutex_);
        drainSpillover();
        if (deque_.empty()) {
            if (closed_) throw QueueClosed();
            throw NoElement();
        }
        return takeFront();
    }

    // Never waits: moves up to `most` elements (at least one) from the front to `out`, under one
    // lock, and returns how many. Throws as nw_pop() when there is none.
    template <typename Out>
    std::size_t nw_popBatch(Out out, std::size_t most) {
        brieflock::Guard lock(mutex_);
        drainSpillover();
        if (deque_.empty()) {
            if (closed_) throw QueueClosed();
            throw NoElement();
        }
        if (most == 0) most = 1;
        std::size_t taken = 0;
        for (; taken < most && !deque_.empty(); ++taken) {
            *out = std::move(deque_.front());
            ++out;
            deque_.pop_front();
            drainSpillover();
        }
        itemCount_.fetch_sub(taken, std::memory_order_release);
        wakePushers();
        return taken;
    }

    bool empty() const {
        brieflock::Guard lock(mutex_);
        return deque_.empty() && overflow_.empty();
    }

    // Elements in the deque plus those in the overflow list.
    std::size_t size() const {
        brieflock::Guard lock(mutex_);
        return deque_.size() + overflowCount_;
    }

    // The same figure, read without the mutex (it may lag a concurrent push or pop).
    std::size_t itemCount() const { return itemCount_.load(std::memory_order_acquire); }

    // True while elements wait in the overflow list, that is the queue holds more than N.
    bool isSpillingOver() const {
        brieflock::Guard lock(mutex_);
        return !overflow_.empty();
    }

    // Pushes after this are refused; pops return what is held, then throw QueueClosed.
    void close() {
        brieflock::Guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    bool isClosed() const {
        brieflock::Guard lock(mutex_);
        return closed_;
    }

    // Run on the pushing thread after every accepted push, outside the mutex.
    void setPushCallback(std::function<void()> callback) {
        brieflock::Guard lock(mutex_);
        pushCallback_ = std::move(callback);
    }

    static constexpr std::size_t capacity() { return N; }

private:
    // Moves elements from the front of the overflow list to the back of the deque while there is
    // room. The caller holds the mutex.
    void drainSpillover() {
        while (!overflow_.empty() && deque_.size() < N) {
            deque_.push_back(std::move(overflow_.front()));
            overflow_.pop_front();
            --overflowCount_;
        }
    }

    // Takes the front element; the caller holds the mutex and has made sure there is one.
    T takeFront() {
        T value = std::move(deque_.front());
        deque_.pop_front();
        itemCount_.fetch_sub(1, std::memory_order_release);
        drainSpillover();
        wakePushers();
        return value;
    }

    // After a take, the caller holding the mutex: a waiting single push is woken at every take, a
    // waiting batch push once the deque is down to half.
    void wakePushers() {
        if (oneWaiters_ != 0 || (halfWaiters_ != 0 && deque_.size() <= N / 2)) notFull_.notify_all();
    }

    std::deque<T> deque_;
    std::list<T> overflow_;
    std::size_t overflowCount_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    bool closed_ = false;
    // Pushers asleep on notFull_: in blocking_push(), and in blockingPushBatch().
    std::size_t oneWaiters_ = 0;
    std::size_t halfWaiters_ = 0;
    std::atomic<std::size_t> itemCount_{0};
    std::function<void()> pushCallback_;
};
