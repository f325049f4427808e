// The look-up rules that read other CDM tables' cached rows (GetCDMValue, GetCDMTableId,
// GetCDMVisitId) and the same-table GetCDMFieldValue. Each rule is built through its creator; the
// looked-up table is then given what the rule registered (its key index and cached fields, as the
// transform manager does), filled, frozen and searched by the rule.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>

#include "../pipeline_test_support.h"
#include "lookup_rules_support.h"
#include "rule_harness_support.h"
#include "tm/dependencies/dependency.h"

using namespace rule_harness;
using lookup_rules_test::TestLookups;
using pipeline_test::FieldSpec;
using pipeline_test::LogCapture;
using pipeline_test::makeTable;
using pipeline_test::PlainTable;
using pipeline_test::RowFactory;

namespace {

// Parses the JSON text of a rule's parameters; the text must be an array, since as_array throws
// otherwise.
boost::json::array params(std::string const& json) { return boost::json::parse(json).as_array(); }

std::string shown(MappedValue const& slot) {
    if (slot.value == nullptr) return "<none>";
    std::ostringstream text;
    text << *slot.value;
    return text.str();
}

// Joins the additional results with commas and is empty when there are none; for example, 1971 and
// 1972 give "1971,1972".
std::string additionalText(std::list<MappedValue> const& additional) {
    std::string text;
    for (MappedValue const& extra : additional) text += (text.empty() ? "" : ",") + shown(extra);
    return text;
}

Value day(int y, int m, int d) { return dateValue(y, m, d); }

// A looked-up CDM table: its document table and the transform table over it.
struct CdmTable {
    // The transform table wraps the document table's pointer. document is declared before table,
    // so it is constructed first and the pointer is set when table is built.
    CdmTable(std::string const& name, std::vector<FieldSpec> const& fields)
        : document(makeTable(name, fields)), table(document.get(), nullptr) {}

    // Gives the table what the rule registered, then caches the rows and freezes the indices.
    void fill(TMRule const& rule, std::vector<std::vector<Value>> const& rows) {
        // Only dependencies on this very table are applied: the fields the rule wants kept in
        // cached rows and the key indices it searches by. The check compares addresses, so a
        // dependency on another table with the same name would not match.
        for (CdmTableDependency const* cdm : rule.getDependency().getCdmTableDependencies()) {
            if (cdm->TableDependency::getTable() != &table) continue;
            table.cacheFields(cdm->getFieldNames());
            table.addIndices(cdm->getKeyIndices());
        }
        // Rows are built from values in the document's field order; for person that is person_id,
        // person_source_value, year_of_birth.
        std::vector<AbstractField const*> fields(document->getAbstractFields().begin(),
                                                 document->getAbstractFields().end());
        RowFactory factory(fields);
        for (auto const& values : rows) {
            // The Row is freed at the end of each iteration, so the later search can only use what
            // addRowToCache took from it.
            std::unique_ptr<Row> row(factory.make(values));
            table.addRowToCache(row.get());
        }
        // Freezing comes after all rows are cached, as the last step before the rule searches.
        table.freezeIndices();
    }

    std::unique_ptr<Table> document;
    PlainTable table;
};

// The run of one rule: its lookups, the looked-up tables, the chain's fields and its own table.
struct World {
    World() {
        // useDedupCache is set through the class, so it is static, and it stays off for tests that
        // run after this one.
        TMTable::useDedupCache = false;
        // The names map to the looked-up tables, and the rule finds a table through this map when
        // it is built.
        lookups.cdmTables = {{"person", &person.table}, {"visit_occurrence", &visit.table}};
        own.fields = {ownPid};
    }

    // An empty list falls back to the chain's four fields, so no rule here is built with an empty
    // input list.
    std::unique_ptr<TMRule> make(std::string const& name, std::string const& json, int resultSize = 1,
                                 std::vector<AbstractField const*> list = {}) {
        if (list.empty()) list = chain.list;
        return makeRule(name, params(json), list, resultSize, FieldInputMapper(), FieldOutputMapper(), &own, lookups);
    }
    // Returns the message the build throws; the cases expect "<nothing thrown>" when the build
    // succeeds.
    std::string refusal(std::string const& name, std::string const& json, int resultSize = 1,
                        std::vector<AbstractField const*> list = {}) {
        if (list.empty()) list = chain.list;
        return buildError(name, params(json), list, resultSize, &own, lookups);
    }

