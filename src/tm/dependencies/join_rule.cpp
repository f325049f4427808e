/*
 * Implements the operands and rules of join trees and the console dumps of a CDM table's
 * dependencies. A JoinDependency wraps one of a join rule, a source-table record or a CDM-table
 * record, and forwards name, table, fields and loaded state to whichever is set. A JoinRule holds
 * two such operands, derives its type from the key length and the leftJoin flag, lists both sides'
 * fields in its joined table, then registers itself in Dependency::allJoinRules. Every convenience
 * constructor wraps its arguments in new operands and delegates to the adopting one, so a rule
 * always deletes its own operands. The print functions walk a table's dependencies, their records
 * and their join trees, indenting each nested rule two spaces deeper.
 */
#include "tm/dependencies/join_rule.h"

#include <iostream>
#include <utility>

#include "db/database.h"
#include "tm/tm_cdm_table.h"
#include "tm/tm_source_table.h"
#include "tm/tm_table.h"

// --- JoinDependency -----------------------------------------------------------------------------

JoinDependency::JoinDependency(JoinRule const* rule) : joinRule_(rule) {}

JoinDependency::JoinDependency(SourceTableDependency const* dependency) : sourceTable_(dependency) {}

JoinDependency::JoinDependency(CdmTableDependency const* dependency) : cdmTable_(dependency) {}

JoinDependency::JoinDependency(JoinDependency const& other)
    : joinRule_(other.joinRule_), sourceTable_(other.sourceTable_), cdmTable_(other.cdmTable_) {}

// Only an operand made by deepCopy owns its record; the others, copies included, leave the record
// to its holder, and the rule pointer is never deleted here.
JoinDependency::~JoinDependency() {
    if (!owned_) return;
    delete sourceTable_;
    delete cdmTable_;
}

// Returns the source record if set, else the CDM record, which is null for an operand over a join
// rule; the getters below only reach it after checking for a rule.
TableDependency const* JoinDependency::asTableDependency() const {
    if (sourceTable_ != nullptr) return sourceTable_;
    return cdmTable_;
}

std::string const& JoinDependency::getName() const {
    if (joinRule_ != nullptr) return joinRule_->getJoinName();
    return asTableDependency()->getTable()->getTableName();
}

AbstractTable const* JoinDependency::getAbstractTable() const {
    if (joinRule_ != nullptr) return joinRule_->getAbstractTable();
    return asTableDependency()->getTable()->getAbstractTable();
}

std::set<AbstractField const*> const& JoinDependency::getFields() const {
    if (joinRule_ != nullptr) return joinRule_->getFields();
    return asTableDependency()->getFields();
}

bool JoinDependency::isLoaded() const {
    if (joinRule_ != nullptr) return joinRule_->isLoaded();
    return asTableDependency()->getTable()->isLoaded();
}

// A rule is copied through JoinRule::deepCopy, which recurses into its own operands, and the new
// operand does not own that copy; a record is rebuilt over the same table with its filters, fields
// and key indices added.
JoinDependency* JoinDependency::deepCopy() const {
    if (joinRule_ != nullptr) return new JoinDependency(joinRule_->deepCopy());
    JoinDependency* copy;
    if (sourceTable_ != nullptr) {
        auto* record = new SourceTableDependency(sourceTable_->getTable());
        record->addFilters(sourceTable_->getFilters());
        record->addFields(sourceTable_->getFields());
        record->addKeyIndices(sourceTable_->getKeyIndices());
        copy = new JoinDependency(static_cast<SourceTableDependency const*>(record));
    } else {
        auto* record = new CdmTableDependency(cdmTable_->TableDependency::getTable());
        record->addFields(cdmTable_->getFields());
        record->addKeyIndices(cdmTable_->getKeyIndices());
        copy = new JoinDependency(static_cast<CdmTableDependency const*>(record));
    }
    // Set after construction because no constructor takes the flag; only these copies delete their
    // record in the destructor.
    copy->owned_ = true;
    return copy;
}

// Ordering by name lets OperandMap find an operand by name alone, so a source table and an earlier
// join of the same name count as one key.
bool JoinDependency::operator<(JoinDependency const& other) const {
    if (this == &other) return false;
    return getName() < other.getName();
}

