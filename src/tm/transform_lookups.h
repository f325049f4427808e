#pragma once
// What rules may ask of the run while they are built and while rows flow: other CDM tables by
// name, the Usagi and CSVMap lookup tables, the vocabulary and the environment values. The
// transform manager answers for a real run; rule tests give a small implementation of their own.
// Every operation is const and safe to call from any worker thread.
#include <cstdint>
#include <string>

#include "drivers/concept_data.h"

class EnvironmentDatabase;
class TMCSVMapTable;
class TMTable;
class TMUsagiTable;

class TransformLookups {
public:
    virtual ~TransformLookups() = default;

    // The CDM table of that name, ignoring case; std::out_of_range "No such CDM table is present".
    virtual TMTable* getCdmTableInstance(std::string const& name) const = 0;
    // The Usagi table of that name, ignoring case, built on first request; std::out_of_range
    // "No such Usagi table is present".
    virtual TMUsagiTable* getUsagiTableInstance(std::string const& name) const = 0;
    // The CSVMap table of that name keyed on `keyField` and delivering `destinationField`, built on
    // first request.
    virtual TMCSVMapTable* getCSVMapTableInstance(std::string const& table, std::string const& keyField,
                                                  std::string const& destinationField) const = 0;

    // Vocabulary lookups; NoConceptData when there is no such concept.
    virtual ConceptData getStandardConceptFromVocabulary(std::string const& vocabulary,
                                                         std::string const& code) const = 0;
    virtual ConceptData getValueConceptFromVocabulary(std::string const& vocabulary,
                                                      std::string const& code) const = 0;
    virtual ConceptData getSourceConceptFromVocabulary(std::string const& vocabulary,
                                                       std::string const& code) const = 0;
    virtual ConceptData getStandardConceptFromId(long long id) const = 0;

    virtual EnvironmentDatabase const& getEnvironmentDatabase() const = 0;
};
