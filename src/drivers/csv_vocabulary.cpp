/*
 * Looks up OMOP concepts from the CONCEPT.csv and CONCEPT_RELATIONSHIP.csv files of one directory,
 * keeping the files mapped in memory. The constructor checks each file's header against its CDM
 * table and records where the needed columns sit. Only when both headers pass does it build sorted
 * indexes: concept id to line offset, a hash of vocabulary and code to line offset, and the
 * source-to-target pairs of "Maps to" and "Maps to value". Lookups binary-search these indexes and
 * read the remaining fields back from the concept file at the stored line offset. Refused headers
 * and lines are kept as texts, and failure() joins their summaries.
 */
#include "drivers/csv_vocabulary.h"

#include <algorithm>
#include <cstring>

#include "automation/cdm_table_adapter.h"
#include "automation/vocab_cell.h"
#include "automation/vocab_zip_reader.h"
#include "util/utf8_text.h"

namespace {

// readHeader stores the position of names[k] in columns[k], so the enumerators that index
// conceptColumns and relationshipColumns have to follow the order of these arrays.
const char* const kConceptNames[] = {"vocabulary_id", "concept_code", "standard_concept", "concept_id", "domain_id"};
const char* const kRelationshipNames[] = {"concept_id_1", "relationship_id", "concept_id_2"};
const char* const kLabel = "concept look-ups";
const char* const kConceptFile = "CONCEPT.csv";
const char* const kRelationshipFile = "CONCEPT_RELATIONSHIP.csv";
// Only the first this many refused lines of a file get a text of their own; the rest are only
// counted.
constexpr long long kLoggedRefusals = 10;

}  // namespace

CSVVocabulary::CSVVocabulary(const std::filesystem::path& directory_, CDM_VERSION version) : directory(directory_) {
    // -1 marks a look-up column that no header has placed; getTabField returns an empty field for
    // it.
    std::fill(std::begin(conceptColumns), std::end(conceptColumns), -1);
    std::fill(std::begin(relationshipColumns), std::end(relationshipColumns), -1);
    const CDMTables& tables = CDMTables::getInstance(version);
    bool conceptPresent = false;
    bool relationshipPresent = false;
    try {
        // A file that is missing, empty or refused, or that throws inside this block, leaves its
        // present flag false; the throw is swallowed, not passed to the caller.
        conceptFile = Morvane::MappedFile(directory / kConceptFile);
        if (conceptFile.isOpen() && conceptFile.size() > 0)
            conceptPresent = readHeader(conceptFile, kConceptFile, tables.getTable("concept"), kConceptNames, 5,
                                        conceptColumns, conceptTyped);
    } catch (const std::exception&) {
    }
    try {
        relationshipFile = Morvane::MappedFile(directory / kRelationshipFile);
        if (relationshipFile.isOpen() && relationshipFile.size() > 0)
            relationshipPresent = readHeader(relationshipFile, kRelationshipFile, tables.getTable("concept_relationship"),
                                             kRelationshipNames, 3, relationshipColumns, relationshipTyped);
    } catch (const std::exception&) {
    }
    // The indexes are built only when both headers were accepted; otherwise every lookup returns
    // false or throws NoConceptData.
    conceptsLoaded = conceptPresent && relationshipPresent;
    if (conceptsLoaded) buildConceptIndexes();
}

