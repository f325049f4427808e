#pragma once
// A run folder for the program tests that drive the real binary over CSV files: source/ with the
// CSV files, out/, idx/, logs/, the mapping document and the configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/test_support.h"

namespace morvane_test {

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
};

struct RunFolder {
    TempDir dir;
    std::filesystem::path run = dir / "run";
    // Written into the tool configuration block (for example "new mode: true").
    std::string toolExtra;

    RunFolder(const MappingBuilder& mapping, const std::map<std::string, std::string>& sources) {
        std::filesystem::create_directories(run / "out");
        std::filesystem::create_directories(run / "idx");
        setSources(sources);
        mapping.write(run / "mapping.json.gz");
    }
    void setSources(const std::map<std::string, std::string>& sources) const {
        std::filesystem::create_directories(run / "source");
        for (const auto& [name, text] : sources) writeFile(run / "source" / name, text);
    }
    // `cdmExtra` goes inside the CDM database block.
    RunOutcome go(int workers, const std::string& cdmExtra = "") const {
        writeFile(run / "etl.conf",
                  "source database { driver: csv connection string: \"source/\" }\n"
                  "cdm database { driver: csv connection string: \"out/\" " +
                      cdmExtra +
                      " }\n"
                      "logging { log level: INFO log directory: logs/ }\n"
                      "rabbit configuration { hat file: mapping.json.gz }\n"
                      "tool configuration { index directory: idx/ worker threads: " +
                      std::to_string(workers) + " " + toolExtra + " }\n");
        RunOutcome r{runProgram(MORVANE_BINARY, run / "etl.conf", dir.path()), {}};
        r.why = "exit code " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err +
                "--- morvane.log\n" + log("morvane");
        return r;
    }
    std::string log(const std::string& name) const {
        std::error_code ec;
        return std::filesystem::exists(run / "logs" / (name + ".log"), ec)
                   ? readFile(run / "logs" / (name + ".log"))
                   : "";
    }
    // The header line, then the other lines sorted: the order of the rows is not fixed.
    std::vector<std::string> rows(const std::string& table) const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(run / "out" / table));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (lines.size() > 1) std::sort(lines.begin() + 1, lines.end());
        return lines;
    }
    // Every file below the index directory, relative to it, sorted.
    std::vector<std::string> indexFiles() const {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(run / "idx"))
            if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), run / "idx").string());
        std::sort(files.begin(), files.end());
        return files;
    }
};

}  // namespace morvane_test
