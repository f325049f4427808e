// PostPad(length[, "c"]): fills a shorter string up to the length at its back, with spaces
// or the given one-byte character. A string of that length or longer stays as it is.
#include <boost/json.hpp>
#include <memory>

#include "tm/rules/text_rule.h"

namespace {

// Text rule: transform receives the text and returns a padded copy, or nullopt when the text is
// already long enough.
class PostPad : public TextRule {
public:
    PostPad(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const*, int resultSize)
        : TextRule("PostPad must have input which is a string") {
        // A multi-sized result, as judged by the base class's multiSized, is refused.
        if (multiSized(resultSize)) throw BadInput("`PostPad' does not support multi-sized results");
        // Valid shapes are one integer, or an integer and a string of exactly one byte. A
        // character that takes two or more bytes fails the size check.
        bool const valid = (parameters.size() == 1 || parameters.size() == 2) && isInteger(parameters[0]) &&
                           (parameters.size() == 1 ||
                            (parameters[1].is_string() && parameters[1].get_string().size() == 1));
        if (!valid) {
            throw BadInput("PostPad accepts one or two parameter - the first value must always be an integer stating "
                           "the length after post-padding. The second value is an optional one character string that "
                           "should be used for the padding. The default is padding with spaces");
        }
        // Read as a signed 64-bit number so a negative length is kept and handled in transform.
        length = parameters[0].to_number<std::int64_t>();
        if (parameters.size() == 2) padding = parameters[1].get_string()[0];
    }
    ~PostPad() override = default;

protected:
    std::optional<std::string> transform(std::string_view text) const override {
        // A negative length is shorter than every string.
        if (length < 0 || text.size() >= static_cast<std::uint64_t>(length)) return std::nullopt;
        // For example, length 5 with padding '*' turns "ab" into "ab***".
        return std::string(text) + std::string(static_cast<std::size_t>(length) - text.size(), padding);
    }

private:
    std::int64_t length = 0;
    char padding = ' ';
};

class PostPadRuleCreator : public TMMappingRuleCreator {
public:
    PostPadRuleCreator() : TMMappingRuleCreator("PostPad", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return std::make_unique<PostPad>(parameters, tm, table, resultSize).release();
    }
};

// The one instance, built at namespace scope during static initialisation.
PostPadRuleCreator const rc;

}  // namespace
