// The value of a fallback group, decided apart from the rules: each block is scripted as what its
// run leaves (failed, a value with or without a result, NULL, nothing, an empty array, a dropped
// primary) and the group's value, its additional results and the blocks it ran are checked.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tm/fallback_group.h"
#include "tm/rule_core_support.h"
#include "tm/tm_rule.h"

namespace {

using rule_core_test::errorText;

// What one block's run leaves.
struct Block {
    // The six outcomes a scripted block can leave: Fails makes the runner callback return false,
    // and every other kind returns true after pushing one primary slot.
    enum Kind { Fails, Gives, GivesNull, GivesNothing, GivesEmptyArray, Dropped };
    Kind kind = Gives;
    long long value = 0;
    // Copied into the primary slot's hasResult; false marks a value handed on unchanged, which the
    // group treats like no value unless it is the last block's.
    bool hasResult = true;
    // How many extra rows the block pushes, each holding value + r + 1; for example, gives(10, 1)
    // adds one row holding 11.
    int additionalRows = 0;
};

// Aggregate initialisation leaves value 0 and hasResult true; only the kind matters for a failing
// block.
Block fails() { return {Block::Fails}; }
Block gives(long long v, int additionalRows = 0) { return {Block::Gives, v, true, additionalRows}; }
// A value handed on unchanged by a rule that found nothing for it.
Block handsOn(long long v) { return {Block::Gives, v, false}; }
Block givesNull(int additionalRows = 0) { return {Block::GivesNull, 0, true, additionalRows}; }
// Neither a value nor a result: the primary slot is pushed with a null value pointer.
Block givesNothing() { return {Block::GivesNothing, 0, false}; }
Block givesEmptyArray() { return {Block::GivesEmptyArray}; }
Block dropped() { return {Block::Dropped}; }

std::string text(MappedValue const& slot) {
    if (slot.value == nullptr) return "<none>";
    std::ostringstream out;
    if (slot.value->isNull()) out << "NULL";
    else out << *slot.value;
    return out.str();
}

// Runs a group of scripted blocks into a target that held an owned value before.
struct Group {
    // Each block gets its own ChainPlan, and index maps that plan's address back to the block's
    // position. The runner callback receives only the plan, so this lookup is how it finds its
    // script entry. this->script is needed because the moved-from parameter shadows the member.
    explicit Group(std::vector<Block> script, bool wrap = false) : script(std::move(script)), wrap(wrap) {
        for (std::size_t i = 0; i < this->script.size(); ++i) {
            plans.push_back(std::make_shared<ChainPlan>());
            index[plans.back().get()] = i;
        }
    }
    // Releases whatever the group left in the target and in the additional rows, so the values the
    // blocks allocated are freed whichever block was chosen.
    ~Group() {
        TMRule::cleanMappedValue(target);
        for (auto& row : additional)
            for (MappedValue& slot : row) TMRule::cleanMappedValue(slot);
    }

    // The group's value, or the error it failed with.
    std::string run() {
        // The target starts with an owned 99 that the group must replace; no expected result
        // contains 99, so a group that kept the earlier value fails every case.
        target = MappedValue(nullptr, true, new Value(99LL), true);
        // errorText yields "<nothing thrown>" when the call returns normally, which run() turns
        // into the target's text.
        std::string const error = errorText([&] {
            runFallbackGroup(plans, wrap, target, additional,
                             [&](ChainPlan const& plan, std::vector<MappedValue>& slots, FallbackRows& more) {
                                 Block const& b = script.at(index.at(&plan));
                                 // Records block numbers from 1 in call order, so a case can check
                                 // that the group stopped at the first block with a value.
                                 ran.push_back(index.at(&plan) + 1);
                                 // Extra rows are pushed before the primary slot, even by a block
                                 // that then fails, so the group has to drop the rows of blocks it
                                 // does not choose.
                                 for (int r = 0; r < b.additionalRows; ++r)
                                     more.push_back({MappedValue(nullptr, true, new Value(b.value + r + 1), true)});
                                 MappedValue first;
                                 first.hasResult = b.hasResult;
                                 switch (b.kind) {
                                     // A failed block still leaves a slot without a value before
                                     // returning false.
                                     case Block::Fails: slots.push_back(first); return false;
                                     case Block::Gives: first.value = new Value(b.value); break;
                                     case Block::GivesNull: first.value = new Value(); break;
                                     case Block::GivesNothing: break;
                                     // An empty array is a real Value, yet the cases expect the
                                     // group to pass over it like NULL.
                                     case Block::GivesEmptyArray: first.value = new Value(ValueArray::create(0)); break;
                                     case Block::Dropped: first.skipped = true; break;
                                 }
                                 // Ownership is set only when a Value was allocated, so
                                 // cleanMappedValue frees only real allocations.
                                 first.owned = first.value != nullptr;
                                 slots.push_back(first);
                                 return true;
                             });
        });
        return error == "<nothing thrown>" ? text(target) : error;
    }

