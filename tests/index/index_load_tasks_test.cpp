/*
 * Tests how IndexFileReader and IndexDataParser turn a CSV data file into rows in a table cache,
 * driving both tasks by hand on one thread. The Load helper builds a four-field table, a context
 * shared by the two tasks, and one of each task. It then alternates reader passes with parser
 * passes that drain the queue, and prints each cached row in field order. The cases cover header
 * mapping, quoting, line endings, cell conversions, records longer than one read, a missing file
 * and the reader's pause while the queue is full.
 */
#include "index/index_load_tasks.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "db/value.h"
#include "index_test_support.h"
#include "support/test_support.h"
#include "tm/tm_table.h"

namespace fs = std::filesystem;
using TestTable = index_test::Table;

namespace {

class CacheTable : public TMTable {
public:
    // The null second argument is passed to TMTable as it stands; the loaders only need the cache
    // table here.
    explicit CacheTable(AbstractTable const* table) : TMTable(table, nullptr) {}
    ~CacheTable() override = default;
};

// Loads one data file into a fresh cache of a table (id integer, name string, day date, amount
// float) by driving the two tasks by hand, and prints the rows back.
struct Load {
    // The field order set here is the order rows() prints, whatever the order of columns in the
    // file's header.
    explicit Load(fs::path const& path) : model("t") {
        model.addField("id");
        model.addField("name", ValueType::String);
        model.addField("day", ValueType::Date);
        model.addField("amount", ValueType::Float);
        table = std::make_unique<CacheTable>(&model);
        for (AbstractField const* f : model.getAbstractFields()) fields.push_back(f);
        for (AbstractField const* f : fields) table->cacheField(f);
        // The context holds the queue, headerParsed and rowsLoaded, and both tasks are given it,
        // so it must be built before them and outlive them.
        context = std::make_unique<IndexDataContext>("t", table.get(), &progress, false);
        reader = std::make_unique<IndexFileReader>(context.get(), path, fields);
        parser = std::make_unique<IndexDataParser>(context.get(), 0);
    }
    void run() {
        // Each pass lets the reader add what it can and then runs the parser until the queue is
        // empty. The guard limits the loop to 100000 passes if neither task ever reports
        // completion.
        for (int guard = 0; guard < 100000 && !(reader->isComplete() && parser->isComplete()); ++guard) {
            reader->execute();
            while (!context->queue.empty()) parser->execute();
        }
        // One more parser pass after the loop handles the queue's close when the loop stops, so
        // that the parser completes as well.
        parser->execute();
    }
    // Prints a row as id|name|day|amount, with NULL for null, std::to_string for numbers (so 1.5
    // prints as "1.500000"), getString for dates and quotes around strings.
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (Row const* row : table->getCache()) {
            std::string line;
            for (AbstractField const* f : fields) {
                Value const* v = row->getValue(f, true);
                if (!line.empty()) line += "|";
                if (v->isNull())
                    line += "NULL";
                else if (v->getType() == ValueType::Integer)
                    line += std::to_string(v->as_int());
                else if (v->getType() == ValueType::Float)
                    line += std::to_string(v->as_double());
                else if (v->getType() == ValueType::Date)
                    line += v->as_date().getString();
                else
                    line += "'" + v->as_string() + "'";
            }
            out.push_back(line);
        }
        return out;
    }

    TestTable model;
    std::unique_ptr<CacheTable> table;
    std::vector<AbstractField const*> fields;
    std::atomic<long> progress{0};
    std::unique_ptr<IndexDataContext> context;
    std::unique_ptr<IndexFileReader> reader;
    std::unique_ptr<IndexDataParser> parser;
};

}  // namespace

