/*
 * Exposes each configuration setting as a C function that reads it from a parsed context through
 * __get_data__, using a path of words. lookUp turns a path into a format string and a slot array.
 * text and integer read the result slot as a string or as a 64-bit integer. The overloads that
 * take a Counter add a default, handed out only on the first call for that counter since process
 * start or since resetAccessorCallCounters. A caller that reads a setting repeatedly therefore
 * sees the default once and then 0.
 */
#include "app/config_accessors.h"

#include <initializer_list>
#include <string>

namespace {

// One call counter per accessor that has a default.
enum Counter {
    // Each enumerator indexes callCounters and kCounterCount sizes the array, so a new defaulted
    // accessor needs its own enumerator placed before kCounterCount.
    kSourceDriver,
    kCdmDriver,
    kMaxConnections,
    kSetupCdm,
    kPopulateVocab,
    kVocabDir,
    kVocabBackup,
    kLogLevel,
    kLogDir,
    kWorkers,
    kUseDedup,
    kNewMode,
    kCounterCount
};

// Process-wide, not per context: reading a second configuration needs resetAccessorCallCounters
// first before defaults are delivered again.
int callCounters[kCounterCount] = {};

// Looks up the setting at `path` with one output slot of type `letter` ('s' or 'i'). Returns the
// slot's content, or null when the setting is absent.
void* lookUp(ct_context* context, std::initializer_list<const char*> path, char letter) {
    // One 'P' per path word, then the output letter; {"cdm", "max"} with 'i' gives "PPi".
    std::string format(path.size(), 'P');
    format += letter;
    // Room for seven path words plus the output slot; the longest path used here has four words.
    void* slots[8] = {};
    size_t i = 0;
    for (const char* word : path) slots[i++] = const_cast<char*>(word);
    if (!__get_data__(context, format.c_str(), slots)) return nullptr;
    // The output slot follows the path words, at index path.size(); for a two-word path that is
    // slots[2].
    return slots[path.size()];
}

int text(ct_context* context, std::initializer_list<const char*> path, const char** out) {
    void* found = lookUp(context, path, 's');
    if (!found) return 0;
    *out = static_cast<const char*>(found);
    return 1;
}

// The counter is bumped before the lookup, so a call that finds the setting also uses up the
// default: if call one finds a value and call two does not, call two returns 0.
int text(ct_context* context, std::initializer_list<const char*> path, const char** out, Counter counter,
         const char* fallback) {
    ++callCounters[counter];
    if (text(context, path, out)) return 1;
    // Only the very first call since the last reset may fall back; an absent setting gives 1 with
    // the default on call one, then 0 on call two.
    if (callCounters[counter] != 1) return 0;
    *out = fallback;
    return 1;
}

int integer(ct_context* context, std::initializer_list<const char*> path, int64_t* out) {
    void* found = lookUp(context, path, 'i');
    if (!found) return 0;
    *out = *static_cast<const int64_t*>(found);
    return 1;
}

int integer(ct_context* context, std::initializer_list<const char*> path, int64_t* out, Counter counter,
            int64_t fallback) {
    ++callCounters[counter];
    if (integer(context, path, out)) return 1;
    if (callCounters[counter] != 1) return 0;
    *out = fallback;
    return 1;
}

}  // namespace

namespace etlconfig {

// Clears all twelve counters, one per defaulted accessor.
void resetAccessorCallCounters() {
    for (int& c : callCounters) c = 0;
}

}  // namespace etlconfig

