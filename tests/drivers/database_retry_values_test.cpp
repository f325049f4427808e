// A batch that the server refuses is written again one row at a time; the rows it then stores must
// hold exactly what the batch would have stored. Checked on PostgreSQL, MariaDB and PostgreSQL
// through ODBC with the values whose text is easiest to get wrong: dates and timestamps whose year
// has fewer than four digits, floats that need all their digits, and texts with quotes and
// backslashes.
#include "drivers/database_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "database_test_support.h"
#include "drivers_test_support.h"
#include "threads/thread_manager.h"
#include "util/utf8_text.h"

using dbtest::Sandbox;
using dbtest::Server;
using drivers_test::RecordingResponse;
using drivers_test::TestDatabase;
using drivers_test::TestTable;


namespace {

class RetriedBatchTest : public ::testing::TestWithParam<Server> {};

// One row that both tables receive, and what its date and timestamp read back as.
struct Case {
    int year;
    double number;
    const char* text;
    const char* date;
    const char* timestamp;
};

const std::vector<Case> kCases = {
    {1, 0.1, "plain", "0001-06-15", "0001-06-15 13:45:30"},
    {9, 123456.789012, "it's", "0009-06-15", "0009-06-15 13:45:30"},
    {10, 1e300, "back\\slash", "0010-06-15", "0010-06-15 13:45:30"},
    {44, -2.5, "caf\xC3\xA9", "0044-06-15", "0044-06-15 13:45:30"},
    {70, 1.0 / 3, "", "0070-06-15", "0070-06-15 13:45:30"},
    {99, 1e-300, "two  blank", "0099-06-15", "0099-06-15 13:45:30"},
    {100, 100000.0, "x", "0100-06-15", "0100-06-15 13:45:30"},
    {999, 0.0, "'quoted'", "0999-06-15", "0999-06-15 13:45:30"},
    {1000, 2.0 / 3, "end", "1000-06-15", "1000-06-15 13:45:30"},
    {2024, 5e-7, "last", "2024-06-15", "2024-06-15 13:45:30"},
};

// The text each dialect gives a date or timestamp column.
std::string asText(const Server& server, const std::string& column) {
    return dbtest::isMySql(server) ? "CAST(" + column + " AS CHAR)" : "CAST(" + column + " AS VARCHAR)";
}

// A sandbox table of an id and one more column, and a writer of it; the main log traced into
// `logs`.
struct TwoColumnWriter {
    TwoColumnWriter(const Server& server, const std::string& base, const std::string& table, const std::string& column,
                    const std::string& columnType, ValueType fieldType)
        : box(server, base, table), db("cdm", server.driver, box.connection()) {
        box.sql() << "create table " + table + " (id bigint not null, " + column + " " + columnType + ")";
        spdlog::get(etllog::kMainLoggerName)->set_level(spdlog::level::trace);
        t = db.addTable(table);
        t->addField("id", ValueType::Integer);
        t->addField(column, fieldType);
        for (AbstractField const* f : t->fieldList()) header.addHeader(f);
        session = box.openHere();
        writer = std::make_unique<DatabaseTable>(*session, db, t, t->fieldList(), manager);
    }
    Sandbox box;
    dbtest::LogCapture logs;
    TestDatabase db;
    TestTable* t = nullptr;
    HeaderDefinition header;
    ThreadManager manager{2};
    std::unique_ptr<soci::session> session;
    std::unique_ptr<DatabaseTable> writer;
};

}  // namespace

