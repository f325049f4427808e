#include "tm/tm_field_rule_handler.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "db/database.h"
#include "parser/transformer.h"
#include "tm/rules/spawn.h"
#include "tm/tm_rule_creator.h"

namespace {
bool contains(std::vector<AbstractField const*> const& list, AbstractField const* field) {
    return std::find(list.begin(), list.end(), field) != list.end();
}

// How many leading entries two field lists share. A statement's field lists before and after it
// mostly share all but their last few entries, so the membership questions below only search
// what follows. Compared a block at a time: a long chain asks this for every statement.
std::size_t commonPrefix(std::vector<AbstractField const*> const& a, std::vector<AbstractField const*> const& b) {
    std::size_t const n = std::min(a.size(), b.size());
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
    while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock * sizeof(AbstractField const*)) == 0)
        i += kBlock;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Membership in a field list for many questions: a scan for a few, a sorted copy otherwise, so
// that a long chain does not pay list length times list length per statement. The list may grow
// while the set is in use, when each appended field is passed to insert.
class FieldSet {
public:
    FieldSet(std::vector<AbstractField const*> const& list, std::size_t questions) : list_(list) {
        if (questions > kScanLimit) {
            sorted_ = list;
            std::sort(sorted_.begin(), sorted_.end(), std::less<AbstractField const*>());
            useSorted_ = true;
        }
    }
    bool contains(AbstractField const* field) const {
        if (!useSorted_) return ::contains(list_, field);
        return std::binary_search(sorted_.begin(), sorted_.end(), field, std::less<AbstractField const*>());
    }
    void insert(AbstractField const* field) {
        if (useSorted_)
            sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), field, std::less<AbstractField const*>()),
                           field);
    }

private:
    static constexpr std::size_t kScanLimit = 16;
    std::vector<AbstractField const*> const& list_;
    std::vector<AbstractField const*> sorted_;
    bool useSorted_ = false;
};

// Appends each of `extra` that `fields` does not hold yet, in order.
void appendMissing(std::vector<AbstractField const*>& fields, std::vector<AbstractField const*> const& extra) {
    FieldSet present(fields, extra.size());
    for (AbstractField const* f : extra) {
        if (present.contains(f)) continue;
        fields.push_back(f);
        present.insert(f);
    }
}

// Whether `list` holds every entry of `wanted`.
bool containsAll(std::vector<AbstractField const*> const& list, std::vector<AbstractField const*> const& wanted) {
    std::size_t const shared = commonPrefix(wanted, list);
    FieldSet const set(list, wanted.size() - shared);
    return std::all_of(wanted.begin() + static_cast<std::ptrdiff_t>(shared), wanted.end(),
                       [&](AbstractField const* f) { return set.contains(f); });
}


std::optional<std::string> stringMember(boost::json::object const& object, char const* key) {
    auto const* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

// The field part of a {"@type":"TableField"} parameter.
std::optional<std::string> referencedField(boost::json::value const& param) {
    if (!param.is_object()) return std::nullopt;
    auto const& object = param.as_object();
    if (stringMember(object, "@type") != "TableField") return std::nullopt;
    return stringMember(object, "field");
}

void deleteRules(std::list<ParsedRule>& entries) {
    for (ParsedRule& entry : entries) delete std::get<0>(entry);
    entries.clear();
}
}  // namespace

// The positions of a field list's non-null fields by exact name. A chain's list mostly grows at
// its end from one statement to the next, so each question re-indexes only what follows the
// entries the list still shares with the last one seen: a name question costs the changed tail,
// not a pass over every field's name. Names are kept as seen, so a field that died since is
// never read.
class TMFieldRuleHandler::FieldNameIndex {
public:
    std::optional<std::size_t> find(std::vector<AbstractField const*> const& list, std::string const& name) {
        sync(list);
        auto const it = byName_.find(name);
        if (it == byName_.end()) return std::nullopt;
        std::size_t const first = it->second.front();
        // A field whose name changed in place since it was indexed: answer from the list itself.
        if (list[first]->getName() != name) {
            clear();
            sync(list);
            auto const again = byName_.find(name);
            if (again == byName_.end()) return std::nullopt;
            return again->second.front();
        }
        return first;
    }

private:
    void clear() {
        seen_.clear();
        names_.clear();
        byName_.clear();
    }

    void sync(std::vector<AbstractField const*> const& list) {
        std::size_t const keep = commonPrefix(seen_, list);
        while (seen_.size() > keep) {
            if (seen_.back() != nullptr) {
                auto const at = byName_.find(names_.back());
                at->second.pop_back();
                if (at->second.empty()) byName_.erase(at);
            }
            seen_.pop_back();
            names_.pop_back();
        }
        for (std::size_t i = keep; i < list.size(); ++i) {
            AbstractField const* f = list[i];
            seen_.push_back(f);
            names_.push_back(f != nullptr ? f->getName() : std::string());
            if (f != nullptr) byName_[names_.back()].push_back(i);
        }
    }

    std::vector<AbstractField const*> seen_;
    std::vector<std::string> names_;
    // Name -> ascending positions; every list holds at least one.
    std::unordered_map<std::string, std::vector<std::size_t>> byName_;
};

TMFieldRuleHandler::TMFieldRuleHandler(std::vector<AbstractField const*>& fields_, TransformLookups const& lookups_,
                                       CdmTableContext const* table_, std::list<TMFieldImpl>& syntheticFields_)
    : fields(fields_),
      fieldNames(std::make_unique<FieldNameIndex>()),
      syntheticFields(syntheticFields_),
      lookups(lookups_),
      cdmTable(table_),
      firstValue(fields_.empty() ? nullptr : fields_.front()) {
    if (!fields.empty() && fields.front() != nullptr && fields.front()->asField() != nullptr)
        table = fields.front()->asField()->getTable();
}

TMFieldRuleHandler::~TMFieldRuleHandler() {
    // Rules nobody took over (the logic failed part-way, a group was never closed) go with the
    // handler. The field list may point at their output fields: it must not outlive them.
    bool const dropsRules = (ownsRules && !rules.empty()) || !savedRules.empty() || !currentBlockRules.empty() ||
                            std::any_of(finishedBlocks.begin(), finishedBlocks.end(),
                                        [](std::list<ParsedRule> const& block) { return !block.empty(); });
    if (ownsRules) deleteRules(rules);
    deleteRules(savedRules);
    deleteRules(currentBlockRules);
    for (auto& block : finishedBlocks) deleteRules(block);
    if (dropsRules) fields.clear();
}

std::optional<std::size_t> TMFieldRuleHandler::fieldIndexByName(std::string const& name) {
    return fieldNames->find(fields, name);
}

bool TMFieldRuleHandler::newMode() const { return cdmTable != nullptr && cdmTable->isNewMode(); }

void TMFieldRuleHandler::appendEntry(ParsedRule entry) {
    (inBlockGroup ? currentBlockRules : rules).push_back(std::move(entry));
}

void TMFieldRuleHandler::parsingFailed() {
    deleteRules(rules);
    fields.clear();
}

bool TMFieldRuleHandler::isRuleConditionalChainable(std::string const& ruleName) {
    return TMRuleCreator::isConditionalChainable(ruleName);
}
bool TMFieldRuleHandler::isRuleAggregating(std::string const& ruleName) {
    return TMRuleCreator::isAggregating(ruleName);
}
bool TMFieldRuleHandler::isRuleNoInput(std::string const& ruleName) { return TMRuleCreator::isNoInput(ruleName); }
bool TMFieldRuleHandler::isRuleMappingInPlace(std::string const& ruleName) {
    return TMRuleCreator::isMappingInPlace(ruleName);
}

// Asked before any statement is handled: an arrow's chain starts from its one source field.
std::string TMFieldRuleHandler::startingValueName() {
    if (fields.size() != 1 || fields[0] == nullptr || fields[0]->isAnonymous()) return {};
    return fields[0]->getName();
}

// Asked before any statement is handled: a field's logic starts from one value per arrow.
bool TMFieldRuleHandler::startsFromSeveralValues() { return fields.size() > 1; }

