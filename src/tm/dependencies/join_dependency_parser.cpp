/*
 * Turns a join rule (Join, LeftJoin or another name) given as JSON parameters into one new
 * Dependency that combines two existing ones. parse checks the parameter shape and maps every
 * operand the listed dependencies offer (nested join rules, source and CDM records) to its holder.
 * It then resolves both table references and the key pairs against that map and picks a unique
 * join name. On any failure it logs through the optional logger and throws the rule name with a
 * usage text. On success the two holders leave the list and are deleted, and the new dependency,
 * holding copies of their records and a new JoinRule, is appended.
 */
#include "tm/dependencies/join_dependency_parser.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include <vector>

#include "db/database.h"
#include "tm/tm_rule.h"
#include "tm/tm_source_table.h"
#include "tm/tm_table.h"

namespace {

// Appended to the rule name in the thrown text when the rule is Join; kOtherUsage serves every
// other rule name, LeftJoin included.
constexpr char const* kJoinUsage =
    " on tables requires two parameters and accepts up to five paramters. The two first are the tables being "
    "joined, the third and fourth parameters are arrays of fields used for the key on the first and second table "
    "respectively - if an outer join is defined, these two fields can be omitted. The key field arrays must match "
    "in number and type signature. An optional final field can be added giving the resulting table a name to be "
    "referenced by other joins on the same table";
constexpr char const* kOtherUsage =
    " on tables requires four parameters, the two first are the tables being joined, the third and fourth "
    "parameters are arrays of fields used for the key on the first and second table respectively. The key field "
    "arrays must match in number and type signature. An optional fifth field can be added giving the resulting "
    "table a name to be referenced by other joins on the same table";

// Maps one operator string to its JoinOp. A value that is not a string, or not one of the five
// strings, gives false and leaves op unchanged.
bool parseJoinOp(boost::json::value const& value, JoinOp& op) {
    if (!value.is_string()) return false;
    boost::json::string const& text = value.get_string();
    if (text == "=") op = JoinOp::EQ;
    else if (text == ">") op = JoinOp::GT;
    else if (text == ">=") op = JoinOp::GE;
    else if (text == "<") op = JoinOp::LT;
    else if (text == "<=") op = JoinOp::LE;
    else return false;
    return true;
}

// Whether the parameter list has one of the accepted shapes for the rule.
bool acceptedShape(std::string const& rule, boost::json::array const& p) {
    // Both table references must be objects. By count, 2 is tables only, 3 is tables and a name, 4
    // is tables and key arrays, 5 is keys plus either a name or an operator array, and 6 is keys,
    // operators and a name. LeftJoin needs key arrays, so it accepts only 4 to 6 parameters; a
    // LeftJoin with three parameters is rejected.
    std::size_t n = p.size();
    if (n < 2 || n > 6 || !p[0].is_object() || !p[1].is_object()) return false;
    bool leftJoin = rule == "LeftJoin";
    switch (n) {
        case 2:
            return !leftJoin;
        case 3:
            return !leftJoin && p[2].is_string();
        case 4:
            return p[2].is_array() && p[3].is_array();
        case 5:
            return p[2].is_array() && p[3].is_array() && (p[4].is_string() || p[4].is_array());
        default:
            return p[2].is_array() && p[3].is_array() && p[4].is_array() && p[5].is_string();
    }
}

// Every operand a join may name, mapped to the dependency that holds it. loadTable picks operands
// from these keys, and later steps find the holder with map.at.
JoinDependencyParser::OperandMap buildOperandMap(std::list<Dependency const*> const& dependencies) {
    JoinDependencyParser::OperandMap map;
    // A later holder of a name replaces the earlier one; the first key stays.
    for (Dependency const* dependency : dependencies) {
        if (dependency->getJoinRule() != nullptr)
            for (JoinRule const* rule : dependency->getJoinRule()->getJoinRules())
                map.insert_or_assign(JoinDependency(rule), dependency);
        for (SourceTableDependency const* record : dependency->getSourceTableDependencies())
            map.insert_or_assign(JoinDependency(record), dependency);
        for (CdmTableDependency const* record : dependency->getCdmTableDependencies())
            map.insert_or_assign(JoinDependency(record), dependency);
    }
    return map;
}

}  // namespace

