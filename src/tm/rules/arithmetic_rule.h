#pragma once
// What the arithmetic rules (Add, Multiply, Divide, Subtract, Sum, Avg) share: reading the
// parameters into field references and literals, checking the named fields' types, the 64-bit
// integer steps that refuse to wrap, and writing the result, never an infinity or NaN nor a date
// outside the years a date holds. Add and Multiply also share their row fold, their operation and
// messages given as data.
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tm/cdm_table_context.h"
#include "tm/field_mapper.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "tm/unreadable_values.h"
#include "util/date.h"
#include "util/table_field.h"

namespace arithmetic_rule {

// A JSON integer literal as a signed 64-bit number; an unsigned one beyond that range is refused
// with BadInput(beyondRange) rather than wrapped into a negative number.
inline std::int64_t integerLiteral(boost::json::value const& param, std::string const& beyondRange) {
    if (param.is_int64()) return param.get_int64();
    std::uint64_t const u = param.get_uint64();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) throw BadInput(beyondRange);
    return static_cast<std::int64_t>(u);
}

// One 64-bit integer step; true when the exact result does not fit (the operands are kept apart
// from the result so that a caller may pass the same variable twice).
using IntegerStep = bool (*)(std::int64_t, std::int64_t, std::int64_t*);
inline bool addOverflows(std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_add_overflow(a, b, r); }
inline bool subOverflows(std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_sub_overflow(a, b, r); }
inline bool mulOverflows(std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_mul_overflow(a, b, r); }

// running = running <step> operand, or the error thrown (BadInput while building, RuntimeMapError
// on a row) when the result does not fit 64 bits.
template <typename Error>
void checkedStep(IntegerStep step, std::int64_t& running, std::int64_t operand, char const* overflow) {
    if (step(running, operand, &running)) throw Error(overflow);
}

// The row fold of an n-ary operation: how integers and floats step, which kinds count as integers,
// and the messages for a value of another kind ("<prefix><type>").
struct Fold {
    IntegerStep integerStep;
    double (*floatStep)(double, double);
    // Dates take part in the integer fold as their seconds since 1970-01-01.
    bool datesAreIntegers;
    char const* overflow;
    char const* integerMismatch;
    char const* floatMismatch;
};

}  // namespace arithmetic_rule

class ArithmeticRule : public TMAggregatingRule {
protected:
    explicit ArithmeticRule(std::string ruleName) : name(std::move(ruleName)) {}

    // Walks the parameters in order: a field reference, once checked to name a mapped input, goes
    // to `onField(reference, position)`, any other parameter to `onLiteral(parameter, position)`.
    template <typename OnField, typename OnLiteral>
    void readParameters(boost::json::array const& params, std::vector<AbstractField const*> const& inputs,
                        OnField&& onField, OnLiteral&& onLiteral) const {
        for (std::size_t i = 0; i < params.size(); ++i) {
            boost::json::value const& param = params[i];
            if (TMRule::getValueType(param) != ValueType::TableField) {
                onLiteral(param, i);
                continue;
            }
            auto const reference = boost::json::value_to<Morvane::TableField>(param);
            if (reference.getField(inputs) == nullptr) {
                throw BadInput("The field input to " + name + ": `" + reference.toString() +
                               "' doesn't reference a source field mapped to the CDM field");
            }
            onField(reference, i);
        }
    }

    // Resolves the named fields over the inputs and hands each one's field to `check`.
    template <typename Mapper, typename Check>
    static void checkNamedFields(Mapper& named, std::vector<AbstractField const*> const& inputs, Check&& check) {
        try {
            named.update(inputs);
        } catch (std::string const& message) {
            throw BadInput(message);
        }
        for (int i : named.getMap()) check(inputs.at(static_cast<std::size_t>(i)));
    }

    // Folds the row's values into `integer` (when `integral`) or `floating` by `fold`; false as
    // soon as a NULL value makes the result NULL.
    static bool foldRow(std::span<MappedValue const*> inputs, arithmetic_rule::Fold const& fold, bool integral,
                        std::int64_t& integer, double& floating) {
        for (MappedValue const* entry : inputs) {
            if (entry == nullptr || entry->value == nullptr) continue;
            Value const& v = *entry->value;
            ValueType const kind = v.getType();
            if (kind == ValueType::Null) return false;
            // Only a value that contradicts its field's declared type has another kind; reading
            // its payload as a number would give an arbitrary result.
            if (integral) {
                if (kind != ValueType::Integer && !(fold.datesAreIntegers && kind == ValueType::Date))
                    throw RuntimeMapError(fold.integerMismatch + TMRule::valueTypeAsString(kind));
                arithmetic_rule::checkedStep<RuntimeMapError>(fold.integerStep, integer,
                                                              static_cast<std::int64_t>(v.as_int()), fold.overflow);
            } else if (kind == ValueType::Integer) {
                floating = fold.floatStep(floating, static_cast<double>(v.as_int()));
            } else if (kind == ValueType::Float) {
                floating = fold.floatStep(floating, v.as_double());
            } else {
                throw RuntimeMapError(fold.floatMismatch + TMRule::valueTypeAsString(kind));
            }
        }
        return true;
    }

