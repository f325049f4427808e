// Rows and headers: column addressing, value ownership (run under ASan/LSan, so a value freed
// twice or never shows up), copies, subsets, supersets and the row-source drain.
#include "db/row.h"

#include "db/compact_row.h"
#include "db/key.h"
#include "db/model_doubles.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using morvane_test::TestModel;

namespace {

// A row owning both arrays and every value.
Row* ownedRow(HeaderDefinition const& header, std::vector<Value> const& cells) {
    // Each cell is copied onto the heap, so the caller's temporary vector can go away at once; the
    // row is returned raw and every caller wraps it in a unique_ptr, so under ASan a slot freed
    // twice or never shows up.
    auto** values = new Value*[cells.size()];
    for (std::size_t i = 0; i < cells.size(); ++i) values[i] = new Value(cells[i]);
    return new Row(header.getHeaders(), values, Value::valueMemoryPool);
}

// Returns the text of a thrown std::string, or "no exception" when the action returns, so
// comparing the result with "Missing header" fails visibly either way; any other exception type
// escapes and fails the test.
std::string missingHeaderOf(std::function<void()> const& action) {
    try {
        action();
    } catch (std::string const& text) {
        return text;
    }
    return "no exception";
}

// Three person columns added in SetUp as person_id, name, year, so they get columns 0, 1 and 2;
// tests that grow `header` change it only for their own run.
class RowTest : public ::testing::Test {
protected:
    void SetUp() override {
        person = model.table("person");
        id = model.field("person_id", ValueType::Integer, person);
        name = model.field("name", ValueType::String, person);
        year = model.field("year", ValueType::Integer, person);
        header.addHeader(id);
        header.addHeader(name);
        header.addHeader(year);
    }