    TestLookups lookups;
    // Fields given without a type name take the default, which the messages below show as integer
    // for person_id and year_of_birth.
    CdmTable person{"person", {{"person_id"}, {"person_source_value", "varchar"}, {"year_of_birth"}}};
    CdmTable visit{"visit_occurrence",
                   {{"visit_occurrence_id"}, {"person_id"}, {"visit_start_date", "date"}, {"visit_end_date", "date"}}};
    // The chain's inputs, and a field of the rule's own CDM table that is no input.
    FieldList chain;
    // chain and ownFields are declared before the fields made from them, and own comes after
    // ownPid, so declaration order has each one ready when it is used.
    AbstractField const* pid = chain.add("pid", ValueType::Integer);
    AbstractField const* code = chain.add("code", ValueType::String);
    AbstractField const* start = chain.add("start", ValueType::Date);
    AbstractField const* end = chain.add("end", ValueType::Date);
    FieldList ownFields;
    AbstractField const* ownPid = ownFields.make("own_pid", ValueType::Integer);
    rule_core_test::TestTable own{true};
};

class CdmLookupRules : public ::testing::Test, public World {};

TEST_F(CdmLookupRules, GetCDMValueFindsTheKeyedRows) {
    std::string const lookup = R"({"@type":"TableField","table":"person","field":"year_of_birth"},
                                  [{"@type":"TableField","table":"","field":"person_id"}])";
    // The value array feeds the chain's pid into the key person_id.
    std::string const byPid = lookup + R"(,[{"@type":"TableField","table":"","field":"pid"}])";
    struct Case {
        std::string label;
        std::string json;
        std::optional<Value> pid;
        int size;
        std::string out;
        std::string additional;
        std::string rejected;
    };
    // Person 7 has one row, person 8 has three and person 99 has none. The result size caps the
    // matches taken, in cache order: size 2 gives 1970 and 1971, and size -1 gives all three. A
    // miss or a NULL key yields no output and a reject reason, unless a default is given; the
    // default is then returned with no reason. A string key against the integer person_id is
    // rejected.
    std::vector<Case> const cases = {
        {"hit", "[" + byPid + "]", Value(7), 1, "1980", "", ""},
        {"miss", "[" + byPid + "]", Value(99), 1, "<none>", "",
         "GetCDMValue: no row in table `person' matches key `99'"},
        {"miss, default", "[" + byPid + ",0]", Value(99), 1, "0", "", ""},
        {"NULL key", "[" + byPid + "]", Value(), 1, "<none>", "",
         "GetCDMValue: a key value is NULL \u2014 cannot look up in table `person'"},
        {"NULL key, default", "[" + byPid + ",0]", Value(), 1, "0", "", ""},
        {"key of another kind", "[" + byPid + "]", Value("7"), 1, "<none>", "",
         "GetCDMValue: key input type is `varchar' expected `integer'"},
        {"first of three", "[" + byPid + "]", Value(8), 1, "1970", "", ""},
        {"two of three: the output counts", "[" + byPid + "]", Value(8), 2, "1970", "1971", ""},
        {"all of three", "[" + byPid + "]", Value(8), -1, "1970", "1971,1972", ""},
    };
    for (Case const& c : cases) {
        World fresh;  // one looked-up table per rule, as each registers its own index
        auto rule = fresh.make("GetCDMValue", c.json, c.size);
        // The rows are filled after the rule is built, so the table already carries the index the
        // rule registered.
        fresh.person.fill(*rule, {{7, "A12", 1980}, {8, "X", 1970}, {8, "Y", 1971}, {8, "Z", 1972}});
        RowRun row;
        row.add(fresh.pid, c.pid);
        row.execute(*rule, {});
        EXPECT_EQ(shown(row.out), c.out) << c.label;
        // hasResult is set for a found value and for a default, and left unset otherwise.
        EXPECT_EQ(row.out.hasResult, c.out != "<none>") << c.label;
        // Even when a default is returned, the output slot is not owned.
        EXPECT_FALSE(row.out.owned) << c.label;
        EXPECT_EQ(additionalText(row.additional), c.additional) << c.label;
        // Lookup failures during a run do not throw; they are reported through the cache's
        // rejectReason.
        EXPECT_EQ(row.cache.rejectReason, c.rejected) << c.label;
    }
}

