#pragma once
// The CSVMap lookup database: one table per CSV file of the CSVMap directory, with one string
// field per column of the file's header line. Filled once on the main thread at start-up and
// read-only afterwards.
#include "db/database.h"

class CSVMapDatabase : public AbstractDatabase {
public:
    // Named "CSVMap", driver "csv", no tables, no directory, not configured.
    CSVMapDatabase();
    ~CSVMapDatabase() override;

    // Takes `directory` as the connection string and registers every regular, not hidden file in
    // it whose header line can be read (only that line is read). Configured once at least one
    // table is registered. A missing directory, or a path that is no directory, is logged and
    // registers nothing; an unreadable or empty file is logged and skipped. A failed listing
    // throws a text. Null changes nothing.
    CSVMapDatabase& operator=(char const* directory);

    // Deletes every table and its fields; the configured flag stays as it is.
    void cleanAbstractTablesList();
};
