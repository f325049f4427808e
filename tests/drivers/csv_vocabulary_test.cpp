/*
 * Tests CSVVocabulary, which answers concept look-ups from the TAB-separated CONCEPT.csv and
 * CONCEPT_RELATIONSHIP.csv in one directory. A single table of look-up cases is run against the
 * fixture directory as it is, then against copies rewritten with CRLF line ends or a leading byte
 * order mark; every rewrite must give the same answers. Further tests build small files in
 * temporary directories to check which lines the load refuses and how it names them. They also
 * check that a bad header leaves the whole vocabulary unused. The rest covers the field extractor
 * and the code hash on their own.
 */
#include "drivers/csv_vocabulary.h"

#include <gtest/gtest.h>

#include <map>
#include <variant>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The fixture directory holding CONCEPT.csv and CONCEPT_RELATIONSHIP.csv; the CRLF and byte order
// mark tests copy both files from here.
const fs::path kFixture = fs::path(MORVANE_SOURCE_DIR) / "tests/drivers/data/vocabulary";

// Which of the four CSVVocabulary look-ups a case calls; ById uses LookupCase::id, the others use
// vocabulary and code.
enum class Lookup { Standard, Value, Source, ById };

// The answer a case expects. standardIds, conceptIds and domains run in parallel, one entry per
// mapping, in the order the look-up returns them.
struct Found {
    std::string vocabulary, code;
    std::vector<int64_t> standardIds, conceptIds;
    std::vector<std::string> domains;
};

struct LookupCase {
    const char* name;
    Lookup kind;
    std::string vocabulary, code;
    // Read only by ById cases; the code-based cases pass 0.
    int64_t id;
    std::optional<Found> expected;  // nullopt: NoConceptData
};

// Calls the look-up a case names and hands back its ConceptData unchanged, so any NoConceptData
// reaches the caller.
ConceptData run(const CSVVocabulary& v, const LookupCase& c) {
    switch (c.kind) {
        case Lookup::Standard: return v.getStandardConcept(c.vocabulary, c.code);
        case Lookup::Value: return v.getValueConcept(c.vocabulary, c.code);
        case Lookup::Source: return v.getSourceConcept(c.vocabulary, c.code);
        case Lookup::ById: return v.getStandardConceptById(c.id);
    }
    // Reached only by a Lookup value outside the four enumerators; it also gives the function a
    // way out after the switch.
    throw std::logic_error("unknown lookup");
}

// Every case runs against each file variant in checkAll. A nullopt expectation means the look-up
// must throw NoConceptData. For example, "two Maps to in file order" expects targets 300 then 100,
// each with its own domain, and the source id 201 repeated once per target.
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
    {"a standard concept whose id has trailing text is no concept", Lookup::Standard, "ICD10CM", "PART", 0,
     std::nullopt},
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
    {"source id with trailing text", Lookup::Source, "ICD10CM", "PART2", 0, std::nullopt},
    {"source id not a number", Lookup::Source, "ICD10CM", "BAD", 0, std::nullopt},
    {"source id out of range", Lookup::Source, "ICD10CM", "BIG", 0, std::nullopt},
    {"by id of a non-standard concept", Lookup::ById, "", "", 200,
     Found{"ICD10CM", "I10", {200}, {200}, {"Condition"}}},
    {"by id of a standard concept", Lookup::ById, "", "", 402, Found{"SNOMED", "POS", {402}, {402}, {"Meas Value"}}},
    {"by id: partly numeric ids are not indexed", Lookup::ById, "", "", 12, std::nullopt},
    {"by id unknown", Lookup::ById, "", "", 999, std::nullopt},
};

