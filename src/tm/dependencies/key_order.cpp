/*
 * Computes the waits that foreign keys add between the tables of a run, filters declared keys down
 * to those the target holds, and picks out a table's keys on itself. keyWaits takes keys in order
 * and adds each accepted wait to a graph seeded with the existing needs, so later keys are checked
 * against earlier ones too. keysOn and ownKeyColumns are plain filters that keep their input
 * order.
 */
#include "tm/dependencies/key_order.h"

#include <algorithm>

#include "cdm/cdm_tables.h"
#include "db/name_compare.h"

namespace {

using Graph = std::map<std::string, std::set<std::string>>;

// Whether `to` is reached from `from` along the waits of the graph (a table reaches itself).
bool reaches(Graph const& graph, std::string const& from, std::string const& to) {
    // Depth-first search with an explicit stack; seen keeps cycles in the needs from looping.
    // Example: with a→b and b→c, reaches(a, c) pops a, pushes b, pops b, pushes c, pops c and
    // returns true.
    std::set<std::string> seen{from};
    std::vector<std::string> open{from};
    while (!open.empty()) {
        std::string const at = std::move(open.back());
        open.pop_back();
        if (at == to) return true;
        auto const found = graph.find(at);
        if (found == graph.end()) continue;
        for (std::string const& next : found->second)
            if (seen.insert(next).second) open.push_back(next);
    }
    return false;
}

}  // namespace

std::map<std::string, std::set<std::string>> keyWaits(std::vector<std::string> const& tables,
                                                      std::map<std::string, std::set<std::string>> const& needs,
                                                      std::vector<CDM_Constraint> const& keys) {
    auto const loaded = [&tables](std::string const& name) {
        return std::find(tables.begin(), tables.end(), name) != tables.end();
    };
    // The copy grows with each accepted wait, while the result holds only the key waits, not the
    // needs.
    Graph graph = needs;
    std::map<std::string, std::set<std::string>> waits;
    for (CDM_Constraint const& key : keys) {
        // Skips keys of a table on itself and keys touching a table the run does not load.
        if (key.table == key.refTable || !loaded(key.table) || !loaded(key.refTable)) continue;
        // Waiting for a table that waits, however indirectly, for this one would stall both.
        if (reaches(graph, key.refTable, key.table)) continue;
        // Example: needs {visit: {person}} and a key person→visit: reaches(visit, person) is true,
        // so that key is skipped.
        graph[key.table].insert(key.refTable);
        waits[key.table].insert(key.refTable);
    }
    return waits;
}

std::vector<CDM_Constraint> keysOn(std::vector<CDM_Constraint> const& keys, std::vector<CDM_Constraint> const& present) {
    auto const same = [](CDM_Constraint const& a, CDM_Constraint const& b) {
        return Morvane::equalsIgnoreCase(a.table, b.table) && Morvane::equalsIgnoreCase(a.column, b.column) &&
               Morvane::equalsIgnoreCase(a.refTable, b.refTable) && Morvane::equalsIgnoreCase(a.refColumn, b.refColumn);
    };
    std::vector<CDM_Constraint> on;
    for (CDM_Constraint const& key : keys)
        if (std::any_of(present.begin(), present.end(), [&](CDM_Constraint const& p) { return same(key, p); }))
            on.push_back(key);
    return on;
}

std::vector<std::pair<std::string, std::string>> ownKeyColumns(std::string const& table,
                                                               std::vector<CDM_Constraint> const& keys) {
    std::vector<std::pair<std::string, std::string>> columns;
    for (CDM_Constraint const& key : keys)
        if (key.table == table && key.refTable == table) columns.emplace_back(key.column, key.refColumn);
    return columns;
}
