#pragma once
// Condition eras on a CSV target: condition_occurrence read back, grouped by person and concept,
// folded into eras and written to condition_era.
#include <string>

class AbstractDatabase;

class ConditionEraBuilder {
public:
    ConditionEraBuilder(AbstractDatabase const& database, std::string const& logDir);
    // Eras written; 0 with nothing to build; -1 when condition_era or a required column is missing.
    long build();
    // How many threads may fold and write the eras of ranges of persons at the same time (1 by default).
    void setThreads(int count) { threads = count; }

private:
    long run();

    AbstractDatabase const& database;
    std::string logDir;
    int threads = 1;
};
