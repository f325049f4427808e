// SubString(offset[, length]): the bytes of a string from the offset, all or at most length of
// them.
#include <boost/json.hpp>
#include <memory>

#include "tm/rules/text_rule.h"

namespace {

class SubString : public TextRule {
public:
    SubString(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const*, int resultSize)
        : TextRule("SubString must have an input which is a string") {
        // Both checks run before any field is set, so a rejected call leaves no rule behind.
        if (multiSized(resultSize)) throw BadInput("`SubString' does not support multi-sized results");
        // The offset may be 0 or more and the optional length must be above 0, so a stored length
        // of 0 can only mean that no length was given.
        bool valid = (parameters.size() == 1 || parameters.size() == 2) && isInteger(parameters[0]) &&
                     parameters[0].to_number<std::int64_t>() >= 0;
        if (valid && parameters.size() == 2)
            valid = isInteger(parameters[1]) && parameters[1].to_number<std::int64_t>() > 0;
        if (!valid) {
            throw BadInput("SubString requires one positive integer parameter and an optional integer parameter "
                           "higher than 0 - the first identifies where the substring begins and the second the length "
                           "of the substring. If the second is not set, the substring will have the rest of the "
                           "string from the offset specified in the first parameter.");
        }
        offset = parameters[0].to_number<std::int64_t>();
        if (parameters.size() == 2) length = parameters[1].to_number<std::int64_t>();
    }
    ~SubString() override = default;

protected:
    std::optional<std::string> transform(std::string_view text) const override {
        // The offset was checked to be non-negative, so this cast keeps its value; the length is 0
        // or positive for the same reason.
        auto const start = static_cast<std::uint64_t>(offset);
        auto const count = static_cast<std::uint64_t>(length);
        // An offset of 0 with no length, or with a length of at least the whole string, would copy
        // the input unchanged, so no new string is returned; for example, length 3 on "ab" gives
        // nullopt and on "abcdef" gives "abc".
        if (start == 0) {
            if (count == 0 || count >= text.size()) return std::nullopt;
            return std::string(text.substr(0, count));
        }
        // An offset at or past the end gives an empty string rather than the out-of-range error
        // that substr would throw.
        if (start >= text.size()) return std::string();
        // Here substr clamps the count to what is left, so offset 4 with length 5 on "abcdef"
        // gives "ef", and offset 2 with length 3 gives "cde".
        return std::string(count == 0 ? text.substr(start) : text.substr(start, count));
    }

    // This raises a runtime error that names the kind of value found instead of a string.
    void nonString(ValueType kind) const override {
        throw RuntimeMapError("SubString expects varchar but got `" + valueTypeAsString(kind) + "'");
    }

private:
    std::int64_t offset = 0;
    // 0: to the end of the string.
    std::int64_t length = 0;
};

class SubStringRuleCreator : public TMMappingRuleCreator {
public:
    SubStringRuleCreator() : TMMappingRuleCreator("SubString", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        // The rule is built under a unique_ptr, so a BadInput thrown by the constructor leaks
        // nothing, and the raw pointer is handed to the caller only once construction has
        // finished.
        return std::make_unique<SubString>(parameters, tm, table, resultSize).release();
    }
};

// A namespace-scope instance, created during static initialization of this file.
SubStringRuleCreator const rc;

}  // namespace
