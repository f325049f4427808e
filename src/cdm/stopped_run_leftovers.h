#pragma once
// What a run that stops part way can leave in a database CDM, all named `*_by_morvane`, and which
// step of a later run puts each back. Every run against the CDM sweeps them in its pre-run, under
// the CDM's lock (see AutomationManager::putBackWhatStoppedRunsLeft), whatever it does itself; a
// run that finds the lock held by another leaves them to that run, whose live work they may be.
//
//   cdm_being_made_by_morvane              `create omop cdm` is making the CDM (cdm/cdm_making.h):
//                                          made before the old CDM is dropped, dropped once the
//                                          tables, indexes and keys are made (or once a vocabulary
//                                          load's keys-off mark takes over). Not put back: a run that
//                                          finds it says the CDM is half made and makes it anew
//                                          (`always`, `once`) or fails (`never`), in
//                                          AutomationManager::prerun. Also on SQL Server, which has
//                                          no lock.
//   <vocabulary table>_loading_by_morvane  the rows of a vocabulary load, until the load is whole:
//                                          CDMTasks::putBackHoldingTables
//   vocabulary_keys_off_by_morvane         a load took foreign keys off (its being there is the
//                                          whole record): CDMTasks::putBackKeysOfStoppedLoad
//   <derived table>_held_by_morvane        the rows a derived table had before its build:
//                                          DerivedJob::putBackWhatAStoppedBuildLeft
//   <derived table>_keys_held_by_morvane   the indexes and foreign keys a derived build lifted
//                                          (PostgreSQL): DerivedJob::putBackWhatAStoppedBuildLeft
#include <string>

namespace leftovers {

inline std::string vocabularyHolding(std::string const& table) { return table + "_loading_by_morvane"; }

inline constexpr char const* kCdmBeingMade = "cdm_being_made_by_morvane";

inline constexpr char const* kVocabularyKeysOff = "vocabulary_keys_off_by_morvane";

inline std::string derivedRows(std::string const& table) { return table + "_held_by_morvane"; }

inline std::string derivedKeys(std::string const& table) { return table + "_keys_held_by_morvane"; }

// The derived tables whose build holds rows and lifts keys, in the order they are built.
inline constexpr char const* kDerivedTables[] = {"observation_period", "condition_era", "drug_era", "dose_era"};

}  // namespace leftovers