TEST_F(CdmLookupRules, GetCDMValueReadsAFieldOfItsOwnTableAndWarnsOnceOnMisses) {
    // The value array names own_pid, a field of the rule's own table rather than an input, so the
    // value arrives through the related slots.
    auto rule = make("GetCDMValue", R"([{"@type":"TableField","table":"person","field":"year_of_birth"},
                                        [{"@type":"TableField","table":"","field":"person_id"}],
                                        [{"@type":"TableField","table":"","field":"own_pid"}]])");
    EXPECT_EQ(rule->getRelatedFieldDependencies(), std::set<std::string>{"own_pid"});
    person.fill(*rule, {{7, "A12", 1980}});
    LogCapture log;
    for (long long key : {7LL, 8LL, 9LL}) {
        // The related slot carries own_pid's value for this row. The test allocates it and frees
        // it after each run because the slot does not own it.
        std::vector<MappedValue> related{{ownPid, false, new Value(key), true}};
        RowRun row;
        std::list<MappedValue> additional;
        rule->execute({}, row.out, row.cache, additional, related, {});
        EXPECT_EQ(shown(row.out), key == 7 ? "1980" : "<none>") << key;
        delete related[0].value;
    }
    // Only the first miss (key 8) is logged, with the table's loaded row count; the miss on key 9
    // logs nothing more.
    EXPECT_EQ(log.count("GetCDMValue: lookup matched 0 rows in non-empty table 'person' (1 rows loaded) for key `8'"),
              1u);
    EXPECT_EQ(log.count("lookup matched 0 rows"), 1u) << "once per rule";
}

TEST_F(CdmLookupRules, GetCDMValueRefusals) {
    auto tf = [](std::string const& table, std::string const& field) {
        return R"({"@type":"TableField","table":")" + table + R"(","field":")" + field + "\"}";
    };
    std::string const pidRef = tf("", "pid");
    struct Case {
        std::string json;
        std::string expected;
    };
    // Each case fails exactly one check. The checks are: there must be three or four parameters;
    // the first must name both the table and the field; the table and return field must be known;
    // the key and value arrays must have the same non-zero length; key fields must be on the
    // looked-up table, with the table name matching case exactly; no key may repeat; and the
    // default's type must match the return field. A null default is accepted.
    std::vector<Case> const cases = {
        {"[" + tf("person", "year_of_birth") + "]",
         "GetCDMValue(@table:return_field, [:key_fields], [:values] [, default]): the first parameter is the CDM table "
         "and the field to return in @table:field notation, followed by a key-field array and a value array of equal "
         "length, and an optional final default value returned on a miss."},
        {"[" + tf("person", "") + ",[],[]]",
         "GetCDMValue: the first parameter must be `@table:field' \u2014 both the CDM table and the field to return."},
        {"[" + tf("nobody", "x") + ",[],[]]", "GetCDMValue couldn't find the table `nobody'"},
        {"[" + tf("person", "height") + ",[],[]]",
         "GetCDMValue: the return field `height' doesn't exist in the table `person'"},
        {"[" + tf("person", "year_of_birth") + ",[],[]]",
         "GetCDMValue: the key-field array and value array must be the same, non-zero length."},
        {"[" + tf("PERSON", "year_of_birth") + ",[" + tf("PERSON", "person_id") + "],[" + pidRef + "]]",
         "GetCDMValue: key field's table `PERSON' isn't the looked-up table `person'"},
        {"[" + tf("person", "year_of_birth") + ",[" + tf("", "person_id") + "," + tf("", "person_id") + "],[" + pidRef +
             "," + pidRef + "]]",
         "GetCDMValue: key field `person_id' is repeated in the key array"},
        {"[" + tf("person", "year_of_birth") + ",[" + tf("", "Person_id") + "],[" + pidRef + "]]",
         "GetCDMValue: the key field `Person_id' doesn't exist in the table `person'"},
        {"[" + tf("person", "year_of_birth") + ",[" + tf("", "person_id") + "],[" + pidRef + "],\"none\"]",
         "GetCDMValue: the default value's type `varchar' doesn't match the return field `year_of_birth' of type "
         "`integer'"},
        {"[" + tf("person", "year_of_birth") + ",[" + tf("", "person_id") + "],[" + pidRef + "],null]",
         "<nothing thrown>"},
    };
    for (Case const& c : cases) EXPECT_EQ(refusal("GetCDMValue", c.json), c.expected) << c.json;
}

