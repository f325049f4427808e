// Randomised configuration texts: every input either parses or reports well-formed errors, and
// the accessors always end. MORVANE_CONFIG_FUZZ_ITERATIONS runs it longer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "app/config_test_support.h"
#include "support/test_support.h"

using config_test::Config;
using config_test::Getter;
using config_test::integerOf;
using config_test::joined;
using config_test::keyValue;
using config_test::textOf;

namespace {

// Each iteration starts from one of these texts. Together they cover every top-level block,
// repeated statements, quoted values with escapes and both comment styles. The default branch of
// mutate splices fragments of these texts into others, so a mutated text still tends to hold
// recognisable statements.
const char* const kSeeds[] = {
    "source database {\n    driver: postgresql\n    connection string: \"host=db password=x\"\n}\n",
    "cdm database {\n limit tables { table: a\n table: b }\n driver: csv\n connection string: out/\n"
    " vocabulary cache size: 10\n max database connections: 3\n}\n",
    "automation {\n pre {\n  clean stored sequences { sequence: s }\n  create omop cdm: once\n"
    "  clean omop data: true\n  populate vocabulary: always\n  vocabulary directory: v/\n"
    "  vocabulary backup: \"b k/\"\n }\n post {\n  add preceding visit ids: true\n"
    "  create observation periods: false\n  create condition eras: true\n  create drug eras: true\n"
    "  create dose eras: false\n }\n}\n",
    "logging { log level: DEBUG /* c */ log directory: logs/ } // end\n",
    "rabbit configuration {\n usagi directory: u/\n csvmap directory: c/\n hat file: m.json.gz\n}\n",
    "environment values {\n key A { value: \"1\\n2\" }\n key \"B C\" { value: postgresql://u:p@h/d }\n"
    " file: e.txt\n}\n",
    "tool configuration {\n index directory: i/\n clean table indexes: t\n worker threads: 0\n"
    " use dedup cache: false\n new mode: true\n}\n",
};

// mutate inserts these fragments. They include grammar words, comment openers and closers,
// escapes, unbalanced brace runs, an integer too large for a signed 64-bit value, secret-looking
// text, CRLF and non-ASCII bytes. They push the lexer into its edge cases more often than random
// bytes would.
const char* const kPieces[] = {
    "{", "}", ":", "\"", "\\", "//", "/*", "*/", "\n", " ", "\t", "key", "value", "clean", "logging {",
    "log level", "INFO", "99999999999999999999", "password=x", "postgresql://u:p@h/", "\\\"", "tables",
    "environment values {", "}}}}", "{{{{", "\r\n", "\xEF\xBB\xBF", "\xff",
};

// Applies 1 to 8 random edits to the text and returns the result. Every position and length is
// drawn so that the standard string calls accept it, and no edit can throw.
std::string mutate(std::string text, std::mt19937_64& rng) {
    // pick(0) returns 0 instead of taking a remainder by zero. This lets the caller pass the size
    // of an empty text.
    auto pick = [&rng](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
    // pick(8) gives 0 to 7, so there are 1 to 8 edits.
    const int steps = 1 + static_cast<int>(pick(8));
    for (int s = 0; s < steps; ++s) {
        // at ranges over 0 to size inclusive. insert, erase and resize all accept a position equal
        // to the size, so an edit at the very end is allowed.
        size_t at = pick(text.size() + 1);
        switch (pick(6)) {
            case 0:  // replace a byte
                // A byte can only be replaced when one exists. pick(0) would give index 0, which
                // is out of range on an empty text.
                if (!text.empty()) text[pick(text.size())] = static_cast<char>(pick(256));
                break;
            case 1: {  // insert a piece
                std::string piece = kPieces[pick(std::size(kPieces))];
                // One insertion in ten is a NUL byte. It is built with an explicit count because a
                // C string would end before it. The grammar must report it rather than stop
                // reading.
                if (pick(10) == 0) piece = std::string(1, '\0');
                text.insert(at, piece);
                break;
            }
            case 2:  // delete a range
                // erase clamps the count at the end of the text, so a long range simply cuts the
                // tail off.
                text.erase(at, pick(16));
                break;
            case 3: {  // duplicate a range
                // substr also clamps its length. The copy goes to a second, independently drawn
                // position.
                std::string part = text.substr(at, pick(40));
                text.insert(pick(text.size() + 1), part);
                break;
            }
            case 4:  // truncate
                // The text can end inside a block, a comment or a quoted value, which exercises
                // the end-of-file errors.
                text.resize(at);
                break;
            default: {  // splice in part of another seed
                // Every seed is non-empty, so from lies inside other and the 0 to 59 byte fragment
                // is clamped by substr.
                std::string other = kSeeds[pick(std::size(kSeeds))];
                size_t from = pick(other.size());
                text.insert(at, other.substr(from, pick(60)));
            }
        }
    }
    return text;
}

// Every setting's accessor, including the repeatable ones (table, sequence, clean_index and
// key-value pairs). The test reads each of them until it reports its end.
std::vector<Getter> everyAccessor() {
    return {textOf(s_driver),        textOf(s_conn),        textOf(table),          textOf(cdm_driver),
            textOf(cdm_conn),        integerOf(vocab_size), integerOf(max_connections), textOf(sequence),
            textOf(setup_cdm),       textOf(clean_data),    textOf(populate_vocab), textOf(vocab_dir),
            textOf(vocab_backup),    textOf(preceding_visit), textOf(observation_period), textOf(condition_era),
            textOf(drug_era),        textOf(dose_era),      textOf(etl_log_level),  textOf(etl_log_dir),
            textOf(usagi_dir),       textOf(csvmap_dir),    textOf(input),          keyValue(),
            textOf(env_file),        textOf(index_dir),     textOf(clean_index),    integerOf(workers),
            textOf(use_dedup),       textOf(etl_new_mode)};
}

// Default of 4000 iterations. The environment variable overrides the count for longer runs.
TEST(ConfigFuzz, EveryInputParsesOrReportsWellFormedErrors) {
    long iterations = 4000;
    if (const char* env = std::getenv("MORVANE_CONFIG_FUZZ_ITERATIONS")) iterations = std::atol(env);
    // regex_match must cover the whole string. So each error is exactly "etl.conf:line:col:
    // message (found X)". X is a double-quoted text whose inner quotes, backslashes and newlines
    // are backslash-escaped, or the words "end of file" or "end of line".
    const boost::regex errorForm(R"(etl\.conf:[0-9]+:[0-9]+: [^\n]+ \(found ("([^"\\\n]|\\.)*"|end of file|end of line)\))");
    const std::vector<Getter> accessors = everyAccessor();
    // The seed is fixed, so every run mutates the same texts. A failing input is printed by the
    // assertion and recurs on the next run.
    std::mt19937_64 rng(20240611);
    long parsed = 0;
    for (long i = 0; i < iterations; ++i) {
        const std::string text = mutate(kSeeds[static_cast<size_t>(rng() % std::size(kSeeds))], rng);
        Config config(text);
        const std::vector<std::string> errors = config.errors();
        // ok() must agree with errors(): a text is accepted exactly when no error was collected.
        ASSERT_EQ(config.ok(), errors.empty()) << text;
        for (const std::string& e : errors) {
            ASSERT_TRUE(boost::regex_match(e, errorForm)) << e << "\nin:\n" << text;
        }
        // Accessors are only read from accepted texts.
        if (!config.ok()) continue;
        ++parsed;
        for (const Getter& get : accessors) {
            // A repeated statement ends; 1000 would mean a lookup that never reports its end.
            ASSERT_LT(config.all(get).size(), 1000u) << text;
        }
    }
    // The mutations are meant to keep some inputs valid, so both paths are exercised.
    EXPECT_GT(parsed, iterations / 50);
    // Together with the bound above: with the default 4000 iterations, more than 80 texts must
    // parse and at least one must be rejected.
    EXPECT_LT(parsed, iterations);
}

}  // namespace
