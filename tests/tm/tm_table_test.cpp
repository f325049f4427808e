// The row cache of a transform table: required and cached fields, indices, caching with value
// interning, bulk reloads, clearing, and the unconfigured-table error.
#include "tm/tm_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline_test_support.h"

using namespace pipeline_test;

namespace {

// Returns the named field as a mutable Field so a test can flag it for interning; an unknown name
// throws logic_error and fails the test at once.
Field* mutableField(Table& table, std::string const& name) {
    for (Field* f : table.getFields())
        if (f->getName() == name) return f;
    throw std::logic_error("no field " + name);
}

// Builds a key index whose key fields are the given ones, in the given order.
KeyIndex indexOn(std::vector<AbstractField const*> const& fields) {
    KeyIndex index;
    for (auto const* f : fields) index.addKeyField(f);
    return index;
}

// Fixture: a person table with an integer id, two varchar fields and a date, and a row factory
// whose columns are id, gender, city, birth in that order (city is column 2).
class TMTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        person = makeTable("person", {{"person_id"}, {"gender", "varchar"}, {"city", "varchar"}, {"birth", "date"}});
        id = fieldOf(*person, "person_id");
        gender = fieldOf(*person, "gender");
        city = fieldOf(*person, "city");
        birth = fieldOf(*person, "birth");
        rows = std::make_unique<RowFactory>(std::vector<AbstractField const*>{id, gender, city, birth});
        // useDedupCache is a static shared by all tables; it is saved here and restored in
        // TearDown so one test's setting does not reach the next.
        savedDedup = TMTable::useDedupCache;
    }
    void TearDown() override { TMTable::useDedupCache = savedDedup; }

    std::unique_ptr<Table> person;
    AbstractField const* id = nullptr;
    AbstractField const* gender = nullptr;
    AbstractField const* city = nullptr;
    AbstractField const* birth = nullptr;
    std::unique_ptr<RowFactory> rows;
    bool savedDedup = true;
};

TEST(TableUnconfigured, MessageNamesTheTable) {
    TableUnconfigured error("person");
    EXPECT_STREQ(error.what(), "Table `person' is unconfigured - Can't deliver data.");
}

// createValueCache returns four empty sets, one per value type, and the static valueCache holds
// four sets as well.
TEST(TMTableValueCache, FourEmptySetsByValueType) {
    auto sets = TMTable::createValueCache();
    ASSERT_EQ(sets.size(), 4u);
    for (auto const& set : sets) EXPECT_TRUE(set.empty());
    EXPECT_EQ(TMTable::valueCache.size(), 4u);
}

// Values the set must treat as one (Value_compare) or as two: equal ones share a hash and an
// element, which is the first copy interned, however often the value comes back.
TEST(TMTableValueCache, EqualValuesShareTheFirstElementAndDifferentOnesDoNot) {
    // Each case interns two values into a fresh set and checks whether they end on one element:
    // the NUL case has two 9-byte strings differing only after the NUL, yet they count as one;
    // -0.0 and 0.0 are one, as are NaN and -NaN; 7.0 and 7 stay two because their types differ.
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        char const* what;
        Value first;
        Value second;
        bool same;
    };
    std::vector<Case> const cases = {
        {"equal strings", Value("Lyon-Equal"), Value("Lyon-Equal"), true},
        {"a string compares up to its first NUL", Value(std::string_view("Nul-Cut\0a", 9)),
         Value(std::string_view("Nul-Cut\0b", 9)), true},
        {"different strings", Value("Lyon-A"), Value("Lyon-B"), false},
        {"integers", Value(123456789012LL), Value(123456789012LL), true},
        {"zero and minus zero", Value(-0.0), Value(0.0), true},
        {"two NaNs", Value(nan), Value(-nan), true},
        {"float and integer", Value(7.0), Value(7LL), false},
        {"nulls", Value(), Value(), true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        TMTable::ValueSet set;
        if (c.same) {
            // Equal hashes are only required of equal values; different values may collide.
            EXPECT_EQ(InternedValues::hashOf(c.first), InternedValues::hashOf(c.second));
        }
        Value const& a = set.intern(c.first);
        Value const& b = set.intern(c.second);
        // intern returns a reference to the set's element, so equal addresses show that both
        // values ended on one element.
        EXPECT_EQ(&a == &b, c.same);
        EXPECT_EQ(set.size(), c.same ? 1u : 2u);
        // The element is a copy of the first value, bit for bit (minus zero stays minus zero).
        if (a.getType() == ValueType::Float) {
            // Interning -0.0 then 0.0 keeps -0.0, the sign of the first copy.
            EXPECT_EQ(std::signbit(a.as_double()), std::signbit(c.first.as_double()));
        }
        if (a.getType() == ValueType::String) {
            EXPECT_STREQ(a.c_str(), c.first.c_str());
        }
    }
}

