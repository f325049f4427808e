#pragma once
// Silences the process's standard error while a database connection opens: client libraries and ODBC
// drivers print their own noise there. The redirection affects the whole process, so guards on
// several threads share one: the first guard in points descriptor 2 at "/dev/null", the last one out
// puts the saved descriptor back.
class SuppressStderr {
public:
    SuppressStderr();
    ~SuppressStderr();
    SuppressStderr(const SuppressStderr&) = delete;
    SuppressStderr& operator=(const SuppressStderr&) = delete;
};
