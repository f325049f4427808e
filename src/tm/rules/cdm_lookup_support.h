#pragma once
// What the rules that read another CDM table's cached rows share: the parameter checks, the
// looked-up table and its fields, and reading a cached row's field without letting a missing
// field escape as an exception.
#include <boost/json/value.hpp>
#include <string>
#include <utility>

#include "db/row.h"
#include "db/value.h"
#include "tm/tm_rule.h"
#include "util/table_field.h"

class TMTable;
class TransformLookups;

namespace cdm_lookup {

// The CDM table of that name (ignoring case); BadInput "<rule> couldn't find the table `name'".
TMTable const* findTable(TransformLookups const& tm, std::string const& rule, std::string const& name);

// The names of the key (or match) field and the id field of a call that names both, checked to
// lie on the looked-up table `T` and to differ; BadInput with `rule`'s messages otherwise.
std::pair<std::string, std::string> keyAndIdNames(std::string const& rule, boost::json::value const& key,
                                                  boost::json::value const& id, std::string const& T);

// The table's first field of exactly that name, or null.
AbstractField const* findField(TMTable const* table, std::string const& name);

// The table's name as the table model spells it.
std::string const& tableName(TMTable const* table);

// The row's value of the field, or null when the cached rows do not hold that field.
Value const* cachedValue(Row const* row, AbstractField const* field);

// Whether the table's rows were reloaded from the index directory in this run.
bool loadedFromIndex(TMTable const* table);

}  // namespace cdm_lookup
