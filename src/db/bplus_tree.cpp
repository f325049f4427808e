#include "db/bplus_tree.h"

#include "db/in_parts.h"
#include "db/row.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

MemoryPool<BPlusNode, 4096> BPlusNode::nodePool;

namespace {

// A shared lock unless the tree is frozen.
class ReadGuard {
public:
    ReadGuard(std::shared_mutex& mutex, bool frozen) : mutex(frozen ? nullptr : &mutex) {
        if (this->mutex) this->mutex->lock_shared();
    }
    ~ReadGuard() {
        if (mutex) mutex->unlock_shared();
    }
    ReadGuard(ReadGuard const&) = delete;
    ReadGuard& operator=(ReadGuard const&) = delete;

private:
    std::shared_mutex* mutex;
};

}  // namespace

// --- DataChain and LinkedList ------------------------------------------------------------------

LinkedList::LinkedList(LinkedList const& other) {
    for (DataChain const* node = other.head; node != nullptr; node = node->next) append(node->row);
}

LinkedList& LinkedList::operator=(LinkedList const& other) {
    if (this == &other) return *this;
    clear();
    for (DataChain const* node = other.head; node != nullptr; node = node->next) append(node->row);
    return *this;
}

LinkedList::~LinkedList() { clear(); }

namespace {

// A list's chain nodes after the one inside it are made in runs: node i starts a run of i nodes
// while i is below 4096 (1, 2, 4, ...), and every 4096th node after that a run of 4096. A long
// list (a table's rows) then allocates rarely, and a short one no more often than a node each.
constexpr std::size_t longestRun = 4096;

bool startsRun(std::size_t node) {
    return node < longestRun ? (node & (node - 1)) == 0 : node % longestRun == 0;
}

std::size_t runLength(std::size_t node) { return node < longestRun ? node : longestRun; }

// The node that starts the run holding node `node` (at least 1).
std::size_t runStart(std::size_t node) { return node < longestRun ? std::bit_floor(node) : node - node % longestRun; }

// Below this many rows addAll writes the nodes on the calling thread alone.
constexpr std::size_t rowsForAThread = std::size_t{1} << 15;

}  // namespace

void LinkedList::append(Row const* row) {
    DataChain* node;
    if (head == nullptr) {
        first = DataChain(row);
        node = &first;
    } else if (startsRun(count)) {
        node = new (::operator new(runLength(count) * sizeof(DataChain))) DataChain(row);
    } else {
        node = new (tail + 1) DataChain(row);  // the next place of the tail's run
    }
    if (tail != nullptr) tail->next = node;
    else head = node;
    tail = node;
    ++count;
}

void LinkedList::add(Row const* row) { append(row); }

void LinkedList::addAll(Row const* const* rows, std::size_t n, unsigned threads) {
    if (n == 0) return;
    std::size_t const parts = std::clamp<std::size_t>(n / rowsForAThread, 1, std::max(threads, 1u));
    // Every run the new nodes need is made first, so that a failure leaves the list unchanged;
    // then each part writes the nodes of a range of positions, which find their runs by position.
    std::size_t const from = count;
    std::size_t const to = count + n;
    std::vector<DataChain*> runs;  // the new runs, in order; each starts at a node that startsRun
    std::vector<std::size_t> runStarts;
    try {
        for (std::size_t node = std::max<std::size_t>(from, 1); node < to; ++node) {
            if (!startsRun(node)) {
                if (node >= longestRun) node += longestRun - 1 - node % longestRun;  // to the run's last node
                continue;
            }
            runStarts.push_back(node);
            runs.push_back(nullptr);
            runs.back() = static_cast<DataChain*>(::operator new(runLength(node) * sizeof(DataChain)));
        }
    } catch (...) {
        for (DataChain* run : runs) ::operator delete(run);
        throw;
    }
    // The node at a position from `from` - 1 on (the tail, when there is one).
    auto nodeAt = [&](std::size_t node) -> DataChain* {
        if (node == 0) return &first;
        std::size_t const start = runStart(node);
        if (start < from) return tail + (node - (from - 1));  // in the tail's run
        std::size_t const r = static_cast<std::size_t>(std::lower_bound(runStarts.begin(), runStarts.end(), start) -
                                                       runStarts.begin());
        return runs[r] + (node - start);
    };
    auto writeNodes = [&](std::size_t part) {
        std::size_t const begin = from + inparts::start(n, part, parts);
        std::size_t const end = from + inparts::start(n, part + 1, parts);
        if (begin == end) return;
        DataChain* node = new (nodeAt(begin)) DataChain(rows[begin - from]);
        for (std::size_t position = begin + 1; position < end; ++position) {
            DataChain* next = startsRun(position) ? nodeAt(position) : node + 1;
            node->next = new (next) DataChain(rows[position - from]);
            node = next;
        }
        node->next = end < to ? nodeAt(end) : nullptr;
    };
    try {
        // Writing a node cannot fail: only the parts' set-up can, before any node is written.
        inparts::run(parts, writeNodes);
    } catch (...) {
        for (DataChain* run : runs) ::operator delete(run);
        throw;
    }
    DataChain* const firstNew = nodeAt(from);
    if (tail != nullptr) tail->next = firstNew;
    else head = firstNew;
    tail = nodeAt(to - 1);
    count = to;
}

