#pragma once
// The handler of the logic of one field-to-field map or CDM field: it makes the rule objects of
// each statement, links the alternatives of a conditional chain, decides which field receives a
// statement's result, and keeps the chain's field list in step with what the next statement may
// read. Fallback and parallel groups become one block-group rule over sub-chains; a for-each
// stage becomes one for-each rule.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "parser/parser_result_handler.h"
#include "tm/chain_values.h"
#include "tm/cdm_table_context.h"
#include "tm/tm_field_impl.h"
#include "tm/tm_rule.h"

class Table;
class TMRuleChain;

// One statement's result: the first rule (further alternatives hang off it as conditional rules),
// whether its result is gathered into an array, the index of the field receiving the result, the
// named output, whether the rule reads none of the chain's fields, and the preserved variables
// the first rule referenced.
using ParsedRule = std::tuple<TMRule const*, bool, std::int32_t, std::string, bool, std::vector<std::string>>;

class TMFieldRuleHandler : public ParserResultHandler {
public:
    // `fields` is the chain's field list, which the handler extends and rewrites; made fields go
    // to `syntheticFields`, which the owner keeps. `table` is never null.
    TMFieldRuleHandler(std::vector<AbstractField const*>& fields, TransformLookups const& lookups,
                       CdmTableContext const* table, std::list<TMFieldImpl>& syntheticFields);
    ~TMFieldRuleHandler() override;
    TMFieldRuleHandler(TMFieldRuleHandler const&) = delete;
    TMFieldRuleHandler& operator=(TMFieldRuleHandler const&) = delete;

    void handleRule(std::vector<std::string> const& ruleNames, std::vector<boost::json::array> const& params,
                    FieldInputMapper const& inputs, FieldOutputMapper const& outputs,
                    std::vector<int> const& resultSizes) override;
    void handleForEach(std::vector<std::string> const& ruleNames, std::vector<boost::json::array> const& params,
                       FieldOutputMapper const& outputs, std::vector<int> const& resultSizes) override;
    // Deletes the rules made so far and empties the field list.
    void parsingFailed() override;
    bool isRuleConditionalChainable(std::string const& ruleName) override;
    bool isRuleAggregating(std::string const& ruleName) override;
    bool isRuleNoInput(std::string const& ruleName) override;
    bool isRuleMappingInPlace(std::string const& ruleName) override;
    std::string startingValueName() override;
    std::string startingValueType() override;
    bool startsFromSeveralValues() override;
    // Block groups: begin, the statements of each block with handleBlockNext between blocks, end.
    // Groups do not nest.
    void handleFallbackBegin(std::string const& name) override;
    void handleBlockNext() override;
    void handleFallbackEnd() override;
    void handleParallelBegin(std::string const& name) override;
    void handleParallelEnd() override;

    // The entries in statement order; the caller takes over their rules.
    std::list<ParsedRule> getRules() const;
    // The variables the conditions of Ifs and Switches (and JumpIf, JumpIfNot) are tested in: no
    // value of the logic.
    std::set<std::string> conditionNames() const;
    static std::set<std::string> conditionNamesIn(std::list<ParsedRule> const& entries);
    // The field the logic's value is in, as its rules were made: the named output of the last
    // entry that gives a value (not a mark or a jump), else the last field that is no condition.
    AbstractField const* valueField() const;
    // The field the statement just before named as its value; null where none did (the start of
    // the logic or a block, a mark, a jump, a condition's test).
    AbstractField const* valueNamedJustBefore() const;
    int getResultSize() const { return resultSize; }
    std::vector<std::string> getPreservedVarNames() const;
    std::vector<AbstractField const*> const& getPreservedVars() const { return preservedVars; }
    ValueType getElementType() const { return elementType; }
    // Whether the field is the element a Spawn gave (typed as its array's elements).
    bool isSpawnedElement(AbstractField const* field) const {
        return std::find(spawnedElements.begin(), spawnedElements.end(), field) != spawnedElements.end();
    }
    void cleanRuleList();

