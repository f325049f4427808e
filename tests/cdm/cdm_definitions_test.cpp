// The contents of the three CDM definition sets: table layouts, flags, indexes and foreign keys,
// checked against the published layouts and against the rules every set must keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cdm/cdm_tables.h"

namespace {

// One expected row of a version's table list, compared position by position with
// CDMTables::getTables().
struct TableSummary {
    std::string name;
    bool hasPrimaryKey;
    // Must match the table's flag; TableAndColumnRules also requires the flagged set to equal
    // vocabularyTables.
    bool isVocabulary;
    // Number of fields; summed over a version's list, it must give VersionFacts::columns.
    size_t columns;
};

// In list order: name, primary key, vocabulary, number of columns.
const std::vector<TableSummary> v54Summary = {
        {"person", true, false, 18}, {"observation_period", true, false, 5}, {"visit_occurrence", true, false, 17},
        {"visit_detail", true, false, 19}, {"condition_occurrence", true, false, 16},
        {"drug_exposure", true, false, 23}, {"procedure_occurrence", true, false, 16},
        {"device_exposure", true, false, 19}, {"measurement", true, false, 23}, {"observation", true, false, 21},
        {"death", false, false, 7}, {"note", true, false, 16}, {"note_nlp", true, false, 14},
        {"specimen", true, false, 15}, {"fact_relationship", false, false, 5}, {"location", true, false, 12},
        {"care_site", true, false, 6}, {"provider", true, false, 13}, {"payer_plan_period", true, false, 17},
        {"cost", true, false, 22}, {"drug_era", true, false, 7}, {"dose_era", true, false, 7},
        {"condition_era", true, false, 6}, {"episode", true, false, 13}, {"episode_event", false, false, 3},
        {"metadata", true, false, 9}, {"cdm_source", false, false, 11}, {"concept", true, true, 10},
        {"vocabulary", true, true, 5}, {"domain", true, true, 3}, {"concept_class", true, true, 3},
        {"concept_relationship", false, true, 6}, {"relationship", true, true, 6},
        {"concept_synonym", false, true, 3}, {"concept_ancestor", false, true, 4},
        {"source_to_concept_map", false, true, 9}, {"drug_strength", false, true, 12}, {"cohort", false, false, 4},
        {"cohort_definition", false, false, 7}
};

// v5.3 has no episode or episode_event tables, ends with attribute_definition, and gives metadata
// no primary key.
const std::vector<TableSummary> v53Summary = {
        {"person", true, false, 18}, {"observation_period", true, false, 5}, {"visit_occurrence", true, false, 17},
        {"visit_detail", true, false, 19}, {"condition_occurrence", true, false, 16},
        {"drug_exposure", true, false, 23}, {"procedure_occurrence", true, false, 14},
        {"device_exposure", true, false, 15}, {"measurement", true, false, 20}, {"observation", true, false, 18},
        {"death", false, false, 7}, {"note", true, false, 14}, {"note_nlp", true, false, 14},
        {"specimen", true, false, 15}, {"fact_relationship", false, false, 5}, {"location", true, false, 8},
        {"care_site", true, false, 6}, {"provider", true, false, 13}, {"payer_plan_period", true, false, 17},
        {"cost", true, false, 22}, {"drug_era", true, false, 7}, {"dose_era", true, false, 7},
        {"condition_era", true, false, 6}, {"metadata", false, false, 7}, {"cdm_source", false, false, 10},
        {"concept", true, true, 10}, {"vocabulary", true, true, 5}, {"domain", true, true, 3},
        {"concept_class", true, true, 3}, {"concept_relationship", false, true, 6},
        {"relationship", true, true, 6}, {"concept_synonym", false, true, 3}, {"concept_ancestor", false, true, 4},
        {"source_to_concept_map", false, true, 9}, {"drug_strength", false, true, 12}, {"cohort", false, false, 4},
        {"cohort_definition", false, false, 7}, {"attribute_definition", false, false, 5}
};

// v6.0 has no death, episode, episode_event, cohort, cohort_definition or attribute_definition
// tables, and adds survey_conduct and location_history.
const std::vector<TableSummary> v60Summary = {
        {"person", true, false, 19}, {"observation_period", true, false, 5}, {"visit_occurrence", true, false, 17},
        {"visit_detail", true, false, 19}, {"condition_occurrence", true, false, 16},
        {"drug_exposure", true, false, 23}, {"procedure_occurrence", true, false, 14},
        {"device_exposure", true, false, 15}, {"measurement", true, false, 20}, {"observation", true, false, 21},
        {"note", true, false, 16}, {"note_nlp", true, false, 14}, {"specimen", true, false, 15},
        {"survey_conduct", true, false, 25}, {"fact_relationship", false, false, 5}, {"location", true, false, 11},
        {"location_history", true, false, 7}, {"care_site", true, false, 6}, {"provider", true, false, 13},
        {"payer_plan_period", true, false, 21}, {"cost", true, false, 18}, {"drug_era", true, false, 7},
        {"dose_era", true, false, 7}, {"condition_era", true, false, 6}, {"metadata", false, false, 7},
        {"cdm_source", false, false, 10}, {"concept", true, true, 10}, {"vocabulary", true, true, 5},
        {"domain", true, true, 3}, {"concept_class", true, true, 3}, {"concept_relationship", false, true, 6},
        {"relationship", true, true, 6}, {"concept_synonym", false, true, 3}, {"concept_ancestor", false, true, 4},
        {"source_to_concept_map", false, true, 9}, {"drug_strength", false, true, 12}
};

// The ten tables that, in every version, must be exactly the ones flagged isVocabulary.
const std::set<std::string> vocabularyTables = {
    "concept", "vocabulary", "domain", "concept_class", "concept_relationship",
    "relationship", "concept_synonym", "concept_ancestor", "source_to_concept_map", "drug_strength"};

// Counts and name sets that one parameterized run checks for its version.
struct VersionFacts {
    CDM_VERSION version;
    const std::vector<TableSummary>* summary;
    size_t columns;
    size_t nullable;  // 0: not checked
    size_t indices;
    // Number of clustered indexes; IndexesNameExistingColumns also allows at most one per table.
    size_t clustered;
    size_t constraints;
    // A 0-based index into getTables(); in v5.4, 27 is concept and the block runs through
    // drug_strength at 36.
    size_t firstVocabularyTable;  // position of the ten adjacent vocabulary tables
    size_t conceptIdColumns;      // columns whose name contains "concept_id"
    // Tables named by no index.
    std::set<std::string> withoutIndex;
    // Tables that have at least one index but no clustered one.
    std::set<std::string> indexedWithoutClustering;
    // Tables that are the source of no foreign key; being referenced by another table does not
    // count.
    std::set<std::string> withoutConstraint;
    std::set<std::string> selfReferences;  // table.column
    std::map<std::string, size_t> referenceCounts;  // by referenced table; those listed only
    // Only table, column, refTable and refColumn are compared with the last foreign key.
    CDM_Constraint lastConstraint;
};

// v5.3 passes 0 for nullable, so its nullable total is not checked.
const std::vector<VersionFacts> versionFacts = {
    {CDM_V5_4, &v54Summary, 432, 253, 89, 32, 176, 27, 119,
     {"episode", "episode_event", "cdm_source", "cohort", "cohort_definition"},
     {"fact_relationship", "cost"},
     {"cohort"},
     {"visit_occurrence.preceding_visit_occurrence_id", "visit_detail.preceding_visit_detail_id",
      "visit_detail.parent_visit_detail_id"},
     {{"concept", 118}, {"domain", 2}, {"vocabulary", 2}, {"concept_class", 1}, {"relationship", 1},
      {"person", 17}, {"provider", 10}, {"visit_occurrence", 9}, {"visit_detail", 9}, {"care_site", 4},
      {"location", 2}, {"episode", 1}},
     {"cohort_definition", "subject_concept_id", "concept", "CONCEPT_ID"}},
    {CDM_V5_3, &v53Summary, 400, 0, 88, 31, 159, 25, 107,
     {"metadata", "cdm_source", "cohort", "cohort_definition", "attribute_definition"},
     {"fact_relationship", "cost"},
     {"location", "metadata", "cdm_source", "cohort"},
     {"visit_occurrence.preceding_visit_occurrence_id", "visit_detail.preceding_visit_detail_id",
      "visit_detail.visit_detail_parent_id"},
     {{"concept", 103}, {"person", 16}, {"provider", 10}, {"visit_occurrence", 9}, {"visit_detail", 9},
      {"care_site", 4}, {"location", 2}, {"domain", 2}, {"vocabulary", 2}, {"concept_class", 1},
      {"relationship", 1}},
     {"attribute_definition", "attribute_type_concept_id", "concept", "CONCEPT_ID"}},
    {CDM_V6_0, &v60Summary, 418, 202, 74, 31, 171, 26, 116,
     {"metadata", "cdm_source"},
     {"fact_relationship", "location_history", "cost"},
     {"location", "metadata", "cdm_source"},
     {"visit_occurrence.preceding_visit_occurrence_id", "visit_detail.preceding_visit_detail_id",
      "visit_detail.visit_detail_parent_id"},
     {{"concept", 112}, {"vocabulary", 2}, {"domain", 1}, {"concept_class", 1}, {"relationship", 1}},
     {"drug_strength", "denominator_unit_concept_id", "concept", "CONCEPT_ID"}},
};

// gtest calls this to print a parameter in failure output; argument-dependent lookup finds it
// beside VersionFacts, and it prints the version name instead of a byte dump.
void PrintTo(const VersionFacts& facts, std::ostream* out) { *out << CDM_VERSION_NAMES.at(facts.version); }

// Fixture run once per VersionFacts entry; its helpers use the CDMTables instance of the current
// version.
class CdmDefinitionSet : public testing::TestWithParam<VersionFacts> {
protected:
    const CDMTables& set() const { return CDMTables::getInstance(GetParam().version); }
    // Returns the 0-based index of the named table in getTables(), or tables.size() when no table
    // has that name; the ordering checks compare these indexes.
    size_t position(const std::string& table) const {
        const auto& tables = set().getTables();
        auto found = std::find_if(tables.begin(), tables.end(), [&](const CDM_Table& t) { return t.name == table; });
        return static_cast<size_t>(found - tables.begin());
    }
    // Linear search of the table's fields for an exact name match.
    bool hasColumn(const std::string& table, const std::string& column) const {
        for (const CDM_Field& field : set().getTable(table).fields)
            if (field.name == column) return true;
        return false;
    }
};

std::string upper(std::string text) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF; lower() does the same for std::tolower.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Accepts names of 1 to 30 characters made of lower-case letters, digits and underscores; e.g.
// "note_nlp_source_concept_id" (26 characters) passes, "CONCEPT_ID" fails on case.
bool plainName(const std::string& name) {
    return !name.empty() && name.size() <= 30 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

// Checks the table list against the summary in order, then the column total and, where set, the
// nullable total.
TEST_P(CdmDefinitionSet, TablesFollowThePublishedLayout) {
    const VersionFacts& facts = GetParam();
    const auto& tables = set().getTables();
    // Fatal on a different table count, so indexing the summary below stays in range.
    ASSERT_EQ(tables.size(), facts.summary->size());
    size_t columns = 0, nullable = 0;
    for (size_t i = 0; i < tables.size(); ++i) {
        const TableSummary& expected = (*facts.summary)[i];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(tables[i].name, expected.name);
        EXPECT_EQ(tables[i].hasPrimaryKey, expected.hasPrimaryKey);
        EXPECT_EQ(tables[i].isVocabulary, expected.isVocabulary);
        EXPECT_EQ(tables[i].fields.size(), expected.columns);
        columns += tables[i].fields.size();
        for (const CDM_Field& field : tables[i].fields) nullable += field.nullable ? 1 : 0;
    }
    EXPECT_EQ(columns, facts.columns);
    if (facts.nullable != 0) {
        EXPECT_EQ(nullable, facts.nullable);
    }
}

// Applies the naming, uniqueness, type-range, quoting and primary-key rules to every table and
// column of the version.
TEST_P(CdmDefinitionSet, TableAndColumnRules) {
    std::set<std::string> tableNames, vocabulary;
    for (const CDM_Table& table : set().getTables()) {
        SCOPED_TRACE(table.name);
        EXPECT_TRUE(plainName(table.name));
        // insert's .second is false when the name is already present, which flags a duplicate.
        EXPECT_TRUE(tableNames.insert(table.name).second) << "table twice";
        if (table.isVocabulary) vocabulary.insert(table.name);
        std::set<std::string> columnNames;
        for (const CDM_Field& field : table.fields) {
            EXPECT_TRUE(plainName(field.name)) << field.name;
            EXPECT_TRUE(columnNames.insert(field.name).second) << field.name << " twice";
            // Together with the next check, the type must lie in the enum range from CDM_INTEGER
            // to CDM_VARCHAR_2000.
            EXPECT_GE(field.type, CDM_INTEGER);
            EXPECT_LE(field.type, CDM_VARCHAR_2000);
            // Only one column in every version is written quoted.
            EXPECT_EQ(field.quoted, table.name == "note_nlp" && field.name == "offset") << field.name;
        }
        // The primary key is taken to be the first column, named after the table plus "_id" and
        // required; e.g. person must start with a non-null person_id.
        if (table.hasPrimaryKey) {
            ASSERT_FALSE(table.fields.empty());
            EXPECT_EQ(table.fields.front().name, table.name + "_id");
            EXPECT_FALSE(table.fields.front().nullable);
        }
    }
    // The flagged set must equal the ten names exactly, no more and no fewer.
    EXPECT_EQ(vocabulary, vocabularyTables);
    // The vocabulary tables stand together.
    const auto& tables = set().getTables();
    // Ten consecutive entries from firstVocabularyTable must be flagged; because exactly ten
    // tables carry the flag, this puts them all in one block. tables.at throws if the block runs
    // past the end.
    for (size_t i = 0; i < vocabularyTables.size(); ++i)
        EXPECT_TRUE(tables.at(GetParam().firstVocabularyTable + i).isVocabulary) << i;
}

// Matches "concept_id" anywhere in a name, so concept_id_1, domain_concept_id_1 and
// ancestor_concept_id all count and must be CDM_INTEGER.
TEST_P(CdmDefinitionSet, ConceptColumnsAreIntegers) {
    size_t conceptColumns = 0;
    for (const CDM_Table& table : set().getTables())
        for (const CDM_Field& field : table.fields)
            if (field.name.find("concept_id") != std::string::npos) {
                ++conceptColumns;
                EXPECT_EQ(field.type, CDM_INTEGER) << table.name << "." << field.name;
            }
    EXPECT_EQ(conceptColumns, GetParam().conceptIdColumns);
}

// Checks the index list: its size and both ends, idx_ prefixes, unique names, one index per
// column, existing tables and columns, grouping by table in table order, and clustering.
TEST_P(CdmDefinitionSet, IndexesNameExistingColumns) {
    const VersionFacts& facts = GetParam();
    const auto& indices = set().getIndices();
    // Fatal on a size mismatch, so front() and back() below are valid.
    ASSERT_EQ(indices.size(), facts.indices);
    EXPECT_EQ(indices.front().name, "idx_person_id");
    EXPECT_EQ(indices.front().table, "person");
    EXPECT_EQ(indices.front().column, "person_id");
    EXPECT_TRUE(indices.front().clustered);
    EXPECT_EQ(indices.back().name, "idx_drug_strength_id_2");
    EXPECT_EQ(indices.back().table, "drug_strength");
    EXPECT_EQ(indices.back().column, "ingredient_concept_id");
    EXPECT_FALSE(indices.back().clustered);

    std::set<std::string> names, indexedColumns, indexedTables, clusteredTables;
    size_t clustered = 0, lastPosition = 0;
    std::string previousTable;
    for (const CDM_Index& index : indices) {
        SCOPED_TRACE(index.name);
        EXPECT_EQ(index.name.rfind("idx_", 0), 0u);
        EXPECT_TRUE(names.insert(index.name).second) << "name twice";
        EXPECT_TRUE(indexedColumns.insert(index.table + "." + index.column).second) << "column indexed twice";
        // Fatal when the table is unknown, so position() and hasColumn() below work on an existing
        // table.
        ASSERT_NO_THROW((void)set().getTable(index.table));
        EXPECT_TRUE(hasColumn(index.table, index.column));
        // Grouped by table, groups in table order; a clustered index opens its group.
        size_t at = position(index.table);
        EXPECT_GE(at, lastPosition);
        bool opensGroup = index.table != previousTable;
        if (!opensGroup) {
            EXPECT_EQ(at, lastPosition);
        }
        // Insertion fails for a table seen before; that is allowed only when the index continues
        // the table's current group.
        EXPECT_TRUE(indexedTables.insert(index.table).second || !opensGroup) << "group split";
        if (index.clustered) {
            ++clustered;
            // A clustered index must open its group, and clusteredTables admits one per table.
            EXPECT_TRUE(opensGroup) << "clustered index not first of its table";
            EXPECT_TRUE(clusteredTables.insert(index.table).second);
        }
        lastPosition = at;
        previousTable = index.table;
    }
    EXPECT_EQ(clustered, facts.clustered);

    std::set<std::string> withoutIndex, indexedWithoutClustering;
    for (const CDM_Table& table : set().getTables()) {
        // Each table falls into at most one set: unindexed, or indexed without a clustered index.
        if (!indexedTables.count(table.name)) withoutIndex.insert(table.name);
        else if (!clusteredTables.count(table.name)) indexedWithoutClustering.insert(table.name);
    }
    EXPECT_EQ(withoutIndex, facts.withoutIndex);
    EXPECT_EQ(indexedWithoutClustering, facts.indexedWithoutClustering);
}

// Checks foreign keys: count and ends, one key per column, existing tables and columns, references
// to primary keys of the same type, vocabulary containment, grouping and reference counts.
TEST_P(CdmDefinitionSet, ForeignKeysReferToPrimaryKeys) {
    const VersionFacts& facts = GetParam();
    const auto& constraints = set().getConstraints();
    // Fatal on a size mismatch, so front() and back() below are valid.
    ASSERT_EQ(constraints.size(), facts.constraints);
    const CDM_Constraint& first = constraints.front();
    // In every version the list starts with person.gender_concept_id referring to
    // concept.CONCEPT_ID.
    EXPECT_EQ(std::tie(first.table, first.column, first.refTable, first.refColumn),
              std::make_tuple("person", "gender_concept_id", "concept", "CONCEPT_ID"));
    const CDM_Constraint& last = constraints.back();
    EXPECT_EQ(std::tie(last.table, last.column, last.refTable, last.refColumn),
              std::tie(facts.lastConstraint.table, facts.lastConstraint.column, facts.lastConstraint.refTable,
                       facts.lastConstraint.refColumn));

    std::set<std::string> keyed, constrainedTables, selfReferences;
    std::map<std::string, size_t> referenceCounts;
    size_t lastPosition = 0;
    std::string previousTable;
    for (const CDM_Constraint& fk : constraints) {
        std::string label = fk.table + "." + fk.column + " -> " + fk.refTable;
        SCOPED_TRACE(label);
        EXPECT_TRUE(keyed.insert(fk.table + "." + fk.column).second) << "column carries two foreign keys";
        ASSERT_NO_THROW((void)set().getTable(fk.table));
        ASSERT_NO_THROW((void)set().getTable(fk.refTable));
        EXPECT_TRUE(hasColumn(fk.table, fk.column));
        const CDM_Table& referenced = set().getTable(fk.refTable);
        EXPECT_TRUE(referenced.hasPrimaryKey);
        // refColumn is the upper-cased table name plus "_ID", e.g. concept gives CONCEPT_ID, and
        // in lower case it must be the referenced table's first column name, concept_id.
        EXPECT_EQ(fk.refColumn, upper(fk.refTable) + "_ID");
        EXPECT_EQ(lower(fk.refColumn), referenced.fields.at(0).name);
        // A key column of another type than the key it refers to is refused by InnoDB.
        for (const CDM_Field& field : set().getTable(fk.table).fields)
            if (field.name == fk.column) {
                EXPECT_EQ(field.type, referenced.fields.at(0).type) << "type differs from the referenced key";
            }
        // A vocabulary table may refer only to another vocabulary table.
        if (set().getTable(fk.table).isVocabulary) {
            EXPECT_TRUE(referenced.isVocabulary);
        }
        // Self-references such as visit_detail.preceding_visit_detail_id are collected and
        // compared as one whole set.
        if (fk.table == fk.refTable) selfReferences.insert(fk.table + "." + fk.column);
        ++referenceCounts[fk.refTable];

        // Keys are grouped by source table, with groups in table order; a table whose group
        // reappears after another table's group fails the split check.
        size_t at = position(fk.table);
        EXPECT_GE(at, lastPosition);
        if (fk.table != previousTable) {
            EXPECT_TRUE(constrainedTables.insert(fk.table).second) << "group split";
        }
        lastPosition = at;
        previousTable = fk.table;
    }
    EXPECT_EQ(selfReferences, facts.selfReferences);
    // Only tables listed in referenceCounts are compared; operator[] gives 0 for a listed table
    // that no key refers to.
    for (const auto& [table, count] : facts.referenceCounts) EXPECT_EQ(referenceCounts[table], count) << table;

    std::set<std::string> withoutConstraint;
    for (const CDM_Table& table : set().getTables())
        if (!constrainedTables.count(table.name)) withoutConstraint.insert(table.name);
    EXPECT_EQ(withoutConstraint, facts.withoutConstraint);
}

// Runs each TEST_P once per VersionFacts entry; the generator gives the suffixes v54, v53 and v60,
// which gtest requires to be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, CdmDefinitionSet, testing::ValuesIn(versionFacts),
                         [](const testing::TestParamInfo<VersionFacts>& info) {
                             switch (info.param.version) {
                             case CDM_V5_4: return std::string("v54");
                             case CDM_V5_3: return std::string("v53");
                             case CDM_V6_0: return std::string("v60");
                             default: return std::string("other");
                             }
                         });
