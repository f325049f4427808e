/*
 * Builds rules that hand out consecutive integer ids, one per result, either from a per-rule
 * counter or from a named process-wide counter in globalSequence. With resultSize -1, the
 * constructor takes references to fields whose result counts set the number of ids; a string
 * parameter selects a global sequence. Choosing a sequence counts the rule as a user for its table
 * in sequenceUsers, under a mutex, and the destructor takes that use back. globalSequencesOf reads
 * these counts, and execute draws the ids.
 */
#include "tm/rules/AutoGenId.h"

#include <boost/json.hpp>

#include <mutex>

#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"

std::map<std::string, std::unique_ptr<AutoGenId::Counter>> AutoGenId::globalSequence;

namespace {

char const* const kSizeParameterCount =
    "AutoGetId[] must have one or two parameters. The first parameter is required and must contain a field name in "
    ":-notation pointing to a multi-sized result field that this field should match in size or an array with fields "
    "in :-notation pointing to fields with multi-sized result fields that this field's size should match the "
    "carthesian product of. The second parameter is optional and can contain a string input for the global sequence "
    "to use.";
char const* const kSizeReference =
    "AutoGetId[] requires its first parameter contain a field name in :-notation pointing to a multi-sized result "
    "field that this field should match in size or an array with fields in :-notation pointing to fields with "
    "multi-sized result fields that this field's size should match the carthesian product of.";

// table -> global sequence -> number of living rules of the table that draw from it.
std::mutex sequenceUsersMutex;
// A name stays in this map only while its count is positive. An empty table map is erased, so an
// empty set from globalSequencesOf means no current users.
std::map<CdmTableContext const*, std::map<std::string, int>> sequenceUsers;

}  // namespace

// The set is copied under the lock, so callers can iterate it without holding the mutex. An
// unknown table, including null, gives an empty set.
std::set<std::string> AutoGenId::globalSequencesOf(CdmTableContext const* table) {
    std::set<std::string> names;
    std::lock_guard<std::mutex> lock(sequenceUsersMutex);
    auto const found = sequenceUsers.find(table);
    if (found != sequenceUsers.end())
        for (auto const& [name, count] : found->second) names.insert(name);
    return names;
}

AutoGenId::~AutoGenId() {
    // A rule that never chose a global sequence added no use, so it has none to take back.
    if (useOwnCounter) return;
    std::lock_guard<std::mutex> lock(sequenceUsersMutex);
    auto const table = sequenceUsers.find(sequenceUser);
    if (table == sequenceUsers.end()) return;
    auto const name = table->second.find(sequenceName);
    // Removes only this rule's single use. The counter in globalSequence is left in place.
    if (name != table->second.end() && --name->second == 0) table->second.erase(name);
    if (table->second.empty()) sequenceUsers.erase(table);
}

AutoGenId::AutoGenId(boost::json::array const& parameters, std::vector<AbstractField const*> const&,
                     TransformLookups const&, CdmTableContext const* table, int resultSize_)
    : resultSize(resultSize_) {
    // With -1, the number of ids follows other fields. A first parameter that is neither an object
    // nor an array throws.
    if (resultSize == -1) {
        if (parameters.empty() || parameters.size() > 2) throw BadInput(kSizeParameterCount);
        boost::json::value const& first = parameters[0];
        if (first.is_object()) {
            useSizeReference(first, table);
        } else if (first.is_array()) {
            // Elements that are not objects are skipped. An empty array leaves sizeFields empty,
            // and execute then hands out one id.
            for (auto const& element : first.as_array())
                if (element.is_object()) useSizeReference(element, table);
        } else {
            throw BadInput(std::string(kSizeReference) +
                           " The second parameter is optional and can contain a string input for the global sequence "
                           "to use.");
        }
        if (parameters.size() == 2) useSequence(parameters[1], table);
        return;
    }
    if (parameters.size() > 1) {
        throw BadInput(std::string("AutoGenId") + (resultSize > 1 ? "[INT]" : "") +
                       " accepts either no parameters, in which case an ID sequence for the field is used, or it "
                       "takes a string input for the global sequence to use");
    }
    if (parameters.size() == 1) useSequence(parameters[0], table);
}

