// Runs a compiled chain plan over one row's slots: rule steps with their conditional alternatives
// and further results, jumps, for-each, fallback and parallel blocks as nested runs, the queue of
// additional rows, the rejection channel and trace lines.
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <typeinfo>

#include <spdlog/spdlog.h>

#include "db/row.h"
#include "tm/chain_values.h"
#include "tm/fallback_group.h"
#include "tm/unreadable_values.h"
#include "tm/rules/spawn.h"
#include "tm/tm_rule_chain.h"
#include "tm/trace_text.h"

namespace {

using SlotVector = std::vector<MappedValue>;

// The most steps one run of a plan takes for one row; far above any chain that ends.
constexpr std::uint64_t kMaxPlanSteps = 1'000'000;

bool traceAdditional() {
    static bool const set = std::getenv("TM_TRACE_ADDL") != nullptr;
    return set;
}

// The rule as the logic writes it; one no call of the text made, by its class.
std::string ruleClassName(TMRule const* rule) {
    if (rule == nullptr) return "the rule";
    if (!rule->getWrittenName().empty()) return rule->getWrittenName();
    char const* mangled = typeid(*rule).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    std::free);
    std::string text = status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
    // The rule as the text calls it, without the namespace its class lives in.
    if (auto const colons = text.rfind("::", text.find('<')); colons != std::string::npos) text.erase(0, colons + 2);
    return text;
}

std::string slotsText(SlotVector const& slots) {
    std::ostringstream text;
    for (MappedValue const& slot : slots) {
        if (slot.value == nullptr) continue;
        text << (slot.field != nullptr ? slot.field->getName() : std::string("?")) << "=" << traceText(slot.value) << ' ';
    }
    return text.str();
}

void cleanAll(SlotVector& slots) {
    for (MappedValue& slot : slots) TMRule::cleanMappedValue(slot);
}

void cleanRows(std::list<SlotVector>& rows) {
    for (SlotVector& row : rows) cleanAll(row);
    rows.clear();
}

void cleanValues(std::list<MappedValue>& values) {
    for (MappedValue& value : values) TMRule::cleanMappedValue(value);
    values.clear();
}

bool validSlot(SlotVector const& slots, int id) { return id >= 0 && static_cast<std::size_t>(id) < slots.size(); }

// A copy of the row in which every value the row owns is copied (arrays and tuples deeply), so
// that the copy stays valid whatever the row does to its own values later; borrowed values stay
// borrowed.
SlotVector detachedCopy(SlotVector const& slots) {
    SlotVector copy = slots;
    for (MappedValue& slot : copy)
        if (slot.owned && slot.value != nullptr) slot.value = new Value(*slot.value);
    return copy;
}

void clearSlot(MappedValue& slot) {
    TMRule::cleanMappedValue(slot);
    slot.field = nullptr;
    slot.value = nullptr;
    slot.owned = false;
    slot.hasResult = false;
}

// Counts a primary slot and further results the way a collecting step gathers them.
bool countsAsPrimary(MappedValue const& slot) { return slot.value != nullptr && !slot.skipped && slot.hasResult; }

// The results gathered into one ARRAY; more of them than an array may hold fail the row, named
// by `gatheredBy`.
Value* arrayOfCopies(std::vector<Value const*> const& values, char const* gatheredBy) {
    checkArrayElements(values.size(), gatheredBy);
    ValueArray* block = ValueArray::create(static_cast<std::uint32_t>(values.size()));
    for (Value const* v : values) block->push(new Value(*v));
    return new Value(block);
}

void putOwned(MappedValue& slot, Value* value) {
    TMRule::cleanMappedValue(slot);
    slot.value = value;
    slot.owned = true;
    slot.hasResult = true;
    slot.skipped = false;
}

// A rule outside a conditional chain signals nothing itself: a value it stored in its output slot
// is its result. A rule that stored nothing (given NULL, or text it could not read) leaves no
// result; its output still reads as NULL further on, so that a later rule naming it runs on NULL
// rather than losing the row. (A fallback group goes on past a NULL either way.)
void markResult(MappedValue& out, Value const* before, bool setsResult = true) {
    if (out.value == nullptr) {
        out.value = &Row::nullValue;
        out.owned = false;
    } else if (out.value != before && setsResult) {
        out.hasResult = true;
    }
}

struct ContextRestore {
    ContextCache& cache;
    std::vector<MappedValue>* slots;
    int step;
    ~ContextRestore() {
        cache.currentSlots = slots;
        cache.stepIndex = step;
    }
};

// The slots the plan gave the rule being run for the names it reads, while it runs.
struct GivenSlotsFor {
    GivenSlotsFor(ContextCache& cache, GivenSlots const* given) : cache(cache), before(cache.givenSlots) {
        cache.givenSlots = given;
    }
    GivenSlotsFor(GivenSlotsFor const&) = delete;
    GivenSlotsFor& operator=(GivenSlotsFor const&) = delete;
    ~GivenSlotsFor() { cache.givenSlots = before; }
    ContextCache& cache;
    GivenSlots const* before;
};

}  // namespace

