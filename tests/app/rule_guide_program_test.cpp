// Every example of the rule language guide (docs/rule-language.md), run on the real binary where the
// guide puts it, gives what the guide says beside it. The guide's examples are read from the file: an
// example that no case runs, or a case whose example the guide no longer shows, fails.
#include <set>

#include "app/rule_guide_support.h"

namespace {

using namespace rule_guide;

// --- The cases ----------------------------------------------------------------------------------------

const std::vector<Example> kStatements = {
    {R"(logic: :gender => Trim() => Map([["F", 8532], ["M", 8507]], 0))", "gender\n F \nM\nX\n", "gender",
     kInteger, {"8532", "8507", "0"}, Place::FieldLogic},
};
const GuideCases statements(kStatements);

TEST(RuleGuide, EveryExampleOfTheGuideHasACaseAndEveryCaseAnExample) {
    const std::vector<std::string> shown = examplesOfTheGuide();
    std::set<std::string> run;
    for (const Example& e : allCases()) run.insert(e.text);
    for (const std::string& example : shown)
        EXPECT_TRUE(run.count(example)) << "the guide shows an example that no case runs:\n" << example;
    const std::set<std::string> inGuide(shown.begin(), shown.end());
    for (const std::string& example : run)
        EXPECT_TRUE(inGuide.count(example)) << "a case runs an example the guide does not show:\n" << example;
}

TEST(RuleGuide, Statements) {
    for (const Example& e : kStatements) expectExample(e);
}

}  // namespace
