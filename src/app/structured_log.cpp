/*
 * Each emit_ call builds one JSON object and writes it as one line on standard output, but only
 * after init() has found MORVANE_STRUCTURED_STDOUT turned on. begin() opens the object with the
 * event name and a UTC timestamp, addString and addInt append fields, and finish closes the brace
 * and hands the line to writeLine. writeLine writes one line at a time under a single mutex, and
 * it stops for good once a write fails or step_end has been written. init() must run before any
 * emit: until then enabled() is false, and init() also sets the start of step_end's duration.
 */
#include "app/structured_log.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include "app/etllog.h"
#include "util/utf8_text.h"

namespace structured_log {
namespace {

// Lets init() run only once, even when several threads call it.
std::atomic<bool> initialised{false};
// A steady clock, so changes to the wall clock do not alter duration_ms.
std::chrono::steady_clock::time_point startTime;
std::atomic<bool> eventsOn{false};
// Guards outputGone, ended and the writes to stdout, so lines from different threads never
// interleave.
std::mutex writeMutex;

// Set once standard output refused a line: its reader is gone, and the run goes on without events.
bool outputGone = false;
// Set by step_end: it is the last event, whatever another thread still reports.
bool ended = false;

// `ended` is set before the write, so no line follows step_end even when step_end's own write
// fails.
void writeLine(const std::string& line, bool last = false) {
    std::lock_guard<std::mutex> lock(writeMutex);
    if (outputGone || ended) return;
    ended = last;
    // Cleared so that a failure that sets no errno reports "write error" instead of an old error
    // code.
    errno = 0;
    // The checks short-circuit: after a short fwrite, no newline or flush is tried.
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                         std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
    if (written) return;
    const int error = errno;
    outputGone = true;
    const std::string why = error != 0 ? std::error_code(error, std::generic_category()).message() : "write error";
    // The warning goes to the log, or to stderr when no log is open, never to the stdout that just
    // failed.
    if (spdlog::logger* log = etllog::raw())
        log->warn("Standard output cannot be written ({}): no further structured events are written", why);
    else
        std::fprintf(stderr, "Standard output cannot be written (%s): no further structured events are written\n",
                     why.c_str());
}

// Leaves the object open for fields; finish() adds the closing brace.
std::string begin(const char* event) {
    std::string line;
    line.reserve(128);
    line += "{\"event\":";
    detail::appendJsonString(line, event);
    line += ",\"ts\":";
    detail::appendJsonString(line, detail::utcTimestamp(std::chrono::system_clock::now()));
    return line;
}

// A text is shown as the log files show it (its controls and invalid bytes as "\xHH"), so that a
// value or a server's message quoted in it reads the same on both and sends no control to whoever
// prints the event's text.
void addString(std::string& line, const char* name, const std::string& value) {
    line += ",\"";
    line += name;
    line += "\":";
    detail::appendJsonString(line, Morvane::shownText(value));
}

// Numbers are written without quotes, so readers get JSON integers.
void addInt(std::string& line, const char* name, int64_t value) {
    line += ",\"";
    line += name;
    line += "\":";
    line += std::to_string(value);
}

void finish(std::string& line, bool last = false) {
    line += '}';
    writeLine(line, last);
}

}  // namespace

namespace detail {

// duration_cast truncates toward zero, so times before the epoch need a floor. Example: -1500 ms
// gives -1 s, which is above -1.5 s, so secs becomes -2 s and millis becomes 500, giving
// 23:59:58.500 on the last day of 1969.
std::string utcTimestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto sinceEpoch = when.time_since_epoch();
    auto secs = duration_cast<seconds>(sinceEpoch);
    if (secs > sinceEpoch) secs -= seconds(1);  // floor for times before 1970
    const auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char whole[32];
    std::strftime(whole, sizeof whole, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", whole, static_cast<int>(millis));
    return out;
}

void appendJsonString(std::string& out, const std::string& value) {
    out += '"';
    for (size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 8: out += "\\b"; break;
            case 9: out += "\\t"; break;
            case 10: out += "\\n"; break;
            case 12: out += "\\f"; break;
            case 13: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if (size_t len = Morvane::utf8SequenceLength(value, i); len != 0) {
                    out.append(value, i, len);
                    i += len;
                    continue;
                } else {
                    // An invalid byte would make the line invalid JSON: write U+FFFD instead.
                    out += "\xEF\xBF\xBD";
                }
        }
        ++i;
    }
    out += '"';
}

// Case-insensitive: "TRUE", "Yes" and "on" turn events on; a missing variable, "", "2" or
// "enabled" leaves them off.
bool switchValueTurnsOn(const char* value) {
    if (value == nullptr) return false;
    std::string lower;
    for (const char* p = value; *p != '\0'; ++p) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

// startTime is not reset here; the next init() sets it again.
void resetForTests() {
    initialised.store(false);
    eventsOn.store(false);
    std::lock_guard<std::mutex> lock(writeMutex);
    outputGone = false;
    ended = false;
}

}  // namespace detail

// The environment is read only by the first call; later calls change nothing.
void init() {
    bool expected = false;
    if (!initialised.compare_exchange_strong(expected, true)) return;
    startTime = std::chrono::steady_clock::now();
    if (detail::switchValueTurnsOn(std::getenv("MORVANE_STRUCTURED_STDOUT"))) {
        eventsOn.store(true);
        // Unbuffered so that a supervising program gets each event at once; writeLine still
        // flushes after each line.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
}

// Relaxed ordering is enough: the flag guards nothing but itself, and an emit that sees it late is
// only skipped.
bool enabled() { return eventsOn.load(std::memory_order_relaxed); }

void emit_step_start(const std::string& version, const std::string& build) {
    if (!enabled()) return;
    auto line = begin("step_start");
    addString(line, "version", version);
    addString(line, "build", build);
    finish(line);
}

void emit_phase_change(const std::string& phase, int32_t index, int32_t total) {
    if (!enabled()) return;
    auto line = begin("phase_change");
    addString(line, "phase", phase);
    addInt(line, "index", index);
    addInt(line, "total", total);
    finish(line);
}

void emit_heartbeat(const std::string& state) {
    if (!enabled()) return;
    auto line = begin("heartbeat");
    addString(line, "state", state);
    finish(line);
}

void emit_table_progress(const std::string& table, int64_t rows_so_far, int64_t rate_hint, const std::string& state) {
    if (!enabled()) return;
    auto line = begin("table_progress");
    addString(line, "table", table);
    addInt(line, "rows_so_far", rows_so_far);
    addInt(line, "rate_hint", rate_hint);
    addString(line, "state", state);
    finish(line);
}

void emit_table_error(const std::string& table, const std::string& kind, const std::string& message) {
    if (!enabled()) return;
    auto line = begin("table_error");
    addString(line, "table", table);
    addString(line, "kind", kind);
    addString(line, "message", message);
    finish(line);
}

void emit_table_loaded(const std::string& table, int64_t count, int64_t rejected, const std::string& reject_sample,
                       int64_t failed_inserts) {
    if (!enabled()) return;
    auto line = begin("table_loaded");
    addString(line, "table", table);
    addInt(line, "count", count);
    addInt(line, "rejected", rejected);
    addString(line, "reject_sample", reject_sample);
    addInt(line, "failed_inserts", failed_inserts);
    finish(line);
}

void emit_index_stored(const std::string& table, int64_t entries) {
    if (!enabled()) return;
    auto line = begin("index_stored");
    addString(line, "table", table);
    addInt(line, "entries", entries);
    finish(line);
}

void emit_sequence_stored(const std::string& name, int64_t next_id) {
    if (!enabled()) return;
    auto line = begin("sequence_stored");
    addString(line, "name", name);
    addInt(line, "next_id", next_id);
    finish(line);
}

// Passes last=true, so events that other threads emit after this one are dropped.
void emit_step_end(int32_t exit_code, const std::string& status) {
    if (!enabled()) return;
    auto line = begin("step_end");
    addInt(line, "exit_code", exit_code);
    const auto elapsed = std::chrono::steady_clock::now() - startTime;
    addInt(line, "duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    addString(line, "status", status);
    finish(line, true);
}

}  // namespace structured_log
