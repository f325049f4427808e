// The configuration grammar, its value kinds and accessors, read through our configuration
// library from configuration texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/conf/confparse.h"
#include "app/config_accessors.h"
#include "app/etlconfig_grammar.h"
#include "app/config_test_support.h"
#include "support/test_support.h"

using config_test::Config;
using config_test::Getter;
using config_test::integerOf;
using config_test::joined;
using config_test::keyValue;
using config_test::textOf;

namespace {

// Where each value kind is tried: the text before the statement (line 1), the statement up to
// its value (line 2), the closing text (line 3), and the accessor that reads it.
struct KindSite {
    const char* open;
    const char* prefix;
    // Must close every brace that open left open. Otherwise each failing case would also report an
    // unclosed block, and the joined errors would no longer be a single line.
    const char* close;
    Getter get;
    // The kind's own error message. It applies to every failing case of the kind unless the case
    // gives a message of its own.
    const char* message;
};

// The map is built once, on the first call, as a function-local static. It is shared by the case
// loop and by the closing coverage check. at() on a misspelt kind throws, so a case's kind must be
// one of these keys.
const std::map<std::string, KindSite>& kindSites() {
    static const std::map<std::string, KindSite> sites = {
        {"TRISTATE",
         {"automation { pre {", "    create omop cdm: ", "} }", textOf(setup_cdm),
          "Tristate data must be either `always', `once', or `never'."}},
        {"BOOLEAN",
         {"tool configuration {", "    use dedup cache: ", "}", textOf(use_dedup),
          "Boolean data must be either `true' or `false'."}},
        {"INTEGER",
         {"tool configuration {", "    worker threads: ", "}", integerOf(workers),
          "Integers are numeric values consisting of at least one digit."}},
        {"MINIMUM_TWO",
         {"cdm database {", "    max database connections: ", "}", integerOf(max_connections),
          "Integer within the range of 2 and up (1 connection for vocabulary lookups + minimum 1 for inserts)."}},
        {"STRING",
         {"cdm database { limit tables {", "    table: ", "} }", textOf(table),
          "String data must consist of at least one character."}},
        {"LOG_LEVEL",
         {"logging {", "    log level: ", "}", textOf(etl_log_level),
          "Log level must be one of TRACE, DEBUG, INFO, WARN, or ERROR."}},
        {"DIRECTORY",
         {"logging {", "    log directory: ", "}", textOf(etl_log_dir),
          "The path doesn't conform to a directory path. Remember that directories always end in a /."}},
        {"FILE",
         {"rabbit configuration {", "    hat file: ", "}", textOf(input),
          "The path entered doesn't seem to be valid."}},
        {"OUTPUT_DRIVER",
         {"cdm database {", "    driver: ", "}", textOf(cdm_driver),
          "Currently the only output drivers available are Postgresql, MariaDB, CSV-files, ODBC, "
          "PostgreSQL-ODBC, and SQL Server."}},
        {"INPUT_DRIVER",
         {"source database {", "    driver: ", "}", textOf(s_driver),
          "Currently the only input drivers available are Postgresql, MariaDB, CSV-files, ODBC, "
          "PostgreSQL-ODBC, and SQL Server."}},
    };
    return sites;
}

// Used instead of the kind's message for digit strings that are valid in form but do not fit a
// signed 64-bit integer. It applies to both INTEGER and MINIMUM_TWO.
const char* const kRangeMessage =
    "Integer value out of range; it must lie between -9223372036854775808 and 9223372036854775807.";

struct ValueCase {
    const char* kind;
    std::string written;  // as it stands in the file
    // Decides what expected means: the delivered value when true, the quoted found text when
    // false.
    bool passes;
    std::string expected;  // the delivered value, or the "found" text of the error
    const char* message = nullptr;  // error message when not the kind's own
};

TEST(ConfigValueKinds, EveryKindPassesAndFailsWithItsMessageAndPosition) {
    // Some cases pin down less obvious behaviour. A quoted "true" is still a BOOLEAN. 007 is
    // delivered as 7, but 01 is refused for MINIMUM_TWO with the kind's own message. The found
    // text shows an escape as written (INFO\n), not resolved.
    const std::vector<ValueCase> cases = {
        {"TRISTATE", "always", true, "always"},
        {"TRISTATE", "once", true, "once"},
        {"TRISTATE", "never", true, "never"},
        {"TRISTATE", "sometimes", false, "sometimes"},
        {"TRISTATE", "Never", false, "Never"},
        {"BOOLEAN", "true", true, "true"},
        {"BOOLEAN", "false", true, "false"},
        {"BOOLEAN", "\"true\"", true, "true"},
        {"BOOLEAN", "yes", false, "yes"},
        {"BOOLEAN", "TRUE", false, "TRUE"},
        {"BOOLEAN", "1", false, "1"},
        {"INTEGER", "0", true, "0"},
        {"INTEGER", "42", true, "42"},
        {"INTEGER", "007", true, "7"},
        {"INTEGER", "9223372036854775807", true, "9223372036854775807"},
        {"INTEGER", "-1", false, "-1"},
        {"INTEGER", "1.5", false, "1.5"},
        {"INTEGER", "four", false, "four"},
        {"INTEGER", "9223372036854775808", false, "9223372036854775808", kRangeMessage},
        {"INTEGER", "123456789012345678901234567890", false, "123456789012345678901234567890", kRangeMessage},
        {"MINIMUM_TWO", "2", true, "2"},
        {"MINIMUM_TWO", "10", true, "10"},
        {"MINIMUM_TWO", "250", true, "250"},
        {"MINIMUM_TWO", "1", false, "1"},
        {"MINIMUM_TWO", "01", false, "01"},
        {"MINIMUM_TWO", "0", false, "0"},
        {"MINIMUM_TWO", "-3", false, "-3"},
        {"MINIMUM_TWO", "99999999999999999999", false, "99999999999999999999", kRangeMessage},
        {"STRING", "person", true, "person"},
        {"STRING", "x", true, "x"},
        {"STRING", "\"care site\"", true, "care site"},
        {"STRING", "\"\"", false, ""},
        {"LOG_LEVEL", "TRACE", true, "TRACE"},
        {"LOG_LEVEL", "DEBUG", true, "DEBUG"},
        {"LOG_LEVEL", "INFO", true, "INFO"},
        {"LOG_LEVEL", "WARN", true, "WARN"},
        {"LOG_LEVEL", "ERROR", true, "ERROR"},
        {"LOG_LEVEL", "info", false, "info"},
        {"LOG_LEVEL", "WARNING", false, "WARNING"},
        {"LOG_LEVEL", "\"INFO\\n\"", false, "INFO\\n"},
        {"DIRECTORY", "/var/log/morvane/", true, "/var/log/morvane/"},
        {"DIRECTORY", "logs/", true, "logs/"},
        {"DIRECTORY", "/data0/", true, "/data0/"},
        {"DIRECTORY", "\"//\"", true, "//"},  // unquoted it would open a comment
        {"DIRECTORY", "\"/data/my logs/\"", true, "/data/my logs/"},
        {"DIRECTORY", "/var/log/morvane", false, "/var/log/morvane"},
        {"DIRECTORY", "\"\"", false, ""},
        {"DIRECTORY", "/", false, "/"},  // the expression wants a character before the closing "/"
        {"FILE", "mapping.json.gz", true, "mapping.json.gz"},
        {"FILE", "\"/data/my map.json.gz\"", true, "/data/my map.json.gz"},
        {"FILE", "0", true, "0"},
        {"FILE", "\"\"", false, ""},
        {"OUTPUT_DRIVER", "postgresql", true, "postgresql"},
        {"OUTPUT_DRIVER", "mariadb", true, "mariadb"},
        {"OUTPUT_DRIVER", "csv", true, "csv"},
        {"OUTPUT_DRIVER", "odbc", true, "odbc"},
        {"OUTPUT_DRIVER", "psql-odbc", true, "psql-odbc"},
        {"OUTPUT_DRIVER", "sqlserver", true, "sqlserver"},
        {"OUTPUT_DRIVER", "sqlite", false, "sqlite"},
        {"OUTPUT_DRIVER", "PostgreSQL", false, "PostgreSQL"},
        {"OUTPUT_DRIVER", "csv2", false, "csv2"},
        {"INPUT_DRIVER", "postgresql", true, "postgresql"},
        {"INPUT_DRIVER", "mariadb", true, "mariadb"},
        {"INPUT_DRIVER", "csv", true, "csv"},
        {"INPUT_DRIVER", "odbc", true, "odbc"},
        {"INPUT_DRIVER", "psql-odbc", true, "psql-odbc"},
        {"INPUT_DRIVER", "sqlserver", true, "sqlserver"},
        {"INPUT_DRIVER", "mysql", false, "mysql"},
        {"INPUT_DRIVER", "oracle", false, "oracle"},
    };
    // Counted per kind so the final loop can require at least one passing and one failing case for
    // every kind in kindSites.
    std::map<std::string, std::pair<int, int>> seen;  // kind -> passing, failing cases
    for (const ValueCase& c : cases) {
        const KindSite& site = kindSites().at(c.kind);
        SCOPED_TRACE(std::string(c.kind) + " " + c.written);
        Config config(std::string(site.open) + "\n" + site.prefix + c.written + "\n" + site.close + "\n");
        if (c.passes) {
            ++seen[c.kind].first;
            EXPECT_TRUE(config.ok()) << joined(config.errors());
            EXPECT_EQ(config.get(site.get), c.expected);
        } else {
            ++seen[c.kind].second;
            // The column where the value starts, which is where a bad value is reported.
            const std::string col = std::to_string(std::string(site.prefix).size() + 1);
            EXPECT_FALSE(config.ok());
            // joined ends each error with a newline. So this expects exactly one error, with no
            // further complaint from the closing lines.
            EXPECT_EQ(joined(config.errors()), "etl.conf:2:" + col + ": " + (c.message ? c.message : site.message) +
                                                   " (found \"" + c.expected + "\")\n");
        }
    }
    // A kind with no cases gets a zero pair from seen[kind] and fails this check. So a kind added
    // to kindSites without cases is caught.
    for (const auto& [kind, site] : kindSites()) {
        EXPECT_GT(seen[kind].first, 0) << kind;
        EXPECT_GT(seen[kind].second, 0) << kind;
    }
}

// A whole configuration text and the accessor whose first delivery must equal expected.
struct TextCase {
    const char* name;
    std::string text;
    Getter get;
    std::string expected;
};

// Each text is parsed into its own Config. Only the accessor's first delivery is compared.
void expectDelivered(const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        Config config(c.text);
        EXPECT_TRUE(config.ok()) << joined(config.errors());
        EXPECT_EQ(config.get(c.get), c.expected);
    }
}

