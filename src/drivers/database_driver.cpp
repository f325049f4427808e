/*
 * Answers the four concept lookups, the catalogue checks and the table collectors of a
 * SOCI-reached SQL database on one session of the driver's own. Every lookup passes through
 * runLookup, which holds sessionMutex, prepares the ConceptStatements when none exist, and on a
 * lost connection reconnects once before retrying. Any other failure drops the statements, is
 * logged through noteLookupError's ten-second throttle and becomes ConceptLookupError. Catalogue
 * reads build statements on the spot with bound parameters and read cells through cellText.
 * fieldExists reads the columns under the lock and leaves the comparison to checkField, which
 * needs no session.
 */
#include "drivers/database_driver.h"

#include <soci/soci.h>

#include <chrono>

#include "app/etllog.h"
#include "db/database.h"
#include "cdm/cdm_names.h"
#include "cdm/cdm_tables.h"
#include "db/name_compare.h"
#include "drivers/database_table.h"
#include "threads/session_pool.h"
#include "threads/thread_manager.h"
#include "tm/dependencies/key_order.h"
#include "tm/tm_rule.h"
#include "util/utf8_text.h"
#include "util/exception_text.h"

namespace {

// Every "Maps to" target of the concept with the bound vocabulary and code, with the target's
// domain. Ordering by target id gives a concept with several targets the same order on every run.
constexpr char const* kStandardConceptQuery =
    "select b.concept_id_1, b.concept_id_2, c.domain_id from concept a inner join concept_relationship b on "
    "a.concept_id = b.concept_id_1 inner join concept c on b.concept_id_2 = c.concept_id where b.relationship_id = "
    "'Maps to' and a.vocabulary_id = :vocabulary_id and a.concept_code = :concept_code order by b.concept_id_2";
// As the standard query, but following "Maps to value".
constexpr char const* kValueConceptQuery =
    "select b.concept_id_1, b.concept_id_2, c.domain_id from concept a inner join concept_relationship b on "
    "a.concept_id = b.concept_id_1 inner join concept c on b.concept_id_2 = c.concept_id where b.relationship_id = "
    "'Maps to value' and a.vocabulary_id = :vocabulary_id and a.concept_code = :concept_code order by "
    "b.concept_id_2";
// No relationship is followed: the concept's own vocabulary, code, id and domain.
constexpr char const* kConceptByIdQuery =
    "select vocabulary_id, concept_code, concept_id, domain_id from concept where concept_id = :concept_id";
// May give several rows; getSourceConcept uses only the first.
constexpr char const* kSourceConceptQuery =
    "select concept_id, domain_id from concept where vocabulary_id = :vocabulary_id and concept_code = :concept_code";

// At most one line about failed lookups per this many milliseconds.
constexpr std::int64_t kLookupErrorLogPeriodMs = 10000;

// A catalogue cell as text, whatever type the back end gives it; empty for NULL.
std::string cellText(soci::row const& row, std::size_t i) {
    // NULL is checked first, so no get<T> runs on a NULL cell.
    if (row.get_indicator(i) == soci::i_null) return {};
    switch (row.get_properties(i).get_data_type()) {
        case soci::dt_string:
            return row.get<std::string>(i);
        case soci::dt_integer:
            return std::to_string(row.get<int>(i));
        case soci::dt_long_long:
            return std::to_string(row.get<long long>(i));
        case soci::dt_unsigned_long_long:
            return std::to_string(row.get<unsigned long long>(i));
        case soci::dt_double:
            // The double is cut toward zero: 12.0 gives "12", 7.9 gives "7".
            return std::to_string(static_cast<long long>(row.get<double>(i)));
        default:
            // Dates, blobs and other types give empty text, which cellNumber reads as -1.
            return {};
    }
}

// A catalogue number; -1 for NULL or anything that is not a number.
long long cellNumber(soci::row const& row, std::size_t i) {
    std::string text = cellText(row, i);
    if (text.empty()) return -1;
    try {
        // stoll reads a leading number: "255" gives 255, and "12abc" gives 12. Text with no
        // leading digits throws and gives -1.
        return std::stoll(text);
    } catch (std::exception const&) {
        return -1;
    }
}

std::int64_t nowMs() {
    using namespace std::chrono;
    // A steady clock, so changes to the wall clock cannot shift the throttle window; only
    // differences of these values are used.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The prepared lookups and the variables they are bound to. The holders come first, so that
// the statements, which point at them, go first.
struct DatabaseDriver::ConceptStatements {
    // Input bound by the standard, value and source statements; `id` is bound only by byId.
    std::string vocabulary;
    std::string code;
    long long id = 0;
    // Shared output: concept_id_1 for the mapping queries, and the concept's own id for byId and
    // source.
    long long conceptId1 = 0;
    long long conceptId2 = 0;
    std::string domain;
    // The indicator lets a NULL domain read as an empty string rather than fail the fetch.
    soci::indicator domainIndicator = soci::i_ok;
    std::string foundVocabulary;
    std::string foundCode;
    soci::indicator foundVocabularyIndicator = soci::i_ok;
    soci::indicator foundCodeIndicator = soci::i_ok;

    // Declared after the holders, so they are destroyed first and never outlive the variables they
    // write.
    std::unique_ptr<soci::statement> standard;
    std::unique_ptr<soci::statement> value;
    std::unique_ptr<soci::statement> byId;
    std::unique_ptr<soci::statement> source;
};

DatabaseDriver::DatabaseDriver(AbstractDatabase const& database, ThreadManager const& threadManager_)
    : Driver(database), threadManager(&threadManager_), dialect(sqldialect::dialectOf(database.getDriver())) {
    std::string const& driver = database.getDriver();
    std::string const& connection = database.getConnectionString();
    // Worked out before the session opens, so a bad "searchpath=" throws before any connection
    // exists.
    searchPath = searchPathStatementFor(driver, connection);
    session = openSociSession(sociBackendName(driver), poolConnectionString(driver, connection));
    // For a generic ODBC source, the server is asked for its DBMS name to choose the catalogue
    // rule.
    if (dialect == sqldialect::Dialect::GenericOdbc) odbcServer = sqldialect::odbcServerOf(odbcDbmsName(*session));
    if (!searchPath.empty()) {
        // A failing search path is ignored; the session stays open with the server's default
        // schema.
        try {
            *session << searchPath;
        } catch (std::exception const&) {
        }
    }
}

DatabaseDriver::~DatabaseDriver() {
    // The collectors use the session.
    clearTableCollectors();
    statements.reset();
    session.reset();
}

void* DatabaseDriver::getContext() const { return session.get(); }

void DatabaseDriver::setupOmopCDM() {
    // The lock keeps preparation from racing a lookup on another thread.
    std::lock_guard<std::mutex> lock(sessionMutex);
    prepareStatements();
    // Tells reconnect to prepare the statements again on the new connection.
    omopPrepared = true;
    // Only set here, so a driver whose setupOmopCDM never ran has no schema and gets no column
    // holds or declared keys.
    cdmSchema = &CDMTables::getInstance(cdmVersionFromName(getDatabase().getName()));
}

namespace {

// A statement prepared in steps rather than through prepare_temp_type: when the preparation
// fails, the statement object is whole and its destructor frees the back end's part.
template <typename... Exchanges>
std::unique_ptr<soci::statement> prepared(soci::session& db, char const* query, Exchanges&&... exchanges) {
    // The fold calls exchange once per argument, left to right, so the binds follow the
    // placeholder order of the query.
    auto st = std::make_unique<soci::statement>(db);
    (st->exchange(std::forward<Exchanges>(exchanges)), ...);
    st->alloc();
    st->prepare(query);
    st->define_and_bind();
    return st;
}

}  // namespace

void DatabaseDriver::prepareStatements() const {
    // Cleared first: if any of the four preparations throws, `statements` stays null and the next
    // runLookup prepares all four again.
    statements.reset();
    auto s = std::make_unique<ConceptStatements>();
    soci::session& db = *session;
    s->standard = prepared(db, kStandardConceptQuery, soci::use(s->vocabulary), soci::use(s->code),
                           soci::into(s->conceptId1), soci::into(s->conceptId2), soci::into(s->domain, s->domainIndicator));
    s->value = prepared(db, kValueConceptQuery, soci::use(s->vocabulary), soci::use(s->code), soci::into(s->conceptId1),
                        soci::into(s->conceptId2), soci::into(s->domain, s->domainIndicator));
    // byId reuses conceptId1 and domain, so each statement must copy its outputs out before
    // another runs.
    s->byId = prepared(db, kConceptByIdQuery, soci::use(s->id), soci::into(s->foundVocabulary, s->foundVocabularyIndicator),
                       soci::into(s->foundCode, s->foundCodeIndicator), soci::into(s->conceptId1),
                       soci::into(s->domain, s->domainIndicator));
    s->source = prepared(db, kSourceConceptQuery, soci::use(s->vocabulary), soci::use(s->code),
                         soci::into(s->conceptId1), soci::into(s->domain, s->domainIndicator));
    // Assigned only once all four statements are prepared.
    statements = std::move(s);
}

bool DatabaseDriver::reconnect() const {
    // The statements belong to the old connection and must go before it does.
    statements.reset();
    try {
        session->reconnect();
        if (!searchPath.empty()) {
            try {
                *session << searchPath;
            } catch (std::exception const&) {
            }
        }
        // Without setupOmopCDM nothing is prepared here; runLookup prepares on demand anyway.
        if (omopPrepared) prepareStatements();
        if (spdlog::logger* log = etllog::raw()) log->info("Reconnected to the database for concept lookups");
        return true;
    } catch (std::exception const& e) {
        if (spdlog::logger* log = etllog::raw())
            log->warn("Reconnecting for concept lookups failed: {}", Morvane::errorText(e));
        return false;
    }
}

void DatabaseDriver::noteLookupError(std::string const& what, std::string const& error) const {
    std::lock_guard<std::mutex> lock(errorLogMutex);
    std::int64_t now = nowMs();
    // The first error is always logged, since lastErrorLogMs starts at -1. Later errors within
    // 10000 ms are only counted. Errors at 0, 3, 8 and 12 s give lines at 0 and 12 s, the second
    // noting 2 more.
    if (lastErrorLogMs >= 0 && now - lastErrorLogMs < kLookupErrorLogPeriodMs) {
        ++suppressedErrors;
        return;
    }
    if (spdlog::logger* log = etllog::raw()) {
        if (suppressedErrors > 0) {
            log->warn("Concept lookup failed for {}, taken as not found: {} ({} more failed lookups not shown)", what,
                      Morvane::shownServerMessage(error), suppressedErrors);
        } else {
            log->warn("Concept lookup failed for {}, taken as not found: {}", what, Morvane::shownServerMessage(error));
        }
    }
    // The window restarts only at a logged line, not at a suppressed one.
    lastErrorLogMs = now;
    suppressedErrors = 0;
}

template <typename Body>
ConceptData DatabaseDriver::runLookup(Body&& body, ConceptLookupError const& failure, std::string const& what) const {
    std::lock_guard<std::mutex> lock(sessionMutex);
    // At most one reconnection per lookup: the retry happens only when attempt is 0.
    for (int attempt = 0;; ++attempt) {
        try {
            if (!statements) prepareStatements();
            return body(*statements);
        } catch (NoConceptData const&) {
            // A miss is an answer, not a failure: it passes unchanged and keeps the prepared
            // statements.
            throw;
        } catch (std::exception const& e) {
            // A connection counts as lost either when the session says so or when SOCI files the
            // error under connection_error.
            bool lost = !session->is_connected();
            if (auto const* se = dynamic_cast<soci::soci_error const*>(&e))
                lost = lost || se->get_error_category() == soci::soci_error::connection_error;
            // A failed reconnect has already cleared the statements and falls through to the
            // logged failure.
            if (lost && attempt == 0 && reconnect()) continue;
            // Made again for the next lookup, in case the error left them unusable.
            statements.reset();
            noteLookupError(what, e.what());
            // The same failure object is thrown for the first and the retried attempt.
            throw failure;
        }
    }
}

ConceptData DatabaseDriver::mappedConcept(Mapping mapping, std::string const& vocabulary, std::string const& code) const {
    return runLookup(
        [&](ConceptStatements& s) {
            // The bound variables are set inside the body, under sessionMutex, since all four
            // statements share them.
            s.vocabulary = vocabulary;
            s.code = code;
            soci::statement& st = mapping == Mapping::Standard ? *s.standard : *s.value;
            std::vector<std::int64_t> standardIds;
            std::vector<std::int64_t> conceptIds;
            std::vector<std::string> domainIds;
            // execute(true) fetches the first row and is false when there is none; each fetch
            // refills the holders, so each pass copies the current row.
            if (st.execute(true)) {
                do {
                    conceptIds.push_back(s.conceptId1);
                    standardIds.push_back(s.conceptId2);
                    domainIds.push_back(s.domainIndicator == soci::i_null ? std::string() : s.domain);
                } while (st.fetch());
            }
            // An empty result means the code has no mapping of this kind: a miss, not an error.
            if (standardIds.empty()) throw NoConceptData(vocabulary, code);
            // Parallel vectors: index i of each comes from the same row, ordered by target id.
            return ConceptData(vocabulary, code, std::move(standardIds), std::move(conceptIds), std::move(domainIds));
        },
        ConceptLookupError(vocabulary, code),
        "vocabulary `" + vocabulary + "' code " + Morvane::shownValue(code, "`", "'"));
}

ConceptData DatabaseDriver::getStandardConcept(std::string const& vocabulary, std::string const& code) const {
    return mappedConcept(Mapping::Standard, vocabulary, code);
}

ConceptData DatabaseDriver::getValueConcept(std::string const& vocabulary, std::string const& code) const {
    return mappedConcept(Mapping::Value, vocabulary, code);
}

ConceptData DatabaseDriver::getSourceConcept(std::string const& vocabulary, std::string const& code) const {
    return runLookup(
        [&](ConceptStatements& s) {
            s.vocabulary = vocabulary;
            s.code = code;
            // No row means no concept with this vocabulary and code.
            if (!s.source->execute(true)) throw NoConceptData(vocabulary, code);
            std::int64_t id = s.conceptId1;
            std::string domain = s.domainIndicator == soci::i_null ? std::string() : s.domain;
            // Only the first row counts; the rest are passed over so the statement ends its result.
            while (s.source->fetch()) {
            }
            // A source concept is its own standard and source id.
            return ConceptData(vocabulary, code, id, id, std::move(domain));
        },
        ConceptLookupError(vocabulary, code),
        "vocabulary `" + vocabulary + "' code " + Morvane::shownValue(code, "`", "'"));
}

ConceptData DatabaseDriver::getStandardConceptById(std::int64_t id) const {
    return runLookup(
        [&](ConceptStatements& s) {
            s.id = id;
            // No row means no concept with this id.
            if (!s.byId->execute(true)) throw NoConceptData(id);
            std::string vocabulary = s.foundVocabularyIndicator == soci::i_null ? std::string() : s.foundVocabulary;
            std::string code = s.foundCodeIndicator == soci::i_null ? std::string() : s.foundCode;
            std::string domain = s.domainIndicator == soci::i_null ? std::string() : s.domain;
            std::int64_t conceptId = s.conceptId1;
            // The remaining rows are passed over, as in getSourceConcept.
            while (s.byId->fetch()) {
            }
            return ConceptData(std::move(vocabulary), std::move(code), conceptId, conceptId, std::move(domain));
        },
        ConceptLookupError(id), "concept id " + std::to_string(id));
}

TableCollector* DatabaseDriver::newTableCollector(AbstractTable const* table,
                                                  std::vector<AbstractField const*> const& fields) const {
    // Held because DatabaseTable is built on the driver's session.
    std::lock_guard<std::mutex> lock(sessionMutex);
    try {
        // Owned by the unique_ptr until the release below, so a throw from setColumnHolds frees
        // it. The caller owns the returned pointer.
        auto collector = std::make_unique<DatabaseTable>(*session, getDatabase(), table, fields, *threadManager);
        // Only a target, where setupOmopCDM set cdmSchema, gets column holds.
        if (cdmSchema != nullptr) {
            CDM_Table const* definition = nullptr;
            try {
                definition = &cdmSchema->getTable(table->getName());
            } catch (NoSuchTable const&) {
                // a table of the site's own: its fields' types say what it holds
            }
            // The catalogue says what a column holds where a site or `guarantee_length' widened it.
            std::vector<columnhold::TargetColumn> catalogue;
            // A site table outside the schema gets a null definition and an empty catalogue,
            // without any catalogue query.
            if (definition != nullptr) {
                for (CatalogueColumn const& column : readColumns(table->getName()))
                    catalogue.push_back({column.name, column.dataType, column.length, column.precision, column.scale});
            }
            collector->setColumnHolds(definition, catalogue);
        }
        return collector.release();
    } catch (soci::soci_error const& e) {
        if (spdlog::logger* log = etllog::raw()) log->error("Couldn't get table collector for database `{}'", table->getName());
        // Both caught kinds become a thrown std::string; other exceptions pass unchanged.
        throw Morvane::errorText(e);
    } catch (sqldialect::UnsafeIdentifier const& e) {
        if (spdlog::logger* log = etllog::raw()) log->error("Couldn't get table collector for database `{}'", table->getName());
        throw std::string(e.what());
    }
}

std::vector<CDM_Constraint> DatabaseDriver::keysCheckedOnWrite() const {
    // A source has no schema and so no keys.
    if (cdmSchema == nullptr) return {};
    std::vector<CDM_Constraint> const& declared = cdmSchema->getConstraints();
    std::optional<std::string> const query = sqldialect::foreignKeysQuery(dialect, odbcServer);
    // A dialect with no foreign-key query takes every declared key as on.
    if (!query) return declared;
    std::lock_guard<std::mutex> lock(sessionMutex);
    try {
        std::vector<CDM_Constraint> present;
        soci::row row;
        soci::statement st(*session);
        st.exchange(soci::into(row));
        st.alloc();
        st.prepare(*query);
        st.define_and_bind();
        if (st.execute(true)) {
            do {
                present.push_back({cellText(row, 0), cellText(row, 1), cellText(row, 2), cellText(row, 3)});
            } while (st.fetch());
        }
        // keysOn keeps the declared keys, judged against what the catalogue reports.
        return keysOn(declared, present);
    } catch (soci::soci_error const& e) {
        // Ordering by a key that is off costs time only; missing one that is on costs rows.
        if (spdlog::logger* log = etllog::raw())
            log->warn(
                "Could not read which foreign keys the CDM target has on, so every key of the CDM schema "
                "orders its tables: {}",
                Morvane::errorText(e));
        return declared;
    }
}

bool DatabaseDriver::tableExists(AbstractTable const* table) const {
    std::lock_guard<std::mutex> lock(sessionMutex);
    std::string const& name = table->getName();
    sqldialect::CatalogueQuery query = sqldialect::tableExistsQuery(dialect, odbcServer);
    try {
        // Some dialects answer with a count, others with a list of names checked by exact
        // comparison.
        if (sqldialect::tableExistsIsCount(dialect, odbcServer)) {
            long long count = 0;
            *session << query.text, soci::use(name), soci::into(count);
            return count > 0;
        }
        soci::rowset<std::string> names = (session->prepare << query.text, soci::use(name));
        for (std::string const& found : names) {
            // An exact, case-sensitive comparison with the table's name.
            if (found == name) return true;
        }
        return false;
    } catch (soci::soci_error const& e) {
        // Only SQL Server and PostgreSQL over ODBC take a failing query as absent; the others
        // rethrow.
        if (dialect != sqldialect::Dialect::SqlServer && dialect != sqldialect::Dialect::PsqlOdbc) throw;
        if (spdlog::logger* log = etllog::raw())
            log->warn("tableExists query failed for {}: {}", name, Morvane::errorText(e));
        return false;
    }
}

// Takes no lock; each caller in this file holds sessionMutex around it.
std::vector<DatabaseDriver::CatalogueColumn> DatabaseDriver::readColumns(std::string const& table) const {
    sqldialect::CatalogueQuery query = sqldialect::columnsQuery(dialect, odbcServer);
    std::vector<CatalogueColumn> columns;
    soci::row row;
    soci::statement st(*session);
    st.exchange(soci::into(row));
    // The name is bound bindCount times, once for each placeholder of the dialect's query.
    for (int i = 0; i < query.bindCount; ++i) st.exchange(soci::use(table));
    st.alloc();
    st.prepare(query.text);
    st.define_and_bind();
    // Where the catalogue matches names exactly, rows of another table name are skipped; otherwise
    // every returned row is taken.
    bool exact = !sqldialect::catalogueIgnoresCase(dialect, odbcServer);
    std::string schema;
    bool schemaSeen = false;
    if (st.execute(true)) {
        do {
            std::string rowSchema = cellText(row, 0);
            if (exact && cellText(row, 1) != table) continue;
            // The first row's schema wins: for rows from schemas a, a and b, the b row is dropped,
            // so columns of two schemas never mix.
            if (!schemaSeen) {
                schema = rowSchema;
                schemaSeen = true;
            } else if (rowSchema != schema) {
                continue;
            }
            CatalogueColumn c;
            c.name = cellText(row, 2);
            c.dataType = cellText(row, 3);
            c.length = cellNumber(row, 4);
            // Only the exact text "YES" counts as nullable.
            c.nullable = cellText(row, 5) == "YES";
            c.precision = cellNumber(row, 6);
            c.scale = cellNumber(row, 7);
            columns.push_back(std::move(c));
        } while (st.fetch());
    }
    return columns;
}

void DatabaseDriver::fieldExists(AbstractField const* field) const {
    // A field with no Field behind it has nothing to check.
    if (field->asField() == nullptr) return;
    AbstractTable const* table = field->getAbstractTable();
    if (table == nullptr) {
        throw "Field `" + field->getName() +
            "' is not associated with a table. This is highly likely an error in the ScanReport.";
    }
    std::vector<CatalogueColumn> columns;
    {
        // Locked only for the read; checkField needs no session.
        std::lock_guard<std::mutex> lock(sessionMutex);
        columns = readColumns(table->getName());
    }
    checkField(dialect, field, columns);
}

void DatabaseDriver::checkField(sqldialect::Dialect dialect, AbstractField const* field,
                                std::vector<CatalogueColumn> const& columns) {
    Field const* documentField = field->asField();
    std::string const& fieldName = field->getName();
    std::string const& tableName = field->getAbstractTable()->getName();
    // Without a Field, the field is expected to be non-nullable with no length limit.
    bool nullable = documentField != nullptr && documentField->isNullable();
    int maxLength = documentField != nullptr ? documentField->getMaxLength() : 0;
    int matches = 0;
    for (CatalogueColumn const& column : columns) {
        // Names match regardless of case; matches are counted for the checks after the loop.
        if (!Morvane::equalsIgnoreCase(column.name, fieldName)) continue;
        ++matches;
        if (column.nullable != nullable) {
            throw "Field `" + fieldName + "' in table `" + tableName + "' is expected to be " +
                (nullable ? "nullable" : "non-nullable") + " but the source database has the opposite property";
        }
        // A data type the dialect does not know gives no value and skips the type check.
        std::optional<ValueType> columnType = sqldialect::columnValueType(dialect, column.dataType);
        // A boolean field reads an integer column's 0 and 1 (MariaDB's BOOLEAN is a TINYINT).
        bool const booleanOverInteger = field->getType() == ValueType::Boolean && columnType == ValueType::Integer;
        // Fields of type Empty are never type-checked.
        if (columnType && *columnType != field->getType() && field->getType() != ValueType::Empty &&
            !booleanOverInteger) {
            throw "Field `" + fieldName + "' in table `" + tableName + "' is expected to be of type `" +
                TMRule::valueTypeAsString(field->getType()) + "' but the source database has a `" +
                TMRule::valueTypeAsString(*columnType) + "' type registered";
        }
        // Only a known positive column length is checked: a maxLength of 40 over a length of 30
        // throws, and a length of -1 is never checked.
        if (field->getType() == ValueType::String && column.length > 0 && maxLength > column.length) {
            throw "Field `" + fieldName + "' in table `" + tableName + "' is a STRING type and expected to have the length " +
                std::to_string(maxLength) + " but the source database has a configuration of " +
                std::to_string(column.length);
        }
    }
    // Checked after the loop, so a first match that fails an earlier check throws its own text
    // before any duplicate is reported.
    if (matches == 0)
        throw "No field named `" + fieldName + "' found in table `" + tableName + "' in the source database.";
    if (matches > 1)
        throw "More than one field name `" + fieldName + "' found in table `" + tableName + "' in the source database.";
}
