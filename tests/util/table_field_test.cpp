// Table-field references: text form, order, JSON form and the name lookups.
#include "util/table_field.h"

#include "db/model_doubles.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

using Morvane::TableField;
using morvane_test::TestModel;

namespace {

TEST(TableFieldTest, TextOrderAndConstruction) {
    // The text form is "@" followed by the table, then ":" followed by the field; an empty part
    // drops its mark, so both parts empty give "".
    EXPECT_EQ(TableField("person", "person_id").toString(), "@person:person_id");
    EXPECT_EQ(TableField("person", "").toString(), "@person");
    EXPECT_EQ(TableField("", "person_id").toString(), ":person_id");
    EXPECT_EQ(TableField().toString(), "");
    // Order compares the table first and then the field, so ("a","z") sorts before ("b","a");
    // equality is case-sensitive.
    EXPECT_TRUE(TableField("a", "z") < TableField("b", "a"));
    EXPECT_TRUE(TableField("a", "a") < TableField("a", "b"));
    EXPECT_FALSE(TableField("a", "b") == TableField("a", "B"));

    TestModel model;
    AbstractTable* person = model.table("person");
    // Built from a model's field, the reference takes that field's table name, or no table for a
    // field without one.
    EXPECT_EQ(TableField(model.field("year", ValueType::Integer, person)).toString(), "@person:year");
    EXPECT_EQ(TableField(model.field("loose", ValueType::Integer)).toString(), ":loose");
}

TEST(TableFieldTest, JsonFormRoundTripsAndNamesAWrongType) {
    boost::json::value json = boost::json::value_from(TableField("person", "person_id"));
    // The JSON object carries "@type" "TableField" with "table" and "field" strings, and it reads
    // back to an equal reference.
    EXPECT_EQ(boost::json::serialize(json), R"({"@type":"TableField","table":"person","field":"person_id"})");
    EXPECT_EQ(boost::json::value_to<TableField>(json), TableField("person", "person_id"));
    try {
        // A wrong "@type" throws std::out_of_range naming both types; a missing "field" or a value
        // that is not an object also throws.
        boost::json::value_to<TableField>(boost::json::parse(R"({"@type":"Date","table":"","field":""})"));
        FAIL() << "expected std::out_of_range";
    } catch (std::out_of_range const& error) {
        EXPECT_STREQ(error.what(), "Object is `Date' expected `TableField'");
    }
    EXPECT_THROW(boost::json::value_to<TableField>(boost::json::parse(R"({"@type":"TableField","table":"t"})")),
                 std::exception);
    EXPECT_THROW(boost::json::value_to<TableField>(boost::json::parse("[1]")), std::exception);
}

TEST(TableFieldTest, TablesAndDependenciesAreFoundIgnoringCase) {
    TestModel model;
    // "Person" and "person" both match "PERSON" whole-name and ignoring case; the first match in
    // list order, tables[1], is returned.
    std::vector<AbstractTable const*> tables = {model.table("visit"), model.table("Person"), model.table("person")};
    EXPECT_EQ(TableField("PERSON", "").getTable(tables), tables[1]);
    EXPECT_EQ(TableField("persons", "").getTable(tables), nullptr);

    // Any type with a getName() method serves as a dependency, and the reference's table name is
    // matched against it ignoring case.
    struct Dependency {
        std::string name;
        std::string getName() const { return name; }
    };
    Dependency join{"Join_Visits"}, table{"person"};
    std::vector<Dependency const*> dependencies = {&table, &join};
    EXPECT_EQ(TableField("join_visits", "x").getJoinDependency(dependencies), &join);
    EXPECT_EQ(TableField("visit", "x").getJoinDependency(dependencies), nullptr);
}

TEST(TableFieldTest, FieldLookupCases) {
    TestModel model;
    AbstractTable* person = model.table("person");
    AbstractTable* visit = model.table("visit_occurrence");
    // The fourth argument is the scope that the scoped cases compare: 1 for most fields, 2 for
    // floatScoped and nullScoped.
    AbstractField* personId = model.field("person_id", ValueType::Integer, person, 1);
    AbstractField* visitPersonId = model.field("person_id", ValueType::Integer, visit, 1);
    AbstractField* loosePersonId = model.field("person_id", ValueType::Integer, nullptr, 1);
    AbstractField* floatOther = model.field("person_id", ValueType::Float, person, 1);
    AbstractField* floatScoped = model.field("person_id", ValueType::Float, person, 2);
    AbstractField* nullScoped = model.field("person_id", ValueType::Null, person, 2);
    AbstractField* nullFirst = model.field("person_id", ValueType::Null, person, 1);
    AbstractField* other = model.field("year", ValueType::Integer, person, 1);

    struct Case {
        char const* what;
        TableField reference;
        std::vector<AbstractField const*> fields;
        bool scoped;
        AbstractField const* expected;
    };
    // A field matches by name ignoring case, and also by table when the reference names one,
    // unless the field has no table. Among matches, a later one of the same type wins, while two
    // different types give nullptr, unless the lookup is scoped and the later match lies in
    // another scope. A null-typed match gives way to a typed one, but two null-typed matches are
    // ambiguous.
    std::vector<Case> cases = {
        {"field only, any table, ignoring case", {"", "PERSON_ID"}, {other, visitPersonId}, false, visitPersonId},
        {"table does not match", {"person", "person_id"}, {other, visitPersonId}, false, nullptr},
        {"a field without a table matches by name", {"person", "person_id"}, {visitPersonId, loosePersonId}, false, loosePersonId},
        {"same integer type: the later one", {"", "person_id"}, {personId, visitPersonId}, false, visitPersonId},
        {"integer then float: ambiguous", {"", "person_id"}, {personId, floatOther}, false, nullptr},
        {"integer then float, same scope, scoped: ambiguous", {"", "person_id"}, {personId, floatOther}, true, nullptr},
        {"integer then float in another scope, scoped: the float", {"", "person_id"}, {personId, floatScoped}, true, floatScoped},
        {"null-typed in another scope leaves the integer", {"", "person_id"}, {personId, nullScoped}, true, personId},
        {"two null-typed: ambiguous", {"", "person_id"}, {nullFirst, nullScoped}, false, nullptr},
        {"a lone null-typed candidate is found", {"", "person_id"}, {other, nullFirst}, false, nullFirst},
        {"null entries are passed over", {"", "year"}, {nullptr, other}, false, other},
        {"nothing matches", {"", "missing"}, {personId, other}, false, nullptr},
    };
    for (Case const& c : cases) {
        // Every case gives the same field whether the last argument, the null fallback, is false
        // or true.
        EXPECT_EQ(c.reference.getField(c.fields, c.scoped, false), c.expected) << c.what;
        EXPECT_EQ(c.reference.getField(c.fields, c.scoped, true), c.expected) << c.what << " (null fallback)";
        // The expected index is the last position of the expected field in the list, or -1 when
        // none is expected; the first case, for example, expects 1.
        int expectedId = -1;
        for (std::size_t i = 0; i < c.fields.size(); ++i)
            if (c.fields[i] == c.expected && c.expected != nullptr) expectedId = static_cast<int>(i);
        EXPECT_EQ(c.reference.getFieldId(c.fields, c.scoped, false), expectedId) << c.what;
    }
    // The overloads that take non-const fields and no further arguments find "Year" as the "year"
    // field, and give "person_id" the index 1.
    std::vector<AbstractField*> mutableFields = {other, personId};
    EXPECT_EQ(TableField("", "Year").getField(mutableFields), other);
    EXPECT_EQ(TableField("", "person_id").getFieldId(mutableFields), 1);
}

}  // namespace
