#include "drivers/csv_vocabulary.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "util/utf8_text.h"

namespace {

const char* const kConceptNames[] = {"vocabulary_id", "concept_code", "standard_concept", "concept_id", "domain_id"};
const char* const kRelationshipNames[] = {"concept_id_1", "relationship_id", "concept_id_2"};

// The whole text is one base-10 signed 64-bit number (out of range is not a number).
bool parseWhole(std::string_view s, int64_t& out) {
    if (s.empty()) return false;
    const char* b = s.data();
    const char* e = b + s.size();
    if (*b == '+') ++b;  // strtoll accepts a plus sign; from_chars does not
    auto r = std::from_chars(b, e, out);
    return r.ec == std::errc() && r.ptr == e && b != e;
}

// The leading base-10 number of the text; trailing characters are ignored. Leading blanks and a
// sign are allowed as strtoll allows them; a number out of range is no number.
bool parseLeading(std::string_view s, int64_t& out) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    const char* b = s.data() + i;
    const char* e = s.data() + s.size();
    if (b < e && *b == '+') ++b;
    auto r = std::from_chars(b, e, out);
    return r.ec == std::errc() && r.ptr != b;
}

// Calls f(record offset) for every record after the header line.
template <typename F>
void forEachRecord(const char* data, std::size_t size, F f) {
    const char* end = data + size;
    auto* lf = static_cast<const char*>(std::memchr(data, '\n', size));
    while (lf && lf + 1 < end) {
        const char* rec = lf + 1;
        f(static_cast<uint64_t>(rec - data));
        lf = static_cast<const char*>(std::memchr(rec, '\n', static_cast<std::size_t>(end - rec)));
    }
}

}  // namespace

CSVVocabulary::CSVVocabulary(const std::filesystem::path& directory_) : directory(directory_) {
    std::fill(std::begin(conceptColumns), std::end(conceptColumns), -1);
    std::fill(std::begin(relationshipColumns), std::end(relationshipColumns), -1);
    bool conceptPresent = false;
    bool relationshipPresent = false;
    try {
        conceptFile = Morvane::MappedFile(directory / "CONCEPT.csv");
        if (conceptFile.isOpen() && conceptFile.size() > 0) {
            conceptPresent = true;
            mapHeaderColumns(conceptFile.data(), conceptFile.size(), kConceptNames, 5, conceptColumns);
        }
    } catch (const std::exception&) {
    }
    try {
        relationshipFile = Morvane::MappedFile(directory / "CONCEPT_RELATIONSHIP.csv");
        if (relationshipFile.isOpen() && relationshipFile.size() > 0) {
            relationshipPresent = true;
            mapHeaderColumns(relationshipFile.data(), relationshipFile.size(), kRelationshipNames, 3,
                             relationshipColumns);
        }
    } catch (const std::exception&) {
    }
    conceptsLoaded = conceptPresent && relationshipPresent;
    if (conceptsLoaded) buildConceptIndexes();
}

uint64_t CSVVocabulary::codeHash(std::string_view vocabulary, std::string_view code) {
    uint64_t h = 14695981039346656037ull;
    auto add = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    };
    for (char c : vocabulary) add(static_cast<unsigned char>(c));
    add(0x1F);
    for (char c : code) add(static_cast<unsigned char>(c));
    return h;
}

void CSVVocabulary::mapHeaderColumns(const char* data, std::size_t size, const char* const* names, int count,
                                     int32_t* columns) {
    // A byte-order mark before the first name is no part of it.
    std::string_view const unmarked = Morvane::withoutByteOrderMark(std::string_view(data, size));
    size = unmarked.size();
    data = unmarked.data();
    auto* lf = static_cast<const char*>(std::memchr(data, '\n', size));
    const char* end = lf ? lf : data + size;
    int32_t column = 0;
    const char* p = data;
    for (;;) {
        auto* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p)));
        const char* fieldEnd = tab ? tab : end;
        std::string_view field(p, static_cast<std::size_t>(fieldEnd - p));
        if (!tab && lf && !field.empty() && field.back() == '\r') field.remove_suffix(1);
        for (int i = 0; i < count; ++i)
            if (field == names[i]) columns[i] = column;
        if (!tab) break;
        p = tab + 1;
        ++column;
    }
}

std::string_view CSVVocabulary::getTabField(const char* data, std::size_t size, uint64_t lineOffset,
                                            int32_t column) {
    if (column < 0 || lineOffset > size) return {};
    const char* p = data + lineOffset;
    const char* end = data + size;
    for (int32_t skipped = 0; skipped < column; ++p) {
        if (p == end || *p == '\n') return {};
        if (*p == '\t') ++skipped;
    }
    const char* b = p;
    while (p < end && *p != '\t' && *p != '\r' && *p != '\n') ++p;
    return {b, static_cast<std::size_t>(p - b)};
}

