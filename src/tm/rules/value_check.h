#pragma once
// The common body of Assert and AssertNot: a list of values the checked slot must (Assert) or must
// not (AssertNot) equal, and an optional extra text for the reject message. A failed check rejects
// the row through the ContextCache; the rules never throw at row time.
#include <boost/json/array.hpp>
#include <string>
#include <vector>

#include "tm/tm_rule_creator.h"

class ValueCheck : public TMMappingRule {
public:
    struct Texts {
        char const* name;
        char const* multiSized;
        char const* usage;
        char const* nested;
        char const* typeMismatch;
    };

    ValueCheck(Texts const& texts, boost::json::array const& parameters, int resultSize);
    ~ValueCheck() override = default;
    bool passesItsInputOn() const override { return true; }

protected:
    // The value of the first input, or null when there is none.
    static Value const* checkedValue(std::span<MappedValue const*> inputs);
    // What the message names: "Field `a'", or "The value" for one the text computed unnamed.
    static std::string subject(std::span<MappedValue const*> inputs);
    // "`a'", "`a' or `b'", "`a', `b', or `c'"; "`'" for no values.
    std::string valueList() const;
    // Refuses a non-NULL value whose kind is not the field's type.
    void checkTypes(AbstractField const* field) const;
    static void reject(ContextCache& cache, std::string message);
    // Copies the checked value into `output` unless the output is the checked slot itself; the
    // output is a result where the input was one.
    static void passOn(MappedValue const& input, MappedValue& output);

    Texts const& texts;
    std::vector<Value> values;
    std::string message;
};
