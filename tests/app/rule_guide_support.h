#pragma once
// The examples of the rule language guide (docs/rule-language.md) and the cases that run them: in
// process, each example a CDM table of its own beside the others, or on the real binary where an
// example needs tables, files or settings of its own. Each test file of the guide adds its cases with
// a `GuideCases` object; the coverage test compares every case with the examples the guide shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/inprocess/table_expect.h"
#include "support/mapping_builder.h"
#include "support/program_run.h"
#include "support/run_folder.h"
#include "support/test_support.h"

namespace rule_guide {

namespace fs = std::filesystem;
using morvane_test::kWorkerCounts;
using morvane_test::linesOf;
using morvane_test::MappingBuilder;
using morvane_test::RunFolder;
using morvane_test::RunOutcome;
using morvane_test::writeFile;
using Rows = std::vector<std::string>;

// The examples of the guide: each fenced block whole, and the example column (the last cell, in
// backticks) of each table row.
inline std::vector<std::string> examplesOfTheGuide() {
    std::ifstream file(std::string(MORVANE_SOURCE_DIR) + "/docs/rule-language.md");
    EXPECT_TRUE(file) << "docs/rule-language.md cannot be read";
    std::vector<std::string> examples;
    std::string line, block;
    bool inBlock = false;
    static const std::regex tableExample(R"(^\|.*\| `(.*)` \|$)");
    while (std::getline(file, line)) {
        if (line.rfind("```", 0) == 0) {
            if (inBlock) {
                examples.push_back(block);
                block.clear();
            }
            inBlock = !inBlock;
            continue;
        }
        if (inBlock) {
            block += (block.empty() ? "" : "\n") + line;
            continue;
        }
        std::smatch m;
        if (std::regex_match(line, m, tableExample)) examples.push_back(m[1]);
    }
    return examples;
}

enum class Place {
    Arrow,         // the logic of the arrow from `from` into the target column
    FieldLogic,    // the target column's own logic; a plain arrow from `from` feeds it (none when `from` is empty)
    TableLogic,    // the logic of the CDM table observation; a plain arrow from `from` feeds the target
    TableArrow,    // the logic of the arrow from the source table to observation (the source filters)
};

// Further parts of an example's mapping document, given the names the example's table (observation)
// and source have in the run.
using More = std::function<void(MappingBuilder&, const std::string& table, const std::string& source)>;

// One example on the source table t.csv and the CDM table observation. The source's header names
// its columns, each optionally typed as `name:TYPE` (VARCHAR otherwise); an INT column id numbering
// the rows from 1 is added in front. The target is observation_id (from id) and one column.
struct Example {
    std::string text;
    std::string csv;
    std::string from;
    MappingBuilder::Field target = {"value_as_string", "VARCHAR"};
    // The target column's cell of each row written, in source order.
    Rows cells;
    Place place = Place::Arrow;
    int64_t rejected = 0;
    // Further tables: their own mapping, sources and expected files replace the default ones.
    More more = {};
    std::map<std::string, std::string> files = {};  // run-folder path -> content
    std::string toolExtra = {};
    std::map<std::string, std::string> environment = {};  // the environment values of the configuration
    std::string sourceName = "t.csv";   // the name of the example's source table
    std::vector<MappingBuilder::Field> moreTargetFields = {};  // further columns of observation
    // Expected CDM files, header first and the rows sorted; "observation" replaces `cells`.
    std::map<std::string, Rows> tables = {};
    // When not empty, the files the index directory holds afterwards, relative to it, sorted.
    Rows indexFiles = {};
};

struct Source {
    std::vector<MappingBuilder::Field> fields{{"id", "INT"}};
    std::string text;
};

inline Source sourceOf(const std::string& csv) {
    Source s;
    Rows lines = linesOf(csv);
    std::string header = "id";
    std::stringstream cells(lines.empty() ? "" : lines.front());
    for (std::string cell; std::getline(cells, cell, ',');) {
        const auto colon = cell.find(':');
        const std::string name = cell.substr(0, colon);
        s.fields.push_back({name, colon == std::string::npos ? "VARCHAR" : cell.substr(colon + 1)});
        header += "," + name;
    }
    s.text = header + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) s.text += std::to_string(i) + "," + lines[i] + "\n";
    return s;
}

// The observation file the example expects: the header with the columns in name order, then a
// line per cell.
inline Rows expectedFile(const Example& e) {
    const bool idFirst = std::string("observation_id") < e.target.name;
    Rows rows{idFirst ? "observation_id," + e.target.name : e.target.name + ",observation_id"};
    // Cells are given in source order; the ids are those of the rows written, given as "id:cell"
    // where rows were left out, else counted from 1.
    int id = 0;
    for (const std::string& cell : e.cells) {
        std::string value = cell;
        std::string rowId = std::to_string(++id);
        const auto at = cell.find('#');
        if (at != std::string::npos) {
            rowId = cell.substr(0, at);
            value = cell.substr(at + 1);
        }
        rows.push_back(idFirst ? rowId + "," + value : value + "," + rowId);
    }
    std::sort(rows.begin() + 1, rows.end());
    return rows;
}