void CSVVocabulary::buildConceptIndexes() {
    const char* cdata = conceptFile.data();
    const std::size_t csize = conceptFile.size();
    forEachRecord(cdata, csize, [&](uint64_t off) {
        std::string_view vocabulary = getTabField(cdata, csize, off, conceptColumns[VocabularyId]);
        std::string_view code = getTabField(cdata, csize, off, conceptColumns[ConceptCode]);
        std::string_view id = getTabField(cdata, csize, off, conceptColumns[ConceptId]);
        conceptCodeIndex.emplace_back(codeHash(vocabulary, code), off);
        int64_t value;
        if (parseWhole(id, value)) conceptIdIndex.emplace_back(value, off);
    });

    const char* rdata = relationshipFile.data();
    const std::size_t rsize = relationshipFile.size();
    forEachRecord(rdata, rsize, [&](uint64_t off) {
        std::string_view relationship = getTabField(rdata, rsize, off, relationshipColumns[RelationshipId]);
        std::vector<std::pair<int64_t, int64_t>>* target = nullptr;
        if (relationship == "Maps to") target = &mapsToIndex;
        else if (relationship == "Maps to value") target = &mapsToValueIndex;
        else return;
        int64_t id1, id2;
        if (parseWhole(getTabField(rdata, rsize, off, relationshipColumns[ConceptId1]), id1) &&
            parseWhole(getTabField(rdata, rsize, off, relationshipColumns[ConceptId2]), id2))
            target->emplace_back(id1, id2);
    });

    // The second member of the two concept indexes is the line offset, which grows in file order,
    // so sorting by (key, offset) keeps equal keys in file order. The relationship indexes need a
    // stable sort by key alone.
    std::sort(conceptIdIndex.begin(), conceptIdIndex.end());
    std::sort(conceptCodeIndex.begin(), conceptCodeIndex.end());
    auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(mapsToIndex.begin(), mapsToIndex.end(), byKey);
    std::stable_sort(mapsToValueIndex.begin(), mapsToValueIndex.end(), byKey);
    relationshipFile.release();
}

template <typename Key, typename Second>
bool CSVVocabulary::findIndexOffset(const std::vector<std::pair<Key, Second>>& index, Key key, Second& value) {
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
    for (; it != index.end() && it->first == key; ++it) values.push_back(it->second);
}

bool CSVVocabulary::conceptOffsetByCode(const std::string& vocabulary, const std::string& code,
                                        uint64_t& offset) const {
    if (!conceptsLoaded) return false;
    const uint64_t h = codeHash(vocabulary, code);
    auto it = std::lower_bound(conceptCodeIndex.begin(), conceptCodeIndex.end(), h,
                               [](const std::pair<uint64_t, uint64_t>& e, uint64_t k) { return e.first < k; });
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
    std::string_view idText = conceptField(off, ConceptId);
    int64_t id;
    if (idText.empty() || !parseLeading(idText, id)) throw NoConceptData(vocabulary, code);
    return ConceptData(vocabulary, code, id, id, std::string(conceptField(off, DomainId)));
}

ConceptData CSVVocabulary::getStandardConceptById(int64_t id) const {
    uint64_t off;
    if (!conceptsLoaded || !findIndexOffset(conceptIdIndex, id, off)) throw NoConceptData(id);
    std::string_view vocabulary = conceptField(off, VocabularyId);
    if (vocabulary.empty()) throw NoConceptData(id);
    return ConceptData(std::string(vocabulary), std::string(conceptField(off, ConceptCode)), id, id,
                       std::string(conceptField(off, DomainId)));
}

ConceptData CSVVocabulary::mappedConcept(const std::string& vocabulary, const std::string& code,
                                         const std::vector<std::pair<int64_t, int64_t>>& index,
                                         bool standardShortcut) const {
    uint64_t off;
    if (!conceptsLoaded || !conceptOffsetByCode(vocabulary, code, off)) throw NoConceptData(vocabulary, code);
    std::string_view idText = conceptField(off, ConceptId);
    if (idText.empty()) throw NoConceptData(vocabulary, code);
    int64_t id;
    if (standardShortcut && conceptField(off, StandardConcept) == "S") {
        if (!parseLeading(idText, id)) throw NoConceptData(vocabulary, code);
        return ConceptData(vocabulary, code, id, id, std::string(conceptField(off, DomainId)));
    }
    if (!parseWhole(idText, id)) throw NoConceptData(vocabulary, code);
    std::vector<int64_t> targets;
    collectIndexOffsets(index, id, targets);
    std::vector<int64_t> standardIds, conceptIds;
    std::vector<std::string> domainIds;
    for (int64_t target : targets) {
        uint64_t targetOff;
        if (!findIndexOffset(conceptIdIndex, target, targetOff)) continue;  // no CONCEPT.csv record
        standardIds.push_back(target);
        conceptIds.push_back(id);
        domainIds.emplace_back(conceptField(targetOff, DomainId));
    }
    if (standardIds.empty()) throw NoConceptData(vocabulary, code);
    return ConceptData(vocabulary, code, std::move(standardIds), std::move(conceptIds), std::move(domainIds));
}

ConceptData CSVVocabulary::getStandardConcept(const std::string& vocabulary, const std::string& code) const {
    return mappedConcept(vocabulary, code, mapsToIndex, true);
}

ConceptData CSVVocabulary::getValueConcept(const std::string& vocabulary, const std::string& code) const {
    return mappedConcept(vocabulary, code, mapsToValueIndex, false);
}
