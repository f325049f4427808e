/*
 * Keeps a registry of rule creators by name and turns a named rule call into a rule, rewriting the
 * chain's list of fields as it goes. createRule looks the creator up, updates the input and output
 * mappers against the fields, and checks the call against the creator's flags before handing over
 * to instantiateRule. The aggregating creator gathers its input fields, builds one output field
 * and may erase the fields it consumed. The mapping creator either retypes each input field in
 * place or writes to a named output. Output fields are held by the rule, and pointers to them are
 * placed into `fields` for the rules that follow.
 */
#include "tm/tm_rule_creator.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "parser/syntax_error.h"
#include "util/table_field.h"

// A creator adds itself to the registry when constructed and removes its name when destroyed. A
// second creator with the same name replaces the first entry, and destroying either of them erases
// the name.
TMRuleCreator::TMRuleCreator(std::string ruleName, bool takesInput_, bool producesOutput_, bool mayStandAlone_,
                             bool conditionallyChainable_, bool multiSizedOutput_)
    : takesInput(takesInput_),
      producesOutput(producesOutput_),
      mayStandAlone(mayStandAlone_),
      conditionallyChainable(conditionallyChainable_),
      multiSizedOutput(multiSizedOutput_),
      name(std::move(ruleName)) {
    registerRule(name, this);
}

TMRuleCreator::~TMRuleCreator() { deregisterRule(name); }

TMRuleCreator::Registry& TMRuleCreator::ruleCreators() {
    // A function-local static is built on its first call, so registration works whenever the first
    // creator is constructed.
    static Registry registry;
    return registry;
}

void TMRuleCreator::registerRule(std::string const& ruleName, TMRuleCreator const* creator) {
    ruleCreators()[ruleName] = creator;
}

void TMRuleCreator::deregisterRule(std::string const& ruleName) { ruleCreators().erase(ruleName); }

namespace {
// An unknown name yields null instead of std::out_of_range, so each flag query below answers false
// for it.
TMRuleCreator const* lookUp(std::string const& ruleName) {
    try {
        return TMRuleCreator::ruleCreators().at(ruleName);
    } catch (std::out_of_range const&) {
        return nullptr;
    }
}

// Example: countText(1, "input value") gives "1 input value" and countText(2, "input value") gives
// "2 input values"; zero also takes the plural.
std::string countText(std::size_t n, char const* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}
}  // namespace

bool TMRuleCreator::isConditionalChainable(std::string const& ruleName) {
    auto const* c = lookUp(ruleName);
    return c != nullptr && c->conditionallyChainable;
}

bool TMRuleCreator::isAggregating(std::string const& ruleName) {
    auto const* c = lookUp(ruleName);
    return c != nullptr && c->isAggregatingCreator();
}

bool TMRuleCreator::isNoInput(std::string const& ruleName) {
    auto const* c = lookUp(ruleName);
    return c != nullptr && !c->takesInput;
}

bool TMRuleCreator::isMappingInPlace(std::string const& ruleName) {
    auto const* c = lookUp(ruleName);
    // Only a known creator that takes input and does not aggregate maps in place.
    return c != nullptr && c->takesInput && !c->isAggregatingCreator();
}

