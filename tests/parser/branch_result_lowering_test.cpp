// How an If or Switch hands its branch result on: when fields are read after it the result is
// passed on reading that result alone, so the other fields stay in scope; a Break in a branch
// gives no result to pass on; a nested If keeps the starting value as the outer one does; a block
// or group ending a branch is the branch's result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lowering_support.h"

namespace {

using parser_test::lowerText;
using parser_test::RecordingHandler;

TEST(BranchResultLowering, AResultIsPassedOnReadingItAloneWhenStatementsFollow) {
    struct Case {
        const char* text;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        // Last in the text: the commit takes the field's value from the result as before.
        {"If (:a) { X() } Else { Y() }",
         {"JumpIf(:a = false -> else_1)", "Rule{X() => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)",
          "Rule{Y() => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        // Followed by a statement: the commit reads the result alone.
        {"If (:a) { X() } Else { Y() }\n:y => Z()",
         {"JumpIf(:a = false -> else_1)", "Rule{X() => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)",
          "Rule{Y() => :_tmp_1}", "Mark(endif_2)", "Rule{:_tmp_1 => Use(:_tmp_1)}", "Rule{:y => Z()}"}},
        {"Switch (:c) { Case 1: X() Default: Y() }\n:y => Z()",
         {"Rule{:c => Equal(1) => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)", "Jump(default_3)",
          "Mark(case_2)", "Rule{X() => :_tmp_2}", "Jump(endswitch_1)", "Mark(default_3)", "Rule{Y() => :_tmp_2}",
          "Jump(endswitch_1)", "Mark(endswitch_1)", "Rule{:_tmp_2 => Use(:_tmp_2)}", "Rule{:y => Z()}"}},
        // A nested If hands its result to the outer one reading it alone, beside a branch that
        // reads another field.
        {"If (:a) { If (:b) { X() } Else { Y() } } Else { :y => Z() }",
         {"JumpIf(:a = false -> else_1)", "JumpIf(:b = false -> else_3)", "Rule{X() => :_tmp_2}",
          "Jump(endif_4)", "Mark(else_3)", "Rule{Y() => :_tmp_2}", "Mark(endif_4)",
          "Rule{:_tmp_2 => Use(:_tmp_2) => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)", "Rule{:y => Z() => :_tmp_1}",
          "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        // Break gives no value: the branch is not wired, and with no other branch there is no
        // result to commit.
        {"If (:a) { Break() }", {"JumpIf(:a = false -> endif_2)", "Rule{Break()}", "Mark(endif_2)"}},
        {"If (:a) { Break() } Else { X() }",
         {"JumpIf(:a = false -> else_1)", "Rule{Break()}", "Jump(endif_2)", "Mark(else_1)", "Rule{X() => :_tmp_1}",
          "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowerText(c.text), c.statements);
    }
}

// An If without Else or a Switch without Default that opens a branch of one that keeps the
// starting value keeps it too: where it runs none of its own branches, its result is that value.
TEST(BranchResultLowering, AnIfOpeningAKeepingBranchKeepsTheStartingValueToo) {
    struct Case {
        const char* text;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"If (:a) { If (:b) { X() } }",
         {"JumpIf(:a = false -> else_1)", "JumpIf(:b = false -> else_3)", "Rule{X() => :_tmp_2}", "Jump(endif_4)",
          "Mark(else_3)", "Rule{:n => Use(:n) => :_tmp_2}", "Mark(endif_4)",
          "Rule{:_tmp_2 => Use(:_tmp_2) => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)",
          "Rule{:n => Use(:n) => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {"If (:a) { X() } Else { If (:b) { Y() } }",
         {"JumpIf(:a = false -> else_1)", "Rule{X() => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)",
          "JumpIf(:b = false -> else_3)", "Rule{Y() => :_tmp_2}", "Jump(endif_4)", "Mark(else_3)",
          "Rule{:n => Use(:n) => :_tmp_2}", "Mark(endif_4)", "Rule{:_tmp_2 => Use(:_tmp_2) => :_tmp_1}",
          "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {"Switch (:c) { Case 1: If (:b) { X() } Default: Y() }",
         {"Rule{:c => Equal(1) => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)", "Jump(default_3)",
          "Mark(case_2)", "JumpIf(:b = false -> else_4)", "Rule{X() => :_tmp_3}", "Jump(endif_5)", "Mark(else_4)",
          "Rule{:n => Use(:n) => :_tmp_3}", "Mark(endif_5)", "Rule{:_tmp_3 => Use(:_tmp_3) => :_tmp_2}",
          "Jump(endswitch_1)", "Mark(default_3)", "Rule{Y() => :_tmp_2}", "Jump(endswitch_1)", "Mark(endswitch_1)",
          "Rule{Use(:_tmp_2)}"}},
        // After another statement of the branch, the value that statement left is kept.
        {"If (:a) { X() => :x\nIf (:b) { Y() } } Else { Z() }",
         {"JumpIf(:a = false -> else_1)", "Rule{X() => :x}", "JumpIf(:b = false -> else_3)",
          "Rule{Y() => :_tmp_2}", "Jump(endif_4)", "Mark(else_3)", "Rule{:x => Use(:x) => :_tmp_2}", "Mark(endif_4)",
          "Rule{:_tmp_2 => Use(:_tmp_2) => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)", "Rule{Z() => :_tmp_1}",
          "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
    };
    RecordingHandler::Options options;
    options.startingValue = "n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowerText(c.text, options), c.statements);
    }
}

// An If without Else or a Switch without Default that follows another statement keeps the value that
// statement left where it runs none of its branches: a named result is read by its name, and a result
// without a name is given a temporary to be read by.
TEST(BranchResultLowering, AnIfAfterAStatementKeepsTheValueThatStatementLeft) {
    struct Case {
        const char* text;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"X() => :w\nIf (:f) { Y() }",
         {"Rule{X() => :w}", "JumpIf(:f = false -> else_1)", "Rule{Y() => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)",
          "Rule{:w => Use(:w) => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {":v => X()\nIf (:f) { Y() }",
         {"Rule{:v => X() => :_tmp_2}", "JumpIf(:f = false -> else_1)", "Rule{Y() => :_tmp_1}", "Jump(endif_2)",
          "Mark(else_1)", "Rule{:_tmp_2 => Use(:_tmp_2) => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {"X() => :w\nSwitch (:c) { Case 1: Y() }",
         {"Rule{X() => :w}", "Rule{:c => Equal(1) => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)",
          "Jump(default_3)", "Mark(case_2)", "Rule{Y() => :_tmp_2}", "Jump(endswitch_1)", "Mark(default_3)",
          "Rule{:w => Use(:w) => :_tmp_2}", "Jump(endswitch_1)", "Mark(endswitch_1)", "Rule{Use(:_tmp_2)}"}},
        // After another If: its result, passed on under a name.
        {"If (:f) { X() }\nIf (:g) { Y() }",
         {"JumpIf(:f = false -> else_1)", "Rule{X() => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)",
          "Rule{:n => Use(:n) => :_tmp_1}", "Mark(endif_2)", "Rule{:_tmp_1 => Use(:_tmp_1) => :_tmp_3}",
          "JumpIf(:g = false -> else_3)", "Rule{Y() => :_tmp_2}", "Jump(endif_4)", "Mark(else_3)",
          "Rule{:_tmp_3 => Use(:_tmp_3) => :_tmp_2}", "Mark(endif_4)", "Rule{Use(:_tmp_2)}"}},
        // After Spawn: the element, in each row of its own.
        {"Spawn(:arr)\nIf (:g) { X() }",
         {"Rule{Spawn(:arr) => :_tmp_2}", "JumpIf(:g = false -> else_1)", "Rule{X() => :_tmp_1}", "Jump(endif_2)",
          "Mark(else_1)", "Rule{:_tmp_2 => Use(:_tmp_2) => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        // After a block, the block's result.
        {"{ X() => :v } (:v)\nIf (:g) { Y() }",
         {"Block{Rule{X() => :v}}(:v)", "JumpIf(:g = false -> else_1)", "Rule{Y() => :_tmp_1}", "Jump(endif_2)",
          "Mark(else_1)", "Rule{:v => Use(:v) => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        // The first statement of a fallback block has no value before it in the block's own chain.
        {"{ If (:g) { X() } } || { Y() }",
         {"Fallback(){Block{JumpIf(:g = false -> endif_2); Rule{X() => :_tmp_1}; Mark(endif_2); Rule{Use(:_tmp_1)}} || "
          "Block{Rule{Y()}}}"}},
    };
    RecordingHandler::Options options;
    options.startingValue = "n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowerText(c.text, options), c.statements);
    }
}

// A block, a fallback group or a parallel group that ends a branch hands its result to the branch:
// a block run in line writes it itself or has its named result copied; a group's named result is
// copied, and a group without a name is given the branch's variable.
TEST(BranchResultLowering, ABlockOrGroupEndingABranchIsItsResult) {
    struct Case {
        const char* text;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"If (:a) { { X() => :v } (:v) } Else { Y() }",
         {"JumpIf(:a = false -> else_1)", "Block{Rule{X() => :v}; Rule{:v => Use(:v) => :_tmp_1}}(:v)",
          "Jump(endif_2)", "Mark(else_1)", "Rule{Y() => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {"If (:a) { Y() } Else { { X() } }",
         {"JumpIf(:a = false -> else_1)", "Rule{Y() => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)",
          "Block{Rule{X() => :_tmp_1}}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        // A group that names its result keeps that name, readable after the If; the branch's result
        // is a copy.
        {"If (:a) { { X() => :v } (:v) || { Y() => :v } (:v) } Else { Z() }",
         {"JumpIf(:a = false -> else_1)", "Fallback(v){Block{Rule{X() => :v}}(:v) || Block{Rule{Y() => :v}}(:v)}",
          "Rule{:v => Use(:v) => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)", "Rule{Z() => :_tmp_1}", "Mark(endif_2)",
          "Rule{Use(:_tmp_1)}"}},
        // The declared name holds the first block's value. With the only case writing it and no
        // value before the Switch, the group's variable is the Switch's value as it stands.
        {"Switch (:c) { Case 1: { :b => X() } (:v) ++ { Y() => :v } (:v) }",
         {"Rule{:c => Equal(1) => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)", "Jump(endswitch_1)",
          "Mark(case_2)", "Parallel(v){Block{Rule{:b => X() => :v}}(:v) ++ Block{Rule{Y() => :v}}(:v)}",
          "Jump(endswitch_1)", "Mark(endswitch_1)"}},
        // A block that ends with an If or a Switch whose branches each write the block's result.
        {"If (:a) { { If (:b) { X() => :v } Else { Y() => :v } } (:v) } Else { Z() }",
         {"JumpIf(:a = false -> else_1)",
          "Block{JumpIf(:b = false -> else_3); Rule{X() => :v}; Jump(endif_4); Mark(else_3); Rule{Y() => :v}; "
          "Mark(endif_4); Rule{:v => Use(:v) => :_tmp_1}}(:v)",
          "Jump(endif_2)", "Mark(else_1)", "Rule{Z() => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {"If (:a) { Z() } Else { { Switch (:c) { Case 1: X() => :v Default: Y() => :v } } (:v) }",
         {"JumpIf(:a = false -> else_1)", "Rule{Z() => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)",
          "Block{Rule{:c => Equal(1) => :_tmp_2}; JumpIf(:_tmp_2 = true -> case_4); Jump(default_5); Mark(case_4); "
          "Rule{X() => :v}; Jump(endswitch_3); Mark(default_5); Rule{Y() => :v}; Jump(endswitch_3); "
          "Mark(endswitch_3); Rule{:v => Use(:v) => :_tmp_1}}(:v)",
          "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {"If (:a) { Z() } Else { { If (:b) { X() => :v } Else { Y() => :v } } (:v) || { W() => :v } (:v) }",
         {"JumpIf(:a = false -> else_1)", "Rule{Z() => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)",
          "Fallback(v){Block{JumpIf(:b = false -> else_3); Rule{X() => :v}; Jump(endif_4); Mark(else_3); "
          "Rule{Y() => :v}; Mark(endif_4)}(:v) || Block{Rule{W() => :v}}(:v)}",
          "Rule{:v => Use(:v) => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        // Without a name as well.
        {"If (:a) { { X() } || { Y() } } Else { Z() }",
         {"JumpIf(:a = false -> else_1)", "Fallback(_tmp_1){Block{Rule{X() => :_tmp_1}} || Block{Rule{Y() => :_tmp_1}}}",
          "Jump(endif_2)", "Mark(else_1)", "Rule{Z() => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowerText(c.text), c.statements);
    }
}

}  // namespace

namespace {

// Every path through an If or a Switch hands its value to the construct: the branch that ran, an
// empty branch and a row that runs no branch (the value before it), a nested If or a block or
// group as the branch's last statement. Where every path leaves its value in one variable, that
// variable is the construct's value and nothing is copied.
TEST(BranchResultLowering, EveryPathHandsItsValueToTheConstruct) {
    struct Case {
        const char* text;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        // Every branch, the nested ones too, names v: v is the value.
        {"If (:g) { If (:a) { X() => :v } Else { Y() => :v } } Else { Z() => :v }",
         {"JumpIf(:g = false -> else_1)", "JumpIf(:a = false -> else_3)", "Rule{X() => :v}", "Jump(endif_4)",
          "Mark(else_3)", "Rule{Y() => :v}", "Mark(endif_4)", "Jump(endif_2)", "Mark(else_1)", "Rule{Z() => :v}",
          "Mark(endif_2)"}},
        // A sibling that gives its value no name: the nested If's variable is copied.
        {"If (:g) { If (:a) { X() => :v } Else { Y() => :v } } Else { Z() }",
         {"JumpIf(:g = false -> else_1)", "JumpIf(:a = false -> else_3)", "Rule{X() => :v}", "Jump(endif_4)",
          "Mark(else_3)", "Rule{Y() => :v}", "Mark(endif_4)", "Rule{:v => Use(:v) => :_tmp_1}", "Jump(endif_2)",
          "Mark(else_1)", "Rule{Z() => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        // An empty Then keeps the value before the If.
        {"If (:a) { } Else { X() }",
         {"JumpIf(:a = false -> else_1)", "Rule{:n => Use(:n) => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)",
          "Rule{X() => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {"Switch (:c) { Case 1: Default: X() }",
         {"Rule{:c => Equal(1) => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)", "Jump(default_3)", "Mark(case_2)",
          "Rule{:n => Use(:n) => :_tmp_2}", "Jump(endswitch_1)", "Mark(default_3)", "Rule{X() => :_tmp_2}",
          "Jump(endswitch_1)", "Mark(endswitch_1)", "Rule{Use(:_tmp_2)}"}},
        // Branches that name different variables, then an If that keeps the first one's value.
        {"If (:a) { X() } Else { Y() => :w }\nIf (:b) { Z() }",
         {"JumpIf(:a = false -> else_1)", "Rule{X() => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)", "Rule{Y() => :w}",
          "Rule{:w => Use(:w) => :_tmp_1}", "Mark(endif_2)", "Rule{:_tmp_1 => Use(:_tmp_1) => :_tmp_3}",
          "JumpIf(:b = false -> else_3)", "Rule{Z() => :_tmp_2}", "Jump(endif_4)", "Mark(else_3)",
          "Rule{:_tmp_3 => Use(:_tmp_3) => :_tmp_2}", "Mark(endif_4)", "Rule{Use(:_tmp_2)}"}},
        // A group whose first block holds an If without Else: the block starts from no value, so
        // the If's value is v where its branch runs and none where it does not; as a branch's last
        // statement the group's v is copied, and stays v.
        {"If (:g) { { If (:a) { X() => :v } } (:v) || { Y() => :v } (:v) } Else { Z() }",
         {"JumpIf(:g = false -> else_1)",
          "Fallback(v){Block{JumpIf(:a = false -> endif_4); Rule{X() => :v}; Rule{:v => Use(:v) => :_tmp_2}; "
          "Mark(endif_4); Rule{:_tmp_2 => Use(:_tmp_2) => :v}}(:v) || Block{Rule{Y() => :v}}(:v)}",
          "Rule{:v => Use(:v) => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)", "Rule{Z() => :_tmp_1}", "Mark(endif_2)",
          "Rule{Use(:_tmp_1)}"}},
        // A rule that maps in place works on the value the chain holds, by its name.
        {"If (:a) { M() }",
         {"JumpIf(:a = false -> else_1)", "Rule{:n => M()}", "Rule{:n => Use(:n) => :_tmp_1}", "Jump(endif_2)",
          "Mark(else_1)", "Rule{:n => Use(:n) => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {"X() => :w\nM() => :v", {"Rule{X() => :w}", "Rule{:w => M() => :v}"}},
        {"X() => :w\nM() || N()", {"Rule{X() => :w}", "Rule{:w => M() || N()}"}},
        // A block's declared name holds its value.
        {"{ X() } (:v)\nUse(:v)", {"Block{Rule{X() => :v}}(:v)", "Rule{Use(:v)}"}},
        {"{ } (:v)", {"Block{Rule{:n => Use(:n) => :v}}(:v)"}},
    };
    RecordingHandler::Options options;
    options.startingValue = "n";
    options.mappingInPlace = {"M"};
    options.noInput = {"N"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowerText(c.text, options), c.statements);
    }
}

// A rule without input on a line of its own (here N, which the handler says takes none, and Use)
// ends the other fields' scope for the rest of its statement list, at any depth: a later statement
// naming a field is refused when the text is lowered, naming both places. The variables the text
// named stay readable, and in a branch the fields are back after the If: the rule's value is named
// there, so that it drops no field the statements after the If read.
TEST(BranchResultLowering, ARuleWithoutInputOnItsOwnEndsTheFieldsScopeForTheRestOfItsList) {
    RecordingHandler::Options options;
    options.startingValue = "n";
    options.noInput = {"N"};
    struct Refused {
        const char* text;
        const char* message;
    };
    const Refused refused[] = {
        {"N()\n:a => Y()", "named input out of scope: `:a' is named at 2:1, after `N(...)' on a line of its own at 1:1"},
        {"Use(:b)\nIf (:a) { X() }",
         "named input out of scope: `:a' is named at 2:5, after `Use(...)' on a line of its own at 1:1"},
        {"If (:c) { Use(:b)\n:a => Y() }",
         "named input out of scope: `:a' is named at 2:1, after `Use(...)' on a line of its own at 1:11"},
        {"N()\n{ :a => X() } (:v) || { Y() } (:v)",
         "named input out of scope: `:a' is named at 2:3, after `N(...)' on a line of its own at 1:1"},
        {"N()\n:b ++ :a", "named input out of scope: `:b' is named at 2:1, after `N(...)'"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.text);
        const std::vector<std::string> lines = parser_test::recordRules(r.text, true, true, options);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(std::string("throws: ") + r.message, 0), 0u) << lines.back();
    }
    struct Case {
        const char* text;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"X() => :w\nN()\n:w => Y()", {"Rule{X() => :w}", "Rule{N()}", "Rule{:w => Y()}"}},
        {"If (:c) { Use(:b)\nX() }\n:a => Y()",
         {"JumpIf(:c = false -> else_1)", "Rule{:b => Use(:b) => :_tmp_2}", "Rule{X() => :_tmp_1}", "Jump(endif_2)",
          "Mark(else_1)", "Rule{:n => Use(:n) => :_tmp_1}", "Mark(endif_2)", "Rule{:_tmp_1 => Use(:_tmp_1)}",
          "Rule{:a => Y()}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowerText(c.text, options), c.statements);
    }
}

// Each block of a group with a declared name leaves its value in that name, whichever block the
// group takes it from; a block that gives none leaves it alone.
TEST(BranchResultLowering, EveryBlockOfANamedGroupLeavesItsValueInTheGroupsName) {
    struct Case {
        const char* text;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"{ } (:v) || { X() => :w } (:v)",
         {"Fallback(v){Block{}(:v) || Block{Rule{X() => :w}; Rule{:w => Use(:w) => :v}}(:v)}"}},
        {"{ X() } (:v) ++ { Y() } (:v) ++ { Z() => :w } (:v)",
         {"Parallel(v){Block{Rule{X() => :v}}(:v) ++ Block{Rule{Y() => :v}}(:v) ++ "
          "Block{Rule{Z() => :w}; Rule{:w => Use(:w) => :v}}(:v)}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowerText(c.text), c.statements);
    }
}

}  // namespace

namespace {

// A jump the text wrote inside a branch goes on elsewhere with the value it has there: that value
// lands in the branch's result right before the jump (a JumpIf's, the value it tests), and the
// value the statements it passes by give lands right after them, before the mark the jump goes to.
TEST(BranchResultLowering, AJumpInABranchHandsOnTheValueBeforeIt) {
    struct Case {
        const char* text;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"If (:g) { JumpTo(\"d\") X() Mark(\"d\") } Else { Y() }",
         {"JumpIf(:g = false -> else_1)", "Rule{:n => Use(:n) => :_tmp_1}", "Rule{JumpTo(\"d\")}", "Rule{X() => :_tmp_1}",
          "Rule{Mark(\"d\")}", "Jump(endif_2)", "Mark(else_1)", "Rule{Y() => :_tmp_1}", "Mark(endif_2)",
          "Rule{Use(:_tmp_1)}"}},
        {"If (:g) { X() => :x\nJumpTo(\"d\") Y() => :y Mark(\"d\") } Else { Z() }",
         {"JumpIf(:g = false -> else_1)", "Rule{X() => :x}", "Rule{:x => Use(:x) => :_tmp_1}", "Rule{JumpTo(\"d\")}",
          "Rule{Y() => :y}", "Rule{:y => Use(:y) => :_tmp_1}", "Rule{Mark(\"d\")}", "Jump(endif_2)", "Mark(else_1)",
          "Rule{Z() => :_tmp_1}", "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {"If (:g) { :g => JumpIf(\"F\", \"d\") X() Mark(\"d\") } Else { Y() }",
         {"JumpIf(:g = false -> else_1)", "Rule{:g => Use(:g) => :_tmp_1}", "Rule{:g => JumpIf(\"F\", \"d\")}",
          "Rule{X() => :_tmp_1}", "Rule{Mark(\"d\")}", "Jump(endif_2)", "Mark(else_1)", "Rule{Y() => :_tmp_1}",
          "Mark(endif_2)", "Rule{Use(:_tmp_1)}"}},
        {"Switch (:c) { Case 1: JumpTo(\"d\") X() Mark(\"d\") Default: Y() }",
         {"Rule{:c => Equal(1) => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)", "Jump(default_3)", "Mark(case_2)",
          "Rule{:n => Use(:n) => :_tmp_2}", "Rule{JumpTo(\"d\")}", "Rule{X() => :_tmp_2}", "Rule{Mark(\"d\")}",
          "Jump(endswitch_1)", "Mark(default_3)", "Rule{Y() => :_tmp_2}", "Jump(endswitch_1)", "Mark(endswitch_1)",
          "Rule{Use(:_tmp_2)}"}},
        // A block: the value before it where the jump passes every statement by.
        {"{ JumpTo(\"d\") X() Mark(\"d\") } (:w)",
         {"Block{Rule{:n => Use(:n) => :w}; Rule{JumpTo(\"d\")}; Rule{X() => :w}; Rule{Mark(\"d\")}}(:w)"}},
    };
    RecordingHandler::Options options;
    options.startingValue = "n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowerText(c.text, options), c.statements);
    }
}

// Where no variable holds the values before an If or Switch (a field's logic starts from one value
// per arrow) and a path keeps them, the construct's value is where the row's path left it: no
// branch is given a variable to hold it, and nothing after it reads one.
TEST(BranchResultLowering, AValueNoVariableHoldsIsLeftWhereThePathLeftIt) {
    struct Case {
        const char* text;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"If (:a) { X() => :t }\nY()",
         {"JumpIf(:a = false -> endif_2)", "Rule{X() => :t}", "Mark(endif_2)", "Rule{Y()}"}},
        {"If (:a) { } Else { X() }\nY()",
         {"JumpIf(:a = false -> else_1)", "Jump(endif_2)", "Mark(else_1)", "Rule{X()}", "Mark(endif_2)", "Rule{Y()}"}},
        {"Switch (:c) { Case 1: X() }\nY()",
         {"Rule{:c => Equal(1) => :_tmp_1}", "JumpIf(:_tmp_1 = true -> case_2)", "Jump(endswitch_1)", "Mark(case_2)",
          "Rule{X()}", "Jump(endswitch_1)", "Mark(endswitch_1)", "Rule{Y()}"}},
        // The outer If follows the inner one's path as well.
        {"If (:a) { If (:b) { X() } } Else { Y() }",
         {"JumpIf(:a = false -> else_1)", "JumpIf(:b = false -> endif_4)", "Rule{X()}", "Mark(endif_4)", "Jump(endif_2)",
          "Mark(else_1)", "Rule{Y()}", "Mark(endif_2)"}},
        // Where every path gives a value of its own, it is given a variable as before.
        {"If (:a) { X() } Else { Y() }\nZ()",
         {"JumpIf(:a = false -> else_1)", "Rule{X() => :_tmp_1}", "Jump(endif_2)", "Mark(else_1)", "Rule{Y() => :_tmp_1}",
          "Mark(endif_2)", "Rule{:_tmp_1 => Use(:_tmp_1)}", "Rule{Z()}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowerText(c.text), c.statements);
    }
}

}  // namespace