namespace {

// The locks of addThreadSafe, one cache line each.
struct alignas(64) ListLock {
    std::mutex mutex;
};
constexpr std::size_t listLockCount = 256;
ListLock listLocks[listLockCount];

std::mutex& lockOf(LinkedList const* list) {
    // Lists lie a few dozen bytes apart: the multiplication spreads neighbours over the locks.
    auto const address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(list));
    return listLocks[(address * 0x9E3779B97F4A7C15ull) >> 56].mutex;
}

}  // namespace

void LinkedList::addThreadSafe(Row const* row) {
    std::lock_guard<std::mutex> guard(lockOf(this));
    append(row);
}

void LinkedList::clear() {
    // A run goes once the walk has left it.
    DataChain* run = nullptr;
    std::size_t position = 1;
    for (DataChain* node = head != nullptr ? head->next : nullptr; node != nullptr; node = node->next, ++position) {
        if (!startsRun(position)) continue;
        ::operator delete(run);
        run = node;
    }
    ::operator delete(run);
    head = tail = nullptr;
    count = 0;
}

// --- BPlusNode ---------------------------------------------------------------------------------

namespace {

// A leaf's inBlock mask after a key enters at the position, or leaves it.
std::uint16_t maskWithSlotAt(std::uint16_t mask, int position) {
    auto const below = static_cast<std::uint16_t>(mask & ((1u << position) - 1));
    return static_cast<std::uint16_t>(below | (mask >> position) << (position + 1));
}

std::uint16_t maskWithoutSlot(std::uint16_t mask, int position) {
    auto const below = static_cast<std::uint16_t>(mask & ((1u << position) - 1));
    return static_cast<std::uint16_t>(below | (mask >> (position + 1)) << position);
}

// Ends a leaf's key and row list; frees them unless they live in a block of the tree.
void dropLeafSlot(BPlusNode* leaf, int position) {
    if ((leaf->inBlock >> position & 1) != 0) {
        leaf->keys[position]->~Key();
        leaf->values[position]->~LinkedList();
    } else {
        delete leaf->keys[position];
        delete leaf->values[position];
    }
}

}  // namespace

BPlusNode::~BPlusNode() {
    for (int i = 0; i < count; ++i) {
        if (leaf) dropLeafSlot(this, i);
        else delete keys[i];
    }
}

// --- BPlusTree: life ---------------------------------------------------------------------------

BPlusTree::BPlusTree(KeyIndex const& keyIndex) : keyIndex(&keyIndex) {}

BPlusTree::BPlusTree(BPlusTree&& other) noexcept
    : root(other.root), firstLeaf(other.firstLeaf), keyIndex(other.keyIndex), blocks(std::move(other.blocks)) {
    other.root = nullptr;
    other.firstLeaf = nullptr;
}

BPlusTree& BPlusTree::operator=(BPlusTree&& other) noexcept {
    if (this == &other) return *this;
    destroySubtree(root);
    root = other.root;
    firstLeaf = other.firstLeaf;
    keyIndex = other.keyIndex;
    blocks = std::move(other.blocks);
    other.root = nullptr;
    other.firstLeaf = nullptr;
    frozen.store(false);
    return *this;
}

BPlusTree::~BPlusTree() { destroySubtree(root); }

void BPlusTree::destroySubtree(BPlusNode* node) {
    if (node == nullptr) return;
    if (!node->leaf)
        for (int i = 0; i <= node->count; ++i) destroySubtree(node->children[i]);
    BPlusNode::nodePool.deleteElement(node);
}

// --- BPlusTree: search -------------------------------------------------------------------------

namespace {

// Asks for every line a search of the node reads: the count, the codes, and the children or row
// lists, so that they arrive together instead of one after another.
inline void prefetchNode(BPlusNode const* node) {
    auto const* bytes = reinterpret_cast<char const*>(node);
    for (std::size_t offset = 0; offset < offsetof(BPlusNode, keys); offset += 64) __builtin_prefetch(bytes + offset);
}

// Asks for the row lists of a leaf from the position on.
inline void prefetchLists(BPlusNode const* leaf, int position) {
    for (int i = position; i < leaf->count; ++i) __builtin_prefetch(leaf->values[i]);
}

// The stored key at the position against the given key (whose code is `code`): negative, 0 or
// positive. Reads the stored key only when the codes cannot tell.
inline int order(BPlusNode const* node, int position, Key const& key, std::uint64_t code) {
    int c = Key::compareOrderCodes(node->codes[position], code);
    return c != 2 ? c : node->keys[position]->compare(key);
}

// The first position whose key is above the given key (upper) or not below it (lower). The codes
// are as sorted as the keys, so the keys whose codes are below the key's come first and those
// whose codes tie with it form one run; only that run, usually one key long, may need the keys.
template <bool upper>
int searchNode(BPlusNode const* node, Key const& key, std::uint64_t code) {
    std::uint64_t wanted = code >> 1;
    int below = 0;
    int tied = 0;
    for (int i = 0; i < node->count; ++i) {
        std::uint64_t c = node->codes[i] >> 1;
        below += c < wanted;
        tied += c == wanted;
    }
    int low = below;
    int high = below + tied;
    while (low < high) {
        int middle = (low + high) / 2;
        int c = order(node, middle, key, code);
        if (upper ? c <= 0 : c < 0) low = middle + 1;
        else high = middle;
    }
    return low;
}

// For a text longer than 7 bytes: bytes 7 to 13 and whether it goes on, laid out as an order code
// (Key::compareOrderCodes orders two texts whose first 7 bytes are equal by them, and calls them
// equal only when both end by byte 13); 1, which decides nothing, for any other value.
std::uint64_t textAfterCode(Value const& value) {
    if (value.getType() != ValueType::String) return 1;
    auto const* text = reinterpret_cast<unsigned char const*>(value.c_str()) + 7;
    std::uint64_t bytes = 0;
    int length = 0;
    for (; length < 7 && text[length] != 0; ++length) bytes |= std::uint64_t(text[length]) << (8 * (6 - length));
    bool const longer = length == 7 && text[7] != 0;
    std::uint64_t const more = longer ? 1 : 0;
    return (bytes << 1 | more) << 1 | more;
}

}  // namespace

