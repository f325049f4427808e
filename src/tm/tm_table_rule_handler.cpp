/*
 * Checks and records the table rules of one CDM table's logic. The constructor numbers the scopes
 * of the source tables, and configure must run before any rule is handled, since it sets up the
 * field lookups and the dense column header that InsertRecord uses. handleRule sends each rule to
 * its handler. Join and LeftJoin merge and name scopes through the shared maps scopes, namedScopes
 * and generatedScopes, and a later join can resolve any name an earlier one recorded. InsertRecord
 * builds static rows that the handler owns and deletes when it is destroyed.
 */
#include "tm/tm_table_rule_handler.h"

#include <boost/json.hpp>
#include <memory>

#include "parser/rule_params.h"
#include "parser/syntax_error.h"
#include "tm/tm_rule.h"
#include "util/table_field.h"

namespace {
// Any shape other than an object whose "@type" is a string equal to type gives false rather than a
// JSON access error, so callers can test a parameter before reading it.
bool isTyped(boost::json::value const& param, char const* type) {
    if (!param.is_object()) return false;
    auto const* tag = param.as_object().if_contains("@type");
    return tag != nullptr && tag->is_string() && tag->as_string() == type;
}

char const* const kLoopOverParameter =
    "Each parameter of LoopOver must be an array of fields in :-notation or marked with keyword `all'";
}  // namespace

TMTableRuleHandler::TMTableRuleHandler(std::vector<ItemToItemMap<Table> const*> const& tableMaps) {
    // A scope is the 1-based position of the map in tableMaps, and the counter advances even for a
    // null map or source, so numbers follow positions. For example, maps [A, null, B] give A=1 and
    // B=3; a source that appears twice keeps its first number.
    std::int16_t counter = 1;
    for (auto const* map : tableMaps) {
        AbstractTable const* source = map != nullptr ? map->getSourceItem() : nullptr;
        if (source != nullptr) scopes.emplace(source, counter);
        ++counter;
    }
}

TMTableRuleHandler::~TMTableRuleHandler() {
    for (Row* row : rows) delete row;
}

void TMTableRuleHandler::configure(CdmTableContext const* cdmTable) {
    fields = cdmTable->getTable()->getFields();
    // Columns are numbered densely in field order, so that every column lies inside the row even
    // when a field is listed twice.
    int column = 0;
    for (Field* f : fields) {
        // For fields [a, b, a], a gets column 0 and b gets column 1, and columnFields is [a, b];
        // fieldsByName likewise keeps the first field of a repeated name.
        if (columns.emplace(f, column).second) {
            columnFields.push_back(f);
            ++column;
        }
        fieldsByName.emplace(f->getName(), f);
    }
    table = cdmTable;
}

std::int16_t TMTableRuleHandler::getScopeForTable(AbstractTable const* source) const {
    auto found = scopes.find(source);
    return found == scopes.end() ? 0 : found->second;
}

std::set<std::string> TMTableRuleHandler::getFields() const {
    std::set<std::string> names;
    for (auto const& [name, f] : fieldsByName) names.insert(name);
    return names;
}

void TMTableRuleHandler::handleRule(std::vector<std::string> const& ruleNames,
                                    std::vector<boost::json::array> const& params, FieldInputMapper const& inputs,
                                    FieldOutputMapper const& outputs, std::vector<int> const& resultSizes) {
    // Inside a Fallback or Parallel group the whole statement is skipped, all its rules included.
    if (inBlockGroup) return;
    for (std::size_t i = 0; i < ruleNames.size(); ++i) {
        std::string const& name = ruleNames[i];
        // Both checks run for every rule in the statement, and rule names other than the four
        // below pass without further effect.
        if (!inputs.usesAllFields() || !outputs.usesAllFields())
            throw SyntaxError(name + ": Neither an input list or an output list can be used with table commands.");
        if (resultSizes.at(i) != 1) throw SyntaxError(name + ": Cannot have a multi-sized result.");
        if (name == "LoopOver") loopOver(params.at(i));
        else if (name == "DependOn") dependOn(params.at(i));
        else if (name == "Join" || name == "LeftJoin") join(name, params.at(i));
        else if (name == "InsertRecord") insertRecord(params.at(i));
    }
}