TEST_P(RetriedBatchTest, ARefusedRowLeavesTheOtherRowsOfItsBatchAsTheBatchWouldStoreThem) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "retry");
    for (const char* name : {"batch", "retry"})
        box.sql() << std::string("create table ") + name + " (id bigint not null, d date, ts " + box.timestampType() +
                         ", x " + box.doubleType() + ", t varchar(12))";

    TestDatabase db("cdm", GetParam().driver, box.connection());
    ThreadManager manager(2);
    auto session = box.openHere();
    struct Target {
        TestTable* table = nullptr;
        HeaderDefinition header;
        std::unique_ptr<DatabaseTable> writer;
        RecordingResponse response;
    };
    Target targets[2];
    for (int w = 0; w < 2; ++w) {
        TestTable* t = db.addTable(w == 0 ? "batch" : "retry");
        t->addField("id", ValueType::Integer);
        t->addField("d", ValueType::Date);
        t->addField("ts", ValueType::Date);
        t->addField("x", ValueType::Float);
        t->addField("t", ValueType::String);
        for (AbstractField const* f : t->fieldList()) targets[w].header.addHeader(f);
        targets[w].table = t;
        targets[w].writer = std::make_unique<DatabaseTable>(*session, db, t, t->fieldList(), manager);
    }
    auto insert = [&](Target& target, long long id, Value* text, int year) {
        Value** values = new Value*[5]{new Value(id), new Value(Morvane::Date(year, 6, 15, 0, 0, 0)),
                                       new Value(Morvane::Date(year, 6, 15, 13, 45, 30)),
                                       new Value(kCases[static_cast<std::size_t>(id) % kCases.size()].number), text};
        target.writer->insertRow(&target.response, new Row(target.header.getHeaders(), values, Value::valueMemoryPool),
                                 nullptr, Value::valueMemoryPool, true);
    };
    // Fewer rows than a batch holds: each table writes them in one batch at finishWriting.
    for (std::size_t k = 0; k < kCases.size(); ++k) {
        insert(targets[0], static_cast<long long>(k), new Value(kCases[k].text), kCases[k].year);
        if (k == 3) insert(targets[1], 100, new Value(std::string("longer than twelve")), 10);  // too long
        if (k == 6) insert(targets[1], 101, new Value(true), 10);  // a boolean has no SQL text
        insert(targets[1], static_cast<long long>(k), new Value(kCases[k].text), kCases[k].year);
    }
    for (auto& target : targets) target.writer->finishWriting();

    const int rows = static_cast<int>(kCases.size());
    EXPECT_EQ(targets[0].response.succeeded.load(), rows);
    EXPECT_EQ(targets[0].response.failed.load(), 0) << (targets[0].response.messages.empty() ? "" : targets[0].response.messages[0]);
    EXPECT_EQ(targets[1].response.succeeded.load(), rows);
    EXPECT_EQ(targets[1].response.failed.load(), 2);
    EXPECT_EQ(targets[1].response.done.load(), rows + 2);
    EXPECT_EQ(targets[1].writer->rowCount(), static_cast<std::uint64_t>(rows));
    ASSERT_EQ(targets[1].response.messages.size(), 2u);
    EXPECT_NE(targets[1].response.messages[0], targets[1].response.messages[1]);
    EXPECT_EQ(std::count(targets[1].response.messages.begin(), targets[1].response.messages.end(),
                         "retry(t) expects a string but got a boolean"),
              1);

    for (const char* table : {"batch", "retry"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(box.count(table), rows);
        for (std::size_t k = 0; k < kCases.size(); ++k) {
            SCOPED_TRACE("year " + std::to_string(kCases[k].year));
            long long id = static_cast<long long>(k);
            std::string date, timestamp, text;
            double number = -1;
            soci::indicator textNull = soci::i_ok;
            box.sql() << "select " + asText(GetParam(), "d") + ", " + asText(GetParam(), "ts") + ", x, t from " + table +
                             " where id = :k",
                soci::use(id), soci::into(date), soci::into(timestamp), soci::into(number), soci::into(text, textNull);
            EXPECT_EQ(date, kCases[k].date);
            EXPECT_EQ(timestamp, kCases[k].timestamp);
            EXPECT_EQ(number, kCases[k].number);
            EXPECT_EQ(text, kCases[k].text);
        }
    }
    long long differing = -1;
    box.sql() << "select count(*) from ((select * from batch except select * from retry) union all "
                 "(select * from retry except select * from batch)) x",
        soci::into(differing);
    EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, RetriedBatchTest, ::testing::ValuesIn(dbtest::kServers), dbtest::serverName);

// A refused batch is written again in parts, down to single rows: only the refused rows are left
// out, wherever they sit (first, last, side by side, a value with no SQL text among them, a run of
// them, every row), each is reported once with the message it gets written alone, the other rows
// are stored in batches rather than one statement each, and the statements and rows sent stay
// within a bound: never more statements than the rows one at a time and the halving down to the
// first refused row, and rows sent again only around the refused rows, not the batch again per
// refused row.
struct RefusalCase {
    const char* name;
    std::vector<int> nullIds;  // rows whose NULL id the server refuses
    int booleanRow;            // a row whose boolean has no SQL text, or -1
    long long maxStatements;   // write statements sent, the first try of the batch included
    long long maxRowsSent;     // the rows those statements carried
};