// Asked before any statement is handled: the type the values the logic starts from share.
std::string TMFieldRuleHandler::startingValueType() {
    std::optional<ValueType> shared;
    for (AbstractField const* field : fields) {
        if (field == nullptr) return {};
        if (shared && *shared != field->getType()) return {};
        shared = field->getType();
    }
    switch (shared.value_or(ValueType::Unknown)) {
        case ValueType::String: return "string";
        case ValueType::Integer: return "integer";
        case ValueType::Float: return "float";
        case ValueType::Date: return "date";
        case ValueType::Boolean: return "boolean";
        default: return {};
    }
}

ValueType TMFieldRuleHandler::elementsOf(std::vector<AbstractField const*> const& read) const {
    ValueType shared = ValueType::Unknown;
    for (AbstractField const* field : read) {
        if (field == nullptr || field->getType() != ValueType::Array) continue;
        auto const known = arrayElements.find(field);
        if (known == arrayElements.end()) return ValueType::Unknown;
        if (shared != ValueType::Unknown && shared != known->second) return ValueType::Unknown;
        shared = known->second;
    }
    return shared;
}

std::set<std::string> TMFieldRuleHandler::conditionNames() const { return conditionNamesIn(rules); }

std::set<std::string> TMFieldRuleHandler::conditionNamesIn(std::list<ParsedRule> const& entries) {
    // Backwards from each jump: the variable it tests, and the temporaries of the expression that
    // computed it.
    std::set<std::string> names;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        TMRule const* rule = std::get<0>(*it);
        if (rule == nullptr) continue;
        int const kind = rule->getControlFlowKind();
        bool const jump = kind == JumpIfFlow || kind == JumpIfNotFlow;
        if (!jump && names.count(std::get<3>(*it)) == 0) continue;
        auto read = [&](std::string const& name) {
            if (jump || etl_parser::Transformer::isTemporaryName(name)) names.insert(name);
        };
        if (FieldInputMapper const* mapper = rule->getInputMapper(); mapper != nullptr && !mapper->usesAllFields())
            for (auto const& reference : mapper->getFields()) read(reference.field);
        for (std::string const& name : std::get<5>(*it)) read(name);
    }
    return names;
}

AbstractField const* TMFieldRuleHandler::valueNamedJustBefore() const {
    if (valueAtMark) return nullptr;
    std::list<ParsedRule> const& entries = inBlockGroup ? currentBlockRules : rules;
    if (entries.empty()) return nullptr;
    ParsedRule const& last = entries.back();
    TMRule const* rule = std::get<0>(last);
    std::string const& named = std::get<3>(last);
    if (rule == nullptr || rule->getControlFlowKind() != 0 || named.empty() || conditionNamesIn(entries).count(named) != 0)
        return nullptr;
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (*it != nullptr && (*it)->getName() == named) return *it;
    return nullptr;
}

AbstractField const* TMFieldRuleHandler::valueField() const {
    if (valueAtMark) return *valueAtMark;
    std::list<ParsedRule> const& entries = inBlockGroup ? currentBlockRules : rules;
    std::set<std::string> const conditions = conditionNamesIn(entries);
    std::string named;
    bool given = false;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        TMRule const* rule = std::get<0>(*it);
        if (rule != nullptr && rule->getControlFlowKind() != 0) continue;
        // The statement that computed a condition gives no value of the logic.
        if (conditions.count(std::get<3>(*it)) != 0) continue;
        named = std::get<3>(*it);
        // A rule that maps the one field it reads in place leaves the value under that name.
        if (FieldInputMapper const* mapper = rule != nullptr ? rule->getInputMapper() : nullptr;
            named.empty() && dynamic_cast<TMMappingRule const*>(rule) != nullptr && mapper != nullptr &&
            !mapper->usesAllFields() && mapper->getFields().size() == 1)
            named = mapper->getFields().front().field;
        given = true;
        break;
    }
    for (auto it = fields.rbegin(); it != fields.rend() && !named.empty(); ++it)
        if (*it != nullptr && (*it)->getName() == named) return *it;
    // Where no statement gave one yet, the value the logic starts from, not a field a condition
    // brought in to be read.
    if (!given)
        for (AbstractField const* field : fields)
            if (field != nullptr && conditions.count(field->getName()) == 0) return field;
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (*it != nullptr && conditions.count((*it)->getName()) == 0) return *it;
    return nullptr;
}

std::list<ParsedRule> TMFieldRuleHandler::getRules() const {
    ownsRules = false;
    return rules;
}

std::vector<std::string> TMFieldRuleHandler::getPreservedVarNames() const {
    std::vector<std::string> names;
    for (AbstractField const* f : preservedVars) names.push_back(f != nullptr ? f->getName() : std::string());
    return names;
}

void TMFieldRuleHandler::cleanRuleList() { deleteRules(rules); }

void TMFieldRuleHandler::validateOutputTypes() {
    if (fields.size() != outputTypes.size())
        throw SyntaxError("The commands of a conditional chain must return the same number of output fields");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        AbstractField const* now = fields[i];
        AbstractField const* first = outputTypes[i];
        if (now == first) continue;
        if (now == nullptr || first == nullptr || now->getType() != first->getType()) {
            throw SyntaxError(
                "Types returned by the commands of a conditional chain must be identical. The field `" +
                (now != nullptr ? now->getName() : std::string()) + "' doesn't meet this requirement");
        }
        if (now->getName() != first->getName()) fields[i] = first;
    }
}

void TMFieldRuleHandler::handleRule(std::vector<std::string> const& ruleNames,
                                    std::vector<boost::json::array> const& params, FieldInputMapper const& inputs,
                                    FieldOutputMapper const& outputs, std::vector<int> const& resultSizes) {
    try {
        refuseReadOfValuesPerArrow(params, inputs);
        if (std::string const block = blockNamedByCopy(ruleNames, params, inputs, outputs); !block.empty()) {
            // A named block whose statements may give no value where the chain may hold one value
            // per arrow (the lowering knows the paths, which this statement alone does not show):
            // the chain keeps every value, and the name holds none (no name holds several).
            namingValuesPerArrow.insert(block);
            return;
        }
        if (!outputs.usesAllFields())
            for (auto const& named : outputs.getFields()) namingValuesPerArrow.erase(named.field);
        handleRuleStatement(ruleNames, params, inputs, outputs, resultSizes);
        bool const condition = testsCondition(ruleNames, inputs, outputs);
        if (condition) setConditionsAside();
        std::vector<Morvane::TableField> const& named = outputs.getFields();
        BasicValuesAt<AbstractField const*> const before = valuesBefore(params, inputs);
        bool const controlFlow = ruleNames.size() == 1 && isControlFlowRule(ruleNames[0]);
        if (controlFlow) typing.holdArrays(arraysOnThisPath());
        followJumps(ruleNames, params, condition, named.size() == 1 ? named.front().field : std::string());
        followValues(ruleNames, params, inputs, outputs, condition, before);
        if (controlFlow && ruleNames[0] == "Mark") arraysAsThePathsBringThem();
    } catch (...) {
        parsingFailed();
        throw;
    }
}