// A comment opener counts only where a new token could begin. Inside quotes, or glued to an
// unquoted value ("map.json//old"), it is text. After a blank that ends an unquoted URL value it
// starts a comment. The cases also cover a byte-order mark, CRLF line ends and braces on their own
// lines.
TEST(ConfigLexing, CommentsAreSkippedOnlyBetweenTokens) {
    expectDelivered({
        {"block comments between words", "logging {\n  /* a */ log /* b */ level: /* c */ DEBUG /* d */\n}\n",
         textOf(etl_log_level), "DEBUG"},
        {"block comment over lines with braces in it",
         "/* first line\n   logging { log level: TRACE }\n*/\nlogging { log level: WARN }\n", textOf(etl_log_level),
         "WARN"},
        {"line comments", "// top\nlogging { // after the brace\n  log level: ERROR // chatty\n} // end",
         textOf(etl_log_level), "ERROR"},
        {"comment between block words", "cdm /* the target */ database {\n  driver: csv\n}\n",
         textOf(cdm_driver), "csv"},
        {"line comment inside quotes", "source database {\n  connection string: \"host=a // not a comment\"\n}\n",
         textOf(s_conn), "host=a // not a comment"},
        {"block comment inside quotes", "source database {\n  connection string: \"a /* b */ c\"\n}\n",
         textOf(s_conn), "a /* b */ c"},
        {"URL value", "source database {\n  connection string: postgresql://etl@db.example:5432/cdm\n}\n",
         textOf(s_conn), "postgresql://etl@db.example:5432/cdm"},
        {"URL value then a line comment", "source database {\n  connection string: postgresql://db/cdm // main\n}\n",
         textOf(s_conn), "postgresql://db/cdm"},
        {"URL value then a block comment", "source database {\n  connection string: odbc://db/x /* c */ }\n",
         textOf(s_conn), "odbc://db/x"},
        {"comment opener glued to a value is part of it", "rabbit configuration {\n  hat file: map.json//old\n}\n",
         textOf(input), "map.json//old"},
        {"comment at the end without a newline", "logging { log level: INFO } // end", textOf(etl_log_level),
         "INFO"},
        {"statement on one line with the block", "logging { log level: WARN log directory: logs/ }",
         textOf(etl_log_dir), "logs/"},
        {"colon written against the words", "cdm database {\n  driver:mariadb\n}\n", textOf(cdm_driver), "mariadb"},
        {"brace against a value", "logging {log level: INFO}", textOf(etl_log_level), "INFO"},
        {"Allman braces", "logging\n{\n  log level: TRACE\n}\n", textOf(etl_log_level), "TRACE"},
        {"byte-order mark", "\xEF\xBB\xBFlogging { log level: DEBUG }", textOf(etl_log_level), "DEBUG"},
        {"CRLF line ends", "logging {\r\n  log level: ERROR\r\n}\r\n", textOf(etl_log_level), "ERROR"},
    });
}

