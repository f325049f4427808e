#pragma once
// The grammar of the configuration file, as constant records for the configuration library.
#include "app/conf/confparse.h"

extern "C" {

// Root of the grammar: seven top-level blocks (source database, cdm database, automation,
// logging, rabbit configuration, environment values, tool configuration).
extern const ct_root __etlconfig_root__;

}
