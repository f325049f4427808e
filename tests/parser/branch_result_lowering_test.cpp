// How an If or Switch hands its branch result on when fields are read after it: the result is
// passed on reading that result alone, so the other fields stay in scope, and a Break in a branch
// gives no result to pass on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lowering_support.h"

namespace {

using parser_test::lowerText;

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

}  // namespace
