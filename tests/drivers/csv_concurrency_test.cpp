// Several threads writing one CSV table, reading one, and sharing a driver's concept caches.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "drivers/csv_driver.h"
#include "drivers/csv_table.h"
#include "drivers_test_support.h"
#include "support/test_support.h"

using drivers_test::RecordingResponse;
using drivers_test::TestDatabase;
using drivers_test::TestTable;
namespace fs = std::filesystem;

namespace {

// Directory of vocabulary fixture files read by the concept cache test below.
const fs::path kVocabulary = fs::path(MORVANE_SOURCE_DIR) / "tests/drivers/data/vocabulary";

// Calls `each` with every row read back from the table, in the file's order.
template <typename Each>
void readBack(CSVTable& table, Each each) {
    // The end of the table is signalled only by NoMoreRowsException, so the loop stops by
    // returning from the catch. The unique_ptr frees each row once `each` has seen it.
    for (;;) {
        std::unique_ptr<Row> row;
        try {
            row.reset(table.getRow());
        } catch (NoMoreRowsException const&) {
            return;
        }
        each(*row);
    }
}

TEST(CsvConcurrency, EightWritersKeepEveryLineIntact) {
    // Runs twice. With keepCallOrder on, rows go to the file in the order insertRow is called;
    // off, each thread may fill blocks of its own. In both modes every line must stay intact and
    // each thread's own order must hold.
    for (bool callOrder : {true, false}) {
        SCOPED_TRACE(callOrder ? "call order" : "blocks per thread");
        constexpr int kThreads = 8, kRows = 10000;
        morvane_test::TempDir dir;
        TestTable table("t");
        auto const* tid = table.addField("thread", ValueType::Integer);
        auto const* seq = table.addField("seq", ValueType::Integer);
        auto const* text = table.addField("text", ValueType::String);
        auto fields = table.fieldList();
        HeaderDefinition header;
        for (auto const* f : fields) header.addHeader(f);
        auto textOf = [](int t, int i) {
            // The text holds a comma, quotes and a line feed, and its length varies with i % 50,
            // so a write interleaved inside a row would show up as a broken cell on reading back.
            // For example, t=2 and i=3 give t2,"3", a line feed, then "line two xxx".
            return "t" + std::to_string(t) + ",\"" + std::to_string(i) + "\"\nline two " + std::string(i % 50, 'x');
        };
        RecordingResponse response;
        {
            CSVTable csv(dir / "t", fields, false);
            csv.keepCallOrder(callOrder);
            std::vector<std::thread> writers;
            for (int t = 0; t < kThreads; ++t) {
                writers.emplace_back([&, t] {
                    for (int i = 0; i < kRows; ++i) {
                        // The array is filled by each field's position in the header, not by the
                        // order of addField.
                        Value** values = new Value*[3];
                        values[header.getHeaders().at(tid)] = new Value(t);
                        values[header.getHeaders().at(seq)] = new Value(i);
                        values[header.getHeaders().at(text)] = new Value(textOf(t, i));
                        Row* row = new Row(header.getHeaders(), values, Value::valueMemoryPool);
                        // Only odd rows are deleted here. Even rows pass true as the last
                        // argument, and the test never deletes them, so true hands the row to the
                        // table. Both ownership paths therefore run concurrently.
                        csv.insertRow(&response, row, nullptr, Value::valueMemoryPool, i % 2 == 0);
                        if (i % 2 != 0) delete row;
                    }
                });
            }
            for (auto& w : writers) w.join();
            // Called once all writers have joined. The count is read before the table is destroyed
            // at the end of the block.
            csv.finishWriting();
            EXPECT_EQ(csv.rowCount(), static_cast<std::uint64_t>(kThreads * kRows));
        }
        // Every one of the 80000 inserts must be reported to the response as succeeded and as
        // done.
        EXPECT_EQ(response.succeeded, kThreads * kRows);
        EXPECT_EQ(response.done, kThreads * kRows);

        // Read back in the Written dialect so that quoted commas, quotes and line feeds decode to
        // the original text.
        CSVTable back(dir / "t", fields, false, Morvane::csv::Dialect::Written);
        std::vector<int> next(kThreads, 0);
        int rows = 0;
        readBack(back, [&](Row const& row) {
            ++rows;
            int t = static_cast<int>(row.getValue(tid)->as_int());
            int i = static_cast<int>(row.getValue(seq)->as_int());
            ASSERT_TRUE(t >= 0 && t < kThreads);
            // Rows of different threads may interleave in the file, but each thread's seq values
            // must appear as 0, 1, 2 and so on with no gap.
            EXPECT_EQ(i, next[t]++) << "each writer's rows stay in its own order";
            EXPECT_EQ(std::string(row.getValue(text)->as_view()), textOf(t, i));
        });
        EXPECT_EQ(rows, kThreads * kRows);
    }
}

// Threads that write one after another (the transform's worker, then the static rows the main
// thread adds; or workers handing over rows one at a time in source order, as a Normalize key
// needs) leave the rows in the file in the order they were given, whether or not a thread filled
// blocks of its own before the next one started.
TEST(CsvConcurrency, ThreadsWritingInTurnKeepTheOrderOfTheRows) {
    struct Case {
        const char* what;
        std::size_t threads;
        std::vector<int> turns;  // rows written in each turn; turn k is thread k % threads's
    };
    // With 2 threads and turns {5, 7, 6, 30000, 3}, thread 0 owns turns 0, 2 and 4 and thread 1
    // owns turns 1 and 3. Thread 0 therefore writes again after thread 1 has written, including
    // after thread 1's 30000-row turn.
    const Case cases[] = {
        {"a few rows each", 3, {3, 2, 4}},
        {"the first fills blocks", 2, {30000, 5}},
        {"the later ones fill blocks", 3, {5, 30000, 20000}},
        {"the first comes back after the second", 2, {5, 7, 6, 30000, 3}},
        {"eight threads, one row a turn", 8, std::vector<int>(4000, 1)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        morvane_test::TempDir dir;
        TestTable table("t");
        auto const* n = table.addField("n", ValueType::Integer);
        auto const* pad = table.addField("pad", ValueType::String);
        auto fields = table.fieldList();
        HeaderDefinition header;
        for (auto const* f : fields) header.addHeader(f);
        RecordingResponse response;
        // Shared by all threads but only touched under the mutex, so it numbers rows 0, 1, 2 and
        // so on in insertion order across every turn.
        int next = 0;
        {
            CSVTable csv(dir / "t", fields, false);
            // Every thread lives to the end, so that none takes over another's place; each waits
            // for its turns.
            std::mutex mutex;
            std::condition_variable turned;
            std::size_t turn = 0;
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < c.threads; ++t) {
                threads.emplace_back([&, t] {
                    // The lock is held while inserting and is released only inside wait, so
                    // exactly one thread inserts at a time.
                    std::unique_lock<std::mutex> lock(mutex);
                    // Thread t owns turns t, t+threads, t+2*threads and so on. With 8 threads and
                    // 4000 one-row turns, each thread writes 500 rows, one at a time in rotation.
                    for (std::size_t mine = t; mine < c.turns.size(); mine += c.threads) {
                        turned.wait(lock, [&] { return turn == mine; });
                        for (int k = 0; k < c.turns[mine]; ++k) {
                            Value** values = new Value*[2];
                            values[header.getHeaders().at(n)] = new Value(next++);
                            values[header.getHeaders().at(pad)] = new Value("row");
                            csv.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool),
                                          nullptr, Value::valueMemoryPool, true);
                        }
                        ++turn;
                        turned.notify_all();
                    }
                    // Waits for the last turn so that no thread exits while others still write, as
                    // the comment above requires.
                    turned.wait(lock, [&] { return turn == c.turns.size(); });
                });
            }
            for (auto& thread : threads) thread.join();
            csv.finishWriting();
        }
        EXPECT_EQ(response.succeeded, next);
        CSVTable back(dir / "t", fields, false, Morvane::csv::Dialect::Written);
        int expected = 0;
        // Rows must come back numbered 0, 1, 2 and so on in file order, which is the order they
        // were inserted across threads.
        readBack(back, [&](Row const& row) { EXPECT_EQ(row.getValue(n)->as_int(), expected++); });
        EXPECT_EQ(expected, next);
    }
}