    // An integer literal of an n-ary rule; one beyond the signed range is refused with "<name>: the
    // integer <literal> does not fit a 64-bit integer".
    std::int64_t integerLiteral(boost::json::value const& param) const {
        if (param.is_int64()) return param.get_int64();
        return arithmetic_rule::integerLiteral(
            param, name + ": the integer " + boost::json::serialize(param) + " does not fit a 64-bit integer");
    }

    // The row's result, owned by the output.
    void writeResult(MappedValue& out, Value* result) const {
        TMRule::cleanMappedValue(out);
        out.value = result;
        out.owned = true;
        out.hasResult = true;
        out.field = outputFields.empty() ? nullptr : &outputFields.back();
    }

    // Called by the constructor: rows whose float result has no finite value are counted in the
    // CDM table's log.
    void countNonFiniteResults(CdmTableContext const* table) {
        if (table != nullptr) nonFinite = table->unreadableValues(name, "have no finite result");
    }
    // Called by the constructor of a rule whose result may be a date: rows whose date falls
    // outside the years a date holds are counted in the CDM table's log.
    void countDatesOutsideYears(CdmTableContext const* table) {
        if (table != nullptr) outsideYears = table->unreadableValues(name, outsideHeldYearsProblem());
    }

    // The row's result, as writeResult, unless it is a float with no finite value (a division by
    // zero, a float beyond the double range) or a date outside the years a date holds (made with
    // Value::dateAt), which no column could hold: the output is then left without a value, as for
    // NULL, and the row is counted with its operands: `leading()' (the first operand or the
    // literals' part; empty when there is none), then the values of `inputs' joined by `op'. An
    // input of the field named `skipped' is left out once, as the leading operand's own.
    template <typename Leading>
    void writeNumber(MappedValue& out, Value* result, std::span<MappedValue const*> inputs, Leading&& leading,
                     char const* op, std::string const* skipped = nullptr) const {
        ValueType const kind = result->getType();
        UnreadableValues* counted = nullptr;
        if (kind == ValueType::Float) {
            if (std::isfinite(result->as_double())) return writeResult(out, result);
            counted = nonFinite;
        } else if (kind == ValueType::Date) {
            if (Morvane::secondsHoldADate(static_cast<std::int64_t>(result->as_int())))
                return writeResult(out, result);
            counted = outsideYears;
        } else {
            return writeResult(out, result);
        }
        delete result;
        if (counted != nullptr) {
            std::string operands = leading();
            std::vector<std::string> fields;
            bool skip = skipped != nullptr;
            for (MappedValue const* entry : inputs) {
                if (entry == nullptr || entry->value == nullptr) continue;
                std::string const shown = TMRule::listedName(entry->field);
                if (std::find(fields.begin(), fields.end(), shown) == fields.end()) fields.push_back(shown);
                if (skip && entry->field != nullptr && entry->field->getName() == *skipped) {
                    skip = false;
                    continue;
                }
                operands += (operands.empty() ? "" : std::string(" ") + op + " ") + numberText(*entry->value);
            }
            std::string names;
            for (std::string const& f : fields) names += (names.empty() ? "" : ", ") + f;
            counted->add(names.empty() ? std::string("no field") : names, operands);
        }
        TMRule::cleanMappedValue(out);
        out.value = nullptr;
        out.owned = false;
        out.hasResult = false;
        out.field = outputFields.empty() ? nullptr : &outputFields.back();
    }

    // A literal or a value as the row's count shows it: floats as C++ streams print them ("0",
    // "1.5", "1e+200").
    static std::string numberText(double x) {
        std::ostringstream text;
        text << x;
        return text.str();
    }
    static std::string numberText(Value const& v) {
        if (v.getType() == ValueType::Float) return numberText(v.as_double());
        std::ostringstream text;
        text << v;
        return text.str();
    }

    std::string const name;

private:
    // Owned by the CDM table, which outlives its rules; null where no table counts them.
    UnreadableValues* nonFinite = nullptr;
    UnreadableValues* outsideYears = nullptr;
};
