#pragma once
// One index map of a CDM table: the rows of the table are kept under a key (the key index) and
// carry the value fields (the value index). A configuration is either bound to its table, or named
// only, as read back from an index map file, until loadConfig binds it.
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "db/key.h"

class AbstractTable;

class IndexMapConfig {
public:
    // Empty and named only.
    IndexMapConfig();
    // Named only, from the three strings of an index map file.
    IndexMapConfig(std::string table, std::string key, std::string value);
    // Bound: copies both indices; the strings are computed from the table and the indices.
    IndexMapConfig(AbstractTable const* table, KeyIndex const& key, KeyIndex const& value);

    AbstractTable const* getTable() const { return table; }
    KeyIndex const& getKeyIndex() const { return keyIndex; }
    KeyIndex const& getValueIndex() const { return valueIndex; }
    bool isLoaded() const { return loaded; }

    // A bound configuration whose string is still empty computes it first and keeps it.
    std::string const& getTableStr() const;
    std::string const& getKeyIndexStr() const;
    std::string const& getValueIndexStr() const;

    // The pieces between the commas, empty ones included; the empty string gives none.
    static std::vector<std::string> splitCommaSeparatedString(std::string const& text);
    // Adds the table's field of each listed name (exact name, first match) to the index; throws
    // IndexFieldMissingException for a name the table lacks.
    static void loadKeyIndexFromCommaSeparatedString(AbstractTable const* table, std::string const& text,
                                                     KeyIndex& index);

    // Binds the configuration to the table. Throws NotCorrectTableException when the names differ,
    // IndexFieldMissingException when a named field is missing (the configuration stays unbound).
    void loadConfig(AbstractTable const* table);
    // Writes tableDirectory/"keys"/<key string> holding the value string, replacing an older file
    // atomically. Throws ModelNotLoadedException when not bound, FilePermissionError on a file
    // system failure, std::invalid_argument when the key string is no single safe path component.
    void storeConfig(std::filesystem::path const& tableDirectory) const;

    // Identity is the table string and the key string; the value string takes no part.
    bool operator<(IndexMapConfig const& other) const;
    bool operator==(IndexMapConfig const& other) const;

private:
    AbstractTable const* table = nullptr;
    KeyIndex keyIndex;
    KeyIndex valueIndex;
    bool loaded = false;
    mutable std::string tableStr;
    mutable std::string keyStr;
    mutable std::string valueStr;
};

// The failures of index persistence. Each message is built once, at construction.
class IndexPersistenceError : public std::exception {
public:
    char const* what() const noexcept override { return message.c_str(); }

protected:
    explicit IndexPersistenceError(std::string text) : message(std::move(text)) {}

private:
    std::string message;
};

class FilePermissionError : public IndexPersistenceError {
public:
    explicit FilePermissionError(std::filesystem::path const& path);
};

class ModelNotLoadedException : public IndexPersistenceError {
public:
    explicit ModelNotLoadedException(std::string const& tableName);
};

class IndexFieldMissingException : public IndexPersistenceError {
public:
    IndexFieldMissingException(AbstractTable const* table, std::string const& fieldName);
};

class NotCorrectTableException : public IndexPersistenceError {
public:
    // The configuration's table string and the name of the table it was to be bound to.
    NotCorrectTableException(std::string const& tableStr, std::string const& boundTableName);
};

class RedefineValidationError : public IndexPersistenceError {
public:
    RedefineValidationError(IndexMapConfig const& registered, IndexMapConfig const& redefined);
};

class MissingTableError : public IndexPersistenceError {
public:
    explicit MissingTableError(AbstractTable const* table);
};

namespace Morvane::index {

// The temporary that stands in for `target` while it is rewritten: a hidden file in `tempDir`,
// which must be on the same file system and a directory that no reader lists as content.
std::filesystem::path temporaryFor(std::filesystem::path const& target, std::filesystem::path const& tempDir);

// Writes `content` to a temporary in `tempDir` and renames it over `target`, so that a reader sees
// the old file or the new one, never a partial one. Throws FilePermissionError with the path that
// failed (the temporary is removed again).
void replaceFileAtomically(std::filesystem::path const& target, std::string const& content,
                           std::filesystem::path const& tempDir);

// Renames a finished temporary over `target`; FilePermissionError with `target` on failure.
void commitTemporary(std::filesystem::path const& temporary, std::filesystem::path const& target);

// Throws std::invalid_argument naming `what` when `name` is not one safe path component.
void requireSafeComponent(std::string const& name, char const* what);

}  // namespace Morvane::index
