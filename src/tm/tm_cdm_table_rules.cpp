// Preparing a CDM table before its rows flow: index data and required fields, the rule chains of
// its field maps and field logic, its table rules, its dependencies, and its result positions.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "app/automation_configuration.h"
#include "app/etllog.h"
#include "app/structured_log.h"
#include "db/database.h"
#include "index/index_map_config.h"
#include "index/index_map_manager.h"
#include "parser/rule_front_end.h"
#include "parser/syntax_error.h"
#include "threads/thread_manager.h"
#include "tm/dependencies/dependency.h"
#include "tm/dependencies/join_dependency_parser.h"
#include "tm/field_mapper.h"
#include "tm/rule_errors.h"
#include "tm/rules/AutoGenId.h"
#include "tm/tm_cdm_table.h"
#include "tm/tm_field_rule_handler.h"
#include "tm/tm_filter_rule_handler.h"
#include "tm/tm_source_table.h"
#include "tm/transform_manager.h"
#include "util/table_field.h"

namespace {

// Returns the ending that completes "dependenc" for a count: "y" for exactly 1, "ies" for
// everything else, 0 included, so 3 gives "dependencies" and 1 gives "dependency".
char const* plural(std::size_t n) { return n == 1 ? "y" : "ies"; }

// The place of a source column among its table's columns, as the mapping document lists them.
std::size_t columnPosition(Field const* column) {
    // A null column, or one that belongs to no table, gets position 0, which is the same position
    // as a table's first column.
    Table const* table = column != nullptr ? column->getTable() : nullptr;
    if (table == nullptr) return 0;
    auto const& columns = table->getFields();
    // A column that is missing from its table's list makes find return end(), so its position
    // equals the column count and it sorts after every listed column.
    return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), column) - columns.begin());
}

// The order of the arrows into one CDM field, which decides which of two arrows is the later
// (docs/rule-language.md): by source table name, then by the place of the arrow's source column in
// its table; arrows from one column keep the document's order (sort stably).
bool chainBefore(TMRuleChain* a, TMRuleChain* b) {
    // This is a static empty name, so the references bound below stay valid after the call
    // returns. A chain without a source table compares as "", which puts it before any chain whose
    // table has a name.
    static std::string const none;
    std::string const& an = a->getSourceTable() != nullptr ? a->getSourceTable()->getTableName() : none;
    std::string const& bn = b->getSourceTable() != nullptr ? b->getSourceTable()->getTableName() : none;
    // Table names are compared as plain strings, so "drug" sorts before "visit" whatever order the
    // document gives.
    if (an != bn) return an < bn;
    auto const& af = a->getSourceFields();
    auto const& bf = b->getSourceFields();
    // If either chain has no source field, the empty one comes first. If both are empty, neither
    // comes before the other, and the stable sort keeps their existing order.
    if (af.empty() || bf.empty()) return af.size() < bf.size();
    // Only the first source field of each chain is compared. For example, columns at positions 2
    // and 5 put the position-2 chain first.
    return columnPosition(af.front()) < columnPosition(bf.front());
}

// The arrows into `field` in that order.
std::vector<ItemToItemMap<Field> const*> arrowsInOrder(Field const& field) {
    // The maps are taken into a local vector, so sorting them does not reorder the field's own
    // list of maps.
    std::vector<ItemToItemMap<Field> const*> maps = field.getMaps();
    auto key = [](ItemToItemMap<Field> const* map) {
        Field const* source = map != nullptr ? map->getSourceItem() : nullptr;
        Table const* table = source != nullptr ? source->getTable() : nullptr;
        // The key is (table name, column position). Pairs compare the name first, so arrows from
        // "a" at position 9 come before arrows from "b" at position 0. A missing source or table
        // counts as the empty name.
        return std::make_pair(table != nullptr ? table->getName() : std::string(), columnPosition(source));
    };
    // The key is rebuilt for both sides of every comparison. The stable sort leaves arrows with
    // equal keys in document order.
    std::stable_sort(maps.begin(), maps.end(), [&](auto const* a, auto const* b) { return key(a) < key(b); });
    return maps;
}

// What a chain hands on to the field logic after it: its live output fields, or its field list.
// The first of them, the chain's result, also goes to `results`, with the names its logic wrote.
void appendOutputs(std::vector<AbstractField const*>& list, TMRuleChain* chain, std::vector<TMRuleChain::ArrowResult>& results) {
    // A chain with no live output fields falls back to its whole input list. A chain with neither
    // adds nothing to the list and no entry to results.
    std::vector<AbstractField const*> live = chain->getLiveOutputFields();
    if (live.empty()) live = chain->getInputFields();
    // The ArrowResult records the index in `list` where this chain's values begin. For example, if
    // `list` already holds 3 fields and the chain yields A and B, it records {A, 3, ...} and the
    // list grows to 5.
    if (!live.empty()) results.push_back({live.front(), list.size(), chain->getLiveOutputsWritten()});
    list.insert(list.end(), live.begin(), live.end());
}

// Appends each of `added` whose name `list` does not hold yet, in order. By name through a set:
// a logic with many variables would otherwise be a pass over the list per variable.
void appendNewByName(std::vector<AbstractField const*>& list, std::vector<AbstractField const*> const& added) {
    // The set is seeded with the names already in the list. After that, each later field whose
    // name is already present is dropped, including a repeat inside `added`, so the first field
    // with a name wins.
    std::unordered_set<std::string_view> present;
    for (AbstractField const* f : list) present.insert(f->getName());
    for (AbstractField const* field : added)
        if (present.insert(field->getName()).second) list.push_back(field);
}

}  // namespace

// --- validation ---------------------------------------------------------------------------------

bool TMCdmTable::indexDataIsPresent() const {
    // After one successful load the flag short-circuits every later call, so index data is loaded
    // at most once per table.
    if (indexDataLoaded_) return true;
    // The cast away from const is needed only because loading fills the table's cache through a
    // mutable reference.
    auto* self = const_cast<TMCdmTable*>(this);
    // If no stored data exists, or the load fails, the call returns false and leaves the flag
    // unset, so a later call tries again.
    if (!indexMaps_->hasStoredData(name_)) return false;
    if (!indexMaps_->loadTableParallel(*self, *threads_)) return false;
    // The row count is read from the cache that the parallel load has just filled.
    std::size_t const rows = getCache().size();
    logger_->info("Loaded index data - found {} row{}", rows, rows == 1 ? "" : "s");
    etllog::log(spdlog::level::debug, "Loaded index data for table: {}", name_);
    indexDataLoaded_ = true;
    return true;
}

// A table with no document entry counts as mapped. So does one with a table-level arrow;
// otherwise, any field with at least one arrow makes the table mapped.
bool TMCdmTable::hasArrows() const {
    if (table_ == nullptr || !table_->getMaps().empty()) return true;
    return std::any_of(table_->getFields().begin(), table_->getFields().end(),
                       [](Field const* field) { return !field->getMaps().empty(); });
}

