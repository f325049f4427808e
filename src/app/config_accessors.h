#pragma once
// One accessor per configuration setting. Each asks the configuration library for its setting
// by a path of words and returns 1 when it delivers a value, 0 when it does not.
//
// An accessor with a default delivers it when the setting is absent, but only on its first call
// in the process; later calls for an absent setting return 0. Each call delivers the setting's
// next occurrence and returns 0 after the last one, so the repeatable settings (`table`,
// `sequence`, `clean_index`, `value`) are read by calling until 0; a setting given once answers
// 1, then 0, then starts again.
//
// Delivered texts belong to the context and stay valid until __free_config__; copy what you keep.
#include <cstdint>

#include "app/conf/confparse.h"

extern "C" {

// source database
int s_driver(ct_context* context, const char** out);  // default "postgresql"
int s_conn(ct_context* context, const char** out);
// cdm database
int table(ct_context* context, const char** out);  // repeatable
int cdm_driver(ct_context* context, const char** out);  // default "postgresql"
int cdm_conn(ct_context* context, const char** out);
int vocab_size(ct_context* context, int64_t* out);
int max_connections(ct_context* context, int64_t* out);  // default 5
// automation
int sequence(ct_context* context, const char** out);  // repeatable
int setup_cdm(ct_context* context, const char** out);  // default "never"
int clean_data(ct_context* context, const char** out);
int populate_vocab(ct_context* context, const char** out);  // default "never"
int vocab_dir(ct_context* context, const char** out);  // default "/etc/morvane.d/vocab/"
int vocab_backup(ct_context* context, const char** out);  // default "/etc/morvane.d/vocab.backup/"
int preceding_visit(ct_context* context, const char** out);
int observation_period(ct_context* context, const char** out);
int condition_era(ct_context* context, const char** out);
int drug_era(ct_context* context, const char** out);
int dose_era(ct_context* context, const char** out);
// logging
int etl_log_level(ct_context* context, const char** out);  // default "INFO"
int etl_log_dir(ct_context* context, const char** out);  // default "/var/log/morvane/"
// rabbit configuration
int usagi_dir(ct_context* context, const char** out);
int csvmap_dir(ct_context* context, const char** out);
int input(ct_context* context, const char** out);
// environment values
int value(ct_context* context, const char** key, const char** out);  // repeatable
int env_file(ct_context* context, const char** out);
// tool configuration
int index_dir(ct_context* context, const char** out);
int clean_index(ct_context* context, const char** out);  // repeatable
int workers(ct_context* context, int64_t* out);  // default 1
int use_dedup(ct_context* context, const char** out);  // default "true"
int etl_new_mode(ct_context* context, const char** out);  // default "false"

}  // extern "C"

namespace etlconfig {

// Sets every accessor's call counter back to 0, so the next call may deliver its default again.
// For tests, which read several configurations in one process.
void resetAccessorCallCounters();

}  // namespace etlconfig