void TMFieldRuleHandler::followJumps(std::vector<std::string> const& ruleNames,
                                     std::vector<boost::json::array> const& params, bool condition,
                                     std::string const& named) {
    // A path that only a jump reaches (a later branch of an If or Switch, the statements after a
    // mark a JumpTo goes to) starts from the fields as the jump left them: a rule an earlier
    // branch ran, or a statement the jump passed by, changed nothing there. The variables they
    // named stay readable by name.
    std::string const& name = ruleNames.size() == 1 ? ruleNames[0] : std::string();
    if (!isControlFlowRule(name)) {
        // (A statement after a jump that always goes is reached by none: the mark after it still is
        // reached only by jumps.)
        if (valueAtMark) {
            valueBeforeCondition = valueAtMark;
            namedBeforeCondition.clear();
        }
        if (valueBeforeCondition) namedBeforeCondition.push_back(named);
        valueAtMark.reset();
        return;
    }
    // The statements that computed an If's or Switch's condition gave no value: the branches start
    // from the value the mark had (the condition may have brought in the field it reads).
    if (condition && valueBeforeCondition &&
        std::all_of(namedBeforeCondition.begin(), namedBeforeCondition.end(),
                    [this](std::string const& name) { return conditions.count(name) != 0; }))
        valueAtMark = valueBeforeCondition;
    valueBeforeCondition.reset();
    namedBeforeCondition.clear();
    auto label = [&](std::size_t at) -> std::string {
        if (params.empty() || params[0].size() <= at || !params[0][at].is_string()) return {};
        return std::string(params[0][at].as_string());
    };
    if (name == "Mark") {
        std::string const mark = label(0);
        variablesComeBackAt(mark);
        auto const jumped = atJump.find(mark);
        if (afterJump && jumped != atJump.end()) {
            fields = jumped->second.fields;
            valueAtMark = jumped->second.value;
            if (jumped->second.jumps == 1) variablesAsTheJumpLeftThem(mark);
        }
        if (jumped != atJump.end()) atJump.erase(jumped);
        afterJump = false;
        return;
    }
    std::string const target = name == "JumpTo" ? label(0) : name == "Break" ? std::string() : label(1);
    if (!target.empty()) {
        auto const saved = atJump.try_emplace(target, AtJump{fields, valueField(), preservedVars, 0, {}}).first;
        ++saved->second.jumps;
    }
    afterJump = name == "JumpTo" || name == "Break";
    if (afterJump) goesOnAt = target;
}

BasicValuesAt<AbstractField const*> TMFieldRuleHandler::valuesBefore(std::vector<boost::json::array> const& params,
                                                                    FieldInputMapper const& inputs) const {
    // A statement that reads a temporary by name belongs to the expression that computed it: the
    // values before it are those before the expression's first statement.
    std::vector<std::string> read;
    if (!inputs.usesAllFields())
        for (auto const& reference : inputs.getFields()) read.push_back(reference.field);
    for (boost::json::array const& call : params)
        for (boost::json::value const& param : call)
            if (auto const name = referencedField(param)) read.push_back(*name);
    std::pair<std::size_t, BasicValuesAt<AbstractField const*>> earliest{typedStatements, typing.now()};
    for (std::string const& name : read)
        if (auto found = expressionStart.find(name); found != expressionStart.end() && found->second.first < earliest.first)
            earliest = found->second;
    return earliest.second;
}

void TMFieldRuleHandler::followValues(std::vector<std::string> const& ruleNames,
                                      std::vector<boost::json::array> const& params, FieldInputMapper const& inputs,
                                      FieldOutputMapper const& outputs, bool condition,
                                      BasicValuesAt<AbstractField const*> const& before) {
    // The typing follows the chain's values as the plan does (chain_values.h), a value by the
    // field it was made as.
    auto canonical = [this](AbstractField const* field) { return canonicalValue(field); };
    std::string const& name = ruleNames.size() == 1 ? ruleNames[0] : std::string();
    auto label = [&](std::size_t at) -> std::string {
        if (params.empty() || params[0].size() <= at || !params[0][at].is_string()) return {};
        return std::string(params[0][at].as_string());
    };
    std::size_t const statement = typedStatements++;
    if (name == "Mark") {
        typing.mark(label(0), false);
    } else if (name == "JumpTo" || name == "Break") {
        typing.jump(name == "Break" ? std::string("__end__") : label(0), true);
    } else if (name == "JumpIf" || name == "JumpIfNot") {
        // The test of an If's or Switch's condition is no statement: the values go on as they were
        // before the condition was computed. A JumpIf the text wrote gives the value it tested.
        if (condition) {
            typing.restore(before);
        } else if (!outputs.usesAllFields() && !outputs.getFields().empty()) {
            // The test of a condition on a variable (`If (:flag)'), which names what it tests: the
            // values go on as they were.
        } else if (!inputs.usesAllFields() && inputs.getFields().size() == 1) {
            auto const at = fieldIndexByName(inputs.getFields().front().field);
            AbstractField const* tested = at ? canonical(fields[*at]) : nullptr;
            typing.gave(tested, {tested});
        }
        typing.jump(label(1), false);
    } else if (typing.now().atRun && inputs.usesAllFields() && outputs.usesAllFields() && !ruleNames.empty() &&
               TMRuleCreator::isMappingInPlace(ruleNames[0])) {
        // Mapped in place, the values stay where the row's path left them.
        typing.keptAtRun();
    } else if (worksOnNothing(inputs) && outputs.usesAllFields() && !ruleNames.empty() &&
               TMRuleCreator::isMappingInPlace(ruleNames[0])) {
        // Mapping in place where the chain holds no value, it maps nothing and gives none.
    } else {
        AbstractField const* value = canonical(valueField());
        typing.gave(value, {value});
        if (!outputs.usesAllFields() && outputs.getFields().size() == 1 &&
            etl_parser::Transformer::isTemporaryName(outputs.getFields().front().field))
            expressionStart[outputs.getFields().front().field] = {statement, before};
    }
}

AbstractField const* TMFieldRuleHandler::canonicalValue(AbstractField const* field) {
    if (field == nullptr || field->isAnonymous()) return field;
    return variablesMade.try_emplace(field->getName(), field).first->second;
}

AbstractField const* TMFieldRuleHandler::valueBeforeGroup() const {
    BasicValuesAt<AbstractField const*> const& before = typingAroundGroup.flow.now();
    if (!before.atRun && before.output != nullptr) return before.output;
    return firstValue;
}

bool TMFieldRuleHandler::worksOnNothing(FieldInputMapper const& inputs) const {
    return inBlockGroup && inputs.usesAllFields() && typing.reachable() && typing.now().atStart();
}

BasicValueFlow<AbstractField const*>::Arrays TMFieldRuleHandler::arraysOnThisPath() const {
    BasicValueFlow<AbstractField const*>::Arrays arrays;
    std::vector<AbstractField const*> const* const lists[] = {&fields, &preservedVars};
    for (std::vector<AbstractField const*> const* list : lists)
        for (AbstractField const* field : *list)
            if (field != nullptr && !field->isAnonymous() && field->getType() == ValueType::Array)
                arrays.try_emplace(field->getName(), field);
    return arrays;
}

void TMFieldRuleHandler::arraysAsThePathsBringThem() {
    // A name is an array after the mark where a path that reaches it brings one, whatever the
    // other paths wrote; elsewhere it is none, though a path the jumps passed by made it one there
    // (its variables stay readable by name, and hold nothing on this path).
    auto const& arrays = typing.arrays();
    auto settle = [&](std::vector<AbstractField const*>& list) {
        for (AbstractField const*& field : list) {
            if (field == nullptr || field->isAnonymous() || offered.count(field->getName()) != 0) continue;
            auto const array = arrays.find(field->getName());
            if (array != arrays.end()) {
                if (field->getType() != ValueType::Array) field = array->second;
            } else if (field->getType() == ValueType::Array) {
                field = holdingNothing(field);
            }
        }
    };
    settle(fields);
    settle(preservedVars);
    reindexPreservedVars();
    // One a jump brings that neither list names any more is readable by its name.
    for (auto const& [name, array] : arrays)
        if (preservedIndex.count(name) == 0 && !fieldIndexByName(name)) {
            preservedIndex.emplace(name, preservedVars.size());
            preservedVars.push_back(array);
        }
}

AbstractField const* TMFieldRuleHandler::holdingNothing(AbstractField const* array) {
    auto const [at, isNew] = nothingFor.try_emplace(array, nullptr);
    if (isNew) {
        // Typed as one of the array's values, as the variable would be that another path writes
        // with one value: the path holds none, and a rule that reads it skips the row.
        ValueType type = ValueType::Unknown;
        if (auto const one = oneValueTypes.find(array); one != oneValueTypes.end())
            type = one->second;
        else if (auto const element = arrayElements.find(array); element != arrayElements.end())
            type = element->second;
        TMFieldImpl& nothing = syntheticFields.emplace_back(array);
        nothing.overrideType(type);
        at->second = &nothing;
    }
    return at->second;
}

