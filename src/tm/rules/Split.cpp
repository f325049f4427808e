// Split("<delim>"): the pieces of a string between occurrences of the delimiter, as an ARRAY.
// New mode only.
#include <boost/json.hpp>
#include <memory>

#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule_creator.h"

namespace {

// The constructor checks that the table is in new mode, that no result suffix is given, and that
// exactly one non-empty string delimiter is supplied. mapType requires a string input and declares
// the output ARRAY. execute counts the pieces first, allocates the array through
// structural::createBlock, then cuts the text in a second pass and hands out the array as owned.
class Split : public TMMappingRule {
public:
    Split(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const* table, int resultSize) {
        if (table == nullptr || !table->isNewMode())
            throw BadInput("`Split' is only available in new mode (set `new mode : \"true\"' in etl.conf)");
        if (resultSize == -1 || resultSize > 1) {
            throw BadInput("`Split' does not take the [] / [N] suffix \u2014 it returns the whole ARRAY directly; "
                           "write `Split(\"<delim>\")'");
        }
        // With an empty delimiter, find would return the same position each time, so the counting
        // loop would never advance.
        if (parameters.size() != 1 || !parameters.front().is_string() || parameters.front().get_string().empty())
            throw BadInput("`Split' requires exactly one non-empty string delimiter: Split(\"<delim>\")");
        delimiter = std::string(parameters.front().get_string());
    }
    ~Split() override = default;

    ValueType mapType(AbstractField const* field, int) const override {
        // The check runs when the chain's types are worked out, before any row is processed.
        if (!hasFieldType(field, ValueType::String)) throw BadInput("`Split' must have an input which is a string");
        return ValueType::Array;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        MappedValue const* input = inputs.empty() ? nullptr : inputs.front();
        // A missing, skipped or non-string input throws. The message names the type found when a
        // value exists, and "unknown" otherwise.
        if (input == nullptr || input->value == nullptr || input->skipped ||
            input->value->getType() != ValueType::String) {
            std::string const type = input == nullptr || input->value == nullptr
                                         ? std::string("unknown")
                                         : valueTypeAsString(input->value->getType());
            throw RuntimeMapError("`Split' expects varchar but got `" + type + "'");
        }
        std::string_view const text = input->value->as_view();

        // Counted first, so that the array is allocated once at its final size, and refused before
        // anything is allocated when the cell holds more pieces than an array may.
        std::uint64_t pieces = 1;
        // Each search starts after the previous match, so matches never overlap. For example,
        // "aaa" split on "aa" counts 2 pieces and yields ["", "a"].
        for (std::size_t at = text.find(delimiter); at != std::string_view::npos;
             at = text.find(delimiter, at + delimiter.size()))
            ++pieces;
        ValueArray* block = structural::createBlock(pieces, "Split");
        auto* result = new Value(block);
        std::size_t start = 0;
        // The second pass repeats the same searches, so each find here succeeds. Adjacent
        // delimiters give empty strings, e.g. "a,,b" on "," gives ["a", "", "b"].
        for (std::uint64_t i = 0; i + 1 < pieces; ++i) {
            std::size_t const at = text.find(delimiter, start);
            block->push(new Value(text.substr(start, at - start)));
            start = at + delimiter.size();
        }
        // The rest after the last match is always pushed, so "a," gives ["a", ""] and text without
        // the delimiter gives a single piece.
        block->push(new Value(text.substr(start)));

        cleanMappedValue(out);
        out.value = result;
        out.owned = true;
        // The first output field is used, unlike the rules here that take the last.
        out.field = outputFields.empty() ? nullptr : &outputFields.front();
    }

private:
    std::string delimiter;
};

class SplitRuleCreator : public TMMappingRuleCreator {
public:
    SplitRuleCreator() : TMMappingRuleCreator("Split", false, false) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return std::make_unique<Split>(parameters, tm, table, resultSize).release();
    }
};

// File-scope instance, constructed during static initialization.
SplitRuleCreator const rc;

}  // namespace