bool CSVVocabulary::readHeader(const Morvane::MappedFile& file, const char* fileName, const CDM_Table& table,
                               const char* const* names, int count, int32_t* columns,
                               std::vector<const CDM_Field*>& typed) {
    std::size_t fieldCount = 0;
    const std::vector<std::string> header = vocabHeaderNames(file.view(), &fieldCount);
    const CDMTableAdapter adapter(table);
    const std::vector<std::string> needed(names, names + count);
    // A header that lacks a needed column is refused: the text goes to refusalTexts and also to
    // failures, where failure() reports it.
    if (std::string problem = adapter.headerProblem(header, &needed); !problem.empty()) {
        refusalTexts.push_back(vocabHeaderRefused(kLabel, fileName, table.name, problem));
        failures.push_back(refusalTexts.back());
        return false;
    }
    // Every field is read by its column, also those the look-ups do not use: a line the load
    // refuses for any of its cells (a valid_start_date that is no YYYYMMDD) gives nothing here either.
    typed = adapter.lineColumns(header, fieldCount);
    // Finds the column of each needed name among the typed fields; the concept_id field is kept so
    // that conceptId() can read that cell by its type.
    for (std::size_t i = 0; i < typed.size(); ++i) {
        if (typed[i] == nullptr) continue;
        for (int k = 0; k < count; ++k) {
            if (typed[i]->name != names[k]) continue;
            columns[k] = static_cast<int32_t>(i);
            if (std::string_view(names[k]) == "concept_id") conceptIdColumn = typed[i];
        }
    }
    return true;
}

template <typename F>
void CSVVocabulary::forEachReadLine(const Morvane::MappedFile& file, const char* fileName,
                                    const std::vector<const CDM_Field*>& typed, F f) {
    const char* data = file.data();
    const char* end = data + file.size();
    std::vector<VocabCell> cells;
    std::string why;
    long long refused = 0;
    long long lineNumber = 1;
    auto* lf = static_cast<const char*>(std::memchr(data, '\n', file.size()));
    // Requiring a byte after the newline keeps a final trailing newline from producing one more,
    // empty line.
    while (lf && lf + 1 < end) {
        const char* line = lf + 1;
        ++lineNumber;
        lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        std::string_view text(line, static_cast<std::size_t>((lf ? lf : end) - line));
        // Strips the CR of CRLF line ends; empty lines are skipped but still counted in
        // lineNumber.
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (text.empty()) continue;
        // f gets the offset of the line's first byte in the file, the position that later lookups
        // read fields from.
        if (readVocabLine(text, typed, typed.size(), cells, why)) {
            f(static_cast<uint64_t>(line - data), cells);
        } else if (refused++ < kLoggedRefusals) {
            refusalTexts.push_back(vocabLineRefused(kLabel, fileName, lineNumber, why));
        }
    }
    // One summary per file, with the count of refused lines and the file's path.
    if (refused > 0) failures.push_back(vocabLinesRefused(kLabel, refused, (directory / fileName).string()));
}

std::string CSVVocabulary::failure() const {
    std::string text;
    // Joins the summaries with "; ", for example "A; B"; no failures gives an empty text.
    for (const std::string& failure : failures) text += (text.empty() ? "" : "; ") + failure;
    return text;
}

bool CSVVocabulary::conceptId(uint64_t lineOffset, int64_t& id) const {
    VocabCell cell;
    std::string why;
    // False when no concept_id column was found, when the cell cannot be read by its field, or
    // when it is not an integer.
    if (conceptIdColumn == nullptr || !readVocabCell(conceptField(lineOffset, ConceptId), *conceptIdColumn, cell, why) ||
        cell.kind != VocabCell::Integer)
        return false;
    id = cell.integer;
    return true;
}

uint64_t CSVVocabulary::codeHash(std::string_view vocabulary, std::string_view code) {
    // 64-bit FNV-1a: XOR each byte into the hash, then multiply by the FNV prime.
    uint64_t h = 14695981039346656037ull;
    auto add = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    };
    for (char c : vocabulary) add(static_cast<unsigned char>(c));
    // The 0x1F separator keeps ("ab","c") and ("a","bc") from hashing the same byte sequence.
    add(0x1F);
    for (char c : code) add(static_cast<unsigned char>(c));
    return h;
}

