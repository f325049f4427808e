// Block groups and for-each stages of the field rule handler.
#include <algorithm>
#include <memory>

#include "tm/block_rules.h"
#include "tm/rules/spawn.h"
#include "tm/tm_field_rule_handler.h"
#include "tm/tm_rule_chain.h"

namespace {
// The index of the first non-null field of that exact name.
int indexOfName(std::vector<AbstractField const*> const& list, std::string const& name) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] != nullptr && list[i]->getName() == name) return static_cast<int>(i);
    return -1;
}
}  // namespace

void TMFieldRuleHandler::handleForEach(std::vector<std::string> const& ruleNames,
                                       std::vector<boost::json::array> const& params,
                                       FieldOutputMapper const& outputs, std::vector<int> const& resultSizes) {
    try {
        // A stage runs once per element and gives one value per element: nothing is left to spread.
        for (std::string const& name : ruleNames)
            if (name == "Spawn")
                throw SyntaxError(
                    "`Spawn' cannot be a `|' stage: a stage runs on each element of the array and gives one "
                    "value per element, so there is nothing left to spread over rows. Name the array the "
                    "pipeline gives and spread that, e.g. `:codes => Split(\";\") | Trim() => :clean' and then "
                    "`Spawn(:clean)'.");
        std::string elementName = "_fe_input";
        std::size_t elementAt = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i] != nullptr && fields[i]->getType() == ValueType::Array) {
                elementName = fields[i]->getName();
                elementAt = i;
                break;
            }
        }
        std::string outputName;
        if (!outputs.usesAllFields() && !outputs.getFields().empty()) outputName = outputs.getFields()[0].field;
        auto rule =
            std::make_unique<ForEachRule>(ruleNames, params, resultSizes, lookups, cdmTable, elementName, elementType);
        // The array the stage rewrote goes on under the name the pipeline gave it, so that a later
        // statement reads it by that name.
        AbstractField const* named = nullptr;
        if (!outputName.empty() && elementAt < fields.size() && outputName != elementName) {
            rule->nameResult(outputName);
            named = rule->getResultField();
        }
        // The elements are what the last stage gives (AsInt makes integers of the texts of a
        // Split): a rule over the array after it is typed by them. (Where a stage cannot be made
        // here, the plan refuses it as before.)
        ValueType staged = ValueType::Unknown;
        try {
            rule->ensureInnerRules();
            staged = rule->stagedElementType();
        } catch (...) {
        }
        appendEntry(ParsedRule(rule.release(), false, 0, outputName, false, std::vector<std::string>()));
        if (named != nullptr) {
            fields[elementAt] = named;
            preserve(named);
        }
        if (staged != ValueType::Unknown && staged != ValueType::Array && elementAt < fields.size()) {
            arrayElements.insert_or_assign(fields[elementAt], staged);
            elementType = staged;
        }
    } catch (...) {
        parsingFailed();
        throw;
    }
}

void TMFieldRuleHandler::handleFallbackBegin(std::string const& name) {
    if (inBlockGroup) throw SyntaxError("Nested block groups are not supported");
    savedRules = std::move(rules);
    rules.clear();
    groupStartFields = fields;
    groupAddedFields.clear();
    groupStartVariables.clear();
    blockNamed.clear();
    groupValueField = nullptr;
    for (AbstractField const* variable : preservedVars)
        if (variable != nullptr) groupStartVariables.push_back(variable);
    firstBlockDone = false;
    firstBlockEndFields.clear();
    finishedBlocks.clear();
    currentBlockRules.clear();
    declaredBlockOutput = name;
    blockOutputName.clear();
    inBlockGroup = true;
    typingAroundGroup =
        PathTyping{typing, valueAtMark, valueBeforeCondition, namedBeforeCondition, afterJump, goesOnAt};
    startBlockTyping();
}

void TMFieldRuleHandler::startBlockTyping() {
    // A block starts from no value of its own, whatever the statements before the group left or
    // an earlier If's condition read (as the plan compiles each block as a chain of its own).
    typing = BasicValueFlow<AbstractField const*>();
    typing.start();
    valueAtMark.reset();
    valueBeforeCondition.reset();
    namedBeforeCondition.clear();
    afterJump = false;
    goesOnAt.clear();
}

