// ValueMap(vocabulary[, domain][, default]): the value concept ids of the source code, its "Maps to
// value" relation.
#include <boost/json.hpp>

#include "tm/rules/vocab_rule_base.h"
#include "tm/transform_lookups.h"

// Lookup goes through the value-concept query of getConceptData, and every standard id found is
// returned, so one source code can yield several results.
class ValueMap : public VocabRuleBase {
public:
    ValueMap(boost::json::array const& params, TransformLookups const& tm, CdmTableContext const* table, int resultSize)
        : VocabRuleBase(params, tm, table, resultSize, "ValueMap") {}

    std::vector<std::int64_t> const& getIdFromConceptData(ConceptData const& data) const override {
        // All standard ids are returned, not only the first, which is why supportsMultipleResults
        // is true.
        return data.getAllStandardIds();
    }
    bool supportsMultipleResults() const override { return true; }
    // The "Maps to value" lookup replaces the base class's concept query for this rule only.
    ConceptData getConceptData(std::string const& vocabulary, std::string const& code) const override {
        return tm.getValueConceptFromVocabulary(vocabulary, code);
    }
};

class ValueMapRuleCreator : public TMMappingRuleCreator {
public:
    ValueMapRuleCreator() : TMMappingRuleCreator("ValueMap", true, true) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new ValueMap(params, tm, table, resultSize);
    }
};

static ValueMapRuleCreator rc;