// One run of a plan over one row's slots: the primary row, a further row resumed after the step
// that made it, a block of a group or an element of a for-each. The steps run in `runSteps`, one
// function per kind of step; the further rows a top-level run queued run after it
// (`runQueuedRows`); the result is then gathered and shaped for whoever reads the chain's slots
// (`gatherIntoArray`, `shapeResult`).
class ChainPlanRun {
public:
    using SlotRows = TMRuleChain::SlotRows;
    using QueueMap = TMRuleChain::QueueMap;

    ChainPlanRun(TMRuleChain const& chain, ChainPlan const& plan, SlotVector& slots, SlotRows& additional,
                 SlotVector const& sourceValues, std::vector<SlotVector> const& sourceRows, ContextCache& cache,
                 int startStep, QueueMap* queued)
        : chain(chain),
          plan(plan),
          slots(slots),
          additional(additional),
          sourceValues(sourceValues),
          sourceRows(sourceRows),
          cache(cache),
          startStep(startStep),
          topLevel(startStep <= 0 && queued == nullptr),
          queue(queued != nullptr ? *queued : localQueue),
          log(chain.table != nullptr ? chain.table->ruleLogger() : nullptr),
          legacy(chain.table != nullptr && !chain.table->isNewMode()),
          stepCount(static_cast<int>(plan.steps.size())),
          values(startingValues()) {}

    void run() {
        ContextRestore restore{cache, cache.currentSlots, cache.stepIndex};
        cache.currentSlots = &slots;
        if (startStep <= 0) {
            placeIncoming();
            countResultsOf(values.slots());
        }
        if (!runSteps()) return;
        if (topLevel && hasQueuedRows()) runQueuedRows();
        gatherIntoArray();
        shapeResult();
    }

private:
    // A resumed row starts from the value of the step that made it.
    std::vector<int> startingValues() const {
        if (startStep > 0 && startStep <= stepCount) {
            int const made = plan.steps[static_cast<std::size_t>(startStep - 1)].valueSlot;
            if (made >= 0) return {made};
        }
        return plan.initialValues;
    }

    // The fields the chain is given land in the slots the plan numbers them with.
    void placeIncoming() {
        auto const slotCount = static_cast<std::size_t>(plan.slotCount);
        if (plan.resetSlots) {
            cleanAll(slots);
            slots.assign(slotCount, MappedValue());
            return;
        }
        if (plan.inputSlotMap.empty() || plan.slotsByName) {
            if (slots.size() < slotCount) slots.resize(slotCount);
            return;
        }
        std::size_t const moved = std::min(plan.inputSlotMap.size(), slots.size());
        SlotVector incoming(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(moved));
        for (std::size_t k = 0; k < moved; ++k) slots[k] = MappedValue();
        if (slots.size() < slotCount) slots.resize(slotCount);
        for (std::size_t k = 0; k < moved; ++k) {
            int const target = plan.inputSlotMap[k];
            if (target < 0 || target >= plan.slotCount || static_cast<std::size_t>(target) >= slots.size()) {
                TMRule::cleanMappedValue(incoming[k]);
                continue;
            }
            TMRule::cleanMappedValue(slots[static_cast<std::size_t>(target)]);
            slots[static_cast<std::size_t>(target)] = incoming[k];
        }
    }

    std::size_t queuedStepCount() const {
        std::size_t n = 0;
        for (auto const& [step, rows] : queue)
            if (!rows.empty()) ++n;
        return n;
    }
    bool hasQueuedRows() const { return queuedStepCount() != 0; }
    void dropPrimary() {
        for (MappedValue& slot : slots) {
            TMRule::cleanMappedValue(slot);
            slot.value = nullptr;
            slot.skipped = true;
        }
    }

    // The logic's value is the last value a step that ran gave, whichever path the row took
    // through its jumps; where none gave one, the value it started from.
    void endWithLastValue() {
        int const out = plan.outputSlot;
        int const last = values.first();
        if (last == out || !validSlot(slots, out)) return;
        if (!validSlot(slots, last)) {
            // Nothing that ran gave a value, and the logic started from none: it has none.
            clearSlot(slots[static_cast<std::size_t>(out)]);
            return;
        }
        copyInto(slots[static_cast<std::size_t>(last)], slots[static_cast<std::size_t>(out)]);
    }
    // The target owns a copy: both slots may travel on to the field's logic, and neither may
    // outlive what the other frees.
    static void copyInto(MappedValue const& from, MappedValue& target) {
        TMRule::cleanMappedValue(target);
        target = from;
        if (from.owned && from.value != nullptr) target.value = new Value(*from.value);
    }

