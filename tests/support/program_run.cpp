#include "support/program_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <sstream>

#include "support/test_support.h"

namespace morvane_test {

std::vector<boost::json::object> ProgramRun::named(const std::string& event) const {
    std::vector<boost::json::object> list;
    for (const auto& e : events)
        if (e.at("event").as_string() == event) list.push_back(e);
    return list;
}

ProgramRun runProgram(const std::string& binary, const std::filesystem::path& conf,
                      const std::filesystem::path& scratch, const RunOptions& options) {
    const std::filesystem::path out = scratch / "stdout.txt";
    const std::filesystem::path err = scratch / "stderr.txt";
    const std::filesystem::path code = scratch / "exit_code.txt";
    std::string program = "env MORVANE_STRUCTURED_STDOUT=1 " + binary + " '" + conf.string() + "'";
    if (!options.shellSetup.empty())
        program = "env MORVANE_STRUCTURED_STDOUT=1 /bin/sh -c '" + options.shellSetup + "; exec \"$0\" \"$1\"' " +
                  binary + " '" + conf.string() + "'";
    std::string command = "timeout 120 " + program + " 2>'" + err.string() + "'";
    // The exit code of the program, not of the reader at the pipe's end.
    if (options.outputClosedEarly)
        command = "(" + command + "; echo $? >'" + code.string() + "') | head -c 1 >'" + out.string() + "'";
    else
        command += " >'" + out.string() + "'";
    const int status = std::system(command.c_str());
    ProgramRun r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (options.outputClosedEarly) {
        const std::string text = std::filesystem::exists(code) ? readFile(code) : "";
        r.exitCode = text.empty() ? -1 : std::stoi(text);
    }
    r.out = readFile(out);
    r.err = readFile(err);
    EXPECT_NE(r.exitCode, 124) << "the run did not end within 120 s: " << conf;
    for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(r.err.find(report), std::string::npos) << r.err;
    if (options.outputClosedEarly) return r;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        boost::system::error_code ec;
        auto value = boost::json::parse(line, ec);
        if (!ec && value.is_object()) r.events.push_back(value.as_object());
        else ADD_FAILURE() << "not an event line on standard output: " << line;
    }
    return r;
}

}  // namespace morvane_test
