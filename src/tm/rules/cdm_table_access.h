#pragma once
// What the rules read of the CDM table they are built for: its new-mode flag, its own fields, and
// the virtual-field maps it configures. The transform pipeline owns the CDM table class and installs
// one reader before any rule is built, so the rule files depend on nothing but this interface.
// Without a reader, or for a null table, a table is not in new mode, has no fields and configures
// no virtual field.
#include <string>
#include <vector>

class AbstractField;
class TMCdmTable;
class TransformManager;

class CdmTableAccess {
public:
    virtual ~CdmTableAccess() = default;
    virtual bool isNewMode(TMCdmTable const& table) const = 0;
    // The fields of the mapping document's table that the CDM table fills, in document order.
    virtual std::vector<AbstractField const*> fields(TMCdmTable const& table) const = 0;
    // Maps `input` to the virtual field `target` with the logic text; false when `target` is no
    // virtual field.
    virtual bool configureVirtualField(TMCdmTable const& table, AbstractField const* input,
                                       AbstractField const* target, std::string const& logic,
                                       TransformManager const& tm) const = 0;

    // The reader in force; null before one is installed.
    static CdmTableAccess const* installed();
    // Installs the reader (null removes it). Called on the main thread before rules are built.
    static void install(CdmTableAccess const* access);

    static bool newMode(TMCdmTable const* table);
    static std::vector<AbstractField const*> tableFields(TMCdmTable const* table);
    static bool configureVirtual(TMCdmTable const* table, AbstractField const* input, AbstractField const* target,
                                 std::string const& logic, TransformManager const& tm);
};