    // Copied once per statement: room for growth, or a chain whose list grows by a field per
    // statement would get (and fault in) a new block of the whole list's size every time.
    void storeInputTypes() {
        if (inputTypes.capacity() < fields.size()) inputTypes.reserve(2 * fields.size());
        inputTypes = fields;
    }
    void storeOutputTypes() { outputTypes = fields; }
    void resetInputTypes() { fields = inputTypes; }
    // After each further alternative of a conditional chain: as many fields, of the same types,
    // as the first alternative left, else a SyntaxError. Every alternative writes where the first
    // does, so a field the alternative named otherwise (`SetValue' beside `VocabMap''s in-place
    // field) takes the first one's name.
    void validateOutputTypes();

    // Variables the logic may read by name without their being values it works on: the variables
    // the arrows into a field deliver beside their results, for the field's own logic.
    void offerVariables(std::vector<AbstractField const*> const& variables);

    // Names of the table fields the logic pulled into the field list, each once.
    std::vector<std::string> addedTableFieldNames;

protected:
    void endBlockGroup(bool isParallel);
    // A new sub-chain over the group's starting fields holding the block's entries; the caller
    // owns it. Empties `blockRules`.
    TMRuleChain* buildSubChain(std::list<ParsedRule>& blockRules, bool forceArray);
    // Notes the field of the value the block being closed leaves, when no block gave one before.
    void noteBlockValueField();
    std::string resolveBlockOutputFieldName(std::string const& name) const;

private:
    // A mark or a jump: Mark, JumpTo, JumpIf, JumpIfNot, Break.
    static bool isControlFlowRule(std::string const& name) {
        return name == "Mark" || name == "JumpTo" || name == "JumpIf" || name == "JumpIfNot" || name == "Break";
    }
    void handleControlStatement(std::string const& ruleName, boost::json::array const& params,
                                FieldInputMapper const& inputs, FieldOutputMapper const& outputs);
    // The parts of a rule statement: the overall result size; the variables and table fields a
    // call names, brought into the field list for it; the call's rule; the statement's entry,
    // made from its first call, and what its result does to the field list; the variables that
    // stay readable after it.
    void countResultSize(int r, bool first);
    void bringCallFieldsIntoScope(boost::json::array const& params, FieldInputMapper const& inputs,
                                  std::vector<std::string>& referenced, std::vector<AbstractField const*>& added);
    // The rule `make' makes over a value of the first kind it takes; null where it takes none.
    std::unique_ptr<TMRule> overNothing(std::function<std::unique_ptr<TMRule>(AbstractField const& nothing)> const& make);
    // First in a block of a group without input fields, where the fields the group starts from
    // cannot type the rule: the rule made over a value of a kind it takes, its outputs joining the
    // fields; null where no kind fits.
    std::unique_ptr<TMRule> typedOverNothing(std::vector<std::string> const& ruleNames, std::size_t i,
                                             boost::json::array const& params, FieldInputMapper const& inputs,
                                             FieldOutputMapper const& outputs, int r);
    // An aggregate without input fields in an arrow's logic that the fields cannot type: the rule
    // made over them but those the statements computing a condition read, its outputs joining the
    // fields; null where that does not type it either.
    std::unique_ptr<TMRule> typedOverTheValue(std::vector<std::string> const& ruleNames, std::size_t i,
                                              boost::json::array const& params, FieldInputMapper const& inputs,
                                              FieldOutputMapper const& outputs, int r);
    // The rule made with `over` for the fields, its outputs joining the fields they were; null, the
    // fields as they were, where `over` does not type it.
    std::unique_ptr<TMRule> typedOver(std::vector<AbstractField const*> over, std::vector<std::string> const& ruleNames,
                                      std::size_t i, boost::json::array const& params, FieldInputMapper const& inputs,
                                      FieldOutputMapper const& outputs, int r);
    // A rule the fields cannot type, typed over the values it works on (chain_values.h): over
    // none, over the chain's value, or over the value at a mark; null where none of them types it.
    std::unique_ptr<TMRule> typedOverItsValues(std::vector<std::string> const& ruleNames, std::size_t i,
                                               boost::json::array const& params, FieldInputMapper const& inputs,
                                               FieldOutputMapper const& outputs, int r, bool startsFromNothing);
    // The name of the block the copy ends (`AssertNot([], "values per arrow") => :w'), where the
    // statement is that copy; empty otherwise.
    static std::string blockNamedByCopy(std::vector<std::string> const& ruleNames,
                                        std::vector<boost::json::array> const& params, FieldInputMapper const& inputs,
                                        FieldOutputMapper const& outputs);
    // Throws the refusal of a statement that reads a block's name where it may stand for the values
    // the logic holds, one per arrow.
    void refuseReadOfValuesPerArrow(std::vector<boost::json::array> const& params, FieldInputMapper const& inputs) const;
    // A rule without input fields after a mark where paths meet, which the row's path gives the
    // value it left (the plan follows it): where the fields cannot type it, the value of the path
    // that runs into the mark does.
    std::unique_ptr<TMRule> typedOverTheValueAtTheMark(std::vector<std::string> const& ruleNames, std::size_t i,
                                                       boost::json::array const& params, FieldInputMapper const& inputs,
                                                       FieldOutputMapper const& outputs, int r);
    // Of `among`, the fields but those the statements computing a condition read; empty where that
    // leaves out none.
    std::vector<AbstractField const*> besidesConditions(std::vector<AbstractField const*> const& among) const;
    // After a rule was made over a view of the fields (`before'): the fields it made join them.
    void rejoinFields(std::vector<AbstractField const*> const& before);
    std::unique_ptr<TMRule> makeCall(std::vector<std::string> const& ruleNames, std::size_t i,
                                     boost::json::array const& params, FieldInputMapper const& inputs,
                                     FieldOutputMapper const& outputs, int r);
    void recordFirstCall(std::unique_ptr<TMRule> rule, int r, FieldOutputMapper const& outputs, std::size_t sizeBefore,
                         std::vector<std::string> referenced);
    void keepVariablesAfter(FieldInputMapper const& inputs, FieldOutputMapper const& outputs);
    void handleRuleStatement(std::vector<std::string> const& ruleNames,
                             std::vector<boost::json::array> const& params, FieldInputMapper const& inputs,
                             FieldOutputMapper const& outputs, std::vector<int> const& resultSizes);
    // `parameter`: the name is a parameter of the rule (`Concat(:x, ...)'), not one of its inputs.
    void bringIntoScope(std::string const& name, std::vector<std::string>& referenced,
                        std::vector<AbstractField const*>& added, bool parameter);
    void addFromTable(std::string const& tablePart, std::string const& fieldPart);
    // Whether the source table has a column of that name.
    bool isTableColumn(std::string const& name) const;
    void addTableFieldsOf(boost::json::value const& param);
    void narrowTo(std::size_t index);
    // Whether the statement is the test of an If's or Switch's condition the lowering computed.
    static bool testsCondition(std::vector<std::string> const& ruleNames, FieldInputMapper const& inputs,
                               FieldOutputMapper const& outputs);
    // After a mark that only jumps reach, the field list as the first jump to it left it.
    // condition: the statement tests an If's or Switch's condition; named: what it names.
    void followJumps(std::vector<std::string> const& ruleNames, std::vector<boost::json::array> const& params,
                     bool condition, std::string const& named);
    // Takes the variables a condition was computed in out of the field list.
    void setConditionsAside();
    // A rule's refusal as the text's writer reads it: no temporary of the lowering named, an
    // array called one, an input no statement names said so, with the rule that reads it.
    std::string plainMessage(std::string text, std::string const& ruleName, FieldInputMapper const& inputs,
                             boost::json::array const& params);
    // The statement a rule stands for, as a message names it: an operator by its sign.
    static std::string statementText(std::string const& ruleName);
    // Gives the output of a rule that spawns rows the element type of the array it spread.
    void giveElementType(std::size_t outputIndex);
    // Keeps a field the statement made as a variable later statements may read.
    void preserve(AbstractField const* field);
    // After a mark only one jump reaches: the variables are those the jump left; what the
    // statements it passed by named is set aside until their own path comes back.
    void variablesAsTheJumpLeftThem(std::string const& mark);
    void variablesComeBackAt(std::string const& mark);
    void reindexPreservedVars();
    // The position of the first field of exactly that name in the field list.
    std::optional<std::size_t> fieldIndexByName(std::string const& name);
    bool newMode() const;
    void appendEntry(ParsedRule entry);

