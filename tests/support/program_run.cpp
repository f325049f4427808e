/*
 * Starts the program through std::system with one shell command built from quoted arguments, an
 * environment prefix and a timeout. Standard error always goes to a file in the scratch folder;
 * standard output goes to a file as well unless the run asks for a closed pipe. After the run it
 * reads the files back into a ProgramRun and adds test failures for a timeout or a sanitizer
 * report. For structured output it then parses each line of standard output as a JSON event, which
 * named() filters by kind.
 */
#include "support/program_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <sstream>

#include "support/test_support.h"
#include "support/waiting.h"

namespace morvane_test {

std::vector<boost::json::object> ProgramRun::named(const std::string& event) const {
    std::vector<boost::json::object> list;
    for (const auto& e : events)
        if (e.at("event").as_string() == event) list.push_back(e);
    return list;
}

namespace {

// `text` as one shell word.
std::string quoted(const std::string& text) {
    std::string word = "'";
    // Each ' becomes '\'' (close, escaped quote, reopen), e.g. it's becomes 'it'\''s'.
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

}  // namespace

std::vector<boost::json::object> eventsOf(const std::string& out) {
    std::vector<boost::json::object> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Blank lines, such as one after the last LF, are skipped rather than reported.
        if (line.empty()) continue;
        boost::system::error_code ec;
        auto value = boost::json::parse(line, ec);
        if (!ec && value.is_object()) events.push_back(value.as_object());
        else ADD_FAILURE() << "not an event line on standard output: " << line;
    }
    return events;
}

ProgramRun runProgram(const std::string& binary, const std::filesystem::path& conf,
                      const std::filesystem::path& scratch, const RunOptions& options) {
    return runWithArguments(binary, {conf.string()}, scratch, options);
}

ProgramRun runWithArguments(const std::string& binary, const std::vector<std::string>& arguments,
                            const std::filesystem::path& scratch, const RunOptions& options) {
    const std::filesystem::path out = scratch / "stdout.txt";
    const std::filesystem::path err = scratch / "stderr.txt";
    std::string words;
    for (const auto& argument : arguments) words += " " + quoted(argument);
    // The PostgreSQL ODBC driver never frees the error record of a statement that failed; as in the
    // test binaries, a leak report from inside it is not the program's.
    const std::filesystem::path suppressions = scratch / "lsan_suppressions.txt";
    writeFile(suppressions, "leak:psqlodbcw.so\n");
    const std::string env = "env LSAN_OPTIONS=suppressions=" + quoted(suppressions.string()) + " " +
                            (options.structuredOutput ? "MORVANE_STRUCTURED_STDOUT=1 " : "");
    std::string program = env + binary + words;
    if (!options.shellSetup.empty())
        program = env + "/bin/sh -c '" + options.shellSetup + "; exec \"$0\" \"$@\"' " + binary + words;
    const std::string bound = std::to_string(kHangBound.count());
    // timeout exits with 124 when the bound is hit; the check below relies on that code.
    std::string command = "timeout " + bound + " " + program + " 2>'" + err.string() + "'";
    // The cd comes before timeout, so relative paths in the configuration resolve from that
    // folder.
    if (!options.workingDirectory.empty()) command = "cd " + quoted(options.workingDirectory.string()) + " && " + command;
    // A pipe whose reader is gone before the program starts: its first write to standard output
    // fails, however fast the run is (a reader that closes later may find every event written).
    int pipeEnds[2] = {-1, -1};
    if (options.outputClosedEarly) {
        if (pipe(pipeEnds) != 0) ADD_FAILURE() << "pipe failed";
        close(pipeEnds[0]);
        // The write end of the pipe stays open across std::system, so the shell can make that
        // descriptor the program's standard output.
        command += " >&" + std::to_string(pipeEnds[1]);
    } else {
        command += " >'" + out.string() + "'";
    }
    const int status = std::system(command.c_str());
    if (options.outputClosedEarly) close(pipeEnds[1]);
    ProgramRun r;
    // A run ended by a signal does not count as an exit and gives -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = options.outputClosedEarly ? std::string() : readFile(out);
    r.err = readFile(err);
    EXPECT_NE(r.exitCode, 124) << "the run did not end within " << bound << " s, as only a hang does:" << words;
    for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(r.err.find(report), std::string::npos) << words << "\n" << r.err;
    // Plain, unstructured or closed output is returned without parsing, so events stays empty.
    if (options.outputClosedEarly || options.plainOutput || !options.structuredOutput) return r;
    r.events = eventsOf(r.out);
    return r;
}

}  // namespace morvane_test
