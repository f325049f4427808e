/*
 * Tests the AutoGenId rule: per-rule counters, named global sequences shared between rules, row
 * sizes taken from referenced fields' further results, and the messages for bad parameters. The
 * draw helper runs one row and returns the output id followed by the additional ids, checking that
 * every slot is owned, has a result and targets the output's field. TearDown erases the sequence
 * names these tests use, because the global map is static and would carry counter values into
 * later tests.
 */
#include "structural_rule_support.h"
#include "tm/rules/AutoGenId.h"

namespace {

using namespace structural_test;

class AutoGenIdRule : public RuleTest {
protected:
    void TearDown() override {
        for (auto const& name : {"visit", "stored", "other"}) AutoGenId::globalSequence.erase(name);
        RuleTest::TearDown();
    }
    // The ids one row draws: the output, then the additional results.
    static std::vector<long long> draw(TMRule const& rule, std::vector<std::vector<MappedValue>> blockSlots = {}) {
        RuleRow row;
        row.blockSlots = std::move(blockSlots);
        row.run(rule, {});
        std::vector<long long> ids;
        // The rule creates its ids itself, so the output slot must be owned and flagged as holding
        // a result.
        EXPECT_TRUE(row.out.owned);
        EXPECT_TRUE(row.out.hasResult);
        ids.push_back(row.out.value->as_int());
        for (auto const& extra : row.additional) {
            EXPECT_TRUE(extra.owned && extra.hasResult);
            // Additional ids go to the same field as the output.
            EXPECT_EQ(extra.field, row.out.field);
            ids.push_back(extra.value->as_int());
        }
        return ids;
    }
};

TEST_F(AutoGenIdRule, OwnCountersStartAtZeroPerRule) {
    FieldList f;
    f.add("a");
    Built first = build("AutoGenId", "[]", f.list);
    Built second = build("AutoGenId", "[]", f.list);
    EXPECT_EQ(first.output()->getType(), ValueType::Integer);
    // Without a sequence name the rule counts from 0 on its own counter, one id per row at the
    // default size.
    EXPECT_EQ(draw(*first), std::vector<long long>{0});
    EXPECT_EQ(draw(*first), std::vector<long long>{1});
    EXPECT_EQ(draw(*first), std::vector<long long>{2});
    // A second rule built from the same parameters starts again at 0, so counters are not shared
    // by parameters alone.
    EXPECT_EQ(draw(*second), std::vector<long long>{0}) << "each rule has its own counter";

    // At size 3 each row takes three consecutive ids, so the second row continues at 3.
    Built three = build("AutoGenId", "[]", f.list, 3);
    EXPECT_EQ(draw(*three), (std::vector<long long>{0, 1, 2}));
    EXPECT_EQ(draw(*three), (std::vector<long long>{3, 4, 5}));
}

TEST_F(AutoGenIdRule, GlobalSequencesAreSharedAndContinueFromStoredValues) {
    // Seeding the entry before building shows that the build keeps a present entry rather than
    // resetting it to 0.
    AutoGenId::globalSequence["stored"] = std::make_unique<AutoGenId::Counter>(120);
    FieldList f;
    f.add("a");
    Built stored = build("AutoGenId", R"(["stored"])", f.list);
    EXPECT_EQ(AutoGenId::globalSequence.at("stored")->load(), 120u) << "an existing entry keeps its value";
    EXPECT_EQ(draw(*stored), std::vector<long long>{120});

    Built one = build("AutoGenId", R"(["visit"])", f.list);
    ASSERT_EQ(AutoGenId::globalSequence.count("visit"), 1u) << "a new name gets an entry at 0";
    Built other = build("AutoGenId", R"(["visit"])", f.list, 2);
    // Both rules share "visit": one takes 0, other takes 1 and 2, and one then takes 3, leaving
    // the counter at 4.
    EXPECT_EQ(draw(*one), std::vector<long long>{0});
    EXPECT_EQ(draw(*other), (std::vector<long long>{1, 2}));
    EXPECT_EQ(draw(*one), std::vector<long long>{3});
    EXPECT_EQ(AutoGenId::globalSequence.at("visit")->load(), 4u) << "the counter holds the next id";

    // An entry replaced before rows run (a cleaned sequence) is the one the rules draw from.
    AutoGenId::globalSequence["visit"] = std::make_unique<AutoGenId::Counter>(0);
    EXPECT_EQ(draw(*one), std::vector<long long>{0});
}

TEST_F(AutoGenIdRule, UndefinedSizeFollowsTheReferencedFieldsResults) {
    FieldList cdm;
    cdm.make("a");
    table.fields = {cdm.make("a"), cdm.make("b"), cdm.make("plain"), cdm.make("unrelated")};
    // The further results of a field in a row, as the CDM table hands them to the rule.
    auto block = [&](std::size_t field, std::size_t results) {
        // A block holds `results` value-less slots for a field, and the rule only counts them. A
        // block of n slots stands for n + 1 results of that field, so block(0, 1) gives a two
        // results.
        return std::vector<MappedValue>(results, MappedValue(table.fields[field], false, nullptr, true));
    };
    FieldList f;
    f.add("x");
    // Size -1 lets the referenced fields decide how many ids a row gets. The array references a
    // and B, and the string names the global sequence.
    Built rule = build("AutoGenId",
                       R"([[{"@type":"TableField","table":"","field":"a"},
                            {"@type":"TableField","table":"","field":"B"}, 7], "other"])",
                       f.list, -1, &table);
    // B is reported as b, and the number 7 in the array adds no dependency.
    EXPECT_EQ(rule->getRelatedFieldDependencies(), (std::set<std::string>{"a", "b"}));
    // a: two results, another rule's field: four, b: three; the blocks are found by field name.
    std::vector<std::vector<MappedValue>> slots{block(0, 1), block(3, 3), block(1, 2)};
    // 2 results of a × 3 of b = 6 ids, 0 to 5; the block of unrelated adds nothing.
    EXPECT_EQ(draw(*rule, std::move(slots)), (std::vector<long long>{0, 1, 2, 3, 4, 5}));
    // The counter continues at 6 in the sequence "other".
    EXPECT_EQ(draw(*rule), std::vector<long long>{6}) << "no block slots: one id";

    Built single = build("AutoGenId", R"([{"@type":"TableField","table":"","field":"plain"}])", f.list, -1, &table);
    EXPECT_EQ(single->getRelatedFieldDependencies(), std::set<std::string>{"plain"});
    // A single reference without an array: three further results of plain give 1 + 3 = 4 ids.
    EXPECT_EQ(draw(*single, {block(2, 3)}).size(), 4u);
    EXPECT_EQ(draw(*single, {block(3, 3)}).size(), 1u) << "another field's results";
}

