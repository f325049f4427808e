// Driver::getInstance: one driver per description for the whole process.
#include <map>
#include <mutex>
#include <tuple>
#include <soci/soci.h>
#include <utility>

#include "app/conf/confparse.h"
#include "app/etllog.h"
#include "db/database.h"
#include "drivers/csv_driver.h"
#include "drivers/database_driver_factory.h"
#include "drivers/driver.h"
#include "threads/suppress_stderr.h"
#include "util/exception_text.h"

Driver* Driver::getInstance(AbstractDatabase const& database, ThreadManager const& threads) {
    // Keyed by the description too: a source and a CDM in one database still get a driver each, so
    // that each runs with its own settings (pool size, CDM version) and its own session.
    Instances::Key key(database.getDriver(), database.getConnectionString(), &database);
    Instances& cache = instances();
    {
        std::lock_guard<std::mutex> guard(cache.mutex);
        auto it = cache.drivers.find(key);
        if (it != cache.drivers.end()) return it->second;
    }
    Driver* driver = nullptr;
    try {
        if (std::get<0>(key) == "csv") {
            driver = new CSVDriver(database);
        } else {
            // Client libraries print their own noise on standard error while they connect.
            SuppressStderr quiet;
            driver = newDatabaseDriver(database, threads);
        }
    } catch (soci::soci_error const& e) {
        const std::string reason = confparse::maskSecrets(e.what());
        if (spdlog::logger* logger = etllog::raw())
            logger->error("Error when creating database driver: {}", Morvane::shownServerMessage(reason));
        // The driver's reason goes with the error, so the run's closing line says it too.
        throw "Cannot start database driver for: `" + std::get<0>(key) + "': " + reason.substr(0, reason.find('\n'));
    }
    std::lock_guard<std::mutex> guard(cache.mutex);
    cache.drivers[key] = driver;
    return driver;
}
