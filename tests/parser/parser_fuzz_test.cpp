// Randomised token soups through both rule-text syntaxes: nothing may crash, hang or trip a
// sanitizer, and error-free trees must hold the tree invariants. The seed is fixed, so a failure
// is reproducible; MORVANE_FUZZ_ITERATIONS runs longer (MORVANE_FUZZ_SEED picks another seed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ast_printer_support.h"
#include "parser/front_end.h"
#include "parser/older_rule_parser.h"
#include "parser/syntax_error.h"
#include "recording_handler_support.h"

using namespace etl_parser;

namespace {

// Fragments the soup generator concatenates at random. They mix valid tokens with near-misses such
// as the unclosed "\"open", "/open" and "'x", keywords glued to letters ("IfX", "ReadElse"), the
// largest signed 64-bit integer, and control or high bytes, so the lexer sees both edges and
// garbage.
const std::vector<std::string> kPieces = {
    // names and keywords
    "A", "Foo", "Lookup", "x", "_y", "If", "Else", "Switch", "Case", "Default", "TRUE", "FALSE", "NULL", "true",
    "IfX", "ReadElse",
    // literals
    "1", "-5", "0", "2.5", "1.", "30d", "5min", "-2h", "\"s\"", "\"a\\\"b\"", "\"open", "'2020-01-15'", "'x",
    "/a+/", "/[/", "/open", "9223372036854775807",
    // references
    ":a", ":b", "@t", "@t:f", "@:x", "@", "@t:", ":", ":a-5", "@p.q",
    // operators and punctuation
    "+", "++", "-", "*", "/", "=", "=>", "<>", "<", "<=", ">", ">=", "&&", "&", "||", "|", "!", ",", "(", ")", "[",
    "]", "{", "}", "(:v)", "[2]", "[]", "[0]",
    // noise
    " ", " ", " ", "\n", "\t", "\r\n", "// note\n", "#", ".", ";", "\\", "\x01", "\xff", "k = ", "key=", "x = 5"};

// Texts that mutated() edits and that SeedsParseCleanly runs unchanged: rule chains, call
// fallbacks, pipelines, If, Switch, block fallback and parallel, arithmetic with a multi-result
// index, keyword arguments and table references.
const std::vector<std::string> kSeeds = {
    "Foo(:a, 1) => :b",
    ":a, :b => Foo(1) => :c",
    "A() || B() || C() => :x",
    ":a => A() => B() | C() => :x",
    "If (:a = 1) { X() => :y } Else { Y() => :y }",
    "Switch (:a) { Case 1: X() => :y Default: Y() => :y }",
    "{ A() => :v } (:v) || { B() => :v } (:v)",
    "{ A() } ++ { B() }",
    ":a + :b * 2 - Foo(:c)[3] => :d",
    "Lookup('2020-01-01', :gender_source_value)",
    "DateAdd(:start, days=5)",
    "Copy(@person:person_id) Split([1, 2, 3])[3]",
};

// Checks the invariants of a tree whose parse reported no error.
void checkExpr(const Expr* e) {
    // ASSERT in a void helper returns only from this call, so a null child ends that branch of the
    // walk while its siblings are still checked.
    ASSERT_NE(e, nullptr);
    // Only kinds with children are descended; literals and references fall to default and have
    // nothing to check.
    switch (e->kind) {
        case ExprKind::Binary: {
            auto b = static_cast<const BinaryExpr*>(e);
            checkExpr(b->left.get());
            checkExpr(b->right.get());
            break;
        }
        case ExprKind::Unary: checkExpr(static_cast<const UnaryExpr*>(e)->operand.get()); break;
        case ExprKind::Call: {
            auto c = static_cast<const CallExpr*>(e);
            // The size must be -1 (written "[]", as the golden trees show) or positive; zero and
            // other negatives must already have been errors.
            EXPECT_TRUE(c->resultSize == 1 || c->resultSize == -1 || c->resultSize > 0);
            for (const auto& a : c->args) checkExpr(a.get());
            break;
        }
        case ExprKind::Array:
            for (const auto& a : static_cast<const ArrayExpr*>(e)->elements) checkExpr(a.get());
            break;
        case ExprKind::KeywordArg: checkExpr(static_cast<const KeywordArgExpr*>(e)->value.get()); break;
        default: break;
    }
}

// Declared ahead because statement lists and statements recurse into each other through If, Switch
// and Block bodies.
void checkStmts(const StmtList& list);

void checkStmt(const Stmt* s) {
    ASSERT_NE(s, nullptr);
    switch (s->kind) {
        case StmtKind::Rule:
            for (const auto& c : static_cast<const RuleStmt*>(s)->calls) checkExpr(c.get());
            break;
        case StmtKind::Expr: checkExpr(static_cast<const ExprStmt*>(s)->expr.get()); break;
        case StmtKind::If: {
            auto i = static_cast<const IfStmt*>(s);
            checkExpr(i->condition.get());
            checkStmts(i->thenBranch);
            checkStmts(i->elseBranch);
            break;
        }
        case StmtKind::Switch: {
            auto w = static_cast<const SwitchStmt*>(s);
            checkExpr(w->value.get());
            for (const auto& c : w->cases) {
                if (c.value) checkExpr(c.value.get());
                checkStmts(c.body);
            }
            break;
        }
        case StmtKind::Pipeline: {
            auto p = static_cast<const PipelineStmt*>(s);
            // A pipeline has at least two stages, and its first stage is always Sequential.
            EXPECT_GE(p->stages.size(), 2u);
            EXPECT_EQ(p->stages.front().kind, PipelineStageKind::Sequential);
            for (const auto& st : p->stages) checkExpr(st.call.get());
            break;
        }
        case StmtKind::Block: checkStmts(static_cast<const BlockStmt*>(s)->statements); break;
        case StmtKind::Fallback:
        case StmtKind::Parallel: {
            // Fallback and Parallel share one check: two or more operands, each a Block, each then
            // walked as a statement.
            const StmtList& blocks = s->kind == StmtKind::Fallback ? static_cast<const FallbackStmt*>(s)->blocks
                                                                    : static_cast<const ParallelStmt*>(s)->blocks;
            EXPECT_GE(blocks.size(), 2u);
            for (const auto& b : blocks) {
                ASSERT_NE(b, nullptr);
                EXPECT_EQ(b->kind, StmtKind::Block);
                checkStmt(b.get());
            }
            break;
        }
        // Any kind not handled above is reported, so a statement kind this walker does not know
        // fails loudly instead of being skipped.
        default: ADD_FAILURE() << "the parser made a statement of kind " << static_cast<int>(s->kind);
    }
}

void checkStmts(const StmtList& list) {
    for (const auto& s : list) checkStmt(s.get());
}

// Produces inputs from a seeded Mersenne Twister, so one seed always yields the same sequence of
// texts.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::string next() {
        // Of ten equal outcomes, 0-3 give a soup (40%), 4-6 a mutated seed (30%), 7-8 raw bytes
        // (20%) and 9 a deep nesting (10%).
        size_t kind = pick(10);
        if (kind < 4) return soup();
        if (kind < 7) return mutated();
        if (kind < 9) return bytes();
        return nested();
    }

