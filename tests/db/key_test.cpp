// Keys and key indices: the key order, value ownership of stored and lookup keys (run under
// ASan/LSan), field order by name, and the join comparator.
#include "db/key.h"

#include "db/bplus_tree.h"
#include "db/model_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using morvane_test::TestModel;

namespace {

// A key that owns copies of the given values, over `index`.
Key ownedKey(KeyIndex const& index, std::vector<Value> const& cells) {
    // Each cell is copied onto the heap, and the false flag makes the key own those copies. The
    // borrowing keys built further down pass true instead and free nothing.
    std::vector<Value const*> values;
    for (Value const& v : cells) values.push_back(new Value(v));
    return Key(index, values, false);
}

// Fixture shared by the key and index tests: one table "person" with an Integer field a and a
// String field b, plus two key indices built from them.
class KeyTest : public ::testing::Test {
protected:
    // After setup, one holds only a and two holds a then b. Tests that need a third field add it
    // to a copy so these two stay as built.
    void SetUp() override {
        person = model.table("person");
        a = model.field("a", ValueType::Integer, person);
        b = model.field("b", ValueType::String, person);
        one.addKeyField(a);
        two.addKeyField(a);
        two.addKeyField(b);
    }

    TestModel model;
    AbstractTable* person = nullptr;
    AbstractField* a = nullptr;
    AbstractField* b = nullptr;
    KeyIndex one;
    KeyIndex two;
};

// Each case builds indices sized to its own keys, so keys of different lengths can be compared
// directly.
TEST_F(KeyTest, KeyOrderCases) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        char const* what;
        std::vector<Value> left;
        std::vector<Value> right;
        int expected;  // -1 left < right, 0 equivalent, 1 right < left
    };
    // Ties are settled by the first differing component. Field count comes before any value, so
    // {99} sorts before {1, "a"}. Kind comes before magnitude, so integer 5 sorts before float
    // 1.0. Strings compare as bytes, so "B" (0x42) sorts before "a" (0x61).
    std::vector<Case> cases = {
        {"fewer fields first, whatever the values", {Value(99)}, {Value(1), Value("a")}, -1},
        {"second component decides", {Value(1), Value("a")}, {Value(1), Value("b")}, -1},
        {"first component decides", {Value(2), Value("a")}, {Value(1), Value("b")}, 1},
        {"equal keys", {Value(1), Value("same")}, {Value(1), Value("same")}, 0},
        {"false before true", {Value(false)}, {Value(true)}, -1},
        {"kind order: integer 5 before float 1.0", {Value(5)}, {Value(1.0)}, -1},
        {"floats numerically", {Value(-2.5)}, {Value(1.0)}, -1},
        {"NaN after every number", {Value(1e300)}, {Value(nan)}, -1},
        {"NaN equivalent to NaN", {Value(nan)}, {Value(nan)}, 0},
        {"strings byte-wise", {Value("B")}, {Value("a")}, -1},
        {"long strings", {Value("a long text beyond inline 1")}, {Value("a long text beyond inline 2")}, -1},
        {"dates by seconds", {Value(Morvane::Date(2020, 1, 1, 0, 0, 0))}, {Value(Morvane::Date(2019, 1, 1, 0, 0, 0))}, 1},
        {"null equals null", {Value()}, {Value()}, 0},
    };
    for (Case const& c : cases) {
        // Each field is declared Integer even where the case holds strings, floats or dates, so
        // the expected outcomes rest on the values' own kinds.
        KeyIndex index;
        for (std::size_t i = 0; i < std::max(c.left.size(), c.right.size()); ++i)
            index.addKeyField(model.field("f" + std::to_string(i), ValueType::Integer, person));
        KeyIndex leftIndex, rightIndex;
        // Both sides take a prefix of one field list. For the first case that gives left {f0} and
        // right {f0, f1}. With at most two fields, name order f0, f1 is also numeric order.
        auto fields = index.getKeyFieldsInOrder();
        for (std::size_t i = 0; i < c.left.size(); ++i) leftIndex.addKeyField(fields[i]);
        for (std::size_t i = 0; i < c.right.size(); ++i) rightIndex.addKeyField(fields[i]);
        Key left = ownedKey(leftIndex, c.left);
        Key right = ownedKey(rightIndex, c.right);
        // Zero means neither key is less than the other, which is equivalence under the order
        // rather than identity.
        int got = left < right ? -1 : (right < left ? 1 : 0);
        EXPECT_EQ(got, c.expected) << c.what;
        // Irreflexivity holds for every case, including the NaN one.
        EXPECT_FALSE(left < left) << c.what;
    }
}

