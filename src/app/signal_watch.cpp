#include "app/signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "app/etllog.h"
#include "app/logging.h"
#include "app/structured_log.h"
#include "util/exit_guard.h"

namespace signalwatch {
namespace {

int signalFd = -1;
int stopPipe[2] = {-1, -1};
std::thread watcher;

// Everything after the signal runs on the watcher thread, not in a signal handler, so it may lock,
// allocate and log.
[[noreturn]] void endOnSignal(int sig) {
    // No write of a table file is in progress from here on, and none starts.
    Morvane::exitguard::writeGate().lock();
    Morvane::exitguard::removeTemporaries();
    // A batch being committed is waited for and counted, and none commits after the counts are
    // read. A server that does not answer its commit is not waited for beyond a bound: nothing
    // hangs, though its table's count may then miss that batch.
    (void)Morvane::exitguard::commitGate().try_lock_for(std::chrono::seconds(10));
    // What the next run needs of this one (the sequences of the ids handed out) is kept now that
    // no row reaches a target any more: an id taken after this is never stored in a table.
    auto const unkept = Morvane::exitguard::runExitSteps();
    std::string line = std::string("Received ") + signalName(sig) + ": the run is stopped before its end";
    // What is in the targets now stays there: say how much of each table that was still being written.
    auto const tables = Morvane::exitguard::unfinishedTables();
    // And the totals a run that ends would have told.
    auto const notes = Morvane::exitguard::exitNotes();
    std::string const logPath = etllog::mainLogPath();
    if (spdlog::logger* logger = etllog::raw()) {
        // Workers go on until the process ends and may hold any logger: none is destroyed, all
        // are silenced, and what they queued before is written out before the closing lines.
        static std::vector<std::shared_ptr<spdlog::logger>> kept;
        auto const level = logger->level();
        spdlog::apply_all([](std::shared_ptr<spdlog::logger> each) {
            each->set_level(spdlog::level::off);
            each->set_error_handler([](std::string const&) {});
            kept.push_back(std::move(each));
        });
        auto const sinks = logger->sinks();
        spdlog::shutdown();
        auto const write = [&sinks, level](spdlog::level::level_enum at, std::string const& text) {
            if (at < level) return;
            spdlog::details::log_msg const message(etllog::kMainLoggerName, at, text);
            for (auto const& sink : sinks)
                if (sink->should_log(at)) sink->log(message);
        };
        for (auto const& [table, stored] : tables)
            write(spdlog::level::err, "Table " + table + " was not finished: " + std::to_string(stored) + " row" +
                                          (stored == 1 ? "" : "s") + " reached the target");
        for (auto const& note : notes) write(spdlog::level::err, note);
        for (auto const& failure : unkept) write(spdlog::level::critical, failure);
        write(spdlog::level::critical, line);
        write(spdlog::level::info, "Morvane logging stops");
        for (auto const& sink : sinks) sink->flush();
        // The user at the terminal learns why the run ended, and where to read more.
        if (logPath.empty())
            std::fprintf(stderr, "%s\n", line.c_str());
        else
            std::fprintf(stderr, "%s - see the log %s\n", line.c_str(), logPath.c_str());
    } else {
        for (auto const& [table, stored] : tables)
            std::fprintf(stderr, "Table %s was not finished: %llu row%s reached the target\n", table.c_str(),
                         static_cast<unsigned long long>(stored), stored == 1 ? "" : "s");
        for (auto const& note : notes) std::fprintf(stderr, "%s\n", note.c_str());
        for (auto const& failure : unkept) std::fprintf(stderr, "%s\n", failure.c_str());
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    const int code = 128 + sig;
    structured_log::emit_step_end(code, "failed");
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

void watch() {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR: nothing to do
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                endOnSignal(static_cast<int>(info.ssi_signo));
        }
    }
}

}  // namespace

const char* signalName(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM (signal 15)";
        case SIGINT: return "SIGINT (signal 2)";
        default: return "an unexpected signal";
    }
}

SignalWatch::SignalWatch() {
    // A file over the size limit and a reader of standard output that went away would end the
    // process on the spot; ignored, the write fails with an error its writer reports.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (signalFd < 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) {
        // Without a watcher the signals keep their default action rather than being lost.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::perror("Cannot watch for SIGTERM and SIGINT");
        return;
    }
    watcher = std::thread(watch);
}

SignalWatch::~SignalWatch() { stop(); }

void SignalWatch::stop() {
    if (!watcher.joinable()) return;
    char byte = 0;
    while (::write(stopPipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    watcher.join();
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    ::close(signalFd);
    signalFd = stopPipe[0] = stopPipe[1] = -1;
}

}  // namespace signalwatch
