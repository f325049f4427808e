// Concat: string constants and string fields joined in the order given; a null value stands as
// the text "NULL".
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "tm/value_mapper.h"

class Concat : public TMAggregatingRule {
public:
    Concat(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
           CdmTableContext const*, int) {
        // An empty parameter list is rejected. Each parameter becomes a literal or field mapper
        // that must derive to STRING at build time.
        if (params.empty()) {
            throw BadInput(
                "Concat must have one or more parameters, each must either be a string or a field reference in "
                ":-notation referencing a string, all in the order that they should be concatenated.");
        }
        for (boost::json::value const& param : params) {
            parameters.push_back(TMRule::getValueMapper(inputs, param, "Concat", false));
            if (static_cast<ValueType>(parameters.back().getDerivedType()) != ValueType::String)
                throw BadInput("All parameters given to Concat must resolve to STRING.");
        }
    }

    void execute(std::span<MappedValue const*>, MappedValue& out, ContextCache& cache, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // Parameters are read through the current slots, so the executor must supply them. The
        // pipeline inputs span is not used.
        if (cache.currentSlots == nullptr)
            throw RuntimeMapError("Concat: slot-model executor must set contextCache.currentSlots");
        std::string text;
        for (ValueMapper const& parameter : parameters) {
            MappedValue const part =
                TMRule::getMappedValueFromMapper(cache, parameter, false, "Concat", nullptr, false, false);
            Value const* v = part.value;
            // A missing value and a NULL value are both written as the text NULL. For example,
            // "A", null, "B" gives "ANULLB".
            if (v == nullptr || v->isNull()) {
                text += "NULL";
            } else if (v->getType() == ValueType::String) {
                text += v->as_view();
            } else {
                throw RuntimeMapError("Concat only accepts STRING as input but received a " +
                                      TMRule::valueTypeAsString(v->getType()));
            }
        }
        // The joined text becomes a new Value owned by out and tagged with the last output field.
        // out is cleaned before it is refilled.
        Value* result = new Value(text);
        TMRule::cleanMappedValue(out);
        out.field = &outputFields.back();
        out.value = result;
        out.owned = true;
        out.hasResult = true;
    }

    ValueType aggregateType() const override { return ValueType::String; }

private:
    // There is one mapper per parameter, kept in concatenation order.
    std::vector<ValueMapper> parameters;
};

class ConcatRuleCreator : public TMAggregatingRuleCreator {
public:
    ConcatRuleCreator() : TMAggregatingRuleCreator("Concat", true, true, false, true, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Concat(params, inputs, tm, table, resultSize);
    }
};

static ConcatRuleCreator rc;