TMRule* TMRuleCreator::createRule(std::string const& ruleName, boost::json::value const& params, int resultSize,
                                  std::vector<AbstractField const*>& fields, TransformLookups const& tm,
                                  CdmTableContext const* table, FieldInputMapper const& in,
                                  FieldOutputMapper const& out) {
    TMRuleCreator const* creator = lookUp(ruleName);
    if (creator == nullptr) throw NoSuchRule(ruleName);
    if (!params.is_array()) throw BadInput(ruleName + " expects a parameter array as input");

    // The input mapper reports a bad filter by throwing a std::string, which is turned into a
    // SyntaxError here; the output mapper is then resolved against the same fields.
    try {
        in.update(fields);
    } catch (std::string const& message) {
        throw SyntaxError(message);
    }
    out.update(fields);
    std::vector<int> const inputMap = in.getMap();

    // A no-input rule may only be called on the whole chain. A rule that takes input but may not
    // stand alone needs at least one mapped input field.
    if (!creator->takesInput) {
        if (!in.usesAllFields()) {
            throw BadInput(ruleName + " takes no input, so an input filter (`:field => " + ruleName +
                           "(...)`) has no effect and would overwrite unrelated fields in the chain. Remove the "
                           "filter, or to write the value into one field name the output: `" +
                           ruleName + "(...) => :field'.");
        }
    } else if (!creator->mayStandAlone && inputMap.empty()) {
        throw BadInput(ruleName + " must be part of one or multiple rulechains");
    }

    // A rule without input and without a named output on a chain that already holds values
    // (`GetEnvironmentValue("SITE")' on an arrow) replaces them with its result, as `SetValue' does.
    if (!creator->producesOutput && !out.usesAllFields()) {
        throw BadInput(ruleName + " does not provide any output, but a named output was specified");
    }

    // A resultSize of -1 means unlimited and is worded so in the message. Any size other than 1 is
    // rejected unless the creator allows multi-sized output.
    if (!creator->multiSizedOutput && resultSize != 1) {
        throw BadInput(ruleName + " does not allow multi-sized output, but the result size was expected to be " +
                       (resultSize == -1 ? std::string("unlimited") : std::to_string(resultSize)));
    }

    // The rule is built only after every check has passed, and it keeps the name it was called by.
    TMRule* rule = creator->instantiateRule(params.as_array(), fields, in, out, tm, table, resultSize);
    rule->setWrittenName(ruleName);
    return rule;
}

// --- rule bases ------------------------------------------------------------------------------

std::vector<AbstractField const*> TMAggregatingRule::getOutputFields() const {
    std::vector<AbstractField const*> result;
    for (TMFieldImpl const& field : outputFields) result.push_back(&field);
    return result;
}

// The base rule names no output. The empty name is a function-local static, so the returned
// reference stays valid. createOutputField then marks the output anonymous and names it after the
// creator.
std::string const& TMAggregatingRule::outputFieldName() const {
    static std::string const none;
    return none;
}

std::vector<AbstractField const*> TMMappingRule::getOutputFields() const {
    std::vector<AbstractField const*> result;
    for (TMFieldImpl const& field : outputFields) result.push_back(&field);
    return result;
}

// --- aggregating rules -----------------------------------------------------------------------

TMAggregatingRuleCreator::TMAggregatingRuleCreator(std::string ruleName, bool takesInput_, bool producesOutput_,
                                                   bool forcesDelete_, bool mayStandAlone_,
                                                   bool conditionallyChainable_, bool multiSizedOutput_)
    : TMRuleCreator(std::move(ruleName), takesInput_, producesOutput_, mayStandAlone_, conditionallyChainable_,
                    multiSizedOutput_),
      forcesDelete(forcesDelete_) {}

