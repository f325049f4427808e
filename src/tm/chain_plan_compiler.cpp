// Compiles a rule chain into its plan: slot numbering, the slots each rule reads, writes and
// consumes, marks and jumps, and the plans of for-each, fallback and parallel blocks.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>

#include "parser/transformer.h"
#include "tm/block_rules.h"
#include "tm/field_mapper.h"
#include "tm/tm_rule_chain.h"

namespace {

unsigned char lowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// 64-bit FNV-1a over the lower-cased bytes.
struct CaseInsensitiveHash {
    std::size_t operator()(std::string const& s) const noexcept {
        std::uint64_t hash = 14695981039346656037ull;
        for (char c : s) {
            hash ^= lowerAscii(static_cast<unsigned char>(c));
            hash *= 1099511628211ull;
        }
        return static_cast<std::size_t>(hash);
    }
};

struct CaseInsensitiveEqual {
    bool operator()(std::string const& a, std::string const& b) const noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
};

using NameMap = std::unordered_map<std::string, int, CaseInsensitiveHash, CaseInsensitiveEqual>;

struct CompileFailure {
    std::string message;
};

// The name a step's input is refused under when it holds no value. A temporary of the lowering is
// no input the text declared: the branch result an If or Switch leaves unwritten where the path
// that ran gave no value is read as no value, never refused under a name the text does not have.
std::string declaredName(std::string const& name) {
    return etl_parser::Transformer::isTemporaryName(name) ? std::string() : name;
}

}  // namespace

class ChainPlanCompiler {
public:
    explicit ChainPlanCompiler(TMRuleChain& chain) : chain(chain) {}

    // The compiled plan; throws CompileFailure.
    std::shared_ptr<ChainPlan> compile();

private:
    [[noreturn]] static void fail(std::string message) { throw CompileFailure{std::move(message)}; }
    [[noreturn]] static void failOutOfScope(std::string const& name) {
        fail("named input out of scope: `:" + name +
             "' is referenced here but a preceding rule already dropped it from the chain. A rule that takes no "
             "input of its own (SetValue, GetCDMFieldValue, \xE2\x80\xA6) does not carry the chain's existing field "
             "bindings forward, so any rule that references those fields by name must come before it, not after. "
             "Put the field-referencing rule first.");
    }

    int newSlot() { return slotCounter++; }
    int bindOrNew(std::string const& name) {
        auto found = nameToSlot.find(name);
        if (found != nameToSlot.end()) return found->second;
        int const slot = newSlot();
        nameToSlot[name] = slot;
        return slot;
    }
    // Some name bound to the slot, or empty.
    std::string nameOf(int slot) const {
        for (auto const& [name, s] : nameToSlot)
            if (s == slot) return name;
        return std::string();
    }
    void unbindSlot(int slot) { std::erase_if(nameToSlot, [slot](auto const& kv) { return kv.second == slot; }); }
    // A preserved slot below the bound that no field of the chain shadows.
    bool isProtected(int slot, int bound) const { return slot < bound && !shadowed.count(slot); }
    bool chainHasFieldNamed(std::string const& name) const {
        for (auto const* f : chain.fields)
            if (f != nullptr && f->getName() == name) return true;
        return false;
    }

    void compileEntry(TMRuleChain::RuleEntry const& entry);
    void compileControlFlow(TMRuleChain::RuleEntry const& entry, int kind);
    void compileBlockGroup(TMRuleChain::RuleEntry const& entry, BlockGroupRule const& group, bool parallel);
    void compileForEach(TMRuleChain::RuleEntry const& entry, ForEachRule const& rule);
    // The slots the If and Switch conditions are tested in.
    std::set<int> conditionSlots() const {
        std::set<int> slots;
        for (ChainStep const& step : steps)
            if (step.kind == JumpIfEqualStep && !step.inputSlots.empty()) slots.insert(step.inputSlots[0]);
        return slots;
    }
    // Notes, per step, where it leaves a value of the logic, so that a Break ends with the last one.
    void markValueSlots() {
        std::set<int> const conditions = conditionSlots();
        for (ChainStep& step : steps) {
            int slot = -1;
            switch (step.kind) {
                // A statement split into a step per input leaves its value in its first input.
                case RuleStep: slot = step.valueSlot >= 0 ? step.valueSlot : step.outputSlot; break;
                case ForEachStep: slot = step.forEachOutputSlot; break;
                case FallbackStep: slot = step.fallbackOutputSlot; break;
                case ParallelStep: slot = step.parallelOutputSlot; break;
                default: break;
            }
            // A part of an expression (`:v * 3' in `(:v * 3) = :b') is no value of the logic either.
            step.valueSlot = conditions.count(slot) != 0 || partOfExpression.count(&step - steps.data()) != 0 ? -1 : slot;
        }
    }
    void compileRule(TMRuleChain::RuleEntry const& entry);