TEST(ConfigLexing, QuotedTextResolvesEscapes) {
    auto conn = [](const std::string& written) {
        return "source database {\n    connection string: " + written + "\n}\n";
    };
    expectDelivered({
        {"escaped quotes", conn(R"("a \"quoted\" word")"), textOf(s_conn), "a \"quoted\" word"},
        {"escaped backslash", conn(R"("C:\\data\\")"), textOf(s_conn), "C:\\data\\"},
        {"tab, newline, carriage return", conn(R"("a\tb\nc\rd")"), textOf(s_conn), "a\tb\nc\rd"},
        {"braces and semicolons", conn(R"("DRIVER={PostgreSQL Unicode};SERVER=h;PWD={x}")"), textOf(s_conn),
         "DRIVER={PostgreSQL Unicode};SERVER=h;PWD={x}"},
        {"blanks kept", conn(R"("  spaced  ")"), textOf(s_conn), "  spaced  "},
        {"colon inside", conn(R"("a:b")"), textOf(s_conn), "a:b"},
        {"single quotes are plain characters", conn("'single'"), textOf(s_conn), "'single'"},
        {"quoted key text", "environment values {\n  key \"care site\" { value: \"north\\\\east\" }\n}\n",
         keyValue(), "care site=north\\east"},
    });

    struct Bad {
        std::string written;
        std::string error;
    };
    // The found text escapes its own backslashes and quotes and shows the NUL byte as \x00. The
    // NUL case gives its length, 12, explicitly so the embedded NUL stays in the string.
    const std::vector<Bad> bad = {
        {R"("unknown \q escape")",
         R"(etl.conf:2:33: Unknown escape sequence; use \", \\, \n, \t or \r. (found "\\q"))"},
        {R"("no end)", R"(etl.conf:2:24: Unterminated quoted text. (found "\"no end"))"},
        {std::string("\"nul\0inside\"", 12), R"(etl.conf:2:28: Unexpected NUL character. (found "\x00"))"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.written);
        Config config(conn(b.written));
        EXPECT_FALSE(config.ok());
        EXPECT_EQ(joined(config.errors()), b.error + "\n");
    }
}

// Every error line the text must produce, in the order they are reported.
struct ErrorCase {
    const char* name;
    std::string text;
    std::vector<std::string> errors;
};

// Comparing the joined forms checks the count and order of the errors as well as their wording.
void expectErrors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        Config config(c.text);
        EXPECT_FALSE(config.ok());
        EXPECT_EQ(joined(config.errors()), joined(c.errors));
    }
}

