#pragma once
// The Driver of an SQL database reached through SOCI: PostgreSQL, MariaDB, any ODBC source, SQL
// Server over ODBC and PostgreSQL over ODBC. It owns one session of its own (apart from the
// ThreadManager's pool), on which it answers the four vocabulary lookups with prepared
// statements, checks source tables and fields against the catalogue with bound parameters, and
// counts the rows of the DatabaseTables it makes. The same session is the automation's context.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/driver.h"
#include "drivers/sql_dialect.h"

class ThreadManager;

namespace soci {
class session;
}

class CDMTables;

class DatabaseDriver : public Driver {
public:
    // Opens the connection. Database errors (soci::soci_error) pass to the factory; a "searchpath="
    // that is not a list of identifiers throws std::invalid_argument.
    DatabaseDriver(AbstractDatabase const& database, ThreadManager const& threadManager);
    ~DatabaseDriver() override;

    // The driver's soci::session.
    void* getContext() const override;
    // Prepares the four concept statements.
    void setupOmopCDM() override;
    std::vector<CDM_Constraint> keysCheckedOnWrite() const override;
    TableCollector* newTableCollector(AbstractTable const* table,
                                      std::vector<AbstractField const*> const& fields) const override;

    // A lookup that finds nothing throws NoConceptData; one that cannot be answered (a database
    // error that a reconnection does not cure) throws ConceptLookupError, which the caches do not
    // remember as a miss. The errors are logged, at most one line per ten seconds.
    ConceptData getStandardConcept(std::string const& vocabulary, std::string const& code) const override;
    ConceptData getValueConcept(std::string const& vocabulary, std::string const& code) const override;
    ConceptData getStandardConceptById(std::int64_t id) const override;
    ConceptData getSourceConcept(std::string const& vocabulary, std::string const& code) const override;

    bool tableExists(AbstractTable const* table) const override;
    // Throws a text (std::string) for a missing column, a second column of the same name, or a
    // nullability, type or length that differs from the field's.
    void fieldExists(AbstractField const* field) const override;

    // One column of the catalogue, as fieldExists compares it.
    struct CatalogueColumn {
        std::string name;
        std::string dataType;
        long long length = -1;  // -1: unknown
        bool nullable = false;
        long long precision = -1;  // of a number; -1: unknown
        long long scale = -1;
    };
    // The columns of a table, in ordinal order, from the schema that the run's statements reach by
    // the table's name (see sqldialect::columnsQuery). Database errors pass through.
    std::vector<CatalogueColumn> readColumns(std::string const& table) const;

    // Checks one field against catalogue columns (the algorithm of fieldExists, apart from the
    // reading). Throws the text of the first problem.
    static void checkField(sqldialect::Dialect dialect, AbstractField const* field,
                           std::vector<CatalogueColumn> const& columns);

private:
    struct ConceptStatements;
    enum class Mapping { Standard, Value };

    ConceptData mappedConcept(Mapping mapping, std::string const& vocabulary, std::string const& code) const;
    // Runs a lookup with the concept statements ready; on an error with a lost connection it
    // reconnects once and tries again.
    template <typename Body>
    ConceptData runLookup(Body&& body, ConceptLookupError const& failure, std::string const& what) const;
    void prepareStatements() const;
    bool reconnect() const;
    void noteLookupError(std::string const& what, std::string const& error) const;

    std::unique_ptr<soci::session> session;
    mutable std::unique_ptr<ConceptStatements> statements;
    mutable bool omopPrepared = false;
    // Set by setupOmopCDM: the CDM tables a target's tables are held to; null for a source.
    CDMTables const* cdmSchema = nullptr;
    ThreadManager const* threadManager;
    sqldialect::Dialect dialect;
    // For a generic ODBC connection, the server it reaches, whose schema rule the catalogue follows.
    sqldialect::OdbcServer odbcServer = sqldialect::OdbcServer::Unknown;
    std::string searchPath;
    // Serialises every use of the session: lookups, catalogue queries and the row counts of new
    // tables, which may come from different threads when the source and the CDM share a driver.
    mutable std::mutex sessionMutex;

    mutable std::mutex errorLogMutex;
    mutable std::int64_t lastErrorLogMs = -1;
    mutable std::uint64_t suppressedErrors = 0;
};
