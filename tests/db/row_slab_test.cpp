// Row copies cut from slabs: what a copy holds (run under ASan/LSan, so a value freed twice or
// never shows up), and the slabs going back for reuse whichever threads release the pieces.
#include "db/row_slab.h"

#include "db/model_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using morvane_test::TestModel;

namespace {

std::string textOf(Value const* v) {
    if (v == nullptr) return "(cleared)";
    return (std::ostringstream() << *v).str();
}

std::vector<std::string> textsOf(Row const& row) {
    std::vector<std::string> texts;
    for (auto const& [field, column] : row.getHeaders()) texts.push_back(textOf(row.getValue(column)));
    return texts;
}

class RowSlabTest : public ::testing::Test {
protected:
    void SetUp() override {
        AbstractTable* person = model.table("person");
        struct Column {
            char const* name;
            ValueType type;
        };
        for (Column const& c : {Column{"id", ValueType::Integer}, Column{"name", ValueType::String},
                                Column{"note", ValueType::String}, Column{"when", ValueType::Date},
                                Column{"score", ValueType::Float}, Column{"codes", ValueType::Array},
                                Column{"empty", ValueType::String}, Column{"borrowed", ValueType::String},
                                Column{"cleared", ValueType::String}})
            fields.push_back(model.field(c.name, c.type, person));
        missing = model.field("missing", ValueType::String, person);
    }

    // Every kind of value a source row holds: numbers, inline and long strings, a date, an array,
    // NULL as a value, a borrowed value, a cleared slot; then a column the row was made without.
    // The row's header is `header`, which must be new: the row is as wide as it is now.
    std::unique_ptr<Row> sourceRow(HeaderDefinition& header, Value& borrowed) {
        for (AbstractField const* field : fields) header.addHeader(field);
        ValueArray* array = ValueArray::create(2);
        array->push(new Value("first code, long enough for the heap"));
        array->push(new Value(7));
        std::vector<Value*> cells = {new Value(1),
                                     new Value("ann"),
                                     new Value("a note longer than fourteen characters"),
                                     new Value(Morvane::Date(1970, 1, 2, 0, 0, 0)),
                                     new Value(2.5),
                                     new Value(array),
                                     new Value(),
                                     new Value(),
                                     new Value()};
        auto** values = new Value*[cells.size()];
        for (std::size_t i = 0; i < cells.size(); ++i) values[i] = cells[i];
        auto row = std::make_unique<Row>(header.getHeaders(), values, Value::valueMemoryPool);
        row->replaceValue(7, &borrowed, false);
        row->clearValue(8);
        return row;
    }

    // Pieces cut and released on threads of their own, so that the calling thread's slab (held
    // by other tests of this binary) does not count.
    static std::size_t inUseAfter(std::function<void()> const& work) {
        std::thread(work).join();
        return rowslab::slabsInUse();
    }

    TestModel model;
    std::vector<AbstractField const*> fields;
    AbstractField* missing = nullptr;
};

}  // namespace

TEST_F(RowSlabTest, ACopyReadsAsItsSourceAndOutlivesItWhetherOrNotItTakesTheHeapValues) {
    for (bool take : {false, true}) {
        SCOPED_TRACE(take ? "handed over" : "copied");
        Value borrowed("borrowed and longer than fourteen");
        HeaderDefinition header;
        std::unique_ptr<Row> row = sourceRow(header, borrowed);
        header.addHeader(missing);  // a column the row was made without
        std::vector<std::string> const expected = textsOf(*row);

        rowslab::Piece piece = rowslab::copy(*row, take, 24);
        ASSERT_NE(piece.row, nullptr);
        ASSERT_NE(piece.slab, nullptr);
        EXPECT_EQ(static_cast<char*>(piece.extra) + 24, reinterpret_cast<char*>(piece.row));
        EXPECT_EQ(piece.row->getCount(), header.getHeaders().size());
        EXPECT_EQ(textsOf(*piece.row), expected);
        EXPECT_EQ(piece.row->getValue(missing), &Row::nullValue);
        EXPECT_EQ(piece.row->getValue(8), nullptr);
        // Long strings and arrays move only out of a handed-over row, and only the ones it owned.
        for (int column : {2, 5}) {
            EXPECT_EQ(piece.row->getValue(column) == row->getValue(column), take) << column;
            EXPECT_EQ(row->isOwned(column), !take) << column;
            EXPECT_TRUE(piece.row->isOwned(column)) << column;
        }
        EXPECT_NE(piece.row->getValue(7), &borrowed);
        EXPECT_TRUE(row->isOwned(0));
        EXPECT_NE(piece.row->getValue(0), row->getValue(0));
        EXPECT_FALSE(piece.row->isOwned(0));  // in place, within the piece

        borrowed = "changed";
        row.reset();
        EXPECT_EQ(textsOf(*piece.row), expected);
        // A subset that takes the values over outlives the piece.
        std::unique_ptr<Row> subset(piece.row->getSubset(header, true, true));
        rowslab::release(piece);
        EXPECT_EQ(subset->getValue(2)->as_string(), "a note longer than fourteen characters");
        EXPECT_EQ(textOf(subset->getValue(5)), "[\"first code, long enough for the heap\", 7]");
    }
}

TEST_F(RowSlabTest, ARowTooWideForASlabIsNotCutAndKeepsItsValues) {
    AbstractTable* wide = model.table("wide");
    HeaderDefinition wideHeader;
    for (int i = 0; i < 1000; ++i) wideHeader.addHeader(model.field("c" + std::to_string(i), ValueType::String, wide));
    auto** values = new Value*[1000];
    for (int i = 0; i < 1000; ++i) values[i] = new Value("a value longer than fourteen " + std::to_string(i));
    Row row(wideHeader.getHeaders(), values, Value::valueMemoryPool);
    rowslab::Piece piece = rowslab::copy(row, true, 32);
    EXPECT_EQ(piece.row, nullptr);
    EXPECT_EQ(piece.slab, nullptr);
    EXPECT_TRUE(row.isOwned(999));
    rowslab::release(piece);  // nothing to give back
}

