#pragma once
// Builds the chain of join producers for one join rule tree: a rule whose left side is a nested
// join gets a producer fed by the producer of that nested rule.
#include <map>
#include <memory>
#include <vector>

class Dependency;
class JoinRule;
class TMCdmTable;
class TMFilteredTable;
class TMJoinProducer;
class TMSourceTable;
class ThreadManager;

// Returns the producer of `rule` (the outermost of its chain). Every producer of the chain is
// appended to `chain`, innermost first; the chain owns them. `destination` is the CDM table the
// outermost producer feeds, or null for a producer that feeds another. A source side found in
// `filtered` takes part with the rows its First/Last filters keep.
TMJoinProducer* buildJoinPipeline(JoinRule const* rule, TMCdmTable* destination, Dependency const* dependency,
                                  ThreadManager& threads,
                                  std::map<TMSourceTable const*, TMFilteredTable*> const& filtered,
                                  std::vector<std::unique_ptr<TMJoinProducer>>& chain);