private:
    // Uniform over [0, n-1]; n must be nonzero or n - 1 wraps around.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    std::string soup() {
        std::string out;
        // One to forty pieces; no piece is empty, so neither is the soup.
        size_t n = 1 + pick(40);
        for (size_t i = 0; i < n; ++i) out += kPieces[pick(kPieces.size())];
        return out;
    }

    std::string mutated() {
        std::string out = kSeeds[pick(kSeeds.size())];
        size_t edits = 1 + pick(4);
        // The emptiness check ends the loop once a truncation leaves nothing, and keeps out.size()
        // - 1 in the erase below from wrapping.
        for (size_t i = 0; i < edits && !out.empty(); ++i) {
            // at may equal out.size(): insert then appends and substr keeps the whole text.
            size_t at = pick(out.size() + 1);
            switch (pick(3)) {
                case 0: out.insert(at, kPieces[pick(kPieces.size())]); break;
                // Clamping at to the last index keeps the start of erase in range; a count running
                // past the end only removes what is there.
                case 1: out.erase(std::min(at, out.size() - 1), 1 + pick(3)); break;
                // Truncation at 0 empties the text and so stops further edits.
                default: out = out.substr(0, at); break;
            }
        }
        return out;
    }

    std::string bytes() {
        // Syntax characters plus letters that spell the keywords; one character in eight is
        // instead an arbitrary byte, NUL included.
        static const std::string alphabet = "(){}[]:@,=>|&+-*/!<\"'\\ \n.#AZaz09_IfElseSwitchCaseDefault";
        std::string out;
        // Zero to 59 characters, so the empty text is tried too.
        size_t n = pick(60);
        for (size_t i = 0; i < n; ++i)
            out += pick(8) == 0 ? static_cast<char>(pick(256)) : alphabet[pick(alphabet.size())];
        return out;
    }

    std::string nested() {
        static const std::vector<std::pair<std::string, std::string>> wraps = {
            {"(", ")"}, {"[", "]"}, {"{", "}"}, {"X(", ")"}, {"!", ""}, {"-", ""}, {"If (1) {", "}"},
            {"Switch (:a) { Case 1: ", "}"}, {"1 + ", ""}};
        auto w = wraps[pick(wraps.size())];
        size_t depth = pick(260);  // a little past the parser's nesting limit
        std::string out;
        for (size_t i = 0; i < depth; ++i) out += w.first;
        out += kPieces[pick(kPieces.size())];
        // Each closer stops with chance 1/10, so deep texts are mostly left unbalanced; the
        // prefix-only wraps such as "!" and "1 + " have empty closers.
        for (size_t i = 0; i < depth && pick(10) != 0; ++i) out += w.second;
        return out;
    }

    std::mt19937 rng_;
};