std::string_view CSVVocabulary::getTabField(const char* data, std::size_t size, uint64_t lineOffset,
                                            int32_t column) {
    // An offset past the data, or a column of -1, gives an empty field.
    if (column < 0 || lineOffset > size) return {};
    const char* p = data + lineOffset;
    const char* end = data + size;
    // Walks past `column` tabs; for example column 2 of "a\tb\tc" starts after the second tab and
    // yields "c". Reaching the line's end first gives an empty field.
    for (int32_t skipped = 0; skipped < column; ++p) {
        if (p == end || *p == '\n') return {};
        if (*p == '\t') ++skipped;
    }
    const char* b = p;
    while (p < end && *p != '\t' && *p != '\n') ++p;
    // A carriage return ends the last field only before the line's end, as the lines are read.
    if (p > b && p[-1] == '\r' && (p == end || *p == '\n')) --p;
    return {b, static_cast<std::size_t>(p - b)};
}

void CSVVocabulary::buildConceptIndexes() {
    forEachReadLine(conceptFile, kConceptFile, conceptTyped, [&](uint64_t off, const std::vector<VocabCell>& cells) {
        // Each accepted line adds one entry to both concept indexes, under the same line offset.
        const VocabCell& id = cells[static_cast<std::size_t>(conceptColumns[ConceptId])];
        conceptCodeIndex.emplace_back(codeHash(cells[static_cast<std::size_t>(conceptColumns[VocabularyId])].text,
                                               cells[static_cast<std::size_t>(conceptColumns[ConceptCode])].text),
                                      off);
        conceptIdIndex.emplace_back(id.integer, off);
    });

    forEachReadLine(relationshipFile, kRelationshipFile, relationshipTyped,
                    [&](uint64_t, const std::vector<VocabCell>& cells) {
                        std::string_view relationship =
                            cells[static_cast<std::size_t>(relationshipColumns[RelationshipId])].text;
                        std::vector<std::pair<int64_t, int64_t>>* target = nullptr;
                        // Only the "Maps to" and "Maps to value" relationships are kept; every
                        // other line is dropped.
                        if (relationship == "Maps to") target = &mapsToIndex;
                        else if (relationship == "Maps to value") target = &mapsToValueIndex;
                        else return;
                        target->emplace_back(cells[static_cast<std::size_t>(relationshipColumns[ConceptId1])].integer,
                                             cells[static_cast<std::size_t>(relationshipColumns[ConceptId2])].integer);
                    });

    // The second member of the two concept indexes is the line offset, which grows in file order,
    // so sorting by (key, offset) keeps equal keys in file order. The relationship indexes need a
    // stable sort by key alone.
    std::sort(conceptIdIndex.begin(), conceptIdIndex.end());
    // Equal hashes, from duplicate or colliding codes, end up adjacent in offset order;
    // conceptOffsetByCode tells them apart by their text.
    std::sort(conceptCodeIndex.begin(), conceptCodeIndex.end());
    auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(mapsToIndex.begin(), mapsToIndex.end(), byKey);
    std::stable_sort(mapsToValueIndex.begin(), mapsToValueIndex.end(), byKey);
    // The relationship pairs are now held in the indexes, so that mapping is let go; the concept
    // file stays mapped because lookups read fields from it.
    relationshipFile.release();
}

template <typename Key, typename Second>
bool CSVVocabulary::findIndexOffset(const std::vector<std::pair<Key, Second>>& index, Key key, Second& value) {
    // lower_bound finds the first entry with the key, so among duplicate concept ids the earliest
    // line in the file wins.
    auto it = std::lower_bound(index.begin(), index.end(), key,
                               [](const std::pair<Key, Second>& e, Key k) { return e.first < k; });
    if (it == index.end() || it->first != key) return false;
    value = it->second;
    return true;
}

template <typename Key, typename Second>
void CSVVocabulary::collectIndexOffsets(const std::vector<std::pair<Key, Second>>& index, Key key,
                                        std::vector<Second>& values) {
    auto it = std::lower_bound(index.begin(), index.end(), key,
                               [](const std::pair<Key, Second>& e, Key k) { return e.first < k; });
    // Gathers every entry with the key; the stable sort keeps them in the relationship file's line
    // order.
    for (; it != index.end() && it->first == key; ++it) values.push_back(it->second);
}

