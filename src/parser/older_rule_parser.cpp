/*
 * Parses the older rule syntax by walking the characters with a single cursor, without tokens. run
 * skips text between statements and, in full mode, reads input filters. At each uppercase letter
 * it reads a rule name, its parenthesized parameter list and, in full mode, a result-size
 * declaration. Each finished statement goes to the handler, and the collected state is cleared for
 * the next one. Parameter values become Boost.JSON values, with dates, regexes, keyword arguments
 * and field references built through rule_params. Errors throw at once, so the first one ends the
 * parse.
 */
#include "parser/older_rule_parser.h"

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

#include "parser/parser_result_handler.h"
#include "parser/rule_params.h"

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetterOrDigit(char c) { return isUpper(c) || isLower(c) || isDigit(c); }
// Characters allowed in the table and field names of a reference: letters, digits, '_', '-' and
// '.'.
bool isNameChar(char c) { return isLetterOrDigit(c) || c == '_' || c == '-' || c == '.'; }

// Arrays inside a parameter list may nest this deep; deeper texts are refused rather than
// allowed to exhaust the stack.
constexpr int kMaxArrayNesting = 200;

class OlderRuleParser {
public:
    OlderRuleParser(const std::string& text, ParserResultHandler& handler, bool full, bool multi)
        : text_(text), handler_(handler), full_(full), multi_(multi) {}

