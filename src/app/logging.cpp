/*
 * Sets up and tears down the asynchronous main logger, and installs last-resort handlers for fatal
 * signals and std::terminate. setupLogging records the crash path, replaces any earlier main
 * logger and clears the pointer cached by etllog::raw. It then sets the level and flush level and
 * installs the handlers. stopLogging empties that cache before the loggers go away. The crash path
 * lives in a fixed char array so the signal handler can read it without allocating, while the
 * user-facing log path is a string guarded by a mutex.
 */
#include "app/logging.h"

#include <execinfo.h>
#include <fcntl.h>
#include <spdlog/async.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "app/etllog.h"
#include "util/utf8_file_sink.h"

namespace etllog {
namespace {

// Size of crashLogPath; setCrashLogPath keeps one byte less for the terminator.
constexpr size_t kCrashPathSize = 4096;

std::mutex mainLogPathMutex;
std::string mainLogPathText;

void setMainLogPath(std::string path) {
    std::lock_guard<std::mutex> lock(mainLogPathMutex);
    mainLogPathText = std::move(path);
}
char crashLogPath[kCrashPathSize] = {0};

// Loops because write may accept fewer bytes than asked; it stops quietly on an error or a
// zero-byte write.
void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

extern "C" void fatalSignalHandler(int sig) {
    // Default dispositions are restored first, so the raise at the end ends the process and a
    // fault inside this handler does not re-enter it.
    std::signal(SIGSEGV, SIG_DFL);
    std::signal(SIGABRT, SIG_DFL);

    // Falls back to standard error when no crash path is set or the file cannot be opened.
    int fd = 2;
    if (crashLogPath[0] != '\0') {
        int opened = ::open(crashLogPath, O_WRONLY | O_APPEND);
        if (opened >= 0) fd = opened;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGABRT ? "SIGABRT" : "unknown";
    char header[256];
    int len = std::snprintf(header, sizeof header,
                            "\n[%04d-%02d-%02d %02d:%02d:%02d] [Morvane] [critical] Fatal signal %d (%s) received. "
                            "Backtrace:\n",
                            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sig, name);
    // snprintf returns the length it wanted, which can exceed the buffer, so the write is clamped
    // to what was actually stored.
    if (len > 0) writeAll(fd, header, std::min(static_cast<size_t>(len), sizeof header - 1));

    void* frames[64];
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    if (fd != 2) ::close(fd);
    ::raise(sig);
}

void terminateHandler() {
    auto* logger = raw();
    // Rethrowing the current exception is how its type is learned, so each catch can log a message
    // fitted to that type.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            if (logger) logger->critical("Uncaught exception (std::exception): {}", e.what());
        } catch (const std::string& s) {
            if (logger) logger->critical("Uncaught exception (std::string): {}", s);
        } catch (const char* s) {
            if (logger) logger->critical("Uncaught exception (const char*): {}", s ? s : "(null)");
        } catch (...) {
            if (logger) logger->critical("Uncaught exception of unknown type");
        }
    } else if (logger) {
        logger->critical("std::terminate called without an active exception");
    }
    // Shutdown flushes the asynchronous queue so the critical line reaches the file; its own
    // exceptions are swallowed because abort must still follow.
    try {
        spdlog::shutdown();
    } catch (...) {
    }
    // abort raises SIGABRT, so when the handlers are installed fatalSignalHandler also appends a
    // backtrace.
    std::abort();
}

}  // namespace

spdlog::level::level_enum levelFromText(const std::string& text) {
    if (text == "TRACE") return spdlog::level::trace;
    if (text == "DEBUG") return spdlog::level::debug;
    if (text == "INFO") return spdlog::level::info;
    if (text == "WARN") return spdlog::level::warn;
    if (text == "ERROR") return spdlog::level::err;
    return spdlog::level::info;
}

void setCrashLogPath(const std::string& path) {
    const size_t n = std::min(path.size(), kCrashPathSize - 1);
    std::memcpy(crashLogPath, path.data(), n);
    crashLogPath[n] = '\0';
}

void installCrashHandlers() {
    // The first backtrace() loads the unwinder, which allocates: do it now rather than inside the
    // handler, where the heap may be corrupt.
    void* warmUp[1];
    ::backtrace(warmUp, 1);
    struct sigaction action {};
    action.sa_handler = fatalSignalHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGABRT, &action, nullptr);
    std::set_terminate(terminateHandler);
}

void setupLogging(const std::string& logDir, const std::string& programName, const std::string& levelText) {
    const std::string path = logDir + programName + ".log";
    setCrashLogPath(path);
    // Created once per process, with an 8192-entry queue and one worker thread; a second set-up
    // reuses it.
    if (!spdlog::thread_pool()) spdlog::init_thread_pool(8192, 1);
    // A logger left registered by an earlier set-up in this process is replaced.
    spdlog::drop(kMainLoggerName);
    // Clears the pointer cached by raw(), which would otherwise still point at the logger dropped
    // just above.
    reset();
    auto logger = spdlog::create_async<Morvane::Utf8FileSink>(kMainLoggerName, path, false);
    spdlog::set_default_logger(logger);
    const auto level = levelFromText(levelText);
    auto found = spdlog::get(kMainLoggerName);
    found->set_level(level);
    // The flush level equals the log level, so every message that passes the level filter is
    // flushed at once; with WARN, for example, each warning and error is flushed.
    found->flush_on(level);
    installCrashHandlers();
    found->info("Morvane logging started and configured for {}.", levelText);
    // Absolute, so that a user reading standard error finds it from wherever the run started.
    std::error_code ec;
    const auto where = std::filesystem::absolute(path, ec);
    setMainLogPath(ec ? path : where.lexically_normal().string());
}

std::string mainLogPath() {
    std::lock_guard<std::mutex> lock(mainLogPathMutex);
    return mainLogPathText;
}

void stopLogging() {
    setMainLogPath("");
    reset();
    if (auto logger = spdlog::get(kMainLoggerName)) logger->flush();
    spdlog::shutdown();
    spdlog::drop_all();
}

}  // namespace etllog
