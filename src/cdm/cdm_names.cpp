/*
 * Holds the maps between configured names, enum values and display names, and turns a configured
 * driver name or CDM database name into its enum value. A version name is first looked up exactly;
 * only when that fails is it parsed as "CDMV" followed by dot-separated numbers, and rebuilt from
 * its major and minor parts for a second lookup.
 */
#include "cdm/cdm_names.h"

const std::map<std::string, CDM_DRIVER> CDM_DRIVERS = {
    {"csv", CDM_CSV},
    {"postgresql", CDM_POSTGRESQL},
    {"mysql", CDM_MARIADB},
    {"psql-odbc", CDM_PSQL_ODBC},
    {"sqlserver", CDM_SQLSERVER},
};

const std::map<std::string, CDM_VERSION> CDM_VERSIONS = {
    {"CDMV5.4", CDM_V5_4},
    {"CDMV5.3", CDM_V5_3},
    {"CDMV6.0", CDM_V6_0},
};

const std::map<CDM_DRIVER, std::string> CDM_DRIVER_NAMES = {
    {CDM_CSV, "CSV"},
    {CDM_POSTGRESQL, "PostgreSQL"},
    {CDM_MARIADB, "MariaDB"},
    {CDM_PSQL_ODBC, "ODBC"},
    {CDM_SQLSERVER, "SQL Server"},
    {CDM_UNKNOWN_DRIVER, "Unknown"},
};

const std::map<CDM_VERSION, std::string> CDM_VERSION_NAMES = {
    {CDM_V5_4, "CDM v5.4"},
    {CDM_V5_3, "CDM v5.3"},
    {CDM_V6_0, "CDM v6.0"},
    {CDM_UNKNOWN_VERSION, "Unknown"},
};

CDM_DRIVER cdmDriverFromName(const std::string& driverName) {
    auto found = CDM_DRIVERS.find(driverName);
    // Any name the map lacks, the empty string included, gives CDM_UNKNOWN_DRIVER rather than
    // failing.
    return found == CDM_DRIVERS.end() ? CDM_UNKNOWN_DRIVER : found->second;
}

namespace {

// Reads the digits at `at` into `number`; false when there are none.
bool readNumber(const std::string& text, std::size_t& at, int& number) {
    std::size_t start = at;
    number = 0;
    // Reads at most six digits, so number stays at or below 999999 and cannot overflow an int.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 6)
        number = number * 10 + (text[at++] - '0');
    // True only when at least one digit was read and the next character is not a digit. A seventh
    // digit therefore fails the whole name rather than being split off: "1234567" reads six
    // digits, stops before the 7, and returns false.
    return at > start && (at == text.size() || text[at] < '0' || text[at] > '9');
}

}  // namespace

std::optional<CDM_VERSION> cdmVersionOf(const std::string& databaseName) {
    auto found = CDM_VERSIONS.find(databaseName);
    if (found != CDM_VERSIONS.end()) return found->second;
    // Rabbit-in-a-Hat names its targets with a patch number too ("CDMV5.3.1"): only major and
    // minor choose the schema.
    static const std::string prefix = "CDMV";
    if (!databaseName.starts_with(prefix)) return std::nullopt;
    std::size_t at = prefix.size();
    int major = 0;
    int minor = 0;
    // "CDMV5" fails because no '.' follows the major number, and "CDMV5." fails because the minor
    // part has no digits.
    if (!readNumber(databaseName, at, major) || at == databaseName.size() || databaseName[at++] != '.' ||
        !readNumber(databaseName, at, minor))
        return std::nullopt;
    // Each further part must be '.' followed by digits: "CDMV5.3.1" passes, while "CDMV5.3." and
    // "CDMV5.3x" give none.
    while (at < databaseName.size()) {
        int patch = 0;
        if (databaseName[at++] != '.' || !readNumber(databaseName, at, patch)) return std::nullopt;
    }
    // The key is rebuilt from the parsed numbers, so leading zeros drop out: "CDMV05.03" becomes
    // "CDMV5.3", which is v5.3. A well-formed name whose major.minor has no key, such as
    // "CDMV5.2", still gives none.
    found = CDM_VERSIONS.find(prefix + std::to_string(major) + "." + std::to_string(minor));
    if (found == CDM_VERSIONS.end()) return std::nullopt;
    return found->second;
}

CDM_VERSION cdmVersionFromName(const std::string& databaseName) {
    // Every name cdmVersionOf rejects, including an empty one, becomes v5.4.
    return cdmVersionOf(databaseName).value_or(CDM_V5_4);
}