// ⌈log2 1000⌉ = 10: the halving down to a refused row. Rows: the batch, its rows once more, and
// the parts around the refused rows (a row by row retry of a fully refused batch starts with the
// search for its first row: 16 + 8 + 4 + 2).
const std::vector<RefusalCase> kRefusalCases = {
    {"spread", {0, 1, 333, 499, 500, 998, 999}, 250, 8 * (2 * 10 + 2) + 1, 2 * 1000},
    {"every row", [] {
         std::vector<int> all(1000);
         for (int k = 0; k < 1000; ++k) all[static_cast<std::size_t>(k)] = k;
         return all;
     }(),
     -1, 1000 + 10 + 1, 2 * 1000 + 30},
    {"a run of 200", [] {
         std::vector<int> run;
         for (int k = 400; k < 600; ++k) run.push_back(k);
         return run;
     }(),
     -1, 200 + 4 * 10 + 1, 2 * 1000 + 500},
    {"two runs and one alone", [] {
         std::vector<int> runs;
         for (int k = 0; k < 30; ++k) runs.push_back(k);
         runs.push_back(512);
         for (int k = 950; k < 1000; ++k) runs.push_back(k);
         return runs;
     }(),
     -1, 81 + 3 * (4 * 10) + 1, 2 * 1000 + 750},
};

// The refusal messages of a table's rows, by the text in their column t.
class MessagesByText : public InsertResponse {
public:
    void insertRowSucceeded(Row const&) const override {}
    void insertRowFailed(Row const& row, std::string const& message) const override {
        Value const* text = row.getValue(1);
        std::lock_guard<std::mutex> guard(mutex);
        if (text != nullptr && text->getType() == ValueType::String) byText[text->as_string()] = message;
    }
    void insertRowDone(void const*) const override {}
    mutable std::mutex mutex;
    mutable std::map<std::string, std::string> byText;
};

// A response that hands every call on to both.
class BothResponses : public InsertResponse {
public:
    BothResponses(InsertResponse const& a_, InsertResponse const& b_) : a(a_), b(b_) {}
    void insertRowSucceeded(Row const& row) const override {
        a.insertRowSucceeded(row);
        b.insertRowSucceeded(row);
    }
    void insertRowFailed(Row const& row, std::string const& message) const override {
        a.insertRowFailed(row, message);
        b.insertRowFailed(row, message);
    }
    void insertRowDone(void const* context) const override {
        a.insertRowDone(context);
        b.insertRowDone(context);
    }

private:
    InsertResponse const& a;
    InsertResponse const& b;
};

