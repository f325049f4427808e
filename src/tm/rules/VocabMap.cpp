// VocabMap(vocabulary[, domain][, default]): the standard concept ids the source code maps to.
#include <boost/json.hpp>

#include "tm/rules/vocab_rule_base.h"
#include "tm/transform_lookups.h"

// Only the id selection and multi-result support are overridden here; the concept lookup is
// whatever VocabRuleBase's getConceptData does.
class VocabMap : public VocabRuleBase {
public:
    VocabMap(boost::json::array const& params, TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : VocabRuleBase(params, tm, table, resultSize, "VocabMap") {}

    std::vector<std::int64_t> const& getIdFromConceptData(ConceptData const& data) const override {
        // Every standard id of the code is returned, so several results are possible when
        // resultSize asks for them.
        return data.getAllStandardIds();
    }
    bool supportsMultipleResults() const override { return true; }
};

class VocabMapRuleCreator : public TMMappingRuleCreator {
public:
    VocabMapRuleCreator() : TMMappingRuleCreator("VocabMap", true, true) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new VocabMap(params, tm, table, resultSize);
    }
};

static VocabMapRuleCreator rc;
