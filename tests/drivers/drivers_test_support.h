/*
 * Builds in-memory databases, tables and fields for the driver tests, and records what a writer
 * reports through InsertResponse. A TestDatabase is configured only by its full constructor, and
 * it deletes the TestTables added to it when it is destroyed. Each TestTable puts the TestFields
 * it creates into its own field list, and fieldList hands them back as const pointers.
 * RecordingResponse counts successes, failures and done calls with atomics, and keeps failure
 * messages and done contexts under a mutex, so a writer may call it from several threads at once.
 */
#pragma once
// Small descriptions of databases, tables and fields for the driver tests, and an InsertResponse
// that records what a writer reports.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/database.h"
#include "drivers/table_collector.h"

namespace drivers_test {

class TestField : public AbstractField {
public:
    // Sets the inherited virtual_ flag after the base is built, because the base constructor shown
    // here takes no such argument. Tests use a virtual field for a column that statements must
    // leave out.
    TestField(std::string name, ValueType type, AbstractTable* table, bool isVirtual = false)
        : AbstractField(std::move(name), type, table) {
        virtual_ = isVirtual;
    }
};

class TestTable : public AbstractTable {
public:
    explicit TestTable(std::string name) : AbstractTable(std::move(name)) {}
    // The table owns the field.
    TestField* addField(std::string name, ValueType type, bool isVirtual = false) {
        // The field is pointed back at this table, so code that walks from a field to its table
        // finds this one.
        auto* f = new TestField(std::move(name), type, this, isVirtual);
        abstractFields_.push_back(f);
        return f;
    }
    // Returns a fresh vector of the table's field pointers as const, in the order addField created
    // them.
    std::vector<AbstractField const*> fieldList() const {
        return std::vector<AbstractField const*>(abstractFields_.begin(), abstractFields_.end());
    }
};

class TestDatabase : public AbstractDatabase {
public:
    // Only this constructor sets configured_ to true. The default one leaves the database
    // unconfigured, for tests of that path.
    TestDatabase(std::string name, std::string driver, std::string connection, int cacheSize = 1000) {
        name_ = std::move(name);
        driver_ = std::move(driver);
        connectionString_ = std::move(connection);
        configured_ = true;
        vocabCacheSize_ = cacheSize;
    }
    TestDatabase() = default;  // not configured
    // Deletes every table added through addTable. Fields are held by their tables and are not
    // deleted here.
    ~TestDatabase() override {
        for (AbstractTable* t : abstractTables_) delete t;
    }
    TestTable* addTable(std::string name) {
        auto* t = new TestTable(std::move(name));
        abstractTables_.push_back(t);
        return t;
    }
};

// Records the callbacks a writer makes, checking that each row gets one outcome and then done.
class RecordingResponse : public InsertResponse {
public:
    // Every success or failure also bumps outcomes, so a test can compare outcomes with the number
    // of rows sent and see that each row got exactly one result.
    void insertRowSucceeded(Row const&) const override {
        ++succeeded;
        ++outcomes;
    }
    void insertRowFailed(Row const&, std::string const& message) const override {
        ++failed;
        ++outcomes;
        // The counters are atomic without the lock; the mutex guards only the message vector,
        // which push_back would otherwise race on.
        std::lock_guard<std::mutex> guard(mutex);
        messages.push_back(message);
    }
    void insertRowDone(void const* context) const override {
        ++done;
        std::lock_guard<std::mutex> guard(mutex);
        contexts.push_back(context);
    }
    // The members are mutable because the InsertResponse callbacks are const. Tests read them
    // directly once the writer is done.
    mutable std::atomic<int> succeeded{0}, failed{0}, done{0}, outcomes{0};
    mutable std::mutex mutex;
    mutable std::vector<std::string> messages;
    mutable std::vector<void const*> contexts;
};

}  // namespace drivers_test
