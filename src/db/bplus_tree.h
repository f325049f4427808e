#pragma once
// The in-memory B+tree from Key to the list of cached rows that have that key, one per key index
// of a cached table. Trees are filled in phases (keys, then rows from many threads) and then
// frozen, after which lookups take no lock. Rows belong to the table's cache, never to the tree.
#include "db/in_parts.h"
#include "db/key.h"
#include "db/memory_pool.h"
#include "db/row_iterator.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

class Row;

// One node of a row list.
struct DataChain {
    explicit DataChain(Row const* row) : row(row) {}

    Row const* row;
    DataChain* next = nullptr;
};

// The rows of one key, in the order they were added. Does not own the rows. The first chain node
// lives inside the list, so that a lookup reaches its first row without another memory round trip;
// the others are made in runs of growing length (not one allocation each).
class LinkedList {
public:
    LinkedList() = default;
    // Copies hold the same rows in new chain nodes.
    LinkedList(LinkedList const& other);
    LinkedList& operator=(LinkedList const& other);
    ~LinkedList();

    // Appends without a lock.
    void add(Row const* row);
    // Appends under a lock of the list, so that several threads may add to one list. The locks
    // are a fixed set shared by all lists (a list picks one by its address): a mutex in every list
    // would be half of a small list's size, for the few loads that add from several threads.
    void addThreadSafe(Row const* row);
    // Appends the rows in their order, as add() for each would; the chain nodes of a long run of
    // rows are written by up to `threads` threads at once. Throws std::bad_alloc with the list
    // unchanged.
    void addAll(Row const* const* rows, std::size_t n, unsigned threads = 1);

    // The last row; the list must not be empty.
    Row const* back() const { return tail->row; }
    std::size_t size() const { return count; }
    DataChain const* getHead() const { return head; }

    RowIterator begin() const { return RowIterator(this); }
    RowIterator end() const { return RowIterator(); }

    void clear();

private:
    void append(Row const* row);

    DataChain* head = nullptr;
    DataChain* tail = nullptr;
    std::size_t count = 0;
    DataChain first{nullptr};
};

// A node of order 16: at most 15 keys, and at most 16 children in an inner node. Child i holds the
// keys below key i, child i + 1 those at or above it. Keys are deep copies owned by the node; a
// leaf owns the row list of each key (never the rows).
//
// Laid out for lookups: the count and the keys' order codes (Key::orderCode) fill the first two
// cache lines, so that a search reads the keys themselves only when codes tie; the children of an
// inner node, or the row lists of a leaf, share the next lines. A search then asks for a node's
// first five lines at once.
struct alignas(64) BPlusNode {
    static constexpr int maxKeys = 15;
    static MemoryPool<BPlusNode, 4096> nodePool;

    explicit BPlusNode(bool leaf) : leaf(leaf) {}
    BPlusNode(BPlusNode const&) = delete;
    BPlusNode& operator=(BPlusNode const&) = delete;
    ~BPlusNode();

    int count = 0;
    bool leaf;
    // Leaves: bit i is set when key i and its row list live in a block of the tree (a tree built
    // from sorted rows), not on their own on the heap.
    std::uint16_t inBlock = 0;
    std::uint64_t codes[maxKeys] = {};
    union {
        BPlusNode* children[maxKeys + 2] = {};  // inner nodes
        LinkedList* values[maxKeys + 1];        // leaves
    };
    Key* keys[maxKeys + 1] = {};
    BPlusNode* next = nullptr;
    BPlusNode* prev = nullptr;
    BPlusNode* parent = nullptr;
};

// How many threads may build an empty tree from rows (BPlusTree::insertRows), and from how many
// rows on they do.
struct TreeBuilders {
    unsigned threads = 1;
    std::size_t fromRows = std::size_t{1} << 16;
};

class BPlusTree {
public:
    struct NodeBuildResult {
        Key* firstKey;  // the smallest key under the node
        BPlusNode* node;
    };

    // An empty tree over the index, which must outlive the tree.
    explicit BPlusTree(KeyIndex const& keyIndex);
    BPlusTree(BPlusTree const&) = delete;
    BPlusTree& operator=(BPlusTree const&) = delete;
    // The nodes pass to the new tree; the old one is left empty. The new tree is not frozen.
    BPlusTree(BPlusTree&& other) noexcept;
    BPlusTree& operator=(BPlusTree&& other) noexcept;
    ~BPlusTree();

    // The row list of the key, inserting a deep copy of the key with an empty list when absent.
    LinkedList* insertKey(Key const& key);
    // insertKey, then adds the row to the list without a lock: must not run at the same time as
    // another addition to the same key.
    void insert(Key const& key, Row const* row);
    // The row's key over the tree's index (missing fields as null), then as above.
    void insert(Row const* row);
    using Builders = TreeBuilders;
    // Adds every row under its key as inserting them one by one in this order would (a key's rows
    // keep the given order). Row i's key is the index's field count of values from position
    // i * that count of `values`, in the index's field order; a row whose key holds a null is
    // left out. An empty tree is built bottom-up from the sorted keys, in full leaves (with as
    // many as `builders` allow, each making the leaves of one run of keys: the tree is the one a
    // single thread makes); a tree that holds keys already takes the rows one insert each.
    void insertRows(std::span<Row const* const> rows, std::span<Value const* const> values, Builders builders = {});
    // Adds the row to a key already present, under the list's lock only; false when the key is
    // absent. Safe from many threads as long as nothing changes the tree's shape meanwhile.
    bool insertRow(Key const& key, Row const* row);

