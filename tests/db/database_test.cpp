// The mapping-document model: databases, table and field comparison and text, extra fields, type
// words and the comment directives (driven through the builder slots the reader uses).
#include "db/database.h"
#include "tm/tm_rule.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds a table through the same "name" slot the reader fills. The caller owns it, and every
// field made from it keeps a raw pointer to it, so it must outlive those fields.
std::unique_ptr<Table> makeTable(std::string const& name) {
    auto table = std::make_unique<Table>();
    table->insertString("name", name);
    return table;
}

// A virtual string field of `table`, retyped by a type word.
std::unique_ptr<Field> makeField(Table* table, std::string const& name, std::string const& typeWord) {
    // The (table, name) constructor makes a virtual, nullable String field of maximum length 1024.
    // Writing "type" afterwards retypes it through the type-word table, so a word outside that
    // table leaves the field Unknown.
    auto field = std::make_unique<Field>(table, name);
    field->insertString("type", typeWord);
    return field;
}

// A fresh Database starts with a vocab cache of 1000, at most 5 connections, no name and no
// connection details. Until a table is limited, it loads every table name.
TEST(Database, DefaultsLimitedTablesAndConnectionDetails) {
    Database db;
    EXPECT_EQ(db.getVocabCacheSize(), 1000);
    EXPECT_EQ(db.getMaxConnections(), 5);
    EXPECT_FALSE(db.isConfigured());
    EXPECT_TRUE(db.getName().empty());
    EXPECT_TRUE(db.shouldTableLoad("person"));
    EXPECT_TRUE(db.shouldTableLoad("anything"));

    // After one limitTable call, only byte-equal names pass: "Person" fails the case-sensitive
    // match, and every other name is now excluded.
    db.limitTable("person");
    EXPECT_TRUE(db.shouldTableLoad("person"));
    EXPECT_FALSE(db.shouldTableLoad("Person"));
    EXPECT_FALSE(db.shouldTableLoad("visit_occurrence"));

    // The exact word "mariadb" is stored as driver "mysql". The connection string is kept as
    // given, and having details makes the database configured.
    db.setConnectionDetails("mariadb", "host=h db=x");
    EXPECT_EQ(db.getDriver(), "mysql");
    EXPECT_EQ(db.getConnectionString(), "host=h db=x");
    EXPECT_TRUE(db.isConfigured());

    // The driver rewrite is case-sensitive, so "MariaDB" is kept unchanged, yet the database still
    // counts as configured. The two setters then replace both defaults.
    Database other;
    other.setConnectionDetails("MariaDB", "c");
    EXPECT_EQ(other.getDriver(), "MariaDB");
    EXPECT_TRUE(other.isConfigured());
    other.setVocabCacheSize(20);
    other.setMaxConnections(9);
    EXPECT_EQ(other.getVocabCacheSize(), 20);
    EXPECT_EQ(other.getMaxConnections(), 9);
}

// Tables compare by name alone. Equality needs identical bytes. Less-than orders names as unsigned
// bytes, so a prefix sorts before its extensions and uppercase ASCII sorts before lowercase.
TEST(TableComparison, ByteEqualNamesAndUnsignedBytewiseOrder) {
    auto a = makeTable("person");
    auto b = makeTable("person");
    auto c = makeTable("Person");
    EXPECT_TRUE(*a == *a);
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(*a == *c);
    EXPECT_FALSE(*a < *a);
    EXPECT_FALSE(*a < *b);
    EXPECT_FALSE(*b < *a);

    // One row per comparison: the left and right names and whether left < right must hold.
    struct Case {
        std::string left, right;
        bool less;
    };
    std::vector<Case> cases = {
        {"a", "b", true},       {"b", "a", false},      {"ab", "a", false},   {"a", "ab", true},
        {"", "a", true},        {"Z", "a", true},       {"a", "\xc3\xa9", true},  // unsigned: 0xc3 > 'a'
        {"\xc3\xa9", "z", false},
    };
    // Each row builds two fresh tables, so only their names differ. The streamed text names both
    // sides when a row fails.
    for (Case const& k : cases) {
        auto l = makeTable(k.left);
        auto r = makeTable(k.right);
        EXPECT_EQ(*l < *r, k.less) << '"' << k.left << "\" < \"" << k.right << '"';
    }
}

