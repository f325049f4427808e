#pragma once
// Copies of rows that one thread makes for other threads to read and drop, such as the rows a
// reader hands to the workers. Each copy is one piece cut from a slab of the copying thread: the
// row, its value pointers, a value in place for each column, the owned flags, and room the caller
// asks for alongside (a job). A slab counts its live pieces; when the last one is released and
// the thread that cut it has moved on to another slab, the slab goes back to a shared free list
// and is cut again. So no piece costs a malloc, and no thread frees one by one what another
// thread allocated: the free list is touched once per slab, not per row.
//
// Values that hold heap memory (long strings, arrays, tuples) stay single heap values: taken over
// from a row its caller hands over, or copied.
#include <cstddef>
#include <cstdint>

#include "db/compact_row.h"
#include "db/row.h"

class RowSlab;

namespace rowslab {

// A piece of the calling thread's slab: `extra` bytes of room for the caller, then a copy of the
// row whose values are read like Row::clone's. With `take` set the source row is one the caller
// owns: its owned heap values move into the copy (the source no longer frees them) instead of
// being copied. Returns null when the piece would not fit in a slab (the caller copies some other
// way); nothing has then changed.
struct Piece {
    void* extra = nullptr;
    Row* row = nullptr;
    RowSlab* slab = nullptr;
};
Piece copy(Row& row, bool take, std::size_t extra);
inline Piece copy(Row const& row, std::size_t extra) { return copy(const_cast<Row&>(row), false, extra); }

// Room in the calling thread's slab for a row of `columns` columns that the caller makes in place
// (RowRoom), after `extra` bytes of room for the caller. Its `slab` is null when it would not fit in
// a slab. A row made in it is released as a Piece; room left unused goes back with abandon().
struct Room {
    void* extra = nullptr;
    RowRoom row;
    RowSlab* slab = nullptr;
};
Room cut(std::size_t columns, std::size_t extra);
void abandon(Room const& room) noexcept;

// Frees the copy's own heap values and gives the piece back. The room of `extra` must hold
// nothing that needs destroying. Any thread.
void release(Piece const& piece) noexcept;

// Releases pieces one after another, as release() does, but counts each run of pieces of one slab
// off that slab with one atomic step: the workers that take one reader's rows all release pieces of
// the same few slabs, and a count written by every one of them, row by row, keeps its cache line
// moving between their cores. A piece's row is destroyed at once; its slab may go back only when
// the run ends (another slab's piece, flush(), or the end of the releaser).
class Releaser {
public:
    Releaser() = default;
    ~Releaser() { flush(); }
    Releaser(Releaser const&) = delete;
    Releaser& operator=(Releaser const&) = delete;

    void release(Piece const& piece) noexcept;
    void flush() noexcept;

private:
    RowSlab* slab_ = nullptr;
    std::int64_t pieces_ = 0;
};

// The slabs of the free list and the slabs in use (cut by a thread or holding live pieces), for
// tests and benchmarks.
std::size_t freeSlabs();
std::size_t slabsInUse();

}  // namespace rowslab
