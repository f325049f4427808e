#pragma once
// Concept lookups over the tab-separated vocabulary files "CONCEPT.csv" and
// "CONCEPT_RELATIONSHIP.csv" of a directory. CONCEPT.csv stays mapped; four sorted indexes of
// 16 bytes per entry point into it, and record fields are cut out of the mapping on demand.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/concept_data.h"
#include "util/mapped_file.h"

class CSVVocabulary {
public:
    // Maps both files and builds the indexes. Absent, unreadable or empty files are no error:
    // the vocabulary then counts as not loaded and every lookup throws NoConceptData.
    explicit CSVVocabulary(const std::filesystem::path& directory);

    bool isLoaded() const { return conceptsLoaded; }

    ConceptData getStandardConcept(const std::string& vocabulary, const std::string& code) const;
    ConceptData getValueConcept(const std::string& vocabulary, const std::string& code) const;
    ConceptData getStandardConceptById(int64_t id) const;
    ConceptData getSourceConcept(const std::string& vocabulary, const std::string& code) const;

    // The line offset of the first CONCEPT.csv record, in file order, with this vocabulary_id and
    // concept_code.
    bool conceptOffsetByCode(const std::string& vocabulary, const std::string& code, uint64_t& offset) const;

    // Sizes of the four indexes (concept ids, codes, "Maps to", "Maps to value").
    std::array<std::size_t, 4> indexSizes() const {
        return {conceptIdIndex.size(), conceptCodeIndex.size(), mapsToIndex.size(), mapsToValueIndex.size()};
    }

    // The 64-bit FNV-1a hash of vocabulary_id, the byte 0x1F and concept_code.
    static uint64_t codeHash(std::string_view vocabulary, std::string_view code);

    // Column positions of `names` in the tab-separated header line at the start of data; -1 for
    // a name no column has. Matching is exact and case-sensitive.
    static void mapHeaderColumns(const char* data, std::size_t size, const char* const* names, int count,
                                 int32_t* columns);
    // One field of the record at lineOffset; empty for a negative column or a record too short.
    static std::string_view getTabField(const char* data, std::size_t size, uint64_t lineOffset, int32_t column);

private:
    enum ConceptColumn { VocabularyId, ConceptCode, StandardConcept, ConceptId, DomainId };
    enum RelationshipColumn { ConceptId1, RelationshipId, ConceptId2 };

    void buildConceptIndexes();
    std::string_view conceptField(uint64_t lineOffset, ConceptColumn column) const {
        return getTabField(conceptFile.data(), conceptFile.size(), lineOffset, conceptColumns[column]);
    }
    ConceptData mappedConcept(const std::string& vocabulary, const std::string& code,
                              const std::vector<std::pair<int64_t, int64_t>>& index, bool standardShortcut) const;

    template <typename Key, typename Second>
    static bool findIndexOffset(const std::vector<std::pair<Key, Second>>& index, Key key, Second& value);
    template <typename Key, typename Second>
    static void collectIndexOffsets(const std::vector<std::pair<Key, Second>>& index, Key key,
                                    std::vector<Second>& values);

    std::filesystem::path directory;
    Morvane::MappedFile conceptFile;
    Morvane::MappedFile relationshipFile;
    bool conceptsLoaded = false;
    int32_t conceptColumns[5];
    int32_t relationshipColumns[3];
    std::vector<std::pair<int64_t, uint64_t>> conceptIdIndex;
    std::vector<std::pair<uint64_t, uint64_t>> conceptCodeIndex;
    std::vector<std::pair<int64_t, int64_t>> mapsToIndex;
    std::vector<std::pair<int64_t, int64_t>> mapsToValueIndex;
};
