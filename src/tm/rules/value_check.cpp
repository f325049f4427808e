/*
 * Reads Assert's and AssertNot's parameters into the values to compare with and an optional extra
 * text. The helpers build the parts of the reject message, check the values' kinds against the
 * field's type, mark the row rejected in the cache, and copy the checked value on to the output.
 */
#include "tm/rules/value_check.h"

#include <boost/json.hpp>
#include <sstream>

// For example, [[1,2],"bad"] gives the values 1 and 2 and the message "bad", ["x"] gives one
// value, and [] gives a single NULL value.
ValueCheck::ValueCheck(Texts const& texts_, boost::json::array const& parameters, int resultSize) : texts(texts_) {
    if (resultSize == -1 || resultSize > 1) throw BadInput(texts.multiSized);
    if (parameters.size() > 2 || (parameters.size() == 2 && !parameters[1].is_string())) throw BadInput(texts.usage);
    if (parameters.empty()) {
        values.emplace_back();
        return;
    }
    // Only one level of array is read: an array inside the first parameter is refused.
    if (parameters[0].is_array()) {
        for (auto const& element : parameters[0].as_array()) {
            if (element.is_array()) throw BadInput(texts.nested);
            values.push_back(Value::convertToValue(element));
        }
    } else {
        values.push_back(Value::convertToValue(parameters[0]));
    }
    if (parameters.size() == 2) message = std::string(parameters[1].as_string());
}

Value const* ValueCheck::checkedValue(std::span<MappedValue const*> inputs) {
    if (inputs.empty() || inputs[0] == nullptr) return nullptr;
    return inputs[0]->value;
}

// Needs a non-null first input, because unlike checkedValue it does not test for one.
std::string ValueCheck::subject(std::span<MappedValue const*> inputs) {
    // A value the text computed without naming it (an operator's result, an aggregate's) has no
    // name the text knows.
    AbstractField const* field = inputs[0]->field;
    if (!TMRule::namedByText(field)) return "The value";
    return "Field `" + field->getName() + "'";
}

// Every value but the last is followed by a comma, except when there are exactly two, and " or"
// comes before the last one.
std::string ValueCheck::valueList() const {
    if (values.empty()) return "`'";
    std::ostringstream out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        out << '`' << values[i] << '\'';
        if (i + 1 == values.size()) break;
        if (values.size() != 2) out << ',';
        if (i + 2 == values.size()) out << " or";
        out << ' ';
    }
    return out.str();
}

// A NULL value fits a field of any type.
void ValueCheck::checkTypes(AbstractField const* field) const {
    for (Value const& value : values) {
        if (!value.isNull() && !hasFieldType(field, value.getType()))
            throw BadInput(texts.typeMismatch + valueTypeAsString(value.getType()));
    }
}

// Only the cache is marked, and nothing is thrown: the row's rejection travels with the cache.
void ValueCheck::reject(ContextCache& cache, std::string text) {
    cache.rejected = true;
    cache.rejectReason = std::move(text);
}

// When the output already points at the same value it is kept as it is, because cleaning it first
// could release the very value that is about to be copied.
void ValueCheck::passOn(MappedValue const& input, MappedValue& output) {
    if (&output == &input) return;
    bool const result = input.hasResult;
    if (output.value != input.value) {
        TMRule::cleanMappedValue(output);
        output.value = new Value(*input.value);
        output.owned = true;
    }
    output.hasResult = result;
}
