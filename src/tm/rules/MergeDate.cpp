// MergeDate: one date assembled from components held in several fields of the row, each
// parameter pairing an input field with a component word; an optional last parameter is the
// result of rows whose values cannot supply their components. Components that name no day of the
// calendar (a month 13, a 31 February, a year beyond the date's 16 bits) give no date: never
// another day that the numbers happen to reach.
#include <boost/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tm/cdm_table_context.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "tm/unreadable_values.h"
#include "util/date.h"
#include "util/table_field.h"

// These values index both the parts array and the taken array, so their order (year 0 through
// second 5) must match componentNames and the fromDate list in merge.
enum MergeDateType { MergeYear = 0, MergeMonth = 1, MergeDay = 2, MergeHour = 3, MergeMinute = 4, MergeSecond = 5 };

// Indexed by MergeDateType to name the component in a runtime error.
static std::array<std::string, 6> const componentNames = {"year", "month", "day", "hour", "minute", "second"};

class StaticMergeDateData {
public:
    // Built once, on the first call, as a function-local static.
    static StaticMergeDateData const& instance() {
        static StaticMergeDateData const data;
        return data;
    }

    // Words are matched exactly, case included.
    std::map<std::string, std::vector<MergeDateType>> const componentsByWord = {
        {"date", {MergeYear, MergeMonth, MergeDay}},
        {"time", {MergeHour, MergeMinute, MergeSecond}},
        {"year", {MergeYear}},
        {"month", {MergeMonth}},
        {"day", {MergeDay}},
        {"hour", {MergeHour}},
        {"minute", {MergeMinute}},
        {"second", {MergeSecond}},
    };
};

// The constructor maps each referenced field's text form to the components it supplies. execute
// then has merge read the row from the cache's current slots, check the parts against the calendar
// and either build a Date or fall back to the default.
class MergeDate : public TMAggregatingRule {
public:
    MergeDate(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
              TransformLookups const&, CdmTableContext const* table, int resultSize) {
        if (resultSize == -1 || resultSize > 1) throw BadInput("`MergeDate' does not support multi-sized results");
        // Seven is the most that can be valid: six single-component pairs plus a trailing default.
        if (params.empty() || params.size() > 7) formError();

        auto const& words = StaticMergeDateData::instance().componentsByWord;
        // The text form of the field that supplies each component, empty while untaken.
        std::array<std::string, 6> taken;
        for (std::size_t i = 0; i < params.size(); ++i) {
            boost::json::value const& param = params[i];
            // A pair is a two-element array: a typed object, then a string.
            if (isPair(param)) {
                boost::json::array const& pair = param.get_array();
                // Another kind of typed object fails inside the reference reader and passes on.
                auto const reference = boost::json::value_to<Morvane::TableField>(pair[0]);
                AbstractField const* field = reference.getField(inputs);
                // A reference that names none of the rule's inputs is a form error.
                if (field == nullptr) formError();
                auto const word = words.find(std::string(pair[1].get_string()));
                if (word == words.end()) formError();
                // A word can claim several components. A second claim on any of them fails, so
                // "date" followed by "day" throws.
                for (MergeDateType component : word->second) {
                    if (!taken[component].empty()) formError();
                    // One field may supply several components; the field's text form is the key
                    // merge matches against.
                    taken[component] = field->toString();
                }
            } else if (i + 1 == params.size() && (param.is_null() || isDateObject(param))) {
                defaultValue = Value::convertToValue(param);
                hasDefault = true;
            } else {
                formError();
            }
        }
        // Every input field is checked here, not only the referenced ones.
        for (AbstractField const* field : inputs) {
            if (field->getType() != ValueType::Integer && field->getType() != ValueType::Date)
                throw BadInput("MergeDate must have input which is either an integer or a date");
        }
        // Turns taken inside out: each field's text form gets its components in ascending order.
        for (int c = MergeYear; c <= MergeSecond; ++c)
            if (!taken[c].empty()) fieldComponents[taken[c]].push_back(static_cast<MergeDateType>(c));
        // Without a table context both counters stay null, and merge counts nothing.
        if (table != nullptr) {
            impossible = table->unreadableValues("MergeDate", "do not form a day of the calendar");
            outsideYears = table->unreadableValues("MergeDate", outsideHeldYearsProblem());
        }
    }

    void execute(std::span<MappedValue const*>, MappedValue& out, ContextCache& cache, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // merge reads the row from currentSlots and ignores the inputs span, so the executor must
        // fill it.
        if (cache.currentSlots == nullptr)
            throw RuntimeMapError("MergeDate: slot-model executor must set contextCache.currentSlots");
        std::optional<Morvane::Date> date;
        // A component of another type throws inside merge. With a default the exception is
        // swallowed, date stays empty and the default is used; without one it is rethrown.
        try {
            date = merge(*cache.currentSlots);
        } catch (RuntimeMapError const&) {
            if (!hasDefault) throw;
        }
        if (!date) {
            TMRule::cleanMappedValue(out);
            out.field = &outputFields.back();
            out.owned = false;
            // With a default, rows that give no date take it; without one, they take nothing.
            out.value = hasDefault ? const_cast<Value*>(&defaultValue) : nullptr;
            // hasResult follows hasDefault, so a null default still counts as a result.
            out.hasResult = hasDefault;
            return;
        }
        // Allocated fresh for each row and owned by out, unlike the shared default.
        Value* result = new Value(*date);
        TMRule::cleanMappedValue(out);
        out.field = &outputFields.back();
        out.value = result;
        out.owned = true;
        out.hasResult = true;
    }

