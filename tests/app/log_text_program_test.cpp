// Text from a source cannot change the structure of a run's logs, on the real binary: a value
// holding a line break and a line that looks like the log's own, terminal controls (ESC, BEL, a
// carriage return, DEL, a C1 control) or 100,044 characters reaches every writer that quotes a
// value (a CSV cell that is no date, in the main log; in the table's log, the target's refusal and
// its "Failed record" block, AsInt()'s refusal of the row, AsDate()'s count of what it could not
// read) and the structured events' reject sample. Every line of every log file is one the program
// wrote, each value on it shown escaped and a long one cut, with its length.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"
#include "util/utf8_text.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;

// A line in the form of the logs' own, after a line break.
const std::string kForged = "x\n[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED";
const std::string kForgedShown = "x\\x0A[2020-01-01 00:00:00.000] [Morvane] [critical] FORGED";
const std::string kControls = "\x1B[2J\x07" "bell\r\x7F\xC2\x85" "nel";
const std::string kLong = std::string(100044, 'z');

// observation from notes.csv: t into an INTEGER column as it is (the target refuses it), i through
// AsInt() (a text that is no number fails the row), d through AsDate() (a text that is no date
// leaves the column empty), and c a cell typed DATE (a text that is no date is NULL, and the
// required column then makes the target refuse the row).
MappingBuilder notesMapping() {
    MappingBuilder m;
    m.source("notes.csv", {{"id", "INT"}, {"t", "VARCHAR"}, {"i", "VARCHAR"}, {"d", "VARCHAR"}, {"c", "DATE"}});
    m.cdm("observation", {{"observation_id", "INTEGER", false},
                          {"person_id", "INTEGER", false},
                          {"observation_date", "DATE", false},
                          {"observation_datetime", "DATETIME"},
                          {"value_as_concept_id", "INTEGER"},
                          {"visit_occurrence_id", "INTEGER"}});
    m.tableMap("notes.csv", "observation");
    m.fieldMap("notes.csv", "id", "observation", "observation_id");
    m.fieldMap("notes.csv", "id", "observation", "person_id");
    m.fieldMap("notes.csv", "c", "observation", "observation_date");
    m.fieldMap("notes.csv", "t", "observation", "value_as_concept_id");
    m.fieldMap("notes.csv", "i", "observation", "visit_occurrence_id", "AsInt()");
    m.fieldMap("notes.csv", "d", "observation", "observation_datetime", "AsDate()");
    return m;
}