// Input fields are gathered by the input map's indices before the rule is built. The rule is held
// in a unique_ptr, so it is freed if a later step throws. The delete mapper starts from the inputs
// and leaves out the rule's own output, and it is resolved against the fields only once that
// output exists. The fields it lists are erased only when the output is unnamed or the creator
// forces deletion.
TMRule* TMAggregatingRuleCreator::instantiateRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*>& fields, FieldInputMapper const& in,
                                                  FieldOutputMapper const& out, TransformLookups const& tm,
                                                  CdmTableContext const* table, int resultSize) const {
    // A named output of an aggregating rule must be exactly one field.
    if (!out.usesAllFields() && out.getMap().size() != 1)
        throw BadInput(name + ": Only one output can be specified for an aggregating rule");

    std::unique_ptr<TMAggregatingRule> rule;
    {
        std::vector<AbstractField const*> inputs;
        inputs.reserve(in.getMap().size());
        for (int i : in.getMap()) inputs.push_back(fields[static_cast<std::size_t>(i)]);
        rule.reset(instantiateAggregatingRule(params, inputs, tm, table, resultSize));
    }

    rule->forcesDeleteFlag = forcesDelete;
    rule->takesInputFlag = takesInput;
    if (takesInput) {
        rule->inputMapper = in;
        rule->deleteMapper.addInput(in);
    }
    if (producesOutput) {
        createOutputField(fields, out, rule.get());
        rule->deleteMapper.ignoreFields(rule->outputMapper);
    }
    rule->deleteMapper.update(fields);
    if (rule->emptyOutput || rule->forcesDeleteFlag) {
        // The delete map is strictly descending, so erasing keeps the lower indices valid.
        for (int i : rule->deleteMapper.getMap()) fields.erase(fields.begin() + i);
    }
    // The map keeps the output by its name, which an earlier field may bear too (`Use(:b)' after
    // a `Use(:a)' the chain still holds): the rule's own output stays in any case.
    if (producesOutput && rule->emptyOutput && !rule->outputFields.empty()) {
        AbstractField const* own = &rule->outputFields.back();
        if (std::find(fields.begin(), fields.end(), own) == fields.end()) fields.push_back(own);
    }
    return rule.release();
}

// Every case gives the new field the aggregate's type. Without a named output, a field named by
// outputFieldName, or anonymously by the creator's name, is appended. A named output that matches
// a listed field replaces it at the same index with a retyped copy; otherwise it is appended.
// Example: fields [a, b] with output :b become [a, b'], while output :c gives [a, b, c].
void TMAggregatingRuleCreator::createOutputField(std::vector<AbstractField const*>& fields,
                                                 FieldOutputMapper const& out, TMAggregatingRule* rule) const {
    ValueType const type = rule->aggregateType();
    rule->outputMapper = out;
    rule->emptyOutput = out.usesAllFields();

    if (out.usesAllFields()) {
        std::string fieldName = rule->outputFieldName();
        bool const anonymous = fieldName.empty();
        if (anonymous) fieldName = name;
        rule->outputMapper.addElement(Morvane::TableField("", fieldName));
        rule->outputMapper.update(fields);
        TMFieldImpl& field = rule->outputFields.emplace_back(fieldName, type, nullptr);
        field.setAnonymous(anonymous);
        fields.push_back(&field);
        return;
    }
    if (rule->outputMapper.missingElementCount() == 0) {
        auto const i = static_cast<std::size_t>(rule->outputMapper.getMap().front());
        TMFieldImpl& field = rule->outputFields.emplace_back(fields[i]);
        field.overrideType(type);
        fields[i] = &field;
        return;
    }
    TMFieldImpl& field = rule->outputFields.emplace_back(out.getFields().front().field, type, nullptr);
    fields.push_back(&field);
}

// --- mapping rules ---------------------------------------------------------------------------

TMMappingRuleCreator::TMMappingRuleCreator(std::string ruleName, bool conditionallyChainable_,
                                           bool multiSizedOutput_)
    : TMRuleCreator(std::move(ruleName), true, true, false, conditionallyChainable_, multiSizedOutput_) {}