// Returns false for a table listed as automated, and for a table that lacks a required field and
// has no inserted records; in the second case it also sets skipEtl_. Otherwise it returns true,
// including when the table logic was refused, so that parseRules later fails that table.
bool TMCdmTable::areRequiredFieldsMapped() {
    // The automated list is scanned by exact name. A match stops the check before any table logic
    // is read.
    for (std::string const& automated : automation_->getAutomatedTables()) {
        if (automated == name_) {
            etllog::log(spdlog::level::info, "Table `{}' is being automatically mapped", name_);
            return false;
        }
    }
    etllog::log(spdlog::level::debug, "Analyzing if table `{}' has all required fields mapped", name_);
    logger_->info("Checking if required fields on table are mapped");

    if (table_ != nullptr && !table_->getLogic().empty()) {
        // The handler is bound to this table before its logic is read. parseRules later reads the
        // inserted rows and DependOn tables from this handler.
        tableRuleHandler_.configure(this);
        // The table fails when its rules are built, with this reason (the table's own reading of
        // its logic leaves some table rules, InsertRecord among them, to this handler).
        auto report = [this](std::string const& logged, std::string const& kind, std::string const& message) {
            // Each failure is logged with its kind prefix, recorded under its own error kind, and
            // marks the table refused. Any later return is decided by that flag.
            logger_->error("{}", logged);
            recordError(kind, message);
            tableRulesRefused_ = true;
        };
        try {
            createRules(table_->getLogic(), tableRuleHandler_, false, false);
        } catch (SyntaxError const& e) {
            report(std::string("Syntax error: ") + e.what(), "riah_syntax", e.what());
        } catch (NoSuchRule const& e) {
            report(std::string("Semantic error: ") + e.what(), "riah_semantic", e.what());
        } catch (BadInput const& e) {
            report(std::string("Bad input to logic operation: ") + e.what(), "riah_bad_input", e.what());
        } catch (UnknownJoinOperand const& e) {
            report(std::string("Table rule error: ") + e.what(), "riah_table_rule", e.what());
        } catch (std::out_of_range const& e) {
            // For an integer overflow, the same longer text is both logged and recorded, because
            // the exception text alone does not say what went wrong.
            std::string const text = std::string("An integer was consuming more space than 64 bits allow: ") + e.what();
            report(text, "riah_overflow", text);
        } catch (std::string const& text) {
            report("Table rule error: " + text, "riah_table_rule", text);
        } catch (std::exception const& e) {
            report(std::string("Table rule error: ") + e.what(), "riah_table_rule", e.what());
        }
        // Asked for and refused: it takes part only to fail when its rules are built.
        if (tableRulesRefused_) return true;
    }

    // This test comes before the per-field check: a table with no table-level arrow and at least
    // one valid inserted record counts as complete, whatever its fields look like.
    if (table_ != nullptr && table_->getMaps().empty() && tableRuleHandler_.hasRows()) {
        etllog::log(spdlog::level::trace, "Table '{}' doesn't have any mappings but it does have valid inserted records.",
                name_);
        logger_->info("Table has static records for all required fields.");
        return true;
    }

    // A mapping document lists every CDM table, most of them without an arrow: such a table that
    // lacks a required field is left out with one line, while one the document maps fails the run.
    bool const mapped = hasArrows();
    bool lacking = false;
    if (table_ != nullptr) {
        for (Field const* field : table_->getFields()) {
            // Only non-nullable fields are checked. A field is lacking when it has neither logic
            // of its own nor any arrow into it.
            if (field->isNullable()) continue;
            etllog::log(spdlog::level::trace, "Field '{}' is not nullable and must be analyzed", field->getName());
            if (field->getLogic().empty() && field->getMaps().empty()) {
                // The missing field is logged and listed in missingRequiredFields_ only for a
                // mapped table. An unmapped table gets just the single info line below.
                if (mapped) {
                    logger_->error("Field '{}' is non-nullable and not mapped or defined", field->getName());
                    missingRequiredFields_.push_back(field->getName());
                }
                lacking = true;
            }
        }
    }
    // An unmapped table that lacks a field is skipped without an error. It still reports true if
    // it has inserted records.
    if (lacking && !mapped) {
        etllog::log(spdlog::level::info, "Table `{}' has no arrow in the mapping document - skipped", name_);
        skipEtl_ = true;
        // Index data kept from an earlier run still serves the lookups of other tables.
        if (indexDataLoaded_) freezeIndices();
        // skipEtl_ is already set, so parseRules returns true at once for this table and builds
        // nothing, whichever value is returned here.
        return tableRuleHandler_.hasRows();
    }
    // A mapped table that lacks a field is also skipped. Unlike the unmapped case, it emits a
    // structured missing_required_field error.
    if (lacking) {
        etllog::log(spdlog::level::debug, "Table '{}' lacks required field definitions - ignoring", name_);
        skipEtl_ = true;
        // Index data is frozen only if indexDataIsPresent loaded it earlier. Otherwise the skip is
        // logged at critical level.
        if (indexDataLoaded_) {
            logger_->warn("Lacks required field - ETL will be skipped - Index data will be made available for dependencies");
            freezeIndices();
        } else {
            logger_->critical("Lacks required field - ETL will be skipped");
        }
        structured_log::emit_table_error(name_, "missing_required_field",
                                         "Table lacks required field definitions - ETL will be skipped");
        return tableRuleHandler_.hasRows();
    }
    logger_->info("Table has inputs for all required fields");
    return true;
}

// This is a depth-first walk over the related-field dependencies of the field logic chains. `path`
// holds the names on the current descent. Reaching a name that is already on the path is a cycle:
// it is recorded, and BadInput is thrown.
void TMCdmTable::validateRelatedDependenciesFor(std::string const& name, std::set<std::string>& path,
                                                std::set<std::string>& visited) const {
    if (path.count(name) == 0) {
        path.insert(name);
        visited.insert(name);
        // A name that has no logic chain, or only a null entry, ends that branch of the walk.
        auto chain = fieldLogicChains_.find(name);
        if (chain != fieldLogicChains_.end() && chain->second != nullptr)
            for (std::string const& related : chain->second->getRelatedFieldDependencies())
                validateRelatedDependenciesFor(related, path, visited);
        // The name is removed on the way back up. A field reached through two separate branches (a
        // depends on b and c, and both depend on d) is therefore not mistaken for a cycle.
        path.erase(name);
        return;
    }
    // The list follows the set's sorted order, not the order of the descent. For example, path {a,
    // b, c} gives "a, b, and c", and {a, b} gives "a, and b".
    std::string list;
    std::size_t i = 0;
    for (std::string const& member : path) {
        if (i > 0) list += ", ";
        if (i > 0 && i + 1 == path.size()) list += "and ";
        list += member;
        ++i;
    }
    // A one-name path is a field that depends on itself, which gives "The field that formed a
    // circle was: a".
    bool const one = path.size() == 1;
    std::string const message = "A circular reference for the field `" + name + "' was detected. The field" +
                                (one ? "" : "s") + " that formed a circle w" + (one ? "as" : "ere") + ": " + list;
    // The error is recorded before throwing. The BadInput is then caught in addFieldMap or
    // addFieldLogic, which log it as bad input to a logic operation and return false.
    const_cast<TMCdmTable*>(this)->recordError("dependency_check", message);
    throw BadInput(message);
}

// Logic that parsed but has no plan would skip every row that reaches it: it fails the table
// before the rows instead.
void TMCdmTable::checkChainCompiled(TMRuleChain const* chain, bool& result) {
    // Only a chain with neither a single plan nor any per-source plan fails here. A null chain is
    // ignored.
    if (chain == nullptr || chain->getPlan() != nullptr || !chain->getSourcePlans().empty()) return;
    std::string const& status = chain->getPlanStatus();
    // The rfind at position 0 is a prefix test. An out-of-scope named input is recorded as
    // chain_position, with the field name in front; any other reason is recorded as parse_rules.
    if (status.rfind("named input out of scope", 0) == 0) {
        logger_->error("Field '{}': {}", chain->getField(), status);
        recordError("chain_position", chain->getField() + ": " + status);
    } else {
        logger_->error("Field '{}': the logic cannot be compiled: {}", chain->getField(), status);
        recordError("parse_rules", "Field '" + chain->getField() + "': the logic cannot be compiled: " + status);
    }
    // The flag is only ever cleared, never set, so one call cannot undo a failure found by an
    // earlier one.
    result = false;
}

// A field feeds field logic if it has a non-null logic chain, or if it is the source field of some
// block group. parseRules uses the answer to let the other arrows deliver only their result.
bool TMCdmTable::feedsFieldLogic(std::string const& field) const {
    auto logic = fieldLogicChains_.find(field);
    if (logic != fieldLogicChains_.end() && logic->second != nullptr) return true;
    for (auto const& [group, source] : blockGroupSources_)
        if (source == field) return true;
    return false;
}

// --- field maps ---------------------------------------------------------------------------------

void TMCdmTable::parseFailure(std::string const& logged, std::string const& recorded) {
    // The logged text may carry a prefix such as "Syntax error: ", while the recorded error keeps
    // the bare message.
    logger_->error("{}", logged);
    recordError("parse_rules", recorded);
}

