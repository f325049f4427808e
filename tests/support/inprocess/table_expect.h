#pragma once
// Tables of rule-form cases with the rows each must write, run in process (table_run.h) with each
// worker count of the program tests: one run per worker count for the whole table of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "support/inprocess/table_run.h"
#include "support/program_run.h"

namespace morvane_test {

struct TableExpectation {
    std::string what;  // names the case where an expectation fails
    TableCase table;
    std::vector<std::string> rows;  // the table's file: its header, then its rows sorted
    int64_t skipped = 0;            // rows skipped by rules
};

// The worker counts every program test runs with, as a list.
inline std::vector<int> workerCounts() { return {std::begin(kWorkerCounts), std::end(kWorkerCounts)}; }

// Runs the cases together, once with each worker count of the program tests: every table runs
// without a failure or a table error, writes exactly its rows and counts them, written and skipped,
// and the target refuses none.
inline void expectTables(const std::vector<TableExpectation>& cases, const TableRunSettings& settings = {}) {
    std::vector<TableCase> tables;
    for (const TableExpectation& c : cases) tables.push_back(c.table);
    const std::vector<int> counts = workerCounts();
    const std::vector<std::vector<TableOutcome>> runs = runTablesWithEach(tables, settings, counts);
    for (std::size_t run = 0; run < counts.size(); ++run) {
        SCOPED_TRACE("worker threads: " + std::to_string(counts[run]));
        const std::vector<TableOutcome>& outcomes = runs[run];
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            const TableOutcome& out = outcomes[i];
            EXPECT_EQ(out.trouble(), "") << out.show();
            const int64_t written = static_cast<int64_t>(cases[i].rows.size()) - 1;
            EXPECT_TRUE(out.loaded && out.loaded->count == written && out.loaded->rejected == cases[i].skipped)
                << "expected " << written << " written and " << cases[i].skipped << " skipped\n"
                << out.show();
            EXPECT_EQ(out.rows(), cases[i].rows) << out.show();
        }
    }
}

}  // namespace morvane_test
