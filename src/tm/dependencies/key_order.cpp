#include "tm/dependencies/key_order.h"

#include <algorithm>

#include "cdm/cdm_tables.h"

namespace {

using Graph = std::map<std::string, std::set<std::string>>;

// Whether `to` is reached from `from` along the waits of the graph (a table reaches itself).
bool reaches(Graph const& graph, std::string const& from, std::string const& to) {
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
    Graph graph = needs;
    std::map<std::string, std::set<std::string>> waits;
    for (CDM_Constraint const& key : keys) {
        if (key.table == key.refTable || !loaded(key.table) || !loaded(key.refTable)) continue;
        // Waiting for a table that waits, however indirectly, for this one would stall both.
        if (reaches(graph, key.refTable, key.table)) continue;
        graph[key.table].insert(key.refTable);
        waits[key.table].insert(key.refTable);
    }
    return waits;
}