void TMTableRuleHandler::loopOver(boost::json::array const& params) {
    // A const-pointer copy of the table's fields, in the form TableField::getField searches.
    std::vector<AbstractField const*> fieldList(fields.begin(), fields.end());
    for (auto const& param : params) {
        if (param.is_array()) {
            loopOverParamCheck(param.as_array(), fieldList);
            continue;
        }
        // A parameter that is not an array must be a KeywordParameter object; its members are
        // checked one by one below.
        if (!param.is_object() || !isTyped(param, "KeywordParameter")) throw SyntaxError(kLoopOverParameter);
        auto const& keywords = param.as_object();
        // An object without an `all' keyword is rejected before its members are read.
        if (rule_params::keywordValue(keywords, "all") == nullptr)
            throw SyntaxError("The keyword `all' is only allowed once in a LoopOver rule");
        for (auto const& member : keywords) {
            if (member.key() == "@type") continue;
            if (rule_params::keywordName(member.key()) != "all")
                throw SyntaxError("Only the keyword `all' is allowed in the LoopOver rule. Found `" +
                                  std::string(member.key()) + "'");
            if (!member.value().is_array()) throw SyntaxError(kLoopOverParameter);
            loopOverParamCheck(member.value().as_array(), fieldList);
        }
    }
}

void TMTableRuleHandler::loopOverParamCheck(boost::json::array const& group,
                                            std::vector<AbstractField const*> const& fieldList) {
    for (auto const& element : group) {
        // as_object throws when an element of the group is not an object, before the @type check
        // is reached.
        auto const& object = element.as_object();
        auto const* tag = object.if_contains("@type");
        if (tag == nullptr || !tag->is_string() || tag->as_string() != "TableField")
            throw SyntaxError("Each LoopOver array group must contain fields in :-notation or marked with keyword `all'");
        auto reference = boost::json::value_to<Morvane::TableField>(element);
        AbstractField const* f = reference.getField(fieldList, false, false);
        if (f == nullptr) throw SyntaxError("LoopOver names " + reference.toString() + ", which doesn't exist in the table");
        // loopingFields spans every LoopOver rule the handler reads, so a field named in two
        // separate LoopOver rules is rejected as well.
        if (!loopingFields.insert(f).second)
            throw SyntaxError(reference.toString() +
                              " is named multiple times in the LoopOver command. Any field can only be named once");
    }
}

void TMTableRuleHandler::dependOn(boost::json::array const& params) {
    // Exactly one TableField reference is accepted; only its table name is kept, and a repeated
    // dependency collapses in the set.
    if (params.size() != 1 || !isTyped(params[0], "TableField"))
        throw SyntaxError("DependOn: Accepts a single CDM table name in @-notation.");
    tableDependencies.insert(boost::json::value_to<Morvane::TableField>(params[0]).table);
}

// The scope of the source table a reference names, or of the join it names (UnknownJoinOperand
// when it names neither).
std::int16_t TMTableRuleHandler::scopeOfName(std::string const& rule, char const* side, boost::json::value const& param,
                                             AbstractTable const** source) const {
    // Names are tried in order: source tables (which set *source), then named joins, then
    // generated join names. *source stays null whenever the scope comes from a join.
    auto reference = boost::json::value_to<Morvane::TableField>(param);
    std::vector<AbstractTable const*> tables;
    for (auto const& [t, scope] : scopes) tables.push_back(t);
    *source = reference.getTable(tables);
    if (*source != nullptr) return scopes.at(*source);
    if (auto named = namedScopes.find(reference.table); named != namedScopes.end()) return named->second;
    if (auto generated = generatedScopes.find(reference.table); generated != generatedScopes.end())
        return generated->second;
    throw UnknownJoinOperand(rule + ": The " + side + " table `" + reference.toString() +
                             "' couldn't be found - is it linked to this table?");
}

std::string TMTableRuleHandler::generatedJoinName(std::string const& rule, boost::json::value const& left,
                                                  boost::json::value const& right) const {
    // For rule "Join" with tables person and visit, the name is "Join_person_visit", and it
    // becomes "Join_person_visit_" if that name is already a table, join or dependency.
    std::string name = rule + "_" + boost::json::value_to<Morvane::TableField>(left).table + "_" +
                       boost::json::value_to<Morvane::TableField>(right).table;
    auto taken = [this](std::string const& candidate) {
        for (auto const& [t, scope] : scopes)
            if (t->getName() == candidate) return true;
        return namedScopes.count(candidate) != 0 || generatedScopes.count(candidate) != 0 ||
               tableDependencies.count(candidate) != 0;
    };
    while (taken(name)) name += "_";
    return name;
}

