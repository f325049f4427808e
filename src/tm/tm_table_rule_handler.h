#pragma once
// The first reading of a CDM table's own logic: it checks and records the table rules LoopOver
// (fields whose several results pair into extra rows), DependOn (CDM tables to load first), Join
// and LeftJoin (which source tables share a scope) and InsertRecord (rows of fixed values).
// Every other rule is ignored here.
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/row.h"
#include "parser/parser_result_handler.h"
#include "tm/cdm_table_context.h"

// A Join or LeftJoin operand that names neither a source table of the CDM table nor a join made
// earlier in its logic. It is the out-of-range failure of the name lookup, with a text that says so.
class UnknownJoinOperand : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

class TMTableRuleHandler : public ParserResultHandler {
public:
    // Numbers the scopes of the source tables of the CDM table's table-to-table maps.
    explicit TMTableRuleHandler(std::vector<ItemToItemMap<Table> const*> const& tableMaps);
    ~TMTableRuleHandler() override;
    TMTableRuleHandler(TMTableRuleHandler const&) = delete;
    TMTableRuleHandler& operator=(TMTableRuleHandler const&) = delete;

    // Binds the handler to its CDM table; before the table logic is read.
    void configure(CdmTableContext const* table);

    void handleRule(std::vector<std::string> const& ruleNames, std::vector<boost::json::array> const& params,
                    FieldInputMapper const& inputs, FieldOutputMapper const& outputs,
                    std::vector<int> const& resultSizes) override;
    bool isRuleConditionalChainable(std::string const&) override { return false; }
    // A block group's statements are field logic, read by the table itself in its second pass:
    // this pass steps over them.
    void handleFallbackBegin(std::string const&) override { inBlockGroup = true; }
    void handleParallelBegin(std::string const&) override { inBlockGroup = true; }
    void handleBlockNext() override {}
    void handleFallbackEnd() override { inBlockGroup = false; }
    void handleParallelEnd() override { inBlockGroup = false; }

    std::set<AbstractField const*> const& getLoopingFields() const { return loopingFields; }
    // The static rows; they stay owned by the handler.
    std::list<Row*> const& getRows() const { return rows; }
    bool hasRows() const { return !rows.empty(); }
    std::set<std::string> const& getTableDependencies() const { return tableDependencies; }
    // 0 for a table without a scope.
    std::int16_t getScopeForTable(AbstractTable const* table) const;
    std::int16_t getScopeSize() const { return static_cast<std::int16_t>(scopes.size()); }
    std::map<std::string, std::int16_t> const& getNamedScopes() const { return namedScopes; }
    // The names of all fields of the configured CDM table.
    std::set<std::string> getFields() const;

private:
    void loopOver(boost::json::array const& params);
    void loopOverParamCheck(boost::json::array const& group, std::vector<AbstractField const*> const& fieldList);
    void dependOn(boost::json::array const& params);
    void join(std::string const& rule, boost::json::array const& params);
    void insertRecord(boost::json::array const& params);
    std::int16_t scopeOfName(std::string const& rule, char const* side, boost::json::value const& param,
                             AbstractTable const** table) const;
    // The name the rule parser gives a join that names none: the rule and both tables, with "_"
    // appended while it equals a name already known.
    std::string generatedJoinName(std::string const& rule, boost::json::value const& left,
                                  boost::json::value const& right) const;

    CdmTableContext const* table = nullptr;
    std::map<std::string, Field const*> fieldsByName;
    // The header of every static row.
    HeaderMap columns;
    // The field of each column.
    std::vector<Field const*> columnFields;
    std::map<AbstractTable const*, std::int16_t> scopes;
    std::map<std::string, std::int16_t> namedScopes;
    // Joins that the logic did not name, under the names the rule parser gives them: a later join
    // may read them by that name.
    std::map<std::string, std::int16_t> generatedScopes;
    std::vector<Field*> fields;
    std::list<Row*> rows;
    std::set<std::string> tableDependencies;
    std::set<AbstractField const*> loopingFields;
    bool inBlockGroup = false;
};