    TMRuleChain& chain;
    NameMap nameToSlot;
    std::set<int> live;
    std::set<int> shadowed;
    int p = 0;
    int slotCounter = 0;
    int currentOutput = -1;
    // The values the last statement left: its output, or every slot a statement mapped in place
    // one step per input; what a rule reading the chain's values reads after it.
    std::vector<int> currentValues;
    // The slots of the arrows' results, which a rule at the start reading every value reads
    // instead of every live slot.
    std::vector<int> arrowResultSlots;
    // The steps that compute a part of an expression for a later step of the same statement.
    std::set<std::ptrdiff_t> partOfExpression;
    // Notes the step that wrote the temporary `slot`, read by the step being compiled, as such a part
    // when nothing can jump in between (the reader runs whenever the part does).
    void notePartOfExpression(int slot) {
        for (std::size_t w = steps.size(); w-- > 0;) {
            ChainStep const& writer = steps[w];
            if (writer.kind == JumpStep || writer.kind == JumpIfEqualStep) return;
            if (writer.kind != RuleStep || writer.outputSlot != slot) continue;
            for (auto const& [name, at] : marks)
                if (at > static_cast<int>(w) && at <= static_cast<int>(steps.size())) return;
            partOfExpression.insert(static_cast<std::ptrdiff_t>(w));
            return;
        }
    }
    bool hasVisibleFields = false;
    std::vector<ChainStep> steps;
    std::map<std::string, int> marks;
    std::vector<std::pair<std::size_t, std::string>> jumps;
};

