#include "automation/automation_manager.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>

#include <soci/soci.h>

#include "app/automation_configuration.h"
#include "app/etllog.h"
#include "app/structured_log.h"
#include "db/database.h"
#include "drivers/driver.h"
#include "automation/derived_job.h"
#include "automation/derived_steps.h"
#include "automation/era_condition_csv.h"
#include "automation/era_condition_task.h"
#include "automation/era_dose_csv.h"
#include "automation/era_dose_task.h"
#include "automation/era_drug_csv.h"
#include "automation/era_drug_task.h"
#include "automation/observation_period_csv.h"
#include "automation/observation_period_task.h"
#include "automation/preceding_visit_csv.h"
#include "automation/preceding_visit_task.h"
#include "automation/vocabulary_loader.h"
#include "cdm/cdm_making.h"
#include "cdm/derived_build_hold.h"
#include "cdm/stopped_run_leftovers.h"
#include "drivers/sql_dialect.h"
#include "threads/session_pool.h"
#include "threads/thread_manager.h"
#include "util/test_pause.h"
#include "util/utf8_text.h"
#include "util/exception_text.h"

namespace {

CDM_DRIVER dialectOf(Driver const* driver) {
    return driver == nullptr ? CDM_UNKNOWN_DRIVER : cdmDriverFromName(driver->getDatabase().getDriver());
}

// The schema written is chosen here once; a name we cannot read falls back to v5.4, said aloud so
// that a wrong schema is not built in silence.
CDM_VERSION versionOf(Driver const* driver) {
    if (driver == nullptr) return CDM_V5_4;
    std::string const& name = driver->getDatabase().getName();
    std::optional<CDM_VERSION> version = cdmVersionOf(name);
    auto* log = etllog::raw();
    if (!version) {
        if (log)
            log->warn("The mapping document's CDM name '{}' names no known CDM version; using {}", name,
                      CDM_VERSION_NAMES.at(CDM_V5_4));
        return CDM_V5_4;
    }
    if (log) log->info("CDM version {} (the mapping document's CDM name is '{}')", CDM_VERSION_NAMES.at(*version), name);
    return *version;
}

// The tables of a schema that the target holds, with the keys and indexes among them: cleaning a
// schema that is only partly there touches these alone.
CDMTablesPart presentTables(CDMTables const& all, std::set<std::string> const& present) {
    auto has = [&present](std::string const& table) { return present.count(table) > 0; };
    return CDMTablesPart(
        all, [&](CDM_Table const& table) { return has(table.name); },
        [&](CDM_Constraint const& key) { return has(key.table) && has(key.refTable); },
        [&](CDM_Index const& index) { return has(index.table); });
}

// A table known by its name alone, for the driver's existence check.
class NamedTable final : public AbstractTable {
public:
    explicit NamedTable(std::string const& name) : AbstractTable(name) {}
};

std::string listed(std::vector<std::string> const& names) {
    std::string text;
    for (auto const& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

AutomationManager::~AutomationManager() {
    // A run that ended by an error before its post-run still holds (a share of) the CDM's lock: it goes
    // now, not only when the connection does.
    try {
        tasks.unlockCdm();
    } catch (...) {
    }
}

AutomationManager::AutomationManager(AutomationConfiguration const& configuration, Driver const* driver,
                                     ThreadManager& manager)
    : configuration(configuration),
      driver(driver),
      dialect(dialectOf(driver)),
      version(versionOf(driver)),
      manager(manager),
      tasks(driver, dialect, version),
      vocabTasks(driver, tasks, manager) {
    if (auto* log = etllog::raw())
        log->debug("AutomationManager set up for `{}' version {}", CDM_DRIVER_NAMES.at(dialect),
                   CDM_VERSION_NAMES.at(version));
}

void AutomationManager::prerun() {
    auto* log = etllog::raw();
    if (log) log->debug("In Automation Prerun");
    if (driver == nullptr) return;

    bool const vocabularyWanted =
        configuration.getAlwaysAddVocabularyData() || configuration.getAddOnceVocabularyData();
    if (vocabularyWanted)
        vocabTasks.setVocabDirectory(configuration.getVocabularyDirectory(), configuration.getVocabularyBackup(),
                                     version, configuration.getAlwaysAddVocabularyData());
    bool const reload = vocabularyWanted && vocabTasks.hasVocabularyFile();

    // A run that loads the vocabulary holds the CDM's lock whole until its keys are back, and so does
    // one that makes the CDM (dropping it first with `always`) or empties its data tables: each waits
    // for another run's load of the vocabulary or of rows, making, cleaning or builds of derived
    // tables, rather than destroy or empty what that run works on, and a run that finds a CDM being
    // made knows its making for live. Every run then shares the lock to its end, while it writes rows
    // and builds derived tables, so that no run takes it whole meanwhile; one that needs it whole for
    // nothing else takes it so only to put back what a stopped run left, if no other run shares it,
    // and otherwise leaves what a live one holds (its holding tables, the keys it took off) to that run.
    bool const always = configuration.getAlwaysSetupOmopCdmTables();
    bool const once = configuration.getSetupOnceOmopCdmTables();
    bool const makes = always || (once && !tasks.omopCdmTablesExist());
    bool const cleans = configuration.getCleanOmopDataTables() && !always;
    CDMTasks::CdmLock lock = tasks.lockCdm(reload || makes || cleans);
    // A CDM another run is making is no CDM to work on yet: this run waits until that run is over
    // (the lock's wait says so), and then finds the CDM whole or, the other run having stopped, half
    // made.
    if (lock == CDMTasks::CdmLock::Busy && tasks.cdmMadeHalf().value_or(true)) lock = tasks.lockCdm(true);
    // Another run holds the lock whole, or shares it: this run waits to share it, and takes it whole
    // beside the share if no other run shares it by then.
    if (lock == CDMTasks::CdmLock::Busy && tasks.shareCdmLock(true, true) == CDMTasks::CdmLock::Held)
        lock = tasks.lockCdm(false);
    if (lock == CDMTasks::CdmLock::Failed) throw std::string("Failed to take the lock of the CDM");
    // The lock whole goes once this run's work under it is done, the share stays to the run's end; a
    // pre-run that fails lets go of both (the run ends).
    struct Unlock {
        CDMTasks const& tasks;
        ~Unlock() {
            if (std::uncaught_exceptions() > 0)
                tasks.unlockCdm();
            else
                tasks.keepCdmLockShared();
        }
    } unlock{tasks};
    if (lock == CDMTasks::CdmLock::Busy) {
        bool const building = tasks.derivedTablesBeingBuilt();
        if (log && building)
            log->info("Another run is building the derived tables of this CDM: the rows and keys its builds hold are "
                      "left to it");
        else if (log)
            log->info("Another run is loading rows into the data tables of this CDM: what a stopped run left is left "
                      "to the run that next holds the lock alone");
    }

    // A run that stopped while it made the CDM left its mark (made first, dropped once the CDM is
    // whole): what tables there are of that CDM lack keys, indexes or tables, and no run may take
    // them for a CDM. `create omop cdm: once` makes it anew, as it makes a CDM that is not there.
    bool halfMade = false;
    if (lock == CDMTasks::CdmLock::Held) {
        std::optional<bool> const marked = tasks.cdmMadeHalf();
        if (!marked) throw std::string("Failed to tell whether the OMOP CDM is whole");
        halfMade = *marked;
    }
    if (halfMade && !always && !once) {
        if (log)
            log->error("The OMOP CDM is half made: a run stopped while it made it (table {} marks it), so tables, "
                       "keys or indexes may be missing. Run again with `create omop cdm: always' to make it anew",
                       leftovers::kCdmBeingMade);
        throw std::string("Failed to use a half-made OMOP CDM: run again with `create omop cdm: always'");
    }
    if (halfMade && log)
        log->warn("The OMOP CDM is half made: a run stopped while it made it (table {} marks it); it is made anew",
                  leftovers::kCdmBeingMade);

    if (lock == CDMTasks::CdmLock::Held) putBackWhatStoppedRunsLeft(halfMade);

    bool const exists = !halfMade && tasks.omopCdmTablesExist();
    // A making meets the tables of a CDM that is partly there: `once` leaves them as they are and
    // fails (they may be a site's own, named like tables of the CDM), `always` drops them.
    std::vector<std::string> partly;
    if (!halfMade && !exists && (always || once)) {
        std::optional<std::vector<std::string>> there = tasks.cdmTablesThere();
        if (!there) throw std::string("Failed to tell which tables of the OMOP CDM are there");
        partly = std::move(*there);
    }
    if (!partly.empty() && !always) refusePartlyThere(partly);
    bool const create = always || halfMade || (!exists && once);
    bool const clean = configuration.getCleanOmopDataTables();
    if (!reload && !create && !cleans) tasks.keepCdmLockShared();

    auto deleteVocabulary = [&] {
        if (!vocabTasks.deleteVocabTables()) throw std::string("Failed to delete existing vocabulary data");
        if (log) log->debug("Deleted existing vocabulary data");
    };

    // A zip that would not load is refused before anything changes: the vocabulary it would
    // replace stays.
    if (reload && dialect != CDM_CSV && !vocabTasks.checkVocabularyFile())
        throw std::string("Failed to add vocabularies");

    // A reload the target would refuse is refused before anything changes: cleaning or removing
    // the constraints first would leave the CDM without its foreign keys.
    if (exists && reload && !always && !tasks.vocabTablesCanBeEmptied())
        throw std::string("Failed to delete existing vocabulary data");

    // From here a reload takes foreign keys off; a stop before they are all back leaves the mark. A
    // CDM being made has none yet: its own mark covers them until a load's takes over.
    if (reload && !create && dialect != CDM_CSV && !tasks.markKeysOff())
        throw std::string("Failed to add vocabularies");
    // From here the CDM is being made: a stop before it is whole leaves the mark, and so does an
    // error, whatever step meets it. The tables then there are this run's or the CDM's it replaces,
    // for the next run that makes the CDM to drop.
    struct MakingMark {
        bool made = false;
        bool over = false;
        ~MakingMark() {
            if (!made || over || std::uncaught_exceptions() == 0) return;
            if (auto* log = etllog::raw())
                log->error("The making of the OMOP CDM did not finish: the CDM is left half made (table {} marks "
                           "it), and the next run with `create omop cdm: once' or `always' makes it anew",
                           leftovers::kCdmBeingMade);
        }
    } makingMark;
    if (create) {
        if (!tasks.markCdmBeingMade()) throw std::string("Failed to create OMOP CDM database");
        makingMark.made = cdmmaking::marks(dialect);
        Morvane::testpause::at("cdm-marked");
    }

    // A run waiting for the lock meanwhile says that the data tables are being emptied.
    struct CleaningMark {
        CDMTasks const& tasks;
        bool const held;
        CleaningMark(CDMTasks const& tasks, bool cleans) : tasks(tasks), held(cleans) {
            if (held) {
                tasks.markCleaning();
                Morvane::testpause::at("data-tables-cleaning");
            }
        }
        ~CleaningMark() {
            if (!held) return;
            Morvane::testpause::at("data-tables-cleaned");
            tasks.clearCleaningMark();
        }
    };
    if (halfMade) {
        if (log) log->info("Dropping the tables of the half-made OMOP CDM");
        manager.setCurrentState("Automation Pre", "Clean OMOP", nullptr);
        // The keys-off mark of a load into it, should there be one, goes with it.
        if (!tasks.dropHalfMadeCdm() || !tasks.clearKeysOffMark())
            throw std::string("Failed to drop the half-made OMOP CDM database");
    } else if (clean && !always && exists) {
        if (log) log->info("Cleaning OMOP data tables");
        manager.setCurrentState("Automation Pre", "Clean OMOP", nullptr);
        {
            CleaningMark const mark(tasks, cleans);
            cleanDataTables(tasks.getTables());
        }
        if (log) log->info("Cleaned OMOP data tables");
        if (reload) deleteVocabulary();
    } else if (exists && always) {
        if (log) log->info("OMOP CDM already exists");
        manager.setCurrentState("Automation Pre", "Clean OMOP", nullptr);
        if (!tasks.dropOmopCdmTables()) throw std::string("Failed to drop existing OMOP CDM database");
        if (log) log->debug("Dropped existing database");
    } else if (!partly.empty()) {
        if (log)
            log->info("The OMOP CDM is partly there: dropping the tables of it that are there ({})",
                      cdmmaking::namesInShort(partly));
        manager.setCurrentState("Automation Pre", "Clean OMOP", nullptr);
        if (!tasks.dropHalfMadeCdm()) throw std::string("Failed to drop existing OMOP CDM database");
    } else if (exists && reload) {
        if (log) log->info("Removing table constraints");
        manager.setCurrentState("Automation Pre", "Remove Constraints", nullptr);
        if (!tasks.removeTableConstraints(true)) throw std::string("Failed to remove table constraints");
        if (log) log->debug("Removed table constraints");
        deleteVocabulary();
    } else if (clean && !always) {
        CleaningMark const mark(tasks, cleans);
        cleanPartialSchema();
    }

    if (create) {
        if (log) log->info("Setting up OMOP CDM database");
        manager.setCurrentState("Automation Pre", "Build DB", nullptr);
        if (!tasks.createOmopCdmTables()) throw std::string("Failed to create OMOP CDM database");
        if (log) log->debug("Created OMOP CDM database");
        // The tables and indexes are made; a vocabulary load's mark of keys off takes over the
        // foreign keys, which come after the load, from here (made before this one goes, so that
        // no moment is left without either). Where the dialect has no such mark (SQL Server), the
        // CDM's own stays until its keys are made.
        if (reload && tasks.replacesVocabTables()) {
            if (!tasks.markKeysOff()) throw std::string("Failed to add vocabularies");
            if (!tasks.clearCdmBeingMadeMark()) throw std::string("Failed to create OMOP CDM database");
            makingMark.over = true;
        }
    }

    // A vocabulary load that fails still lets the constraint step below put back the keys that were
    // taken off for it; the pre-run fails after that.
    std::string vocabularyFailure;
    if (configuration.getAlwaysAddVocabularyData() || configuration.getAddOnceVocabularyData()) {
        if (dialect == CDM_CSV) {
            if (log)
                log->warn("Vocabulary population requires a database CDM target and is skipped for CSV output (the "
                          "vocabulary CSVs are used directly)");
        } else {
            if (log) log->info("Adding vocabularies");
            manager.setCurrentState("Automation Pre", "Populate Vocabulary", vocabTasks.getRowCounter());
            if (vocabTasks.hasVocabularyFile()) {
                bool filled = false;
                try {
                    filled = vocabTasks.fillVocabTables(configuration.getAddOnceVocabularyData());
                } catch (std::exception const& e) {
                    if (log) log->error("The vocabulary load stopped: {}", Morvane::errorText(e));
                } catch (std::string const& text) {
                    if (log) log->error("The vocabulary load stopped: {}", text);
                }
                if (filled) {
                    if (log) log->debug("Added vocabularies");
                } else {
                    vocabularyFailure = "Failed to add vocabularies";
                }
            } else if (configuration.getAlwaysAddVocabularyData()) {
                throw std::string("Failed to add vocabulary");
            } else if (log) {
                log->debug("No vocabulary to add");
            }
        }
    }

    if (reload || create) {
        if (log) log->info("Adding table constraints");
        manager.setCurrentState("Automation Pre", "Add Constraints", nullptr);
        bool added = false;
        if (create && vocabTasks.vocabularyKeysPutBack()) {
            // The vocabulary load put its keys back already: they are not added a second time.
            std::set<std::string> const& loaded = vocabTasks.getZipTables();
            CDMTablesPart const rest(
                tasks.getTables(), [](CDM_Table const&) { return true; },
                [&](CDM_Constraint const& fk) { return !VocabularyLoader::putsBackKey(tasks, fk, loaded); },
                [](CDM_Index const&) { return true; });
            added = tasks.addTableConstraints(rest);
        } else {
            added = tasks.addTableConstraints(!create);
        }
        // Every key of a CDM just made is there, or the CDM is not whole: a key left off with a
        // warning (only one whose rows do not hold may be) keeps the mark, the CDM's own or, once a
        // vocabulary load took the keys over, the load's.
        if (create && added) added = keysMade(reload && tasks.replacesVocabTables());
        // A load that did not get to its end left vocabulary keys off: they are put back as the
        // next run would.
        if (reload && added && !vocabTasks.vocabularyKeysPutBack() && !tasks.putBackKeysOfStoppedLoad())
            added = false;
        if (reload && added) tasks.clearKeysOffMark();
        // The CDM is whole (its vocabulary aside, whose failure is told below).
        if (create && added) {
            if (!tasks.clearCdmBeingMadeMark()) throw std::string("Failed to create OMOP CDM database");
            makingMark.over = true;
        }
        if (!vocabularyFailure.empty()) throw vocabularyFailure;
        if (!added) throw std::string("Failed to add table constraints");
        if (log) log->debug("Added table constraints");
    }
    if (!vocabularyFailure.empty()) throw vocabularyFailure;
    manager.clearCurrentState();
}

void AutomationManager::refusePartlyThere(std::vector<std::string> const& there) const {
    std::vector<std::string> missing;
    for (CDM_Table const& table : tasks.getTables().getTables())
        if (std::find(there.begin(), there.end(), table.name) == there.end()) missing.push_back(table.name);
    std::size_t const all = there.size() + missing.size();
    auto are = [](std::size_t n) { return n == 1 ? "is" : "are"; };
    if (auto* log = etllog::raw())
        log->error("The OMOP {} is partly there: {} of its {} tables {} there ({}), {} {} missing ({}). With "
                   "`create omop cdm: once' this run changes nothing: run with `create omop cdm: always' to drop the "
                   "tables that are there (a table of your own among them goes too) and make the CDM, or make the "
                   "missing tables",
                   CDM_VERSION_NAMES.at(version), there.size(), all, are(there.size()),
                   cdmmaking::namesInShort(there), missing.size(), are(missing.size()),
                   cdmmaking::namesInShort(missing));
    throw std::string("Failed to create OMOP CDM database: it is partly there (") + std::to_string(there.size()) +
        " of its " + std::to_string(all) + " tables), and `create omop cdm: once' changes nothing then";
}

bool AutomationManager::keysMade(bool handedOver) const {
    std::optional<std::vector<std::string>> const lacking = tasks.keysNotMade();
    if (!lacking) return false;
    if (lacking->empty()) return true;
    auto* log = etllog::raw();
    if (log && handedOver)
        log->error("The foreign keys {} of the OMOP CDM could not be added (the warnings above say why): the mark of "
                   "keys off (table {}) stays, and the next run puts them back",
                   cdmmaking::namesInShort(*lacking), leftovers::kVocabularyKeysOff);
    else if (log)
        log->error("The foreign keys {} of the OMOP CDM could not be added (the warnings above say why)",
                   cdmmaking::namesInShort(*lacking));
    return false;
}

void AutomationManager::putBackWhatStoppedRunsLeft(bool halfMade) {
    // A vocabulary load that stopped may have left a table's rows in its holding table, the table
    // itself gone, and foreign keys off: whatever this run loads, that is put right before anything
    // reads or writes the CDM (a schema check would take the table for missing, a load of another
    // zip would not touch it).
    if (!tasks.putBackHoldingTables(leftovers::vocabularyHolding(""), manager))
        throw std::string("Failed to put back the vocabulary tables that a stopped load left behind");
    // The keys of a half-made CDM are not a stopped load's to put back: its tables or indexes may be
    // missing, and it is made anew.
    if (!halfMade && !tasks.putBackKeysOfStoppedLoad())
        throw std::string("Failed to put back the foreign keys that a stopped vocabulary load took off");
    // A derived build that stopped left its table with part of its rows and without its keys, which
    // only that table's next build would mend: every run mends it. Without a lock another run's build
    // may be live: each build puts back only what an earlier build of its own table left.
    putBackWhatStoppedDerivedBuildsLeft();
}

void AutomationManager::putBackWhatStoppedDerivedBuildsLeft() {
    if (driver == nullptr || !tasks.hasLock()) return;
    auto* session = static_cast<soci::session*>(driver->getContext());
    if (session == nullptr) return;
    sqldialect::Dialect const target = sqldialect::dialectOf(driver->getDatabase().getDriver());
    for (char const* table : leftovers::kDerivedTables)
        DerivedBuildHold(target, manager, table).putBackWhatAStoppedBuildLeft(*session);
}

// Cleaning was asked for, but the target lacks part of the schema. Leaving the tables that are
// there as they are would load every row a second time: they are cleaned, and what was and was not
// done is said.
void AutomationManager::cleanPartialSchema() {
    auto* log = etllog::raw();
    if (dialect == CDM_CSV) {
        // A CSV target counts as there as soon as one table file is: none is.
        if (log) log->info("Nothing to clean: the CSV target holds no OMOP CDM table file");
        return;
    }
    // Tables left with their rows would take this run's rows beside them: a clean that cannot be
    // done fails the run before anything is loaded.
    if (dialect == CDM_UNKNOWN_DRIVER) {
        std::string const name = Morvane::shownText(driver->getDatabase().getDriver());
        if (log) log->error("Nothing can be cleaned: the CDM driver `{}' has no CDM dialect to clean tables with", name);
        throw "Failed to clean OMOP data tables: the CDM driver `" + name + "' cannot empty tables";
    }
    std::set<std::string> present;
    std::vector<std::string> data, missing;
    for (auto const& table : tasks.getTables().getTables()) {
        NamedTable named(table.name);
        bool there = false;
        try {
            there = driver->tableExists(&named);
        } catch (std::exception const& e) {
            bool const cleaned = !table.isVocabulary && configuration.shouldTableLoad(table.name);
            std::string const reason = Morvane::errorText(e);
            if (log)
                log->log(cleaned ? spdlog::level::err : spdlog::level::warn, "Could not tell whether table {} exists: {}",
                         table.name, reason);
            if (cleaned) {
                structured_log::emit_table_error(table.name, "clean",
                                                 "whether the table is there to be emptied could not be told: " + reason);
                throw "Failed to clean OMOP data tables: whether table " + table.name + " is there could not be told";
            }
        }
        if (!there) {
            missing.push_back(table.name);
            continue;
        }
        present.insert(table.name);
        if (!table.isVocabulary && configuration.shouldTableLoad(table.name)) data.push_back(table.name);
    }
    if (data.empty()) {
        if (log)
            log->info("Nothing to clean: the target holds none of the OMOP {} data tables that this run loads",
                      CDM_VERSION_NAMES.at(version));
        return;
    }
    if (log)
        log->warn("The target holds only part of the OMOP {} schema (missing: {}); cleaning the tables that are "
                  "there: {}",
                  CDM_VERSION_NAMES.at(version), listed(missing), listed(data));
    manager.setCurrentState("Automation Pre", "Clean OMOP", nullptr);
    cleanDataTables(presentTables(tasks.getTables(), present));
    if (log) log->info("Cleaned OMOP data tables");
}

void AutomationManager::cleanDataTables(CDMTables const& tables) {
    CleanRefusal refusal;
    if (tasks.truncateOmopDataTables(configuration, tables, &refusal)) return;
    if (refusal.table.empty()) throw std::string("Failed to clean OMOP data tables");
    structured_log::emit_table_error(refusal.table, "clean", "the table could not be emptied: " + refusal.reason);
    throw "Failed to clean OMOP data tables: table " + refusal.table + " could not be emptied";
}

bool AutomationManager::guaranteeColumnWidths(std::map<std::string, std::map<std::string, int>> const& widths) {
    if (driver == nullptr || widths.empty()) return false;
    if (auto* log = etllog::raw()) log->debug("Guaranteeing column widths for {} table(s)", widths.size());
    return tasks.ensureColumnWidths(widths);
}

namespace {

// One database-target derived-table job: built, run to the end and destroyed before the next.
// True when it did all its work.
template <typename Task>
bool runEraJob(const char* start, const char* done, const char* failed, AbstractDatabase const& database,
               Driver const* driver, ThreadManager& manager) {
    etllog::log(spdlog::level::info, "{}", start);
    try {
        Task task(database, driver, manager, nullptr);
        if (task.execute()) {
            etllog::log(spdlog::level::debug, fmt::runtime(done), task.getNextId() - 1);
            return true;
        }
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::warn, "{}: {}", failed, Morvane::errorText(e));
        return false;
    } catch (std::string const& text) {
        etllog::log(spdlog::level::warn, "{}: {}", failed, text);
        return false;
    }
    etllog::log(spdlog::level::warn, "{}", failed);
    return false;
}

// One CSV-target builder; a negative result is a failed step. True when it succeeded. A builder
// that can spread its own work over threads may use `threads`.
template <typename Builder, typename... Args>
bool runBuilder(int threads, const char* start, const char* done, const char* failed, Args const&... args) {
    etllog::log(spdlog::level::info, "{}", start);
    long long made = -1;
    // A builder reports its failures by a negative result; anything it lets escape is one too, so
    // the next step still runs.
    try {
        Builder builder(args...);
        if constexpr (requires { builder.setThreads(threads); }) builder.setThreads(threads);
        made = builder.build();
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::warn, "{}: {}", failed, Morvane::errorText(e));
    } catch (std::string const& text) {
        etllog::log(spdlog::level::warn, "{}: {}", failed, text);
    }
    if (made < 0) {
        etllog::log(spdlog::level::warn, "{}", failed);
        return false;
    }
    etllog::log(spdlog::level::debug, fmt::runtime(done), made);
    return true;
}

// A derived table that failed is told to a supervising program as any failed table is.
void reportFailedStep(std::string const& step) {
    bool const visits = step == "preceding visit ids";
    structured_log::emit_table_error(visits ? "visit_occurrence" : step, "derived_build",
                                     visits ? "the preceding visit ids could not be added"
                                            : "the derived table " + step + " could not be built");
}

}  // namespace

std::vector<std::string> AutomationManager::postrun() {
    std::vector<std::string> failedSteps;
    if (driver == nullptr) return failedSteps;
    AbstractDatabase const& database = driver->getDatabase();
    auto step = [&failedSteps](bool done, const char* name) {
        if (done) return;
        failedSteps.emplace_back(name);
        reportFailedStep(name);
    };

    if (dialect == CDM_CSV) {
        const std::string logDirectory = manager.getLogDir();
        const std::string& vocabularyDirectory = configuration.getVocabularyDirectory();
        // Each builder reads and writes files of its own, so with several workers they run at the
        // same time; only the preceding visit ids, which rewrite visit_occurrence, wait for the
        // observation periods that read it.
        int const workers = manager.getWorkers();
        std::vector<derivedsteps::Step> steps;
        int observation = -1;
        if (configuration.getObservationPeriod()) {
            observation = static_cast<int>(steps.size());
            steps.push_back({"observation_period", [&] {
                                 return runBuilder<ObservationPeriodBuilder>(workers, "Creating observation periods", "Created {} observation periods",
                                     "Failed to create observation periods", database, logDirectory);
                             }});
        }
        if (configuration.getConditionEra()) {
            steps.push_back({"condition_era", [&] {
                                 return runBuilder<ConditionEraBuilder>(workers, "Adding condition eras",
                                                                        "Created {} condition eras",
                                                                        "Failed to create condition eras", database,
                                                                        logDirectory);
                             }});
        }
        if (configuration.getDrugEra()) {
            steps.push_back({"drug_era", [&] {
                                 return runBuilder<DrugEraBuilder>(workers, "Adding drug eras", "Created {} drug eras",
                                                                   "Failed to create drug eras", database,
                                                                   vocabularyDirectory, logDirectory);
                             }});
        }
        if (configuration.getDoseEra()) {
            steps.push_back({"dose_era", [&] {
                                 return runBuilder<DoseEraCsvBuilder>(workers, "Adding dose eras", "Created {} dose eras",
                                                                      "Failed to create dose eras", database,
                                                                      vocabularyDirectory, logDirectory);
                             }});
        }
        if (configuration.getPrecedingVisitIds()) {
            steps.push_back({"preceding visit ids",
                             [&] {
                                 return runBuilder<PrecedingVisitCsvBuilder>(workers, "Adding preceding visit IDs", "Added {} preceding visit IDs",
                                     "Failed to add preceding visit IDs", database, logDirectory);
                             },
                             observation});
        }
        derivedsteps::mapLargeBlocks();
        std::vector<std::string> failed = derivedsteps::run(steps, workers);
        for (std::string const& name : failed) reportFailedStep(name);
        return failed;
    }

    // One run builds the derived tables of a CDM at a time: another's build would take this one's
    // holding tables for a stopped run's. What a run stopped meanwhile left is put back first.
    std::vector<char const*> wanted;
    if (configuration.getPrecedingVisitIds()) wanted.push_back("preceding visit ids");
    if (configuration.getObservationPeriod()) wanted.push_back("observation_period");
    if (configuration.getConditionEra()) wanted.push_back("condition_era");
    if (configuration.getDrugEra()) wanted.push_back("drug_era");
    if (configuration.getDoseEra()) wanted.push_back("dose_era");
    // The run shared the CDM's lock from its pre-run: a connection lost meanwhile lost it, and another
    // run may have emptied or made the CDM anew under this run's rows. The rows written are then no
    // sure load, and no derived table is built from them.
    struct Unlock {
        CDMTasks const& tasks;
        ~Unlock() { tasks.unlockCdm(); }
    } unlock{tasks};
    if (!tasks.lockStillHeld()) {
        failedSteps.emplace_back("the lock of the CDM");
        for (char const* name : wanted) step(false, name);
        return failedSteps;
    }
    if (wanted.empty()) return failedSteps;
    if (tasks.lockForDerivedTables() == CDMTasks::CdmLock::Failed) {
        etllog::log(spdlog::level::err, "No derived table is built without the lock of the CDM");
        for (char const* name : wanted) step(false, name);
        return failedSteps;
    }
    struct UnlockBuilds {
        CDMTasks const& tasks;
        ~UnlockBuilds() { tasks.unlockDerivedTables(); }
    } unlockBuilds{tasks};
    // With the lock held no other run's work is live: whatever is left, a run stopped meanwhile (a
    // vocabulary load this run waited for among them) left it. A vocabulary table or key that cannot
    // be put back fails the run; the builds still run.
    // A CDM whose making stopped has no stopped load's keys to put back (or that cannot be told).
    try {
        putBackWhatStoppedRunsLeft(tasks.cdmMadeHalf().value_or(true));
    } catch (std::string const& failure) {
        etllog::log(spdlog::level::err, "{}", failure);
        failedSteps.emplace_back("putting back what a stopped run left");
    }

    if (configuration.getPrecedingVisitIds()) {
        etllog::log(spdlog::level::info, "Adding preceding visit IDs");
        long added = 0;
        bool allDone = true;
        for (VisitTableSpec const* spec : {&PrecedingVisitTask::OCCURRENCE, &PrecedingVisitTask::DETAIL}) {
            try {
                PrecedingVisitTask task(database, driver, manager, *spec);
                allDone = task.execute() && allDone;
                added += task.getAddedCount();
            } catch (std::exception const& e) {
                etllog::log(spdlog::level::warn, "Preceding visit IDs of {}: {}", spec->table, Morvane::errorText(e));
                allDone = false;
            } catch (std::string const& text) {
                etllog::log(spdlog::level::warn, "Preceding visit IDs of {}: {}", spec->table, text);
                allDone = false;
            }
        }
        if (allDone) {
            etllog::log(spdlog::level::info, "Added {} preceding visit IDs", added);
        } else {
            etllog::log(spdlog::level::warn, "Failed to add preceding visit IDs");
        }
        step(allDone, "preceding visit ids");
    }
    if (configuration.getObservationPeriod()) {
        step(runEraJob<ObservationPeriodTask>("Creating observation periods", "Created {} observation periods",
                                              "Failed to create observation periods", database, driver, manager),
             "observation_period");
    }
    if (configuration.getConditionEra()) {
        step(runEraJob<ConditionEraTask>("Adding condition eras", "Created {} condition eras",
                                         "Failed to create condition eras", database, driver, manager),
             "condition_era");
    }
    if (configuration.getDrugEra()) {
        step(runEraJob<DrugEraTask>("Adding drug eras", "Created {} drug eras", "Failed to create drug eras",
                                    database, driver, manager),
             "drug_era");
    }
    if (configuration.getDoseEra()) {
        step(runEraJob<DoseEraTask>("Adding dose eras", "Created {} dose eras", "Failed to create dose eras",
                                    database, driver, manager),
             "dose_era");
    }
    // The builds beside a lock lost meanwhile may have met another run's clean or making.
    if (!tasks.lockStillHeld()) failedSteps.emplace_back("the lock of the CDM");
    manager.clearCurrentState();
    return failedSteps;
}