// Field equality has two layers: name-and-table matching, then a type check in which Null is a
// wildcard.
TEST(FieldComparison, NamesIgnoreCaseTablesByNameTypesNullMatchesAny) {
    auto person1 = makeTable("person");
    auto person2 = makeTable("person");
    auto upper = makeTable("Person");

    // a and b differ only in the case of the name. c sits in a table whose name differs by case.
    // noTable has no table at all. nullTyped and floatTyped differ from b only in type, and longer
    // only by one trailing character of the name.
    auto a = makeField(person1.get(), "Person_ID", "integer");
    auto b = makeField(person2.get(), "person_id", "integer");
    auto c = makeField(upper.get(), "person_id", "integer");
    auto noTable = makeField(nullptr, "PERSON_ID", "varchar");
    auto nullTyped = makeField(person2.get(), "person_id", "null");
    auto floatTyped = makeField(person2.get(), "person_id", "float");
    auto longer = makeField(person2.get(), "person_idx", "integer");

    // compareNameAndTable ignores ASCII case in field names but needs the table names byte-equal.
    // Two distinct Table objects with the same name still match.
    EXPECT_TRUE(a->compareNameAndTable(*b));
    EXPECT_FALSE(a->compareNameAndTable(*c));       // tables person and Person differ
    EXPECT_TRUE(a->compareNameAndTable(*noTable));  // without a table the names decide
    EXPECT_TRUE(noTable->compareNameAndTable(*c));
    // A name that merely starts with the other name does not match.
    EXPECT_FALSE(a->compareNameAndTable(*longer));

    // operator== adds the type to the name-and-table test. A Null-typed field matches any type
    // from either side, while two different concrete types never match.
    EXPECT_TRUE(*a == *b);
    EXPECT_TRUE(*a == *nullTyped);    // 1 and 7
    EXPECT_TRUE(*nullTyped == *a);
    EXPECT_FALSE(*a == *floatTyped);  // 1 and 2
    EXPECT_FALSE(*a == *noTable);     // same name, types 1 and 0
    EXPECT_TRUE(*a == *a);
}

// Field ordering looks at the table object first, then at the field name bytes. The type plays no
// part.
TEST(FieldComparison, OrderByTableIdentityThenNameBytewise) {
    auto t1 = makeTable("t");
    auto t2 = makeTable("t");
    auto x = makeField(t1.get(), "b", "int");
    auto y = makeField(t1.get(), "a", "int");
    auto y2 = makeField(t1.get(), "a", "varchar");
    auto z = makeField(t2.get(), "a", "int");

    // Within one table object, "a" sorts before "b" by bytes.
    EXPECT_TRUE(*y < *x);
    EXPECT_FALSE(*x < *y);
    // The same table object and name: one field in headers and key indices, whatever the type.
    EXPECT_FALSE(*y < *y2);
    EXPECT_FALSE(*y2 < *y);
    // Different table objects order by address, not by name.
    bool t1First = std::less<AbstractTable const*>()(t1.get(), t2.get());
    EXPECT_EQ(*x < *z, t1First);
    EXPECT_EQ(*z < *x, !t1First);
}

// toString prints "@table:field (type)". With no table, only the colon is left. The type is
// printed by its canonical word, so "real" shows as float and "datetime" as date, while Empty and
// unrecognised words both print as unknown.
TEST(FieldText, TableNameFieldNameAndTypeWord) {
    auto person = makeTable("person");
    struct Case {
        Table* table;
        std::string name, typeWord, text;
    };
    std::vector<Case> cases = {
        {person.get(), "person_id", "integer", "@person:person_id (integer)"},
        {nullptr, "x", "varchar", ":x (varchar)"},
        {person.get(), "f", "real", "@person:f (float)"},
        {person.get(), "d", "datetime", "@person:d (date)"},
        {person.get(), "b", "boolean", "@person:b (boolean)"},
        {person.get(), "n", "null", "@person:n (null)"},
        {person.get(), "e", "empty", "@person:e (unknown)"},
        {person.get(), "u", "int4", "@person:u (unknown)"},
    };
    // Each row builds a fresh field, so no earlier type word carries over.
    for (Case const& c : cases) {
        auto field = makeField(c.table, c.name, c.typeWord);
        EXPECT_EQ(field->toString(), c.text);
    }
}