void TMFieldRuleHandler::variablesAsTheJumpLeftThem(std::string const& mark) {
    auto const left = atJump.find(mark);
    if (left == atJump.end()) return;
    std::vector<AbstractField const*> const& variables = left->second.variables;
    std::unordered_map<std::string, AbstractField const*> byName;
    for (AbstractField const* variable : variables)
        if (variable != nullptr) byName.try_emplace(variable->getName(), variable);
    // A name the passed-by statements gave anew is, on the jump's path, the field or the arrow's
    // variable of that name where there is one.
    auto givenElsewhere = [this](std::string const& name) {
        if (fieldIndexByName(name) || offered.count(name) != 0) return true;
        if (table == nullptr) return false;
        for (Field* f : table->getFields())
            if (f != nullptr && f->getName() == name) return true;
        return false;
    };
    // What the statements the jump passed by named waits at the mark where their own path goes on.
    std::unordered_map<std::string, AbstractField const*> scratch;
    auto const goesOn = goesOnAt.empty() ? atJump.end() : atJump.find(goesOnAt);
    auto& setAside = goesOn == atJump.end() ? scratch : goesOn->second.setAside;
    std::vector<AbstractField const*> kept;
    for (AbstractField const* variable : preservedVars) {
        if (variable == nullptr) {
            kept.push_back(variable);
            continue;
        }
        std::string const& name = variable->getName();
        auto const was = byName.find(name);
        if (was != byName.end()) {
            if (was->second != variable) setAside[name] = variable;
            kept.push_back(was->second);
        } else if (givenElsewhere(name)) {
            setAside[name] = variable;
        } else {
            kept.push_back(variable);
        }
    }
    // (and one a passed-by statement took away is there still).
    for (AbstractField const* variable : variables)
        if (variable != nullptr && std::find(kept.begin(), kept.end(), variable) == kept.end()) kept.push_back(variable);
    preservedVars = std::move(kept);
    reindexPreservedVars();
}

void TMFieldRuleHandler::variablesComeBackAt(std::string const& mark) {
    auto const back = atJump.find(mark);
    if (back == atJump.end()) return;
    for (auto const& [name, variable] : back->second.setAside) {
        auto const [at, isNew] = preservedIndex.try_emplace(name, preservedVars.size());
        if (isNew) preservedVars.push_back(variable);
        else preservedVars[at->second] = variable;
    }
    back->second.setAside.clear();
}

bool TMFieldRuleHandler::testsCondition(std::vector<std::string> const& ruleNames, FieldInputMapper const& inputs,
                                        FieldOutputMapper const& outputs) {
    // The lowering's test of an If's or Switch's condition names the variable it tests as its
    // input and its output; a JumpIf the text wrote names no output.
    return ruleNames.size() == 1 && ruleNames[0] == "JumpIf" && inputs.getFields().size() == 1 &&
           !outputs.usesAllFields() && outputs.getFields().size() == 1 &&
           etl_parser::Transformer::isTemporaryName(inputs.getFields()[0].field);
}

void TMFieldRuleHandler::setConditionsAside() {
    // A condition is no value of the logic: a rule reading the chain's values, and typed by
    // them, does not see it. It stays readable by name (a Switch compares its value case by case).
    for (std::string const& name : conditionNamesIn(inBlockGroup ? currentBlockRules : rules)) {
        if (!etl_parser::Transformer::isTemporaryName(name)) continue;
        conditions.insert(name);
        if (auto at = fieldIndexByName(name)) fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(*at));
    }
}

namespace {
// The rules the text's operators stand for, with the operator as the text writes it.
std::map<std::string, std::string> const kOperatorSigns = {
    {"Add", "+"},       {"Subtract", "-"},     {"Multiply", "*"},        {"Divide", "/"},
    {"Equal", "="},     {"NotEqual", "<>"},    {"LessThan", "<"},        {"GreaterThan", ">"},
    {"LessThanOrEqual", "<="}, {"GreaterThanOrEqual", ">="}, {"And", "&&"}, {"Or", "||"},
    {"Concat", "++"}};
}  // namespace

std::string TMFieldRuleHandler::statementText(std::string const& ruleName) {
    auto const op = kOperatorSigns.find(ruleName);
    if (op != kOperatorSigns.end()) return "the operator `" + op->second + "'";
    return ruleName + "(...)";
}

std::string TMFieldRuleHandler::plainMessage(std::string text, std::string const& ruleName,
                                             FieldInputMapper const& inputs, boost::json::array const& params) {
    // A field the statement names that no statement before it named.
    std::vector<std::string> named;
    for (auto const& reference : inputs.getFields())
        if (reference.table.empty()) named.push_back(reference.field);
    for (auto const& param : params)
        if (auto name = referencedField(param); name && stringMember(param.as_object(), "table").value_or("").empty())
            named.push_back(*name);
    bool const unresolved = text.find(" doesn't exist in input set") != std::string::npos ||
                            text.find("' doesn't exist in the input") != std::string::npos ||
                            text.find("doesn't reference a source field") != std::string::npos;
    for (std::string const& name : named)
        if (unresolved && !name.empty() && !fieldIndexByName(name) && !etl_parser::Transformer::isTemporaryName(name))
            return "`:" + name + "' holds no value here: no statement before this one names it, and the logic is "
                   "given no field of that name. A variable is readable after the statement that names it; one that "
                   "only another branch of an If or Switch names holds nothing in this branch. It is read by " +
                   statementText(ruleName) + ".";
    // A value the lowering made for itself (an operator's, a condition's, an If's or Switch's result)
    // that no statement before gives: the lowering lost it, and the text can only be told so.
    for (std::string const& name : named)
        if (unresolved && !fieldIndexByName(name) && etl_parser::Transformer::isTemporaryName(name))
            return statementText(ruleName) +
                   " reads the value of an expression (an operator's, a condition's, or an If's or Switch's result) "
                   "that no statement before it gives here, so the rules cannot be built from this form.";
    // The type word of an array is "unknown": say what it is.
    for (AbstractField const* field : fields) {
        if (field == nullptr || field->getType() != ValueType::Array) continue;
        for (std::string const& written : {"`" + field->getName() + "'", "`:" + field->getName() + "'"}) {
            std::string const unknown = written + " has type `unknown'";
            for (std::size_t at; (at = text.find(unknown)) != std::string::npos;)
                text.replace(at, unknown.size(), "`:" + field->getName() + "' holds an array (several values)");
        }
    }
    // An operator's or a check's refusal that does not say which operand it could not take, where
    // one the text names is an array: that one (an array is no operand of either).
    bool const takesNoArray = kOperatorSigns.count(ruleName) != 0 || ruleName == "Assert" || ruleName == "AssertNot";
    if (takesNoArray && text.find("holds an array") == std::string::npos)
        for (std::string const& name : named)
            if (auto at = fieldIndexByName(name); at && !etl_parser::Transformer::isTemporaryName(name) &&
                                                  fields[*at] != nullptr && fields[*at]->getType() == ValueType::Array) {
                if (!text.empty() && text.back() != '.') text += '.';
                text += " `:" + name + "' holds an array (several values).";
                break;
            }
    // A temporary of the lowering is no name of the text: it holds the value of an expression.
    for (std::size_t at = 0; (at = text.find("_tmp_", at)) != std::string::npos;) {
        std::size_t begin = at, end = at + 5;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
        if (end == at + 5) {
            at = end;
            continue;
        }
        if (begin > 0 && text[begin - 1] == ':') --begin;
        if (begin > 0 && text[begin - 1] == '`' && end < text.size() && text[end] == '\'') {
            --begin;
            ++end;
        }
        bool const sentenceStart = begin == 0 || (begin >= 2 && text.compare(begin - 2, 2, ". ") == 0);
        std::string const what = sentenceStart ? "The value of an expression" : "the value of an expression";
        text.replace(begin, end - begin, what);
        at = begin + what.size();
    }
    return text;
}

void TMFieldRuleHandler::offerVariables(std::vector<AbstractField const*> const& variables) {
    for (AbstractField const* field : variables)
        if (field != nullptr) offered.try_emplace(field->getName(), field);
}

