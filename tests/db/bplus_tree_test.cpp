// The B+tree row index: node shapes at the split points, bulk loading, lookups, range bounds,
// serialisation, row iteration, and a randomised comparison with std::multimap over trees deep
// enough to split at every level.
#include "db/bplus_tree.h"

#include "db/model_doubles.h"
#include "db/tree_shape_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using morvane_test::TestModel;

namespace {

// Fixture with an integer field and a text field. `single` keys on the number, `pair` keys on
// number then text, and every row carries both values.
class TreeTest : public ::testing::Test {
protected:
    // The order of the addKeyField calls sets the key field order: `pair` compares the number
    // first and the text only on ties.
    void SetUp() override {
        AbstractTable* table = model.table("t");
        number = model.field("a", ValueType::Integer, table);
        text = model.field("b", ValueType::String, table);
        single.addKeyField(number);
        pair.addKeyField(number);
        pair.addKeyField(text);
        header.addHeader(number);
        header.addHeader(text);
    }

    // An owning key over `single`.
    Key key(long long n) { return Key(single, {new Value(n)}, false); }
    // Like key(n), an owning key, but over `pair` with the text as its second value.
    Key key(long long n, std::string const& s) { return Key(pair, {new Value(n), new Value(s)}, false); }
    // Strictly ascending single-field keys from `from` up to but not including `to`; keys(0, 16)
    // gives 0 to 15, the order bulkLoad requires.
    std::vector<Key> keys(int from, int to) {
        std::vector<Key> made;
        for (int i = from; i < to; ++i) made.push_back(key(i));
        return made;
    }
    // Rows are owned by the fixture's vector, so the returned pointers stay valid for the whole
    // test; the text defaults to "r".
    Row const* row(long long n, std::string const& s = "r") {
        auto** values = new Value*[2]{new Value(n), new Value(s)};
        rows.push_back(std::make_unique<Row>(header.getHeaders(), values, Value::valueMemoryPool));
        return rows.back().get();
    }
    // A default-constructed RowIterator serves as the end marker.
    static std::vector<Row const*> collect(RowIterator it) {
        std::vector<Row const*> got;
        for (; it != RowIterator(); ++it) got.push_back(*it);
        return got;
    }
    // Reads the first key field of each of the node's count keys.
    static std::vector<long long> firstValues(BPlusNode const* node) {
        std::vector<long long> got;
        for (int i = 0; i < node->count; ++i) got.push_back(node->keys[i]->valueAt(0).as_int());
        return got;
    }

