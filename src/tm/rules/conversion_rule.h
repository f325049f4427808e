#pragma once
// The shared frame of the conversion rules AsFloat, AsInt and AsDate: one input of a string, an
// integer, a float or a date, the optional parameter read by the rule, and the result written to
// the rule's one output (a value of its own, or the rule's default, never written).
#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "util/utf8_text.h"

class ConversionRule : public TMMappingRule {
public:
    ValueType mapType(AbstractField const* field, int) const override {
        if (!TMRule::hasFieldType(field, ValueType::String) && !TMRule::hasFieldType(field, ValueType::Integer) &&
            !TMRule::hasFieldType(field, ValueType::Float) && !TMRule::hasFieldType(field, ValueType::Date)) {
            throw BadInput(name + " must have input which is either a string, an integer, a float, or a date");
        }
        return resultType;
    }

protected:
    ConversionRule(std::string ruleName, ValueType result) : name(std::move(ruleName)), resultType(result) {}

    // The optional default: one parameter of a kind `accepted` takes, or NULL; BadInput(usage) for
    // anything else.
    template <typename Accepted>
    void readDefault(boost::json::array const& params, Accepted&& accepted, char const* usage) {
        if (params.empty()) return;
        boost::json::value const& param = params[0];
        if (params.size() != 1 || !(accepted(param) || param.is_null())) throw BadInput(usage);
        defaultValue = Value::convertToValue(param);
        hasDefault = true;
    }

    void write(MappedValue& out, Value* value) const {
        TMRule::cleanMappedValue(out);
        out.field = &outputFields.front();
        out.value = value;
        out.owned = true;
    }

    // Text that could not be converted: the default when there is one, else the row fails with
    // "Couldn't use `<text>' as <what>".
    // The text may be the output's own value (a rule mapping in place): the message is made before
    // that value is let go.
    void cannotMap(MappedValue& out, std::string_view text, char const* what) const {
        if (!hasDefault) {
            std::string message = "Couldn't use " + Morvane::shownValue(text, "`", "'") + " as " + what;
            TMRule::cleanMappedValue(out);
            throw RuntimeMapError(message);
        }
        TMRule::cleanMappedValue(out);
        out.field = &outputFields.front();
        out.value = const_cast<Value*>(&defaultValue);  // shared, never written after construction
        out.owned = false;
    }

    // Where a number in text starts: after leading blanks and one "+".
    static char const* numberStart(std::string_view text) {
        char const* p = text.data();
        char const* const end = p + text.size();
        while (p != end && (*p == ' ' || (*p >= 9 && *p <= 13))) ++p;
        if (p != end && *p == '+') ++p;
        return p;
    }

    std::string const name;

private:
    ValueType const resultType;
    Value defaultValue;
    bool hasDefault = false;
};
