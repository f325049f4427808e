// Random texts of the current syntax through the whole pipeline (parse, fold, lower, generate).
// Nothing may crash, hang or leave a construct that the code generator has to refuse as
// untransformed, and the handler calls of a text that went through must be well formed: every
// jump goes forward to a mark made exactly once, and every temporary is written before it is
// read. The seed is fixed; MORVANE_FUZZ_ITERATIONS and MORVANE_FUZZ_SEED run it longer or
// differently.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "parser/rule_front_end.h"
#include "parser/syntax_error.h"
#include "recording_handler_support.h"

namespace {

class TextGenerator {
public:
    explicit TextGenerator(uint32_t seed) : rng_(seed) {}

    std::string text() {
        std::string out;
        size_t n = 1 + pick(4);
        for (size_t i = 0; i < n; ++i) out += statement(3) + "\n";
        return out;
    }

private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    template <class T>
    const T& any(const std::vector<T>& v) {
        return v[pick(v.size())];
    }

    std::string field() { return any<std::string>({":a", ":b", ":c", "@t:d", ":e"}); }
    std::string fields() { return pick(3) == 0 ? field() + ", " + field() : field(); }
    std::string name() { return any<std::string>({"F", "G", "Agg", "NoIn", "Trim", "Not", "Lookup"}); }
    std::string literal() {
        return any<std::string>({"1", "-2", "2.5", "\"s\"", "TRUE", "NULL", "'2020-01-02'", "/a+/", "3d"});
    }
    std::string op() { return any<std::string>({" + ", " - ", " * ", " = ", " <> ", " < ", " >= ", " && ", " || ", " ++ "}); }

    std::string expr(int depth) {
        switch (depth <= 0 ? pick(2) : pick(8)) {
            case 0: return field();
            case 1: return literal();
            case 2:
            case 3: return call(depth - 1);
            case 4: return expr(depth - 1) + op() + expr(depth - 1);
            case 5: return std::string(pick(2) ? "!" : "-") + (pick(2) ? field() : "(" + expr(depth - 1) + ")");
            case 6: return "(" + expr(depth - 1) + ")";
            default: return "[" + literal() + ", " + (pick(4) == 0 ? call(0) : field()) + "]";
        }
    }

    std::string call(int depth) {
        std::string out = name() + "(";
        size_t n = pick(4);
        for (size_t i = 0; i < n; ++i) {
            if (i > 0) out += ", ";
            // Now and then a computed keyword value, which the front end refuses.
            if (pick(6) == 0) out += "k = " + (pick(8) == 0 ? call(0) : field());
            else out += expr(depth);
        }
        out += ")";
        if (pick(6) == 0) out += pick(2) ? "[2]" : "[]";
        return out;
    }

    std::string block(int depth) {
        std::string out = "{ ";
        size_t n = pick(3);
        for (size_t i = 0; i < n; ++i) out += statement(depth) + " ";
        return out + "}";
    }

    std::string statement(int depth) {
        switch (depth <= 0 ? pick(2) : pick(9)) {
            case 0: {
                std::string out = pick(2) ? fields() + " => " : "";
                out += call(1);
                if (pick(3) == 0) out += " || " + call(1);
                if (pick(2)) out += " => " + fields();
                return out;
            }
            case 1: return "(" + expr(2) + ")" + (pick(2) ? " => " + fields() : "");
            case 2:
                return "If (" + expr(2) + ") " + block(depth - 1) + (pick(2) ? " Else " + block(depth - 1) : "");
            case 3: {
                std::string out = "Switch (" + expr(1) + ") { ";
                size_t n = pick(4);
                for (size_t i = 0; i < n; ++i) {
                    std::string value = pick(3) == 0 ? field() : pick(3) == 0 ? call(0) : literal();
                    out += "Case " + value + ": " + statement(depth - 1) + " ";
                }
                if (pick(2)) out += "Default: " + statement(depth - 1) + " ";
                return out + "}";
            }
            case 4:
            case 5: {
                std::string out = pick(2) ? fields() + " => " : "";
                out += call(1);
                size_t n = 1 + pick(3);
                for (size_t i = 0; i < n; ++i) out += (pick(3) == 0 ? " | " : " => ") + call(1);
                if (pick(2)) out += " => " + fields();
                return out;
            }
            case 6: return field() + " => " + fields();
            case 7: return literal() + " => " + fields();
            default: {
                std::string var = pick(2) ? " (:v)" : "";
                std::string out = block(depth - 1) + var;
                std::string joiner = pick(2) ? " || " : " ++ ";
                size_t n = pick(3);
                for (size_t i = 0; i < n; ++i) out += joiner + block(depth - 1) + var;
                return out;
            }
        }
    }