    std::list<ParsedRule> rules;
    mutable bool ownsRules = true;
    std::int32_t resultSize = 1;
    std::vector<AbstractField const*>& fields;
    // Positions in `fields` by name, brought up to date on each question.
    class FieldNameIndex;
    std::unique_ptr<FieldNameIndex> fieldNames;
    std::vector<AbstractField const*> inputTypes;
    std::vector<AbstractField const*> outputTypes;
    std::list<TMFieldImpl>& syntheticFields;
    ValueType elementType = ValueType::Unknown;
    std::vector<AbstractField const*> spawnedElements;
    std::vector<AbstractField const*> preservedVars;
    // The type of the elements of the arrays a statement made, where it is known.
    std::unordered_map<AbstractField const*, ValueType> arrayElements;
    // The type the elements of the arrays among `read` share (Unknown: none, or not known).
    ValueType elementsOf(std::vector<AbstractField const*> const& read) const;
    std::unordered_map<std::string, AbstractField const*> offered;
    // Name -> position in preservedVars (their names are distinct).
    std::unordered_map<std::string, std::size_t> preservedIndex;
    bool fieldsSetAside = false;
    std::vector<AbstractField const*> setAsideFields;
    bool arrayResultPending = false;
    TransformLookups const& lookups;
    CdmTableContext const* cdmTable;
    // The first value the logic starts from: the arrow's column, in a field's logic the first
    // arrow's result.
    AbstractField const* firstValue;
    Table const* table = nullptr;
    bool narrowedStatement = false;
    // The statement being made is a conditional chain first in a block of a group that maps in place
    // the one value it is typed over: its alternatives write there too.
    bool alternativesWriteInPlace = false;
    // What a jump to a mark not yet reached left, by the mark's label: the field list, the field
    // of the chain's value and the variables, as the first jump there left them (the arrays every
    // jump there brings the typing carries: arraysAsThePathsBringThem); how many jumps to it came
    // so far; and the variables the statements before the jump
    // named that a mark only other jumps reach set aside: they come back at this mark, where
    // their own path goes on, unless a statement named them since.
    struct AtJump {
        std::vector<AbstractField const*> fields;
        AbstractField const* value = nullptr;
        std::vector<AbstractField const*> variables;
        int jumps = 0;
        std::unordered_map<std::string, AbstractField const*> setAside;
    };
    std::unordered_map<std::string, AtJump> atJump;
    // Whether a jump that always goes came last, so that only jumps reach the next mark.
    bool afterJump = false;
    // The names that hold an array on the path the statements follow, as the field list and the
    // variables hold them: the typing carries them along the jumps to the marks.
    BasicValueFlow<AbstractField const*>::Arrays arraysOnThisPath() const;
    // After a mark: the names the paths that reach it bring as arrays are those arrays in the field
    // list and the variables; any other array there is what a path the jumps passed by made, and
    // holds nothing here.
    void arraysAsThePathsBringThem();
    // The variable of an array's name on a path that does not make it: of the type of one of its
    // values, holding nothing.
    AbstractField const* holdingNothing(AbstractField const* array);
    std::unordered_map<AbstractField const*, AbstractField const*> nothingFor;
    // The type of the value each block of a `++' group gives, by the array the group made.
    std::unordered_map<AbstractField const*, ValueType> oneValueTypes;
    // Where the path of the statements before the last jump that always goes goes on (empty: it
    // ends there, or it is no such jump).
    std::string goesOnAt;
    // After such a mark, until a statement gives a value: the field of the value the jump had.
    std::optional<AbstractField const*> valueAtMark;
    // The chain's values as the typing follows them through the statements, jumps and marks, as
    // the plan follows them (chain_values.h); the statements followed so far; the value of each
    // variable name (the field its first statement made); and, per temporary, where the expression
    // that computed it started and the values there.
    BasicValueFlow<AbstractField const*> typing;
    std::size_t typedStatements = 0;
    std::unordered_map<std::string, AbstractField const*> variablesMade;
    std::unordered_map<std::string, std::pair<std::size_t, BasicValuesAt<AbstractField const*>>> expressionStart;
    // The values before the statement: before the expression it belongs to, where it reads one's
    // temporaries.
    BasicValuesAt<AbstractField const*> valuesBefore(std::vector<boost::json::array> const& params,
                                                     FieldInputMapper const& inputs) const;
    void followValues(std::vector<std::string> const& ruleNames, std::vector<boost::json::array> const& params,
                      FieldInputMapper const& inputs, FieldOutputMapper const& outputs, bool condition,
                      BasicValuesAt<AbstractField const*> const& before);
    // That value while the statements after the mark may only compute a condition, and what they named.
    std::optional<AbstractField const*> valueBeforeCondition;
    std::vector<std::string> namedBeforeCondition;
    // The temporaries conditions were computed in: no values of the logic.
    std::set<std::string> conditions;
    // The field that stands for a value in the typing: for a variable, the field its first statement
    // made (one variable is one value, whichever statement made it).
    AbstractField const* canonicalValue(AbstractField const* field);