int BPlusTree::findChildIndex(BPlusNode const* node, Key const& key) const {
    return searchNode<true>(node, key, key.orderCode());
}

BPlusNode* BPlusTree::findLeaf(Key const& key) const { return descend(key, key.orderCode()); }

BPlusNode* BPlusTree::descend(Key const& key, std::uint64_t code) const {
    BPlusNode* node = root;
    while (node != nullptr && !node->leaf) {
        node = node->children[searchNode<true>(node, key, code)];
        prefetchNode(node);
    }
    return node;
}

int BPlusTree::findKeyIndex(BPlusNode const* leaf, Key const& key) const {
    return searchNode<false>(leaf, key, key.orderCode());
}

std::pair<BPlusNode*, int> BPlusTree::locate(Key const& key) const {
    std::uint64_t code = key.orderCode();
    BPlusNode* leaf = descend(key, code);
    if (leaf == nullptr) return {nullptr, 0};
    int position = searchNode<false>(leaf, key, code);
    if (position < leaf->count && order(leaf, position, key, code) == 0) return {leaf, position};
    return {nullptr, 0};
}

// --- BPlusTree: insertion ----------------------------------------------------------------------

LinkedList* BPlusTree::insertKey(Key const& key) {
    std::unique_lock<std::shared_mutex> guard(lock);
    return insertKeyLocked(key);
}

LinkedList* BPlusTree::insertKeyLocked(Key const& key) {
    if (root == nullptr) {
        auto leaf = std::make_unique<BPlusNode>(true);
        auto copy = std::make_unique<Key>(key);
        auto list = std::make_unique<LinkedList>();
        leaf->codes[0] = copy->orderCode();
        leaf->keys[0] = copy.release();
        leaf->values[0] = list.release();
        leaf->count = 1;
        root = firstLeaf = leaf.release();
        return root->values[0];
    }
    std::uint64_t code = key.orderCode();
    BPlusNode* leaf = descend(key, code);
    int position = searchNode<false>(leaf, key, code);
    if (position < leaf->count && order(leaf, position, key, code) == 0) return leaf->values[position];

    auto copy = std::make_unique<Key>(key);
    LinkedList* list = leaf->count < BPlusNode::maxKeys ? insertIntoLeaf(leaf, position, copy.get())
                                                        : insertIntoLeafAfterSplit(leaf, position, copy.get());
    copy.release();
    return list;
}

LinkedList* BPlusTree::insertIntoLeaf(BPlusNode* leaf, int position, Key* key) {
    auto list = new LinkedList();
    for (int i = leaf->count; i > position; --i) {
        leaf->codes[i] = leaf->codes[i - 1];
        leaf->keys[i] = leaf->keys[i - 1];
        leaf->values[i] = leaf->values[i - 1];
    }
    leaf->codes[position] = key->orderCode();
    leaf->keys[position] = key;
    leaf->values[position] = list;
    leaf->inBlock = maskWithSlotAt(leaf->inBlock, position);
    ++leaf->count;
    return list;
}

LinkedList* BPlusTree::insertIntoLeafAfterSplit(BPlusNode* leaf, int position, Key* key) {
    constexpr int total = BPlusNode::maxKeys + 1;
    auto list = std::make_unique<LinkedList>();
    auto newLeaf = std::make_unique<BPlusNode>(true);
    auto separator = std::unique_ptr<Key>();

    Key* keys[total];
    std::uint64_t codes[total];
    LinkedList* lists[total];
    std::uint16_t const inBlock = maskWithSlotAt(leaf->inBlock, position);
    for (int i = 0, j = 0; i < leaf->count; ++i, ++j) {
        if (j == position) ++j;
        keys[j] = leaf->keys[i];
        codes[j] = leaf->codes[i];
        lists[j] = leaf->values[i];
    }
    keys[position] = key;
    codes[position] = key->orderCode();
    lists[position] = list.get();

    int split = cut(total);
    separator = std::make_unique<Key>(*keys[split]);

    BPlusNode* right = newLeaf.release();
    list.release();
    leaf->count = 0;
    leaf->inBlock = static_cast<std::uint16_t>(inBlock & ((1u << split) - 1));
    right->inBlock = static_cast<std::uint16_t>(inBlock >> split);
    for (int i = 0; i < total; ++i) {
        BPlusNode* target = i < split ? leaf : right;
        target->codes[target->count] = codes[i];
        target->keys[target->count] = keys[i];
        target->values[target->count] = lists[i];
        ++target->count;
    }
    for (int i = leaf->count; i < total; ++i) {
        if (i < BPlusNode::maxKeys) leaf->codes[i] = 0;
        leaf->keys[i] = nullptr;
        leaf->values[i] = nullptr;
    }

    right->next = leaf->next;
    if (leaf->next != nullptr) leaf->next->prev = right;
    leaf->next = right;
    right->prev = leaf;
    right->parent = leaf->parent;

    insertIntoParent(leaf, separator.release(), right);
    return lists[position];
}