TEST(TMTableValueCache, ElementsStayTheSameWhenThreadMemoryIsOverwrittenAndSetsStayApart) {
    TMTable::ValueSet set;
    TMTable::ValueSet other;
    // Far more values than a thread remembers, twice over: the second pass finds the same
    // elements whether remembered or not.
    std::vector<Value const*> elements;
    // The 5000 multiples of 7919 are all distinct, so the set ends with 5000 elements.
    for (long long i = 0; i < 5000; ++i) elements.push_back(&set.intern(Value(i * 7919)));
    EXPECT_EQ(set.size(), 5000u);
    std::size_t changed = 0;
    for (long long i = 0; i < 5000; ++i)
        if (&set.intern(Value(i * 7919)) != elements[static_cast<std::size_t>(i)]) ++changed;
    EXPECT_EQ(changed, 0u);
    // The same value in another set is that set's own element, then the first set's again.
    Value const& there = other.intern(Value(7919LL));
    // The other set gives 7919 its own element, not the first set's.
    EXPECT_NE(&there, elements[1]);
    EXPECT_EQ(&set.intern(Value(7919LL)), elements[1]);
    EXPECT_EQ(&other.intern(Value(7919LL)), &there);
    // A set made at the address of a dead one does not answer with the dead set's elements.
    auto first = std::make_unique<TMTable::ValueSet>();
    first->intern(Value("Reused-Address"));
    first.reset();
    auto second = std::make_unique<TMTable::ValueSet>();
    second->intern(Value("Reused-Address"));
    EXPECT_EQ(second->size(), 1u);
}

// Before any field is cached, alwaysPresentField only records the field as required; the first
// cacheField creates the header and places the always-present fields first, city at column 0 and
// id after it.
TEST_F(TMTableTest, AlwaysPresentFieldsHeadTheCachedHeaderOnlyUntilItExists) {
    PlainTable table(person.get(), nullptr);
    table.alwaysPresentField(city);
    EXPECT_TRUE(table.getCachedHeader().getHeaders().empty());
    EXPECT_EQ(table.getRequiredFieldNames(), (std::set<std::string>{"city"}));

    table.cacheField(id);
    auto ordered = table.getCachedHeader().getOrderedHeaders();
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[0], city);
    EXPECT_EQ(ordered[1], id);
    EXPECT_EQ(table.getCachedHeader().getHeaders().at(city), 0);

    // Now that the header exists, an always-present field is cached at once, after the others.
    table.alwaysPresentField(gender);
    ordered = table.getCachedHeader().getOrderedHeaders();
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[2], gender);
    // A field cached twice keeps its first column.
    table.cacheField(city);
    EXPECT_EQ(table.getCachedHeader().getOrderedHeaders().size(), 3u);
}

// getRequiredHeaders lists the known required fields sorted by name, so gender comes before
// person_id, and drops names the table lacks.
TEST_F(TMTableTest, RequiredHeadersFollowNameOrderAndSkipUnknownNames) {
    PlainTable table(person.get(), nullptr);
    table.requireFields(std::set<std::string>{"person_id", "gender", "no_such_field"});
    EXPECT_EQ(table.getRequiredHeaders(), (std::vector<AbstractField const*>{gender, id}));
    // A new name makes the list stale; it is recomputed.
    table.requireField(birth);
    EXPECT_EQ(table.getRequiredHeaders(), (std::vector<AbstractField const*>{birth, gender, id}));
}

