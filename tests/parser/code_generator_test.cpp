// The code generator: lowered trees to handler calls.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "lowering_support.h"
#include "parser/code_generator.h"
#include "parser/syntax_error.h"

using namespace etl_parser;
using parser_test::RecordingHandler;
using parser_test::recordRules;

namespace {

using Lines = std::vector<std::string>;

SourceLocation at(uint32_t line, uint32_t column) { return SourceLocation{line, column, 0}; }

// With the default empty table, the reference prints without a table part, as ":x" in the recorded
// "inputs=[...]" lists. The constructor takes the table first and the field second.
FieldRefExpr fieldRef(const std::string& field, const std::string& table = "") {
    return FieldRefExpr(table, field, at(1, 1));
}

// Builds a rule with exactly one argument-less call, so the recorded line shows names=[name]
// params=[[]] sizes=[1]. The input and output lists are moved in as given.
std::unique_ptr<RuleStmt> rule(const std::string& name, FieldRefList inputs = {}, FieldRefList outputs = {}) {
    auto r = std::make_unique<RuleStmt>(at(1, 1));
    r->inputFields = std::move(inputs);
    r->calls.push_back(std::make_unique<CallExpr>(name, ExprList{}, at(1, 1)));
    r->outputFields = std::move(outputs);
    return r;
}

// The block takes ownership of the statements. The generator flattens such plain blocks into the
// surrounding list or group block.
std::unique_ptr<BlockStmt> block(StmtList statements) {
    auto b = std::make_unique<BlockStmt>(at(1, 1));
    b->statements = std::move(statements);
    return b;
}

// Builds a StmtList from any number of owning pointers. A braced list cannot hold move-only
// pointers, because its elements can only be copied out, so this helper exists.
template <class... S>
StmtList stmts(S&&... s) {
    // The comma fold pushes the arguments left to right, so statement order matches argument
    // order.
    StmtList out;
    (out.push_back(std::forward<S>(s)), ...);
    return out;
}

// ---------------------------------------------------------------- statements through the front end

struct GenCase {
    const char* text;
    Lines lines;
};

// Lets gtest print the rule text, rather than raw bytes, when it names a failing parameter.
std::ostream& operator<<(std::ostream& os, const GenCase& c) { return os << c.text; }

class GeneratedCalls : public ::testing::TestWithParam<GenCase> {};

// recordRules with its default flags parses and lowers the text, then records one line per handler
// call. The whole list is compared, so the order and number of calls matter as much as their
// contents.
TEST_P(GeneratedCalls, Match) { EXPECT_EQ(recordRules(GetParam().text), GetParam().lines); }

// Worked values in these cases: an empty size "[]" records -1 while a missing one records 1. 30d
// becomes 30*86400 = 2592000 and -2h becomes -7200. 1.5 serializes as 1.5E0. In a pipeline, the
// first stage is a handleRule carrying the inputs, and the later stages form one handleForEach
// carrying the outputs.
INSTANTIATE_TEST_SUITE_P(
    Statements, GeneratedCalls,
    ::testing::Values(
        GenCase{":x => Trim() => :y", {"handleRule names=[Trim] params=[[]] inputs=[:x] outputs=[:y] sizes=[1]"}},
        GenCase{"A() || B()", {"handleRule names=[A,B] params=[[],[]] inputs=[] outputs=[] sizes=[1,1]"}},
        GenCase{"A(1)[3] => :x A(2)[] => :y",
                {"handleRule names=[A] params=[[1]] inputs=[] outputs=[:x] sizes=[3]",
                 "handleRule names=[A] params=[[2]] inputs=[] outputs=[:y] sizes=[-1]"}},
        GenCase{"DateAdd(:start, days = 5, 30d, -2h, 1.5, \"s\", TRUE, NULL, @t, @t:f)",
                {"handleRule names=[DateAdd] params=[[{\"@type\":\"TableField\",\"table\":\"\",\"field\":\"start\"},"
                 "{\"@type\":\"KeywordParameter\",\"days\":5},2592000,-7200,1.5E0,\"s\",true,null,"
                 "{\"@type\":\"TableField\",\"table\":\"t\",\"field\":\"\"},"
                 "{\"@type\":\"TableField\",\"table\":\"t\",\"field\":\"f\"}]] inputs=[] outputs=[] sizes=[1]"}},
        GenCase{"X([1, [:a]], k = [2], /a.b/, '2021-03-04') => :o",
                {"handleRule names=[X] params=[[[1,[{\"@type\":\"TableField\",\"table\":\"\",\"field\":\"a\"}]],"
                 "{\"@type\":\"KeywordParameter\",\"k\":[2]},{\"@type\":\"Regex\",\"regex\":\"a.b\"},"
                 "{\"@type\":\"Date\",\"year\":2021,\"month\":3,\"day\":4,\"hour\":0,\"minute\":0,\"second\":0}]] "
                 "inputs=[] outputs=[:o] sizes=[1]"}},
        GenCase{"@t:a, :b => X() => @u:c, :d",
                {"handleRule names=[X] params=[[]] inputs=[@t:a,:b] outputs=[@u:c,:d] sizes=[1]"}},
        // A plain block adds no structure of its own.
        GenCase{"{ A() { B() } } C()",
                {"handleRule names=[A] params=[[]] inputs=[] outputs=[] sizes=[1]",
                 "handleRule names=[B] params=[[]] inputs=[] outputs=[] sizes=[1]",
                 "handleRule names=[C] params=[[]] inputs=[] outputs=[] sizes=[1]"}},
        GenCase{":a => F() | G(1) | H()[2] => :y",
                {"handleRule names=[F] params=[[]] inputs=[:a] outputs=[] sizes=[1]",
                 "handleForEach names=[G,H] params=[[1],[]] outputs=[:y] sizes=[1,2]"}}));

// A group opens with handleFallbackBegin or handleParallelBegin followed by its declared output
// name. Without a name, nothing follows, so the expected line ends in a space. handleBlockNext
// comes only between blocks, never after the last one.
INSTANTIATE_TEST_SUITE_P(
    Groups, GeneratedCalls,
    ::testing::Values(
        GenCase{"{ A() } || { B() } || { C() }",
                {"handleFallbackBegin ", "handleRule names=[A] params=[[]] inputs=[] outputs=[] sizes=[1]",
                 "handleBlockNext", "handleRule names=[B] params=[[]] inputs=[] outputs=[] sizes=[1]",
                 "handleBlockNext", "handleRule names=[C] params=[[]] inputs=[] outputs=[] sizes=[1]",
                 "handleFallbackEnd"}},
        // Each block's value lands in the group's declared output: the last rule writes it, or a
        // copy of the variable the block named does.
        GenCase{"{ :a => Trim() } (:res) ++ { :a, :b => Max() } (:res) ++ { :c => Lower() => :x } (:res)",
                {"handleParallelBegin res", "handleRule names=[Trim] params=[[]] inputs=[:a] outputs=[:res] sizes=[1]",
                 "handleBlockNext", "handleRule names=[Max] params=[[]] inputs=[:a,:b] outputs=[:res] sizes=[1]",
                 "handleBlockNext", "handleRule names=[Lower] params=[[]] inputs=[:c] outputs=[:x] sizes=[1]",
                 "handleRule names=[Use] params=[[{\"@type\":\"TableField\",\"table\":\"\",\"field\":\"x\"}]] "
                 "inputs=[:x] outputs=[:res] sizes=[1]",
                 "handleParallelEnd"}},
        // Only the last statement of a block is redirected, and only in a group with an output.
        GenCase{"{ :a => Trim() :b => Upper() } (:v) || { :c => Trim() }",
                {"handleFallbackBegin v", "handleRule names=[Trim] params=[[]] inputs=[:a] outputs=[] sizes=[1]",
                 "handleRule names=[Upper] params=[[]] inputs=[:b] outputs=[:v] sizes=[1]", "handleBlockNext",
                 "handleRule names=[Trim] params=[[]] inputs=[:c] outputs=[:v] sizes=[1]", "handleFallbackEnd"}},
        GenCase{"{ :a => Trim() } || { :c => Trim() }",
                {"handleFallbackBegin ", "handleRule names=[Trim] params=[[]] inputs=[:a] outputs=[] sizes=[1]",
                 "handleBlockNext", "handleRule names=[Trim] params=[[]] inputs=[:c] outputs=[] sizes=[1]",
                 "handleFallbackEnd"}},
        // Plain blocks inside a group's block are flattened into that block.
        GenCase{"{ { A() } B() } || { C() }",
                {"handleFallbackBegin ", "handleRule names=[A] params=[[]] inputs=[] outputs=[] sizes=[1]",
                 "handleRule names=[B] params=[[]] inputs=[] outputs=[] sizes=[1]", "handleBlockNext",
                 "handleRule names=[C] params=[[]] inputs=[] outputs=[] sizes=[1]", "handleFallbackEnd"}}));

// ---------------------------------------------------------------- hand-built trees

TEST(CodeGenerator, ControlStatements) {
    // Control statements are sent as ordinary rule calls named Mark, JumpTo and JumpIf. JumpIf's
    // parameters are the compare value and then the label. Its field is passed as both the input
    // and the output.
    RecordingHandler handler;
    CodeGenerator gen(handler);
    MarkStmt mark(at(1, 1));
    mark.label = "endif_2";
    JumpStmt jump("endif_2", at(1, 1));
    JumpIfStmt jumpIf(at(1, 1));
    jumpIf.field = "_tmp_1";
    jumpIf.compareValue = false;
    jumpIf.label = "else_3";
    gen.generateStmt(&mark);
    gen.generateStmt(&jump);
    gen.generateStmt(&jumpIf);
    EXPECT_EQ(handler.lines(),
              (Lines{"handleRule names=[Mark] params=[[\"endif_2\"]] inputs=[] outputs=[] sizes=[1]",
                     "handleRule names=[JumpTo] params=[[\"endif_2\"]] inputs=[] outputs=[] sizes=[1]",
                     "handleRule names=[JumpIf] params=[[false,\"else_3\"]] inputs=[:_tmp_1] outputs=[:_tmp_1] "
                     "sizes=[1]"}));
}

// A rule with outputs but no calls, a for-each with no calls, and a null statement all produce no
// handler call.
TEST(CodeGenerator, StatementsWithoutCallsMakeNoCall) {
    RecordingHandler handler;
    CodeGenerator gen(handler);
    RuleStmt empty(at(1, 1));
    empty.outputFields.push_back(fieldRef("x"));
    ForEachStmt emptyForEach(at(1, 1));
    gen.generateStmt(&empty);
    gen.generateStmt(&emptyForEach);
    gen.generateStmt(nullptr);
    EXPECT_TRUE(handler.lines().empty());

    // A group without blocks makes only its begin and end calls; one block no block-next.
    FallbackStmt none(at(1, 1));
    // A fallback with no blocks still gives a begin and an end. The begin line carries no name
    // because outputVar is empty.
    gen.generateStmt(&none);
    ParallelStmt one(at(1, 1));
    one.outputVar = "v";
    // With only one block there is no handleBlockNext. As the expected line shows, this hand-built
    // rule A keeps outputs=[] even though the group names v.
    one.blocks.push_back(block(stmts(rule("A"))));
    gen.generateStmt(&one);
    EXPECT_EQ(handler.lines(), (Lines{"handleFallbackBegin ", "handleFallbackEnd", "handleParallelBegin v",
                                      "handleRule names=[A] params=[[]] inputs=[] outputs=[] sizes=[1]",
                                      "handleParallelEnd"}));
}

// If, Switch, Pipeline and expression statements must be rewritten by lowering first. The
// generator refuses each of them with the same std::runtime_error message. When nothing is thrown,
// the failure prints the statement kind as an integer.
TEST(CodeGenerator, StatementsLeftByLoweringAreRefused) {
    RecordingHandler handler;
    CodeGenerator gen(handler);
    ExprStmt expr(at(1, 1));
    IfStmt ifStmt(at(1, 1));
    SwitchStmt switchStmt(at(1, 1));
    PipelineStmt pipeline(at(1, 1));
    for (const Stmt* s : std::vector<const Stmt*>{&expr, &ifStmt, &switchStmt, &pipeline}) {
        try {
            gen.generateStmt(s);
            ADD_FAILURE() << "no error for kind " << static_cast<int>(s->kind);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "High-level statement not transformed before code generation");
        }
    }
}