// Random keys over a small domain: the order is a strict total order and two keys are equivalent
// exactly when their values are equal component by component.
TEST_F(KeyTest, KeyOrderIsAStrictTotalOrderConsistentWithEquality) {
    // The fixed seed gives the same 300 keys on every run.
    std::mt19937 random(7);
    double nan = std::numeric_limits<double>::quiet_NaN();
    // The domain spans null, both booleans, integers, floats with NaN, strings with the empty one,
    // and a date. Kinds therefore meet each other as well as themselves.
    std::vector<Value> domain = {Value(), Value(false), Value(true), Value(-1), Value(0), Value(3),
                                 Value(-0.5), Value(2.0), Value(nan), Value(""), Value("a"), Value("ab"),
                                 Value(Morvane::Date(2000, 1, 1, 0, 0, 0))};
    std::vector<Key> keys;
    // Each of the 300 keys draws both components from these 13 values, so only 169 pairs exist.
    // Duplicates are certain, and they exercise the equivalence branch.
    for (int i = 0; i < 300; ++i)
        keys.push_back(ownedKey(two, {domain[random() % domain.size()], domain[random() % domain.size()]}));
    // The assertion below requires this equality to agree with the order on every pair. Because
    // the order treats NaN as equivalent to NaN, Value's == must also count NaN pairs equal for it
    // to pass.
    auto componentsEqual = [](Key const& x, Key const& y) {
        return x.valueAt(0) == y.valueAt(0) && x.valueAt(1) == y.valueAt(1);
    };
    // All 90,000 ordered pairs are checked, each key against itself included.
    for (Key const& x : keys)
        for (Key const& y : keys) {
            bool less = x < y;
            bool greater = y < x;
            ASSERT_FALSE(less && greater);
            ASSERT_EQ(!less && !greater, componentsEqual(x, y)) << x.toString() << " vs " << y.toString();
        }
    // Sorting pointers leaves the owning keys where they are instead of copying or moving them.
    std::vector<Key const*> sorted;
    for (Key const& k : keys) sorted.push_back(&k);
    std::sort(sorted.begin(), sorted.end(), [](Key const* x, Key const* y) { return *x < *y; });
    // Writing the bound as i + 2 < size avoids unsigned wrap-around on short vectors. Each
    // position is checked against the next one and the one after that.
    for (std::size_t i = 0; i + 2 < sorted.size(); ++i) {
        ASSERT_FALSE(*sorted[i + 1] < *sorted[i]);
        ASSERT_FALSE(*sorted[i + 2] < *sorted[i]);  // transitivity along the sorted run
    }
}

