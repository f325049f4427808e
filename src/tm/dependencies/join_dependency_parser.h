#pragma once
// Turns a "Join" or "LeftJoin" table rule of a CDM table into one joined dependency: checks the
// parameters, finds both operands (source tables of the table, or earlier joins by name) among
// the table's dependencies, reads the key pairs and range operators, and replaces the
// dependencies that held the operands by a new one carrying the new join rule. Runs on the main
// thread while the table logic is handled. Problems are logged on the table's log and end in one
// thrown text (a std::string).
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <list>
#include <map>
#include <memory>
#include <string>

#include "db/key.h"
#include "tm/dependencies/dependency.h"
#include "tm/dependencies/join_rule.h"
#include "util/table_field.h"

namespace spdlog {
class logger;
}

class AbstractField;

class JoinDependencyParser {
public:
    // Every operand by name, with the dependency that holds it.
    using OperandMap = std::map<JoinDependency, Dependency const*>;

    // On success the list ends with the joined dependency and the operands' holders are gone from
    // it and deleted. On failure the list is unchanged and the usage text is thrown.
    static void parse(std::string const& rule, boost::json::array const& params,
                      std::list<Dependency const*>& dependencies, std::shared_ptr<spdlog::logger> logger);

    // One side's table reference; true on failure, else the operand (a key of the map) and its
    // holder are set.
    static bool loadTable(std::string const& rule, std::string side, boost::json::value const& param,
                          Morvane::TableField& reference, Dependency const** holder, JoinDependency const** operand,
                          OperandMap const& map, std::shared_ptr<spdlog::logger>& logger);
    // The key pairs (and their operators) into the comparator; true on failure.
    static bool loadJoinKeys(std::string const& rule, boost::json::array const& leftKeys,
                             boost::json::array const& rightKeys, boost::json::array const* operators,
                             JoinDependency const* left, JoinDependency const* right, KeyComparator& comparator,
                             OperandMap const& map, std::shared_ptr<spdlog::logger>& logger);
    // The operand's field that a key reference names, recorded and cached on the source tables of
    // the operand's holder; null on failure.
    static AbstractField const* resolveKeyField(std::string const& rule, boost::json::value const& param,
                                                JoinDependency const* operand, OperandMap const& map,
                                                std::shared_ptr<spdlog::logger>& logger);
    // Moves one operand into the joined dependency and takes its holder out of the list.
    static void setupJoinDependency(Dependency* joined, Dependency const* holder, JoinDependency** out,
                                    JoinDependency const* operand, std::list<Dependency const*>& dependencies,
                                    OperandMap& map);
};
