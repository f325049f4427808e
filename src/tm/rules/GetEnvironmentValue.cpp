// GetEnvironmentValue(key): the configuration's environment value of that key, as text, in every
// row. The value is read once when the rule is built; a key the configuration lacks refuses the
// rule then, so no row ever meets a missing value.
#include <boost/json.hpp>
#include <memory>
#include <string>

#include "app/etllog.h"
#include "tm/environment_database.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "tm/tm_table_impl.h"
#include "tm/transform_lookups.h"

// The value is fetched once in the constructor. execute only points each row's output at it.
class GetEnvironmentValue : public TMAggregatingRule {
public:
    // ownTable and ownField are a table and a STRING field, both named after the rule. They serve
    // as the output field when the rule has no output fields.
    GetEnvironmentValue(boost::json::array const& params, std::vector<AbstractField const*> const&,
                        TransformLookups const& tm, CdmTableContext const*, int resultSize)
        : ownTable("GetEnvironmentValue"), ownField("GetEnvironmentValue", ValueType::String, &ownTable) {
        if (resultSize == -1 || resultSize > 1)
            throw BadInput("`GetEnvironmentValue' does not support multi-sized results");
        // The key must be a JSON string literal, and it must be the only parameter.
        if (params.size() != 1 || !params[0].is_string())
            throw BadInput("GetEnvironmentValue accepts exactly one string parameter: the environment key name");
        std::string const key(params[0].as_string());
        try {
            // A missing key becomes BadInput here, when the rule is built, so execute never looks
            // the key up.
            value = tm.getEnvironmentDatabase().getEnvironmentValue(key);
        } catch (NoSuchEnvironmentKey const&) {
            throw BadInput("The environment key: '" + key + "\xC2\xB4 wasn't found");
        }
        // The debug line is written only when a logger is available.
        if (auto* log = etllog::raw()) log->debug("GetEnvironmentValue rule created for key: {}", key);
    }

    void execute(std::span<MappedValue const*>, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // The previous output is cleaned first. Then owned=false makes sure later cleanup leaves
        // the rule's shared value alone.
        TMRule::cleanMappedValue(out);
        // Every row shares the rule's value; nothing writes to it after construction.
        out.value = const_cast<Value*>(&value);
        out.owned = false;
        // When no output fields are attached, ownField serves as the output field.
        out.field = outputFields.empty() ? static_cast<AbstractField const*>(&ownField) : &outputFields.back();
        out.hasResult = true;
    }

    // The aggregate type is STRING regardless of the key.
    ValueType aggregateType() const override { return ValueType::String; }

private:
    Value value;
    TMTableImpl ownTable;
    TMFieldImpl ownField;
};

class GetEnvironmentValueRuleCreator : public TMAggregatingRuleCreator {
public:
    GetEnvironmentValueRuleCreator()
        : TMAggregatingRuleCreator("GetEnvironmentValue", false, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new GetEnvironmentValue(params, inputs, tm, table, resultSize);
    }
};

static GetEnvironmentValueRuleCreator rc;