// Builds one arrow's chain from a source field to a CDM field and parses the arrow's logic into
// it. It returns false after recording the error; none of the errors it catches reach the caller.
bool TMCdmTable::addFieldMap(Field* cdmField, Field* sourceField, bool mapPresent, std::string const& logic,
                             TransformManager& tm) {
    std::string const& cdmName = cdmField->getName();
    // The same text is logged and recorded, and the helper returns false so each check can end
    // with a single return.
    auto fail = [&](std::string const& text) {
        parseFailure(text, text);
        return false;
    };
    // mapPresent is false when the document entry for the arrow was null; parseRules passes map !=
    // nullptr.
    if (!mapPresent) return fail("Found undefined map to `" + cdmName + "', Rabbit in a Hat file must be malformed");
    if (sourceField == nullptr)
        return fail("Found map for `" + cdmName + "' without a source field, Rabbit in a Hat file must be malformed");
    Table const* sourceTable = sourceField->getTable();
    if (sourceTable == nullptr)
        return fail("Found map for `" + cdmName + "' without a source field (" + sourceField->getName() +
                    ") not belonging to a table, Rabbit in a Hat file must be malformed");

    logger_->info("Mapping from table/field: {}/{} -> {}", sourceTable->getName(), sourceField->getName(), cdmName);
    TMSourceTable* source = tm.getSourceTableInstance(sourceTable);
    // The chain is registered in both maps before any logic is parsed. An arrow whose logic then
    // fails therefore stays listed, and parseRules goes on to errorPath.
    auto* chain = new TMRuleChain(source, sourceField, this, cdmName);
    // Chains are indexed by source table name and then source field name. One source column mapped
    // into several CDM fields collects several chains under one key.
    sourceFieldChains_[sourceTable->getName()][sourceField->getName()].push_back(chain);
    fieldMapChains_[cdmName].push_back(chain);
    requireField(cdmName);
    // An arrow without logic is only a copy of the column, so its plan is compiled at once and
    // nothing else is needed.
    if (logic.empty()) {
        chain->compilePlan();
        return true;
    }

    logger_->info("Mapping logic: {}", logic);
    try {
        TMFieldRuleHandler handler(chain->getInputFields(), tm, this, virtualFields_);
        createRules(logic, handler, true, false);
        // Looping fields come from the table logic, which areRequiredFieldsMapped already read
        // into tableRuleHandler_.
        bool const looping = tableRuleHandler_.getLoopingFields().count(cdmField) != 0;
        int const resultSize = handler.getResultSize();
        std::list<ParsedRule> parsed = handler.getRules();
        // The field the last statement leaves its result in: its named output, else the field it
        // made last.
        // A mark or a jump gives no value, and the condition an If tests is none either.
        if (!parsed.empty()) chain->setResultField(handler.valueField());

        // Each source-table column that the logic names is added as a source field of the chain. A
        // name that is not a column of the source table is passed over, and the first match ends
        // the search.
        for (std::string const& added : handler.addedTableFieldNames)
            for (Field const* candidate : sourceTable->getFields())
                if (candidate->getName() == added) {
                    chain->addSourceField(candidate);
                    break;
                }

        // A rule's conditional rules are followed to the end of the chain, so a related-field
        // dependency in any branch of an If makes the arrow related.
        bool related = false;
        for (ParsedRule const& entry : parsed)
            for (TMRule const* rule = std::get<0>(entry); rule != nullptr; rule = rule->getConditionalRule())
                if (rule->hasRelatedFieldDependencies()) related = true;
        // An arrow whose logic reads other CDM fields puts its rules into the field's logic chain,
        // which buildRunOrder places after the fields it reads. Any other arrow keeps its rules in
        // its own chain.
        TMRuleChain* target = related ? fieldLogicChainFor(cdmName) : chain;
        // The logic runs in the field's own chain, after the fields it reads: the arrow hands that
        // chain the source fields it reads, not the fields its logic left behind in parsing.
        if (related) chain->getInputFields() = chain->getFields();

        // In the field's chain the arrow's logic is a body of its own, which starts from the arrow's
        // value; its value is the arrow's result for the field's logic after it.
        if (related) target->beginSection(sourceField);
        // The handler gave the rules up: the chain owns them before anything below can throw.
        for (ParsedRule& entry : parsed)
            target->addRule(std::get<0>(entry), true, std::get<1>(entry), std::get<2>(entry), std::get<3>(entry),
                            std::get<4>(entry), std::get<5>(entry));
        // A result size other than 1 is allowed only on a looping field, or in new mode, where the
        // values are collected as an array. Otherwise BadInput is thrown; for example, two results
        // on a non-looping field in old mode end in the bad-input error below.
        if (resultSize != 1 && !looping) {
            if (newMode_)
                target->setCollectAsArray(true);
            else
                throw BadInput("The field: " + cdmName + " is not declared as a looping variable, yet it has multiple results");
        }
        target->setPreservedVarNames(handler.getPreservedVarNames());
        // The cycle check runs only when the rules went into the field's logic chain, since only
        // that chain takes part in the related-field order.
        if (related && target->hasRelatedFieldDependencies()) {
            std::set<std::string> path, visited;
            validateRelatedDependenciesFor(cdmName, path, visited);
        }
        // The logic's preserved variables join the field's list without repeating a name;
        // compilePreservedPlans later uses this list for arrows that are still without a plan.
        appendNewByName(mappedInputFields_[cdmName], handler.getPreservedVars());
        // The variables are also kept per arrow, in arrow order, so that addFieldLogic can read
        // them back last arrow first.
        arrowVariablesByArrow_[cdmName].push_back(handler.getPreservedVars());

        // The plan is compiled first, then the inputs are given the scope of the source table. A
        // plan that the first compile could not make is tried once more, now that the inputs carry
        // their scope.
        chain->compilePlan();
        short const scope = tableRuleHandler_.getScopeForTable(sourceTable);
        for (AbstractField const* field : chain->getInputFields()) const_cast<AbstractField*>(field)->setScope(scope);
        if (chain->getPlan() == nullptr) chain->compilePlan();
        return true;
    } catch (SyntaxError const& e) {
        parseFailure(std::string("Syntax error: ") + e.what(), e.what());
    } catch (NoSuchRule const& e) {
        parseFailure(std::string("Semantic error: ") + e.what(), e.what());
    } catch (BadInput const& e) {
        parseFailure(std::string("Bad input to logic operation: ") + e.what(), e.what());
    } catch (std::out_of_range const& e) {
        std::string const text = std::string("An integer was consuming more space than 64 bits allowed: ") + e.what();
        parseFailure(text, text);
    } catch (std::string const& text) {
        parseFailure(text, text);
    } catch (std::exception const& e) {
        std::string const text = "Error building the map to `" + cdmName + "': " + e.what();
        parseFailure(text, text);
    } catch (...) {
        std::string const text = "Unknown error building the map to `" + cdmName + "'";
        parseFailure(text, text);
    }
    return false;
}

// Configures a virtual CDM field at run time through the same path as a document arrow. It returns
// false for a non-virtual target, a null input, or a table whose rules were never parsed, since
// tmRef_ is set only in parseRules.
bool TMCdmTable::configureVirtualField(AbstractField const* input, AbstractField const* target,
                                       std::string const& logic, TransformLookups const&) const {
    if (target == nullptr || !target->isVirtual()) return false;
    if (tmRef_ == nullptr || input == nullptr) return false;
    // Logic that configures a virtual field from within a virtual field's own logic would wait on
    // itself: refuse it.
    if (virtualFieldOwner_.load() == std::this_thread::get_id())
        throw BadInput("Virtual field `" + target->getName() +
                       "' cannot be configured from within the logic of another virtual field");
    // The mutex serialises configuration across threads, and the owner id lets the re-entry check
    // above detect the thread that already holds it.
    std::lock_guard<std::mutex> lock(virtualFieldMutex_);
    virtualFieldOwner_.store(std::this_thread::get_id());
    // The guard clears the owner id on every way out, early returns and exceptions included. It is
    // declared after the lock, so it runs first and the id is cleared while the mutex is still
    // held.
    struct ClearOwner {
        std::atomic<std::thread::id>& owner;
        ~ClearOwner() { owner.store(std::thread::id()); }
    } clearOwner{virtualFieldOwner_};
    logger_->info("Virtual field `{}' is being configured with input from table `{}' and field `{}'",
                  target->getName(), input->getAbstractTable() != nullptr ? input->getAbstractTable()->getName() : "",
                  input->getName());
    auto* self = const_cast<TMCdmTable*>(this);
    Field* cdmField = const_cast<Field*>(target->asField());
    Field* sourceField = const_cast<Field*>(input->asField());
    // A target that is not a plain field cannot take an arrow. A null source field goes on to
    // addFieldMap, which records it as a malformed map.
    if (cdmField == nullptr) return false;
    return self->addFieldMap(cdmField, sourceField, true, logic, *tmRef_);
}

TMRuleChain* TMCdmTable::fieldLogicChainFor(std::string const& name) {
    // The reference into the map lets a single lookup both find and fill the entry. A name
    // therefore gets exactly one logic chain, and every later call returns that same chain.
    TMRuleChain*& chain = fieldLogicChains_[name];
    if (chain == nullptr) chain = new TMRuleChain(static_cast<CdmTableContext const*>(this), name);
    return chain;
}

// --- field logic --------------------------------------------------------------------------------

