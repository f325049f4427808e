#pragma once
// The common part of VocabMap, ValueMap and VocabSourceId: parameters (vocabulary, optional domain,
// optional default), the per-row lookup of the input code, the domain filter, the results and the
// handling of a miss. Each rule chooses the lookup, the ids it takes and whether it may give more
// than one.
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/concept_data.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"

class TransformLookups;

// The optional parameters after the first of the form (name[, domain][, default]), shared with
// UsagiMap: a string second parameter is a domain, an integer or null one a default; with three,
// the domain then the default. False, and nothing read, for any other shape or kind.
bool readDomainAndDefault(boost::json::array const& params, std::string& domain, bool& hasDomain, Value& defaultValue,
                          bool& hasDefault);

class VocabRuleBase : public TMMappingRule {
public:
    VocabRuleBase(boost::json::array const& params, TransformLookups const& tm, CdmTableContext const* table,
                  int resultSize, std::string const& ruleName);

    ValueType mapType(AbstractField const* field, int position) const override;
    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const& rowSlots,
                 std::vector<std::vector<MappedValue>> const& additionalRows) const override;

    virtual std::vector<std::int64_t> const& getIdFromConceptData(ConceptData const& data) const = 0;
    virtual bool supportsMultipleResults() const = 0;
    // The lookup's answer; NoConceptData when there is none.
    virtual ConceptData getConceptData(std::string const& vocabulary, std::string const& code) const;

protected:
    TransformLookups const& tm;

private:
    void pointAtDefault(MappedValue& out) const;
    void fail(MappedValue& out, std::string message) const;

    Value defaultValue;
    bool hasDefault = false;
    std::string domain;
    bool hasDomain = false;
    std::string vocabulary;
    std::string ruleName;
    int resultSize;
};
