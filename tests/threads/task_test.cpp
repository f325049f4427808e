/*
 * Checks the answers that the Task, Producer and Consumer base classes give when a subclass
 * overrides only the hooks shown here. Each stub returns plain public fields from those hooks. A
 * test sets a field and then reads what the inherited methods make of it: queue pressure, thread
 * counts, task type and the stored mode. No task is registered with a manager, so the tests also
 * show how the base classes behave with a null manager.
 */
#include "threads/task.h"

#include <gtest/gtest.h>

namespace {

// Every hook gives a fixed answer except hasWork, which returns the public work flag.
class PlainTask : public Task {
public:
    void execute() override {}
    bool hasWork() const override { return work; }
    TaskPriority getPriority() const override { return TaskPriority::Idle; }
    const char* getName() const override { return "plain"; }
    bool isComplete() const override { return false; }
    void cleanup() override {}
    bool work = false;
};

// The output, high and mode fields feed the output-size, high-water-mark and mode hooks. The
// low-water mark is always 0.
class TestProducer : public Producer {
public:
    void execute() override {}
    bool hasWork() const override { return false; }
    TaskPriority getPriority() const override { return TaskPriority::Idle; }
    const char* getName() const override { return "producer"; }
    bool isComplete() const override { return false; }
    void cleanup() override {}
    std::size_t getOutputQueueSize() const override { return output; }
    std::size_t getHighWaterMark() const override { return high; }
    std::size_t getLowWaterMark() const override { return 0; }
    int32_t getCurrentMode() const override { return mode; }
    // Reads the inherited atomic currentMode, so a test can see what onModeChange stored there,
    // apart from what getCurrentMode reports.
    int32_t storedMode() const { return currentMode.load(); }

    std::size_t output = 0;
    std::size_t high = 0;
    int32_t mode = 0;
};

// The work, input and growth fields feed hasWork, the input-queue size and the overridden growth
// rate.
class TestConsumer : public Consumer {
public:
    void execute() override {}
    bool hasWork() const override { return work; }
    TaskPriority getPriority() const override { return TaskPriority::Idle; }
    const char* getName() const override { return "consumer"; }
    bool isComplete() const override { return false; }
    void cleanup() override {}
    std::size_t getInputQueueSize() const override { return input; }
    float calculateGrowthRate() const override { return growth; }

    bool work = false;
    std::size_t input = 0;
    float growth = 0.0f;
};

TEST(Task, DefaultsOfAPlainTask) {
    PlainTask task;
    // A plain task reports type 0. The tests below expect 1 for a producer and 2 for a consumer.
    EXPECT_EQ(task.getTaskType(), 0);
    EXPECT_EQ(task.getMaxThreads(), -1);
    EXPECT_EQ(task.getQueueSize(), 0u);
    EXPECT_TRUE(task.isQueueEmpty());
    EXPECT_FALSE(task.isQueueFull());
    EXPECT_EQ(task.getQueuePressure(), 0.0f);
    EXPECT_EQ(task.monitoringInputQueueSize(), 0u);
    EXPECT_EQ(task.monitoringOutputQueueSize(), 0u);
    EXPECT_EQ(task.getManager(), nullptr);
    EXPECT_FALSE(task.isDraining());
    EXPECT_FALSE(task.hasFailed());
    EXPECT_EQ(task.getFailureCount(), 0u);
    EXPECT_EQ(task.getFailureMessage(), "");
}

TEST(Task, ProducerReportsItsOutputQueueAsMonitoringInput) {
    TestProducer producer;
    producer.output = 42;
    EXPECT_EQ(producer.getTaskType(), 1);
    // A producer's output queue is reported as the monitored input size, here 42, and its
    // monitored output stays 0.
    EXPECT_EQ(producer.monitoringInputQueueSize(), 42u);
    EXPECT_EQ(producer.monitoringOutputQueueSize(), 0u);
}

TEST(Task, ProducerYieldsOnlyAboveTheHighWaterMark) {
    struct Case {
        std::size_t output;
        std::size_t high;
        bool yields;
    };
    // Yielding needs output strictly above high: 100 over 100 does not yield, 101 does. With a
    // high mark of 0, output 1 yields and output 0 does not.
    const Case cases[] = {{0, 0, false}, {100, 100, false}, {101, 100, true}, {99, 100, false}, {1, 0, true}};
    for (const auto& c : cases) {
        TestProducer producer;
        producer.output = c.output;
        producer.high = c.high;
        EXPECT_EQ(producer.shouldYieldForQueuePressure(), c.yields) << c.output << " over " << c.high;
        producer.checkQueuePressure();  // looks only
        EXPECT_EQ(producer.getOutputQueueSize(), c.output);
    }
}

TEST(Task, ProducerThreadsFollowTheMode) {
    // Mode 1 gives -1 threads. Modes 0, 2 and -1 each give 1 thread.
    const std::pair<int32_t, int32_t> cases[] = {{0, 1}, {1, -1}, {2, 1}, {-1, 1}};
    for (const auto& [mode, threads] : cases) {
        TestProducer producer;
        producer.mode = mode;
        EXPECT_EQ(producer.getOptimalThreadsForMode(), threads) << "mode " << mode;
    }
}

TEST(Task, ProducerModeChangeStoresTheNewMode) {
    TestProducer producer;
    // With mode 0 the stored mode is 0. A second call with mode 3 leaves 3, the same as after the
    // first.
    producer.onModeChange();
    EXPECT_EQ(producer.storedMode(), 0);
    producer.mode = 3;
    producer.onModeChange();
    producer.onModeChange();
    EXPECT_EQ(producer.storedMode(), 3);
}

TEST(Task, ConsumerDefaults) {
    TestConsumer consumer;
    EXPECT_EQ(consumer.getTaskType(), 2);
    EXPECT_EQ(consumer.getRequestThreshold(), 1u);
    EXPECT_TRUE(consumer.canBeForced());
    consumer.work = false;
    // shouldContinueProcessing follows hasWork, which is driven by the work flag.
    EXPECT_FALSE(consumer.shouldContinueProcessing());
    consumer.work = true;
    EXPECT_TRUE(consumer.shouldContinueProcessing());
    // The call is qualified, so it reaches the base growth rate and skips the override that would
    // return the growth field.
    EXPECT_EQ(consumer.Consumer::calculateGrowthRate(), 0.0f);
}

TEST(Task, UnregisteredConsumerRequestsNothing) {
    TestConsumer consumer;
    consumer.input = 10;
    consumer.growth = 5.0f;
    // Without a manager every request is a no-op rather than a crash.
    consumer.checkAndRequestThread();
    consumer.reportQueuePressure();
    consumer.afterIteration();
    // The calls above leave the manager unset.
    EXPECT_EQ(consumer.getManager(), nullptr);
}

}  // namespace