// Name lookup is case-sensitive, so "Person_Id" is missing; cacheFields stops at the first missing
// name, and the set order puts city before zip.
TEST_F(TMTableTest, CachingAFieldByAMissingNameThrowsTheMissingFieldText) {
    PlainTable table(person.get(), nullptr);
    EXPECT_EQ(thrownText([&] { table.cacheField(std::string("Person_Id")); }), "Field `Person_Id' is missing");
    EXPECT_EQ(thrownText([&] { table.cacheFields(std::set<std::string>{"city", "zip"}); }), "Field `zip' is missing");
    // The names before the missing one were cached.
    EXPECT_EQ(table.getCachedHeader().getOrderedHeaders(), (std::vector<AbstractField const*>{city}));
}

// The second addIndex of the same index keeps one tree but logs again; adding an index caches and
// requires its key field.
TEST_F(TMTableTest, AddIndexTwiceKeepsOneTreeCachesTheKeyFieldsAndLogsEachTime) {
    LogCapture log;
    PlainTable table(person.get(), nullptr);
    KeyIndex byId = indexOn({id});
    table.addIndex(byId);
    table.addIndex(byId);
    EXPECT_TRUE(table.hasIndex(byId));
    EXPECT_FALSE(table.hasIndex(indexOn({city})));
    EXPECT_EQ(table.indexCount(), 1u);
    EXPECT_EQ(table.getCachedHeader().getOrderedHeaders(), (std::vector<AbstractField const*>{id}));
    EXPECT_EQ(table.getRequiredFieldNames(), (std::set<std::string>{"person_id"}));
    EXPECT_EQ(log.count("debug: Added " + byId.toString() + " to table person"), 2u);
}

// With no cached field, addRowToCache neither stores the row nor moves its values; the row still
// owns gender, its column 1.
TEST_F(TMTableTest, WithoutCachedFieldsARowIsNeitherCachedNorTouched) {
    PlainTable table(person.get(), nullptr);
    std::unique_ptr<Row> row(rows->make({1LL, "F", "Paris", Value()}));
    Value* before = row->getValue(gender);
    table.addRowToCache(row.get());
    EXPECT_EQ(table.getCache().size(), 0u);
    EXPECT_EQ(row->getValue(gender), before);
    EXPECT_TRUE(row->isOwned(1));
}

TEST_F(TMTableTest, CachedRowsKeepOnlyTheCachedFieldsAndAreFoundByKey) {
    // Interning off: cached values move from the given row instead of being replaced by shared
    // ones.
    TMTable::useDedupCache = false;
    PlainTable table(person.get(), nullptr);
    KeyIndex byId = indexOn({id});
    table.addIndex(byId);
    table.cacheField(city);

    Row* first = rows->make({1LL, "F", "Paris", Value()});
    Value* firstCity = first->getValue(city);
    table.addRowToCache(first);
    // The owned value moved into the cached row; the given row still points at it.
    EXPECT_FALSE(first->isOwned(2));
    // Deleting the given row leaves the moved value alive in the cache, so firstCity stays valid
    // below.
    delete first;

    std::unique_ptr<Row> second(rows->make({2LL, "M", "Rome", Value()}));
    std::unique_ptr<Row> third(rows->make({1LL, "M", "Oslo", Value()}));
    table.addRowToCache(second.get());
    table.addRowToCache(third.get());

    ASSERT_EQ(table.getCache().size(), 3u);
    auto found = collect(table.getFromCache(keyOf(byId, 1LL)));
    ASSERT_EQ(found.size(), 2u);
    // The cached row has two values: id, cached as the index's key field, and city.
    EXPECT_EQ(found[0]->getCount(), 2u);
    EXPECT_EQ(found[0]->getValue(city), firstCity);
    EXPECT_EQ(found[0]->getValue(city)->as_string(), "Paris");
    EXPECT_EQ(found[1]->getValue(city)->as_string(), "Oslo");
    // Gender was not cached; read with true it yields the shared null value.
    EXPECT_EQ(found[0]->getValue(gender, true), &Row::nullValue);
    EXPECT_TRUE(collect(table.getFromCache(keyOf(byId, 3LL))).empty());
    // Cache order is caching order.
    auto all = collect(table.getCache().begin());
    EXPECT_EQ(all[1]->getValue(city)->as_string(), "Rome");
}

