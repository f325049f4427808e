#pragma once
// The one place where the driver factory makes a driver for an SQL database (every driver name
// but "csv"). Kept in its own file so that the database driver plugs in here.
class AbstractDatabase;
class Driver;
class ThreadManager;

// Opens the database of the description. Database-library errors (soci::soci_error) pass through;
// the factory turns them into its "Cannot start database driver for" text.
Driver* newDatabaseDriver(AbstractDatabase const& database, ThreadManager const& threads);
