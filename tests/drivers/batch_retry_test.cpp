// Which parts of a refused batch are tried, against a server simulated in memory: every row ends
// stored or refused exactly once, in batch order; only the refused rows go alone; and what the
// retry costs (statements, rows sent again) stays within bounds for refusals spread thinly or
// thickly, in runs, and for servers that name the refused row, the statement that failed, or
// nothing.
#include "drivers/batch_retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// What the server tells of a refused part of several rows.
enum class Telling {
    Nothing,    // MariaDB without ROW_NUMBER, PostgreSQL through ODBC within one statement
    Row,        // a COPY's line, MariaDB's ROW_NUMBER
    Statement,  // the statement that failed, of statements of 1,000 rows (PostgreSQL through ODBC)
    WrongRow,   // names a row, but one past the refused one: a guide that misleads
};

struct Simulated {
    std::set<std::size_t> refused;
    Telling telling;
    std::size_t statements = 0;
    std::size_t rowsSent = 0;

    static constexpr std::size_t kStatementRows = 1000;

    BatchRetry::Outcome tryPart(std::size_t from, std::size_t size) {
        auto first = refused.lower_bound(from);
        bool const holdsRefused = first != refused.end() && *first < from + size;
        if (!holdsRefused) {
            statements += telling == Telling::Statement ? (size + kStatementRows - 1) / kStatementRows : 1;
            rowsSent += size;
            return BatchRetry::Outcome::storedPart();
        }
        std::size_t const at = *first - from;
        switch (telling) {
            case Telling::Nothing:
                ++statements;
                rowsSent += size;
                return BatchRetry::Outcome::refusedPart(size);
            case Telling::Row:
                ++statements;
                rowsSent += size;
                return BatchRetry::Outcome::refusedRow(at);
            case Telling::WrongRow:
                ++statements;
                rowsSent += size;
                return BatchRetry::Outcome::refusedRow(std::min(at + 1, size - 1));
            case Telling::Statement: {
                std::size_t const statement = at / kStatementRows;
                statements += statement + 1;
                std::size_t const end = std::min(size, (statement + 1) * kStatementRows);
                rowsSent += end;
                return {false, statement * kStatementRows, end};
            }
        }
        return BatchRetry::Outcome::refusedPart(size);
    }
};

struct RetryRun {
    std::vector<std::size_t> refusedAlone;
    std::size_t statements = 0;
    std::size_t rowsSent = 0;
    // Parts of several rows the server refused, the batch's own try not counted.
    std::size_t refusedParts = 0;
    // Statements and rows sent until the first refused row was tried alone.
    std::size_t statementsToFirst = 0;
    std::size_t rowsSentToFirst = 0;
};

