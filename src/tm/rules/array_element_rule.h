#pragma once
// The common body of At, InsertAt, Remove, RemoveAt and ReplaceAt: mapping rules over one ARRAY
// input that exist only in new mode and yield a new value of deep copies.
#include <boost/json/value.hpp>
#include <string>

#include "tm/tm_rule_creator.h"

class ArrayElementRule : public TMMappingRule {
public:
    // Refuses the rule outside new mode, and result sizes above 1 unless `checkSize` is false.
    ArrayElementRule(std::string name, ValueType outputType, CdmTableContext const* table, int resultSize,
                     bool checkSize = true);
    ~ArrayElementRule() override = default;

    // The input field must be an ARRAY; the output has the rule's output type.
    ValueType mapType(AbstractField const* field, int position) const override;

protected:
    // The elements of the first input; fails the row when it is not an ARRAY value.
    ValueArray const* arrayInput(std::span<MappedValue const*> inputs) const;
    // Labels the output with the first output field and hands it `value`.
    void writeResult(MappedValue& out, Value* value) const;
    // The first current slot whose field has exactly `fieldName`; fails the row when there is none.
    MappedValue const& namedSlot(ContextCache const& cache, std::string const& fieldName, char const* what) const;
    // The INTEGER of the named index slot.
    long long namedIndex(ContextCache const& cache, std::string const& fieldName) const;
    // A JSON integer as a signed index; unsigned values beyond the signed range stay out of range.
    static bool readIndex(boost::json::value const& parameter, long long& index);
    // Neither a field reference nor an array or unrecognised object.
    static bool isScalarConstant(boost::json::value const& parameter);

    std::string name;
    ValueType outputType;
};