// A default Field is what the reader creates before filling keys. The (table, name) constructor is
// what comment directives and inline extras use.
TEST(FieldConstruction, DocumentFieldAndExtraField) {
    // A default field is unnamed, tableless, Unknown, not nullable, of length 0, non-virtual,
    // without dedup, and has scope -1. The reader's keys then fill it.
    Field read;
    EXPECT_TRUE(read.getName().empty());
    EXPECT_EQ(read.getTable(), nullptr);
    EXPECT_EQ(read.getAbstractTable(), nullptr);
    EXPECT_EQ(read.getType(), ValueType::Unknown);
    EXPECT_FALSE(read.isNullable());
    EXPECT_EQ(read.getMaxLength(), 0);
    EXPECT_FALSE(read.isStem());
    EXPECT_EQ(read.getGuaranteeLength(), 0);
    EXPECT_FALSE(read.isVirtual());
    EXPECT_FALSE(read.isAnonymous());
    EXPECT_FALSE(read.mustUseDedupCache());
    EXPECT_EQ(read.getScope(), -1);
    // asField returns the object itself whether it is called on the Field or through an
    // AbstractField reference.
    EXPECT_EQ(read.asField(), &read);
    AbstractField const& asAbstract = read;
    EXPECT_EQ(asAbstract.asField(), &read);

    // A null table still gives a usable virtual field, and both table getters return null for it.
    Field loose(nullptr, "x");
    EXPECT_EQ(loose.getName(), "x");
    EXPECT_EQ(loose.getTable(), nullptr);
    EXPECT_EQ(loose.getAbstractTable(), nullptr);
    EXPECT_TRUE(loose.isVirtual());
    EXPECT_TRUE(loose.isNullable());
    EXPECT_EQ(loose.getType(), ValueType::String);
    EXPECT_EQ(loose.getMaxLength(), 1024);
    EXPECT_FALSE(loose.isStem());

    // With a table, getAbstractTable is the same object seen through the base-class pointer.
    auto table = makeTable("note");
    Field extra(table.get(), "note_source_value");
    EXPECT_EQ(extra.getTable(), table.get());
    EXPECT_EQ(extra.getAbstractTable(), static_cast<AbstractTable*>(table.get()));

    // Scope and dedup can be set after construction. enableDedup alone turns mustUseDedupCache on.
    extra.setScope(3);
    extra.enableDedup();
    EXPECT_EQ(extra.getScope(), 3);
    EXPECT_TRUE(extra.mustUseDedupCache());
}

// A type word must match the whole string, ignoring ASCII case only. Multi-word names need single
// spaces. Surrounding blanks, a length in parentheses and non-ASCII bytes all give Unknown, as do
// common names outside the table such as "timestamp", "numeric", "bool" and "int4".
TEST(TypeWords, WholeWordIgnoringAsciiCase) {
    struct Case {
        std::string word;
        ValueType type;
    };
    std::vector<Case> cases = {
        {"VARCHAR", ValueType::String},       {"Character Varying", ValueType::String},
        {"TEXT", ValueType::String},          {"string", ValueType::String},
        {"char", ValueType::String},          {"Integer", ValueType::Integer},
        {"NUM", ValueType::Integer},          {"int", ValueType::Integer},
        {"BIGINT", ValueType::Integer},       {"Double Precision", ValueType::Float},
        {"double", ValueType::Float},         {"REAL", ValueType::Float},
        {"float", ValueType::Float},          {"DateTime", ValueType::Date},
        {"date", ValueType::Date},            {"TIME", ValueType::Date},
        {"Boolean", ValueType::Boolean},      {"NULL", ValueType::Null},
        {"Empty", ValueType::Empty},          {"timestamp", ValueType::Unknown},
        {"numeric", ValueType::Unknown},      {"bool", ValueType::Unknown},
        {"int4", ValueType::Unknown},         {" varchar", ValueType::Unknown},
        {"varchar ", ValueType::Unknown},     {"", ValueType::Unknown},
        {"varchar(255)", ValueType::Unknown}, {"double  precision", ValueType::Unknown},
        {"V\xc3\x81RCHAR", ValueType::Unknown},
    };
    // Each word goes through both the free function and a Field's "type" slot, so the two paths
    // must agree.
    for (Case const& c : cases) {
        EXPECT_EQ(valueTypeOfTypeWord(c.word), c.type) << '"' << c.word << '"';
        Field field;
        field.insertString("type", c.word);
        EXPECT_EQ(field.getType(), c.type) << '"' << c.word << '"';
    }
}

