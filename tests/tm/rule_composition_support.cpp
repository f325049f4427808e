/*
 * Builds a temporary folder with a CSV source of the given rows, a small vocabulary and a gzipped
 * mapping whose one CDM table maps the form's arrows into field v. It then runs the driver and
 * transform managers over that folder with the given number of worker threads. A logger registered
 * under the table's name keeps the run's warnings in memory. Afterwards the table file the CSV
 * target wrote is parsed back into sorted cells of v for each id.
 */
#include "tm/rule_composition_support.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>

#include "app/automation_configuration.h"
#include "db/database.h"
#include "db/etl_reader.h"
#include "drivers/driver_manager.h"
#include "index/index_map_manager.h"
#include "support/mapping_builder.h"
#include "support/target_files.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"
#include "tm/environment_database.h"
#include "tm/tm_cdm_table.h"
#include "tm/transform_manager.h"

namespace rule_composition {

namespace {

// The table's log, in memory: warnings and above, one line each.
class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        // Info and debug lines are dropped, so a test's search of the log only meets warnings and
        // errors.
        if (msg.level < spdlog::level::warn) return;
        lines_.append(msg.payload.data(), msg.payload.size());
        lines_ += '\n';
    }
    void flush_() override {}

private:
    std::string lines_;
};

}  // namespace

Outcome run(Form const& form, std::string const& rows, int workers) {
    // Every run has a table of its own name: table logs are registered by name in the process.
    static std::atomic<int> runs{0};
    // The atomic counter gives composed_1, composed_2 and so on. Calls from several threads
    // therefore get distinct names, and spdlog rejects registering a name twice.
    std::string const table = "composed_" + std::to_string(++runs);

    morvane_test::TempDir dir;
    std::filesystem::create_directories(dir / "source");
    std::filesystem::create_directories(dir / "out");
    // The rows text must follow this fixed header, so its columns line up with the source fields
    // declared below.
    morvane_test::writeFile(dir / "source" / "rows.csv", "id,a,b,g,code,c\n" + rows);
    morvane_test::writeFile(dir / "out" / "CONCEPT.csv", morvane_test::kSmallVocabularyConcepts);
    morvane_test::writeFile(dir / "out" / "CONCEPT_RELATIONSHIP.csv", morvane_test::kSmallVocabularyRelationships);
    morvane_test::MappingBuilder mapping;
    mapping.source("rows.csv", {{"id", "INT"}, {"a", "INT"}, {"b", "INT"}, {"g", "VARCHAR"}, {"code", "VARCHAR"},
                                {"c", "VARCHAR"}});
    mapping.cdm(table, {{"id", "INTEGER", false}, {"person_id", "INTEGER"}, {"v", form.type, true, form.fieldLogic}});
    mapping.tableMap("rows.csv", table);
    mapping.fieldMap("rows.csv", "id", table, "id");
    // The source id is mapped to both id and person_id, which is why rules reading person_id see
    // the row's id.
    mapping.fieldMap("rows.csv", "id", table, "person_id");
    for (Arrow const& arrow : form.arrows) mapping.fieldMap("rows.csv", arrow.from, table, "v", arrow.logic);
    mapping.write(dir / "mapping.json.gz");

    auto sink = std::make_shared<MemorySink>();
    // The logger is registered before the ETL is parsed, so the table's messages from building and
    // running its rules reach the sink.
    spdlog::register_logger(std::make_shared<spdlog::logger>(table, sink));
    Outcome outcome;
    {
        ETL etl;
        parseETL((dir / "mapping.json.gz").c_str(), etl);
        etl.getSourceDb().setConnectionDetails("csv", (dir / "source").string() + "/");
        etl.getCdmDb().setConnectionDetails("csv", (dir / "out").string() + "/");
        Database usagi, csvMap;
        ThreadManager threads(workers);
        IndexMapManager indexMaps;
        AutomationConfiguration automation;
        EnvironmentDatabase environment;
        {
            DriverManager drivers(etl, usagi, csvMap, threads);
            drivers.prepareCdmDB();
            TransformManager transform(etl.getCdmDb(), (dir / "").string(), drivers, automation, indexMaps, threads,
                                       environment, true);
            // This list is taken before transform() runs and is used both to decide a refusal and
            // to remove tasks afterwards.
            std::vector<TMCdmTable*> const running = transform.getValidatedTables();
            transform.transform();
            // A table whose rules could not be built never runs.
            for (auto const& [name, reason] : transform.failedTables()) {
                // This is true only when no table validated; the reasons of all failed tables are
                // joined with "; ".
                outcome.refused = running.empty();
                outcome.why += (outcome.why.empty() ? "" : "; ") + reason;
            }
            for (TMCdmTable* t : running) threads.removeTask(t);
        }
        threads.shutdown();
    }
    // The log is read only after the managers' scope has closed and the threads have shut down, so
    // late warnings from workers are included.
    outcome.log = sink->lines();
    spdlog::drop(table);

    std::filesystem::path const file = dir / "out" / table;
    // A refused run, or one whose target wrote no file, returns with written left empty.
    if (outcome.refused || !std::filesystem::exists(file)) return outcome;
    std::istringstream in(morvane_test::readFile(file));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> const header = morvane_test::targetCells(line);
    auto column = [&](std::string const& name) {
        // A missing name yields header.size(), which the bounds check below turns into a skipped
        // line.
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    std::size_t const id = column("id"), v = column("v");
    while (std::getline(in, line)) {
        std::vector<std::string> const cells = morvane_test::targetCells(line);
        if (line.empty() || id >= cells.size() || v >= cells.size()) continue;
        // Rows made by a Spawn share one id, so their cells accumulate under the same key.
        outcome.written[std::stoll(cells[id])].push_back(cells[v]);
    }
    // Sorting makes the result independent of worker order; for example {"2","1"} becomes
    // {"1","2"}.
    for (auto& [key, cells] : outcome.written) std::sort(cells.begin(), cells.end());
    return outcome;
}

}  // namespace rule_composition