TEST_P(RetriedBatchTest, OnlyTheRefusedRowsAreLeftOutAndTheOthersGoInBatches) {
    DBTEST_REQUIRE(GetParam(), base);
    for (const RefusalCase& c : kRefusalCases) {
        SCOPED_TRACE(c.name);
        TwoColumnWriter w(GetParam(), base, "halves", "t", "varchar(40)", ValueType::String);
        auto& [box, logs, db, t, header, manager, session, writerOwned] = w;
        DatabaseTable& writer = *writerOwned;
        RecordingResponse response;
        MessagesByText messages;
        BothResponses responses(response, messages);

        // Fewer rows than a batch holds: one batch at finishWriting. A NULL id is refused by the
        // server; a boolean has no SQL text.
        const int rows = 1000;
        auto refusedRow = [&](int k) {
            return k == c.booleanRow || std::find(c.nullIds.begin(), c.nullIds.end(), k) != c.nullIds.end();
        };
        auto textOf = [](int k) { return "row " + std::to_string(k) + " it's a\\b"; };
        auto rowOf = [&](int k) {
            bool nullId = std::find(c.nullIds.begin(), c.nullIds.end(), k) != c.nullIds.end();
            Value** values = new Value*[2]{nullId ? new Value() : new Value(k),
                                           k == c.booleanRow ? new Value(true) : new Value(textOf(k))};
            return new Row(header.getHeaders(), values, Value::valueMemoryPool);
        };
        for (int k = 0; k < rows; ++k)
            writer.insertRow(&responses, rowOf(k), nullptr, Value::valueMemoryPool, true);
        writer.finishWriting();

        const int refusedRows = static_cast<int>(c.nullIds.size()) + (c.booleanRow >= 0 ? 1 : 0);
        EXPECT_EQ(response.failed.load(), refusedRows);
        EXPECT_EQ(response.succeeded.load(), rows - refusedRows);
        EXPECT_EQ(response.done.load(), rows);
        EXPECT_EQ(writer.rowCount(), static_cast<std::uint64_t>(rows - refusedRows));
        ASSERT_EQ(response.messages.size(), static_cast<std::size_t>(refusedRows));
        EXPECT_EQ(std::count(response.messages.begin(), response.messages.end(),
                             "halves(t) expects a string but got a boolean"),
                  c.booleanRow >= 0 ? 1 : 0);
        for (const std::string& message : response.messages) EXPECT_FALSE(message.empty());

        std::vector<long long> ids(static_cast<std::size_t>(std::max(rows - refusedRows, 1)));
        std::vector<std::string> texts(ids.size());
        box.sql() << "select id, t from halves order by id", soci::into(ids), soci::into(texts);
        if (rows == refusedRows) ids.clear();
        std::size_t next = 0;
        for (int k = 0; k < rows; ++k) {
            if (refusedRow(k)) continue;
            ASSERT_LT(next, ids.size()) << "row " << k << " is missing";
            EXPECT_EQ(ids[next], k);
            EXPECT_EQ(texts[next], textOf(k));
            ++next;
        }
        EXPECT_EQ(next, ids.size());

        // The rows stored by a batch statement (a COPY or a multi-row INSERT); the rest went alone.
        long long inBatches = 0;
        for (const std::string& line : logs.lines()) {
            for (const char* what : {"insertBatchWithCopy - ", "insertBatchWithMultiValueInsert - "}) {
                std::size_t at = line.find(what);
                if (at != std::string::npos && line.find(" rows written", at) != std::string::npos)
                    inBatches += std::stoll(line.substr(at + std::string(what).size()));
            }
        }
        const long long alone = static_cast<long long>(writer.rowCount()) - inBatches;
        EXPECT_GE(alone, 0);
        // At most two accepted neighbours of each refused row go alone (a range of three split
        // into single rows); row by row, every accepted row would go alone.
        EXPECT_LE(alone, 2 * refusedRows) << logs.all();
        EXPECT_LE(static_cast<long long>(writer.writeStatementCount()), c.maxStatements);
        EXPECT_LE(static_cast<long long>(writer.writeRowsSentCount()), c.maxRowsSent);

        // Each refused row carries the message it gets written alone (a batch of its own): its
        // own refusal, not its part's.
        DatabaseTable alonePerBatch(*session, db, t, t->fieldList(), manager);
        MessagesByText aloneMessages;
        for (int k : c.nullIds) {
            alonePerBatch.insertRow(&aloneMessages, rowOf(k), nullptr, Value::valueMemoryPool, true);
            alonePerBatch.finishWriting();
        }
        EXPECT_EQ(messages.byText, aloneMessages.byText);
        EXPECT_EQ(messages.byText.size(), c.nullIds.size());
    }
}

