#pragma once
// What a rule without input fields works on: the chain's values. One rule, wherever the rule
// stands:
//
//   - after a statement, the value that statement gave (a statement that maps every value in
//     place gives them all);
//   - at the start of any body (a field's logic, an arrow's logic, a Then, Else, Case or Default
//     body, a block) the values that body starts from: those the statements before the If,
//     Switch or block left, or, at the start of the text, the arrow's own value or, in a field's
//     logic, one value per arrow (its result). A block of a `||' or `++' group starts from none.
//   - the condition an If or Switch tests is no statement: the Then body starts from what was
//     there before the condition.
//   - where the paths a row may take through the jumps leave the value in different places (an
//     If without Else whose branch gives a value beside the arrows' values, a jump over the
//     statement that gives it), the value is the one the path the row took left, for every
//     statement after the mark, whatever body it stands in;
//   - a jump goes on at the mark of the body it stands in, or of the nearest statements around
//     it that mark the label: a jump out of a body brings nothing to that body's end;
//   - a named block names the value its statements leave on the row's path, or, where they leave
//     none, the value before it.
//
// A rule that makes a value without input (SetValue, GetCDMFieldValue, ...) gives the value of its
// statement; named, it leaves every field and variable readable (last in an arrow's logic, the
// value it named is the arrow's result, as any last statement's is).
//
// Which slot a named read takes is the plan's: every rule step is given the slot of every name as
// its statement finds them (ChainPlanCompiler::giveSlotsByName), and a read takes that slot only
// (ValueMapper::mapValue), never another slot of the row bearing the name. An arrow's logic that
// runs in the field's chain after another's has slots of its own for the other's variables
// (ChainPlanCompiler::giveArrowItsOwnVariables).
//
// The value at a mark. The lowering names it only where a variable can be made to hold what every
// path brings there (Transformer::pathsNameableAt: a path bringing the values the logic started
// from, one per arrow, or a value only the row's path says, cannot); elsewhere it leaves the
// statements after the mark reading the chain's values (Transformer::valueBefore, wireBranches),
// and a named block's name takes them at its end (a check that refuses nothing, `AssertNot([])',
// hands them on: Transformer::transformBlock). A rule mapping in place right after the mark maps
// each path's own variable apart (Transformer::mapOnEachPath), but a value of the lowering's own a
// jump brings past a rule (an If's result, where a JumpIf last in its body leaves it) is read once:
// the mark's own variable, set before the jump, holds it. A JumpTo out of a body leaves it for good
// (Transformer::leaves): the body's value is none of the jump's. The typing and the plan then
// follow the values with one class, BasicValueFlow below: the plan compiler with slots
// (ChainPlanCompiler::flow), the handler's typing with the fields the rules make
// (TMFieldRuleHandler::typing), so both join the paths at a mark alike; a rule after such a mark
// that the fields cannot type is typed over the value of the path that runs into the mark
// (TMFieldRuleHandler::typedOverTheValueAtTheMark), and an unnamed conditional chain there, which
// the plan runs on each value in its own slot, every alternative in that value's place, is typed
// over one of them (TMFieldRuleHandler::handleRuleStatement). Where the paths that reach a rule leave the
// values in different slots the rule is told so (ChainStep::valuesAtRun): the executor then
// follows the row's own path with RunningValues.
//
// The lowering gives a rule that maps in place the variable it works on where one variable holds
// it (Transformer::appendWorkingOnTheValue); it says which value a statement or a block leaves
// (Transformer::valueOf: a named block whose own jumps meet leaves its name), how the name of a
// block that ends the row is typed (Transformer::typeUnreachedName: by the value its statements
// leave), and refuses a jump to a label only another body marks
// (refuseJumpsIntoAnotherBody in transformer.cpp). The handler types the rules while it makes them,
// following the fields past jumps and marks (TMFieldRuleHandler::atJump, valueAtMark), and
// starts each block of a group from the variables the group starts from
// (TMFieldRuleHandler::handleBlockNext), its typing following each block as logic of its own that
// starts from no value, as the plan compiles each block as a chain of its own
// (TMFieldRuleHandler::startBlockTyping).
//
// Where each start is decided, in the plan compiler: an arrow's own logic starts from the column
// the arrow brings, a field's logic from the arrows' results (ChainPlanCompiler::startValues, set
// in compile and beginSection); a block of a group from a slot that holds nothing and bears no
// name (ChainPlanCompiler::nothingSlot): a rule given only that slot is told so
// (ChainStep::givenNothing), and one that maps each value in place finds nothing there
// (ChainStep::mapsNothing). The rules are typed the same way when they are made: first in a block,
// or in a body there that starts from the block's value, over no field the group starts from nor
// one an earlier condition read (TMFieldRuleHandler::worksOnNothing), and after a jump that always
// goes (no row runs it) over none either (TMFieldRuleHandler::typedOverNothing), and an aggregate
// over no field a condition reads (TMFieldRuleHandler::typedOverTheValue).
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tm/chain_plan.h"