// Each error points at the first offending token and quotes it, or says end of line or end of
// file. After an error the parser keeps going, so one text can yield several errors.
TEST(ConfigSyntax, FaultsAreReportedWithPositionAndFoundText) {
    // Some cases to note. A value on the next line gives two errors, because the value line is
    // read as a new statement. An unclosed block is reported at end of file with its opening line.
    // Only the outermost unclosed block is named. An unknown block is skipped along with its
    // nested braces, so it yields one error.
    expectErrors({
        {"unknown block", "loging {\n    log level: INFO\n}\n",
         {"etl.conf:1:1: Unknown statement at top level; expected one of \"source\", \"cdm\", \"automation\", "
          "\"logging\", \"rabbit\", \"environment\", \"tool\". (found \"loging\")"}},
        {"unknown statement in a block", "cdm database {\n    drivers: csv\n}\n",
         {"etl.conf:2:5: Unknown statement in block \"cdm database\"; expected one of \"limit\", \"driver\", "
          "\"connection\", \"vocabulary\", \"max\". (found \"drivers\")"}},
        {"wrong second word", "logging {\n    log lvl: INFO\n}\n",
         {"etl.conf:2:9: Expected \"level\" or \"directory\". (found \"lvl\")"}},
        {"missing colon", "logging {\n    log level INFO\n}\n",
         {"etl.conf:2:15: Expected \":\". (found \"INFO\")"}},
        {"missing value", "logging {\n    log level:\n}\n",
         {"etl.conf:2:15: Expected a value of kind LOG_LEVEL. (found end of line)"}},
        {"missing value before a comment", "logging {\n    log level: // later\n}\n",
         {"etl.conf:2:15: Expected a value of kind LOG_LEVEL. (found end of line)"}},
        {"value on the next line", "logging {\n    log level:\n        DEBUG\n}\n",
         {"etl.conf:2:15: Expected a value of kind LOG_LEVEL. (found end of line)",
          "etl.conf:3:9: Unknown statement in block \"logging\"; expected one of \"log\". (found \"DEBUG\")"}},
        {"value then brace", "logging { log level: }\n",
         {"etl.conf:1:22: Expected a value of kind LOG_LEVEL. (found \"}\")"}},
        {"block not closed", "logging {\n    log level: INFO\n",
         {"etl.conf:3:1: Block \"logging\" opened at line 1 is not closed. (found end of file)"}},
        {"nested block not closed", "automation {\n  pre {\n    populate vocabulary: once\n}\n",
         {"etl.conf:5:1: Block \"automation\" opened at line 1 is not closed. (found end of file)"}},
        {"stray closing brace", "logging { log level: INFO }\n}\n",
         {"etl.conf:2:1: Unexpected \"}\" outside any block. (found \"}\")"}},
        {"stray opening brace", "{ log level: INFO }\nlogging { log level: INFO }\n",
         {"etl.conf:1:1: Unexpected \"{\" without a statement that opens a block. (found \"{\")"}},
        {"block without its brace", "logging\n    log level: INFO\n",
         {"etl.conf:1:8: Expected \"{\" to open block \"logging\". (found end of line)",
          "etl.conf:2:5: Unknown statement at top level; expected one of \"source\", \"cdm\", \"automation\", "
          "\"logging\", \"rabbit\", \"environment\", \"tool\". (found \"log\")"}},
        {"quoted words are values only", "\"logging\" { }\n",
         {"etl.conf:1:1: Unknown statement at top level; expected one of \"source\", \"cdm\", \"automation\", "
          "\"logging\", \"rabbit\", \"environment\", \"tool\". (found \"logging\")"}},
        {"value kind in a block statement", "cdm database {\n    limit tables { table: a }\n    limit: b\n}\n",
         {"etl.conf:3:10: Expected \"tables\". (found \":\")"}},
        {"statement of another block", "source database {\n    log level: INFO\n}\n",
         {"etl.conf:2:5: Unknown statement in block \"source database\"; expected one of \"driver\", "
          "\"connection\". (found \"log\")"}},
        {"unterminated block comment", "logging { /* never closed\n",
         {"etl.conf:1:11: Unterminated block comment. (found \"/*\")",
          "etl.conf:2:1: Block \"logging\" opened at line 1 is not closed. (found end of file)"}},
        {"NUL byte", std::string("logging {\n\0\n}\n", 14),
         {"etl.conf:2:1: Unexpected NUL character. (found \"\\x00\")"}},
        {"every fault collected, good statements between them kept",
         "source database {\n    driver: oracle\n}\ncdm database {\n    max database connections: 1\n    "
         "driver: csv\n}\nlogging {\n    log level: LOUD\n}\n",
         {"etl.conf:2:13: Currently the only input drivers available are Postgresql, MariaDB, CSV-files, ODBC, "
          "PostgreSQL-ODBC, and SQL Server. (found \"oracle\")",
          "etl.conf:5:31: Integer within the range of 2 and up (1 connection for vocabulary lookups + minimum 1 "
          "for inserts). (found \"1\")",
          "etl.conf:9:16: Log level must be one of TRACE, DEBUG, INFO, WARN, or ERROR. (found \"LOUD\")"}},
        {"an unknown block is skipped whole", "loging {\n    nonsense here\n    more { nested }\n}\nlogging {}\n",
         {"etl.conf:1:1: Unknown statement at top level; expected one of \"source\", \"cdm\", \"automation\", "
          "\"logging\", \"rabbit\", \"environment\", \"tool\". (found \"loging\")"}},
    });
}