    // Runs the steps; false when the run ends here (the row failed or was rejected, and nothing
    // queued stands in for it in a nested run).
    bool runSteps() {
        int pc = startStep < 0 ? 0 : startStep;
        // Jumps may go backwards; a loop whose condition never changes would hold the worker for ever.
        std::uint64_t stepsRun = 0;
        bool ranAny = startStep > 0 && startStep <= stepCount;
        try {
            while (pc < stepCount) {
                if (cache.rejected) break;
                if (++stepsRun > kMaxPlanSteps)
                    throw RuntimeMapError("Field '" + chain.field + "': the rule chain ran more than " +
                                          std::to_string(kMaxPlanSteps) +
                                          " steps for one row - a jump back to an earlier Mark never ends");
                cache.stepIndex = pc;
                ChainStep const& step = plan.steps[static_cast<std::size_t>(pc)];
                ranAny = true;
                int next = pc + 1;
                switch (step.kind) {
                    case RuleStep: runRule(step, pc); break;
                    case JumpStep:
                        if (step.jumpTarget < 0 || step.jumpTarget > stepCount)
                            throw RuntimeMapError("ChainPlan Jump target out of range");
                        next = step.jumpTarget;
                        if (step.breaking) {
                            endWithLastValue();
                            ranAny = false;
                        }
                        break;
                    case JumpIfEqualStep: next = jumpIfEqual(step, pc); break;
                    case ForEachStep: runForEach(step); break;
                    case FallbackStep: runFallback(step); break;
                    case ParallelStep: runParallel(step); break;
                    case StartValuesStep:
                        values.set(step.inputSlots);
                        countResultsOf(step.inputSlots);
                        break;
                    case SettleStep: settle(step); break;
                    default: break;
                }
                if (cache.rejected) break;
                values.ran(step);
                countResults(step);
                pc = next;
            }
            if (!cache.rejected && ranAny) endWithLastValue();
        } catch (std::exception const& e) {
            if (!(topLevel && hasQueuedRows())) {
                if (topLevel)
                    for (auto& [step, rows] : queue) cleanRows(rows);
                throw;
            }
            if (log != nullptr)
                log->warn("{} - skipping primary result, will attempt {} additional result(s)", e.what(),
                          queuedStepCount());
            dropPrimary();
        }

        if (cache.rejected) {
            if (!topLevel || !hasQueuedRows()) return false;
            if (log != nullptr)
                log->warn("{} - skipping primary result, will attempt {} additional result(s)", cache.rejectReason,
                          queuedStepCount());
            cache.rejected = false;
            cache.rejectReason.clear();
            dropPrimary();
        }
        return true;
    }

    // NumberOfResults() counts the results of the step before it, or at the start of a body those
    // of the value it starts from: an array's elements, else one value (a step that gathers
    // further results counts them itself).
    void countResults(ChainStep const& step) {
        // Runs after every step of every row: no container is built for the one slot.
        if (!step.collect && step.valueSlot >= 0) countResultsOfSlot(step.valueSlot);
    }
    void countResultsOf(std::vector<int> const& held) {
        if (held.size() == 1) countResultsOfSlot(held[0]);
        else if (!legacy && !held.empty()) cache.resultCount = 1;
    }
    void countResultsOfSlot(int slot) {
        if (legacy) return;
        Value const* made = validSlot(slots, slot) ? slots[static_cast<std::size_t>(slot)].value : nullptr;
        if (made != nullptr && made->getType() == ValueType::Array)
            cache.resultCount = made->get_array() != nullptr ? made->get_array()->count : 0;
        else
            cache.resultCount = 1;
    }

    int jumpIfEqual(ChainStep const& step, int pc) const {
        // A test of the chain's value where only the row's path says where it is.
        int const tested = step.valuesAtRun ? values.first() : step.inputSlots.empty() ? -1 : step.inputSlots[0];
        if ((!step.valuesAtRun && step.inputSlots.size() != 1) || !validSlot(slots, tested) || step.compareValue == nullptr)
            throw RuntimeMapError("ChainPlan JumpIfEqual: bad step");
        MappedValue const& in = slots[static_cast<std::size_t>(tested)];
        if (in.value == nullptr) {
            // A variable only a branch that did not run names: the row is skipped, as where a rule reads it.
            std::string const name = step.inputNames.empty() ? std::string() : step.inputNames.front();
            throw RuntimeMapError("Field '" + chain.field + "': " +
                                  (name.empty() ? std::string("the value") : "the input `:" + name + "'") + " to " +
                                  (step.negate ? "JumpIfNot" : "JumpIf") +
                                  " holds no value at this point in the chain, so there is nothing to test");
        }
        bool const equal = *in.value == *step.compareValue;
        if (equal == step.negate) return pc + 1;
        if (step.jumpTarget < 0 || step.jumpTarget > stepCount)
            throw RuntimeMapError("ChainPlan JumpIfEqual target out of range");
        return step.jumpTarget;
    }

    // The chain's value lands in the step's slot, NULL where there is none, and stays there.
    void settle(ChainStep const& step) {
        if (!validSlot(slots, step.outputSlot)) throw RuntimeMapError("ChainPlan Settle: bad output slot");
        MappedValue& target = slots[static_cast<std::size_t>(step.outputSlot)];
        int const last = values.first();
        if (validSlot(slots, last) && slots[static_cast<std::size_t>(last)].value != nullptr) {
            copyInto(slots[static_cast<std::size_t>(last)], target);
        } else {
            TMRule::cleanMappedValue(target);
            target.value = &Row::nullValue;
            target.owned = false;
        }
    }