std::shared_ptr<ChainPlan> ChainPlanCompiler::compile() {
    auto plan = std::make_shared<ChainPlan>();
    plan->collectAsArray = chain.collectAsArray;
    plan->sourceFieldMap = chain.isSourceFieldMapChain();
    if (chain.rules.empty()) return plan;

    if (!chain.preservedVarNames.empty() && chain.preservedVarFields.empty())
        fail("pv-names set but pv-fields not yet resolved");

    std::vector<AbstractField const*> visible = chain.preservedVarFields;
    p = static_cast<int>(chain.preservedVarFields.size());
    // A field the chain is given takes the slot of the preserved variable it is (the same field,
    // else one of its name), once; every other field it is given has a slot of its own. So two
    // arrows that deliver a field of the same name (their own variables, or one source column each
    // reads) each keep their value apart.
    std::vector<bool> claimed(chain.preservedVarFields.size(), false);
    for (auto const* f : chain.fields) {
        std::size_t match = claimed.size();
        for (std::size_t i = 0; i < claimed.size() && match == claimed.size(); ++i)
            if (!claimed[i] && chain.preservedVarFields[i] == f) match = i;
        for (std::size_t i = 0; i < claimed.size() && match == claimed.size(); ++i) {
            AbstractField const* pv = chain.preservedVarFields[i];
            if (!claimed[i] && pv != nullptr && f != nullptr && pv->getName() == f->getName()) match = i;
        }
        if (match < claimed.size())
            claimed[match] = true;
        else
            visible.push_back(f);
    }
    int const n = static_cast<int>(visible.size());
    hasVisibleFields = n > 0;
    slotCounter = n;

    for (int i = 0; i < n; ++i) {
        AbstractField const* f = visible[static_cast<std::size_t>(i)];
        if (f != nullptr && !f->isAnonymous()) nameToSlot[f->getName()] = i;
        if (i >= p || chain.passThroughPreserved || (f != nullptr && chainHasFieldNamed(f->getName())))
            live.insert(i);
    }
    for (auto const* f : chain.fields) {
        if (f == nullptr) continue;
        auto found = nameToSlot.find(f->getName());
        if (found != nameToSlot.end() && found->second < p) shadowed.insert(found->second);
    }

    plan->resetSlots = n == 0;
    plan->preserveCount = chain.passThroughPreserved ? p : 0;
    plan->initialNameToSlot.insert(nameToSlot.begin(), nameToSlot.end());

    if (!chain.fields.empty() && !visible.empty()) {
        std::vector<bool> taken(visible.size(), false);
        std::vector<int> map;
        bool complete = true;
        for (auto const* f : chain.fields) {
            int chosen = -1;
            for (std::size_t s = 0; s < visible.size() && chosen < 0; ++s)
                if (!taken[s] && visible[s] == f) chosen = static_cast<int>(s);
            for (std::size_t s = 0; s < visible.size() && chosen < 0; ++s)
                if (!taken[s] && visible[s] != nullptr && f != nullptr && visible[s]->getName() == f->getName())
                    chosen = static_cast<int>(s);
            if (chosen < 0) {
                complete = false;
                break;
            }
            taken[static_cast<std::size_t>(chosen)] = true;
            map.push_back(chosen);
        }
        bool identity = true;
        for (std::size_t k = 0; k < map.size(); ++k)
            if (map[k] != static_cast<int>(k)) identity = false;
        if (complete && !identity) plan->inputSlotMap = std::move(map);
    }

    // The arrows' variables came along only to be named; the values the logic starts from are
    // the arrows' results.
    for (auto const& [result, position] : chain.arrowResults) {
        int slot = -1;
        // Where the arrow's result stands among the fields: another arrow may hand on a field of
        // the same name, or the very column this one brings.
        if (position < chain.fields.size() && chain.fields[position] == result)
            slot = plan->inputSlotMap.empty() ? static_cast<int>(position) : plan->inputSlotMap[position];
        for (int i = 0; i < n && slot < 0; ++i)
            if (visible[static_cast<std::size_t>(i)] == result) slot = i;
        for (int i = 0; i < n && slot < 0; ++i)
            if (visible[static_cast<std::size_t>(i)] != nullptr && result != nullptr &&
                visible[static_cast<std::size_t>(i)]->getName() == result->getName())
                slot = i;
        if (slot >= 0 && std::find(arrowResultSlots.begin(), arrowResultSlots.end(), slot) == arrowResultSlots.end())
            arrowResultSlots.push_back(slot);
    }
    for (auto const& entry : chain.rules) compileEntry(entry);

    plan->slotCount = slotCounter;
    plan->outputSlot = currentOutput;
    for (auto const& [index, mark] : jumps) {
        int target;
        if (mark == "__end__") {
            target = static_cast<int>(steps.size());
        } else {
            auto found = marks.find(mark);
            if (found == marks.end()) fail("jump target mark not found: " + mark);
            target = found->second;
        }
        steps[index].jumpTarget = target;
    }
    markValueSlots();
    // The first value the chain is given lands in slot 0, or where the input map puts it.
    // A block of a group runs as a chain of its own and starts from no value, whatever fields it
    // is handed.
    if (!plan->resetSlots && chain.getField() != "_block_internal")
        plan->initialValueSlot = plan->inputSlotMap.empty() ? 0 : plan->inputSlotMap[0];
    plan->slotsByName = chain.getField() == "_block_internal";
    plan->steps = std::move(steps);
    plan->nameToSlot.insert(nameToSlot.begin(), nameToSlot.end());
    return plan;
}

void ChainPlanCompiler::compileEntry(TMRuleChain::RuleEntry const& entry) {
    TMRule const* rule = entry.rule;
    int const kind = rule->getControlFlowKind();
    if (kind >= 1 && kind <= 5) {
        compileControlFlow(entry, kind);
    } else if (auto const* fallback = dynamic_cast<FallbackRule const*>(rule)) {
        compileBlockGroup(entry, *fallback, false);
    } else if (auto const* parallel = dynamic_cast<ParallelRule const*>(rule)) {
        compileBlockGroup(entry, *parallel, true);
    } else if (auto const* forEach = dynamic_cast<ForEachRule const*>(rule)) {
        compileForEach(entry, *forEach);
    } else {
        compileRule(entry);
    }
}

