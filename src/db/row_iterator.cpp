/*
 * Builds and advances RowIterator over its four sources. Each constructor fills the fields of one
 * kind and points current at the first row; a null or empty source keeps the default end state.
 * operator++ steps according to kind, and when a source runs out current becomes null, which is
 * all operator== compares, so the iterator then equals a default-constructed end.
 */
#include "db/row_iterator.h"

#include "db/bplus_tree.h"

namespace {

// Sources keep const rows while the iterator yields Row*, so the constness is cast away here.
Row* mutableRow(Row const* row) { return const_cast<Row*>(row); }

}  // namespace

// A null list passes a null node, which leaves the iterator at the end.
RowIterator::RowIterator(LinkedList const* list) : RowIterator(list ? list->getHead() : nullptr) {}

RowIterator::RowIterator(LinkedList const& list) : RowIterator(list.getHead()) {}

RowIterator::RowIterator(DataChain const* node) {
    if (node == nullptr) return;
    kind = ChainCursor;
    chain = node;
    current = mutableRow(node->row);
}

RowIterator::RowIterator(BPlusTree const* tree, BPlusNode const* leaf, int position)
    : kind(TreeCursor), tree(tree), leaf(leaf), position(position) {
    settleTreeCursor();
}

RowIterator::RowIterator(std::shared_ptr<std::vector<Row const*> const> collected)
    : kind(Collected), rows(std::move(collected)) {
    // A null collection is replaced by an empty one so operator++ can always read rows->size().
    if (!rows) rows = std::make_shared<std::vector<Row const*> const>();
    count = rows->size();
    if (count > 0) current = mutableRow((*rows)[0]);
}

// Moves to the first row of the key at `position`, or of a later key; the end when none is left.
void RowIterator::settleTreeCursor() {
    while (leaf != nullptr) {
        // Keys with no list or an empty list are passed over; past a leaf's last key the walk goes
        // on at key 0 of the next leaf.
        if (position < leaf->count) {
            LinkedList const* list = leaf->values[position];
            if (list != nullptr && list->getHead() != nullptr) {
                chain = list->getHead();
                current = mutableRow(chain->row);
                return;
            }
            ++position;
        } else {
            leaf = leaf->next;
            position = 0;
        }
    }
    end();
}

RowIterator& RowIterator::operator++() {
    switch (kind) {
        case Collected:
            // A finished collection keeps its count; only the position runs out.
            if (index < rows->size() && ++index < rows->size()) current = mutableRow((*rows)[index]);
            else current = nullptr;
            break;
        case TreeCursor:
            if (chain == nullptr) break;
            chain = chain->next;
            if (chain != nullptr) {
                current = mutableRow(chain->row);
            } else {
                // The key's rows are exhausted: move to the next key, which may cross leaves or
                // reach the end.
                ++position;
                settleTreeCursor();
            }
            break;
        case ChainCursor:
            if (chain == nullptr) break;
            chain = chain->next;
            current = chain != nullptr ? mutableRow(chain->row) : nullptr;
            break;
        case Single:
            end();
            break;
        default:
            break;
    }
    return *this;
}

RowIterator RowIterator::operator++(int) {
    RowIterator old = *this;
    ++*this;
    return old;
}

void RowIterator::end() {
    kind = End;
    count = 0;
    current = nullptr;
    rows.reset();
    index = 0;
    tree = nullptr;
    leaf = nullptr;
    position = 0;
    chain = nullptr;
}

void RowIterator::single(Row* row) {
    end();
    if (row == nullptr) return;
    kind = Single;
    count = 1;
    current = row;
}
