// libFuzzer target for both rule-text syntaxes (not part of the build or of CI).
// Build and run with fuzz/run-parser-fuzzer (needs clang with libFuzzer).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "parser/front_end.h"
#include "parser/older_rule_parser.h"
#include "parser/parser_result_handler.h"
#include "parser/syntax_error.h"

namespace {

// Takes every call and keeps nothing.
class NullHandler : public ParserResultHandler {
public:
    void handleRule(const std::vector<std::string>&, const std::vector<boost::json::array>&, const FieldInputMapper&,
                    const FieldOutputMapper&, const std::vector<int>&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the flags, the rest is the text.
    bool full = (data[0] & 1) != 0;
    bool multi = (data[0] & 2) != 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        (void)etl_parser::parseToAst(text, full, multi);
    } catch (const SyntaxError&) {
    } catch (const std::out_of_range&) {
    }
    NullHandler handler;
    try {
        parseOlderRules(text, handler, full, multi);
    } catch (const SyntaxError&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
