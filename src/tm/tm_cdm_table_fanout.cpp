// Additional rows of a CDM table: the LoopOver table rule, and the fan-out of the further results
// of a row's field logic into rows of their own, by LoopOver combination or by Spawn position.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "db/database.h"
#include "parser/rule_params.h"
#include "tm/tm_cdm_table.h"
#include "tm/tm_rule.h"
#include "tm/trace_text.h"
#include "util/utf8_text.h"

namespace {

// Gives the suffix for a count in a message: "" only for 1, so 0 and 2 both read as plural.
char const* plural(std::int64_t n) { return n == 1 ? "" : "s"; }

// Returns -1 for a field missing from the header map; each caller checks for a negative result and
// either skips the field or reports it.
int columnOf(HeaderMap const& fieldIndex, AbstractField const* field) {
    auto found = fieldIndex.find(field);
    return found == fieldIndex.end() ? -1 : found->second;
}

}  // namespace

// The `all' group of one row: its fields, their columns and one position per field in that
// column's list of additional values; the positions advance together, once per combination.
struct TMCdmTable::LoopOverAll {
    // The four vectors run in parallel: entry i of each describes the same `all' field.
    std::vector<AbstractField const*> fields;
    std::vector<int> columns;
    std::vector<TMRuleChain::SlotRows::iterator> positions;
    std::vector<TMRuleChain::SlotRows::iterator> ends;

    // Writes the current value of each `all' column that still has one. An exhausted or empty
    // column is neither written nor erased, so the combination keeps whatever it held for that
    // column.
    void putInto(Combination& combination) const {
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (positions[i] != ends[i] && !positions[i]->empty()) combination[columns[i]] = positions[i]->front();
    }
    // Called once for each combination that writeCombination handles, whether the row is written
    // or rejected. This keeps the `all' values in step with the combination count.
    void advance() {
        for (std::size_t i = 0; i < positions.size(); ++i)
            if (positions[i] != ends[i]) ++positions[i];
    }
};

// Parses the LoopOver table rule. Each plain array becomes one group in loopOverGroups_, and an
// object's `all' array fills loopOverAll_. A true return from addTableFieldToIndex, or a field
// count smaller than the names given, is reported by throwing the usage text as a std::string.
void TMCdmTable::handleLoopOverRule(boost::json::array const& params) {
    std::string const usage =
        "LoopOver takes multiple parameters each of which is an array of field names in :-notation or the special "
        "array of field names marked by the keyword `all',. Each of these arrays of fields consitute a group of "
        "fields that must be paired in the loop, such that the first result value of each field is added to one "
        "record and second result value to another, etc. Records are created using the cartesian product of all "
        "groups. A field can only be named once.";
    // A successful call always leaves at least one group (see below), so a non-empty
    // loopOverGroups_ marks an earlier LoopOver.
    if (!loopOverGroups_.empty()) throw std::string("At most one LoopOver command can be issued for a table");
    if (params.empty()) throw usage;
    for (boost::json::value const& param : params) {
        if (param.is_object()) {
            // A keyword whose value is not an array is the same mistake as any other wrong parameter.
            boost::json::value const* all = rule_params::keywordValue(param.as_object(), "all");
            if (all == nullptr || !all->is_array()) throw usage;
            boost::json::array const& fields = all->as_array();
            if (addTableFieldToIndex(loopOverAll_, fields, "LoopOver") || loopOverAll_.getFieldCount() != fields.size())
                throw usage;
        } else if (param.is_array()) {
            boost::json::array const& fields = param.as_array();
            loopOverGroups_.emplace_back();
            if (addTableFieldToIndex(loopOverGroups_.back(), fields, "LoopOver") ||
                loopOverGroups_.back().getFieldCount() != fields.size())
                throw usage;
        } else {
            throw usage;
        }
    }
    // A rule made only of `all' arrays is rejected, since the fan-out recursion starts from the
    // plain groups.
    if (loopOverGroups_.empty())
        throw std::string(
            "LoopOver must always have at least one array of field names which is not marked by the `all' keyword.");
    logger_->info("Table rule: LoopOver with {} group(s)", loopOverGroups_.size());
}