// A table whose last batch held a refused row writes its next batches in parts from the start,
// sized from that batch's gap, rather than sending each whole to see it refused. Every row still
// gets its outcome, and the rows stay in order.
TEST_P(RetriedBatchTest, ABatchAfterOneWithRefusedRowsIsNotSentWholeToBeRefused) {
    DBTEST_REQUIRE(GetParam(), base);
    TwoColumnWriter w(GetParam(), base, "afterwards", "t", "varchar(40)", ValueType::String);
    auto& [box, logs, db, t, header, manager, session, writerOwned] = w;
    DatabaseTable& writer = *writerOwned;
    RecordingResponse response;

    // 1,000 rows written (one batch), then 1,000 more (in as many batches as the workers take them
    // in, as the table is draining by then): a NULL id near the end of each.
    const int phaseRows = 1000;
    std::vector<int> const nullIds = {990, 1990};
    auto inPartsLines = [&] {
        std::size_t n = 0;
        for (const std::string& line : logs.lines())
            n += line.find("the last batch held refused rows, writing this one in parts") != std::string::npos;
        return n;
    };
    std::vector<std::uint64_t> rowsSent;
    for (int phase = 0; phase < 2; ++phase) {
        std::uint64_t const before = writer.writeRowsSentCount();
        for (int k = phase * phaseRows; k < (phase + 1) * phaseRows; ++k) {
            bool const nullId = std::find(nullIds.begin(), nullIds.end(), k) != nullIds.end();
            Value** values = new Value*[2]{nullId ? new Value() : new Value(k), new Value("row " + std::to_string(k))};
            writer.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                             Value::valueMemoryPool, true);
        }
        writer.finishWriting();
        rowsSent.push_back(writer.writeRowsSentCount() - before);
        if (phase == 0) {
            EXPECT_EQ(inPartsLines(), 0u);
        }
    }

    EXPECT_EQ(response.failed.load(), 2);
    EXPECT_EQ(response.succeeded.load(), 2 * phaseRows - 2);
    EXPECT_EQ(response.done.load(), 2 * phaseRows);
    std::vector<long long> ids(2 * phaseRows - 2);
    box.sql() << "select id from afterwards order by id", soci::into(ids);
    std::size_t next = 0;
    for (int k = 0; k < 2 * phaseRows; ++k) {
        if (std::find(nullIds.begin(), nullIds.end(), k) != nullIds.end()) continue;
        ASSERT_LT(next, ids.size());
        EXPECT_EQ(ids[next++], k);
    }

    // The first batch is tried whole: its rows up to the refused one go twice.
    EXPECT_GE(rowsSent[0], 1900u) << logs.all();
    // The next go in parts from the start: only the rows of the part that held the refused row go
    // again, not its batch.
    EXPECT_GE(inPartsLines(), 1u);
    EXPECT_LE(rowsSent[1], 1500u) << logs.all();
}

// On PostgreSQL a batch goes as a COPY, but a row holding a value without COPY text (a negative
// zero, which the INSERT's literal stores as 0) sends the batch as an INSERT from the start: the
// rows go once, in one statement, and no COPY is begun and abandoned. Elsewhere the batch is an
// INSERT anyway.
TEST_P(RetriedBatchTest, AValueWithoutCopyTextIsKnownBeforeTheBatchIsSent) {
    DBTEST_REQUIRE(GetParam(), base);
    TwoColumnWriter w(GetParam(), base, "nocopy", "x", dbtest::isMySql(GetParam()) ? "double" : "double precision", ValueType::Float);
    auto& [box, logs, db, t, header, manager, session, writerOwned] = w;
    DatabaseTable& writer = *writerOwned;
    RecordingResponse response;
    const int rows = 1000;
    for (int k = 0; k < rows; ++k) {
        Value** values = new Value*[2]{new Value(k), new Value(k == 500 ? -0.0 : k / 8.0)};
        writer.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                         Value::valueMemoryPool, true);
    }
    writer.finishWriting();

    EXPECT_EQ(response.succeeded.load(), rows);
    EXPECT_EQ(box.count("nocopy"), rows);
    EXPECT_EQ(writer.writeStatementCount(), 1u);
    EXPECT_EQ(writer.writeRowsSentCount(), static_cast<std::uint64_t>(rows));
    for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("insertBatchWithCopy"), std::string::npos) << line;
    double zero = -1;
    box.sql() << "select x from nocopy where id = 500", soci::into(zero);
    EXPECT_EQ(zero, 0.0);
    EXPECT_FALSE(std::signbit(zero));
}

