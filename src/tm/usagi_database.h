#pragma once
// The Usagi lookup database: one table per mapping file of the Usagi directory, each with the
// fixed columns source_code and target_concept_id. Filled once on the main thread at start-up and
// read-only afterwards.
#include "db/database.h"

class UsagiDatabase : public AbstractDatabase {
public:
    // Named "Usagi", driver "csv", no tables, no directory, not configured.
    UsagiDatabase();
    ~UsagiDatabase() override;

    // Takes `directory` as the connection string and registers every regular, not hidden file in
    // it (the files are not opened). Configured once at least one table is registered. A missing
    // directory, or a path that is no directory, is logged and registers nothing. A failed
    // listing throws a text. Null changes nothing.
    UsagiDatabase& operator=(char const* directory);

    // Deletes every table and its fields; the configured flag stays as it is.
    void cleanAbstractTablesList();
};