// Returns the number of additional values the fields of a group share, or -1 with problem set. The
// flag is false for an empty group or an unlocatable field, and true for a count mismatch. For
// example, fields with 2 and 2 values give 2, while fields with 2 and 3 values give -1.
std::int64_t validateLoopOverKeyIndex(KeyIndex const& group, HeaderMap const& fieldIndex,
                                      TMCdmTable::AdditionalResults const& additional, LoopOverProblem& problem) {
    if (group.getKeyFields().empty()) {
        problem = {false, "Having an empty LoopOver group is non-sensical - skipping rows"};
        return -1;
    }
    std::int64_t count = -1;
    AbstractField const* first = nullptr;
    for (AbstractField const* field : group.getKeyFields()) {
        int const column = columnOf(fieldIndex, field);
        if (column < 0) {
            problem = {false, fmt::format("Cannot locate id of additional field id for `{}' - skipping rows",
                                          field->getName())};
            return -1;
        }
        auto entry = additional.find(column);
        // A column with no entry in the additional results counts as having 0 further values.
        std::int64_t const k = entry == additional.end() ? 0 : static_cast<std::int64_t>(entry->second.size());
        if (count == -1) {
            count = k;
            first = field;
        } else if (k != count) {
            problem = {true, fmt::format("Different number of records found for LoopOver group {} - Field `{}' with "
                                         "{} additional value{} is different from field `{}' with {} additional "
                                         "value{} - skipping rows",
                                         group.toString(), first->toString(), count, plural(count), field->toString(),
                                         k, plural(k))};
            return -1;
        }
    }
    return count;
}

void TMCdmTable::logLoopOverProblem(LoopOverProblem const& problem) const {
    // Problems are logged only while row warnings are allowed; the caller skips the rows either
    // way.
    if (!rowWarningAllowed()) return;
    if (problem.error) logger_->error("{}", problem.text);
    else logger_->info("{}", problem.text);
}

// Spreads the first array-valued result of a LoopOver field. Element 0 becomes the field's single
// result, and each later element becomes its own slot row in additional. For example, [x, y, z]
// leaves {x} in results and appends {y} and {z}. The return is true when there is nothing to
// spread and false when the array is empty.
bool TMCdmTable::expandLoopOverArray(AbstractField const* field, FieldResults& results,
                                     AdditionalResults& additional) const {
    auto position = mappedFieldIndex_.find(field->getName());
    if (position == mappedFieldIndex_.end() || static_cast<std::size_t>(position->second) >= results.size()) return true;
    auto& list = results[static_cast<std::size_t>(position->second)];
    auto found = std::find_if(list.begin(), list.end(), [](MappedValue const& element) {
        return element.value != nullptr && element.value->getType() == ValueType::Array;
    });
    if (found == list.end()) return true;
    // A borrowed array (a rule's constant, a source value) keeps its elements: the row gets copies.
    ValueArray* block = nullptr;
    // An owned array gives up its elements, so only the block shell is freed below. A borrowed
    // array is deep-copied element by element.
    if (found->owned) {
        block = found->value->release_array();
    } else if (ValueArray const* shared = found->value->get_array(); shared != nullptr) {
        block = ValueArray::create(shared->count);
        for (Value const* element : *shared) block->push(element != nullptr ? new Value(*element) : nullptr);
    }
    bool const empty = block == nullptr || block->count == 0;
    // kept copies the entry's metadata, and its old value is released here. The original entry is
    // reset further down so the cleanup pass does not free that value again.
    MappedValue kept = *found;
    if (kept.owned) delete kept.value;
    kept.value = nullptr;
    kept.owned = false;
    if (!empty) {
        kept.value = (*block)[0];
        // A null element is not owned, so nothing is deleted for it later.
        kept.owned = kept.value != nullptr;
        for (std::uint32_t i = 1; i < block->count; ++i)
            additional[position->second].push_back({MappedValue(field, true, (*block)[i], true)});
        ValueArray::freeBlock(block);
    } else if (block != nullptr) {
        ValueArray::destroy(block);
    }
    *found = MappedValue();
    // The other results of the field are released, and the list becomes exactly the kept first
    // element.
    for (MappedValue& other : list) TMRule::cleanMappedValue(other);
    list.assign(1, kept);
    return !empty;
}

