#pragma once
// The allocator handle through which rows, values, tree nodes, chain nodes, insert records and
// jobs are created. It keeps no state: every object is one ordinary heap allocation, so objects
// made through any handle (or with plain new) can be freed through any other (or plain delete).
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

template <typename T, std::size_t SlotCount>
class MemoryPool {
public:
    using value_type = T;
    using pointer = T*;
    using const_pointer = T const*;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::true_type;

    // The slot count is only a sizing hint kept in the type; nothing is pooled.
    static constexpr std::size_t slotCount = SlotCount;

    template <typename U>
    struct rebind {
        using other = MemoryPool<U, SlotCount>;
    };

    constexpr MemoryPool() noexcept = default;
    constexpr MemoryPool(MemoryPool const&) noexcept = default;
    template <typename U>
    constexpr MemoryPool(MemoryPool<U, SlotCount> const&) noexcept {}
    MemoryPool& operator=(MemoryPool const&) noexcept = default;
    ~MemoryPool() = default;

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

    // One object, constructed in place / destroyed and freed. Same as plain new and delete.
    template <typename... Args>
    T* newElement(Args&&... args) {
        return new T(std::forward<Args>(args)...);
    }
    void deleteElement(T* p) noexcept { delete p; }
};

template <typename T, typename U, std::size_t SlotCount>
constexpr bool operator==(MemoryPool<T, SlotCount> const&, MemoryPool<U, SlotCount> const&) noexcept {
    return true;
}
