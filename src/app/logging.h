#pragma once
// The main logger's set-up and shut-down, and the last-resort crash and terminate handlers.
#include <spdlog/common.h>
#include <string>

namespace etllog {

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"; anything else is info.
spdlog::level::level_enum levelFromText(const std::string& text);

// Creates the asynchronous main logger on <logDir><programName>.log (appending), sets its level and
// flush level, makes it the default logger, installs the crash handlers and logs the start line.
// Throws std::exception when the file cannot be opened.
void setupLogging(const std::string& logDir, const std::string& programName, const std::string& levelText);

// The main log's absolute path, for the lines on standard error that send the user to it; empty
// while logging is not set up. Any thread may ask.
std::string mainLogPath();

// Installs the fatal-signal handler (SIGSEGV, SIGABRT) and the terminate handler.
void installCrashHandlers();

// The path the fatal-signal handler appends to; at most 4,095 characters are kept.
void setCrashLogPath(const std::string& path);

// Flushes and drops every logger and stops the asynchronous worker. The main logger pointer is
// forgotten first, so nothing logs through it afterwards.
void stopLogging();

}  // namespace etllog