// Comment directives count only at the very start of a line and in lowercase.
TEST(FieldComment, LogicAndGuaranteeLengthLines) {
    struct Case {
        std::string comment;
        std::string logic;
        int guaranteeLength;
    };
    // Logic rows show how each "logic:" line is kept. Its text after the colon is kept, leading
    // space and any '\r' included, and a '\n' is added only when the line lacks one.
    // Guarantee-length rows show that blanks and a sign may precede the number and trailing text
    // is ignored. A zero or negative value keeps the earlier length, while a later positive value
    // replaces it.
    std::vector<Case> cases = {
        {"logic: Copy(x)", " Copy(x)\n", 0},
        {"logic:A\nlogic:B", "A\nB\n", 0},
        {"Logic: Copy(x)", "", 0},
        {" logic: Copy(x)", "", 0},
        {"free text\nlogic:A\r\nmore", "A\r\n", 0},
        {"logic:", "\n", 0},
        {"logic:A\n", "A\n", 0},
        {"guarantee_length: 255\r", "", 255},
        {"guarantee_length:0", "", 0},
        {"guarantee_length:-3", "", 0},
        {"guarantee_length:+12abc", "", 12},
        {"guarantee_length:\t 40", "", 40},
        {"guarantee_length:10\nguarantee_length:20", "", 20},
        {"guarantee_length:10\nguarantee_length:0", "", 10},
        {"guarantee_length: 2147483647", "", 2147483647},
        {"field: extra", "", 0},  // counts only in table comments
        {"Guarantee_length: 5", "", 0},
    };
    // A fresh Field per row, so no earlier guarantee length carries over.
    for (Case const& c : cases) {
        Field field;
        field.insertString("comment", c.comment);
        EXPECT_EQ(field.getLogic(), c.logic) << c.comment;
        EXPECT_EQ(field.getGuaranteeLength(), c.guaranteeLength) << c.comment;
    }
}

// Every comment rebuilds the logic from scratch. The guarantee length changes only when a comment
// sets a positive value.
TEST(FieldComment, LaterCommentReplacesLogicButKeepsGuaranteeLength) {
    Field field;
    field.insertString("comment", "logic:A\nguarantee_length:30");
    EXPECT_EQ(field.getLogic(), "A\n");
    // This comment has no logic line, so the logic becomes empty. Its lack of a guarantee_length
    // line leaves 30 in place.
    field.insertString("comment", "no directives here");
    EXPECT_EQ(field.getLogic(), "");
    EXPECT_EQ(field.getGuaranteeLength(), 30);
}