    // ---- rule steps

    void runRule(ChainStep const& step, int pc) {
        if (!step.valuesAtRun) {
            runRuleOn(step, pc, step.inputSlots, step.outputSlot);
            return;
        }
        // The values the row's path left: the rule reads them all, or maps each in its place.
        std::vector<int> held;
        for (int id : values.slots())
            if (validSlot(slots, id) && slots[static_cast<std::size_t>(id)].value != nullptr) held.push_back(id);
        if (!step.mapsEachValue) {
            runRuleOn(step, pc, held, step.outputSlot);
            return;
        }
        for (int id : held) {
            runRuleOn(step, pc, {id}, id);
            if (cache.rejected) return;
        }
    }

    void runRuleOn(ChainStep const& step, int pc, std::vector<int> const& inputSlots, int outputSlot) {
        std::vector<MappedValue const*> inputs;
        inputs.reserve(inputSlots.size());
        for (std::size_t i = 0; i < inputSlots.size(); ++i) {
            int const id = inputSlots[i];
            if (validSlot(slots, id) && slots[static_cast<std::size_t>(id)].value != nullptr) {
                inputs.push_back(&slots[static_cast<std::size_t>(id)]);
            } else if (i < step.inputNames.size() && !step.inputNames[i].empty()) {
                throw RuntimeMapError("Field '" + chain.field + "': the input `:" + step.inputNames[i] + "' to " +
                                      ruleClassName(step.rule) +
                                      " holds no value at this point in the chain, so the rule would run without it. "
                                      "Refusing to produce a result from a subset of the declared inputs");
            }
        }
        std::span<MappedValue const*> span(inputs.data(), inputs.size());
        if (cache.trace && log != nullptr)
            log->info("[TRACE] Field '{}' rule {} ({}): in=[{}]", chain.field, pc, ruleClassName(step.rule),
                      slotsText(slots));

        std::list<MappedValue> alternatives;
        bool const hasOutput = validSlot(slots, outputSlot);
        MappedValue scratch;
        MappedValue& out = hasOutput ? slots[static_cast<std::size_t>(outputSlot)] : scratch;
        {
            GivenSlotsFor const given(cache, &step.givenSlots);
            executeWithAlternatives(step, span, out, hasOutput, scratch, alternatives);
        }
        if (cache.trace && log != nullptr)
            log->info("[TRACE] Field '{}' rule {} out=[{}] +{} alt(s)", chain.field, pc, slotsText(slots),
                      alternatives.size());
        if (cache.rejected) {
            cleanValues(alternatives);
            return;
        }
        placeFurtherResults(step, pc, outputSlot, hasOutput, out, alternatives);
        for (int id : step.deleteSlots)
            if (validSlot(slots, id)) clearSlot(slots[static_cast<std::size_t>(id)]);
    }

    // Runs the rule, then the alternatives of its conditional chain while none gave a result.
    void executeWithAlternatives(ChainStep const& step, std::span<MappedValue const*> span, MappedValue& out,
                                 bool hasOutput, MappedValue& scratch, std::list<MappedValue>& alternatives) {
        Value const* const before = out.value;
        bool const hadResult = out.hasResult;
        // A rule whose named output is also its input says it found nothing only by clearing the
        // result flag: raise the flag first, so that it can, also where what it read was no
        // result itself (a value an earlier Map found nothing for).
        bool const probe = step.namedOutput && hasOutput && step.resultReplacesInput &&
                           !step.rule->passesItsInputOn() && !step.rule->copiesItsInput();
        if (probe) out.hasResult = true;
        try {
            if (step.mapsNothing) {
                // Given no value, it finds nothing: a named output is NULL, as for a Map without
                // a match, whatever it held before.
                if (hasOutput) {
                    TMRule::cleanMappedValue(out);
                    out.value = step.namedOutput ? &Row::nullValue : nullptr;
                    out.owned = false;
                    out.hasResult = false;
                }
            } else {
                step.rule->execute(span, out, cache, alternatives, sourceValues, sourceRows);
            }
        } catch (...) {
            if (probe && out.value == before) out.hasResult = hadResult;
            TMRule::cleanMappedValue(scratch);
            cleanValues(alternatives);
            throw;
        }
        bool const foundNothing = probe && !out.hasResult && out.value == before;
        if (probe && out.hasResult && out.value == before) out.hasResult = hadResult;
        TMRule::cleanMappedValue(scratch);
        // A copy keeps whether what it copied was a result (a value a Map found no match for is
        // none, wherever it is copied to).
        if (hasOutput && !cache.rejected && step.conditionalRule == nullptr && !step.rule->isConditionallyChained() &&
            !step.rule->copiesItsInput() && !step.mapsNothing)
            markResult(out, before, !step.rule->passesItsInputOn());
        if (hasOutput && step.outputField != nullptr) out.field = step.outputField;
        if (hasOutput && step.givenNothing && (out.value == nullptr || out.value->isNull())) out.hasResult = false;

        for (TMRule const* alt = step.conditionalRule; alt != nullptr; alt = alt->getConditionalRule()) {
            if (cache.rejected || !hasOutput || out.hasResult) break;
            std::list<MappedValue> more;
            try {
                alt->execute(span, out, cache, more, sourceValues, sourceRows);
            } catch (...) {
                cleanValues(more);
                cleanValues(alternatives);
                throw;
            }
            alternatives.splice(alternatives.end(), more);
        }
        if (cache.rejected) return;
        // A named output of a rule that gave no result is NULL: the rule left it as it was (or,
        // where it is also the input, cleared the result flag).
        if (step.namedOutput && hasOutput && !out.hasResult && out.value == before && !step.rule->passesItsInputOn() &&
            !step.rule->copiesItsInput() && (step.resultReplacesInput ? foundNothing && out.value != nullptr : true)) {
            TMRule::cleanMappedValue(out);
            out.value = &Row::nullValue;
            out.owned = false;
        }
    }