TEST_F(RowSlabTest, SlabsGoBackOnceTheirPiecesAreReleasedOnAnyThreadAndTheirThreadMovedOn) {
    std::size_t const before = inUseAfter([] {});
    Value borrowed("borrowed");
    HeaderDefinition header;
    std::unique_ptr<Row> row = sourceRow(header, borrowed);

    // The cutting thread holds its slab while it lives, even with every piece released.
    std::size_t heldWhileCutting = 0;
    inUseAfter([&] {
        rowslab::release(rowslab::copy(*row, 8));
        heldWhileCutting = rowslab::slabsInUse();
    });
    EXPECT_EQ(heldWhileCutting, before + 1);
    EXPECT_EQ(rowslab::slabsInUse(), before);

    // Several slabs' worth of pieces cut on one thread and released by four others at once;
    // some pieces outlive the cutting thread. Released one by one, or through a releaser per
    // thread that counts runs of one slab's pieces at once (runs of 1 to 16 pieces, as workers
    // take jobs, and one run over every slab).
    struct Case {
        char const* name;
        int pieces;
        int releasers;
        std::size_t run;  // pieces per releaser; 0 releases one by one
    };
    for (Case const& c : {Case{"one piece", 1, 1, 0}, Case{"a slab and a bit", 200, 2, 0},
                          Case{"many slabs", 5000, 4, 0}, Case{"one piece in a run", 1, 1, 16},
                          Case{"runs of one", 200, 2, 1}, Case{"runs of a few", 5000, 4, 7},
                          Case{"runs across slabs", 5000, 3, 16}, Case{"one run over every slab", 5000, 1, 5000}}) {
        SCOPED_TRACE(c.name);
        std::vector<rowslab::Piece> pieces;
        std::thread([&] {
            for (int i = 0; i < c.pieces; ++i) pieces.push_back(rowslab::copy(*row, 16));
        }).join();
        std::vector<std::thread> releasers;
        for (int t = 0; t < c.releasers; ++t)
            releasers.emplace_back([&, t] {
                // Each thread takes runs of consecutive pieces in turn, as workers take jobs.
                std::size_t const run = c.run == 0 ? 1 : c.run;
                std::size_t const step = run * static_cast<std::size_t>(c.releasers);
                for (std::size_t first = run * static_cast<std::size_t>(t); first < pieces.size(); first += step) {
                    std::optional<rowslab::Releaser> releaser;
                    if (c.run != 0) releaser.emplace();
                    for (std::size_t i = first; i < std::min(first + run, pieces.size()); ++i) {
                        EXPECT_EQ(pieces[i].row->getValue(1)->as_string(), "ann");
                        if (releaser)
                            releaser->release(pieces[i]);
                        else
                            rowslab::release(pieces[i]);
                    }
                }
            });
        for (std::thread& t : releasers) t.join();
        EXPECT_EQ(rowslab::slabsInUse(), before);
        EXPECT_LE(rowslab::freeSlabs(), 64u);
        EXPECT_GE(rowslab::freeSlabs(), 1u);
    }
}

// Room for rows that a reader makes in place: a row made there reads back on another thread and is
// released as a piece (its own heap values freed with it), room left unused goes back with
// abandon, and either way the slabs return once their thread moved on. Room too wide for a slab
// is not cut.
TEST_F(RowSlabTest, RoomForRowsMadeInPlaceIsReleasedOrAbandonedAndItsSlabsComeBack) {
    std::size_t const before = inUseAfter([] {});
    HeaderDefinition header;
    for (AbstractField const* field : fields) header.addHeader(field);
    std::size_t const n = header.getHeaders().size();
    std::vector<rowslab::Piece> pieces;
    std::thread([&] {
        for (int i = 0; i < 3000; ++i) {
            rowslab::Room const room = rowslab::cut(n, 24);
            ASSERT_NE(room.slab, nullptr);
            ASSERT_EQ(room.row.columns, n);
            if (i % 3 == 2) {
                rowslab::abandon(room);
                continue;
            }
            RowRoom const& r = room.row;
            for (std::size_t j = 0; j < n; ++j) {
                r.values[j] = &Row::nullValue;
                r.owned[j] = false;
            }
            r.values[0] = new (r.inPlace) Value(i);
            r.values[2] = new Value("a note longer than fourteen characters " + std::to_string(i));
            r.owned[2] = true;
            Row* row = new (r.row) Row(header.getHeaders(), r.values, r.owned, false, false, Value::valueMemoryPool);
            pieces.push_back({room.extra, row, room.slab});
        }
    }).join();
    ASSERT_EQ(pieces.size(), 2000u);
    std::thread([&] {
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            int const i = static_cast<int>(k / 2 * 3 + k % 2);
            EXPECT_EQ(pieces[k].row->getValue(0)->as_int(), i);
            EXPECT_EQ(pieces[k].row->getValue(2)->as_string(), "a note longer than fourteen characters " + std::to_string(i));
            EXPECT_TRUE(pieces[k].row->getValue(1)->isNull());
            rowslab::release(pieces[k]);
        }
    }).join();
    EXPECT_EQ(rowslab::slabsInUse(), before);
    EXPECT_EQ(inUseAfter([] { EXPECT_EQ(rowslab::cut(100000, 0).slab, nullptr); }), before);
}
