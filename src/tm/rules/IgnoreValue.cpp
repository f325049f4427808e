// :field => IgnoreValue(): produces nothing; the chain drops the input from its named values.
#include <boost/json.hpp>

#include "tm/tm_rule_creator.h"

namespace {

class IgnoreValue : public TMAggregatingRule {
public:
    // The constructor enforces a single result, no parameters and exactly one input of any type.
    IgnoreValue(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
                TransformLookups const&, CdmTableContext const*, int resultSize) {
        if (resultSize == -1 || resultSize > 1) throw BadInput("`IgnoreValue' does not support multi-sized results");
        if (!parameters.empty()) throw BadInput("IgnoreValue doesn't accept any parameters");
        if (inputs.size() != 1) throw BadInput("IgnoreValue requires a single input of any type");
    }
    ~IgnoreValue() override = default;

    // Nothing is written: `out` keeps whatever it held, and the cache is not touched.
    void execute(std::span<MappedValue const*>, MappedValue&, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {}

    // The type is Unknown because the rule yields no value.
    ValueType aggregateType() const override { return ValueType::Unknown; }
};

class IgnoreValueRuleCreator : public TMAggregatingRuleCreator {
public:
    // The booleans are passed unchanged to the base creator under the name "IgnoreValue".
    IgnoreValueRuleCreator() : TMAggregatingRuleCreator("IgnoreValue", true, false, false, false, false, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new IgnoreValue(parameters, inputs, tm, table, resultSize);
    }
};

// The creator is non-static but sits in an anonymous namespace, so it is still private to this
// file.
IgnoreValueRuleCreator rc;

}  // namespace