TEST(CsvConcurrency, ReadersShareOneTableEachRowOnce) {
    constexpr int kRows = 20000;
    morvane_test::TempDir dir;
    // A header "n", then the distinct values 1000 through 20999, so a row read twice or skipped
    // shows in the size of the set.
    std::string content = "n\n";
    for (int i = 0; i < kRows; ++i) content += std::to_string(1000 + i) + "\n";
    morvane_test::writeFile(dir / "t", content);
    TestTable table("t");
    auto const* n = table.addField("n", ValueType::Integer);
    CSVTable csv(dir / "t", table.fieldList(), false);
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            for (;;) {
                try {
                    // Four readers pull from one table at once; each row must reach exactly one of
                    // them.
                    std::unique_ptr<Row> row(csv.getRow());
                    seen[r].push_back(static_cast<int>(row->getValue(n)->as_int()));
                } catch (NoMoreRowsException const&) {
                    return;
                }
            }
        });
    }
    for (auto& t : readers) t.join();
    std::set<int> all;
    std::size_t total = 0;
    for (auto const& s : seen) {
        total += s.size();
        all.insert(s.begin(), s.end());
    }
    // The total equals kRows and the distinct count equals kRows, so no row was read twice and
    // none was lost.
    EXPECT_EQ(total, static_cast<std::size_t>(kRows));
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kRows));
}

