/*
 * Implements SlotAllocator. Each allocation appends a slot whose id is its index. A named slot is
 * also bound in the innermost open frame, and lookup searches from the innermost frame outward, so
 * an inner binding hides an outer one of the same name until exitFrame pops it.
 */
#include "tm/chain_plan.h"

#include <stdexcept>

int SlotAllocator::allocateNamed(std::string const& name, AbstractField const* field, ValueType type) {
    int const id = static_cast<int>(slots.size());
    slots.push_back(SlotInfo{name, field, type});
    // With no frame open, the slot is still allocated but lookup never finds its name.
    if (!frames.empty()) frames.back()[name] = id;
    return id;
}

int SlotAllocator::allocateScratch(ValueType type) {
    int const id = static_cast<int>(slots.size());
    slots.push_back(SlotInfo{std::string(), nullptr, type});
    return id;
}

int SlotAllocator::lookup(std::string const& name) const {
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
        auto found = frame->find(name);
        if (found != frame->end()) return found->second;
    }
    return -1;
}

SlotAllocator::SlotInfo const& SlotAllocator::info(int id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= slots.size())
        throw std::out_of_range("SlotAllocator::info: slot index out of range");
    return slots[static_cast<std::size_t>(id)];
}

// Compares every pair, so the cost is the product of the two sizes; true on the first id both
// share.
bool SlotAllocator::hasOverlap(std::vector<int> const& a, std::vector<int> const& b) {
    for (int x : a)
        for (int y : b)
            if (x == y) return true;
    return false;
}
