// The line parser on several workers at once: every line of a large entry arrives exactly once.
#include <gtest/gtest.h>

#include <algorithm>

#include "automation/vocab_test_support.h"
#include "support/test_support.h"

using autotest::conceptTable;
using autotest::loadEntry;
using autotest::writeZip;

namespace {

// Four workers share the 60000-line entry, so its lines are parsed by several tasks at once.
TEST(VocabPipelineConcurrency, ManyBlocksParseInParallelWithoutLosingRows) {
    morvane_test::TempDir dir;
    ThreadManager manager(4);
    CDM_Table table = conceptTable();
    std::string content = "concept_id\tconcept_name\tvalid_start_date\n";
    const int n = 60000;
    // Each line's name repeats its id, so every row can be checked against its own number.
    for (int i = 0; i < n; ++i) content += std::to_string(i) + "\tname " + std::to_string(i) + "\t20200101\n";
    writeZip(dir / "big.zip", {{"CONCEPT.csv", content}});
    auto loaded = loadEntry(dir / "big.zip", "CONCEPT.csv", table, manager);
    ASSERT_EQ(loaded.rows.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(loaded.rowsParsed, n);
    std::vector<bool> seen(n);
    for (auto const& r : loaded.rows) {
        // describe() writes an integer as "i:" and text as "s:", so substr(2) drops that prefix
        // before the id is read back.
        long long id = std::stoll(r.at("concept_id").substr(2));
        ASSERT_EQ(r.at("concept_name"), "s:name " + std::to_string(id));
        seen[static_cast<std::size_t>(id)] = true;
    }
    // With exactly n rows and every id marked, no line was lost and none arrived twice.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), n);
}

}  // namespace