// A null city is not a valid key: the row goes into the cache but into no tree, so a lookup by a
// null key finds nothing.
TEST_F(TMTableTest, ARowWithAnInvalidKeyIsCachedButNotIndexed) {
    PlainTable table(person.get(), nullptr);
    KeyIndex byCity = indexOn({city});
    table.addIndex(byCity);
    std::unique_ptr<Row> row(rows->make({1LL, "F", Value(), Value()}));
    table.addRowToCache(row.get());
    EXPECT_EQ(table.getCache().size(), 1u);
    table.freezeIndices();
    EXPECT_TRUE(collect(table.getFromCache(keyOf(byCity, Value()))).empty());
}

// Rows cached while a table fills are indexed when it is frozen, or at the first lookup or key
// addition before that; either way a key's rows stay in caching order, and rows cached after the
// first lookup are found at once.
TEST_F(TMTableTest, RowsUnderAKeyStayInCachingOrderWhateverFirstReadsTheTrees) {
    TMTable::useDedupCache = false;
    // The four ways the trees are first read after filling: the freeze itself, a lookup, a key
    // addition, or a serializer walk.
    enum class First { Freeze, Lookup, AddKey, Serializer };
    for (First first : {First::Freeze, First::Lookup, First::AddKey, First::Serializer}) {
        SCOPED_TRACE(static_cast<int>(first));
        PlainTable table(person.get(), nullptr);
        KeyIndex byId = indexOn({id});
        KeyIndex byCity = indexOn({city});
        table.addIndex(byId);
        table.addIndex(byCity);
        for (auto const& [key, town] : {std::pair{1LL, "Paris"}, {2LL, "Rome"}, {1LL, "Oslo"}}) {
            std::unique_ptr<Row> row(rows->make({key, "F", town, Value()}));
            table.addRowToCache(row.get());
        }
        // paris is the first cached row, the one a duplicate's keys point at below.
        Row* paris = collect(table.getCache().begin()).at(0);
        std::vector<std::string> expected{"Paris", "Oslo"};
        switch (first) {
            case First::Freeze:
                break;
            case First::Lookup:
                EXPECT_EQ(collect(table.getFromCache(keyOf(byId, 1LL))).size(), 2u);
                break;
            case First::AddKey: {
                // As Normalize does: a duplicate's keys point at the row kept.
                std::unique_ptr<Row> duplicate(rows->make({1LL, "M", "Lyon", Value()}));
                // The duplicate's keys (id 1, city Lyon) are entered pointing at paris, so id 1
                // lists Paris a third time and Lyon finds one row.
                table.addKeyToIndices(duplicate.get(), paris);
                expected.push_back("Paris");
                break;
            }
            case First::Serializer: {
                int keys = 0;
                // The walk over the city tree meets three keys: Paris, Rome and Oslo.
                for (auto it = table.getIndexSerializer(byCity).begin(); it != BPlusSerializerIterator(); ++it) ++keys;
                EXPECT_EQ(keys, 3);
                break;
            }
        }
        std::unique_ptr<Row> late(rows->make({1LL, "F", "Bern", Value()}));
        table.addRowToCache(late.get());
        expected.push_back("Bern");
        // For Freeze the late row is checked only after freezing.
        if (first != First::Freeze) {
            // Not frozen yet: the late row is found at once.
            EXPECT_EQ(collect(table.getFromCache(keyOf(byId, 1LL))).size(), expected.size());
        }
        table.freezeIndices();
        std::vector<std::string> towns;
        for (Row* r : collect(table.getFromCache(keyOf(byId, 1LL)))) towns.push_back(r->getValue(city)->as_string());
        EXPECT_EQ(towns, expected);
        ASSERT_EQ(collect(table.getFromCache(keyOf(byCity, Value(std::string("Rome"))))).size(), 1u);
        EXPECT_EQ(collect(table.getFromCache(keyOf(byCity, Value(std::string("Lyon"))))).size(),
                  first == First::AddKey ? 1u : 0u);
    }
}

// A big table's freeze reads its logged rows, gathers their keys and builds its trees on several
// threads: the row list and every key's rows must be what one thread makes, whether some rows
// were taken before (a lookup while filling), some came from a bulk reload, or some have no key.
enum class FreezeBefore { Nothing, Lookup, BulkReload };
// One freeze case: a name for the test, the number of rows and what happens to the table before
// the freeze.
struct FreezeCase {
    char const* name;
    int rows;
    FreezeBefore before;
};
// Each case a test of its own: tens of thousands of rows, four times over, take a while under a sanitizer.
class TMTableFreezeTest : public TMTableTest, public ::testing::WithParamInterface<FreezeCase> {};