// Runs every case of kCases against one loaded vocabulary. The variant label goes into each
// failure trace, so a break in only the CRLF or BOM copy can be told apart from one in the plain
// files.
void checkAll(const CSVVocabulary& v, const std::string& variant) {
    // ASSERT in a helper returns only from checkAll, so an unloaded vocabulary skips all cases
    // rather than failing each one.
    ASSERT_TRUE(v.isLoaded()) << variant;
    for (const auto& c : kCases) {
        SCOPED_TRACE(variant + ": " + c.name);
        // A case without an expected answer passes only if the look-up throws NoConceptData; any
        // other exception fails the test.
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

// Puts a carriage return before every newline: "a\nb\n" becomes "a\r\nb\r\n". A line that already
// ends in "\r\n" would come out as "\r\r\n".
std::string toCrlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

// The fixture as stored, with LF line ends.
TEST(CSVVocabulary, FixtureLookups) { checkAll(CSVVocabulary(kFixture), "LF"); }

// Both files are rewritten, so the CRLF handling is exercised in concept records and relationship
// records alike.
TEST(CSVVocabulary, CrlfFilesReadTheSame) {
    morvane_test::TempDir dir;
    for (const char* f : {"CONCEPT.csv", "CONCEPT_RELATIONSHIP.csv"})
        morvane_test::writeFile(dir / f, toCrlf(morvane_test::readFile(kFixture / f)));
    checkAll(CSVVocabulary(dir.path()), "CRLF");
}

// The byte order mark goes in front of the header line of each file. The headers must still be
// recognised, or isLoaded in checkAll fails.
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
        // The not-found text names the code and the vocabulary, each quoted between a backquote
        // and an apostrophe.
        EXPECT_STREQ(e.what(), "No standard concept code `I13' for the vocabulary `ICD10CM' was found");
    }
    try {
        v.getStandardConceptById(-5);
        FAIL();
    } catch (const NoConceptData& e) {
        // The by-id message is compared with what NoConceptData(-5) produces itself, so only
        // agreement with the exception's own wording is pinned.
        EXPECT_EQ(std::string(e.what()), NoConceptData(-5).what());
    }
}

TEST(CSVVocabulary, IndexesHoldOneEntryPerRecordAndRelationshipTheLoadWouldTake) {
    CSVVocabulary v(kFixture);
    // The counts of the loaded indexes. Only the figures are checked here; the comments beside
    // them tie the counts to the fixture's lines.
    auto sizes = v.indexSizes();
    // 20 concepts, of which 5 have an id that is not a whole number in range; an empty line is none.
    EXPECT_EQ(sizes[1], 15u);
    EXPECT_EQ(sizes[0], 15u);
    EXPECT_EQ(sizes[2], 8u);  // "Maps to" with whole-number sides
    EXPECT_EQ(sizes[3], 1u);
    // Each refused line gets one entry: the file, the line number counted from the header, the
    // column, the quoted value and the reason. The line's first field closes the entry, which is
    // why the relationship line ends with 'Maps to'. Lines without a proper number are counted out
    // of the concept index but stay in this list.
    EXPECT_EQ(v.refusals(),
              (std::vector<std::string>{
                  "concept look-ups: CONCEPT.csv line 13 refused: concept_id '99999999999999999999' is beyond the "
                  "range of its integer column (-2147483648 to 2147483647), in the line starting '99999999999999999999'",
                  "concept look-ups: CONCEPT.csv line 14 refused: concept_id 'abc' is not a whole number, in the line "
                  "starting 'abc'",
                  "concept look-ups: CONCEPT.csv line 15 refused: concept_id '12x' is not a whole number, in the line "
                  "starting '12x'",
                  "concept look-ups: CONCEPT.csv line 16 refused: concept_id '13x' is not a whole number, in the line "
                  "starting '13x'",
                  "concept look-ups: CONCEPT.csv line 22 refused: concept_id is empty, where the column may not be, in "
                  "the line starting ''",
                  "concept look-ups: CONCEPT_RELATIONSHIP.csv line 12 refused: concept_id_2 'x9' is not a whole "
                  "number, in the line starting 'Maps to'"}));
    const std::string tail = " refused (a field count other than the header's, or a value its column cannot hold)";
    // failure() sums the refusals per file, with the file's full path, and joins the files with ";
    // ". Here that is 5 lines of CONCEPT.csv and 1 of CONCEPT_RELATIONSHIP.csv.
    EXPECT_EQ(v.failure(), "concept look-ups: 5 line(s) of " + (kFixture / "CONCEPT.csv").string() + tail +
                               "; concept look-ups: 1 line(s) of " + (kFixture / "CONCEPT_RELATIONSHIP.csv").string() +
                               tail);
    uint64_t off = 0;
    // The offset stored for the duplicated code DUP must point at the record with id 205, the
    // first one in the file. This agrees with the "first record wins" case of kCases.
    ASSERT_TRUE(v.conceptOffsetByCode("ICD10CM", "DUP", off));
    const std::string text = morvane_test::readFile(kFixture / "CONCEPT.csv");
    // getTabField reads straight from the file text at the stored offset, so offsets are byte
    // positions into CONCEPT.csv as written.
    EXPECT_EQ(CSVVocabulary::getTabField(text.data(), text.size(), off, 0), "205");
}

