#pragma once
// Two B+trees compared node by node: the same shape, the same keys and codes in every node, the
// same rows under every key in the same order, parents set, and the leaf chain linked both ways
// through the same leaves.
#include "db/bplus_tree.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane_test {

inline std::vector<Row const*> rowsOfList(LinkedList const* list) {
    std::vector<Row const*> rows;
    for (DataChain const* node = list->getHead(); node != nullptr; node = node->next) rows.push_back(node->row);
    return rows;
}

inline void expectSameNodes(BPlusNode const* got, BPlusNode const* expected) {
    ASSERT_EQ(got == nullptr, expected == nullptr);
    if (got == nullptr) return;
    ASSERT_EQ(got->leaf, expected->leaf);
    ASSERT_EQ(got->count, expected->count);
    for (int i = 0; i < got->count; ++i) {
        ASSERT_EQ(got->codes[i], expected->codes[i]) << i;
        ASSERT_EQ(got->keys[i]->compare(*expected->keys[i]), 0) << got->keys[i]->toString();
        if (got->leaf) {
            ASSERT_EQ(rowsOfList(got->values[i]), rowsOfList(expected->values[i])) << got->keys[i]->toString();
            ASSERT_EQ(got->values[i]->size(), expected->values[i]->size());
        }
    }
    if (got->leaf) {
        ASSERT_EQ(got->next == nullptr, expected->next == nullptr);
        ASSERT_EQ(got->prev == nullptr, expected->prev == nullptr);
        if (got->next != nullptr) ASSERT_EQ(got->next->prev, got);
        return;
    }
    for (int i = 0; i <= got->count; ++i) {
        ASSERT_EQ(got->children[i]->parent, got);
        ASSERT_NO_FATAL_FAILURE(expectSameNodes(got->children[i], expected->children[i]));
    }
}

inline void expectSameTreeNodes(BPlusTree const& got, BPlusTree const& expected) {
    ASSERT_NO_FATAL_FAILURE(expectSameNodes(got.getRoot(), expected.getRoot()));
    if (got.getRoot() != nullptr) ASSERT_EQ(got.getRoot()->parent, nullptr);
    // The chain holds the leaves of the tree, left to right.
    std::vector<BPlusNode const*> inOrder;
    std::vector<BPlusNode const*> pending{got.getRoot()};
    while (!pending.empty()) {
        BPlusNode const* node = pending.back();
        pending.pop_back();
        if (node == nullptr) continue;
        if (node->leaf) inOrder.push_back(node);
        else
            for (int i = node->count; i >= 0; --i) pending.push_back(node->children[i]);
    }
    std::vector<BPlusNode const*> chained;
    for (BPlusNode const* leaf = got.getFirstLeaf(); leaf != nullptr; leaf = leaf->next) chained.push_back(leaf);
    EXPECT_EQ(chained, inOrder);
}

}  // namespace morvane_test