    TestModel model;
    AbstractField* number = nullptr;
    AbstractField* text = nullptr;
    KeyIndex single;
    KeyIndex pair;
    HeaderDefinition header;
    std::vector<std::unique_ptr<Row>> rows;
};

// A leaf holds at most 15 keys, so the 16th splits keys 0 to 15 into 0–7 and 8–15. The right
// leaf's first key, 8, becomes the root's only separator. The two leaves are linked both ways, and
// the new root is their parent.
TEST_F(TreeTest, SixteenthKeySplitsTheLeafEightAndEight) {
    BPlusTree tree(single);
    for (int i = 0; i < 15; ++i) tree.insertKey(key(i));
    ASSERT_TRUE(tree.getRoot()->leaf);
    EXPECT_EQ(tree.getRoot()->count, 15);
    tree.insertKey(key(15));
    BPlusNode const* root = tree.getRoot();
    ASSERT_FALSE(root->leaf);
    EXPECT_EQ(firstValues(root), (std::vector<long long>{8}));
    EXPECT_EQ(firstValues(root->children[0]), (std::vector<long long>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(firstValues(root->children[1]), (std::vector<long long>{8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(root->children[0]->next, root->children[1]);
    EXPECT_EQ(root->children[1]->prev, root->children[0]);
    EXPECT_EQ(root->children[1]->parent, root);
}

TEST_F(TreeTest, FullInnerNodeSplitsSevenAndEightWithTheMiddleKeyMovingUp) {
    BPlusTree tree(single);
    // Ascending keys leave full-minus-half leaves: count the root's keys until it is full.
    int next = 0;
    // Keeps inserting until the root exists, is an inner node and holds 15 separators, the most an
    // inner node takes.
    while (tree.getRoot() == nullptr || tree.getRoot()->leaf || tree.getRoot()->count < 15)
        tree.insertKey(key(next++));
    BPlusNode const* fullRoot = tree.getRoot();
    std::vector<long long> separators = firstValues(fullRoot);
    // Fill the last leaf until it splits once more.
    while (tree.getRoot() == fullRoot) tree.insertKey(key(next++));
    BPlusNode const* root = tree.getRoot();
    // The full root gains a 16th separator and splits. Indices 0–6 stay left (7 keys), index 7
    // moves up and is kept in neither child, and indices 8–15 go right (8 keys).
    ASSERT_EQ(root->count, 1);
    EXPECT_EQ(root->children[0]->count, 7);
    EXPECT_EQ(root->children[1]->count, 8);
    EXPECT_EQ(root->keys[0]->valueAt(0).as_int(), separators[7]);
    // The right inner node's 9 children were moved from the old root, so each must now point to it
    // as parent.
    for (int i = 0; i <= 8; ++i) EXPECT_EQ(root->children[1]->children[i]->parent, root->children[1]);
}

// Each key 0 to 15 gets one row, so 16 keys cause one split with separator 8.
TEST_F(TreeTest, PresentKeysKeepTheirListAndSeparatorKeysAreFoundOnTheRight) {
    BPlusTree tree(single);
    for (int i = 0; i < 16; ++i) tree.insert(key(i), row(i));
    // insertKey on a key that is already present returns its existing list, with its row intact,
    // instead of adding a second entry.
    LinkedList* list = tree.insertKey(key(8));
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(tree.insertKey(key(8)), list);
    // 8 is the root's key: it lives in the right leaf.
    EXPECT_EQ(tree.findLeaf(key(8)), tree.getRoot()->children[1]);
    EXPECT_EQ(collect(tree.get(key(8))), (std::vector<Row const*>{rows[8].get()}));
    EXPECT_EQ(tree.get(key(99)), tree.end());
    // insertRow adds only to keys already present; for an absent key it returns false and creates
    // nothing.
    EXPECT_FALSE(tree.insertRow(key(99), row(99)));
    EXPECT_TRUE(tree.insertRow(key(8), row(8)));
    // With two rows under key 8, the iterator walks that key's chain.
    EXPECT_EQ(tree.get(key(8)).getKind(), RowIterator::ChainCursor);
    EXPECT_EQ(collect(tree.get(key(8))).size(), 2u);
}

TEST_F(TreeTest, BulkLoadShapes) {
    BPlusTree tree(single);
    // Bulk loading fills leaves to 15 first: 16 keys make a leaf of 0–14 and one of 15 alone, with
    // separator 15. It returns the number of keys loaded.
    EXPECT_EQ(tree.bulkLoad(keys(0, 16)), 16u);
    BPlusNode const* root = tree.getRoot();
    ASSERT_FALSE(root->leaf);
    EXPECT_EQ(firstValues(root), (std::vector<long long>{15}));
    EXPECT_EQ(root->children[0]->count, 15);
    EXPECT_EQ(root->children[1]->count, 1);

    EXPECT_EQ(tree.bulkLoad(keys(0, 241)), 241u);
    root = tree.getRoot();
    ASSERT_EQ(root->count, 1);
    BPlusNode const* upperLeft = root->children[0];
    BPlusNode const* upperRight = root->children[1];
    // 17 leaves: 9 and 8 under the two inner nodes, so that neither is left without a key.
    EXPECT_EQ(upperLeft->count + 1, 9);
    EXPECT_EQ(upperRight->count + 1, 8);
    // The right inner node starts at the 10th leaf, whose first key is 9 × 15 = 135, so 135
    // becomes the root's separator.
    EXPECT_EQ(root->keys[0]->valueAt(0).as_int(), 135);
    int leaves = 0;
    for (BPlusNode const* leaf = tree.getFirstLeaf(); leaf; leaf = leaf->next) ++leaves;
    EXPECT_EQ(leaves, 17);
    EXPECT_EQ(upperRight->parent, root);

    // An empty vector changes nothing.
    EXPECT_EQ(tree.bulkLoad({}), 0u);
    // The empty load returns 0 and leaves the same root in place.
    EXPECT_EQ(tree.getRoot(), root);
}

// Keys out of order, or a key repeated, throw std::invalid_argument before the existing tree is
// touched, so key 1 keeps its row.
TEST_F(TreeTest, BulkLoadRefusesKeysOutOfOrderAndKeepsTheOldTree) {
    BPlusTree tree(single);
    tree.insert(key(1), row(1));
    std::vector<Key> unsorted = keys(0, 20);
    std::swap(unsorted[3], unsorted[4]);
    EXPECT_THROW(tree.bulkLoad(unsorted), std::invalid_argument);
    std::vector<Key> repeated = keys(0, 5);
    repeated.push_back(key(4));
    EXPECT_THROW(tree.bulkLoad(repeated), std::invalid_argument);
    EXPECT_EQ(collect(tree.get(key(1))).size(), 1u);
}

TEST_F(TreeTest, RangesAndFullIteration) {
    BPlusTree tree(single);
    // Null bounds mean open ends. An empty tree yields nothing and begin equals end.
    EXPECT_TRUE(collect(tree.getRange(nullptr, true, nullptr, true)).empty());
    EXPECT_EQ(tree.begin(), tree.end());
    // Inserted out of order, two rows under key 5, and key 7 without rows.
    for (int i : {9, 3, 5, 1}) tree.insert(key(i), row(i));
    tree.insert(key(5), row(5, "second"));
    // Key 7 has no rows and contributes nothing to any walk.
    tree.insertKey(key(7));
    std::vector<Row const*> all = collect(tree.getRange(nullptr, true, nullptr, true));
    std::vector<long long> order;
    for (Row const* r : all) order.push_back(r->getValue(0)->as_int());
    EXPECT_EQ(order, (std::vector<long long>{1, 3, 5, 5, 9}));
    // all[2] is the first of key 5's two rows, still the one with text "r": the rows of a key keep
    // their insertion order.
    EXPECT_EQ(all[2]->getValue(1)->as_view(), "r");  // rows of a key in insertion order
    EXPECT_EQ(collect(tree.begin()), all);
    Key five = key(5);
    // Starting after 5 exclusive reaches key 7, which has no rows, and key 9, which has one, so
    // the range holds one row.
    RowIterator after = tree.getRange(&five, false, nullptr, true);
    EXPECT_EQ(after.getKind(), RowIterator::Collected);
    EXPECT_EQ(after.getCount(), 1u);
    EXPECT_EQ(collect(after).size(), 1u);
}

TEST_F(TreeTest, SerializerWalksKeysAcrossLeavesAndPassesOverEmptiedLeaves) {
    BPlusTree empty(single);
    BPlusSerializer none(&empty);
    // Both a serializer over an empty tree and a default-constructed serializer have begin equal
    // to end.
    EXPECT_EQ(none.begin(), none.end());
    EXPECT_EQ(BPlusSerializer().begin(), BPlusSerializer().end());

    BPlusTree tree(single);
    for (int i = 0; i < 40; ++i) tree.insertKey(key(i));
    // Empty the second leaf completely (keys 8..15 after the first split).
    for (int i = 8; i < 16; ++i) tree.remove(key(i));
    tree.remove(key(1000));  // absent: nothing happens
    std::vector<long long> seen;
    BPlusSerializer serializer(&tree);
    for (auto it = serializer.begin(); it != serializer.end(); ++it) seen.push_back((*it)->valueAt(0).as_int());
    std::vector<long long> expected;
    for (int i = 0; i < 40; ++i)
        if (i < 8 || i >= 16) expected.push_back(i);
    EXPECT_EQ(seen, expected);
    // The removed keys can come back.
    tree.insert(key(12), row(12));
    // A removed key can be inserted again with a row.
    EXPECT_EQ(collect(tree.get(key(12))).size(), 1u);
}

// A list's nodes are made in runs of 1, 2, 4, ... 4096 nodes, then 4096 each: lists that end just
// before, at and after the start of a run keep every row in order, copy, clear and fill again.
TEST_F(TreeTest, ListsOfEveryLengthAroundTheirRunsKeepTheirRowsInOrder) {
    std::vector<Row const*> made;
    for (int i = 0; i < 3; ++i) made.push_back(row(i));
    // Runs of 1, 2, ... 2048 nodes add up to 4095, and adding 4096 gives 8191. The lengths sit
    // just before, at and after those totals and the next fixed-size run, at 8192.
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 4095u, 4096u, 4097u, 8191u, 8192u, 8193u, 20000u}) {
        SCOPED_TRACE(std::to_string(length) + " rows");
        // Rows stand for themselves by address only: three real rows, repeated.
        std::vector<Row const*> expected;
        // The three rows repeat cyclically, so the order is checked by pointer position, not by
        // distinct rows.
        for (std::size_t i = 0; i < length; ++i) expected.push_back(made[i % made.size()]);
        LinkedList list;
        for (Row const* r : expected) list.add(r);
        ASSERT_EQ(list.size(), length);
        std::vector<Row const*> walked;
        for (DataChain const* node = list.getHead(); node != nullptr; node = node->next) walked.push_back(node->row);
        ASSERT_EQ(walked, expected);
        ASSERT_EQ(collect(list.begin()).size(), length);
        if (length != 0) EXPECT_EQ(list.back(), expected.back());
        LinkedList copy(list);
        EXPECT_EQ(collect(copy.begin()), collect(list.begin()));
        // The assignment target already holds 5 nodes, so assigning must drop them before taking
        // the copy.
        LinkedList assigned;
        for (int i = 0; i < 5; ++i) assigned.add(made[0]);
        assigned = list;
        EXPECT_EQ(assigned.size(), length);
        EXPECT_EQ(collect(assigned.begin()), collect(list.begin()));
        // After clear, filling again must reproduce the same rows as the copy made earlier.
        list.clear();
        EXPECT_EQ(list.size(), 0u);
        EXPECT_EQ(list.begin(), list.end());
        for (Row const* r : expected) list.add(r);
        EXPECT_EQ(collect(list.begin()), collect(copy.begin()));
    }
}

// Rows added at once go into the same runs one add each would make, by parts when there are many;
// adds after them continue the runs, and clear frees them (ASan).
TEST_F(TreeTest, RowsAddedAtOnceFollowTheListsRowsAsOneAddEach) {
    // Rows stand for themselves by address only.
    std::vector<char> base(200000);
    // The buffer's 200000 bytes cover the largest case: 5000 held, plus 140001 added, plus 3 added
    // after, is 145004 addresses.
    auto at = [&](std::size_t i) { return reinterpret_cast<Row const*>(&base[i]); };
    for (std::size_t held : {0u, 1u, 2u, 3u, 4095u, 4096u, 5000u}) {
        for (std::size_t added : {0u, 1u, 5u, 4094u, 4097u, 70000u, 140001u}) {
            for (unsigned threads : {1u, 3u, 8u}) {
                SCOPED_TRACE(std::to_string(held) + " rows, then " + std::to_string(added) + " at once on " +
                             std::to_string(threads) + " threads");
                LinkedList list;
                std::vector<Row const*> expected;
                for (std::size_t i = 0; i < held; ++i) {
                    list.add(at(i));
                    expected.push_back(at(i));
                }
                std::vector<Row const*> more;
                for (std::size_t i = 0; i < added; ++i) more.push_back(at(held + i));
                // addAll appends the whole batch in order, using the given number of threads,
                // after the rows already held.
                list.addAll(more.data(), more.size(), threads);
                expected.insert(expected.end(), more.begin(), more.end());
                // Three single adds after the batch must continue the runs the batch left.
                for (std::size_t i = 0; i < 3; ++i) {
                    list.add(at(held + added + i));
                    expected.push_back(at(held + added + i));
                }
                ASSERT_EQ(list.size(), expected.size());
                EXPECT_EQ(list.back(), expected.back());
                std::vector<Row const*> walked;
                for (DataChain const* node = list.getHead(); node != nullptr; node = node->next)
                    walked.push_back(node->row);
                ASSERT_EQ(walked, expected);
                list.clear();
                EXPECT_EQ(list.begin(), list.end());
            }
        }
    }
}

TEST_F(TreeTest, ListsAndSingleRowIterators) {
    LinkedList list;
    EXPECT_EQ(list.begin(), list.end());
    for (int i = 0; i < 3; ++i) list.add(row(i));
    LinkedList copy(list);
    EXPECT_EQ(copy.size(), 3u);
    // The copy has its own nodes, since its head differs from the original's, but it walks the
    // same rows.
    EXPECT_NE(copy.getHead(), list.getHead());
    EXPECT_EQ(collect(copy.begin()), collect(list.begin()));
    EXPECT_EQ(copy.back(), rows[2].get());
    LinkedList assigned;
    assigned.add(row(9));
    assigned = copy;
    EXPECT_EQ(assigned.size(), 3u);
    assigned.clear();
    EXPECT_EQ(assigned.size(), 0u);
    DataChain chain(rows[0].get());
    DataChain second(rows[1].get());
    DataChain third(rows[2].get());
    chain.next = &second;
    second.next = &third;
    // A RowIterator built from a chain node follows `next` until null, here through three
    // stack-allocated nodes.
    EXPECT_EQ(collect(RowIterator(&chain)).size(), 3u);

    RowIterator it;
    // single(nullptr) leaves the iterator equal to the end marker.
    it.single(nullptr);
    EXPECT_EQ(it, RowIterator());
    Row* one = const_cast<Row*>(row(1));
    it.single(one);
    EXPECT_EQ(it.getCount(), 1u);
    EXPECT_EQ(*it, one);
    // Postfix increment returns the iterator still on the row and moves this one to the end.
    RowIterator old = it++;
    EXPECT_EQ(*old, one);
    EXPECT_EQ(it, RowIterator());
    int n = 0;
    // RowList wraps an iterator so that a range-for can walk its rows.
    for (Row* r : RowList(list.begin())) n += r != nullptr;
    EXPECT_EQ(n, 3);
}

TEST_F(TreeTest, MovedTreeTakesTheNodes) {
    BPlusTree tree(single);
    tree.insert(key(1), row(1));
    tree.freeze();
    BPlusTree moved(std::move(tree));
    // The frozen state is not carried over by the move: the new tree starts unfrozen, and the
    // source is left with no root.
    EXPECT_FALSE(moved.isFrozen());
    EXPECT_EQ(tree.getRoot(), nullptr);
    EXPECT_EQ(collect(moved.get(key(1))).size(), 1u);
}

// --- randomised model test ---------------------------------------------------------------------

using ModelKey = std::pair<long long, std::string>;
using Model = std::multimap<ModelKey, Row const*>;

// Checks node sizes, parent links, equal leaf depth, key order within and across leaves, that
// every key sits between the separators around it, and that each key's order code is its own.
// Returns the height.
int checkShape(BPlusTree const& tree) {
    // An empty tree has height 0 and a lone leaf root height 1.
    BPlusNode const* root = tree.getRoot();
    if (root == nullptr) return 0;
    int leafDepth = -1;
    std::vector<BPlusNode const*> leaves;
    struct Frame {
        BPlusNode const* node;
        Key const* low;
        Key const* high;
        int depth;
    };
    // Iterative depth-first walk. Each frame carries the separators bounding its subtree, with
    // null meaning open, and its depth.
    std::vector<Frame> stack{{root, nullptr, nullptr, 1}};
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        EXPECT_LE(f.node->count, 15);
        for (int i = 0; i < f.node->count; ++i) {
            Key const& k = *f.node->keys[i];
            // Each node caches an order code per key, which must equal the code the key computes
            // itself.
            EXPECT_EQ(f.node->codes[i], k.orderCode());
            if (f.low) {
                // The lower bound is inclusive, because a separator equals the first key of the
                // subtree to its right.
                EXPECT_FALSE(k < *f.low);
            }
            if (f.high) {
                EXPECT_TRUE(k < *f.high);
            }
            if (i > 0) {
                // Keys strictly increase within a node, so no key appears twice.
                EXPECT_TRUE(*f.node->keys[i - 1] < k);
            }
        }
        if (f.node->leaf) {
            // The first leaf reached sets the depth that every other leaf must match.
            if (leafDepth < 0) leafDepth = f.depth;
            EXPECT_EQ(f.depth, leafDepth);
            continue;
        }
        // An inner node needs at least one key, and so at least two children.
        EXPECT_GE(f.node->count, 1);
        // Child i lies between keys[i-1] and keys[i]; the first child inherits the node's low
        // bound and the last its high bound.
        for (int i = f.node->count; i >= 0; --i) {
            BPlusNode const* child = f.node->children[i];
            EXPECT_EQ(child->parent, f.node);
            stack.push_back({child, i == 0 ? f.low : f.node->keys[i - 1], i == f.node->count ? f.high : f.node->keys[i],
                             f.depth + 1});
        }
    }
    BPlusNode const* previous = nullptr;
    // Walking the leaf chain forward, each leaf's prev must be the leaf visited before it.
    for (BPlusNode const* leaf = tree.getFirstLeaf(); leaf; leaf = leaf->next) {
        EXPECT_EQ(leaf->prev, previous);
        previous = leaf;
    }
    return leafDepth;
}

// checkShape, and the leaf chain holds exactly the present keys in order.
int checkStructure(BPlusTree const& tree, std::set<ModelKey> const& present) {
    // Keys added with no rows count as present, so the leaf chain must hold them too.
    int height = checkShape(tree);
    std::vector<ModelKey> chained;
    for (BPlusNode const* leaf = tree.getFirstLeaf(); leaf; leaf = leaf->next)
        for (int i = 0; i < leaf->count; ++i)
            chained.emplace_back(leaf->keys[i]->valueAt(0).as_int(), leaf->keys[i]->valueAt(1).as_view());
    EXPECT_EQ(chained, std::vector<ModelKey>(present.begin(), present.end()));
    return height;
}

// Within this class `model` names the multimap, which hides TreeTest's test model.
class TreeModelTest : public TreeTest {
protected:
    Key lookup(ModelKey const& k) { return key(k.first, k.second); }

    ModelKey randomKey() {
        static char const* const texts[] = {"", "a", "b", "a long text that is kept on the heap"};
        // 2000 integers times 4 texts gives 8000 possible keys, with the empty string and a long
        // text among the texts.
        return {static_cast<long long>(random() % 2000), texts[random() % 4]};
    }

    std::vector<Row const*> expectedRange(std::optional<ModelKey> const& from, bool fromInclusive,
                                          std::optional<ModelKey> const& to, bool toInclusive) {
        std::vector<Row const*> expected;
        // An open start begins at the first entry, an inclusive one at lower_bound and an
        // exclusive one at upper_bound.
        auto it = !from ? model.begin() : fromInclusive ? model.lower_bound(*from) : model.upper_bound(*from);
        for (; it != model.end(); ++it) {
            // Stops at the first key past an inclusive end, or at the first key not below an
            // exclusive end.
            if (to && (toInclusive ? *to < it->first : !(it->first < *to))) break;
            expected.push_back(it->second);
        }
        return expected;
    }

    // One random operation on tree and model, checked.
    void step(BPlusTree& tree) {
        // Shares of the 100 values: 45 insert a row, 5 add a bare key, 5 add a row only if the key
        // exists, 10 remove, 15 look up, and 20 query a range.
        int op = static_cast<int>(random() % 100);
        ModelKey k = randomKey();
        if (op < 45) {
            Row const* r = row(k.first, k.second);
            tree.insert(lookup(k), r);
            model.emplace(k, r);
            present.insert(k);
        } else if (op < 50) {
            tree.insertKey(lookup(k));
            present.insert(k);
        } else if (op < 55) {
            Row const* r = row(k.first, k.second);
            bool added = tree.insertRow(lookup(k), r);
            // insertRow succeeds exactly when the key is present, including keys that have no
            // rows.
            ASSERT_EQ(added, present.count(k) == 1);
            if (added) model.emplace(k, r);
        } else if (op < 65) {
            // Removing a key drops it with all its rows; multimap::erase by key does the same to
            // the model.
            tree.remove(lookup(k));
            model.erase(k);
            present.erase(k);
        } else if (op < 80) {
            std::vector<Row const*> expected;
            for (auto [it, end] = model.equal_range(k); it != end; ++it) expected.push_back(it->second);
            ASSERT_EQ(collect(tree.get(lookup(k))), expected);
        } else {
            // Every combination of open, inclusive and exclusive bounds, mostly narrow ranges.
            int fromMode = static_cast<int>(random() % 3);  // open, inclusive, exclusive
            int toMode = static_cast<int>(random() % 3);
            // When both ends are open, only about 1 draw in 50 scans the whole tree; the rest
            // return without checking.
            if (fromMode == 0 && toMode == 0 && random() % 50 != 0) return;  // whole-tree scans now and then
            // Narrow ranges: an open end is paired with a bound near that end of the key space.
            if (fromMode == 0) k.first %= 20;
            if (toMode == 0) k.first = 1980 + k.first % 20;
            std::optional<ModelKey> from, to;
            if (fromMode != 0) from = k;
            // The end is 0 to 19 above the start with a random text, so it may fall below the
            // start and the range must come out empty.
            if (toMode != 0) to = ModelKey{k.first + static_cast<long long>(random() % 20), randomKey().second};
            bool fromInclusive = fromMode == 1, toInclusive = toMode == 1;
            // Placeholder keys for absent bounds; they are never passed, since a null pointer goes
            // in their place.
            Key fromKey = from ? lookup(*from) : key(0);
            Key toKey = to ? lookup(*to) : key(0);
            ASSERT_EQ(collect(tree.getRange(from ? &fromKey : nullptr, fromInclusive, to ? &toKey : nullptr,
                                            toInclusive)),
                      expectedRange(from, fromInclusive, to, toInclusive));
        }
    }

    // A fixed seed makes every failure repeat exactly.
    std::mt19937 random{20240611};
    Model model;
    std::set<ModelKey> present;
};

TEST_F(TreeModelTest, RandomOperationsMatchAMultimap) {
    BPlusTree tree(pair);
    int maxHeight = 0;
    for (int i = 0; i < 60000; ++i) {
        ASSERT_NO_FATAL_FAILURE(step(tree));
        // Structure is checked every 5000 steps, 12 times in all.
        if (i % 5000 == 4999) maxHeight = std::max(maxHeight, checkStructure(tree, present));
    }
    // Over 4,000 keys: leaf, inner and root splits have all happened.
    EXPECT_GT(present.size(), 4000u);
    EXPECT_GE(maxHeight, 4);
    EXPECT_EQ(collect(tree.begin()), expectedRange(std::nullopt, true, std::nullopt, true));
}

TEST_F(TreeModelTest, BulkLoadThenRandomOperationsMatchAMultimap) {
    BPlusTree tree(pair);
    std::vector<Key> sorted;
    // 1000 even numbers times the texts "", "a" and "b" give 3000 keys, already in pair order
    // because "" < "a" < "b".
    for (long long i = 0; i < 2000; i += 2)
        for (char const* s : {"", "a", "b"}) {
            sorted.push_back(key(i, s));
            present.insert({i, s});
        }
    ASSERT_EQ(tree.bulkLoad(sorted), sorted.size());
    checkStructure(tree, present);
    int maxHeight = 0;
    for (int i = 0; i < 50000; ++i) {
        ASSERT_NO_FATAL_FAILURE(step(tree));
        if (i % 5000 == 4999) maxHeight = std::max(maxHeight, checkStructure(tree, present));
    }
    EXPECT_GT(present.size(), 4000u);
    EXPECT_GE(maxHeight, 4);
    std::vector<ModelKey> serialized;
    BPlusSerializer serializer(&tree);
    for (Key const* k : serializer) serialized.emplace_back(k->valueAt(0).as_int(), k->valueAt(1).as_view());
    // The serializer must yield exactly the present keys, including those without rows, in key
    // order.
    EXPECT_EQ(serialized, std::vector<ModelKey>(present.begin(), present.end()));
}

// --- rows taken at once -----------------------------------------------------------------------

// insertRows against one insert per row (what it replaces): the same rows under every key in the
// same order, the same walk and keys, and full leaves when the tree was empty.
class RowsAtOnceTest : public TreeTest {
protected:
    // Grouped puts all copies of a key together in key order. RoundRobin puts every key's first
    // copy, then every key's second copy, and so on. Descending takes keys from high to low with
    // their copies in order. Shuffled uses a fixed seed.
    enum class Order { Grouped, RoundRobin, Descending, Shuffled };

    struct Source {
        std::vector<Row const*> rows;
        // Flat: row i's key values start at index i × the index's field count.
        std::vector<Value const*> values;  // the key values of each row, in the index's order
    };

    // `distinct` keys with `perKey` rows each, and after every 10th row one with a null in its key.
    // Two-field keys share few first values and long texts sharing their first 7 bytes, and text
    // keys share their first 7 bytes and end before, at or after byte 14, so that the order codes
    // cannot decide between them.
    Source source(KeyIndex const& index, int distinct, int perKey, Order order) {
        return source(index, distinct, [perKey](int) { return perKey; }, order);
    }
    // The same with rowsOf(k) rows for key k.
    template <typename RowsOf>
    Source source(KeyIndex const& index, int distinct, RowsOf rowsOf, Order order) {
        std::vector<std::pair<int, int>> made;  // (key, copy)
        for (int k = 0; k < distinct; ++k)
            for (int c = 0; c < rowsOf(k); ++c) made.emplace_back(k, c);
        if (order == Order::RoundRobin || order == Order::Descending)
            std::stable_sort(made.begin(), made.end(), [](auto const& a, auto const& b) { return a.second < b.second; });
        if (order == Order::Descending)
            std::stable_sort(made.begin(), made.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
        if (order == Order::Shuffled) std::shuffle(made.begin(), made.end(), std::mt19937(3));
        Source result;
        for (std::size_t i = 0; i < made.size(); ++i) {
            auto [k, c] = made[i];
            // For `pair` the first field is k % 7, so many keys share it and the text decides
            // between them.
            Value first(static_cast<long long>(&index == &pair ? k % 7 : k));
            std::string digits = std::to_string(k);
            // k % 3 picks a width of 9, 13 or 17 zero-padded digits after "E". For example, k = 5
            // gives "E" followed by 16 zeros and "5", 18 bytes in all.
            std::size_t const width = std::size_t{9} + 4 * (k % 3);  // texts of 10, 14 and 18 bytes
            Value second(&index == &textOnly ? "E" + std::string(width - digits.size(), '0') + digits
                                             : "encounter " + std::to_string(100000 + k));
            add(result, index, rowOf(first, second));
            // After every 10th row comes an extra row with one value null: the first value at i =
            // 9, 29, ... and the second at i = 19, 39, .... Whether the null falls in the key
            // depends on the index.
            if (i % 10 == 9) add(result, index, i % 20 == 9 ? rowOf(Value(), second) : rowOf(first, Value()));
        }
        return result;
    }

    static void add(Source& to, KeyIndex const& index, Row const* r) {
        to.rows.push_back(r);
        // Values are appended in key-field order, which keeps the flat layout insertEach and
        // insertRows read.
        for (AbstractField const* field : index.getKeyFieldsInOrder()) to.values.push_back(r->getValue(field));
    }

    Row const* rowOf(Value first, Value second) {
        auto** values = new Value*[2]{new Value(std::move(first)), new Value(std::move(second))};
        rows.push_back(std::make_unique<Row>(header.getHeaders(), values, Value::valueMemoryPool));
        return rows.back().get();
    }

    // One insert per row with a valid key, as the table indexed its rows before.
    static void insertEach(BPlusTree& tree, Source const& from, std::size_t begin = 0) {
        std::size_t const width = tree.getKeyIndex().getFieldCount();
        for (std::size_t i = begin; i < from.rows.size(); ++i) {
            // A borrowing key over the row's slice of the flat values. Rows whose key is not valid
            // get no entry, and insertRows must skip the same rows.
            Key const key = Key::borrowing(tree.getKeyIndex(), from.values.data() + i * width);
            if (key.isValid()) tree.insert(key, from.rows[i]);
        }
    }

    KeyIndex textOnly;

    void SetUp() override {
        TreeTest::SetUp();
        textOnly.addKeyField(text);
    }

    static char const* nameOf(KeyIndex const* index, RowsAtOnceTest const& test) {
        return index == &test.pair ? "two fields" : index == &test.textOnly ? "one text field" : "one field";
    }

    // Walks both trees' keys in step, comparing each key and the rows under it, then the full row
    // walk and a range with both ends open.
    static void expectSameTree(BPlusTree const& got, BPlusTree const& expected) {
        std::vector<Key const*> keys;
        for (Key const* k : BPlusSerializer(&expected)) keys.push_back(k);
        std::size_t n = 0;
        for (Key const* k : BPlusSerializer(&got)) {
            ASSERT_LT(n, keys.size());
            ASSERT_EQ(k->compare(*keys[n]), 0) << k->toString();
            ASSERT_EQ(collect(got.get(*keys[n])), collect(expected.get(*keys[n]))) << k->toString();
            ++n;
        }
        EXPECT_EQ(n, keys.size());
        EXPECT_EQ(collect(got.begin()), collect(expected.begin()));
        EXPECT_EQ(collect(got.getRange(nullptr, true, nullptr, true)), collect(expected.begin()));
    }
};

TEST_F(RowsAtOnceTest, EmptyTreeIsBuiltInFullLeavesAndAnswersAsOneInsertPerRow) {
    struct Case {
        char const* name;
        int distinct;
        int perKey;
        Order order;
        int height;  // of the built tree
    };
    // Heights follow from 15 keys per leaf and 16 children per inner node. For example, 3841 keys
    // make 257 leaves, 17 nodes above them, 2 above those and a root, which is height 4.
    Case const cases[] = {
        {"no rows", 0, 1, Order::Grouped, 0},
        {"one row", 1, 1, Order::Grouped, 1},
        {"one key, many rows", 1, 40, Order::Grouped, 1},
        {"a full leaf", 15, 1, Order::Grouped, 1},
        {"a full leaf and one", 16, 1, Order::Grouped, 2},
        {"sixteen full leaves", 240, 1, Order::Shuffled, 2},
        {"sixteen full leaves and one key", 241, 1, Order::Descending, 3},
        {"256 full leaves and one key, duplicates interleaved", 3841, 2, Order::RoundRobin, 4},
        {"four levels, duplicates shuffled", 3841, 3, Order::Shuffled, 4},
    };
    for (Case const& c : cases) {
        for (KeyIndex const* index : {&single, &pair, &textOnly}) {
            SCOPED_TRACE(std::string(c.name) + ", " + nameOf(index, *this));
            Source const from = source(*index, c.distinct, c.perKey, c.order);
            BPlusTree expected(*index);
            insertEach(expected, from);
            BPlusTree built(*index);
            built.insertRows(from.rows, from.values);
            ASSERT_NO_FATAL_FAILURE(expectSameTree(built, expected));
            EXPECT_EQ(checkShape(built), c.height);
            // Built into an empty tree, every leaf except the last is full.
            for (BPlusNode const* leaf = built.getFirstLeaf(); leaf != nullptr && leaf->next != nullptr; leaf = leaf->next)
                ASSERT_EQ(leaf->count, BPlusNode::maxKeys);

            // Rows cached after the build are inserted one by one into the full leaves, and keys
            // removed from them, moving the keys made by the build among the leaves.
            Source const later = source(*index, c.distinct + 20, 1, Order::Shuffled);
            insertEach(expected, later);
            insertEach(built, later);
            checkShape(built);
            ASSERT_NO_FATAL_FAILURE(expectSameTree(built, expected));
            std::vector<Key> removed;
            int n = 0;
            // Every third key is collected first, so that nothing is removed while the serializer
            // walks the tree.
            for (Key const* k : BPlusSerializer(&expected))
                if (n++ % 3 == 0) removed.push_back(*k);
            for (Key const& k : removed) {
                expected.remove(k);
                built.remove(k);
            }
            insertEach(expected, later);
            insertEach(built, later);
            ASSERT_NO_FATAL_FAILURE(expectSameTree(built, expected));
        }
    }
}

// Several threads each build the leaves of a run of keys, split where the rows divide evenly but
// only at the end of a leaf: the tree must be the one a single thread builds, node for node.
TEST_F(RowsAtOnceTest, TreeBuiltOnSeveralThreadsIsTheOneThreadTree) {
    struct Case {
        char const* name;
        int distinct;
        // Plain function pointers; the captureless lambdas in the cases convert to them.
        int (*rowsOf)(int key);
        Order order;
    };
    Case const cases[] = {
        {"fewer rows than threads", 3, [](int) { return 1; }, Order::Grouped},
        {"fewer leaves than threads", 45, [](int) { return 1; }, Order::Shuffled},
        {"one key holds every row", 1, [](int) { return 300; }, Order::Grouped},
        {"the last key of every leaf has many rows", 600, [](int k) { return k % 15 == 14 ? 40 : 1; }, Order::Grouped},
        {"the first key of every leaf has many rows", 600, [](int k) { return k % 15 == 0 ? 40 : 1; }, Order::Shuffled},
        {"one key holds most rows", 1000, [](int k) { return k == 500 ? 3000 : 1; }, Order::Shuffled},
        {"duplicates interleaved", 3841, [](int) { return 2; }, Order::RoundRobin},
        {"four levels, duplicates shuffled", 3841, [](int) { return 3; }, Order::Shuffled},
    };
    for (Case const& c : cases) {
        for (KeyIndex const* index : {&single, &pair, &textOnly}) {
            Source const from = source(*index, c.distinct, c.rowsOf, c.order);
            BPlusTree alone(*index);
            alone.insertRows(from.rows, from.values);
            BPlusTree expected(*index);
            insertEach(expected, from);
            for (unsigned threads : {2u, 3u, 4u, 8u}) {
                SCOPED_TRACE(std::string(c.name) + ", " + nameOf(index, *this) + ", " + std::to_string(threads) +
                             " threads");
                BPlusTree built(*index);
                built.insertRows(from.rows, from.values, TreeBuilders{threads, 0});
                // The several-thread tree must match the one-thread build node for node, and the
                // one-insert-per-row tree key for key.
                ASSERT_NO_FATAL_FAILURE(morvane_test::expectSameTreeNodes(built, alone));
                ASSERT_NO_FATAL_FAILURE(expectSameTree(built, expected));
                checkShape(built);
            }
        }
    }
}

TEST_F(RowsAtOnceTest, TreeHoldingKeysTakesTheRowsAfterItsOwn) {
    for (KeyIndex const* index : {&single, &pair, &textOnly}) {
        SCOPED_TRACE(nameOf(index, *this));
        Source const first = source(*index, 100, 1, Order::Shuffled);
        Source const second = source(*index, 300, 2, Order::RoundRobin);
        BPlusTree expected(*index);
        BPlusTree tree(*index);
        for (BPlusTree* t : {&expected, &tree}) {
            insertEach(*t, first);
            // Both trees also get the key of the second source's sixth row with no rows, so the
            // batch adds rows to a key that already exists.
            t->insertKey(Key::borrowing(*index, second.values.data() + 5 * index->getFieldCount()));
        }
        insertEach(expected, second);
        tree.insertRows(second.rows, second.values);
        checkShape(tree);
        ASSERT_NO_FATAL_FAILURE(expectSameTree(tree, expected));
    }
}

// The value list is one short of rows × 2 fields. The call throws std::invalid_argument and the
// tree stays without a root.
TEST_F(RowsAtOnceTest, TooFewKeyValuesAreRefusedBeforeTheTreeChanges) {
    Source const from = source(pair, 20, 1, Order::Grouped);
    std::vector<Value const*> shortOne(from.values.begin(), from.values.end() - 1);
    BPlusTree tree(pair);
    EXPECT_THROW(tree.insertRows(from.rows, shortOne), std::invalid_argument);
    EXPECT_EQ(tree.getRoot(), nullptr);
}

// --- keys of every kind ------------------------------------------------------------------------

// One-field keys of every kind in one tree, with the neighbours where the tree's order codes tie
// and the keys themselves must decide: integers around and beyond 2^56, floats one step apart,
// -0 and 0, NaNs with other bits, strings sharing their first 7 bytes, bytes above 0x7f.
class KindsTreeTest : public TreeTest {
protected:
    using KeyModel = std::multimap<Key, Row const*>;

    static std::vector<Value> domain() {
        double const inf = std::numeric_limits<double>::infinity();
        double const nan = std::numeric_limits<double>::quiet_NaN();
        double otherNan;
        std::uint64_t const nanBits = 0xfff8000000001234ULL;  // sign set, another payload
        std::memcpy(&otherNan, &nanBits, sizeof otherNan);
        // 2^56; the integers around and beyond it are cases where the order codes tie and the keys
        // must decide.
        long long const big = 1LL << 56;
        std::vector<Value> values = {
            Value(), Value(false), Value(true),
            Value(std::numeric_limits<long long>::min()), Value(-big - 1), Value(-big), Value(-big + 1), Value(-1),
            Value(0), Value(1), Value(big - 1), Value(big), Value(big + 1), Value(std::numeric_limits<long long>::max()),
            Value(Morvane::Date(1900, 1, 1, 0, 0, 0)), Value(Morvane::Date(2020, 2, 29, 12, 30, 0)),
            Value(Morvane::Date(2020, 2, 29, 12, 30, 1)),
            Value(-inf), Value(-1e300), Value(-1.0), Value(-0.0), Value(0.0), Value(std::numeric_limits<double>::denorm_min()),
            Value(1.0), Value(1e300), Value(inf), Value(nan), Value(otherNan),
            Value(""), Value("a"), Value("abcdef"), Value("abcdefg"), Value("abcdefgh"), Value("abcdefgi"),
            Value("abcdefg\xff"), Value("\xff"), Value("a long text that is kept on the heap 1"),
            Value("a long text that is kept on the heap 2"),
        };
        // Forty more of each kind: integers past ±(2^56 + 1), dates one year apart, doubles one
        // ulp apart above 1.0, texts sharing "abcdefg", and two-byte texts starting with bytes 0
        // to 39, NUL included.
        double step = 1.0;
        for (int i = 0; i < 40; ++i) {
            values.emplace_back(big + 2 + i);
            values.emplace_back(-big - 2 - i);
            values.emplace_back(Morvane::Date(2000 + i, 1, 1, 0, 0, 0));
            step = std::nextafter(step, 2.0);
            values.emplace_back(step);
            values.emplace_back(std::string("abcdefg") + std::to_string(i));
            values.emplace_back(std::string(1, static_cast<char>(i)) + "x");
        }
        return values;
    }

    // An owning key that holds a copy of the value, so the domain vector keeps its own.
    Key keyOf(Value const& v) { return Key(single, {new Value(v)}, false); }

    // The rows of every key, whole ranges between any two keys with each kind of bound, and the
    // keys in order, all as the multimap over the key order has them.
    void expectSameAsModel(BPlusTree const& tree, KeyModel const& expected, std::vector<Value> const& values) {
        for (Value const& v : values) {
            std::vector<Row const*> rowsOfKey;
            for (auto [it, end] = expected.equal_range(keyOf(v)); it != end; ++it) rowsOfKey.push_back(it->second);
            ASSERT_EQ(collect(tree.get(keyOf(v))), rowsOfKey) << v;
        }
        std::vector<Row const*> all;
        for (auto const& [k, r] : expected) all.push_back(r);
        EXPECT_EQ(collect(tree.begin()), all);
        std::vector<Key const*> distinct;
        // upper_bound jumps over the other entries of an equal key, leaving one entry per distinct
        // key.
        for (auto it = expected.begin(); it != expected.end(); it = expected.upper_bound(it->first))
            distinct.push_back(&it->first);
        std::size_t n = 0;
        for (Key const* k : BPlusSerializer(&tree)) {
            ASSERT_LT(n, distinct.size());
            EXPECT_EQ(k->compare(*distinct[n++]), 0) << k->toString();
        }
        EXPECT_EQ(n, distinct.size());

        std::mt19937 random(11);
        for (int i = 0; i < 1500; ++i) {
            Key from = keyOf(values[random() % values.size()]);
            Key to = keyOf(values[random() % values.size()]);
            int fromMode = static_cast<int>(random() % 3);  // open, inclusive, exclusive
            int toMode = static_cast<int>(random() % 3);
            std::vector<Row const*> inRange;
            auto it = fromMode == 0 ? expected.begin()
                      : fromMode == 1 ? expected.lower_bound(from)
                                      : expected.upper_bound(from);
            for (; it != expected.end(); ++it) {
                if (toMode == 1 && to < it->first) break;
                if (toMode == 2 && !(it->first < to)) break;
                inRange.push_back(it->second);
            }
            // A zero mode passes a null pointer for an open end; mode 1 is inclusive and mode 2
            // exclusive.
            ASSERT_EQ(collect(tree.getRange(fromMode ? &from : nullptr, fromMode == 1, toMode ? &to : nullptr,
                                            toMode == 1)),
                      inRange)
                << from.toString() << " (" << fromMode << ") to " << to.toString() << " (" << toMode << ")";
        }
    }
};

TEST_F(KindsTreeTest, InsertedAndBulkLoadedTreesOrderFindAndRangeLikeTheKeyOrder) {
    std::vector<Value> values = domain();
    std::mt19937 random(5);
    BPlusTree inserted(single);
    KeyModel expected;
    std::vector<std::pair<Key, Row const*>> history;
    // 4000 rows over randomly drawn domain values; `history` keeps each (key, row) pair in
    // insertion order.
    for (int i = 0; i < 4000; ++i) {
        Value const& v = values[random() % values.size()];
        Row const* r = row(i);
        inserted.insert(keyOf(v), r);
        expected.emplace(keyOf(v), r);
        history.emplace_back(keyOf(v), r);
    }
    ASSERT_GE(checkShape(inserted), 3);
    ASSERT_NO_FATAL_FAILURE(expectSameAsModel(inserted, expected, values));
    // Checked again after freezing, when reads take no locks.
    inserted.freeze();
    ASSERT_NO_FATAL_FAILURE(expectSameAsModel(inserted, expected, values));

    std::vector<Key> sorted;
    for (auto it = expected.begin(); it != expected.end(); it = expected.upper_bound(it->first))
        sorted.push_back(it->first);
    BPlusTree loaded(single);
    ASSERT_EQ(loaded.bulkLoad(sorted), sorted.size());
    checkShape(loaded);
    // Every key was bulk-loaded, so each insertRow must succeed. Replaying in insertion order
    // gives each key's rows the order the multimap holds them in.
    for (auto const& [k, r] : history) ASSERT_TRUE(loaded.insertRow(k, r)) << k.toString();
    ASSERT_NO_FATAL_FAILURE(expectSameAsModel(loaded, expected, values));
}

}  // namespace
