// Trim(): a string without its leading and trailing white space.
#include <memory>

#include "tm/rules/text_rule.h"

namespace {

// White space of the C locale: bytes from 0x80 up never are.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

class Trim : public TextRule {
public:
    Trim(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const*, int resultSize)
        : TextRule("Trim must have input which is a string") {
        if (multiSized(resultSize)) throw BadInput("`Trim' doesn't support multi-sized results");
        if (!parameters.empty()) throw BadInput("Trim doesn't accept any input parameters");
    }
    ~Trim() override = default;

protected:
    // Always written, also when nothing was removed.
    std::optional<std::string> transform(std::string_view text) const override {
        std::size_t begin = 0;
        std::size_t end = text.size();
        while (begin < end && isBlank(text[begin])) ++begin;
        while (end > begin && isBlank(text[end - 1])) --end;
        return std::string(text.substr(begin, end - begin));
    }
};

class TrimRuleCreator : public TMMappingRuleCreator {
public:
    TrimRuleCreator() : TMMappingRuleCreator("Trim", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return std::make_unique<Trim>(parameters, tm, table, resultSize).release();
    }
};

TrimRuleCreator const rc;

}  // namespace
