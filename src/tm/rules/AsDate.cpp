// AsDate: a value as a date. Text is read with the configured strftime layout, or as free-form
// date text without one; integers are seconds since 1970-01-01, floats are rounded to the nearest
// second (halves away from zero). Text that does not fit the layout, free-form text that names no
// day of the calendar, text holding a NUL byte (as in a date cell) and seconds outside the years a
// date holds are no date: the rule writes nothing for them, as for NULL, and the table log counts
// them.
#include <boost/json.hpp>

#include <optional>
#include <sstream>
#include <string>

#include "tm/cdm_table_context.h"
#include "tm/rules/conversion_rule.h"
#include "tm/unreadable_values.h"
#include "util/date.h"
#include "util/utf8_text.h"

class AsDate : public ConversionRule {
public:
    AsDate(boost::json::array const& params, TransformLookups const&, CdmTableContext const* table, int)
        : ConversionRule("AsDate", ValueType::Date) {
        if (table != nullptr) outsideYears = table->unreadableValues("AsDate", outsideHeldYearsProblem());
        if (params.empty()) {
            if (table != nullptr) unreadable = table->unreadableValues("AsDate()", "could not be read as a date");
            return;
        }
        if (params.size() != 1 || !params[0].is_string()) {
            throw BadInput(
                "AsDate accepts either a string defining the layout timeformat of string represented input, or no "
                "input in which case it'll try to parse the input, string or not, using best effort");
        }
        layout = std::string(params[0].get_string());
        if (table != nullptr)
            unreadable = table->unreadableValues("AsDate(`" + *layout + "')", "could not be read as a date");
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        if (inputs.empty() || inputs[0] == nullptr || inputs[0]->value == nullptr) return;
        Value const& v = *inputs[0]->value;
        switch (v.getType()) {
            case ValueType::String: {
                std::optional<Morvane::Date> d;
                if (Morvane::holdsNul(v.as_view())) {
                    // No date, as in a date cell: the readers below would stop at the NUL or skip it.
                } else if (layout) {
                    d = Morvane::Date::readWithFormat(layout->c_str(), v.c_str());
                } else {
                    d = Morvane::readDateText(v.as_view());
                }
                if (d) return write(out, new Value(*d));
                if (unreadable != nullptr)
                    unreadable->add(TMRule::listedName(inputs[0]->field),
                                    v.as_view());
                return writeNoDate(inputs, out);
            }
            case ValueType::Integer:
                return writeSeconds(inputs, out, static_cast<std::int64_t>(v.as_int()));
            case ValueType::Float: {
                double const seconds = v.as_double() + 0.5;
                // NaN, infinities and floats beyond the 64-bit range name no second.
                if (!(seconds >= -9223372036854775808.0 && seconds < 9223372036854775808.0)) {
                    // v may be the output's own value: shown before that is let go.
                    std::ostringstream text;
                    text << v;
                    TMRule::cleanMappedValue(out);
                    throw RuntimeMapError("AsDate: the float `" + text.str() +
                                          "' does not fit a 64-bit number of seconds");
                }
                return writeSeconds(inputs, out, static_cast<std::int64_t>(seconds));
            }
            case ValueType::Date:
                // Already a date: a copy, so that a named output receives it as well.
                return write(out, new Value(v));
            case ValueType::Null:
                passNullOn(inputs, out);
                out.field = &outputFields.front();
                return;
            default:
                return;
        }
    }

private:
    // Converting in place, the input must not pass on as if it were the date; a named output gets
    // no date either.
    void writeNoDate(std::span<MappedValue const*> inputs, MappedValue& out) const {
        if (&out == inputs[0]) {
            TMRule::cleanMappedValue(out);
            out.value = nullptr;
            out.hasResult = false;
        } else {
            passNullOn(inputs, out);
        }
        out.field = &outputFields.front();
    }

    // The date of these seconds since 1970-01-01, or none, counted, outside the years held.
    void writeSeconds(std::span<MappedValue const*> inputs, MappedValue& out, std::int64_t seconds) const {
        if (Morvane::secondsHoldADate(seconds)) return write(out, new Value(Morvane::dateFromSeconds(seconds)));
        if (outsideYears != nullptr) {
            // The input may be the output's own value: shown before that is let go.
            std::ostringstream text;
            text << *inputs[0]->value;
            outsideYears->add(TMRule::listedName(inputs[0]->field), text.str());
        }
        writeNoDate(inputs, out);
    }

    std::optional<std::string> layout;
    // Owned by the CDM table, which outlives its rules; null where no table counts them.
    UnreadableValues* unreadable = nullptr;
    UnreadableValues* outsideYears = nullptr;
};

class AsDateRuleCreator : public TMMappingRuleCreator {
public:
    AsDateRuleCreator() : TMMappingRuleCreator("AsDate", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new AsDate(params, tm, table, resultSize);
    }
};

static AsDateRuleCreator rc;
