#pragma once
// The pieces of the database session pool (ThreadManager) that depend only on the driver name and the
// connection string.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace soci {
class session;
}

// The SOCI back end that serves a driver: "sqlserver" and "psql-odbc" go through "odbc"; every other
// name (exact, case-sensitive) is the back end's own name.
std::string sociBackendName(const std::string& driver);

// The connection string the pool connects with: for "psql-odbc" without a "driver=" key (any case),
// "Driver=PostgreSQL Unicode;" is put in front; otherwise the string unchanged.
std::string poolConnectionString(const std::string& driver, const std::string& connection);

// The statement run on every new pooled connection: for "psql-odbc" with a non-empty "searchpath="
// value (key in any case, value up to the next ';'), "SET search_path TO " + the value; otherwise
// empty. The value must be a comma-separated list of identifiers (plain, or in double quotes);
// anything else throws std::invalid_argument, since it would reach the server as SQL.
std::string searchPathStatementFor(const std::string& driver, const std::string& connection);

// True when `text` is a comma-separated list of identifiers, blanks allowed around each.
bool isIdentifierList(std::string_view text);

// The libpq connection string (key=value pairs with quoted values and escapes, or a URI) in a
// form that SOCI's PostgreSQL back end hands to libpq unchanged: a URI of percent-encoded query
// parameters. SOCI splits the string at every blank while looking for its own keys, which breaks
// a quoted value that holds a blank and a URI. A string libpq itself cannot read is returned as
// it is, so that libpq gives its own reason.
std::string libpqConnectionString(const std::string& connection);

// The server behind a session, as far as the settings that its SQL text relies on go.
enum class SessionServer { PostgreSQL, MySQL, MySQLThroughOdbc, Other };

// The statements that a new session runs first, so that the values the writer sends as SQL text
// (the multi-row INSERT and its one-row retry) read the same whatever the server's defaults are:
// - PostgreSQL (natively or through ODBC): standard_conforming_strings on, so that a backslash in
//   a literal is a backslash, and client_encoding UTF8, as every text of a run is (a PGCLIENTENCODING
//   or a server default of LATIN1 would garble what the session sends and reads);
// - MariaDB through its own client: the session's sql_mode without NO_BACKSLASH_ESCAPES (its
//   literals escape the backslash) and with STRICT_ALL_TABLES, so that a value a column cannot
//   hold is refused rather than stored as a zero date or a cut text;
// - MariaDB through generic ODBC: the same mode with NO_BACKSLASH_ESCAPES, as generic literals
//   only double the apostrophe;
// - any other server: nothing.
std::vector<std::string> sessionSetupStatements(SessionServer server);

// The DBMS name that the ODBC driver of a session reports ("PostgreSQL", "MariaDB", "Microsoft SQL
// Server"); empty for a session of another back end or a driver that does not say.
std::string odbcDbmsName(soci::session& session);

// Opens a session on the named back end and runs its sessionSetupStatements. The three back ends
// the system uses are reached through their factories directly, so no back-end library has to be
// found at run time.
std::unique_ptr<soci::session> openSociSession(const std::string& backend, const std::string& connection);

// The text with the passwords of any connection string in it masked, for log lines and errors.
std::string maskConnectionSecrets(const std::string& text);
