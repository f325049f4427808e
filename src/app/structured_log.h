#pragma once
// Machine-readable run events, one JSON object per line on standard output, for a supervising
// program. Off unless MORVANE_STRUCTURED_STDOUT asks for them; when off every emit returns at once.
#include <chrono>
#include <cstdint>
#include <string>

namespace structured_log {

void init();
bool enabled();

void emit_step_start(const std::string& version, const std::string& build);
void emit_phase_change(const std::string& phase, int32_t index, int32_t total);
void emit_heartbeat(const std::string& state);
void emit_table_progress(const std::string& table, int64_t rows_so_far, int64_t rate_hint, const std::string& state);
void emit_table_error(const std::string& table, const std::string& kind, const std::string& message);
void emit_table_loaded(const std::string& table, int64_t count, int64_t rejected, const std::string& reject_sample,
                       int64_t failed_inserts);
void emit_index_stored(const std::string& table, int64_t entries);
void emit_sequence_stored(const std::string& name, int64_t next_id);
void emit_step_end(int32_t exit_code, const std::string& status);

namespace detail {
// Exposed for tests.
std::string utcTimestamp(std::chrono::system_clock::time_point when);
void appendJsonString(std::string& out, const std::string& value);
bool switchValueTurnsOn(const char* value);
// Forgets init() so a test can start over with another environment.
void resetForTests();
}  // namespace detail

}  // namespace structured_log
