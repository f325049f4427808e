#pragma once
// What an exit on a termination signal must respect: no table file may end in the middle of a
// block, a replacement still being written must not be left behind, and the tables still being
// written say how far they got.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::exitguard {

// Held shared while bytes of a table file go out; the exit takes it exclusively and never gives
// it back, so it waits for a write in progress and no new one starts.
std::shared_mutex& writeGate();

// Held shared by a database writer from the moment it sends the end of a batch (its COMMIT, or the
// end of its COPY) until the batch is in its row count. The exit takes it exclusively before it reads
// the counts and never gives it back: a batch the server may have kept is counted, and one not yet
// ended is dropped by the server when the process's connections close.
//
// Unlike a reader-preferring shared mutex, the gate closes to new writers as soon as the exit asks
// for it, so that steady commits cannot keep the exit out until its bound runs out.
class CommitGate {
public:
    // A writer enters; it waits for ever once a stop has begun (the process is ending).
    void lock_shared();
    void unlock_shared();
    // The stop: no writer enters from now on, even when the time runs out; true once every
    // writer inside has left, false when some were still inside after `timeout`.
    bool try_lock_for(std::chrono::milliseconds timeout);
    bool closing() const;
    // Writers inside now.
    int inside() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable left_;
    std::condition_variable reopened_;  // never notified: a closed gate stays closed
    int inside_ = 0;
    bool closing_ = false;
};
CommitGate& commitGate();

// A temporary file being written in place of a table file; the exit removes it.
void addTemporary(std::filesystem::path const& path);
void forgetTemporary(std::filesystem::path const& path);
// Removes every temporary still registered. For the exit path only: it does not wait for the writers.
void removeTemporaries();

// A table whose rows are being written, from its first row until it is finished. `stored` gives the
// rows its target has stored so far; it is called on the exiting thread and must not block.
void addUnfinishedTable(void const* owner, std::string name, std::function<std::uint64_t()> stored);
// Does nothing for an owner not registered. Once it returns, `stored` is not called any more.
void removeUnfinishedTable(void const* owner);
// Each unfinished table's name and stored rows, in the order the tables started.
std::vector<std::pair<std::string, std::uint64_t>> unfinishedTables();

// Something the exit says before its closing line, when there is something to say (an empty text
// says nothing): a total that a normal end would have logged. `note` is called on the exiting
// thread and must not block.
void addExitNote(void const* owner, std::function<std::string()> note);
// Does nothing for an owner not registered. Once it returns, `note` is not called any more.
void removeExitNote(void const* owner);
// The texts of the notes, in the order they were added, without the empty ones.
std::vector<std::string> exitNotes();

// Something the exit must still keep before it ends, for the next run (the global sequences of
// the ids handed out): `keep` is called on the exiting thread once no table file is being written
// and no batch commits any more, before the closing lines; it returns a line for the log when it
// failed, else an empty text. It may block briefly (a store the main thread is making), not for long.
void addExitStep(void const* owner, std::function<std::string()> keep);
// Does nothing for an owner not registered. Once it returns, `keep` is not called any more.
void removeExitStep(void const* owner);
// Runs the steps in the order they were added; the texts of those that failed.
std::vector<std::string> runExitSteps();

}  // namespace Morvane::exitguard