    TestModel model;
    AbstractTable* person = nullptr;
    AbstractField* id = nullptr;
    AbstractField* name = nullptr;
    AbstractField* year = nullptr;
    HeaderDefinition header;
};

TEST_F(RowTest, HeaderColumnsFollowFirstAdditionAndIgnoreRepeats) {
    EXPECT_EQ(header.getHeaders().at(id), 0);
    EXPECT_EQ(header.getHeaders().at(name), 1);
    EXPECT_EQ(header.getHeaders().at(year), 2);
    // A repeat addition of the same field object leaves the count and the columns unchanged.
    header.addHeader(name);
    // Another object for the same table object and name is the same column.
    header.addHeader(model.field("name", ValueType::String, person));
    EXPECT_EQ(header.getHeaders().size(), 3u);
    EXPECT_EQ(header.getOrderedHeaders(), (std::vector<AbstractField const*>{id, name, year}));
}

// The other definition is walked in its iteration order, which is by field name (alpha, person_id,
// zeta), not its column order (zeta 0, person_id 1, alpha 2); person_id is already present and
// skipped, so alpha gets 3 and zeta 4.
TEST_F(RowTest, AddHeadersFromDefinitionUsesFieldOrderNotColumnOrder) {
    HeaderDefinition other;
    AbstractField* zeta = model.field("zeta", ValueType::String, person);
    AbstractField* alpha = model.field("alpha", ValueType::String, person);
    other.addHeader(zeta);
    other.addHeader(id);
    other.addHeader(alpha);
    header.addHeaders(other);
    EXPECT_EQ(header.getHeaders().at(alpha), 3);
    EXPECT_EQ(header.getHeaders().at(zeta), 4);
}

TEST_F(RowTest, HeaderOrderIsByTableNameThenFieldNameWhateverTheAddresses) {
    // Fields made in reverse order (so their addresses do not follow their names) and tables
    // named out of allocation order.
    TestModel local;
    // Ordering is by table name then field name: the field with no table sorts with an empty table
    // name, hence ".a" first, and care_site comes before visit although it was made later.
    AbstractTable* visit = local.table("visit");
    AbstractTable* care = local.table("care_site");
    std::vector<AbstractField const*> made = {
        local.field("z", ValueType::Integer, visit), local.field("b", ValueType::Integer, visit),
        local.field("m", ValueType::Integer, care), local.field("a", ValueType::Integer, nullptr)};
    HeaderDefinition defined;
    for (AbstractField const* f : made) defined.addHeader(f);
    std::vector<std::string> order;
    for (auto const& [f, column] : defined.getHeaders())
        order.push_back((f->getAbstractTable() ? f->getAbstractTable()->getName() : "") + "." + f->getName());
    EXPECT_EQ(order, (std::vector<std::string>{".a", "care_site.m", "visit.b", "visit.z"}));
    // Same name under two table objects of one name: two columns.
    AbstractTable* secondPerson = model.table("person");
    header.addHeader(model.field("person_id", ValueType::Integer, secondPerson));
    EXPECT_EQ(header.getHeaders().size(), 4u);
}

// A column number below 0 or at or past the row's count gives the address of the shared
// Row::nullValue, never a null pointer; a field missing from the header gives the same only when
// nullIfMissing is true, and otherwise each accessor throws the std::string "Missing header".
TEST_F(RowTest, ColumnsOutsideTheRowGiveTheSharedNull) {
    std::unique_ptr<Row> row(ownedRow(header, {Value(1), Value("ann"), Value(1970)}));
    EXPECT_EQ(row->getValue(5), &Row::nullValue);
    EXPECT_EQ(row->getValue(-1), &Row::nullValue);
    EXPECT_EQ(row->getValue(3), &Row::nullValue);
    AbstractField* absent = model.field("absent", ValueType::Integer, person);
    EXPECT_EQ(row->getValue(absent, true), &Row::nullValue);
    EXPECT_EQ(missingHeaderOf([&] { row->getValue(absent, false); }), "Missing header");
    Value spare(1);
    EXPECT_EQ(missingHeaderOf([&] { row->replaceValue(absent, &spare, false); }), "Missing header");
    EXPECT_EQ(missingHeaderOf([&] { row->clearValue(absent); }), "Missing header");
    EXPECT_EQ(missingHeaderOf([&] { row->takeOwnership(absent); }), "Missing header");
    EXPECT_EQ(row->getValue(name)->as_view(), "ann");
}

// The borrowed value lives on the stack, so if the row freed it ASan would report a bad free.
TEST_F(RowTest, ReplaceClearAndTakeOwnershipFreeExactlyWhatTheRowOwns) {
    Value borrowed(7);
    std::unique_ptr<Row> row(ownedRow(header, {Value(1), Value("ann"), Value(1970)}));

    // Owned old value: freed once (ASan reports a double free or a leak otherwise).
    row->replaceValue(0, &borrowed, false);
    EXPECT_EQ(row->getValue(id), &borrowed);
    // Borrowed old value: nothing freed.
    row->replaceValue(0, new Value(2), true);
    EXPECT_EQ(borrowed.as_int(), 7);
    // The same owned value put back is not freed first.
    Value* same = row->getValue(0);
    // Putting back the same pointer with ownership must skip the free, or the slot would point at
    // freed memory.
    row->replaceValue(0, same, true);
    EXPECT_EQ(row->getValue(0)->as_int(), 2);

    // Clearing a borrowed value leaves it; clearing an owned one frees it and leaves a null slot.
    row->replaceValue(name, &borrowed, false);
    row->clearValue(name);
    EXPECT_EQ(row->getValue(name), &borrowed);
    // Clearing an owned value frees it and leaves nullptr in the slot, not the shared null; the
    // next line puts in a fresh owned value.
    row->clearValue(year);
    EXPECT_EQ(row->getValue(year), nullptr);
    row->replaceValue(year, new Value(1980), true);

    // Ownership handed out once.
    Value* taken = row->getValue(0);
    EXPECT_TRUE(row->takeOwnership(0));
    EXPECT_FALSE(row->takeOwnership(0));
    row.reset();
    delete taken;
}

// With the last two constructor flags false the row uses the caller's stack arrays; a copy
// allocates its own arrays, deep-copies only owned values and shares borrowed ones, including the
// shared null.
TEST_F(RowTest, CopyAlwaysGetsItsOwnArraysAndCopiesOnlyOwnedValues) {
    Value shared("shared");
    Value* values[3] = {new Value(1), &shared, &Row::nullValue};
    bool owned[3] = {true, false, false};
    {
        // A row over borrowed arrays (neither array owned).
        Row source(header.getHeaders(), values, owned, false, false, Value::valueMemoryPool);
        Row copy(source);
        EXPECT_NE(copy.getValue(0), source.getValue(0));
        EXPECT_EQ(*copy.getValue(0), *source.getValue(0));
        EXPECT_TRUE(copy.isOwned(0));
        EXPECT_EQ(copy.getValue(1), &shared);
        EXPECT_FALSE(copy.isOwned(1));
        EXPECT_EQ(copy.getValue(2), &Row::nullValue);

        // Changing the copy never writes into the source's arrays.
        copy.replaceValue(1, new Value(5), true);
        // The copy's owned value is wrapped before ownership is taken, so the unique_ptr frees it;
        // the next replaceValue then finds an unowned slot and does not free it again.
        std::unique_ptr<Value> taken(copy.getValue(0));
        EXPECT_TRUE(copy.takeOwnership(0));
        copy.replaceValue(0, new Value(6), true);
        // The source's pointer and ownership arrays still hold their original entries after every
        // change to the copy.
        EXPECT_EQ(values[1], &shared);
        EXPECT_TRUE(owned[0]);
        EXPECT_FALSE(owned[1]);
    }
    // Neither row freed the borrowed value when it was destroyed.
    EXPECT_EQ(shared.as_view(), "shared");
}

// The name is long enough not to sit inline, so reading it from the copy after the source is freed
// would show under ASan if the two shared it.
TEST_F(RowTest, CopyOfAnOwningRowIsIndependent) {
    std::unique_ptr<Row> source(ownedRow(header, {Value(1), Value("a long name, not inline"), Value(1970)}));
    auto copy = std::make_unique<Row>(*source);
    source.reset();
    EXPECT_EQ(copy->getValue(name)->as_view(), "a long name, not inline");
}

TEST_F(RowTest, RowMadeFromAKeyBorrowsTheKeysValues) {
    KeyIndex index;
    index.addKeyField(id);
    index.addKeyField(name);
    HeaderDefinition keyHeader;
    for (AbstractField const* f : index.getKeyFieldsInOrder()) keyHeader.addHeader(f);
    // The key's values are given in the index's own order, which is by field name, so "bob" for
    // name comes before 3 for person_id.
    Key key(index, {new Value("bob"), new Value(3)}, false);  // name sorts before person_id
    {
        // The row points at the key's values without owning them, so destroying the row leaves the
        // key readable.
        Row row(keyHeader.getHeaders(), key, Value::valueMemoryPool);
        EXPECT_EQ(row.getValue(name)->as_view(), "bob");
        EXPECT_EQ(row.getValue(id)->as_int(), 3);
        EXPECT_FALSE(row.isOwned(0));
    }
    EXPECT_EQ(key.valueAt(0).as_view(), "bob");
}

// OrderedKeyIndex keeps the declared order (year, person_id), while a KeyIndex built from it
// reorders by field name; getKey follows the index's order and returns a shallow key pointing at
// the row's own values.
TEST_F(RowTest, GetKeyBorrowsInIndexOrder) {
    std::unique_ptr<Row> row(ownedRow(header, {Value(1), Value("ann"), Value(1970)}));
    OrderedKeyIndex declared;
    declared.addKeyField(year);
    declared.addKeyField(id);
    Key key = row->getKey(declared);
    EXPECT_TRUE(key.isShallow());
    EXPECT_EQ(&key.valueAt(0), row->getValue(year));
    EXPECT_EQ(&key.valueAt(1), row->getValue(id));
    KeyIndex plain(declared);
    Key setOrder = row->getKey(plain);
    EXPECT_EQ(&setOrder.valueAt(0), row->getValue(id));  // person_id < year
    AbstractField* absent = model.field("absent", ValueType::Integer, person);
    KeyIndex withAbsent;
    withAbsent.addKeyField(absent);
    EXPECT_EQ(&row->getKey(withAbsent, true).valueAt(0), &Row::nullValue);
    EXPECT_EQ(missingHeaderOf([&] { row->getKey(withAbsent, false); }), "Missing header");
}

// clone and shallowCopy size the new row from the header as it is now (4 columns), filling the
// extra column with the shared null, which neither owns.
TEST_F(RowTest, CloneAndShallowCopyFillColumnsBeyondTheRowWithNull) {
    std::unique_ptr<Row> row(ownedRow(header, {Value(1), Value("ann"), Value(2)}));
    // The header grows after the row was made: the row has fewer slots than header columns.
    AbstractField* later = model.field("later", ValueType::String, person);
    header.addHeader(later);

    std::unique_ptr<Row> clone(row->clone());
    std::unique_ptr<Row> shallow(row->shallowCopy());
    EXPECT_EQ(clone->getCount(), 4u);
    EXPECT_NE(clone->getValue(name), row->getValue(name));
    EXPECT_EQ(clone->getValue(name)->as_view(), "ann");
    EXPECT_TRUE(clone->isOwned(1));
    EXPECT_EQ(clone->getValue(later), &Row::nullValue);
    EXPECT_FALSE(clone->isOwned(3));
    EXPECT_EQ(shallow->getValue(name), row->getValue(name));
    EXPECT_FALSE(shallow->isOwned(1));
    EXPECT_EQ(shallow->getValue(later), &Row::nullValue);
    // The shallow copy only borrows the row's values and is not read after the row is freed.
    row.reset();
    EXPECT_EQ(clone->getValue(id)->as_int(), 1);
}

// Columns: person_id, name, year, when, score, codes, cleared (7 slots); year is then swapped for
// a borrowed value (freeing the owned NULL), cleared is set to nullptr, and missing is added only
// to the header, giving 8 columns.
TEST_F(RowTest, CompactCloneOutlivesItsSourceForEveryKindOfValue) {
    // Every kind of value a source row holds: inline and long strings, numbers, dates, NULL
    // both as a value and as the shared null, a cleared slot, arrays.
    AbstractField* when = model.field("when", ValueType::Date, person);
    AbstractField* score = model.field("score", ValueType::Float, person);
    AbstractField* codes = model.field("codes", ValueType::Array, person);
    AbstractField* cleared = model.field("cleared", ValueType::String, person);
    AbstractField* missing = model.field("missing", ValueType::String, person);
    for (AbstractField const* f : {when, score, codes, cleared}) header.addHeader(f);
    ValueArray* array = ValueArray::create(2);
    array->push(new Value("first code, long enough for the heap"));
    array->push(new Value(7));
    Value borrowed("borrowed and longer than fourteen");
    std::unique_ptr<Row> row(ownedRow(header, {Value(1), Value("ann"), Value(), Value(Morvane::Date(1970, 1, 2, 0, 0, 0)),
                                               Value(2.5), Value(array), Value()}));
    row->replaceValue(year, &borrowed, false);
    row->clearValue(cleared);
    header.addHeader(missing);  // a column the row was made without

    std::unique_ptr<Row> copy(compactClone(*row));
    ASSERT_EQ(copy->getCount(), 8u);
    std::vector<std::string> expected;
    for (auto const& [field, column] : row->getHeaders()) {
        Value const* v = row->getValue(column);
        expected.push_back(v == nullptr ? "(cleared)" : (std::ostringstream() << *v).str());
        // Every real value, the borrowed one included, is copied rather than shared; only the
        // shared null may keep its address.
        if (v != nullptr && v != &Row::nullValue) EXPECT_NE(copy->getValue(column), v) << field->getName();
    }
    EXPECT_EQ(copy->getValue(cleared), nullptr);
    EXPECT_EQ(copy->getValue(missing), &Row::nullValue);
    EXPECT_EQ(copy->toString(), row->toString());
    // Changing the borrowed value and freeing the source must not change what the copy prints.
    borrowed = "changed";
    row.reset();
    std::size_t i = 0;
    for (auto const& [field, column] : copy->getHeaders()) {
        Value const* v = copy->getValue(column);
        EXPECT_EQ(v == nullptr ? "(cleared)" : (std::ostringstream() << *v).str(), expected[i++]) << field->getName();
    }
    // A subset that takes the values over outlives the copy (values inside the copy's own block
    // cannot be taken and are copied).
    std::unique_ptr<Row> subset(copy->getSubset(header, true, true));
    copy.reset();
    i = 0;
    for (auto const& [field, column] : subset->getHeaders()) {
        Value const* v = subset->getValue(column);
        std::string const want = expected[i++];
        EXPECT_EQ(v == nullptr ? "(cleared)" : (std::ostringstream() << *v).str(),
                  want == "(cleared)" ? (std::ostringstream() << Row::nullValue).str() : want)
            << field->getName();
    }
}

// With move set, an owned value moves over as the same pointer and the source loses ownership; a
// borrowed value is deep-copied and the source keeps its pointer.
TEST_F(RowTest, SubsetMovesOwnedValuesCopiesBorrowedOnesAndFailsCleanly) {
    Value shared("borrowed");
    std::unique_ptr<Row> row(ownedRow(header, {Value(1), Value("ann"), Value(1970)}));
    row->replaceValue(name, &shared, false);
    HeaderDefinition wanted;
    wanted.addHeader(name);
    wanted.addHeader(id);

    {
        std::unique_ptr<Row> subset(row->getSubset(wanted, true, false));
        // Owned: ownership moved, same pointer.
        EXPECT_EQ(subset->getValue(id), row->getValue(id));
        EXPECT_TRUE(subset->isOwned(wanted.getHeaders().at(id)));
        EXPECT_FALSE(row->isOwned(0));
        // Borrowed: an owned copy; the source keeps its pointer.
        EXPECT_NE(subset->getValue(name), &shared);
        EXPECT_EQ(subset->getValue(name)->as_view(), "borrowed");
        EXPECT_EQ(row->getValue(name), &shared);
    }
    // The subset freed the moved value; give the row a fresh one so nothing dangles.
    row->replaceValue(0, new Value(1), true);

    // A missing field without nullIfMissing: "Missing header", and nothing moved.
    AbstractField* absent = model.field("absent", ValueType::Integer, person);
    HeaderDefinition withAbsent;
    withAbsent.addHeader(year);
    withAbsent.addHeader(absent);
    // The throw comes before any value moves: year is still owned by the source afterwards.
    EXPECT_EQ(missingHeaderOf([&] { delete row->getSubset(withAbsent, true, false); }), "Missing header");
    EXPECT_TRUE(row->isOwned(2));
    // Without move, present fields are borrowed (same pointer, not owned) and the absent one reads
    // as the shared null.
    std::unique_ptr<Row> lenient(row->getSubset(withAbsent, false, true));
    EXPECT_EQ(lenient->getValue(absent), &Row::nullValue);
    EXPECT_EQ(lenient->getValue(year), row->getValue(year));
    EXPECT_FALSE(lenient->isOwned(0));
}

// The joined header has the three person columns, then visit_id and extra; the right row shares
// person_id with the left.
TEST_F(RowTest, SupersetJoinsTwoRowsAndTheSecondRowWinsSharedFields) {
    AbstractTable* visit = model.table("visit");
    AbstractField* visitId = model.field("visit_id", ValueType::Integer, visit);
    HeaderDefinition visitHeader;
    visitHeader.addHeader(visitId);
    visitHeader.addHeader(id);
    std::unique_ptr<Row> left(ownedRow(header, {Value(1), Value("ann"), Value(1970)}));
    std::unique_ptr<Row> right(ownedRow(visitHeader, {Value(99), Value(2)}));

    HeaderDefinition joined;
    joined.addHeaders(header);
    joined.addHeader(visitId);
    AbstractField* extra = model.field("extra", ValueType::String, visit);
    joined.addHeader(extra);

    {
        // With these flags the left row's owned values that the joined row keeps move into it,
        // while the right row's values are borrowed; where both rows hold a field the right one's
        // value is used.
        std::unique_ptr<Row> both(left->getSuperset(joined, right.get(), true, false));
        EXPECT_EQ(both->getValue(id)->as_int(), 2);  // the second row's value
        EXPECT_TRUE(left->isOwned(left->getHeaders().at(id)));  // the first row keeps its own
        EXPECT_EQ(both->getValue(name), left->getValue(name));
        EXPECT_FALSE(left->isOwned(left->getHeaders().at(name)));  // moved to the joined row
        EXPECT_EQ(both->getValue(visitId), right->getValue(visitId));
        EXPECT_FALSE(both->isOwned(joined.getHeaders().at(visitId)));
        EXPECT_EQ(both->getValue(extra), &Row::nullValue);
        // Keep the left row's pointer valid after the joined row frees the moved value.
        left->replaceValue(name, new Value("ann"), true);
    }
    // With no second row and no move, columns from the left row are borrowed and every other
    // column reads as the shared null.
    std::unique_ptr<Row> alone(left->getSuperset(joined, nullptr, false, false));
    EXPECT_EQ(alone->getValue(id), left->getValue(id));
    EXPECT_EQ(alone->getValue(visitId), &Row::nullValue);
    EXPECT_EQ(alone->getValue(extra), &Row::nullValue);
}

TEST_F(RowTest, MemoryUsageAndText) {
    HeaderDefinition small;
    small.addHeader(id);
    small.addHeader(name);
    small.addHeader(year);
    std::unique_ptr<Row> row(ownedRow(small, {Value(42), Value("abc"), Value("")}));
    // These sizes are fixed expectations for a three-column row of these values and for an empty
    // row; they change whenever the layout of Row or Value changes.
    EXPECT_EQ(row->getMemoryUsage(), 128u);
    EXPECT_EQ(Row(HeaderDefinition::emptyHeaderMap, new Value*[0], Value::valueMemoryPool).getMemoryUsage(), 48u);

    row->replaceValue(year, new Value(), true);
    // The text lists columns in header iteration order, by field name (name, person_id, year), not
    // in column order.
    EXPECT_EQ(row->toString(), "name (0): \"abc\"\nperson_id (1): 42\nyear (1): NULL");
}

// A source of `total` rows over an empty header.
class CountingSource : public RowCreator {
public:
    explicit CountingSource(int total) : total(total) {}
    ~CountingSource() = default;
    // getRow is const, so the counter and lastRow are changed through mutable state; the previous
    // row goes through cleanLastRow before a new one is made, and the end is signalled by throwing
    // NoMoreRowsException once `served` reaches `total`.
    Row* getRow() const override {
        cleanLastRow();
        if (served >= total) throw NoMoreRowsException();
        ++served;
        lastRow = new Row(HeaderDefinition::emptyHeaderMap, new Value*[0], Value::valueMemoryPool);
        return lastRow;
    }
    // Resets the counter so the same rows can be served again.
    void resetRows() const override { served = 0; }
    void filterOnIndex(Key const&) override {}
    std::string rowTableName() const override { return "visit"; }

private:
    int total;
    mutable int served = 0;
};

TEST(RowCreatorTest, LoadDrainsTheSourceAndLogsEveryTenThousandRows) {
    std::ostringstream out;
    // The logger is registered under the name later passed to setupLoggingAgainstTable, and the
    // "%v" pattern drops every prefix so the output can be compared as plain text.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    auto logger = std::make_shared<spdlog::logger>("row_creator_test", sink);
    logger->set_pattern("%v");
    spdlog::register_logger(logger);

    CountingSource source(25000);
    source.setupLoggingAgainstTable("row_creator_test");
    source.load();
    EXPECT_TRUE(source.isLoaded());
    // 25000 rows give messages at 10000 and 20000 only; nothing is logged for the last 5000.
    EXPECT_EQ(out.str(), "visit has loaded 10000 records\nvisit has loaded 20000 records\n");
    // Unregisters the logger so its name does not carry over into other tests.
    spdlog::drop("row_creator_test");

    CountingSource quiet(3);
    // With no logger under this name, load still drains every row and marks the source loaded.
    quiet.setupLoggingAgainstTable("no such logger");
    quiet.load();
    EXPECT_TRUE(quiet.isLoaded());
}

}  // namespace