bool TMCdmTable::addFieldLogic(Field const* field, TransformManager& tm) {
    std::string const& name = field->getName();
    logger_->info("Adding field logic for table {}: {} -> {}", name_, field->getLogic(), name);
    std::vector<AbstractField const*> inputs;
    // All arrows of the field are parsed before its logic (see parseRules), so this collects the
    // input fields of every arrow into it, in arrow order.
    auto maps = fieldMapChains_.find(name);
    if (maps != fieldMapChains_.end()) {
        for (TMRuleChain* chain : maps->second) {
            auto const& list = chain->getInputFields();
            inputs.insert(inputs.end(), list.begin(), list.end());
        }
    }
    requireField(name);
    bool const looping = tableRuleHandler_.getLoopingFields().count(field) != 0;
    try {
        // These are the column names the arrows bring, kept for the check after parsing that the
        // logic reads nothing else.
        std::set<std::string> brought;
        for (AbstractField const* input : inputs)
            if (input != nullptr) brought.insert(input->getName());
        // The logic works on the arrows' results, one per arrow; the variables they deliver beside
        // them are there to be named. (Where an arrow has no plan yet, on everything they deliver.)
        std::vector<AbstractField const*> variables;
        if (maps != fieldMapChains_.end()) {
            std::vector<AbstractField const*> results;
            bool known = true;
            // For each arrow, the result is its first live output when it has a plan and rules,
            // else its recorded result field, else its input when it has exactly one. An arrow
            // with none of these leaves the full input list in place.
            for (TMRuleChain* mapChain : maps->second) {
                AbstractField const* result = mapChain->getResultField();
                if (mapChain->getPlan() != nullptr && mapChain->ruleCount() != 0) {
                    std::vector<AbstractField const*> const live = mapChain->getLiveOutputFields();
                    result = live.empty() ? nullptr : live.front();
                } else if (result == nullptr && mapChain->getInputFields().size() == 1) {
                    result = mapChain->getInputFields().front();
                }
                if (result == nullptr) {
                    known = false;
                    break;
                }
                results.push_back(result);
            }
            // For example, arrow 1 has inputs [a, t] and result a, and arrow 2 has inputs [b] and
            // result b. The logic then works on [a, b], and t becomes a variable that can be
            // named.
            if (known) {
                // One value per arrow, its result (also one its plan made that the arrow's field
                // list does not hold); everything else the arrows deliver is a variable.
                std::vector<AbstractField const*> values;
                for (AbstractField const* result : results)
                    if (std::find(values.begin(), values.end(), result) == values.end()) values.push_back(result);
                for (AbstractField const* input : inputs)
                    if (std::find(results.begin(), results.end(), input) == results.end()) variables.push_back(input);
                inputs = values;
            }
        }
        // The arrows' variables (also those of an arrow whose plan is made later, when its
        // variables are resolved) and results are readable by name, also after a statement the
        // handler no longer lists them for.
        // A variable two arrows name is the later arrow's: the later arrows' variables first.
        std::vector<AbstractField const*> named;
        // Arrows are read in reverse, and entries that are plain fields are skipped. A variable
        // defined by the last arrow is therefore offered before an earlier arrow's variable with
        // the same name.
        if (auto byArrow = arrowVariablesByArrow_.find(name); byArrow != arrowVariablesByArrow_.end())
            for (auto arrow = byArrow->second.rbegin(); arrow != byArrow->second.rend(); ++arrow)
                for (AbstractField const* variable : *arrow)
                    if (variable != nullptr && variable->asField() == nullptr) named.push_back(variable);
        // After the arrows' own variables come the leftover inputs, then the field's preserved
        // variables, then the result values.
        named.insert(named.end(), variables.begin(), variables.end());
        if (auto arrowVariables = mappedInputFields_.find(name); arrowVariables != mappedInputFields_.end())
            named.insert(named.end(), arrowVariables->second.begin(), arrowVariables->second.end());
        named.insert(named.end(), inputs.begin(), inputs.end());
        // A column an arrow brings is read as the row holds it after the arrow ran: as the arrow
        // hands it on (mapped in place where its logic did so), also where the arrow's result is a
        // value of its own that no statement named.
        if (maps != fieldMapChains_.end())
            for (TMRuleChain* mapChain : maps->second) {
                // Outputs past the first are the variables the arrow's logic handed on. The
                // arrow's first source column is also offered, so the column can be read by name.
                if (mapChain->getPlan() != nullptr && mapChain->ruleCount() != 0) {
                    std::vector<AbstractField const*> const live = mapChain->getLiveOutputFields();
                    if (live.size() > 1) named.insert(named.end(), live.begin() + 1, live.end());
                }
                if (!mapChain->getSourceFields().empty()) named.push_back(mapChain->getSourceFields().front());
            }
        TMFieldRuleHandler handler(inputs, tm, this, virtualFields_);
        handler.offerVariables(named);
        createRules(field->getLogic(), handler, true, true);
        // The logic runs on what the arrows into the field give the row: a column of the source
        // table that none of them brings holds nothing there, on every row.
        std::vector<std::string> missing;
        // The logic may read only the columns that the arrows into this field bring. For example,
        // logic that reads :c while the arrows bring a and b throws with "names `:c'".
        for (std::string const& column : handler.addedTableFieldNames)
            if (brought.count(column) == 0) missing.push_back(column);
        if (!missing.empty()) {
            std::string named;
            for (std::string const& column : missing) named += (named.empty() ? "`:" : ", `:") + column + "'";
            throw BadInput("The logic of the field `" + name + "' names " + named + ", which no arrow into `" + name +
                           "' brings: the logic reads only what the arrows into its field give. Map " +
                           (missing.size() == 1 ? "that column" : "those columns") + " into `" + name +
                           "' too, or read " + (missing.size() == 1 ? "it" : "them") +
                           " in the logic of an arrow into `" + name + "'.");
        }
        bool multiResult = false;
        // The multi-result rule is the same as for arrows. In new mode the flag is kept and
        // applied only once the chain exists (below).
        if (handler.getResultSize() != 1 && !looping) {
            if (!newMode_)
                throw BadInput("The field: " + name + " is not declared as a looping variable, yet it has multiple results");
            multiResult = true;
        }
        // The logic's value: the last value its rules gave, not an If's or Switch's condition.
        if (AbstractField const* last = handler.valueField(); last != nullptr) {
            ValueType const type = last->getType();
            // A spawned element is written as the column takes it, as the array it came from was; a
            // text column receives every value as text, as it does an arrow's.
            if (type != ValueType::Array && type != ValueType::Tuple && type != ValueType::Unknown &&
                type != field->getType() && field->getType() != ValueType::String && !handler.isSpawnedElement(last))
                throw BadInput("Type mismatch for field '" + name + "': rule chain produces " +
                               TMRule::valueTypeAsString(type) + " but field requires " +
                               TMRule::valueTypeAsString(field->getType()));
        }
        std::list<ParsedRule> parsed = handler.getRules();
        std::vector<TMRule const*> rules;
        for (ParsedRule const& entry : parsed) rules.push_back(std::get<0>(entry));
        // The coverage check only logs errors; it never changes the outcome of this call.
        checkFieldLogicSourceCoverage(field, rules);
        // Logic that yields no rule is no logic: no chain, so nothing later meets an empty entry.
        if (parsed.empty()) return true;
        TMRuleChain* chain = fieldLogicChainFor(name);
        // After the logic of an arrow that runs in this chain, the field's logic works on the
        // arrows' results, that arrow's among them.
        if (chain->ruleCount() != 0) chain->beginSection(nullptr);
        for (ParsedRule& entry : parsed)
            chain->addRule(std::get<0>(entry), true, std::get<1>(entry), std::get<2>(entry), std::get<3>(entry),
                           std::get<4>(entry), std::get<5>(entry));
        // Preserved names go to every arrow into the field as well as to the logic chain, so each
        // arrow passes those variables on.
        std::vector<std::string> preserved = handler.getPreservedVarNames();
        if (!preserved.empty()) {
            if (maps != fieldMapChains_.end())
                for (TMRuleChain* mapChain : maps->second) mapChain->setPreservedVarNames(preserved);
            chain->setPreservedVarNames(preserved);
        }
        appendNewByName(mappedInputFields_[name], handler.getPreservedVars());
        if (multiResult) chain->setCollectAsArray(true);
        if (chain->hasRelatedFieldDependencies()) {
            std::set<std::string> path, visited;
            validateRelatedDependenciesFor(name, path, visited);
        }
        // The plan is built now only when every arrow comes from one source table and already has
        // a plan. Otherwise compilePreservedPlans or compileRemainingPlans builds it after all
        // fields have been parsed.
        bool sameSource = true;
        bool mapsCompiled = true;
        if (maps != fieldMapChains_.end())
            for (TMRuleChain* mapChain : maps->second) {
                if (mapChain->getSourceTable() != maps->second.front()->getSourceTable()) sameSource = false;
                if (mapChain->getPlan() == nullptr) mapsCompiled = false;
            }
        // The plan takes the values in the order the arrows deliver them: their live outputs, which
        // put the variables an arrow's logic defined first. An arrow still without a plan (its
        // variables are resolved later) leaves the compilation to the end of rule parsing.
        if (sameSource && mapsCompiled) {
            std::vector<AbstractField const*> delivered;
            std::vector<TMRuleChain::ArrowResult> results;
            if (maps != fieldMapChains_.end()) {
                // Arrows are sorted on a copy, so fieldMapChains_ keeps document order for the
                // other readers.
                std::vector<TMRuleChain*> sorted = maps->second;
                std::stable_sort(sorted.begin(), sorted.end(), chainBefore);
                for (TMRuleChain* mapChain : sorted) appendOutputs(delivered, mapChain, results);
            }
            chain->getFields() = delivered;
            chain->setArrowResults(results);
            chain->compilePlan();
        }
        return true;
    } catch (SyntaxError const& e) {
        parseFailure(std::string("Syntax error: ") + e.what(), e.what());
    } catch (NoSuchRule const& e) {
        parseFailure(std::string("Semantic error: ") + e.what(), e.what());
    } catch (BadInput const& e) {
        parseFailure(std::string("Bad input to logic operation: ") + e.what(), e.what());
    } catch (std::out_of_range const& e) {
        std::string const text = std::string("An integer was consuming more space than 64 bits allow: ") + e.what();
        parseFailure(text, text);
    } catch (std::exception const& e) {
        std::string const text = std::string("Error when parsing and handling field logic: ") + e.what();
        parseFailure(text, text);
    } catch (...) {
        std::string const text = "Unknown error occurred when parsing and handling field logic.";
        parseFailure(text, text);
    }
    return false;
}

