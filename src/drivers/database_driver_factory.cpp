/*
 * Makes the SQL database driver from a database description and a thread manager.
 */
#include "drivers/database_driver_factory.h"

#include "drivers/database_driver.h"

Driver* newDatabaseDriver(AbstractDatabase const& database, ThreadManager const& threads) {
    return new DatabaseDriver(database, threads);
}