TEST_F(CdmLookupRules, GetCDMTableIdReplacesASourceValueByTheId) {
    struct Case {
        std::string label;
        std::string json;
        std::optional<Value> input;
        int size;
        std::string out;
        std::string additional;
        std::string rejected;
    };
    // The one-parameter form takes a table without a field. The table name PERSON still finds
    // person, as the miss message shows.
    std::string const table = R"({"@type":"TableField","table":"PERSON","field":""})";
    // The single-parameter form matches the input against person_source_value and returns
    // person_id. Several matches follow the result size as in GetCDMValue. A NULL input gets the
    // default when one is given and a type rejection otherwise. The three-parameter form matches
    // the second field (year_of_birth) and returns the third (person_id).
    std::vector<Case> const cases = {
        {"hit", "[" + table + "]", Value("A12"), 1, "7", "", ""},
        {"miss", "[" + table + "]", Value("B7"), 1, "<none>", "",
         "GetCDMTableId: ID `B7' doesn't exist in table: person"},
        {"miss, default", "[" + table + ",0]", Value("B7"), 1, "0", "", ""},
        {"NULL, default", "[" + table + ",0]", Value(), 1, "0", "", ""},
        {"NULL", "[" + table + "]", Value(), 1, "<none>", "", "GetCDMTableId: input type is `null' expected `varchar'"},
        {"two of three", "[" + table + "]", Value("DUP"), 2, "20", "21", ""},
        {"all", "[" + table + "]", Value("DUP"), -1, "20", "21,22", ""},
        {"own fields", "[" + table + R"(,{"@type":"TableField","table":"","field":"year_of_birth"},
                                          {"@type":"TableField","table":"person","field":"person_id"}])",
         Value(1980), 1, "7", "", ""},
    };
    for (Case const& c : cases) {
        World fresh;
        // An integer input goes through pid and everything else, including NULL, through code, so
        // the input's declared type fits the looked-up field.
        AbstractField const* input = c.input && c.input->getType() == ValueType::Integer ? fresh.pid : fresh.code;
        auto rule = fresh.make("GetCDMTableId", c.json, c.size, {input});
        fresh.person.fill(*rule, {{7, "A12", 1980}, {20, "DUP", 1}, {21, "DUP", 2}, {22, "DUP", 3}});
        RowRun row;
        row.add(input, c.input);
        row.execute(*rule);
        EXPECT_EQ(shown(row.out), c.out) << c.label;
        EXPECT_EQ(row.out.hasResult, c.out != "<none>") << c.label;
        EXPECT_EQ(additionalText(row.additional), c.additional) << c.label;
        EXPECT_EQ(row.cache.rejectReason, c.rejected) << c.label;
    }
    std::string const usage = refusal("GetCDMTableId", "[]", 1, {code});
    // Only the start of the usage text is pinned; the same text is then expected for a
    // five-parameter call.
    EXPECT_EQ(usage.substr(0, 40), "GetCDMTableId accepts one or three param");
    auto tf = [](std::string const& field) { return R"({"@type":"TableField","table":"","field":")" + field + "\"}"; };
    struct Refusal {
        std::string json;
        std::string expected;
    };
    // A trailing default is allowed on top of one or three parameters, but five are refused. The
    // lookup parameter may not name a field, the matched and returned fields must differ, and a
    // string default does not fit the integer id. In the one-parameter form, the source-value
    // field is derived from the table name, which visit_occurrence lacks.
    for (Refusal const& r : std::vector<Refusal>{
             {"[" + table + "," + tf("a") + "," + tf("b") + ",0,1]", usage},
             {R"([{"@type":"TableField","table":"person","field":"person_id"}])",
              "GetCDMTableId: Don't put a field on the lookup table - it's nonsensical"},
             {"[" + table + "," + tf("person_id") + "," + tf("person_id") + "]",
              "The second and third parameter are identical, this is nonsensical"},
             {"[" + table + ",\"x\"]",
              "The default value's type doesn't match that of the replacing value (third "
              "parameter)"},
             {"[" + table + "," + tf("height") + "," + tf("weight") + "]",
              "GetCDMTableId: The field `height' doesn't exist in the table `person'"},
             {R"([{"@type":"TableField","table":"visit_occurrence","field":""}])",
              "GetCDMTableId: The field `visit_occurrence_source_value' doesn't exist in the table `visit_occurrence'"},
         })
        EXPECT_EQ(refusal("GetCDMTableId", r.json, 1, {code}), r.expected) << r.json;
    // The one-parameter form with an integer input is refused, because the matched source-value
    // field is varchar.
    EXPECT_EQ(refusal("GetCDMTableId", "[" + table + "]", 1, {pid}),
              "GetCDMTableId must have input which matches the type of the field `person_source_value' which is: "
              "`varchar'");
}