std::string quoted(std::string const& text) {
    std::string out = "\"";
    for (char ch : text) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

// One clean row, then each hostile text in each of t, i, d and c.
std::string notesCsv() {
    std::string csv = "id,t,i,d,c\n1,12,7,2020-01-01,2020-01-01\n";
    long long id = 2;
    for (std::string const& text : {kForged, kControls, kLong}) {
        for (int column = 0; column < 4; ++column) {
            std::string cells[4] = {"12", "7", "2020-01-01", "2020-01-01"};
            cells[column] = quoted(text);
            csv += std::to_string(id++) + "," + cells[0] + "," + cells[1] + "," + cells[2] + "," + cells[3] + "\n";
        }
    }
    return csv;
}

// Whether a line of a log file is one the program wrote: it begins with the log's prefix (the time
// of the run, then the logger's name in brackets), or it is a field line of the "Failed record"
// block that began above it.
bool programLine(std::string const& line, bool inBlock) {
    if (line.size() > 27 && line[0] == '[' && line[20] == '.' && line[24] == ']' && line.compare(25, 2, " [") == 0)
        return !line.starts_with("[2020-01-01 00:00:00.000]");
    if (!inBlock) return false;
    std::size_t const name = line.find(" (");
    return name != std::string::npos && name > 0 && line.find("): ", name) != std::string::npos;
}

TEST(LogTextProgram, ASourceValueCannotBeginALineOfAnyLogNorReachItRaw) {
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder run(notesMapping(), {{"notes.csv", notesCsv()}});
        RunOutcome const r = run.go(workers);
        ASSERT_EQ(r.exitCode, 1) << r.why.substr(0, 20000);

        std::map<std::string, std::string> files;
        for (auto const& entry : std::filesystem::directory_iterator(run.run / "logs"))
            files[entry.path().filename().string()] = morvane_test::readFile(entry.path());
        ASSERT_TRUE(files.count("morvane.log") && files.count("observation.log") && files.count("run.log"));
        for (auto const& [name, text] : files) {
            SCOPED_TRACE(name);
            bool inBlock = false;
            for (std::string const& line : morvane_test::linesOf(text)) {
                EXPECT_TRUE(programLine(line, inBlock)) << line.substr(0, 300);
                EXPECT_FALSE(Morvane::needsShowing(line)) << line.substr(0, 300);
                EXPECT_LT(line.size(), 2000u) << line.substr(0, 300);
                inBlock = line.ends_with("Failed record:") || (inBlock && !line.starts_with("["));
            }
        }

        std::string const& table = files["observation.log"];
        std::string const& main = files["morvane.log"];
        // The target's refusal of the text and its row's block; AsInt()'s refusal of the row; AsDate()'s count.
        std::vector<std::string> const shown = {
            "and the row has the text \"" + kForgedShown + "\"", "value_as_concept_id (1): \"" + kForgedShown + "\"",
            "Couldn't use `" + kForgedShown + "' as", "`" + kForgedShown + "' (d)",
            "\\x1B[2J\\x07bell\\x0D\\x7F\\xC2\\x85nel",
            "\"" + std::string(Morvane::kShownCharacters, 'z') + "...\" (100044 characters)"};
        for (std::string const& expected : shown)
            EXPECT_NE(table.find(expected), std::string::npos) << expected << "\n--- observation.log\n"
                                                               << table.substr(0, 20000);
        EXPECT_NE(main.find("The value '" + kForgedShown + "' of field `c'"), std::string::npos) << main.substr(0, 20000);

        // The events' texts show a row's text as the logs do.
        auto const loaded = r.tableLoaded("observation");
        ASSERT_TRUE(loaded.has_value()) << r.out.substr(0, 5000);
        std::string const sample(loaded->at("reject_sample").as_string());
        EXPECT_NE(sample.find("Couldn't use `"), std::string::npos) << sample;
        for (boost::json::object const& event : r.events)
            for (auto const& [key, value] : event)
                if (value.is_string()) {
                    EXPECT_FALSE(Morvane::needsShowing(value.as_string())) << key << ": " << value.as_string();
                    EXPECT_LT(value.as_string().size(), 2000u) << key;
                }
    }
}

// TraceWhen's lines of each rule step show the values they name as every other writer does: a
// value's line break escaped, a 100,044-character value cut with its length.
TEST(LogTextProgram, TracedRuleStepsShowTheirValuesEscapedAndCut) {
    MappingBuilder m;
    m.source("notes.csv", {{"id", "INT"}, {"t", "VARCHAR"}});
    m.cdm("observation",
          {{"observation_id", "INTEGER", false}, {"person_id", "INTEGER", false}, {"observation_source_value", "VARCHAR"}},
          R"(TraceWhen(:id, ["2", "3"]))");
    m.tableMap("notes.csv", "observation");
    m.fieldMap("notes.csv", "id", "observation", "observation_id");
    m.fieldMap("notes.csv", "id", "observation", "person_id");
    m.fieldMap("notes.csv", "t", "observation", "observation_source_value", R"(Concat(:t, "!"))");
    const std::string notes = "id,t\n1,plain\n2," + quoted(kForged) + "\n3," + quoted(kLong) + "\n";
    for (int workers : kWorkerCounts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder run(m, {{"notes.csv", notes}});
        RunOutcome const r = run.go(workers);
        std::string steps;
        for (auto const& entry : std::filesystem::directory_iterator(run.run / "logs")) {
            bool inBlock = false;
            for (std::string const& line : morvane_test::linesOf(morvane_test::readFile(entry.path()))) {
                EXPECT_TRUE(programLine(line, inBlock)) << entry.path().filename() << ": " << line.substr(0, 300);
                EXPECT_LT(line.size(), 2000u) << line.substr(0, 300);
                inBlock = line.ends_with("Failed record:") || (inBlock && !line.starts_with("["));
                if (line.find("[TRACE] Field 'observation_source_value' rule ") != std::string::npos)
                    steps += line + "\n";
            }
        }
        EXPECT_NE(steps.find("t=\"" + kForgedShown + "\""), std::string::npos) << steps << r.why.substr(0, 5000);
        EXPECT_NE(steps.find("t=\"" + std::string(Morvane::kShownCharacters, 'z') + "...\" (100044 characters)"),
                  std::string::npos)
            << steps.substr(0, 5000);
    }
}

}  // namespace