// Writes a batch of `rows` rows whose first try the server refused, as the writer does, and checks
// that the parts settle every row once and in order.
// With a prior (the table's last batch held refused rows), the batch is not tried whole first.
RetryRun retry(std::size_t rows, std::set<std::size_t> const& refused, Telling telling,
          std::size_t statementRows = BatchRetry::kStatementRows, BatchRetry::Prior const* prior = nullptr,
          BatchRetry::Prior* after = nullptr) {
    Simulated server{refused, telling};
    RetryRun run;
    std::optional<BatchRetry> started;
    if (prior != nullptr) {
        started.emplace(rows, *prior, statementRows);
    } else {
        BatchRetry::Outcome const batch = server.tryPart(0, rows);
        EXPECT_FALSE(batch.stored);
        started.emplace(rows, batch, statementRows);
    }
    BatchRetry& plan = *started;
    std::size_t settled = 0;
    std::size_t const tryLimit = 4 * rows + 100;
    for (std::size_t tries = 0; !plan.done(); ++tries) {
        if (tries > tryLimit) {
            ADD_FAILURE() << "no end after " << tries << " tries";
            break;
        }
        std::size_t const from = plan.from();
        std::size_t const size = plan.size();
        EXPECT_EQ(from, settled) << "a row was skipped or settled twice";
        if (size == 0 || from + size > rows) {
            ADD_FAILURE() << "part " << from << "+" << size << " outside the batch";
            break;
        }
        BatchRetry::Outcome outcome;
        if (size == 1) {
            ++server.statements;
            ++server.rowsSent;
            bool const stored = refused.count(from) == 0;
            outcome = stored ? BatchRetry::Outcome::storedPart() : BatchRetry::Outcome::refusedRow(0);
            if (!stored) {
                if (run.refusedAlone.empty()) {
                    run.statementsToFirst = server.statements;
                    run.rowsSentToFirst = server.rowsSent;
                }
                run.refusedAlone.push_back(from);
            }
            settled = from + 1;
        } else {
            outcome = server.tryPart(from, size);
            if (outcome.stored) settled = from + size;
            else ++run.refusedParts;
        }
        plan.settle(outcome);
    }
    EXPECT_EQ(settled, rows);
    EXPECT_EQ(plan.refusals(), run.refusedAlone.size());
    if (after != nullptr) *after = plan.prior();
    run.statements = server.statements;
    run.rowsSent = server.rowsSent;
    return run;
}

std::set<std::size_t> spread(std::size_t rows, std::size_t every) {
    std::set<std::size_t> out;
    for (std::size_t k = every / 2; k < rows; k += every) out.insert(k);
    return out;
}

std::set<std::size_t> range(std::size_t from, std::size_t to, std::set<std::size_t> out = {}) {
    for (std::size_t k = from; k < to; ++k) out.insert(k);
    return out;
}

// Refused rows at random, each with probability 1/every (a fixed generator, so the same rows
// every run).
std::set<std::size_t> scattered(std::size_t rows, std::size_t every, unsigned seed) {
    std::set<std::size_t> out;
    unsigned long long state = seed;
    for (std::size_t k = 0; k < rows; ++k) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        if ((state >> 33) % every == 0) out.insert(k);
    }
    return out;
}

char const* tellingName(Telling telling) {
    switch (telling) {
        case Telling::Nothing:
            return "nothing";
        case Telling::Row:
            return "the row";
        case Telling::Statement:
            return "the statement";
        case Telling::WrongRow:
            return "a wrong row";
    }
    return "?";
}

}  // namespace

// What a retry may cost, r refused rows among n: a refused row costs no more statements than the
// halving of a part sized from the gaps (log2 of the rows per refused row), the parts before it and
// itself alone; a batch refused throughout no more than its rows one at a time and the search for
// its first refused row. The rows sent are the batch, its rows once more, and per refused row a part
// or two of the size the gaps give (at most sqrt(16 * gap) rows), with the parts that double where
// the refused rows are few.
std::size_t statementBound(std::size_t n, std::size_t r) {
    double const perRefusal = std::log2(static_cast<double>(n) / static_cast<double>(r)) + 6.0;
    double const rowByRow = static_cast<double>(n) + std::log2(static_cast<double>(n)) + 5.0;
    return static_cast<std::size_t>(std::min(static_cast<double>(r) * perRefusal + 32.0, rowByRow));
}

std::size_t rowsSentBound(std::size_t n, std::size_t r) {
    return static_cast<std::size_t>(2.5 * static_cast<double>(n) +
                                    2.0 * std::sqrt(16.0 * static_cast<double>(n) * static_cast<double>(r)));
}

