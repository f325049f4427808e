// Compiles a rule chain into its plan: slot numbering, the slots each rule reads, writes and
// consumes, marks and jumps, and the plans of for-each, fallback and parallel blocks.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "parser/transformer.h"
#include "tm/block_rules.h"
#include "tm/chain_values.h"
#include "tm/field_mapper.h"
#include "tm/tm_rule_chain.h"
#include "tm/tm_rule_creator.h"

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

    // A name the chain does not have here. A temporary the lowering made is no name of the text:
    // the message says what it stands for instead.
    [[noreturn]] static void failNotInScope(std::string const& name) {
        if (etl_parser::Transformer::isTemporaryName(name))
            fail("named input not in scope: a value the logic computes for a later statement holds none on a path "
                 "that reaches that statement");
        fail("named input not in scope: " + name);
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

    // Where the paths of an arrow's logic end with its value in different slots, the value is
    // copied into the result slot when the row ends (ChainPlanRun::endWithLastValue). A variable's
    // slot must not be that result slot: the copy would give the variable the value of a path
    // that passed by the statement naming it.
    void settleResultApart(ChainPlan& plan) {
        if (!chain.isSourceFieldMapChain() || !chain.sections.empty() || lastWritten < 0) return;
        auto const apart = [this](ValuesAt const& values) { return values.atRun || values.output != lastWritten; };
        bool endsApart = flow.reachable() && apart(flow.now());
        for (ValuesAt const& values : flow.carriedTo("__end__"))
            if (apart(values)) endsApart = true;
        std::string const name = nameOf(lastWritten);
        if (!endsApart || name.empty() || etl_parser::Transformer::isTemporaryName(name)) return;
        // The field the result is made as: the one the last step writing the slot gives it.
        AbstractField const* made = nullptr;
        for (ChainStep const& step : steps) {
            if (step.kind == RuleStep && step.outputSlot == lastWritten && step.rule != nullptr) {
                made = step.outputField;
                if (made == nullptr && !step.rule->getOutputFields().empty()) made = step.rule->getOutputFields().front();
            }
            // A named group, which the paths that end before it leave holding nothing.
            if ((step.kind == FallbackStep && step.fallbackOutputSlot == lastWritten) ||
                (step.kind == ParallelStep && step.parallelOutputSlot == lastWritten))
                made = step.outputField;
        }
        if (made == nullptr)
            for (auto const* f : chain.fields)
                if (f != nullptr && f->getName() == name) made = f;
        if (made == nullptr) return;
        auto result = std::make_shared<TMFieldImpl>(made);
        result->overrideName("_tmp_0");
        result->setAnonymous(true);
        plan.ownResultField = std::move(result);
        lastWritten = newSlot();
    }
    void compileEntry(TMRuleChain::RuleEntry const& entry);
    // Gives each step that runs rules the slot of every name, as the statement it belongs to found
    // the names: a rule reading a name while the row runs takes that slot only, and a group hands
    // its blocks their values by it.
    void giveSlotsByName(std::vector<std::pair<std::size_t, NameMap>> const& namesAt);
    void compileControlFlow(TMRuleChain::RuleEntry const& entry, int kind);
    // A JumpIf or JumpIfNot the text wrote without an input filter: it tests the chain's value.
    void compileJumpOnTheValue(TMRule const* rule, int kind);
    void compileBlockGroup(TMRuleChain::RuleEntry const& entry, BlockGroupRule const& group, bool parallel);
    void compileForEach(TMRuleChain::RuleEntry const& entry, ForEachRule const& rule);
    // The slots the conditions of Ifs and Switches are tested in, when the lowering computed them.
    std::set<int> conditionSlots() const {
        std::set<int> slots;
        for (ChainStep const& step : steps)
            if (step.kind == JumpIfEqualStep && step.testsCondition && !step.inputSlots.empty())
                slots.insert(step.inputSlots[0]);
        return slots;
    }
    // Notes, per step, where it leaves a value of the logic, so that a Break ends with the last one
    // and a rule the row's path decides for reads it.
    void markValueSlots() {
        std::set<int> const conditions = conditionSlots();
        for (ChainStep& step : steps) {
            int slot = -1;
            switch (step.kind) {
                // A statement split into a step per input leaves its value in each input.
                case RuleStep: slot = step.valueSlot >= 0 ? step.valueSlot : step.outputSlot; break;
                case ForEachStep: slot = step.forEachOutputSlot; break;
                case FallbackStep: slot = step.fallbackOutputSlot; break;
                case ParallelStep: slot = step.parallelOutputSlot; break;
                case SettleStep: slot = step.outputSlot; break;
                // A JumpIf the text wrote gives the value it tested.
                case JumpIfEqualStep: slot = step.valueSlot; break;
                default: break;
            }
            // A part of an expression (`:v * 3' in `(:v * 3) = :b') is no value of the logic either,
            // and a rule that maps each of the values the row's path left gives none of its own.
            if (step.mapsEachValue) slot = -1;
            step.valueSlot = conditions.count(slot) != 0 || partOfExpression.count(&step - steps.data()) != 0 ? -1 : slot;
        }
    }
    // Where a body of logic of its own begins (the field's logic after the logic of an arrow that
    // runs in its chain): the arrow's value settles in a slot of its own, which stands for the
    // arrow's result, and the values start anew.
    void beginSection(TMRuleChain::Section const& section, bool first);
    // An arrow's logic that runs in the field's chain reads and writes its own fields: where
    // another arrow hands on a field of the same name (a source column its logic changed in place,
    // a variable of its own), the name is this arrow's there, and a name only other arrows hand on
    // is a new variable of this arrow's where its logic writes it.
    void bindArrowsOwnFields(AbstractField const& arrowSource) {
        std::size_t begin = chain.fields.size();
        for (auto const& [result, position, leftIn] : chain.arrowResults)
            if (result == &arrowSource) begin = position;
        for (auto const& [result, position, leftIn] : chain.arrowResults)
            if (begin == chain.fields.size() && result != nullptr && result->getName() == arrowSource.getName())
                begin = position;
        if (begin >= chain.fields.size()) return;
        std::size_t end = chain.fields.size();
        for (auto const& [result, position, leftIn] : chain.arrowResults)
            if (position > begin && position < end) end = position;
        std::set<std::string> own;
        for (std::size_t k = begin; k < end; ++k) {
            AbstractField const* f = chain.fields[k];
            if (f == nullptr || f->isAnonymous()) continue;
            int const slot = fieldSlots.empty() ? static_cast<int>(k) : fieldSlots[k];
            auto const found = nameToSlot.find(f->getName());
            sectionNames.push_back({f->getName(), found == nameToSlot.end() ? -1 : found->second, slot});
            nameToSlot[f->getName()] = slot;
            own.insert(f->getName());
        }
        for (std::size_t k = 0; k < chain.fields.size(); ++k) {
            AbstractField const* f = chain.fields[k];
            if ((k >= begin && k < end) || f == nullptr || f->isAnonymous() || own.count(f->getName()) != 0) continue;
            auto const found = nameToSlot.find(f->getName());
            if (found == nameToSlot.end()) continue;
            sectionNames.push_back({f->getName(), found->second, -1});
            nameToSlot.erase(found);
        }
    }
    // The values a body of logic starts from: an arrow's own value, or in a field's logic the
    // arrows' results; where nothing says, every field the chain is given.
    std::vector<int> valuesAtStart(int bound) const {
        std::vector<int> start;
        for (int s : live) {
            bool const given = std::find(startValues.begin(), startValues.end(), s) != startValues.end();
            // An arrow's own column is its logic's value, also where it stands in the slot of a
            // variable another arrow hands on under its name (`:a => :x' maps a in place there).
            if (isProtected(s, bound) && !(given && startsFromTheArrow)) continue;
            if (startValues.empty() || given) start.push_back(s);
        }
        if (start.empty())
            for (int s : live)
                if (!isProtected(s, bound)) start.push_back(s);
        return start;
    }
    // A statement gave `values`, the first in `output`.
    void gave(int output, std::vector<int> values) {
        flow.gave(output, std::move(values));
        if (output >= 0) lastWritten = output;
    }
    // Where the chain's value stands for a rule that takes one slot: the paths' own where they
    // agree, else the slot last written.
    int valueSlotNow() const { return flow.now().atRun ? lastWritten : flow.now().output; }
    void compileRule(TMRuleChain::RuleEntry const& entry);
    // One rule being compiled: what it reads, consumes and writes, and its step.
    struct RuleBuild {
        explicit RuleBuild(TMRuleChain::RuleEntry const& entry)
            : entry(entry),
              rule(entry.rule),
              mapper(entry.rule->getRuntimeInputMapper()),
              out(entry.rule->getOutputFields()),
              allFields(mapper != nullptr && mapper->usesAllFields()) {
            step.kind = RuleStep;
            step.rule = rule;
        }
        void consume(int s) {
            if (std::find(consumed.begin(), consumed.end(), s) == consumed.end()) consumed.push_back(s);
        }
        TMRuleChain::RuleEntry const& entry;
        TMRule const* rule;
        FieldInputMapper const* mapper;
        std::vector<AbstractField const*> const out;
        bool const allFields;
        bool atRun = false;
        std::vector<int> inputs;
        std::vector<std::string> inputNames;
        std::vector<int> consumed;
        int outSlot = -1;
        ChainStep step;
    };
    // Refuses a copy of a name the chain does not have, and notes the parts of an expression.
    void checkNamesRead(TMRuleChain::RuleEntry const& entry);
    void readNamedInputs(RuleBuild& build);
    // The slot of the rule's own output field: a new one, or the variable of its name.
    int outputByFirstField(RuleBuild& build);
    void outputWithoutInput(RuleBuild& build);
    void outputNamed(RuleBuild& build);
    // A rule that maps what it reads in place; true when it made its steps itself.
    bool mapInPlace(RuleBuild& build);
    void finishRule(RuleBuild& build, std::size_t firstStep, ValuesAt const& before);
    // The slots below which a rule reading the chain's values leaves the preserved variables.
    int inputBoundOf(TMRule const* rule) const {
        if (chain.isSourceFieldMapChain()) return p;
        return (rule->forcesDelete() || chain.passThroughPreserved) ? p : 0;
    }
    // The slots a rule reading the chain's values reads (chain_values.h): at the start of a body the
    // values it starts from, after a statement the value it gave.
    void readChainValues(TMRule const* rule, int inputBound, std::vector<int>& inputs,
                         std::vector<std::string>& inputNames) const;
    // Notes where the expression a temporary the step wrote belongs to starts.
    void noteExpressionStart(TMRuleChain::RuleEntry const& entry, ChainStep const& step, std::size_t firstStep,
                             ValuesAt const& before, bool readsByName);

    TMRuleChain& chain;
    NameMap nameToSlot;
    std::set<int> live;
    std::set<int> shadowed;
    int p = 0;
    int slotCounter = 0;
    // The chain's values at the point being compiled (chain_values.h).
    ValueFlow flow;
    // The slot the last step that wrote one wrote: the plan's result slot.
    int lastWritten = -1;
    // The slots of the arrows' results, which a rule at the start reading every value reads
    // instead of every live slot.
    std::vector<int> arrowResultSlots;
    std::vector<AbstractField const*> arrowResultFields;
    // The values the body of logic being compiled starts from (empty: every live slot).
    std::vector<int> startValues;
    // The body being compiled is an arrow's logic, which starts from the column it brings alone.
    bool startsFromTheArrow = false;
    // A block of a group: the slot its statements start from, which holds nothing and bears no
    // name (a name bound to it would be handed a value of that name); -1 elsewhere.
    int nothingSlot = -1;
    // Per temporary slot written: the first step of the expression it belongs to and the values
    // before that expression, to which the test of a condition goes back.
    std::map<int, std::pair<std::size_t, ValuesAt>> expressionStart;
    // The marks a jump written after them goes back to.
    std::set<std::string> marksJumpedBack;
    // Control flow has been compiled: a step may run on some rows and not on others, so a rule
    // reading the chain's values no longer takes over the slots it read.
    bool controlFlowSeen() const { return !marks.empty() || !jumps.empty(); }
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
    // The slot of each field the chain is given, in the order of its fields; empty where they
    // land in slots of their own order.
    std::vector<int> fieldSlots;
    // The names an arrow's section bound anew: what each was bound to before (-1: nothing), and
    // the arrow's own field it was bound to (-1: unbound, another arrow's).
    struct SectionName {
        std::string name;
        int before;
        int own;
    };
    std::vector<SectionName> sectionNames;
    // The first step of the section being compiled.
    std::size_t sectionStart = 0;
    // The variables of the arrow being compiled that an earlier arrow's logic wrote: the slot of
    // the earlier arrow's, and the arrow's own.
    std::vector<std::tuple<std::string, int, int>> ownVariables;
    // The variables a later arrow's logic wrote under the name of an earlier arrow's, in order.
    std::vector<std::pair<std::string, int>> arrowVariables;
    // The arrow whose logic is being compiled; null in the field's own logic.
    AbstractField const* sectionArrow = nullptr;
    // The place of an arrow among the arrows into the field (their order decides which of two is
    // the later): of the arrow whose result is `arrowSource`, or of the arrow that hands on the
    // field in `slot`; -1 where none does.
    int arrowRank(AbstractField const* arrowSource) const {
        auto const& results = chain.arrowResults;
        for (std::size_t i = 0; i < results.size(); ++i)
            if (results[i].field == arrowSource) return static_cast<int>(i);
        for (std::size_t i = 0; i < results.size(); ++i)
            if (results[i].field != nullptr && arrowSource != nullptr && results[i].field->getName() == arrowSource->getName())
                return static_cast<int>(i);
        return -1;
    }
    int arrowRankOfSlot(int slot) const {
        for (std::size_t k = 0; k < chain.fields.size(); ++k) {
            if ((fieldSlots.empty() ? static_cast<int>(k) : fieldSlots[k]) != slot) continue;
            int rank = -1;
            for (std::size_t i = 0; i < chain.arrowResults.size(); ++i)
                if (chain.arrowResults[i].position <= k) rank = std::max(rank, static_cast<int>(i));
            return rank;
        }
        return -1;
    }
    // Of the fields several arrows hand on under one name, the one the field's logic reads: the
    // last arrow's that left a result in it (mapped the column in place, named the variable),
    // whatever later arrows only read (a column in a condition, an operand, a jump's test); where
    // none did, they all hold the column. `leftBy` keeps the arrow's place, for the arrows whose
    // logic runs in the field's chain.
    std::map<std::string, int> leftBy;
    void bindWhatTheArrowsLeft() {
        auto const& results = chain.arrowResults;
        for (std::size_t i = 0; i < results.size(); ++i) {
            // (An arrow of another source table, where the chain is compiled for each, is not here.)
            if (results[i].leftIn.empty() || results[i].position >= chain.fields.size() ||
                chain.fields[results[i].position] != results[i].field)
                continue;
            std::size_t end = chain.fields.size();
            for (auto const& other : results)
                if (other.position > results[i].position && other.position < end) end = other.position;
            for (std::size_t k = results[i].position; k < end; ++k) {
                AbstractField const* f = chain.fields[k];
                if (f == nullptr || f->isAnonymous() || results[i].leftIn.count(f->getName()) == 0) continue;
                nameToSlot[f->getName()] = fieldSlots.empty() ? static_cast<int>(k) : fieldSlots[k];
                leftBy[f->getName()] = static_cast<int>(i);
            }
        }
    }
    // Whether a step from `from` on writes `slot`.
    bool writtenSince(std::size_t from, int slot) const {
        for (std::size_t at = from; at < steps.size(); ++at) {
            ChainStep const& step = steps[at];
            if (step.outputSlot == slot || step.fallbackOutputSlot == slot || step.parallelOutputSlot == slot ||
                (step.kind == ForEachStep && step.forEachOutputSlot == slot))
                return true;
        }
        return false;
    }
    // An arrow's logic that runs in the field's chain after another's reads and writes its own
    // variables: a name the other arrow's logic wrote (no field the chain is given) is a slot of
    // its own here, which holds nothing until this arrow's logic writes it. So a read on a path
    // where this arrow wrote nothing gives nothing, never the other arrow's value.
    void giveArrowItsOwnVariables() {
        std::set<std::string> own;
        for (SectionName const& entry : sectionNames)
            if (entry.own >= 0) own.insert(entry.name);
        std::vector<std::pair<std::string, int>> renamed;
        for (auto const& [name, slot] : nameToSlot)
            if (own.count(name) == 0 && !chainHasFieldNamed(name) && writtenSince(0, slot)) renamed.emplace_back(name, slot);
        for (auto const& [name, before] : renamed) {
            int const fresh = newSlot();
            ownVariables.emplace_back(name, before, fresh);
            nameToSlot[name] = fresh;
        }
    }
    // A name the arrow's logic reads where only another arrow binds it (the arrow named it only in
    // a block of a group, whose variables are the block's own): the arrow's own variable, which
    // holds nothing there, as on a chain of the arrow's own. Binds it to a slot no step writes.
    bool ownNameHoldingNothing(std::string const& name) {
        for (SectionName const& entry : sectionNames)
            if (entry.name == name && entry.own < 0 && entry.before >= 0) {
                nameToSlot[name] = newSlot();
                return true;
            }
        return false;
    }
    // The logic being compiled is an arrow's that runs in the field's chain before more logic: its
    // end ("__end__", a Break) is where the next section begins, not the end of the chain.
    bool endsBeforeMore = false;
    std::vector<std::size_t> sectionEndJumps;
    // Notes the jump of the step about to be added, to be resolved when the marks are known.
    void jumpTo(std::string const& label) {
        if (label == "__end__" && endsBeforeMore) sectionEndJumps.push_back(steps.size());
        else jumps.emplace_back(steps.size(), label);
    }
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
        if (complete) fieldSlots = map;
        if (complete && !identity) plan->inputSlotMap = std::move(map);
    }
    bindWhatTheArrowsLeft();
    plan->initialNameToSlot.insert(nameToSlot.begin(), nameToSlot.end());

    // The arrows' variables came along only to be named; the values the logic starts from are
    // the arrows' results.
    for (auto const& [result, position, leftIn] : chain.arrowResults) {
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
        if (slot >= 0 && std::find(arrowResultSlots.begin(), arrowResultSlots.end(), slot) == arrowResultSlots.end()) {
            arrowResultSlots.push_back(slot);
            arrowResultFields.push_back(result);
        }
    }
    startValues = arrowResultSlots;
    // An arrow's own logic starts from the column the arrow brings, not from every field its logic
    // names (a field a condition reads is no value of it).
    if (startValues.empty() && chain.sections.empty() && chain.arrowResults.empty() && !chain.sourceFields.empty()) {
        if (auto own = nameToSlot.find(chain.sourceFields[0]->getName()); own != nameToSlot.end()) {
            startValues.assign(1, own->second);
            startsFromTheArrow = true;
        }
    }
    // A block of a group starts from no value of its own, whatever fields it is handed to name: a
    // rule without input fields first in it works on a slot that holds nothing, in an arrow's
    // logic as in a field's over several arrows.
    if (chain.getField() == "_block_internal") {
        nothingSlot = newSlot();
        live.insert(nothingSlot);
        startValues.assign(1, nothingSlot);
        startsFromTheArrow = false;
    }
    // A mark that a jump written after it goes back to joins paths not compiled yet.
    {
        std::set<std::string> seen;
        for (auto const& entry : chain.rules) {
            int const kind = entry.rule->getControlFlowKind();
            if (kind == MarkFlow) seen.insert(entry.rule->getJumpMarkTarget());
            else if ((kind == JumpToFlow || kind == JumpIfFlow || kind == JumpIfNotFlow) &&
                     seen.count(entry.rule->getJumpMarkTarget()) != 0)
                marksJumpedBack.insert(entry.rule->getJumpMarkTarget());
        }
    }
    std::size_t index = 0;
    std::size_t section = 0;
    std::vector<int> initialValues;
    // The names as each statement found them, from its first step on.
    std::vector<std::pair<std::size_t, NameMap>> namesAt;
    for (auto const& entry : chain.rules) {
        while (section < chain.sections.size() && chain.sections[section].firstRule == index) {
            beginSection(chain.sections[section], index == 0);
            ++section;
        }
        // The values a rule reads before any statement gave one.
        if (index == 0) initialValues = valuesAtStart(p);
        namesAt.emplace_back(steps.size(), nameToSlot);
        compileEntry(entry);
        ++index;
    }
    giveSlotsByName(namesAt);

    settleResultApart(*plan);
    plan->slotCount = slotCounter;
    plan->outputSlot = lastWritten;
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
    if (!plan->resetSlots && chain.getField() != "_block_internal") {
        plan->initialValueSlot = plan->inputSlotMap.empty() ? 0 : plan->inputSlotMap[0];
        // The logic's first value first: where nothing that ran gives one, it is the logic's.
        auto first = std::find(initialValues.begin(), initialValues.end(), plan->initialValueSlot);
        if (first != initialValues.end()) std::rotate(initialValues.begin(), first, first + 1);
        else if (chain.sections.empty() || chain.sections.front().firstRule != 0)
            initialValues.insert(initialValues.begin(), plan->initialValueSlot);
        plan->initialValues = std::move(initialValues);
    }
    plan->slotsByName = chain.getField() == "_block_internal";
    plan->steps = std::move(steps);
    plan->nameToSlot.insert(nameToSlot.begin(), nameToSlot.end());
    return plan;
}

