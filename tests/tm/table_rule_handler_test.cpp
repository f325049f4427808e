/*
 * Tests TMTableRuleHandler on a person CDM table with three fields and four maps from the source
 * tables A, B, A and C. Rules reach the handler either directly through handleRule or as text
 * through the rule front end. The tests check scope numbering, joins merging and naming scopes,
 * LoopOver fields, DependOn dependencies and InsertRecord rows, along with the exact error texts.
 * The handler keeps its state between rules, so later rules see what earlier ones did.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "parser/rule_front_end.h"
#include "parser/syntax_error.h"
#include "rule_core_support.h"
#include "tm/tm_table_rule_handler.h"

using namespace rule_core_test;

namespace {

// A table-to-table map from a given source table.
struct SourceMap : ItemToItemMap<Table> {
    // Only the source table is set; the rest of the map keeps its defaults.
    explicit SourceMap(Table* source) { sourceItem_ = source; }
};

std::unique_ptr<Table> namedTable(std::string const& name) {
    auto t = std::make_unique<Table>();
    t->insertString("name", name);
    return t;
}

// Opens the table's fields object and its @items array, then an unnamed object that becomes the
// new field, and fills in its name, type and nullability.
Field* addField(Table& t, std::string const& name, std::string const& type, bool nullable) {
    t.getObjectForKey("fields");
    t.getArrayForKey("@items");
    auto* f = static_cast<Field*>(t.getObjectForKey(""));
    f->insertString("name", name);
    f->insertString("type", type);
    f->insertBool("isNullable", nullable);
    t.popped();
    t.popped();
    return f;
}

// A CDM table "person" with id (integer, required), name (text), weight (float) and four source
// tables A, B, C, D mapped in the order A, B, A, C.
struct CdmPerson {
    // The handler is built from the maps in the order A, B, A, C. Table D has no map. The handler
    // is then configured with the person context.
    CdmPerson() {
        id = addField(*person, "id", "integer", false);
        name = addField(*person, "name", "varchar", true);
        weight = addField(*person, "weight", "float", true);
        maps = {&mapA, &mapB, &mapA2, &mapC};
        handler = std::make_unique<TMTableRuleHandler>(maps);
        handler->configure(&context);
    }
    void read(std::string const& text) { createRules(text, *handler, false, false); }
    // Each part is wrapped in a one-element list, the form handleRule takes.
    void rule(std::string const& name, boost::json::array params, FieldInputMapper in = {}, FieldOutputMapper out = {},
              int size = 1) {
        handler->handleRule({name}, {std::move(params)}, in, out, {size});
    }

    std::unique_ptr<Table> person = namedTable("person");
    std::unique_ptr<Table> a = namedTable("A"), b = namedTable("B"), c = namedTable("C"), d = namedTable("D");
    Field* id;
    Field* name;
    Field* weight;
    SourceMap mapA{a.get()}, mapB{b.get()}, mapA2{a.get()}, mapC{c.get()};
    std::vector<ItemToItemMap<Table> const*> maps;
    TestTable context{false, person.get()};
    std::unique_ptr<TMTableRuleHandler> handler;
};

boost::json::value keyword(std::string const& key, boost::json::value value) {
    return boost::json::object{{"@type", "KeywordParameter"}, {key, std::move(value)}};
}

// A scope is the 1-based position of a table's first map: A is 1 and B is 2. C is 4, because
// position 3 is A again. D has no map, so it gets 0. That leaves three distinct scopes.
TEST(TableRuleHandler, ScopesFollowTheFirstMapOfEachSourceTable) {
    CdmPerson s;
    EXPECT_EQ(s.handler->getScopeForTable(s.a.get()), 1);
    EXPECT_EQ(s.handler->getScopeForTable(s.b.get()), 2);
    EXPECT_EQ(s.handler->getScopeForTable(s.c.get()), 4);
    EXPECT_EQ(s.handler->getScopeForTable(s.d.get()), 0);
    EXPECT_EQ(s.handler->getScopeSize(), 3);
    EXPECT_EQ(s.handler->getFields(), (std::set<std::string>{"id", "name", "weight"}));
}

// The table on the right moves into the left table's scope. With three parameters the third is the
// name; with five, the fifth is. After Join(C, A), A moves to C's scope 4 while B stays in 1. A
// left side that is not a reference gives scope -1. The first join of a name keeps it. An unknown
// reference throws out_of_range, and a single parameter does nothing.
TEST(TableRuleHandler, JoinsMoveTablesIntoOneScope) {
    CdmPerson s;
    s.rule("Join", {ref("", "a"), ref("", "B"), "ab"});
    EXPECT_EQ(s.handler->getScopeForTable(s.b.get()), 1);
    EXPECT_EQ(s.handler->getNamedScopes().at("ab"), 1);
    s.rule("LeftJoin", {ref("", "ab"), ref("", "C"), "x", "y", "abc"});
    EXPECT_EQ(s.handler->getScopeForTable(s.c.get()), 1);
    EXPECT_EQ(s.handler->getNamedScopes().at("abc"), 1);

    CdmPerson t;
    t.rule("Join", {ref("", "A"), ref("", "B")});
    t.rule("Join", {ref("", "C"), ref("", "A")});
    EXPECT_EQ(t.handler->getScopeForTable(t.a.get()), 4) << "A alone moves";
    EXPECT_EQ(t.handler->getScopeForTable(t.b.get()), 1);
    t.rule("Join", {ref("", "A"), ref("", "B"), "x", "named?"});
    EXPECT_TRUE(t.handler->getNamedScopes().empty()) << "four parameters never name a join";
    EXPECT_EQ(t.handler->getScopeForTable(t.b.get()), 4);
    t.rule("Join", {ref("", "B"), ref("", "C"), 1, 2, "bc"});
    EXPECT_EQ(t.handler->getNamedScopes().at("bc"), 4);
    t.rule("Join", {"no reference", ref("", "C"), 1, 2, "loose"});
    EXPECT_EQ(t.handler->getNamedScopes().at("loose"), -1);
    t.rule("Join", {ref("", "A"), ref("", "C"), 1, 2, "loose"});
    EXPECT_EQ(t.handler->getNamedScopes().at("loose"), -1) << "the first join of a name keeps it";

    EXPECT_THROW(t.rule("Join", {ref("", "nowhere"), ref("", "C")}), std::out_of_range);
    t.rule("Join", {ref("", "nowhere")});  // one parameter: nothing happens
}

// An unnamed join is referred to by the name the parser gives it, such as Join_A_B. Repeating
// Join(@B, @C) yields Join_B_C_, and joining that with A under the name "both" gives scope 1,
// since B and C already sit in A's scope.
TEST(TableRuleHandler, AJoinWithoutANameIsReadByTheNameTheParserGivesIt) {
    CdmPerson s;
    s.rule("Join", {ref("", "A"), ref("", "B")});
    s.rule("LeftJoin", {ref("", "Join_A_B"), ref("", "C"), boost::json::array{}, boost::json::array{}});
    EXPECT_EQ(s.handler->getScopeForTable(s.c.get()), 1) << "C joins the scope of the generated join";
    EXPECT_TRUE(s.handler->getNamedScopes().empty());
    // The same tables again: the parser appends "_" to a name already taken.
    s.read("Join(@B, @C) Join(@B, @C) Join(@Join_B_C_, @A, [:id], [:id], \"both\")");
    EXPECT_EQ(s.handler->getNamedScopes().at("both"), 1);

    // A name that is neither a source table nor a join of the text: the lookup fails with a
    // text that names the side and the reference.
    for (auto const& [params, text] : std::vector<std::pair<boost::json::array, std::string>>{
             {{ref("", "nowhere"), ref("", "C")}, "Join: The left table `@nowhere' couldn't be found - is it linked to this table?"},
             {{ref("", "A"), ref("", "Join_A_C")}, "Join: The right table `@Join_A_C' couldn't be found - is it linked to this table?"}}) {
        // The try block checks both the exception type and its text. If nothing is thrown, the
        // case is reported as a failure.
        try {
            s.rule("Join", params);
            ADD_FAILURE() << "no failure for " << text;
        } catch (UnknownJoinOperand const& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

// Field references match regardless of case: NAME finds name. The looping fields persist across
// rules, so naming name again in a later rule is refused. Each error case runs on a fresh fixture
// so that earlier fields cannot set off the duplicate refusal.
TEST(TableRuleHandler, LoopOverRecordsEachFieldOnce) {
    CdmPerson s;
    s.rule("LoopOver", {boost::json::array{ref("id"), ref("NAME")}, keyword("all", boost::json::array{ref("weight")})});
    EXPECT_EQ(s.handler->getLoopingFields(),
              (std::set<AbstractField const*>{s.id, s.name, s.weight}));
    EXPECT_EQ(errorText([&] { s.rule("LoopOver", {boost::json::array{ref("name")}}); }),
              ":name is named multiple times in the LoopOver command. Any field can only be named once");

    struct Case {
        boost::json::array params;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {{keyword("some", boost::json::array{})}, "The keyword `all' is only allowed once in a LoopOver rule"},
        {{ref("id")},
         "Each parameter of LoopOver must be an array of fields in :-notation or marked with keyword `all'"},
        {{"text"}, "Each parameter of LoopOver must be an array of fields in :-notation or marked with keyword `all'"},
        {{keyword("all", 3)},
         "Each parameter of LoopOver must be an array of fields in :-notation or marked with keyword `all'"},
        {{boost::json::array{ref("height")}}, "LoopOver names :height, which doesn't exist in the table"},
        {{boost::json::array{boost::json::object{{"@type", "Date"}}}},
         "Each LoopOver array group must contain fields in :-notation or marked with keyword `all'"},
    };
    for (auto const& c : cases) {
        CdmPerson fresh;
        EXPECT_EQ(errorText([&] { fresh.rule("LoopOver", c.params); }), c.expected);
        EXPECT_THROW(fresh.rule("LoopOver", c.params), SyntaxError);
    }
    CdmPerson number;
    EXPECT_ANY_THROW(number.rule("LoopOver", {boost::json::array{5}}));
    // The lambda returns quietly on a SyntaxError and turns any other exception into
    // runtime_error, so the check passes only when a number in a group fails with an exception
    // that is not a SyntaxError.
    EXPECT_THROW(
        [&] {
            try {
                number.rule("LoopOver", {boost::json::array{5}});
            } catch (SyntaxError const&) {
                return;
            } catch (...) {
                throw std::runtime_error("not a syntax error");
            }
        }(),
        std::runtime_error)
        << "a number in a group fails with the JSON type error";
    // An empty LoopOver adds no fields.
    number.rule("LoopOver", {});
    EXPECT_TRUE(number.handler->getLoopingFields().empty());
}

// DependOn takes the table part of a reference, with or without a field, and a set merges the two
// mentions of visit_occurrence. Two references, or a plain string, are refused. Normalize with
// parameters is ignored. Any rule with an input or output list is refused, as is a result size of
// 3. A Join is not conditionally chainable.
TEST(TableRuleHandler, DependOnAndGeneralChecks) {
    CdmPerson s;
    s.rule("DependOn", {ref("visit_id", "visit_occurrence")});
    s.rule("DependOn", {ref("", "visit_occurrence")});
    EXPECT_EQ(s.handler->getTableDependencies(), std::set<std::string>{"visit_occurrence"});
    for (auto params : {boost::json::array{ref("", "a"), ref("", "b")}, boost::json::array{"person"}}) {
        EXPECT_EQ(errorText([&] { s.rule("DependOn", params); }),
                  "DependOn: Accepts a single CDM table name in @-notation.");
    }
    s.rule("Normalize", {1, 2});  // ignored
    EXPECT_EQ(errorText([&] { s.rule("Normalize", {}, inputs({"a"})); }),
              "Normalize: Neither an input list or an output list can be used with table commands.");
    EXPECT_EQ(errorText([&] { s.rule("DependOn", {}, {}, outputs({"a"})); }),
              "DependOn: Neither an input list or an output list can be used with table commands.");
    EXPECT_EQ(errorText([&] { s.rule("Other", {}, {}, {}, 3); }), "Other: Cannot have a multi-sized result.");
    EXPECT_FALSE(s.handler->isRuleConditionalChainable("Join"));
}

// A later keyword for the same field wins, so id ends up 8. The unset nullable name points at the
// shared Row::nullValue. An integer is refused for a float field. Null and a missing value are
// both refused for the required id. Unknown keywords and non-keyword parameters are refused as
// well. No failed record adds a row.
TEST(TableRuleHandler, InsertRecordBuildsStaticRows) {
    CdmPerson s;
    s.rule("InsertRecord", {keyword("id", 7), keyword("weight", 2.5), keyword("id", 8)});
    ASSERT_TRUE(s.handler->hasRows());
    Row const* row = s.handler->getRows().front();
    EXPECT_EQ(row->getValue(s.id)->as_int(), 8) << "the later value wins";
    EXPECT_DOUBLE_EQ(row->getValue(s.weight)->as_double(), 2.5);
    EXPECT_EQ(row->getValue(s.name), &Row::nullValue);

    struct Case {
        boost::json::array params;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {{keyword("id", 1), keyword("weight", 3)},
         "InsertRecord: The `weight' field expected a value of type `float' but found `integer'"},
        {{keyword("id", nullptr)}, "InsertRecord: The `id' field expected a value of type `integer' but found `null'"},
        {{keyword("name", "x")}, "InsertRecord: The `id' is required, but it is not specified."},
        {{keyword("height", 1)}, "InsertRecord: The keyword `height' is not a valid field in the `person' table"},
        {{ref("id")},
         "InsertRecord: Each parameter must be a keyword indexed parameter where the keyword is the name of the "
         "field and the value is the statically configured value that the field must take."},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(errorText([&] { s.rule("InsertRecord", c.params); }), c.expected);
        EXPECT_EQ(s.handler->getRows().size(), 1u) << "a failed record adds no row";
    }
}

// Table logic in text form reaches the same handler: a DependOn and a named join of A and B.
TEST(TableRuleHandler, ReadsTableLogicThroughTheFrontEnd) {
    CdmPerson s;
    s.read("DependOn(@observation) Join(@A, @B, \"ab\")");
    EXPECT_EQ(s.handler->getTableDependencies(), std::set<std::string>{"observation"});
    EXPECT_EQ(s.handler->getScopeForTable(s.b.get()), 1);
}

TEST(TableRuleHandler, StepsOverBlockGroupsAndReadsTheRulesAroundThem) {
    // The group's statements are field logic (inputs and outputs a table rule may not have); the
    // table reads them itself later. The rules before and after the group still count.
    CdmPerson s;
    s.read("DependOn(@observation)\n{ :name => Trim() => :g }(:g) || { Tuple(:id, :name) => :g }(:g)\n"
           "{ :name => Trim() }(:h) ++ { :id => AsString() }(:h)\nLoopOver([:weight])");
    // The field logic inside the groups leaves no trace. Only the DependOn before the groups and
    // the LoopOver after them count, so the looping set holds weight alone.
    EXPECT_EQ(s.handler->getTableDependencies(), std::set<std::string>{"observation"});
    EXPECT_EQ(s.handler->getLoopingFields(), std::set<AbstractField const*>{s.weight});
}

}  // namespace
