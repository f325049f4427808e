// VocabSourceId(vocabulary[, domain][, default]): the source concept id of the code itself; one result only.
#include <boost/json.hpp>

#include "tm/rules/vocab_rule_base.h"
#include "tm/transform_lookups.h"

// The code's own source concept is looked up instead of what it maps to, and the rule yields at
// most one result.
class VocabSourceId : public VocabRuleBase {
public:
    VocabSourceId(boost::json::array const& params, TransformLookups const& tm, CdmTableContext const* table,
                  int resultSize)
        : VocabRuleBase(params, tm, table, resultSize, "VocabSourceId") {}

    std::vector<std::int64_t> const& getIdFromConceptData(ConceptData const& data) const override {
        // All concept ids are taken here rather than only standard ones, because a source concept
        // need not be standard.
        return data.getAllConceptIds();
    }
    // Returns false, so only one id is used even when several come back.
    bool supportsMultipleResults() const override { return false; }
    ConceptData getConceptData(std::string const& vocabulary, std::string const& code) const override {
        // Queries the source concept of the code in the given vocabulary, replacing the base class
        // lookup.
        return tm.getSourceConceptFromVocabulary(vocabulary, code);
    }
};

class VocabSourceIdRuleCreator : public TMMappingRuleCreator {
public:
    VocabSourceIdRuleCreator() : TMMappingRuleCreator("VocabSourceId", true, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new VocabSourceId(params, tm, table, resultSize);
    }
};

static VocabSourceIdRuleCreator rc;
