// Block groups in a CDM table's own logic (new mode). A group `{ ... }(:g) || { ... }(:g)` (or
// `++`) computes a value per row under the name g; the CDM field whose logic reads :g and that has
// field-to-field maps is its source: the group's rules see that field's input fields, and at run
// time the group is fed the values that field's map chains produced.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "db/database.h"
#include "parser/syntax_error.h"
#include "tm/tm_cdm_table.h"
#include "tm/tm_field_rule_handler.h"
#include "tm/tm_rule_creator.h"
#include "db/name_compare.h"
#include "tm/transform_manager.h"

namespace {

bool isGroupName(std::string const& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
    return true;
}

}  // namespace

bool TMCdmTable::isRuleAggregating(std::string const& ruleName) { return TMRuleCreator::isAggregating(ruleName); }
bool TMCdmTable::isRuleNoInput(std::string const& ruleName) { return TMRuleCreator::isNoInput(ruleName); }
bool TMCdmTable::isRuleMappingInPlace(std::string const& ruleName) { return TMRuleCreator::isMappingInPlace(ruleName); }

void TMCdmTable::preScanBlockGroups() {
    if (table_ == nullptr) return;
    std::string const& logic = table_->getLogic();
    std::size_t at = 0;
    while (true) {
        std::size_t const open = logic.find("}(:", at);
        if (open == std::string::npos) return;
        std::size_t const close = logic.find(')', open + 3);
        if (close == std::string::npos) return;
        std::string const name = logic.substr(open + 3, close - open - 3);
        at = close + 1;
        if (!isGroupName(name) || fieldLogicChains_.count(name) != 0) continue;
        // A group named like a column of the table writes that column: a second field of the same
        // name would make every reference to it ambiguous.
        auto const& fields = table_->getAbstractFields();
        auto column = std::find_if(fields.begin(), fields.end(), [&](AbstractField const* f) {
            return Morvane::equalsIgnoreCase(f->getName(), name);
        });
        if (column != fields.end()) {
            requireField(*column);
            fieldLogicChainFor((*column)->getName());
            continue;
        }
        auto* field = new TMFieldImpl(name, ValueType::Unknown, nullptr);
        field->markVirtual();
        const_cast<Table*>(table_)->adoptField(field);
        requireField(name);
        fieldLogicChains_[name] = new TMRuleChain(static_cast<CdmTableContext const*>(this), name);
        logger_->info("Pre-scan: registered virtual block-group field ':{}' ", name);
    }
}

void TMCdmTable::handleBlockGroupBegin(std::string const& name, bool parallel) {
    if (!newMode_)
        throw SyntaxError("Block groups in table logic (}(:" + name + ")) require new_mode = true in etl.conf");
    if (tmRef_ == nullptr) throw SyntaxError("Internal error: tmRef_ not set");
    if (inBlockGroupCDM_) throw SyntaxError("Nested block groups in table logic are not supported");
    blockGroupName_ = name;
    blockGroupInputFields_.clear();

    // The source field: the first by name whose logic reads the group and that has maps.
    for (auto const& [field, chain] : fieldLogicChains_) {
        if (chain == nullptr || chain->getRelatedFieldDependencies().count(name) == 0) continue;
        auto maps = fieldMapChains_.find(field);
        if (maps == fieldMapChains_.end() || maps->second.empty()) continue;
        for (TMRuleChain* map : maps->second)
            for (AbstractField const* input : map->getInputFields()) {
                bool const seen = std::any_of(
                    blockGroupInputFields_.begin(), blockGroupInputFields_.end(),
                    [&](AbstractField const* f) { return f->getName() == input->getName(); });
                if (!seen) blockGroupInputFields_.push_back(input);
            }
        if (!blockGroupInputFields_.empty()) {
            blockGroupSources_[name] = field;
            logger_->info("Block group '{}': source CDM field is '{}', injecting from its slot at runtime", name,
                          field);
        }
        break;
    }
    if (blockGroupInputFields_.empty())
        throw SyntaxError("Block group }(:" + name + "): no source CDM field with field-to-field mappings found that "
                          "depends on :" + name + ". Ensure at least one CDM field uses TupleGet(:" + name +
                          ", N) and has a source field mapping.");

    virtualFRH_ = std::make_unique<TMFieldRuleHandler>(blockGroupInputFields_, *tmRef_,
                                                       static_cast<CdmTableContext const*>(this), virtualFields_);
    if (parallel) virtualFRH_->handleParallelBegin(name);
    else virtualFRH_->handleFallbackBegin(name);
    inBlockGroupCDM_ = true;
}

void TMCdmTable::handleBlockNext() {
    if (!virtualFRH_ || !inBlockGroupCDM_) throw SyntaxError("handleBlockNext called outside a block group");
    virtualFRH_->handleBlockNext();
}

void TMCdmTable::handleBlockGroupEnd(bool parallel) {
    if (!virtualFRH_ || !inBlockGroupCDM_) throw SyntaxError("handleBlockGroupEnd called without matching begin");
    if (parallel) virtualFRH_->handleParallelEnd();
    else virtualFRH_->handleFallbackEnd();
    TMRuleChain* chain = fieldLogicChainFor(blockGroupName_);
    // The chain owns the rules from here on.
    for (ParsedRule& entry : virtualFRH_->getRules())
        chain->addRule(std::get<0>(entry), true, std::get<1>(entry), std::get<2>(entry), std::get<3>(entry),
                       std::get<4>(entry), std::get<5>(entry));
    virtualFRH_.reset();
    inBlockGroupCDM_ = false;
}
