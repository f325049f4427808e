#pragma once
// The order that a target's foreign keys put on the tables of a run. A database target checks
// every row against the keys of its table as the row arrives: a visit whose person is not stored
// yet is refused. So a table waits for the tables of the run that its keys name, and the rows it
// refers to are stored first however many workers fill tables at once.
//
// A key does not order two tables when it cannot: a key of a table on itself, or one whose wait
// would close a circle with what the tables wait for already (their look-ups, and the keys taken
// before it in the schema's order). Its rows are then checked as they come, as without any order.
#include <map>
#include <set>
#include <string>
#include <vector>

struct CDM_Constraint;

// For each table of `tables` (the tables the run loads), the other tables of `tables` it waits for
// by its keys. `needs` holds what each table waits for already, by name, loaded or not; `keys` are
// the declared foreign keys, taken in their order. Names compare as given: the caller spells them
// alike (the CDM schema's lower case). A table that waits for none is left out.
std::map<std::string, std::set<std::string>> keyWaits(std::vector<std::string> const& tables,
                                                      std::map<std::string, std::set<std::string>> const& needs,
                                                      std::vector<CDM_Constraint> const& keys);
