/*
 * Tests three parts of the parser's result-handler layer: the defaults of ParserResultHandler, the
 * RecordingHandler test double, and the JSON builders in rule_params. MinimalHandler overrides
 * only handleRule, so the block, for-each and query defaults are reached through a base reference.
 * messageOf turns a thrown SyntaxError into text so each default's message can be compared
 * exactly. The recording test checks the one-line-per-call transcript, and that query answers come
 * from Options. The rule_params test pins the exact serialized JSON, including the key order that
 * puts "@type" first.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/regex.hpp>

#include "parser/parser_result_handler.h"
#include "parser/rule_params.h"
#include "recording_handler_support.h"

namespace {

// Overrides only what it must, as the filter and table handlers do.
class MinimalHandler : public ParserResultHandler {
public:
    // Empty body: these tests never call handleRule and only check the defaults left in place.
    void handleRule(const std::vector<std::string>&, const std::vector<boost::json::array>&, const FieldInputMapper&,
                    const FieldOutputMapper&, const std::vector<int>&) override {}
};

// Returns the SyntaxError's text, or a marker when f returns normally, so the EXPECT_EQ fails with
// a readable value; any other exception type propagates.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const SyntaxError& e) {
        return e.what();
    }
    return "<no SyntaxError>";
}

TEST(ParserResultHandler, DefaultsRejectBlocksAndForEachAndAnswerNo) {
    MinimalHandler h;
    // Calls go through the base type so that the inherited defaults are what run.
    ParserResultHandler& base = h;
    FieldOutputMapper outputs;
    EXPECT_EQ(messageOf([&] { base.handleForEach({"A"}, {boost::json::array{}}, outputs, {1}); }),
              "`|' (forEach) is not supported in this context");
    EXPECT_EQ(messageOf([&] { base.handleFallbackBegin("v"); }),
              "`{} || {}' fallback blocks are not supported in this context");
    EXPECT_EQ(messageOf([&] { base.handleFallbackEnd(); }),
              "`{} || {}' fallback blocks are not supported in this context");
    EXPECT_EQ(messageOf([&] { base.handleBlockNext(); }), "Block separator not supported in this context");
    EXPECT_EQ(messageOf([&] { base.handleParallelBegin(""); }),
              "`{} ++ {}' parallel blocks are not supported in this context");
    EXPECT_EQ(messageOf([&] { base.handleParallelEnd(); }),
              "`{} ++ {}' parallel blocks are not supported in this context");
    // The default failure hook has no observable effect and must not throw.
    EXPECT_NO_THROW(base.parsingFailed());
    // An empty name and unknown names are included to show that the defaults answer false whatever
    // the name.
    for (const char* name : {"Lookup", "First", "", "anything"}) {
        EXPECT_FALSE(base.isRuleConditionalChainable(name));
        EXPECT_FALSE(base.isRuleAggregating(name));
        EXPECT_FALSE(base.isRuleNoInput(name));
    }
}

TEST(RecordingHandler, WritesOneLinePerCall) {
    parser_test::RecordingHandler::Options options;
    options.aggregating = {"Sum"};
    options.recordQueries = true;
    parser_test::RecordingHandler h(options);
    FieldInputMapper in;
    in.addElement(Morvane::TableField("", "a"));
    FieldOutputMapper out;
    out.addElement(Morvane::TableField("t", "b"));
    // The input with an empty table prints as ":a" and the output as "@t:b"; params are serialized
    // as JSON and sizes are printed as given, -1 included.
    h.handleRule({"A", "B"}, {boost::json::array{1, "x"}, boost::json::array{}}, in, out, {1, -1});
    h.handleFallbackBegin("v");
    h.handleBlockNext();
    h.handleFallbackEnd();
    // The for-each line has no inputs part, since handleForEach takes only outputs.
    h.handleForEach({"C"}, {boost::json::array{}}, out, {2});
    // Queries are logged only because recordQueries is set; the answers come from options, so
    // "Sum" is aggregating and, being absent from noInput, not input-less.
    EXPECT_TRUE(h.isRuleAggregating("Sum"));
    EXPECT_FALSE(h.isRuleNoInput("Sum"));
    h.parsingFailed();
    // Lines are joined with '\n' between them, so the transcript has no trailing newline.
    EXPECT_EQ(h.text(),
              "handleRule names=[A,B] params=[[1,\"x\"],[]] inputs=[:a] outputs=[@t:b] sizes=[1,-1]\n"
              "handleFallbackBegin v\n"
              "handleBlockNext\n"
              "handleFallbackEnd\n"
              "handleForEach names=[C] params=[[]] outputs=[@t:b] sizes=[2]\n"
              "isRuleAggregating Sum -> true\n"
              "isRuleNoInput Sum -> false\n"
              "parsingFailed");

    parser_test::RecordingHandler::Options refusing;
    // A handler built with supportsBlocks false throws SyntaxError from its block calls.
    refusing.supportsBlocks = false;
    parser_test::RecordingHandler r(refusing);
    EXPECT_THROW(r.handleParallelBegin(""), SyntaxError);
    // The call is recorded before the refusal, so the line is present, with the empty argument
    // after the space.
    EXPECT_EQ(r.lines(), std::vector<std::string>{"handleParallelBegin "});
}

TEST(RuleParams, JsonForms) {
    using boost::json::serialize;
    EXPECT_EQ(serialize(rule_params::tableFieldParameter("t", "f")), R"({"@type":"TableField","table":"t","field":"f"})");
    EXPECT_EQ(serialize(rule_params::tableFieldParameter("", "f")), R"({"@type":"TableField","table":"","field":"f"})");
    // regexParameter does not compile its pattern, so "[" is accepted; compiledRegexParameter
    // compiles it and lets boost::regex_error escape.
    EXPECT_EQ(serialize(rule_params::regexParameter("[")), R"({"@type":"Regex","regex":"["})");
    EXPECT_EQ(serialize(rule_params::compiledRegexParameter("a+")), R"({"@type":"Regex","regex":"a+"})");
    EXPECT_THROW(rule_params::compiledRegexParameter("["), boost::regex_error);
    // The date text is split into six numeric fields, with leading zeros dropped.
    EXPECT_EQ(serialize(rule_params::dateParameter("2021-03-04 05:06:07")),
              R"({"@type":"Date","year":2021,"month":3,"day":4,"hour":5,"minute":6,"second":7})");

    auto keyword = rule_params::keywordParameter("days", boost::json::value(5));
    const auto& o = keyword.as_object();
    // A keyword parameter has exactly two members: "@type" first, then the keyword mapped to its
    // value.
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.begin()->key(), "@type");
    EXPECT_EQ(serialize(keyword), R"({"@type":"KeywordParameter","days":5})");
    // The value may itself be a parameter object, and it is nested unchanged.
    EXPECT_EQ(serialize(rule_params::keywordParameter("k", rule_params::tableFieldParameter("", "x"))),
              R"({"@type":"KeywordParameter","k":{"@type":"TableField","table":"","field":"x"}})");
}

}  // namespace
