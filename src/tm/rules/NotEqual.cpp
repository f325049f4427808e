// NotEqual(...): true when no two of its values are the same (pairwise, not only neighbours).
#include <memory>

#include "db/row.h"
#include "tm/tm_rule_creator.h"

namespace {

// Rule name used in error messages and passed to getValueMapper.
std::string const kName = "NotEqual";

// Same kind and same content; a float is the same as another when neither is lower, so 0.0 and
// -0.0 are the same and a NaN is the same as any float.
bool sameValue(Value const& a, Value const& b) {
    // Different kinds never match here; the type checks in execute decide whether mixing kinds is
    // an error at all.
    if (a.getType() != b.getType()) return false;
    switch (a.getType()) {
        case ValueType::String: return a.as_view() == b.as_view();
        case ValueType::Integer:
        case ValueType::Date: return a.as_int() == b.as_int();
        case ValueType::Float: return !(a.as_double() < b.as_double()) && !(b.as_double() < a.as_double());
        case ValueType::Boolean: return a.as_bool() == b.as_bool();
        // Two NULLs match, so in execute a second NULL in the same row counts as a repeat and
        // makes the result false.
        case ValueType::Null: return true;
        default: return a == b;
    }
}

// Aggregating rule that compares either its parameter values or, when there are fewer than two
// parameters, the parameter values followed by the chain inputs. All non-NULL values must share
// one type.
class NotEqual : public TMAggregatingRule {
public:
    // Accepted shapes are two or more parameters, one parameter with at least one input, or no
    // parameters with at least two inputs. Each parameter becomes a ValueMapper whose derived type
    // either sets expectedType or must match it.
    NotEqual(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
             TransformLookups const&, CdmTableContext const*, int resultSize) {
        if (resultSize == -1 || resultSize > 1) throw BadInput("`NotEqual' does not support multi-sized results");
        if (parameters.empty() && inputs.size() < 2) throw BadInput("NotEqual got neither two parameters nor two inputs");
        if (parameters.size() == 1 && inputs.empty()) throw BadInput("NotEqual got a single parameter but no inputs");
        for (boost::json::value const& parameter : parameters) {
            parameterMappers.push_back(getValueMapper(inputs, parameter, kName, true));
            checkType(static_cast<ValueType>(parameterMappers.back().getDerivedType()),
                      parameterMappers.back().getName());
        }
        // Inputs take part in the comparison only when there are fewer than two parameters, so
        // only then are their types checked.
        if (parameters.size() < 2)
            for (AbstractField const* field : inputs) checkType(field->getType(), field->getName());
    }
    ~NotEqual() override = default;

    ValueType aggregateType() const override { return ValueType::Boolean; }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // Refuses to run unless the executor has set currentSlots in the cache.
        if (cache.currentSlots == nullptr)
            throw RuntimeMapError(kName + ": slot-model executor must set contextCache.currentSlots");

        // The values seen so far; borrowed, they outlive this call.
        std::vector<Value const*> seen;
        // Room for every parameter and input, so the pushes in admit never reallocate.
        seen.reserve(parameterMappers.size() + inputs.size());
        // Set by the first non-NULL value of the row. That value is not compared with
        // expectedType; each later non-NULL value is.
        ValueType firstType = ValueType::Unknown;
        // False once a value repeats. NULL differs from every value whatever its kind: a value is
        // checked against the declared type only where another value is compared with it.
        auto const admit = [&](Value const& value) {
            ValueType const kind = value.getType();
            if (kind != ValueType::Null && firstType == ValueType::Unknown) {
                firstType = kind;
            } else if (kind != ValueType::Null && kind != expectedType) {
                throw RuntimeMapError("NotEqual expects inputs of identical types. The expected type is `" +
                                      valueTypeAsString(expectedType) + "' which did not match the input type `" +
                                      valueTypeAsString(kind) + "' - The value to match has the type `" +
                                      valueTypeAsString(firstType) + "'.");
            }
            // Linear scan over the earlier values, so n values cost up to n(n-1)/2 comparisons.
            // For example, 1, 2, 1 stops at the third value and returns false.
            for (Value const* earlier : seen)
                if (sameValue(*earlier, value)) return false;
            seen.push_back(&value);
            return true;
        };

        bool result = true;
        for (ValueMapper const& mapper : parameterMappers) {
            Value* value = nullptr;
            // value is read through the pointer that mapValue fills in, and admit dereferences it.
            mapper.mapValue(&value, cache, false, kName, false);
            if (!admit(*value)) {
                result = false;
                // The first repeat decides the result, so later parameters are not mapped.
                break;
            }
        }
        // With two or more parameters the chain inputs are ignored entirely.
        if (result && parameterMappers.size() < 2) {
            for (MappedValue const* input : inputs) {
                // A slot without a value counts as NULL, as a parameter's would.
                Value const* value = input != nullptr && input->value != nullptr ? input->value : &Row::nullValue;
                if (!admit(*value)) {
                    result = false;
                    break;
                }
            }
        }

        cleanMappedValue(out);
        // Allocated per row and marked owned, so the output's cleanup frees it.
        out.value = new Value(result);
        out.owned = true;
        out.hasResult = true;
        // The last output field, or none when there are no output fields.
        out.field = outputFields.empty() ? nullptr : &outputFields.back();
    }

private:
    // Setup check: the type must be one of the six listed kinds. The first non-NULL type becomes
    // expectedType, and every later non-NULL type must equal it. NULL passes without fixing the
    // type.
    void checkType(ValueType const& type, std::string const& name) {
        switch (type) {
            case ValueType::String:
            case ValueType::Integer:
            case ValueType::Float:
            case ValueType::Date:
            case ValueType::Boolean:
            case ValueType::Null: break;
            default:
                throw BadInput("NotEqual only accepts string, date, float, boolean, and integer input. `" + name +
                               "' has type `" + valueTypeAsString(type) + "'");
        }
        if (expectedType == ValueType::Unknown) {
            if (type != ValueType::Null) expectedType = type;
        } else if (type != expectedType && type != ValueType::Null) {
            throw BadInput("NotEqual require the inputs to be of identical types. `" + name + "' has type `" +
                           valueTypeAsString(type) + "', the type `" + valueTypeAsString(expectedType) +
                           "' was expected");
        }
    }

    // Stays Unknown until setup sees a non-NULL parameter or input type.
    ValueType expectedType = ValueType::Unknown;
    std::vector<ValueMapper> parameterMappers;
};

class NotEqualRuleCreator : public TMAggregatingRuleCreator {
public:
    NotEqualRuleCreator() : TMAggregatingRuleCreator("NotEqual", true, true, false, false, false, false) {}

    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return std::make_unique<NotEqual>(parameters, inputs, tm, table, resultSize).release();
    }
};

// The one instance, built at namespace scope during static initialisation.
NotEqualRuleCreator const rc;

}  // namespace