// The B+tree trusts the order codes wherever they differ, and wherever two whole codes are equal.
TEST_F(KeyTest, OrderCodesNeverContradictTheKeyOrder) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    // big is 2^56 = 72057594037927936. The domain puts integers on both sides of it, and the cases
    // below show -big gets a whole code while big does not.
    long long const big = 1LL << 56;
    std::vector<Value> domain = {
        Value(), Value(false), Value(true), Value(std::numeric_limits<long long>::min()), Value(-big - 1),
        Value(-big), Value(-1), Value(0), Value(big - 1), Value(big), Value(std::numeric_limits<long long>::max()),
        Value(Morvane::Date(1850, 1, 1, 0, 0, 0)), Value(Morvane::Date(2024, 6, 1, 8, 0, 0)), Value(-inf),
        Value(-2.5), Value(-0.0), Value(0.0), Value(std::numeric_limits<double>::denorm_min()), Value(1.0),
        Value(std::nextafter(1.0, 2.0)), Value(inf), Value(nan), Value(-nan), Value(""), Value("\x01"), Value("abcdef"),
        Value("abcdefg"), Value("abcdefg\x01"), Value("abcdefgh"), Value("abcdefh"), Value("\xff\xfe"),
        Value("a long text that is kept on the heap"), Value(ValueArray::create(1)), Value(ValueArray::create(1), true),
    };
    AbstractField* c = model.field("c", ValueType::Integer, person);
    // Copies of a KeyIndex are independent, so adding c here leaves the fixture's two with two
    // fields.
    KeyIndex three = two;
    three.addKeyField(c);
    std::vector<Key> keys;
    // A zero-field key over an empty index is included, so its code is compared against every
    // other key.
    keys.emplace_back(KeyIndex(), std::vector<Value const*>{}, false);
    // The 34 domain values each give 1 one-field key, 3 two-field keys and 3 three-field keys.
    // With the empty key that makes 239 keys, or 57,121 pairs.
    for (Value const& x : domain) {
        keys.push_back(ownedKey(one, {x}));
        for (Value const& y : {Value(), Value(3), Value("b")}) {
            keys.push_back(ownedKey(two, {x, y}));
            keys.push_back(ownedKey(three, {x, y, Value(1)}));
        }
    }
    for (Key const& x : keys)
        for (Key const& y : keys) {
            // A code comparison of 2 means the codes alone cannot decide. Any other result (-1, 0
            // or 1) must equal the sign of the full comparison.
            int byCodes = Key::compareOrderCodes(x.orderCode(), y.orderCode());
            if (byCodes == 2) continue;
            int byKeys = x.compare(y);
            // Mapping compare's result to its sign lets the assertion accept any magnitude compare
            // returns.
            ASSERT_EQ(byCodes, (byKeys > 0) - (byKeys < 0)) << x.toString() << " vs " << y.toString();
        }

    // Where the codes are whole, so that the tree reads no key: one-field keys of these values.
    struct Case {
        Value value;
        bool whole;
    };
    // Worked boundaries: integer 42 and -2^56 are whole but 2^56 is not, and "abcdefg" (7 bytes)
    // is whole while "abcdefgh" (8 bytes) is not. Among the floats, 1.5 and NaN are whole while
    // the float just above 1.0 is not.
    std::vector<Case> cases = {
        {Value(42), true},          {Value(-big), true},          {Value(big), false},
        {Value(Morvane::Date(2024, 6, 1, 8, 0, 0)), true},        {Value(1.5), true},
        {Value(nan), true},         {Value(std::nextafter(1.0, 2.0)), false},
        {Value("abcdefg"), true},   {Value("abcdefgh"), false},   {Value(), true},
        {Value(true), true},
    };
    for (Case const& w : cases) {
        // A clear lowest bit marks a whole code, one the tree can trust without reading the key.
        EXPECT_EQ((ownedKey(one, {w.value}).orderCode() & 1) == 0, w.whole) << w.value;
        // A two-field key's code always has its lowest bit set, whatever its first value is.
        EXPECT_EQ(ownedKey(two, {w.value, Value(1)}).orderCode() & 1, 1u) << w.value;
    }
}

