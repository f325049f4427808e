// The tables of rule forms run in process (support/inprocess/table_run.h) many at once, each a copy of
// a CDM table under a name of its own. What they give must be what the real binary gives for the
// same tables: the same rows, in the text the CDM column writes; the same counts of rows written,
// skipped and refused by the target; the same table errors; the same messages in each table's log,
// its warnings among them; and the tables that fail in process are those that fail the binary's run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/each_worker_count.h"
#include "support/inprocess/table_run.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"

namespace {

using morvane_test::kWorkerCounts;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;
using morvane_test::TableCase;
using morvane_test::TableOutcome;

// Row 2 has no a; row 3's codes hold one that AssertNot leaves out; t is text that reads as a number.
constexpr const char* kItems =
    "id,a,codes,t\n"
    "1,5,x;y,12\n"
    "2,,z,007\n"
    "3,7,x;q,-3\n";

// A CDM table from items.csv: its id from id, and one arrow into `target`.
TableCase itemsInto(const std::string& table, const MappingBuilder::Field& target, const std::string& from,
                    const std::string& logic) {
    TableCase c;
    c.table = table;
    c.fields = {{table + "_id", "INTEGER", false}, target};
    c.source = "items.csv";
    c.sourceFields = {{"id", "INT"}, {"a", "INT"}, {"codes", "VARCHAR"}, {"t", "VARCHAR"}};
    c.csv = kItems;
    c.arrows = {{"id", table + "_id"}, {from, target.name, logic}};
    return c;
}

using Lines = std::vector<std::string>;

Lines linesOf(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Lines sortedLines(const std::string& text) {
    Lines lines = linesOf(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The text with each whole-word `from' (the table's name in process) as `to' (its name in the run
// of the binary).
std::string renamed(std::string text, const std::string& from, const std::string& to) {
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        const std::size_t end = at + from.size();
        if ((at > 0 && word(text[at - 1])) || (end < text.size() && word(text[end]))) {
            at = end;
            continue;
        }
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// A table's log file of the binary: its messages without the time, logger and level in front, sorted
// (several workers write in an order of their own); and its warnings in the order written, each one
// line (their line breaks as blanks, as the in-process run keeps them).
struct TableLog {
    Lines messages;
    Lines warnings;
};

TableLog tableLogOf(const std::string& text) {
    static const std::regex prefix(R"(^\[[^\]]*\] \[[^\]]*\] \[([a-z]+)\] )");
    TableLog log;
    bool inWarning = false;
    for (const std::string& line : linesOf(text)) {
        std::smatch m;
        if (std::regex_search(line, m, prefix)) {
            const std::string message = line.substr(static_cast<std::size_t>(m.length(0)));
            log.messages.push_back(message);
            inWarning = m[1] == "warning" || m[1] == "error" || m[1] == "critical";
            if (inWarning) log.warnings.push_back(message);
        } else {
            // The rest of a message of several lines.
            log.messages.push_back(line);
            if (inWarning) log.warnings.back() += " " + line;
        }
    }
    std::sort(log.messages.begin(), log.messages.end());
    return log;
}

// Each worker count a test of its own, so that each test stays short under the sanitizers.
using TableRunProgram = morvane_test::EachWorkerCount;
INSTANTIATE_TEST_SUITE_P(WorkerCounts, TableRunProgram, ::testing::ValuesIn(kWorkerCounts),
                         morvane_test::workerCountName);

TEST_P(TableRunProgram, TablesRunInProcessGiveWhatTheBinaryGives) {
    // Each case into a CDM table of its own, so that the binary runs them all at once too.
    const std::vector<TableCase> cases = {
        // A fallback group into an integer column.
        itemsInto("drug_exposure", {"quantity", "INTEGER"}, "a", "{ :a * 2 => :v } (:v) || { SetValue(-1) => :v } (:v)"),
        // Text into an integer column is written as the number it reads as, and a number into a
        // text column as its text.
        itemsInto("measurement", {"value_as_concept_id", "INTEGER"}, "t", "Trim()"),
        itemsInto("visit_occurrence", {"visit_source_value", "VARCHAR"}, "a", ":a + 1"),
        // A row left out by AssertNot after a Spawn is counted as skipped.
        itemsInto("observation", {"value_as_string", "VARCHAR"}, "codes",
                  ":codes => Split(\";\") => :arr\nSpawn(:arr)\nAssertNot([\"q\"])"),
        // NULL into a column that must hold a value: the target refuses the row, the table fails.
        itemsInto("person", {"year_of_birth", "INTEGER", false}, "a", ""),
        // Rules that cannot be built: the table is refused.
        itemsInto("condition_occurrence", {"condition_concept_id", "INTEGER"}, "a", "{ Use(:a) } (:t) || { Use(:t) } (:t)"),
    };
    // The same tables as one mapping document for the binary.
    MappingBuilder m;
    m.source("items.csv", cases.front().sourceFields);
    for (const TableCase& c : cases) {
        m.cdm(c.table, c.fields);
        m.tableMap(c.source, c.table);
        for (const TableCase::Arrow& arrow : c.arrows) m.fieldMap(c.source, arrow.from, c.table, arrow.to, arrow.logic);
    }
    const std::vector<int> counts = {GetParam()};
    const auto inProcess = morvane_test::runTablesWithEach(cases, {}, counts);
    for (std::size_t w = 0; w < counts.size(); ++w) {
        SCOPED_TRACE("worker threads: " + std::to_string(counts[w]));
        RunFolder run(m, {{"items.csv", kItems}});
        run.toolExtra = "new mode: true";
        const RunOutcome r = run.go(counts[w]);
        bool failed = false;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const std::string& table = cases[i].table;
            SCOPED_TRACE(table);
            const TableOutcome& mine = inProcess[w][i];
            const std::string both = "--- the binary\n" + r.why + "--- " + table + ".log\n" + run.log(table) +
                                     "--- in process\n" + mine.show();
            EXPECT_FALSE(mine.crashed) << both;
            failed = failed || mine.failed;
            const auto loaded = r.tableLoaded(table);
            EXPECT_EQ(loaded.has_value(), mine.loaded.has_value()) << both;
            if (loaded && mine.loaded) {
                EXPECT_EQ(mine.loaded->count, loaded->at("count").as_int64()) << both;
                EXPECT_EQ(mine.loaded->rejected, loaded->at("rejected").as_int64()) << both;
                EXPECT_EQ(mine.loaded->failedInserts, loaded->at("failed_inserts").as_int64()) << both;
            }
            EXPECT_EQ(mine.rows(), run.rows(table)) << both;
            std::vector<std::pair<std::string, std::string>> ofTable;
            for (const auto& e : r.named("table_error"))
                if (e.at("table").as_string() == table)
                    ofTable.emplace_back(std::string(e.at("kind").as_string()), std::string(e.at("message").as_string()));
            EXPECT_EQ(mine.errors, ofTable) << both;
            // The same messages in the table's log, and its first warnings among the binary's.
            const TableLog binary = tableLogOf(run.log(table));
            EXPECT_EQ(sortedLines(renamed(mine.log, mine.table, table)), binary.messages) << both;
            const Lines warnings = linesOf(renamed(mine.warnings, mine.table, table));
            EXPECT_EQ(warnings.size(), std::min<std::size_t>(3, binary.warnings.size())) << both;
            for (const std::string& warning : warnings)
                EXPECT_NE(std::find_if(binary.warnings.begin(), binary.warnings.end(),
                                       [&](const std::string& w) { return w.substr(0, 300) == warning; }),
                          binary.warnings.end())
                    << warning << "\n" << both;
        }
        // The tables that failed in process are those that make the binary's run fail.
        EXPECT_EQ(r.exitCode, failed ? 1 : 0) << r.why;
        EXPECT_TRUE(failed) << "the cases hold tables that fail";
    }
}

}  // namespace