TEST_F(AutoGenIdRule, Refusals) {
    table.fields = {};
    FieldList cdm;
    table.fields.push_back(cdm.make("a"));
    FieldList f;
    f.add("x");
    std::string const count =
        "AutoGetId[] must have one or two parameters. The first parameter is required and must contain a field name "
        "in :-notation pointing to a multi-sized result field that this field should match in size or an array with "
        "fields in :-notation pointing to fields with multi-sized result fields that this field's size should match "
        "the carthesian product of. The second parameter is optional and can contain a string input for the global "
        "sequence to use.";
    std::string const reference =
        "AutoGetId[] requires its first parameter contain a field name in :-notation pointing to a multi-sized "
        "result field that this field should match in size or an array with fields in :-notation pointing to fields "
        "with multi-sized result fields that this field's size should match the carthesian product of.";
    std::string const a = R"({"@type":"TableField","table":"","field":"a"})";
    struct Case {
        std::string params;
        int size;
        std::string expected;
    };
    // Fixed sizes (1 and 3) accept at most one string, and the message names AutoGenId[INT] only
    // when the size is not 1. Size -1 wants a field reference or an array of references first and
    // an optional string second; none, three parameters, or a first parameter that is not a
    // reference get the usage texts.
    std::vector<Case> const cases = {
        {"[5]", 1, "AutoGenId: The global sequence parameter must be a string"},
        {"[5]", 3, "AutoGenId: The global sequence parameter must be a string"},
        {R"(["a", "b"])", 1,
         "AutoGenId accepts either no parameters, in which case an ID sequence for the field is used, or it takes a "
         "string input for the global sequence to use"},
        {R"(["a", "b"])", 3,
         "AutoGenId[INT] accepts either no parameters, in which case an ID sequence for the field is used, or it "
         "takes a string input for the global sequence to use"},
        {"[]", -1, count},
        {"[" + a + ", \"s\", 3]", -1, count},
        {R"(["s"])", -1,
         reference + " The second parameter is optional and can contain a string input for the global sequence to "
                     "use."},
        {R"([{"@type":"Date","year":2000,"month":1,"day":1,"hour":0,"minute":0,"second":0}])", -1, reference},
        {"[" + a + ", 5]", -1, "AutoGenId: The global sequence parameter must be a string"},
        {R"([{"@type":"TableField","table":"","field":"zz"}])", -1,
         "AutoGenId: The referenced field `:zz' of unknown type isn't mapped to the CDM field where it is used. The "
         "available fields are: :a (integer)"},
    };
    // Every case is built against the table holding only a, which is why the unknown-field message
    // lists just :a (integer).
    for (auto const& c : cases)
        EXPECT_EQ(refusal("AutoGenId", c.params, f.list, c.size, &table), c.expected) << c.params << " size " << c.size;
}

}  // namespace