// --- JoinRule -----------------------------------------------------------------------------------

JoinRule::JoinRule(std::string const& name, JoinDependency const* left, bool leftJoin, JoinDependency const* right,
                   KeyComparator comparator)
    : joinName_(name), left_(left), right_(right), keyComparator_(std::move(comparator)), joinedTable_(name) {
    // Runs after the member initialisers, so the moved-in keyComparator_ already decides the type,
    // and the sides' field sets are read now.
    setupRule(left_, leftJoin, right_);
}

JoinRule::JoinRule(std::string const& name, JoinDependency const& left, bool leftJoin, JoinDependency const& right,
                   KeyComparator comparator)
    : JoinRule(name, new JoinDependency(left), leftJoin, new JoinDependency(right), std::move(comparator)) {}

JoinRule::JoinRule(std::string const& name, SourceTableDependency const* left, bool leftJoin,
                   SourceTableDependency const* right, KeyComparator comparator)
    : JoinRule(name, new JoinDependency(left), leftJoin, new JoinDependency(right), std::move(comparator)) {}

JoinRule::JoinRule(std::string const& name, SourceTableDependency const* left, bool leftJoin, JoinRule const* right,
                   KeyComparator comparator)
    : JoinRule(name, new JoinDependency(left), leftJoin, new JoinDependency(right), std::move(comparator)) {}

JoinRule::JoinRule(std::string const& name, JoinRule const* left, bool leftJoin, SourceTableDependency const* right,
                   KeyComparator comparator)
    : JoinRule(name, new JoinDependency(left), leftJoin, new JoinDependency(right), std::move(comparator)) {}

JoinRule::JoinRule(std::string const& name, JoinRule const* left, bool leftJoin, JoinRule const* right,
                   KeyComparator comparator)
    : JoinRule(name, new JoinDependency(left), leftJoin, new JoinDependency(right), std::move(comparator)) {}

// The joined table lists fields it does not own, so its list is emptied here, before the member's
// own destructor runs.
JoinRule::~JoinRule() {
    delete left_;
    delete right_;
    joinedTable_.clearAbstractFields();
}

void JoinRule::setupRule(JoinDependency const* left, bool leftJoin, JoinDependency const* right) {
    // Example: a comparator with no key pairs gives KEYLESS even when leftJoin is true; with two
    // pairs and leftJoin false it gives INNER.
    if (keyComparator_.getKeyLength() == 0) joinType_ = KEYLESS;
    else joinType_ = leftJoin ? LEFT : INNER;
    // Left side first, then right, so the joined table lists the fields in that order; fields_
    // keeps each field pointer once.
    for (JoinDependency const* side : {left, right}) {
        for (AbstractField const* field : side->getFields()) {
            // Listed only; the holder empties the list before the table is destroyed.
            joinedTable_.addAbstractField(const_cast<AbstractField*>(field));
            fields_.insert(field);
        }
    }
    // Registration makes every rule, deep copies included, visible to the reclamation of unreached
    // rules.
    Dependency::allJoinRules.insert(this);
}

// Post-order through the tree: with a left side that is rule B over two tables and a right side
// that is a table, the result is B, then this rule.
std::list<JoinRule const*> JoinRule::getJoinRules() const {
    std::list<JoinRule const*> rules;
    // splice moves the nodes of the temporary list without copying them.
    if (left_->isJoinRule()) rules.splice(rules.end(), left_->asJoinRule()->getJoinRules());
    if (right_->isJoinRule()) rules.splice(rules.end(), right_->asJoinRule()->getJoinRules());
    rules.push_back(this);
    return rules;
}

bool JoinRule::isLoaded() const { return left_->isLoaded() && right_->isLoaded(); }

// The comparator is mirrored with the sides so its left index still describes the left operand;
// INNER and KEYLESS keep their type.
void JoinRule::flip() {
    std::swap(left_, right_);
    keyComparator_.flip();
    if (joinType_ == LEFT) joinType_ = LEFT_FLIPPED;
    else if (joinType_ == LEFT_FLIPPED) joinType_ = LEFT;
}

