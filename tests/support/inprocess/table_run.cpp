#include "support/inprocess/table_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "app/automation_configuration.h"
#include "app/etllog.h"
#include "app/structured_log.h"
#include "cdm/cdm_names.h"
#include "cdm/cdm_tables.h"
#include "db/database.h"
#include "db/etl_reader.h"
#include "drivers/csv_driver.h"
#include "drivers/driver_manager.h"
#include "index/index_map_manager.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"
#include "tm/csvmap_database.h"
#include "tm/environment_database.h"
#include "tm/tm_cdm_table.h"
#include "tm/transform_manager.h"
#include "tm/usagi_database.h"

namespace morvane_test {

namespace fs = std::filesystem;

std::vector<std::string> TableOutcome::rows() const {
    std::vector<std::string> sorted = lines;
    if (sorted.size() > 1) std::sort(sorted.begin() + 1, sorted.end());
    return sorted;
}

std::string TableOutcome::trouble() const {
    if (crashed) return why;
    if (failed) return (refused ? "refused: " : "failed: ") + why;
    std::string what;
    for (auto const& [kind, message] : errors) what += "table_error " + kind + ": " + message + "\n";
    if (!loaded) what += "no table_loaded event\n";
    else if (loaded->failedInserts != 0)
        what += std::to_string(loaded->failedInserts) + " row(s) refused by the target\n";
    return what;
}

std::string TableOutcome::show() const {
    std::string text = refused ? "refused" : failed ? "failed" : crashed ? "crashed" : "ran";
    if (!why.empty()) text += ": " + why;
    if (loaded)
        text += "\nloaded: " + std::to_string(loaded->count) + " written, " + std::to_string(loaded->rejected) +
                " skipped, " + std::to_string(loaded->failedInserts) + " refused by the target";
    for (auto const& [kind, message] : errors) text += "\ntable_error " + kind + ": " + message;
    text += "\n--- the table's file\n";
    for (std::string const& line : lines) text += line + "\n";
    return text + "--- the table's log\n" + log;
}

namespace {

std::string numbered(std::string const& name, std::size_t i) { return name + "_" + std::to_string(i + 1); }

// The cases of one run as the run sees them: the table names and source files they have there.
struct Layout {
    std::vector<std::string> tables;   // per case
    MappingBuilder mapping;
    std::map<std::string, std::string> files;  // source file name -> text
};

Layout layoutOf(std::vector<TableCase> const& cases) {
    Layout layout;
    // Per source name, the sources of that name so far (fields and text) and their file names.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> seen;
    auto fieldsText = [](std::vector<MappingBuilder::Field> const& fields) {
        std::string text;
        for (MappingBuilder::Field const& f : fields) text += f.name + " " + f.type + "\n";
        return text;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        TableCase const& c = cases[i];
        std::string const table = numbered(c.table, i);
        layout.mapping.cdm(table, c.fields, c.tableLogic);
        layout.tables.push_back(table);
        if (c.source.empty()) {
            if (c.more) c.more(layout.mapping, table, "");
            continue;
        }
        std::string const key = fieldsText(c.sourceFields) + "\n" + c.csv;
        auto& same = seen[c.source];
        std::string file;
        for (auto const& [k, name] : same)
            if (k == key) file = name;
        if (file.empty()) {
            file = same.empty() ? c.source : std::to_string(i + 1) + "_" + c.source;
            same.emplace_back(key, file);
            layout.mapping.source(file, c.sourceFields);
            layout.files[file] = c.csv;
        }
        layout.mapping.tableMap(file, table, c.sourceLogic);
        for (TableCase::Arrow const& arrow : c.arrows) layout.mapping.fieldMap(file, arrow.from, table, arrow.to, arrow.logic);
        if (c.more) c.more(layout.mapping, table, file);
    }
    return layout;
}

// The CDM tables of the version the run writes, and a copy of each case's CDM table under the
// case's name in the run: the target holds the cases' tables to them.
class CaseTables final : public CDMTables {
public:
    CaseTables(CDMTables const& version, std::vector<TableCase> const& cases, std::vector<std::string> const& names)
        : tables_(version.getTables()) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            try {
                CDM_Table copy = version.getTable(cases[i].table);
                copy.name = names[i];
                tables_.push_back(std::move(copy));
            } catch (NoSuchTable const&) {
                // a table of its own: it holds every value as it is
            }
        }
    }
    std::vector<CDM_Table> const& getTables() const override { return tables_; }
    std::vector<CDM_Constraint> const& getConstraints() const override { return none_; }
    std::vector<CDM_Index> const& getIndices() const override { return noIndex_; }

private:
    std::vector<CDM_Table> tables_;
    std::vector<CDM_Constraint> none_;
    std::vector<CDM_Index> noIndex_;
};

