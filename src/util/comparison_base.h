#pragma once
// The shared base of the ordering rules LessThan, LessThanOrEqual, GreaterThan and
// GreaterThanOrEqual: all parameters (field references or constants of one type) are compared
// pairwise in order, so that LessThan(a, b, c) reads a < b < c.
#include <boost/json/array.hpp>
#include <span>
#include <string>
#include <vector>

#include "tm/tm_rule_creator.h"
#include "util/boolean.h"

class ComparisonBase : public TMAggregatingRule {
public:
    // `name` is the registered rule name used in every message; `phrase` completes the
    // parameter-count message ("lower than", ...). Throws BadInput for a multi-sized call, fewer
    // than two parameters, a reference to no input field, or parameters of an unsupported or
    // differing type. The lookups and the table are not used.
    ComparisonBase(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
                   TransformLookups const& tm, CdmTableContext const* table, int resultSize, std::string name,
                   OperationType operation, std::string phrase);
    ~ComparisonBase() override = default;

    // Reads the parameters from ContextCache::currentSlots; the chain inputs are not read.
    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const& rowSlots,
                 std::vector<std::vector<MappedValue>> const& additionalRows) const override;
    ValueType aggregateType() const override { return ValueType::Boolean; }

    ValueType getExpectedType() const { return expectedType; }
    OperationType getOperation() const { return operation; }

protected:
    // Refuses a type other than STRING, INTEGER, FLOAT or DATE, or one that differs from the
    // first accepted type, which becomes the expected type.
    void checkType(ValueType const& type, std::string const& parameterName);

private:
    ValueType expectedType = ValueType::Unknown;
    std::vector<ValueMapper> parameterMappers;
    std::string name;
    OperationType operation;
};