// exprToJson turns a null expression into JSON null. Binary, unary and call expressions cannot
// become parameters and raise SyntaxError rather than runtime_error.
TEST(CodeGenerator, ExpressionsThatCannotBeParameters) {
    RecordingHandler handler;
    CodeGenerator gen(handler);
    EXPECT_TRUE(gen.exprToJson(nullptr).is_null());

    BinaryExpr binary(at(1, 1));
    UnaryExpr unary(at(1, 1));
    CallExpr call("F", {}, at(1, 1));
    for (const Expr* e : std::vector<const Expr*>{&binary, &unary, &call}) {
        try {
            gen.exprToJson(e);
            ADD_FAILURE() << "no error";
        } catch (const SyntaxError& err) {
            EXPECT_STREQ(err.what(), "Cannot convert expression to JSON - should be lowered first");
        }
    }
    // A keyword argument is always an object of two members, "@type" first.
    KeywordArgExpr keyword(at(1, 1));
    // The keyword's name becomes the member key, so "days" with value 1 serializes as
    // {"@type":"KeywordParameter","days":1}.
    keyword.name = "days";
    keyword.value = std::make_unique<LiteralExpr>(boost::json::value(1), at(1, 1));
    boost::json::value v = gen.exprToJson(&keyword);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(boost::json::serialize(v), "{\"@type\":\"KeywordParameter\",\"days\":1}");
    // A keyword argument left without a value (only after a failed parse) gives null.
    KeywordArgExpr empty(at(1, 1));
    // No value is set here, so the member is written as null instead of being left out.
    empty.name = "k";
    EXPECT_EQ(boost::json::serialize(gen.exprToJson(&empty)), "{\"@type\":\"KeywordParameter\",\"k\":null}");
}