    std::mt19937 rng_;
};

// The handler calls of one text, checked as one stream (blocks are flattened into it).
void checkStream(const std::vector<std::string>& lines, const std::string& text) {
    static const std::regex ruleLine(R"(^handleRule names=\[([^\]]*)\] params=\[(.*)\] inputs=\[([^\]]*)\] )"
                                     R"(outputs=\[([^\]]*)\] sizes=\[[^\]]*\]$)");
    static const std::regex temp(R"(_tmp_[0-9]+)");
    std::map<std::string, size_t> marks;
    std::multimap<std::string, size_t> jumps;
    std::set<std::string> written;
    static const std::regex forEachOutputs(R"(^handleForEach .* outputs=\[([^\]]*)\])");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        // A for-each stage writes the name its pipeline gives the array.
        if (std::regex_search(lines[i], m, forEachOutputs)) {
            const std::string outputs = m[1];
            for (std::sregex_iterator it(outputs.begin(), outputs.end(), temp), end; it != end; ++it)
                written.insert(it->str());
            continue;
        }
        if (!std::regex_match(lines[i], m, ruleLine)) continue;
        const std::string names = m[1], params = m[2], inputs = m[3], outputs = m[4];
        if (names == "Mark" || names == "JumpTo" || names == "JumpIf") {
            boost::json::value p = boost::json::parse(params);
            std::string label(p.as_array().back().as_string());
            if (names == "Mark") {
                EXPECT_EQ(marks.count(label), 0u) << "mark made twice: " << label << "\n" << text;
                marks[label] = i;
            } else {
                jumps.emplace(label, i);
            }
        }
        // Temporaries read (parameters and inputs) must have been written before.
        for (const std::string* read : {&params, &inputs}) {
            for (std::sregex_iterator it(read->begin(), read->end(), temp), end; it != end; ++it) {
                if (names == "JumpIf" || names == "Mark" || names == "JumpTo") continue;
                EXPECT_TRUE(written.count(it->str())) << it->str() << " read before written in line " << i << "\n"
                                                      << text;
            }
        }
        if (names == "JumpIf") {
            std::smatch t;
            ASSERT_TRUE(std::regex_search(inputs, t, temp) || !inputs.empty());
        }
        for (std::sregex_iterator it(outputs.begin(), outputs.end(), temp), end; it != end; ++it)
            written.insert(it->str());
    }
    for (const auto& [label, at] : jumps) {
        auto mark = marks.find(label);
        ASSERT_NE(mark, marks.end()) << "jump to a missing mark " << label << "\n" << text;
        EXPECT_GT(mark->second, at) << "jump backwards to " << label << "\n" << text;
    }
}

TEST(PipelineFuzz, RandomTextsGoThroughOrFailCleanly) {
    uint32_t seed = 71321;
    size_t iterations = 1500;
    if (const char* s = std::getenv("MORVANE_FUZZ_SEED")) seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
    if (const char* n = std::getenv("MORVANE_FUZZ_ITERATIONS")) iterations = std::strtoul(n, nullptr, 10);
    TextGenerator generator(seed);
    size_t delivered = 0;
    for (size_t i = 0; i < iterations && !::testing::Test::HasFailure(); ++i) {
        const std::string text = generator.text();
        parser_test::RecordingHandler::Options options;
        options.aggregating = {"Agg"};
        options.noInput = {"NoIn"};
        parser_test::RecordingHandler handler(options);
        try {
            etl_parser::parseRules(text, handler, true, true);
            checkStream(handler.lines(), text);
            ++delivered;
        } catch (const SyntaxError&) {
            // Refused constructs: a computed keyword value, a call in an array, a rule without
            // input after the first pipeline stage, a value that cannot be a case.
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected " << e.what() << "\n" << text;
        }
    }
    // Most texts are meant to go through; a generator that only makes errors tests little.
    EXPECT_GT(delivered, iterations / 3);
}

}  // namespace
