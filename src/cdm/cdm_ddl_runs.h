#pragma once
// The schema statement runs that the SQL dialects share. A dialect gives its statements and its few
// messages as data; the runs walk the CDM definitions, send one statement at a time and log what
// fails the same way for every dialect.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cdm/cdm_connection.h"

class ThreadManager;

namespace cdmddl {

// What the shared runs need to know of a dialect.
struct DdlDialect {
    // Around the column names marked quoted in CREATE TABLE.
    char nameQuote;
    std::string (*typeName)(CDM_TYPE);
    // CLUSTER the table on its clustering index after creating the index.
    bool clusterIndexes;
    std::string (*dropForeignKey)(CDM_Constraint const&);
    // The DROP INDEX of dropping the tables.
    std::string (*dropIndex)(CDM_Index const&);
    std::string (*dropPrimaryKey)(CDM_Table const&);
    // The warning of a primary key that could not be dropped, before ": <error>".
    const char* dropPrimaryKeyFailed;
    // After the column list of CREATE TABLE (a blank first), or empty.
    const char* tableOptions;
};

// "ALTER TABLE <table> ADD CONSTRAINT fpk_<table>_<column> FOREIGN KEY (...) REFERENCES ...".
std::string addForeignKey(CDM_Constraint const& fk);
// "CREATE INDEX <name> ON <table> (<column> ASC)".
std::string createIndex(CDM_Index const& index);
// "ALTER TABLE <table> ADD CONSTRAINT xpk_<table> PRIMARY KEY (<table>_id)".
std::string addPrimaryKey(CDM_Table const& table);

// Every table with its primary key, then every index. A database error stops the run with the
// error "<createFailed>: <error>"; false then.
bool createTables(CdmConnection& c, CDMTables const& tables, DdlDialect const& dialect, const char* createFailed);
// Drops the foreign keys (those of vocabulary tables too unless skipped); a key that cannot be
// dropped is a warning. Always true.
bool removeConstraints(CdmConnection& c, CDMTables const& tables, bool skipVocabulary, DdlDialect const& dialect);
// The foreign keys, the indexes, then the tables in reverse order with their primary keys; each
// failure is a warning. Always true.
bool dropTables(CdmConnection& c, CDMTables const& tables, DdlDialect const& dialect);

// Whether the table holds a row.
bool hasRows(CdmConnection& c, std::string const& table);
// The indexes the definitions give a table, in their order.
std::vector<CDM_Index const*> indexesOf(CDMTables const& tables, std::string const& table);

// Whether the index's table is a vocabulary table; false also for a table the definitions lack.
bool onVocabularyTable(CDMTables const& tables, CDM_Index const& index);
// The definition of a table's column; null, with the warning "Column <t>.<col> not found in CDM
// schema — skipping", when the definitions have none.
CDM_Field const* definedColumn(CDMTables const& tables, std::string const& t, std::string const& col);

// Runs `step` for each index on a vocabulary table under the progress state `state` named after the
// index; a database error is the warning "<failed> <index>: <error>" and the run goes on. Always true.
bool eachVocabularyIndex(CDMTables const& tables, ThreadManager& manager, const char* state, const char* failed,
                         std::function<void(CDM_Index const&)> const& step);
// The same for each foreign key of a vocabulary table; the warning "<failed> fpk_<table>_<column>:
// <error>".
bool eachVocabularyKey(CDMTables const& tables, ThreadManager& manager, const char* state, const char* failed,
                       std::function<void(CDM_Constraint const&)> const& step);
// What a table that a stopped vocabulary load left behind lacks of what the load took off: the
// vocabulary foreign keys to or from a table of `stopped` whose names `present` lacks, and the
// indexes of the tables of `indexed`.
CDMTablesPart keysToPutBack(CDMTables const& tables, std::set<std::string> const& stopped,
                            std::set<std::string> const& present, std::set<std::string> const& indexed);
// One statement of a clean of the data tables: a foreign key taken off, or a table emptied.
struct CleanStep {
    std::string table;
    std::string sql;
    bool empties;
};
// Runs the steps of a clean in one transaction, so that a clean that cannot empty every table
// leaves each table with its rows and its keys: the first statement that fails is logged, naming
// its table and the server's reason, the transaction is rolled back, `refusal` (when given) says
// which table and why, and the answer is false.
bool cleanInOneTransaction(CdmConnection& c, std::vector<CleanStep> const& steps, CleanRefusal* refusal);

// Runs `widen` for each guaranteed width; a database error or an unsafe name is the error
// "guarantee_length: could not widen <table>.<field>: <error>" and the next width is tried. False
// when a column could not be widened: the rows the mapping document guarantees it would be refused.
bool eachGuaranteedWidth(
    CDMWidthMap const& widths,
    std::function<void(std::string const& table, std::string const& field, int width)> const& widen);

}  // namespace cdmddl