    // Always Date, even when the default is null.
    ValueType aggregateType() const override { return ValueType::Date; }

private:
    // Marked noreturn so callers such as the field check can go on using the value they just
    // tested, as if the check had passed.
    [[noreturn]] static void formError() {
        throw BadInput(
            "MergeDate accepts between one and six arrays of pairs holding the input field and which Date "
            "components will be used in the merge result");
    }

    static bool isTypedObject(boost::json::value const& v) {
        return v.is_object() && v.get_object().contains("@type");
    }
    static bool isPair(boost::json::value const& v) {
        // Shape only: a two-element array holding a typed object and a string.
        return v.is_array() && v.get_array().size() == 2 && isTypedObject(v.get_array()[0]) &&
               v.get_array()[1].is_string();
    }
    static bool isDateObject(boost::json::value const& v) {
        // Compares the "@type" value against the text "Date".
        return isTypedObject(v) && v.get_object().at("@type") == "Date";
    }

    // The date of the row's components; nothing, counted, when they name no day of the calendar.
    std::optional<Morvane::Date> merge(std::vector<MappedValue> const& slots) const {
        // Missing components keep these values. A rule that supplies only year 2020 gives
        // 2020-01-01 00:00:00.
        long long parts[6] = {0, 1, 1, 0, 0, 0};
        for (MappedValue const& slot : slots) {
            // Slots without a field or value leave their parts at the defaults.
            if (slot.field == nullptr || slot.value == nullptr) continue;
            auto const found = fieldComponents.find(slot.field->toString());
            // Fields that no pair references are skipped.
            if (found == fieldComponents.end()) continue;
            Value const& v = *slot.value;
            for (MergeDateType component : found->second) {
                // Integers are stored whole in a long long, so the range check below sees the true
                // number.
                if (v.getType() == ValueType::Integer) {
                    // Checked whole below: cut to the date's 24 or 8 bits, 257 would be month 1.
                    parts[component] = v.as_int();
                } else if (v.getType() == ValueType::Date) {
                    Morvane::Date const d = v.as_date();
                    // Each component is read from the matching part of the date value, so a date
                    // field given "time" supplies its hour, minute and second.
                    int const fromDate[6] = {d.year, d.month, d.day, d.hour, d.minute, d.second};
                    parts[component] = fromDate[component];
                } else {
                    throw RuntimeMapError("Could not find expected information for `" + componentNames[component] +
                                          "' component");
                }
            }
        }
        // Decides which counter gets a failure: a year the date cannot hold goes to outsideYears,
        // and every other failure goes to impossible.
        bool const heldYear = Morvane::isHeldYear(parts[MergeYear]);
        // A coarse bounds check, so the int casts below only ever see small numbers. Days up to 31
        // pass here and are checked against the month next.
        bool const inRange = heldYear && parts[MergeMonth] >= 1 && parts[MergeMonth] <= 12 && parts[MergeDay] >= 1 &&
                             parts[MergeDay] <= 31 && parts[MergeHour] >= 0 && parts[MergeHour] <= 23 &&
                             parts[MergeMinute] >= 0 && parts[MergeMinute] <= 59 && parts[MergeSecond] >= 0 &&
                             parts[MergeSecond] <= 59;
        if (inRange) {
            Morvane::Date const date(static_cast<int>(parts[0]), static_cast<int>(parts[1]), static_cast<int>(parts[2]),
                                     static_cast<int>(parts[3]), static_cast<int>(parts[4]),
                                     static_cast<int>(parts[5]));
            // isCalendarDate rejects days such as 31 February that pass the coarse check.
            if (Morvane::isCalendarDate(date)) return date;
        }
        // Example: 2021-02-30 has a held year, so it is counted in impossible.
        UnreadableValues* const counted = heldYear ? impossible : outsideYears;
        // With a default, failures go uncounted because the row still gets a value.
        if (counted != nullptr && !hasDefault) {
            std::string fields;
            // Joins the names of the fields that actually supplied components, separated by ", ".
            for (MappedValue const& slot : slots)
                if (slot.field != nullptr && slot.value != nullptr &&
                    fieldComponents.count(slot.field->toString()) != 0)
                    fields += (fields.empty() ? "" : ", ") + slot.field->getName();
            // A long long prints in at most 20 characters. Six of them plus five separators and
            // the terminator take 126 bytes, which fits in 128.
            char text[128];
            std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", parts[0], parts[1], parts[2],
                          parts[3], parts[4], parts[5]);
            // Records "no field" when no slot supplied a component.
            counted->add(fields.empty() ? std::string("no field") : fields, text);
        }
        return std::nullopt;
    }

    // Field text form to the components that field supplies, in ascending order.
    std::map<std::string, std::vector<MergeDateType>> fieldComponents;
    Value defaultValue;
    bool hasDefault = false;
    // Owned by the CDM table, which outlives its rules; null where no table counts them.
    UnreadableValues* impossible = nullptr;
    // Null when no table context was given.
    UnreadableValues* outsideYears = nullptr;
};

class MergeDateRuleCreator : public TMAggregatingRuleCreator {
public:
    MergeDateRuleCreator() : TMAggregatingRuleCreator("MergeDate", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // The constructor does every check, so a bad form throws before the rule exists.
        return new MergeDate(params, inputs, tm, table, resultSize);
    }
};

// Constructed once at static initialization.
static MergeDateRuleCreator rc;
