// Starting the worker threads when the system refuses new threads.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <string>

#include "threads/thread_manager.h"

namespace {

// From here on this process can start no thread: clone3 is "not there" (the C library then falls
// back to clone) and clone of a thread fails as when the system has none left.
bool refuseNewThreads() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// 100,000 workers asked for and none can be had: the error says how many were asked for and what
// to change, instead of the bare system text. Checked in a child, which alone loses its threads.
TEST(ThreadStart, RefusedWorkerThreadsAreNamedInTheError) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ThreadManager threads(100000);
        if (!refuseNewThreads()) ::_exit(3);
        try {
            threads.start();
        } catch (std::exception const& e) {
            std::string text = e.what();
            bool named = text.find("Cannot start 100000 worker threads (0 started)") != std::string::npos &&
                         text.find("worker threads' in the configuration") != std::string::npos;
            ::_exit(named ? 0 : 1);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 1: the error did not name the count; 2: no error; 3: the filter could not be set.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