void JoinDependencyParser::parse(std::string const& rule, boost::json::array const& params,
                                 std::list<Dependency const*>& dependencies, std::shared_ptr<spdlog::logger> logger) {
    // A bad shape skips every lookup below and goes straight to the throw, without any logger
    // message.
    bool failed = !acceptedShape(rule, params);
    std::size_t n = params.size();
    OperandMap map;
    Morvane::TableField leftReference, rightReference;
    Dependency const* leftHolder = nullptr;
    Dependency const* rightHolder = nullptr;
    JoinDependency const* leftOperand = nullptr;
    JoinDependency const* rightOperand = nullptr;
    KeyComparator comparator;
    std::string joinName;

    if (!failed) {
        map = buildOperandMap(dependencies);
        // The || stops at a failed left side, so the right side is then neither resolved nor
        // logged.
        failed = loadTable(rule, "left", params[0], leftReference, &leftHolder, &leftOperand, map, logger) ||
                 loadTable(rule, "right", params[1], rightReference, &rightHolder, &rightOperand, map, logger);
        if (!failed) {
            bool keysFailed = false;
            // Keys exist only from four parameters on; with two or three the comparator stays
            // empty. A fifth parameter that is an array is the operator list.
            if (n >= 4) {
                boost::json::array const* operators = n >= 5 && params[4].is_array() ? &params[4].get_array() : nullptr;
                keysFailed = loadJoinKeys(rule, params[2].get_array(), params[3].get_array(), operators, leftOperand,
                                          rightOperand, comparator, map, logger);
                failed = keysFailed;
            }
            // Skipped after a key error, which loadJoinKeys has already logged pair by pair.
            if (!keysFailed && !comparator.validateKeyIndexTypes()) {
                if (logger)
                    logger->error("{} needs two key sets that are of identical size and types. This is not currently "
                                  "the case.",
                                  rule);
                failed = true;
            }
        }

        // The name is chosen even when a table or key failed, so a clashing explicit name is
        // reported alongside those errors. Five parameters ending in an operator array fall
        // through to a generated name: Join of tables a and b gives Join_a_b.
        bool generated = false;
        if (n == 6) joinName = params[5].get_string().c_str();
        else if (n == 5 && params[4].is_string()) joinName = params[4].get_string().c_str();
        else if (n == 3) joinName = params[2].get_string().c_str();
        else {
            joinName = rule + "_" + leftReference.table + "_" + rightReference.table;
            generated = true;
        }
        // Names are compared byte for byte: a name differing only in case is another name.
        if (generated) {
            // Appends underscores until no operand in the map carries the name: with operands
            // Join_a_b and Join_a_b_ the result is Join_a_b__. The outer loop repeats because an
            // extended name can collide with an operand already passed.
            for (bool changed = true; changed;) {
                changed = false;
                for (auto const& [operand, holder] : map) {
                    if (operand.getName() != joinName) continue;
                    joinName += "_";
                    changed = true;
                }
            }
        } else {
            // An explicit name may not reuse an existing operand name; each clash is logged and
            // fails the parse.
            for (auto const& [operand, holder] : map) {
                if (operand.getName() != joinName) continue;
                if (logger) logger->error("{} virtual table name `{}' already exists.", rule, joinName);
                failed = true;
            }
        }
    }

    // The thrown value is a std::string: the rule name followed by the usage text.
    if (failed) throw rule + (rule == "Join" ? kJoinUsage : kOtherUsage);

    // Built only after everything resolved, so a failed parse leaves the list as it was, though
    // key fields already resolved stay recorded on their source tables.
    auto* joined = new Dependency;
    JoinDependency* left = nullptr;
    JoinDependency* right = nullptr;
    // Each call copies records into joined and removes the holder from the list; when both
    // operands share a holder, the second removal finds nothing.
    setupJoinDependency(joined, leftHolder, &left, leftOperand, dependencies, map);
    setupJoinDependency(joined, rightHolder, &right, rightOperand, dependencies, map);
    // Only the rule name LeftJoin sets the left-join flag.
    joined->setJoinRule(new JoinRule(joinName, left, rule == "LeftJoin", right, comparator));
    dependencies.push_back(joined);
    // The map's keys may refer to what the holders own: it is not used past this point.
    delete leftHolder;
    if (rightHolder != leftHolder) delete rightHolder;
}

