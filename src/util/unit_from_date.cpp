/*
 * Shared checks and row conversion for rules that take one component out of a date, with the
 * subclass supplying getUnit. Construction refuses any parameter, mapType admits only DATE fields,
 * and execute stores the component as a new owned INTEGER.
 */
#include "util/unit_from_date.h"

UnitFromDate::UnitFromDate(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const*,
                           std::string unitWord_)
    : unitWord(std::move(unitWord_)) {
    if (!parameters.empty()) throw BadInput(unitWord + "FromDate doesn't accept any input parameters");
}

void UnitFromDate::checkResultSize(int resultSize) const {
    if (resultSize == -1 || resultSize > 1)
        throw BadInput("`" + unitWord + "FromDate' does not support multi-sized results");
}

ValueType UnitFromDate::mapType(AbstractField const* field, int) const {
    if (!hasFieldType(field, ValueType::Date)) throw BadInput(unitWord + "FromDate must have input which is a date");
    return ValueType::Integer;
}

void UnitFromDate::execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&,
                           std::list<MappedValue>&, std::vector<MappedValue> const&,
                           std::vector<std::vector<MappedValue>> const&) const {
    // No input value leaves `out` as it was.
    if (inputs.empty() || inputs.front() == nullptr || inputs.front()->value == nullptr) return;
    Value const& input = *inputs.front()->value;
    if (input.getType() != ValueType::Date) {
        // A wrong-typed input clears `out` before the row fails.
        cleanMappedValue(out);
        throw RuntimeMapError(unitWord + "FromDate requires a date as input");
    }
    // The component is computed before `out` is cleared, so a throw from getUnit leaves `out`
    // unchanged.
    auto* result = new Value(static_cast<long long>(getUnit(input.as_date())));
    cleanMappedValue(out);
    out.value = result;
    out.owned = true;
    // The output field is the first of outputFields, or null when there are none.
    out.field = outputFields.empty() ? nullptr : &outputFields.front();
}
