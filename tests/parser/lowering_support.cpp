/*
 * Test helpers that parse text with the full grammar and result sizes, run the passes a test asks
 * for, and print the statements or the handler's lines. The temporary and label counters are
 * shared by every Transformer, so lowerText and recordRules reset them before parsing; this keeps
 * the goldens numbered from 1 whatever tests ran first.
 */
#include "lowering_support.h"

#include <gtest/gtest.h>

#include "ast_printer_support.h"
#include "parser/folding.h"
#include "parser/rule_front_end.h"
#include "parser/syntax_error.h"
#include "parser/transformer.h"

namespace parser_test {

std::vector<std::string> foldText(const std::string& text) {
    ParseOutcome outcome = parseText(text, true, true);
    EXPECT_FALSE(outcome.hadError) << text << ": " << outcome.firstError();
    // Folding rewrites the chain in place; the printed statements show the folded tree.
    etl_parser::Optimizer().optimize(*outcome.chain);
    return printStatements(*outcome.chain);
}

std::vector<std::string> lowerText(const std::string& text, RecordingHandler::Options options) {
    etl_parser::Transformer::resetCountersForTesting();
    ParseOutcome outcome = parseText(text, true, true);
    EXPECT_FALSE(outcome.hadError) << text << ": " << outcome.firstError();
    etl_parser::Optimizer().optimize(*outcome.chain);
    RecordingHandler handler(std::move(options));
    etl_parser::Transformer(handler).transform(*outcome.chain);
    return printStatements(*outcome.chain);
}

std::vector<std::string> recordRules(const std::string& text, bool full, bool multi,
                                     RecordingHandler::Options options) {
    etl_parser::Transformer::resetCountersForTesting();
    RecordingHandler handler(std::move(options));
    std::vector<std::string> lines;
    try {
        createRules(text, handler, full, multi);
        lines = handler.lines();
    } catch (const SyntaxError& e) {
        lines = handler.lines();
        lines.push_back(std::string("throws: ") + e.what());
    }
    return lines;
}

}  // namespace parser_test