// Logs an error for each source table whose rows cannot supply a field that the field's logic
// reads. Only fields fed by two or more source tables are checked.
void TMCdmTable::checkFieldLogicSourceCoverage(Field const* field, std::vector<TMRule const*> const& rules) const {
    auto maps = fieldMapChains_.find(field->getName());
    if (maps == fieldMapChains_.end()) return;
    // Each source table maps to the input names its arrows deliver. Arrows without a source table
    // are left out.
    std::map<TMSourceTable const*, std::set<std::string>> names;
    for (TMRuleChain* chain : maps->second) {
        if (chain->getSourceTable() == nullptr) continue;
        auto& set = names[chain->getSourceTable()];
        for (AbstractField const* f : chain->getInputFields()) set.insert(f->getName());
    }
    if (names.size() < 2) return;
    std::set<std::string> referenced;
    for (TMRule const* rule : rules) {
        if (rule == nullptr) continue;
        // Fields named by an input mapper count unless the mapper takes all fields. Unconditional
        // references always count, and an empty name is removed.
        if (FieldInputMapper const* mapper = rule->getRuntimeInputMapper(); mapper != nullptr && !mapper->usesAllFields())
            for (Morvane::TableField const& ref : mapper->getFields()) referenced.insert(ref.field);
        for (std::string const& ref : rule->getUnconditionalFieldRefs()) referenced.insert(ref);
    }
    referenced.erase("");
    for (auto const& [source, sourceNames] : names) {
        std::vector<std::string> missing;
        std::set<std::string> suppliers;
        // A name is not reported if this source, or any source that supplies it, has scope 0, or
        // if a supplier shares this source's scope. For example, source A in scope 1 with the name
        // supplied only by B in scope 2 is reported; if B were in scope 1, it would not be.
        short const scope = tableRuleHandler_.getScopeForTable(source->getTable());
        for (std::string const& name : referenced) {
            if (sourceNames.count(name) != 0) continue;
            std::vector<TMSourceTable const*> others;
            for (auto const& [other, otherNames] : names)
                if (other != source && otherNames.count(name) != 0) others.push_back(other);
            if (others.empty()) continue;
            bool shared = scope == 0;
            for (TMSourceTable const* other : others) {
                short const otherScope = tableRuleHandler_.getScopeForTable(other->getTable());
                if (otherScope == 0 || otherScope == scope) shared = true;
            }
            if (shared) continue;
            missing.push_back(name);
            for (TMSourceTable const* other : others) suppliers.insert(other->getTableName());
        }
        if (missing.empty()) continue;
        std::string missingText, supplierText;
        for (std::string const& name : missing) missingText += (missingText.empty() ? "`:" : ", `:") + name + "'";
        for (std::string const& name : suppliers) supplierText += (supplierText.empty() ? "`" : ", `") + name + "'";
        std::string const& s = source->getTableName();
        // There is one error per source table. It lists every missing name and every table that
        // supplies one, in set order.
        logger_->error(
            "CDM-field logic for {}.{} references {}, which source table `{}' cannot supply. CDM-field logic runs for "
            "EVERY source feeding the field, so every `{}' row will fail this field at runtime — one error per row — "
            "and `{}' will contribute nothing to {}.{}. Supplied by: {}. Move the logic onto the field-map arrows of "
            "the sources that have the field, or give the field a value on the `{}' arrow.",
            name_, field->getName(), missingText, s, s, s, name_, field->getName(), supplierText, s);
    }
}

// --- rule parsing -------------------------------------------------------------------------------

void TMCdmTable::addDependOnTables(Dependency* dependency, TransformManager& tm, bool& result) {
    // The tables named by the table logic are resolved one by one. An unknown name throws
    // out_of_range from the lookup.
    for (std::string const& name : tableRuleHandler_.getTableDependencies()) {
        try {
            TMCdmTable* other = tm.getCdmTableInstance(name);
            CdmTableDependency record(other);
            dependency->addCdmTableDependency(&record);
        } catch (std::out_of_range const&) {
            // A table that the load list leaves out gets its own message, apart from a table that
            // does not exist at all.
            if (tm.leftOutByLoadList(name)) {
                std::string const text = "Table depends on table `" + name +
                                         "', which the `limit tables' list leaves out, and no index data of an "
                                         "earlier run serves it";
                logger_->error("{}", text);
                recordError("dependency_check", text);
            } else {
                logger_->error("Table depends on non-existing table `{}' - possibly this is a cascading error and "
                               "the table depended on has errors.",
                               name);
                recordError("dependency_check", "Table depends on non-existing table `" + name + "'");
            }
            // The loop goes on after a failure, so every unresolved table is reported in one pass.
            result = false;
        }
    }
}

// Returns the arrows into a field, or into its block group's source field when the field has none
// of its own. `mixed` is set when those arrows come from more than one source table; with no
// arrows it is false.
std::vector<TMRuleChain*> TMCdmTable::feedingChains(std::string const& field, bool& mixed) const {
    std::vector<TMRuleChain*> chains;
    auto maps = fieldMapChains_.find(field);
    if (maps != fieldMapChains_.end()) chains = maps->second;
    // A block group has no maps of its own: the maps of its source field feed it.
    auto group = blockGroupSources_.find(field);
    if (chains.empty() && group != blockGroupSources_.end()) {
        auto sourceMaps = fieldMapChains_.find(group->second);
        if (sourceMaps != fieldMapChains_.end()) chains = sourceMaps->second;
    }
    mixed = false;
    for (TMRuleChain* chain : chains)
        if (chain->getSourceTable() != chains.front()->getSourceTable()) mixed = true;
    return chains;
}

// Compiles the plans still missing for fields whose logic preserved variables. Arrows get the
// preserved fields unless they already have some. A logic chain fed from several source tables is
// left to compileRemainingPlans.
void TMCdmTable::compilePreservedPlans() {
    for (auto& [field, preserved] : mappedInputFields_) {
        if (preserved.empty()) continue;
        auto maps = fieldMapChains_.find(field);
        if (maps != fieldMapChains_.end()) {
            for (TMRuleChain* chain : maps->second) {
                if (chain->getPlan() != nullptr) continue;
                if (chain->getPreservedVarFields().empty()) chain->setPreservedVarFields(preserved);
                chain->compilePlan();
            }
        }
        auto logic = fieldLogicChains_.find(field);
        if (logic == fieldLogicChains_.end() || logic->second == nullptr || logic->second->getPlan() != nullptr) continue;
        TMRuleChain* chain = logic->second;
        bool mixed = false;
        std::vector<TMRuleChain*> feeding = feedingChains(field, mixed);
        if (chain->getPreservedVarFields().empty()) chain->setPreservedVarFields(preserved);
        // The field's value is the logic's result; the variables the logic passed through are no
        // further values of the field.
        chain->setPassThroughPreserved(false);
        if (mixed) continue;
        std::stable_sort(feeding.begin(), feeding.end(), chainBefore);
        std::vector<AbstractField const*> inputs;
        std::vector<TMRuleChain::ArrowResult> results;
        for (TMRuleChain* feed : feeding) appendOutputs(inputs, feed, results);
        chain->getFields() = inputs;
        chain->setArrowResults(results);
        chain->compilePlan();
    }
}

