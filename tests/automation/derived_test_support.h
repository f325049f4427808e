#pragma once
// Helpers of the derived-table tests: CDM descriptions built from the real CDM definitions, the
// same tables created on a live server, a collector that keeps what it is given, and the era cases
// that the database jobs and the CSV builders must both get right.
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cdm/cdm_tables.h"
#include "db/database.h"
#include "drivers/database_test_support.h"
#include "drivers/sql_dialect.h"
#include "drivers/table_collector.h"
#include "util/date.h"

namespace derivedtest {

class CdmField : public AbstractField {
public:
    CdmField(std::string name, ValueType type, AbstractTable* table) : AbstractField(std::move(name), type, table) {}
};

class CdmTable : public AbstractTable {
public:
    explicit CdmTable(std::string name) : AbstractTable(std::move(name)) {}
    CdmField* add(std::string const& name, ValueType type) {
        auto* f = new CdmField(name, type, this);
        abstractFields_.push_back(f);
        return f;
    }
};

inline ValueType valueTypeOf(CDM_TYPE type) {
    switch (type) {
        case CDM_INTEGER:
        case CDM_BIGINT: return ValueType::Integer;
        case CDM_NUMERIC: return ValueType::Float;
        case CDM_DATE:
        case CDM_TIMESTAMP: return ValueType::Date;
        default: return ValueType::String;
    }
}

// A CDM database description holding the named tables of a CDM version, as the mapping document
// would describe them.
class CdmDatabase : public AbstractDatabase {
public:
    CdmDatabase(std::string const& driver, std::string const& connection, std::vector<std::string> const& tables,
                CDM_VERSION version = CDM_V5_4, int maxConnections = 3) {
        name_ = "CDMV5.4";
        driver_ = driver;
        connectionString_ = connection;
        maxConnections_ = maxConnections;
        for (auto const& t : tables) addCdmTable(t, version);
    }
    CdmTable* addCdmTable(std::string const& name, CDM_VERSION version = CDM_V5_4) {
        CDM_Table const& def = CDMTables::getInstance(version).getTable(name);
        auto* table = addTable(name);
        for (auto const& f : def.fields) table->add(f.name, valueTypeOf(f.type));
        return table;
    }
    CdmTable* addTable(std::string const& name) {
        owned.push_back(std::make_unique<CdmTable>(name));
        abstractTables_.push_back(owned.back().get());
        return owned.back().get();
    }
    void setConnection(std::string const& c) { connectionString_ = c; }
    void setDriver(std::string const& d) { driver_ = d; }
    void setMaxConnections(int n) { maxConnections_ = n; }

private:
    std::vector<std::unique_ptr<CdmTable>> owned;
};

// The SQL type of a CDM column on a live server.
inline std::string sqlType(CDM_TYPE type, bool mysql) {
    switch (type) {
        case CDM_INTEGER: return "integer";
        case CDM_BIGINT: return "bigint";
        case CDM_NUMERIC: return mysql ? "decimal(20,6)" : "numeric";
        case CDM_DATE: return "date";
        case CDM_TIMESTAMP: return mysql ? "datetime" : "timestamp";
        case CDM_TEXT: return mysql ? "text" : "text";
        default: return "varchar(255)";
    }
}

// Creates the named CDM tables (all columns nullable, no keys) in the sandbox.
inline void createCdmTables(dbtest::Sandbox& box, std::vector<std::string> const& tables,
                            CDM_VERSION version = CDM_V5_4) {
    bool mysql = dbtest::isMySql(box.server());
    for (auto const& name : tables) {
        CDM_Table const& def = CDMTables::getInstance(version).getTable(name);
        std::string sql = "CREATE TABLE " + box.quote(name) + " (";
        for (std::size_t i = 0; i < def.fields.size(); ++i) {
            if (i) sql += ", ";
            sql += box.quote(def.fields[i].name) + " " + sqlType(def.fields[i].type, mysql) + " NULL";
        }
        box.sql() << sql + ")";
    }
}

// A date literal of a day counted from 2020-01-01.
inline std::string dayText(long long day) {
    return Morvane::dateFromSeconds(Morvane::Date(2020, 1, 1, 0, 0, 0).getInt() + day * 86400).getString().substr(0, 10);
}
inline long long daySeconds(long long day) { return Morvane::Date(2020, 1, 1, 0, 0, 0).getInt() + day * 86400; }
inline Value dayValue(long long day) { return Value(Morvane::dateFromSeconds(daySeconds(day))); }
// The day number of a date value (from 2020-01-01), or -1000000 for anything else.
inline long long dayOf(Value const* v) {
    if (v == nullptr || v->getType() != ValueType::Date) return -1000000;
    return (v->as_date().getInt() - daySeconds(0)) / 86400;
}

// Keeps a copy of every row it is given, by field name, and reports each as written.
class KeepingCollector : public TableCollector {
public:
    KeepingCollector() : TableCollector({}) {}
    Row* getRow() override { throw NoMoreRowsException(); }
    void insertRow(InsertResponse const* response, Row const* row, void const* context, MemoryPool<Value, 32768>&,
                   bool ownershipPassed) override {
        std::map<std::string, Value> kept;
        for (auto const& [field, column] : row->getHeaders()) kept[field->getName()] = *row->getValue(column);
        {
            std::lock_guard<std::mutex> lock(mutex);
            rows.push_back(std::move(kept));
        }
        if (response) {
            response->insertRowSucceeded(*row);
            response->insertRowDone(context);
        }
        if (ownershipPassed) delete row;
    }
    std::mutex mutex;
    std::vector<std::map<std::string, Value>> rows;
};

// One record of an era case: a conceptId, a start day and an end day (nullopt: no end).
struct EraRecord {
    long long conceptId;
    long long start;
    std::optional<long long> end;
};

struct ExpectedEra {
    long long conceptId;
    long long start;
    long long end;
    long long count;
    long long gap;
    bool operator==(ExpectedEra const& o) const {
        return conceptId == o.conceptId && start == o.start && end == o.end && count == o.count && gap == o.gap;
    }
};

inline std::ostream& operator<<(std::ostream& os, ExpectedEra const& e) {
    return os << "{conceptId " << e.conceptId << ", days " << e.start << ".." << e.end << ", count " << e.count
              << ", gap " << e.gap << "}";
}

struct EraCase {
    const char* name;
    std::vector<EraRecord> records;  // one person's records, in any order
    std::vector<ExpectedEra> eras;   // by conceptId, then start
};

// The cases that every era path must agree on (days at midnight; a missing end is start + 1 day).
inline std::vector<EraCase> const& eraCases() {
    static const std::vector<EraCase> cases = {
        {"Overlapping", {{100, 0, 10}, {100, 5, 15}}, {{100, 0, 15, 2, 0}}},
        {"GapWithinWindow", {{100, 0, 10}, {100, 20, 25}}, {{100, 0, 25, 2, 10}}},
        {"GapExactlyThirtyDaysJoins", {{100, 0, 10}, {100, 40, 41}}, {{100, 0, 41, 2, 30}}},
        {"GapOfThirtyOneDaysSplits", {{100, 0, 10}, {100, 41, 42}}, {{100, 0, 10, 1, 0}, {100, 41, 42, 1, 0}}},
        {"Nested", {{100, 0, 10}, {100, 2, 8}}, {{100, 0, 10, 2, 0}}},
        {"SingleDay", {{100, 3, 3}}, {{100, 3, 3, 1, 0}}},
        {"NoEndTakesOneDay", {{100, 3, std::nullopt}}, {{100, 3, 4, 1, 0}}},
        {"UnorderedInputAndTwoConcepts",
         {{200, 50, 55}, {100, 40, 42}, {200, 0, 5}, {100, 0, 2}},
         {{100, 0, 2, 1, 0}, {100, 40, 42, 1, 0}, {200, 0, 5, 1, 0}, {200, 50, 55, 1, 0}}},
        {"ThreeEras",
         {{7, 0, 1}, {7, 100, 101}, {7, 200, 201}, {7, 210, 220}},
         {{7, 0, 1, 1, 0}, {7, 100, 101, 1, 0}, {7, 200, 220, 2, 9}}},
        {"EndBeforeStartEndsOnItsStart", {{100, 10, 8}}, {{100, 10, 10, 1, 0}}},
        {"EndBeforeStartJoinsAnEarlierEra", {{100, 0, 5}, {100, 20, 8}}, {{100, 0, 20, 2, 14}}},
    };
    return cases;
}

// One clinical row of a period case: a condition occurrence of concept 100, a procedure (a single
// date), a drug exposure of drug 100 (its own only ingredient) or a visit; a start day and an end
// day (nullopt: no end). A row of run 2 reaches the CDM in a second, incremental run (no clean).
enum class Clinical { Condition, Procedure, Drug, Visit };
struct ClinicalRow {
    long long start;
    std::optional<long long> end;
    Clinical kind = Clinical::Condition;
    int run = 1;
};

// The day number of 9999-12-31, the last day every target holds.
inline long long lastDay() { return (Morvane::Date(9999, 12, 31, 0, 0, 0).getInt() - daySeconds(0)) / 86400; }

// One person's clinical rows, the observation period they give (start and end day), the condition
// and drug eras, and for each visit row in row order the row index of its preceding visit (-1 for
// none): the same on every target, after one run over all rows as after two runs.
struct PeriodCase {
    const char* name;
    std::vector<ClinicalRow> rows;
    long long periodStart;
    long long periodEnd;
    std::vector<ExpectedEra> conditionEras;  // gap not compared
    std::vector<ExpectedEra> drugEras = {};
    std::vector<int> preceding = {};
};

inline std::vector<PeriodCase> const& periodCases() {
    using enum Clinical;
    static const std::vector<PeriodCase> cases = {
        // The condition 2020-05-10 .. 2020-05-01.
        {"EndBeforeStart", {{130, 121}}, 130, 130, {{100, 130, 130, 1, 0}}},
        {"SingleDay", {{3, 3}}, 3, 3, {{100, 3, 3, 1, 0}}},
        // A period counts a missing end as the start; an era as the start and one day.
        {"NullEnd", {{3, std::nullopt}}, 3, 3, {{100, 3, 4, 1, 0}}},
        {"OneProcedure", {{32, std::nullopt, Procedure}}, 32, 32, {}},
        // The latest start lies after every end: the period reaches it.
        {"EndBeforeStartAfterEveryEnd", {{0, 5}, {20, 8}}, 0, 20, {{100, 0, 20, 2, 0}}},
        {"ProcedureAfterAnEndBeforeStart", {{40, 30}, {45, std::nullopt, Procedure}}, 40, 45, {{100, 40, 40, 1, 0}}},
        // Exposures that start together fold shorter first, whatever order the target stores them
        // in: the one-day exposure counts its day, the longer one its ten, so the gap is 25 - 16.
        {"EqualStartDrugsLongerStoredFirst",
         {{0, 10, Drug}, {0, 0, Drug}, {20, 25, Drug}},
         0, 25, {}, {{100, 0, 25, 3, 9}}},
        {"EqualStartDrugsShorterStoredFirst",
         {{0, 0, Drug}, {0, 10, Drug}, {20, 25, Drug}},
         0, 25, {}, {{100, 0, 25, 3, 9}}},
        // No era or period ends past the last day a target holds.
        {"LastDayWithoutEnd",
         {{lastDay(), std::nullopt}, {lastDay(), std::nullopt, Drug}, {lastDay(), std::nullopt, Visit}},
         lastDay(), lastDay(), {{100, lastDay(), lastDay(), 1, 0}}, {{100, lastDay(), lastDay(), 1, 0}}, {-1}},
        // The second run brings a visit between two of the first (the later one names it now), a
        // visit after them and a condition of its own era: the first era stays.
        {"SecondRunVisitBetweenAndANewEra",
         {{0, std::nullopt, Visit},
          {20, std::nullopt, Visit},
          {0, 5},
          {10, std::nullopt, Visit, 2},
          {30, std::nullopt, Visit, 2},
          {100, 110, Condition, 2}},
         0, 110, {{100, 0, 5, 1, 0}, {100, 100, 110, 1, 0}}, {}, {-1, 3, 0, 1}},
        // A person the second run brings first.
        {"SecondRunOnly",
         {{50, std::nullopt, Visit, 2}, {40, std::nullopt, Visit, 2}, {40, 45, Condition, 2}},
         40, 50, {{100, 40, 45, 1, 0}}, {}, {1, -1}},
    };
    return cases;
}

// The id every target gives row r of case p: 1 and up, over the cases' rows in order.
inline long long rowId(std::size_t p, std::size_t r) {
    long long id = 1;
    for (std::size_t q = 0; q < p; ++q) id += static_cast<long long>(periodCases()[q].rows.size());
    return id + static_cast<long long>(r);
}

// What a target made of periodCases(), person p + 1 holding case p: each person's period (start and
// end day), condition eras (gaps left at 0), drug eras and the preceding visit id of each visit (by
// visit id, nullopt for none).
struct PeriodResults {
    std::map<long long, std::pair<long long, long long>> periods;
    std::map<long long, std::vector<ExpectedEra>> conditionEras;
    std::map<long long, std::vector<ExpectedEra>> drugEras;
    std::map<long long, std::optional<long long>> preceding;
    bool operator==(PeriodResults const&) const = default;
    // The condition eras, drug eras and visits naming a preceding visit.
    std::array<std::size_t, 3> counts() const {
        std::array<std::size_t, 3> n{0, 0, 0};
        for (auto const& [person, eras] : conditionEras) n[0] += eras.size();
        for (auto const& [person, eras] : drugEras) n[1] += eras.size();
        for (auto const& [visit, before] : preceding) n[2] += before.has_value();
        return n;
    }
};

inline void expectPeriodCases(PeriodResults const& got) {
    auto const& cases = periodCases();
    EXPECT_EQ(got.periods.size(), cases.size());
    std::map<long long, std::optional<long long>> preceding;
    for (std::size_t p = 0; p < cases.size(); ++p) {
        auto const person = static_cast<long long>(p + 1);
        auto period = got.periods.find(person);
        EXPECT_EQ(period == got.periods.end() ? std::make_pair(-1LL, -1LL) : period->second,
                  std::make_pair(cases[p].periodStart, cases[p].periodEnd))
            << cases[p].name;
        auto found = got.conditionEras.find(person);
        EXPECT_EQ(found == got.conditionEras.end() ? std::vector<ExpectedEra>{} : found->second,
                  cases[p].conditionEras)
            << cases[p].name;
        found = got.drugEras.find(person);
        EXPECT_EQ(found == got.drugEras.end() ? std::vector<ExpectedEra>{} : found->second, cases[p].drugEras)
            << cases[p].name;
        std::size_t visit = 0;
        for (std::size_t r = 0; r < cases[p].rows.size(); ++r) {
            if (cases[p].rows[r].kind != Clinical::Visit) continue;
            int const before = cases[p].preceding.at(visit++);
            preceding[rowId(p, r)] =
                before < 0 ? std::nullopt : std::optional(rowId(p, static_cast<std::size_t>(before)));
        }
    }
    EXPECT_EQ(got.preceding, preceding);
}

inline std::string eraCaseName(::testing::TestParamInfo<EraCase> const& info) { return info.param.name; }

}  // namespace derivedtest