// Feeds one text to the current parser under all four flag pairs, to the older parser under three,
// and to parseToAst with both flags set.
void runOne(const std::string& text) {
    // Attaches the input to every failure raised inside this scope.
    SCOPED_TRACE(::testing::Message() << "input: \"" << text << "\"");
    for (bool full : {false, true}) {
        for (bool multi : {false, true}) {
            try {
                auto outcome = parser_test::parseText(text, full, multi);
                // A chain exists even when errors were found, so its absence is fatal for this
                // input.
                ASSERT_NE(outcome.chain, nullptr);
                for (const auto& e : outcome.errors) {
                    // The offset may equal the length, pointing just past the end, e.g. where "X("
                    // runs out.
                    EXPECT_LE(e.location.offset, text.size());
                    std::string formatted = formatError(e, text);
                    // A formatted error has a header, the source line and a caret line, hence at
                    // least two newlines.
                    EXPECT_GE(std::count(formatted.begin(), formatted.end(), '\n'), 2);
                }
                if (!outcome.hadError) {
                    checkStmts(outcome.chain->statements);
                    (void)parser_test::printChain(*outcome.chain);
                }
            } catch (const std::out_of_range&) {
                // A number literal beyond its range.
            }
            if (!full && multi) continue;  // the older syntax reads multi only with full
            // A fresh handler per call keeps recordings from different parses apart.
            parser_test::RecordingHandler handler;
            try {
                // Only crashes and hangs matter here; its syntax errors and overflowing numbers
                // are caught and dropped.
                parseOlderRules(text, handler, full, multi);
            } catch (const SyntaxError&) {
            } catch (const std::out_of_range&) {
            }
        }
    }
    // Throws the formatted first error when the parse fails, which is expected for most random
    // input.
    try {
        (void)parseToAst(text, true, true);
    } catch (const SyntaxError&) {
    } catch (const std::out_of_range&) {
    }
}

TEST(ParserFuzz, TokenSoupsNeitherCrashNorHang) {
    // Default seed; an environment value replaces it, and a non-numeric one reads as 0 through
    // strtoul, as does an iteration count, which then runs nothing.
    uint32_t seed = 20240611;
    size_t iterations = 2000;
    if (const char* s = std::getenv("MORVANE_FUZZ_SEED")) seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
    if (const char* n = std::getenv("MORVANE_FUZZ_ITERATIONS")) iterations = std::strtoul(n, nullptr, 10);
    Generator generator(seed);
    for (size_t i = 0; i < iterations; ++i) {
        runOne(generator.next());
        // Stops at the first failing input so the log holds one trace rather than one per
        // iteration.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(ParserFuzz, SeedsParseCleanly) {
    // The seeds themselves are valid texts of their syntax (current or older).
    for (const auto& text : kSeeds) runOne(text);
}

}  // namespace