// A missing number, an empty value or a bare sign throws invalid_argument. A number outside the
// int range in either direction throws out_of_range. Both messages quote the directive.
TEST(FieldComment, BadGuaranteeLengthNumberIsRefused) {
    struct Case {
        std::string comment;
        bool outOfRange;
    };
    std::vector<Case> cases = {
        {"guarantee_length: x", false},
        {"guarantee_length:", false},
        {"guarantee_length: -", false},
        {"guarantee_length: 2147483648", true},
        {"guarantee_length: -99999999999", true},
    };
    // Exactly one of the two catch blocks must run. A row that throws the other kind fails its
    // EXPECT inside that block.
    for (Case const& c : cases) {
        Field field;
        try {
            field.insertString("comment", c.comment);
            // Reached only if insertString returned without throwing.
            ADD_FAILURE() << "accepted: " << c.comment;
        } catch (std::out_of_range const& e) {
            EXPECT_TRUE(c.outOfRange) << c.comment;
            EXPECT_NE(std::string(e.what()).find("guarantee_length:"), std::string::npos);
        } catch (std::invalid_argument const& e) {
            EXPECT_FALSE(c.outOfRange) << c.comment;
            EXPECT_NE(std::string(e.what()).find("guarantee_length:"), std::string::npos);
        }
    }
}

// In a table comment, each "field:" line adds a virtual field whose name is trimmed of spaces,
// tabs and '\r'. An empty name and a repeated name are both kept, and "Field:" is ignored. The
// table's own guarantee_length line is not applied to these extra fields.
TEST(TableComment, FieldLinesAddVirtualFieldsAndLogicLinesMakeTheLogic) {
    auto table = makeTable("note");
    table->insertString("comment",
                        "intro\n"
                        "field:   note_source_value \t\r\n"
                        "logic: Join(a)\n"
                        "guarantee_length: 12\n"
                        "field:\n"
                        "field:note_source_value\n"
                        "Field: ignored");
    EXPECT_EQ(table->getLogic(), " Join(a)\n");
    std::vector<Field*> const& fields = table->getFields();
    // Three fields come from the three lowercase "field:" lines, in comment order.
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0]->getName(), "note_source_value");
    EXPECT_EQ(fields[1]->getName(), "");
    EXPECT_EQ(fields[2]->getName(), "note_source_value");
    // getAbstractFields mirrors getFields element for element, as base-class pointers.
    ASSERT_EQ(table->getAbstractFields().size(), 3u);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(table->getAbstractFields()[i], static_cast<AbstractField*>(fields[i]));
        EXPECT_TRUE(fields[i]->isVirtual());
        EXPECT_TRUE(fields[i]->isNullable());
        EXPECT_EQ(fields[i]->getType(), ValueType::String);
        EXPECT_EQ(fields[i]->getMaxLength(), 1024);
        EXPECT_EQ(fields[i]->getGuaranteeLength(), 0);
        EXPECT_EQ(fields[i]->getTable(), table.get());
    }

    // A later comment replaces the logic and adds its own fields after the earlier ones.
    table->insertString("comment", "field:x");
    // The new comment has no logic line, so the earlier " Join(a)" is gone, while the three
    // earlier extra fields remain.
    EXPECT_EQ(table->getLogic(), "");
    ASSERT_EQ(table->getFields().size(), 4u);
    EXPECT_EQ(table->getFields()[3]->getName(), "x");
}

// A table no document has linked has no maps, no database and zero checked rows. getMapTo
// therefore returns null even when asked about the table itself.
TEST(TableComment, MapLookupWithoutMapsIsNull) {
    auto table = makeTable("person");
    EXPECT_EQ(table->getMapTo(table.get()), nullptr);
    EXPECT_TRUE(table->getMaps().empty());
    EXPECT_EQ(table->getDb(), nullptr);
    EXPECT_EQ(table->getRowsChecked(), 0);
}

// hasFieldType reads the type that the type word set: "text" gives String and "bigint" gives
// Integer.
TEST(RuleCoreFieldType, HasFieldTypeComparesTheFieldsType) {
    auto table = makeTable("t");
    auto text = makeField(table.get(), "a", "text");
    auto number = makeField(table.get(), "b", "bigint");
    EXPECT_TRUE(TMRule::hasFieldType(text.get(), ValueType::String));
    EXPECT_FALSE(TMRule::hasFieldType(text.get(), ValueType::Integer));
    EXPECT_TRUE(TMRule::hasFieldType(number.get(), ValueType::Integer));
}

}  // namespace
