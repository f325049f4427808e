/*
 * Counts live guards under one mutex: the first constructor flushes stderr, saves descriptor 2
 * with dup and points it at /dev/null. Only the destructor that brings the count back to zero
 * flushes and restores the saved descriptor.
 */
#include "threads/suppress_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

std::mutex stderrMutex;
int nesting = 0;      // guards alive
int savedStderr = -1;  // the real descriptor 2 while redirected, else -1

}  // namespace

SuppressStderr::SuppressStderr() {
    std::lock_guard<std::mutex> lock(stderrMutex);
    // Nested or concurrent guards only raise the count.
    if (nesting++ > 0) return;
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    // When dup or open fails, stderr stays as it was and savedStderr stays -1, so the last
    // destructor restores nothing.
    if (saved < 0) return;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) {
        close(saved);
        return;
    }
    if (dup2(devNull, STDERR_FILENO) < 0) {
        close(saved);
    } else {
        savedStderr = saved;
    }
    close(devNull);
}

SuppressStderr::~SuppressStderr() {
    std::lock_guard<std::mutex> lock(stderrMutex);
    if (--nesting > 0) return;
    if (savedStderr >= 0) {
        std::fflush(stderr);
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);
        savedStderr = -1;
    }
}
