#pragma once
// Helpers of the transform-pipeline tests: mapping-document tables built in memory, a driver whose
// readers hand out scripted rows, a row factory over a fixed header, and a capture of the main
// log.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/etllog.h"
#include "db/compact_row.h"
#include "db/database.h"
#include "db/row.h"
#include "db/value.h"
#include "drivers/driver.h"
#include "drivers/table_collector.h"
#include "tm/tm_table.h"

namespace pipeline_test {

struct FieldSpec {
    std::string name;
    std::string typeWord = "integer";
};

// A document table with the given fields (in that order), each belonging to the table.
inline std::unique_ptr<Table> makeTable(std::string const& name, std::vector<FieldSpec> const& fields) {
    auto table = std::make_unique<Table>();
    table->insertString("name", name);
    std::string comment;
    for (FieldSpec const& f : fields) comment += "field: " + f.name + "\n";
    table->insertString("comment", comment);
    for (std::size_t i = 0; i < fields.size(); ++i) table->getFields()[i]->insertString("type", fields[i].typeWord);
    return table;
}

inline AbstractField const* fieldOf(AbstractTable const& table, std::string const& name) {
    for (AbstractField const* f : table.getAbstractFields())
        if (f->getName() == name) return f;
    throw std::logic_error("test table has no field " + name);
}

// A table of the transform whose protected parts a test may reach.
class PlainTable : public TMTable {
public:
    using TMTable::TMTable;
    ~PlainTable() override = default;
};

// Builds rows over one header (field to column), each owning its values.
class RowFactory {
public:
    explicit RowFactory(std::vector<AbstractField const*> fields) : fields_(std::move(fields)) {
        for (std::size_t i = 0; i < fields_.size(); ++i) header_[fields_[i]] = static_cast<int>(i);
    }
    RowFactory(RowFactory const&) = delete;
    RowFactory& operator=(RowFactory const&) = delete;

    Row* make(std::vector<Value> const& values) const {
        auto** array = new Value*[fields_.size()];
        for (std::size_t i = 0; i < fields_.size(); ++i)
            array[i] = new Value(i < values.size() ? values[i] : Value());
        return new Row(header_, array, Value::valueMemoryPool);
    }
    HeaderMap const& header() const { return header_; }

private:
    std::vector<AbstractField const*> fields_;
    HeaderMap header_;
};

struct TableScript {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
    // Reading the row at this position throws std::runtime_error("read failed"); -1 never.
    long failAt = -1;
    // Rows may also be made in room the caller gives (getRowInto), as a file reader's are.
    bool inRoom = false;
    // Called with each row's position before the row is read: a test may hold the reading there.
    std::function<void(std::size_t)> beforeRow;
};

// Hands out the scripted rows over the requested fields (a field without a column reads null).
class ScriptedCollector : public TableCollector {
public:
    ScriptedCollector(std::vector<AbstractField const*> const& fields, TableScript const* script)
        : TableCollector(fields), script_(script) {
        for (std::size_t i = 0; i < fields.size(); ++i) rowHeader[fields[i]] = static_cast<int>(i);
    }

    Row* getRow() override {
        if (script_ == nullptr || next_ >= script_->rows.size()) throw NoMoreRowsException();
        if (script_->beforeRow) script_->beforeRow(next_);
        if (static_cast<long>(next_) == script_->failAt) {
            ++next_;
            throw std::runtime_error("read failed");
        }
        auto const& source = script_->rows[next_++];
        auto** array = new Value*[fields.size()];
        for (std::size_t i = 0; i < fields.size(); ++i) {
            array[i] = new Value();
            for (std::size_t c = 0; c < script_->columns.size() && c < source.size(); ++c)
                if (script_->columns[c] == fields[i]->getName()) *array[i] = source[c];
        }
        rowCounter.fetch_add(1, std::memory_order_relaxed);
        return new Row(rowHeader, array, Value::valueMemoryPool);
    }
    std::size_t rowRoomColumns() const override {
        return script_ != nullptr && script_->inRoom ? fields.size() : 0;
    }
    // Each value a heap value the row owns; a failing row has made its first value before it
    // throws, and frees it, as a reader that fails half way through a line does.
    Row* getRowInto(RowRoom const& room) override {
        if (script_ == nullptr || next_ >= script_->rows.size()) throw NoMoreRowsException();
        if (script_->beforeRow) script_->beforeRow(next_);
        auto const& source = script_->rows[next_++];
        for (std::size_t i = 0; i < fields.size(); ++i) {
            room.values[i] = new Value();
            room.owned[i] = true;
            for (std::size_t c = 0; c < script_->columns.size() && c < source.size(); ++c)
                if (script_->columns[c] == fields[i]->getName()) *room.values[i] = source[c];
            if (static_cast<long>(next_ - 1) == script_->failAt) {
                for (std::size_t j = 0; j <= i; ++j) delete room.values[j];
                throw std::runtime_error("read failed");
            }
        }
        rowCounter.fetch_add(1, std::memory_order_relaxed);
        return new (room.row) Row(rowHeader, room.values, room.owned, false, false, Value::valueMemoryPool);
    }
    void insertRow(InsertResponse const*, Row const* row, void const*, MemoryPool<Value, 32768>&,
                   bool ownershipPassed) override {
        if (ownershipPassed) delete row;
    }

private:
    TableScript const* script_;
    std::size_t next_ = 0;
};

class NoDatabase : public AbstractDatabase {
public:
    ~NoDatabase() override = default;
};

// A driver whose tables read their scripts; it records the field lists it was asked for.
class ScriptedDriver : public Driver {
public:
    ScriptedDriver() : Driver(database_) {}
    ~ScriptedDriver() override { clearTableCollectors(); }

