// MergeDate: one date assembled from components held in several fields of the row, each
// parameter pairing an input field with a component word; an optional last parameter is the
// result of rows whose values cannot supply their components.
#include <boost/json.hpp>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "util/date.h"
#include "util/table_field.h"

enum MergeDateType { MergeYear = 0, MergeMonth = 1, MergeDay = 2, MergeHour = 3, MergeMinute = 4, MergeSecond = 5 };

static std::array<std::string, 6> const componentNames = {"year", "month", "day", "hour", "minute", "second"};

class StaticMergeDateData {
public:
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

class MergeDate : public TMAggregatingRule {
public:
    MergeDate(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
              TransformLookups const&, CdmTableContext const*, int resultSize) {
        if (resultSize == -1 || resultSize > 1) throw BadInput("`MergeDate' does not support multi-sized results");
        if (params.empty() || params.size() > 7) formError();

        auto const& words = StaticMergeDateData::instance().componentsByWord;
        // The text form of the field that supplies each component, empty while untaken.
        std::array<std::string, 6> taken;
        for (std::size_t i = 0; i < params.size(); ++i) {
            boost::json::value const& param = params[i];
            if (isPair(param)) {
                boost::json::array const& pair = param.get_array();
                // Another kind of typed object fails inside the reference reader and passes on.
                auto const reference = boost::json::value_to<Morvane::TableField>(pair[0]);
                AbstractField const* field = reference.getField(inputs);
                if (field == nullptr) formError();
                auto const word = words.find(std::string(pair[1].get_string()));
                if (word == words.end()) formError();
                for (MergeDateType component : word->second) {
                    if (!taken[component].empty()) formError();
                    taken[component] = field->toString();
                }
            } else if (i + 1 == params.size() && (param.is_null() || isDateObject(param))) {
                defaultValue = Value::convertToValue(param);
                hasDefault = true;
            } else {
                formError();
            }
        }
        for (AbstractField const* field : inputs) {
            if (field->getType() != ValueType::Integer && field->getType() != ValueType::Date)
                throw BadInput("MergeDate must have input which is either an integer or a date");
        }
        for (int c = MergeYear; c <= MergeSecond; ++c)
            if (!taken[c].empty()) fieldComponents[taken[c]].push_back(static_cast<MergeDateType>(c));
    }

    void execute(std::span<MappedValue const*>, MappedValue& out, ContextCache& cache, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        if (cache.currentSlots == nullptr)
            throw RuntimeMapError("MergeDate: slot-model executor must set contextCache.currentSlots");
        Value* result;
        try {
            result = new Value(merge(*cache.currentSlots));
        } catch (RuntimeMapError const&) {
            if (!hasDefault) throw;
            TMRule::cleanMappedValue(out);
            out.field = &outputFields.back();
            out.value = const_cast<Value*>(&defaultValue);
            out.owned = false;
            out.hasResult = true;
            return;
        }
        TMRule::cleanMappedValue(out);
        out.field = &outputFields.back();
        out.value = result;
        out.owned = true;
        out.hasResult = true;
    }

    ValueType aggregateType() const override { return ValueType::Date; }

private:
    [[noreturn]] static void formError() {
        throw BadInput(
            "MergeDate accepts between one and six arrays of pairs holding the input field and which Date "
            "components will be used in the merge result");
    }

    static bool isTypedObject(boost::json::value const& v) {
        return v.is_object() && v.get_object().contains("@type");
    }
    static bool isPair(boost::json::value const& v) {
        return v.is_array() && v.get_array().size() == 2 && isTypedObject(v.get_array()[0]) &&
               v.get_array()[1].is_string();
    }
    static bool isDateObject(boost::json::value const& v) {
        return isTypedObject(v) && v.get_object().at("@type") == "Date";
    }

    Morvane::Date merge(std::vector<MappedValue> const& slots) const {
        int parts[6] = {0, 1, 1, 0, 0, 0};
        for (MappedValue const& slot : slots) {
            if (slot.field == nullptr || slot.value == nullptr) continue;
            auto const found = fieldComponents.find(slot.field->toString());
            if (found == fieldComponents.end()) continue;
            Value const& v = *slot.value;
            for (MergeDateType component : found->second) {
                if (v.getType() == ValueType::Integer) {
                    // The date's fields are 16 bits for the year and 8 bits for the others.
                    long long const n = v.as_int();
                    parts[component] = component == MergeYear ? static_cast<int>(static_cast<std::int16_t>(n))
                                                              : static_cast<int>(static_cast<std::int8_t>(n));
                } else if (v.getType() == ValueType::Date) {
                    Morvane::Date const d = v.as_date();
                    int const fromDate[6] = {d.year, d.month, d.day, d.hour, d.minute, d.second};
                    parts[component] = fromDate[component];
                } else {
                    throw RuntimeMapError("Could not find expected information for `" + componentNames[component] +
                                          "' component");
                }
            }
        }
        return Morvane::Date(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
    }

    // Field text form to the components that field supplies, in ascending order.
    std::map<std::string, std::vector<MergeDateType>> fieldComponents;
    Value defaultValue;
    bool hasDefault = false;
};

class MergeDateRuleCreator : public TMAggregatingRuleCreator {
public:
    MergeDateRuleCreator() : TMAggregatingRuleCreator("MergeDate", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new MergeDate(params, inputs, tm, table, resultSize);
    }
};

static MergeDateRuleCreator rc;