void BPlusTree::insertIntoParent(BPlusNode* left, Key* key, BPlusNode* right) {
    BPlusNode* parent = left->parent;
    if (parent == nullptr) {
        insertIntoNewRoot(left, key, right);
        return;
    }
    int leftIndex = 0;
    while (leftIndex <= parent->count && parent->children[leftIndex] != left) ++leftIndex;
    if (parent->count < BPlusNode::maxKeys) insertIntoNode(parent, leftIndex, key, right);
    else insertIntoNodeAfterSplit(parent, leftIndex, key, right);
}

void BPlusTree::insertIntoNode(BPlusNode* node, int leftIndex, Key* key, BPlusNode* right) {
    for (int i = node->count; i > leftIndex; --i) {
        node->codes[i] = node->codes[i - 1];
        node->keys[i] = node->keys[i - 1];
        node->children[i + 1] = node->children[i];
    }
    node->codes[leftIndex] = key->orderCode();
    node->keys[leftIndex] = key;
    node->children[leftIndex + 1] = right;
    ++node->count;
    right->parent = node;
}

void BPlusTree::insertIntoNodeAfterSplit(BPlusNode* node, int leftIndex, Key* key, BPlusNode* right) {
    constexpr int total = BPlusNode::maxKeys + 1;
    BPlusNode* newNode = BPlusNode::nodePool.newElement(false);

    Key* keys[total];
    std::uint64_t codes[total];
    BPlusNode* children[total + 1];
    for (int i = 0, j = 0; i <= node->count; ++i, ++j) {
        if (j == leftIndex + 1) ++j;
        children[j] = node->children[i];
    }
    for (int i = 0, j = 0; i < node->count; ++i, ++j) {
        if (j == leftIndex) ++j;
        keys[j] = node->keys[i];
        codes[j] = node->codes[i];
    }
    keys[leftIndex] = key;
    codes[leftIndex] = key->orderCode();
    children[leftIndex + 1] = right;

    // 7 keys stay, the 8th moves up, the last 8 go to the new node.
    int split = cut(total);
    int stay = split - 1;
    node->count = stay;
    for (int i = 0; i < stay; ++i) {
        node->keys[i] = keys[i];
        node->codes[i] = codes[i];
    }
    for (int i = 0; i <= stay; ++i) {
        node->children[i] = children[i];
        children[i]->parent = node;
    }
    for (int i = stay; i < total; ++i) {
        if (i < BPlusNode::maxKeys) node->codes[i] = 0;
        node->keys[i] = nullptr;
    }
    for (int i = stay + 1; i <= total; ++i) node->children[i] = nullptr;

    Key* up = keys[stay];
    for (int i = split; i < total; ++i) {
        newNode->codes[newNode->count] = codes[i];
        newNode->keys[newNode->count++] = keys[i];
    }
    for (int i = split, j = 0; i <= total; ++i, ++j) {
        newNode->children[j] = children[i];
        children[i]->parent = newNode;
    }
    newNode->parent = node->parent;
    insertIntoParent(node, up, newNode);
}

void BPlusTree::insertIntoNewRoot(BPlusNode* left, Key* key, BPlusNode* right) {
    BPlusNode* newRoot = BPlusNode::nodePool.newElement(false);
    newRoot->codes[0] = key->orderCode();
    newRoot->keys[0] = key;
    newRoot->children[0] = left;
    newRoot->children[1] = right;
    newRoot->count = 1;
    left->parent = newRoot;
    right->parent = newRoot;
    root = newRoot;
}

void BPlusTree::insert(Key const& key, Row const* row) { insertKey(key)->add(row); }

void BPlusTree::insert(Row const* row) { insert(row->getKey(*keyIndex, true), row); }

void BPlusTree::insertRows(std::span<Row const* const> rows, std::span<Value const* const> values,
                           Builders builders) {
    std::size_t const width = keyIndex->getFieldCount();
    if (values.size() < rows.size() * width)
        throw std::invalid_argument("BPlusTree::insertRows: fewer key values than rows need");
    std::unique_lock<std::shared_mutex> guard(lock);
    if (root == nullptr) {
        buildFromSorted(rows, values, builders);
        return;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Key const key = Key::borrowing(*keyIndex, values.data() + i * width);
        if (key.isValid()) insertKeyLocked(key)->add(rows[i]);
    }
}

bool BPlusTree::insertRow(Key const& key, Row const* row) {
    auto [leaf, position] = locate(key);
    if (leaf == nullptr) return false;
    leaf->values[position]->addThreadSafe(row);
    return true;
}

// --- BPlusTree: lookups and removal ------------------------------------------------------------

RowIterator BPlusTree::get(Key const& key) const {
    ReadGuard guard(lock, isFrozen());
    auto [leaf, position] = locate(key);
    if (leaf == nullptr) return RowIterator();
    return RowIterator(leaf->values[position]);
}