TEST_F(CdmLookupRules, GetCDMVisitIdTakesTheNarrowestEnclosingVisit) {
    std::string const call = R"([{"@type":"TableField","table":"visit_occurrence","field":""},
                                 {"@type":"TableField","table":"","field":"person_id"},
                                 {"@type":"TableField","table":"","field":"visit_occurrence_id"},
                                 {"@type":"TableField","table":"","field":"pid"},
                                 {"@type":"TableField","table":"","field":"start"}
                                 %END%])";
    // Substitutes the end reference, or nothing, for %END%, giving a point rule with two inputs
    // and a range rule with three.
    auto withEnd = [&](bool end) {
        std::string text = call;
        text.replace(text.find("%END%"), 5, end ? R"(,{"@type":"TableField","table":"","field":"end"})" : "");
        return text;
    };
    auto pointRule = make("GetCDMVisitId", withEnd(false));
    auto rangeRule = make("GetCDMVisitId", withEnd(true));
    std::vector<std::vector<Value>> const visits = {
        {10, 1, day(2020, 1, 1), day(2020, 12, 31)}, {11, 1, day(2020, 3, 1), day(2020, 3, 31)},
        {12, 1, day(2020, 3, 1), day(2020, 3, 31)},  // ties with 11, which was met first
        {13, 1, Value(), day(2020, 12, 31)},         // undated start: no candidate
        {14, 1, day(2019, 1, 1), Value()},           // undated end: no candidate
        {20, 2, day(2020, 5, 1), day(2020, 4, 1)},   // ends before it starts: encloses nothing
    };
    // pointRule searches the same cache, filled only with rangeRule's registrations.
    visit.fill(*rangeRule, visits);
    struct Case {
        std::string label;
        std::optional<Value> person, from, to;
        std::string out;
        std::string rejected;
    };
    // A visit qualifies when its dates enclose the event, with both ends inclusive, and the one
    // with the shortest span wins: on 15 March both 10 and 11 qualify and 11 is returned. A range
    // must fit entirely inside the visit. Undated inputs, a NULL person and having no candidate
    // give null without a reject reason. A range that ends before it starts and a string person
    // are rejected.
    std::vector<Case> const cases = {
        {"nested: the inner visit", Value(1), day(2020, 3, 15), std::nullopt, "11", ""},
        {"outside the inner visit", Value(1), day(2020, 4, 15), std::nullopt, "10", ""},
        {"inclusive start", Value(1), day(2020, 3, 1), std::nullopt, "11", ""},
        {"inclusive end", Value(1), day(2020, 3, 31), std::nullopt, "11", ""},
        {"range inside", Value(1), day(2020, 3, 10), day(2020, 3, 20), "11", ""},
        {"range crossing the inner end", Value(1), day(2020, 3, 10), day(2020, 4, 2), "10", ""},
        {"range of one day", Value(1), day(2020, 3, 10), day(2020, 3, 10), "11", ""},
        {"range ending before it starts", Value(1), day(2020, 3, 20), day(2020, 3, 10), "<none>",
         "GetCDMVisitId: Search criteria for record has end before start"},
        {"undated event", Value(1), Value(), std::nullopt, "null", ""},
        {"undated range end", Value(1), day(2020, 3, 15), Value(), "null", ""},
        {"before every dated visit", Value(1), day(2018, 6, 1), std::nullopt, "null", ""},
        {"visit ending before its start", Value(2), day(2020, 4, 15), std::nullopt, "null", ""},
        {"no visits", Value(3), day(2020, 3, 15), std::nullopt, "null", ""},
        {"NULL person", Value(), day(2020, 3, 15), std::nullopt, "null", ""},
        {"person of another kind", Value("1"), day(2020, 3, 15), std::nullopt, "<none>",
         "GetCDMVisitId: input type is `varchar' expected `integer'"},
    };
    for (Case const& c : cases) {
        // Any case with a set end, even a NULL one, runs the range rule; the rest run the point
        // rule.
        TMRule const& rule = c.to ? *rangeRule : *pointRule;
        RowRun row;
        row.add(pid, c.person).add(code, Value("x")).add(start, c.from).add(end, c.to);
        row.execute(rule, {0, 2, 3});
        EXPECT_EQ(shown(row.out), c.out) << c.label;
        // A null output counts as no result, just like a missing one.
        EXPECT_EQ(row.out.hasResult, c.out != "<none>" && c.out != "null") << c.label;
        // The output is never owned here, even when it is null.
        EXPECT_FALSE(row.out.owned) << c.label;
        EXPECT_EQ(row.cache.rejectReason, c.rejected) << c.label;
    }
}