TEST(IndexDataLoad, RecordsAndColumns) {
    struct Case {
        char const* what;
        std::string content;
        std::vector<std::string> rows;
    };
    // id 1, name "a", day 2020-01-02 and amount 1.5, read from a file whose columns come in
    // another order.
    std::string const row1 = "1|'a'|2020-01-02 00:00:00|1.500000";
    std::vector<Case> cases{
        {"plain", "amount,day,id,name\n1.5E0,2020-01-02 00:00:00,1,\"a\"\n", {row1}},
        {"last line without line feed", "amount,day,id,name\n1.5E0,2020-01-02 00:00:00,1,\"a\"", {row1}},
        {"CR LF and blank lines", "amount,day,id,name\r\n\r\n1.5E0,2020-01-02 00:00:00,1,\"a\"\r\n\n", {row1}},
        {"header names in another case and quoted", "AMOUNT,\"Day\",iD,Name\n1.5E0,2020-01-02 00:00:00,1,\"a\"\n",
         {row1}},
        {"extra columns beyond the header are ignored",
         "amount,day,id,name\n1.5E0,2020-01-02 00:00:00,1,\"a\",extra,more\n", {row1}},
        {"unknown header columns are skipped",
         "other,amount,day,id,name\nzzz,1.5E0,2020-01-02 00:00:00,1,\"a\"\n", {row1}},
        {"a line short of columns is dropped", "amount,day,id,name\n1.5E0,2020-01-02 00:00:00,1\n", {}},
        {"a header lacking a field loads nothing", "amount,day,id\n1.5E0,2020-01-02 00:00:00,1\n", {}},
        {"header only", "amount,day,id,name\n", {}},
        {"empty file", "", {}},
        {"quoted commas, quotes and line feeds stay in the string",
         "amount,day,id,name\nnull,null,7,\"x, \"\"y\"\"\nz\"\n", {"7|'x, \"y\"\nz'|NULL|NULL"}},
        {"null, empty cell and empty string",
         "amount,day,id,name\n,,null,\"\"\n", {"NULL|''|NULL|NULL"}},
        {"integer and float text", "amount,day,id,name\n 2.5junk ,null,12abc,null\nx,null,3.7,null\n"
                                   "1e400,null,-99999999999999999999,null\n",
         {"12|NULL|NULL|2.500000", "3|NULL|NULL|NULL", "NULL|NULL|NULL|NULL"}},
        {"a cell that is no date is NULL, never an invented date",
         "amount,day,id,name\nnull,not a date,5,null\nnull,1970-01-01 00:00:00,6,null\n",
         {"5|NULL|NULL|NULL", "6|NULL|1970-01-01 00:00:00|NULL"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        morvane_test::TempDir dir;
        morvane_test::writeFile(dir.path() / "data", c.content);
        Load load(dir.path() / "data");
        load.run();
        EXPECT_EQ(load.rows(), c.rows);
        // rowsLoaded and progress must equal the number of rows the case expects, including zero
        // for every case that loads nothing.
        EXPECT_EQ(load.context->rowsLoaded.load(), static_cast<std::int64_t>(c.rows.size()));
        EXPECT_EQ(load.progress.load(), static_cast<long>(c.rows.size()));
        EXPECT_TRUE(load.reader->isComplete());
        EXPECT_TRUE(load.parser->isComplete());
    }
}

TEST(IndexDataLoad, RecordsLongerThanOneReadAreKeptWhole) {
    morvane_test::TempDir dir;
    // Each name is 30000 characters long, so one record spans more than one read, and all three
    // records must still come out whole.
    std::string longName(30000, 'n');
    std::string content = "id,name,day,amount\n";
    for (int i = 0; i < 3; ++i) content += std::to_string(i) + ",\"" + longName + "\",null,null\n";
    morvane_test::writeFile(dir.path() / "data", content);
    Load load(dir.path() / "data");
    load.run();
    auto rows = load.rows();
    ASSERT_EQ(rows.size(), 3u);
    for (auto const& row : rows) EXPECT_NE(row.find(longName), std::string::npos);
    EXPECT_EQ(load.reader->linesRead(), 3u);
}

TEST(IndexDataLoad, MissingFileFinishesTheReaderAndTheParser) {
    morvane_test::TempDir dir;
    Load load(dir.path() / "absent");
    // A single reader pass on a missing file completes the reader and closes the queue. The parser
    // then finds no header and completes with no rows.
    load.reader->execute();
    EXPECT_TRUE(load.reader->isComplete());
    EXPECT_TRUE(load.context->queue.isClosed());
    EXPECT_FALSE(load.reader->hasWork());
    load.parser->execute();  // the header never came: nothing to do
    EXPECT_TRUE(load.parser->isComplete());
    EXPECT_TRUE(load.rows().empty());
}

TEST(IndexDataLoad, ReaderPausesWhileTheQueueIsFull) {
    morvane_test::TempDir dir;
    std::string content = "id,name,day,amount\n";
    for (int i = 0; i < 200; ++i) content += std::to_string(i) + ",\"" + std::string(100, 'x') + "\",null,null\n";
    morvane_test::writeFile(dir.path() / "data", content);
    Load load(dir.path() / "data");
    load.reader->execute();  // opens, maps the header, reads the first bytes
    ASSERT_TRUE(load.context->headerParsed.load());
    // Pushing 81 extra lines onto the queue after the first read fills it, so the reader reports
    // no work and drops to Idle priority, while the parser rises to Urgent.
    for (int i = 0; i < 81; ++i) load.context->queue.push("0,\"filler\",null,null\n");
    std::size_t queued = load.context->queue.size();
    EXPECT_FALSE(load.reader->hasWork());
    EXPECT_EQ(load.reader->getPriority(), TaskPriority::Idle);
    EXPECT_EQ(load.parser->getPriority(), TaskPriority::Urgent);
    load.reader->execute();
    EXPECT_EQ(load.context->queue.size(), queued) << "no read under back-pressure";
    load.run();
    // All 200 lines of the file are loaded after the 81 fillers, which gives 281 rows; the fillers
    // all share id 0, which this table has no index on.
    EXPECT_EQ(load.rows().size(), 281u);
}
