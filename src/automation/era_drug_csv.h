#pragma once
// Drug eras on a CSV target: drug_exposure read back, each drug mapped to its RxNorm ingredients
// through CONCEPT.csv and CONCEPT_ANCESTOR.csv, the exposures folded per person and ingredient.
#include <string>

class AbstractDatabase;

class DrugEraBuilder {
public:
    DrugEraBuilder(AbstractDatabase const& database, std::string const& vocabularyDirectory, std::string const& logDir);
    // Eras written; 0 with nothing to build or an unusable input; -1 without drug_era or a
    // required drug_exposure field in the schema.
    long long build();
    // How many threads may fold and write the eras of ranges of persons at the same time (1 by default).
    void setThreads(int count) { threads = count; }

private:
    long run();

    AbstractDatabase const& database;
    std::string vocabularyDirectory;
    std::string logDir;
    int threads = 1;
};
