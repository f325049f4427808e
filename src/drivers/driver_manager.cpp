/*
 * Builds the run's drivers in a fixed order (source, CDM, then Usagi and CSVMap when each is
 * configured) through Driver::getInstance. If any step throws a text, everything made so far is
 * deleted and the text is thrown on. cleanAll is used both for that and by the destructor, and it
 * nulls every slot before deleting, so a driver held in two slots is deleted once.
 */
#include "drivers/driver_manager.h"

#include <string>

#include "app/etllog.h"
#include "db/database.h"
#include "drivers/driver.h"

namespace {

void logError(char const* message) {
    // Logs nothing when no logger has been set up.
    if (spdlog::logger* logger = etllog::raw()) logger->error(message);
}

}  // namespace

DriverManager::DriverManager(ETL const& etl, AbstractDatabase const& usagi, AbstractDatabase const& csvMap,
                             ThreadManager const& threads) {
    if (spdlog::logger* logger = etllog::raw()) logger->debug("Setting up DriverManager");
    try {
        // No driver exists yet, so a failure here has nothing to clean.
        sourceDriver = Driver::getInstance(etl.getSourceDb(), threads);
    } catch (std::string const&) {
        logError("Failed to start driver for source");
        throw;
    }
    try {
        cdmDriver = Driver::getInstance(etl.getCdmDb(), threads);
    } catch (std::string const&) {
        // Cleanup comes before logging, so the source driver is gone before the text is rethrown.
        cleanAll();
        logError("Failed to start driver for CDM");
        throw;
    }
    if (usagi.isConfigured()) {
        try {
            usagiDriver = Driver::getInstance(usagi, threads);
        } catch (std::string const&) {
            cleanAll();
            logError("Failed to start csv driver for Usagi files");
            throw;
        }
    }
    if (csvMap.isConfigured()) {
        try {
            csvMapDriver = Driver::getInstance(csvMap, threads);
        } catch (std::string const&) {
            cleanAll();
            logError("Failed to start csv driver for CSVMap files");
            throw;
        }
    }
}

DriverManager::~DriverManager() {
    cleanAll();
    if (spdlog::logger* logger = etllog::raw()) logger->trace("Cleaned up Driver Manager");
}

void DriverManager::prepareCdmDB() {
    if (cdmDriver) cdmDriver->setupOmopCDM();
}

void DriverManager::cleanAll() {
    // Every slot holding the same pointer is cleared before the delete, so the loop never reaches
    // a driver it has already deleted. Each delete also takes the driver out of the factory's map.
    Driver** slots[] = {&sourceDriver, &cdmDriver, &usagiDriver, &csvMapDriver};
    for (Driver** slot : slots) {
        Driver* driver = *slot;
        if (!driver) continue;
        for (Driver** other : slots)
            if (*other == driver) *other = nullptr;
        delete driver;
    }
}