// Each table's messages go to its own file, one write per message, which the parent reads after the
// child ended however it did; its warnings also to warnings.txt, tagged with the table. Where the
// rules of a table are being built goes to progress.txt: a table whose rules crash the run is then
// known without running the batch again in parts.
class TableSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    TableSink(fs::path const& logs, int progress, int warnings)
        : logs_(logs), progress_(progress), warnings_(warnings) {}
    ~TableSink() override {
        for (auto const& [table, fd] : files_) close(fd);
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        std::string_view const payload(msg.payload.data(), msg.payload.size());
        std::string const table(msg.logger_name.data(), msg.logger_name.size());
        auto [at, added] = files_.emplace(table, -1);
        if (added) at->second = open((logs_ / (table + ".log")).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::string line = std::string(payload) + "\n";
        if (at->second >= 0 && write(at->second, line.data(), line.size()) < 0) return;
        if (msg.level >= spdlog::level::warn) {
            line = table + "\t" + std::string(payload.substr(0, 300));
            std::replace(line.begin(), line.end(), '\n', ' ');
            line += "\n";
            if (write(warnings_, line.data(), line.size()) < 0) return;
        }
        if (payload != "Parsing rules") return;
        line = table + "\n";
        if (write(progress_, line.data(), line.size()) < 0) return;
    }
    void flush_() override {}

private:
    fs::path logs_;
    int progress_;
    int warnings_;
    std::map<std::string, int> files_;
};