// Orders the logic chains so that each one comes after the fields it reads, walking the chains in
// reverse key order.
void TMCdmTable::buildRunOrder() {
    fieldLogicOrder_.clear();
    for (auto it = fieldLogicChains_.rbegin(); it != fieldLogicChains_.rend(); ++it) {
        std::string const& name = it->first;
        TMRuleChain* chain = it->second;
        if (chain == nullptr) continue;
        auto const& related = chain->getRelatedFieldDependencies();
        // If a chain's name is greater than every name it reads, it goes to the front. Chains met
        // later in the reverse walk have smaller names and are put in front of it, so its
        // dependencies end up before it.
        if (chain->hasRelatedFieldDependencies() && name < *related.rbegin()) {
            // A chain that reads a field with a greater name goes to the back. Every chain already
            // placed that reads it is then moved behind it, and the same is repeated for each
            // chain that was moved.
            fieldLogicOrder_.emplace_back(name, chain);
            std::set<std::string> work{name}, done;
            while (!work.empty()) {
                std::string const s = *work.begin();
                auto const last = std::prev(fieldLogicOrder_.end());
                bool moved = true;
                while (moved) {
                    moved = false;
                    // Take chains a (reads c), b (reads a) and c. The walk places c and b at the
                    // front, giving [b, c]; a goes to the back, giving [b, c, a]; then b is moved
                    // behind a, giving [c, a, b].
                    for (auto entry = fieldLogicOrder_.begin(); entry != last; ++entry) {
                        if (entry->second->getRelatedFieldDependencies().count(s) == 0) continue;
                        std::string const movedName = entry->first;
                        // splice moves the node without invalidating the other iterators. The scan
                        // still restarts, because the range before `last` has changed.
                        fieldLogicOrder_.splice(fieldLogicOrder_.end(), fieldLogicOrder_, entry);
                        if (done.count(movedName) == 0) work.insert(movedName);
                        moved = true;
                        break;
                    }
                }
                work.erase(s);
                done.insert(s);
            }
        } else {
            fieldLogicOrder_.emplace_front(name, chain);
        }
    }
}

// Compiles every logic chain that still has no plan, single or per source. A chain with no feeding
// arrows gets an empty field list.
void TMCdmTable::compileRemainingPlans() {
    for (auto& [field, chain] : fieldLogicChains_) {
        if (chain == nullptr || chain->getPlan() != nullptr || !chain->getSourcePlans().empty()) continue;
        bool mixed = false;
        std::vector<TMRuleChain*> feeding = feedingChains(field, mixed);
        if (feeding.empty()) {
            chain->getFields().clear();
            chain->compilePlan();
            continue;
        }
        std::stable_sort(feeding.begin(), feeding.end(), chainBefore);
        // Only feeds of rows count: the static-records dependency brings none.
        auto const feeds = std::count_if(dependencies_.begin(), dependencies_.end(),
                                         [](Dependency const* d) { return !d->hasStaticRecords(); });
        if (feeds > 1 && mixed) {
            std::map<TMSourceTable const*, std::vector<AbstractField const*>> bySource;
            std::vector<TMRuleChain::ArrowResult> results;
            // Each source gets its own input list, and each ArrowResult's offset is counted within
            // that source's list, while the results of all sources share one vector.
            for (TMRuleChain* feed : feeding) appendOutputs(bySource[feed->getSourceTable()], feed, results);
            chain->setArrowResults(results);
            for (auto& [source, inputs] : bySource)
                if (!chain->compilePlanForSource(source, inputs))
                    logger_->warn("Field '{}': the logic cannot be compiled for rows of `{}': {}", field,
                                  source->getTableName(), chain->getPlanStatus());
            continue;
        }
        std::vector<AbstractField const*> inputs;
        std::vector<TMRuleChain::ArrowResult> results;
        for (TMRuleChain* feed : feeding) appendOutputs(inputs, feed, results);
        chain->getFields() = inputs;
        chain->setArrowResults(results);
        chain->compilePlan();
    }
}

namespace {

// The tables a side of a join reads, through its nested joins.
void collectJoinedTables(JoinDependency const* side, std::set<std::string>& tables) {
    // Nested joins are walked on both sides, and each plain table dependency adds its table name.
    if (side == nullptr) return;
    if (JoinRule const* nested = side->asJoinRule()) {
        collectJoinedTables(nested->getLeftSide(), tables);
        collectJoinedTables(nested->getRightSide(), tables);
    } else if (TableDependency const* table = side->asTableDependency()) {
        tables.insert(table->getTable()->getTableName());
    }
}

}  // namespace

// A joined row holds one value per field name, so of a table read on both sides of a join only
// the right-hand row's values can be read. The join is kept; its author is told once.
void TMCdmTable::warnSelfJoin(JoinRule const* join) const {
    if (join == nullptr) return;
    std::set<std::string> left, right;
    collectJoinedTables(join->getLeftSide(), left);
    collectJoinedTables(join->getRightSide(), right);
    // The left-side names are in sorted order, so the warning names the alphabetically first table
    // that is read on both sides, and it is given only once.
    for (std::string const& table : left) {
        if (right.count(table) == 0) continue;
        etllog::log(spdlog::level::warn,
                    "Table `{}': the join `{}' reads the source table `{}' on both sides; the fields of a joined row "
                    "are shared by name, so every joined row holds the right-hand row's values of `{}'",
                    name_, join->getJoinName(), table, table);
        return;
    }
}

