#pragma once
// The value of a fallback group, blocks joined by `||': the blocks run in order, and the first
// whose result holds a value gives the group's value. A block whose result is NULL, or that has
// none, lets the group go on, whichever rule left it so; a block that failed or rejected the row
// does too. The last block's result stands, NULL included; only when the last block tried failed
// does the row fail.
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "tm/chain_plan.h"
#include "tm/mapped_value.h"

using FallbackRows = std::list<std::vector<MappedValue>>;

// Runs one block: fills `blockSlots` (empty when called) and `blockAdditional`, and gives false
// when the block failed or rejected the row. The block's result is its first slot.
using FallbackBlockRunner =
    std::function<bool(ChainPlan const& block, std::vector<MappedValue>& blockSlots, FallbackRows& blockAdditional)>;

// Puts the group's value into `target` (cleaned first; a value that is no ARRAY is wrapped into a
// one-element ARRAY when `wrapInArray`) and the chosen block's additional results after
// `additional`. A group without a value leaves `target` without one. Throws RuntimeMapError
// "All fallback blocks failed" when the last block tried failed and none before gave a value,
// and "ChainPlan Fallback: no blocks" without blocks.
void runFallbackGroup(std::vector<std::shared_ptr<ChainPlan>> const& blocks, bool wrapInArray, MappedValue& target,
                      FallbackRows& additional, FallbackBlockRunner const& runBlock);