    void script(std::string const& table, TableScript script) { scripts_[table] = std::move(script); }

    TableCollector* newTableCollector(AbstractTable const* table,
                                      std::vector<AbstractField const*> const& fields) const override {
        std::vector<std::string> names;
        for (AbstractField const* f : fields) names.push_back(f->getName());
        requests.emplace_back(table->getName(), names);
        auto it = scripts_.find(table->getName());
        return new ScriptedCollector(fields, it == scripts_.end() ? nullptr : &it->second);
    }
    ConceptData getStandardConcept(std::string const& v, std::string const& c) const override {
        throw NoConceptData(v, c);
    }
    ConceptData getValueConcept(std::string const& v, std::string const& c) const override {
        throw NoConceptData(v, c);
    }
    ConceptData getStandardConceptById(std::int64_t id) const override { throw NoConceptData(id); }
    ConceptData getSourceConcept(std::string const& v, std::string const& c) const override {
        throw NoConceptData(v, c);
    }
    bool tableExists(AbstractTable const*) const override { return true; }
    void fieldExists(AbstractField const*) const override {}

    // (table name, requested field names) per collector made.
    mutable std::vector<std::pair<std::string, std::vector<std::string>>> requests;

private:
    NoDatabase database_;
    std::map<std::string, TableScript> scripts_;
};

// Keeps "<level>: <message>" lines of the loggers it is attached to.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return lines_;
    }
    std::size_t count(std::string_view needle) {
        std::lock_guard<std::mutex> lock(linesMutex_);
        std::size_t n = 0;
        for (auto const& line : lines_)
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        auto level = spdlog::level::to_string_view(msg.level);
        std::string line(level.data(), level.size());
        line += ": ";
        line.append(msg.payload.data(), msg.payload.size());
        std::lock_guard<std::mutex> lock(linesMutex_);
        lines_.push_back(std::move(line));
    }
    void flush_() override {}

private:
    std::mutex linesMutex_;
    std::vector<std::string> lines_;
};

// An unregistered logger at trace level writing into a capture sink (a table's own log).
inline std::shared_ptr<spdlog::logger> capturingLogger(std::shared_ptr<CaptureSink> const& sink,
                                                       std::string const& name = "table") {
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(spdlog::level::trace);
    return logger;
}

// Registers a synchronous main logger at trace level that captures its lines.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()) {
        spdlog::drop(etllog::kMainLoggerName);
        etllog::reset();
        spdlog::register_logger(capturingLogger(sink_, etllog::kMainLoggerName));
    }
    ~LogCapture() {
        etllog::reset();
        spdlog::drop(etllog::kMainLoggerName);
    }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }
    std::size_t count(std::string_view needle) const { return sink_->count(needle); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

// The rows a table iterator yields.
inline std::vector<Row*> collect(RowIterator it) {
    std::vector<Row*> rows;
    for (; it != RowIterator(); ++it) rows.push_back(*it);
    return rows;
}

// A one-field key over the index holding a copy of the value.
inline Key keyOf(KeyIndex const& index, Value const& value) {
    return Key(index, {new Value(value)}, false);
}

template <class F>
std::string thrownText(F&& f) {
    try {
        f();
    } catch (std::string const& s) {
        return s;
    } catch (std::exception const& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace pipeline_test
