#pragma once
// Dose eras on a CSV target: drug_exposure read back, dose records derived in memory from the
// vocabulary's drug strength file, folded per person and (ingredient, unit, daily dose).
#include <string>

class AbstractDatabase;

class DoseEraCsvBuilder {
public:
    DoseEraCsvBuilder(AbstractDatabase const& database, std::string const& vocabularyDirectory,
                      std::string const& logDir);
    // Eras written; 0 with nothing to build or a missing input; -1 without a dose_era description.
    long long build();

private:
    long run();

    AbstractDatabase const& database;
    std::string vocabularyDirectory;
    std::string logDir;
};
