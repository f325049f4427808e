#include "drivers/csv_vocabulary.h"

#include <gtest/gtest.h>

#include <variant>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixture = fs::path(MORVANE_SOURCE_DIR) / "tests/drivers/data/vocabulary";

enum class Lookup { Standard, Value, Source, ById };

struct Found {
    std::string vocabulary, code;
    std::vector<int64_t> standardIds, conceptIds;
    std::vector<std::string> domains;
};

struct LookupCase {
    const char* name;
    Lookup kind;
    std::string vocabulary, code;
    int64_t id;
    std::optional<Found> expected;  // nullopt: NoConceptData
};

ConceptData run(const CSVVocabulary& v, const LookupCase& c) {
    switch (c.kind) {
        case Lookup::Standard: return v.getStandardConcept(c.vocabulary, c.code);
        case Lookup::Value: return v.getValueConcept(c.vocabulary, c.code);
        case Lookup::Source: return v.getSourceConcept(c.vocabulary, c.code);
        case Lookup::ById: return v.getStandardConceptById(c.id);
    }
    throw std::logic_error("unknown lookup");
}

const LookupCase kCases[] = {
    {"standard concept answers itself", Lookup::Standard, "SNOMED", "59621000", 0,
     Found{"SNOMED", "59621000", {100}, {100}, {"Condition"}}},
    {"one Maps to", Lookup::Standard, "ICD10CM", "I10", 0, Found{"ICD10CM", "I10", {100}, {200}, {"Condition"}}},
    {"two Maps to in file order, each with its domain", Lookup::Standard, "ICD10CM", "I11", 0,
     Found{"ICD10CM", "I11", {300, 100}, {201, 201}, {"Observation", "Condition"}}},
    {"missing target left out", Lookup::Standard, "ICD10CM", "I12", 0,
     Found{"ICD10CM", "I12", {101}, {202}, {"Condition"}}},
    {"only target missing", Lookup::Standard, "ICD10CM", "I13", 0, std::nullopt},
    {"lower-case and blank-suffixed relationships ignored", Lookup::Standard, "ICD10CM", "I14", 0, std::nullopt},
    {"no relationships", Lookup::Standard, "ICD10CM", "LONELY", 0, std::nullopt},
    {"unknown code", Lookup::Standard, "ICD10CM", "NOPE", 0, std::nullopt},
    {"vocabulary must match too", Lookup::Standard, "icd10cm", "I10", 0, std::nullopt},
    {"out-of-range id is not a number", Lookup::Standard, "ICD10CM", "BIG", 0, std::nullopt},
    {"standard shortcut takes the leading number", Lookup::Standard, "ICD10CM", "PART", 0,
     Found{"ICD10CM", "PART", {12}, {12}, {"Condition"}}},
    {"mapping needs a whole number", Lookup::Standard, "ICD10CM", "PART2", 0, std::nullopt},
    {"empty id", Lookup::Standard, "ICD10CM", "NOID", 0, std::nullopt},
    {"empty line is no concept", Lookup::Standard, "", "", 0, std::nullopt},
    {"Maps to value", Lookup::Value, "LOINC", "1234-5", 0, Found{"LOINC", "1234-5", {402}, {400}, {"Meas Value"}}},
    {"value lookup has no standard shortcut", Lookup::Value, "SNOMED", "59621000", 0, std::nullopt},
    {"Maps to of a lab test", Lookup::Standard, "LOINC", "1234-5", 0,
     Found{"LOINC", "1234-5", {401}, {400}, {"Measurement"}}},
    {"source concept", Lookup::Source, "ICD10CM", "I10", 0, Found{"ICD10CM", "I10", {200}, {200}, {"Condition"}}},
    {"duplicate code: first record wins", Lookup::Source, "ICD10CM", "DUP", 0,
     Found{"ICD10CM", "DUP", {205}, {205}, {"Condition"}}},
    {"same code in another vocabulary", Lookup::Source, "Read", "59621000", 0,
     Found{"Read", "59621000", {500}, {500}, {"Drug"}}},
    {"source id with trailing text", Lookup::Source, "ICD10CM", "PART2", 0,
     Found{"ICD10CM", "PART2", {13}, {13}, {"Condition"}}},
    {"source id not a number", Lookup::Source, "ICD10CM", "BAD", 0, std::nullopt},
    {"source id out of range", Lookup::Source, "ICD10CM", "BIG", 0, std::nullopt},
    {"by id of a non-standard concept", Lookup::ById, "", "", 200,
     Found{"ICD10CM", "I10", {200}, {200}, {"Condition"}}},
    {"by id of a standard concept", Lookup::ById, "", "", 402, Found{"SNOMED", "POS", {402}, {402}, {"Meas Value"}}},
    {"by id: partly numeric ids are not indexed", Lookup::ById, "", "", 12, std::nullopt},
    {"by id unknown", Lookup::ById, "", "", 999, std::nullopt},
};

