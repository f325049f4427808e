/*
 * Implements the schema connection over a SOCI session, and picks which connection a CDM driver's
 * statements use. cdmConnectionOf prefers a driver that supplies its own connection, wrapping it
 * so the caller can hold it like an owned one. Otherwise it wraps the driver's SOCI session. The
 * query helpers bind texts by position and read only the first row, turning NULL into 0 or the
 * empty text. runOnMark runs one statement and turns a SOCI error into a logged false.
 */
#include "cdm/cdm_connection.h"

#include <soci/soci.h>

#include "drivers/driver.h"
#include "util/exception_text.h"

namespace {

// Binds the texts by position, then prepares and executes the query for one row.
bool runForOneRow(soci::statement& st, std::string const& sql, std::vector<std::string> const& binds) {
    // Binds are registered before the statement is allocated and prepared, so they line up with
    // the query's placeholders in order.
    for (auto const& b : binds) st.exchange(soci::use(b));
    st.alloc();
    st.prepare(sql);
    st.define_and_bind();
    // With true, the first row is fetched at once; false means the query returned no row.
    return st.execute(true);
}

}  // namespace

void SociCdmConnection::execute(std::string const& sql) { session << sql; }

long long SociCdmConnection::queryInteger(std::string const& sql, std::vector<std::string> const& binds) {
    long long value = 0;
    soci::indicator ind = soci::i_ok;
    soci::statement st(session);
    st.exchange(soci::into(value, ind));
    // No row and a NULL first column both give 0, so a stored 0 cannot be told apart from either.
    if (!runForOneRow(st, sql, binds) || ind != soci::i_ok) return 0;
    return value;
}

bool SociCdmConnection::queryTextAndInteger(std::string const& sql, std::vector<std::string> const& binds,
                                            std::string& text, long long& number) {
    std::string t;
    long long n = 0;
    soci::indicator ti = soci::i_ok, ni = soci::i_ok;
    soci::statement st(session);
    st.exchange(soci::into(t, ti));
    st.exchange(soci::into(n, ni));
    if (!runForOneRow(st, sql, binds)) return false;
    // Both outputs are written only once a row came back; a NULL cell becomes "" or 0 rather than
    // the local's leftover value.
    text = ti == soci::i_ok ? t : std::string();
    number = ni == soci::i_ok ? n : 0;
    return true;
}

std::vector<std::vector<std::string>> SociCdmConnection::queryTexts(std::string const& sql) {
    std::vector<std::vector<std::string>> rows;
    soci::rowset<soci::row> result = session.prepare << sql;
    for (soci::row const& r : result) {
        std::vector<std::string> cells;
        for (std::size_t i = 0; i < r.size(); ++i)
            cells.push_back(r.get_indicator(i) == soci::i_null ? std::string() : r.get<std::string>(i));
        rows.push_back(std::move(cells));
    }
    return rows;
}

void SociCdmConnection::begin() { session.begin(); }
void SociCdmConnection::commit() { session.commit(); }
void SociCdmConnection::rollback() { session.rollback(); }

std::unique_ptr<CdmConnection> cdmConnectionOf(Driver const* driver) {
    if (driver == nullptr) return nullptr;
    // The provider check comes first, so a driver that supplies its own connection never has its
    // context treated as a SOCI session.
    if (auto const* provider = dynamic_cast<CdmConnectionProvider const*>(driver)) {
        CdmConnection* own = provider->cdmConnection();
        if (own == nullptr) return nullptr;
        // A non-owning wrapper around the provider's connection.
        struct Borrowed final : CdmConnection {
            explicit Borrowed(CdmConnection& c) : c(c) {}
            void execute(std::string const& sql) override { c.execute(sql); }
            long long queryInteger(std::string const& sql, std::vector<std::string> const& b) override {
                return c.queryInteger(sql, b);
            }
            bool queryTextAndInteger(std::string const& sql, std::vector<std::string> const& b, std::string& t,
                                     long long& n) override {
                return c.queryTextAndInteger(sql, b, t, n);
            }
            std::vector<std::vector<std::string>> queryTexts(std::string const& sql) override {
                return c.queryTexts(sql);
            }
            void begin() override { c.begin(); }
            void commit() override { c.commit(); }
            void rollback() override { c.rollback(); }
            CdmConnection& c;
        };
        return std::make_unique<Borrowed>(*own);
    }
    auto* session = static_cast<soci::session*>(driver->getContext());
    if (session == nullptr) return nullptr;
    return std::make_unique<SociCdmConnection>(*session);
}

namespace cdmddl {

int varcharLength(CDM_TYPE type) {
    static constexpr int lengths[] = {1, 2, 3, 9, 10, 20, 25, 50, 60, 80, 100, 250, 255, 1000, 2000};
    // Types outside the varchar range give 0. Inside it, the offset indexes the table:
    // CDM_VARCHAR_1 gives index 0, length 1, and CDM_VARCHAR_2000 gives index 14, length 2000.
    if (type < CDM_VARCHAR_1 || type > CDM_VARCHAR_2000) return 0;
    return lengths[type - CDM_VARCHAR_1];
}

}  // namespace cdmddl

bool runOnMark(Driver const* driver, std::string const& sql, spdlog::level::level_enum level,
               std::string const& failed) {
    auto c = cdmConnectionOf(driver);
    // Without a connection the call fails silently; nothing is logged.
    if (!c) return false;
    try {
        c->execute(sql);
        return true;
    } catch (soci::soci_error const& e) {
        etllog::log(level, "{}: {}", failed, Morvane::errorText(e));
    }
    return false;
}