// fill builds the same table with a given number of builder threads and returns a fingerprint: all
// cities in cache order, then each sampled id's cities and each sampled city's ids; every builder
// count must give the one-builder fingerprint.
TEST_P(TMTableFreezeTest, AFreezeOnSeveralThreadsListsAndIndexesTheRowsAsOneThreadDoes) {
    TMTable::useDedupCache = false;
    using Before = FreezeBefore;
    using Case = FreezeCase;
    // The cities in cache order, and each id's cities, in order, for a sample of ids.
    auto fill = [&](Case const& c, unsigned builders) {
        PlainTable table(person.get(), nullptr);
        KeyIndex byId = indexOn({id});
        KeyIndex byCity = indexOn({city});
        table.addIndex(byId);
        table.addIndex(byCity);
        int first = 0;
        // Bulk reload: ids 0 to 4999 are loaded into the id tree, the city tree is loaded with no
        // keys, and rows 0 to 99 with city "bulk" go in through the bulk path before the usual
        // rows.
        if (c.before == Before::BulkReload) {
            std::vector<Key> keys;
            for (long long k = 0; k < 5000; ++k) keys.push_back(keyOf(byId, k));
            table.bulkLoadIndex(byId, keys);
            table.bulkLoadIndex(byCity, {});
            for (; first < 100; ++first) {
                std::unique_ptr<Row> row(rows->make({static_cast<long long>(first), "F", "bulk", Value()}));
                table.addRowToCacheBulk(row.get());
            }
        }
        for (int i = first; i < c.rows; ++i) {
            // Ids out of order and repeated; every 97th row has no city.
            long long const key = (i * 7919LL) % 5000;
            // Every 97th row (i = 0, 97, 194, ...) gets a null city; the others get one of c0 to
            // c3000 by i % 3001.
            Value town = i % 97 == 0 ? Value() : Value("c" + std::to_string(i % 3001));
            std::unique_ptr<Row> row(rows->make({key, "F", town, Value()}));
            table.addRowToCache(row.get());
            // Early, so that more rows than the threshold are still logged at the freeze.
            if (c.before == Before::Lookup && i == 1000) table.getFromCache(keyOf(byId, 7LL));
        }
        table.freezeIndices(builders);
        std::vector<std::string> got;
        auto townOf = [&](Row const* r) {
            Value const* town = r->getValue(city);
            return town->isNull() ? std::string("null") : town->as_string();
        };
        for (Row* r : collect(table.getCache().begin())) got.push_back(townOf(r));
        // The sampled ids include both ends of the 0 to 4999 range.
        for (long long k : {0LL, 1LL, 7LL, 2500LL, 4999LL}) {
            got.push_back("id " + std::to_string(k));
            for (Row* r : collect(table.getFromCache(keyOf(byId, k)))) got.push_back(townOf(r));
        }
        for (char const* town : {"c0", "c1500", "c3000", "bulk"}) {
            got.push_back(town);
            for (Row* r : collect(table.getFromCache(keyOf(byCity, Value(std::string(town))))))
                got.push_back(std::to_string(r->getValue(id)->as_int()));
        }
        return got;
    };
    Case const& c = GetParam();
    std::vector<std::string> const alone = fill(c, 1);
    // The fingerprint has one entry per cached row plus the lookup entries, so it must be longer
    // than the row count.
    ASSERT_GT(alone.size(), static_cast<std::size_t>(c.rows));
    for (unsigned builders : {2u, 3u, 8u}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(builders) + " builders");
        EXPECT_EQ(fill(c, builders), alone);
    }
}

