#include "db/row_slab.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

// Under AddressSanitizer a released piece is poisoned until it is cut again, so a row read after
// its job ended is reported as it would be for freed heap memory.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MORVANE_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define MORVANE_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define MORVANE_POISON(address, size) ((void)(address), (void)(size))
#define MORVANE_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

// A slab: its count of live pieces, then the room the pieces are cut from.
class RowSlab {
public:
    std::atomic<std::int64_t> live{0};
};

namespace {

constexpr std::size_t kSlabBytes = 64 * 1024;
constexpr std::size_t kHeader = (sizeof(RowSlab) + 15) & ~std::size_t(15);
constexpr std::size_t kRoom = kSlabBytes - kHeader;
// Free slabs kept for reuse; more are freed (a burst of rows in flight left them over).
constexpr std::size_t kKeptFree = 64;
// The cutting thread's hold on its slab: far more than any slab has pieces, so the count cannot
// reach zero while the thread may still cut from it.
constexpr std::int64_t kHold = std::int64_t(1) << 40;

std::atomic<std::size_t> inUse{0};

struct FreeList {
    std::mutex mutex;
    std::vector<RowSlab*> slabs;
    ~FreeList() {
        for (RowSlab* slab : slabs) {
            slab->~RowSlab();
            ::operator delete(slab);
        }
    }
};

FreeList& freeList() {
    static FreeList list;
    return list;
}

void giveBack(RowSlab* slab) noexcept {
    inUse.fetch_sub(1, std::memory_order_relaxed);
    FreeList& list = freeList();
    {
        std::lock_guard<std::mutex> guard(list.mutex);
        if (list.slabs.size() < kKeptFree) {
            list.slabs.push_back(slab);
            return;
        }
    }
    slab->~RowSlab();
    ::operator delete(slab);
}

RowSlab* takeSlab() {
    RowSlab* slab = nullptr;
    FreeList& list = freeList();
    {
        std::lock_guard<std::mutex> guard(list.mutex);
        if (!list.slabs.empty()) {
            slab = list.slabs.back();
            list.slabs.pop_back();
        }
    }
    if (slab == nullptr) {
        slab = new (::operator new(kSlabBytes)) RowSlab();
        MORVANE_POISON(reinterpret_cast<char*>(slab) + kHeader, kRoom);
    }
    slab->live.store(kHold, std::memory_order_relaxed);
    inUse.fetch_add(1, std::memory_order_relaxed);
    return slab;
}

// The calling thread's slab and the part of it not cut yet. Pieces are counted here and only
// subtracted from the hold when the thread lets the slab go.
struct Cursor {
    RowSlab* slab = nullptr;
    char* next = nullptr;
    char* end = nullptr;
    std::int64_t pieces = 0;

    ~Cursor() { letGo(); }

    void letGo() noexcept {
        if (slab == nullptr) return;
        RowSlab* done = slab;
        slab = nullptr;
        next = end = nullptr;
        std::int64_t const drop = kHold - pieces;
        pieces = 0;
        if (done->live.fetch_sub(drop, std::memory_order_acq_rel) == drop) giveBack(done);
    }

    // `bytes` (a multiple of 8, at most kRoom) from this slab or a fresh one.
    char* cut(std::size_t bytes) {
        if (slab == nullptr || static_cast<std::size_t>(end - next) < bytes) {
            letGo();
            slab = takeSlab();
            next = reinterpret_cast<char*>(slab) + kHeader;
            end = reinterpret_cast<char*>(slab) + kSlabBytes;
        }
        char* piece = next;
        next += bytes;
        ++pieces;
        MORVANE_UNPOISON(piece, bytes);
        return piece;
    }
};

thread_local Cursor cursor;

constexpr std::size_t roundUp(std::size_t n) { return (n + 7) & ~std::size_t(7); }

// The bytes of a row's part of a piece: the row, its value pointers, its values in place, its flags.
constexpr std::size_t rowBytes(std::size_t columns) {
    return roundUp(sizeof(Row)) + columns * sizeof(Value*) + columns * sizeof(Value) + roundUp(columns);
}

bool holdsHeap(Value const& v) {
    ValueType t = v.getType();
    return (t == ValueType::String && !v.isInline()) || t == ValueType::Array || t == ValueType::Tuple;
}

}  // namespace