bool CSVVocabulary::conceptOffsetByCode(const std::string& vocabulary, const std::string& code,
                                        uint64_t& offset) const {
    if (!conceptsLoaded) return false;
    const uint64_t h = codeHash(vocabulary, code);
    auto it = std::lower_bound(conceptCodeIndex.begin(), conceptCodeIndex.end(), h,
                               [](const std::pair<uint64_t, uint64_t>& e, uint64_t k) { return e.first < k; });
    // Walks all entries that share the hash and compares the stored vocabulary and code, so a hash
    // collision cannot return a wrong concept.
    for (; it != conceptCodeIndex.end() && it->first == h; ++it) {
        if (conceptField(it->second, VocabularyId) != vocabulary) continue;
        if (conceptField(it->second, ConceptCode) != code) continue;
        offset = it->second;
        return true;
    }
    return false;
}

ConceptData CSVVocabulary::getSourceConcept(const std::string& vocabulary, const std::string& code) const {
    uint64_t off;
    if (!conceptsLoaded || !conceptOffsetByCode(vocabulary, code, off)) throw NoConceptData(vocabulary, code);
    int64_t id;
    if (!conceptId(off, id)) throw NoConceptData(vocabulary, code);
    // A source concept serves as its own standard concept: both ids are the concept's own id.
    return ConceptData(vocabulary, code, id, id, std::string(conceptField(off, DomainId)));
}

ConceptData CSVVocabulary::getStandardConceptById(int64_t id) const {
    uint64_t off;
    if (!conceptsLoaded || !findIndexOffset(conceptIdIndex, id, off)) throw NoConceptData(id);
    std::string_view vocabulary = conceptField(off, VocabularyId);
    // An empty vocabulary field, for example on a line too short to reach that column, counts as
    // no concept.
    if (vocabulary.empty()) throw NoConceptData(id);
    return ConceptData(std::string(vocabulary), std::string(conceptField(off, ConceptCode)), id, id,
                       std::string(conceptField(off, DomainId)));
}

ConceptData CSVVocabulary::mappedConcept(const std::string& vocabulary, const std::string& code,
                                         const std::vector<std::pair<int64_t, int64_t>>& index,
                                         bool standardShortcut) const {
    uint64_t off;
    if (!conceptsLoaded || !conceptOffsetByCode(vocabulary, code, off)) throw NoConceptData(vocabulary, code);
    int64_t id;
    if (!conceptId(off, id)) throw NoConceptData(vocabulary, code);
    // A concept marked "S" maps to itself without any relationship lookup; getStandardConcept asks
    // for this, getValueConcept does not.
    if (standardShortcut && conceptField(off, StandardConcept) == "S")
        return ConceptData(vocabulary, code, id, id, std::string(conceptField(off, DomainId)));
    std::vector<int64_t> targets;
    collectIndexOffsets(index, id, targets);
    std::vector<int64_t> standardIds, conceptIds;
    std::vector<std::string> domainIds;
    // The three vectors grow together, one entry per target found in CONCEPT.csv, so they keep the
    // same length.
    for (int64_t target : targets) {
        uint64_t targetOff;
        if (!findIndexOffset(conceptIdIndex, target, targetOff)) continue;  // no CONCEPT.csv record
        standardIds.push_back(target);
        conceptIds.push_back(id);
        domainIds.emplace_back(conceptField(targetOff, DomainId));
    }
    // Throws when not one target could be resolved, also when the concept has no relationship at
    // all.
    if (standardIds.empty()) throw NoConceptData(vocabulary, code);
    return ConceptData(vocabulary, code, std::move(standardIds), std::move(conceptIds), std::move(domainIds));
}

ConceptData CSVVocabulary::getStandardConcept(const std::string& vocabulary, const std::string& code) const {
    return mappedConcept(vocabulary, code, mapsToIndex, true);
}

ConceptData CSVVocabulary::getValueConcept(const std::string& vocabulary, const std::string& code) const {
    // Value concepts always go through "Maps to value" and never take the standard-concept
    // shortcut.
    return mappedConcept(vocabulary, code, mapsToValueIndex, false);
}