// Resolves one side's table reference to an operand and its holder, returning true on failure. The
// reference must name a table and no field. These checks run even after a parse exception, so one
// bad value can log several messages before failing.
bool JoinDependencyParser::loadTable(std::string const& rule, std::string side, boost::json::value const& param,
                                     Morvane::TableField& reference, Dependency const** holder,
                                     JoinDependency const** operand, OperandMap const& map,
                                     std::shared_ptr<spdlog::logger>& logger) {
    bool malformed = false;
    try {
        reference = boost::json::value_to<Morvane::TableField>(param);
    } catch (...) {
        if (logger) logger->error("{} must join two tables. Tables are specified using @-notation", rule);
        malformed = true;
    }
    if (reference.table.empty()) {
        if (logger) {
            logger->error("{} doesn't mention a table on the {} side. Tables are specified using @-notation", rule, side);
            if (!reference.field.empty())
                logger->error("{} has a field on the {} side. The {} side must name a table. Tables are specified "
                              "using @-notation",
                              rule, side, side);
        }
        return true;
    }
    if (!reference.field.empty()) {
        if (logger)
            logger->error("{} has a field on the {} side. The {} side must name a table. Tables are specified using "
                          "@-notation",
                          rule, side, side);
        return true;
    }
    if (malformed) return true;

    // The candidates are the map's own keys, so the operand found can be looked up again with
    // map.at.
    std::vector<JoinDependency const*> keys;
    keys.reserve(map.size());
    for (auto const& [key, dependency] : map) keys.push_back(&key);
    JoinDependency const* found = reference.getJoinDependency(keys);
    if (found == nullptr) {
        if (logger)
            logger->error("{}: The {} table `{}' couldn't be found - is it linked to this table?", rule, side,
                          reference.toString());
        return true;
    }
    // CDM records are map keys too, so they can be found here, but they are refused as operands.
    if (found->isCdmTableDependency()) {
        if (logger)
            logger->error("{}: The {} table `{}' is a CDM table. CDM tables cannot be used as join operands; use "
                          "GetCDMValue(@{}, :field, ...) to look values up from another CDM table.",
                          rule, side, reference.toString(), reference.table);
        return true;
    }
    *operand = found;
    *holder = map.at(*found);
    return false;
}

// Returns true when any pair failed; the loop goes on past a failed pair so every bad pair is
// logged. Equality pairs extend the two key indices in order, and other operators become range
// predicates. With keys [:a, :b] against [:x, :y] and operators ["=", "<"], a and x join the key
// indices and b < y becomes a predicate.
bool JoinDependencyParser::loadJoinKeys(std::string const& rule, boost::json::array const& leftKeys,
                                        boost::json::array const& rightKeys, boost::json::array const* operators,
                                        JoinDependency const* left, JoinDependency const* right,
                                        KeyComparator& comparator, OperandMap const& map,
                                        std::shared_ptr<spdlog::logger>& logger) {
    if (leftKeys.size() != rightKeys.size()) {
        if (logger) logger->error("{}: the left and right key arrays must have the same length.", rule);
        return true;
    }
    if (operators != nullptr && operators->size() != leftKeys.size()) {
        if (logger)
            logger->error("{}: the operator array must have one entry per key pair ({} expected, {} given).", rule,
                          leftKeys.size(), operators->size());
        return true;
    }
    bool failed = false;
    for (std::size_t i = 0; i < leftKeys.size(); ++i) {
        // Without an operator array every pair is an equality.
        JoinOp op = JoinOp::EQ;
        if (operators != nullptr && !parseJoinOp((*operators)[i], op)) {
            if (logger)
                logger->error("{}: operator {} must be one of \"=\", \">\", \">=\", \"<\", \"<=\".", rule, i);
            failed = true;
            continue;
        }
        // Both sides are resolved even when the left one fails, so both missing fields get logged;
        // resolving already records each found field on its source tables.
        AbstractField const* leftField = resolveKeyField(rule, leftKeys[i], left, map, logger);
        AbstractField const* rightField = resolveKeyField(rule, rightKeys[i], right, map, logger);
        if (leftField == nullptr || rightField == nullptr) {
            failed = true;
            continue;
        }
        if (leftField->getType() != rightField->getType()) {
            if (logger)
                logger->error("{}: key pair {} has mismatched types `{}' vs `{}'.", rule, i,
                              TMRule::valueTypeAsString(leftField->getType()),
                              TMRule::valueTypeAsString(rightField->getType()));
            failed = true;
            continue;
        }
        if (op == JoinOp::EQ) {
            comparator.getLeftKeyIndex().addKeyField(leftField);
            comparator.getRightKeyIndex().addKeyField(rightField);
        } else {
            comparator.addRangePredicate(leftField, rightField, op);
        }
    }
    return failed;
}

