#pragma once
// The transform pipeline's types that the rule core passes along without looking inside, and the
// little it reads of a CDM table.
namespace spdlog {
class logger;
}

class Table;
class TMCdmTable;
class TMSourceTable;
class TransformManager;

// What the rule core reads of the CDM table whose logic it builds and runs. The CDM table
// implements it; `cdmTable()` is the table itself, handed on to the rules it creates.
class CdmTableContext {
public:
    virtual ~CdmTableContext() = default;
    virtual TMCdmTable const* cdmTable() const = 0;
    // The tool configuration's new mode; fixed for the table's life.
    virtual bool isNewMode() const = 0;
    // The per-table log that chain trace and warning lines go to; may be null.
    virtual spdlog::logger* ruleLogger() const = 0;
    // The CDM table's mapping-document table.
    virtual Table* getTable() const = 0;
};