void TMFieldRuleHandler::bringIntoScope(std::string const& name, std::vector<std::string>& referenced,
                                        std::vector<AbstractField const*>& added, bool parameter) {
    // A block's chain starts from the group's fields: what a block reads joins them there, or
    // that chain cannot read it although the chain around the group holds it.
    // (A variable an earlier block of the group named is none of them.)
    auto joinTheGroup = [this](AbstractField const* field) {
        if (inBlockGroup && !contains(groupStartFields, field) && !contains(groupAddedFields, field) &&
            (contains(groupStartVariables, field) || offered.count(field->getName()) != 0))
            groupAddedFields.push_back(field);
    };
    auto const pv = preservedIndex.find(name);
    if (pv == preservedIndex.end()) {
        // A variable of an arrow into the field: readable by name, while the rule that names it is made.
        auto const variable = offered.find(name);
        if (variable != offered.end() && !fieldIndexByName(name)) {
            fields.push_back(variable->second);
            added.push_back(variable->second);
            joinTheGroup(variable->second);
        }
        return;
    }
    // Each block of a group starts from what the group starts from: a variable only an earlier
    // block named is none of it. (The block's chain refuses such an input of a rule itself; a
    // parameter it would only miss when the row runs.)
    if (parameter && inBlockGroup && preservedVars[pv->second] != nullptr && preservedVars[pv->second]->asField() == nullptr &&
        blockNamed.count(name) == 0 &&
        std::none_of(groupStartVariables.begin(), groupStartVariables.end(),
                     [&name](AbstractField const* f) { return f->getName() == name; }))
        throw SyntaxError("named input not in scope: `:" + name +
                          "' is named only in an earlier block of the group, and each block starts from what the "
                          "group starts from. Name it before the group to read it in every block.");
    if (std::find(referenced.begin(), referenced.end(), name) == referenced.end()) referenced.push_back(name);
    if (!fieldIndexByName(name)) {
        fields.push_back(preservedVars[pv->second]);
        added.push_back(preservedVars[pv->second]);
        joinTheGroup(preservedVars[pv->second]);
    }
}

void TMFieldRuleHandler::addFromTable(std::string const& tablePart, std::string const& fieldPart) {
    if (fieldPart.empty()) return;
    if (!tablePart.empty() && tablePart != table->getName()) return;
    if (fieldIndexByName(fieldPart)) return;
    for (Field* f : table->getFields()) {
        if (f != nullptr && f->getName() == fieldPart) {
            fields.push_back(f);
            // A block's chain starts from the group's fields: a column a block names joins them there,
            // or that chain cannot read it although the parent delivers it.
            if (inBlockGroup && !contains(groupAddedFields, f)) groupAddedFields.push_back(f);
            if (std::find(addedTableFieldNames.begin(), addedTableFieldNames.end(), fieldPart) ==
                addedTableFieldNames.end())
                addedTableFieldNames.push_back(fieldPart);
            return;
        }
    }
}

bool TMFieldRuleHandler::isTableColumn(std::string const& name) const {
    auto const& columns = table->getFields();
    return std::any_of(columns.begin(), columns.end(), [&name](Field const* f) { return f != nullptr && f->getName() == name; });
}

void TMFieldRuleHandler::addTableFieldsOf(boost::json::value const& param) {
    auto const field = referencedField(param);
    if (!field) return;
    addFromTable(stringMember(param.as_object(), "table").value_or(""), *field);
}

void TMFieldRuleHandler::narrowTo(std::size_t index) {
    fieldsSetAside = true;
    setAsideFields = inputTypes;
    AbstractField const* keep = index < fields.size() ? fields[index] : nullptr;
    fields.clear();
    // A rule that left no field at all has nothing to narrow to.
    if (keep != nullptr) fields.push_back(keep);
    narrowedStatement = true;
}

void TMFieldRuleHandler::handleControlStatement(std::string const& ruleName, boost::json::array const& params,
                                               FieldInputMapper const& inputs, FieldOutputMapper const& outputs) {
    // A mark or a jump changes no field: the rule is made over a view of them, and the field list
    // stays as it was. A JumpIf or JumpIfNot without an input filter tests the chain's value,
    // typed by the field that holds it.
    std::vector<std::string> referenced;
    std::vector<AbstractField const*> added;
    for (auto const& reference : inputs.getFields()) {
        if (reference.field.empty()) continue;
        bringIntoScope(reference.field, referenced, added, false);
        if (table != nullptr) addFromTable(reference.table, reference.field);
    }
    // Where the chain holds no value (first in a block of a group, or in a body there that starts
    // from the block's value), it tests none: no field the block was handed, nor one an earlier
    // condition read, types it.
    bool const testsNothing = worksOnNothing(inputs);
    std::vector<AbstractField const*> view = fields;
    if ((ruleName == "JumpIf" || ruleName == "JumpIfNot") && inputs.usesAllFields()) {
        view.clear();
        if (AbstractField const* value = testsNothing ? nullptr : valueField()) view.push_back(value);
    }
    auto make = [&](std::vector<AbstractField const*> over) {
        return std::unique_ptr<TMRule>(TMRuleCreator::createRule(ruleName, boost::json::value(params), 1, over, lookups,
                                                                 cdmTable, inputs, outputs));
    };
    std::unique_ptr<TMRule> rule;
    try {
        if (testsNothing && (ruleName == "JumpIf" || ruleName == "JumpIfNot")) {
            rule = overNothing([&](AbstractField const& nothing) { return make({&nothing}); });
            if (!rule) rule = make(view);
        } else {
            try {
                rule = make(view);
            } catch (std::exception const&) {
                if (!testsNothing ||
                    !(rule = overNothing([&](AbstractField const& nothing) { return make({&nothing}); })))
                    throw;
            }
        }
    } catch (SyntaxError const& e) {
        throw SyntaxError(plainMessage(e.what(), ruleName, inputs, params));
    } catch (BadInput const& e) {
        throw BadInput(plainMessage(e.what(), ruleName, inputs, params));
    }
    for (AbstractField const* f : added) {
        auto at = std::find(fields.begin(), fields.end(), f);
        if (at != fields.end()) fields.erase(at);
    }
    std::string outputName;
    if (!outputs.usesAllFields() && !outputs.getFields().empty()) outputName = outputs.getFields()[0].field;
    appendEntry(ParsedRule(rule.release(), false, 0, outputName, false, referenced));
}

