/*
 * Builds the text shown for a server message by masking its secrets before shownOutsideMessage
 * formats it.
 */
#include "util/exception_text.h"

#include "app/conf/confparse.h"
#include "util/utf8_text.h"

namespace Morvane {

// Masking runs first, so shownOutsideMessage only receives the masked text.
std::string shownServerMessage(std::string_view text) { return shownOutsideMessage(confparse::maskSecrets(text)); }

}  // namespace Morvane
