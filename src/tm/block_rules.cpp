/*
 * Constructs the block rules and ties them to the rule core. A group rule takes ownership of its
 * sub-chains and depends on whatever their rules depend on. A for-each rule builds its inner rules
 * lazily, once, as a pipeline: each rule sees the element field retyped to the previous rule's
 * single result type. The element field's declared type is restored afterwards, also when creation
 * throws.
 */
#include "tm/block_rules.h"

#include <memory>

#include "tm/tm_rule_chain.h"
#include "tm/tm_rule_creator.h"

BlockGroupRule::BlockGroupRule(std::vector<TMRuleChain*> subChains_, std::string name)
    : subChains(std::move(subChains_)), outputName(std::move(name)), resultField(outputName, ValueType::Array, nullptr) {
    for (TMRuleChain const* chain : subChains) {
        // Null chains add no dependency; the destructor still deletes them.
        if (chain == nullptr) continue;
        addDependency(&chain->getDependency());
        for (std::string const& related : chain->getRelatedFieldDependencies()) dependOnRelatedField(related);
    }
}

BlockGroupRule::~BlockGroupRule() {
    for (TMRuleChain* chain : subChains) delete chain;
}

ForEachRule::ForEachRule(std::vector<std::string> ruleNames_, std::vector<boost::json::array> ruleParameters_,
                         std::vector<int> resultSizes_, TransformLookups const& tm, CdmTableContext const* table_,
                         std::string const& elementName, ValueType elementType_)
    : ruleNames(std::move(ruleNames_)),
      ruleParameters(std::move(ruleParameters_)),
      resultSizes(std::move(resultSizes_)),
      lookups(&tm),
      table(table_),
      elementTable("_ForEach"),
      elementField(elementName, elementType_, &elementTable),
      elementType(elementType_) {
    if (table == nullptr || !table->isNewMode()) {
        throw BadInput("`|' (forEach) is only available in new mode (set `new mode : \"true\"' in etl.conf)");
    }
    if (ruleNames.empty()) throw BadInput("`|' forEach requires at least one inner rule");
    std::string stages;
    // Names {"Trim", "Upper"} give "Trim() | Upper()", which labels the left-out count in the
    // table log.
    for (std::string const& name : ruleNames) stages += (stages.empty() ? "" : " | ") + name + "()";
    leftOut = table->unreadableValues("`| " + stages + "'", "could not go through the stage",
                                      "were left out of the array");
}

ForEachRule::~ForEachRule() {
    for (TMRule* rule : innerRules) delete rule;
}

void ForEachRule::ensureInnerRules() const {
    std::call_once(innerRulesOnce, [this] {
        std::vector<std::unique_ptr<TMRule>> made;
        std::vector<AbstractField const*> fields{&elementField};
        FieldInputMapper in;
        FieldOutputMapper out;
        try {
            for (std::size_t i = 0; i < ruleNames.size(); ++i) {
                made.emplace_back(TMRuleCreator::createRule(ruleNames[i], boost::json::value(ruleParameters[i]),
                                                            resultSizes.at(i), fields, *lookups, table, in, out));
                // A rule that yields one field other than the element retypes the element to that
                // result and makes it the next rule's input.
                if (fields.size() == 1 && fields[0] != &elementField) {
                    elementField.overrideType(fields[0]->getType());
                    fields[0] = &elementField;
                }
            }
        } catch (...) {
            // Restoring the declared type lets the next call start from the original element;
            // `made` frees the rules built so far.
            elementField.overrideType(elementType);
            throw;
        }
        // Unknown when the last rule leaves anything but exactly one non-null field.
        stagedType = fields.size() == 1 && fields[0] != nullptr ? fields[0]->getType() : ValueType::Unknown;
        elementField.overrideType(elementType);
        // `innerRules` takes ownership only once every rule is made, so a failed attempt leaves it
        // empty.
        for (auto& rule : made) innerRules.push_back(rule.release());
    });
}