    // Works statement by statement until the cursor passes the end. Characters that cannot start a
    // statement are stepped over, and inputs from filters read in full mode are delivered with the
    // next statement.
    void run() {
        for (;;) {
            // Between statements.
            while (!atEnd() && !isUpper(cur())) {
                // In any other mode '@' and ':' are stepped over like other text.
                if (full_ && (cur() == '@' || cur() == ':')) {
                    readInputFilter();
                    continue;
                }
                ++pos_;
            }
            if (atEnd()) return;
            readStatement();
            deliver();
            if (atEnd()) return;
        }
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    char cur() const { return text_[pos_]; }
    // The character after the cursor; the terminating NUL past the end, as the messages show it.
    char nextChar() const { return pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0'; }
    // True on the final character; readStatement steps past it so that atEnd holds afterwards.
    bool atLastChar() const { return pos_ + 1 == text_.size(); }

    [[noreturn]] static void fail(std::string message) { throw SyntaxError(std::move(message)); }
    [[noreturn]] void misplacedEquals() const {
        fail(std::string("Misplaced `=") + nextChar() + "' when expecting `=>'");
    }

    // Called with the cursor on an uppercase letter. The name runs on over letters, digits and
    // '_', and whatever stands between it and the '(' is skipped. Each statement pushes one name,
    // one parameter list and a size of 1, which only a declaration changes.
    void readStatement() {
        std::string name(1, cur());
        ++pos_;
        while (!atEnd() && (isLetterOrDigit(cur()) || cur() == '_')) name += text_[pos_++];
        if (atEnd()) fail("Syntax error when parsing parameter name: " + name);
        ruleNames_.push_back(name);
        resultSizes_.push_back(1);

        while (!atEnd() && cur() != '(') ++pos_;
        if (atEnd()) fail("Rule " + name + " lacks parameters");
        ++pos_;
        params_.emplace_back();
        if (!readList(params_.back(), ')', 0)) return;  // the text ended inside the list

        // After the list: the cursor is on the ')'.
        bool declared = false;
        // Scans from the ')' itself until something that can begin the next statement or filter.
        // Only the first '[' is read as a size declaration; later ones are stepped over like other
        // characters.
        for (;;) {
            char c = cur();
            if (c == '@' || c == ':' || isUpper(c)) return;
            if (full_) {
                if (c == '=') misplacedEquals();
                if (c == '[' && !declared) {
                    declared = true;
                    if (!readResultSize()) return;
                    continue;  // the cursor is on the ']'
                }
            }
            if (atLastChar()) {
                ++pos_;
                return;
            }
            ++pos_;
        }
    }

    // Reads "[n]" with the cursor on the '['. Returns false when the text ended first and the
    // statement ends with the default size.
    bool readResultSize() {
        if (!multi_) fail("Found `[' for rule with multi-sized result, where it wasn't allowed");
        static const char* const kInvalid =
            "Multi result value declaration can contain either a positive integer >0, or nothing at all "
            "for a dynamic result set: [";
        ++pos_;
        std::string kept;
        // Digits accumulate left to right, so "[12]" gives 1 and then 12. "[]" leaves n at 0,
        // which is stored as -1 for a dynamic result set.
        int32_t n = 0;
        bool invalid = false;
        while (!atEnd() && cur() != ']') {
            char c = cur();
            kept += c;
            if (isDigit(c)) {
                // A size beyond 32 bits is refused like any other invalid declaration.
                if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) invalid = true;
            } else {
                invalid = true;
            }
            ++pos_;
        }
        // An unclosed declaration at the end of the text fails when it was invalid or n stayed 0,
        // as for a lone '['. Otherwise the default size stays.
        if (atEnd()) {
            if (invalid || n == 0) fail(kInvalid + kept);
            return false;
        }
        // kept now mirrors the whole declaration for the message, for example "[1x]".
        kept += ']';
        resultSizes_.back() = n == 0 ? -1 : n;
        if (invalid) fail(kInvalid + kept);
        return true;
    }

    // An input filter: field references up to "=>". "=>" sends a text to the current syntax,
    // so in practice every filter ends in one of the two errors.
    void readInputFilter() {
        for (;;) {
            // Each reference is added as it is read; a ',' moves on to the next '@' or ':',
            // skipping anything in between.
            inputs_.addElement(readReference());
            while (!atEnd() && cur() != ',' && cur() != '=') ++pos_;
            if (atEnd()) fail("Expected an input filter, but it was never concluded");
            if (cur() == '=') {
                if (nextChar() != '>') misplacedEquals();
                pos_ += 2;
                return;
            }
            ++pos_;
            while (!atEnd() && cur() != '@' && cur() != ':') ++pos_;
            if (atEnd()) fail("Expected an input filter, but it was never concluded");
        }
    }

    Morvane::TableField readReference() {
        std::string table;
        std::string field;
        // A leading ':' starts in the field part and a leading '@' in the table part; any later
        // ':' switches to the field. "@orders:id" gives table "orders" and field "id", and ":id"
        // gives only the field "id".
        bool inField = cur() == ':';
        ++pos_;
        while (!atEnd()) {
            char c = cur();
            if (c == ':') inField = true;
            else if (isNameChar(c)) (inField ? field : table) += c;
            else break;
            ++pos_;
        }
        return Morvane::TableField(table, field);
    }

    // The opening character has been consumed by the caller. Fills `list` and returns true with
    // the cursor on the closing character, or false when the text ended first.
    bool readList(boost::json::array& list, char closing, int depth) {
        // valueExpected alternates. After a value, only a ',' (expect another) or the closing
        // character (done) matters, and every other character is skipped. keyword carries a
        // pending "name=" prefix onto the next value appended.
        bool valueExpected = true;
        std::string keyword;
        for (;;) {
            if (atEnd()) return false;
            char c = cur();
            if (!valueExpected) {
                if (c == ',') valueExpected = true;
                else if (c == closing) return true;
                ++pos_;
                continue;
            }
            boost::json::value value;
            if (isLower(c)) {
                while (!atEnd() && cur() != '=') keyword += text_[pos_++];
                if (atEnd()) fail("String was not finished: " + keyword);
                ++pos_;
                continue;
            } else if (c == 'N' || c == 'T' || c == 'F') {
                value = readWord(c);
            } else if (c == '"') {
                value = readQuoted('"', true);
            } else if (c == '\'') {
                const std::string text = readQuoted('\'', false);
                if (!rule_params::namesADate(text)) fail("'" + text + "' is no date of the calendar");
                value = rule_params::dateParameter(text);
            } else if (c == '/') {
                std::string pattern = readQuoted('/', false);
                try {
                    // Errors from compiling the pattern become SyntaxErrors with the same message.
                    value = rule_params::compiledRegexParameter(pattern);
                } catch (const std::runtime_error& e) {
                    fail(e.what());
                }
            } else if (c == '-' || isDigit(c)) {
                bool ended = false;
                value = readNumber(ended);
                // A number running to the end of the text means the list was never closed either.
                if (ended) fail(numberError_);
            } else if (c == ':' || c == '@') {
                value = boost::json::value_from(readReference());
            } else if (c == '[') {
                if (depth + 1 > kMaxArrayNesting) fail("Parameter arrays nested too deeply");
                ++pos_;
                boost::json::array inner;
                bool closed = readList(inner, ']', depth + 1);
                value = std::move(inner);
                // Steps past the inner ']' so that the outer list resumes after it.
                if (closed) ++pos_;
                append(list, keyword, std::move(value));
                if (!closed) return false;
                valueExpected = false;
                continue;
            } else {
                // Whitespace and other stray characters are stepped over. The closing character
                // ends the list here only while the list is empty, as for "()".
                if (c == closing && list.empty()) return true;
                ++pos_;
                continue;
            }
            append(list, keyword, std::move(value));
            valueExpected = false;
        }
    }

    // keyword is the caller's variable; clearing it here keeps it from attaching to later values.
    static void append(boost::json::array& list, std::string& keyword, boost::json::value value) {
        if (keyword.empty()) {
            list.push_back(std::move(value));
        } else {
            list.push_back(rule_params::keywordParameter(keyword, std::move(value)));
            keyword.clear();
        }
    }

    boost::json::value readWord(char c) {
        const char* word = c == 'N' ? "NULL" : c == 'T' ? "TRUE" : "FALSE";
        std::string w(word);
        // The word must be there in full and must not end the text.
        if (text_.compare(pos_, w.size(), w) != 0 || pos_ + w.size() >= text_.size())
            fail("Expected to see `" + w + "'");
        pos_ += w.size();
        if (c == 'N') return nullptr;
        return c == 'T';
    }

    std::string readQuoted(char delimiter, bool escapes) {
        ++pos_;
        std::string out;
        while (!atEnd() && cur() != delimiter) {
            // With escapes on, a backslash is dropped and the next character is kept as it is, so
            // \" yields a quote inside the string.
            if (escapes && cur() == '\\') {
                ++pos_;
                if (atEnd()) break;
            }
            out += text_[pos_++];
        }
        if (atEnd()) fail("String was not finished: " + out);
        ++pos_;
        return out;
    }

    boost::json::value readNumber(bool& endedInside) {
        // Named in an out-of-range message, so that the literal can be found in a long text.
        std::string const at = " at character " + std::to_string(pos_ + 1);
        std::string collected;
        bool minus = false;
        bool digit = false;
        bool isFloat = false;
        while (!atEnd()) {
            char c = cur();
            // Only one '-' is taken, and characters before the first digit that fit no rule are
            // skipped, so "- 5" reads as -5. After a digit any other character ends the literal,
            // which stops "1.2.3" at "1.2".
            if (c == '-' && !minus) {
                minus = true;
                collected += c;
            } else if (isDigit(c)) {
                digit = true;
                collected += c;
            } else if (c == '.' && digit && !isFloat) {
                isFloat = true;
                collected += c;
            } else if (digit) {
                break;
            }
            ++pos_;
        }
        if (atEnd()) {
            endedInside = true;
            numberError_ = std::string(isFloat ? "Never saw ending to float when parsing: "
                                               : "Never saw ending to integer when parsing: ") +
                           collected;
            return nullptr;
        }
        // errno is cleared first because strtod and strtoll set it only on a range error.
        errno = 0;
        if (isFloat) {
            double v = std::strtod(collected.c_str(), nullptr);
            // Underflow also sets ERANGE, but only an infinite result is refused; a tiny value is
            // kept as strtod returned it.
            if (errno == ERANGE && std::isinf(v)) throw std::out_of_range("Float out of range: " + collected + at);
            return v;
        }
        long long v = std::strtoll(collected.c_str(), nullptr, 10);
        if (errno == ERANGE) throw std::out_of_range("Integer out of range: " + collected + at);
        return static_cast<int64_t>(v);
    }

    // The handler receives the one-statement vectors plus the inputs gathered from filters since
    // the last delivery. Everything is then reset for the next statement.
    void deliver() {
        handler_.handleRule(ruleNames_, params_, inputs_, outputs_, resultSizes_);
        ruleNames_.clear();
        params_.clear();
        resultSizes_.clear();
        inputs_.reset();
        outputs_.reset();
    }

    // Held by reference, so the text must outlive the parser; parseOlderRules uses the parser only
    // within its own call.
    const std::string& text_;
    ParserResultHandler& handler_;
    const bool full_;
    const bool multi_;
    size_t pos_ = 0;

    std::vector<std::string> ruleNames_;
    std::vector<boost::json::array> params_;
    std::vector<int> resultSizes_;
    FieldInputMapper inputs_;
    FieldOutputMapper outputs_;
    // Set by readNumber when the text ended inside a literal; readList throws with it.
    std::string numberError_;
};

}  // namespace

void parseOlderRules(const std::string& text, ParserResultHandler& handler, bool full, bool multi) {
    OlderRuleParser(text, handler, full, multi).run();
}