void ChainPlanCompiler::compileControlFlow(TMRuleChain::RuleEntry const& entry, int kind) {
    TMRule const* rule = entry.rule;
    if (kind == MarkFlow) {
        marks[rule->getJumpMarkTarget()] = static_cast<int>(steps.size());
        return;
    }
    if (kind == JumpToFlow || kind == BreakFlow) {
        ChainStep step;
        step.kind = JumpStep;
        step.breaking = kind == BreakFlow;
        jumps.emplace_back(steps.size(), kind == BreakFlow ? std::string("__end__") : rule->getJumpMarkTarget());
        steps.push_back(std::move(step));
        return;
    }
    if (entry.noInput) fail("JumpIfEq/Neq with no input");
    FieldInputMapper const* mapper = rule->getInputMapper();
    if (mapper == nullptr) fail("JumpIfEq/Neq has no input mapper");
    if (mapper->usesAllFields()) fail("JumpIfEq/Neq input mapper uses all fields");
    if (mapper->getFields().size() != 1) fail("JumpIfEq/Neq input mapper not single-field");
    auto found = nameToSlot.find(mapper->getFields()[0].field);
    if (found == nameToSlot.end()) fail("JumpIfEq/Neq input field not in nameToSlot");
    int const s = found->second;
    if (!entry.outputName.empty()) {
        auto bound = nameToSlot.find(entry.outputName);
        if (bound != nameToSlot.end() && bound->second != s) fail("JumpIfEq/Neq output not aliased to input");
        nameToSlot[entry.outputName] = s;
    }
    ChainStep step;
    step.kind = JumpIfEqualStep;
    step.inputSlots = {s};
    step.compareValue = rule->getJumpCompareValue();
    step.negate = kind == JumpIfNotFlow;
    jumps.emplace_back(steps.size(), rule->getJumpMarkTarget());
    steps.push_back(std::move(step));
    // The condition of an If or Switch, in a temporary of its own, is no value of the logic: the
    // value the chain holds goes on past the test.
    if (etl_parser::Transformer::isTemporaryName(mapper->getFields()[0].field)) return;
    currentOutput = s;
    currentValues = {s};
}

void ChainPlanCompiler::compileBlockGroup(TMRuleChain::RuleEntry const& entry, BlockGroupRule const& group,
                                          bool parallel) {
    std::string const what = parallel ? "Parallel" : "Fallback";
    if (group.getSubChains().empty()) fail(what + " has no sub-chains");
    std::vector<std::shared_ptr<ChainPlan>> blocks;
    int number = 0;
    for (TMRuleChain* sub : group.getSubChains()) {
        ++number;
        // The block's own reason travels with the parent's, or no log line would ever name it.
        if (!sub->getPlan() && !sub->compilePlan())
            fail(what + " sub-chain compile failed: block " + std::to_string(number) + ": " + sub->getPlanStatus());
        if (!sub->getPlan()) fail(what + " sub-chain plan null");
        blocks.push_back(sub->getPlan());
    }
    int const outSlot = group.getOutputName().empty() ? newSlot() : bindOrNew(group.getOutputName());
    ChainStep step;
    if (parallel) {
        step.kind = ParallelStep;
        step.parallelBlocks = std::move(blocks);
        step.parallelOutputSlot = outSlot;
        if (!group.getOutputName().empty()) step.outputField = group.groupResultField();
    } else {
        step.kind = FallbackStep;
        step.fallbackBlocks = std::move(blocks);
        step.fallbackOutputSlot = outSlot;
        step.wrapInArray = entry.producesArray && chain.newMode();
        if (!group.getOutputName().empty()) step.outputField = group.groupResultField();
    }
    step.blockName = group.getOutputName();
    steps.push_back(std::move(step));
    live.insert(outSlot);
    currentOutput = outSlot;
    currentValues = {outSlot};
}

