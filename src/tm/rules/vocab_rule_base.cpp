/*
 * Reads the (vocabulary[, domain][, default]) parameters. For each row it looks the input code up
 * in the vocabulary, keeps only the concepts of the domain when one is given, and writes the first
 * id as an owned integer, with further ids as additional results where the subclass allows
 * several. A NULL input, or a miss when a default is set, points the slot at the shared default. A
 * miss without a default throws RuntimeMapError after the slot is cleaned, unless the rule is
 * conditionally chained. Subclasses choose the lookup, which ids are taken and whether more than
 * one is allowed.
 */
#include "tm/rules/vocab_rule_base.h"

#include "tm/transform_lookups.h"

namespace {

// A default is null or an integer that fits in signed 64 bits; an integer beyond that range, or a
// float, is refused.
bool isDefaultKind(boost::json::value const& v) { return v.is_null() || v.is_int64(); }

}  // namespace

// Traces: ["V"] sets neither; ["V","Drug"] sets the domain; ["V",0] sets default 0; ["V",null]
// sets a NULL default; ["V","Drug",5] sets both; ["V",5,6] returns false. The shape is checked in
// full before anything is written.
bool readDomainAndDefault(boost::json::array const& params, std::string& domain, bool& hasDomain, Value& defaultValue,
                          bool& hasDefault) {
    bool shapeOk = !params.empty() && params.size() <= 3 && params[0].is_string();
    if (shapeOk && params.size() == 2) shapeOk = params[1].is_string() || isDefaultKind(params[1]);
    if (shapeOk && params.size() == 3) shapeOk = params[1].is_string() && isDefaultKind(params[2]);
    if (!shapeOk) return false;
    if (params.size() == 2 && params[1].is_string()) {
        domain = params[1].as_string();
        hasDomain = true;
    } else if (params.size() >= 2) {
        boost::json::value const& d = params.back();
        // A null default is a NULL value, so with it a miss writes NULL instead of failing the
        // row.
        defaultValue = d.is_null() ? Value() : Value(static_cast<long long>(d.as_int64()));
        hasDefault = true;
        if (params.size() == 3) {
            domain = params[1].as_string();
            hasDomain = true;
        }
    }
    return true;
}

VocabRuleBase::VocabRuleBase(boost::json::array const& params, TransformLookups const& tm, CdmTableContext const*,
                             int resultSize, std::string const& ruleName)
    : tm(tm), ruleName(ruleName), resultSize(resultSize) {
    if (!readDomainAndDefault(params, domain, hasDomain, defaultValue, hasDefault))
        throw BadInput(ruleName +
                       " accepts one to three parameters. The first must point to the vocabulary to use for the "
                       "mapping, while the second is optional and can point either to a domain that the concept id "
                       "must be within or a default integer value to use if no mapping is found. The third value is "
                       "the default integer value to use, while the second remain the domain. If no default value is "
                       "set and the record is unmappable the record will be skipped, unless conditional chaining is "
                       "used");
    // This is read only after the shape check, which has made sure the first parameter is a
    // string.
    vocabulary = params[0].as_string();
}

ValueType VocabRuleBase::mapType(AbstractField const* field, int) const {
    if (!TMRule::hasFieldType(field, ValueType::String))
        throw BadInput(ruleName + " must have a concept code as input. Concept codes are always treated as strings");
    return ValueType::Integer;
}

ConceptData VocabRuleBase::getConceptData(std::string const& vocab, std::string const& code) const {
    return tm.getStandardConceptFromVocabulary(vocab, code);
}

// The slot does not own the default, so cleaning it later never frees the default; hasResult stays
// false, as execute set it.
void VocabRuleBase::pointAtDefault(MappedValue& out) const {
    TMRule::cleanMappedValue(out);
    out.value = const_cast<Value*>(&defaultValue);  // shared, never written after construction
    out.owned = false;
}

// The slot is emptied before the throw, so it keeps no value from an earlier step.
void VocabRuleBase::fail(MappedValue& out, std::string message) const {
    TMRule::cleanMappedValue(out);
    throw RuntimeMapError(std::move(message));
}

void VocabRuleBase::execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&,
                            std::list<MappedValue>& additional, std::vector<MappedValue> const&,
                            std::vector<std::vector<MappedValue>> const&) const {
    // With no input value the slot is left exactly as it was.
    if (inputs.empty() || inputs[0] == nullptr || inputs[0]->value == nullptr) return;
    Value const& input = *inputs[0]->value;
    // Cleared up front, so a NULL input, a default or a chained miss all end with no result
    // flagged; only the path at the end sets it.
    out.hasResult = false;
    if (input.isNull()) {
        if (hasDefault) pointAtDefault(out);
        return;
    }
    if (input.getType() != ValueType::String) fail(out, ruleName + ": Input is not a string");

    std::string const code(input.as_string());
    std::vector<std::int64_t> ids;
    try {
        ConceptData const data = getConceptData(vocabulary, code);
        // An empty id list is turned into NoConceptData, so the handler below treats it like a
        // code the vocabulary does not know.
        ids = getIdFromConceptData(hasDomain ? data.getFilteredByDomain(domain) : data);
        // A code the vocabulary knows without any id of this kind is as good as unknown: the text
        // code must not stay in an integer concept field.
        if (ids.empty()) throw NoConceptData(vocabulary, code);
    } catch (NoConceptData const& missing) {
        // A conditionally chained rule returns here with the slot untouched and no result flagged.
        if (isConditionallyChained()) return;
        if (hasDefault) {
            pointAtDefault(out);
            return;
        }
        fail(out, missing.what());
    }

    // For example, a resultSize of 3 with 2 ids fails the row; a resultSize of -1 or 1 never fails
    // here.
    if (resultSize > 1 && ids.size() < static_cast<std::size_t>(resultSize))
        fail(out, ruleName + ": Expected at least " + std::to_string(resultSize) + " results, but only found " +
                      std::to_string(ids.size()));
    TMRule::cleanMappedValue(out);
    out.value = new Value(static_cast<long long>(ids.front()));
    out.owned = true;
    out.hasResult = true;
    if (!outputFields.empty()) out.field = &outputFields.back();
    // With ids {7,8,9}: a resultSize of -1 gives 7 plus the further results 8 and 9, and a
    // resultSize of 2 gives 7 plus 8; a rule without multiple results gives only 7.
    if (!supportsMultipleResults() || (resultSize != -1 && resultSize <= 1)) return;
    std::size_t const n = resultSize == -1 ? ids.size() : std::min(ids.size(), static_cast<std::size_t>(resultSize));
    for (std::size_t i = 1; i < n; ++i)
        additional.emplace_back(out.field, true, new Value(static_cast<long long>(ids[i])), true);
}
