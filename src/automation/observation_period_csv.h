#pragma once
// Observation periods on a CSV target: every clinical file of the target folder (whether or not
// this run's document describes its table) folded per person into the earliest start and the
// latest end, one observation_period row per person.
#include <string>

class AbstractDatabase;

class ObservationPeriodBuilder {
public:
    ObservationPeriodBuilder(AbstractDatabase const& database, std::string const& logDir);
    // Rows written; -1 without an observation_period description.
    long build();
    // How many clinical files may be read at the same time (1 by default).
    void setThreads(int count) { threads = count; }

private:
    long run();

    AbstractDatabase const& database;
    std::string logDir;
    int threads = 1;
};