TEST_F(KeyTest, StoredKeysOwnDeepCopiesAndLookupKeysBorrow) {
    // Both values outlive the inner scope, so the final checks show the borrowing keys left them
    // untouched. s is long enough to be held on the heap.
    Value x(1);
    Value s("a text long enough for the heap");
    {
        Key lookup(two, {&x, &s}, true);  // borrows: frees nothing
        // Copying a borrowing key gives an owning key with its own copies. The differing address
        // of slot 1 confirms this.
        Key stored(lookup);               // owns deep copies
        EXPECT_FALSE(stored.isShallow());
        EXPECT_NE(&stored.valueAt(1), &s);
        EXPECT_EQ(stored.valueAt(1), s);

        Key assigned = ownedKey(one, {Value(5)});
        assigned = lookup;  // a different field count: new array, owned copies
        EXPECT_FALSE(assigned.isShallow());
        EXPECT_EQ(assigned.size(), 2u);
        assigned = assigned;  // self-assignment changes nothing
        EXPECT_EQ(assigned.valueAt(1), s);

        // A move keeps the values readable through the new key.
        Key moved(std::move(stored));
        EXPECT_EQ(moved.valueAt(0).as_int(), 1);

        // deepCopy into an owning key frees the values it replaces (LSan would report them).
        Key target = ownedKey(two, {Value(9), Value("old value held on the heap")});
        target.deepCopy(lookup);
        EXPECT_EQ(target.valueAt(1), s);
        // This key borrows x in both slots. deepCopy turns it into an owning key without freeing
        // x, as the final check after the scope shows.
        Key shallowTarget(two, {&x, &x}, true);
        shallowTarget.deepCopy(lookup);
        EXPECT_FALSE(shallowTarget.isShallow());
        // cleanDeepCopy frees the owned copies and leaves null pointers in both slots. The slot
        // count stays 2, but the key becomes invalid.
        shallowTarget.cleanDeepCopy();
        EXPECT_EQ(shallowTarget.getValues(), (std::vector<Value const*>{nullptr, nullptr}));
        EXPECT_FALSE(shallowTarget.isValid());
    }
    EXPECT_EQ(x.as_int(), 1);
    EXPECT_EQ(s.as_view(), "a text long enough for the heap");
}

TEST_F(KeyTest, KeysOfEverySizeSurviveMovesCopiesAndSelfCopies) {
    KeyIndex three(two);
    three.addKeyField(model.field("c", ValueType::Integer, person));
    std::string longText = "a text long enough to live on the heap";
    // Stored keys of one, two and three fields (the last keeps its values on the heap), moved
    // around by a growing vector.
    std::vector<Key> stored;
    for (int i = 0; i < 50; ++i) {
        Value n(i), t(longText + std::to_string(i));
        // Index choice cycles through one, two and three fields. The lookup always gets three
        // pointers, but position 1 is read back only for the two- and three-field keys.
        KeyIndex const& index = i % 3 == 0 ? one : (i % 3 == 1 ? two : three);
        Key lookup(index, {&n, &t, &n}, true);
        // Reallocations of the growing vector relocate the earlier keys, so each key's values must
        // survive that.
        stored.push_back(lookup);  // a deep copy
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(stored[i].valueAt(0).as_int(), i);
        if (i % 3 != 0) {
            EXPECT_EQ(stored[i].valueAt(1).as_view(), longText + std::to_string(i));
        }
        EXPECT_FALSE(stored[i].isShallow());
    }
    // stored[2] is a three-field key and stored[1] a two-field one. The assignments below switch
    // between the two sizes in both directions.
    Key assigned = stored[2];
    // The moved-from key is left with size 0, as the next check asserts, and it stays assignable.
    assigned = std::move(stored[1]);
    EXPECT_EQ(assigned.size(), 2u);
    EXPECT_EQ(stored[1].size(), 0u);
    stored[1] = assigned;
    EXPECT_EQ(stored[1].valueAt(1).as_view(), longText + "1");

    // deepCopy from itself, and into an owning key from a key that borrows its values.
    for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
        Key& key = stored[i];
        // deepCopy from itself reads the very values it replaces, yet the text is still intact
        // afterwards.
        key.deepCopy(key);
        EXPECT_EQ(key.valueAt(1).as_view(), longText + std::to_string(i));
        // borrower shares the key's own value pointers. Copying from it into the key therefore
        // reads the owned values that the copy replaces.
        Key borrower(key.getKeyIndex(), key.getValues(), true);
        key.deepCopy(borrower);
        EXPECT_EQ(key.valueAt(1).as_view(), longText + std::to_string(i));
    }
}