// Spreads every LoopOver field, then checks the counts. A false return means the row's additional
// rows are skipped, and an empty array in any field is enough for that.
bool TMCdmTable::prepareLoopOver(FieldResults& results, AdditionalResults& additional) const {
    auto expandGroup = [&](KeyIndex const& group) {
        bool ok = true;
        for (AbstractField const* field : group.getKeyFields())
            if (!expandLoopOverArray(field, results, additional)) ok = false;
        return ok;
    };
    for (KeyIndex const& group : loopOverGroups_)
        if (!expandGroup(group)) return false;
    if (!expandGroup(loopOverAll_)) return false;
    if (additional.empty()) return true;
    std::int64_t product = -1;
    LoopOverProblem problem;
    for (KeyIndex const& group : loopOverGroups_) {
        std::int64_t const n = validateLoopOverKeyIndex(group, fieldIndex_, additional, problem);
        if (n == -1) {
            logLoopOverProblem(problem);
            return false;
        }
        // Each group contributes its additional values plus the primary value, so the combinations
        // multiply as (n+1). For example, groups with 2 and 1 further values give 3*2 = 6.
        product = product == -1 ? n + 1 : product * (n + 1);
    }
    if (loopOverAll_.getFieldCount() > 0) {
        std::int64_t const m = validateLoopOverKeyIndex(loopOverAll_, fieldIndex_, additional, problem);
        if (m == -1) {
            logLoopOverProblem(problem);
            return false;
        }
        // With the example above, the `all' fields need m = 5 additional values, one for each
        // combination other than the primary row's.
        if (m + 1 != product) {
            logLoopOverProblem({true, fmt::format("Different number of records found for LoopOver group `all': {} - "
                                                  "and the carthesian product of the other groups combined: {} - "
                                                  "skipping rows",
                                                  m, product)});
            return false;
        }
    }
    return true;
}

// Fans a processed row out into further rows. Columns named by LoopOver groups are combined, and
// every other real column with further results is spawned.
void TMCdmTable::insertAdditionalRows(Row const* primary, AdditionalResults& additional, ContextCache& context,
                                      std::set<int> const& failedColumns) {
    // The columns a LoopOver group spreads; the further results of any other column are spawned
    // elements, each a row of its own.
    std::set<int> looping;
    auto addColumns = [&](KeyIndex const& group) {
        for (AbstractField const* field : group.getKeyFields())
            if (int const column = columnOf(fieldIndex_, field); column >= 0) looping.insert(column);
    };
    for (KeyIndex const& group : loopOverGroups_) addColumns(group);
    addColumns(loopOverAll_);
    // Only columns have a place in a row: further results of a block group or a virtual field
    // serve other chains and are not spread over rows.
    SpawnLists spawnLists;
    // Positions outside the header belong to block groups or virtual fields and are ignored here.
    std::size_t const columns = fieldIndex_.size();
    for (auto& [position, rows] : additional)
        if (position >= 0 && static_cast<std::size_t>(position) < columns && !rows.empty() &&
            looping.count(position) == 0)
            spawnLists.emplace_back(position, &rows);
    // A failed first element ends that element's rows; a failed value of any other column is
    // in every row.
    bool spawnFailed = false;
    bool otherFailed = false;
    // Failed columns are split into two cases: a failed spawned column suppresses the primary's
    // own LoopOver rows, and any other failure marks every row as failed.
    for (int column : failedColumns) {
        bool const spawned = std::any_of(spawnLists.begin(), spawnLists.end(),
                                         [&](auto const& list) { return list.first == column; });
        (spawned ? spawnFailed : otherFailed) = true;
    }
    // The LoopOver rows of one row: each combination of the groups' further values.
    auto loopOverRows = [&](Row const* row) {
        if (loopOverGroups_.empty()) return;
        LoopOverAll all;
        for (AbstractField const* field : loopOverAll_.getKeyFields()) {
            int const column = columnOf(fieldIndex_, field);
            if (column < 0) continue;
            auto& rows = additional[column];
            all.fields.push_back(field);
            all.columns.push_back(column);
            all.positions.push_back(rows.begin());
            all.ends.push_back(rows.end());
        }
        Combination combination;
        // includePrimary is false because the row passed in is the all-primary combination and is
        // not written again here.
        insertAdditionalFieldRow(0, row, all, combination, additional, context, otherFailed, false);
    };
    // Every spawned element's row goes through the LoopOver fan-out, as the first element's does.
    insertSpawnRows(primary, spawnLists, context, [&](Row* row) {
        loopOverRows(row);
        if (otherFailed)
            rejectedRows_.fetch_add(1);
        else
            normalizedInsert(row, context);
    });
    // A failed first element has no rows, not even those of the LoopOver groups.
    if (!spawnFailed) loopOverRows(primary);
}

