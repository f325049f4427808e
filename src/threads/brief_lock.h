#pragma once
// Taking a mutex that is only ever held for a moment (a queue's pointers, the scheduler's
// registry) while other threads may hold it: a few tries before sleeping on it. Sleeping on a
// mutex costs a system call for the sleeper and one for the holder that wakes it, far more than
// the holder needs to finish; with eight workers on one queue most contended takes end within
// the tries.
#include <mutex>

namespace brieflock {

// A pause between tries, so that they do not keep taking the mutex's line from its holder.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("isb" ::: "memory");
#endif
}

// Locks `mutex` as mutex.lock() does.
inline void take(std::mutex& mutex) {
    constexpr int kTries = 64;
    for (int i = 0; i < kTries; ++i) {
        if (mutex.try_lock()) return;
        relax();
    }
    mutex.lock();
}

// A lock_guard that takes its mutex as take() does.
class Guard {
public:
    explicit Guard(std::mutex& mutex) : mutex_(mutex) { take(mutex_); }
    ~Guard() { mutex_.unlock(); }
    Guard(Guard const&) = delete;
    Guard& operator=(Guard const&) = delete;

private:
    std::mutex& mutex_;
};

// A unique_lock, for condition waits, holding `mutex` taken as take() does.
inline std::unique_lock<std::mutex> unique(std::mutex& mutex) {
    take(mutex);
    return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
}

}  // namespace brieflock