// A repeated statement is reported where it repeats, quoting its first word and naming the line of
// its first occurrence. A third occurrence is paired with the first line (2 and 4), not the
// second. A key block has its own scope, so value twice inside key A is a duplicate.
TEST(ConfigSyntax, ASingleStatementGivenTwiceNamesBothLines) {
    expectErrors({
        {"statement", "logging {\n    log level: INFO\n    log level: DEBUG\n}\n",
         {"etl.conf:3:5: Statement \"log level\" is given twice, at lines 2 and 3; it may appear only once. "
          "(found \"log\")"}},
        {"block", "logging {\n}\nlogging {\n}\n",
         {"etl.conf:3:1: Statement \"logging\" is given twice, at lines 1 and 3; it may appear only once. "
          "(found \"logging\")"}},
        {"three times", "tool configuration {\n    worker threads: 1\n    worker threads: 2\n    worker threads: 3\n}\n",
         {"etl.conf:3:5: Statement \"worker threads\" is given twice, at lines 2 and 3; it may appear only once. "
          "(found \"worker\")",
          "etl.conf:4:5: Statement \"worker threads\" is given twice, at lines 2 and 4; it may appear only once. "
          "(found \"worker\")"}},
        {"value inside one key block", "environment values {\n    key A {\n        value: 1\n        value: 2\n    }\n}\n",
         {"etl.conf:4:9: Statement \"value\" is given twice, at lines 3 and 4; it may appear only once. "
          "(found \"value\")"}},
    });

    // Alternatives of one statement, statements sharing a path word, and the same statement in
    // two blocks are all distinct settings.
    Config config(
        "automation {\n  pre {\n    vocabulary directory: v/\n    vocabulary backup: b/\n"
        "    clean omop data: true\n    clean stored sequences { sequence: s }\n  }\n"
        "  post {\n    create drug eras: true\n    create dose eras: false\n  }\n}\n"
        "environment values {\n  key A { value: 1 }\n  key B { value: 2 }\n}\n");
    // Statements that share a first word (vocabulary directory and vocabulary backup, clean omop
    // data and clean stored sequences, create drug eras and create dose eras) are separate
    // settings. So is value under two different keys. None is reported as given twice.
    EXPECT_TRUE(config.ok()) << joined(config.errors());
}

// A repeatable accessor acts as a cursor. Each call delivers the next occurrence in file order.
// After the last one it reports the end once and then starts over. Duplicated values, like
// person_id twice, are delivered as often as they are written.
TEST(ConfigAccessors, RepeatableStatementsAreDeliveredOncePerOccurrence) {
    // The worker threads statement sits between clean table indexes statements to show that an
    // unrelated statement does not break the sequence of occurrences.
    Config config(R"(cdm database {
    limit tables {
        table: person
        table: visit_occurrence
        table: "drug exposure"
    }
}
automation { pre { clean stored sequences {
    sequence: person_id
    sequence: visit_id
    sequence: person_id
} } }
tool configuration {
    clean table indexes: person
    worker threads: 2
    clean table indexes: visit
    clean table indexes: death
}
environment values {
    key A { value: 1 }
    key B { value: 2 }
    key A { value: 3 }
}
)");
    ASSERT_TRUE(config.ok()) << joined(config.errors());
    struct Repeated {
        const char* name;
        Getter get;
        std::vector<std::string> expected;
    };
    const std::vector<Repeated> repeated = {
        {"table", textOf(table), {"person", "visit_occurrence", "drug exposure"}},
        {"sequence", textOf(sequence), {"person_id", "visit_id", "person_id"}},
        {"clean_index", textOf(clean_index), {"person", "visit", "death"}},
        {"value", keyValue(), {"A=1", "B=2", "A=3"}},
    };
    for (const Repeated& r : repeated) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(config.all(r.get), r.expected);
        // After reporting the end, a new round starts from the first occurrence.
        EXPECT_EQ(config.all(r.get), r.expected);
    }
    // Reading one repeatable setting does not move another's position.
    std::string v;
    // Called directly on the context, the table accessor delivers "person". The full round of
    // sequence in between leaves the table cursor where it was, so the next call gives
    // "visit_occurrence".
    EXPECT_TRUE(textOf(table)(config.context(), v));
    EXPECT_EQ(config.all(textOf(sequence)).size(), 3u);
    EXPECT_TRUE(textOf(table)(config.context(), v));
    EXPECT_EQ(v, "visit_occurrence");
    // A setting given once is one occurrence: delivered, then the end, then again.
    EXPECT_EQ(config.get(integerOf(workers)), "2");
    EXPECT_EQ(config.get(integerOf(workers)), std::nullopt);
    EXPECT_EQ(config.get(integerOf(workers)), "2");
}

// Each key block is delivered as "key=value". A key given twice is delivered twice, not merged. A
// key block without a value statement delivers nothing, and the file statement in the same block
// is read on its own.
TEST(ConfigAccessors, EnvironmentKeyValueBlocks) {
    Config config(R"(environment values {
    key SITE { value: north }
    key "care site id" {
        value: "17"
    }
    key SITE { value: "south east" }
    key EMPTY_BODY { }
    file: env/values.txt
}
)");
    ASSERT_TRUE(config.ok()) << joined(config.errors());
    // In file order, so a key given twice ends with its last value; a key without a value
    // statement delivers nothing.
    EXPECT_EQ(config.all(keyValue()), (std::vector<std::string>{"SITE=north", "care site id=17", "SITE=south east"}));
    EXPECT_EQ(config.get(textOf(env_file)), "env/values.txt");

    // The key text is a STRING value. An empty quoted key is refused at its column, 9, just after
    // "    key ".
    Config badKey("environment values {\n    key \"\" { value: x }\n}\n");
    EXPECT_EQ(joined(badKey.errors()),
              "etl.conf:2:9: String data must consist of at least one character. (found \"\")\n");
    // Without a key, the "{" is what stands where the STRING was expected.
    Config missingKey("environment values {\n    key { value: x }\n}\n");
    EXPECT_EQ(joined(missingKey.errors()), "etl.conf:2:9: Expected a value of kind STRING. (found \"{\")\n");
}