void TMFieldRuleHandler::handleRuleStatement(std::vector<std::string> const& ruleNames,
                                             std::vector<boost::json::array> const& params,
                                             FieldInputMapper const& inputs, FieldOutputMapper const& outputs,
                                             std::vector<int> const& resultSizes) {
    if (ruleNames.size() == 1 && isControlFlowRule(ruleNames[0]) && resultSizes.at(0) == 1) {
        handleControlStatement(ruleNames[0], params.at(0), inputs, outputs);
        return;
    }
    storeInputTypes();
    narrowedStatement = false;
    TMRule* previous = nullptr;
    // The fields the first rule reads by name, as they are before it runs.
    std::vector<AbstractField const*> readByName;
    bool const startsFromNothing = worksOnNothing(inputs);
    // Unnamed, a rule that maps in place there maps nothing: every field stays as it was.
    bool const mapsNothing =
        startsFromNothing && outputs.usesAllFields() && !ruleNames.empty() && TMRuleCreator::isMappingInPlace(ruleNames[0]);
    bool const valuesAtTheMarkApart = !startsFromNothing && typing.now().atRun && typing.reachable() &&
                                      inputs.usesAllFields() && outputs.usesAllFields() && ruleNames.size() > 1 &&
                                      TMRuleCreator::isMappingInPlace(ruleNames[0]);

    for (std::size_t i = 0; i < ruleNames.size(); ++i) {
        int const r = resultSizes.at(i);
        countResultSize(r, i == 0);
        std::vector<std::string> referenced;
        std::vector<AbstractField const*> added;
        bringCallFieldsIntoScope(params.at(i), inputs, referenced, added);

        // The fields the rule reads, as they are before it runs.
        std::vector<AbstractField const*> read;
        if (inputs.usesAllFields()) {
            read = fields;
        } else {
            for (auto const& reference : inputs.getFields())
                if (auto at = fieldIndexByName(reference.field)) read.push_back(fields[*at]);
            if (i == 0) readByName = read;
        }
        // A block of a group starts from no value of its own (the plan hands a rule without input
        // fields first in it a slot that holds nothing): a rule that maps in place and names its
        // result is typed there over one of the values the group starts from, as in an arrow's
        // logic, not over one per arrow, which a single name could not take. The others stay
        // behind it in the list.
        // (Each alternative of a conditional chain alike, so that they leave as many fields.)
        // Unnamed, a conditional chain's alternatives write where the first rule does.
        std::vector<AbstractField const*> besides;
        alternativesWriteInPlace = false;
        if (startsFromNothing && (!outputs.usesAllFields() || ruleNames.size() > 1) && fields.size() > 1 &&
            TMRuleCreator::isMappingInPlace(ruleNames[0])) {
            // (A variable of the name the statement gives its result is that result from here on.)
            std::string const named =
                outputs.usesAllFields() || outputs.getFields().empty() ? std::string() : outputs.getFields().front().field;
            for (auto f = fields.begin() + 1; f != fields.end(); ++f)
                if (*f == nullptr || named.empty() || (*f)->getName() != named) besides.push_back(*f);
            fields.resize(1);
            alternativesWriteInPlace = outputs.usesAllFields() && fields[0] != nullptr;
        } else if (valuesAtTheMarkApart && fields.size() > 1) {
            // After a mark where the paths leave the values apart, an unnamed conditional chain runs
            // on each value the row's path left, every alternative in that value's place (the plan
            // maps each in its slot): its rules are typed over one of them, the others stay behind.
            besides.assign(fields.begin() + 1, fields.end());
            fields.resize(1);
            alternativesWriteInPlace = fields[0] != nullptr;
        }
        std::size_t const sizeBefore = fields.size();
        std::unique_ptr<TMRule> rule;
        try {
            rule = makeCall(ruleNames, i, params.at(i), inputs, outputs, r);
        } catch (std::exception const&) {
            rule = typedOverItsValues(ruleNames, i, params.at(i), inputs, outputs, r, startsFromNothing);
            if (!rule) throw;
        }
        appendMissing(fields, besides);
        auto* aggregating = dynamic_cast<TMAggregatingRule*>(rule.get());
        // Right after a statement that named its value, a rule without input fields works on that
        // value alone (`:t ++ "" => :t' then `Max() => :u': u is t's largest, a text), not on every
        // field the list holds beside it: its result is typed as made over that value.
        // Elsewhere in an arrow's own logic an aggregate works on the arrow's value, never on a field
        // a condition reads: where the fields typed it as no one type (Max over the value and a text
        // the condition reads), it is typed over them but those; where it works on nothing (in a
        // group's block, in an arrow's logic or a field's), it is typed as over the value before the
        // group (valueBeforeGroup), never over a field a condition read.
        if (i == 0 && aggregating != nullptr && inputs.usesAllFields() && read.size() > 1) {
            std::vector<AbstractField const*> values;
            if (AbstractField const* value = valueNamedJustBefore())
                values.assign(1, value);
            else if (aggregating->aggregateType() == ValueType::Unknown && (offered.empty() || startsFromNothing) &&
                     TMRuleCreator::isAggregating(ruleNames[i]))
                values = !startsFromNothing            ? besidesConditions(read)
                         : valueBeforeGroup() != nullptr ? std::vector<AbstractField const*>{valueBeforeGroup()}
                                                         : std::vector<AbstractField const*>{read[0]};
            if (!values.empty() && values[0] != nullptr) {
                try {
                    std::unique_ptr<TMRule> over(TMRuleCreator::createRule(ruleNames[i], boost::json::value(params.at(i)),
                                                                           r, values, lookups, cdmTable, inputs,
                                                                           FieldOutputMapper()));
                    if (auto const* typed = dynamic_cast<TMAggregatingRule const*>(over.get()))
                        aggregating->retypeResult(typed->aggregateType());
                } catch (SyntaxError const&) {
                } catch (BadInput const&) {
                }
            }
        }
        if (ValueType const elements = elementsOf(read); aggregating != nullptr && elements != ValueType::Unknown)
            aggregating->weighElementsOf(elements);
        // An array the statement made from one field holds elements of that field's type (Split),
        // or of the array it was made from (a copy, Unique, Remove).
        if (i == 0 && !inputs.usesAllFields() && read.size() == 1 && read[0] != nullptr &&
            (aggregating == nullptr || aggregating->aggregateElementType() == ValueType::Unknown)) {
            ValueType const element =
                read[0]->getType() == ValueType::Array ? elementsOf(read) : read[0]->getType();
            for (AbstractField const* made : fields)
                if (made != nullptr && made != read[0] && made->getType() == ValueType::Array &&
                    !contains(inputTypes, made) && element != ValueType::Unknown)
                    arrayElements.try_emplace(made, element);
        }
        for (AbstractField const* f : added) {
            auto at = std::find(fields.begin(), fields.end(), f);
            if (at != fields.end()) fields.erase(at);
        }

        if (i == 0) {
            // Only further alternatives compare against what the first one left.
            if (ruleNames.size() > 1) storeOutputTypes();
            previous = rule.get();
            recordFirstCall(std::move(rule), r, outputs, sizeBefore, std::move(referenced));
        } else {
            TMRule* alternative = rule.release();
            previous->setConditionalRule(alternative);
            previous = alternative;
            validateOutputTypes();
        }

        if (i + 1 < ruleNames.size()) resetInputTypes();
    }
    alternativesWriteInPlace = false;
    if (mapsNothing) fields = inputTypes;
    // A statement that names its result and takes away a column a rule mapped in place (a copy,
    // `:a => AsString()' then `:a => :p') leaves that column as the rule made it: a later read of
    // it by name finds it so, not as the table holds it.
    if (!outputs.usesAllFields() && table != nullptr)
        for (AbstractField const* f : readByName)
            if (f != nullptr && f->asField() == nullptr && !contains(fields, f) && !fieldIndexByName(f->getName()) &&
                preservedIndex.count(f->getName()) == 0 && isTableColumn(f->getName()))
                fields.push_back(f);
    keepVariablesAfter(inputs, outputs);
}

std::unique_ptr<TMRule> TMFieldRuleHandler::overNothing(
    std::function<std::unique_ptr<TMRule>(AbstractField const& nothing)> const& make) {
    // Over a value of a kind the rule takes: it is given none, so any such kind is sound.
    for (ValueType const kind : {ValueType::String, ValueType::Integer, ValueType::Float, ValueType::Date}) {
        try {
            return make(syntheticFields.emplace_back("_nothing", kind, nullptr));
        } catch (std::exception const&) {
        }
    }
    return nullptr;
}

std::unique_ptr<TMRule> TMFieldRuleHandler::typedOverNothing(std::vector<std::string> const& ruleNames, std::size_t i,
                                                             boost::json::array const& params,
                                                             FieldInputMapper const& inputs,
                                                             FieldOutputMapper const& outputs, int r) {
    std::vector<AbstractField const*> const saved = fields;
    std::unique_ptr<TMRule> rule = overNothing([&](AbstractField const& nothing) {
        fields.assign(1, &nothing);
        return makeCall(ruleNames, i, params, inputs, outputs, r);
    });
    if (!rule) {
        fields = saved;
        return nullptr;
    }
    rejoinFields(saved);
    return rule;
}

std::unique_ptr<TMRule> TMFieldRuleHandler::typedOverTheValue(std::vector<std::string> const& ruleNames, std::size_t i,
                                                              boost::json::array const& params,
                                                              FieldInputMapper const& inputs,
                                                              FieldOutputMapper const& outputs, int r) {
    // In an arrow's own logic, which starts from the arrow's one value: a field's logic (it is
    // offered the arrows' variables) starts from every arrow's, a field a condition reads included.
    if (!TMRuleCreator::isAggregating(ruleNames[i]) || !offered.empty()) return nullptr;
    std::vector<AbstractField const*> values = besidesConditions(fields);
    if (values.empty()) return nullptr;
    return typedOver(std::move(values), ruleNames, i, params, inputs, outputs, r);
}

