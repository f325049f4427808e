#pragma once
// Work split into parts that run at once on short-lived threads of their own, for the few big
// steps that would otherwise keep every other core idle (a big table's freeze).
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace inparts {

// The first position of part `part` when `count` positions are split into `parts` even runs.
inline std::size_t start(std::size_t count, std::size_t part, std::size_t parts) { return count * part / parts; }

// Runs work(0) .. work(n - 1): the first on the calling thread, each other on a thread of its
// own (or on the calling thread when no thread can be started). Returns when all have ended, then
// rethrows the failure of the lowest part that failed.
template <typename Work>
void run(std::size_t n, Work const& work) {
    if (n <= 1) {
        if (n == 1) work(0);
        return;
    }
    std::vector<std::exception_ptr> failures(n);
    std::vector<std::size_t> unstarted;
    unstarted.reserve(n);
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    auto one = [&](std::size_t part) {
        try {
            work(part);
        } catch (...) {
            failures[part] = std::current_exception();
        }
    };
    for (std::size_t part = 1; part < n; ++part) {
        try {
            threads.emplace_back(one, part);
        } catch (...) {
            unstarted.push_back(part);
        }
    }
    one(0);
    for (std::size_t part : unstarted) one(part);
    for (std::thread& thread : threads) thread.join();
    for (std::exception_ptr const& failure : failures)
        if (failure) std::rethrow_exception(failure);
}


// Runs work(begin, end) once per part over the even runs of `count` positions, as run() runs parts.
template <typename Work>
void runRanges(std::size_t count, std::size_t parts, Work const& work) {
    run(parts, [&](std::size_t part) { work(start(count, part, parts), start(count, part + 1, parts)); });
}

struct FreeMemory {
    void operator()(void* memory) const noexcept { std::free(memory); }
};

// An array of n plain elements, not initialised, freed with the owner.
template <typename T>
using Array = std::unique_ptr<T[], FreeMemory>;

// Memory for n elements. When `huge`, for threads that fill it at once: many megabytes of fresh
// memory would be faulted in one small page at a time (each fault costly, and the faults of all
// threads queued on the process's memory map), so a big array is asked for in huge pages.
template <typename T>
Array<T> array(std::size_t n, bool huge = true) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    std::size_t const bytes = n * sizeof(T);
    void* memory;
    if (huge && bytes >= hugePage) {
        std::size_t const rounded = (bytes + hugePage - 1) & ~(hugePage - 1);
        memory = std::aligned_alloc(hugePage, rounded);
        // Only advice: without huge pages the array is the same, only slower to fill.
        if (memory != nullptr) (void)::madvise(memory, rounded, MADV_HUGEPAGE);
    } else {
        memory = std::malloc(bytes != 0 ? bytes : 1);
    }
    if (memory == nullptr) throw std::bad_alloc();
    return Array<T>(static_cast<T*>(memory));
}

// For vectors of plain elements that threads fill: memory as `array` gives it, and elements
// added without a value (resize) left uninitialised rather than zeroed on one thread.
template <typename T>
struct Allocator {
    using value_type = T;
    Allocator() = default;
    template <typename U>
    Allocator(Allocator<U> const&) noexcept {}
    T* allocate(std::size_t n) { return array<T>(n).release(); }
    void deallocate(T* memory, std::size_t) noexcept { std::free(memory); }
    template <typename U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(Allocator<U> const&) const noexcept {
        return true;
    }
};

}  // namespace inparts