extern "C" {

int s_driver(ct_context* context, const char** out) {
    // Paths name only the grammar's path words: "source" then "driver", not "source database
    // driver".
    return text(context, {"source", "driver"}, out, kSourceDriver, "postgresql");
}
int s_conn(ct_context* context, const char** out) { return text(context, {"source", "connection"}, out); }
int table(ct_context* context, const char** out) { return text(context, {"cdm", "limit", "table"}, out); }
int cdm_driver(ct_context* context, const char** out) {
    return text(context, {"cdm", "driver"}, out, kCdmDriver, "postgresql");
}
// The path ends in "string" because that is the path word of the cdm block's "connection string"
// statement; "connection" there is a constant word.
int cdm_conn(ct_context* context, const char** out) { return text(context, {"cdm", "string"}, out); }
int vocab_size(ct_context* context, int64_t* out) { return integer(context, {"cdm", "vocabulary"}, out); }
int max_connections(ct_context* context, int64_t* out) {
    return integer(context, {"cdm", "max"}, out, kMaxConnections, 5);
}

int sequence(ct_context* context, const char** out) {
    return text(context, {"automation", "pre", "clean", "sequence"}, out);
}
int setup_cdm(ct_context* context, const char** out) {
    return text(context, {"automation", "pre", "omop"}, out, kSetupCdm, "never");
}
int clean_data(ct_context* context, const char** out) { return text(context, {"automation", "pre", "clean"}, out); }
int populate_vocab(ct_context* context, const char** out) {
    return text(context, {"automation", "pre", "populate"}, out, kPopulateVocab, "never");
}
int vocab_dir(ct_context* context, const char** out) {
    return text(context, {"automation", "pre", "directory"}, out, kVocabDir, "/etc/morvane.d/vocab/");
}
int vocab_backup(ct_context* context, const char** out) {
    return text(context, {"automation", "pre", "backup"}, out, kVocabBackup, "/etc/morvane.d/vocab.backup/");
}
int preceding_visit(ct_context* context, const char** out) {
    return text(context, {"automation", "post", "visit"}, out);
}
int observation_period(ct_context* context, const char** out) {
    return text(context, {"automation", "post", "observation"}, out);
}
int condition_era(ct_context* context, const char** out) {
    return text(context, {"automation", "post", "condition"}, out);
}
int drug_era(ct_context* context, const char** out) { return text(context, {"automation", "post", "drug"}, out); }
int dose_era(ct_context* context, const char** out) { return text(context, {"automation", "post", "dose"}, out); }

int etl_log_level(ct_context* context, const char** out) {
    return text(context, {"logging", "level"}, out, kLogLevel, "INFO");
}
int etl_log_dir(ct_context* context, const char** out) {
    return text(context, {"logging", "directory"}, out, kLogDir, "/var/log/morvane/");
}

int usagi_dir(ct_context* context, const char** out) { return text(context, {"rabbit", "usagi"}, out); }
int csvmap_dir(ct_context* context, const char** out) { return text(context, {"rabbit", "csvmap"}, out); }
int input(ct_context* context, const char** out) { return text(context, {"rabbit", "hat"}, out); }

// Reads one environment key block: "PPsPs" walks "environment" and "key", takes the key's own
// string into slots[2], then walks "value" and takes its string into slots[4]. Both outputs are
// set only when the lookup succeeds.
int value(ct_context* context, const char** key, const char** out) {
    void* slots[5] = {const_cast<char*>("environment"), const_cast<char*>("key"), nullptr,
                      const_cast<char*>("value"), nullptr};
    if (!__get_data__(context, "PPsPs", slots)) return 0;
    *key = static_cast<const char*>(slots[2]);
    *out = static_cast<const char*>(slots[4]);
    return 1;
}
int env_file(ct_context* context, const char** out) { return text(context, {"environment", "file"}, out); }

int index_dir(ct_context* context, const char** out) { return text(context, {"tool", "index"}, out); }
int clean_index(ct_context* context, const char** out) { return text(context, {"tool", "clean"}, out); }
int workers(ct_context* context, int64_t* out) { return integer(context, {"tool", "threads"}, out, kWorkers, 1); }
int use_dedup(ct_context* context, const char** out) {
    return text(context, {"tool", "use"}, out, kUseDedup, "true");
}
int etl_new_mode(ct_context* context, const char** out) {
    return text(context, {"tool", "new"}, out, kNewMode, "false");
}

}  // extern "C"
