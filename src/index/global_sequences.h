#pragma once
// The named id sequences kept in the index directory: "globalSeq"/<name> holds the next id that
// the sequence hands out, in decimal with no line end.
#include <filesystem>
#include <string>
#include <vector>

namespace Morvane::index {

// Writes the counter of each registered name (AutoGenId::globalSequence), in order, to
// indexDirectory/"globalSeq"/<name> and reports it (structured_log::emit_sequence_stored). Each
// file is replaced atomically: written as a temporary in the index directory, then renamed over
// the old one. No name registered: nothing is written. Every name is checked before anything is
// written: one that is no single safe path component raises std::invalid_argument, one the map
// lacks std::out_of_range. A file system failure raises FilePermissionError with the path.
void storeGlobalSequences(std::filesystem::path const& indexDirectory, std::vector<std::string> const& names);

// Reads every file of indexDirectory/"globalSeq" into AutoGenId::globalSequence (file name to a
// new counter). False when no index directory is set; true otherwise, also without "globalSeq".
// A file that cannot be opened or does not start with an integer is logged critical and raises a
// std::string.
bool loadGlobalSequences(std::string const& indexDirectory);

}  // namespace Morvane::index