    // Each block of a group is typed as logic of its own, which starts from no value: the typing of
    // the values around the group waits while its blocks are typed, and goes on after it from the
    // value the group gives.
    struct PathTyping {
        BasicValueFlow<AbstractField const*> flow;
        std::optional<AbstractField const*> valueAtMark, valueBeforeCondition;
        std::vector<std::string> namedBeforeCondition;
        bool afterJump = false;
        std::string goesOnAt;
    };
    PathTyping typingAroundGroup;
    void startBlockTyping();
    void typingAfterGroup();
    // Whether a rule reading the chain's values there works on none, as the typing follows the
    // values: it starts a block of a group, or a body in one (a Then, an Else, a Case, the Default)
    // that starts from the block's value, or follows there only statements that gave no value (a
    // condition's test, a map in place of nothing).
    bool worksOnNothing(FieldInputMapper const& inputs) const;
    // The value the statements before the open group gave; where the row's path decides it, or
    // none gave one, the first value the logic starts from.
    AbstractField const* valueBeforeGroup() const;

    // The open block group.
    bool inBlockGroup = false;
    std::string declaredBlockOutput;
    std::list<ParsedRule> savedRules;
    std::vector<AbstractField const*> groupStartFields;
    // Table fields and variables the blocks of the open group pulled in; every block's chain sees
    // them.
    std::vector<AbstractField const*> groupAddedFields;
    // The variables named before the open group: a block reads them as the chain around it does,
    // and a rule that ends the other fields' scope in a block leaves them readable there too.
    std::vector<AbstractField const*> groupStartVariables;
    // The variables the block being read named so far.
    std::set<std::string> blockNamed;
    // The names of blocks that may stand for the values the logic holds, one per arrow (their
    // statements may give no value there), until a statement names them anew.
    std::set<std::string> namingValuesPerArrow;
    // The field of the value the first block that gives one leaves.
    AbstractField const* groupValueField = nullptr;
    std::vector<AbstractField const*> firstBlockEndFields;
    bool firstBlockDone = false;
    std::list<ParsedRule> currentBlockRules;
    std::vector<std::list<ParsedRule>> finishedBlocks;
    std::string blockOutputName;
};