// Each case writes a different subset of the two files into a fresh directory. In none of them may
// the vocabulary load, and every look-up kind must throw NoConceptData.
TEST(CSVVocabulary, MissingOrEmptyFilesLoadNothing) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> files;
    } cases[] = {
        {"neither file", {}},
        {"no relationships", {{"CONCEPT.csv", morvane_test::readFile(kFixture / "CONCEPT.csv")}}},
        {"no concepts", {{"CONCEPT_RELATIONSHIP.csv", morvane_test::readFile(kFixture / "CONCEPT_RELATIONSHIP.csv")}}},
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

// Header names are matched as the load matches them: without regard to case or surrounding blanks.
TEST(CSVVocabulary, HeaderNamesMatchAsTheLoadMatchesThem) {
    morvane_test::TempDir dir;
    morvane_test::writeFile(
        dir / "CONCEPT.csv", "Concept_ID\tvocabulary_id \tconcept_code\tdomain_id\tstandard_concept\n7\tV\tc\tD\tS\n");
    // A relationship file with only a header still counts as loaded, with no mappings.
    morvane_test::writeFile(dir / "CONCEPT_RELATIONSHIP.csv", "concept_id_1\trelationship_id\tconcept_id_2\n");
    CSVVocabulary v(dir.path());
    ASSERT_TRUE(v.isLoaded());
    EXPECT_EQ(v.getSourceConcept("V", "c").getConceptId(), 7);
    EXPECT_TRUE(v.refusals().empty());
    EXPECT_TRUE(v.failure().empty());
}

// An id cell is read as the load reads it, as a whole integer: a line with any other id gives no
// concept (by code or by id) and no relationship, and is named with its file, line, column and
// value; the lines around it still give theirs, and the files count as failed.
TEST(CSVVocabulary, AMalformedIdCellGivesNoConceptAndIsNamed) {
    const std::string conceptHead = "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tstandard_concept\tconcept_code\n";
    const std::string relationshipHead = "concept_id_1\tconcept_id_2\trelationship_id\n";
    struct Case {
        const char* file;
        std::string id;
    };
    // Each id is an integer in some other notation, padded, signed, fractional, empty, a word, or
    // out of range. The load must refuse each one the same way.
    const Case cases[] = {
        {"CONCEPT.csv", "1e3"},   {"CONCEPT.csv", "2.5e3"},   {"CONCEPT.csv", "0x3E9"},
        {"CONCEPT.csv", "12abc"}, {"CONCEPT.csv", "1001x"},   {"CONCEPT.csv", " 1001"},
        {"CONCEPT.csv", "1001 "}, {"CONCEPT.csv", "1001.9"},  {"CONCEPT.csv", "+1001"},
        {"CONCEPT.csv", ""},      {"CONCEPT.csv", "NULL"},    {"CONCEPT.csv", "4294968297"},
        {"CONCEPT_RELATIONSHIP.csv", "+1001"}, {"CONCEPT_RELATIONSHIP.csv", " 1001"},
        {"CONCEPT_RELATIONSHIP.csv", "1001.0"}, {"CONCEPT_RELATIONSHIP.csv", "1e3"},
        {"CONCEPT_RELATIONSHIP.csv", "1001x"},  {"CONCEPT_RELATIONSHIP.csv", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " id '" + c.id + "'");
        // Selects where the bad id goes: the concept record of S1, or the first column of S1's
        // Maps to line.
        const bool inConcepts = std::string(c.file) == "CONCEPT.csv";
        morvane_test::TempDir dir;
        // Line 3 holds the malformed id: the source concept S1 (mapped to 2001) or its relationship.
        morvane_test::writeFile(dir / "CONCEPT.csv",
                                conceptHead + "2001\tstandard\tCondition\tSNOMED\tS\tX1\n" +
                                    (inConcepts ? c.id : "1001") + "\tsource\tCondition\tICD10\t\tS1\n" +
                                    "1002\tother\tCondition\tICD10\t\tS2\n");
        // The 1002 line comes before the line with the bad id, so an error that stopped the read
        // of the file would also lose S2's mapping.
        morvane_test::writeFile(dir / "CONCEPT_RELATIONSHIP.csv",
                                relationshipHead + "1002\t2001\tMaps to\n" + (inConcepts ? "1001" : c.id) +
                                    "\t2001\tMaps to\n");
        CSVVocabulary v(dir.path());
        ASSERT_TRUE(v.isLoaded());
        // S1 has no standard concept either way: with a bad concept id its record is gone, and
        // with a bad relationship its mapping is gone.
        EXPECT_THROW(v.getStandardConcept("ICD10", "S1"), NoConceptData);
        if (inConcepts) {
            EXPECT_THROW(v.getSourceConcept("ICD10", "S1"), NoConceptData);
        } else {
            // When only the relationship is refused, S1's own record is still loaded under id
            // 1001.
            EXPECT_EQ(v.getSourceConcept("ICD10", "S1").getConceptId(), 1001);
        }
        // Both neighbours of the bad line still load: S2 maps to 2001, and the standard concept X1
        // answers with itself.
        EXPECT_EQ(v.getStandardConcept("ICD10", "S2").getStandardId(), 2001);
        EXPECT_EQ(v.getStandardConcept("SNOMED", "X1").getStandardId(), 2001);
        const std::string column = inConcepts ? "concept_id" : "concept_id_1";
        // For an empty id the reason is spelled out in full. Otherwise only the column and the
        // quoted value are fixed, followed by a blank, so the wording of the reason after it stays
        // free.
        const std::string cell = c.id.empty() ? column + " is empty, where the column may not be"
                                               : column + " '" + c.id + "' ";
        ASSERT_EQ(v.refusals().size(), 1u);
        // rfind with position 0 is true only when the refusal starts with the expected text, which
        // makes this a prefix test.
        EXPECT_EQ(v.refusals()[0].rfind("concept look-ups: " + std::string(c.file) + " line 3 refused: " + cell, 0), 0u)
            << v.refusals()[0];
        EXPECT_EQ(v.failure(), "concept look-ups: 1 line(s) of " + (dir / c.file).string() +
                                   " refused (a field count other than the header's, or a value its column cannot "
                                   "hold)");
    }
}

// Every cell of a line is read by its column, as the load reads it, also one the look-ups never
// use: a line with a date that is no YYYYMMDD, an empty cell where the column may not be empty, or
// a text cell holding a NUL byte, gives no concept (by code or by id) and no relationship, and is
// named.
TEST(CSVVocabulary, ACellOfAColumnTheLookupsDoNotUseRefusesItsLineAsTheLoadDoes) {
    // The full column lists of both tables, in the order the helper lambdas below write them.
    const std::vector<std::string> conceptColumns = {"concept_id",       "concept_name",     "domain_id",
                                                     "vocabulary_id",    "concept_class_id", "standard_concept",
                                                     "concept_code",     "valid_start_date", "valid_end_date",
                                                     "invalid_reason"};
    const std::vector<std::string> relationshipColumns = {"concept_id_1",     "concept_id_2",   "relationship_id",
                                                          "valid_start_date", "valid_end_date", "invalid_reason"};
    // One line of `columns`, each cell from `cells` (by column name), `column` holding `value`.
    auto line = [](const std::vector<std::string>& columns, const std::map<std::string, std::string>& cells,
                   const std::string& column, const std::string& value) {
        std::string text;
        for (const std::string& name : columns)
            text += (text.empty() ? "" : "\t") + (name == column ? value : cells.at(name));
        return text + "\n";
    };
    auto header = [](const std::vector<std::string>& columns) {
        std::string text;
        for (const std::string& name : columns) text += (text.empty() ? "" : "\t") + name;
        return text + "\n";
    };
    // A valid concept row. An empty `standard` makes the concept non-standard, so it only answers
    // through its Maps to line.
    auto conceptCells = [](const std::string& id, const std::string& vocabulary, const std::string& standard,
                      const std::string& code) {
        return std::map<std::string, std::string>{
            {"concept_id", id},          {"concept_name", "name " + code}, {"domain_id", "Condition"},
            {"vocabulary_id", vocabulary}, {"concept_class_id", "Class"},    {"standard_concept", standard},
            {"concept_code", code},      {"valid_start_date", "19700101"}, {"valid_end_date", "20991231"},
            {"invalid_reason", ""}};
    };
    // A valid Maps to row from `from` to the standard concept 2001.
    auto mapsTo = [](const std::string& from) {
        return std::map<std::string, std::string>{{"concept_id_1", from},         {"concept_id_2", "2001"},
                                                  {"relationship_id", "Maps to"}, {"valid_start_date", "19700101"},
                                                  {"valid_end_date", "20991231"}, {"invalid_reason", ""}};
    };
    struct Case {
        const char* file;
        std::string column, value, why;
    };
    // Each case spoils one cell that no look-up reads: a date not written as eight digits, a date
    // the calendar lacks, an empty cell in a column that may not be empty, or a text holding a NUL
    // byte.
    const Case cases[] = {
        {"CONCEPT.csv", "valid_start_date", "2020-01-01", "'2020-01-01' is not a date written YYYYMMDD"},
        {"CONCEPT.csv", "valid_start_date", "01/15/2020", "'01/15/2020' is not a date written YYYYMMDD"},
        {"CONCEPT.csv", "valid_start_date", "20200230", "'20200230' is not a date of the calendar"},
        {"CONCEPT.csv", "valid_end_date", "2099-12-31", "'2099-12-31' is not a date written YYYYMMDD"},
        {"CONCEPT.csv", "valid_end_date", "", " is empty, where the column may not be"},
        {"CONCEPT.csv", "concept_name", "", " is empty, where the column may not be"},
        {"CONCEPT.csv", "concept_class_id", "", " is empty, where the column may not be"},
        {"CONCEPT_RELATIONSHIP.csv", "valid_start_date", "2020-01-01", "'2020-01-01' is not a date written YYYYMMDD"},
        {"CONCEPT_RELATIONSHIP.csv", "valid_end_date", "", " is empty, where the column may not be"},
        // A NUL byte in a text cell, which a server would store cut at the NUL.
        {"CONCEPT.csv", "concept_code", std::string("S1\0X", 4), "'S1\\x00X' holds a NUL byte"},
        {"CONCEPT.csv", "concept_name", std::string("name\0", 5), "'name\\x00' holds a NUL byte"},
        {"CONCEPT.csv", "vocabulary_id", std::string("ICD10\0", 6), "'ICD10\\x00' holds a NUL byte"},
        {"CONCEPT.csv", "invalid_reason", std::string("\0D", 2), "'\\x00D' holds a NUL byte"},
        {"CONCEPT_RELATIONSHIP.csv", "relationship_id", std::string("Maps to\0X", 9),
         "'Maps to\\x00X' holds a NUL byte"},
        {"CONCEPT_RELATIONSHIP.csv", "invalid_reason", std::string("\0", 1), "'\\x00' holds a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.column + " '" + c.value + "'");
        const bool inConcepts = std::string(c.file) == "CONCEPT.csv";
        morvane_test::TempDir dir;
        // Line 3 holds the refused cell: the source concept S1 (mapped to 2001) or its relationship.
        const std::string conceptColumn = inConcepts ? c.column : "";
        const std::string relationshipColumn = inConcepts ? "" : c.column;
        morvane_test::writeFile(dir / "CONCEPT.csv",
                                header(conceptColumns) +
                                    line(conceptColumns, conceptCells("2001", "SNOMED", "S", "X1"), "", "") +
                                    line(conceptColumns, conceptCells("1001", "ICD10", "", "S1"), conceptColumn,
                                         c.value) +
                                    line(conceptColumns, conceptCells("1002", "ICD10", "", "S2"), "", ""));
        morvane_test::writeFile(dir / "CONCEPT_RELATIONSHIP.csv",
                                header(relationshipColumns) + line(relationshipColumns, mapsTo("1002"), "", "") +
                                    line(relationshipColumns, mapsTo("1001"), relationshipColumn, c.value));
        CSVVocabulary v(dir.path());
        ASSERT_TRUE(v.isLoaded());
        EXPECT_THROW(v.getStandardConcept("ICD10", "S1"), NoConceptData);
        if (inConcepts) {
            EXPECT_THROW(v.getSourceConcept("ICD10", "S1"), NoConceptData);
            // A refused concept line is also missing from the by-id look-up, not only from the
            // look-up by code.
            EXPECT_THROW(v.getStandardConceptById(1001), NoConceptData);
        } else {
            EXPECT_EQ(v.getSourceConcept("ICD10", "S1").getConceptId(), 1001);
        }
        EXPECT_EQ(v.getStandardConcept("ICD10", "S2").getStandardId(), 2001);
        EXPECT_EQ(v.getStandardConcept("SNOMED", "X1").getStandardId(), 2001);
        ASSERT_EQ(v.refusals().size(), 1u);
        // Empty-cell reasons begin with a blank and are appended as they are; all other reasons
        // get one blank after the column. For example, "valid_end_date is empty, …" but
        // "valid_start_date '2020-01-01' is not …".
        EXPECT_EQ(v.refusals()[0].rfind("concept look-ups: " + std::string(c.file) + " line 3 refused: " + c.column +
                                            (c.why[0] == ' ' ? "" : " ") + c.why,
                                        0),
                  0u)
            << v.refusals()[0];
        EXPECT_EQ(v.failure(), "concept look-ups: 1 line(s) of " + (dir / c.file).string() +
                                   " refused (a field count other than the header's, or a value its column cannot "
                                   "hold)");
    }
}

// A header line the load's check refuses (a column named twice, a name no column of the table has,
// a column the look-ups read left out) leaves the vocabulary unused, and is named.
TEST(CSVVocabulary, AHeaderTheLoadRefusesLeavesTheVocabularyUnused) {
    // A valid pair of files. Each case then overwrites only the one file it spoils.
    const std::string concepts = "concept_id\tvocabulary_id\tconcept_code\tdomain_id\tstandard_concept\n7\tV\tc\tD\tS\n";
    const std::string relationships = "concept_id_1\trelationship_id\tconcept_id_2\n";
    struct Case {
        const char* file;
        std::string text;
        std::string refusal;
    };
    const Case cases[] = {
        {"CONCEPT.csv", "concept_id\tvocabulary_id\tconcept_code\tdomain_id\tstandard_concept\tconcept_id\n",
         "CONCEPT.csv does not fit table concept: it names concept_id twice"},
        {"CONCEPT.csv", "concept_id\tvocabulary_id\tconcept_code\tdomain_id\tstandard_concept\textra\n",
         "CONCEPT.csv does not fit table concept: it names 'extra', which table concept lacks"},
        {"CONCEPT.csv", "concept_id\tvocabulary_id\tdomain_id\tstandard_concept\n",
         "CONCEPT.csv does not fit table concept: it leaves out concept_code, which is read"},
        {"CONCEPT.csv", "concept_id,vocabulary_id,concept_code\n",
         "CONCEPT.csv does not fit table concept: its header line 'concept_id,vocabulary_id,concept_code' holds no "
         "TAB: the file is not TAB-separated"},
        {"CONCEPT_RELATIONSHIP.csv", "concept_id_1\trelationship_id\tconcept_id_2\tCONCEPT_ID_1\n",
         "CONCEPT_RELATIONSHIP.csv does not fit table concept_relationship: it names concept_id_1 twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        morvane_test::TempDir dir;
        morvane_test::writeFile(dir / "CONCEPT.csv", concepts);
        morvane_test::writeFile(dir / "CONCEPT_RELATIONSHIP.csv", relationships);
        morvane_test::writeFile(dir / c.file, c.text);
        CSVVocabulary v(dir.path());
        EXPECT_FALSE(v.isLoaded());
        EXPECT_THROW(v.getSourceConcept("V", "c"), NoConceptData);
        // A header refusal is the only refusal recorded, and failure() gives its text unchanged,
        // with no per-file line count.
        EXPECT_EQ(v.refusals(), std::vector<std::string>{"concept look-ups: " + c.refusal});
        EXPECT_EQ(v.failure(), "concept look-ups: " + c.refusal);
    }
}

TEST(CSVVocabulary, FieldExtraction) {
    // Byte offsets: the header "a\tb\tc\r\n" ends at 6, the line "1\t\t3" starts at 7, the empty
    // line is at 12, and "x" at 13 ends without a newline.
    const std::string text = "a\tb\tc\r\n1\t\t3\n\nx";
    struct {
        uint64_t off;
        int32_t column;
        std::string field;
    } cases[] = {{7, 0, "1"}, {7, 1, ""}, {7, 2, "3"}, {7, 3, ""}, {7, -1, ""}, {12, 0, ""}, {12, 1, ""},
                 {13, 0, "x"}, {13, 1, ""}, {0, 2, "c"}};
    for (auto& c : cases)
        EXPECT_EQ(CSVVocabulary::getTabField(text.data(), text.size(), c.off, c.column), c.field)
            << c.off << "/" << c.column;
    // A carriage return inside a line is part of its field, as the load reads it.
    const std::string inside = "x\r\ty\r\n";
    // Only the CR just before a newline is stripped: the first field keeps its inner CR, while "y"
    // loses the one before "\n".
    EXPECT_EQ(CSVVocabulary::getTabField(inside.data(), inside.size(), 0, 0), "x\r");
    EXPECT_EQ(CSVVocabulary::getTabField(inside.data(), inside.size(), 0, 1), "y");
}

TEST(CSVVocabulary, CodeHashIsFnv1a) {
    // The separator byte alone, hashed by hand from the published offset basis and prime.
    EXPECT_EQ(CSVVocabulary::codeHash("", ""), (14695981039346656037ull ^ 0x1f) * 1099511628211ull);
    uint64_t h = 14695981039346656037ull;
    // The literal is split after \x1f because a hex escape runs on over every following hex digit;
    // unsplit, "\x1fc" would be a single escape.
    for (unsigned char c : std::string("V\x1f" "c")) {
        h ^= c;
        h *= 1099511628211ull;
    }
    EXPECT_EQ(CSVVocabulary::codeHash("V", "c"), h);
    // The separator keeps "ab"+"c" and "a"+"bc" apart: they are hashed as "ab\x1fc" and "a\x1fbc".
    EXPECT_NE(CSVVocabulary::codeHash("ab", "c"), CSVVocabulary::codeHash("a", "bc"));
}