std::unique_ptr<TMRule> TMFieldRuleHandler::typedOver(std::vector<AbstractField const*> over,
                                                      std::vector<std::string> const& ruleNames, std::size_t i,
                                                      boost::json::array const& params, FieldInputMapper const& inputs,
                                                      FieldOutputMapper const& outputs, int r) {
    std::vector<AbstractField const*> const saved = fields;
    fields = std::move(over);
    std::unique_ptr<TMRule> rule;
    try {
        rule = makeCall(ruleNames, i, params, inputs, outputs, r);
    } catch (std::exception const&) {
        fields = saved;
        return nullptr;
    }
    rejoinFields(saved);
    return rule;
}

std::unique_ptr<TMRule> TMFieldRuleHandler::typedOverItsValues(std::vector<std::string> const& ruleNames, std::size_t i,
                                                               boost::json::array const& params,
                                                               FieldInputMapper const& inputs,
                                                               FieldOutputMapper const& outputs, int r,
                                                               bool startsFromNothing) {
    // First in a block of a group it works on no value: none of the fields the group starts from
    // (an arrow's value, a field a condition reads) types it. Nor does any field type a rule after
    // a jump that always goes, before a mark: no row runs it.
    if (startsFromNothing || (!typing.reachable() && inputs.usesAllFields()))
        return typedOverNothing(ruleNames, i, params, inputs, outputs, r);
    if (!inputs.usesAllFields()) return nullptr;
    // An aggregate works on the chain's value, not on every field the logic reads (one a condition
    // reads): where they cannot type it, that value does.
    if (std::unique_ptr<TMRule> rule = typedOverTheValue(ruleNames, i, params, inputs, outputs, r)) return rule;
    // After a mark where the paths leave the values apart, the row's path gives the rule its value.
    if (typing.now().atRun) return typedOverTheValueAtTheMark(ruleNames, i, params, inputs, outputs, r);
    return nullptr;
}

std::string TMFieldRuleHandler::blockNamedByCopy(std::vector<std::string> const& ruleNames,
                                                 std::vector<boost::json::array> const& params,
                                                 FieldInputMapper const& inputs, FieldOutputMapper const& outputs) {
    if (ruleNames.size() != 1 || ruleNames[0] != "AssertNot" || params.size() != 1 || params[0].size() != 2 ||
        !params[0][0].is_array() || !params[0][0].as_array().empty() || !params[0][1].is_string() ||
        params[0][1].as_string() != etl_parser::Transformer::kValuesPerArrow || !inputs.usesAllFields() ||
        outputs.usesAllFields() || outputs.getFields().size() != 1)
        return {};
    return outputs.getFields().front().field;
}

void TMFieldRuleHandler::refuseReadOfValuesPerArrow(std::vector<boost::json::array> const& params,
                                                    FieldInputMapper const& inputs) const {
    if (namingValuesPerArrow.empty()) return;
    std::vector<std::string> read;
    if (!inputs.usesAllFields())
        for (auto const& reference : inputs.getFields()) read.push_back(reference.field);
    for (auto const& call : params)
        for (auto const& param : call)
            if (auto name = referencedField(param)) read.push_back(*name);
    for (std::string const& name : read)
        if (namingValuesPerArrow.count(name) != 0)
            throw SyntaxError("`:" + name +
                              "' may stand for the values the logic holds, one per arrow: the block it names may give "
                              "no value of its own (an If that runs no branch, a Switch without a matching case, a "
                              "jump past its statements, a check that passes the value on), and there it names the "
                              "values before it, which no name holds. Name the one value it takes in the block, as "
                              "in `:a => Use(:a) => :" + name + "', or read the values without the name.");
}

std::unique_ptr<TMRule> TMFieldRuleHandler::typedOverTheValueAtTheMark(std::vector<std::string> const& ruleNames,
                                                                       std::size_t i, boost::json::array const& params,
                                                                       FieldInputMapper const& inputs,
                                                                       FieldOutputMapper const& outputs, int r) {
    AbstractField const* value = valueField();
    if (value == nullptr) return nullptr;
    return typedOver({value}, ruleNames, i, params, inputs, outputs, r);
}

std::vector<AbstractField const*> TMFieldRuleHandler::besidesConditions(std::vector<AbstractField const*> const& among) const {
    // The fields the statements that computed a condition read.
    std::list<ParsedRule> const& entries = inBlockGroup ? currentBlockRules : rules;
    std::set<std::string> const tested = conditionNamesIn(entries);
    std::set<std::string> readByConditions;
    for (ParsedRule const& entry : entries) {
        TMRule const* made = std::get<0>(entry);
        FieldInputMapper const* mapper = made != nullptr ? made->getInputMapper() : nullptr;
        if (tested.count(std::get<3>(entry)) == 0 || mapper == nullptr || mapper->usesAllFields()) continue;
        for (auto const& reference : mapper->getFields())
            if (!etl_parser::Transformer::isTemporaryName(reference.field)) readByConditions.insert(reference.field);
    }
    std::vector<AbstractField const*> values;
    for (AbstractField const* f : among)
        if (f == nullptr || readByConditions.count(f->getName()) == 0) values.push_back(f);
    if (values.size() == among.size()) values.clear();
    return values;
}

void TMFieldRuleHandler::rejoinFields(std::vector<AbstractField const*> const& before) {
    // The outputs a rule made over a view of the fields join the fields it was not made over; what
    // it made of a value of no field's is nothing of the chain's.
    std::vector<AbstractField const*> made = before;
    for (AbstractField const* f : fields) {
        if (f == nullptr || f->getName() == "_nothing") continue;
        auto const same = std::find_if(made.begin(), made.end(), [f](AbstractField const* m) {
            return m != nullptr && m->getName() == f->getName();
        });
        if (same != made.end()) *same = f;
        else made.push_back(f);
    }
    fields = std::move(made);
}

void TMFieldRuleHandler::countResultSize(int r, bool first) {
    if (resultSize == -1) return;
    if (r == -1) {
        resultSize = -1;
    } else if (first && arrayResultPending && newMode()) {
        resultSize = r;
        arrayResultPending = false;
    } else {
        resultSize *= r;
    }
}

void TMFieldRuleHandler::bringCallFieldsIntoScope(boost::json::array const& params, FieldInputMapper const& inputs,
                                                  std::vector<std::string>& referenced,
                                                  std::vector<AbstractField const*>& added) {
    if (!preservedVars.empty() || !offered.empty()) {
        for (auto const& param : params)
            if (auto name = referencedField(param)) {
                bool const input = std::any_of(inputs.getFields().begin(), inputs.getFields().end(),
                                               [&name](auto const& reference) { return reference.field == *name; });
                bringIntoScope(*name, referenced, added, !input);
            }
        for (auto const& reference : inputs.getFields())
            if (!reference.field.empty()) bringIntoScope(reference.field, referenced, added, false);
    }
    if (table == nullptr) return;
    for (auto const& param : params) {
        if (param.is_object()) {
            addTableFieldsOf(param);
        } else if (param.is_array()) {
            for (auto const& element : param.as_array())
                if (element.is_object()) addTableFieldsOf(element);
        }
    }
    for (auto const& reference : inputs.getFields())
        if (!reference.field.empty()) addFromTable(reference.table, reference.field);
}

std::unique_ptr<TMRule> TMFieldRuleHandler::makeCall(std::vector<std::string> const& ruleNames, std::size_t i,
                                                     boost::json::array const& params, FieldInputMapper const& inputs,
                                                     FieldOutputMapper const& outputs, int r) {
    // The value a conditional chain reads is its first rule's; an alternative that takes no
    // input (`:v => Map(...) || SetValue(0)') writes where the first rule writes: its named
    // output, else the field it read.
    FieldInputMapper const allInputs;
    FieldOutputMapper whereTheFirstWrites;
    bool const readsNothing = i > 0 && TMRuleCreator::isNoInput(ruleNames[i]) &&
                              (alternativesWriteInPlace ||
                               (!inputs.usesAllFields() && (!outputs.usesAllFields() || inputs.getFields().size() == 1)));
    if (readsNothing && outputs.usesAllFields())
        whereTheFirstWrites.addElement(alternativesWriteInPlace ? Morvane::TableField(fields[0])
                                                                : inputs.getFields().front());
    FieldOutputMapper const& alternativeOutputs = outputs.usesAllFields() ? whereTheFirstWrites : outputs;
    // A rule refused part way may have put fields of its own in the list: they go with it.
    std::vector<AbstractField const*> const before = fields;
    try {
        return std::unique_ptr<TMRule>(TMRuleCreator::createRule(ruleNames[i], boost::json::value(params), r, fields,
                                                                 lookups, cdmTable, readsNothing ? allInputs : inputs,
                                                                 readsNothing ? alternativeOutputs : outputs));
    } catch (SyntaxError const& e) {
        fields = before;
        throw SyntaxError(plainMessage(e.what(), ruleNames[i], inputs, params));
    } catch (BadInput const& e) {
        fields = before;
        throw BadInput(plainMessage(e.what(), ruleNames[i], inputs, params));
    }
}

