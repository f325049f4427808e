// Mark("name"): names a position in the rule chain. It has no step of its own; the chain's plan
// compiler resolves jumps to the position of the rule that follows it.
#include <boost/json.hpp>

#include "tm/tm_rule_creator.h"

namespace {

class Mark : public TMRule {
public:
    Mark(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const*, int resultSize) {
        if (resultSize == -1 || resultSize > 1) throw BadInput("`Mark' does not support multi-sized results.");
        if (parameters.size() != 1 || !parameters[0].is_string())
            throw BadInput("Mark accepts a single STRING that defines the mark.");
        definedMark = std::string(parameters[0].as_string());
    }
    ~Mark() override = default;

    int getControlFlowKind() const override { return MarkFlow; }
    std::string const& getJumpMarkTarget() const override { return getDefinedMark(); }
};

class MarkRuleCreator : public TMRuleCreator {
public:
    MarkRuleCreator() : TMRuleCreator("Mark", true, false, true, false, false) {}

    TMRule* instantiateRule(boost::json::array const& parameters, std::vector<AbstractField const*>&,
                            FieldInputMapper const& in, FieldOutputMapper const& out, TransformLookups const& tm,
                            CdmTableContext const* table, int resultSize) const override {
        if (in.size() != out.size() || !in.usesAllFields() || !out.usesAllFields() || out.missingElementCount() != 0)
            throw BadInput("Mark: No named input or output are allowed");
        return new Mark(parameters, tm, table, resultSize);
    }
};

MarkRuleCreator rc;

}  // namespace