void ChainPlanCompiler::giveSlotsByName(std::vector<std::pair<std::size_t, NameMap>> const& namesAt) {
    for (std::size_t k = 0; k < namesAt.size(); ++k) {
        std::size_t const end = k + 1 < namesAt.size() ? namesAt[k + 1].first : steps.size();
        for (std::size_t at = namesAt[k].first; at < end && at < steps.size(); ++at) {
            ChainStep& step = steps[at];
            if (step.kind != RuleStep && step.kind != FallbackStep && step.kind != ParallelStep) continue;
            // A rule reads a name only from the slot given here (no slot: the name holds nothing),
            // and a group hands its blocks values by the names of the slots' fields: every name is
            // given.
            for (auto const& [name, slot] : namesAt[k].second) step.givenSlots.emplace_back(name, slot);
        }
    }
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

void ChainPlanCompiler::beginSection(TMRuleChain::Section const& section, bool first) {
    for (std::size_t at : sectionEndJumps) steps[at].jumpTarget = static_cast<int>(steps.size());
    sectionEndJumps.clear();
    endsBeforeMore = section.arrowSource != nullptr && &section != &chain.sections.back();
    if (!first) {
        // The arrow whose logic ends here: its value, wherever the row's path left it, is its result.
        auto const ended = std::find_if(chain.sections.rbegin(), chain.sections.rend(), [&](auto const& s) {
            return s.firstRule < section.firstRule;
        });
        if (ended != chain.sections.rend() && ended->arrowSource != nullptr) {
            ChainStep settle;
            settle.kind = SettleStep;
            settle.outputSlot = newSlot();
            live.insert(settle.outputSlot);
            for (std::size_t i = 0; i < arrowResultFields.size(); ++i)
                if (arrowResultFields[i] == ended->arrowSource) arrowResultSlots[i] = settle.outputSlot;
            steps.push_back(std::move(settle));
        }
    }
    // A variable of an earlier arrow that this arrow's logic named too: the field's logic reads
    // the later arrow's where it wrote it.
    for (auto const& [name, before, own] : ownVariables) {
        if (writtenSince(sectionStart, own)) arrowVariables.emplace_back(name, own);
        nameToSlot[name] = before;
    }
    ownVariables.clear();
    // After the arrow's logic the names name again what they named before: another arrow's
    // fields, and the arrow's own where its logic did not bind the name anew.
    for (SectionName const& entry : sectionNames) {
        // A field of the arrow's own (a column it brings) that its logic left a result in: the
        // field's logic reads it where no later arrow left one in a field of that name.
        if (entry.own >= 0 && writtenSince(sectionStart, entry.own)) {
            int const rank = arrowRank(sectionArrow);
            auto const left = leftBy.find(entry.name);
            if (left == leftBy.end() || rank > left->second) {
                arrowVariables.emplace_back(entry.name, entry.own);
                leftBy[entry.name] = rank;
            }
        }
        if (entry.before < 0) continue;
        auto const now = nameToSlot.find(entry.name);
        // A variable another arrow hands on that this arrow's logic wrote too: the field's logic
        // reads this arrow's where it is the later of the two, whatever rule wrote it.
        if (entry.own < 0 && now != nameToSlot.end() && now->second != entry.before &&
            writtenSince(sectionStart, now->second) && arrowRank(sectionArrow) > arrowRankOfSlot(entry.before))
            arrowVariables.emplace_back(entry.name, now->second);
        if (entry.own < 0 || now == nameToSlot.end() || now->second == entry.own) nameToSlot[entry.name] = entry.before;
    }
    sectionNames.clear();
    startValues = arrowResultSlots;
    startsFromTheArrow = false;
    if (section.arrowSource != nullptr) {
        bindArrowsOwnFields(*section.arrowSource);
        auto const found = nameToSlot.find(section.arrowSource->getName());
        startValues.assign(1, found != nameToSlot.end() ? found->second : -1);
        startsFromTheArrow = true;
        giveArrowItsOwnVariables();
    } else {
        for (auto const& [name, slot] : arrowVariables) nameToSlot[name] = slot;
    }
    sectionStart = steps.size();
    sectionArrow = section.arrowSource;
    flow.start();
    if (first) return;
    ChainStep start;
    start.kind = StartValuesStep;
    // The values a rule the row's path decides for reads (an aggregate after an If or Switch),
    // as a rule reading the chain's values at the start reads them: an arrow's result that stands
    // in a preserved variable's slot is one of them.
    start.inputSlots = valuesAtStart(0);
    steps.push_back(std::move(start));
}

void ChainPlanCompiler::compileControlFlow(TMRuleChain::RuleEntry const& entry, int kind) {
    TMRule const* rule = entry.rule;
    std::string const& label = rule->getJumpMarkTarget();
    if (kind == MarkFlow) {
        marks[label] = static_cast<int>(steps.size());
        flow.mark(label, marksJumpedBack.count(label) != 0);
        return;
    }
    if (kind == JumpToFlow || kind == BreakFlow) {
        ChainStep step;
        step.kind = JumpStep;
        // Where the section's end is the next section's start, the value settles there.
        step.breaking = kind == BreakFlow && !endsBeforeMore;
        jumpTo(kind == BreakFlow ? std::string("__end__") : label);
        steps.push_back(std::move(step));
        if (kind == JumpToFlow) flow.jump(label, true);
        else flow.jump("__end__", true);
        return;
    }
    if (entry.noInput) fail("JumpIfEq/Neq with no input");
    FieldInputMapper const* mapper = rule->getInputMapper();
    if (mapper == nullptr) fail("JumpIfEq/Neq has no input mapper");
    if (mapper->usesAllFields()) {
        compileJumpOnTheValue(rule, kind);
        return;
    }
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
    std::string const& tested = mapper->getFields()[0].field;
    step.inputNames = {declaredName(tested)};
    // The test of an If's or Switch's condition (it names the variable it tests as its output) is
    // no statement: the values go on past it as they were before the condition was computed. A
    // JumpIf the text wrote gives the value it tested.
    bool const condition = !entry.outputName.empty();
    if (condition && etl_parser::Transformer::isTemporaryName(tested)) {
        step.testsCondition = true;
        if (auto before = expressionStart.find(s); before != expressionStart.end()) flow.restore(before->second.second);
    } else if (!condition) {
        step.valueSlot = s;
        gave(s, {s});
    }
    jumpTo(label);
    steps.push_back(std::move(step));
    flow.jump(label, false);
}

void ChainPlanCompiler::compileJumpOnTheValue(TMRule const* rule, int kind) {
    // Written without an input filter, it tests the chain's value.
    ChainStep step;
    step.kind = JumpIfEqualStep;
    step.compareValue = rule->getJumpCompareValue();
    step.negate = kind == JumpIfNotFlow;
    ValuesAt const& now = flow.now();
    if (now.atRun) {
        step.valuesAtRun = true;
    } else {
        std::vector<int> const tested = now.atStart() ? valuesAtStart(p) : now.values;
        if (tested.size() != 1)
            fail(std::string(kind == JumpIfNotFlow ? "JumpIfNot" : "JumpIf") +
                 " without an input filter tests the chain's value, and here the chain holds " +
                 std::to_string(tested.size()) + " values (a field's logic one per arrow): name the one it tests, as in "
                 "`:a => JumpIf(...)'");
        step.inputSlots = tested;
        step.valueSlot = tested[0];
        gave(tested[0], tested);
    }
    jumpTo(rule->getJumpMarkTarget());
    steps.push_back(std::move(step));
    flow.jump(rule->getJumpMarkTarget(), false);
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
    // In an arrow's logic that runs in the field's chain, another arrow's field of a name the
    // blocks read is not this arrow's: the blocks must not take it by its name.
    for (SectionName const& bound : sectionNames) {
        auto const now = nameToSlot.find(bound.name);
        if (bound.before >= 0 && (now == nameToSlot.end() || now->second != bound.before))
            step.hiddenSlots.push_back(bound.before);
    }
    steps.push_back(std::move(step));
    live.insert(outSlot);
    gave(outSlot, {outSlot});
}

void ChainPlanCompiler::compileForEach(TMRuleChain::RuleEntry const& entry, ForEachRule const& rule) {
    AbstractField const* element = rule.getElementField();
    int source;
    auto bound = nameToSlot.find(element->getName());
    if (bound != nameToSlot.end()) {
        source = bound->second;
    } else if (valueSlotNow() != -1) {
        source = valueSlotNow();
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
    step.leftOut = rule.leftOutElements();
    step.outputField = rule.getResultField();
    steps.push_back(std::move(step));
    live.insert(source);
    gave(source, {source});
    // The rewritten array is also known by the name the pipeline gave it.
    if (!entry.outputName.empty()) nameToSlot[entry.outputName] = source;
}

void ChainPlanCompiler::compileRule(TMRuleChain::RuleEntry const& entry) {
    ValuesAt const before = flow.now();
    std::size_t const firstStep = steps.size();
    checkNamesRead(entry);
    RuleBuild build(entry);
    FieldInputMapper const* mapper = build.mapper;
    // Where the paths that reach the rule leave the chain's values apart, the row's own path
    // decides what a rule reading them reads (a rule that takes every value it is given away, Use,
    // still takes every live one).
    build.atRun = !entry.noInput && build.allFields && flow.now().atRun && !build.rule->forcesDelete();
    if (!entry.noInput && !build.atRun) {
        if (mapper == nullptr) fail("rule has no runtime input mapper");
        if (build.allFields)
            readChainValues(build.rule, inputBoundOf(build.rule), build.inputs, build.inputNames);
        else
            readNamedInputs(build);
    }
    // A rule given only the block's no value; one that maps each value in place finds nothing there.
    build.step.givenNothing = build.allFields && nothingSlot >= 0 && build.inputs == std::vector<int>{nothingSlot};
    build.step.mapsNothing = build.step.givenNothing && dynamic_cast<TMMappingRule const*>(build.rule) != nullptr &&
                             !build.rule->copiesItsInput() && !build.rule->passesItsInputOn();

    if (build.out.empty()) {
        if (entry.noInput || (build.inputs.empty() && !build.atRun)) fail("rule produces no output fields");
        for (int s : build.inputs) build.consume(s);
    } else if (entry.noInput) {
        outputWithoutInput(build);
    } else if (build.rule->hasEmptyOutputSemantics()) {
        // The rule's result is a value of its own: every field and variable it read stays as it was,
        // readable by later statements. The temporaries of an expression are read once, here.
        build.outSlot = outputByFirstField(build);
        if (!build.allFields)
            for (auto const& reference : mapper->getFields())
                if (etl_parser::Transformer::isTemporaryName(reference.field))
                    if (auto found = nameToSlot.find(reference.field);
                        found != nameToSlot.end() && found->second != build.outSlot)
                        build.consume(found->second);
    } else if (!entry.outputName.empty()) {
        outputNamed(build);
    } else if (mapInPlace(build)) {
        return;
    }
    finishRule(build, firstStep, before);
}

void ChainPlanCompiler::checkNamesRead(TMRuleChain::RuleEntry const& entry) {
    TMRule const* rule = entry.rule;
    // A copy finds what it copies by name when the row runs, so a name the chain does not have at
    // all (a variable an earlier block of a group named), or no longer has, would quietly copy
    // nothing.
    if (rule->copiesItsInput())
        for (std::string const& name : rule->getUnconditionalFieldRefs()) {
            if (etl_parser::Transformer::isTemporaryName(name) || nameToSlot.find(name) != nameToSlot.end()) continue;
            if (ownNameHoldingNothing(name)) continue;
            if (chainHasFieldNamed(name)) failOutOfScope(name);
            failNotInScope(name);
        }
    // The temporaries a rule reads among its parameters (an operator's operands) are parts of its
    // expression.
    if (!rule->copiesItsInput())
        for (std::string const& name : entry.inputNames)
            if (etl_parser::Transformer::isTemporaryName(name))
                if (auto found = nameToSlot.find(name); found != nameToSlot.end()) notePartOfExpression(found->second);
}

void ChainPlanCompiler::readNamedInputs(RuleBuild& build) {
    for (auto const& reference : build.mapper->getFields()) {
        auto found = nameToSlot.find(reference.field);
        if (found == nameToSlot.end() && ownNameHoldingNothing(reference.field)) found = nameToSlot.find(reference.field);
        if (found == nameToSlot.end()) {
            if (chainHasFieldNamed(reference.field)) failOutOfScope(reference.field);
            failNotInScope(reference.field);
        }
        build.inputs.push_back(found->second);
        build.inputNames.push_back(declaredName(reference.field));
        if (etl_parser::Transformer::isTemporaryName(reference.field) && !build.rule->copiesItsInput())
            notePartOfExpression(found->second);
    }
}

int ChainPlanCompiler::outputByFirstField(RuleBuild& build) {
    int const slot = build.out[0]->isAnonymous() ? newSlot() : bindOrNew(build.out[0]->getName());
    live.insert(slot);
    return slot;
}

void ChainPlanCompiler::outputWithoutInput(RuleBuild& build) {
    // A rule that takes no input makes a value of its own; unnamed, it ends the other fields' scope.
    build.outSlot = build.entry.outputName.empty() ? outputByFirstField(build) : bindOrNew(build.entry.outputName);
    live.insert(build.outSlot);
    FieldInputMapper const* mapper = build.mapper;
    if (build.rule->isNoInput() || mapper == nullptr) {
        // reads nothing, consumes nothing
    } else if (mapper->usesAllFields()) {
        int const bound = (chain.isSourceFieldMapChain() || chain.passThroughPreserved) ? p : 0;
        for (int s : live) {
            if (s == build.outSlot || isProtected(s, bound)) continue;
            build.inputs.push_back(s);
            build.consume(s);
        }
    } else {
        for (auto const& reference : mapper->getFields()) {
            auto found = nameToSlot.find(reference.field);
            if (found == nameToSlot.end() || found->second == build.outSlot) continue;
            build.inputs.push_back(found->second);
            build.inputNames.push_back(declaredName(reference.field));
            build.consume(found->second);
        }
    }
    if (build.rule->hasEmptyOutputSemantics())
        for (int s : live)
            if (s != build.outSlot) build.consume(s);
}

void ChainPlanCompiler::outputNamed(RuleBuild& build) {
    if (build.out.size() > 1) fail("dedicated output but rule has multiple output fields");
    int const outSlot = bindOrNew(build.entry.outputName);
    build.outSlot = outSlot;
    // A rule that gives no result leaves NULL in its named output, whatever the output held
    // before (`:v => Map(...) => :v' the value it read, `=> :w' an earlier value of w).
    build.step.namedOutput = true;
    build.step.resultReplacesInput = std::find(build.inputs.begin(), build.inputs.end(), outSlot) != build.inputs.end();
    live.insert(outSlot);
    build.step.outputField = build.out[0];
    int const now = flow.now().output;
    if (!build.atRun && build.rule->consumesSingleArrayInput() && build.allFields && now != -1 && now != outSlot) {
        build.inputs = {now};
        build.inputNames = {nameOf(now)};
        build.consume(now);
    } else if (build.rule->forcesDelete() && build.allFields) {
        int const consumeBound = chain.isSourceFieldMapChain() ? 0 : p;
        for (int s : live)
            if (s != outSlot && !isProtected(s, consumeBound)) build.consume(s);
    }
}

bool ChainPlanCompiler::mapInPlace(RuleBuild& build) {
    TMRuleChain::RuleEntry const& entry = build.entry;
    TMRule const* rule = build.rule;
    if (build.atRun) {
        // Each value the row's path left is mapped in its own slot; the values stay where they are.
        ChainStep& step = build.step;
        step.valuesAtRun = step.mapsEachValue = true;
        step.collect = entry.producesArray;
        step.conditionalRule = rule->isConditionallyChained() ? rule->getConditionalRule() : nullptr;
        step.outputField = build.out[0];
        steps.push_back(std::move(step));
        flow.keptAtRun();
        return true;
    }
    std::vector<int>& inputs = build.inputs;
    if (build.allFields && flow.now().output != -1) {
        inputs = {flow.now().output};
        build.inputNames = {nameOf(inputs[0])};
    }
    if (inputs.empty()) fail("mapping in-place with no input slots");
    if (inputs.size() > 1) {
        // A step per value, each in its slot: the statement gives them all.
        std::size_t const first = steps.size();
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            ChainStep each;
            each.kind = RuleStep;
            each.rule = rule;
            each.inputSlots = {inputs[i]};
            each.outputSlot = inputs[i];
            each.valueSlot = inputs[i];
            each.addsValue = i > 0;
            if (i < build.out.size()) each.outputField = build.out[i];
            each.collect = entry.producesArray;
            each.conditionalRule = rule->isConditionallyChained() ? rule->getConditionalRule() : nullptr;
            if (entry.producesArray) each.queueStep = static_cast<int>(first);
            if (!build.allFields) each.inputNames = {build.inputNames[i]};
            steps.push_back(std::move(each));
        }
        gave(inputs[0], inputs);
        return true;
    }
    build.outSlot = inputs[0];
    std::string const& inputName = build.inputNames[0];
    // (Mapping nothing, it leaves every name where it was.)
    if (!build.step.mapsNothing && inputName != build.out[0]->getName()) {
        if (!inputName.empty()) nameToSlot.erase(inputName);
        nameToSlot[build.out[0]->getName()] = build.outSlot;
    }
    return false;
}

void ChainPlanCompiler::finishRule(RuleBuild& build, std::size_t firstStep, ValuesAt const& before) {
    TMRule const* rule = build.rule;
    for (int s : build.consumed) {
        live.erase(s);
        unbindSlot(s);
    }
    ChainStep& step = build.step;
    // A rule that copies a field takes one holding no value as no error: it is not refused one.
    if (rule->copiesItsInput()) std::fill(build.inputNames.begin(), build.inputNames.end(), std::string());
    step.inputSlots = std::move(build.inputs);
    step.deleteSlots = build.consumed;
    step.collect = build.entry.producesArray;
    step.conditionalRule = rule->isConditionallyChained() ? rule->getConditionalRule() : nullptr;
    if (build.mapper != nullptr && !build.mapper->usesAllFields() && build.inputNames.size() == step.inputSlots.size())
        step.inputNames = std::move(build.inputNames);
    step.outputSlot = build.outSlot;
    step.valuesAtRun = build.atRun;
    if (build.outSlot >= 0) live.insert(build.outSlot);
    steps.push_back(std::move(step));
    noteExpressionStart(build.entry, steps.back(), firstStep, before, !build.allFields);
    gave(build.outSlot, build.outSlot >= 0 ? std::vector<int>{build.outSlot} : std::vector<int>{});
}

void ChainPlanCompiler::noteExpressionStart(TMRuleChain::RuleEntry const& entry, ChainStep const& step,
                                            std::size_t firstStep, ValuesAt const& before, bool readsByName) {
    if (step.outputSlot < 0 || !etl_parser::Transformer::isTemporaryName(entry.outputName)) return;
    std::pair<std::size_t, ValuesAt> start{firstStep, before};
    // A step that reads a temporary by its name belongs to the expression that computed it. One
    // that reads the chain's values (a comparison of `(:a <= 0) && ...', which reads only its
    // parameters) reads the value the statement before gave: that statement is no part of it.
    if (readsByName)
        for (int read : step.inputSlots)
            if (auto found = expressionStart.find(read); found != expressionStart.end() && found->second.first < start.first)
                start = found->second;
    for (std::string const& name : entry.inputNames)
        if (auto slot = nameToSlot.find(name); slot != nameToSlot.end())
            if (auto found = expressionStart.find(slot->second);
                found != expressionStart.end() && found->second.first < start.first)
                start = found->second;
    expressionStart[step.outputSlot] = std::move(start);
}

void ChainPlanCompiler::readChainValues(TMRule const* rule, int inputBound, std::vector<int>& inputs,
                                        std::vector<std::string>& inputNames) const {
    ValuesAt const& now = flow.now();
    if (now.atStart()) {
        // At the start of a body of logic, the values it starts from; the variables they came
        // with are there to be named.
        inputs = valuesAtStart(inputBound);
    } else {
        inputs.clear();
        for (int s : live)
            if (!isProtected(s, inputBound)) inputs.push_back(s);
        // After a statement, the value it gave. (A rule that takes every value it is given away,
        // Use, still takes them all.) A variable named before a group is no field of a block's
        // chain, though the block reads it by name: where a statement gave it (a JumpIf that
        // tested it), it is the value, as long as a name still bears it.
        std::vector<int> current;
        for (int s : now.values)
            if (live.count(s) != 0 || (s < p && !nameOf(s).empty())) current.push_back(s);
        if (!current.empty() && !rule->forcesDelete()) inputs = std::move(current);
    }
    inputNames.clear();
    for (int s : inputs) inputNames.push_back(nameOf(s));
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
