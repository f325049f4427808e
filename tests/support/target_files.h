#pragma once
// What tests read from and put into a CSV target folder: the cells of a line the target wrote, and a
// small vocabulary for the lookups.
#include <string>
#include <vector>

namespace morvane_test {

// The cells of one line the CSV target wrote: "NULL" for an unquoted empty or `null' cell, a
// quoted one without its quotes (a doubled quote inside read as one).
inline std::vector<std::string> targetCells(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false, wasQuoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char ch = line[i];
        if (quoted && ch == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            cell += '"';
            ++i;
        } else if (ch == '"') {
            quoted = !quoted;
            wasQuoted = true;
        } else if (!quoted && ch == ',') {
            cells.push_back(!wasQuoted && (cell.empty() || cell == "null") ? "NULL" : cell);
            cell.clear();
            wasQuoted = false;
        } else {
            cell += ch;
        }
    }
    cells.push_back(!wasQuoted && (cell.empty() || cell == "null") ? "NULL" : cell);
    return cells;
}

// A vocabulary in which code d of ICD10 maps to four standard concepts (5001 to 5004) and code e to
// one (5005): the CONCEPT.csv and CONCEPT_RELATIONSHIP.csv files of a CSV target folder.
inline constexpr char kSmallVocabularyConcepts[] =
    "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\n"
    "40\tD\tCondition\tICD10\tICD10 code\t\td\n"
    "41\tE\tCondition\tICD10\tICD10 code\t\te\n"
    "5001\tOne\tCondition\tSNOMED\tClinical Finding\tS\t1\n"
    "5002\tTwo\tCondition\tSNOMED\tClinical Finding\tS\t2\n"
    "5003\tThree\tCondition\tSNOMED\tClinical Finding\tS\t3\n"
    "5004\tFour\tCondition\tSNOMED\tClinical Finding\tS\t4\n"
    "5005\tFive\tCondition\tSNOMED\tClinical Finding\tS\t5\n";
inline constexpr char kSmallVocabularyRelationships[] =
    "concept_id_1\tconcept_id_2\trelationship_id\n"
    "40\t5001\tMaps to\n40\t5002\tMaps to\n40\t5003\tMaps to\n40\t5004\tMaps to\n41\t5005\tMaps to\n";

}  // namespace morvane_test
