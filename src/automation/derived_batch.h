#pragma once
// The rows of a derived-table query read in bulk: a few thousand rows per fetch into one vector per
// column, without a generic row object per row.
#include <cstddef>
#include <ctime>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <soci/soci.h>

namespace derived {

// The seconds of midnight of the calendar day of a date or date-time (its time of day dropped).
long long daySeconds(std::tm const& tm);

template <typename... Columns>
class BatchColumns {
public:
    static constexpr std::size_t kFetchRows = 5000;

    BatchColumns() { resize(); }
    BatchColumns(BatchColumns const&) = delete;
    BatchColumns& operator=(BatchColumns const&) = delete;

    // The statement of `query` with each of its result columns bound to its vector, in order.
    soci::statement prepare(soci::session& session, std::string const& query) {
        return prepareWith(session, query, std::index_sequence_for<Columns...>{});
    }
    // Fetches the next rows of the executed statement; false when there are none left.
    bool fetch(soci::statement& statement) {
        resize();
        return statement.fetch();
    }
    // Runs `query` and hands each row to `visit` as its index in the fetch that gave it, a few
    // thousand rows a fetch.
    template <typename Visit>
    void forEachRow(soci::session& session, std::string const& query, Visit&& visit) {
        soci::statement statement = prepare(session, query);
        statement.execute();
        while (fetch(statement))
            for (std::size_t i = 0; i < size(); ++i) visit(i);
    }
    // The rows the last fetch gave.
    std::size_t size() const { return std::get<0>(values).size(); }
    template <std::size_t I>
    auto const& value(std::size_t row) const {
        return std::get<I>(values)[row];
    }
    template <std::size_t I>
    bool isNull(std::size_t row) const {
        return std::get<I>(indicators)[row] == soci::i_null;
    }

private:
    template <std::size_t... I>
    soci::statement prepareWith(soci::session& session, std::string const& query, std::index_sequence<I...>) {
        return ((session.prepare << query), ..., soci::into(std::get<I>(values), std::get<I>(indicators)));
    }
    // A fetch gives at most as many rows as the vectors hold, and leaves them at the number it gave.
    void resize() {
        std::apply([](auto&... v) { (v.resize(kFetchRows), ...); }, values);
        std::apply([](auto&... v) { (v.resize(kFetchRows), ...); }, indicators);
    }

    std::tuple<std::vector<Columns>...> values;
    template <typename>
    using Indicators = std::vector<soci::indicator>;
    std::tuple<Indicators<Columns>...> indicators;
};

}  // namespace derived
