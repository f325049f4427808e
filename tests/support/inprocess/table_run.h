#pragma once
// Many small CDM tables run in process, as a run makes them: the mapping document read into the
// model, the source checked, the rules of every table built by the transform manager, the rows read
// from CSV files and written by the CSV target, the events the run reports. Each case is a CDM
// table of its own in one run, with its own source file, arrows and field logic, so a table of
// rule forms costs one run per worker count instead of one per form. The run goes in a child
// process: a crash or a hang is the result of the case that caused it (a batch that breaks is run
// again in parts until the cases that break it stand alone), and nothing one run leaves in the
// process (loggers, driver instances, temporary numbers) reaches the next.
//
//   TableCase c;
//   c.table = "drug_exposure";
//   c.fields = {{"drug_exposure_id", "INTEGER", false}, {"quantity", "INTEGER"}};
//   c.source = "items.csv";
//   c.sourceFields = {{"id", "INT"}, {"v", "INT"}};
//   c.csv = "id,v\n1,5\n";
//   c.arrows = {{"id", "drug_exposure_id"}, {"v", "quantity", ":v * 2"}};
//   std::vector<TableOutcome> out = runTables({c}, {.workers = 4});
//   out[0].rows();  // {"drug_exposure_id,quantity", "1,10"}
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/mapping_builder.h"

namespace morvane_test {

struct TableCase {
    struct Arrow {
        std::string from;  // a field of the case's source
        std::string to;    // a field of the case's CDM table
        std::string logic = {};
    };
    // The CDM table the case's table copies: its columns hold what that table's columns hold, and
    // a name outside the CDM holds every value as it is. In the run it is named `table`_N, N the
    // case's number from 1.
    std::string table;
    std::vector<MappingBuilder::Field> fields;  // with their own logic
    std::string tableLogic = {};
    // The source: a CSV file of this name with these typed fields. Cases with the same source
    // (name, fields and text) read one file; other sources of one name get names of their own. A
    // case without a source has no arrow into its table (its table logic inserts its rows).
    std::string source;
    std::vector<MappingBuilder::Field> sourceFields;
    std::string csv;
    std::string sourceLogic = {};  // the logic of the arrow from the source table (its filters)
    std::vector<Arrow> arrows;
    // Further parts of the mapping document (arrows, the logic of the table or of its fields), given
    // the names the case's table and source have in the run.
    std::function<void(MappingBuilder&, const std::string& table, const std::string& source)> more = {};
};

struct TableRunSettings {
    int workers = 1;
    bool newMode = true;
    // Files in the CDM target's folder before the run, by name: the vocabulary ("CONCEPT.csv",
    // "CONCEPT_RELATIONSHIP.csv").
    std::map<std::string, std::string> targetFiles = {};
    // Further files in the source folder, by name: the sources of tables a case's `more` adds.
    std::map<std::string, std::string> sourceFiles = {};
    // The files of the Usagi and of the CSVMap directory, by name; without files there is none.
    std::map<std::string, std::string> usagiFiles = {};
    std::map<std::string, std::string> csvMapFiles = {};
    // The environment values, by key.
    std::map<std::string, std::string> environment = {};
};

// What the run did with one case's table.
struct TableOutcome {
    struct Loaded {
        int64_t count = 0;          // rows written
        int64_t rejected = 0;       // rows skipped by rules
        int64_t failedInserts = 0;  // rows the target refused
    };
    bool refused = false;  // the table failed when its rules were built
    bool failed = false;   // the table failed, when its rules were built or later
    bool crashed = false;  // the run crashed, hung or threw (with this case alone, once it was split)
    std::string table;     // the table's name in the run
    std::string why;       // the table's failures, or how the run ended
    // The table's file: its header line, then its lines in the order written; empty when there is
    // no file.
    std::vector<std::string> lines;
    std::string log;       // what the table logged, a line per message
    std::string warnings;  // its first warnings (why rows were skipped), one per line
    std::optional<Loaded> loaded;  // the table's table_loaded event
    std::vector<std::pair<std::string, std::string>> errors;  // its table_error events: kind, message

    // The header line, then the other lines sorted (the order of the rows is not fixed).
    std::vector<std::string> rows() const;
    // "" for a table that ran and stored every row it sent, without an error; else what went wrong.
    std::string trouble() const;
    // All of the above, for the message of a failed expectation.
    std::string show() const;
};

// Runs every case as a CDM table of its own in one run (as many as it takes to set apart the cases
// that crash it), with the settings' worker threads; the outcomes are in the cases' order.
std::vector<TableOutcome> runTables(std::vector<TableCase> const& cases, TableRunSettings const& settings);
// The same with each of the worker counts, the runs side by side: the outcomes of each count, in
// the counts' order.
std::vector<std::vector<TableOutcome>> runTablesWithEach(std::vector<TableCase> const& cases,
                                                         TableRunSettings const& settings,
                                                         std::vector<int> const& workerCounts);

}  // namespace morvane_test
