#pragma once
// The mark of a CDM that `create omop cdm` is making (leftovers::kCdmBeingMade): made before the old
// CDM is dropped and dropped once the new one is whole, so that a run after a stop there knows the
// CDM for half made rather than take what tables there are for a CDM. And the statements that drop
// such a CDM, whatever of it was made, before it is made anew. The texts are the dialect's; a CSV
// target (a header line a file, no keys nor indexes) and one of no known dialect have none.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cdm/cdm_connection.h"
#include "cdm/cdm_names.h"

namespace cdmmaking {

// Whether the dialect marks a CDM being made.
bool marks(CDM_DRIVER dialect);
// Makes the mark (where it is there already, nothing).
std::string markStatement(CDM_DRIVER dialect);
// Drops the mark (where it is not there, nothing).
std::string clearStatement(CDM_DRIVER dialect);
// One row, the mark's name, where the mark is there in the session's schema; none where it is not.
std::string markQuery(CDM_DRIVER dialect);
// One row for each table (or view) in the session's schema: its name.
std::string tablesQuery(CDM_DRIVER dialect);
// One row for each foreign key in the session's schema: its table's name and its own.
std::string keysQuery(CDM_DRIVER dialect);
// One row: 1 where a row of the key's table names a value the table it refers to lacks, else 0.
std::string rowsBreakQuery(CDM_Constraint const& fk);

// The answers of those queries on `c`. A database error passes on.
std::set<std::string> tablesThere(CdmConnection& c, CDM_DRIVER dialect);
std::set<std::pair<std::string, std::string>> keysThere(CdmConnection& c, CDM_DRIVER dialect);
bool rowsBreak(CdmConnection& c, CDM_Constraint const& fk);

// Names for a log line: every one where they are few, else the first ones and how many more.
std::string namesInShort(std::vector<std::string> const& names);

// What drops every table of `tables` that is there, the foreign keys among them with them, and
// leaves any other table alone: `statements` in order, then `after` (also when one failed).
struct Drop {
    std::vector<std::string> statements;
    std::string after;
};
Drop dropStatements(CDM_DRIVER dialect, CDMTables const& tables);

// Whether the CDM on `c` holds the mark. A database error passes on.
bool marked(CdmConnection& c, CDM_DRIVER dialect);

}  // namespace cdmmaking