    // The further results of a rule: gathered into one array (a result size in new mode), rows
    // that run the rest of the steps (old mode, Spawn), or rows of their own.
    void placeFurtherResults(ChainStep const& step, int pc, int outputSlot, bool hasOutput, MappedValue& out,
                             std::list<MappedValue>& alternatives) {
        auto resultCount = [&] {
            std::int64_t count = hasOutput && countsAsPrimary(out) ? 1 : 0;
            for (MappedValue const& a : alternatives)
                if (a.value != nullptr && !a.skipped) ++count;
            return count;
        };
        if (step.collect && !legacy) {
            if (hasOutput) {
                if (out.value != nullptr && out.value->getType() == ValueType::Array) {
                    cache.resultCount = out.value->get_array() != nullptr ? out.value->get_array()->count : 0;
                } else if (std::int64_t const count = resultCount(); count != 0) {
                    std::vector<Value const*> gathered;
                    if (countsAsPrimary(out)) gathered.push_back(out.value);
                    for (MappedValue const& a : alternatives)
                        if (a.value != nullptr && !a.skipped) gathered.push_back(a.value);
                    putOwned(out, arrayOfCopies(gathered, "fallback block results"));
                    cache.resultCount = count;
                }
                cache.arrayResult = true;
            }
            cleanValues(alternatives);
            return;
        }
        bool const spawning = !step.collect && !legacy && !alternatives.empty() && spawnsRows(step.rule);
        if (step.collect || spawning) {
            // Each further result is a row that runs the rest of the steps, queued here and resumed
            // after the primary run.
            if (step.collect && !alternatives.empty()) cache.resultCount = resultCount();
            if (spawning) spawnedRows = true;
            auto snapshot = [&](MappedValue& alt) {
                SlotVector row = detachedCopy(slots);
                for (int id : step.deleteSlots)
                    if (validSlot(row, id)) clearSlot(row[static_cast<std::size_t>(id)]);
                if (hasOutput) {
                    TMRule::cleanMappedValue(row[static_cast<std::size_t>(outputSlot)]);
                    // A spawned element is known by the name the primary one has.
                    if (spawning && step.outputField != nullptr) alt.field = step.outputField;
                    row[static_cast<std::size_t>(outputSlot)] = alt;
                } else {
                    TMRule::cleanMappedValue(alt);
                }
                return row;
            };
            if (step.queueStep >= 0 && step.queueStep != pc) {
                SlotRows& rows = queue[step.queueStep];
                auto row = rows.begin();
                for (MappedValue& alt : alternatives) {
                    if (row != rows.end()) {
                        if (validSlot(*row, outputSlot)) {
                            MappedValue& target = (*row)[static_cast<std::size_t>(outputSlot)];
                            TMRule::cleanMappedValue(target);
                            target = alt;
                        } else {
                            TMRule::cleanMappedValue(alt);
                        }
                        ++row;
                    } else {
                        rows.push_back(snapshot(alt));
                    }
                }
            } else {
                for (MappedValue& alt : alternatives) queue[pc].push_back(snapshot(alt));
            }
            alternatives.clear();
            return;
        }
        for (MappedValue& alt : alternatives) {
            if (!hasOutput) {
                TMRule::cleanMappedValue(alt);
                continue;
            }
            SlotVector row = detachedCopy(slots);
            for (int id : step.deleteSlots)
                if (validSlot(row, id) && id != outputSlot) clearSlot(row[static_cast<std::size_t>(id)]);
            TMRule::cleanMappedValue(row[static_cast<std::size_t>(outputSlot)]);
            row[static_cast<std::size_t>(outputSlot)] = alt;
            additional.push_back(std::move(row));
        }
        alternatives.clear();
    }

    // ---- for-each and groups: nested runs

