#pragma once
// A run folder for the program tests that drive the real binary over CSV files: source/ with the
// CSV files, out/, idx/, logs/, the mapping document and the configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/test_support.h"

namespace morvane_test {

using Lines = std::vector<std::string>;

// The lines of `text`, without their line ends.
inline Lines linesOf(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every log file in `dir` but run.log, the main log first, each other one under a "--- name" line;
// empty when there is none.
inline std::string logsIn(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return "";
    std::string text = std::filesystem::exists(dir / "morvane.log", ec) ? readFile(dir / "morvane.log") : "";
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename() != "morvane.log" && entry.path().filename() != "run.log")
            text += "--- " + entry.path().filename().string() + "\n" + readFile(entry.path());
    return text;
}

// What a failed expectation on a run needs: the exit code, standard output and error, and every
// log file in `logDir`.
inline std::string whyOf(const ProgramRun& r, const std::filesystem::path& logDir) {
    return "exit code " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err +
           "--- logs\n" + logsIn(logDir);
}

// The lines of a CSV file's text: the header line, then the other lines sorted (the order of the
// rows is not fixed).
inline Lines sortedRows(const std::string& text) {
    Lines lines = linesOf(text);
    if (lines.size() > 1) std::sort(lines.begin() + 1, lines.end());
    return lines;
}

// The bodies of the database blocks of CSV files in source/ and out/.
inline constexpr char kCsvSource[] = "driver: csv connection string: \"source/\"";
inline constexpr char kCsvTarget[] = "driver: csv connection string: \"out/\"";

// A run's configuration: the bodies of the two database blocks, logging to logs/ at `logLevel`, the
// mapping document mapping.json.gz, and `tool` added to the tool configuration block.
inline std::string configurationText(int workers, const std::string& source = kCsvSource,
                                     const std::string& cdm = kCsvTarget, const std::string& tool = "",
                                     const std::string& logLevel = "INFO") {
    return "source database { " + source + " }\ncdm database { " + cdm + " }\nlogging { log level: " + logLevel +
           " log directory: logs/ }\nrabbit configuration { hat file: mapping.json.gz }\n"
           "tool configuration { " +
           tool + (tool.empty() ? "" : " ") + "worker threads: " + std::to_string(workers) + " }\n";
}

// The last line of `text` that is not empty.
inline std::string lastLineOf(const std::string& text) {
    Lines lines = linesOf(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines.empty() ? "" : lines.back();
}

// The line of a log that names what failed: the last one before the log says it stops.
inline std::string failureLineOf(const std::string& log) {
    Lines lines = linesOf(log);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (!lines.empty() && lines.back().find("Morvane logging stops") != std::string::npos) lines.pop_back();
    return lines.empty() ? "" : lines.back();
}

// The binary a run with these options runs: the program morvane unless the options name another.
inline std::string binaryOf(const RunOptions& options) {
    return options.binary.empty() ? std::string(MORVANE_BINARY) : options.binary;
}

struct RunOutcome : ProgramRun {
    std::string why;

    // table -> count of its table_loaded events; every table is expected to store what it sent.
    std::map<std::string, int64_t> loadedCounts() const {
        std::map<std::string, int64_t> counts;
        for (const auto& e : named("table_loaded")) {
            EXPECT_EQ(e.at("failed_inserts").as_int64(), 0) << why;
            counts[std::string(e.at("table").as_string())] = e.at("count").as_int64();
        }
        return counts;
    }
    // table -> {written, rejected} of its table_loaded event; every table is expected to store
    // what it sent.
    std::map<std::string, std::pair<int64_t, int64_t>> loaded() const {
        std::map<std::string, std::pair<int64_t, int64_t>> counts;
        for (const auto& e : named("table_loaded")) {
            EXPECT_EQ(e.at("failed_inserts").as_int64(), 0) << why;
            counts[std::string(e.at("table").as_string())] = {e.at("count").as_int64(), e.at("rejected").as_int64()};
        }
        return counts;
    }
    // The table_loaded event of `table`, whatever its counts.
    std::optional<boost::json::object> tableLoaded(const std::string& table) const {
        for (const auto& e : named("table_loaded"))
            if (e.at("table").as_string() == table) return e;
        return std::nullopt;
    }
    // table -> kind of its table_error events.
    std::multimap<std::string, std::string> tableErrors() const {
        std::multimap<std::string, std::string> errors;
        for (const auto& e : named("table_error"))
            errors.emplace(std::string(e.at("table").as_string()), std::string(e.at("kind").as_string()));
        return errors;
    }
    // The status of the closing step_end event.
    std::string status() const {
        return events.empty() || events.back().at("event").as_string() != "step_end"
                   ? "(no step_end)"
                   : std::string(events.back().at("status").as_string());
    }
};

struct RunFolder {
    TempDir dir;
    std::filesystem::path run = dir / "run";
    // Written into the tool configuration block (for example "new mode: true").
    std::string toolExtra;
    // When not empty, the content of an automation block.
    std::string automation;
    // When not empty, the content of the source database block, in place of the CSV files.
    std::string source;

    // The CSV target holds a file for each CDM table the document maps, with the columns the
    // document fills, as a database test's sandbox holds its tables: a new file would hold every
    // column of the CDM table, whose NOT NULL ones these small documents leave empty. A test of
    // what a run does to an empty folder calls emptyTarget().
    RunFolder(const MappingBuilder& mapping, const std::map<std::string, std::string>& sources) {
        std::filesystem::create_directories(run / "out");
        std::filesystem::create_directories(run / "idx");
        setSources(sources);
        mapping.write(run / "mapping.json.gz");
        for (const auto& [table, header] : mapping.filledColumns()) writeFile(run / "out" / table, header + "\n");
    }
    // Removes every file of the CSV target.
    void emptyTarget() const {
        for (const auto& entry : std::filesystem::directory_iterator(run / "out")) std::filesystem::remove_all(entry);
    }
    void setSources(const std::map<std::string, std::string>& sources) const {
        std::filesystem::create_directories(run / "source");
        for (const auto& [name, text] : sources) writeFile(run / "source" / name, text);
    }
    // `cdmExtra` goes inside the CDM database block.
    RunOutcome go(int workers, const std::string& cdmExtra = "") const {
        std::string conf = configurationText(workers, source.empty() ? std::string(kCsvSource) : source,
                                             kCsvTarget + (" " + cdmExtra), "index directory: idx/ " + toolExtra);
        if (!automation.empty()) conf += "automation { " + automation + " }\n";
        writeFile(run / "etl.conf", conf);
        return goAsConfigured();
    }
    // Runs on the configuration the folder holds.
    RunOutcome goAsConfigured(const RunOptions& options = {}) const {
        RunOutcome r{runProgram(binaryOf(options), run / "etl.conf", dir.path(), options), {}};
        r.why = "exit code " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err +
                "--- morvane.log\n" + log("morvane");
        return r;
    }
    // The log file logs/<name>.log, empty when there is none.
    std::string log(const std::string& name) const {
        std::error_code ec;
        return std::filesystem::exists(run / "logs" / (name + ".log"), ec)
                   ? readFile(run / "logs" / (name + ".log"))
                   : "";
    }
    // Every log file of the run but run.log, the main log first.
    std::string logs() const { return logsIn(run / "logs"); }
    std::string why(const ProgramRun& r) const { return whyOf(r, run / "logs"); }
    // The line that names what failed: the last one before the log says it stops.
    std::string failureLine() const { return failureLineOf(log("morvane")); }
    // The CDM file of `table`.
    std::filesystem::path out(const std::string& table) const { return run / "out" / table; }
    std::string file(const std::string& table) const { return readFile(out(table)); }
    // Its header line, then the other lines sorted.
    Lines rows(const std::string& table) const { return sortedRows(file(table)); }
    // Every file below the index directory, relative to it, sorted.
    std::vector<std::string> indexFiles() const {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(run / "idx"))
            if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), run / "idx").string());
        std::sort(files.begin(), files.end());
        return files;
    }
    // The files of the tables against their expected lines, header first: one worker writes the
    // rows in source order; several write them in an order of their own.
    void expectFiles(int workers, const std::map<std::string, Lines>& expected, const std::string& why = "") const {
        for (auto [table, lines] : expected) {
            if (workers == 1) {
                EXPECT_EQ(linesOf(file(table)), lines) << table << "\n" << why;
                continue;
            }
            std::sort(lines.begin() + 1, lines.end());
            EXPECT_EQ(rows(table), lines) << table << "\n" << why;
        }
    }
};

// A copy of the bundled CSV-to-CSV example (source files, mapping document, configuration) in
// run/ of a temporary folder: the files version control holds, never the CDM files and logs that
// scripts/demo or an earlier run wrote beside them.
struct ExampleFolder {
    TempDir dir;
    std::filesystem::path run = dir / "run";

    ExampleFolder() { copyTrackedFiles(std::filesystem::path(MORVANE_EXAMPLES_DIR) / "csv-to-csv", run); }
    std::filesystem::path conf() const { return run / "etl.conf"; }
    void writeConf(const std::string& text) const { writeFile(conf(), text); }
    RunOutcome go(const RunOptions& options = {}) const {
        RunOutcome r{runProgram(binaryOf(options), conf(), dir.path(), options), {}};
        r.why = whyOf(r, run / "logs");
        return r;
    }
};

}  // namespace morvane_test