// The transformation of the document in `dir`, as a run makes it; the tables that failed go to
// result.txt, one per line: "refused" or "failed", the table, its reason. progress.txt names each
// table whose rules are being built, and "built" once they all are.
void transformInChild(fs::path const& dir, std::vector<TableCase> const& cases, Layout const& layout,
                      TableRunSettings const& settings) {
    int const progress = open((dir / "progress.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int const warnings = open((dir / "warnings.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    auto sink = std::make_shared<TableSink>(dir / "logs", progress, warnings);
    // Each table finds its logger registered under its name, at the level of a run's table logs.
    for (std::string const& table : layout.tables) {
        auto logger = std::make_shared<spdlog::logger>(table, sink);
        logger->set_level(spdlog::level::info);
        spdlog::register_logger(logger);
    }
    std::string report;
    {
        ETL etl;
        parseETL((dir / "mapping.json.gz").c_str(), etl);
        etl.getSourceDb().setConnectionDetails("csv", (dir / "source").string() + "/");
        etl.getCdmDb().setConnectionDetails("csv", (dir / "out").string() + "/");
        UsagiDatabase usagi;
        if (!settings.usagiFiles.empty()) usagi = ((dir / "usagi").string() + "/").c_str();
        CSVMapDatabase csvMap;
        if (!settings.csvMapFiles.empty()) csvMap = ((dir / "csvmap").string() + "/").c_str();
        ThreadManager threads(settings.workers);
        IndexMapManager indexMaps;
        AutomationConfiguration automation;
        EnvironmentDatabase environment;
        for (auto const& [key, value] : settings.environment) environment.setEnvironmentValue(key, value);
        std::string const logDir = (dir / "logs").string() + "/";
        {
            DriverManager drivers(etl, usagi, csvMap, threads);
            drivers.getSourceDriver()->validateDatabase();
            drivers.prepareCdmDB();
            CaseTables const held(CDMTables::getInstance(cdmVersionFromName(etl.getCdmDb().getName())), cases,
                                  layout.tables);
            if (auto* target = dynamic_cast<CSVDriver*>(drivers.getCdmDriver())) target->holdTablesTo(held);
            TransformManager transform(etl.getCdmDb(), logDir, drivers, automation, indexMaps, threads, environment,
                                       settings.newMode);
            if (write(progress, "built\n", 6) < 0) throw std::runtime_error("cannot write progress.txt");
            std::set<std::string> running;
            for (TMCdmTable* table : transform.getValidatedTables()) running.insert(table->getTableNameText());
            transform.transform();
            for (auto const& [table, reason] : transform.failedTables()) {
                std::string line = reason;
                std::replace(line.begin(), line.end(), '\n', ' ');
                report += (running.count(table) == 0 ? "refused\t" : "failed\t") + table + "\t" + line + "\n";
            }
            for (TMCdmTable* table : transform.getValidatedTables()) threads.removeTask(table);
        }
        threads.shutdown();
    }
    spdlog::shutdown();
    writeFile(dir / "result.txt", report);
}

// How long a run may take: a batch of hundreds of tables takes seconds, under a sanitizer too.
constexpr std::chrono::minutes kBound{4};

// Starts the transformation in a child process.
pid_t startChild(fs::path const& dir, std::vector<TableCase> const& cases, Layout const& layout,
                 TableRunSettings const& settings) {
    std::fflush(nullptr);
    pid_t const pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only this thread lives on in the child: the log threads of the parent (an earlier test's
        // asynchronous loggers) are gone, so their pool is kept from ever being joined and the
        // child logs through a pool of its own.
        new std::shared_ptr<spdlog::details::thread_pool>(spdlog::thread_pool());
        // The run's events go to a file, and what else the child prints (a sanitizer's report
        // among it) to another.
        int const events = open((dir / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int const log = open((dir / "child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (events >= 0) {
            dup2(events, 1);
            close(events);
        }
        if (log >= 0) {
            dup2(log, 2);
            close(log);
        }
        spdlog::drop_all();
        etllog::reset();
        spdlog::init_thread_pool(8192, 1);
        setenv("MORVANE_STRUCTURED_STDOUT", "1", 1);
        structured_log::detail::resetForTests();
        structured_log::init();
        int code = 0;
        try {
            transformInChild(dir, cases, layout, settings);
        } catch (std::exception const& e) {
            writeFile(dir / "result.txt", std::string("error\t\t") + e.what() + "\n");
        } catch (std::string const& text) {
            writeFile(dir / "result.txt", "error\t\t" + text + "\n");
        } catch (...) {
            code = 3;
        }
        std::fflush(nullptr);
        _exit(code);
    }
    return pid;
}

// Waits for the child until `deadline`: its status, "" when it ended normally. A hang is a
// failure too: the child is killed at the deadline.
std::string waitChild(pid_t pid, fs::path const& dir, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    while (true) {
        pid_t const done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return "hangs (killed after " + std::to_string(kBound.count()) + " minutes)";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A sanitizer's summary says what broke.
    std::string summary;
    if (fs::exists(dir / "child.log")) {
        std::istringstream log(readFile(dir / "child.log"));
        for (std::string line; std::getline(log, line);)
            if (line.rfind("SUMMARY: ", 0) == 0) summary = ": " + line.substr(9);
    }
    if (WIFSIGNALED(status)) return std::string("crashes with signal ") + strsignal(WTERMSIG(status)) + summary;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return "exits with " + std::to_string(WEXITSTATUS(status)) + summary;
    return "";
}

// The lines of a file; `keepEmpty`: the empty ones too.
std::vector<std::string> linesOfFile(fs::path const& path, bool keepEmpty = false) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);)
        if (keepEmpty || !line.empty()) lines.push_back(line);
    return lines;
}

// A run under way: its folder, its tables and its child.
struct Run {
    std::vector<TableCase> const* cases = nullptr;
    TableRunSettings settings;
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    Layout layout;
    pid_t child = -1;
    std::chrono::steady_clock::time_point deadline;
};

// Writes the run's folder and starts its child; a run without cases starts none.
Run startRun(std::vector<TableCase> const& cases, TableRunSettings const& settings) {
    Run run;
    run.cases = &cases;
    run.settings = settings;
    if (cases.empty()) return run;
    TempDir const& dir = *run.dir;
    for (char const* sub : {"source", "out", "logs"}) fs::create_directories(dir / sub);
    run.layout = layoutOf(cases);
    for (auto const& [name, text] : settings.sourceFiles) writeFile(dir / "source" / name, text);
    for (auto const& [name, text] : run.layout.files) writeFile(dir / "source" / name, text);
    for (auto const& [name, text] : settings.targetFiles) writeFile(dir / "out" / name, text);
    std::pair<char const*, std::map<std::string, std::string> const*> const lookups[] = {
        {"usagi", &settings.usagiFiles}, {"csvmap", &settings.csvMapFiles}};
    for (auto const& [folder, files] : lookups) {
        if (files->empty()) continue;
        fs::create_directories(dir / folder);
        for (auto const& [name, text] : *files) writeFile(dir / folder / name, text);
    }
    run.layout.mapping.write(dir / "mapping.json.gz");
    // The target holds a file for each table with the columns the document fills, as a database
    // test's sandbox holds its tables (a new file of a CDM table would hold all of its columns).
    for (auto const& [table, header] : run.layout.mapping.filledColumns())
        writeFile(dir / "out" / table, header + "\n");
    run.deadline = std::chrono::steady_clock::now() + kBound;
    run.child = startChild(dir.path(), cases, run.layout, settings);
    return run;
}

std::vector<TableOutcome> runBatch(std::vector<TableCase> const& cases, TableRunSettings const& settings);

// Waits for the run's child and reads what the run did with each case; a run that crashed, hung or
// threw is made again in parts until the cases that break it stand alone.
std::vector<TableOutcome> finishRun(Run& run) {
    std::vector<TableCase> const& cases = *run.cases;
    TableRunSettings const& settings = run.settings;
    std::vector<TableOutcome> results(cases.size());
    if (cases.empty()) return results;
    TempDir const& dir = *run.dir;
    Layout const& layout = run.layout;
    std::map<std::string, std::size_t> caseOf;
    for (std::size_t i = 0; i < cases.size(); ++i) caseOf[layout.tables[i]] = i;

    std::string const status = waitChild(run.child, dir.path(), run.deadline);
    if (!status.empty()) {
        if (cases.size() == 1) {
            results[0].crashed = true;
            results[0].why = "the run " + status;
            return results;
        }
        // A crash while the rules were built: the table being built is the one, and the others
        // run again without it.
        std::string last;
        if (fs::exists(dir / "progress.txt"))
            for (std::string const& line : linesOfFile(dir / "progress.txt")) last = line;
        if (!last.empty() && last != "built" && caseOf.count(last)) {
            std::size_t const culprit = caseOf.at(last);
            std::vector<TableCase> others = cases;
            others.erase(others.begin() + static_cast<std::ptrdiff_t>(culprit));
            std::vector<TableOutcome> rest = runBatch(others, settings);
            rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(culprit), TableOutcome{});
            rest[culprit].crashed = true;
            rest[culprit].why = "the run " + status;
            return rest;
        }
        // Halves, until the cases that break the run stand alone.
        std::size_t const half = cases.size() / 2;
        std::vector<TableCase> const first(cases.begin(), cases.begin() + static_cast<std::ptrdiff_t>(half));
        std::vector<TableCase> const second(cases.begin() + static_cast<std::ptrdiff_t>(half), cases.end());
        std::vector<TableOutcome> out = runBatch(first, settings);
        std::vector<TableOutcome> rest = runBatch(second, settings);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }

    for (std::string const& line : linesOfFile(dir / "result.txt")) {
        std::size_t const tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
        std::string const kind = line.substr(0, tab1);
        std::string const table = line.substr(tab1 + 1, tab2 - tab1 - 1);
        std::string const why = line.substr(tab2 + 1);
        if (kind == "error") {
            for (TableOutcome& r : results) {
                r.crashed = true;
                r.why = "the run throws: " + why;
            }
            return results;
        }
        if (!caseOf.count(table)) continue;
        TableOutcome& r = results[caseOf.at(table)];
        r.failed = true;
        if (kind == "refused") r.refused = true;
        r.why += (r.why.empty() ? "" : "; ") + why;
    }

    // The events the run reported of each table.
    if (fs::exists(dir / "events.jsonl")) {
        for (std::string const& line : linesOfFile(dir / "events.jsonl")) {
            boost::system::error_code ec;
            boost::json::value const parsed = boost::json::parse(line, ec);
            if (ec || !parsed.is_object()) continue;
            boost::json::object const& e = parsed.as_object();
            auto const* event = e.if_contains("event");
            auto const* table = e.if_contains("table");
            if (event == nullptr || table == nullptr || !event->is_string() || !table->is_string()) continue;
            auto const it = caseOf.find(std::string(table->as_string()));
            if (it == caseOf.end()) continue;
            TableOutcome& r = results[it->second];
            if (event->as_string() == "table_loaded") {
                r.loaded = TableOutcome::Loaded{e.at("count").as_int64(), e.at("rejected").as_int64(),
                                                e.at("failed_inserts").as_int64()};
            } else if (event->as_string() == "table_error") {
                r.errors.emplace_back(std::string(e.at("kind").as_string()), std::string(e.at("message").as_string()));
            }
        }
    }
    // The first warnings of each table.
    if (fs::exists(dir / "warnings.txt")) {
        std::vector<int> seen(cases.size(), 0);
        for (std::string const& line : linesOfFile(dir / "warnings.txt")) {
            std::size_t const tab = line.find('\t');
            if (tab == std::string::npos) continue;
            auto const it = caseOf.find(line.substr(0, tab));
            if (it == caseOf.end() || ++seen[it->second] > 3) continue;
            TableOutcome& r = results[it->second];
            r.warnings += (r.warnings.empty() ? "" : "\n") + line.substr(tab + 1);
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        results[i].table = layout.tables[i];
        fs::path const log = dir / "logs" / (layout.tables[i] + ".log");
        if (fs::exists(log)) results[i].log = readFile(log);
        fs::path const file = dir / "out" / layout.tables[i];
        if (fs::exists(file)) results[i].lines = linesOfFile(file, true);
    }
    return results;
}

std::vector<TableOutcome> runBatch(std::vector<TableCase> const& cases, TableRunSettings const& settings) {
    Run run = startRun(cases, settings);
    return finishRun(run);
}

}  // namespace

std::vector<TableOutcome> runTables(std::vector<TableCase> const& cases, TableRunSettings const& settings) {
    return runBatch(cases, settings);
}

std::vector<std::vector<TableOutcome>> runTablesWithEach(std::vector<TableCase> const& cases,
                                                         TableRunSettings const& settings,
                                                         std::vector<int> const& workerCounts) {
    std::vector<Run> runs;
    for (int workers : workerCounts) {
        TableRunSettings each = settings;
        each.workers = workers;
        runs.push_back(startRun(cases, each));
    }
    std::vector<std::vector<TableOutcome>> outcomes;
    for (Run& run : runs) outcomes.push_back(finishRun(run));
    return outcomes;
}

}  // namespace morvane_test