    // Runs a block or element plan on its own slots; false when it failed or rejected the row.
    bool runNested(ChainPlan const& nested, SlotVector& nestedSlots, SlotRows& nestedAdditional) {
        try {
            chain.runPlan(nested, nestedSlots, nestedAdditional, sourceValues, sourceRows, cache, 0, nullptr);
        } catch (RuntimeMapError const&) {
            return false;
        }
        if (cache.rejected) {
            cache.rejected = false;
            cache.rejectReason.clear();
            return false;
        }
        return true;
    }

    // A block's slots: the values of this run it knows by name, copied.
    SlotVector blockSlots(ChainPlan const& block, ChainStep const& group) const {
        std::vector<int> const& hidden = group.hiddenSlots;
        SlotVector result(static_cast<std::size_t>(block.slotCount));
        for (std::size_t at = 0; at < slots.size(); ++at) {
            MappedValue const& slot = slots[at];
            if (slot.field == nullptr || slot.value == nullptr) continue;
            if (std::find(hidden.begin(), hidden.end(), static_cast<int>(at)) != hidden.end()) continue;
            // A name several slots bear is the one the plan gives it where the group stands.
            if (!group.givenSlots.empty())
                if (int const given = givenSlotOf(group.givenSlots, slot.field->getName());
                    given >= 0 && given != static_cast<int>(at))
                    continue;
            int id = -1;
            if (auto found = block.initialNameToSlot.find(slot.field->getName()); found != block.initialNameToSlot.end())
                id = found->second;
            else if (auto named = block.nameToSlot.find(slot.field->getName()); named != block.nameToSlot.end())
                id = named->second;
            if (id < 0 || id >= block.slotCount) continue;
            MappedValue& target = result[static_cast<std::size_t>(id)];
            TMRule::cleanMappedValue(target);
            target = MappedValue(slot.field, true, new Value(*slot.value), slot.hasResult);
            target.skipped = slot.skipped;
        }
        return result;
    }

    void runForEach(ChainStep const& step) {
        if (!validSlot(slots, step.sourceSlot)) throw RuntimeMapError("ChainPlan ForEach: bad source slot");
        MappedValue& source = slots[static_cast<std::size_t>(step.sourceSlot)];
        if (source.value == nullptr || source.skipped || source.value->getType() != ValueType::Array)
            throw RuntimeMapError("ChainPlan ForEach: source must be ARRAY");
        if (!step.childPlan) throw RuntimeMapError("ChainPlan ForEach: child plan missing");
        if (step.elementSlot < 0) throw RuntimeMapError("ChainPlan ForEach: elem slot not set");
        ValueArray const* elements = source.value->get_array();
        std::uint32_t const count = elements != nullptr ? elements->count : 0;
        ValueArray* results = ValueArray::create(count);
        std::unique_ptr<Value> result(new Value(results));
        for (std::uint32_t e = 0; e < count; ++e) {
            Value const* element = (*elements)[e];
            if (element == nullptr) continue;
            SlotVector child(static_cast<std::size_t>(step.elementSlot) + 1);
            child[static_cast<std::size_t>(step.elementSlot)] =
                MappedValue(step.elementField, true, new Value(*element), true);
            SlotRows childAdditional;
            bool const through = runNested(*step.childPlan, child, childAdditional);
            // An element a stage failed on or rejected is left out of the array, and counted.
            if (!through && step.leftOut != nullptr)
                step.leftOut->add(step.outputField != nullptr ? step.outputField->getName() : step.elementField->getName(),
                                  element->as_string());
            if (through && !child.empty() && child[0].value != nullptr && !child[0].skipped) {
                if (child[0].owned) {
                    results->push(child[0].value);
                    child[0].value = nullptr;
                    child[0].owned = false;
                } else {
                    results->push(new Value(*child[0].value));
                }
            }
            cleanAll(child);
            cleanRows(childAdditional);
        }
        TMRule::cleanMappedValue(source);
        if (!validSlot(slots, step.forEachOutputSlot)) throw RuntimeMapError("ChainPlan ForEach: bad output slot");
        MappedValue& rewritten = slots[static_cast<std::size_t>(step.forEachOutputSlot)];
        putOwned(rewritten, result.release());
        if (step.outputField != nullptr) rewritten.field = step.outputField;
    }

    void runFallback(ChainStep const& step) {
        if (!validSlot(slots, step.fallbackOutputSlot)) throw RuntimeMapError("ChainPlan Fallback: bad output slot");
        runFallbackGroup(step.fallbackBlocks, step.wrapInArray, slots[static_cast<std::size_t>(step.fallbackOutputSlot)],
                         additional, [&](ChainPlan const& block, SlotVector& blockRow, SlotRows& blockAdditional) {
                             blockRow = blockSlots(block, step);
                             return runNested(block, blockRow, blockAdditional);
                         });
        // The result is known by the group's name from here on.
        if (step.outputField != nullptr) slots[static_cast<std::size_t>(step.fallbackOutputSlot)].field = step.outputField;
    }