// Finds the key field in the operand's table and makes sure its values are kept. Each source
// record of the holder over the same table gets the field, its source table caches it, and the
// field is switched to dedup. These changes stay even if the join fails later. Returns null after
// logging when the parameter is no object, cannot be parsed, or names no field of the table.
AbstractField const* JoinDependencyParser::resolveKeyField(std::string const& rule, boost::json::value const& param,
                                                           JoinDependency const* operand, OperandMap const& map,
                                                           std::shared_ptr<spdlog::logger>& logger) {
    if (!param.is_object()) {
        if (logger)
            logger->error("{} needs two key sets that are of identical size and types. All keys must point to a "
                          "field. Fields are specified using :-notation, and can also point to a table using "
                          "@-notation.",
                          rule);
        return nullptr;
    }
    Morvane::TableField reference;
    try {
        reference = boost::json::value_to<Morvane::TableField>(param);
    } catch (...) {
        if (logger) logger->error("{}: a key reference could not be parsed as a field.", rule);
        return nullptr;
    }
    AbstractField const* field = nullptr;
    if (AbstractTable const* table = operand->getAbstractTable()) field = reference.getField(table->getAbstractFields());
    if (field == nullptr) {
        if (logger)
            logger->error("{}: The field `{}' couldn't be found in table {}", rule, reference.field, operand->getName());
        return nullptr;
    }
    // The key field must reach the rows: the source tables of the operand's holder keep it.
    Dependency const* holder = map.at(*operand);
    AbstractTable const* fieldTable = field->getAbstractTable();
    for (SourceTableDependency const* record : holder->getSourceTableDependencies()) {
        TMSourceTable const* source = record->getTable();
        AbstractTable const* table = source->getAbstractTable();
        // Tables are compared by value; a field or source without a table never matches.
        if (fieldTable == nullptr || table == nullptr || !(*table == *fieldTable)) continue;
        // Records and tables are built and changed on the main thread while the logic is parsed.
        const_cast<SourceTableDependency*>(record)->addField(field);
        const_cast<TMSourceTable*>(source)->cacheField(field);
    }
    const_cast<AbstractField*>(field)->enableDedup();
    return field;
}

// Builds one operand of the new join inside joined. A join-rule operand brings all of the holder's
// source and CDM records and a deep copy of the rule, since the holder is deleted at the end of
// parse and its destructor may reclaim rules only it reached. A source-table operand brings only
// that table's record plus the holder's CDM records, and the wrapper points at joined's own copy,
// looked up by the operand's name.
void JoinDependencyParser::setupJoinDependency(Dependency* joined, Dependency const* holder, JoinDependency** out,
                                               JoinDependency const* operand,
                                               std::list<Dependency const*>& dependencies, OperandMap&) {
    if (operand->isJoinRule()) {
        joined->addDependency(holder);
        *out = new JoinDependency(static_cast<JoinRule const*>(operand->asJoinRule()->deepCopy()));
    } else {
        joined->addSourceTableDependency(operand->asSourceTableDependency());
        joined->addCdmTableDependencies(holder->getCdmTableDependencies());
        *out = new JoinDependency(joined->getSourceTableDependency(operand->getName()));
    }
    // The holder only leaves the list here; parse deletes it after both sides are set up, since
    // the other side may still copy from it.
    dependencies.remove(holder);
}