TEST_F(KeyTest, ValidityAndText) {
    Value seven(7);
    Value text("x");
    EXPECT_TRUE(Key(two, {&seven, &text}, true).isValid());
    // A key holding the shared Row::nullValue in any checked slot is invalid, here the second.
    EXPECT_FALSE(Key(two, {&seven, &Row::nullValue}, true).isValid());
    // toString puts each value on its own line, quotes strings and prints null as NULL.
    EXPECT_EQ(Key(two, {&seven, &text}, true).toString(), "7\n\"x\"");
    EXPECT_EQ(Key(two, {&Row::nullValue, &text}, true).toString(), "NULL\n\"x\"");
    // An owning key never frees the shared null value.
    Key owning(one, {&Row::nullValue}, false);
    EXPECT_FALSE(owning.isValid());
}

TEST_F(KeyTest, IndexNamesAndTextFollowFieldNamesNotAddresses) {
    // Made in an order where the addresses run against the names.
    AbstractField* personId = model.field("person_id", ValueType::Integer, person);
    AbstractField* gender = model.field("gender_concept_id", ValueType::Integer, person);
    // A field with no table shows no table prefix in toString.
    AbstractField* loose = model.field("birth", ValueType::Date, nullptr);
    KeyIndex index;
    index.addKeyField(personId);
    index.addKeyField(gender);
    // The text lists names comma-separated in name order, not in the order the fields were added.
    EXPECT_EQ(index.indexAsString(), "gender_concept_id,person_id");
    index.addKeyField(loose);
    // Adding gender again does not add a field, so the count stays 3.
    index.addKeyField(gender);
    EXPECT_EQ(index.getFieldCount(), 3u);
    EXPECT_EQ(index.toString(), "KeyIndex: birth, (person) gender_concept_id, (person) person_id");
    EXPECT_EQ(index.getKeyFieldsInOrder(), (std::vector<AbstractField const*>{loose, gender, personId}));
    EXPECT_EQ(KeyIndex().indexAsString(), "");

    AbstractTable* visit = model.table("visit");
    KeyIndex twoTables;
    twoTables.addKeyField(model.field("person_id", ValueType::Integer, visit));
    // Both fields are named person_id. The text shows both, and toString lists person before visit
    // even though visit was added first.
    twoTables.addKeyField(personId);
    EXPECT_EQ(twoTables.indexAsString(), "person_id,person_id");
    EXPECT_EQ(twoTables.toString(), "KeyIndex: (person) person_id, (visit) person_id");
}

TEST_F(KeyTest, IndexComparisonAndIndependentCopies) {
    KeyIndex copy(two);
    EXPECT_TRUE(copy == two);
    AbstractField* c = model.field("c", ValueType::Integer, person);
    copy.addKeyField(c);
    EXPECT_EQ(two.getFieldCount(), 2u);  // the copy's change stays its own
    EXPECT_FALSE(copy == two);
    // one sorts before two because it has fewer fields, whatever those fields are.
    EXPECT_TRUE(one < two);
    EXPECT_TRUE(two < copy);
    EXPECT_FALSE(two < two);
    KeyIndex ab, ac;
    ab.addKeyField(a);
    ab.addKeyField(b);
    ac.addKeyField(a);
    ac.addKeyField(c);
    EXPECT_TRUE(ab < ac);  // b before c by name
    EXPECT_FALSE(ac < ab);
    KeyIndex assigned;
    assigned = ab;
    assigned = assigned;
    // assigned holds a and b, the same fields as two, so the indices are equal even though they
    // are different objects.
    EXPECT_TRUE(assigned == two);
}