    void runParallel(ChainStep const& step) {
        if (!validSlot(slots, step.parallelOutputSlot)) throw RuntimeMapError("ChainPlan Parallel: bad output slot");
        if (step.parallelBlocks.empty()) throw RuntimeMapError("ChainPlan Parallel: no blocks");
        std::vector<std::unique_ptr<Value>> collected;
        for (auto const& block : step.parallelBlocks) {
            if (!block) continue;
            SlotVector blockRow = blockSlots(*block, step);
            SlotRows blockAdditional;
            if (runNested(*block, blockRow, blockAdditional) && !blockRow.empty() && countsAsPrimary(blockRow[0])) {
                Value const* v = blockRow[0].value;
                if (v->getType() == ValueType::Array) {
                    if (ValueArray const* elements = v->get_array())
                        for (Value const* element : *elements)
                            if (element != nullptr) collected.emplace_back(new Value(*element));
                } else {
                    collected.emplace_back(new Value(*v));
                }
            }
            cleanAll(blockRow);
            cleanRows(blockAdditional);
        }
        checkArrayElements(collected.size(), "parallel block results");
        ValueArray* all = ValueArray::create(static_cast<std::uint32_t>(collected.size()));
        for (auto& v : collected) all->push(v.release());
        MappedValue& gathered = slots[static_cast<std::size_t>(step.parallelOutputSlot)];
        putOwned(gathered, new Value(all));
        if (step.outputField != nullptr) gathered.field = step.outputField;
        cache.arrayResult = true;
    }

    // ---- after the steps

    // The rows queued for further results each run the rest of the steps; a row that fails, or
    // that a rule rejects, is one element's row: it is left out as failed, and the other rows stand.
    void runQueuedRows() {
        bool const savedTrace = cache.trace;
        if (!traceAdditional()) cache.trace = false;
        try {
            while (!queue.empty()) {
                auto entry = queue.begin();
                if (entry->second.empty()) {
                    queue.erase(entry);
                    continue;
                }
                int const queuedAt = entry->first;
                SlotVector row = std::move(entry->second.front());
                entry->second.pop_front();
                if (traceAdditional() && log != nullptr)
                    log->info("[TRACE-ADDL] field '{}' additional queued@step={}", chain.field, queuedAt);
                auto skipRow = [&](std::string const& reason) {
                    if (log != nullptr) log->warn("{} - skipping additional row", reason);
                    if (validSlot(row, plan.outputSlot)) {
                        MappedValue kept = row[static_cast<std::size_t>(plan.outputSlot)];
                        row[static_cast<std::size_t>(plan.outputSlot)] = MappedValue();
                        cleanAll(row);
                        kept.skipped = true;
                        row.assign(1, kept);
                    } else {
                        for (MappedValue& slot : row) {
                            TMRule::cleanMappedValue(slot);
                            slot.skipped = true;
                        }
                    }
                    additional.push_back(std::move(row));
                };
                try {
                    chain.runPlan(plan, row, additional, sourceValues, sourceRows, cache, queuedAt + 1, &queue);
                } catch (std::exception const& e) {
                    skipRow(e.what());
                    continue;
                }
                if (cache.rejected) {
                    std::string const reason = std::move(cache.rejectReason);
                    cache.rejected = false;
                    cache.rejectReason.clear();
                    skipRow(reason);
                    continue;
                }
                additional.push_back(std::move(row));
            }
        } catch (...) {
            for (auto& [step, rows] : queue) cleanRows(rows);
            cache.trace = savedTrace;
            throw;
        }
        cache.trace = savedTrace;
    }

    // A chain whose result size asks for every result gathers the results of its further rows
    // into one array. A resumed row is one of the rows being gathered, not the gatherer; rows a
    // Spawn made are rows, never values to gather; and where no step gathered or made further
    // results on this row (the rule with the result size did not run), the value stands alone.
    void gatherIntoArray() {
        int const out = plan.outputSlot;
        if (!topLevel || !plan.collectAsArray || spawnedRows || additional.empty() || !validSlot(slots, out)) return;
        std::vector<Value const*> gathered;
        MappedValue& primary = slots[static_cast<std::size_t>(out)];
        if (countsAsPrimary(primary)) gathered.push_back(primary.value);
        for (SlotVector const& row : additional) {
            if (row.empty()) continue;
            MappedValue const& slot = validSlot(row, out) ? row[static_cast<std::size_t>(out)] : row[0];
            if (slot.value != nullptr && !slot.skipped) gathered.push_back(slot.value);
        }
        if (gathered.empty()) return;
        Value* array = arrayOfCopies(gathered, "results of the field's rules");
        cleanRows(additional);
        putOwned(primary, array);
    }

    // A further result that a rule step delivered directly still holds every slot of the row it
    // was made from; it is a value of the field, as the primary is, so it keeps only its result.
    void keepResultOnly() {
        int const out = plan.outputSlot;
        if (!topLevel) return;
        for (SlotVector& row : additional) {
            if (row.size() <= 1 || !validSlot(row, out)) continue;
            MappedValue kept = row[static_cast<std::size_t>(out)];
            row[static_cast<std::size_t>(out)] = MappedValue();
            cleanAll(row);
            row.assign(1, kept);
        }
    }