// "clean" starts both the value statement "clean omop data" and the block "clean stored
// sequences", in either order. "clean table indexes" in another block must still be delivered on
// its own.
TEST(ConfigAccessors, CleanIsResolvedAsBlockAndAsValue) {
    struct Case {
        const char* name;
        std::string pre;
        std::optional<std::string> cleanData;
        std::vector<std::string> sequences;
    };
    const std::vector<Case> cases = {
        {"both", "clean stored sequences { sequence: a\n sequence: b }\n clean omop data: true", "true", {"a", "b"}},
        {"value before block", "clean omop data: false\n clean stored sequences { sequence: c }", "false", {"c"}},
        {"block only", "clean stored sequences { sequence: a }", std::nullopt, {"a"}},
        {"value only", "clean omop data: true", "true", {}},
        {"empty block", "clean stored sequences { }\n clean omop data: true", "true", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config("automation {\n pre {\n " + c.pre + "\n }\n}\ntool configuration { clean table indexes: t }\n");
        ASSERT_TRUE(config.ok()) << joined(config.errors());
        // nullopt when only the block is given: the block does not produce a clean_data value.
        EXPECT_EQ(config.get(textOf(clean_data)), c.cleanData);
        EXPECT_EQ(config.all(textOf(sequence)), c.sequences);
        EXPECT_EQ(config.all(textOf(clean_index)), std::vector<std::string>{"t"});
    }
}

// Defaults come from a process-wide counter of accessor calls. A setting's default is delivered
// only on the first call after a reset, and later calls report the end. The reset first keeps
// calls from earlier tests in this process from using up the first call.
TEST(ConfigAccessors, DefaultsOnlyOnTheFirstCall) {
    struct Default {
        const char* name;
        Getter get;
        std::string value;
    };
    const std::vector<Default> defaults = {
        {"s_driver", textOf(s_driver), "postgresql"},
        {"cdm_driver", textOf(cdm_driver), "postgresql"},
        {"max_connections", integerOf(max_connections), "5"},
        {"setup_cdm", textOf(setup_cdm), "never"},
        {"populate_vocab", textOf(populate_vocab), "never"},
        {"vocab_dir", textOf(vocab_dir), "/etc/morvane.d/vocab/"},
        {"vocab_backup", textOf(vocab_backup), "/etc/morvane.d/vocab.backup/"},
        {"etl_log_level", textOf(etl_log_level), "INFO"},
        {"etl_log_dir", textOf(etl_log_dir), "/var/log/morvane/"},
        {"workers", integerOf(workers), "1"},
        {"use_dedup", textOf(use_dedup), "true"},
        {"etl_new_mode", textOf(etl_new_mode), "false"},
    };
    const std::vector<std::pair<const char*, Getter>> noDefault = {
        {"s_conn", textOf(s_conn)},
        {"table", textOf(table)},
        {"cdm_conn", textOf(cdm_conn)},
        {"vocab_size", integerOf(vocab_size)},
        {"sequence", textOf(sequence)},
        {"clean_data", textOf(clean_data)},
        {"preceding_visit", textOf(preceding_visit)},
        {"observation_period", textOf(observation_period)},
        {"condition_era", textOf(condition_era)},
        {"drug_era", textOf(drug_era)},
        {"dose_era", textOf(dose_era)},
        {"usagi_dir", textOf(usagi_dir)},
        {"csvmap_dir", textOf(csvmap_dir)},
        {"input", textOf(input)},
        {"value", keyValue()},
        {"env_file", textOf(env_file)},
        {"index_dir", textOf(index_dir)},
        {"clean_index", textOf(clean_index)},
    };

    etlconfig::resetAccessorCallCounters();
    // Empty blocks parse without errors but set nothing, so every value read below is a default or
    // nothing.
    Config empty("logging {\n}\nautomation { pre { } post { } }\n");
    ASSERT_TRUE(empty.ok()) << joined(empty.errors());
    for (const Default& d : defaults) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(empty.get(d.get), d.value);
        // The second call gets nothing: a default is not repeated the way a written setting is.
        EXPECT_EQ(empty.get(d.get), std::nullopt);
    }
    // Settings without a default deliver nothing, even on the first call.
    for (const auto& [name, get] : noDefault) {
        SCOPED_TRACE(name);
        EXPECT_EQ(empty.get(get), std::nullopt);
    }

    // The counter is the process's, not the configuration's: a first call that found its
    // setting uses it up.
    etlconfig::resetAccessorCallCounters();
    Config given("logging {\n    log level: DEBUG\n}\n");
    // This first call finds the written value and still counts as the first call for log level.
    EXPECT_EQ(given.get(textOf(etl_log_level)), "DEBUG");
    Config absent("");
    ASSERT_TRUE(absent.ok());
    // So a different configuration without the setting gets nothing rather than the INFO default.
    EXPECT_EQ(absent.get(textOf(etl_log_level)), std::nullopt);
    // Reset again so tests that run later in this process start with fresh counters.
    etlconfig::resetAccessorCallCounters();
}