RowIterator BPlusTree::getRange(Key const* from, bool fromInclusive, Key const* to, bool toInclusive) const {
    ReadGuard guard(lock, isFrozen());
    auto rows = std::make_shared<std::vector<Row const*>>();
    std::uint64_t fromCode = from != nullptr ? from->orderCode() : 0;
    std::uint64_t toCode = to != nullptr ? to->orderCode() : 0;
    BPlusNode const* leaf;
    int position = 0;
    if (from != nullptr) {
        leaf = descend(*from, fromCode);
        if (leaf != nullptr) position = searchNode<false>(leaf, *from, fromCode);
    } else {
        leaf = firstLeaf;
    }
    // Keys are ascending: once one is above `from`, so are the rest.
    bool pastFrom = from == nullptr || fromInclusive;
    // The walk waits on leaves and row lists. Following leaves are found through the parent (the
    // chain would give one per round trip) and asked for a few ahead; the lists of a leaf are asked
    // for one leaf ahead, so that the round trips overlap.
    constexpr int leavesAhead = 4;
    BPlusNode const* parent = nullptr;
    int slot = 0;
    if (leaf != nullptr) prefetchLists(leaf, position);
    for (; leaf != nullptr; leaf = leaf->next, position = 0) {
        int first = leavesAhead;
        if (parent == nullptr || leaf->parent != parent || ++slot > parent->count || parent->children[slot] != leaf) {
            parent = leaf->parent;
            slot = 0;
            if (parent != nullptr)
                while (slot < parent->count && parent->children[slot] != leaf) ++slot;
            first = 1;
        }
        if (parent != nullptr)
            for (int d = first; d <= leavesAhead && slot + d <= parent->count; ++d) prefetchNode(parent->children[slot + d]);
        if (leaf->next != nullptr) prefetchLists(leaf->next, 0);
        for (; position < leaf->count; ++position) {
            if (!pastFrom) {
                if (order(leaf, position, *from, fromCode) <= 0) continue;
                pastFrom = true;
            }
            if (to != nullptr) {
                int c = order(leaf, position, *to, toCode);
                if (toInclusive ? c > 0 : c >= 0)
                    return RowIterator(std::shared_ptr<std::vector<Row const*> const>(std::move(rows)));
            }
            for (DataChain const* node = leaf->values[position]->getHead(); node != nullptr; node = node->next)
                rows->push_back(node->row);
        }
    }
    return RowIterator(std::shared_ptr<std::vector<Row const*> const>(std::move(rows)));
}

void BPlusTree::remove(Key const& key) {
    std::unique_lock<std::shared_mutex> guard(lock);
    auto [leaf, position] = locate(key);
    if (leaf == nullptr) return;
    dropLeafSlot(leaf, position);
    leaf->inBlock = maskWithoutSlot(leaf->inBlock, position);
    for (int i = position; i + 1 < leaf->count; ++i) {
        leaf->codes[i] = leaf->codes[i + 1];
        leaf->keys[i] = leaf->keys[i + 1];
        leaf->values[i] = leaf->values[i + 1];
    }
    --leaf->count;
    leaf->codes[leaf->count] = 0;
    leaf->keys[leaf->count] = nullptr;
    leaf->values[leaf->count] = nullptr;
}

RowIterator BPlusTree::begin() const { return RowIterator(this, firstLeaf, 0); }

// --- BPlusTree: bulk loading -------------------------------------------------------------------

BPlusTree::NodeBuildResult BPlusTree::buildLeafNode(std::vector<Key> const& keys, std::size_t begin,
                                                    std::size_t end) {
    BPlusNode* leaf = BPlusNode::nodePool.newElement(true);
    for (std::size_t i = begin; i < end; ++i) {
        leaf->keys[leaf->count] = new Key(keys[i]);
        leaf->codes[leaf->count] = leaf->keys[leaf->count]->orderCode();
        leaf->values[leaf->count] = new LinkedList();
        ++leaf->count;
    }
    return NodeBuildResult{leaf->keys[0], leaf};
}

BPlusTree::NodeBuildResult BPlusTree::buildInternalNode(std::vector<NodeBuildResult> const& level,
                                                        std::size_t begin, std::size_t end) {
    BPlusNode* node = BPlusNode::nodePool.newElement(false);
    try {
        node->children[0] = level[begin].node;
        for (std::size_t i = begin + 1; i < end; ++i) {
            node->keys[node->count] = new Key(*level[i].firstKey);
            node->codes[node->count] = node->keys[node->count]->orderCode();
            node->children[node->count + 1] = level[i].node;
            ++node->count;
        }
    } catch (...) {
        BPlusNode::nodePool.deleteElement(node);  // its keys, not its children
        throw;
    }
    for (int i = 0; i <= node->count; ++i) node->children[i]->parent = node;
    return NodeBuildResult{level[begin].firstKey, node};
}

std::vector<BPlusTree::NodeBuildResult> BPlusTree::buildLevel(std::vector<NodeBuildResult> const& level,
                                                              std::size_t parts) {
    constexpr std::size_t fanOut = BPlusNode::maxKeys + 1;
    // Where each node's children begin: every 16th, but a last node of one child would hold no
    // key, so the last two nodes then share their children.
    std::vector<std::size_t> begins;
    begins.reserve((level.size() + fanOut - 1) / fanOut + 1);
    for (std::size_t begin = 0; begin < level.size();) {
        begins.push_back(begin);
        std::size_t take = std::min(fanOut, level.size() - begin);
        if (level.size() - begin == fanOut + 1) take = fanOut / 2 + 1;
        begin += take;
    }
    std::size_t const nodes = begins.size();
    begins.push_back(level.size());
    std::vector<NodeBuildResult> upper(nodes, NodeBuildResult{nullptr, nullptr});
    // A wide level is made by ranges of nodes on threads of their own.
    parts = nodes >= 16 * parts ? parts : 1;
    try {
        inparts::runRanges(nodes, parts, [&](std::size_t from, std::size_t to) {
            for (std::size_t n = from; n < to; ++n) upper[n] = buildInternalNode(level, begins[n], begins[n + 1]);
        });
    } catch (...) {
        for (NodeBuildResult const& built : upper)
            if (built.node != nullptr) BPlusNode::nodePool.deleteElement(built.node);
        throw;
    }
    return upper;
}