TEST(BatchRetry, EveryRowEndsOnceInOrderAndOnlyTheRefusedGoAlone) {
    struct Case {
        char const* name;
        std::set<std::size_t> refused;
    };
    std::size_t const rows = 10000;
    std::vector<Case> const cases = {
        {"one refused row first", {0}},
        {"one refused row last", {rows - 1}},
        {"the first and the last", {0, rows - 1}},
        {"0.25% spread", spread(rows, 400)},
        {"5% spread", spread(rows, 20)},
        {"every other row", spread(rows, 2)},
        {"every row", range(0, rows)},
        {"a run of 500 in the middle", range(5000, 5500)},
        {"runs and one alone", range(0, 30, range(950, 1000, range(7000, 7300, {512})))},
        {"0.25% at random", scattered(rows, 400, 7)},
        {"5% at random", scattered(rows, 20, 11)},
        {"a run among a thin spread", range(5000, 5200, spread(rows, 400))},
    };
    for (Case const& c : cases) {
        for (Telling telling : {Telling::Nothing, Telling::Row, Telling::Statement, Telling::WrongRow}) {
            SCOPED_TRACE(std::string(c.name) + ", the server names " + tellingName(telling));
            RetryRun const run = retry(rows, c.refused, telling);
            EXPECT_EQ(run.refusedAlone, std::vector<std::size_t>(c.refused.begin(), c.refused.end()));
            EXPECT_LE(run.statements, statementBound(rows, c.refused.size()));
            EXPECT_LE(run.rowsSent, rowsSentBound(rows, c.refused.size()));
        }
    }
}

// Where the server names the refused row, each gap between refused rows is crossed by one refused
// part: parts sized from the gaps met stop short of growing past the next refused row and being
// refused and halved again. Where it names nothing, the part holding a refused row is halved down
// to it, and the parts before it hold none.
TEST(BatchRetry, PartsAreSizedFromTheGapsMetSoFar) {
    std::size_t const rows = 10000;
    for (std::size_t every : {20u, 100u, 400u, 2000u}) {
        SCOPED_TRACE("a refused row every " + std::to_string(every) + " rows");
        std::set<std::size_t> const refused = spread(rows, every);
        RetryRun const named = retry(rows, refused, Telling::Row);
        EXPECT_LE(named.refusedParts, refused.size());
        // After the batch, a row goes once in a part, and once more where that part was refused
        // after it.
        EXPECT_LE(named.rowsSent, 3 * rows);

        RetryRun const unnamed = retry(rows, refused, Telling::Nothing);
        // The halving of one part of at most sqrt(16 * gap) rows per refused row, and the part
        // before it that held none.
        double const halvings = std::ceil(std::log2(std::sqrt(16.0 * static_cast<double>(every)))) + 1.0;
        EXPECT_LE(static_cast<double>(unnamed.refusedParts), static_cast<double>(refused.size()) * halvings + 16.0);
    }
}

// A batch whose first try names no refused row is looked through from its start in parts that
// double while stored, and the part that holds the refused row is halved down to it: the search
// costs about twice log2 of the row's place, not a halving of the whole batch sent again per step.
TEST(BatchRetry, TheFirstRefusedRowIsLookedForFromTheStart) {
    std::size_t const rows = 10000;
    for (std::size_t row : {0u, 7u, 300u, 5000u, 9999u}) {
        SCOPED_TRACE("the refused row " + std::to_string(row));
        std::set<std::size_t> const refused = {row, rows - 1};
        RetryRun const run = retry(rows, refused, Telling::Nothing);
        EXPECT_EQ(run.refusedAlone, std::vector<std::size_t>(refused.begin(), refused.end()));
        double const place = static_cast<double>(row);
        double const doublings = std::log2(place / BatchRetry::kFirstPart + 1.0) + 1.0;
        double const halvings = std::log2(2.0 * place + 2.0 * BatchRetry::kFirstPart);
        // The batch's own try, the doubling parts, the halving, the row alone.
        EXPECT_LE(static_cast<double>(run.statementsToFirst), 1.0 + doublings + halvings + 1.0);
        EXPECT_LE(run.rowsSentToFirst, rows + 3 * row + 4 * BatchRetry::kFirstPart);
    }
}

