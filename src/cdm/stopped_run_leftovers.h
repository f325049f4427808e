#pragma once
// What a run that stops part way can leave in a database CDM, all named `*_by_morvane`, and which
// step of a later run puts each back. Where the CDM has a lock (PostgreSQL, also through ODBC, and
// MariaDB: underCdmLock), every run sweeps them under it (see
// AutomationManager::putBackWhatStoppedRunsLeft), in its pre-run whatever it does itself, and before
// its derived builds; a run that finds the lock held leaves them to that run, whose live work they
// may be, and one that waited for the lock sweeps what the run it waited for left when it stopped.
// Where there is no lock (SQL Server) runs on the CDM must not overlap, and nothing is swept: a
// build puts back only what an earlier build of its own table left.
//
//   what                                   written by / put back by
//   cdm_being_made_by_morvane              `create omop cdm` is making the CDM (cdm/cdm_making.h):
//                                          made before the old CDM is dropped, dropped once the
//                                          tables, indexes and keys are made (or once a vocabulary
//                                          load's keys-off mark takes over); a making that fails
//                                          leaves it as one that stops does. Not put back: a run that
//                                          finds it says the CDM is half made and makes it anew
//                                          (`always`, `once`) or fails (`never`), in
//                                          AutomationManager::prerun. Also on SQL Server, which has
//                                          no lock.
//   <vocabulary table>_loading_by_morvane  the rows of a vocabulary load, until the load is whole:
//                                          CDMTasks::prepareVocabTable / CDMTasks::putBackHoldingTables
//   vocabulary_keys_off_by_morvane         a load took foreign keys off (its being there is the
//                                          whole record): CDMTasks::markKeysOff /
//                                          CDMTasks::putBackKeysOfStoppedLoad
//   <derived table>_held_by_morvane        the rows a derived table had before its build:
//                                          DerivedBuildHold::holdRows /
//                                          DerivedBuildHold::putBackWhatAStoppedBuildLeft
//   <derived table>_keys_held_by_morvane   the indexes and foreign keys a derived build lifted
//                                          (PostgreSQL): DerivedBuildHold::liftKeys /
//                                          DerivedBuildHold::putBackWhatAStoppedBuildLeft
#include <string>
#include <string_view>

#include "cdm/cdm_names.h"

namespace leftovers {

inline std::string vocabularyHolding(std::string const& table) { return table + "_loading_by_morvane"; }

inline constexpr char const* kCdmBeingMade = "cdm_being_made_by_morvane";

inline constexpr char const* kVocabularyKeysOff = "vocabulary_keys_off_by_morvane";

inline std::string derivedRows(std::string const& table) { return table + "_held_by_morvane"; }

inline std::string derivedKeys(std::string const& table) { return table + "_keys_held_by_morvane"; }

// The derived tables whose build holds rows and lifts keys, in the order they are built.
inline constexpr char const* kDerivedTables[] = {"observation_period", "condition_era", "drug_era", "dose_era"};

// Whether a table of the CDM is one of the above.
inline bool isLeftover(std::string_view table) { return table.ends_with("_by_morvane"); }

// Whether it is one a derived build holds (its rows or its keys).
inline bool isDerivedBuilds(std::string_view table) { return table.ends_with("_held_by_morvane"); }

// Whether runs on a CDM of the dialect keep each other out by the CDM's lock, and sweep these under it.
inline bool underCdmLock(CDM_DRIVER dialect) {
    return dialect == CDM_POSTGRESQL || dialect == CDM_PSQL_ODBC || dialect == CDM_MARIADB;
}

}  // namespace leftovers
