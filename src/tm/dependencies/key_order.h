#pragma once
// The order that a target's foreign keys put on the tables of a run. A database target checks
// every row against the keys of its table as the row arrives: a visit whose person is not stored
// yet is refused. So a table waits for the tables of the run that its keys name, and the rows it
// refers to are stored first however many workers fill tables at once.
//
// Only the keys the target has on order anything: a CDM whose keys were taken off (as emptying its
// data tables does on PostgreSQL) stores every row as it comes, and a wait would cost time for
// nothing.
//
// A key does not order two tables when it cannot: a key of a table on itself, or one whose wait
// would close a circle with what the tables wait for already (their look-ups, and the keys taken
// before it in the schema's order). Its rows are then checked as they come, as without any order.
// The rows a key of a table on itself refused are tried again once the table's other rows are
// stored (see TableCollector::retryOwnKeyRefusals): the row they name may have been on its way to
// the server on another session.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct CDM_Constraint;

// For each table of `tables` (the tables the run loads), the other tables of `tables` it waits for
// by its keys. `needs` holds what each table waits for already, by name, loaded or not; `keys` are
// the declared foreign keys, taken in their order. Names compare as given: the caller spells them
// alike (the CDM schema's lower case). A table that waits for none is left out.
std::map<std::string, std::set<std::string>> keyWaits(std::vector<std::string> const& tables,
                                                      std::map<std::string, std::set<std::string>> const& needs,
                                                      std::vector<CDM_Constraint> const& keys);

// The declared `keys` that the target's catalogue holds (`present`, matched by table, column,
// referenced table and referenced column, without case), in the declared order.
std::vector<CDM_Constraint> keysOn(std::vector<CDM_Constraint> const& keys, std::vector<CDM_Constraint> const& present);

// The columns of `keys` by which `table` names rows of its own, each with the column it names (a
// table name as the keys spell it).
std::vector<std::pair<std::string, std::string>> ownKeyColumns(std::string const& table,
                                                               std::vector<CDM_Constraint> const& keys);
