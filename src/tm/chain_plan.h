#pragma once
// The compiled form of a rule chain: a flat list of steps over numbered value slots. Everything
// that does not depend on a row's values (which slot a name lives in, which slots a rule reads,
// writes and consumes, where jumps go, the plans of nested blocks) is resolved once, before any
// row runs; a plan is immutable afterwards and shared by the worker threads.
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/value.h"
#include "tm/mapped_value.h"

class UnreadableValues;

class AbstractField;
class TMRule;
struct ChainPlan;

enum ChainStepKind : int {
    RuleStep = 0,
    JumpStep = 1,
    JumpIfEqualStep = 3,
    ForEachStep = 4,
    FallbackStep = 5,
    ParallelStep = 6,
    // The chain's values become `inputSlots`: a section of logic of its own begins (the field's
    // logic after the logic of an arrow that runs in the field's chain).
    StartValuesStep = 7,
    // The chain's value is copied into `outputSlot`, which holds it from here on: the result of an
    // arrow's logic that runs in the field's chain.
    SettleStep = 8,
};

struct ChainStep {
    int kind = RuleStep;
    // Rule
    TMRule const* rule = nullptr;
    // Rule, JumpIfEqual (exactly one)
    std::vector<int> inputSlots;
    int outputSlot = -1;
    // Slots cleared after the rule ran.
    std::vector<int> deleteSlots;
    // The primary and further results are gathered.
    bool collect = false;
    // One per input slot, when the rule's mapper names its inputs.
    std::vector<std::string> inputNames;
    // Rule: the slot the plan gives each name the rule (or an alternative of it) may read by name
    // while the row runs (ContextCache::givenSlots): the only slot the read takes; a name given
    // none holds nothing there.
    // Fallback, Parallel: the slot of each name the blocks are handed their values by.
    GivenSlots givenSlots;
    TMRule const* conditionalRule = nullptr;
    // Stamped on the output slot after the rule ran.
    AbstractField const* outputField = nullptr;
    // The output is named: where the rule gives no result, it is NULL.
    bool namedOutput = false;
    // The named output is also an input: the rule that gives no result takes its result flag back.
    bool resultReplacesInput = false;
    // The step whose queued additional rows this step's further results pair with.
    int queueStep = -1;
    // The slot where the step leaves a value of the logic (not a condition an If or Switch tests);
    // -1 when it leaves none.
    int valueSlot = -1;
    // One of the steps a statement that maps every value in place is split into, after the first:
    // its value joins those of the steps before, rather than replacing them.
    bool addsValue = false;
    // The rule works on the chain's values, which only the row's path through the jumps decides:
    // its inputs are the values the steps that ran left (ChainValues), not `inputSlots`.
    bool valuesAtRun = false;
    // With valuesAtRun, a rule that maps in place: it runs on each of those values, in its slot.
    bool mapsEachValue = false;
    // A rule that maps each value it is given, given none (first in a block of a group, which starts
    // from no value of its own): it finds nothing, as a Map without a match does, and its
    // alternatives run.
    bool mapsNothing = false;
    // The rule reads only that no value: a NULL it gives (the largest of nothing) is no value either.
    bool givenNothing = false;
    // Jump, JumpIfEqual
    int jumpTarget = -1;
    // A Break: the logic ends here with the last value it made.
    bool breaking = false;
    Value const* compareValue = nullptr;
    bool negate = false;
    // JumpIfEqual: the test of an If's or Switch's condition, which is no value of the logic.
    bool testsCondition = false;
    // ForEach
    int sourceSlot = -1;
    int elementSlot = -1;
    int forEachOutputSlot = -1;
    AbstractField const* elementField = nullptr;
    std::shared_ptr<ChainPlan> childPlan;
    // Counts the elements the stages could not take through (null: nothing counts them).
    UnreadableValues* leftOut = nullptr;
    // Fallback
    std::vector<std::shared_ptr<ChainPlan>> fallbackBlocks;
    int fallbackOutputSlot = -1;
    std::string blockName;
    bool wrapInArray = false;
    // Fallback, Parallel: slots whose fields the blocks do not see (another arrow's variables, where
    // an arrow's logic runs in the field's chain), though they bear a name a block reads.
    std::vector<int> hiddenSlots;
    // Parallel
    std::vector<std::shared_ptr<ChainPlan>> parallelBlocks;
    int parallelOutputSlot = -1;
};

struct ChainPlan {
    std::vector<ChainStep> steps;
    int slotCount = 0;
    std::unordered_map<std::string, int> nameToSlot;
    // The chain has no visible fields: every run starts from empty slots.
    bool resetSlots = false;
    // The slot of the chain's result; -1 when no step wrote one.
    int outputSlot = -1;
    bool collectAsArray = false;
    // Leading slots kept in the result.
    int preserveCount = 0;
    // Slot of each incoming field; empty when field k lands in slot k.
    std::vector<int> inputSlotMap;
    // The plan of a block of a group: the group hands the block its values already in their slots,
    // found by name, so the incoming fields are not placed again.
    bool slotsByName = false;
    // Compiled from a source-field-map chain: its result is shaped as such, whichever chain runs it
    // (a block's plan is a field-logic plan even when an arrow's chain runs it).
    bool sourceFieldMap = false;
    std::unordered_map<std::string, int> initialNameToSlot;
    // The value the logic starts from (its first field), -1 when it starts from nothing.
    int initialValueSlot = -1;
    // The values a rule reading the chain's values works on before any step gave one: the first
    // value first (the arrows' results in a field's logic, an arrow's own value).
    std::vector<int> initialValues;
    // A source-field map: the slots it hands on (its result first, then the variables its field's
    // logic may name) and their fields. Each is handed on whether or not it holds a value on a
    // row, so that the field's logic finds every arrow's values where its plan expects them.
    std::vector<int> deliveredSlots;
    std::vector<AbstractField const*> deliveredFields;
    // A source-field map whose paths end with their values in different slots, one of them a
    // variable's: the result has a slot of its own (outputSlot) and this field, which no name of
    // the text reads, so that the variable keeps its own value beside it.
    std::shared_ptr<AbstractField const> ownResultField;
};

// Scoped slot numbering: names bound in nested frames, innermost first.
class SlotAllocator {
public:
    struct SlotInfo {
        std::string name;
        AbstractField const* field = nullptr;
        ValueType type = ValueType::Unknown;
    };

    int allocateNamed(std::string const& name, AbstractField const* field, ValueType type);
    int allocateScratch(ValueType type);
    // -1 when no open frame binds the name.
    int lookup(std::string const& name) const;
    // Throws std::out_of_range for an id that was never allocated.
    SlotInfo const& info(int id) const;
    void enterFrame() { frames.emplace_back(); }
    void exitFrame() {
        if (!frames.empty()) frames.pop_back();
    }
    static bool hasOverlap(std::vector<int> const& a, std::vector<int> const& b);

private:
    std::vector<std::unordered_map<std::string, int>> frames;
    std::vector<SlotInfo> slots;
};