// What stands for a value: a slot of the plan (the compiler), or the field a rule made it as (the
// handler's typing); and what stands for none.
template <class Value>
struct NoValue {
    static constexpr Value value = nullptr;
};
template <>
struct NoValue<int> {
    static constexpr int value = -1;
};

// The chain's values at one point of the logic.
template <class Value>
struct BasicValuesAt {
    // The value the last statement gave; none at the start of a body of logic, where the values
    // are those the logic starts from.
    Value output = NoValue<Value>::value;
    // The values a rule reading the chain's values reads (several after a statement that maps
    // every value in place); empty at the start.
    std::vector<Value> values;
    // The paths that reach this point leave the values in different places: only the row's path
    // decides.
    bool atRun = false;

    bool atStart() const { return !atRun && output == NoValue<Value>::value; }
    bool operator==(BasicValuesAt const& other) const {
        return atRun == other.atRun && output == other.output && values == other.values;
    }
};

// Follows the chain's values through the statements, in written order: a statement gives values,
// a jump carries the values to its mark, a mark joins the values every path brings. The plan
// compiler follows slots with it, the handler's typing the fields the rules make: both decide the
// value at a mark by the same rule.
template <class Value>
class BasicValueFlow {
public:
    using At = BasicValuesAt<Value>;

    At const& now() const { return now_; }
    // A statement gave these values.
    void gave(Value output, std::vector<Value> values) { now_ = At{output, std::move(values), false}; }
    // The values are the row's own: a statement that ran on values the paths leave apart maps
    // each in place.
    void keptAtRun() { now_.atRun = true; }
    // A body of logic starts here, from its own values.
    void start() {
        now_ = At{};
        reachable_ = true;
    }
    void restore(At const& values) { now_ = values; }

    // The names that hold an array on the path being followed, each with the value it was made
    // as. They travel as the values do: a jump carries them to its mark, and at a mark a name
    // holds an array where any path that reaches the mark brings one, and only there (not in an
    // Else or another Case, nor in the statements a jump passes over). The handler's typing says
    // them before each jump and mark; the plan needs none.
    using Arrays = std::map<std::string, Value>;
    void holdArrays(Arrays arrays) { arrays_ = std::move(arrays); }
    Arrays const& arrays() const { return arrays_; }

    // A jump that always goes (JumpTo, Break) or only on some rows (JumpIf).
    void jump(std::string const& label, bool always) {
        if (reachable_) {
            carried_[label].push_back(now_);
            carriedArrays_[label].push_back(arrays_);
        }
        if (always) reachable_ = false;
    }
    // A mark: the values every path that reaches it brings, the same on every path or the row's.
    // A mark a later jump goes back to cannot know them yet.
    void mark(std::string const& label, bool jumpedBackTo) {
        std::vector<At> paths = std::move(carried_[label]);
        carried_.erase(label);
        std::vector<Arrays> arrays = std::move(carriedArrays_[label]);
        carriedArrays_.erase(label);
        if (reachable_) {
            paths.push_back(now_);
            arrays.push_back(std::move(arrays_));
        }
        reachable_ = true;
        if (paths.empty()) return;
        arrays_.clear();
        for (Arrays const& path : arrays) arrays_.insert(path.begin(), path.end());
        At joined = paths.front();
        for (At const& path : paths)
            if (!(path == joined)) joined.atRun = true;
        if (jumpedBackTo) joined.atRun = true;
        now_ = joined;
    }

    // Whether a path runs on to the point being followed.
    bool reachable() const { return reachable_; }
    // The values the jumps to `label` followed so far carry.
    std::vector<At> carriedTo(std::string const& label) const {
        auto found = carried_.find(label);
        return found == carried_.end() ? std::vector<At>{} : found->second;
    }

private:
    At now_;
    bool reachable_ = true;
    std::map<std::string, std::vector<At>> carried_;
    Arrays arrays_;
    std::map<std::string, std::vector<Arrays>> carriedArrays_;
};

using ValuesAt = BasicValuesAt<int>;
using ValueFlow = BasicValueFlow<int>;

// The chain's values as one row runs: the slots of the value the last step that ran gave, or,
// before any, those the plan starts from.
class RunningValues {
public:
    explicit RunningValues(std::vector<int> start) : slots_(std::move(start)) {}

    std::vector<int> const& slots() const { return slots_; }
    // The value of the logic: the first of them; -1 when there is none.
    int first() const { return slots_.empty() ? -1 : slots_.front(); }
    void set(std::vector<int> slots) { slots_ = std::move(slots); }
    // A step ran: the value it gave, if it gives one, is the chain's value from here on.
    void ran(ChainStep const& step) {
        if (step.valueSlot < 0) return;
        if (!step.addsValue) slots_.clear();
        slots_.push_back(step.valueSlot);
    }

private:
    std::vector<int> slots_;
};
