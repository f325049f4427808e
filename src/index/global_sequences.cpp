/*
 * Persists and restores the named id counters of AutoGenId::globalSequence as one small decimal
 * file each in the index directory's "globalSeq" folder. Storing checks every requested name
 * first, creates the folder on demand, then writes each counter's current value through
 * replaceFileAtomically and reports it. Loading walks the folder, reads the first line of each
 * file and installs a fresh counter under the file's name, replacing any counter already
 * registered under it.
 */
#include "index/global_sequences.h"

#include <boost/iostreams/device/file.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "app/etllog.h"
#include "app/structured_log.h"
#include "index/index_map_config.h"
#include "tm/rules/AutoGenId.h"

namespace fs = std::filesystem;

namespace Morvane::index {

void storeGlobalSequences(fs::path const& indexDirectory, std::vector<std::string> const& names) {
    // An empty list returns before the folder is created, so no empty "globalSeq" appears.
    if (names.empty()) return;
    // Refuse the whole store before touching anything when one name is unusable.
    for (std::string const& name : names) {
        requireSafeComponent(name, "global sequence");
        if (AutoGenId::globalSequence.find(name) == AutoGenId::globalSequence.end())
            throw std::out_of_range("The global sequence `" + name + "' could not be found");
    }

    fs::path directory = indexDirectory / "globalSeq";
    std::error_code ec;
    if (!fs::exists(directory, ec)) {
        if (!fs::create_directory(directory, ec) || ec) throw FilePermissionError(directory);
    }
    for (std::string const& name : names) {
        // The unsigned counter is written as signed 64-bit text; loading casts the parsed signed
        // value back to unsigned, giving the same bits.
        auto value = static_cast<std::int64_t>(AutoGenId::globalSequence.at(name)->load());
        // The temporary sits in the index directory itself, whose plain files nobody reads, and
        // never in "globalSeq", where a leftover would be loaded as a sequence.
        replaceFileAtomically(directory / name, std::to_string(value), indexDirectory);
        structured_log::emit_sequence_stored(name, value);
    }
}

bool loadGlobalSequences(std::string const& indexDirectory) {
    if (indexDirectory.empty()) return false;
    fs::path directory = fs::path(indexDirectory) / "globalSeq";
    std::error_code ec;
    // A missing folder means nothing was stored yet, which is not an error.
    if (!fs::is_directory(directory, ec)) return true;

    for (fs::directory_entry const& entry : fs::directory_iterator(directory)) {
        fs::path const& path = entry.path();
        std::string line;
        bool opened = false;
        try {
            boost::iostreams::filtering_istream in;
            in.push(boost::iostreams::file_source(path.string()));
            // A directory inside the folder counts as unopenable and stops the load.
            opened = in.is_complete() && in.component<boost::iostreams::file_source>(0)->is_open() &&
                     !entry.is_directory(ec);
            if (opened) std::getline(in, line);
        } catch (std::exception const&) {
            opened = false;
        }
        if (!opened) {
            if (auto* log = etllog::raw()) log->critical("Unable to load sequence file: {}", path.string());
            throw std::string("Unable to load sequence file: ") + path.string();
        }
        try {
            // stoll skips leading blanks and ignores text after the number, so "42x" loads as 42;
            // text with no leading digits throws and becomes the std::string error below.
            std::int64_t value = std::stoll(line, nullptr, 10);
            AutoGenId::globalSequence[path.filename().string()] =
                std::make_unique<AutoGenId::Counter>(static_cast<std::uint64_t>(value));
        } catch (std::exception const&) {
            if (auto* log = etllog::raw()) log->critical("Unable to parse sequence id as integer: {}", line);
            throw std::string("Unable to parse sequence id as integer: ") + line;
        }
    }
    return true;
}

}  // namespace Morvane::index
