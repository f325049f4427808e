#pragma once
// The one iterator over rows that tables and indices hand out: over a row list, a B+tree's leaf
// chain, a single row, or a collected list of rows. RowList wraps one as a range.
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

class Row;
class LinkedList;
struct DataChain;
class BPlusTree;
struct BPlusNode;

class RowIterator {
public:
    enum Kind : int { End = 0, Collected = 1, TreeCursor = 2, ChainCursor = 3, Single = 4 };

    using iterator_category = std::forward_iterator_tag;
    using value_type = Row*;
    using difference_type = std::ptrdiff_t;
    using pointer = Row* const*;
    using reference = Row* const&;

    // The end.
    RowIterator() = default;
    // From the list's first row.
    explicit RowIterator(LinkedList const* list);
    explicit RowIterator(LinkedList const& list);
    // From that chain node.
    explicit RowIterator(DataChain const* node);
    // At the first row of the key at `position` of `leaf`, walking on through the leaf chain;
    // keys without rows are passed over.
    RowIterator(BPlusTree const* tree, BPlusNode const* leaf, int position);
    // Over rows collected elsewhere; the collection is shared by the iterator and its copies.
    explicit RowIterator(std::shared_ptr<std::vector<Row const*> const> rows);

    RowIterator& operator++();
    RowIterator operator++(int);

    Row* operator*() const { return current; }
    Row* operator->() const { return current; }

    // Iterators are equal when they stand on the same row: one that has run out equals the end.
    bool operator==(RowIterator const& other) const { return current == other.current; }
    bool operator!=(RowIterator const& other) const { return current != other.current; }

    // Makes this the end.
    void end();
    // Makes this yield that one row (or the end for a null row).
    void single(Row* row);

    int getKind() const { return kind; }
    // Rows of a collected or single-row iterator, otherwise 0.
    std::size_t getCount() const { return count; }

private:
    void settleTreeCursor();

    int kind = End;
    std::size_t count = 0;
    Row* current = nullptr;

    // Collected rows.
    std::shared_ptr<std::vector<Row const*> const> rows;
    std::size_t index = 0;
    // Tree cursor.
    BPlusTree const* tree = nullptr;
    BPlusNode const* leaf = nullptr;
    int position = 0;
    // Tree and chain cursors: the current chain node.
    DataChain const* chain = nullptr;
};

class RowList {
public:
    explicit RowList(RowIterator iterator) : iterator(std::move(iterator)) {}
    RowIterator begin() const { return iterator; }
    RowIterator end() const { return RowIterator(); }

private:
    RowIterator iterator;
};