    // The rows of the key, or the end iterator.
    RowIterator get(Key const& key) const;
    // The rows of every key in the range, in key order; a null bound is open.
    RowIterator getRange(Key const* from, bool fromInclusive, Key const* to, bool toInclusive) const;
    // Removes the key and its row list (not the rows) from its leaf. No rebalancing: a leaf may
    // become empty, separators stay.
    void remove(Key const& key);

    // A cursor over every row in key order; takes no lock.
    RowIterator begin() const;
    RowIterator end() const { return RowIterator(); }
    BPlusNode* findNextLeaf(BPlusNode* leaf) const { return leaf ? leaf->next : nullptr; }

    // Replaces the tree by one built bottom-up from keys in strictly ascending order; returns the
    // number of keys. An empty vector changes nothing. Keys out of order throw
    // std::invalid_argument and leave the tree as it was.
    std::size_t bulkLoad(std::vector<Key> const& keys);

    // From now on the tree does not change and lookups take no lock.
    void freeze() { frozen.store(true, std::memory_order_release); }
    bool isFrozen() const { return frozen.load(std::memory_order_acquire); }

    KeyIndex const& getKeyIndex() const { return *keyIndex; }
    BPlusNode const* getRoot() const { return root; }
    BPlusNode const* getFirstLeaf() const { return firstLeaf; }

    // Helpers of search and insertion.
    BPlusNode* findLeaf(Key const& key) const;
    // The key's position in the leaf, or where it would be inserted.
    int findKeyIndex(BPlusNode const* leaf, Key const& key) const;
    // The child to descend into: the first position whose key is greater than `key`.
    int findChildIndex(BPlusNode const* node, Key const& key) const;
    int cut(int n) const { return (n + 1) / 2; }

private:
    LinkedList* insertKeyLocked(Key const& key);
    LinkedList* insertIntoLeaf(BPlusNode* leaf, int position, Key* key);
    LinkedList* insertIntoLeafAfterSplit(BPlusNode* leaf, int position, Key* key);
    void insertIntoParent(BPlusNode* left, Key* key, BPlusNode* right);
    void insertIntoNode(BPlusNode* node, int leftIndex, Key* key, BPlusNode* right);
    void insertIntoNodeAfterSplit(BPlusNode* node, int leftIndex, Key* key, BPlusNode* right);
    void insertIntoNewRoot(BPlusNode* left, Key* key, BPlusNode* right);
    // findLeaf for a key whose order code is known.
    BPlusNode* descend(Key const& key, std::uint64_t code) const;
    // A key present in the tree: its leaf and position; otherwise a null leaf.
    std::pair<BPlusNode*, int> locate(Key const& key) const;

    // The leaves of insertRows on an empty tree, and the tree above them.
    void buildFromSorted(std::span<Row const* const> rows, std::span<Value const* const> values, Builders builders);
    // Puts the leaves (in key order, linked) under a new root; a wide level is made by up to
    // `parts` threads. A failure frees the leaves and every inner node, and rethrows.
    void raiseLevels(std::vector<NodeBuildResult> level, std::size_t parts = 1);
    NodeBuildResult buildLeafNode(std::vector<Key> const& keys, std::size_t begin, std::size_t end);
    NodeBuildResult buildInternalNode(std::vector<NodeBuildResult> const& level, std::size_t begin,
                                      std::size_t end);
    std::vector<NodeBuildResult> buildLevel(std::vector<NodeBuildResult> const& level, std::size_t parts);
    static void destroySubtree(BPlusNode* node);

    // Room for a key and its row list side by side; a tree built from sorted rows makes its
    // leaves' keys and lists in one block of these instead of two heap allocations per key.
    struct KeySlot {
        alignas(Key) unsigned char key[sizeof(Key)];
        alignas(LinkedList) unsigned char list[sizeof(LinkedList)];
    };

    BPlusNode* root = nullptr;
    BPlusNode* firstLeaf = nullptr;
    KeyIndex const* keyIndex;
    mutable std::shared_mutex lock;
    std::atomic<bool> frozen{false};
    // Freed with the tree, after the nodes (which end the keys and lists in them).
    std::vector<inparts::Array<KeySlot>> blocks;
};

// A position in a tree's leaf chain, for walking its keys in ascending order (to store them).
// Leaves emptied by remove are passed over.
class BPlusSerializerIterator {
public:
    BPlusSerializerIterator() = default;
    explicit BPlusSerializerIterator(BPlusTree const* tree);
    BPlusSerializerIterator(BPlusNode const* leaf, int position);

    BPlusSerializerIterator& operator++();
    BPlusSerializerIterator operator++(int);
    Key* operator*() const { return leaf ? leaf->keys[position] : nullptr; }
    Key* operator->() const { return operator*(); }
    bool operator==(BPlusSerializerIterator const& other) const {
        return leaf == other.leaf && position == other.position;
    }
    bool operator!=(BPlusSerializerIterator const& other) const { return !(*this == other); }
    void end() {
        leaf = nullptr;
        position = 0;
    }

private:
    void settle();

    BPlusNode const* leaf = nullptr;
    int position = 0;
};

class BPlusSerializer {
public:
    BPlusSerializer() = default;
    explicit BPlusSerializer(BPlusTree const* tree) : start(tree) {}
    BPlusSerializerIterator begin() const { return start; }
    BPlusSerializerIterator end() const { return BPlusSerializerIterator(); }

private:
    BPlusSerializerIterator start;
};
