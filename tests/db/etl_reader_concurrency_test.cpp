// Reads of different documents on different threads share nothing but the null builder, which a
// read never writes: each thread's model comes out whole.
#include "db/etl_reader.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Four threads each parse their own document 25 times. The documents differ only in the database
// name, so a thread that sees another thread's name, or a half-built model, fails the check.
TEST(EtlReaderConcurrency, ReadsOnSeveralThreadsAtOnce) {
    morvane_test::TempDir dir;
    constexpr int kThreads = 4;
    constexpr int kReads = 25;
    // One gzip file per thread, written before any thread starts, so the paths vector is only read
    // afterwards.
    std::vector<std::string> paths;
    for (int t = 0; t < kThreads; ++t) {
        // Unknown keys and their subtrees go through the null builder on every thread.
        std::string doc = R"({"unknown": {"a": [1, {"b": 2}]}, "sourceDb": {"dbName": "db)" + std::to_string(t) +
                          R"(", "tables": {"@items": [{"@id": 1, "name": "t", "extra": {"x": [3]}, "fields": {"@items": [
                             {"name": "f", "table": {"@ref": 1}, "valueCounts": {"v": []}}]}}]}},
                             "tableToTableMaps": {"@items": [{"sourceItem": {"@ref": 1}, "cdmItem": {"@ref": 1},
                             "extraFieldToValue": {"@type": "java.util.HashMap"}}]}})";
        // The reader accepts only gzip-compressed JSON, so each document is compressed when it is
        // written.
        paths.push_back((dir / ("doc" + std::to_string(t) + ".json.gz")).string());
        morvane_test::writeGzipFile(paths.back(), doc);
    }
    // Every thread increments this counter, hence atomic. It is read only after all joins.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value so each thread keeps its own index. paths is shared by reference
        // and is no longer modified once the threads start.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kReads; ++i) {
                // A fresh ETL for every read, so nothing carries over between reads.
                ETL etl;
                parseETL(paths[static_cast<std::size_t>(t)].c_str(), etl);
                Database const& db = etl.getSourceDb();
                // One table, whose single field points back to it. The table's maps list has two
                // entries because the one table map names table 1 as both its source and its CDM
                // item.
                if (db.getName() == "db" + std::to_string(t) && db.getTables().size() == 1 &&
                    db.getTables()[0]->getFields().size() == 1 &&
                    db.getTables()[0]->getFields()[0]->getTable() == db.getTables()[0] &&
                    db.getTables()[0]->getMaps().size() == 2) {
                    ++good;
                }
            }
        });
    }
    // All threads finish before the counter is read.
    for (std::thread& thread : threads) thread.join();
    // Every read, 4 × 25 = 100, must have produced a whole model.
    EXPECT_EQ(good.load(), kThreads * kReads);
}
