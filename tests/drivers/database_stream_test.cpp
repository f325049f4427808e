// Reading a source table of 10^6 rows keeps the client's live heap bounded: the rows stream in
// (a server-side cursor on PostgreSQL, an unbuffered result on MariaDB) instead of arriving whole.
#include "drivers/database_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <malloc.h>
#include <memory>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (gcc ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "database_test_support.h"
#include "drivers_test_support.h"
#include "threads/thread_manager.h"

using dbtest::Sandbox;
using dbtest::Server;
using drivers_test::TestDatabase;
using drivers_test::TestTable;

namespace {

// Bytes the process holds in live heap blocks now (freed blocks do not count, whatever the
// allocator keeps cached).
std::size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

class DatabaseStreamTest : public ::testing::TestWithParam<Server> {};

}  // namespace

TEST_P(DatabaseStreamTest, AMillionRowsStreamWithBoundedMemory) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "stream");
    constexpr long long kRows = 1000000;
    box.sql() << "create table big (id bigint not null, filler varchar(200))";
    if (dbtest::isMySql(GetParam())) {
        box.sql() << "insert into big select seq, repeat('x', 150) from seq_1_to_1000000";
    } else {
        box.sql() << "insert into big select g, repeat('x', 150) from generate_series(1, 1000000) g";
    }
    TestDatabase db("src", GetParam().driver, box.connection());
    TestTable* t = db.addTable("big");
    auto* id = t->addField("id", ValueType::Integer);
    t->addField("filler", ValueType::String);

    ThreadManager manager(1);
    auto session = box.openHere();
    DatabaseTable table(*session, db, t, t->fieldList(), manager);
    ASSERT_EQ(table.rowCount(), static_cast<std::uint64_t>(kRows));

    const std::size_t before = liveHeapBytes();
    std::size_t peak = before;
    long long rows = 0;
    long long idSum = 0;
    while (true) {
        std::unique_ptr<Row> row;
        try {
            row.reset(table.getRow());
        } catch (NoMoreRowsException const&) {
            break;
        }
        idSum += row->getValue(id, true)->as_int();
        if (++rows % 5000 == 0) peak = std::max(peak, liveHeapBytes());
    }
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(idSum, kRows * (kRows + 1) / 2);
    // The whole table is over 150 MB of text; a page of it is a few MB.
    const std::size_t growth = peak - before;
    EXPECT_LT(growth, std::size_t{48} << 20) << "live heap grew by " << (growth >> 20) << " MB while reading";
    RecordProperty("peak_heap_growth_mb", static_cast<int>(growth >> 20));
}

INSTANTIATE_TEST_SUITE_P(Servers, DatabaseStreamTest, ::testing::ValuesIn(dbtest::kServers), dbtest::serverName);