// The text of a logic comment without the "logic:" that starts each of its lines.
inline std::string withoutLogicPrefix(const std::string& text) {
    std::string out;
    for (const std::string& line : linesOf(text)) {
        if (!out.empty()) out += "\n";
        out += line.rfind("logic:", 0) == 0 ? line.substr(6) : line;
    }
    return out;
}

inline MappingBuilder mappingOf(const Example& e, const Source& source) {
    MappingBuilder m;
    const std::string& t = e.sourceName;
    m.source(t, source.fields);
    MappingBuilder::Field target = e.target;
    // A field's logic is written in its comment on lines that start with "logic:".
    if (e.place == Place::FieldLogic) target.logic = withoutLogicPrefix(e.text);
    std::vector<MappingBuilder::Field> fields{{"observation_id", "INTEGER", false}, target};
    fields.insert(fields.end(), e.moreTargetFields.begin(), e.moreTargetFields.end());
    m.cdm("observation", fields, e.place == Place::TableLogic ? withoutLogicPrefix(e.text) : "");
    m.tableMap(t, "observation", e.place == Place::TableArrow ? e.text : "");
    m.fieldMap(t, "id", "observation", "observation_id");
    if (!e.from.empty()) m.fieldMap(t, e.from, "observation", e.target.name, e.place == Place::Arrow ? e.text : "");
    if (e.more) e.more(m, "observation", t);
    return m;
}

// Runs the example on the real binary with each of `counts` workers (one and four by default).
inline void expectExample(const Example& e, const std::vector<int>& counts = morvane_test::workerCounts()) {
    SCOPED_TRACE(e.text);
    const Source source = sourceOf(e.csv);
    const MappingBuilder m = mappingOf(e, source);
    std::map<std::string, Rows> expected = e.tables;
    if (!expected.count("observation")) expected["observation"] = expectedFile(e);
    for (int workers : counts) {
        SCOPED_TRACE("worker threads: " + std::to_string(workers));
        RunFolder run(m, {{e.sourceName, source.text}});
        for (const auto& [path, content] : e.files) {
            fs::create_directories((run.run / path).parent_path());
            writeFile(run.run / path, content);
        }
        std::string conf = morvane_test::configurationText(workers, morvane_test::kCsvSource, morvane_test::kCsvTarget,
                                                           "index directory: idx/ new mode: true " + e.toolExtra);
        // The Usagi and CSVMap directories are those the example has files in.
        for (const char* lookup : {"usagi", "csvmap"})
            for (const auto& [path, content] : e.files)
                if (path.rfind(std::string(lookup) + "/", 0) == 0) {
                    conf.replace(conf.find("hat file:"), 0, std::string(lookup) + " directory: " + lookup + "/ ");
                    break;
                }
        if (!e.environment.empty()) {
            conf += "environment values {";
            for (const auto& [key, value] : e.environment)
                conf += " key " + key + " { value: " + morvane_test::quotedForConfiguration(value) + " }";
            conf += " }\n";
        }
        writeFile(run.run / "etl.conf", conf);
        const RunOutcome r = run.goAsConfigured();
        if (std::getenv("MORVANE_GUIDE_PRINT") != nullptr) {
            for (const auto& [table, rows] : expected)
                std::cout << "=== " << e.text << "\n"
                          << (fs::exists(run.out(table)) ? run.file(table) : "(no file for " + table + ")\n");
            std::cout << run.log("observation");
            for (const std::string& f : run.indexFiles()) std::cout << "idx: " << f << "\n";
        }
        EXPECT_EQ(r.exitCode, 0) << r.why << run.log("observation");
        EXPECT_TRUE(r.named("table_error").empty()) << r.why;
        for (const auto& [table, rows] : expected) {
            if (!fs::exists(run.out(table))) {
                ADD_FAILURE() << "no file for " << table << "\n" << r.why << run.log(table);
                continue;
            }
            EXPECT_EQ(run.rows(table), rows) << table << "\n" << run.log(table);
        }
        if (!e.indexFiles.empty()) {
            EXPECT_EQ(run.indexFiles(), e.indexFiles);
        }
        const auto loaded = r.tableLoaded("observation");
        ASSERT_TRUE(loaded) << r.why;
        EXPECT_EQ(loaded->at("rejected").as_int64(), e.rejected) << run.log("observation");
    }
}

// Whether the example runs in process, a CDM table of its own beside the others' in one run: it
// needs no tool setting of its own, and no file but observation's is looked at afterwards (nor the
// index files).
inline bool runsInProcess(const Example& e) {
    if (!e.toolExtra.empty() || !e.indexFiles.empty()) return false;
    for (const auto& [table, rows] : e.tables)
        if (table != "observation") return false;
    return true;
}

// Whether the example has sources of its own beside its table's: those and the tables it adds
// for them go by their own names, so it runs alone.
inline bool hasOtherSources(const Example& e) {
    for (const auto& [path, content] : e.files)
        if (path.rfind("source/", 0) == 0) return true;
    return false;
}