// A group's output redirects the last rule's outputs only in the handler call; the tree itself is
// not edited.
TEST(CodeGenerator, BlockOutputLeavesTheTreeUnchanged) {
    RecordingHandler handler;
    RuleChain chain(at(1, 1));
    auto group = std::make_unique<FallbackStmt>(at(1, 1));
    group->outputVar = "res";
    group->blocks.push_back(block(stmts(rule("Trim", {fieldRef("a")}))));
    // The raw pointer is taken before the group is moved into the chain. Moving the owning pointer
    // keeps the same object, so trim stays valid for the check below. Both casts hold because of
    // how the group was built just above.
    const RuleStmt* trim = static_cast<const RuleStmt*>(static_cast<BlockStmt*>(group->blocks[0].get())->statements[0].get());
    chain.statements.push_back(std::move(group));
    CodeGenerator(handler).generate(chain);
    EXPECT_EQ(handler.lines(), (Lines{"handleFallbackBegin res",
                                      "handleRule names=[Trim] params=[[]] inputs=[:a] outputs=[:res] sizes=[1]",
                                      "handleFallbackEnd"}));
    // Although the recorded call showed outputs=[:res], the rule node still has no output fields.
    EXPECT_TRUE(trim->outputFields.empty());
}

// With supportsBlocks off, the recording handler throws for for-each and group calls. Calls made
// before the throw stay recorded and the error message becomes the last line. The for-each call is
// itself recorded before its throw, while the group begin line appears before the error.
TEST(CodeGenerator, HandlerErrorsPassThroughAfterEarlierCalls) {
    RecordingHandler::Options options;
    options.supportsBlocks = false;
    EXPECT_EQ(recordRules("A() => :x :x => B() | C()", true, true, options),
              (Lines{"handleRule names=[A] params=[[]] inputs=[] outputs=[:x] sizes=[1]",
                     "handleRule names=[B] params=[[]] inputs=[:x] outputs=[] sizes=[1]",
                     "handleForEach names=[C] params=[[]] outputs=[] sizes=[1]",
                     "throws: `|' (forEach) is not supported in this context"}));
    EXPECT_EQ(recordRules("A() { B() } || { C() }", true, true, options),
              (Lines{"handleRule names=[A] params=[[]] inputs=[] outputs=[] sizes=[1]", "handleFallbackBegin ",
                     "throws: `{} || {}' fallback blocks are not supported in this context"}));
    // This case passes both flags as false. The parallel begin is still recorded before the
    // refusal.
    EXPECT_EQ(recordRules("{ B() } ++ { C() }", false, false, options),
              (Lines{"handleParallelBegin ", "throws: `{} ++ {}' parallel blocks are not supported in this context"}));
}

// A call nested in an array parameter is refused only when the generator reaches that rule, so
// rules earlier in the text have already been sent. The same refusal applies to the parameters of
// a for-each stage.
TEST(CodeGenerator, ACallInAnArrayParameterIsRefusedWhenReached) {
    EXPECT_EQ(recordRules("A() => :a Foo([Bar(:x)])"),
              (Lines{"handleRule names=[A] params=[[]] inputs=[] outputs=[:a] sizes=[1]",
                     "throws: Cannot convert expression to JSON - should be lowered first"}));
    EXPECT_EQ(recordRules(":a => F() | G(H(:x))"),
              (Lines{"handleRule names=[F] params=[[]] inputs=[:a] outputs=[] sizes=[1]",
                     "throws: Cannot convert expression to JSON - should be lowered first"}));
}

}  // namespace
