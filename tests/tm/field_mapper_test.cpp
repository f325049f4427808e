/*
 * Tests the mappers that resolve table and field references against a chain's field list into
 * indices. Each mapper collects TableField elements, and update() matches them to the list by
 * name, ignoring case, and by table only when both sides have one. getMap() then gives one index
 * per element. An input mapper with no elements stands for every field. An output mapper gives
 * names not in the list new indices starting from a cutoff. A delete mapper yields descending
 * indices, leaving out ignored outputs. update() keeps a map whose indices still hold the same
 * names and rebuilds it otherwise. Mappers report failures by throwing a std::string.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "tm/field_mapper.h"
#include "tm/tm_field_impl.h"

using Morvane::TableField;

namespace {

// The smallest concrete AbstractTable, so fields can carry a table name for references to match
// against.
class NamedTable : public AbstractTable {
public:
    explicit NamedTable(std::string name) : AbstractTable(std::move(name)) {}
    ~NamedTable() override = default;
};

// Owns the fields of one test and hands out the chain's field list.
struct FieldList {
    // owned keeps the fields alive, while list is the non-owning view handed to update(); a test
    // can resize list without destroying the fields.
    std::vector<std::unique_ptr<TMFieldImpl>> owned;
    std::vector<const AbstractField*> list;

    // All fields default to Integer, which matters because same-named fields of one type resolve
    // to the last one.
    const AbstractField* add(const std::string& name, ValueType type = ValueType::Integer, AbstractTable* table = nullptr) {
        owned.push_back(std::make_unique<TMFieldImpl>(name, type, table));
        list.push_back(owned.back().get());
        return list.back();
    }
};

// Catches only std::string, the type the mappers throw; any other exception propagates and fails
// the test.
std::string thrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::string& text) {
        return text;
    }
    return "<nothing thrown>";
}

TEST(FieldMapper, NamesMatchIgnoringCaseAndTablesWhenBothHaveOne) {
    NamedTable person("Person");
    NamedTable visit("visit");
    FieldList fields;
    fields.add("other");
    fields.add("ID", ValueType::Integer, &visit);
    fields.add("Id", ValueType::Integer, &person);
    fields.add("free");

    FieldInputMapper any;
    // Fields 1 and 2 both match "id" ignoring case and are both Integer, so index 2 is chosen.
    any.addElement(TableField("", "id"));  // no table: any table; same type, so the last wins
    any.update(fields.list);
    EXPECT_EQ(any.getMap(), std::vector<int>{2});

    FieldInputMapper scoped;
    // VISIT matches the table "visit" ignoring case, giving index 1; field 2 belongs to Person and
    // is excluded.
    scoped.addElement(TableField("VISIT", "id"));
    scoped.addElement(TableField("nowhere", "FREE"));  // the field has no table: it matches
    scoped.update(fields.list);
    EXPECT_EQ(scoped.getMap(), (std::vector<int>{1, 3}));
    EXPECT_EQ(scoped.getId(TableField("VISIT", "id")), 1);
    EXPECT_EQ(scoped.getId(TableField("visit", "id")), -1);  // ids are found by the reference as written

    FieldInputMapper wrongTable;
    wrongTable.addElement(TableField("care_site", "id"));
    // No "id" field belongs to care_site, so update throws, naming the reference as @table:field.
    EXPECT_EQ(thrownText([&] { wrongTable.update(fields.list); }), "@care_site:id doesn't exist in input set");
}

TEST(FieldMapper, SameNamesOfMixedTypeAreAmbiguous) {
    FieldList fields;
    fields.add("a");
    fields.add("b");
    fields.add("x", ValueType::Integer);
    fields.add("c");
    fields.add("d");
    // The two Integer fields named x sit at 2 and 5; with equal types the later index, 5, is
    // taken.
    fields.add("x", ValueType::Integer);

    FieldInputMapper sameType;
    sameType.addElement(TableField("", "x"));
    sameType.update(fields.list);
    EXPECT_EQ(sameType.getMap(), std::vector<int>{5});

    // Once the two x fields differ in type, the name is ambiguous, and update throws the same
    // message as for a name that is absent.
    fields.owned[5]->overrideType(ValueType::String);
    FieldInputMapper mixed;
    mixed.addElement(TableField("", "x"));
    EXPECT_EQ(thrownText([&] { mixed.update(fields.list); }), ":x doesn't exist in input set");

    // Two Null-typed fields named x are just as unresolvable.
    fields.owned[5]->overrideType(ValueType::Null);
    fields.owned[2]->overrideType(ValueType::Null);
    FieldInputMapper nulls;
    nulls.addElement(TableField("", "x"));
    EXPECT_EQ(thrownText([&] { nulls.update(fields.list); }), ":x doesn't exist in input set");

    FieldDeleteMapper deleting;
    // The delete mapper words its failure differently: "is missing in input".
    deleting.addElement(TableField("t", "missing"));
    EXPECT_EQ(thrownText([&] { deleting.update(fields.list); }), "@t:missing is missing in input");
}

TEST(FieldMapper, EmptyMappersStandForAllFields) {
    FieldList fields;
    for (const char* n : {"a", "b", "c", "d", "out"}) fields.add(n);

    // Without elements the input map is the identity over the list, and getLoadedFields returns
    // that list.
    FieldInputMapper input;
    EXPECT_TRUE(input.usesAllFields());
    input.update(fields.list);
    EXPECT_EQ(input.getMap(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(input.getLoadedFields(), fields.list);

    FieldDeleteMapper deleting;
    // With no deletions named, the delete map covers every field but the ignored "out" at 4, in
    // descending order: 3, 2, 1, 0.
    deleting.ignoreField(TableField("", "out"));
    deleting.update(fields.list);
    EXPECT_EQ(deleting.getMap(), (std::vector<int>{3, 2, 1, 0}));

    // The list grows and shrinks as rules are added.
    fields.add("e");
    input.update(fields.list);
    EXPECT_EQ(input.getMap(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    deleting.update(fields.list);
    // "out" stays ignored at 4, so the new field e at 5 heads the descending list.
    EXPECT_EQ(deleting.getMap(), (std::vector<int>{5, 3, 2, 1, 0}));
    // Cutting the list to a, b, c leaves "out" behind, and both maps shrink to match.
    fields.list.resize(3);
    input.update(fields.list);
    EXPECT_EQ(input.getMap(), (std::vector<int>{0, 1, 2}));
    deleting.update(fields.list);
    EXPECT_EQ(deleting.getMap(), (std::vector<int>{2, 1, 0}));
}

TEST(FieldMapper, DeleteMapIsDescendingWithoutRepeatsOrOutputs) {
    FieldList fields;
    for (const char* n : {"a", "b", "c", "d"}) fields.add(n);
    FieldInputMapper input;
    input.addElement(TableField("", "b"));
    input.addElement(TableField("", "d"));
    input.addElement(TableField("", "B"));
    FieldOutputMapper outputs;
    outputs.addElement(TableField("", "d"));

    FieldDeleteMapper deleting;
    // The inputs name b, d and B; B repeats b, ignoring case, and d is left out because the
    // outputs name it, leaving only b at 1.
    deleting.addInput(input);
    deleting.ignoreFields(outputs);
    deleting.update(fields.list);
    EXPECT_EQ(deleting.getMap(), (std::vector<int>{1}));
}

TEST(FieldMapper, UpdateKeepsAValidMapAndRebuildsAStaleOne) {
    FieldList fields;
    fields.add("a");
    fields.add("b");
    FieldInputMapper input;
    // B matches b ignoring case, at index 1.
    input.addElement(TableField("", "B"));
    input.update(fields.list);
    EXPECT_EQ(input.getMap(), std::vector<int>{1});

    // A field of the same name at the same index keeps the map, even as another object.
    FieldList same;
    same.add("x");
    same.add("b");
    // Validity is judged by the name found at each mapped index, not by the object: same[1] is
    // also named b, so the map stays and getLoadedFields still returns the first list.
    input.update(same.list);
    EXPECT_EQ(input.getMap(), std::vector<int>{1});
    EXPECT_EQ(input.getLoadedFields(), fields.list);  // no rebuild happened

    // Replaced by a field of another name: rebuilt.
    FieldList moved;
    moved.add("b");
    moved.add("c");
    // Index 1 now holds c, so the map is rebuilt and finds b at 0.
    input.update(moved.list);
    EXPECT_EQ(input.getMap(), std::vector<int>{0});
    EXPECT_EQ(input.getLoadedFields(), moved.list);

    // Shorter than the map's indices: rebuilt, and the missing name throws.
    FieldList shorter;
    shorter.add("z");
    // The one field, z, sits at the mapped index 0 but is not b, so the rebuild runs and finds no
    // B.
    EXPECT_EQ(thrownText([&] { input.update(shorter.list); }), ":B doesn't exist in input set");
}

TEST(FieldMapper, OutputMapperNumbersNewOutputsFromTheCutoff) {
    FieldList fields;
    fields.add("a");
    fields.add("b");

    FieldOutputMapper one;
    one.addElement(TableField("", "new"));
    one.update(fields.list);
    // With no named output in the list the cutoff is 0, and the new output takes index 0.
    EXPECT_EQ(one.getMissingCutoff(), 0);
    EXPECT_EQ(one.getMap(), std::vector<int>{0});
    EXPECT_EQ(one.missingElementCount(), 1u);
    EXPECT_TRUE(one.isMissing(0));
    // isMissing answers both for an index and for one of the mapper's own element objects.
    EXPECT_TRUE(one.isMissing(one.getFields()[0]));
    EXPECT_EQ(one.getId(TableField("", "new")), 0);

    // Existing outputs first, then the new ones from the cutoff upward, in the order named.
    FieldOutputMapper mixed;
    mixed.addElement(TableField("", "z2"));
    mixed.addElement(TableField("", "b"));
    mixed.addElement(TableField("", "z1"));
    mixed.update(fields.list);
    EXPECT_EQ(mixed.getMissingCutoff(), 1);
    // b exists at 1 and sets the cutoff to 1; the new names z2 and z1 take 1 and 2 in the order
    // they were added.
    EXPECT_EQ(mixed.getMap(), (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(mixed.getId(TableField("", "z2")), 1);
    EXPECT_EQ(mixed.getId(TableField("", "z1")), 2);
    EXPECT_TRUE(mixed.isMissing(mixed.getFields()[0]));
    EXPECT_FALSE(mixed.isMissing(mixed.getFields()[1]));
    EXPECT_TRUE(mixed.isMissing(mixed.getFields()[2]));
    TableField lookalike("", "z2");
    EXPECT_FALSE(mixed.isMissing(lookalike));  // by object, not by value

    // A copy keeps the same missing outputs and cutoff.
    FieldOutputMapper copy;
    copy.addElement(TableField("", "unrelated"));
    // Assignment replaces the earlier "unrelated" element entirely.
    copy = mixed;
    EXPECT_EQ(copy.getFields(), mixed.getFields());
    EXPECT_EQ(copy.getMap(), mixed.getMap());
    EXPECT_EQ(copy.missingElementCount(), 2u);
    EXPECT_EQ(copy.getMissingCutoff(), 1);
    // The copy answers isMissing for its own element objects, with the same ids.
    EXPECT_TRUE(copy.isMissing(copy.getFields()[2]));
    EXPECT_EQ(copy.getId(TableField("", "z1")), 2);

    // reset removes every element, so the mapper again stands for all fields, with an empty map
    // and no missing outputs.
    copy.reset();
    EXPECT_TRUE(copy.usesAllFields());
    EXPECT_EQ(copy.missingElementCount(), 0u);
    EXPECT_TRUE(copy.getMap().empty());
}

TEST(FieldMapper, ManyNewOutputsKeepTheirNamedOrder) {
    // Enough elements to span several blocks of the element store.
    FieldList fields;
    fields.add("a");
    FieldOutputMapper outputs;
    // None of the 300 names exists in the one-field list, so the cutoff is 0 and n0 to n299 take
    // ids 0 to 299 in the order added.
    for (int i = 0; i < 300; ++i) outputs.addElement(TableField("", "n" + std::to_string(i)));
    outputs.update(fields.list);
    ASSERT_EQ(outputs.getMap().size(), 300u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(outputs.getMap()[static_cast<size_t>(i)], i);
        EXPECT_EQ(outputs.getId(TableField("", "n" + std::to_string(i))), i);
    }
}

TEST(FieldMapper, RepeatedNamesGiveTwoEntriesButOneId) {
    FieldList fields;
    fields.add("a");
    fields.add("b");
    FieldInputMapper input;
    // Two equal references each get a map entry, but getId and setId see a single id for the
    // reference.
    input.addElements({TableField("", "b"), TableField("", "b")});
    input.update(fields.list);
    EXPECT_EQ(input.getFields().size(), 2u);
    EXPECT_EQ(input.getMap(), (std::vector<int>{1, 1}));
    input.setId(TableField("", "b"), 7);
    EXPECT_EQ(input.getId(TableField("", "b")), 7);
    input.setId(TableField("", "nothing"), 3);  // no such element: nothing happens
    EXPECT_EQ(input.getId(TableField("", "nothing")), -1);
}

TEST(FieldMapper, CopyTakesReferencesIdsAndMap) {
    FieldList fields;
    fields.add("a");
    fields.add("b");
    FieldInputMapper input;
    input.addElement(TableField("t", "b"));
    input.update(fields.list);
    FieldInputMapper copy(input);
    EXPECT_EQ(copy.getFields(), input.getFields());
    EXPECT_EQ(copy.getMap(), std::vector<int>{1});
    EXPECT_EQ(copy.getId(TableField("t", "b")), 1);
    copy.update(fields.list);  // the field pointer is not copied, but the name still validates
    EXPECT_EQ(copy.getMap(), std::vector<int>{1});
}

TEST(FieldMapper, ToString) {
    FieldInputMapper m;
    // Joins references as "@table:field", or ":field" without a table, or "@table" without a
    // field. Two are joined with "and"; three or more are separated by commas with a final ",
    // and".
    EXPECT_EQ(m.toString(), "");
    m.addElement(TableField("", "a"));
    EXPECT_EQ(m.toString(), ":a");
    m.addElement(TableField("t", "b"));
    EXPECT_EQ(m.toString(), ":a and @t:b");
    m.addElement(TableField("t", ""));
    EXPECT_EQ(m.toString(), ":a, @t:b, and @t");
    m.addElement(TableField("", "d"));
    EXPECT_EQ(m.toString(), ":a, @t:b, @t, and :d");
}

TEST(TMFieldImpl, ConstructionAndOverrides) {
    NamedTable table("person");
    // A default-constructed field has type Unknown and no table.
    TMFieldImpl plain;
    EXPECT_EQ(plain.getType(), ValueType::Unknown);
    EXPECT_EQ(plain.getAbstractTable(), nullptr);

    TMFieldImpl original("id", ValueType::Integer, &table);
    // Constructing from a pointer takes the name, type and table; the result is not anonymous and
    // has scope -1.
    TMFieldImpl copy(&original);
    EXPECT_EQ(copy.getName(), "id");
    EXPECT_EQ(copy.getType(), ValueType::Integer);
    EXPECT_EQ(copy.getAbstractTable(), &table);
    EXPECT_FALSE(copy.isAnonymous());
    EXPECT_EQ(copy.getScope(), -1);

    copy.overrideType(ValueType::String);
    EXPECT_EQ(copy.getType(), ValueType::String);
    // Renaming also clears the field's table, so getAbstractTable returns null afterwards.
    copy.overrideName("renamed");
    EXPECT_EQ(copy.getName(), "renamed");
    EXPECT_EQ(copy.getAbstractTable(), nullptr);
}

}  // namespace
