#pragma once
// Waiting for another thread or process to get somewhere. A test waits on the condition itself,
// never for a stretch of time: the bound is there only so that a hang fails the test instead of
// stalling the suite, and no build, however slow or busy its machine, comes near it.
#include <chrono>
#include <thread>

namespace morvane_test {

inline constexpr std::chrono::seconds kHangBound{300};

// Looks at `ready` until it holds; false once kHangBound has passed without it.
template <class Condition>
bool eventually(Condition ready) {
    auto const deadline = std::chrono::steady_clock::now() + kHangBound;
    for (int looks = 0; !ready(); ++looks) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A few quick looks for what comes at once, then naps that leave the processor to the
        // threads waited for.
        if (looks < 100)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace morvane_test