namespace rowslab {

Piece copy(Row& row, bool take, std::size_t extra) {
    static_assert(alignof(Row) <= 8 && alignof(Value) <= 8 && sizeof(Value) % 8 == 0);
    HeaderMap const& headers = row.getHeaders();
    std::size_t const n = headers.size();
    std::size_t const count = row.getCount();
    Room const room = cut(n, extra);
    if (room.slab == nullptr) return {};
    Value** values = room.row.values;
    Value* inPlace = room.row.inPlace;
    bool* owned = room.row.owned;
    std::size_t i = 0;
    try {
        for (; i < n; ++i) {
            Value* v = i < count ? row.getValue(static_cast<int>(i)) : &Row::nullValue;
            owned[i] = false;
            if (v == nullptr || v == &Row::nullValue) {
                values[i] = v;
            } else if (holdsHeap(*v)) {
                // A handed-over row's own heap value moves; anything else is copied.
                values[i] = take && row.takeOwnership(static_cast<int>(i)) ? v : new Value(*v);
                owned[i] = true;
            } else {
                values[i] = new (inPlace + i) Value(*v);
            }
        }
        Row* copy = new (room.row.row) Row(headers, values, owned, false, false, row.getPool());
        return {room.extra, copy, room.slab};
    } catch (...) {
        for (std::size_t j = 0; j < i; ++j)
            if (owned[j]) delete values[j];
        abandon(room);
        throw;
    }
}

Room cut(std::size_t columns, std::size_t extra) {
    std::size_t const extraBytes = roundUp(extra);
    std::size_t const bytes = extraBytes + rowBytes(columns);
    if (bytes > kRoom / 4) return {};
    char* base = cursor.cut(bytes);
    Room room;
    room.extra = base;
    room.slab = cursor.slab;
    char* rowPlace = base + extraBytes;
    room.row.row = rowPlace;
    room.row.values = reinterpret_cast<Value**>(rowPlace + roundUp(sizeof(Row)));
    room.row.inPlace = reinterpret_cast<Value*>(room.row.values + columns);
    room.row.owned = reinterpret_cast<bool*>(room.row.inPlace + columns);
    room.row.columns = columns;
    return room;
}

void abandon(Room const& room) noexcept {
    if (room.slab == nullptr) return;
    MORVANE_POISON(room.extra, static_cast<std::size_t>(static_cast<char*>(room.row.row) - static_cast<char*>(room.extra)) +
                                   rowBytes(room.row.columns));
    if (room.slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1) giveBack(room.slab);
}

namespace {

// Destroys the row of a piece and poisons the piece; its slab's count is left to the caller.
void empty(Piece const& piece) noexcept {
    char* const start = static_cast<char*>(piece.extra != nullptr ? piece.extra : static_cast<void*>(piece.row));
    std::size_t const bytes =
        piece.row == nullptr ? 0 : static_cast<std::size_t>(reinterpret_cast<char*>(piece.row) - start) + rowBytes(piece.row->getCount());
    // Frees the values the row owns; its arrays are part of the piece.
    if (piece.row != nullptr) piece.row->~Row();
    MORVANE_POISON(start, bytes);
}

void countOff(RowSlab* slab, std::int64_t pieces) noexcept {
    if (slab->live.fetch_sub(pieces, std::memory_order_acq_rel) == pieces) giveBack(slab);
}

}  // namespace

void release(Piece const& piece) noexcept {
    if (piece.slab == nullptr) return;
    empty(piece);
    countOff(piece.slab, 1);
}

void Releaser::release(Piece const& piece) noexcept {
    if (piece.slab == nullptr) return;
    empty(piece);
    if (piece.slab != slab_) {
        flush();
        slab_ = piece.slab;
    }
    ++pieces_;
}

void Releaser::flush() noexcept {
    if (slab_ == nullptr) return;
    countOff(slab_, pieces_);
    slab_ = nullptr;
    pieces_ = 0;
}

std::size_t freeSlabs() {
    FreeList& list = freeList();
    std::lock_guard<std::mutex> guard(list.mutex);
    return list.slabs.size();
}

std::size_t slabsInUse() { return inUse.load(std::memory_order_relaxed); }

}  // namespace rowslab
