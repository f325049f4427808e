// Reports from sanitizers that concern libraries, not this code.

// The PostgreSQL ODBC driver leaks a little memory for each connection that the server ends (the
// pool tests terminate sessions on purpose).
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbcw.so\n"; }

// spdlog's logging thread lives in an uninstrumented shared library: ThreadSanitizer cannot see its
// atomic reference counting and reports the logger's release on that thread as a race.
extern "C" const char* __tsan_default_suppressions() { return "race:libspdlog.so\n"; }