// Row counts on either side of the threshold the case names refer to, an uneven one above it, and
// the two kinds of rows taken before the freeze.
INSTANTIATE_TEST_SUITE_P(Cases, TMTableFreezeTest,
                         ::testing::Values(FreezeCase{"one row below the threshold", 65535, FreezeBefore::Nothing},
                                           FreezeCase{"at the threshold", 65536, FreezeBefore::Nothing},
                                           FreezeCase{"uneven parts", 70001, FreezeBefore::Nothing},
                                           FreezeCase{"rows taken by a lookup first", 70001, FreezeBefore::Lookup},
                                           FreezeCase{"rows of a bulk reload first", 70001,
                                                      FreezeBefore::BulkReload}),
                         [](::testing::TestParamInfo<FreezeCase> const& info) {
                             // Test names keep only letters and digits, dropping the spaces and
                             // commas of the case names.
                             std::string name;
                             for (char const* p = info.param.name; *p != 0; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// A row whose header lacks the cached city is refused with "Missing header"; nothing is cached and
// the row still owns its id, column 0.
TEST_F(TMTableTest, ARowLackingACachedFieldIsRefusedUnchanged) {
    PlainTable table(person.get(), nullptr);
    table.cacheField(city);
    RowFactory narrow({id});
    std::unique_ptr<Row> row(narrow.make({1LL}));
    EXPECT_EQ(thrownText([&] { table.addRowToCache(row.get()); }), "Missing header");
    EXPECT_EQ(table.getCache().size(), 0u);
    EXPECT_TRUE(row->isOwned(0));
}

// Interning on, with city and place flagged in two different tables: equal strings become one
// object shared across both tables' cached rows.
TEST_F(TMTableTest, InternedFieldsShareOneValueAcrossRowsAndTables) {
    TMTable::useDedupCache = true;
    auto other = makeTable("visit", {{"visit_id"}, {"place", "varchar"}});
    mutableField(*person, "city")->enableDedup();
    mutableField(*other, "place")->enableDedup();
    PlainTable table(person.get(), nullptr);
    table.cacheField(city);
    table.cacheField(gender);  // not flagged: never interned
    PlainTable visits(other.get(), nullptr);
    visits.cacheField(fieldOf(*other, "place"));

    std::unique_ptr<Row> a(rows->make({1LL, "F", "Interned-City-Name", Value()}));
    std::unique_ptr<Row> b(rows->make({2LL, "F", "Interned-City-Name", Value()}));
    table.addRowToCache(a.get());
    table.addRowToCache(b.get());
    RowFactory visitRows({fieldOf(*other, "visit_id"), fieldOf(*other, "place")});
    std::unique_ptr<Row> v(visitRows.make({7LL, "Interned-City-Name"}));
    visits.addRowToCache(v.get());

    auto cached = collect(table.getCache().begin());
    ASSERT_EQ(cached.size(), 2u);
    // Both cached rows point at one city value, and the visit table's place is the same object.
    Value* shared = cached[0]->getValue(city);
    EXPECT_EQ(cached[1]->getValue(city), shared);
    EXPECT_EQ(collect(visits.getCache().begin())[0]->getValue(fieldOf(*other, "place")), shared);
    // The given rows follow the replacement and own none of it.
    EXPECT_EQ(a->getValue(city), shared);
    EXPECT_FALSE(a->isOwned(2));
    EXPECT_FALSE(cached[0]->isOwned(cached[0]->getHeaders().at(city)));
    // The unflagged field keeps a value of its own per row.
    EXPECT_NE(cached[0]->getValue(gender), cached[1]->getValue(gender));

    // A row whose value already is the interned object is left as it is.
    std::unique_ptr<Row> c(rows->make({3LL, "M", Value(), Value()}));
    // c's city is set to the shared interned object itself; caching finds nothing to replace and
    // leaves it.
    c->replaceValue(city, shared, false);
    table.addRowToCache(c.get());
    EXPECT_EQ(c->getValue(city), shared);
    EXPECT_EQ(collect(table.getCache().begin())[2]->getValue(city), shared);
}

// Id, birth and city are flagged, gender is not; each case caches two equal rows and checks which
// values end up shared.
TEST_F(TMTableTest, InterningFollowsTheFieldTypeAndTheSwitch) {
    mutableField(*person, "person_id")->enableDedup();
    mutableField(*person, "birth")->enableDedup();
    mutableField(*person, "city")->enableDedup();
    struct Case {
        char const* what;
        bool dedup;
        Value cityValue;
        bool sharedCity;
        bool cityIsSharedNull;
    };
    std::vector<Case> const cases = {
        {"interned string", true, Value("Lyon-Interning"), true, false},
        {"null becomes the shared null", true, Value(), true, true},
        {"switch off", false, Value("Lyon-Interning"), false, false},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.what);
        // The switch is read while caching, so flipping it per case changes the result for the
        // same flagged fields.
        TMTable::useDedupCache = k.dedup;
        PlainTable table(person.get(), nullptr);
        table.cacheFields(std::set<AbstractField const*>{id, city, birth});
        std::unique_ptr<Row> a(rows->make({41LL, Value(), k.cityValue, Value()}));
        std::unique_ptr<Row> b(rows->make({41LL, Value(), k.cityValue, Value()}));
        table.addRowToCache(a.get());
        table.addRowToCache(b.get());
        auto cached = collect(table.getCache().begin());
        ASSERT_EQ(cached.size(), 2u);
        EXPECT_EQ(cached[0]->getValue(city) == cached[1]->getValue(city), k.sharedCity);
        // With interning on, a null city becomes Row::nullValue, shared by both rows.
        EXPECT_EQ(cached[0]->getValue(city) == &Row::nullValue, k.cityIsSharedNull);
        // Integer fields are interned too when flagged.
        EXPECT_EQ(cached[0]->getValue(id) == cached[1]->getValue(id), k.dedup);
        EXPECT_EQ(cached[0]->getValue(id)->getType(), ValueType::Integer);
    }
}

// Boolean has none of the four value sets, so a flagged boolean is not interned: each cached row
// keeps its own value and owns it at column 0.
TEST_F(TMTableTest, AFlaggedFieldOfATypeWithoutASetKeepsItsValue) {
    TMTable::useDedupCache = true;
    auto flags = makeTable("flags", {{"flag_id"}, {"flag", "boolean"}});
    Field* flag = mutableField(*flags, "flag");
    flag->enableDedup();
    PlainTable table(flags.get(), nullptr);
    table.cacheField(flag);
    RowFactory flagRows({fieldOf(*flags, "flag_id"), flag});
    std::unique_ptr<Row> a(flagRows.make({1LL, true}));
    std::unique_ptr<Row> b(flagRows.make({2LL, true}));
    table.addRowToCache(a.get());
    table.addRowToCache(b.get());
    auto cached = collect(table.getCache().begin());
    EXPECT_NE(cached[0]->getValue(flag), cached[1]->getValue(flag));
    EXPECT_TRUE(cached[0]->isOwned(0));
}

// clearCache drops the trees along with the rows; every later call naming a dropped index throws
// out_of_range with the text "map::at".
TEST_F(TMTableTest, ClearCacheDropsTreesAndRowsAndMissingTreesThrowMapAt) {
    PlainTable table(person.get(), nullptr);
    KeyIndex byId = indexOn({id});
    table.addIndex(byId);
    std::unique_ptr<Row> row(rows->make({1LL, "F", "Paris", Value()}));
    table.addRowToCache(row.get());
    // The cache holds its own copy of the cached values, so the test frees the given row before
    // using the table again.
    row.reset();  // the caller may delete its row once cached

    table.clearCache();
    EXPECT_FALSE(table.hasIndex(byId));
    EXPECT_EQ(table.getCache().size(), 0u);
    auto key = keyOf(byId, 1LL);
    EXPECT_THROW(table.getFromCache(key), std::out_of_range);
    EXPECT_EQ(thrownText([&] { table.getFromCache(key); }), "map::at");
    EXPECT_THROW(table.bulkLoadIndex(byId, {}), std::out_of_range);
    EXPECT_THROW(table.getIndexSerializer(byId), std::out_of_range);
    std::unique_ptr<Row> other(rows->make({1LL, "F", "Paris", Value()}));
    EXPECT_THROW(table.insertRowToIndex(byId, key, other.get()), std::out_of_range);

    // Caching works again once an index is added anew.
    table.addIndex(byId);
    table.addRowToCache(other.get());
    EXPECT_EQ(collect(table.getFromCache(key)).size(), 1u);
}

// indicesFrozen needs at least one tree and every tree frozen: false with no tree even after a
// freeze, false for unfrozen new trees.
TEST_F(TMTableTest, IndicesFrozenNeedsAtLeastOneTreeAndAllFrozen) {
    LogCapture log;
    PlainTable table(person.get(), nullptr);
    EXPECT_FALSE(table.indicesFrozen());
    table.freezeIndices();
    EXPECT_FALSE(table.indicesFrozen());
    table.addIndex(indexOn({id}));
    table.addIndex(indexOn({city, gender}));
    EXPECT_FALSE(table.indicesFrozen());
    table.freezeIndices();
    EXPECT_TRUE(table.indicesFrozen());
    EXPECT_EQ(log.count("trace: Froze 2 indices for table person"), 1u);
}

// bulkLoadIndex returns the number of loaded keys; rows added through addRowToCacheBulk are all
// cached but indexed only under loaded keys, so the row of id 3 is cached yet not found, and
// loaded key 2 has no rows.
TEST_F(TMTableTest, BulkReloadIndexesRowsOnlyUnderLoadedKeys) {
    LogCapture log;
    PlainTable table(person.get(), nullptr);
    KeyIndex byId = indexOn({id});
    table.addIndex(byId);
    std::vector<Key> keys;
    for (long long k : {1LL, 2LL, 5LL}) keys.push_back(keyOf(byId, k));
    EXPECT_EQ(table.bulkLoadIndex(byId, keys), 3u);
    EXPECT_EQ(log.count("debug: TMTable::bulkLoadIndex: Bulk loaded 3 keys into index " + byId.toString()), 1u);

    for (long long k : {1LL, 3LL, 1LL, 5LL}) {
        std::unique_ptr<Row> row(rows->make({k, "F", "x", Value()}));
        table.addRowToCacheBulk(row.get());
    }
    table.freezeIndices();
    EXPECT_EQ(table.getCache().size(), 4u);
    EXPECT_EQ(collect(table.getFromCache(keyOf(byId, 1LL))).size(), 2u);
    EXPECT_TRUE(collect(table.getFromCache(keyOf(byId, 3LL))).empty());
    EXPECT_TRUE(collect(table.getFromCache(keyOf(byId, 2LL))).empty());
    EXPECT_EQ(collect(table.getFromCache(keyOf(byId, 5LL))).size(), 1u);

    // The serializer walks the loaded keys in ascending order.
    std::vector<long long> walked;
    BPlusSerializer serializer = table.getIndexSerializer(byId);
    for (auto it = serializer.begin(); it != serializer.end(); ++it) walked.push_back((*it)->valueAt(0).as_int());
    EXPECT_EQ(walked, (std::vector<long long>{1, 2, 5}));
}

// preloadKeyToIndices enters a row's key into the tree with no row; insertRowToIndex then adds a
// row only under a key already there, returning true for Paris and false for Rome.
TEST_F(TMTableTest, PreloadedKeysTakeRowsThroughInsertRowToIndex) {
    PlainTable table(person.get(), nullptr);
    KeyIndex byCity = indexOn({city});
    table.addIndex(byCity);
    std::unique_ptr<Row> paris(rows->make({1LL, "F", "Paris", Value()}));
    std::unique_ptr<Row> nowhere(rows->make({2LL, "F", Value(), Value()}));
    table.preloadKeyToIndices(paris.get());
    table.preloadKeyToIndices(nowhere.get());  // invalid key: not entered

    EXPECT_TRUE(table.insertRowToIndex(byCity, keyOf(byCity, "Paris"), paris.get()));
    EXPECT_FALSE(table.insertRowToIndex(byCity, keyOf(byCity, "Rome"), paris.get()));
    auto found = collect(table.getFromCache(keyOf(byCity, "Paris")));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], paris.get());
    // The tree holds the one preloaded key.
    BPlusSerializer serializer = table.getIndexSerializer(byCity);
    int keys = 0;
    for (auto it = serializer.begin(); it != serializer.end(); ++it) ++keys;
    EXPECT_EQ(keys, 1);
}

// tableConfigured creates the collector on the first call only; the driver is asked once, with the
// known required names sorted and "unknown" dropped.
TEST_F(TMTableTest, TableConfiguredAsksTheDriverOnceForTheRequiredFields) {
    ScriptedDriver driver;
    PlainTable table(person.get(), &driver);
    table.requireFields(std::set<std::string>{"person_id", "city", "unknown"});
    EXPECT_EQ(table.getCollector(), nullptr);
    table.tableConfigured();
    TableCollector* collector = table.getCollector();
    ASSERT_NE(collector, nullptr);
    table.tableConfigured();
    EXPECT_EQ(table.getCollector(), collector);
    ASSERT_EQ(driver.requests.size(), 1u);
    EXPECT_EQ(driver.requests[0].first, "person");
    EXPECT_EQ(driver.requests[0].second, (std::vector<std::string>{"city", "person_id"}));
}

}  // namespace
