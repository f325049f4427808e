#pragma once
// Preceding visit ids on a CSV target: each visit file read whole, every visit of a person named by
// the next one in start order (the first by none), and the file written again with every column
// of its header.
#include <string>

#include "automation/preceding_visit_task.h"

class AbstractDatabase;

class PrecedingVisitCsvBuilder {
public:
    PrecedingVisitCsvBuilder(AbstractDatabase const& database, std::string const& logDir);
    // The ids written over both visit tables; -1 when a file could not be read.
    long build();
    // One visit table: ids written, 0 when skipped, -1 when reading failed.
    long buildOne(VisitTableSpec const& spec);

private:
    long rewrite(VisitTableSpec const& spec);

    AbstractDatabase const& database;
    std::string logDir;
};
