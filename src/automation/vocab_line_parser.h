#pragma once
// The consumer half of one vocabulary table's load: it takes the blocks of whole lines that the
// zip reader queued, cuts them into lines and TAB-separated fields, types each field by its column
// and hands one row per line to the table's writer.
#include <cstddef>
#include <string>
#include <vector>

#include "automation/vocab_cell.h"
#include "automation/vocab_zip_reader.h"
#include "db/memory_pool.h"
#include "db/value.h"
#include "threads/task.h"

class VocabLineParser : public Consumer {
public:
    VocabLineParser(VocabTableContext* context, int index);
    // Reads the context: the context must outlive the parser.
    ~VocabLineParser() override;

    // The first line feed in [from, end), or end; 16 bytes at a time.
    static char const* findNewline(char const* from, char const* end);
    // One line into the value slots: file column i is read by columns[i] (readVocabLine) and goes
    // to slot columnSlots[i] (no slot: dropped). False, with the reason in `refusal`, when the line
    // gives no row. `cells` is scratch space.
    bool parseLineIntoArrays(char const* line, std::size_t length, std::vector<CDM_Field const*> const& columns,
                             std::vector<int> const& columnSlots, std::size_t fieldCount, Value** values, bool* owned,
                             std::vector<VocabCell>& cells, std::string& refusal);

    void execute() override;
    bool hasWork() const override;
    TaskPriority getPriority() const override;
    const char* getName() const override { return name.c_str(); }
    bool isComplete() const override;
    void cleanup() override {}
    int32_t getMaxThreads() const override { return -1; }
    std::size_t getQueueSize() const override { return count(); }
    bool isQueueEmpty() const override { return count() == 0; }
    bool isQueueFull() const override { return false; }
    float getQueuePressure() const override { return static_cast<float>(count()) / 100.0f; }
    std::size_t getInputQueueSize() const override { return count(); }
    float calculateGrowthRate() const override { return 0.0f; }
    std::size_t getRequestThreshold() const override { return 1; }

private:
    std::size_t count() const { return context->lineQueue.itemCount(); }
    void parseBlock(std::string const& block);
    // The value of a cell read: &Row::nullValue for NULL, else a new value from the pool.
    Value* valueOf(VocabCell const& cell);

    VocabTableContext* context;
    std::string name;
    MemoryPool<Value, 32768> valuePool;
};
