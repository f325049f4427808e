#pragma once
// What the reading and the writing halves of DatabaseTable (and its read streams) share: the shutdown
// text and a few small helpers.
#include <string>
#include <utility>

#include <soci/soci.h>

#include "app/etllog.h"
#include "db/database.h"

namespace database_table_detail {

inline constexpr char const* kShutdownText = "Database shutdown in progress";

inline std::string const& tableNameOf(AbstractField const* field, std::string const& fallback) {
    AbstractTable const* t = field->getAbstractTable();
    return t != nullptr ? t->getName() : fallback;
}

inline void rollbackQuietly(soci::session& session) {
    try {
        session.rollback();
    } catch (...) {
    }
}

}  // namespace database_table_detail
