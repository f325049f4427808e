/*
 * Builds and runs a chained ordering comparison. The constructor binds each JSON parameter to a
 * ValueMapper and runs it through checkType, so that every parameter has one accepted type, which
 * is kept as expectedType. execute reads each parameter from the cache's current slots and
 * compares every value with the one before it under the stored operation. It stops at the first
 * pair that fails and writes the result to `out` as a new boolean Value that `out` owns. The
 * executor must set cache.currentSlots before execute is called.
 */
#include "util/comparison_base.h"

ComparisonBase::ComparisonBase(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
                               TransformLookups const&, CdmTableContext const*, int resultSize, std::string name_,
                               OperationType operation_, std::string phrase)
    : name(std::move(name_)), operation(operation_) {
    // Only a single-sized result is accepted: a resultSize of 0 or 1 passes, while -1 or anything
    // above 1 throws.
    if (resultSize == -1 || resultSize > 1) throw BadInput("`" + name + "' does not support multi-sized results");
    if (parameters.size() < 2) {
        throw BadInput(name + " must be given at least two parameters, the first must hold a value " + phrase +
                       " any of the following values. References and static values can be used, as long as they "
                       "all have the same type");
    }
    parameterMappers.reserve(parameters.size());
    for (boost::json::value const& parameter : parameters) {
        parameterMappers.push_back(TMRule::getValueMapper(inputs, parameter, name, true));
        ValueMapper const& mapper = parameterMappers.back();
        checkType(static_cast<ValueType>(mapper.getDerivedType()), mapper.getName());
    }
}

void ComparisonBase::checkType(ValueType const& type, std::string const& parameterName) {
    switch (type) {
        case ValueType::String:
        case ValueType::Integer:
        case ValueType::Float:
        case ValueType::Date: break;
        default:
            throw BadInput(name + " only accepts string, date, float, and integer input. `" + parameterName +
                           "' has type `" + valueTypeAsString(type) + "'");
    }
    // The first parameter fixes the type, so INTEGER, INTEGER, FLOAT throws at the third
    // parameter.
    if (expectedType == ValueType::Unknown) {
        expectedType = type;
    } else if (type != expectedType) {
        throw BadInput(name + " require the inputs to be of identical types. `" + parameterName + "' has type `" +
                       valueTypeAsString(type) + "', the type `" + valueTypeAsString(expectedType) +
                       "' was expected");
    }
}

void ComparisonBase::execute(std::span<MappedValue const*>, MappedValue& out, ContextCache& cache,
                             std::list<MappedValue>&, std::vector<MappedValue> const&,
                             std::vector<std::vector<MappedValue>> const&) const {
    if (cache.currentSlots == nullptr)
        throw RuntimeMapError(name + ": slot-model executor must set contextCache.currentSlots");

    bool result = true;
    Value* previous = nullptr;
    ValueType comparisonType = ValueType::Unknown;
    for (std::size_t i = 0; i < parameterMappers.size(); ++i) {
        Value* value = nullptr;
        // With copy false the value is borrowed and is not freed here; exactMatch matches slots
        // with AbstractField::operator==.
        parameterMappers[i].mapValue(&value, cache, false, name, true);
        if (i == 0) {
            previous = value;
            // The first value may be Null, which the check below lets through; performComparison
            // then answers false for any ordering.
            comparisonType = value->getType();
            continue;
        }
        // A first value of another kind than expected (a slot not holding its field's type) is
        // refused here too, rather than comparing payloads of different kinds.
        ValueType const kind = value->getType();
        if (kind != expectedType || (comparisonType != ValueType::Null && comparisonType != expectedType)) {
            throw RuntimeMapError(name + " expects inputs of identical types. The expected type is `" +
                                  valueTypeAsString(comparisonType) + "' did not match the type `" +
                                  valueTypeAsString(kind) + "' - " + name + " was setup to expect `" +
                                  valueTypeAsString(expectedType) + "' as the input type.");
        }
        // LessThan(1, 3, 2) passes 1 < 3, fails 3 < 2 and gives false without reading any further
        // parameters.
        if (!Boolean::performComparison(operation, comparisonType, previous, value)) {
            result = false;
            break;
        }
        previous = value;
    }

    cleanMappedValue(out);
    out.value = new Value(result);
    out.owned = true;
    out.hasResult = true;
    // The result's field is the last output field, or null when the rule has none.
    out.field = outputFields.empty() ? nullptr : &outputFields.back();
}