void ChainPlanCompiler::compileForEach(TMRuleChain::RuleEntry const& entry, ForEachRule const& rule) {
    AbstractField const* element = rule.getElementField();
    int source;
    auto bound = nameToSlot.find(element->getName());
    if (bound != nameToSlot.end()) {
        source = bound->second;
    } else if (currentOutput != -1) {
        source = currentOutput;
    } else if (hasVisibleFields) {
        source = 0;
    } else {
        fail("ForEach has no source slot to iterate");
    }
    try {
        rule.ensureInnerRules();
    } catch (...) {
        fail("ForEach ensureInnerRulesForPlan threw");
    }
    if (rule.getInnerRules().empty()) fail("ForEach has empty inner rules");

    TMRuleChain inner(chain.table, "_foreach_inner");
    inner.fields = {element};
    auto const& sizes = rule.getResultSizes();
    for (std::size_t i = 0; i < rule.getInnerRules().size(); ++i) {
        bool const multi = i < sizes.size() && sizes[i] != 1;
        inner.addRule(rule.getInnerRules()[i], false, multi, 0, std::string(), false, {});
    }
    if (!inner.compilePlan()) fail("ForEach inner chain compile failed: " + inner.planStatus);
    if (!inner.plan) fail("ForEach inner chain plan null");
    for (ChainStep& step : inner.plan->steps)
        if (step.kind == RuleStep && step.outputSlot == 0 && step.outputField == nullptr) step.outputField = element;
    // Each element's result is read as the enclosing chain would shape it.
    inner.plan->sourceFieldMap = chain.isSourceFieldMapChain();

    ChainStep step;
    step.kind = ForEachStep;
    step.sourceSlot = source;
    step.forEachOutputSlot = source;
    step.elementSlot = 0;
    step.elementField = element;
    step.childPlan = inner.plan;
    step.outputField = rule.getResultField();
    steps.push_back(std::move(step));
    live.insert(source);
    currentOutput = source;
    currentValues = {source};
    // The rewritten array is also known by the name the pipeline gave it.
    if (!entry.outputName.empty()) nameToSlot[entry.outputName] = source;
}