// Builds everything a table needs before rows flow, in order: inserted records, arrows and field
// logic, plans, one basic dependency per source table, joins from the table logic, filters, and
// checks. Any failed stage goes to errorPath.
bool TMCdmTable::parseRules(TransformManager& tm) {
    // A table whose table rules were refused fails here before any dependency is built.
    if (tableRulesRefused_) {
        logger_->critical("Errors break ETL of table");
        return false;
    }
    // A skipped table succeeds without building anything, so it has no dependencies.
    if (skipEtl_) return true;
    etllog::log(spdlog::level::debug, "Parsing rules for table '{}'", name_);
    logger_->info("Parsing rules");
    // tmRef_ is set before any arrow is parsed, so configureVirtualField can use it from this
    // point on.
    tmRef_ = &tm;
    bool result = true;

    // The failure path deletes and clears every dependency built so far, and zeroes the pending
    // count.
    auto errorPath = [this] {
        logger_->critical("Errors break ETL of table");
        logger_->info("Removing dependencies");
        for (Dependency* dependency : dependencies_) delete dependency;
        dependencies_.clear();
        pendingDependencies_.store(0);
        return false;
    };

    if (table_ != nullptr && !table_->getLogic().empty()) preScanBlockGroups();

    // Inserted records become a dependency marked as static records. It is built before any source
    // dependency, so it is first in dependencies_.
    if (tableRuleHandler_.hasRows()) {
        requireFields(tableRuleHandler_.getFields());
        auto* statics = new Dependency();
        statics->markStaticRecords();
        dependencies_.push_back(statics);
        addDependOnTables(statics, tm, result);
    }
    if (!result) return errorPath();

    if (table_ != nullptr) {
        for (Field* field : table_->getFields()) {
            // For each field, all of its arrows are parsed before its logic, because addFieldLogic
            // reads their chains. A failure does not stop the loop, so every field's errors are
            // recorded.
            for (ItemToItemMap<Field> const* map : arrowsInOrder(*field)) {
                Field* source = map != nullptr ? map->getSourceItem() : nullptr;
                std::string const logic = map != nullptr ? map->getLogic() : std::string();
                if (!addFieldMap(field, source, map != nullptr, logic, tm)) result = false;
            }
            if (!field->getLogic().empty() && !addFieldLogic(field, tm)) result = false;
        }
    }
    if (!result) return errorPath();

    compilePreservedPlans();
    buildRunOrder();

    logger_->info("Building basic dependencies");
    // There is one basic dependency per source table. Every field logic chain is added to each of
    // them; for example, two source tables and one logic chain give two dependencies that both
    // hold that chain's dependency.
    for (auto const& [sourceName, byField] : sourceFieldChains_) {
        auto* basic = new Dependency();
        dependencies_.push_back(basic);
        for (auto const& [fieldName, chains] : byField)
            for (TMRuleChain* chain : chains) basic->addDependency(&chain->getDependency());
        for (auto const& [fieldName, chain] : fieldLogicChains_)
            if (chain != nullptr) basic->addDependency(&chain->getDependency());
        addDependOnTables(basic, tm, result);
    }
    if (!result) return errorPath();

    if (table_ != nullptr && !table_->getLogic().empty()) {
        etllog::log(spdlog::level::debug, "Table has logic: {}", table_->getLogic());
        logger_->info("Attempting to collapse basic dependencies into complex dependencies");
        try {
            try {
                // The table logic is read with this table as the handler (handleRule below), and
                // Join rules there merge the basic dependencies. The three parser errors are
                // turned into strings so that a single catch records them.
                createRules(table_->getLogic(), *this, true, true);
            } catch (SyntaxError const& e) {
                throw std::string(e.what());
            } catch (NoSuchRule const& e) {
                throw std::string(e.what());
            } catch (BadInput const& e) {
                throw std::string(e.what());
            }
            logger_->info("Collapsed basic dependencies into {} complex dependenc{}", dependencies_.size(),
                          plural(dependencies_.size()));
        } catch (std::string const& text) {
            parseFailure("Table error: " + text, text);
            result = false;
        }
    }
    if (!result) return errorPath();
    // Plans that are still missing are compiled only after the joins, because
    // compileRemainingPlans counts the dependencies that carry rows.
    compileRemainingPlans();

    logger_->info("Adding filters");
    try {
        for (Dependency* dependency : dependencies_) {
            for (SourceTableDependency const* source : dependency->getSourceTableDependencies()) {
                // A source table's filters come from the logic of its table-level arrow into this
                // CDM table. A source without such an arrow gets no filter.
                Table const* sourceTable = source->getTable()->getTable();
                ItemToItemMap<Table> const* map =
                    sourceTable != nullptr && table_ != nullptr ? sourceTable->getMapTo(table_) : nullptr;
                if (map == nullptr) continue;
                TMFilterRuleHandler handler(source->getTable());
                // The definitions of a text that failed part-way belong to nobody else.
                auto dropDefinitions = [&handler] {
                    for (FilterDefinition const* filter : handler.getFilterDefinitions()) delete filter;
                };
                try {
                    createRules(map->getLogic(), handler, false, false);
                } catch (SyntaxError const& e) {
                    dropDefinitions();
                    throw std::string(e.what());
                } catch (NoSuchRule const& e) {
                    dropDefinitions();
                    throw std::string(e.what());
                } catch (BadInput const& e) {
                    dropDefinitions();
                    throw std::string(e.what());
                } catch (...) {
                    dropDefinitions();
                    // Any other exception is rethrown unchanged once the definitions are deleted;
                    // only a thrown string reaches the Filter error handler below.
                    throw;
                }
                for (FilterDefinition const* filter : handler.getFilterDefinitions()) {
                    FilterType const type = filter->getFilterType();
                    logger_->info("Filter rule: {} on source table '{}' grouping by {} ordering by {}",
                                  type == LAST_FILTER ? "Last" : type == FIRST_FILTER ? "First" : "Unknown",
                                  source->getTable()->getTableName(), filter->getGroupIndex().toString(),
                                  filter->getOrderIndex().toString());
                    // The same definitions are kept in filters_ and also handed to the source
                    // dependency below.
                    filters_.push_back(const_cast<FilterDefinition*>(filter));
                }
                const_cast<SourceTableDependency*>(source)->addFilters(handler.getFilterDefinitions());
            }
        }
    } catch (std::string const& text) {
        parseFailure("Filter error: " + text, text);
        result = false;
    }
    if (!result) return errorPath();

    logger_->info("Generated {} basic dependenc{}", dependencies_.size(), plural(dependencies_.size()));
    warnNormalizeOutsideLoopOver();
    // Every arrow chain and logic chain is checked before the table fails, so all the fields
    // without a plan are reported together.
    for (auto const& [sourceName, byField] : sourceFieldChains_)
        for (auto const& [fieldName, chains] : byField)
            for (TMRuleChain* chain : chains) checkChainCompiled(chain, result);
    for (auto const& [fieldName, chain] : fieldLogicChains_) checkChainCompiled(chain, result);
    if (!result) return errorPath();
    // An arrow into a field that feeds no field logic delivers only its result, not the variables
    // its logic made.
    for (auto const& [sourceName, byField] : sourceFieldChains_)
        for (auto const& [fieldName, chains] : byField)
            for (TMRuleChain* chain : chains) chain->setDeliversResultOnly(!feedsFieldLogic(chain->getField()));
    buildSourceFeeds();
    // The pending count starts at the number of dependencies that remain once the joins have
    // merged them.
    pendingDependencies_.store(dependencies_.size());
    return true;
}

// For each source dependency, lists the fields it delivers that have arrow chains, looked up by
// source table name and then field name, in column order.
void TMCdmTable::buildSourceFeeds() {
    sourceFeeds_.clear();
    for (Dependency const* dependency : dependencies_) {
        for (SourceTableDependency const* source : dependency->getSourceTableDependencies()) {
            // The entry is created before the lookup, so a source whose table has no arrows still
            // gets an empty list.
            std::vector<SourceFeed>& feeds = sourceFeeds_[source];
            auto byTable = sourceFieldChains_.find(source->getTable()->getTable()->getName());
            if (byTable == sourceFieldChains_.end()) continue;
            for (AbstractField const* field : source->getFieldsSorted()) {
                auto byField = byTable->second.find(field->getName());
                if (byField != byTable->second.end()) feeds.push_back({field, &byField->second});
            }
            inColumnOrder(feeds);
        }
    }
}

// Feeds are ordered by the position of their first chain's first source column. A feed without one
// sorts as position 0, and the stable sort keeps equal positions in place.
void TMCdmTable::inColumnOrder(std::vector<SourceFeed>& feeds) {
    auto position = [](SourceFeed const& feed) {
        if (feed.chains->empty() || feed.chains->front()->getSourceFields().empty()) return std::size_t(0);
        return columnPosition(feed.chains->front()->getSourceFields().front());
    };
    std::stable_sort(feeds.begin(), feeds.end(),
                     [&](SourceFeed const& a, SourceFeed const& b) { return position(a) < position(b); });
}

// Additional rows of one source row share every field outside LoopOver: a Normalize key without
// a LoopOver field keeps only the first of them.
void TMCdmTable::warnNormalizeOutsideLoopOver() const {
    // There is nothing to warn about without a Normalize key or without any LoopOver fields.
    if (normalizeKey_.getFieldCount() == 0) return;
    if (loopOverGroups_.empty() && loopOverAll_.getFieldCount() == 0) return;
    auto inLoopOver = [this](AbstractField const* field) {
        if (loopOverAll_.getKeyFields().count(field) != 0) return true;
        return std::any_of(loopOverGroups_.begin(), loopOverGroups_.end(),
                           [field](KeyIndex const& group) { return group.getKeyFields().count(field) != 0; });
    };
    auto const& key = normalizeKey_.getKeyFields();
    // A single key field inside any LoopOver group, or inside the all-fields LoopOver, is enough
    // to silence the warning.
    if (std::any_of(key.begin(), key.end(), inLoopOver)) return;
    logger_->warn("Normalize key {} shares no fields with LoopOver - this may cause silent deduplication of "
                  "multi-result rows. Consider adding a LoopOver field to the Normalize key.",
                  normalizeKey_.toString());
}

// --- configuring for data flow ------------------------------------------------------------------

void TMCdmTable::tableConfigured() {
    // A skipped table is never configured, so it gets no field positions.
    if (skipEtl_) return;
    logger_->info("Table dependencies are resolved and data is ready to flow - configuring receiving objects");
    TMTable::tableConfigured();
    logger_->info("Table dependencies are configured and data is ready to flow");
    std::vector<AbstractField const*> const required = getRequiredHeaders();
    int next = 0;
    // A field name gets the next position the first time any chain names it, and later chains for
    // that name reuse it. For example, chains for x, y and x give x 0 and y 1. A chain's field
    // gets a position only if it is one of the required headers.
    auto assign = [&](std::string const& field) {
        for (AbstractField const* candidate : required) {
            if (candidate->getName() != field) continue;
            fieldIndex_.emplace(candidate, next);
            if (mappedFieldIndex_.emplace(field, next).second) {
                mappedFieldNames_.push_back(field);
                ++next;
            }
        }
    };
    for (auto const& [sourceName, byField] : sourceFieldChains_)
        for (auto const& [fieldName, chains] : byField)
            for (TMRuleChain* chain : chains) assign(chain->getField());
    for (auto const& [fieldName, chain] : fieldLogicChains_)
        if (chain != nullptr) assign(chain->getField());
    // The writer was opened over every required field, and the cache keeps some of them: a field
    // no rule fills (required by InsertRecord, or looked up by another table) is a column all the
    // same, written as NULL. It comes before the group names, which are no columns.
    for (AbstractField const* field : required) {
        // A required field that no chain filled takes the position of a field with the same name
        // if one was already placed, and otherwise the next free position.
        if (fieldIndex_.count(field) != 0) continue;
        auto const [position, added] = mappedFieldIndex_.emplace(field->getName(), next);
        fieldIndex_.emplace(field, position->second);
        if (!added) continue;
        mappedFieldNames_.push_back(field->getName());
        ++next;
    }
    // A group name that is no column of the row still needs a place for its results.
    for (auto const& [group, source] : blockGroupSources_) {
        // Group names come last. A group whose name is already a column keeps that column's
        // position.
        if (!mappedFieldIndex_.emplace(group, next).second) continue;
        mappedFieldNames_.push_back(group);
        ++next;
    }
    logger_->info("Done configuring");
}