void TMTableRuleHandler::join(std::string const& rule, boost::json::array const& params) {
    std::size_t const n = params.size();
    // Fewer than two operands record nothing, neither a scope nor a name.
    if (n < 2) return;
    // s stays -1 unless the left operand is a reference that resolves, and -1 then blocks both
    // merging and naming from the left.
    std::int16_t s = -1;
    bool const leftIsReference = isTyped(params[0], "TableField");
    bool const rightIsReference = isTyped(params[1], "TableField");
    if (leftIsReference) {
        AbstractTable const* left = nullptr;
        s = scopeOfName(rule, "left", params[0], &left);
    }
    if (s != -1 && rightIsReference) {
        AbstractTable const* right = nullptr;
        std::int16_t const other = scopeOfName(rule, "right", params[1], &right);
        // A right source table moves into the left's scope. A right join relabels every table in
        // its scope: with left scope 1 and the join's scope 3, all tables at 3 become 1.
        if (right != nullptr) {
            scopes[right] = s;
        } else {
            for (auto& [t, scope] : scopes)
                if (scope == other) scope = s;
        }
    }
    std::string name;
    // A resolved left reference takes its name from a string third operand when there are exactly
    // three, or from a string last operand when there are five or more.
    if (leftIsReference && s != -1) {
        if (n == 3 && params[2].is_string()) name = std::string(params[2].as_string());
        else if (n >= 5 && params[n - 1].is_string()) name = std::string(params[n - 1].as_string());
    } else if (n >= 5 && params[n - 1].is_string()) {
        name = std::string(params[n - 1].as_string());
        // A join whose left side is not a reference can still be named, but its name gets scope
        // -1.
        s = -1;
    }
    if (!name.empty()) {
        // emplace keeps the first scope recorded under a name if a later join reuses that name.
        namedScopes.emplace(name, s);
    } else if (leftIsReference && rightIsReference && (n == 2 || n == 4 || n == 5)) {
        // The lists the rule parser accepts without a name.
        generatedScopes.emplace(generatedJoinName(rule, params[0], params[1]), s);
    }
}

void TMTableRuleHandler::insertRecord(boost::json::array const& params) {
    // n is the count of distinct columns built by configure, not the count of fields.
    std::size_t const n = columns.size();
    std::unique_ptr<Value*[]> values(new Value*[n]);
    std::unique_ptr<bool[]> owned(new bool[n]);
    for (std::size_t k = 0; k < n; ++k) {
        // Every column starts as the shared Row::nullValue and is not owned, so release never
        // deletes it.
        values[k] = &Row::nullValue;
        owned[k] = false;
    }
    auto release = [&] {
        for (std::size_t k = 0; k < n; ++k)
            if (owned[k]) delete values[k];
    };
    try {
        for (auto const& param : params) {
            if (!isTyped(param, "KeywordParameter")) {
                throw SyntaxError(
                    "InsertRecord: Each parameter must be a keyword indexed parameter where the keyword is the name "
                    "of the field and the value is the statically configured value that the field must take.");
            }
            for (auto const& member : param.as_object()) {
                if (member.key() == "@type") continue;
                std::string const key(member.key());
                auto found = fieldsByName.find(key);
                if (found == fieldsByName.end()) {
                    throw SyntaxError("InsertRecord: The keyword `" + key + "' is not a valid field in the `" +
                                      table->getTable()->getName() + "' table");
                }
                Field const* f = found->second;
                ValueType const type = TMRule::getValueType(member.value());
                if (type != f->getType()) {
                    throw SyntaxError("InsertRecord: The `" + f->getName() + "' field expected a value of type `" +
                                      TMRule::valueTypeAsString(f->getType()) + "' but found `" +
                                      TMRule::valueTypeAsString(type) + "'");
                }
                auto const c = static_cast<std::size_t>(columns.at(f));
                Value* value = Value::convertToValuePtr(member.value());
                // A field given twice keeps the later value, and the earlier one is deleted here.
                if (owned[c]) delete values[c];
                values[c] = value;
                owned[c] = true;
            }
        }
        // Only nullable fields may be left unspecified, so this check runs after all parameters
        // are read.
        for (std::size_t k = 0; k < n; ++k) {
            if (values[k]->isNull() && !columnFields[k]->isNullable()) {
                throw SyntaxError("InsertRecord: The `" + columnFields[k]->getName() +
                                  "' is required, but it is not specified.");
            }
        }
    } catch (...) {
        // Every value converted so far is freed before the error propagates.
        release();
        throw;
    }
    auto* row = new Row(columns, values.get(), owned.get(), true, true, Value::valueMemoryPool);
    // The arrays were handed to the row, so they are let go without being freed here.
    values.release();
    owned.release();
    rows.push_back(row);
}