// Recurses over the LoopOver groups. For group g, each step sets g's columns and either recurses
// into g+1 (which first writes the combination with g+1 at its primary value) or writes the row at
// the last group. Once g is exhausted, it goes on to g+1 with g's columns absent. For example,
// with A = {a1, a2} and B = {b1}, the rows are a1, a1b1, a2, a2b1 and b1: five rows, which is 3*2
// minus the primary.
void TMCdmTable::insertAdditionalFieldRow(unsigned long g, Row const* primary, LoopOverAll& all,
                                          Combination& combination, AdditionalResults& additional,
                                          ContextCache& context, bool primaryError, bool includePrimary) {
    KeyIndex const& group = loopOverGroups_[g];
    std::vector<int> columns;
    std::vector<TMRuleChain::SlotRows::iterator> positions;
    std::vector<TMRuleChain::SlotRows::iterator> ends;
    for (AbstractField const* field : group.getKeyFields()) {
        int const column = columnOf(fieldIndex_, field);
        if (column < 0) continue;
        auto& rows = additional[column];
        columns.push_back(column);
        positions.push_back(rows.begin());
        ends.push_back(rows.end());
    }
    if (context.trace) {
        std::string names;
        for (AbstractField const* field : group.getKeyFields()) names += field->getName() + " ";
        std::size_t const leading = columns.empty() ? 0 : additional[columns.front()].size();
        logger_->info("[TRACE] LoopOver group {} fields=[{}] additional_results={} primaryError={} includePrimary={}",
                      g, names, leading, primaryError, includePrimary);
    }
    if (includePrimary) writeCombination(primary, all, combination, context, true);
    bool const last = g + 1 >= loopOverGroups_.size();
    for (;;) {
        // A group with no locatable field behaves as already exhausted.
        if (columns.empty() || positions.front() == ends.front()) {
            // With primaryError set, no combinations are written in which this group keeps its
            // primary value while a later group varies.
            if (!last && !primaryError)
                insertAdditionalFieldRow(g + 1, primary, all, combination, additional, context, false, false);
            return;
        }
        // Columns whose list has ended, or whose slot is empty, are erased, so the copy keeps the
        // primary's value for them.
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (positions[i] != ends[i] && !positions[i]->empty())
                combination[columns[i]] = positions[i]->front();
            else
                combination.erase(columns[i]);
        }
        if (!last)
            insertAdditionalFieldRow(g + 1, primary, all, combination, additional, context, primaryError, true);
        else
            writeCombination(primary, all, combination, context, false);
        // Erasing restores this group's primary values before the next step and before the final
        // hand-off to the next group.
        for (std::size_t i = 0; i < columns.size(); ++i) {
            combination.erase(columns[i]);
            if (positions[i] != ends[i]) ++positions[i];
        }
    }
}

