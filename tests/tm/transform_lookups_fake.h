#pragma once
// The lookups of a run that has nothing to look up: no other CDM table, no Usagi or CSVMap table,
// an empty vocabulary and no environment values. Every lookup fails as a real run fails for a name
// it does not know. Rule tests hand it to rules that only pass the lookups on.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "drivers/concept_data.h"
#include "tm/environment_database.h"
#include "tm/transform_lookups.h"

namespace rule_core_test {

class NoLookups : public TransformLookups {
public:
    TMTable* getCdmTableInstance(std::string const&) const override {
        throw std::out_of_range("No such CDM table is present");
    }
    TMUsagiTable* getUsagiTableInstance(std::string const&) const override {
        throw std::out_of_range("No such Usagi table is present");
    }
    TMCSVMapTable* getCSVMapTableInstance(std::string const& table, std::string const&,
                                          std::string const&) const override {
        throw std::out_of_range("No such CSVMap table `" + table + "' is present");
    }

    ConceptData getStandardConceptFromVocabulary(std::string const& vocabulary,
                                                 std::string const& code) const override {
        throw NoConceptData(vocabulary, code);
    }
    ConceptData getValueConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const override {
        throw NoConceptData(vocabulary, code);
    }
    ConceptData getSourceConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const override {
        throw NoConceptData(vocabulary, code);
    }
    ConceptData getStandardConceptFromId(long long id) const override {
        throw NoConceptData(static_cast<std::int64_t>(id));
    }

    EnvironmentDatabase const& getEnvironmentDatabase() const override { return environment_; }

private:
    EnvironmentDatabase environment_;
};

// One shared instance; it holds nothing a test could change.
inline TransformLookups const& noLookups() {
    static NoLookups const lookups;
    return lookups;
}

}  // namespace rule_core_test