// Puts the loaded operand on the right when only the left one is loaded; a plain LEFT join stays,
// while a LEFT_FLIPPED one flips back to LEFT.
void JoinRule::flipIfOpportune() {
    if (joinType_ != LEFT && !right_->isLoaded() && left_->isLoaded()) flip();
}

// setupRule recomputes the new rule's type from the copied comparator and the leftJoin flag passed
// here.
JoinRule* JoinRule::deepCopy() const {
    KeyComparator comparator(keyComparator_);
    JoinDependency* right = right_->deepCopy();
    JoinDependency* left = left_->deepCopy();
    return new JoinRule(joinName_, left, joinType_ == LEFT, right, std::move(comparator));
}

// --- dumps --------------------------------------------------------------------------------------

namespace {

// Prints the side's name and its key fields, each followed by a comma, then recurses into a nested
// rule two spaces deeper, so a tree prints depth-first.
void printSide(char const* label, JoinDependency const* side, KeyIndex const& keyIndex, int indent) {
    std::string pad(static_cast<std::size_t>(indent), ' ');
    std::cout << pad << label << " " << side->getName() << " (";
    for (AbstractField const* field : keyIndex.getKeyFields()) std::cout << field->getName() << ", ";
    std::cout << ")" << std::endl;
    if (side->isJoinRule()) printJoinRule(side->asJoinRule(), indent + 2);
}

void printFieldNames(TableDependency const* record) {
    for (std::string const& name : record->getFieldNames()) std::cout << "        - Field: " << name << std::endl;
}

}  // namespace

void printJoinRule(JoinRule const* rule, int indent) {
    std::string pad(static_cast<std::size_t>(indent), ' ');
    // The address tells apart rules of the same name, such as deep copies.
    std::cout << pad << "- Join Name (" << static_cast<void const*>(rule) << "): " << rule->getJoinName() << std::endl;
    // INNER and LEFT print by name; any other type, flipped or keyless, prints as OUTER.
    char const* type = rule->getJoinType() == JoinRule::INNER ? "INNER"
                       : rule->getJoinType() == JoinRule::LEFT ? "LEFT"
                                                               : "OUTER";
    std::cout << pad << "- Join Type: " << type << std::endl;
    printSide("- LeftSide:", rule->getLeftSide(), rule->getKeyComparator().getLeftKeyIndex(), indent);
    printSide("- RightSide:", rule->getRightSide(), rule->getKeyComparator().getRightKeyIndex(), indent);
}

void printDependency(Dependency const* dependency) {
    std::cout << "  - Dependency set:" << std::endl;
    std::cout << "    - Number of source tables: " << dependency->getSourceTableDependencies().size() << std::endl;
    for (SourceTableDependency const* record : dependency->getSourceTableDependencies()) {
        std::cout << "      - Table: " << record->TableDependency::getTable()->getTableName() << std::endl;
        printFieldNames(record);
        for (FilterDefinition const* filter : record->getFilters()) {
            std::cout << "        - Filter definition: " << std::endl;
            std::cout << "          - Group By: " << filter->getGroupIndex().toString() << std::endl;
            std::cout << "          - Order By: " << filter->getOrderIndex().toString() << std::endl;
            std::cout << "          - Filter Type: " << static_cast<int>(filter->getFilterType()) << std::endl;
        }
    }
    std::cout << "    - Number of cdm tables: " << dependency->getCdmTableDependencies().size() << std::endl;
    for (CdmTableDependency const* record : dependency->getCdmTableDependencies()) {
        std::cout << "      - Table: " << record->TableDependency::getTable()->getTableName() << std::endl;
        printFieldNames(record);
    }
    // Only a dependency holding a join rule prints one, at indent 6 under its records.
    if (dependency->getJoinRule() != nullptr) {
        std::cout << "    - Join rule:" << std::endl;
        printJoinRule(dependency->getJoinRule(), 6);
    }
}

void printCdmDependencies(TMCdmTable const* table) {
    std::cout << "Looking at the table: " << table->getTableNameText() << std::endl;
    std::cout << "- Number of dependency sets: " << table->getDependencies().size() << std::endl;
    for (Dependency const* dependency : table->getDependencies()) printDependency(dependency);
}