// Completes the combination with the current `all' values, then writes a shallow copy of the
// primary with those values replaced. If any value was skipped, the row is counted as rejected
// instead.
void TMCdmTable::writeCombination(Row const* primary, LoopOverAll& all, Combination& combination,
                                  ContextCache& context, bool primaryVariant) {
    all.putInto(combination);
    bool failed = false;
    for (auto const& [column, value] : combination)
        if (value.skipped) failed = true;
    if (failed) {
        std::string text;
        for (auto const& [column, value] : combination)
            text += (value.field != nullptr ? value.field->getName() : std::string("<unbound>")) + "=" +
                    shownPrintedValue(value.value) + (value.skipped ? "(ERR)" : "") + " ";
        if (primaryVariant && context.trace) logger_->info("[TRACE] Skipping additional record (errors): {}", text);
        if (rowWarningAllowed()) logger_->warn("Skipping additional row due to failed rule processing: {}", text);
        rejectedRows_.fetch_add(1);
    } else {
        std::unique_ptr<Row> copy(primary->shallowCopy());
        for (auto const& [column, value] : combination)
            if (static_cast<std::size_t>(column) < copy->getCount())
                copy->replaceValue(column, value.value != nullptr ? value.value : &Row::nullValue, false);
        if (context.trace) {
            std::string text;
            for (auto const& [column, value] : combination) {
                if (value.field != nullptr) text += value.field->getName() + "=";
                text += (primaryVariant ? traceText(value.value) : shownPrintedValue(value.value)) + " ";
            }
            if (primaryVariant)
                logger_->info("[TRACE] Inserting additional record: {}", text);
            else
                logger_->info("[TRACE] Inserting additional record (while): {}", text);
        }
        normalizedInsert(copy.get(), context);
    }
    // Advances on both paths so that the `all' position matches the number of combinations seen.
    all.advance();
}

// Pairs the spawned lists position by position: step i takes element i of every list. With unequal
// lengths, none of the additional rows are made. For example, two columns with 2 further values
// each yield 2 rows.
void TMCdmTable::insertSpawnRows(Row const* primary, SpawnLists const& lists, ContextCache& context,
                                 std::function<void(Row*)> const& write) {
    if (lists.empty()) return;
    std::size_t const count = lists.front().second->size();
    for (auto const& [position, rows] : lists) {
        if (rows->size() != count) {
            if (rowWarningAllowed())
                logger_->warn(
                    "Additional-result fan for table {} has fields with differing element counts and no LoopOver group "
                    "to pair them - skipping additional rows",
                    name_);
            return;
        }
    }
    std::vector<TMRuleChain::SlotRows::iterator> positions;
    for (auto const& [position, rows] : lists) positions.push_back(rows->begin());
    for (std::size_t step = 0; step < count; ++step) {
        bool usable = true;
        for (auto const& at : positions)
            if (at->empty() || at->front().skipped) usable = false;
        if (!usable) {
            if (rowWarningAllowed()) logger_->warn("Skipping additional Spawn row due to failed rule processing");
            rejectedRows_.fetch_add(1);
        } else {
            std::unique_ptr<Row> copy(primary->shallowCopy());
            for (std::size_t i = 0; i < lists.size(); ++i) {
                Value* value = positions[i]->front().value;
                copy->replaceValue(lists[i].first, value != nullptr ? value : &Row::nullValue, false);
            }
            if (context.trace) logger_->info("[TRACE] Inserting additional Spawn record (no LoopOver)");
            write(copy.get());
        }
        // All positions advance in every step, so each list stays in step with the others.
        for (auto& at : positions) ++at;
    }
}
