// JumpTo("name"): the chain continues at the named mark ("__end__" is the end of the chain). The
// chain's plan compiler turns it into an unconditional jump step.
#include <boost/json.hpp>

#include "tm/tm_rule_creator.h"

namespace {

// Holds only the target mark's name. Because getControlFlowKind reports JumpToFlow, the chain's
// plan compiler reads this rule as a jump and not as a value step.
class JumpTo : public TMRule {
public:
    JumpTo(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const*, int resultSize) {
        // A resultSize of -1 or anything above 1 means a multi-sized result, so only 0 and 1 get
        // through.
        if (resultSize == -1 || resultSize > 1) throw BadInput("`JumpTo' does not support multi-sized results.");
        if (parameters.size() != 1 || !parameters[0].is_string())
            throw BadInput("JumpTo accepts a single STRING that defines the mark to jump to.");
        // Copied out of the JSON string so the name stays valid after the parsed logic is gone.
        jumpTarget = std::string(parameters[0].as_string());
    }
    ~JumpTo() override = default;

    int getControlFlowKind() const override { return JumpToFlow; }
    std::string const& getJumpMarkTarget() const override { return jumpTarget; }

private:
    std::string jumpTarget;
};

class JumpToRuleCreator : public TMRuleCreator {
public:
    JumpToRuleCreator() : TMRuleCreator("JumpTo", true, false, true, false, false) {}

    TMRule* instantiateRule(boost::json::array const& parameters, std::vector<AbstractField const*>&,
                            FieldInputMapper const& in, FieldOutputMapper const& out, TransformLookups const& tm,
                            CdmTableContext const* table, int resultSize) const override {
        // Only mappers that match in size, use all fields and leave no element missing get
        // through, so any named input or output fails here, before the rule is built.
        if (in.size() != out.size() || !in.usesAllFields() || !out.usesAllFields() || out.missingElementCount() != 0)
            throw BadInput("JumpTo: No named input or output are allowed");
        return new JumpTo(parameters, tm, table, resultSize);
    }
};

// Constructed during static initialization with the name "JumpTo".
JumpToRuleCreator rc;

}  // namespace
