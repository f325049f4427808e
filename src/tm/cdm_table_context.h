#pragma once
// What the rule core and the rules read of the CDM table whose logic they build and run. The CDM
// table of the transform pipeline implements it; rule tests give a small implementation of their
// own. Everything here is fixed before rows flow, except configureVirtualField, which runs while
// rules are built (main thread).
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

class AbstractField;
class Table;
class TMSourceTable;
class TransformLookups;
class UnreadableValues;

class CdmTableContext {
public:
    virtual ~CdmTableContext() = default;
    // The tool configuration's new mode; fixed for the table's life.
    virtual bool isNewMode() const = 0;
    // The per-table log that chain trace and warning lines go to; may be null.
    virtual spdlog::logger* ruleLogger() const = 0;
    // The CDM table's mapping-document table; may be null.
    virtual Table* getTable() const = 0;
    // The fields of the mapping document's table, in document order (virtual fields included).
    virtual std::vector<AbstractField const*> tableFields() const = 0;
    // Feeds the virtual field `target` from `input` through the logic text; false when `target` is
    // no virtual field.
    virtual bool configureVirtualField(AbstractField const* input, AbstractField const* target,
                                       std::string const& logic, TransformLookups const& lookups) const = 0;
    // The table's rows came from the index directory in this run rather than from its own logic;
    // look-up rules name the right remedy when a field is missing from those rows.
    virtual bool indexDataWasLoaded() const { return false; }
    // A counter of the values a rule built for this table could not turn into a result, reported
    // in the table log when the table completes with `problem' ("could not be read as a date");
    // lives as long as the table. Null where nothing reports them.
    virtual UnreadableValues* unreadableValues(std::string const& rule, std::string const& problem,
                                               std::string const& outcome = "were left without a value") const {
        (void)rule;
        (void)problem;
        (void)outcome;
        return nullptr;
    }
};