TEST_F(KeyTest, OrderedIndexKeepsDeclaredOrderAndReordersValues) {
    AbstractField* c = model.field("c", ValueType::Integer, person);
    OrderedKeyIndex ordered;
    ordered.addKeyField(c);
    ordered.addKeyField(a);
    // Adding c twice keeps both entries in declared order, but the field count counts distinct
    // fields, so it is 2.
    ordered.addKeyField(c);
    EXPECT_EQ(ordered.getOrderedKeyFields(), (std::vector<AbstractField const*>{c, a, c}));
    EXPECT_EQ(ordered.getFieldCount(), 2u);
    Value va(1), vc(3);
    // Set order is a, c.
    std::vector<Value const*> reordered = ordered.reorderKeyValuesByOrderedKeyIndex({&va, &vc});
    EXPECT_EQ(reordered, (std::vector<Value const*>{&vc, &va}));
    // A key over an ordered index keeps its fields, not their order.
    Key key(ordered, {&vc, &va}, true);
    EXPECT_EQ(key.getKeyFieldsInOrder(), (std::vector<AbstractField const*>{a, c}));
}

// Fixture for join comparators: tables "left" and "right" with a date, a boolean and a float field
// each. The flag and num fields share names across the two sides.
class ComparatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        left = model.table("left");
        right = model.table("right");
        lDate = model.field("start", ValueType::Date, left);
        rDate = model.field("end", ValueType::Date, right);
        lFlag = model.field("flag", ValueType::Boolean, left);
        rFlag = model.field("flag", ValueType::Boolean, right);
        lNum = model.field("num", ValueType::Float, left);
        rNum = model.field("num", ValueType::Float, right);
        lHeader.addHeader(lDate);
        lHeader.addHeader(lFlag);
        lHeader.addHeader(lNum);
        rHeader.addHeader(rDate);
        rHeader.addHeader(rFlag);
        rHeader.addHeader(rNum);
    }

    // Builds a row of heap copies in header order and hands the array to Row together with
    // Value::valueMemoryPool.
    std::unique_ptr<Row> row(HeaderDefinition const& header, std::vector<Value> const& cells) {
        auto** values = new Value*[cells.size()];
        for (std::size_t i = 0; i < cells.size(); ++i) values[i] = new Value(cells[i]);
        return std::make_unique<Row>(header.getHeaders(), values, Value::valueMemoryPool);
    }

    TestModel model;
    AbstractTable* left = nullptr;
    AbstractTable* right = nullptr;
    AbstractField *lDate = nullptr, *rDate = nullptr, *lFlag = nullptr, *rFlag = nullptr;
    AbstractField *lNum = nullptr, *rNum = nullptr;
    HeaderDefinition lHeader, rHeader;
};

TEST_F(ComparatorTest, FlipSwapsSidesAndOperators) {
    KeyComparator comparator;
    comparator.getLeftKeyIndex().addKeyField(lDate);
    comparator.getRightKeyIndex().addKeyField(rDate);
    comparator.addRangePredicate(lNum, rNum, JoinOp::GT);
    // The value 7 is outside the named operators. flip leaves it unchanged while mapping GT to LT.
    comparator.addRangePredicate(lNum, rNum, static_cast<JoinOp>(7));
    // flip swaps the two key indices and the two fields of each predicate. Flipping twice restores
    // the original, as the checks after the second flip show.
    comparator.flip();
    EXPECT_EQ(comparator.getLeftKeyIndex().getOrderedKeyFields(), (std::vector<AbstractField const*>{rDate}));
    EXPECT_EQ(comparator.getRangePredicates()[0].left, rNum);
    EXPECT_EQ(comparator.getRangePredicates()[0].op, JoinOp::LT);
    EXPECT_EQ(static_cast<int>(comparator.getRangePredicates()[1].op), 7);
    comparator.flip();
    EXPECT_EQ(comparator.getLeftKeyIndex().getOrderedKeyFields(), (std::vector<AbstractField const*>{lDate}));
    EXPECT_EQ(comparator.getRangePredicates()[0].left, lNum);
    EXPECT_EQ(comparator.getRangePredicates()[0].op, JoinOp::GT);
    // Both sides hold one equality field, so the comparator has equality keys and a key length of
    // 1.
    EXPECT_TRUE(comparator.hasEqualityKeys());
    EXPECT_EQ(comparator.getKeyLength(), 1u);
}

