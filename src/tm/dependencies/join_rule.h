#pragma once
// A join of two operands (source tables, CDM tables or other joins, so joins nest into trees),
// with its type and the key relation of its sides. Rules are built on the main thread by the join
// parser, may be flipped before any row flows, and are read without locks afterwards. Every rule
// belongs to Dependency::allJoinRules and is deleted when no living dependency reaches it.
#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "db/key.h"
#include "tm/dependencies/dependency.h"
#include "tm/tm_table_impl.h"

class AbstractField;
class AbstractTable;
class JoinRule;
class TMCdmTable;

// One operand of a join: exactly one of a join rule, a source-table record or a CDM-table record.
// It never owns a join rule; it owns its table record only when deepCopy made it.
class JoinDependency {
public:
    explicit JoinDependency(JoinRule const* rule);
    explicit JoinDependency(SourceTableDependency const* dependency);
    explicit JoinDependency(CdmTableDependency const* dependency);
    // Copies the pointers; the copy owns nothing.
    JoinDependency(JoinDependency const& other);
    JoinDependency& operator=(JoinDependency const&) = delete;
    ~JoinDependency();

    bool isJoinRule() const { return joinRule_ != nullptr; }
    bool isSourceTableDependency() const { return sourceTable_ != nullptr; }
    bool isCdmTableDependency() const { return cdmTable_ != nullptr; }
    bool isTableDependency() const { return sourceTable_ != nullptr || cdmTable_ != nullptr; }
    JoinRule const* asJoinRule() const { return joinRule_; }
    SourceTableDependency const* asSourceTableDependency() const { return sourceTable_; }
    CdmTableDependency const* asCdmTableDependency() const { return cdmTable_; }
    TableDependency const* asTableDependency() const;

    // The join name, or the name of the record's table.
    std::string const& getName() const;
    // The joined table, or the description of the record's table.
    AbstractTable const* getAbstractTable() const;
    std::set<AbstractField const*> const& getFields() const;
    bool isLoaded() const;
    // A new operand: over a deep copy of the rule (owned by the registry), or owning a fresh copy
    // of the record (filters, fields and key indices; the wait flag clear).
    JoinDependency* deepCopy() const;

    // By name, byte-wise: operands of one name are equivalent whatever their kinds.
    bool operator<(JoinDependency const& other) const;

private:
    JoinRule const* joinRule_ = nullptr;
    SourceTableDependency const* sourceTable_ = nullptr;
    CdmTableDependency const* cdmTable_ = nullptr;
    bool owned_ = false;
};

class JoinRule {
public:
    // Join types.
    static constexpr std::int32_t INNER = 0;
    static constexpr std::int32_t LEFT = 1;
    // A left outer join whose sides were exchanged.
    static constexpr std::int32_t LEFT_FLIPPED = 2;
    // No equality key pair.
    static constexpr std::int32_t KEYLESS = 3;

    // Adopts the two operands.
    JoinRule(std::string const& name, JoinDependency const* left, bool leftJoin, JoinDependency const* right,
             KeyComparator comparator);
    // The others wrap or copy their operands into new ones.
    JoinRule(std::string const& name, JoinDependency const& left, bool leftJoin, JoinDependency const& right,
             KeyComparator comparator);
    JoinRule(std::string const& name, SourceTableDependency const* left, bool leftJoin,
             SourceTableDependency const* right, KeyComparator comparator);
    JoinRule(std::string const& name, SourceTableDependency const* left, bool leftJoin, JoinRule const* right,
             KeyComparator comparator);
    JoinRule(std::string const& name, JoinRule const* left, bool leftJoin, SourceTableDependency const* right,
             KeyComparator comparator);
    JoinRule(std::string const& name, JoinRule const* left, bool leftJoin, JoinRule const* right,
             KeyComparator comparator);
    JoinRule(JoinRule const&) = delete;
    JoinRule& operator=(JoinRule const&) = delete;
    // Deletes both operands (and through them the records they own).
    ~JoinRule();

    // Sets the type, lists both sides' fields in the joined table and the field set, and
    // registers the rule.
    void setupRule(JoinDependency const* left, bool leftJoin, JoinDependency const* right);

    JoinDependency const* getLeftSide() const { return left_; }
    JoinDependency const* getRightSide() const { return right_; }
    std::int32_t const& getJoinType() const { return joinType_; }
    std::string const& getJoinName() const { return joinName_; }
    KeyComparator const& getKeyComparator() const { return keyComparator_; }
    AbstractTable const* getAbstractTable() const { return &joinedTable_; }
    std::set<AbstractField const*> const& getFields() const { return fields_; }
    // The nested rules of the left side, then of the right side, then this rule.
    std::list<JoinRule const*> getJoinRules() const;
    // Both sides are loaded (the right one is asked only when the left one is).
    bool isLoaded() const;

    // Exchanges the sides and mirrors the comparator; a left join becomes a flipped one and back.
    void flip();
    // Flips a rule other than a plain left join whose left side alone is loaded.
    void flipIfOpportune();
    // A new registered rule of the same name over deep copies of both operands.
    JoinRule* deepCopy() const;

    // The scratch mark of the reclamation of unreached rules.
    void setReclamationMark(bool mark) const { marked_ = mark; }
    bool getReclamationMark() const { return marked_; }

private:
    std::int32_t joinType_ = INNER;
    std::string joinName_;
    JoinDependency const* left_;
    JoinDependency const* right_;
    KeyComparator keyComparator_;
    // Lists fields it does not own; emptied before it is destroyed.
    TMTableImpl joinedTable_;
    std::set<AbstractField const*> fields_;
    mutable bool marked_ = false;
};

// The dumps on standard output, each line flushed.
void printJoinRule(JoinRule const* rule, int indent);
void printDependency(Dependency const* dependency);
// A CDM table's name, the number of its dependencies and the dump of each, in list order.
void printCdmDependencies(TMCdmTable const* table);