TEST_F(CdmLookupRules, GetCDMVisitIdRejectsRowsWhenTheCacheLacksAField) {
    auto rule = make("GetCDMVisitId", R"([{"@type":"TableField","table":"visit_occurrence","field":""},
                                          {"@type":"TableField","table":"","field":"person_id"},
                                          {"@type":"TableField","table":"","field":"visit_occurrence_id"},
                                          {"@type":"TableField","table":"","field":"pid"},
                                          {"@type":"TableField","table":"","field":"start"}])");
    // As a persisted index that stored the id and the start but not the end.
    KeyIndex byPerson;
    byPerson.addKeyField(pipeline_test::fieldOf(*visit.document, "person_id"));
    visit.table.addIndex(byPerson);
    // Only the id and start date are kept in cached rows, so visit_end_date is absent when the row
    // is searched.
    visit.table.cacheFields(std::set<std::string>{"visit_occurrence_id", "visit_start_date"});
    RowFactory factory({visit.document->getAbstractFields().begin(), visit.document->getAbstractFields().end()});
    std::unique_ptr<Row> cached(factory.make({10, 1, day(2020, 1, 1), day(2020, 12, 31)}));
    visit.table.addRowToCache(cached.get());
    visit.table.freezeIndices();
    RowRun row;
    row.add(pid, Value(1)).add(start, day(2020, 3, 1));
    // Even the point rule needs visit_end_date. The gap surfaces at run time as the row's reject
    // reason, not as a thrown error.
    EXPECT_EQ(row.executeError(*rule, {0, 1}), "<nothing thrown>");
    EXPECT_EQ(row.cache.rejectReason,
              "GetCDMVisitId: field `visit_end_date' is not stored in the cached rows of table `visit_occurrence' "
              "\u2014 add `visit_end_date' to that table's StoreIndexMap value fields");
}

TEST_F(CdmLookupRules, GetCDMVisitIdRefusals) {
    auto tf = [](std::string const& table, std::string const& field) {
        return R"({"@type":"TableField","table":")" + table + R"(","field":")" + field + "\"}";
    };
    std::string const visitTable = tf("visit_occurrence", "");
    // The usage text comes from a one-parameter call and is expected again for seven parameters
    // (the table plus three pairs) and for a string among the parameters.
    std::string const usage = refusal("GetCDMVisitId", "[" + visitTable + "]");
    EXPECT_EQ(usage.substr(0, 45), "GetCDMVisitId accepts between three and six p");
    struct Case {
        std::string json;
        int size;
        std::string expected;
    };
    std::string const rest = tf("", "pid") + "," + tf("", "start");
    // The other cases hit, one each: a field named on the lookup table; an unknown table; a result
    // size above 1; a key field on another table; identical key and id fields; a varchar field
    // where a date is needed; and the short form, whose derived source-value field does not exist.
    for (Case const& c : std::vector<Case>{
             {"[" + visitTable + "," + rest + "," + rest + "," + rest + "]", 1, usage},
             {"[" + visitTable + "," + tf("", "pid") + ",\"x\"]", 1, usage},
             {"[" + tf("visit_occurrence", "visit_occurrence_id") + "," + rest + "]", 1,
              "GetCDMVisitId: Don't put a field on the lookup table - it's nonsensical"},
             {"[" + tf("visits", "") + "," + rest + "]", 1, "GetCDMVisitId couldn't find the table `visits'"},
             {"[" + visitTable + "," + rest + "]", 2, "`GetCDMVisitId' does not support multi-sized results"},
             {"[" + visitTable + "," + tf("person", "person_id") + "," + tf("", "visit_occurrence_id") + "," + rest +
                  "]",
              1,
              "GetCDMVisitId: Fields must be within a single CDM table. The key field's table `person' isn't "
              "`visit_occurrence'"},
             {"[" + visitTable + "," + tf("", "person_id") + "," + tf("", "person_id") + "," + rest + "]", 1,
              "The second and third parameter are identical, this is nonsensical"},
             {"[" + visitTable + "," + tf("", "person_id") + "," + tf("", "visit_occurrence_id") + "," + tf("", "pid") +
                  "," + tf("", "code") + "]",
              1, "GetCDMVisitId: The input field for `code' has type: `varchar' but `DATE' was expected"},
             {"[" + visitTable + "," + rest + "]", 1,
              "GetCDMVisitId: The field `visit_occurrence_source_value' doesn't exist in the table "
              "`visit_occurrence'"},
         })
        EXPECT_EQ(refusal("GetCDMVisitId", c.json, c.size), c.expected) << c.json;
}