TEST_F(ComparatorTest, KeyTypesMustPairUp) {
    KeyComparator comparator;
    comparator.getLeftKeyIndex().addKeyField(lDate);
    comparator.getRightKeyIndex().addKeyField(rDate);
    // Date pairs with date. Adding a float on the left alone makes the lengths differ. Adding a
    // boolean on the right then pairs float with boolean, which also fails.
    EXPECT_TRUE(comparator.validateKeyIndexTypes());
    comparator.getLeftKeyIndex().addKeyField(lNum);
    EXPECT_FALSE(comparator.validateKeyIndexTypes());
    comparator.getRightKeyIndex().addKeyField(rFlag);
    EXPECT_FALSE(comparator.validateKeyIndexTypes());
}

TEST_F(ComparatorTest, RangePredicateCases) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    Morvane::Date early(2020, 1, 1, 0, 0, 0), late(2021, 1, 1, 0, 0, 0);
    struct Case {
        char const* what;
        AbstractField* l;
        AbstractField* r;
        JoinOp op;
        std::vector<Value> leftRow;  // start, flag, num
        std::vector<Value> rightRow;  // end, flag, num
        bool expected;
    };
    // The expected results come from these rows alone. A null start fails >=, NaN satisfies >= but
    // fails >, and integer 5 counts as below float 1.0 under <. Operator value 5 fails.
    std::vector<Case> cases = {
        {"date >= holds", lDate, rDate, JoinOp::GE, {late, true, 1.0}, {early, true, 1.0}, true},
        {"date >= with the left date missing fails", lDate, rDate, JoinOp::GE, {Value(), true, 1.0}, {early, true, 1.0}, false},
        {"date < fails", lDate, rDate, JoinOp::LT, {late, true, 1.0}, {early, true, 1.0}, false},
        {"booleans under <= match", lFlag, rFlag, JoinOp::LE, {early, true, 1.0}, {early, false, 1.0}, true},
        {"booleans under < do not", lFlag, rFlag, JoinOp::LT, {early, false, 1.0}, {early, true, 1.0}, false},
        {"booleans under = compare flags", lFlag, rFlag, JoinOp::EQ, {early, false, 1.0}, {early, true, 1.0}, false},
        {"NaN satisfies >=", lNum, rNum, JoinOp::GE, {early, true, nan}, {early, true, 1.0}, true},
        {"NaN fails >", lNum, rNum, JoinOp::GT, {early, true, nan}, {early, true, 1.0}, false},
        {"kinds differ: integer below float", lNum, rNum, JoinOp::LT, {early, true, Value(5)}, {early, true, 1.0}, true},
        {"an operator above 4 fails", lNum, rNum, static_cast<JoinOp>(5), {early, true, 1.0}, {early, true, 1.0}, false},
    };
    for (Case const& c : cases) {
        KeyComparator comparator;
        comparator.addRangePredicate(c.l, c.r, c.op);
        auto l = row(lHeader, c.leftRow);
        auto r = row(rHeader, c.rightRow);
        // true means the first row is the left side. Passing the rows the other way round with
        // false must give the same answer.
        EXPECT_EQ(comparator.rangePredicatesMatch(l.get(), r.get(), true), c.expected) << c.what;
        // The same test with the rows the other way round.
        EXPECT_EQ(comparator.rangePredicatesMatch(r.get(), l.get(), false), c.expected) << c.what << " (swapped)";
    }
    KeyComparator none;
    auto l = row(lHeader, {early, true, 1.0});
    // With no predicates, any pair of rows matches.
    EXPECT_TRUE(none.rangePredicatesMatch(l.get(), l.get(), true));
    // Every predicate must hold.
    KeyComparator two;
    two.addRangePredicate(lNum, rNum, JoinOp::GE);
    two.addRangePredicate(lDate, rDate, JoinOp::GT);
    auto r = row(rHeader, {late, true, 1.0});
    // num 1.0 >= 1.0 holds, but the early start is not greater than the late end, so the whole
    // result is false.
    EXPECT_FALSE(two.rangePredicatesMatch(l.get(), r.get(), true));
}