void BPlusTree::buildFromSorted(std::span<Row const* const> rows, std::span<Value const* const> values,
                                Builders builders) {
    std::size_t const width = keyIndex->getFieldCount();
    auto keyOf = [&](std::size_t row) { return values.data() + row * width; };
    // Threads only pay for a big table; each part of the rows (and then of the leaves) is one thread's.
    std::size_t const parts =
        rows.size() >= std::max<std::size_t>(builders.fromRows, 1) ? std::clamp<std::size_t>(builders.threads, 1, rows.size()) : 1;

    // The valid keys with their order codes; the row's position breaks ties, so that the sort
    // keeps the rows of a key in their given order. Codes tie between texts that share their first
    // 7 bytes (ids with a common prefix): `more` then holds the next 7 the same way, so that most
    // comparisons need not reach the values in the rows.
    struct Entry {
        std::uint64_t code;
        std::uint64_t more;
        std::size_t row;
    };
    constexpr std::size_t leftOut = ~std::size_t{0};
    inparts::Array<Entry> const entries = inparts::array<Entry>(rows.size(), parts > 1);
    std::vector<std::size_t> nullKeys(parts);
    inparts::run(parts, [&](std::size_t part) {
        for (std::size_t i = rows.size() * part / parts, end = rows.size() * (part + 1) / parts; i < end; ++i) {
            Value const* const* key = keyOf(i);
            bool valid = true;
            for (std::size_t f = 0; f < width && valid; ++f) valid = key[f] != nullptr && !key[f]->isNull();
            if (!valid) {
                entries[i].row = leftOut;
                ++nullKeys[part];
                continue;
            }
            std::uint64_t const code = Key::orderCodeOf(key, width);
            entries[i] = Entry{code, (code & 1) != 0 && width == 1 ? textAfterCode(*key[0]) : 1, i};
        }
    });
    Entry* first = entries.get();
    Entry* last = first + rows.size();
    if (std::any_of(nullKeys.begin(), nullKeys.end(), [](std::size_t n) { return n != 0; }))
        last = std::remove_if(first, last, [](Entry const& e) { return e.row == leftOut; });
    std::size_t const count = static_cast<std::size_t>(last - first);
    if (count == 0) return;
    auto compareKeys = [&](Entry const& a, Entry const& b) {
        int c = Key::compareOrderCodes(a.code, b.code);
        if (c != 2) return c;
        c = Key::compareOrderCodes(a.more, b.more);
        return c != 2 ? c : Key::compareValueArrays(keyOf(a.row), keyOf(b.row), width);
    };
    auto before = [&](Entry const& a, Entry const& b) {
        int c = compareKeys(a, b);
        return c != 0 ? c < 0 : a.row < b.row;
    };
    // The same parts over the valid entries.
    auto from = [&](std::size_t part) { return inparts::start(count, part, parts); };
    // Keys often come in order already (ids handed out in sequence).
    std::vector<char> partSorted(parts);
    inparts::run(parts, [&](std::size_t part) {
        // Each part also looks at the last entry of the part before.
        partSorted[part] = std::is_sorted(first + (part != 0 && from(part) != 0 ? from(part) - 1 : from(part)),
                                          first + from(part + 1), before);
    });
    inparts::Array<Entry> spare;
    if (std::find(partSorted.begin(), partSorted.end(), 0) != partSorted.end()) {
        // Each part sorts its own entries, then neighbouring runs are merged, round by round, into
        // the other buffer. `before` is a strict total order, so any sort gives one result.
        // One part has no runs to merge: it needs no second buffer.
        if (parts > 1) spare = inparts::array<Entry>(count, true);
        inparts::run(parts, [&](std::size_t part) { std::sort(first + from(part), first + from(part + 1), before); });
        std::vector<std::size_t> runs;  // run r is [runs[r], runs[r + 1])
        for (std::size_t part = 0; part <= parts; ++part) runs.push_back(from(part));
        Entry* source = first;
        Entry* target = spare.get();
        while (runs.size() > 2) {
            // A piece of the output: positions [begin, end) of the merge of runs 2m and 2m + 1.
            struct Piece {
                std::size_t pair, begin, end;
            };
            std::size_t const pairs = (runs.size() - 1) / 2;
            std::size_t const piecesEach = std::max<std::size_t>(1, parts / std::max<std::size_t>(pairs, 1));
            std::vector<Piece> pieces;
            for (std::size_t pair = 0; pair < pairs; ++pair) {
                std::size_t const size = runs[2 * pair + 2] - runs[2 * pair];
                for (std::size_t q = 0; q < piecesEach; ++q)
                    pieces.push_back(
                        Piece{pair, inparts::start(size, q, piecesEach), inparts::start(size, q + 1, piecesEach)});
            }
            // Where the output's first `d` entries end in each run of the pair.
            auto split = [&](Entry const* a, std::size_t na, Entry const* b, std::size_t nb, std::size_t d) {
                std::size_t low = d > nb ? d - nb : 0;
                std::size_t high = std::min(d, na);
                while (low < high) {
                    std::size_t const i = (low + high) / 2;
                    if (before(a[i], b[d - i - 1])) low = i + 1;
                    else high = i;
                }
                return low;
            };
            bool const odd = (runs.size() - 1) % 2 != 0;
            inparts::run(pieces.size() + (odd ? 1 : 0), [&](std::size_t p) {
                if (p == pieces.size()) {  // the last run has no partner this round
                    std::copy(source + runs[runs.size() - 2], source + runs.back(), target + runs[runs.size() - 2]);
                    return;
                }
                Piece const& piece = pieces[p];
                std::size_t const base = runs[2 * piece.pair];
                Entry const* a = source + base;
                std::size_t const na = runs[2 * piece.pair + 1] - base;
                Entry const* b = source + runs[2 * piece.pair + 1];
                std::size_t const nb = runs[2 * piece.pair + 2] - runs[2 * piece.pair + 1];
                std::size_t const ia = split(a, na, b, nb, piece.begin);
                std::size_t const ja = split(a, na, b, nb, piece.end);
                std::merge(a + ia, a + ja, b + (piece.begin - ia), b + (piece.end - ja), target + base + piece.begin,
                           before);
            });
            std::vector<std::size_t> merged;
            for (std::size_t r = 0; r < runs.size(); r += 2) merged.push_back(runs[r]);
            if (merged.back() != runs.back()) merged.push_back(runs.back());
            runs.swap(merged);
            std::swap(source, target);
        }
        first = source;
    }

    // Where each leaf starts: every 15th distinct key. Each part counts the keys that start in
    // its entries, then marks the leaf starts among them knowing how many keys came before.
    std::vector<std::size_t> distinctIn(parts);
    auto startsKey = [&](std::size_t i) { return i == 0 || compareKeys(first[i - 1], first[i]) != 0; };
    inparts::run(parts, [&](std::size_t part) {
        for (std::size_t i = from(part); i < from(part + 1); ++i) distinctIn[part] += startsKey(i) ? 1 : 0;
    });
    std::size_t distinct = 0;
    for (std::size_t& n : distinctIn) distinct += std::exchange(n, distinct);
    std::size_t const leafCount = (distinct + BPlusNode::maxKeys - 1) / BPlusNode::maxKeys;
    std::vector<std::size_t> leafStarts(leafCount + 1, count);
    inparts::run(parts, [&](std::size_t part) {
        std::size_t key = distinctIn[part];
        for (std::size_t i = from(part); i < from(part + 1); ++i)
            if (startsKey(i) && key++ % BPlusNode::maxKeys == 0) leafStarts[(key - 1) / BPlusNode::maxKeys] = i;
    });

    // Each part builds a run of whole leaves, about as many rows as the others (a key's rows are
    // never split), making its keys in blocks of its own. Blocks of a few dozen KiB come from
    // memory the process freed before; one block for every key would be a fresh mapping, each of
    // its pages faulted in on first use.
    std::size_t const leafParts = std::min(parts, leafCount);
    std::vector<std::size_t> partLeaves(leafParts + 1, leafCount);
    for (std::size_t part = 0; part < leafParts; ++part)
        partLeaves[part] = static_cast<std::size_t>(
            std::lower_bound(leafStarts.begin(), leafStarts.end() - 1, count * part / leafParts) - leafStarts.begin());
    constexpr std::size_t slotsPerBlock = 16 * BPlusNode::maxKeys;
    auto keysOf = [&](std::size_t part) {
        return std::min(distinct, partLeaves[part + 1] * BPlusNode::maxKeys) - partLeaves[part] * BPlusNode::maxKeys;
    };
    // Everything that could fail before a key is made is sized here; the tree must not lose a
    // block once keys live in it.
    // With several parts, each makes its keys in one block of its own: huge pages, against the
    // faults of so many fresh small pages.
    std::size_t const blockSlots = leafParts > 1 ? distinct : slotsPerBlock;
    std::vector<std::vector<inparts::Array<KeySlot>>> partBlocks(leafParts);
    std::size_t blockCount = 0;
    for (std::size_t part = 0; part < leafParts; ++part) {
        std::size_t const n = (keysOf(part) + blockSlots - 1) / blockSlots;
        partBlocks[part].reserve(n);
        blockCount += n;
    }
    blocks.reserve(blocks.size() + blockCount);
    std::vector<NodeBuildResult> level(leafCount, NodeBuildResult{nullptr, nullptr});

    auto buildLeaves = [&](std::size_t part) {
        std::vector<inparts::Array<KeySlot>>& own = partBlocks[part];
        if (partLeaves[part] == partLeaves[part + 1]) return;
        Key borrowed = Key::borrowing(*keyIndex, keyOf(first[leafStarts[partLeaves[part]]].row));
        KeySlot* slot = nullptr;
        std::size_t slotsLeft = 0;
        std::size_t keysLeft = keysOf(part);
        for (std::size_t l = partLeaves[part]; l < partLeaves[part + 1]; ++l) {
            BPlusNode* const leaf = BPlusNode::nodePool.newElement(true);
            level[l].node = leaf;
            if (l > partLeaves[part]) {
                level[l - 1].node->next = leaf;
                leaf->prev = level[l - 1].node;
            }
            for (std::size_t i = leafStarts[l], end = leafStarts[l + 1]; i < end; ++slot, --slotsLeft, --keysLeft) {
                if (slotsLeft == 0) {
                    slotsLeft = std::min(blockSlots, keysLeft);
                    own.push_back(inparts::array<KeySlot>(slotsLeft, leafParts > 1));
                    slot = own.back().get();
                }
                // One borrowing key per part, pointed at each key's values in turn: a borrowing
                // key per key would bump the use count of the index's field set, which every
                // thread shares, twice more per key.
                Value** const borrowedValues = borrowed.getValueArray();
                for (std::size_t f = 0; f < width; ++f) borrowedValues[f] = const_cast<Value*>(keyOf(first[i].row)[f]);
                Key* key = new (slot->key) Key(borrowed);  // a deep copy
                auto* list = new (slot->list) LinkedList();
                // Counted at once, so that a failure below still ends them with the leaf.
                leaf->codes[leaf->count] = first[i].code;
                leaf->keys[leaf->count] = key;
                leaf->values[leaf->count] = list;
                leaf->inBlock = static_cast<std::uint16_t>(leaf->inBlock | 1u << leaf->count);
                ++leaf->count;
                std::size_t j = i;
                do list->add(rows[first[j++].row]);
                while (j < end && compareKeys(first[i], first[j]) == 0);
                i = j;
            }
            level[l].firstKey = leaf->keys[0];
        }
    };
    try {
        inparts::run(leafParts, buildLeaves);
    } catch (...) {
        // The leaves end their keys and lists; the blocks go after them.
        for (NodeBuildResult const& built : level) destroySubtree(built.node);
        throw;
    }
    for (std::size_t part = 1; part < leafParts; ++part) {
        std::size_t const l = partLeaves[part];
        if (l == 0 || l >= leafCount || l == partLeaves[part - 1]) continue;
        level[l - 1].node->next = level[l].node;
        level[l].node->prev = level[l - 1].node;
    }
    // A failure frees the leaves and the inner nodes made; the blocks go with partBlocks.
    raiseLevels(std::move(level), leafParts);
    for (auto& own : partBlocks)
        for (auto& block : own) blocks.push_back(std::move(block));
}