// A batch far larger than one piece of COPY text, with refused rows near its start and its end: the
// COPY may stop sending once the server has refused a row, and either way the rows it did not get
// are written, the refused ones reported once. On PostgreSQL also with a trigger that sends a
// notice for every row, which may stop the COPY before any row is refused: the rows then go as an
// INSERT.
TEST_P(RetriedBatchTest, ARefusedRowEarlyInALargeBatchLeavesNoOtherRowUnwritten) {
    DBTEST_REQUIRE(GetParam(), base);
    const bool postgres = std::string(GetParam().driver) == "postgresql";
    for (bool notices : {false, true}) {
        if (notices && !postgres) continue;
        SCOPED_TRACE(notices ? "a notice for every row" : "no notice");
        Sandbox box(GetParam(), base, "large");
        box.sql() << "create table large (id bigint not null, t varchar(200))";
        if (notices) {
            box.sql() << "create function large_notice() returns trigger language plpgsql as "
                         "$$ begin raise notice 'row %', new.id; return new; end $$";
            box.sql() << "create trigger large_notice before insert on large for each row execute function large_notice()";
        }
        TestDatabase db("cdm", GetParam().driver, box.connection());
        TestTable* t = db.addTable("large");
        t->addField("id", ValueType::Integer);
        t->addField("t", ValueType::String);
        HeaderDefinition header;
        for (AbstractField const* f : t->fieldList()) header.addHeader(f);
        ThreadManager manager(2);
        auto session = box.openHere();
        DatabaseTable writer(*session, db, t, t->fieldList(), manager);
        RecordingResponse response;
        // About 1.5 MB of COPY text: many pieces.
        const int rows = 10000;
        const std::vector<int> refused = notices ? std::vector<int>{} : std::vector<int>{3, 9000};
        for (int k = 0; k < rows; ++k) {
            bool const nullId = std::find(refused.begin(), refused.end(), k) != refused.end();
            Value** values = new Value*[2]{nullId ? new Value() : new Value(k),
                                           new Value("row " + std::to_string(k) + " " + std::string(140, 'x'))};
            writer.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                             Value::valueMemoryPool, true);
        }
        writer.finishWriting();

        const int stored = rows - static_cast<int>(refused.size());
        EXPECT_EQ(response.succeeded.load(), stored);
        EXPECT_EQ(response.failed.load(), static_cast<int>(refused.size()));
        EXPECT_EQ(response.done.load(), rows);
        EXPECT_EQ(writer.rowCount(), static_cast<std::uint64_t>(stored));
        EXPECT_EQ(box.count("large"), stored);
        long long distinct = 0;
        box.sql() << "select count(distinct id) from large", soci::into(distinct);
        EXPECT_EQ(distinct, stored);
    }
}

// A server's refusal may echo the refused value (PostgreSQL's "invalid input syntax for type
// integer: "..."", MariaDB's "Incorrect integer value: '...'"). The refusal each row reports, and
// every line the writer logs of it, is shown on one line whatever the value holds: its line breaks
// and terminal controls escaped, a long echo cut with its length, so that no text of a row can
// begin a log line of its own or fill the log.
TEST_P(RetriedBatchTest, AServersRefusalIsShownOnOneLineAndCutWhateverItEchoes) {
    DBTEST_REQUIRE(GetParam(), base);
    TwoColumnWriter w(GetParam(), base, "echoes", "n", "integer", ValueType::String);
    auto& [box, logs, db, t, header, manager, session, writerOwned] = w;
    DatabaseTable& writer = *writerOwned;
    RecordingResponse response;
    std::string const forged = "x\n[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED";
    std::vector<std::string> const texts = {"12", forged, "\x1B[2J\x07" "bell\r\x7F\xC2\x85" "nel",
                                            std::string(100044, 'z'), "y\n" + std::string(100000, 'w') + "\n"};
    for (std::size_t k = 0; k < texts.size(); ++k) {
        Value** values = new Value*[2]{new Value(static_cast<long long>(k)), new Value(texts[k])};
        writer.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                         Value::valueMemoryPool, true);
    }
    writer.finishWriting();

    EXPECT_EQ(response.succeeded.load(), 1);
    ASSERT_EQ(response.failed.load(), 4);
    bool echoed = false;
    for (std::string const& message : response.messages) {
        SCOPED_TRACE(message);
        EXPECT_FALSE(Morvane::needsShowing(message));
        // 200 characters, an escaped one taking four, and the length.
        EXPECT_LT(message.size(), 1000u);
        EXPECT_EQ(message.find("[critical] FORGED\n"), std::string::npos);
        echoed = echoed || message.find("x\\x0A[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED") !=
                               std::string::npos;
    }
    EXPECT_TRUE(echoed) << "the server echoes the value: " << response.messages.front();
    for (std::string const& line : logs.lines()) {
        EXPECT_FALSE(Morvane::needsShowing(line)) << line;
        EXPECT_LT(line.size(), 2000u) << line.substr(0, 300);
    }
}