void checkAll(const CSVVocabulary& v, const std::string& variant) {
    ASSERT_TRUE(v.isLoaded()) << variant;
    for (const auto& c : kCases) {
        SCOPED_TRACE(variant + ": " + c.name);
        if (!c.expected) {
            EXPECT_THROW(run(v, c), NoConceptData);
            continue;
        }
        ConceptData d = run(v, c);
        EXPECT_EQ(d.getVocabulary(), c.expected->vocabulary);
        EXPECT_EQ(d.getConceptCode(), c.expected->code);
        EXPECT_EQ(d.getAllStandardIds(), c.expected->standardIds);
        EXPECT_EQ(d.getAllConceptIds(), c.expected->conceptIds);
        EXPECT_EQ(d.getAllDomainIds(), c.expected->domains);
    }
}

std::string toCrlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

TEST(CSVVocabulary, FixtureLookups) { checkAll(CSVVocabulary(kFixture), "LF"); }

TEST(CSVVocabulary, CrlfFilesReadTheSame) {
    morvane_test::TempDir dir;
    for (const char* f : {"CONCEPT.csv", "CONCEPT_RELATIONSHIP.csv"})
        morvane_test::writeFile(dir / f, toCrlf(morvane_test::readFile(kFixture / f)));
    checkAll(CSVVocabulary(dir.path()), "CRLF");
}

TEST(CSVVocabulary, FilesStartingWithAByteOrderMarkReadTheSame) {
    morvane_test::TempDir dir;
    for (const char* f : {"CONCEPT.csv", "CONCEPT_RELATIONSHIP.csv"})
        morvane_test::writeFile(dir / f, "\xEF\xBB\xBF" + morvane_test::readFile(kFixture / f));
    checkAll(CSVVocabulary(dir.path()), "BOM");
}

TEST(CSVVocabulary, NotFoundMessages) {
    CSVVocabulary v(kFixture);
    try {
        v.getStandardConcept("ICD10CM", "I13");
        FAIL();
    } catch (const NoConceptData& e) {
        EXPECT_STREQ(e.what(), "No standard concept code `I13' for the vocabulary `ICD10CM' was found");
    }
    try {
        v.getStandardConceptById(-5);
        FAIL();
    } catch (const NoConceptData& e) {
        EXPECT_EQ(std::string(e.what()), NoConceptData(-5).what());
    }
}

TEST(CSVVocabulary, IndexesHoldOneEntryPerRecordAndRelationship) {
    CSVVocabulary v(kFixture);
    auto sizes = v.indexSizes();
    // 21 records (20 concepts and one empty line); ids: those that are whole numbers in range.
    EXPECT_EQ(sizes[1], 21u);
    EXPECT_EQ(sizes[0], 15u);
    EXPECT_EQ(sizes[2], 8u);  // "Maps to" with numeric sides
    EXPECT_EQ(sizes[3], 1u);
    uint64_t off = 0;
    ASSERT_TRUE(v.conceptOffsetByCode("ICD10CM", "DUP", off));
    const std::string text = morvane_test::readFile(kFixture / "CONCEPT.csv");
    EXPECT_EQ(CSVVocabulary::getTabField(text.data(), text.size(), off, 0), "205");
}

