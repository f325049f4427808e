#include "tm/tm_rule_creator.h"

#include <stdexcept>

TMRuleCreator::TMRuleCreator(std::string ruleName, bool takesInput_, bool producesOutput_, bool mayStandAlone_,
                             bool conditionallyChainable_, bool multiSizedOutput_)
    : takesInput(takesInput_),
      producesOutput(producesOutput_),
      mayStandAlone(mayStandAlone_),
      conditionallyChainable(conditionallyChainable_),
      multiSizedOutput(multiSizedOutput_),
      name(std::move(ruleName)) {
    registerRule(name, this);
}

TMRuleCreator::~TMRuleCreator() { deregisterRule(name); }

TMRuleCreator::Registry& TMRuleCreator::ruleCreators() {
    static Registry registry;
    return registry;
}

void TMRuleCreator::registerRule(std::string const& ruleName, TMRuleCreator const* creator) {
    ruleCreators()[ruleName] = creator;
}

void TMRuleCreator::deregisterRule(std::string const& ruleName) { ruleCreators().erase(ruleName); }

namespace {
TMRuleCreator const* lookUp(std::string const& ruleName) {
    try {
        return TMRuleCreator::ruleCreators().at(ruleName);
    } catch (std::out_of_range const&) {
        return nullptr;
    }
}
}  // namespace

bool TMRuleCreator::isConditionalChainable(std::string const& ruleName) {
    auto const* c = lookUp(ruleName);
    return c != nullptr && c->conditionallyChainable;
}

bool TMRuleCreator::isAggregating(std::string const& ruleName) {
    auto const* c = lookUp(ruleName);
    return c != nullptr && c->isAggregatingCreator();
}

bool TMRuleCreator::isNoInput(std::string const& ruleName) {
    auto const* c = lookUp(ruleName);
    return c != nullptr && !c->takesInput;
}