// --- table rules --------------------------------------------------------------------------------

bool TMCdmTable::addTableFieldToIndex(KeyIndex& index, boost::json::array const& fields,
                                      std::string const& ruleName) const {
    // Returns true on failure. Every element must be an object whose "@type" is "TableField" and
    // which names a virtual field, or a field filled by an arrow or by logic. After the first
    // failure, the remaining fields are still checked and logged but no longer added to the index.
    bool failed = false;
    for (boost::json::value const& element : fields) {
        bool ok = false;
        if (element.is_object()) {
            auto const* type = element.as_object().if_contains("@type");
            if (type != nullptr && type->is_string() && type->as_string() == "TableField") {
                try {
                    auto const ref = boost::json::value_to<Morvane::TableField>(element);
                    AbstractField const* field = ref.getField(tableFields(), false, false);
                    if (field == nullptr) {
                        logger_->error("{}: The field `{}' couldn't be found in table {}", ruleName, ref.field, name_);
                    } else if (field->isVirtual()) {
                        ok = true;
                        if (!failed) index.addKeyField(field);
                    } else {
                        auto maps = fieldMapChains_.find(field->getName());
                        // A field counts as filled if it has an entry among the arrow chains and
                        // that entry is non-empty or the field also has logic. A field with logic
                        // and no arrow entry is accepted as logic only.
                        bool const filled =
                            maps != fieldMapChains_.end() &&
                            (!maps->second.empty() || fieldLogicChains_.count(field->getName()) != 0);
                        bool const logicOnly = maps == fieldMapChains_.end() &&
                                               fieldLogicChains_.count(field->getName()) != 0;
                        if (filled || logicOnly) {
                            ok = true;
                            if (!failed) index.addKeyField(field);
                        } else {
                            logger_->error("{}: The field `{}' is not populated in table `{}' - making an index on a "
                                           "non-populated field is not supported",
                                           ruleName, field->getName(), name_);
                        }
                    }
                } catch (...) {
                    // Any exception while reading or resolving the reference counts as a failure
                    // for that element.
                    ok = false;
                }
            }
        }
        if (!ok) failed = true;
    }
    return failed;
}

// Handles one statement of the table logic during parseRules. Every refusal is thrown as a string,
// which parseRules records as a table error.
void TMCdmTable::handleRule(std::vector<std::string> const& ruleNames, std::vector<boost::json::array> const& params,
                            FieldInputMapper const& inputs, FieldOutputMapper const& outputs,
                            std::vector<int> const& resultSizes) {
    // Inside a block group the statements are the group's own field logic.
    if (inBlockGroupCDM_) {
        if (!virtualFRH_) throw std::string("Internal error: inBlockGroupCDM_ without virtualFRH_");
        virtualFRH_->handleRule(ruleNames, params, inputs, outputs, resultSizes);
        return;
    }
    // A table rule takes no inputs or outputs and gives one result, with no conditional chaining.
    if (ruleNames.size() > 1) throw std::string("Tables do not support conditionally chained rules");
    if (!resultSizes.empty() && resultSizes.front() != 1) throw std::string("Tables do not support multi-sized output");
    if (!inputs.usesAllFields()) throw std::string("Table rules cannot have input fields");
    if (!outputs.usesAllFields()) throw std::string("Table rules cannot have output fields");
    std::string const& name = ruleNames.front();
    // A rule with no parameters reads a static empty array, so every size check below fails with
    // that rule's usage message.
    static boost::json::array const none;
    boost::json::array const& p = params.empty() ? none : params.front();

    // InsertRecord and DependOn were already read through tableRuleHandler_ in
    // areRequiredFieldsMapped, so here they are only logged.
    if (name == "InsertRecord" || name == "DependOn") {
        logger_->info("Table rule: {}", name);
        return;
    }
    if (name == "Normalize") {
        // A table takes one Normalize. A second one is refused once the key already has fields.
        if (normalizeKey_.getFieldCount() > 0) throw std::string("At most one Normalize command can be issued for a table");
        if (p.size() != 1 || !p[0].is_array() || addTableFieldToIndex(normalizeKey_, p[0].as_array(), name))
            throw std::string("Normalize takes one parameter which is an array of field names in :-notation that must "
                              "constitute a unique key on the table");
        addIndex(normalizeKey_);
        logger_->info("Table rule: Normalize on key {}", normalizeKey_.toString());
        return;
    }
    if (name == "StoreIndexMap") {
        std::string const usage =
            "StoreIndexMap takes two parameters which both are an array of field names in :-notation. The first must "
            "constitute a unique key on the table. The second contains the fields than must be stored for each "
            "record";
        if (p.size() != 2 || !p[0].is_array() || !p[1].is_array()) throw usage;
        KeyIndex key, data;
        // The key is checked first; if it fails, the data array is not read at all.
        if (addTableFieldToIndex(key, p[0].as_array(), name) || addTableFieldToIndex(data, p[1].as_array(), name))
            throw usage;
        try {
            indexMaps_->addIndexMap(IndexMapConfig(table_, key, data));
        } catch (RedefineValidationError const& e) {
            throw std::string(e.what());
        }
        addIndex(key);
        // Both the key fields and the stored fields are cached, so the stored index map can be
        // written from the cache.
        std::set<AbstractField const*> cached(key.getKeyFields().begin(), key.getKeyFields().end());
        cached.insert(data.getKeyFields().begin(), data.getKeyFields().end());
        cacheFields(cached);
        storeIndexMaps_ = true;
        logger_->info("Table rule: StoreIndexMap with key {} storing {}", key.toString(), data.toString());
        return;
    }
    if (name == "StoreSequence") {
        if (p.size() != 1 || !p[0].is_string())
            throw std::string("StoreSequence takes one parameter, the name of a global sequence that must be stored");
        std::string const sequence(p[0].as_string());
        // The sequence must already exist as a global sequence when the rule is read.
        if (AutoGenId::globalSequence.count(sequence) == 0)
            throw std::string("The global sequence `" + sequence + "' could not be found");
        indexMaps_->addGlobalSequence(sequence);
        logger_->info("Table rule: StoreSequence '{}'", sequence);
        return;
    }
    if (name == "TraceWhen") {
        std::string const usage =
            "TraceWhen takes two parameters: a source field name (in :-notation) and an array of string values to "
            "trigger tracing";
        if (p.size() != 2 || !p[1].is_array()) throw usage;
        std::string field;
        if (p[0].is_string()) {
            field = std::string(p[0].as_string());
            // The name may be given with a leading colon or without one. It is lower-cased
            // afterwards, so ":C_Diag" becomes "c_diag".
            if (!field.empty() && field.front() == ':') field.erase(0, 1);
        } else if (p[0].is_object()) {
            try {
                field = boost::json::value_to<Morvane::TableField>(p[0]).field;
            } catch (...) {
                throw std::string("TraceWhen: first parameter must be a source field name in :-notation (e.g. :c_diag)");
            }
        } else {
            throw usage;
        }
        for (char& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        traceField_ = field;
        for (boost::json::value const& v : p[1].as_array())
            traceValues_.insert(v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v));
        logger_->info("Table rule: TraceWhen on field '{}' for {} value(s)", traceField_, traceValues_.size());
        return;
    }
    if (name == "LoopOver") {
        handleLoopOverRule(p);
        return;
    }
    if (name == "Join" || name == "LeftJoin") {
        // The parser works on a list of read-only records; it replaces the joined ones by one.
        std::list<Dependency const*> dependencies(dependencies_.begin(), dependencies_.end());
        std::shared_ptr<spdlog::logger> logger = spdlog::get(name_);
        // Unregistered (a table made in a test): the table's own logger, not owned here.
        if (!logger) logger = std::shared_ptr<spdlog::logger>(std::shared_ptr<spdlog::logger>(), logger_);
        JoinDependencyParser::parse(name, p, dependencies, logger);
        warnSelfJoin(dependencies.back()->getJoinRule());
        dependencies_.clear();
        // The list the parser returned replaces dependencies_ in full, in its own order.
        for (Dependency const* dependency : dependencies) dependencies_.push_back(const_cast<Dependency*>(dependency));
        return;
    }
    // An unknown action is thrown as "<name> is an unknown action", and parseRules records it as a
    // table error.
    throw name + " is an unknown action";
}