void AutoGenId::useSizeReference(boost::json::value const& reference, CdmTableContext const* table) {
    // With no table, the field list handed to getValueMapper is empty.
    ValueMapper const mapper = getValueMapper(
        table != nullptr ? table->tableFields() : std::vector<AbstractField const*>{}, reference, "AutoGenId", false);
    if (mapper.getType() != static_cast<int>(ValueType::TableField) || !mapper.refersField())
        throw BadInput(kSizeReference);
    // The dependency lets execute find this field's block among blockSlots.
    sizeFields.push_back(mapper.getName());
    dependOnRelatedField(mapper.getName());
}

void AutoGenId::useSequence(boost::json::value const& name, CdmTableContext const* table) {
    if (!name.is_string()) throw BadInput("AutoGenId: The global sequence parameter must be a string");
    sequenceName = std::string(name.as_string());
    auto& entry = globalSequence[sequenceName];
    // An unknown name starts at 0, so its first id is 0. An existing counter is reused at its
    // current value.
    if (!entry) entry = std::make_unique<Counter>(0);
    // Nothing below throws: the destructor, which runs only for a built rule, takes the use back.
    std::lock_guard<std::mutex> lock(sequenceUsersMutex);
    ++sequenceUsers[table][sequenceName];
    sequenceUser = table;
    useOwnCounter = false;
}

void AutoGenId::execute(std::span<MappedValue const*>, MappedValue& out, ContextCache&,
                        std::list<MappedValue>& additional, std::vector<MappedValue> const&,
                        std::vector<std::vector<MappedValue>> const& blockSlots) const {
    std::uint64_t count = 1;
    if (resultSize >= 1) {
        // For example, resultSize 3 gives three ids. A resultSize of 0 falls to the else branch
        // with no size fields and gives one id.
        count = static_cast<std::uint64_t>(resultSize);
    } else {
        // One id per combination of the size fields' results; other related fields of the chain
        // (read by other rules) do not count.
        for (std::string const& name : sizeFields)
            if (auto const* block = structural::relatedBlock(blockSlots, name)) count *= block->size() + 1;
    }
    Counter* counterPtr = &ownCounter;
    if (!useOwnCounter) {
        // The sequence is looked up on every call, so a counter replaced in the map after
        // construction is the one used. A removed entry raises RuntimeMapError.
        auto const entry = globalSequence.find(sequenceName);
        if (entry == globalSequence.end() || !entry->second)
            throw RuntimeMapError("AutoGenId: the global sequence `" + sequenceName + "' no longer exists");
        counterPtr = entry->second.get();
    }
    Counter& counter = *counterPtr;
    // fetch_add returns the value before the increment and is atomic. Concurrent calls on one
    // counter therefore each receive a different id.
    auto const next = [&counter] { return static_cast<long long>(counter.fetch_add(1)); };

    auto const outputs = getOutputFields();
    // The values go to the last output field. With no output fields, they carry a null field.
    AbstractField const* field = outputs.empty() ? nullptr : outputs.back();
    // The unique_ptr frees the first id if cleanMappedValue throws before out takes it over.
    auto first = std::make_unique<Value>(next());
    cleanMappedValue(out);
    out.value = first.release();
    out.owned = true;
    out.hasResult = true;
    out.field = field;
    // The remaining count - 1 ids go to additional in order. For example, with count 3 and the
    // counter at 10, out gets 10 and additional gets 11 and 12.
    for (std::uint64_t i = 1; i < count; ++i)
        additional.emplace_back(field, true, new Value(next()), true);
}

class AutoGenRuleCreator : public TMAggregatingRuleCreator {
public:
    AutoGenRuleCreator() : TMAggregatingRuleCreator("AutoGenId", false, true, false, false, false, true) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new AutoGenId(parameters, inputs, tm, table, resultSize);
    }

    static AutoGenRuleCreator agcr;
};

// Definition of the static member. It is constructed during static initialisation.
AutoGenRuleCreator AutoGenRuleCreator::agcr;