TMRule* TMMappingRuleCreator::instantiateRule(boost::json::array const& params,
                                              std::vector<AbstractField const*>& fields, FieldInputMapper const& in,
                                              FieldOutputMapper const& out, TransformLookups const& tm,
                                              CdmTableContext const* table, int resultSize) const {
    // A named output is accepted only when it names one field for one input. Two inputs with one
    // output fail the first check ("got 2 input values and 1 output value"), and two outputs for
    // two inputs fail the second.
    std::size_t const inputCount = in.getMap().size();
    std::size_t const outputCount = out.getMap().size();
    if (!out.usesAllFields() && outputCount != 0 && outputCount != inputCount) {
        throw BadInput(name +
                       ": When saving mapping output into variables, all input variables must be specifically "
                       "mapped. - This is not currently the case - got " +
                       countText(inputCount, "input value") + " and " + countText(outputCount, "output value"));
    }
    if (!out.usesAllFields() && outputCount > 1) {
        throw BadInput(name + ": Only one output name can be specified for a mapping rule - got " +
                       std::to_string(outputCount) + " (" + out.toString() +
                       "). Naming one output per input isn't supported; use a separate rule per output name.");
    }

    // Held in a unique_ptr so the rule is freed if creating its output fields throws.
    std::unique_ptr<TMMappingRule> rule(instantiateMappingRule(params, tm, table, resultSize));
    createOutputFields(rule.get(), fields, in, out);
    return rule.release();
}

// Without a named output, the output mapper is built from the input mapper's own elements, so
// output index i names the same field as input i. With a named output, the dedicated path below is
// taken instead.
void TMMappingRuleCreator::createOutputFields(TMMappingRule* rule, std::vector<AbstractField const*>& fields,
                                              FieldInputMapper const& in, FieldOutputMapper const& out) const {
    if (!out.usesAllFields()) {
        rule->dedicatedOutput = true;
        rule->outputMapper = out;
    } else {
        rule->outputMapper.addMapperElements(in);
        rule->outputMapper.update(fields);
    }
    rule->inputMapper = in;

    if (rule->dedicatedOutput) {
        mapTypesForDedicatedOutput(rule, fields);
        return;
    }
    std::vector<int> const& inputMap = rule->inputMapper.getMap();
    std::vector<int> const& outputMap = rule->outputMapper.getMap();
    // Each input field is replaced at its own position by a copy retyped by mapType(field, i).
    // Example: input map [0, 2] over [a, b, c] gives [a', b, c'], with a' typed from a and c' from
    // c.
    for (std::size_t i = 0; i < inputMap.size(); ++i) {
        auto const target = static_cast<std::size_t>(outputMap[i]);
        ValueType const type =
            rule->mapType(fields[static_cast<std::size_t>(inputMap[i])], static_cast<int>(i));
        TMFieldImpl& field = rule->outputFields.emplace_back(fields[target]);
        field.overrideType(type);
        fields[target] = &field;
    }
}

// Every type is worked out from the input fields before any field is replaced, so an output that
// lands on an input's index cannot change what a later mapType call reads. Output j takes the type
// of input j, and outputs beyond the inputs are skipped. A named field that exists at an index
// within the list is replaced by a retyped copy; otherwise a new field with that name is appended.
void TMMappingRuleCreator::mapTypesForDedicatedOutput(TMMappingRule* rule,
                                                      std::vector<AbstractField const*>& fields) const {
    std::vector<int> const& inputMap = rule->inputMapper.getMap();
    std::vector<ValueType> types;
    types.reserve(inputMap.size());
    for (std::size_t i = 0; i < inputMap.size(); ++i)
        types.push_back(rule->mapType(fields[static_cast<std::size_t>(inputMap[i])], static_cast<int>(i)));

    std::vector<Morvane::TableField> const& outputs = rule->outputMapper.getFields();
    std::vector<int> const& outputMap = rule->outputMapper.getMap();
    for (std::size_t j = 0; j < outputs.size() && j < types.size(); ++j) {
        AbstractField const* existing = outputs[j].getField(fields);
        auto const target = static_cast<std::size_t>(outputMap[j]);
        if (existing != nullptr && target < fields.size()) {
            TMFieldImpl& field = rule->outputFields.emplace_back(existing);
            field.overrideType(types[j]);
            fields[target] = &field;
        } else {
            TMFieldImpl& field = rule->outputFields.emplace_back(outputs[j].field, types[j], nullptr);
            fields.push_back(&field);
        }
    }
}
