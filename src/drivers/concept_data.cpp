/*
 * Holds the answer to one vocabulary lookup as three parallel lists (standard id, concept id,
 * domain id per entry) and builds narrower per-domain copies of it on demand. Those copies are
 * cached in a map guarded by a mutex that the record owns through a pointer. The file also builds
 * the messages of the not-found exception.
 */
#include "drivers/concept_data.h"

#include <utility>

#include "util/utf8_text.h"

ConceptData::ConceptData(std::string vocabulary_, std::string conceptCode_, std::vector<int64_t> standardIds_,
                         std::vector<int64_t> conceptIds_, std::vector<std::string> domainIds_)
    : vocabulary(std::move(vocabulary_)),
      conceptCode(std::move(conceptCode_)),
      standardIds(std::move(standardIds_)),
      conceptIds(std::move(conceptIds_)),
      domainIds(std::move(domainIds_)),
      viewLock(std::make_unique<std::mutex>()) {}

ConceptData::ConceptData(std::string vocabulary_, std::string conceptCode_, int64_t standardId, int64_t conceptId,
                         std::string domainId)
    : ConceptData(std::move(vocabulary_), std::move(conceptCode_), std::vector<int64_t>{standardId},
                  std::vector<int64_t>{conceptId}, std::vector<std::string>{std::move(domainId)}) {}

// The domain-view cache and its lock are handed over with the record, so views already built stay
// with it.
ConceptData::ConceptData(ConceptData&& other) noexcept
    : vocabulary(other.vocabulary),
      conceptCode(other.conceptCode),
      standardIds(other.standardIds),
      conceptIds(other.conceptIds),
      domainIds(other.domainIds),
      domainViews(std::move(other.domainViews)),
      viewLock(std::move(other.viewLock)) {}

ConceptData::~ConceptData() = default;

const std::string& ConceptData::getDomainId() const {
    // A static empty string lets a record without entries still return a reference that outlives
    // the call.
    static const std::string empty;
    return domainIds.empty() ? empty : domainIds.front();
}

// Entries sharing an index belong together. For domains {Condition, Drug, Condition} and
// "Condition", indices 0 and 2 are kept in order.
ConceptData ConceptData::createFilteredView(const std::string& domainId) const {
    std::vector<int64_t> s, c;
    std::vector<std::string> d;
    for (std::size_t i = 0; i < domainIds.size(); ++i) {
        if (domainIds[i] != domainId) continue;
        s.push_back(standardIds[i]);
        c.push_back(conceptIds[i]);
        d.push_back(domainIds[i]);
    }
    if (s.empty()) throw NoConceptData(vocabulary, conceptCode, domainId);
    return ConceptData(vocabulary, conceptCode, std::move(s), std::move(c), std::move(d));
}

const ConceptData& ConceptData::getFilteredByDomain(const std::string& domainId) const {
    // Views are built under the lock. A std::map does not move its elements on later insertions,
    // so a returned reference stays valid while this record lives.
    std::lock_guard<std::mutex> guard(*viewLock);
    auto it = domainViews.find(domainId);
    if (it != domainViews.end()) return it->second;
    return domainViews.emplace(domainId, createFilteredView(domainId)).first->second;
}

NoConceptData::NoConceptData(const std::string& vocabulary, const std::string& code)
    : message("No standard concept code " + Morvane::shownValue(code, "`", "'") + " for the vocabulary `" + vocabulary +
              "' was found") {}

NoConceptData::NoConceptData(const std::string& vocabulary, const std::string& code, const std::string& domain)
    : message("The standard concept code " + Morvane::shownValue(code, "`", "'") + " for the vocabulary `" +
              vocabulary + "' is not in the domain `" + domain + "'") {}

// The message tells the caller that ids resolve only after a standard vocabulary search has filled
// the cache.
NoConceptData::NoConceptData(int64_t conceptId)
    : message("No concept id `" + std::to_string(conceptId) +
              "' was found in the cache - it must be looked up through standard vocabulary search first") {}