TEST_F(ComparatorTest, ConvertMapsAKeyAcrossTheJoinAndFindsTheOtherSidesRows) {
    // Three equality pairs whose declared order differs from both sides' name order:
    // left (z, x, y) pairs with right (r, p, q), a rotation that a reordering by the inverse
    // placement would get wrong.
    AbstractField* lz = model.field("z", ValueType::Integer, left);
    AbstractField* lx = model.field("x", ValueType::Integer, left);
    AbstractField* ly = model.field("y", ValueType::Integer, left);
    AbstractField* rp = model.field("p", ValueType::Integer, right);
    AbstractField* rr = model.field("r", ValueType::Integer, right);
    AbstractField* rq = model.field("q", ValueType::Integer, right);
    KeyComparator comparator;
    // Interleaving the additions pairs z with r, x with p, and y with q. In name order the left
    // side runs x, y, z and the right side p, q, r.
    comparator.getLeftKeyIndex().addKeyField(lz);
    comparator.getRightKeyIndex().addKeyField(rr);
    comparator.getLeftKeyIndex().addKeyField(lx);
    comparator.getRightKeyIndex().addKeyField(rp);
    comparator.getLeftKeyIndex().addKeyField(ly);
    comparator.getRightKeyIndex().addKeyField(rq);

    // The right side's rows, indexed over its plain key index.
    HeaderDefinition rightHeader;
    for (AbstractField* f : {rp, rq, rr}) rightHeader.addHeader(f);
    // The tree is keyed over the right side's plain index, so its keys are in name order p, q, r.
    KeyIndex rightIndex(comparator.getRightKeyIndex().getKeyFields());
    BPlusTree tree(rightIndex);
    std::vector<std::unique_ptr<Row>> rows;
    // Row i holds p = i, q = i + 100 and r = i + 200. Only row 7 has r = 207, p = 7 and q = 107.
    for (int i = 0; i < 30; ++i) {
        // p = i, q = i + 100, r = i + 200
        rows.push_back(row(rightHeader, {Value(i), Value(i + 100), Value(i + 200)}));
        tree.insert(rows.back().get());
    }

    // A left row with z = 207, x = 7, y = 107 joins the right row r = 207, p = 7, q = 107.
    HeaderDefinition leftHeader;
    for (AbstractField* f : {lx, ly, lz}) leftHeader.addHeader(f);
    auto leftRow = row(leftHeader, {Value(7), Value(107), Value(207)});
    Key leftKey = leftRow->getKey(comparator.getLeftKeyIndex());
    // The converted key borrows, so the values it points at must outlive it.
    Key converted = comparator.convert(leftKey);
    EXPECT_TRUE(converted.isShallow());
    RowIterator found = tree.get(converted);
    ASSERT_NE(found, tree.end());
    EXPECT_EQ(*found, rows[7].get());

    // And back: a right key converts to a key over the left side.
    Key rightKey = rows[7]->getKey(comparator.getRightKeyIndex());
    Key back = comparator.convert(rightKey);
    // Converting back yields a key over the left side's plain index.
    EXPECT_TRUE(back.getKeyIndex() == KeyIndex(comparator.getLeftKeyIndex().getKeyFields()));
    // Neither key is less than the other, so the round trip is equivalent to the left row's own
    // key.
    EXPECT_FALSE(back < leftRow->getKey(KeyIndex(comparator.getLeftKeyIndex().getKeyFields())));
    EXPECT_FALSE(leftRow->getKey(KeyIndex(comparator.getLeftKeyIndex().getKeyFields())) < back);

    // An index over lNum matches neither side of the comparator, so convert throws a std::string.
    KeyIndex third;
    third.addKeyField(lNum);
    Value v(1.0);
    try {
        comparator.convert(Key(third, {&v}, true));
        FAIL() << "expected an error";
    } catch (std::string const& text) {
        EXPECT_EQ(text, "KeyIndex doesn't match");
    }
}

}  // namespace