    // What the slots hold for whoever reads them after the run.
    void shapeResult() {
        int const out = plan.outputSlot;
        if (plan.sourceFieldMap && chain.deliversResultOnly && validSlot(slots, out)) {
            keepResultOnly();
            MappedValue result = slots[static_cast<std::size_t>(out)];
            slots[static_cast<std::size_t>(out)] = MappedValue();
            cleanAll(slots);
            slots.clear();
            // An arrow whose logic ended without a value still delivers one: NULL, as an arrow
            // without logic does for a NULL column. A dropped primary result is delivered as failed,
            // so that the rows of the other elements still go on.
            if (result.value == nullptr) {
                result.value = &Row::nullValue;
                result.owned = false;
            }
            slots.push_back(result);
        } else if (plan.sourceFieldMap && !plan.deliveredSlots.empty()) {
            deliverToFieldLogic();
        } else if (out == -1 || plan.sourceFieldMap) {
            // An arrow that hands on what its slots hold: its result first.
            if (plan.sourceFieldMap && validSlot(slots, out)) {
                MappedValue& result = slots[static_cast<std::size_t>(out)];
                if (result.value == nullptr) {
                    result.value = &Row::nullValue;
                    result.owned = false;
                }
                std::rotate(slots.begin(), slots.begin() + out, slots.begin() + out + 1);
            }
            std::erase_if(slots, [](MappedValue const& slot) { return slot.value == nullptr; });
        } else if (validSlot(slots, out)) {
            if (plan.preserveCount == 0) {
                keepResultOnly();
                MappedValue result = slots[static_cast<std::size_t>(out)];
                slots[static_cast<std::size_t>(out)] = MappedValue();
                if (result.value == nullptr) {
                    result.value = &Row::nullValue;
                    result.owned = false;
                }
                cleanAll(slots);
                slots.assign(1, result);
            } else {
                auto const k = static_cast<std::size_t>(plan.preserveCount);
                for (std::size_t i = k; i < slots.size(); ++i)
                    if (static_cast<int>(i) != out) TMRule::cleanMappedValue(slots[i]);
                slots.resize(std::max(static_cast<std::size_t>(out) + 1, k));
            }
        }
    }

    // An arrow that feeds its field's logic hands on its result first, then the variables that
    // logic may name: the logic starts from the arrow's result, for a spawned row as for the
    // first one. Every slot goes, in its place, also one that holds nothing on this row (a
    // variable a branch that did not run names): the logic reads each arrow's values where its
    // plan expects them.
    void deliverToFieldLogic() {
        int const out = plan.outputSlot;
        bool const failed = !slots.empty() && std::all_of(slots.begin(), slots.end(),
                                                          [](MappedValue const& slot) { return slot.skipped; });
        SlotVector delivered;
        delivered.reserve(plan.deliveredSlots.size());
        for (std::size_t i = 0; i < plan.deliveredSlots.size(); ++i) {
            int const id = plan.deliveredSlots[i];
            MappedValue slot;
            if (validSlot(slots, id)) std::swap(slot, slots[static_cast<std::size_t>(id)]);
            if (id == out && slot.value == nullptr) {
                slot.value = &Row::nullValue;
                slot.owned = false;
            }
            // A result apart from the variables is found by no name of theirs.
            if (id == out && plan.ownResultField) slot.field = plan.ownResultField.get();
            // A variable that holds nothing is found by no name: a rule that names it reads nothing
            // there, as in the arrow's own logic.
            if (slot.value == nullptr) slot.field = nullptr;
            else if (slot.field == nullptr) slot.field = plan.deliveredFields[i];
            if (failed) slot.skipped = true;
            delivered.push_back(slot);
        }
        cleanAll(slots);
        slots = std::move(delivered);
    }

    TMRuleChain const& chain;
    ChainPlan const& plan;
    SlotVector& slots;
    SlotRows& additional;
    SlotVector const& sourceValues;
    std::vector<SlotVector> const& sourceRows;
    ContextCache& cache;
    int const startStep;
    bool const topLevel;
    QueueMap localQueue;
    QueueMap& queue;
    spdlog::logger* const log;
    bool const legacy;
    int const stepCount;
    // Where the chain's values are as this row runs.
    RunningValues values;
    // Whether a Spawn made rows of its own in this run: those are rows, never values to gather.
    bool spawnedRows = false;
};

void TMRuleChain::runPlan(ChainPlan const& plan, std::vector<MappedValue>& slots, SlotRows& additional,
                          std::vector<MappedValue> const& sourceValues,
                          std::vector<std::vector<MappedValue>> const& sourceRows, ContextCache& cache,
                          int startStep, QueueMap* queued) const {
    ChainPlanRun(*this, plan, slots, additional, sourceValues, sourceRows, cache, startStep, queued).run();
}
