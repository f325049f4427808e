/*
 * Describes one index map of a table: a list of key fields mapped to a list of value fields, given
 * either as names read back from storage or as bound KeyIndex objects. It is written as the file
 * keys/<key> holding the value list. A config built from names becomes usable only after
 * loadConfig binds it to the matching table, and storeConfig refuses to write until then. The
 * string forms are cached in mutable members and, once the config is loaded, filled from the
 * indexes when empty. Alongside are the persistence exception messages and the helpers that
 * replace a file by writing a temporary and renaming it over the target.
 */
#include "index/index_map_config.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "db/database.h"
#include "util/safe_path.h"

namespace fs = std::filesystem;

IndexMapConfig::IndexMapConfig() = default;

IndexMapConfig::IndexMapConfig(std::string table, std::string key, std::string value)
    : tableStr(std::move(table)), keyStr(std::move(key)), valueStr(std::move(value)) {}

// The strings are filled at once, so ordering and equality work without a later load.
IndexMapConfig::IndexMapConfig(AbstractTable const* table, KeyIndex const& key, KeyIndex const& value)
    : table(table), keyIndex(key), valueIndex(value), loaded(true) {
    if (table != nullptr) tableStr = table->getName();
    keyStr = keyIndex.indexAsString();
    valueStr = valueIndex.indexAsString();
}

std::string const& IndexMapConfig::getTableStr() const {
    // Derived only for a loaded config; a config built from names returns its stored text.
    if (loaded && tableStr.empty() && table != nullptr) tableStr = table->getName();
    return tableStr;
}

std::string const& IndexMapConfig::getKeyIndexStr() const {
    if (loaded && keyStr.empty()) keyStr = keyIndex.indexAsString();
    return keyStr;
}

std::string const& IndexMapConfig::getValueIndexStr() const {
    if (loaded && valueStr.empty()) valueStr = valueIndex.indexAsString();
    return valueStr;
}

std::vector<std::string> IndexMapConfig::splitCommaSeparatedString(std::string const& text) {
    std::vector<std::string> pieces;
    // An empty text gives no pieces, but empty pieces between commas are kept: "a,,b" gives a, "",
    // b, and "a," gives a, "".
    if (text.empty()) return pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

void IndexMapConfig::loadKeyIndexFromCommaSeparatedString(AbstractTable const* table, std::string const& text,
                                                         KeyIndex& index) {
    for (std::string const& name : splitCommaSeparatedString(text)) {
        AbstractField const* found = nullptr;
        for (AbstractField const* field : table->getAbstractFields()) {
            // The match is exact and case-sensitive; an unknown name throws after the earlier
            // names were already added to index.
            if (field->getName() == name) {
                found = field;
                break;
            }
        }
        if (found == nullptr) throw IndexFieldMissingException(table, name);
        index.addKeyField(found);
    }
}

void IndexMapConfig::loadConfig(AbstractTable const* boundTable) {
    std::string const& name = getTableStr();
    // Binding to a different table throws before anything is changed.
    if (boundTable->getName() != name) throw NotCorrectTableException(name, boundTable->getName());
    table = boundTable;
    loadKeyIndexFromCommaSeparatedString(boundTable, getKeyIndexStr(), keyIndex);
    loadKeyIndexFromCommaSeparatedString(boundTable, getValueIndexStr(), valueIndex);
    loaded = true;
}

void IndexMapConfig::storeConfig(fs::path const& tableDirectory) const {
    if (!loaded) throw ModelNotLoadedException(getTableStr());
    // Refreshed from the indexes so the file name and content match the bound fields; the key text
    // becomes the file name, hence the component check.
    keyStr = keyIndex.indexAsString();
    valueStr = valueIndex.indexAsString();
    Morvane::index::requireSafeComponent(keyStr, "index key");

    fs::path keys = tableDirectory / "keys";
    std::error_code ec;
    if (!fs::exists(keys, ec)) {
        if (!fs::create_directory(keys, ec) || ec) throw FilePermissionError(keys);
    }
    // The temporary lives in the table directory, which the start-up scan does not read as
    // index maps, so a leftover from a crash is never taken for one.
    Morvane::index::replaceFileAtomically(keys / keyStr, valueStr, tableDirectory);
}

bool IndexMapConfig::operator<(IndexMapConfig const& other) const {
    int byTable = getTableStr().compare(other.getTableStr());
    // Configs are ordered by table, then by key text; the value list plays no part, so configs
    // differing only in value compare equal.
    if (byTable != 0) return byTable < 0;
    return getKeyIndexStr().compare(other.getKeyIndexStr()) < 0;
}

bool IndexMapConfig::operator==(IndexMapConfig const& other) const {
    return getTableStr() == other.getTableStr() && getKeyIndexStr() == other.getKeyIndexStr();
}

// --- Exceptions ------------------------------------------------------------------------------

FilePermissionError::FilePermissionError(fs::path const& path)
    : IndexPersistenceError("The path `" + path.string() + "' could not be accessed - please check file permissions") {
}

ModelNotLoadedException::ModelNotLoadedException(std::string const& tableName)
    : IndexPersistenceError("The index map for table `" + tableName + "' has not yet had its model loaded") {}

IndexFieldMissingException::IndexFieldMissingException(AbstractTable const* table, std::string const& fieldName)
    : IndexPersistenceError("Field required for index `" + fieldName + "' is missing on the table `" +
                            (table != nullptr ? table->getName() : std::string()) + "'") {}

NotCorrectTableException::NotCorrectTableException(std::string const& tableStr, std::string const& boundTableName)
    : IndexPersistenceError("When trying to load table indexes - table `" + boundTableName +
                            "' was mapped to the input table `" + tableStr + "'") {}

RedefineValidationError::RedefineValidationError(IndexMapConfig const& registered, IndexMapConfig const& redefined)
    : IndexPersistenceError("The index map for the key (" + registered.getTableStr() + ") " +
                            registered.getKeyIndexStr() + " is being redefined. The value changed from " +
                            registered.getValueIndexStr() + " to " + redefined.getValueIndexStr()) {}

MissingTableError::MissingTableError(AbstractTable const* table)
    : IndexPersistenceError("No configuration exists for the table `" +
                            (table != nullptr ? table->getName() : std::string()) +
                            "'. The Index Map Manager is unable to store information for this table.") {}

// --- Atomic file replacement ---------------------------------------------------------------------

namespace Morvane::index {

fs::path temporaryFor(fs::path const& target, fs::path const& tempDir) {
    // The process id keeps processes from sharing a temporary: pid 4120 with target keys/id gives
    // tempDir/.tmp-4120-id.
    return tempDir / (".tmp-" + std::to_string(::getpid()) + "-" + target.filename().string());
}

void commitTemporary(fs::path const& temporary, fs::path const& target) {
    std::error_code ec;
    // Within one file system, rename replaces an existing target in a single step; on failure the
    // temporary is removed and the target is left as it was.
    fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove(temporary, ec);
        throw FilePermissionError(target);
    }
}

void replaceFileAtomically(fs::path const& target, std::string const& content, fs::path const& tempDir) {
    fs::path temporary = temporaryFor(target, tempDir);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw FilePermissionError(temporary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closing before the check catches write errors that only show up at flush.
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(temporary, ec);
            throw FilePermissionError(temporary);
        }
    }
    commitTemporary(temporary, target);
}

void requireSafeComponent(std::string const& name, char const* what) {
    if (!Morvane::isSafePathComponent(name))
        throw std::invalid_argument(std::string("The ") + what + " name `" + name +
                                    "' is not a single safe path component");
}

}  // namespace Morvane::index
