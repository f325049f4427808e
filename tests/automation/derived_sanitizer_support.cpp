// The PostgreSQL ODBC driver keeps a few allocations until process exit; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbcw.so\n"; }