void TMFieldRuleHandler::recordFirstCall(std::unique_ptr<TMRule> rule, int r, FieldOutputMapper const& outputs,
                                         std::size_t sizeBefore, std::vector<std::string> referenced) {
    bool const producesArray = r != 1;
    std::size_t const nIn = inputTypes.size();
    std::size_t const n = fields.size();

    std::string outputName;
    if (!outputs.usesAllFields() && !outputs.getFields().empty()) outputName = outputs.getFields()[0].field;

    std::size_t outputIndex = 0;
    if (!outputName.empty()) {
        outputIndex = fieldIndexByName(outputName).value_or(0);
    } else if (r != 1 && !fields.empty()) {
        outputIndex = n != nIn ? n - 1 : 0;
    } else {
        outputIndex = rule->isNoInput() && n > nIn ? n - 1 : 0;
    }

    bool noInput = false;
    if (rule->isNoInput() && n > nIn) {
        noInput = true;
    } else if (r == 1) {
        noInput = false;
    } else if (!rule->isNoInput() && n > nIn && outputs.usesAllFields() && containsAll(fields, inputTypes)) {
        noInput = true;
    } else {
        noInput = outputs.usesAllFields() && n < sizeBefore;
    }

    TMRule* first = rule.release();
    appendEntry(
        ParsedRule(first, producesArray, static_cast<std::int32_t>(outputIndex), outputName, noInput, std::move(referenced)));

    auto const* aggregating = dynamic_cast<TMAggregatingRule const*>(first);
    if (r == 1) {
        if (noInput) narrowTo(outputIndex);
        if (spawnsRows(first)) giveElementType(outputIndex);
        if (newMode() && outputIndex < fields.size() && fields[outputIndex] != nullptr &&
            fields[outputIndex]->getType() == ValueType::Array) {
            if (aggregating != nullptr && aggregating->aggregateElementType() != ValueType::Unknown) {
                elementType = aggregating->aggregateElementType();
            } else if (elementType == ValueType::Unknown && !inputTypes.empty() && inputTypes[0] != nullptr &&
                       inputTypes[0]->getType() != ValueType::Unknown &&
                       inputTypes[0]->getType() != ValueType::Array) {
                elementType = inputTypes[0]->getType();
            }
        }
        arrayResultPending = false;
        return;
    }
    if (newMode() && outputIndex < fields.size()) {
        if (auto const* synthetic = dynamic_cast<TMFieldImpl const*>(fields[outputIndex])) {
            ValueType const type = synthetic->getType();
            if (type != ValueType::Unknown && type != ValueType::Array) elementType = type;
            if (type == ValueType::Array && aggregating != nullptr &&
                aggregating->aggregateElementType() != ValueType::Unknown)
                elementType = aggregating->aggregateElementType();
            TMFieldImpl& array = syntheticFields.emplace_back(synthetic);
            array.overrideType(ValueType::Array);
            fields[outputIndex] = &array;
            if (type != ValueType::Unknown && type != ValueType::Array) arrayElements.try_emplace(&array, type);
        }
    }
    if (noInput) {
        narrowTo(outputIndex);
    } else if (n > nIn && outputs.usesAllFields() && outputIndex < fields.size()) {
        fields = {fields[outputIndex]};
    }
    arrayResultPending = newMode();
}

void TMFieldRuleHandler::keepVariablesAfter(FieldInputMapper const& inputs, FieldOutputMapper const& outputs) {
    if (!outputs.usesAllFields()) {
        // The variables that come back after the statement are none it named (in a group's
        // block, one an earlier block named stays unreadable), and no condition.
        std::vector<AbstractField const*> restored;
        if (fieldsSetAside) {
            // A variable the statement just named anew (`SetValue(5) => :w') is that variable now:
            // its earlier field does not come back beside it.
            // A variable a rule mapped in place before the statement comes back as that rule left
            // it, once: not beside the field it was before.
            auto mappedInPlace = [this](AbstractField const* variable) {
                return variable->asField() == nullptr &&
                       std::any_of(setAsideFields.begin(), setAsideFields.end(), [variable](AbstractField const* f) {
                           return f != nullptr && f != variable && f->asField() == nullptr &&
                                  f->getName() == variable->getName();
                       });
            };
            for (AbstractField const* variable : preservedVars)
                if (variable == nullptr ||
                    (!fieldIndexByName(variable->getName()) && conditions.count(variable->getName()) == 0 &&
                     !mappedInPlace(variable)))
                    restored.push_back(variable);
            appendMissing(fields, restored);
            appendMissing(fields, setAsideFields);
            setAsideFields.clear();
            fieldsSetAside = false;
        }
        // The fields the statement made (the leading fields it kept are its inputs).
        std::size_t const kept = commonPrefix(fields, inputTypes);
        FieldSet const inputSet(inputTypes, fields.size() - kept);
        for (std::size_t j = kept; j < fields.size(); ++j)
            if (!inputSet.contains(fields[j]) && !contains(restored, fields[j])) preserve(fields[j]);
        return;
    }
    if (narrowedStatement) return;
    fieldsSetAside = false;
    if (inputs.usesAllFields()) return;
    // A named input the rule took away is no variable any more.
    for (auto const& reference : inputs.getFields()) {
        auto const at = preservedIndex.find(reference.field);
        if (auto const mapped = fieldIndexByName(reference.field)) {
            // A variable the rule mapped in place is, from here on, what that rule made of it: a
            // later statement that takes it from the chain brings it back so, not as it was.
            AbstractField const* now = fields[*mapped];
            if (at != preservedIndex.end() && preservedVars[at->second] != nullptr && now != nullptr &&
                preservedVars[at->second]->asField() == nullptr && now->asField() == nullptr)
                preservedVars[at->second] = now;
            continue;
        }
        if (at == preservedIndex.end()) continue;
        preservedVars.erase(preservedVars.begin() + static_cast<std::ptrdiff_t>(at->second));
        reindexPreservedVars();
    }
}

// A spawned value is one element of its array: the rules after it, and the field's own logic,
// see the element type (Split gives text), not ARRAY.
void TMFieldRuleHandler::giveElementType(std::size_t outputIndex) {
    if (!newMode() || outputIndex >= fields.size() || fields[outputIndex] == nullptr) return;
    if (elementType == ValueType::Unknown || elementType == ValueType::Array) return;
    TMFieldImpl& element = syntheticFields.emplace_back(fields[outputIndex]);
    element.overrideType(elementType);
    element.setAnonymous(fields[outputIndex]->isAnonymous());
    fields[outputIndex] = &element;
    spawnedElements.push_back(&element);
}

void TMFieldRuleHandler::preserve(AbstractField const* field) {
    if (field == nullptr) {
        if (!contains(preservedVars, nullptr)) preservedVars.push_back(nullptr);
        return;
    }
    if (inBlockGroup) blockNamed.insert(field->getName());
    // Named anew: what a statement a jump passed by named does not come back over it.
    for (auto& [mark, left] : atJump) left.setAside.erase(field->getName());
    // A variable of the same name is the same variable, now this field.
    auto const [at, isNew] = preservedIndex.try_emplace(field->getName(), preservedVars.size());
    if (isNew) preservedVars.push_back(field);
    else preservedVars[at->second] = field;
}

void TMFieldRuleHandler::reindexPreservedVars() {
    preservedIndex.clear();
    for (std::size_t i = 0; i < preservedVars.size(); ++i)
        if (preservedVars[i] != nullptr) preservedIndex.try_emplace(preservedVars[i]->getName(), i);
}
