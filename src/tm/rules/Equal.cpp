// Equal: whether values of the row are all equal: the chain inputs with each other (no
// parameter), the chain inputs with one parameter, or the parameters with each other.
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "db/row.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "tm/value_mapper.h"
#include "util/boolean.h"

class Equal : public TMAggregatingRule {
public:
    Equal(boost::json::array const& params, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
          CdmTableContext const*, int) {
        // With no parameters, at least two inputs are needed to have anything to compare.
        if (params.empty() && inputs.size() < 2) throw BadInput("Equal got neither two parameters nor two inputs");
        for (boost::json::value const& param : params) {
            parameters.push_back(TMRule::getValueMapper(inputs, param, name, true));
            checkType(static_cast<ValueType>(parameters.back().getDerivedType()), parameters.back().getName());
        }
        // Inputs join the comparison only when there are fewer than two parameters, so only then
        // are their types checked.
        if (params.size() < 2)
            for (AbstractField const* field : inputs) checkType(field->getType(), field->getName());
    }

    // Null is accepted but sets no expectation. The first other type fixes expectedType and every
    // later one must match, so String followed by Integer throws.
    void checkType(ValueType const& type, std::string const& what) {
        switch (type) {
            case ValueType::String:
            case ValueType::Integer:
            case ValueType::Float:
            case ValueType::Date:
            case ValueType::Boolean:
            case ValueType::Null:
                break;
            default:
                throw BadInput("Equal only accepts string, date, float, boolean, and integer input. `" + what +
                               "' has type `" + TMRule::valueTypeAsString(type) + "'");
        }
        if (type == ValueType::Null) return;
        if (expectedType == ValueType::Unknown) {
            expectedType = type;
        } else if (type != expectedType) {
            throw BadInput("Equal require the inputs to be of identical types. `" + what + "' has type `" +
                           TMRule::valueTypeAsString(type) + "', the type `" +
                           TMRule::valueTypeAsString(expectedType) + "' was expected");
        }
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>&, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        if (cache.currentSlots == nullptr)
            throw RuntimeMapError(name + ": slot-model executor must set contextCache.currentSlots");

        // The walk reads its values one at a time, so nothing after the first difference is read.
        std::size_t const walkLength = parameters.size() + (parameters.size() < 2 ? inputs.size() : 0);
        // Indices below the parameter count read the mappers, and later ones read pipeline inputs,
        // with a missing entry standing as the shared null value. For example, one parameter and
        // two inputs walk p0, in0, in1, while two parameters ignore the inputs.
        auto valueAt = [&](std::size_t i) -> Value const* {
            if (i < parameters.size()) {
                Value* v = nullptr;
                parameters[i].mapValue(&v, cache, false, name, false);
                return v;
            }
            MappedValue const* entry = inputs[i - parameters.size()];
            return entry != nullptr && entry->value != nullptr ? entry->value : &Row::nullValue;
        };

        bool equal = true;
        // Every value is compared with the first one. An empty walk gives true, as does a single
        // value.
        Value const* reference = walkLength > 0 ? valueAt(0) : nullptr;
        for (std::size_t i = 1; i < walkLength && equal; ++i) {
            Value const* v = valueAt(i);
            // NULL equals NULL only, whatever the other value's kind; two values are compared
            // under the declared type, which a value that contradicts it cannot be.
            if (!reference->isNull() && !v->isNull()) {
                if (expectedType != ValueType::Unknown && reference->getType() != expectedType)
                    mismatch(reference, reference);
                if (v->getType() != expectedType) mismatch(v, reference);
            }
            equal = sameValue(reference, v);
        }

        // The outcome is an owned Boolean on the last output field, never null.
        Value* result = new Value(equal);
        TMRule::cleanMappedValue(out);
        out.field = &outputFields.back();
        out.value = result;
        out.owned = true;
        out.hasResult = true;
    }

    ValueType aggregateType() const override { return ValueType::Boolean; }

private:
    // Null matches only null. Booleans compare directly, and other kinds go through
    // performComparison with EQUAL under the reference's type.
    static bool sameValue(Value const* reference, Value const* v) {
        if (reference->isNull() || v->isNull()) return reference->isNull() && v->isNull();
        if (reference->getType() == ValueType::Boolean) return reference->as_bool() == v->as_bool();
        return Boolean::performComparison(EQUAL, reference->getType(), reference, v);
    }

    // The message names the expected type, the offending value's type and the reference's type. It
    // never returns.
    [[noreturn]] void mismatch(Value const* v, Value const* reference) const {
        throw RuntimeMapError("Equal expects inputs of identical types. The expected type is `" +
                              TMRule::valueTypeAsString(expectedType) + "' which did not match the input type `" +
                              TMRule::valueTypeAsString(v->getType()) + "' - The value to match has the type `" +
                              TMRule::valueTypeAsString(reference->getType()) + "'.");
    }

    // This is fixed at build time by checkType and stays Unknown only if every checked type was
    // Null or nothing was checked.
    ValueType expectedType = ValueType::Unknown;
    std::vector<ValueMapper> parameters;
    // name is used in messages and mapper calls. It is initialised before the constructor body
    // runs.
    std::string const name = "Equal";
};

class EqualRuleCreator : public TMAggregatingRuleCreator {
public:
    EqualRuleCreator() : TMAggregatingRuleCreator("Equal", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Equal(params, inputs, tm, table, resultSize);
    }
};

static EqualRuleCreator rc;