void ChainPlanCompiler::compileRule(TMRuleChain::RuleEntry const& entry) {
    TMRule const* rule = entry.rule;
    // A copy finds what it copies by name when the row runs, so a name the chain does not have at
    // all (a variable an earlier block of a group named), or no longer has, would quietly copy
    // nothing.
    if (rule->copiesItsInput())
        for (std::string const& name : rule->getUnconditionalFieldRefs()) {
            if (etl_parser::Transformer::isTemporaryName(name) || nameToSlot.find(name) != nameToSlot.end()) continue;
            if (chainHasFieldNamed(name)) failOutOfScope(name);
            fail("named input not in scope: " + name);
        }
    // The temporaries a rule reads among its parameters (an operator's operands) are parts of its
    // expression.
    if (!rule->copiesItsInput())
        for (std::string const& name : entry.inputNames)
            if (etl_parser::Transformer::isTemporaryName(name))
                if (auto found = nameToSlot.find(name); found != nameToSlot.end()) notePartOfExpression(found->second);
    std::vector<AbstractField const*> const out = rule->getOutputFields();
    bool const emptyOut = rule->hasEmptyOutputSemantics();
    bool const named = !entry.outputName.empty();
    bool const sourceMap = chain.isSourceFieldMapChain();
    FieldInputMapper const* mapper = rule->getRuntimeInputMapper();
    bool const allFields = mapper != nullptr && mapper->usesAllFields();
    int const inputBound = sourceMap ? p : ((rule->forcesDelete() || chain.passThroughPreserved) ? p : 0);
    int const consumeBound = sourceMap ? 0 : p;

    std::vector<int> inputs;
    std::vector<std::string> inputNames;
    bool onCurrentValue = false;
    if (!entry.noInput) {
        if (mapper == nullptr) fail("rule has no runtime input mapper");
        if (allFields) {
            for (int s : live) {
                if (isProtected(s, inputBound)) continue;
                inputs.push_back(s);
                inputNames.push_back(nameOf(s));
            }
            // Before any statement of the field's logic has made a value, the values are the
            // arrows' results, one per arrow; the variables they came with are there to be named.
            if (currentOutput == -1 && !arrowResultSlots.empty()) {
                std::vector<int> results;
                for (int s : arrowResultSlots)
                    if (std::find(inputs.begin(), inputs.end(), s) != inputs.end()) results.push_back(s);
                if (!results.empty()) {
                    inputs = results;
                    inputNames.clear();
                    for (int s : inputs) inputNames.push_back(nameOf(s));
                }
            }
            // After a statement made a value, a rule reading the chain's values works on that
            // value, the result of the statement before; the variables beside it are there to be
            // named. (A rule that takes every value it is given away, Use, still takes them all.)
            std::vector<int> current;
            for (int s : currentValues)
                if (live.count(s) != 0) current.push_back(s);
            if (!current.empty() && !rule->forcesDelete()) {
                onCurrentValue = true;
                inputs = current;
                inputNames.clear();
                for (int s : inputs) inputNames.push_back(nameOf(s));
            }
        } else {
            for (auto const& reference : mapper->getFields()) {
                auto found = nameToSlot.find(reference.field);
                if (found == nameToSlot.end()) {
                    if (chainHasFieldNamed(reference.field)) failOutOfScope(reference.field);
                    fail("named input not in scope: " + reference.field);
                }
                inputs.push_back(found->second);
                inputNames.push_back(declaredName(reference.field));
                if (etl_parser::Transformer::isTemporaryName(reference.field) && !rule->copiesItsInput())
                    notePartOfExpression(found->second);
            }
        }
    }

    std::vector<int> consumed;
    auto consume = [&](int s) {
        if (std::find(consumed.begin(), consumed.end(), s) == consumed.end()) consumed.push_back(s);
    };
    int outSlot = -1;
    ChainStep step;
    step.kind = RuleStep;
    step.rule = rule;

    auto outputByFirstField = [&]() {
        if (out[0]->isAnonymous()) return newSlot();
        return bindOrNew(out[0]->getName());
    };

    if (out.empty()) {
        if (entry.noInput || inputs.empty()) fail("rule produces no output fields");
        for (int s : inputs) consume(s);
    } else if (entry.noInput) {
        if (named) {
            outSlot = bindOrNew(entry.outputName);
        } else {
            outSlot = outputByFirstField();
        }
        live.insert(outSlot);
        if (rule->isNoInput() || mapper == nullptr) {
            // reads nothing, consumes nothing
        } else if (mapper->usesAllFields()) {
            int const bound = (sourceMap || chain.passThroughPreserved) ? p : 0;
            for (int s : live) {
                if (s == outSlot || isProtected(s, bound)) continue;
                inputs.push_back(s);
                consume(s);
            }
        } else {
            for (auto const& reference : mapper->getFields()) {
                auto found = nameToSlot.find(reference.field);
                if (found == nameToSlot.end() || found->second == outSlot) continue;
                inputs.push_back(found->second);
                inputNames.push_back(declaredName(reference.field));
                consume(found->second);
            }
        }
        if (emptyOut)
            for (int s : live)
                if (s != outSlot) consume(s);
    } else if (emptyOut) {
        bool anyUnshadowedPreserved = false;
        for (int s : inputs)
            if (s < p && !shadowed.count(s)) anyUnshadowedPreserved = true;
        bool const exception =
            !sourceMap && p > 0 && allFields && (anyUnshadowedPreserved || rule->isConditionallyChained());
        if (exception || inputs.empty()) {
            outSlot = outputByFirstField();
            live.insert(outSlot);
            for (int s : inputs)
                if (s != outSlot && !isProtected(s, consumeBound)) consume(s);
        } else if (!allFields || onCurrentValue) {
            // A rule that names the fields it reads, or works on the value before it, leaves what
            // it read as it was: its result is a value of its own, and every variable it read
            // stays readable by later statements. The temporaries of an expression are read once,
            // here.
            outSlot = outputByFirstField();
            live.insert(outSlot);
            if (!allFields)
                for (auto const& reference : mapper->getFields())
                    if (etl_parser::Transformer::isTemporaryName(reference.field))
                        if (auto found = nameToSlot.find(reference.field);
                            found != nameToSlot.end() && found->second != outSlot)
                            consume(found->second);
        } else {
            outSlot = inputs[0];
            // A field named twice, as in `:a * :a', is read twice: its slot takes the result.
            for (std::size_t i = 1; i < inputs.size(); ++i)
                if (inputs[i] != outSlot) consume(inputs[i]);
            if (allFields)
                for (int s : live)
                    if (s != outSlot && !isProtected(s, inputBound)) consume(s);
            for (auto const& name : inputNames)
                if (!name.empty()) nameToSlot.erase(name);
            for (int s : consumed) unbindSlot(s);
            if (!out[0]->isAnonymous()) nameToSlot[out[0]->getName()] = outSlot;
        }
    } else if (named) {
        if (out.size() > 1) fail("dedicated output but rule has multiple output fields");
        outSlot = bindOrNew(entry.outputName);
        // A rule that gives no result leaves NULL in its named output, whatever the output held
        // before (`:v => Map(...) => :v' the value it read, `=> :w' an earlier value of w).
        step.namedOutput = true;
        step.resultReplacesInput = std::find(inputs.begin(), inputs.end(), outSlot) != inputs.end();
        live.insert(outSlot);
        step.outputField = out[0];
        if (rule->consumesSingleArrayInput() && allFields && currentOutput != -1 && currentOutput != outSlot) {
            inputs = {currentOutput};
            inputNames = {nameOf(currentOutput)};
            consume(currentOutput);
        } else if (rule->forcesDelete() && allFields) {
            for (int s : live)
                if (s != outSlot && !isProtected(s, consumeBound)) consume(s);
        }
    } else {
        if (allFields && currentOutput != -1) {
            inputs = {currentOutput};
            inputNames = {nameOf(currentOutput)};
        }
        if (inputs.empty()) fail("mapping in-place with no input slots");
        if (inputs.size() > 1) {
            std::size_t const first = steps.size();
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                ChainStep each;
                each.kind = RuleStep;
                each.rule = rule;
                each.inputSlots = {inputs[i]};
                each.outputSlot = inputs[i];
                each.valueSlot = inputs[0];
                if (i < out.size()) each.outputField = out[i];
                each.collect = entry.producesArray;
                each.conditionalRule = rule->isConditionallyChained() ? rule->getConditionalRule() : nullptr;
                if (entry.producesArray) each.queueStep = static_cast<int>(first);
                if (!allFields) each.inputNames = {inputNames[i]};
                steps.push_back(std::move(each));
            }
            currentOutput = inputs[0];
            currentValues = inputs;
            return;
        }
        outSlot = inputs[0];
        if (inputNames[0] != out[0]->getName()) {
            if (!inputNames[0].empty()) nameToSlot.erase(inputNames[0]);
            nameToSlot[out[0]->getName()] = outSlot;
        }
    }

    for (int s : consumed) {
        live.erase(s);
        unbindSlot(s);
    }
    // A rule that copies a field takes one holding no value as no error: it is not refused one.
    if (rule->copiesItsInput()) std::fill(inputNames.begin(), inputNames.end(), std::string());
    step.inputSlots = std::move(inputs);
    step.deleteSlots = consumed;
    step.collect = entry.producesArray;
    step.conditionalRule = rule->isConditionallyChained() ? rule->getConditionalRule() : nullptr;
    if (mapper != nullptr && !mapper->usesAllFields() && inputNames.size() == step.inputSlots.size())
        step.inputNames = std::move(inputNames);
    step.outputSlot = outSlot;
    if (outSlot >= 0) live.insert(outSlot);
    currentOutput = outSlot;
    currentValues.clear();
    if (outSlot >= 0) currentValues.push_back(outSlot);
    steps.push_back(std::move(step));
}

bool TMRuleChain::compilePlan() {
    try {
        std::shared_ptr<ChainPlan> compiled = ChainPlanCompiler(*this).compile();
        if (compiled->sourceFieldMap)
            for (auto const& [slot, field] : deliveredOutputs(*compiled)) {
                compiled->deliveredSlots.push_back(slot);
                compiled->deliveredFields.push_back(field);
            }
        plan = std::move(compiled);
        return true;
    } catch (CompileFailure const& failure) {
        planStatus = failure.message;
    } catch (std::exception const& e) {
        planStatus = e.what();
    }
    return false;
}
