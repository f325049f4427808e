#pragma once
// Concept lookups over the tab-separated vocabulary files "CONCEPT.csv" and
// "CONCEPT_RELATIONSHIP.csv" of a directory. CONCEPT.csv stays mapped; four sorted indexes of
// 16 bytes per entry point into it, and record fields are cut out of the mapping on demand.
// The files are read as the vocabulary load reads them: a header line its check refuses leaves the
// file unused, and a line it would refuse (another field count than the header's, a cell of any
// column that its column cannot hold, such as an id that is not a whole number or a
// valid_start_date that is no YYYYMMDD) gives no concept and no relationship; both are counted and
// named.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cdm/cdm_tables.h"
#include "drivers/concept_data.h"
#include "util/mapped_file.h"

class CSVVocabulary {
public:
    // Maps both files and builds the indexes; their columns are typed as the tables of `version`
    // type them. Absent, unreadable or empty files are no error: the vocabulary then counts as not
    // loaded and every lookup throws NoConceptData. So does a file whose header is refused.
    explicit CSVVocabulary(const std::filesystem::path& directory, CDM_VERSION version = CDM_V5_4);

    bool isLoaded() const { return conceptsLoaded; }

    // What the files hold that the load would refuse, one text for the log each, in file order:
    // a refused header line, and the first ten refused lines of each file with their line number,
    // column and value. Empty for sound files.
    const std::vector<std::string>& refusals() const { return refusalTexts; }
    // Empty for sound (or absent) files; else what was refused, for the run's closing line: the
    // refused header, or the number of refused lines of each file.
    std::string failure() const;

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

    // One field of the record at lineOffset; empty for a negative column or a record too short.
    static std::string_view getTabField(const char* data, std::size_t size, uint64_t lineOffset, int32_t column);

private:
    enum ConceptColumn { VocabularyId, ConceptCode, StandardConcept, ConceptId, DomainId };
    enum RelationshipColumn { ConceptId1, RelationshipId, ConceptId2 };

    // The header of a file: its field count and the position of each of `names` (matched as the
    // load matches header names) with the column that types it. False, with the refusal noted,
    // when the load's check refuses the header (a name no column of the table has, a column named
    // twice, one of `names` left out).
    bool readHeader(const Morvane::MappedFile& file, const char* fileName, const CDM_Table& table,
                    const char* const* names, int count, int32_t* columns, std::vector<const CDM_Field*>& typed);
    // Calls f(record offset, cells) for every line after the header that the load would take,
    // each read by `typed`; notes every other non-empty line as refused.
    template <typename F>
    void forEachReadLine(const Morvane::MappedFile& file, const char* fileName, const std::vector<const CDM_Field*>& typed,
                         F f);
    // The concept_id of the record at lineOffset, read as the load reads it.
    bool conceptId(uint64_t lineOffset, int64_t& id) const;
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
    // The column that types each field of a line (null: taken as text), by file.
    std::vector<const CDM_Field*> conceptTyped;
    std::vector<const CDM_Field*> relationshipTyped;
    const CDM_Field* conceptIdColumn = nullptr;
    std::vector<std::string> refusalTexts;
    std::vector<std::string> failures;
    std::vector<std::pair<int64_t, uint64_t>> conceptIdIndex;
    std::vector<std::pair<uint64_t, uint64_t>> conceptCodeIndex;
    std::vector<std::pair<int64_t, int64_t>> mapsToIndex;
    std::vector<std::pair<int64_t, int64_t>> mapsToValueIndex;
};
