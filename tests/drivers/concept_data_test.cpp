/*
 * Checks ConceptData, a record of one vocabulary and concept code holding parallel lists of
 * standard ids, concept ids and domain ids, together with the messages NoConceptData builds. The
 * tests cover an empty record, the single-entry constructor, and the per-domain views that
 * getFilteredByDomain returns. Those views are expected to keep the original entry order and to be
 * built once. They are also expected to stay at the same address after the record is moved.
 */
#include "drivers/concept_data.h"

#include <gtest/gtest.h>

TEST(ConceptData, EmptyRecordAnswersZeroes) {
    // Three empty lists. The getters must answer 0 and the empty string rather than throw, and any
    // domain filter throws because no entry can match.
    ConceptData d("ICD10", "A00", std::vector<int64_t>{}, std::vector<int64_t>{}, std::vector<std::string>{});
    EXPECT_EQ(d.getStandardId(), 0);
    EXPECT_EQ(d.getConceptId(), 0);
    EXPECT_EQ(d.getDomainId(), "");
    EXPECT_FALSE(d.hasMultipleConcepts());
    EXPECT_EQ(d.getConceptCount(), 0u);
    EXPECT_THROW(d.getFilteredByDomain("Condition"), NoConceptData);
}

TEST(ConceptData, SingleEntryForm) {
    ConceptData d("SNOMED", "123", 5, 7, "Drug");
    EXPECT_EQ(d.getStandardId(), 5);
    EXPECT_EQ(d.getConceptId(), 7);
    EXPECT_EQ(d.getDomainId(), "Drug");
    EXPECT_EQ(d.getConceptCount(), 1u);
}

TEST(ConceptData, DomainViewsKeepOrderAreCachedAndExact) {
    // The domains are A, A, B. The A view must hold entries 0 and 1 in their original order
    // (standard ids 10 and 20), and the B view must hold entry 2 (standard id 30).
    ConceptData d("V", "c", {10, 20, 30}, {1, 1, 1}, {"A", "A", "B"});
    EXPECT_TRUE(d.hasMultipleConcepts());
    const ConceptData& a = d.getFilteredByDomain("A");
    EXPECT_EQ(a.getAllStandardIds(), (std::vector<int64_t>{10, 20}));
    EXPECT_EQ(a.getAllConceptIds(), (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(a.getVocabulary(), "V");
    EXPECT_EQ(a.getConceptCode(), "c");
    // A second call returns the very same object, so the view is kept by the record and not
    // rebuilt on each call.
    EXPECT_EQ(&a, &d.getFilteredByDomain("A"));
    EXPECT_EQ(d.getFilteredByDomain("B").getAllStandardIds(), (std::vector<int64_t>{30}));
    // Domain matching is exact and case-sensitive. Lower-case a and b, an unknown domain and the
    // empty string all throw, and each message names the domain that was asked for.
    for (const char* missing : {"C", "a", "b", ""}) {
        try {
            d.getFilteredByDomain(missing);
            ADD_FAILURE() << missing;
        } catch (const NoConceptData& e) {
            EXPECT_EQ(std::string(e.what()), std::string("The standard concept code `c' for the vocabulary `V' is not in "
                                                         "the domain `") + missing + "'");
        }
    }
    // A moved record keeps its views.
    ConceptData moved(std::move(d));
    // The test expects a reference taken before the move to stay valid, so the views must not live
    // inside storage that the move relocates.
    EXPECT_EQ(&a, &moved.getFilteredByDomain("A"));
}

// The third case copies an exception and expects the copy to give the same text as a freshly built
// one.
TEST(NoConceptData, Messages) {
    struct {
        NoConceptData e;
        std::string text;
    } cases[] = {
        {NoConceptData("ICD10CM", "A00.1"), "No standard concept code `A00.1' for the vocabulary `ICD10CM' was found"},
        {NoConceptData(-42), "No concept id `-42' was found in the cache - it must be looked up through standard "
                             "vocabulary search first"},
        {NoConceptData(NoConceptData(7)), NoConceptData(7).what()},
    };
    for (auto& c : cases) EXPECT_EQ(std::string(c.e.what()), c.text);
}
