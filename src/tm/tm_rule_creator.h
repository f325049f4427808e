#pragma once
// The rule registry: every rule kind has one static creator object that registers itself under
// its rule name before main runs and removes itself at exit.
#include <map>
#include <string>

class TMRuleCreator {
public:
    using Registry = std::map<std::string, TMRuleCreator const*>;

    TMRuleCreator(std::string name, bool takesInput, bool producesOutput, bool mayStandAlone,
                  bool conditionallyChainable, bool multiSizedOutput);
    // Not virtual: creators are static objects destroyed through their own classes.
    ~TMRuleCreator();
    TMRuleCreator(TMRuleCreator const&) = delete;
    TMRuleCreator& operator=(TMRuleCreator const&) = delete;

    virtual bool isAggregatingCreator() const { return false; }

    // Name to creator, exact and case-sensitive; created on first use so that registrations
    // from static initialisers work in any order.
    static Registry& ruleCreators();
    // Inserts, or replaces the creator already registered under the name.
    static void registerRule(std::string const& name, TMRuleCreator const* creator);
    static void deregisterRule(std::string const& name);

    // False for an unregistered name.
    static bool isConditionalChainable(std::string const& name);
    static bool isAggregating(std::string const& name);
    static bool isNoInput(std::string const& name);

    const bool takesInput;
    const bool producesOutput;
    const bool mayStandAlone;
    const bool conditionallyChainable;
    const bool multiSizedOutput;
    const std::string name;
};
