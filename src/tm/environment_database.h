#pragma once
// The environment values of a run: named texts from the configuration's environment block and
// its environment-values file. Filled on the main thread at start-up, read-only afterwards (no
// lock).
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

#include "db/value.h"

// A key the environment store does not hold.
class NoSuchEnvironmentKey : public std::runtime_error {
public:
    explicit NoSuchEnvironmentKey(std::string const& key) : std::runtime_error("Environment key not found: " + key) {}
};

class EnvironmentDatabase {
public:
    EnvironmentDatabase() = default;

    std::size_t size() const { return values_.size(); }
    void clear();
    // Keys are case-sensitive.
    bool hasEnvironmentValue(std::string const& key) const;
    // Stores the text as a STRING value, untyped, adding the key or replacing its value.
    void setEnvironmentValue(std::string const& key, std::string const& value);
    // A copy of the stored value; throws NoSuchEnvironmentKey for a key not stored.
    Value getEnvironmentValue(std::string const& key) const;

    // Reads an environment-values file: one "key = value" per line, split at the first "=",
    // spaces and tabs trimmed from key and value (nothing else: a CR of a CRLF file stays in the
    // value); empty lines and lines starting with "#" skipped; a line without "=" logged and
    // skipped; an empty key skipped silently; a later line wins. Returns false, after a warning,
    // when the file cannot be opened or read; then nothing of it is stored. Never throws for a
    // bad line.
    bool loadFromFile(std::string const& path);

private:
    // Ordered byte-wise by key.
    std::map<std::string, Value> values_;
};