// The example as a table of its own: observation from the example's source, as mappingOf has it.
inline morvane_test::TableCase tableOf(const Example& e) {
    const Source source = sourceOf(e.csv);
    morvane_test::TableCase c;
    c.table = "observation";
    MappingBuilder::Field target = e.target;
    if (e.place == Place::FieldLogic) target.logic = withoutLogicPrefix(e.text);
    c.fields = {{"observation_id", "INTEGER", false}, target};
    c.fields.insert(c.fields.end(), e.moreTargetFields.begin(), e.moreTargetFields.end());
    if (e.place == Place::TableLogic) c.tableLogic = withoutLogicPrefix(e.text);
    c.source = e.sourceName;
    c.sourceFields = source.fields;
    c.csv = source.text;
    if (e.place == Place::TableArrow) c.sourceLogic = e.text;
    c.arrows = {{"id", "observation_id"}};
    if (!e.from.empty()) c.arrows.push_back({e.from, e.target.name, e.place == Place::Arrow ? e.text : ""});
    c.more = e.more;
    return c;
}

// The files and environment values of an in-process example's run.
inline morvane_test::TableRunSettings settingsOf(const Example& e) {
    morvane_test::TableRunSettings settings;
    for (const auto& [path, content] : e.files) {
        const std::string folder = path.substr(0, path.find('/'));
        const std::string name = path.substr(folder.size() + 1);
        (folder == "out"      ? settings.targetFiles
         : folder == "source" ? settings.sourceFiles
         : folder == "usagi"  ? settings.usagiFiles
                              : settings.csvMapFiles)[name] = content;
    }
    settings.environment = e.environment;
    return settings;
}

// The runs expectExamples makes of a list of examples: each example runsInProcess() does not take,
// alone on the binary; in process, those with the same files and environment values together
// (those with sources of their own alone).
struct ExamplePart {
    bool onBinary = false;
    std::vector<const Example*> examples;
};
inline std::vector<ExamplePart> partsOf(const std::vector<Example>& examples) {
    std::vector<ExamplePart> parts;
    std::map<std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>, std::size_t> bySettings;
    for (const Example& e : examples) {
        if (!runsInProcess(e)) {
            parts.push_back({true, {&e}});
            continue;
        }
        if (hasOtherSources(e)) {
            parts.push_back({false, {&e}});
            continue;
        }
        const auto [at, added] = bySettings.emplace(std::pair{e.files, e.environment}, parts.size());
        if (added) parts.push_back({false, {}});
        parts[at->second].examples.push_back(&e);
    }
    return parts;
}

// Runs one part with each of `counts` workers: each example gives the rows the guide says, without
// a failure or a table error, and skips the rows it says.
inline void expectPart(const ExamplePart& part, const std::vector<int>& counts) {
    if (part.onBinary) {
        expectExample(*part.examples.front(), counts);
        return;
    }
    const std::vector<const Example*>& group = part.examples;
    std::vector<morvane_test::TableCase> cases;
    for (const Example* e : group) cases.push_back(tableOf(*e));
    const std::vector<std::vector<morvane_test::TableOutcome>> runs =
        morvane_test::runTablesWithEach(cases, settingsOf(*group.front()), counts);
    for (std::size_t run = 0; run < counts.size(); ++run) {
        SCOPED_TRACE("worker threads: " + std::to_string(counts[run]));
        const std::vector<morvane_test::TableOutcome>& outcomes = runs[run];
        for (std::size_t i = 0; i < group.size(); ++i) {
            const Example& e = *group[i];
            const morvane_test::TableOutcome& out = outcomes[i];
            SCOPED_TRACE(e.text);
            if (std::getenv("MORVANE_GUIDE_PRINT") != nullptr) {
                std::cout << "=== " << e.text << "\n";
                for (const std::string& line : out.lines) std::cout << line << "\n";
                std::cout << out.log;
            }
            EXPECT_FALSE(out.failed || out.crashed) << out.show();
            EXPECT_TRUE(out.errors.empty()) << out.show();
            EXPECT_EQ(out.rows(), e.tables.count("observation") ? e.tables.at("observation") : expectedFile(e))
                << out.show();
            ASSERT_TRUE(out.loaded) << out.show();
            EXPECT_EQ(out.loaded->rejected, e.rejected) << out.show();
        }
    }
}

// Runs every part of the examples with one and with four workers (expectPart).
inline void expectExamples(const std::vector<Example>& examples) {
    for (const ExamplePart& part : partsOf(examples)) expectPart(part, morvane_test::workerCounts());
}

// Every case of every guide test file, in the order the files add them.
inline std::vector<Example>& allCases() {
    static std::vector<Example> cases;
    return cases;
}
struct GuideCases {
    explicit GuideCases(std::vector<Example> cases) {
        for (Example& e : cases) allCases().push_back(std::move(e));
    }
};

inline const MappingBuilder::Field kText{"value_as_string", "VARCHAR"};
inline const MappingBuilder::Field kInteger{"value_as_concept_id", "INTEGER"};
inline const MappingBuilder::Field kFloat{"value_as_number", "FLOAT"};
inline const MappingBuilder::Field kDate{"observation_datetime", "DATETIME"};

}  // namespace rule_guide