TEST_F(CdmLookupRules, GetCDMFieldValueReadsTheNamedFieldOfTheRow) {
    // A second integer field on the own table lets the row hold two related fields, with own_pid
    // not in first place.
    own.fields = {ownPid, chain.make("other", ValueType::Integer)};
    AbstractField const* other = own.fields[1];
    auto build = [&](int size) {
        return make("GetCDMFieldValue", R"([{"@type":"TableField","table":"","field":"own_pid"}])", size);
    };
    auto single = build(1);
    EXPECT_EQ(single->getRelatedFieldDependencies(), std::set<std::string>{"own_pid"});
    EXPECT_EQ(single->getOutputFields().back()->getName(), "own_pid");
    // The row's mapped fields and further results hold another related field first: the rule
    // selects its own by name.
    std::vector<MappedValue> related{{other, false, new Value(5), true}, {ownPid, false, new Value(1), true}};
    std::vector<std::vector<MappedValue>> blocks{
        {{other, false, new Value(6), true}},
        {{ownPid, false, new Value(2), true}, {ownPid, false, new Value(3), true}}};
    struct Case {
        int size;
        std::string additional;
    };
    // Sizes 3 and -1 both give 2,3: own_pid has only two further results, so the size caps what is
    // taken but cannot add more.
    for (Case const& c : std::vector<Case>{{1, ""}, {2, "2"}, {3, "2,3"}, {-1, "2,3"}}) {
        auto rule = build(c.size);
        RowRun row;
        std::list<MappedValue> additional;
        rule->execute({}, row.out, row.cache, additional, related, blocks);
        // The output always comes from own_pid's related slot (1), never from other's 5.
        EXPECT_EQ(shown(row.out), "1") << c.size;
        EXPECT_TRUE(row.out.hasResult);
        EXPECT_FALSE(row.out.owned);
        EXPECT_EQ(additionalText(additional), c.additional) << c.size;
    }
    RowRun row;
    std::list<MappedValue> additional;
    single->execute({}, row.out, row.cache, additional, {}, {});
    // The output is compared by address: an unmapped field yields the shared Row::nullValue, not a
    // fresh value.
    EXPECT_EQ(row.out.value, &Row::nullValue) << "a field the row did not map";
    EXPECT_FALSE(row.out.hasResult);
    // The values were allocated by the test, so the test frees them after all runs.
    for (auto* list : {&related, &blocks[0], &blocks[1]})
        for (MappedValue& slot : *list) delete slot.value;

    std::string const usage =
        "GetCDMFieldValue requires a reference to a field in the same CDM table as the one the rule is executed from.";
    // A missing parameter, a plain string and two references all get the same usage text.
    for (std::string const& json : {"[]", R"(["own_pid"])",
                                    R"([{"@type":"TableField","table":"","field":"own_pid"},
                                        {"@type":"TableField","table":"","field":"own_pid"}])"})
        EXPECT_EQ(refusal("GetCDMFieldValue", json), usage) << json;
    // An unknown field only has to fail the build; its exact message is not pinned.
    EXPECT_NE(refusal("GetCDMFieldValue", R"([{"@type":"TableField","table":"","field":"zz"}])"), "<nothing thrown>");
}

}  // namespace
