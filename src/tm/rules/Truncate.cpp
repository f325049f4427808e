// Truncate(length): a string cut down to its first length bytes.
#include <boost/json.hpp>
#include <memory>

#include "tm/rules/text_rule.h"

namespace {

class Truncate : public TextRule {
public:
    Truncate(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const*, int resultSize)
        : TextRule("Truncate must have input which is a string") {
        if (multiSized(resultSize)) throw BadInput("`Truncate' does not support multi-sized results");
        // Any integer is accepted, negative ones included; the meaning of a negative length is
        // given in transform.
        if (parameters.size() != 1 || !isInteger(parameters[0])) {
            throw BadInput("Truncate accepts a single integer value parameter - this value identifies where a string "
                           "must be cut short");
        }
        length = parameters[0].to_number<std::int64_t>();
    }
    ~Truncate() override = default;

protected:
    std::optional<std::string> transform(std::string_view text) const override {
        // Compared unsigned: a negative length is longer than every string and cuts nothing.
        auto const limit = static_cast<std::uint64_t>(length);
        // A string already shorter than the limit is left as it is, with no new string: length 3
        // on "ab" gives nullopt.
        if (text.size() < limit) return std::nullopt;
        // Equal length still gives a copy: length 3 gives "abc" for both "abc" and "abcdef".
        return std::string(text.substr(0, limit));
    }

private:
    // The parameter as given; it is reinterpreted as unsigned only in transform.
    std::int64_t length = 0;
};

class TruncateRuleCreator : public TMMappingRuleCreator {
public:
    TruncateRuleCreator() : TMMappingRuleCreator("Truncate", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        // The rule is owned by a unique_ptr until its constructor, which can throw BadInput, has
        // returned.
        return std::make_unique<Truncate>(parameters, tm, table, resultSize).release();
    }
};

TruncateRuleCreator const rc;

}  // namespace