// A table whose last batch held refused rows sends the next one in parts sized from that batch's
// gap, never whole to see it refused: every row still ends once, in order, alone only where
// refused; the rows sent stay within the same bounds less the batch's own try; a batch whose
// refusals stopped grows its parts back, so it costs a few statements more than one, not a part
// per gap; and a batch leaves its rows per refused row and the rows after the last, or none once
// those pass eight gaps.
TEST(BatchRetry, ABatchAfterOneWithRefusedRowsStartsInParts) {
    std::size_t const rows = 10000;
    struct Case {
        char const* name;
        std::set<std::size_t> refused;
    };
    std::vector<Case> const cases = {
        {"0.25% spread", spread(rows, 400)},
        {"5% spread", spread(rows, 20)},
        {"every row", range(0, rows)},
        {"a run of 500 in the middle", range(5000, 5500)},
        {"5% at random", scattered(rows, 20, 11)},
        {"one refused row last", {rows - 1}},
    };
    for (Case const& c : cases) {
        for (Telling telling : {Telling::Nothing, Telling::Row, Telling::Statement, Telling::WrongRow}) {
            for (double gap : {1.0, 20.0, 400.0, 5000.0}) {
                SCOPED_TRACE(std::string(c.name) + ", the server names " + tellingName(telling) + ", last gap " +
                             std::to_string(gap));
                BatchRetry::Prior const prior{gap, 0, telling == Telling::Row};
                BatchRetry::Prior after;
                RetryRun const run = retry(rows, c.refused, telling, BatchRetry::kStatementRows, &prior, &after);
                EXPECT_EQ(run.refusedAlone, std::vector<std::size_t>(c.refused.begin(), c.refused.end()));
                EXPECT_LE(run.statements, statementBound(rows, c.refused.size()) + 2 * rows / static_cast<std::size_t>(8 * gap) + 16);
                EXPECT_LE(run.rowsSent, rowsSentBound(rows, c.refused.size()) - rows);
                // Rows per refused row up to the last, and the rows after it, unless those pass eight gaps.
                std::size_t const last = *c.refused.rbegin();
                double const metGap = static_cast<double>(last + 1) / static_cast<double>(c.refused.size());
                std::size_t const afterLast = rows - last - 1;
                bool const cleared = static_cast<double>(afterLast) > 8.0 * metGap;
                EXPECT_DOUBLE_EQ(after.gap, cleared ? 0.0 : metGap);
                EXPECT_EQ(after.run, cleared ? 0u : afterLast);
            }
        }
    }
    // The clean rows count on from batch to batch: a table whose refusals stopped sends its batches
    // whole again once eight gaps have gone by, however short its batches.
    for (double gap : {1.0, 20.0, 400.0, 5000.0}) {
        SCOPED_TRACE("no refused row after a gap of " + std::to_string(gap));
        BatchRetry::Prior prior{gap, 0, true};
        std::size_t inParts = 0;
        std::size_t statements = 0;
        while (prior.gap > 0 && inParts < 100) {
            BatchRetry::Prior after;
            RetryRun const run = retry(rows, {}, Telling::Row, BatchRetry::kStatementRows, &prior, &after);
            EXPECT_TRUE(run.refusedAlone.empty());
            EXPECT_EQ(run.rowsSent, rows);
            statements += run.statements;
            ++inParts;
            if (after.gap > 0) {
                EXPECT_EQ(after.gap, gap);
                EXPECT_EQ(after.run, prior.run + rows);
            }
            prior = after;
        }
        EXPECT_EQ(inParts, static_cast<std::size_t>(std::floor(8.0 * gap / static_cast<double>(rows))) + 1);
        // Parts of about the gap's size for eight gaps, growing with the run, then doubling.
        EXPECT_LE(static_cast<double>(statements),
                  8.0 * gap / std::max(1.0, std::sqrt(gap)) + 2.0 * std::log2(rows) * static_cast<double>(inParts) + 4.0);
    }
}
