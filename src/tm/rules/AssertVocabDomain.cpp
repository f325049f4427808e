// AssertVocabDomain(domain, allow zero[, message]): lets the row pass when the concept id in the
// chain lies in the domain, rejects it otherwise; the value is never changed. Concept ids the
// vocabulary does not know, and values that are no integer, pass.
#include <boost/json.hpp>
#include <string>

#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "tm/transform_lookups.h"

class AssertVocabDomain : public TMMappingRule {
public:
    // The lookups are kept by reference, so they must outlive the rule.
    AssertVocabDomain(boost::json::array const& params, TransformLookups const& tm, CdmTableContext const*,
                      int resultSize)
        : tm(tm) {
        // A resultSize of -1 or above 1 is refused. Sizes 0 and 1 are accepted.
        if (resultSize == -1 || resultSize > 1)
            throw BadInput("`AssertVocabDomain' does not support multi-sized results");
        // Exactly two or three parameters are accepted: a string, a bool, and an optional string.
        // For example, ["Drug", false] is valid, while ["Drug"] or ["Drug", 0] throws.
        if ((params.size() != 2 && params.size() != 3) || !params[0].is_string() || !params[1].is_bool() ||
            (params.size() == 3 && !params[2].is_string()))
            throw BadInput(
                "AssertVocabDomain requires a single string value containing the name of the domain. Assure that the "
                "domain is written as in the domain_id field of the vocabulary, verbatim. The second value is a "
                "boolean value (True/False) stating if the 0 concept id is allowed. The third value is an additional "
                "error message that will be printed to the log - it must be a string");
        // The domain is stored verbatim. It is later compared for exact, case-sensitive equality.
        domain = params[0].as_string();
        allowZero = params[1].as_bool();
        if (params.size() == 3) message = params[2].as_string();
    }

    // Only integer fields are accepted, and the declared result is an integer.
    ValueType mapType(AbstractField const* field, int) const override {
        if (!TMRule::hasFieldType(field, ValueType::Integer))
            throw BadInput("AssertVocabDomain must have a concept ID as input, standard or not");
        return ValueType::Integer;
    }

    // The output slot is never written. The rule only decides whether the row is rejected.
    void execute(std::span<MappedValue const*> inputs, MappedValue&, ContextCache& cache, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        if (inputs.empty() || inputs[0] == nullptr || inputs[0]->value == nullptr) return;
        Value const& v = *inputs[0]->value;
        // A value that is not an integer, such as a null, returns silently without rejecting the
        // row.
        if (v.getType() != ValueType::Integer) return;
        long long const id = v.as_int();
        // Zero is judged by allowZero alone and is never looked up.
        if (id == 0) {
            if (allowZero) return;
            reject(cache, "AssertVocabDomain: ConceptID `0' is not being mapped");
            return;
        }
        std::string actual;
        // The domain compared is the one getStandardConceptFromId returns for the id.
        try {
            actual = tm.getStandardConceptFromId(id).getDomainId();
        } catch (NoConceptData const&) {
            return;
        }
        if (actual == domain) return;
        // For example, id 42 with domain Drug gives: ConceptID `42' does not have the domain id
        // `Drug'.
        std::string text =
            "AssertVocabDomain: ConceptID `" + std::to_string(id) + "' does not have the domain id `" + domain + "'";
        if (!message.empty()) text += ". " + message;
        reject(cache, std::move(text));
    }

private:
    // Sets both the rejected flag and the reason in the row's cache.
    static void reject(ContextCache& cache, std::string text) {
        cache.rejected = true;
        cache.rejectReason = std::move(text);
    }

    TransformLookups const& tm;
    std::string domain;
    // Read from the second parameter. A false value makes id 0 reject the row.
    bool allowZero = false;
    // Stays empty when only two parameters are given, and then nothing is appended to the
    // rejection text.
    std::string message;
};

class AssertVocabDomainRuleCreator : public TMMappingRuleCreator {
public:
    AssertVocabDomainRuleCreator() : TMMappingRuleCreator("AssertVocabDomain", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new AssertVocabDomain(params, tm, table, resultSize);
    }
};

static AssertVocabDomainRuleCreator rc;