void TMFieldRuleHandler::typingAfterGroup() {
    typing = std::move(typingAroundGroup.flow);
    valueAtMark = typingAroundGroup.valueAtMark;
    valueBeforeCondition = typingAroundGroup.valueBeforeCondition;
    namedBeforeCondition = std::move(typingAroundGroup.namedBeforeCondition);
    afterJump = typingAroundGroup.afterJump;
    goesOnAt = std::move(typingAroundGroup.goesOnAt);
    typingAroundGroup = PathTyping();
    // The group is a statement that gives its value.
    followJumps({"Fallback"}, {}, false, blockOutputName);
    ++typedStatements;
    AbstractField const* value = canonicalValue(valueField());
    typing.gave(value, {value});
}

void TMFieldRuleHandler::handleParallelBegin(std::string const& name) { handleFallbackBegin(name); }

void TMFieldRuleHandler::noteBlockValueField() {
    if (groupValueField != nullptr || declaredBlockOutput.empty()) return;
    // The block's value lands in the declared name, where the block gives one.
    if (int const at = indexOfName(fields, declaredBlockOutput); at >= 0) groupValueField = fields[static_cast<std::size_t>(at)];
}

void TMFieldRuleHandler::handleBlockNext() {
    if (!inBlockGroup) throw SyntaxError("handleBlockNext called outside block group");
    noteBlockValueField();
    if (!firstBlockDone) {
        firstBlockEndFields = fields;
        firstBlockDone = true;
        // A declared name is the group's (each block's value lands in it); otherwise the first
        // block's value names the group.
        if (!declaredBlockOutput.empty()) blockOutputName = declaredBlockOutput;
        else if (!currentBlockRules.empty())
            blockOutputName = resolveBlockOutputFieldName(std::get<3>(currentBlockRules.back()));
    }
    finishedBlocks.push_back(std::move(currentBlockRules));
    currentBlockRules.clear();
    blockNamed.clear();
    fields = groupStartFields;
    startBlockTyping();
    // The next block starts from the variables the group starts from: a name an earlier block gave
    // a value of its own is there the variable as it was before the group (an array where one path
    // made one), not the earlier block's.
    for (AbstractField const* variable : groupStartVariables)
        if (auto const at = preservedIndex.find(variable->getName()); at != preservedIndex.end())
            preservedVars[at->second] = variable;
}

void TMFieldRuleHandler::handleFallbackEnd() { endBlockGroup(false); }
void TMFieldRuleHandler::handleParallelEnd() { endBlockGroup(true); }

std::string TMFieldRuleHandler::resolveBlockOutputFieldName(std::string const& name) const {
    if (!name.empty()) return name;
    if (fields.empty() || fields.back() == nullptr) return std::string();
    std::string const last = fields.back()->getName();
    if (fields.size() > 1 && indexOfName(groupStartFields, last) >= 0) {
        if (!declaredBlockOutput.empty()) return declaredBlockOutput;
        throw SyntaxError(
            "A `||'/`++' block ending in a bare mapping rule with multiple operands (e.g. `Selector(:type, "
            "\"=\", \"text\", :value)') has no unambiguous output field: `" +
            last +
            "' is one of its inputs, so the block's result would be silently discarded. Declare the block's "
            "output explicitly with the `(:var)' suffix, e.g. `{ ... }(:my_output)', or give the block's last rule "
            "an explicit `=> :out'.");
    }
    return last;
}

TMRuleChain* TMFieldRuleHandler::buildSubChain(std::list<ParsedRule>& blockRules, bool forceArray) {
    auto chain = std::make_unique<TMRuleChain>(cdmTable, "_block_internal");
    // The variables named before the group stay readable in the block, as they do around it: a
    // rule that ends the other fields' scope leaves them. The block's result is its own value,
    // not those variables.
    auto variable = [this](AbstractField const* f) {
        return std::find(groupStartVariables.begin(), groupStartVariables.end(), f) != groupStartVariables.end();
    };
    for (AbstractField const* f : groupStartFields)
        if (!variable(f)) chain->getFields().push_back(f);
    for (AbstractField const* f : groupAddedFields)
        if (!variable(f) && std::find(groupStartFields.begin(), groupStartFields.end(), f) == groupStartFields.end())
            chain->getFields().push_back(f);
    chain->setPreservedVarFields(groupStartVariables);
    chain->setPassThroughPreserved(false);
    bool anyArray = false;
    while (!blockRules.empty()) {
        ParsedRule entry = std::move(blockRules.front());
        blockRules.pop_front();
        anyArray = anyArray || std::get<1>(entry);
        // The chain owns the rule from here on.
        chain->addRule(std::get<0>(entry), true, std::get<1>(entry), std::get<2>(entry), std::get<3>(entry),
                       std::get<4>(entry), std::get<5>(entry));
    }
    if (forceArray || (anyArray && newMode())) chain->setCollectAsArray(true);
    return chain.release();
}

