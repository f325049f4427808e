#pragma once
// Runs logic forms through the path a run takes, in process: a mapping document of one CDM table,
// whose field `v' gets the arrows and the field logic of the form, read into the model; the rules
// parsed, lowered and compiled by the transform manager; the source rows read from a CSV folder and
// the rows written by the CSV target. The table's own log is kept in memory, so that a test can read
// why rows were skipped.
#include <map>
#include <string>
#include <vector>

namespace rule_composition {

// The source table rows.csv: id, a, b (integers), g, code, c (texts); the CDM table has id and
// person_id (both the source id) and the field v.
struct Arrow {
    std::string from;   // a source column
    std::string logic;  // the arrow's logic, empty for none
};

struct Form {
    std::string what;
    std::vector<Arrow> arrows;  // into v
    std::string fieldLogic;     // v's own logic
    std::string type = "INTEGER";  // v's type: INTEGER or VARCHAR
};

struct Outcome {
    bool refused = false;   // the table failed when its rules were built
    std::string why;        // the table's failure
    std::string log;        // the table's log lines, warnings and above, one per line
    // Per source id: the cells written for v (NULL as "NULL", texts unquoted), sorted; a row not
    // written has no entry.
    std::map<long long, std::vector<std::string>> written;
};

// The source rows are the CSV text after the header `id,a,b,g,code,c`. The CDM folder holds a
// vocabulary in which code d of ICD10 maps to four concepts (5001 to 5004) and code e to one (5005).
Outcome run(Form const& form, std::string const& rows, int workers);

}  // namespace rule_composition
