#pragma once
// What the CDM target of a run is: its SQL dialect (or CSV files) and the CDM version written,
// with the maps from the configured names and to the display names used in log text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

enum CDM_DRIVER : std::int32_t {
    CDM_CSV = 0,
    CDM_POSTGRESQL = 1,
    CDM_MARIADB = 2,
    CDM_PSQL_ODBC = 3,
    CDM_SQLSERVER = 4,
    CDM_UNKNOWN_DRIVER = 5,  // a driver name without a dialect
};

// Not in numeric order of the versions: v5.4 comes first, and every table indexed by the version
// follows this order.
enum CDM_VERSION : std::int32_t {
    CDM_V5_4 = 0,
    CDM_V5_3 = 1,
    CDM_V6_0 = 2,
    CDM_UNKNOWN_VERSION = 3,  // holds no tables
};

// Exact, case-sensitive keys. "mariadb" is stored as "mysql" before it gets here; plain "odbc" has
// no dialect. No key yields the Unknown values.
extern const std::map<std::string, CDM_DRIVER> CDM_DRIVERS;
// The CDM database names of the mapping document.
extern const std::map<std::string, CDM_VERSION> CDM_VERSIONS;
// Display names, one for every value.
extern const std::map<CDM_DRIVER, std::string> CDM_DRIVER_NAMES;
extern const std::map<CDM_VERSION, std::string> CDM_VERSION_NAMES;

// The dialect of a CDM driver name; CDM_UNKNOWN_DRIVER for a name the map lacks.
CDM_DRIVER cdmDriverFromName(const std::string& driverName);
// The version of a CDM database name: a key of CDM_VERSIONS, or "CDMV" + major + "." + minor
// with further ".number" parts ("CDMV5.3.1" is v5.3); none for any other name.
std::optional<CDM_VERSION> cdmVersionOf(const std::string& databaseName);
// cdmVersionOf, with CDM_V5_4 for a name it does not know.
CDM_VERSION cdmVersionFromName(const std::string& databaseName);