void TMFieldRuleHandler::endBlockGroup(bool isParallel) {
    if (!inBlockGroup) throw SyntaxError("endBlockGroup called outside block group");
    noteBlockValueField();
    if (!firstBlockDone && !currentBlockRules.empty()) {
        firstBlockEndFields = fields;
        firstBlockDone = true;
        blockOutputName = !declaredBlockOutput.empty() ? declaredBlockOutput
                                                       : resolveBlockOutputFieldName(std::get<3>(currentBlockRules.back()));
    }
    finishedBlocks.push_back(std::move(currentBlockRules));
    currentBlockRules.clear();

    bool anyArray = false;
    for (auto const& block : finishedBlocks)
        for (auto const& entry : block) anyArray = anyArray || std::get<1>(entry);
    // A `++' group gathers one value per block into an array: the elements a block's Spawn spread
    // after the first would have no row of their own.
    if (isParallel)
        for (auto const& block : finishedBlocks)
            for (auto const& entry : block)
                if (spawnsRows(std::get<0>(entry)))
                    throw SyntaxError(
                        "`Spawn' cannot stand in a block of a `++' group: the group gathers one value per block "
                        "into an array, so the elements after the first would have no row of their own. Spawn "
                        "the group's result after the group instead, e.g. `{ ... } (:v) ++ { ... } (:v)' and "
                        "then `Spawn(:v)'.");

    // A group whose first block is empty (`{ } (:v) || ...') is still known by the name it declares.
    if (blockOutputName.empty()) blockOutputName = declaredBlockOutput;

    std::vector<TMRuleChain*> subChains;
    std::unique_ptr<BlockGroupRule> group;
    try {
        for (auto& block : finishedBlocks) subChains.push_back(buildSubChain(block, false));
        finishedBlocks.clear();
        if (isParallel) group = std::make_unique<ParallelRule>(subChains, blockOutputName);
        else group = std::make_unique<FallbackRule>(subChains, blockOutputName);
    } catch (...) {
        for (TMRuleChain* chain : subChains) delete chain;
        throw;
    }

    rules = std::move(savedRules);
    savedRules.clear();
    bool const producesArray = anyArray || isParallel;
    int outputIndex = 0;
    if (!firstBlockEndFields.empty()) fields = firstBlockEndFields;
    // Later statements read it by that name, also where the first block made no field of it: of
    // the type of the value a block gives.
    if (!declaredBlockOutput.empty() && indexOfName(fields, blockOutputName) < 0) {
        ValueType const type = isParallel                  ? ValueType::Array
                               : groupValueField != nullptr ? groupValueField->getType()
                                                            : ValueType::Unknown;
        fields.push_back(&syntheticFields.emplace_back(blockOutputName, type, nullptr));
        preserve(fields.back());
    }
    if (!firstBlockEndFields.empty() && !blockOutputName.empty())
        outputIndex = std::max(0, indexOfName(fields, blockOutputName));

    auto const index = static_cast<std::size_t>(outputIndex);
    if (producesArray && newMode() && index < fields.size()) {
        if (auto const* synthetic = dynamic_cast<TMFieldImpl const*>(fields[index])) {
            ValueType const type = synthetic->getType();
            if (type != ValueType::Unknown && type != ValueType::Array) elementType = type;
            TMFieldImpl& array = syntheticFields.emplace_back(synthetic);
            array.overrideType(ValueType::Array);
            fields[index] = &array;
            if (type != ValueType::Unknown && type != ValueType::Array) oneValueTypes.emplace(&array, type);
        }
    }
    // The group's result goes on as the field of its name, the variable later statements read.
    if (!blockOutputName.empty() && index < fields.size() && fields[index] != nullptr &&
        fields[index]->getName() == blockOutputName) {
        group->setResultField(fields[index]);
        preserve(fields[index]);
    }
    rules.push_back(ParsedRule(group.release(), producesArray, outputIndex, blockOutputName, false,
                               std::vector<std::string>()));
    inBlockGroup = false;
    typingAfterGroup();
}