// The sample file is parsed through the C entry point, which returns 0 on success. Every single
// setting is then read once from the raw context, where each getter returns 1 when it delivers a
// value.
TEST(ConfigAccessors, FullSampleSetsEverySetting) {
    const std::string path = std::string(MORVANE_SOURCE_DIR) + "/examples/full-sample.conf";
    ct_context context{};
    ASSERT_EQ(__vm__(&context, path.c_str(), &__etlconfig_root__), 0) << joined(confparse::errors(&context));

    const std::vector<std::tuple<const char*, Getter, std::string>> single = {
        {"s_driver", textOf(s_driver), "postgresql"},
        {"s_conn", textOf(s_conn), "host=127.0.0.1 port=5432 dbname=source user=etl password=secret"},
        {"cdm_driver", textOf(cdm_driver), "postgresql"},
        {"cdm_conn", textOf(cdm_conn),
         "host=127.0.0.1 port=5432 dbname=cdm user=etl password=secret options='-c search_path=cdm'"},
        {"vocab_size", integerOf(vocab_size), "100000"},
        {"max_connections", integerOf(max_connections), "8"},
        {"setup_cdm", textOf(setup_cdm), "once"},
        {"clean_data", textOf(clean_data), "false"},
        {"populate_vocab", textOf(populate_vocab), "once"},
        {"vocab_dir", textOf(vocab_dir), "/opt/morvane/vocab/"},
        {"vocab_backup", textOf(vocab_backup), "/opt/morvane/vocab.backup/"},
        {"preceding_visit", textOf(preceding_visit), "true"},
        {"observation_period", textOf(observation_period), "true"},
        {"condition_era", textOf(condition_era), "true"},
        {"drug_era", textOf(drug_era), "true"},
        {"dose_era", textOf(dose_era), "false"},
        {"etl_log_level", textOf(etl_log_level), "INFO"},
        {"etl_log_dir", textOf(etl_log_dir), "logs/"},
        {"usagi_dir", textOf(usagi_dir), "usagi/"},
        {"csvmap_dir", textOf(csvmap_dir), "csvmap/"},
        {"input", textOf(input), "mapping.json.gz"},
        {"env_file", textOf(env_file), "environment.txt"},
        {"index_dir", textOf(index_dir), "index/"},
        {"workers", integerOf(workers), "4"},
        {"use_dedup", textOf(use_dedup), "true"},
        {"etl_new_mode", textOf(etl_new_mode), "false"},
    };
    for (const auto& [name, get, expected] : single) {
        SCOPED_TRACE(name);
        std::string v;
        EXPECT_EQ(get(&context, v), 1);
        EXPECT_EQ(v, expected);
    }
    // The cap of 100 stops a lookup that never reports its end. The comparison then fails instead
    // of the test hanging.
    auto all = [&context](const Getter& get) {
        std::vector<std::string> out;
        std::string v;
        while (out.size() < 100 && get(&context, v)) out.push_back(v);
        return out;
    };
    EXPECT_EQ(all(textOf(table)), (std::vector<std::string>{"person", "visit_occurrence", "condition_occurrence"}));
    EXPECT_EQ(all(textOf(sequence)), (std::vector<std::string>{"person_id", "visit_occurrence_id"}));
    EXPECT_EQ(all(textOf(clean_index)), (std::vector<std::string>{"person", "visit_occurrence"}));
    EXPECT_EQ(all(keyValue()), (std::vector<std::string>{"SITE_NAME=North Clinic", "default care site=17"}));
    // Freeing the configuration resets context.state to null, which the next line checks.
    __free_config__(&context);
    EXPECT_EQ(context.state, nullptr);
}

// A file that cannot be read gives exactly one error: the path, a fixed phrase and the system's
// reason. It also makes __vm__ return non-zero.
TEST(ConfigLibrary, UnreadableFileIsOneClearError) {
    morvane_test::TempDir dir;
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {(dir / "missing.conf").string(),
         (dir / "missing.conf").string() + ": cannot read the configuration file: No such file or directory"},
        {dir.path().string(), dir.path().string() + ": cannot read the configuration file: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ct_context context{};
        EXPECT_NE(__vm__(&context, c.path.c_str(), &__etlconfig_root__), 0);
        EXPECT_EQ(confparse::errors(&context), std::vector<std::string>{c.error});
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        // __get_errors__ returns the error text and also writes it to the given stream. The stream
        // is rewound and read back below to check both.
        const char* text = __get_errors__(&context, out);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.error + "\n");
        std::rewind(out);
        // The buffer is zeroed and the read is limited to 511 bytes. The string is built from the
        // n bytes actually read.
        char buffer[512] = {};
        size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
        EXPECT_EQ(std::string(buffer, n), c.error + "\n");
        std::fclose(out);
        const char* conn = nullptr;
        // An accessor on a configuration that failed to load delivers nothing and returns 0.
        EXPECT_EQ(s_conn(&context, &conn), 0);
        __free_config__(&context);
    }

    // A file read through __vm__ names itself in its errors.
    const auto conf = dir / "etl.conf";
    morvane_test::writeFile(conf, "logging {\n    log level: LOUD\n}\n");
    ct_context context{};
    EXPECT_NE(__vm__(&context, conf.c_str(), &__etlconfig_root__), 0);
    // When read through __vm__, positions are prefixed with the file's own path instead of
    // etl.conf.
    EXPECT_EQ(confparse::errors(&context),
              std::vector<std::string>{conf.string() +
                                       ":2:16: Log level must be one of TRACE, DEBUG, INFO, WARN, or ERROR. "
                                       "(found \"LOUD\")"});
    __free_config__(&context);
}

