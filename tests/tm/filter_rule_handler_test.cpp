/*
 * Checks that TMFilterRuleHandler turns First and Last statements on a source table into
 * FilterDefinitions with group and order indexes, and refuses malformed ones with set messages.
 * Source builds a table named visits whose comment declares three fields, and wraps it in a
 * TMSourceTable. Reading passes one single-name statement at a time to handleRule and deletes
 * every definition collected when it goes out of scope. Statements with other names are accepted
 * and add no definition.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "parser/rule_front_end.h"
#include "parser/syntax_error.h"
#include "rule_core_support.h"
#include "tm/dependencies/dependency.h"
#include "tm/tm_filter_rule_handler.h"
#include "tm/tm_source_table.h"

using namespace rule_core_test;

namespace {

// field(i) returns the fields in the order the comment declares them: person_id, start_date, kind.
struct Source {
    Source() {
        document.insertString("name", "visits");
        document.insertString("comment", "field: person_id\nfield: start_date\nfield: kind");
    }
    AbstractField const* field(std::size_t i) const { return document.getFields()[i]; }

    Table document;
    // No driver is passed, as the tests here only resolve field references.
    TMSourceTable table{&document, nullptr};
};

struct Reading {
    explicit Reading(Source const& source) : handler(&source.table) {}
    // The definitions are heap objects collected by the handler, and Reading deletes them, so each
    // test is left with none.
    ~Reading() {
        for (auto const* d : handler.getFilterDefinitions()) delete d;
    }
    // The size defaults to 1; any other size is refused.
    void rule(std::string const& name, boost::json::array params, int size = 1) {
        handler.handleRule({name}, {std::move(params)}, FieldInputMapper(), FieldOutputMapper(), {size});
    }
    TMFilterRuleHandler handler;
};

std::vector<AbstractField const*> keyFields(KeyIndex const& index) {
    std::vector<AbstractField const*> out;
    for (auto const* f : index.getKeyFields()) out.push_back(f);
    return out;
}

TEST(FilterRuleHandler, FirstAndLastBecomeDefinitionsInOrder) {
    Source s;
    Reading r(s);
    // PERSON_ID resolves to person_id, so field names match regardless of case, while the
    // qualifier visits names the source table exactly.
    r.rule("First", {boost::json::array{ref("PERSON_ID")}, boost::json::array{ref("start_date", "visits")}});
    r.rule("Last", {boost::json::array{}, boost::json::array{}});
    // Only the names First and Last count; first and Normalize add nothing.
    r.rule("first", {1});  // another name: ignored
    r.rule("Normalize", {});
    auto const& definitions = r.handler.getFilterDefinitions();
    ASSERT_EQ(definitions.size(), 2u);
    EXPECT_EQ(definitions[0]->getFilterType(), FIRST_FILTER);
    EXPECT_EQ(keyFields(definitions[0]->getGroupIndex()), std::vector<AbstractField const*>{s.field(0)});
    EXPECT_EQ(keyFields(definitions[0]->getOrderIndex()), std::vector<AbstractField const*>{s.field(1)});
    EXPECT_EQ(definitions[1]->getFilterType(), LAST_FILTER);
    // Empty arrays leave the group index empty.
    EXPECT_TRUE(keyFields(definitions[1]->getGroupIndex()).empty());
    EXPECT_FALSE(r.handler.isRuleConditionalChainable("First"));
}

TEST(FilterRuleHandler, RefusedRules) {
    Source s;
    std::string const lastShape =
        "Last expects two inputs, the first is an array of fields in the table that must be grouped, and the second "
        "is an array of fields in the table for which the collective value for each group must be the maximal value";
    std::string const firstShape =
        "First expects two inputs, the first is an array of fields in the table that must be grouped, and the "
        "second is an array of fields in the table for which the collective value for each group must be the "
        "minimal value";
    struct Case {
        std::string name;
        boost::json::array params;
        std::string expected;
    };
    // The cases cover too few and too many arrays, a second parameter that is not an array, a
    // table qualifier differing only in case, and a field the table lacks.
    std::vector<Case> const cases = {
        {"Last", {boost::json::array{}}, lastShape},
        {"Last", {boost::json::array{}, boost::json::array{}, boost::json::array{}}, lastShape},
        {"First", {boost::json::array{}, ref("kind")}, firstShape},
        {"First", {boost::json::array{ref("kind", "Visits")}, boost::json::array{}},
         "The field `kind' is marked as being located in the table `Visits', but the rule is on the table `visits' "
         "this does not make sense. - You do not have to name the table, but if you do it must have the same name "
         "as the name of source table"},
        {"Last", {boost::json::array{ref("nothing")}, boost::json::array{ref("kind"), ref("missing")}},
         "The field `missing' does not exist in the table `visits'"},
    };
    for (auto const& c : cases) {
        Reading r(s);
        EXPECT_EQ(errorText([&] { r.rule(c.name, c.params); }), c.expected);
        // A refused statement leaves no definition behind.
        EXPECT_TRUE(r.handler.getFilterDefinitions().empty());
    }
    Reading r(s);
    // The size check fires before the rule name is even considered.
    EXPECT_EQ(errorText([&] { r.rule("Anything", {}, 2); }), "Filters (First/Last) do not support multi-sized results");
    EXPECT_EQ(errorText([&] {
                  r.handler.handleRule({"First", "Last"}, {boost::json::array{}, boost::json::array{}},
                                       FieldInputMapper(), FieldOutputMapper(), {1, 1});
              }),
              "Filters (First/Last) do not support conditional chaining");
    // A plain string in place of a field reference fails while the JSON is converted.
    EXPECT_THROW(r.rule("First", {boost::json::array{"kind"}, boost::json::array{}}), std::exception)
        << "an element that is no field reference fails in the JSON conversion";
}

}  // namespace
