/*
 * Tests the string rules PrePad, PostPad, SubString, Trim and Truncate on a single String slot.
 * applyTo runs a rule in place and reports the new text, the kUnchanged marker when the slot still
 * points at its old value, or the row's error text. A second test shows that a text left in place
 * still reaches a named output of its own. The last test checks the build refusals for result
 * size, parameter forms and input type, with their exact messages.
 */
#include <gtest/gtest.h>

#include "rule_harness_support.h"

using namespace rule_harness;

namespace {

// A marker that applyTo returns and that no rule's real output text can equal.
char const* const kUnchanged = "<unchanged>";

// Runs the rule in place on one STRING slot and returns the slot's text afterwards, kUnchanged
// when the rule left the slot alone, or the row error.
std::string applyTo(std::string const& rule, boost::json::array const& params, std::optional<Value> input) {
    FieldList f;
    f.add("text", ValueType::String);
    auto built = makeRule(rule, params, f.list);
    // Building the rule leaves the slot's field String-typed.
    EXPECT_EQ(f.list[0]->getType(), ValueType::String);
    RowRun row;
    row.add(f.list[0], std::move(input));
    // The old value pointer and field, kept so that "left alone" can be told from "rewritten".
    Value const* before = row.slots[0].value;
    AbstractField const* fieldBefore = row.slots[0].field;
    // Cleared beforehand, so the check after the run shows that the rule itself never sets the
    // result flag.
    row.slots[0].hasResult = false;
    std::string const error = row.executeError(*built, {0}, 0);
    if (error != "<nothing thrown>") return error;
    EXPECT_FALSE(row.slots[0].hasResult) << "the result flag is the rule core's";
    // Pointer identity, not text: Truncate 3 on "abc" yields a new "abc" and counts as rewritten,
    // while Truncate 3 on "ab" leaves the pointer and gives kUnchanged.
    if (row.slots[0].value == before) {
        EXPECT_EQ(row.slots[0].field, fieldBefore);
        return kUnchanged;
    }
    // A rewritten slot owns its new String value and takes the rule's last output field.
    EXPECT_TRUE(row.slots[0].owned);
    EXPECT_EQ(row.slots[0].field, built->getOutputFields().back());
    EXPECT_EQ(row.slots[0].value->getType(), ValueType::String);
    return std::string(row.slots[0].value->as_view());
}

struct Case {
    char const* rule;
    boost::json::array params;
    std::optional<Value> input;
    std::string expected;
};

TEST(PadAndCutRules, Results) {
    // Lengths and offsets count bytes, so the two-byte é gets two stars to reach 4. Padding
    // defaults to spaces, and a target no longer than the text leaves it alone. SubString clips
    // its length ({4,10} on six bytes gives "ef") and gives "" from an offset at or past the end.
    // Trim strips \t, \r, \v and \f but not the byte 0xa0.
    std::vector<Case> const cases = {
        {"PrePad", {5, "0"}, Value("abc"), "00abc"},
        {"PostPad", {5, "0"}, Value("abc"), "abc00"},
        {"PrePad", {5}, Value("abc"), "  abc"},
        {"PostPad", {5}, Value("abc"), "abc  "},
        {"PrePad", {3}, Value("abc"), kUnchanged},
        {"PostPad", {3, "x"}, Value("abcdef"), kUnchanged},
        {"PrePad", {-4}, Value("ab"), kUnchanged},
        {"PostPad", {20, "."}, Value("a text longer than 14"), kUnchanged},
        {"PostPad", {20, "."}, Value("short"), "short..............."},
        // lengths count bytes: é is two
        {"PrePad", {4, "*"}, Value("\xc3\xa9"), "**\xc3\xa9"},
        {"SubString", {2}, Value("abcdef"), "cdef"},
        {"SubString", {2, 3}, Value("abcdef"), "cde"},
        {"SubString", {4, 10}, Value("abcdef"), "ef"},
        {"SubString", {0, 2}, Value("abcdef"), "ab"},
        {"SubString", {0, 6}, Value("abcdef"), kUnchanged},
        {"SubString", {0}, Value("abcdef"), kUnchanged},
        {"SubString", {6}, Value("abcdef"), ""},
        {"SubString", {9, 2}, Value("abcdef"), ""},
        {"Trim", {}, Value("\t  b c\n"), "b c"},
        {"Trim", {}, Value("   "), ""},
        {"Trim", {}, Value(""), ""},
        {"Trim", {}, Value("\r\v\fx\xa0"), "x\xa0"},
        {"Trim", {}, Value("same"), "same"},
        {"Truncate", {3}, Value("abcdef"), "abc"},
        {"Truncate", {3}, Value("abc"), "abc"},
        {"Truncate", {3}, Value("ab"), kUnchanged},
        {"Truncate", {-1}, Value("abcdef"), kUnchanged},
        {"Truncate", {0}, Value("abcdef"), ""},
        // a present value of another kind passes (SubString fails the row), no value at all passes
        {"SubString", {1}, Value(), "SubString expects varchar but got `null'"},
        {"SubString", {1}, Value(7LL), "SubString expects varchar but got `integer'"},
        {"SubString", {1}, std::nullopt, kUnchanged},
        {"Truncate", {1}, Value(), kUnchanged},
        {"Trim", {}, Value(7LL), kUnchanged},
        {"PrePad", {5}, Value(), kUnchanged},
        {"PostPad", {5}, dateValue(2020, 1, 1), kUnchanged},
        {"Trim", {}, std::nullopt, kUnchanged},
    };
    for (Case const& c : cases) {
        std::ostringstream input;
        // The input is printed only when the cell has a value.
        if (c.input) input << *c.input;
        EXPECT_EQ(applyTo(c.rule, c.params, c.input), c.expected) << c.rule << c.params << " on " << input.str();
    }
}

// A text a rule leaves as it is in its own slot reaches an output of its own unchanged (a named
// output: `:g => SubString(0, 2) => :p' gives p the whole of "F").
TEST(PadAndCutRules, ATextLeftAsItIsReachesAnOutputOfItsOwn) {
    // Each case is one that applyTo above reports as kUnchanged.
    std::vector<Case> const cases = {
        {"SubString", {0, 6}, Value("abcdef"), "abcdef"}, {"SubString", {0}, Value("ab"), "ab"},
        {"Truncate", {3}, Value("ab"), "ab"},             {"Truncate", {-1}, Value("abcdef"), "abcdef"},
        {"PrePad", {3}, Value("abc"), "abc"},             {"PostPad", {3, "x"}, Value("abcdef"), "abcdef"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        FieldList f;
        f.add("text", ValueType::String);
        auto built = makeRule(c.rule, c.params, f.list);
        RowRun row;
        row.add(f.list[0], c.input);
        // Runs with the row's own output slot, out, beside the input slot.
        row.execute(*built, {0});
        ASSERT_NE(row.out.value, nullptr);
        EXPECT_EQ(std::string(row.out.value->as_view()), c.expected);
        // The input slot keeps its text while out receives the same text.
        EXPECT_EQ(std::string(row.slots[0].value->as_view()), std::string(c.input->as_view()));
    }
}

TEST(PadAndCutRules, SetUpRefusals) {
    std::string const prePad =
        "PrePad accepts one or two parameter - the first value must always be an integer stating the length after "
        "pre-padding. The second value is an optional one character string that should be used for the padding. The "
        "default is padding with spaces";
    std::string const postPad =
        "PostPad accepts one or two parameter - the first value must always be an integer stating the length after "
        "post-padding. The second value is an optional one character string that should be used for the padding. The "
        "default is padding with spaces";
    std::string const subString =
        "SubString requires one positive integer parameter and an optional integer parameter higher than 0 - the "
        "first identifies where the substring begins and the second the length of the substring. If the second is "
        "not set, the substring will have the rest of the string from the offset specified in the first parameter.";
    std::string const truncate =
        "Truncate accepts a single integer value parameter - this value identifies where a string must be cut short";
    FieldList strings;
    strings.add("text", ValueType::String);
    FieldList integers;
    integers.add("count", ValueType::Integer);
    struct Refusal {
        char const* rule;
        boost::json::array params;
        int resultSize;
        std::string message;
    };
    // Every wrong size beats a bad parameter ("bad" still gets the size message). The pad string
    // must be exactly one byte, so é is refused. Floats, numeric strings, references and uint64
    // max are refused where an integer is due. A SubString length of 0 and a negative offset are
    // refused.
    std::vector<Refusal> const cases = {
        {"PrePad", {5}, -1, "`PrePad' does not support multi-sized results"},
        {"PostPad", {"bad"}, 2, "`PostPad' does not support multi-sized results"},
        {"SubString", {}, -1, "`SubString' does not support multi-sized results"},
        {"Trim", {1}, -1, "`Trim' doesn't support multi-sized results"},
        {"Truncate", {1}, 3, "`Truncate' does not support multi-sized results"},
        {"PrePad", {}, 1, prePad},
        {"PrePad", {5, ""}, 1, prePad},
        {"PrePad", {5, "ab"}, 1, prePad},
        {"PrePad", {5, "\xc3\xa9"}, 1, prePad},
        {"PrePad", {5.0}, 1, prePad},
        {"PrePad", {"5"}, 1, prePad},
        {"PrePad", {5, "0", "0"}, 1, prePad},
        {"PostPad", {ref("text")}, 1, postPad},
        {"PostPad", {5, 0}, 1, postPad},
        {"SubString", {1, 0}, 1, subString},
        {"SubString", {-1}, 1, subString},
        {"SubString", {}, 1, subString},
        {"SubString", {1, 2, 3}, 1, subString},
        {"SubString", {1.0}, 1, subString},
        {"Trim", {1}, 1, "Trim doesn't accept any input parameters"},
        {"Truncate", {}, 1, truncate},
        {"Truncate", {"3"}, 1, truncate},
        {"Truncate", {3, 4}, 1, truncate},
        {"Truncate", {std::numeric_limits<std::uint64_t>::max()}, 1, truncate},
    };
    for (Refusal const& c : cases)
        EXPECT_EQ(buildError(c.rule, c.params, strings.list, c.resultSize), c.message) << c.rule << c.params;

    std::vector<std::pair<char const*, boost::json::array>> const typed = {
        {"PrePad", {3}}, {"PostPad", {3}}, {"SubString", {1}}, {"Trim", {}}, {"Truncate", {1}}};
    std::vector<std::string> const typeMessages = {
        "PrePad must have input which is a string", "PostPad must have input which is a string",
        "SubString must have an input which is a string", "Trim must have input which is a string",
        "Truncate must have input which is a string"};
    // With an Integer field each rule refuses its input type. With a String field and a requested
    // size of 0, each build succeeds, so 0 is accepted alongside 1.
    for (std::size_t i = 0; i < typed.size(); ++i) {
        EXPECT_EQ(buildError(typed[i].first, typed[i].second, integers.list), typeMessages[i]);
        EXPECT_EQ(buildError(typed[i].first, typed[i].second, strings.list, 0), "<nothing thrown>");
    }
}

}  // namespace
