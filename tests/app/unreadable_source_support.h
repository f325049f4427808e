#pragma once
// A PostgreSQL source whose visits fail mid-read, and the run that loads only the person table
// from it: shared by the tests of a table that fails while it is read and of the tables that need it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "drivers/database_test_support.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace morvane_test {

// `unreadable(v)` returns v, and fails the read at `failingVisit` with "visit <v> cannot be read".
// Declared stable, so that the row count taken before reading does not call it.
inline void makeUnreadableFunction(dbtest::Sandbox& source, int failingVisit) {
    source.sql() << "CREATE FUNCTION unreadable(v integer) RETURNS integer LANGUAGE plpgsql STABLE AS $$ BEGIN "
                    "IF v = " + std::to_string(failingVisit) +
                        " THEN RAISE EXCEPTION 'visit % cannot be read', v; END IF; RETURN v; END $$";
}

// Runs `folder` on `source` with `workers`: the run fails (exit 1, status "failed") and loads only
// the person table, whose rows are `person`.
inline RunOutcome runLoadingOnlyPerson(RunFolder& folder, const dbtest::Sandbox& source, int workers,
                                       int patients, const Lines& person) {
    folder.source = "driver: postgresql connection string: " + quotedForConfiguration(source.connection());
    RunOutcome r = folder.go(workers);
    EXPECT_EQ(r.exitCode, 1) << r.why;
    EXPECT_EQ(r.status(), "failed") << r.why;
    EXPECT_EQ(r.loadedCounts(), (std::map<std::string, int64_t>{{"person", patients}})) << r.why;
    EXPECT_EQ(folder.rows("person"), person) << r.why;
    return r;
}

}  // namespace morvane_test
