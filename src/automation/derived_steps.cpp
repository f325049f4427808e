#include "automation/derived_steps.h"

#include <spdlog/sinks/base_sink.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/etllog.h"

namespace derivedsteps {

namespace {

// The lines of one step, kept with their levels until the main log takes them. The step's own
// logger filters by the main logger's level, so what is kept is what the main log would have had.
class KeptLines final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Puts the lines on `logger` in the order they came.
    void replay(spdlog::logger& logger) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto const& [level, text] : lines) logger.log(level, spdlog::string_view_t(text.data(), text.size()));
        lines.clear();
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
};

struct Outcome {
    bool ended = false;
    bool done = false;
    std::exception_ptr error;
    std::shared_ptr<KeptLines> lines;
};

}  // namespace

void mapLargeBlocks() {
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Fixing the mapping size also fixes the free top of an arena kept for reuse at 128 KiB: rows
    // written one by one would then give pages back and fault them in again all the time.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

std::vector<std::string> run(std::vector<Step> const& steps, int threads) {
    std::vector<std::string> failed;
    if (threads <= 1 || steps.size() <= 1) {
        for (Step const& step : steps)
            if (!step.run()) failed.push_back(step.name);
        return failed;
    }

    // The caller's log: the main one, or the kept lines of the step that calls.
    spdlog::logger* mainLog = etllog::raw();
    std::vector<Outcome> outcomes(steps.size());
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::size_t> next{0};
    auto ended = [&](std::size_t i) { return outcomes[i].ended; };

    // Steps are taken in their order, so a step waits only for one that a thread has already
    // taken: nothing waits for a step that no thread will run.
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < steps.size();) {
            Step const& step = steps[i];
            if (step.after >= 0 && static_cast<std::size_t>(step.after) < i) {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return ended(static_cast<std::size_t>(step.after)); });
            }
            // The first step logs where the caller logs (the main log, or the caller's own kept
            // lines when the caller is itself a later step).
            std::shared_ptr<KeptLines> lines;
            std::unique_ptr<spdlog::logger> own;
            if (i > 0 && mainLog != nullptr) {
                lines = std::make_shared<KeptLines>();
                own = std::make_unique<spdlog::logger>(mainLog->name(), lines);
                own->set_level(mainLog->level());
            }
            etllog::setThreadLogger(own ? own.get() : mainLog);
            bool done = false;
            std::exception_ptr error;
            try {
                done = step.run();
            } catch (...) {
                error = std::current_exception();
            }
            etllog::setThreadLogger(nullptr);
            {
                std::lock_guard<std::mutex> lock(mutex);
                outcomes[i].done = done;
                outcomes[i].error = error;
                outcomes[i].lines = std::move(lines);
                outcomes[i].ended = true;
            }
            changed.notify_all();
        }
    };

    std::size_t const count = std::min(steps.size(), static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    pool.reserve(count);
    for (std::size_t t = 0; t < count; ++t) pool.emplace_back(work);

    std::exception_ptr error;
    for (std::size_t i = 0; i < steps.size() && !error; ++i) {
        std::shared_ptr<KeptLines> lines;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return ended(i); });
            lines = outcomes[i].lines;
            error = outcomes[i].error;
        }
        if (lines && mainLog != nullptr) lines->replay(*mainLog);
        if (!error && !outcomes[i].done) failed.push_back(steps[i].name);
    }
    for (std::thread& thread : pool) thread.join();
    if (error) std::rethrow_exception(error);
    return failed;
}

}  // namespace derivedsteps
