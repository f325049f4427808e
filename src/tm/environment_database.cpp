/*
 * Keeps string values by key, filled one by one or from a file of key=value lines, and hands them
 * out as Value objects, throwing NoSuchEnvironmentKey for a missing key. Changes and lookups are
 * logged whenever the shared log exists. A later setting of a key replaces the earlier one, from a
 * file as elsewhere.
 */
#include "tm/environment_database.h"

#include <fstream>
#include <string_view>

#include "app/etllog.h"

namespace {

// Only spaces and tabs count as blanks; all-blank text gives an empty view.
std::string_view trimBlanks(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The whole file, or nothing when it cannot be opened or read (a directory opens but cannot be
// read).
bool readWholeFile(std::string const& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    // istream::read turns a read error into badbit instead of letting it escape.
    char buffer[16384];
    // The loop runs once more for a final short read: read fails then, but gcount holds the bytes
    // it got. Example: 20000 bytes append 16384, then 3616.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
    // End of file sets eofbit and failbit, not badbit, so only a real read error returns false
    // here.
    return !in.bad();
}

}  // namespace

void EnvironmentDatabase::clear() {
    values_.clear();
    if (auto* log = etllog::raw()) log->debug("Environment database cleared");
}

bool EnvironmentDatabase::hasEnvironmentValue(std::string const& key) const { return values_.count(key) != 0; }

void EnvironmentDatabase::setEnvironmentValue(std::string const& key, std::string const& value) {
    // insert_or_assign replaces an existing value for the key.
    values_.insert_or_assign(key, Value(value));
    if (auto* log = etllog::raw()) log->debug("Environment value set: {} = {}", key, value);
}

Value EnvironmentDatabase::getEnvironmentValue(std::string const& key) const {
    auto found = values_.find(key);
    if (found == values_.end()) {
        if (auto* log = etllog::raw()) log->trace("Environment value not found: {}", key);
        throw NoSuchEnvironmentKey(key);
    }
    if (auto* log = etllog::raw()) log->trace("Found environment value for key: {}", key);
    return found->second;
}

bool EnvironmentDatabase::loadFromFile(std::string const& path) {
    // Read completely before storing anything, so that a read error leaves the store as it was.
    std::string content;
    if (!readWholeFile(path, content)) {
        if (auto* log = etllog::raw()) log->warn("Could not open environment values file: {}", path);
        return false;
    }
    std::string_view rest(content);
    std::size_t lineNumber = 0;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline is taken whole; a file ending in a newline yields no extra
        // empty line.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        ++lineNumber;
        // A line counts as a comment only when '#' is its first character; a blank-only line goes
        // on to the '=' check and is logged as invalid.
        if (line.empty() || line.front() == '#') continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            if (auto* log = etllog::raw())
                log->warn("Invalid format in environment file {} at line {}: {}", path, lineNumber, line);
            continue;
        }
        std::string_view key = trimBlanks(line.substr(0, equals));
        // A line such as "= x" is dropped silently; the value keeps any '=' after the first, so "A
        // = b=c" stores A as "b=c".
        if (key.empty()) continue;
        setEnvironmentValue(std::string(key), std::string(trimBlanks(line.substr(equals + 1))));
    }
    // Reports the store's total size, values set before this file included, not the number of
    // lines read.
    if (auto* log = etllog::raw()) log->info("Loaded {} environment values from file: {}", values_.size(), path);
    return true;
}
