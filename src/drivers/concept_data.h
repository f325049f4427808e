#pragma once
// The answer to one vocabulary lookup, and the exception of a lookup that finds nothing.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ConceptData {
public:
    ConceptData(std::string vocabulary, std::string conceptCode, std::vector<int64_t> standardIds,
                std::vector<int64_t> conceptIds, std::vector<std::string> domainIds);
    ConceptData(std::string vocabulary, std::string conceptCode, int64_t standardId, int64_t conceptId,
                std::string domainId);
    ConceptData(ConceptData&& other) noexcept;
    ConceptData(const ConceptData&) = delete;
    ConceptData& operator=(const ConceptData&) = delete;
    ConceptData& operator=(ConceptData&&) = delete;
    ~ConceptData();

    const std::string& getVocabulary() const { return vocabulary; }
    const std::string& getConceptCode() const { return conceptCode; }
    int64_t getStandardId() const { return standardIds.empty() ? 0 : standardIds.front(); }
    int64_t getConceptId() const { return conceptIds.empty() ? 0 : conceptIds.front(); }
    const std::string& getDomainId() const;
    const std::vector<int64_t>& getAllStandardIds() const { return standardIds; }
    const std::vector<int64_t>& getAllConceptIds() const { return conceptIds; }
    const std::vector<std::string>& getAllDomainIds() const { return domainIds; }
    bool hasMultipleConcepts() const { return standardIds.size() > 1; }
    std::size_t getConceptCount() const { return standardIds.size(); }

    // A new record with only the entries of one domain (exact match), in their order; throws
    // NoConceptData when no entry is in that domain.
    ConceptData createFilteredView(const std::string& domainId) const;
    // The per-domain view, built once and kept; it lives as long as this record.
    const ConceptData& getFilteredByDomain(const std::string& domainId) const;

private:
    std::string vocabulary;
    std::string conceptCode;
    std::vector<int64_t> standardIds;
    std::vector<int64_t> conceptIds;
    std::vector<std::string> domainIds;
    mutable std::map<std::string, ConceptData> domainViews;
    // Held by pointer so that the record can move.
    mutable std::unique_ptr<std::mutex> viewLock;
};

// Records handed out by the concept caches: a record stays alive while its holder keeps it,
// whatever the cache drops meanwhile.
using ConceptDataPtr = std::shared_ptr<const ConceptData>;

class NoConceptData : public std::exception {
public:
    NoConceptData(const std::string& vocabulary, const std::string& code);
    NoConceptData(const std::string& vocabulary, const std::string& code, const std::string& domain);
    explicit NoConceptData(int64_t conceptId);
    NoConceptData(const NoConceptData& other) = default;
    const char* what() const noexcept override { return message.c_str(); }
    const std::string& getMessage() const { return message; }

private:
    std::string message;
};

// A lookup that could not be answered (a database error, say) rather than one that found nothing.
// Callers see "not found" like any NoConceptData, but the concept caches do not remember it as a
// miss, so the same code is asked again on its next lookup.
class ConceptLookupError : public NoConceptData {
public:
    using NoConceptData::NoConceptData;
};