    std::vector<Block> script;
    bool wrap;
    std::vector<std::shared_ptr<ChainPlan>> plans;
    std::map<ChainPlan const*, std::size_t> index;
    MappedValue target;
    FallbackRows additional;
    std::vector<std::size_t> ran;  // the blocks run, numbered from 1
};

TEST(FallbackGroup, TheFirstBlockWithAValueGivesTheGroupsValue) {
    struct Case {
        char const* what;
        std::vector<Block> blocks;
        std::string expected;
        std::vector<std::size_t> ran;
    };
    // Each case gives the blocks, the group's text or error, and the block numbers that ran; "no
    // blocks" runs nothing and fails with the plan's own message.
    Case const cases[] = {
        {"a first block with a value", {gives(5), gives(7)}, "5", {1}},
        {"a failed first block", {fails(), gives(7)}, "7", {1, 2}},
        {"a first block whose rule stored NULL", {givesNull(), gives(7)}, "7", {1, 2}},
        {"a first block whose rule stored nothing", {givesNothing(), gives(7)}, "7", {1, 2}},
        {"a first block handing its input on without a result", {handsOn(3), gives(7)}, "7", {1, 2}},
        {"a first block giving an empty array", {givesEmptyArray(), gives(7)}, "7", {1, 2}},
        {"a first block whose primary result was dropped", {dropped(), gives(7)}, "7", {1, 2}},
        {"several blocks without a value", {givesNull(), fails(), givesNothing(), gives(7), gives(8)}, "7",
         {1, 2, 3, 4}},
        // The last block's result stands, NULL included: a block without a value gives NULL, which
        // a later statement reads as NULL.
        {"a last block giving NULL", {gives(5), givesNull()}, "5", {1}},
        {"only NULL", {givesNull(), givesNull()}, "NULL", {1, 2}},
        {"a failed block, then NULL", {fails(), givesNull()}, "NULL", {1, 2}},
        {"a failed block, then nothing", {fails(), givesNothing()}, "NULL", {1, 2}},
        {"a last block handing its input on", {fails(), handsOn(3)}, "3", {1, 2}},
        {"a lone block giving NULL", {givesNull()}, "NULL", {1}},
        // A last block that failed fails the row, whatever the blocks before it gave.
        {"every block failed", {fails(), fails()}, "All fallback blocks failed", {1, 2}},
        {"NULL, then a failed last block", {givesNull(), fails()}, "All fallback blocks failed", {1, 2}},
        {"a last block giving an empty array", {givesNothing(), givesEmptyArray()}, "All fallback blocks failed",
         {1, 2}},
        {"no blocks", {}, "ChainPlan Fallback: no blocks", {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Group group(c.blocks);
        EXPECT_EQ(group.run(), c.expected);
        EXPECT_EQ(group.ran, c.ran);
        // Whatever the outcome, even an error, the target either holds a value or reports no
        // result; it never claims a result without one.
        EXPECT_TRUE(group.target.value != nullptr || !group.target.hasResult);
    }
}

TEST(FallbackGroup, TheChosenBlockBringsItsAdditionalResults) {
    // The first block gives NULL with two extra rows, and the second is chosen with 10 and one
    // extra row holding 11. The third never runs, so its three rows never appear, and the first
    // block's two rows are dropped.
    Group group({givesNull(2), gives(10, 1), gives(20, 3)});
    EXPECT_EQ(group.run(), "10");
    ASSERT_EQ(group.additional.size(), 1u);
    EXPECT_EQ(text(group.additional.front().front()), "11");

    // The last block's NULL stands, and its two extra rows, holding 1 and 2, come with it.
    Group last({fails(), givesNull(2)});
    EXPECT_EQ(last.run(), "NULL");
    EXPECT_EQ(last.additional.size(), 2u);
}

TEST(FallbackGroup, AValueIsWrappedIntoAnArrayWhenAsked) {
    // With wrap set, the chosen 5 becomes the one-element array [5], and the target owns it.
    Group wrapped({gives(5)}, true);
    EXPECT_EQ(wrapped.run(), "[5]");
    EXPECT_TRUE(wrapped.target.owned);
    // NULL is not wrapped into an array.
    Group none({givesNull()}, true);
    EXPECT_EQ(none.run(), "NULL");
}

TEST(FallbackGroup, AnErrorOfTheRunnerPassesOn) {
    std::vector<std::shared_ptr<ChainPlan>> plans{std::make_shared<ChainPlan>(), std::make_shared<ChainPlan>()};
    MappedValue target;
    FallbackRows additional;
    int runs = 0;
    EXPECT_EQ(errorText([&] {
                  runFallbackGroup(plans, false, target, additional,
                                   [&](ChainPlan const&, std::vector<MappedValue>& slots, FallbackRows&) -> bool {
                                       if (++runs == 2) throw std::runtime_error("broken");
                                       // The first run stores an owned NULL, so the group goes on
                                       // to the second block, which throws; the exception leaves
                                       // runFallbackGroup unchanged.
                                       slots.push_back(MappedValue(nullptr, true, new Value(), true));
                                       return true;
                                   });
              }),
              "broken");
    EXPECT_EQ(runs, 2);
}

}  // namespace
