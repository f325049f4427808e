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
    return found == CDM_DRIVERS.end() ? CDM_UNKNOWN_DRIVER : found->second;
}

CDM_VERSION cdmVersionFromName(const std::string& databaseName) {
    auto found = CDM_VERSIONS.find(databaseName);
    return found == CDM_VERSIONS.end() ? CDM_V5_4 : found->second;
}
