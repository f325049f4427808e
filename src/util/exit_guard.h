#pragma once
// What an exit on a termination signal must respect: no table file may end in the middle of a
// block, and a replacement still being written must not be left behind.
#include <filesystem>
#include <shared_mutex>

namespace Morvane::exitguard {

// Held shared while bytes of a table file go out; the exit takes it exclusively and never gives
// it back, so it waits for a write in progress and no new one starts.
std::shared_mutex& writeGate();

// A temporary file being written in place of a table file; the exit removes it.
void addTemporary(std::filesystem::path const& path);
void forgetTemporary(std::filesystem::path const& path);
// Removes every temporary still registered. For the exit path only: it does not wait for the writers.
void removeTemporaries();

}  // namespace Morvane::exitguard
