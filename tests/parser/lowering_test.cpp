// Operator folding and lowering of the current rule-text syntax.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ast_printer_support.h"
#include "lowering_support.h"
#include "parser/folding.h"
#include "parser/syntax_error.h"
#include "parser/transformer.h"

using namespace etl_parser;
using parser_test::foldText;
using parser_test::lowerText;
using parser_test::parseText;
using parser_test::printExpr;
using parser_test::printStatements;
using parser_test::printStmt;
using parser_test::RecordingHandler;

namespace {

// Input text and its expected printed statements, one entry per statement.
struct GoldenCase {
    const char* text;
    std::vector<std::string> statements;
};

// Prints only the text, so a failing parameterized case names its input.
std::ostream& operator<<(std::ostream& os, const GoldenCase& c) { return os << c.text; }

// The offset is always 0, so tests compare only line and column among locations made this way.
SourceLocation at(uint32_t line, uint32_t column) { return SourceLocation{line, column, 0}; }

// Builds a field reference at 1:1. With the default empty table it prints as ":field".
ExprPtr ref(const std::string& field, const std::string& table = "") {
    return std::make_unique<FieldRefExpr>(table, field, at(1, 1));
}

ExprPtr lit(boost::json::value v) { return std::make_unique<LiteralExpr>(std::move(v), at(1, 1)); }

// Every binary node is placed at 1:5. Folding errors report that position as "1:5:", and a call
// made by folding inherits it, which is what OperatorTable checks.
std::unique_ptr<BinaryExpr> binary(TokenType op, ExprPtr left, ExprPtr right) {
    auto b = std::make_unique<BinaryExpr>(at(1, 5));
    b->op = op;
    b->left = std::move(left);
    b->right = std::move(right);
    return b;
}

// A call named `name` with `args`, located at 1:1.
std::unique_ptr<CallExpr> call(const std::string& name, ExprList args = {}) {
    return std::make_unique<CallExpr>(name, std::move(args), at(1, 1));
}

// Builds an ExprList from move-only pointers, which an initializer list cannot do because its
// elements are const; the fold pushes the arguments in order.
template <class... E>
ExprList list(E&&... e) {
    ExprList out;
    (out.push_back(std::forward<E>(e)), ...);
    return out;
}

// Prints a statement list that no chain holds, such as the statements of a LoweredExpr.
std::vector<std::string> printed(const StmtList& stmts) {
    std::vector<std::string> out;
    for (const auto& s : stmts) out.push_back(printStmt(s.get()));
    return out;
}

// ---------------------------------------------------------------- folding

class FoldingGolden : public ::testing::TestWithParam<GoldenCase> {};

// foldText parses, folds and prints; the golden holds the result after folding only.
TEST_P(FoldingGolden, Matches) { EXPECT_EQ(foldText(GetParam().text), GetParam().statements); }

// Binary operators become calls named after them, left-associative runs nest innermost first,
// unary minus becomes Multiply(-1, x) and ! becomes Not. For example, ":a - :b - :c" gives
// Subtract(Subtract(:a, :b), :c). A statement that is a call prints as Rule{...}, and one that is
// an operator expression prints as Expr{...}.
INSTANTIATE_TEST_SUITE_P(
    Operators, FoldingGolden,
    ::testing::Values(
        GoldenCase{":a + :b * 2", {"Expr{Add(:a, Multiply(:b, 2))}"}},
        GoldenCase{":a - :b - :c", {"Expr{Subtract(Subtract(:a, :b), :c)}"}},
        GoldenCase{"!(:x = 1) && :y", {"Expr{And(Not(Equal(:x, 1)), :y)}"}},
        GoldenCase{"-:n", {"Expr{Multiply(-1, :n)}"}},
        GoldenCase{"Foo(:a ++ :b, [:c + 1])", {"Rule{Foo(Concat(:a, :b), [Add(:c, 1)])}"}},
        GoldenCase{"Lookup(key = :a + 1)", {"Rule{Lookup(key=Add(:a, 1))}"}},
        // A run of one operator nests two-argument calls, innermost first.
        GoldenCase{":a + :b + :c + :d", {"Expr{Add(Add(Add(:a, :b), :c), :d)}"}},
        GoldenCase{"(:a + :b) * :c", {"Expr{Multiply(Add(:a, :b), :c)}"}},
        GoldenCase{"--:n", {"Expr{Multiply(-1, Multiply(-1, :n))}"}},
        GoldenCase{"!!:b", {"Expr{Not(Not(:b))}"}},
        GoldenCase{"(:a || :b) && :c", {"Expr{And(Or(:a, :b), :c)}"}},
        GoldenCase{"X(:a - :b, :a * :b, :a = :b, :a <> :b, :a < :b, :a > :b, :a <= :b, :a >= :b, :a && :b)",
                   {"Rule{X(Subtract(:a, :b), Multiply(:a, :b), Equal(:a, :b), NotEqual(:a, :b), LessThan(:a, :b), "
                    "GreaterThan(:a, :b), LessThanOrEqual(:a, :b), GreaterThanOrEqual(:a, :b), And(:a, :b))}"}},
        GoldenCase{"X(:a < :b <= :c)", {"Rule{X(LessThanOrEqual(LessThan(:a, :b), :c))}"}}));

// One row per place where an expression can stand: If condition and branches, Switch subject and
// case value, pipeline stage arguments, fallback and parallel blocks, keyword arguments and nested
// arrays.
INSTANTIATE_TEST_SUITE_P(
    EveryPlace, FoldingGolden,
    ::testing::Values(
        GoldenCase{"If (:a + 1 = 2) { X(:b * 2) } Else { Y(-:c) }",
                   {"If(Equal(Add(:a, 1), 2)){Rule{X(Multiply(:b, 2))}}Else{Rule{Y(Multiply(-1, :c))}}"}},
        GoldenCase{"Switch (:a ++ :b) { Case -:c: X(!:d) Default: Y() }",
                   {"Switch(Concat(:a, :b)){Case Multiply(-1, :c): Rule{X(Not(:d))}; Default: Rule{Y()};}"}},
        GoldenCase{":a => A(:x + 1) => B(-:y) | C(!:z) => :o",
                   {"Pipeline{:a => A(Add(:x, 1)) => B(Multiply(-1, :y)) | C(Not(:z)) => :o}"}},
        GoldenCase{"{ X(:a + 1) } (:v) || { Y(:b * 2) } (:v)",
                   {"Fallback(v){Block{Rule{X(Add(:a, 1))}}(:v) || Block{Rule{Y(Multiply(:b, 2))}}(:v)}"}},
        GoldenCase{"{ X(:a + 1) } ++ { { Y(!:b) } }",
                   {"Parallel(){Block{Rule{X(Add(:a, 1))}} ++ Block{Block{Rule{Y(Not(:b))}}}}"}},
        GoldenCase{"X(k = [1, -:a], [[:b * :c]])", {"Rule{X(k=[1, Multiply(-1, :a)], [[Multiply(:b, :c)]])}"}}));

// Operands that are all constants are computed: a rule call without a field argument would read
// every input field of the chain.
INSTANTIATE_TEST_SUITE_P(
    ConstantOperands, FoldingGolden,
    ::testing::Values(
        GoldenCase{":k + 2 * 3", {"Expr{Add(:k, 6)}"}}, GoldenCase{"(2 + 3) * :k", {"Expr{Multiply(5, :k)}"}},
        GoldenCase{":k * (1 + 1)", {"Expr{Multiply(:k, 2)}"}}, GoldenCase{":k - 3 * 2", {"Expr{Subtract(:k, 6)}"}},
        GoldenCase{"(10 - 4) - :k", {"Expr{Subtract(6, :k)}"}},
        GoldenCase{":k ++ (\"a\" ++ \"b\")", {"Expr{Concat(:k, \"ab\")}"}},
        // Whole runs fold inside out; a float operand makes a float, as in the rules.
        GoldenCase{"1 + 2 * 3 - 4 + :k", {"Expr{Add(3, :k)}"}}, GoldenCase{"2 * 1.5 + :k", {"Expr{Add(3E0, :k)}"}},
        GoldenCase{"-(4) * :k", {"Expr{Multiply(-4, :k)}"}},
        // A whole expression of constants sets its value; a plain literal stays a literal.
        GoldenCase{"2 + 3", {"Expr{SetValue(5)}"}}, GoldenCase{"2 * 3 => :x", {"Expr{SetValue(6) => :x}"}},
        GoldenCase{"\"a\" ++ \"b\"", {"Expr{SetValue(\"ab\")}"}}, GoldenCase{"5", {"Expr{5}"}},
        // Wherever the operator stands.
        GoldenCase{"If (:k > 2 * 5) { X() }", {"If(GreaterThan(:k, 10)){Rule{X()}}"}},
        GoldenCase{"Switch (:k) { Case 1 + 1: X() }", {"Switch(:k){Case 2: Rule{X()};}"}},
        GoldenCase{"X(1 + 1, [2 * 2])", {"Rule{X(2, [4])}"}},
        // Operands a rule refuses stay for the rule to report when it is built.
        GoldenCase{"\"a\" ++ 1", {"Expr{Concat(\"a\", 1)}"}}, GoldenCase{"\"a\" + 1", {"Expr{Add(\"a\", 1)}"}},
        GoldenCase{"TRUE * 2", {"Expr{Multiply(true, 2)}"}}));

// Constant folding checks the range of its result. INT64_MAX + 1, INT64_MIN - 1 and INT64_MAX × 2
// leave int64, 1e308 × 10 leaves the double range, and a zero divisor is refused for both integers
// and floats. Each message starts with the node's 1:5 location.
TEST(Folding, ConstantsBeyondRangeAreRefused) {
    struct Case {
        TokenType op;
        boost::json::value left, right;
        const char* message;
    };
    const Case cases[] = {
        {TokenType::Plus, int64_t{INT64_MAX}, int64_t{1}, "1:5: constant expression beyond the 64-bit integer range"},
        {TokenType::Minus, int64_t{INT64_MIN}, int64_t{1}, "1:5: constant expression beyond the 64-bit integer range"},
        {TokenType::Star, int64_t{INT64_MAX}, int64_t{2}, "1:5: constant expression beyond the 64-bit integer range"},
        {TokenType::Star, 1e308, 10.0, "1:5: constant expression beyond the range of a float"},
        {TokenType::Slash, int64_t{1}, int64_t{0}, "1:5: division by zero in a constant expression"},
        {TokenType::Slash, 1.0, 0.0, "1:5: division by zero in a constant expression"},
    };
    for (const Case& c : cases) {
        ExprPtr e = binary(c.op, lit(c.left), lit(c.right));
        try {
            // optimizeExpr takes the pointer by reference and may replace the node it points to.
            Optimizer().optimizeExpr(e);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const SyntaxError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // Division, which written text cannot spell, folds to a float like the rule's result.
    ExprPtr e = binary(TokenType::Slash, lit(int64_t{7}), lit(int64_t{2}));
    Optimizer().optimizeExpr(e);
    EXPECT_EQ(printExpr(e.get()), "3.5E0");
}

// Text that uses every non-operator form folds to exactly what the parser produced.
TEST(Folding, TextWithoutOperatorsIsUnchanged) {
    const char* text =
        "@t:f => A(1, \"s\", [2, :x], k = :x, 3d, '2020-01-01', /a+/, TRUE, NULL) => :o, @u:v "
        "B() || C()[2] => :p { D() } (:q) || { E() } :a => F() | G() => :r";
    auto parsed = parseText(text);
    ASSERT_FALSE(parsed.hadError) << parsed.firstError();
    EXPECT_EQ(foldText(text), printStatements(*parsed.chain));
}

TEST(Folding, GathersTheOperandsOfARunWhateverItsShape) {
    // (a + b) + (c + d), as no parse builds it.
    auto tree = binary(TokenType::Plus, binary(TokenType::Plus, ref("a"), ref("b")),
                       binary(TokenType::Plus, ref("c"), ref("d")));
    // collectOperands flattens nested nodes of one operator into a list, left to right, whatever
    // the tree's shape.
    ExprList operands;
    Optimizer().collectOperands(tree.get(), TokenType::Plus, operands);
    ASSERT_EQ(operands.size(), 4u);
    std::vector<std::string> names;
    for (const auto& o : operands) names.push_back(printExpr(o.get()));
    EXPECT_EQ(names, (std::vector<std::string>{":a", ":b", ":c", ":d"}));

    // Another operator's node is a leaf; a non-operator gathers nothing.
    auto mixed = binary(TokenType::Plus, binary(TokenType::Star, ref("a"), ref("b")), ref("c"));
    ExprList two;
    Optimizer().collectOperands(mixed.get(), TokenType::Plus, two);
    EXPECT_EQ(two.size(), 2u);
    ExprList none;
    // A node that is not a binary expression adds nothing to the list.
    Optimizer().collectOperands(ref("a").get(), TokenType::Plus, none);
    EXPECT_TRUE(none.empty());
}

// getFunctionForOp maps an operator token to the function that folding calls; tokens that are not
// binary operators map to "" and are not collapsible.
TEST(Folding, OperatorTable) {
    Optimizer o;
    EXPECT_EQ(o.getFunctionForOp(TokenType::Or), "Or");
    EXPECT_EQ(o.getFunctionForOp(TokenType::DoublePipe), "Or");
    EXPECT_EQ(o.getFunctionForOp(TokenType::Slash), "Divide");
    EXPECT_EQ(o.getFunctionForOp(TokenType::Concat), "Concat");
    for (TokenType t : {TokenType::Not, TokenType::Comma, TokenType::Pipe, TokenType::Arrow, TokenType::Identifier}) {
        EXPECT_EQ(o.getFunctionForOp(t), "");
        EXPECT_FALSE(o.isCollapsibleOp(t));
    }
    EXPECT_TRUE(o.isCollapsibleOp(TokenType::Or));

    // Division never comes from written text; a built node folds like the others.
    ExprPtr e = binary(TokenType::Slash, ref("a"), lit(2));
    o.optimizeExpr(e);
    EXPECT_EQ(printExpr(e.get()), "Divide(:a, 2)");
    // A call made by folding carries the operator's location and result size 1.
    ASSERT_EQ(e->kind, ExprKind::Call);
    EXPECT_EQ(e->location, at(1, 5));
    EXPECT_EQ(static_cast<CallExpr*>(e.get())->resultSize, 1);
}

// ---------------------------------------------------------------- expression lowering

class LoweringGolden : public ::testing::TestWithParam<GoldenCase> {};

// lowerText resets the counters, folds, lowers with a default RecordingHandler and prints.
TEST_P(LoweringGolden, Matches) { EXPECT_EQ(lowerText(GetParam().text), GetParam().statements); }

// Nested calls are moved out in post-order, each into a fresh temporary that the outer call then
// reads. Trace of ":a + :b * 2": folding gives Add(:a, Multiply(:b, 2)); Multiply is nested, so it
// runs first into _tmp_1, and Add, now without a nested call, stays the statement's own rule. Not
// takes its first argument as its input field, so Not(:a, 1) becomes ":a => Not(1)". "[]" prints
// as [-1], and durations show their seconds.
INSTANTIATE_TEST_SUITE_P(
    Expressions, LoweringGolden,
    ::testing::Values(
        GoldenCase{":a + :b", {"Rule{Add(:a, :b)}"}},
        GoldenCase{":a + :b => :x", {"Rule{Add(:a, :b) => :x}"}},
        GoldenCase{":a + :b * 2", {"Rule{Multiply(:b, 2) => :_tmp_1}", "Rule{Add(:a, :_tmp_1)}"}},
        GoldenCase{":a + :b * 2 => :x", {"Rule{Multiply(:b, 2) => :_tmp_1}", "Rule{Add(:a, :_tmp_1) => :x}"}},
        GoldenCase{"!:flag => :x", {"Rule{:flag => Not() => :x}"}},
        GoldenCase{"!(:a = 1)", {"Rule{Equal(:a, 1) => :_tmp_1}", "Rule{:_tmp_1 => Not()}"}},
        GoldenCase{"-:n => :m", {"Rule{Multiply(-1, :n) => :m}"}},
        GoldenCase{"Foo(!:x)", {"Rule{:x => Not() => :_tmp_1}", "Rule{Foo(:_tmp_1)}"}},
        // A named copy reads its field alone, so the chain's other fields stay in scope.
        GoldenCase{":a => :b", {"Rule{:a => Use(:a) => :b}"}},
        GoldenCase{"@t:f => :g, :h", {"Rule{@t:f => Use(@t:f) => :g, :h}"}},
        GoldenCase{"F(G(H(:x)), K(:y)[2])",
                   {"Rule{H(:x) => :_tmp_1}", "Rule{G(:_tmp_1) => :_tmp_2}", "Rule{K(:y)[2] => :_tmp_3}",
                    "Rule{F(:_tmp_2, :_tmp_3)}"}},
        GoldenCase{"X(Not(:a, 1))", {"Rule{:a => Not(1) => :_tmp_1}", "Rule{X(:_tmp_1)}"}},
        GoldenCase{"X(Not(Y(:a), :b, 1))",
                   {"Rule{Y(:a) => :_tmp_1}", "Rule{:_tmp_1, :b => Not(1) => :_tmp_2}", "Rule{X(:_tmp_2)}"}},
        // Post-order numbering: the nested calls before the call that holds them.
        GoldenCase{"X(F(G(:x), H(:y)))",
                   {"Rule{G(:x) => :_tmp_1}", "Rule{H(:y) => :_tmp_2}", "Rule{F(:_tmp_1, :_tmp_2) => :_tmp_3}",
                    "Rule{X(:_tmp_3)}"}},
        GoldenCase{"X(Y([1, :a], k = 2, 3d, \"s\")[])",
                   {"Rule{Y([1, :a], k=2, Duration(3d=259200), \"s\")[-1] => :_tmp_1}", "Rule{X(:_tmp_1)}"}},
        // Calls with no call inside make no temporary.
        GoldenCase{"Foo(:a, 1, [2], k = :b, 5m) => :x", {"Rule{Foo(:a, 1, [2], k=:b, Duration(5m=300)) => :x}"}},
        // Left for the code generator (arrays) and the front end (keyword arguments) to refuse.
        GoldenCase{"Foo([Bar(:x)])", {"Rule{Foo([Bar(:x)])}"}},
        GoldenCase{"Foo(k = Bar(:x))", {"Rule{Foo(k=Bar(:x))}"}}));

// A statement that is only a constant, an array or a duration sets that value.
INSTANTIATE_TEST_SUITE_P(
    ConstantStatements, LoweringGolden,
    ::testing::Values(GoldenCase{"5 => :x", {"Rule{SetValue(5) => :x}"}},
                      GoldenCase{"[1, :a] => :x, :y", {"Rule{SetValue([1, :a]) => :x, :y}"}},
                      GoldenCase{"30d => :x", {"Rule{SetValue(Duration(30d=2592000)) => :x}"}},
                      GoldenCase{"\"s\"", {"Rule{SetValue(\"s\")}"}},
                      GoldenCase{"NULL => :x", {"Rule{SetValue(null) => :x}"}}));

// The counters are not reset between these two lowerings, so the second text's first temporary
// continues at _tmp_3.
TEST(Lowering, TemporariesCountOnAcrossTexts) {
    EXPECT_EQ(lowerText(":a + :b * 2"), (std::vector<std::string>{"Rule{Multiply(:b, 2) => :_tmp_1}",
                                                                   "Rule{Add(:a, :_tmp_1)}"}));
    // The Add above used up _tmp_2 although no statement keeps it.
    auto parsed = parseText("X(Y(:z))");
    RecordingHandler handler;
    Transformer(handler).transform(*parsed.chain);
    EXPECT_EQ(printStatements(*parsed.chain), (std::vector<std::string>{"Rule{Y(:z) => :_tmp_3}", "Rule{X(:_tmp_3)}"}));
}

TEST(Lowering, TemporariesAndLabelsShareNothingButCountTheirOwn) {
    // Temporaries and labels have separate counters that every Transformer shares. Labels count
    // across all prefixes, so "else_1" is followed by "endif_2" and "case_3"; the next temporary
    // is _tmp_2.
    Transformer::resetCountersForTesting();
    RecordingHandler handler;
    Transformer t(handler);
    EXPECT_EQ(t.makeTempVar(), "_tmp_1");
    EXPECT_EQ(t.makeLabel("else"), "else_1");
    EXPECT_EQ(t.makeLabel("endif"), "endif_2");
    EXPECT_EQ(Transformer(handler).makeLabel("case"), "case_3");
    EXPECT_EQ(Transformer(handler).makeTempVar(), "_tmp_2");
}

// Shows which nodes lowering must rewrite: operator nodes, Not calls, calls that hold a call, and
// arrays that hold a Not, also inside a call argument. Calls without nested calls, arrays that
// hold a non-Not call, keyword arguments even when their value nests a call, and durations are
// left alone.
TEST(Lowering, NeedsLowering) {
    RecordingHandler handler;
    Transformer t(handler);
    auto notCall = call("Not", list(ref("a")));
    auto plain = call("Foo", list(ref("a"), lit(1)));
    auto nested = call("Foo", list(call("Bar")));
    auto arrayOfCall = std::make_unique<ArrayExpr>(at(1, 1));
    arrayOfCall->elements.push_back(call("Bar"));
    auto arrayOfNot = std::make_unique<ArrayExpr>(at(1, 1));
    arrayOfNot->elements.push_back(call("Not"));
    auto keyword = std::make_unique<KeywordArgExpr>(at(1, 1));
    keyword->name = "k";
    keyword->value = call("Bar", list(call("Baz")));
    auto callWithArrayOfNot = call("Foo");
    callWithArrayOfNot->args.push_back(std::make_unique<ArrayExpr>(at(1, 1)));
    static_cast<ArrayExpr*>(callWithArrayOfNot->args[0].get())->elements.push_back(call("Not"));
    auto unary = std::make_unique<UnaryExpr>(at(1, 1));
    unary->operand = ref("a");

    // A null pointer is accepted and answers false.
    EXPECT_FALSE(t.needsLowering(nullptr));
    EXPECT_FALSE(t.needsLowering(ref("a").get()));
    EXPECT_FALSE(t.needsLowering(lit(1).get()));
    EXPECT_TRUE(t.needsLowering(binary(TokenType::Plus, ref("a"), lit(1)).get()));
    EXPECT_TRUE(t.needsLowering(unary.get()));
    EXPECT_TRUE(t.needsLowering(notCall.get()));
    EXPECT_FALSE(t.needsLowering(plain.get()));
    EXPECT_TRUE(t.needsLowering(nested.get()));
    EXPECT_FALSE(t.needsLowering(arrayOfCall.get()));
    EXPECT_TRUE(t.needsLowering(arrayOfNot.get()));
    EXPECT_TRUE(t.needsLowering(callWithArrayOfNot.get()));
    EXPECT_FALSE(t.needsLowering(keyword.get()));
    EXPECT_FALSE(t.needsLowering(std::make_unique<DurationExpr>(at(1, 1)).get()));
}

TEST(Lowering, LowerExpressionOfAFieldReferenceIsItsField) {
    RecordingHandler handler;
    Transformer t(handler);
    ExprPtr e = ref("f", "t");
    // The result is the field name without its table, and no statements are needed to produce it.
    LoweredExpr lowered = t.lowerExpression(e, at(1, 1));
    EXPECT_EQ(lowered.resultVar, "f");
    EXPECT_TRUE(lowered.stmts.empty());

    ExprList others;
    others.push_back(lit(1));
    others.push_back(std::make_unique<ArrayExpr>(at(1, 1)));
    others.push_back(std::make_unique<KeywordArgExpr>(at(1, 1)));
    others.push_back(std::make_unique<DurationExpr>(at(1, 1)));
    // Literals, arrays, keyword arguments and durations are all refused with the same generic
    // message.
    for (ExprPtr& other : others) {
        try {
            t.lowerExpression(other, at(1, 1));
            ADD_FAILURE() << "no error";
        } catch (const SyntaxError& e) {
            EXPECT_STREQ(e.what(), "Cannot lower expression of this type");
        }
    }
}

// Lowering an unfolded tree directly: each operator node becomes a call into a new temporary.
// Multiply is lowered first into _tmp_1, then Add reads it and writes _tmp_2, which is the result.
TEST(Lowering, OperatorNodesOfAnUnfoldedTree) {
    Transformer::resetCountersForTesting();
    RecordingHandler handler;
    Transformer t(handler);

    auto sum = binary(TokenType::Plus, ref("a"), binary(TokenType::Star, ref("b"), lit(2)));
    LoweredExpr lowered = t.lowerBinaryExpr(sum.get());
    EXPECT_EQ(lowered.resultVar, "_tmp_2");
    EXPECT_EQ(printed(lowered.stmts),
              (std::vector<std::string>{"Rule{Multiply(:b, 2) => :_tmp_1}", "Rule{Add(:a, :_tmp_1) => :_tmp_2}"}));

    // Unary minus becomes Multiply(-1, operand).
    auto negate = std::make_unique<UnaryExpr>(at(1, 1));
    negate->op = TokenType::Minus;
    negate->operand = ref("n");
    EXPECT_EQ(printed(t.lowerUnaryExpr(negate.get()).stmts),
              (std::vector<std::string>{"Rule{Multiply(-1, :n) => :_tmp_3}"}));

    // Not of a field makes the field its input, table kept, and passes Not no arguments.
    auto notField = std::make_unique<UnaryExpr>(at(1, 1));
    notField->op = TokenType::Not;
    notField->operand = ref("f", "t");
    EXPECT_EQ(printed(t.lowerUnaryExpr(notField.get()).stmts),
              (std::vector<std::string>{"Rule{@t:f => Not() => :_tmp_4}"}));

    // Not of a call lowers the call into a temporary first, then applies Not to it, which uses two
    // temporaries.
    auto notCall = std::make_unique<UnaryExpr>(at(1, 1));
    notCall->op = TokenType::Not;
    notCall->operand = call("IsNull", list(ref("x")));
    EXPECT_EQ(printed(t.lowerUnaryExpr(notCall.get()).stmts),
              (std::vector<std::string>{"Rule{IsNull(:x) => :_tmp_5}", "Rule{:_tmp_5 => Not() => :_tmp_6}"}));

    // Not of a literal passes the literal as an argument, since there is no field to read.
    auto notLiteral = std::make_unique<UnaryExpr>(at(1, 1));
    notLiteral->op = TokenType::Not;
    notLiteral->operand = lit(true);
    EXPECT_EQ(printed(t.lowerUnaryExpr(notLiteral.get()).stmts),
              (std::vector<std::string>{"Rule{Not(true) => :_tmp_7}"}));
}

TEST(Lowering, BrokenOperatorNodesAreRefused) {
    RecordingHandler handler;
    Transformer t(handler);
    auto expectError = [](auto&& f, const char* message) {
        try {
            f();
            ADD_FAILURE() << "no error, expected " << message;
        } catch (const SyntaxError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    };
    // Both operands are null here, yet the message names the left one: left is checked before
    // right.
    auto noLeft = binary(TokenType::Plus, nullptr, nullptr);
    expectError([&] { t.lowerBinaryExpr(noLeft.get()); }, "BinaryExpr has null left operand - parser bug");
    auto noRight = binary(TokenType::Plus, ref("a"), nullptr);
    expectError([&] { t.lowerBinaryExpr(noRight.get()); }, "BinaryExpr has null right operand - parser bug");
    auto unknown = binary(TokenType::Comma, ref("a"), ref("b"));
    expectError([&] { t.lowerBinaryExpr(unknown.get()); }, "Unknown binary operator");
    auto unknownUnary = std::make_unique<UnaryExpr>(at(1, 1));
    unknownUnary->op = TokenType::Plus;
    expectError([&] { t.lowerUnaryExpr(unknownUnary.get()); }, "Unknown unary operator");
    ExprStmt empty(at(1, 1));
    // An expression statement whose expression is null is refused before anything is lowered.
    expectError([&] { t.transformExprStmt(&empty); }, "ExprStmt has null expression - parser bug");
}

TEST(Lowering, ResultCommitStatement) {
    RecordingHandler handler;
    Transformer t(handler);
    // The commit statement reads the variable with Use, making its value the statement's result.
    EXPECT_EQ(printStmt(t.makeResultCommitStmt("r", at(1, 1)).get()), "Rule{Use(:r)}");
}

TEST(Lowering, ErrorsOfTheExpressionSide) {
    // Arrays that nest a Not or a call, an array as an If condition, and array, duration or
    // array-of-call case values all reach lowerExpression, which refuses them with the generic
    // message.
    for (const char* text : {"Foo([Not(:x)])", "Foo([Bar(Baz(:x))])", "[Not(:x)] => :y", "If ([Not(:x)]) { }",
                             "Switch (:a) { Case [1]: X() }", "Switch (:a) { Case 5d: X() }",
                             "Switch (:a) { Case [Y()]: X() }"}) {
        try {
            lowerText(text);
            ADD_FAILURE() << text << ": no error";
        } catch (const SyntaxError& e) {
            EXPECT_STREQ(e.what(), "Cannot lower expression of this type") << text;
        }
    }
}

// ---------------------------------------------------------------- statement lowering

INSTANTIATE_TEST_SUITE_P(
    RuleStatements, LoweringGolden,
    ::testing::Values(
        GoldenCase{"F(G(:x), 2) || H(K(:y)) => :z",
                   {"Rule{G(:x) => :_tmp_1}", "Rule{K(:y) => :_tmp_2}", "Rule{F(:_tmp_1, 2) || H(:_tmp_2) => :z}"}},
        GoldenCase{":a, @t:b => Foo(1)[3] => :c", {"Rule{:a, @t:b => Foo(1)[3] => :c}"}},
        GoldenCase{"X(:a + 1)", {"Rule{Add(:a, 1) => :_tmp_1}", "Rule{X(:_tmp_1)}"}}));

// Trace of the first row: the condition is computed into _tmp_1 with :code as input, and JumpIf
// goes to else_1 when it is false. Both branches write the shared result _tmp_2, which is
// committed with Use after endif_2. The else label number is used up even without an Else, hence
// endif_2. A plain field condition is tested directly and keeps only its field name (@t:f gives
// :f), while TRUE is first set into a temporary. A nested If takes labels 3 and 4.
INSTANTIATE_TEST_SUITE_P(
    If, LoweringGolden,
    ::testing::Values(
        GoldenCase{"If (:code = 1) { SetValue(10) } Else { SetValue(20) }",
                   {"Rule{:code => Equal(:code, 1) => :_tmp_1}", "JumpIf(:_tmp_1 = false -> else_1)",
                    "Rule{SetValue(10) => :_tmp_2}", "Jump(endif_2)", "Mark(else_1)", "Rule{SetValue(20) => :_tmp_2}",
                    "Mark(endif_2)", "Rule{Use(:_tmp_2)}"}},
        // Where no variable holds the value before the If (the handler names none), the If's value
        // is where the row's path left it: no variable is made to hold it.
        GoldenCase{"If (:flag) { SetValue(1) }",
                   {"JumpIf(:flag = false -> endif_2)", "Rule{SetValue(1)}", "Mark(endif_2)"}},
        // Branches that end with named outputs commit nothing, but the temporary is used up.
        GoldenCase{"If (:a) { X() => :o } Else { Y() => :o } Z(W(:b))",
                   {"JumpIf(:a = false -> else_1)", "Rule{X() => :o}", "Jump(endif_2)", "Mark(else_1)",
                    "Rule{Y() => :o}", "Mark(endif_2)", "Rule{W(:b) => :_tmp_2}", "Rule{Z(:_tmp_2)}"}},
        // A block ending the branch gives its result, as it does at the top level.
        GoldenCase{"If (:a) { { X() } }", {"JumpIf(:a = false -> endif_2)", "Block{Rule{X()}}", "Mark(endif_2)"}},
        GoldenCase{"If (@t:f) { }", {"JumpIf(:f = false -> endif_2)", "Mark(endif_2)"}},
        GoldenCase{"If (:a) { X() } Else { If (:b) { Y() } }",
                   {"JumpIf(:a = false -> else_1)", "Rule{X()}", "Jump(endif_2)", "Mark(else_1)",
                    "JumpIf(:b = false -> endif_4)", "Rule{Y()}", "Mark(endif_4)", "Mark(endif_2)"}},
        GoldenCase{"If (TRUE) { X() }",
                   {"Rule{SetValue(true) => :_tmp_1}", "JumpIf(:_tmp_1 = false -> endif_2)", "Rule{X()}",
                    "Mark(endif_2)"}},
        GoldenCase{"If (IsNull(:x)) { X() }",
                   {"Rule{:x => IsNull(:x) => :_tmp_1}", "JumpIf(:_tmp_1 = false -> endif_2)", "Rule{X()}",
                    "Mark(endif_2)"}},
        GoldenCase{"If (!:x) { X() }",
                   {"Rule{:x => Not() => :_tmp_1}", "JumpIf(:_tmp_1 = false -> endif_2)", "Rule{X()}",
                    "Mark(endif_2)"}},
        GoldenCase{"If (:a > 1 && :b) { :c + 1 => :d }",
                   {"Rule{GreaterThan(:a, 1) => :_tmp_1}", "Rule{And(:_tmp_1, :b) => :_tmp_2}",
                    "JumpIf(:_tmp_2 = false -> endif_2)", "Rule{Add(:c, 1) => :d}", "Mark(endif_2)"}}));

// The subject is compared with each case by Equal on the subject as input; JumpIf goes to the case
// label when the result is true, and after all comparisons a Jump goes to default or to the end.
// endswitch_1 is made before any case label, and every branch ends with a jump to it. When Default
// appears twice, the last one becomes the jump target. A regex case matches into a temporary and
// is taken when the match is greater than "". A field or call case is a second input of Equal().
INSTANTIATE_TEST_SUITE_P(
    Switch, LoweringGolden,
    ::testing::Values(
        GoldenCase{"Switch (:code) { Case 1: SetValue(10) Case 2: SetValue(20) Default: SetValue(0) }",
                   {"Rule{:code => Equal(1) => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)",
                    "Rule{:code => Equal(2) => :_tmp_2}", "JumpIf(:_tmp_2 = true -> case_3)", "Jump(default_4)",
                    "Mark(case_2)", "Rule{SetValue(10) => :_tmp_3}", "Jump(endswitch_1)", "Mark(case_3)",
                    "Rule{SetValue(20) => :_tmp_3}", "Jump(endswitch_1)", "Mark(default_4)",
                    "Rule{SetValue(0) => :_tmp_3}", "Jump(endswitch_1)", "Mark(endswitch_1)", "Rule{Use(:_tmp_3)}"}},
        GoldenCase{"Switch (:a) { Case \"x\": X() }",
                   {"Rule{:a => Equal(\"x\") => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)", "Jump(endswitch_1)",
                    "Mark(case_2)", "Rule{X()}", "Jump(endswitch_1)", "Mark(endswitch_1)"}},
        GoldenCase{"Switch (:a) { }", {"Jump(endswitch_1)", "Mark(endswitch_1)"}},
        GoldenCase{"Switch (:a) { Default: X() Case 1: Y() Default: Z() }",
                   {"Rule{:a => Equal(1) => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_3)", "Jump(default_4)",
                    "Mark(default_2)", "Rule{X() => :_tmp_2}", "Jump(endswitch_1)", "Mark(case_3)",
                    "Rule{Y() => :_tmp_2}", "Jump(endswitch_1)", "Mark(default_4)", "Rule{Z() => :_tmp_2}",
                    "Jump(endswitch_1)", "Mark(endswitch_1)", "Rule{Use(:_tmp_2)}"}},
        // A regular expression case is taken when Regex finds a (non-empty) match.
        GoldenCase{"Switch (:code) { Case /^A/: X() }",
                   {"Rule{:code => Regex({\"@type\":\"Regex\",\"regex\":\"^A\"}) => :_tmp_2}",
                    "Rule{:_tmp_2 => GreaterThan(:_tmp_2, \"\") => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)",
                    "Jump(endswitch_1)", "Mark(case_2)", "Rule{X()}", "Jump(endswitch_1)", "Mark(endswitch_1)"}},
        GoldenCase{"Switch (:d) { Case '2020-01-02': X() => :o }",
                   {"Rule{:d => Equal({\"@type\":\"Date\",\"year\":2020,\"month\":1,\"day\":2,\"hour\":0,"
                    "\"minute\":0,\"second\":0}) => :_tmp_1}",
                    "JumpIf(:_tmp_1 = true -> case_2)", "Jump(endswitch_1)", "Mark(case_2)", "Rule{X() => :o}",
                    "Jump(endswitch_1)", "Mark(endswitch_1)"}},
        GoldenCase{"Switch (:code) { Case @t:other: X() => :o }",
                   {"Rule{:code, :other => Equal() => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)",
                    "Jump(endswitch_1)", "Mark(case_2)", "Rule{X() => :o}", "Jump(endswitch_1)",
                    "Mark(endswitch_1)"}},
        GoldenCase{"Switch (:code) { Case Up(:x): X() => :o }",
                   {"Rule{Up(:x) => :_tmp_2}", "Rule{:code, :_tmp_2 => Equal() => :_tmp_1}",
                    "JumpIf(:_tmp_1 = true -> case_2)", "Jump(endswitch_1)", "Mark(case_2)", "Rule{X() => :o}",
                    "Jump(endswitch_1)", "Mark(endswitch_1)"}},
        GoldenCase{"Switch (Up(:x)) { Default: X() }",
                   {"Rule{:x => Up(:x) => :_tmp_1}", "Jump(default_2)", "Mark(default_2)", "Rule{X() => :_tmp_2}",
                    "Jump(endswitch_1)", "Mark(endswitch_1)", "Rule{Use(:_tmp_2)}"}},
        GoldenCase{"Switch (5) { Default: }",
                   {"Rule{SetValue(5) => :_tmp_1}", "Jump(default_2)", "Mark(default_2)", "Jump(endswitch_1)",
                    "Mark(endswitch_1)"}}));

// Each "=>" stage becomes its own rule that reads the pipeline's first fields again, and only the
// last stage keeps the written output. A run of "|" stages becomes one ForEach. Arguments of "=>"
// stages are lowered ahead of their rule, while those of for-each stages are not, and "[]" prints
// as [-1].
INSTANTIATE_TEST_SUITE_P(
    Pipelines, LoweringGolden,
    ::testing::Values(
        GoldenCase{":x => F(1) | G() | H() => :y", {"Rule{:x => F(1)}", "ForEach{G(), H() => :y}"}},
        GoldenCase{":a => F() => G() => H() => :y", {"Rule{:a => F()}", "Rule{:a => G()}", "Rule{:a => H() => :y}"}},
        GoldenCase{":a => F() | G() => H() => :y", {"Rule{:a => F()}", "ForEach{G()}", "Rule{:a => H() => :y}"}},
        GoldenCase{":a => F(G(:x)) => H(:b + 1) => :y",
                   {"Rule{G(:x) => :_tmp_1}", "Rule{:a => F(:_tmp_1)}", "Rule{Add(:b, 1) => :_tmp_2}",
                    "Rule{:a => H(:_tmp_2) => :y}"}},
        // The arguments of for-each stages are not lowered.
        GoldenCase{":a => F() | G(H(:x)) => :y", {"Rule{:a => F()}", "ForEach{G(H(:x)) => :y}"}},
        GoldenCase{"F()[2] => G()[] => :y", {"Rule{F()[2]}", "Rule{G()[-1] => :y}"}}));

// Inside a fallback, a branch without its own output gets the declared name (:x) on its last rule.
// Each lowered call uses up a temporary number even when it writes a named output, so the second
// block's first temporary is _tmp_3. An If inside a parallel block commits its result like a
// top-level one, and a named copy becomes Use.
INSTANTIATE_TEST_SUITE_P(
    Blocks, LoweringGolden,
    ::testing::Values(
        GoldenCase{"{ :a + :b * 2 => :x } (:x) || { Y(Z()) }",
                   {"Fallback(x){Block{Rule{Multiply(:b, 2) => :_tmp_1}; Rule{Add(:a, :_tmp_1) => :x}}(:x) || "
                    "Block{Rule{Z() => :_tmp_3}; Rule{Y(:_tmp_3) => :x}}}"}},
        GoldenCase{"{ If (:a) { X() } } ++ { :b => :c }",
                   {"Parallel(){Block{JumpIf(:a = false -> endif_2); Rule{X() => :_tmp_1}; Mark(endif_2); "
                    "Rule{Use(:_tmp_1)}} ++ Block{Rule{:b => Use(:b) => :c}}}"}},
        // The declared name holds the block's value: its last statement's.
        GoldenCase{"{ 5 => :x { Y(Z()) } } (:x)",
                   {"Block{Rule{SetValue(5) => :x}; Block{Rule{Z() => :_tmp_1}; Rule{Y(:_tmp_1) => :x}}}(:x)"}}));

// A first If without Else or Switch without Default of a text that starts from a field's value
// gets a branch of its own that keeps that value where none of the written branches runs.
TEST(Lowering, ALoneIfOrSwitchFirstInTheTextKeepsTheStartingValue) {
    struct Case {
        const char* text;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"If (:flag) { SetValue(1) }",
         {"JumpIf(:flag = false -> else_1)", "Rule{SetValue(1) => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)",
          "Rule{:n => Use(:n) => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {"Switch (:code) { Case 1: SetValue(10) }",
         {"Rule{:code => Equal(1) => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)", "Jump(default_3)", "Mark(case_2)",
          "Rule{SetValue(10) => :_tmp_2}", "Jump(endswitch_1)", "Mark(default_3)",
          "Rule{:n => Use(:n) => :_tmp_2}",
          "Jump(endswitch_1)", "Mark(endswitch_1)", "Rule{Use(:_tmp_2)}"}},
        // A branch that writes a variable of its own: the If's value is that variable where the branch
        // runs, and the starting value where it does not.
        {"If (:flag) { SetValue(1) => :x }",
         {"JumpIf(:flag = false -> else_1)", "Rule{SetValue(1) => :x}", "Rule{:x => Use(:x) => :_tmp_1}",
          "Jump(endif_2)", "Mark(else_1)", "Rule{:n => Use(:n) => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        // A written Else or Default needs nothing kept.
        {"If (:flag) { SetValue(1) } Else { SetValue(2) }",
         {"JumpIf(:flag = false -> else_1)", "Rule{SetValue(1) => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)",
          "Rule{SetValue(2) => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {"Switch (:code) { Case 1: SetValue(10) Default: SetValue(0) }",
         {"Rule{:code => Equal(1) => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)", "Jump(default_3)", "Mark(case_2)",
          "Rule{SetValue(10) => :_tmp_2}", "Jump(endswitch_1)", "Mark(default_3)", "Rule{SetValue(0) => :_tmp_2}",
          "Jump(endswitch_1)", "Mark(endswitch_1)", "Rule{Use(:_tmp_2)}"}},
        // After another statement, the value that statement left is kept instead.
        {"X() => :a\nIf (:flag) { SetValue(1) }",
         {"Rule{X() => :a}", "JumpIf(:flag = false -> else_1)", "Rule{SetValue(1) => :_tmp_1}", "Jump(endif_2)",
          "Mark(else_1)", "Rule{:a => Use(:a) => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
    };
    // startingValue is the handler's answer for which variable holds the value before the text.
    // With "n", the added branch copies :n into the result temporary.
    RecordingHandler::Options options;
    options.startingValue = "n";
    for (const Case& c : cases) {
        // Shows which row failed, since all rows run in one test.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowerText(c.text, options), c.statements);
    }
}

// A pipeline text, the rule names the handler reports as aggregating and as taking no input, and
// the expected lowering.
struct PipelineAnswers {
    const char* text;
    std::set<std::string> aggregating;
    std::set<std::string> noInput;
    std::vector<std::string> statements;
};

std::ostream& operator<<(std::ostream& os, const PipelineAnswers& c) { return os << c.text; }

class PipelineWithAnswers : public ::testing::TestWithParam<PipelineAnswers> {};

TEST_P(PipelineWithAnswers, Matches) {
    const PipelineAnswers& c = GetParam();
    RecordingHandler::Options options;
    options.aggregating = c.aggregating;
    options.noInput = c.noInput;
    EXPECT_EQ(lowerText(c.text, options), c.statements);
}

// In the first row G aggregates: the stages up to G read :a, :b, the written output :y moves onto
// G, and H reads :y. A no-input rule may come first, and its rule then has no input fields. When
// the first stage aggregates before a ForEach, both write :y. For-each stages are never asked
// whether they take input, so G in the last row changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Lowering, PipelineWithAnswers,
    ::testing::Values(
        PipelineAnswers{":a, :b => F() => G() => H() => :y",
                        {"G"},
                        {},
                        {"Rule{:a, :b => F()}", "Rule{:a, :b => G() => :y}", "Rule{:y => H()}"}},
        // A rule without input may start a pipeline.
        PipelineAnswers{"F() => G() => :y", {}, {"F"}, {"Rule{F()}", "Rule{G() => :y}"}},
        PipelineAnswers{":a => F() | G() | H() => :y",
                        {"F"},
                        {},
                        {"Rule{:a => F() => :y}", "ForEach{G(), H() => :y}"}},
        // for-each stages are never asked whether they take input.
        PipelineAnswers{":a => F() | G() => :y", {}, {"G"}, {"Rule{:a => F()}", "ForEach{G() => :y}"}}));

TEST(Lowering, APipelineStageWithoutInputAfterTheFirstIsRefused) {
    RecordingHandler::Options options;
    options.noInput = {"G"};
    try {
        // G takes no input and is not first, so lowering throws instead of giving G the pipeline's
        // fields.
        lowerText(":a => F() => G() => H() => :y", options);
        FAIL() << "no error";
    } catch (const SyntaxError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "`G' takes no input of its own, so it can only be the first step of a `=>' chain \xE2\x80\x94 here "
                  "it would discard everything piped into it. Put it first, or give it its own logic line.");
    }
}

TEST(Lowering, PipelineQueriesComeInOrder) {
    Transformer::resetCountersForTesting();
    auto parsed = parseText(":a => F() => G() | H() => K() => :y");
    ASSERT_FALSE(parsed.hadError);
    RecordingHandler::Options options;
    options.aggregating = {"K"};
    options.recordQueries = true;
    RecordingHandler handler(options);
    Transformer(handler).transform(*parsed.chain);
    // The order of queries: first isRuleAggregating for every "=>" stage (F, G, K, but not the
    // for-each H); then, stage by stage, isRuleNoInput for each stage after the first, followed by
    // isRuleAggregating.
    EXPECT_EQ(handler.lines(), (std::vector<std::string>{
                                   "isRuleAggregating F -> false", "isRuleAggregating G -> false",
                                   "isRuleAggregating K -> true", "isRuleAggregating F -> false",
                                   "isRuleNoInput G -> false", "isRuleAggregating G -> false",
                                   "isRuleNoInput K -> false", "isRuleAggregating K -> true"}));
    // K aggregates but is already last with the output :y, so the lowering is the same as without
    // any answers.
    EXPECT_EQ(printStatements(*parsed.chain),
              (std::vector<std::string>{"Rule{:a => F()}", "Rule{:a => G()}", "ForEach{H()}", "Rule{:a => K() => :y}"}));
}

TEST(Lowering, LocationsComeFromTheReplacedStatement) {
    Transformer::resetCountersForTesting();
    auto parsed = parseText("X()\n  If (IsNull(:x)) { Y(Z()) }");
    ASSERT_FALSE(parsed.hadError);
    RecordingHandler handler;
    Transformer(handler).transform(*parsed.chain);
    const StmtList& s = parsed.chain->statements;
    // X() is given a name for the If to keep its value by where it runs no branch.
    ASSERT_EQ(s.size(), 10u);
    // X's temporary is _tmp_4, made after the If's own temporaries (condition _tmp_1, result
    // _tmp_2, Z's _tmp_3), because it is added only once the If needs a value to keep.
    EXPECT_EQ(printStmt(s[0].get()), "Rule{X() => :_tmp_4}");
    EXPECT_EQ(s[0]->location.line, 1u);
    EXPECT_EQ(printStmt(s[7].get()), "Rule{:_tmp_4 => Use(:_tmp_4) => :_tmp_2}");
    // The added copy takes the If's location, not X's.
    EXPECT_EQ(s[7]->location, s[1]->location);
    // The operand statement and the jump take the If's place; the moved call keeps its own.
    EXPECT_EQ(s[1]->location.line, 2u);
    EXPECT_EQ(s[1]->location.column, 3u);
    auto* operand = static_cast<RuleStmt*>(s[1].get());
    EXPECT_EQ(operand->inputFields.front().location, s[1]->location);
    // The moved IsNull call keeps its own position: in "  If (IsNull" it starts at column 7.
    EXPECT_EQ(operand->calls.front()->location.column, 7u);
    EXPECT_EQ(s[2]->location, s[1]->location);
    // Z() nested in Y: the statement that computes it is located at Z. (_tmp_2 is the If's result.)
    auto* inner = static_cast<RuleStmt*>(s[3].get());
    EXPECT_EQ(printStmt(inner), "Rule{Z() => :_tmp_3}");
    // In "  If (IsNull(:x)) { Y(Z()) }", Z starts at column 23.
    EXPECT_EQ(inner->location.column, 23u);
}

}  // namespace
