/*
 * Process-wide registries that an exit on a termination signal reads: temporary paths to delete,
 * unfinished tables with a callback for their stored rows, notes, and keep steps, each list behind
 * its own mutex. The file also holds the two gates that stop table writes and batch commits.
 * Entries are keyed by an owner pointer and removed by it. The reading functions call each
 * callback while holding that list's mutex, so a remove waits for a read in progress to finish;
 * this is why no callback runs after its remove returns.
 */
#include "util/exit_guard.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace Morvane::exitguard {
namespace {

std::mutex temporariesMutex;
// Built on first use inside the function. Because it is a set, adding a path twice keeps one
// entry, and one forget drops it.
std::set<std::filesystem::path>& temporaries() {
    static std::set<std::filesystem::path> paths;
    return paths;
}

// The owner is only a key for removal and is never dereferenced here.
struct Unfinished {
    void const* owner;
    std::string name;
    std::function<std::uint64_t()> stored;
};

std::mutex unfinishedMutex;
std::vector<Unfinished>& unfinished() {
    static std::vector<Unfinished> tables;
    return tables;
}

// Shared by notes and steps: for a step, text is the keep callback, and its text is a failure
// line.
struct Note {
    void const* owner;
    std::function<std::string()> text;
};

std::mutex notesMutex;
std::vector<Note>& notes() {
    static std::vector<Note> list;
    return list;
}

std::mutex stepsMutex;
std::vector<Note>& steps() {
    static std::vector<Note> list;
    return list;
}

}  // namespace

std::shared_mutex& writeGate() {
    static std::shared_mutex gate;
    return gate;
}

void CommitGate::lock_shared() {
    std::unique_lock<std::mutex> lock(mutex_);
    // closing_ is never cleared and reopened_ is never notified, so a writer that arrives after a
    // stop blocks for good.
    reopened_.wait(lock, [this] { return !closing_; });
    ++inside_;
}

void CommitGate::unlock_shared() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the last writer to leave during a stop wakes the stopper; before a stop, nobody waits
    // on left_.
    if (--inside_ == 0 && closing_) left_.notify_all();
}

bool CommitGate::try_lock_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Set before waiting, and it stays set even when wait_for times out and returns false.
    closing_ = true;
    return left_.wait_for(lock, timeout, [this] { return inside_ == 0; });
}

bool CommitGate::closing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closing_;
}

int CommitGate::inside() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
}

CommitGate& commitGate() {
    static CommitGate gate;
    return gate;
}

void addTemporary(std::filesystem::path const& path) {
    std::lock_guard<std::mutex> guard(temporariesMutex);
    temporaries().insert(path);
}

void forgetTemporary(std::filesystem::path const& path) {
    std::lock_guard<std::mutex> guard(temporariesMutex);
    temporaries().erase(path);
}

void removeTemporaries() {
    std::lock_guard<std::mutex> guard(temporariesMutex);
    for (auto const& path : temporaries()) {
        std::error_code ec;
        // The error_code form keeps a file that is already gone, or cannot be removed, from
        // throwing on the exit path.
        std::filesystem::remove(path, ec);
    }
    temporaries().clear();
}

void addUnfinishedTable(void const* owner, std::string name, std::function<std::uint64_t()> stored) {
    std::lock_guard<std::mutex> guard(unfinishedMutex);
    unfinished().push_back({owner, std::move(name), std::move(stored)});
}

void removeUnfinishedTable(void const* owner) {
    std::lock_guard<std::mutex> guard(unfinishedMutex);
    auto& tables = unfinished();
    // Erases every entry of that owner, so one call undoes several registrations made under it.
    tables.erase(std::remove_if(tables.begin(), tables.end(), [owner](Unfinished const& t) { return t.owner == owner; }),
                 tables.end());
}

std::vector<std::pair<std::string, std::uint64_t>> unfinishedTables() {
    // The lock keeps every owner alive while its count is read.
    std::lock_guard<std::mutex> guard(unfinishedMutex);
    std::vector<std::pair<std::string, std::uint64_t>> list;
    for (auto const& table : unfinished()) list.emplace_back(table.name, table.stored());
    return list;
}

void addExitNote(void const* owner, std::function<std::string()> note) {
    std::lock_guard<std::mutex> guard(notesMutex);
    notes().push_back({owner, std::move(note)});
}

void removeExitNote(void const* owner) {
    std::lock_guard<std::mutex> guard(notesMutex);
    std::erase_if(notes(), [owner](Note const& n) { return n.owner == owner; });
}

std::vector<std::string> exitNotes() {
    // The lock keeps every owner alive while its note is taken.
    std::lock_guard<std::mutex> guard(notesMutex);
    std::vector<std::string> texts;
    for (auto const& note : notes())
        if (std::string text = note.text(); !text.empty()) texts.push_back(std::move(text));
    return texts;
}

void addExitStep(void const* owner, std::function<std::string()> keep) {
    std::lock_guard<std::mutex> guard(stepsMutex);
    steps().push_back({owner, std::move(keep)});
}

void removeExitStep(void const* owner) {
    std::lock_guard<std::mutex> guard(stepsMutex);
    std::erase_if(steps(), [owner](Note const& n) { return n.owner == owner; });
}

std::vector<std::string> runExitSteps() {
    // The lock keeps every owner alive while its step runs.
    std::lock_guard<std::mutex> guard(stepsMutex);
    std::vector<std::string> failures;
    for (auto const& step : steps())
        if (std::string text = step.text(); !text.empty()) failures.push_back(std::move(text));
    return failures;
}

}  // namespace Morvane::exitguard