// Every thread looks concepts up through a cache that keeps one record per store, so records are
// dropped while other threads still hold them.
TEST(CsvConcurrency, ConceptLookupsWithACacheOfOne) {
    // The final 1 is the one-record cache that the comment above describes, so almost every lookup
    // evicts another thread's record.
    TestDatabase db("cdm", "csv", kVocabulary.string(), 1);
    CSVDriver driver(db);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<ConceptDataPtr> held;
            for (int i = 0; i < 3000; ++i) {
                // Adding t gives each thread a different phase, so at any moment the threads call
                // different lookups and evict each other's records.
                switch ((i + t) % 6) {
                    case 0: {
                        auto r = driver.getStandardConceptFromVocabulary("ICD10CM", "I11");
                        // ICD10CM I11 must map to two standard concepts, 300 then 100, in that
                        // order.
                        if (r->getAllStandardIds() != std::vector<int64_t>{300, 100}) ++wrong;
                        // Only this case stores records, so every held record is an I11 result
                        // kept across later evictions.
                        held.push_back(r);
                        break;
                    }
                    case 1: {
                        auto r = driver.getStandardConceptFromVocabulary("SNOMED", "59621000");
                        if (r->getStandardId() != 100) ++wrong;
                        // The Condition view of this record must hold exactly one entry.
                        if (r->getFilteredByDomain("Condition").getConceptCount() != 1) ++wrong;
                        break;
                    }
                    case 2:
                        if (driver.getValueConceptFromVocabulary("LOINC", "1234-5")->getStandardId() != 402) ++wrong;
                        break;
                    case 3:
                        if (driver.getSourceConceptFromVocabulary("ICD10CM", "I10")->getConceptId() != 200) ++wrong;
                        break;
                    case 4: {
                        auto r = driver.getStandardConceptFromId(402);
                        if (r->getConceptCode() != "POS") ++wrong;
                        break;
                    }
                    case 5:
                        try {
                            // I13 must throw NoConceptData; returning normally counts as wrong.
                            driver.getStandardConceptFromVocabulary("ICD10CM", "I13");
                            ++wrong;
                        } catch (NoConceptData const&) {
                        }
                        break;
                }
                // Once more than 50 records are held, the oldest 25 go. The list grows to 51,
                // drops to 26, and so stays bounded while old records are still released.
                if (held.size() > 50) held.erase(held.begin(), held.begin() + 25);
            }
            // Records held across many drops are still whole.
            for (auto const& r : held)
                if (r->getConceptCode() != "I11" || r->getAllDomainIds().size() != 2) ++wrong;
        });
    }
    for (auto& t : threads) t.join();
    // Atomic, because all eight threads add to it.
    EXPECT_EQ(wrong, 0);
}

}  // namespace
