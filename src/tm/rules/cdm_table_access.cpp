/*
 * Holds the single process-wide reader in an atomic pointer; install only stores the pointer, so
 * whoever installs a reader must keep it alive while it is installed. Each static wrapper loads
 * the reader once and forwards only when both the table and the reader are non-null, otherwise
 * returning false or an empty list.
 */
#include "tm/rules/cdm_table_access.h"

#include <atomic>

namespace {
// Atomic so that threads which later build rules see the pointer stored by install; loads and
// stores use the default sequentially consistent order.
std::atomic<CdmTableAccess const*> reader{nullptr};
}

CdmTableAccess const* CdmTableAccess::installed() { return reader.load(); }

void CdmTableAccess::install(CdmTableAccess const* access) { reader.store(access); }

bool CdmTableAccess::newMode(TMCdmTable const* table) {
    // Loading the reader once into a local means a concurrent install cannot swap it between the
    // null check and the call.
    CdmTableAccess const* access = installed();
    return table != nullptr && access != nullptr && access->isNewMode(*table);
}

std::vector<AbstractField const*> CdmTableAccess::tableFields(TMCdmTable const* table) {
    CdmTableAccess const* access = installed();
    if (table == nullptr || access == nullptr) return {};
    return access->fields(*table);
}

bool CdmTableAccess::configureVirtual(TMCdmTable const* table, AbstractField const* input,
                                      AbstractField const* target, std::string const& logic,
                                      TransformManager const& tm) {
    CdmTableAccess const* access = installed();
    return table != nullptr && access != nullptr && access->configureVirtualField(*table, input, target, logic, tm);
}