// Each 'P' in a format takes a path word from the slot at the same index. 'i' and 's' ask for an
// integer or a text output. The lookup returns 1 only when the path matches and every output fits
// the stored value. A format of path words alone checks presence.
TEST(ConfigLibrary, LookupsRefuseMalformedRequests) {
    Config config("tool configuration {\n    worker threads: 3\n    new mode: true\n}\n");
    ASSERT_TRUE(config.ok());
    struct Request {
        const char* format;
        std::vector<const char*> words;  // the 'P' slots in order
        int expected;
    };
    const std::vector<Request> requests = {
        {"PPi", {"tool", "threads"}, 1},
        {"PPs", {"tool", "threads"}, 0},  // an integer is not delivered as text
        {"PPi", {"tool", "new"}, 0},      // nor a text as integer
        {"PPss", {"tool", "new"}, 0},     // more outputs than values
        {"PP", {"tool", "new"}, 1},       // presence only
        {"PPPs", {"tool", "new", "x"}, 0},
        {"sP", {"tool"}, 0},
        {"PxP", {"tool", "new"}, 0},
        {"", {}, 0},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.format);
        void* slots[8] = {};
        size_t w = 0;
        // Only the slots at 'P' positions get words, taken in order. Every other slot stays null.
        for (size_t i = 0; r.format[i]; ++i) {
            if (r.format[i] == 'P' && w < r.words.size()) slots[i] = const_cast<char*>(r.words[w++]);
        }
        EXPECT_EQ(__get_data__(config.context(), r.format, slots), r.expected);
    }
    void* slots[3] = {const_cast<char*>("tool"), nullptr, nullptr};
    // A null path word and a null context are both refused with 0.
    EXPECT_EQ(__get_data__(config.context(), "PPs", slots), 0);  // a null path word
    EXPECT_EQ(__get_data__(nullptr, "PPs", slots), 0);

    // Nothing is delivered from a rejected file (asked of a setting without a default, which a
    // first call in the process would otherwise deliver whatever the file says).
    Config failed("tool configuration {\n    index directory: idx/\n    worker threads: x\n}\n");
    const char* dir = nullptr;
    // The file was rejected because of the bad worker count, so even its well-formed index
    // directory is not delivered.
    EXPECT_EQ(index_dir(failed.context(), &dir), 0);
}

// Error messages quote the found text with secrets masked. In the first case the unquoted value
// ends at the blank after host=db, so password=... becomes an unknown statement at column 32, and
// it too is masked. The loop below also checks that no part of the secret appears anywhere in any
// error.
TEST(ConfigLibrary, SecretsNeverAppearInErrors) {
    const std::vector<ErrorCase> cases = {
        {"password in an unquoted libpq string",
         "source database {\n    connection string: host=db password=s3cret user=etl\n}\n",
         {"etl.conf:2:32: Unknown statement in block \"source database\"; expected one of \"driver\", "
          "\"connection\". (found \"password=***\")"}},
        {"URI user information", "source database {\n    driver: postgresql://etl:s3cret@db:5432/cdm\n}\n",
         {"etl.conf:2:13: Currently the only input drivers available are Postgresql, MariaDB, CSV-files, ODBC, "
          "PostgreSQL-ODBC, and SQL Server. (found \"postgresql://etl:***@db:5432/cdm\")"}},
        {"ODBC braces", "cdm database {\n    driver: \"DRIVER={x};UID=u;PWD={s3;cret}\"\n}\n",
         {"etl.conf:2:13: Currently the only output drivers available are Postgresql, MariaDB, CSV-files, ODBC, "
          "PostgreSQL-ODBC, and SQL Server. (found \"DRIVER={x};UID=u;PWD=***\")"}},
        {"unterminated quote", "cdm database {\n    connection string: \"host=db Password=s3cret\n}\n",
         {"etl.conf:2:24: Unterminated quoted text. (found \"\\\"host=db Password=***\")"}},
    };
    expectErrors(cases);
    for (const ErrorCase& c : cases) {
        Config config(c.text);
        for (const std::string& e : config.errors()) EXPECT_EQ(e.find("s3"), std::string::npos) << e;
    }
}

// The cases cover several points. Key names match in any case (password, PWD, Pwd, PASS), and pass
// counts as a key but passage does not. Quoted values with backslash-escaped or doubled quotes are
// masked whole. Braced ODBC values are masked whole, with }} standing for a literal brace. The
// password in URI user information and in a query parameter is masked. An empty value is still
// replaced by ***, a bare word without = is left alone, and masking stops at a newline.
TEST(ConfigLibrary, MaskSecrets) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"host=h password=s3cret port=5", "host=h password=*** port=5"},
        {"PASSWORD = 's3 \\' cret' x", "PASSWORD = *** x"},
        {"Pwd={se;}}cret};UID=u", "Pwd=***;UID=u"},
        {"DRIVER={PostgreSQL Unicode};PWD=abc;SERVER=h", "DRIVER={PostgreSQL Unicode};PWD=***;SERVER=h"},
        {"postgresql://etl:s3cret@db:5432/cdm", "postgresql://etl:***@db:5432/cdm"},
        {"mysql://u:p@h/db?password=x&ssl=1", "mysql://u:***@h/db?password=***&ssl=1"},
        {"postgresql://etl@db/cdm", "postgresql://etl@db/cdm"},
        {"postgresql://db:5432/cdm", "postgresql://db:5432/cdm"},
        {"user=etl;password=", "user=etl;password=***"},
        {"no secrets here", "no secrets here"},
        {"password", "password"},
        // A password may hold the separators of the other string styles: libpq and MariaDB
        // values end only at a blank, ODBC values only at ';'. The whole of it stays hidden.
        {"host=h password=ab;cd&ef port=5", "host=h password=*** port=5"},
        {"host=h password=ab;cd", "host=h password=***"},
        {"DRIVER={x};PWD=ab cd;SERVER=h", "DRIVER={x};PWD=***;SERVER=h"},
        {"DRIVER={x};UID=u;PWD=a b c", "DRIVER={x};UID=u;PWD=***"},
        {"host=h password='it''s' user=u", "host=h password=*** user=u"},
        // MariaDB takes "pass" for the password as well.
        {"host=h pass=s3cret db=x", "host=h pass=*** db=x"},
        {"host=h PASS = s3cret", "host=h PASS = ***"},
        {"passage=open", "passage=open"},
        // A masked value never runs past the end of its line.
        {"password=x\nnext line", "password=***\nnext line"},
    };
    // Each string is masked on its own and must match its expected output exactly.
    for (const auto& [in, out] : cases) EXPECT_EQ(confparse::maskSecrets(in), out) << in;
}

}  // namespace