TEST(CSVVocabulary, MissingOrEmptyFilesLoadNothing) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> files;
    } cases[] = {
        {"neither file", {}},
        {"no relationships", {{"CONCEPT.csv", morvane_test::readFile(kFixture / "CONCEPT.csv")}}},
        {"empty concept file",
         {{"CONCEPT.csv", ""}, {"CONCEPT_RELATIONSHIP.csv", morvane_test::readFile(kFixture / "CONCEPT_RELATIONSHIP.csv")}}},
    };
    for (const auto& c : cases) {
        morvane_test::TempDir dir;
        for (const auto& [name, text] : c.files) morvane_test::writeFile(dir / name, text);
        CSVVocabulary v(dir.path());
        EXPECT_FALSE(v.isLoaded()) << c.name;
        EXPECT_THROW(v.getStandardConcept("SNOMED", "59621000"), NoConceptData) << c.name;
        EXPECT_THROW(v.getSourceConcept("SNOMED", "59621000"), NoConceptData) << c.name;
        EXPECT_THROW(v.getValueConcept("LOINC", "1234-5"), NoConceptData) << c.name;
        EXPECT_THROW(v.getStandardConceptById(100), NoConceptData) << c.name;
    }
}

TEST(CSVVocabulary, HeaderNamesAreCaseSensitive) {
    morvane_test::TempDir dir;
    morvane_test::writeFile(dir / "CONCEPT.csv",
                            "Concept_ID\tvocabulary_id\tconcept_code\tdomain_id\tstandard_concept\n7\tV\tc\tD\tS\n");
    morvane_test::writeFile(dir / "CONCEPT_RELATIONSHIP.csv", "concept_id_1\trelationship_id\tconcept_id_2\n");
    CSVVocabulary v(dir.path());
    ASSERT_TRUE(v.isLoaded());
    EXPECT_THROW(v.getSourceConcept("V", "c"), NoConceptData);  // concept_id reads as empty
    uint64_t off;
    EXPECT_TRUE(v.conceptOffsetByCode("V", "c", off));
}

TEST(CSVVocabulary, HeaderAndFieldExtraction) {
    const std::string text = "a\tb\tc\r\n1\t\t3\n\nx";
    const char* names[] = {"a", "c", "z", "b"};
    int32_t cols[4] = {-1, -1, -1, -1};
    CSVVocabulary::mapHeaderColumns(text.data(), text.size(), names, 4, cols);
    EXPECT_EQ(cols[0], 0);
    EXPECT_EQ(cols[1], 2);  // the CR before the LF is not part of the name
    EXPECT_EQ(cols[2], -1);
    EXPECT_EQ(cols[3], 1);
    struct {
        uint64_t off;
        int32_t column;
        std::string field;
    } cases[] = {{7, 0, "1"}, {7, 1, ""}, {7, 2, "3"}, {7, 3, ""}, {7, -1, ""}, {12, 0, ""}, {12, 1, ""},
                 {13, 0, "x"}, {13, 1, ""}, {0, 2, "c"}};
    for (auto& c : cases)
        EXPECT_EQ(CSVVocabulary::getTabField(text.data(), text.size(), c.off, c.column), c.field)
            << c.off << "/" << c.column;
}

TEST(CSVVocabulary, CodeHashIsFnv1a) {
    // The separator byte alone, hashed by hand from the published offset basis and prime.
    EXPECT_EQ(CSVVocabulary::codeHash("", ""), (14695981039346656037ull ^ 0x1f) * 1099511628211ull);
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : std::string("V\x1f" "c")) {
        h ^= c;
        h *= 1099511628211ull;
    }
    EXPECT_EQ(CSVVocabulary::codeHash("V", "c"), h);
    EXPECT_NE(CSVVocabulary::codeHash("ab", "c"), CSVVocabulary::codeHash("a", "bc"));
}