void BPlusTree::raiseLevels(std::vector<NodeBuildResult> level, std::size_t parts) {
    std::vector<BPlusNode*> const leaves = [&] {
        std::vector<BPlusNode*> nodes;
        try {
            nodes.reserve(level.size());
        } catch (...) {
            for (NodeBuildResult const& leaf : level) destroySubtree(leaf.node);
            throw;
        }
        for (NodeBuildResult const& leaf : level) nodes.push_back(leaf.node);
        return nodes;
    }();
    // Every inner node made so far, so that a failure frees them and the leaves.
    std::vector<std::vector<NodeBuildResult>> made;
    try {
        while (level.size() > 1) {
            made.emplace_back();
            made.back() = buildLevel(level, parts);
            level = made.back();
        }
    } catch (...) {
        for (auto const& built : made)
            for (NodeBuildResult const& node : built) BPlusNode::nodePool.deleteElement(node.node);
        for (BPlusNode* leaf : leaves) destroySubtree(leaf);
        throw;
    }
    firstLeaf = leaves.front();
    root = level.front().node;
}

std::size_t BPlusTree::bulkLoad(std::vector<Key> const& keys) {
    if (keys.empty()) return 0;
    // Out-of-order keys would build a tree whose lookups silently miss.
    for (std::size_t i = 1; i < keys.size(); ++i)
        if (!(keys[i - 1] < keys[i]))
            throw std::invalid_argument("BPlusTree::bulkLoad: keys are not in strictly ascending order (position " +
                                        std::to_string(i) + ")");

    std::unique_lock<std::shared_mutex> guard(lock);
    destroySubtree(root);
    root = firstLeaf = nullptr;
    blocks.clear();

    constexpr std::size_t perLeaf = BPlusNode::maxKeys;
    std::vector<NodeBuildResult> level;
    level.reserve((keys.size() + perLeaf - 1) / perLeaf);
    BPlusNode* previous = nullptr;
    for (std::size_t begin = 0; begin < keys.size(); begin += perLeaf) {
        NodeBuildResult leaf = buildLeafNode(keys, begin, std::min(begin + perLeaf, keys.size()));
        if (previous != nullptr) {
            previous->next = leaf.node;
            leaf.node->prev = previous;
        }
        previous = leaf.node;
        level.push_back(leaf);
    }
    raiseLevels(std::move(level));
    return keys.size();
}

// --- BPlusSerializerIterator -------------------------------------------------------------------

BPlusSerializerIterator::BPlusSerializerIterator(BPlusTree const* tree)
    : leaf(tree ? tree->getFirstLeaf() : nullptr), position(0) {
    settle();
}

BPlusSerializerIterator::BPlusSerializerIterator(BPlusNode const* leaf, int position)
    : leaf(leaf), position(position) {
    settle();
}

void BPlusSerializerIterator::settle() {
    while (leaf != nullptr && position >= leaf->count) {
        leaf = leaf->next;
        position = 0;
    }
}

BPlusSerializerIterator& BPlusSerializerIterator::operator++() {
    if (leaf != nullptr) {
        ++position;
        settle();
    }
    return *this;
}

BPlusSerializerIterator BPlusSerializerIterator::operator++(int) {
    BPlusSerializerIterator old = *this;
    ++*this;
    return old;
}
