#pragma once
// Ends the run in order on SIGTERM or SIGINT: a line per unfinished table with the rows its target
// holds, one critical log line naming the signal, the failed step_end event, no table file left
// with a half-written block, and exit code 128 + the signal. SIGPIPE and SIGXFSZ are ignored, so
// that the write they would interrupt fails with an error instead.
namespace signalwatch {

// Blocks the two signals in the calling thread, and so in every thread started after it, and
// starts the thread that waits for them; ignores SIGPIPE and SIGXFSZ. Call it first in main,
// before any other thread exists.
class SignalWatch {
public:
    SignalWatch();
    // Stops the watcher unless stop() has done so.
    ~SignalWatch();
    SignalWatch(SignalWatch const&) = delete;
    SignalWatch& operator=(SignalWatch const&) = delete;

    // Stops watching, before main emits its own step_end. The signals stay blocked, so one that
    // comes afterwards no longer interrupts the ending run. When a signal is being handled, this
    // never returns: that handling ends the process.
    void stop();
};

// The text of a signal as the log line gives it, e.g. "SIGTERM (signal 15)".
const char* signalName(int sig);

}  // namespace signalwatch
