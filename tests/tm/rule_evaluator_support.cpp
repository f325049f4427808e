#include "tm/rule_evaluator_support.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "parser/front_end.h"
#include "parser/rule_front_end.h"
#include "parser/syntax_error.h"

namespace rule_eval {

using namespace etl_parser;

bool Val::operator==(Val const& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::Null: return true;
        case Kind::Int: return number == other.number;
        case Kind::Text: return text == other.text;
        case Kind::Bool: return flag == other.flag;
        case Kind::Array: return items == other.items;
        case Kind::Date: return number == other.number;
        case Kind::Id: return false;  // which number the guide does not say
    }
    return false;
}

namespace {

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar, and back.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long long const era = (y >= 0 ? y : y - 399) / 400;
    unsigned const yoe = static_cast<unsigned>(y - era * 400);
    unsigned const doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Civil {
    long long year;
    unsigned month, day, hour, minute, second;
};

Civil civilFrom(long long seconds) {
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    long long const z = days + 719468;
    long long const era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned const doe = static_cast<unsigned>(z - era * 146097);
    unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned const mp = (5 * doy + 2) / 153;
    unsigned const d = doy - (153 * mp + 2) / 5 + 1;
    unsigned const m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<long long>(yoe) + era * 400 + (m <= 2), m, d, static_cast<unsigned>(rest / 3600),
            static_cast<unsigned>(rest % 3600 / 60), static_cast<unsigned>(rest % 60)};
}

}  // namespace

std::string Val::columnText() const {
    switch (kind) {
        case Kind::Null: return "";
        case Kind::Int: return std::to_string(number);
        case Kind::Text: return text;
        case Kind::Bool: return flag ? "True" : "False";
        case Kind::Id: return kIdCell;
        case Kind::Date: {
            // "a date: the date and time: 2020-03-04 00:00:00"
            Civil const c = civilFrom(number);
            char out[40];
            // A year before the common era: its sign, then four digits at least (ISO 8601's -0044).
            std::snprintf(out, sizeof out, "%s%04lld-%02u-%02u %02u:%02u:%02u", c.year < 0 ? "-" : "",
                          c.year < 0 ? -c.year : c.year, c.month, c.day, c.hour, c.minute, c.second);
            return out;
        }
        case Kind::Array: {
            // "the elements in brackets, texts quoted"
            std::string out = "[";
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out += ", ";
                // The guide does not say how a NULL element reads; the run writes null.
                out += items[i].kind == Kind::Text   ? "\"" + items[i].text + "\""
                       : items[i].kind == Kind::Null ? std::string("null")
                                                     : items[i].show();
            }
            return out + "]";
        }
    }
    return "";
}

std::string Val::show() const {
    switch (kind) {
        case Kind::Null: return "NULL";
        case Kind::Text: return "\"" + text + "\"";
        case Kind::Array: return columnText();
        default: return columnText();
    }
}

std::string Outcome::show() const {
    switch (kind) {
        case Kind::Written: {
            std::string out;
            for (Val const& v : values) out += (out.empty() ? "" : " + row ") + v.show();
            return values.size() == 1 ? out : "rows " + out;
        }
        case Kind::Skipped: return "skipped (" + why + ")";
        case Kind::Refused: return "refused when the rules are built (" + why + ")";
        case Kind::Unjudged: return "not judged (" + why + ")";
    }
    return "";
}

namespace {

// Ends the row: the guide's "skips the row".
struct RowSkipped {
    std::string why;
};
// The guide says nothing about what follows.
struct Silent {
    std::string why;
};

// A value in the chain or in a variable, and whether a rule gave it as its result. "A rule that
// found nothing" (a Map without a match) leaves a value that is no result: a block of a group
// that gives it lets a `||` group go on and contributes nothing to a `++` group; a copy keeps it so.
struct Slot {
    Val value;
    bool found = true;
    // Given by a rule the older checks did not judge (a text rule passing NULL on, ...).
    bool byRule = false;
};

// The state of one row's chain as it runs: the values in the chain (one per arrow at the start of
// a field's logic, none at the start of a group's block), the variables that hold a value, and the
// source fields. "A rule call works on the values in the chain ... and replaces them with its
// result": `holder` names the field or variable whose value the chain's value is, which a rule
// working on the chain's value replaces; empty when nothing holds it.
struct State {
    std::vector<Slot> chain;
    std::string holder;
    std::map<std::string, Slot> vars;
    Row fields;
    std::set<std::string> fieldsFoundNothing;  // fields a rule that found nothing left as they were
    // The holder is the variable every path of the If or Switch before left the value in.
    bool holderFromConstruct = false;
    // Fields and variables a rule without output worked on: whether it changed them, the guide
    // does not say, so a later read of one is not judged.
    std::set<std::string> unsure;
    // Columns that two arrows into the field bring, or that another arrow's logic changed beside the
    // arrow that brings it: which of them the field's logic reads, the guide does not say.
    std::set<std::string> columnsApart;
    // Names of blocks whose statements gave no value where the chain held one value per arrow: "the
    // statements after it keep every arrow's value", and a read of the name is refused when the
    // rules are built (evaluateFields judges that where it is sure; elsewhere such a read is not
    // judged).
    std::set<std::string> perArrowNames;
};

// Where a statement stands: the bodies around it, innermost last (Then, Else, Case, Default,
// block, group block).
using Place = std::vector<std::string>;

// The rules that "take no input: they make a value from their parameters alone".
bool takesNoInput(std::string const& name) {
    return name == "SetValue" || name == "AutoGenId" || name == "GetCDMFieldValue" || name == "TupleGet" ||
           name == "GetEnvironmentValue" || name == "NumberOfResults" || name == "Break";
}

bool isJump(std::string const& name) {
    return name == "Mark" || name == "JumpTo" || name == "JumpIf" || name == "JumpIfNot";
}

// Rules whose parameters name CDM fields, not fields or variables of the chain.
bool readsCdmFields(std::string const& name) { return name == "GetCDMFieldValue" || name == "NumberOfResults"; }

void operatorsIn(etl_parser::Expr const* e, std::set<std::string>& out) {
    if (e == nullptr) return;
    if (e->kind == etl_parser::ExprKind::Duration) out.insert("duration");
    if (e->kind == etl_parser::ExprKind::Binary) {
        auto const* b = static_cast<etl_parser::BinaryExpr const*>(e);
        if (b->op == etl_parser::TokenType::Concat) out.insert("++");
        operatorsIn(b->left.get(), out);
        operatorsIn(b->right.get(), out);
    }
}

// What one statement is, without where it stands.
std::vector<std::string> whatOf(etl_parser::Stmt const& s) {
    using namespace etl_parser;
    std::vector<std::string> out;
    switch (s.kind) {
        case StmtKind::Rule: {
            auto const& r = static_cast<RuleStmt const&>(s);
            if (r.calls.size() > 1) out.push_back("conditional chain");
            for (auto const& call : r.calls) {
                std::string name = call->name + (call->resultSize != 1 ? "[]" : "");
                if (takesNoInput(call->name) && !r.outputFields.empty()) name = "named " + name;
                out.push_back(name);
            }
            break;
        }
        case StmtKind::Expr: {
            std::set<std::string> ops;
            operatorsIn(static_cast<ExprStmt const&>(s).expr.get(), ops);
            out.assign(ops.begin(), ops.end());
            break;
        }
        case StmtKind::If: out.push_back("If"); break;
        case StmtKind::Switch: out.push_back("Switch"); break;
        case StmtKind::Block: out.push_back("block"); break;
        case StmtKind::Fallback: out.push_back("|| group"); break;
        case StmtKind::Parallel: out.push_back("++ group"); break;
        default: break;
    }
    return out;
}

// A condition that holds `&&', `||' or `!'.
bool isCompound(etl_parser::Expr const* e) {
    using namespace etl_parser;
    if (e == nullptr) return false;
    if (e->kind == ExprKind::Unary) return static_cast<UnaryExpr const*>(e)->op != TokenType::Minus;
    if (e->kind != ExprKind::Binary) return false;
    TokenType const op = static_cast<BinaryExpr const*>(e)->op;
    return op == TokenType::And || op == TokenType::Or || op == TokenType::DoublePipe;
}

// The names of statement `s` standing at `place` of field logic or an arrow, after `before`;
// `afterCompound`: an If with a compound condition came before it (or holds it).
void noteStatement(etl_parser::Stmt const& s, etl_parser::Stmt const* before, Place const& place, bool field,
                   std::set<std::string>& out, bool afterCompound = false) {
    using namespace etl_parser;
    std::string const logic = field ? "field logic" : "arrow";
    std::string const where = logic + (place.empty() ? "" : " " + place.back());
    for (std::string const& what : whatOf(s)) {
        if (afterCompound && (what == "Sum" || what == "Count" || what == "Max" || what == "Min"))
            out.insert("an aggregate @ " + where + " after a compound condition");
        out.insert(what);
        out.insert(what + " @ " + where);
        if (before != nullptr && before->kind == StmtKind::If) out.insert(what + " after an If in " + logic);
        if (before != nullptr && before->kind == StmtKind::Switch) out.insert(what + " after a Switch in " + logic);
        if (place.size() >= 2) out.insert(what + " nested in " + logic);
    }
}

Place inside(Place place, char const* body) {
    place.push_back(body);
    return place;
}

// Every construct of a statement list, where it stands.
// `compound`: an If with a compound condition came before, in the text's order.
void walkConstructs(etl_parser::StmtList const& list, Place const& place, bool field, std::set<std::string>& out,
                    bool& compound) {
    using namespace etl_parser;
    Stmt const* before = nullptr;
    for (StmtPtr const& s : list) {
        noteStatement(*s, before, place, field, out, compound);
        before = s.get();
        switch (s->kind) {
            case StmtKind::If:
                if (isCompound(static_cast<IfStmt const&>(*s).condition.get())) compound = true;
                walkConstructs(static_cast<IfStmt const&>(*s).thenBranch, inside(place, "Then"), field, out, compound);
                walkConstructs(static_cast<IfStmt const&>(*s).elseBranch, inside(place, "Else"), field, out, compound);
                break;
            case StmtKind::Switch:
                for (SwitchCase const& c : static_cast<SwitchStmt const&>(*s).cases)
                    walkConstructs(c.body, inside(place, c.value ? "Case" : "Default"), field, out, compound);
                break;
            case StmtKind::Block:
                walkConstructs(static_cast<BlockStmt const&>(*s).statements, inside(place, "block"), field, out, compound);
                break;
            case StmtKind::Fallback:
            case StmtKind::Parallel: {
                StmtList const& blocks = s->kind == StmtKind::Fallback ? static_cast<FallbackStmt const&>(*s).blocks
                                                                       : static_cast<ParallelStmt const&>(*s).blocks;
                for (StmtPtr const& b : blocks)
                    walkConstructs(static_cast<BlockStmt const&>(*b).statements, inside(place, "group block"), field, out,
                                   compound);
                break;
            }
            default: break;
        }
    }
}

// Where the statements after the current one go on with a state.
using Continue = std::function<void(State&)>;

Val fromJson(boost::json::value const& j) {
    if (j.is_null()) return Val::null();
    if (j.is_int64()) return Val::integer(j.as_int64());
    if (j.is_uint64()) return Val::integer(static_cast<long long>(j.as_uint64()));
    if (j.is_string()) return Val::string(std::string(j.as_string()));
    if (j.is_bool()) return Val::boolean(j.as_bool());
    // A regular expression's pattern.
    if (j.is_object() && j.as_object().contains("regex") && j.as_object().at("regex").is_string())
        return Val::string(std::string(j.as_object().at("regex").as_string()));
    throw Silent{"a literal the evaluator does not know: " + boost::json::serialize(j)};
}

Val literalOf(Expr const* e) {
    if (e != nullptr && e->kind == ExprKind::Literal) return fromJson(static_cast<LiteralExpr const*>(e)->value);
    if (e != nullptr && e->kind == ExprKind::Unary) {
        auto const* u = static_cast<UnaryExpr const*>(e);
        if (u->op == TokenType::Minus) {
            Val v = literalOf(u->operand.get());
            if (v.kind == Val::Kind::Int) return Val::integer(-v.number);
        }
    }
    if (e != nullptr && e->kind == ExprKind::Array) {
        Val v;
        v.kind = Val::Kind::Array;
        for (ExprPtr const& element : static_cast<ArrayExpr const*>(e)->elements) v.items.push_back(literalOf(element.get()));
        return v;
    }
    throw Silent{"a parameter that is not a literal"};
}

bool isNullLiteral(Expr const* e) {
    return e != nullptr && e->kind == ExprKind::Literal && static_cast<LiteralExpr const*>(e)->value.is_null();
}

StmtList const& groupBlocks(Stmt const& s) {
    return s.kind == StmtKind::Fallback ? static_cast<FallbackStmt const&>(s).blocks
                                        : static_cast<ParallelStmt const&>(s).blocks;
}

std::string const& groupName(Stmt const& s) {
    return s.kind == StmtKind::Fallback ? static_cast<FallbackStmt const&>(s).outputVar
                                        : static_cast<ParallelStmt const&>(s).outputVar;
}

bool isCall(Stmt const& s, char const* name) {
    if (s.kind != StmtKind::Rule) return false;
    auto const& r = static_cast<RuleStmt const&>(s);
    return r.calls.size() == 1 && r.calls[0]->name == name;
}

// One row's end: the values the chain holds and the variables, or why the row was skipped.
struct RowEnd {
    std::optional<State> state;
    std::string skipped;
};

// Break, or a jump to "__end__": "ends the logic for the row; the last value made so far ...
// stands, also from inside an If".
struct LogicEnded {
    State state;
};

class Evaluator {
public:
    // `known`: every name the text writes ("A named result is a variable that later statements
    // read"), and the variables of the arrows that field logic reads. `field`: the text is field
    // logic. What ran is added to `reached`.
    Evaluator(std::set<std::string> known, bool field, Context const& context, std::set<std::string>& reached)
        : names_(std::move(known)), field_(field), context_(context), reached_(reached) {}

    // Runs the statements on the starting state; one end per row (Spawn makes several).
    std::vector<RowEnd> run(StmtList const& list, State st) {
        std::vector<RowEnd> ends;
        ends_ = &ends;
        try {
            exec(list, 0, st, [&](State& end) { ends.push_back({end, {}}); }, {});
        } catch (RowSkipped const& e) {
            ends.push_back({std::nullopt, e.why});
        } catch (LogicEnded const& e) {
            ends.push_back({e.state, {}});
        }
        return ends;
    }

private:
    std::set<std::string> names_;
    bool field_;
    Context const& context_;
    std::set<std::string>& reached_;
    std::vector<RowEnd>* ends_ = nullptr;
    // An If with a compound condition ran on the row's path.
    bool compoundSeen_ = false;

    void reach(std::string const& what) { reached_.insert(what); }

    // Runs list[i...] on `st` and hands each row's state to `then`. The jumps: "`Mark` names a
    // place in the statements"; "`JumpTo` goes on at the named mark (`"__end__"` ends the logic)";
    // "`JumpIf` jumps when the value equals the given one"; "`JumpIfNot` jumps when it differs".
    // A jump keeps the value before it, in a branch as at the top level. A mark is looked for
    // after the jump, in the same statements.
    void exec(StmtList const& list, std::size_t i, State& st, Continue const& then, Place const& place) {
        if (i == list.size()) {
            then(st);
            return;
        }
        Stmt const& s = *list[i];
        noteStatement(s, i > 0 ? list[i - 1].get() : nullptr, place, field_, reached_, compoundSeen_);
        if (s.kind == StmtKind::Rule) {
            auto const& r = static_cast<RuleStmt const&>(s);
            std::string const& name = r.calls[0]->name;
            if (name == "Break") throw LogicEnded{st};
            if (isJump(name)) {
                if (name == "Mark") return exec(list, i + 1, st, then, place);
                auto const& args = r.calls[0]->args;
                if (args.empty()) throw Silent{name + " without a mark"};
                bool jump = true;
                if (name != "JumpTo") {
                    if (args.size() != 2) throw Silent{name + " form"};
                    // "`JumpIf` and `JumpIfNot` give the value they test, and without an input
                    // filter test the chain's value": `:b => JumpIf(...)` makes b the value on
                    // both paths.
                    Val value;
                    if (r.inputFields.empty()) {
                        // "First in a block of a `||` or `++` group ... has nothing to test: the block
                        // fails as a check that fails does."
                        if (st.chain.empty()) throw RowSkipped{name + " with nothing to test"};
                        if (st.chain.size() != 1) throw Silent{name + " over " + std::to_string(st.chain.size()) + " values"};
                        value = st.chain[0].value;
                    } else {
                        if (r.inputFields.size() != 1) throw Silent{name + " over several inputs"};
                        std::string const& input = r.inputFields[0].field;
                        Slot const tested = read(input, st, name.c_str());
                        value = tested.value;
                        st.chain = {tested};
                        st.holder = input;
                        st.holderFromConstruct = false;
                    }
                    Val const given = literalOf(args[0].get());
                    if (value.kind == Val::Kind::Id || (!value.isNull() && !given.isNull() && value.kind != given.kind))
                        throw Silent{name + " comparing " + value.show() + " with " + given.show()};
                    bool const equal = value.isNull() || given.isNull() ? value.isNull() && given.isNull() : value == given;
                    jump = name == "JumpIf" ? equal : !equal;
                }
                if (!jump) return exec(list, i + 1, st, then, place);
                std::string const label = literalOf(args.back().get()).text;
                if (label == "__end__") throw LogicEnded{st};
                // "Of two marks of one label in the same statements the later counts."
                for (std::size_t j = list.size(); j-- > i + 1;)
                    if (isCall(*list[j], "Mark") && !static_cast<RuleStmt const&>(*list[j]).calls[0]->args.empty() &&
                        literalOf(static_cast<RuleStmt const&>(*list[j]).calls[0]->args[0].get()).text == label) {
                        bool const alsoBefore = std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), [&](StmtPtr const& m) {
                            return isCall(*m, "Mark") && !static_cast<RuleStmt const&>(*m).calls[0]->args.empty() &&
                                   literalOf(static_cast<RuleStmt const&>(*m).calls[0]->args[0].get()).text == label;
                        });
                        if (alsoBefore) throw Silent{"a jump between two marks of its label"};
                        return exec(list, j, st, then, place);
                    }
                if (marksLabel(list, label)) throw Silent{"a jump to a mark that is not after it in its statements"};
                return jumpOut(s, label, st, place);
            }
        }
        // A compound statement's bodies may jump to a mark of these statements.
        bool const compound = s.kind == StmtKind::If || s.kind == StmtKind::Switch || s.kind == StmtKind::Block;
        if (compound) around_.push_back({&list, i, &then, place});
        struct Pop {
            std::vector<Around>* around;
            bool active;
            ~Pop() {
                if (active) around->pop_back();
            }
        } const pop{&around_, compound};
        statement(s, st, [&](State& next) { exec(list, i + 1, next, then, place); }, place);
    }

    // The statements around the one running (innermost last), each with where it goes on. Where
    // the continuation of one runs later statements, an entry stays whose statement does not hold
    // what runs: a jump looks only at those that hold it.
    struct Around {
        StmtList const* list;
        std::size_t at;
        Continue const* then;
        Place place;
    };
    std::vector<Around> around_;

    static bool isMarkOf(Stmt const& m, std::string const& label) {
        return isCall(m, "Mark") && !static_cast<RuleStmt const&>(m).calls[0]->args.empty() &&
               literalOf(static_cast<RuleStmt const&>(m).calls[0]->args[0].get()).text == label;
    }
    static bool marksLabel(StmtList const& list, std::string const& label) {
        return std::any_of(list.begin(), list.end(), [&](StmtPtr const& m) { return isMarkOf(*m, label); });
    }

    static bool holds(Stmt const& s, Stmt const* target) {
        if (&s == target) return true;
        auto inList = [&](StmtList const& l) {
            return std::any_of(l.begin(), l.end(), [&](StmtPtr const& x) { return holds(*x, target); });
        };
        switch (s.kind) {
            case StmtKind::If:
                return inList(static_cast<IfStmt const&>(s).thenBranch) || inList(static_cast<IfStmt const&>(s).elseBranch);
            case StmtKind::Switch:
                return std::any_of(static_cast<SwitchStmt const&>(s).cases.begin(), static_cast<SwitchStmt const&>(s).cases.end(),
                                   [&](SwitchCase const& c) { return inList(c.body); });
            case StmtKind::Block: return inList(static_cast<BlockStmt const&>(s).statements);
            case StmtKind::Fallback:
            case StmtKind::Parallel:
                return std::any_of(groupBlocks(s).begin(), groupBlocks(s).end(), [&](StmtPtr const& b) { return holds(*b, target); });
            default: return false;
        }
    }

    // "A jump goes on at the mark of the body it stands in, or of the nearest statements around it
    // that mark the label": the rest of the bodies it leaves does not run.
    void jumpOut(Stmt const& jump, std::string const& label, State& st, Place const& place) {
        // Leaving a group's block, or a named block (whose name then holds what?), the guide does not say.
        if (std::find(place.begin(), place.end(), "group block") != place.end())
            throw Silent{"a jump out of a group's block"};
        for (std::size_t k = around_.size(); k-- > 0;) {
            Around const a = around_[k];
            Stmt const& holder = *(*a.list)[a.at];
            if (!holds(holder, &jump)) continue;
            if (holder.kind == StmtKind::Block && !static_cast<BlockStmt const&>(holder).outputVar.empty())
                throw Silent{"a jump out of a named block"};
            if (!marksLabel(*a.list, label)) continue;
            for (std::size_t j = a.list->size(); j-- > a.at + 1;)
                if (isMarkOf(*(*a.list)[j], label)) {
                    for (std::size_t b = 0; b < a.at; ++b)
                        if (isMarkOf(*(*a.list)[b], label))
                            throw Silent{"a jump between two marks of its label"};
                    return exec(*a.list, j, st, *a.then, a.place);
                }
            throw Silent{"a jump to a mark that is not after the statement that holds it"};
        }
        throw Silent{"a jump to a mark that is not after it in its statements"};
    }

    // "Several statements run one after another, each on the result of the one before."
    void statement(Stmt const& s, State& st, Continue const& then, Place const& place) {
        switch (s.kind) {
            case StmtKind::Rule:
                if (isCall(s, "Spawn")) return spawn(static_cast<RuleStmt const&>(s), st, then);
                ruleStatement(static_cast<RuleStmt const&>(s), st);
                return then(st);
            case StmtKind::Expr: {
                auto const& e = static_cast<ExprStmt const&>(s);
                if (e.expr->kind == ExprKind::FieldRef) {
                    // `:x => :y' copies x, as Use does: a copy keeps whether the value was a result.
                    std::string const& name = static_cast<FieldRefExpr const*>(e.expr.get())->field;
                    give(st, copyOf(name, st), e.outputFields);
                } else {
                    give(st, {expression(e.expr.get(), st), true}, e.outputFields);
                }
                return then(st);
            }
            case StmtKind::Pipeline: throw Silent{"a pipeline"};
            case StmtKind::If: {
                // "The branch that the condition selects runs ... an empty branch, or a row for
                // which no branch runs, keeps the value it has without the If."
                auto const& i = static_cast<IfStmt const&>(s);
                Val const c = expression(i.condition.get(), st);
                if (c.kind != Val::Kind::Bool) throw Silent{"an If over " + c.show()};
                if (isCompound(i.condition.get())) compoundSeen_ = true;
                std::string const holder = holderAfter(s, st.holder);
                return exec(
                    c.flag ? i.thenBranch : i.elseBranch, 0, st,
                    [&](State& end) {
                        end.holder = holder;
                        end.holderFromConstruct = !holder.empty();
                        then(end);
                    },
                    inside(place, c.flag ? "Then" : "Else"));
            }
            case StmtKind::Switch: return switchStatement(static_cast<SwitchStmt const&>(s), st, then, place);
            case StmtKind::Block: {
                // "(:v) after the closing brace names the block's result: the value its statements
                // leave (the value before the block where they give none) is readable as :v."
                auto const& b = static_cast<BlockStmt const&>(s);
                return exec(
                    b.statements, 0, st,
                    [&](State& end) {
                        if (!b.outputVar.empty()) {
                            // "Naming a block never changes what the statements after it work on":
                            // over one value per arrow they keep every one, and the name holds none.
                            if (end.chain.size() > 1) {
                                end.vars.erase(b.outputVar);
                                end.perArrowNames.insert(b.outputVar);
                                return then(end);
                            }
                            if (end.chain.size() != 1)
                                throw Silent{"a block named over " + std::to_string(end.chain.size()) + " values"};
                            end.vars[b.outputVar] = end.chain[0];
                            end.holder = b.outputVar;
                            end.holderFromConstruct = false;
                        }
                        then(end);
                    },
                    inside(place, "block"));
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel: group(s, st, place); return then(st);
            default: throw Silent{"a statement kind the evaluator does not know"};
        }
    }

    // The value a name holds: a variable the text wrote, or a source field. "A variable written
    // only in a branch that did not run holds nothing: an operator or a rule that reads it skips
    // the row."
    Slot read(std::string const& name, State const& st, char const* reader) const {
        if (st.unsure.count(name) != 0)
            throw Silent{"a read of :" + name + " after a rule without output worked on it"};
        if (st.columnsApart.count(name) != 0)
            throw Silent{"a read of :" + name + " in field logic where two arrows' logic leave that column apart"};
        if (st.perArrowNames.count(name) != 0) throw Silent{"a read of :" + name + ", named over one value per arrow"};
        if (auto var = st.vars.find(name); var != st.vars.end()) return var->second;
        if (names_.count(name) != 0) throw RowSkipped{std::string(reader) + " reads :" + name + ", which holds nothing"};
        auto field = st.fields.find(name);
        return {field == st.fields.end() ? Val::null() : field->second, st.fieldsFoundNothing.count(name) == 0};
    }

    // A copy (`Use(:v)', `:v => :w'): "`Use(:v)` gives NULL" for a variable that holds nothing, a
    // NULL no rule gave as its result (a `++' block that gives it contributes nothing).
    Slot copyOf(std::string const& name, State const& st) const {
        if (auto var = st.vars.find(name); var == st.vars.end() && names_.count(name) != 0) return {Val::null(), false};
        return read(name, st, "a copy");
    }

    static void assign(State& st, std::string const& name, Slot const& value) {
        st.perArrowNames.erase(name);
        if (st.vars.count(name) != 0 || st.fields.count(name) == 0) {
            st.vars[name] = value;
            return;
        }
        st.fields[name] = value.value;
        if (value.found) st.fieldsFoundNothing.erase(name);
        else st.fieldsFoundNothing.insert(name);
    }

    // "the last statement's result is the field's value"; a named result is also a variable.
    // Without a name the result replaces what the rule worked on (`replaced`, may be empty).
    static void give(State& st, Slot const& value, FieldRefList const& outputs, std::string const& replaced = "") {
        st.chain = {value};
        st.holderFromConstruct = false;
        if (outputs.empty()) {
            st.holder = replaced;
            if (!replaced.empty()) assign(st, replaced, value);
            return;
        }
        for (FieldRefExpr const& out : outputs) {
            assign(st, out.field, value);
            st.unsure.erase(out.field);
        }
        st.holder = outputs.front().field;
    }

    // "Fields before the first => are the inputs the rule reads; fields after the last => name
    // where its result goes." A rule without input fields "works on the result of the statement
    // before it". A conditional chain "runs B when A gave no result"; "the chain works on the value
    // before it, and the result goes where the first rule's would".
    void ruleStatement(RuleStmt const& r, State& st) {
        std::vector<Slot> inputs;
        std::string worksOn = st.holder;
        std::string const& first = r.calls[0]->name;
        // "`SetValue`, `AutoGenId`, `GetCDMFieldValue`, `TupleGet`, `GetEnvironmentValue`,
        // `NumberOfResults` and `Break` refuse an input filter" (the static check refuses them).
        bool const ownValue = first == "Use" || first == "Concat" ||
                              (takesNoInput(first) && !(first == "NumberOfResults" && r.calls[0]->args.empty()));
        if (r.inputFields.empty()) {
            // SetValue, Use and the rules that make a value from their parameters read nothing of
            // the chain's.
            if (st.chain.empty() && !ownValue) return overNothing(r, st);
            // Whether a rule that works on the value an If or Switch left replaces the variable
            // every path left it in, the guide does not say.
            if (st.holderFromConstruct && (first == "Map" || first == "AssertNot"))
                throw Silent{"a rule over the value an If or Switch left in a variable"};
            inputs = st.chain;
        } else {
            for (FieldRefExpr const& f : r.inputFields) inputs.push_back(read(f.field, st, "a rule"));
            worksOn = r.inputFields.size() == 1 ? r.inputFields[0].field : "";
            if (r.inputFields.size() > 1 && r.outputFields.empty()) throw Silent{"an unnamed rule over several inputs"};
        }
        std::optional<Slot> result;
        for (auto const& call : r.calls) {
            result = callRule(*call, inputs, st);
            if (result) break;
        }
        // A constant or a copy is a value of its own: it replaces no field or variable. So is what
        // the rules without input make: "like `SetValue`, it replaces the values so far".
        if (r.calls.size() == 1 && ownValue) worksOn.clear();
        if (!result) {
            // "Without a default they give no result ... where nothing follows the value passes on
            // unchanged, as the chain's value; a named output (`Map(...) => :w`) receives NULL".
            // What a lookup alone that found nothing gives, the guide says for Map only.
            if (first != "Map") throw Silent{first + " alone, finding nothing"};
            if (inputs.size() != 1) throw Silent{"no result over several values"};
            give(st, {r.outputFields.empty() ? inputs[0].value : Val::null(), false}, r.outputFields, worksOn);
            return;
        }
        // "a rule that reads exactly one field or variable also leaves its result in it, whatever
        // the rule": judged. Whether a rule over the chain's value without input fields changes the
        // field or variable that holds it, the guide says of none but Map and the checks.
        if (r.inputFields.empty() && r.outputFields.empty() && !worksOn.empty() && first != "Map" &&
            first != "AssertNot" && first != "Assert")
            st.unsure.insert(worksOn);
        static std::set<std::string> const kJudgedBefore = {"Use", "SetValue", "Map", "AssertNot", "Assert", "Sum", "Count", "Max", "Min"};
        if (kJudgedBefore.count(first) == 0) result->byRule = true;
        give(st, *result, r.outputFields, worksOn);
    }

    // A rule without input where the chain holds no value (first in a block of a group, which
    // "starts from no value of its own"): it works on nothing. Map "maps nothing" and a text rule
    // has no text: no result, so a conditional chain goes on with its next rule; `Sum` of no value
    // is 0 and `Count` counts none; `Max` and `Min` find no value. A statement that gives no value
    // leaves the chain without one; a named output holds nothing a later block could take as a
    // result.
    void overNothing(RuleStmt const& r, State& st) {
        static std::set<std::string> const kNoResult = {"Map", "Trim", "Max", "Min"};
        std::optional<Slot> result;
        for (auto const& call : r.calls) {
            std::string const& name = call->name;
            if (name == "Sum" || name == "Count") {
                result = Slot{aggregate(name, *call, {}), true};
                break;
            }
            if (kNoResult.count(name) != 0) continue;
            if (name == "SetValue" || (takesNoInput(name) && name != "NumberOfResults")) {
                result = callRule(*call, {}, st);
                if (result) break;
                continue;
            }
            throw Silent{name + " without input where the chain holds no value"};
        }
        if (result) return give(st, *result, r.outputFields);
        for (FieldRefExpr const& out : r.outputFields) {
            assign(st, out.field, {Val::null(), false});
            st.unsure.erase(out.field);
        }
        st.chain.clear();
        st.holder.clear();
        st.holderFromConstruct = false;
    }

    static std::string usedName(CallExpr const& use) {
        if (use.args.size() != 1 || use.args[0]->kind != ExprKind::FieldRef) throw Silent{"Use of several"};
        return static_cast<FieldRefExpr const*>(use.args[0].get())->field;
    }

    // A rule's result, or none when it found nothing.
    std::optional<Slot> callRule(CallExpr const& call, std::vector<Slot> const& inputs, State& st) {
        std::string const& name = call.name;
        auto single = [&]() -> Slot const& {
            if (inputs.size() != 1) throw Silent{name + " over " + std::to_string(inputs.size()) + " values"};
            return inputs[0];
        };
        if (name == "SetValue") return Slot{literalOf(call.args.at(0).get()), true};  // "the same constant for every row"
        if (std::optional<Slot> made = ownValue(call, inputs, st)) return made;
        if (std::optional<Val> text = textRule(call, inputs, st)) return Slot{*text, true};
        if (std::optional<Val> date = dateRule(call, inputs)) return Slot{*date, true};
        if (name == "VocabMap") return vocabMap(call, single().value);
        if (name == "Assert") {
            // "rejects the row unless the value is one of the given (NULL when none are given); a
            // value that passes goes on unchanged"
            Slot const& in = single();
            Val const list = call.args.empty() ? Val() : literalOf(call.args[0].get());
            bool hit = call.args.empty() && in.value.isNull();
            for (Val const& x : list.items) {
                if (in.value.kind == Val::Kind::Id || (!x.isNull() && !in.value.isNull() && x.kind != in.value.kind))
                    throw Silent{"Assert of " + in.value.show() + " against " + x.show()};
                hit = hit || (x.isNull() ? in.value.isNull() : x == in.value);
            }
            if (!hit) throw RowSkipped{"Assert rejects " + in.value.show()};
            return in;
        }
        if (name == "Use") return copyOf(usedName(call), st);  // "chooses which variables become the field's values"
        if (name == "Map") {
            // Pairs "with an optional default"; "no match and no default gives no result"; NULL
            // matches no pair and passes on ("Map without a default" passes NULL on).
            Val const pairs = literalOf(call.args.at(0).get());
            Val const v = single().value;
            if (v.kind == Val::Kind::Id || v.kind == Val::Kind::Date || v.kind == Val::Kind::Array)
                throw Silent{"Map of " + v.show()};
            if (!v.isNull())
                for (Val const& pair : pairs.items)
                    if (pair.items.size() == 2 && pair.items[0] == v) return Slot{pair.items[1], true};
            if (call.args.size() > 1) return Slot{literalOf(call.args[1].get()), true};
            return std::nullopt;
        }
        if (name == "AssertNot") {
            // "rejects the row when the value is one of the given ... a value that passes goes on"
            Slot const& in = single();
            if (in.value.kind == Val::Kind::Id || in.value.kind == Val::Kind::Date) throw Silent{"AssertNot of " + in.value.show()};
            Val const list = call.args.empty() ? Val() : literalOf(call.args[0].get());
            bool const hit = call.args.empty() ? in.value.isNull()
                                               : std::any_of(list.items.begin(), list.items.end(),
                                                             [&](Val const& x) { return x == in.value; });
            if (hit) throw RowSkipped{"AssertNot rejects " + in.value.show()};
            return in;
        }
        if (name == "Sum" || name == "Count" || name == "Min" || name == "Max") {
            Val const v = aggregate(name, call, inputs);
            if (v.kind == Val::Kind::Date) reach(name + " of dates");
            return Slot{v, true};
        }
        if (name == "Split") {
            Val const v = single().value;
            if (v.isNull()) throw RowSkipped{"Split of NULL"};  // "Skip the row ... Split"
            std::string const sep = literalOf(call.args.at(0).get()).text;
            Val out;
            out.kind = Val::Kind::Array;
            for (std::size_t start = 0;;) {
                std::size_t const at = v.text.find(sep, start);
                out.items.push_back(Val::string(v.text.substr(start, at == std::string::npos ? std::string::npos : at - start)));
                if (at == std::string::npos) break;
                start = at + sep.size();
            }
            return Slot{out, true};
        }
        if (name == "AsInt") {
            // "a value as an integer (floats truncated, dates as seconds)"
            Val const v = single().value;
            if (v.isNull() || v.kind == Val::Kind::Int) return Slot{v, true};
            if (v.kind == Val::Kind::Date) return Slot{Val::integer(v.number), true};
            if (v.kind != Val::Kind::Text) throw Silent{"AsInt of " + v.show()};
            try {
                std::size_t used = 0;
                long long const n = std::stoll(v.text, &used);
                if (used == v.text.size()) return Slot{Val::integer(n), true};
            } catch (std::exception const&) {
            }
            // "A rule that cannot work on a row's value makes the row fail for that field"
            throw RowSkipped{"AsInt of " + v.show()};
        }
        throw Silent{"the rule " + name};
    }

    // The rules that make a value from their parameters alone, and NumberOfResults.
    std::optional<Slot> ownValue(CallExpr const& call, std::vector<Slot> const& inputs, State const&) {
        std::string const& name = call.name;
        auto cdmField = [&]() -> std::string {
            if (call.args.size() != 1 || call.args[0]->kind != ExprKind::FieldRef) throw Silent{name + " form"};
            return static_cast<FieldRefExpr const*>(call.args[0].get())->field;
        };
        if (name == "GetCDMFieldValue") {
            // "the value another field of the same CDM table got in this row"
            auto it = context_.cdmFields.find(cdmField());
            if (it == context_.cdmFields.end()) throw Silent{"GetCDMFieldValue of a field the evaluator is not given"};
            return Slot{it->second, true};
        }
        if (name == "NumberOfResults") {
            // "how many results the preceding step, or another field, has in this row"; a field's
            // array has a result per element ("NumberOfResults(:observation_source_value)" of
            // "a;b;c" split is 3).
            Val value;
            if (call.args.empty()) {
                if (inputs.size() != 1) throw Silent{"NumberOfResults over " + std::to_string(inputs.size()) + " values"};
                value = inputs[0].value;
            } else {
                auto it = context_.cdmFields.find(cdmField());
                if (it == context_.cdmFields.end()) throw Silent{"NumberOfResults of a field the evaluator is not given"};
                value = it->second;
            }
            if (value.isNull()) throw Silent{"NumberOfResults of NULL"};
            if (value.kind != Val::Kind::Array) return Slot{Val::integer(1), true};
            reach("NumberOfResults of an array");
            return Slot{Val::integer(static_cast<long long>(value.items.size())), true};
        }
        if (name == "GetEnvironmentValue") {
            // "a value of the configuration's `environment values`" (text, as "north-A" shows)
            std::string const key = literalOf(call.args.at(0).get()).text;
            auto it = context_.environment.find(key);
            if (it == context_.environment.end()) throw Silent{"an environment value the evaluator is not given"};
            return Slot{Val::string(it->second), true};
        }
        // "a new integer id per row, counting from 0, from the rule's own counter"
        if (name == "AutoGenId") return Slot{Val::id(), true};
        return std::nullopt;
    }

    // The text rules, Concat and AsString.
    std::optional<Val> textRule(CallExpr const& call, std::vector<Slot> const& inputs, State const& st) {
        std::string const& name = call.name;
        static std::set<std::string> const kText = {"Trim", "SubString", "Truncate", "PrePad", "PostPad", "InsertStringAt",
                                                    "Regex", "Concat", "AsString"};
        if (kText.count(name) == 0) return std::nullopt;
        auto number = [&](std::size_t i) -> long long {
            Val const v = literalOf(call.args.at(i).get());
            if (v.kind != Val::Kind::Int || v.number < 0) throw Silent{name + " with " + v.show()};
            return v.number;
        };
        if (name == "Concat") {
            // "strings and fields joined in order (NULL as "NULL")"
            if (call.args.empty()) throw Silent{"Concat without parameters"};
            std::string out;
            for (ExprPtr const& arg : call.args) {
                Val const v = arg->kind == ExprKind::FieldRef
                                  ? read(static_cast<FieldRefExpr const*>(arg.get())->field, st, "Concat").value
                                  : literalOf(arg.get());
                if (!v.isNull() && v.kind != Val::Kind::Text) throw Silent{"Concat of " + v.show()};
                out += v.isNull() ? "NULL" : v.text;
            }
            return Val::string(out);
        }
        if (inputs.size() != 1) throw Silent{name + " over " + std::to_string(inputs.size()) + " values"};
        Val const v = inputs[0].value;
        if (name == "AsString") {
            // "a number or date as text"; NULL passes on.
            if (v.isNull()) return v;
            if (v.kind == Val::Kind::Int) return Val::string(std::to_string(v.number));
            throw Silent{"AsString of " + v.show()};
        }
        // SubString skips the row for NULL; the others pass NULL on.
        if (v.isNull()) {
            if (name == "SubString") throw RowSkipped{"SubString of NULL"};
            return v;
        }
        if (v.kind != Val::Kind::Text) throw Silent{name + " of " + v.show()};
        std::string const& t = v.text;
        if (name == "Trim") {
            // "removes leading and trailing white space"
            std::size_t const from = t.find_first_not_of(" \t");
            if (from == std::string::npos) return Val::string("");
            return Val::string(t.substr(from, t.find_last_not_of(" \t") - from + 1));
        }
        if (name == "SubString") {
            // "the bytes from an offset, all or at most a length"
            long long const from = number(0);
            if (static_cast<std::size_t>(from) > t.size()) throw Silent{"SubString from past the end"};
            return Val::string(call.args.size() > 1 ? t.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(number(1)))
                                                    : t.substr(static_cast<std::size_t>(from)));
        }
        if (name == "Truncate") return Val::string(t.substr(0, static_cast<std::size_t>(number(0))));  // "the first N bytes"
        if (name == "PrePad" || name == "PostPad") {
            // "pads to a length at the front, with spaces or a character"; "at the back"
            std::size_t const length = static_cast<std::size_t>(number(0));
            std::string const fill = call.args.size() > 1 ? literalOf(call.args[1].get()).text : " ";
            if (fill.size() != 1) throw Silent{name + " with " + fill};
            if (t.size() > length) throw Silent{name + " of a longer text"};
            std::string const pad(length - t.size(), fill[0]);
            return Val::string(name == "PrePad" ? pad + t : t + pad);
        }
        if (name == "InsertStringAt") {
            // "inserts a text before a byte offset"
            std::size_t const at = static_cast<std::size_t>(number(0));
            // Whether an offset at the end is "before" a byte, the guide does not say.
            if (at >= t.size()) throw Silent{"InsertStringAt at or past the end"};
            return Val::string(t.substr(0, at) + literalOf(call.args.at(1).get()).text + t.substr(at));
        }
        // Regex: "the first part of the text the pattern matches, or """
        Val const pattern = literalOf(call.args.at(0).get());
        std::smatch m;
        if (std::regex_search(t, m, std::regex(pattern.text, std::regex::ECMAScript))) return Val::string(m.str(0));
        return Val::string("");
    }

    // The conversions, the date rules and the units.
    std::optional<Val> dateRule(CallExpr const& call, std::vector<Slot> const& inputs) {
        std::string const& name = call.name;
        static std::map<std::string, long long> const kUnits = {{"Seconds", 1},       {"Minutes", 60},
                                                                {"Hours", 3600},      {"Days", 86400},
                                                                {"Months", 2592000},  {"Years", 31536000}};
        static std::set<std::string> const kParts = {"YearFromDate", "MonthFromDate", "DayFromDate", "HourFromDate",
                                                     "MinuteFromDate", "SecondFromDate"};
        bool const unit = kUnits.count(name) != 0;
        bool const asUnit = name.rfind("As", 0) == 0 && kUnits.count(name.substr(2)) != 0;
        if (name != "AsDate" && !unit && !asUnit && kParts.count(name) == 0) return std::nullopt;
        if (inputs.size() != 1) throw Silent{name + " over " + std::to_string(inputs.size()) + " values"};
        Val const v = inputs[0].value;
        if (name == "AsDate") {
            // "text as a date, with a strftime layout or free-form ...; an integer is seconds since
            // 1970; text that does not fit ... gives no value"; NULL passes on.
            if (v.isNull()) return v;
            if (v.kind == Val::Kind::Int) return heldDate(v.number);
            if (v.kind != Val::Kind::Text) throw Silent{"AsDate of " + v.show()};
            std::string const layout = call.args.empty() ? "" : literalOf(call.args[0].get()).text;
            if (!layout.empty() && layout != "%Y-%m-%d") throw Silent{"AsDate with the layout " + layout};
            int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, used = 0;
            std::string const& t = v.text;
            bool const dateOnly = std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 && used == 10 && t.size() == 10;
            bool const withTime = !dateOnly && t.size() == 19 &&
                                  std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &used) == 6 &&
                                  used == 19;
            if (!dateOnly && !withTime) {
                if (std::none_of(t.begin(), t.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }))
                    return Val::null();  // "text that does not fit ... gives no value": no value, as for NULL
                throw Silent{"AsDate of " + v.show()};
            }
            if (withTime && !layout.empty()) throw Silent{"AsDate with a layout of a text with a time"};
            long long const days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
            Civil const back = civilFrom(days * 86400);
            if (mo < 1 || mo > 12 || back.month != static_cast<unsigned>(mo) || back.day != static_cast<unsigned>(d))
                throw Silent{"AsDate of a day that is not in the calendar"};
            return Val::date(days * 86400 + h * 3600 + mi * 60 + se);
        }
        if (kParts.count(name) != 0) {
            // "Skip the row ...: the date parts"
            if (v.isNull()) throw RowSkipped{name + " of NULL"};
            if (v.kind != Val::Kind::Date) throw Silent{name + " of " + v.show()};
            Civil const c = civilFrom(v.number);
            long long const part = name == "YearFromDate"    ? c.year
                                   : name == "MonthFromDate" ? c.month
                                   : name == "DayFromDate"   ? c.day
                                   : name == "HourFromDate"  ? c.hour
                                   : name == "MinuteFromDate" ? c.minute
                                                              : c.second;
            return Val::integer(part);
        }
        if (unit) {
            // "a count of days as seconds"; these pass NULL on.
            if (v.isNull()) return v;
            if (v.kind != Val::Kind::Int) throw Silent{name + " of " + v.show()};
            return Val::integer(v.number * kUnits.at(name));
        }
        // AsDays and the others: "in whole days" of a number of seconds (or a date); they skip the
        // row for NULL. Which way a part of a negative unit goes, the guide does not say.
        if (v.isNull()) throw RowSkipped{name + " of NULL"};
        if (v.kind != Val::Kind::Int && v.kind != Val::Kind::Date) throw Silent{name + " of " + v.show()};
        long long const per = kUnits.at(name.substr(2));
        if (v.number < 0 && v.number % per != 0) throw Silent{name + " of a negative part of a unit"};
        return Val::integer(v.number / per);
    }

    // "the standard concept ids a source code maps to in a vocabulary, optionally one domain, with
    // a default"; with a result size, "`[]` takes any number" and "a row for which the rule finds
    // fewer is skipped".
    std::optional<Slot> vocabMap(CallExpr const& call, Val const& code) {
        if (code.kind != Val::Kind::Text) throw Silent{"VocabMap of " + code.show()};
        std::string const vocabulary = literalOf(call.args.at(0).get()).text;
        std::optional<Val> fallback;
        if (call.args.size() == 3) {
            if (literalOf(call.args[1].get()).text != "Condition") throw Silent{"VocabMap of another domain"};
            fallback = literalOf(call.args[2].get());
        } else if (call.args.size() != 1) {
            throw Silent{"VocabMap form"};
        }
        auto it = context_.vocabulary.find(vocabulary + "/" + code.text);
        std::vector<long long> const none;
        std::vector<long long> const& found = it == context_.vocabulary.end() ? none : it->second;
        if (call.resultSize == 1) {
            if (found.size() > 1) throw Silent{"VocabMap without a result size of a code with several concepts"};
            if (found.size() == 1) return Slot{Val::integer(found[0]), true};
            if (fallback) return Slot{*fallback, true};
            return std::nullopt;
        }
        if (found.empty()) throw Silent{"VocabMap with a result size that finds nothing"};
        if (call.resultSize > 0 && found.size() < static_cast<std::size_t>(call.resultSize))
            throw RowSkipped{"VocabMap finds fewer results than its size"};
        Val out;
        out.kind = Val::Kind::Array;
        out.unordered = found.size() > 1;
        for (long long id : found) out.items.push_back(Val::integer(id));
        return Slot{out, true};
    }

    // Sum: "the literals plus every input value, array elements included", NULL counted as 0;
    // Count: "how many values are not NULL"; Max and Min "leave NULL out and give NULL only when
    // every value is NULL". Each takes an array's elements one by one.
    static Val aggregate(std::string const& name, CallExpr const& call, std::vector<Slot> const& inputs) {
        std::vector<Val> values;
        for (Slot const& in : inputs) {
            if (in.value.kind == Val::Kind::Array) values.insert(values.end(), in.value.items.begin(), in.value.items.end());
            else values.push_back(in.value);
        }
        for (ExprPtr const& arg : call.args) values.push_back(literalOf(arg.get()));
        if (name != "Count")
            for (Val const& v : values)
                if (v.kind == Val::Kind::Id) throw Silent{name + " of an AutoGenId value"};
        if (name == "Count")
            return Val::integer(std::count_if(values.begin(), values.end(), [](Val const& v) { return !v.isNull(); }));
        if ((name == "Max" || name == "Min") && inputs.size() > 1 &&
            std::any_of(inputs.begin(), inputs.end(), [](Slot const& in) { return in.value.kind == Val::Kind::Array; }))
            throw Silent{name + " of an array's elements beside other values, whose type may differ"};
        if (name == "Sum") {
            long long sum = 0;
            for (Val const& v : values) {
                if (v.isNull()) continue;
                if (v.kind != Val::Kind::Int) throw Silent{name + " of " + v.show()};
                sum += v.number;
            }
            return Val::integer(sum);
        }
        // "the largest value (all of one type)": numbers, or texts in the order of their bytes.
        std::optional<Val> best;
        for (Val const& v : values) {
            if (v.isNull()) continue;
            if ((v.kind != Val::Kind::Int && v.kind != Val::Kind::Text && v.kind != Val::Kind::Date) ||
                (best && best->kind != v.kind))
                throw Silent{name + " of values of several types"};
            bool const numeric = v.kind != Val::Kind::Text;
            bool const above = numeric ? best && v.number > best->number : best && v.text > best->text;
            bool const below = numeric ? best && v.number < best->number : best && v.text < best->text;
            if (!best || (name == "Max" ? above : below)) best = v;
        }
        return best ? *best : Val::null();
    }

    // Operators: "+, -, * (numbers)", "++ (text joined; both operands text)", the comparisons,
    // && || !. With NULL: `+ - *` pass NULL on; "`=` and `Equal` give True when both values are
    // NULL and False when one is"; "`<>` ... the opposite"; "`<`, `>`, `<=`, `>=` ... give False
    // for a NULL first value and skip the row for a NULL second one"; `++` "write[s] the text
    // "NULL" in its place".
    Val expression(Expr const* e, State& st) {
        if (e == nullptr) throw Silent{"an empty expression"};
        switch (e->kind) {
            case ExprKind::Literal: return literalOf(e);
            case ExprKind::FieldRef: return read(static_cast<FieldRefExpr const*>(e)->field, st, "an operator").value;
            case ExprKind::Unary: {
                auto const* u = static_cast<UnaryExpr const*>(e);
                Val v = expression(u->operand.get(), st);
                if (u->op == TokenType::Minus) {
                    if (v.isNull()) return v;
                    if (v.kind != Val::Kind::Int) throw Silent{"minus of " + v.show()};
                    return Val::integer(-v.number);
                }
                if (v.kind != Val::Kind::Bool) throw Silent{"! of " + v.show()};
                return Val::boolean(!v.flag);
            }
            case ExprKind::Binary: return binary(*static_cast<BinaryExpr const*>(e), st);
            // "`30d`, `12h`, ... a duration in seconds"
            case ExprKind::Duration: return Val::integer(static_cast<DurationExpr const*>(e)->seconds);
            default: throw Silent{"an expression kind the evaluator does not know"};
        }
    }

    // "A date holds the years -999999 to 999999 ... A result past either end is no date: the rule
    // gives no value, as for NULL".
    Val heldDate(long long seconds) {
        Civil const c = civilFrom(seconds);
        if (c.year < -999999 || c.year > 999999) {
            reach("a date past the years held");
            return Val::null();
        }
        if (c.year < -990000 || c.year > 990000) reach("a date near the ends of the years held");
        return Val::date(seconds);
    }

    Val binary(BinaryExpr const& b, State& st) {
        TokenType const op = b.op;
        Val const l = expression(b.left.get(), st);
        Val const r = expression(b.right.get(), st);
        switch (op) {
            case TokenType::And:
            case TokenType::Or:
            case TokenType::DoublePipe:
                if (l.kind != Val::Kind::Bool || r.kind != Val::Kind::Bool) throw Silent{"&& or || of non-booleans"};
                return Val::boolean(op == TokenType::And ? (l.flag && r.flag) : (l.flag || r.flag));
            case TokenType::Plus:
            case TokenType::Minus:
            case TokenType::Star: {
                if (l.isNull() || r.isNull()) return Val::null();
                // "a date plus or minus a duration or a number of seconds; a date minus a date is
                // seconds"
                if (l.kind == Val::Kind::Date && r.kind == Val::Kind::Int && op != TokenType::Star) {
                    reach(op == TokenType::Plus ? "date + duration" : "date - duration");
                    return heldDate(op == TokenType::Plus ? l.number + r.number : l.number - r.number);
                }
                if (l.kind == Val::Kind::Date && r.kind == Val::Kind::Date && op == TokenType::Minus) {
                    reach("date - date");
                    return Val::integer(l.number - r.number);
                }
                if (l.kind != Val::Kind::Int || r.kind != Val::Kind::Int) throw Silent{"arithmetic on " + l.show() + " and " + r.show()};
                return Val::integer(op == TokenType::Plus    ? l.number + r.number
                                    : op == TokenType::Minus ? l.number - r.number
                                                             : l.number * r.number);
            }
            case TokenType::Concat: {
                if ((!l.isNull() && l.kind != Val::Kind::Text) || (!r.isNull() && r.kind != Val::Kind::Text))
                    throw Silent{"`++' of " + l.show() + " and " + r.show()};
                auto text = [](Val const& v) { return v.isNull() ? std::string("NULL") : v.columnText(); };
                return Val::string(text(l) + text(r));
            }
            case TokenType::Equal:
            case TokenType::NotEqual: {
                bool const equal = l.isNull() || r.isNull() ? l.isNull() && r.isNull() : l == r;
                if (!l.isNull() && !r.isNull() && l.kind != r.kind) throw Silent{"a comparison of two kinds"};
                if (l.kind == Val::Kind::Id || r.kind == Val::Kind::Id) throw Silent{"a comparison of an AutoGenId value"};
                return Val::boolean(equal == (op == TokenType::Equal));
            }
            case TokenType::Less:
            case TokenType::Greater:
            case TokenType::LessEqual:
            case TokenType::GreaterEqual: {
                if (r.isNull()) throw RowSkipped{"a comparison with a NULL second value"};
                if (l.isNull()) return Val::boolean(false);
                if ((l.kind != Val::Kind::Int && l.kind != Val::Kind::Date) || l.kind != r.kind)
                    throw Silent{"ordering of " + l.show() + " and " + r.show()};
                return Val::boolean(op == TokenType::Less      ? l.number < r.number
                                    : op == TokenType::Greater ? l.number > r.number
                                    : op == TokenType::LessEqual ? l.number <= r.number
                                                                 : l.number >= r.number);
            }
            default: throw Silent{"an operator the evaluator does not know"};
        }
    }

    // "The first Case whose value equals the switch value runs its statements; Default runs when
    // none does. As for If, an empty Case body, or a row that no Case takes where there is no
    // Default, keeps the value before the Switch."
    void switchStatement(SwitchStmt const& s, State& st, Continue const& then, Place const& place) {
        // A Switch compares its value only against its Cases: without one it reads nothing.
        bool const compares = std::any_of(s.cases.begin(), s.cases.end(), [](SwitchCase const& c) { return c.value != nullptr; });
        if (compares && s.value->kind == ExprKind::FieldRef) {
            // "an operator or a rule that reads it skips the row": a Switch is neither.
            std::string const& name = static_cast<FieldRefExpr const&>(*s.value).field;
            if (st.vars.count(name) == 0 && names_.count(name) != 0) throw Silent{"a Switch over a variable that holds nothing"};
        }
        Val const subject = compares ? expression(s.value.get(), st) : Val::null();
        SwitchCase const* chosen = nullptr;
        for (SwitchCase const& c : s.cases) {
            if (!c.value || subject.isNull()) continue;
            Val const given = literalOf(c.value.get());
            // As for `=': values of two kinds, or a number AutoGenId gave, the guide does not compare.
            if (subject.kind == Val::Kind::Id) throw Silent{"a Switch over an AutoGenId value"};
            if (!given.isNull() && given.kind != subject.kind)
                throw Silent{"a Switch comparing " + subject.show() + " with " + given.show()};
            if (chosen == nullptr && subject == given) chosen = &c;
        }
        if (chosen == nullptr)
            for (SwitchCase const& c : s.cases)
                if (!c.value) chosen = &c;
        std::string const holder = holderAfter(s, st.holder);
        // No Case taken is an empty body: the value stays, and where it is held follows the text.
        static StmtList const none;
        exec(
            chosen != nullptr ? chosen->body : none, 0, st,
            [&](State& end) {
                end.holder = holder;
                end.holderFromConstruct = !holder.empty();
                then(end);
            },
            chosen == nullptr ? place : inside(place, chosen->value ? "Case" : "Default"));
    }

    // The field or variable that holds the value a statement leaves, whichever path it takes:
    // the one a later rule working on the chain's value replaces ("A rule call works on the
    // values in the chain ... and replaces them"). Empty when the paths leave it in different
    // places, or in none the text names.
    static std::string holderAfter(Stmt const& s, std::string const& before) {
        switch (s.kind) {
            case StmtKind::Rule: {
                auto const& r = static_cast<RuleStmt const&>(s);
                if (!r.outputFields.empty()) return r.outputFields.front().field;
                std::string const& name = r.calls.front()->name;
                if (isJump(name) || name == "Break") return before;
                bool const inPlace = name == "Map" || name == "AssertNot";
                if (!inPlace) return "";
                if (r.inputFields.size() == 1) return r.inputFields[0].field;
                return r.inputFields.empty() ? before : "";
            }
            case StmtKind::Expr: {
                auto const& e = static_cast<ExprStmt const&>(s);
                return e.outputFields.empty() ? "" : e.outputFields.front().field;
            }
            case StmtKind::If: {
                auto const& i = static_cast<IfStmt const&>(s);
                std::string const thenHolder = holderAfter(i.thenBranch, before);
                return thenHolder == holderAfter(i.elseBranch, before) ? thenHolder : "";
            }
            case StmtKind::Switch: {
                auto const& w = static_cast<SwitchStmt const&>(s);
                bool defaulted = false;
                std::optional<std::string> common;
                for (SwitchCase const& c : w.cases) {
                    defaulted = defaulted || !c.value;
                    std::string const h = holderAfter(c.body, before);
                    if (common && *common != h) return "";
                    common = h;
                }
                if (!defaulted && common && *common != before) return "";
                return common.value_or(before);
            }
            case StmtKind::Block: {
                auto const& b = static_cast<BlockStmt const&>(s);
                return b.outputVar.empty() ? holderAfter(b.statements, before) : b.outputVar;
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel: return groupName(s);
            default: return "";
        }
    }
    static std::string holderAfter(StmtList const& list, std::string before) {
        for (StmtPtr const& s : list) before = holderAfter(*s, before);
        return before;
    }

    // One block of a group: "Each block of a group starts from no value of its own ... and from the
    // fields the group starts from". False when its check failed; `result` is empty when it gives
    // no value.
    bool groupBlock(Stmt const& s, State const& st, std::optional<Slot>& result, Place const& place) {
        auto const& b = static_cast<BlockStmt const&>(s);
        State inner = st;
        inner.chain.clear();
        inner.holder.clear();
        try {
            bool ended = false;
            exec(
                b.statements, 0, inner,
                [&](State& end) {
                    if (ended) throw Silent{"a Spawn in a block of a group"};
                    ended = true;
                    if (end.chain.size() > 1) throw Silent{"a block of a group ending with several values"};
                    if (!end.chain.empty()) result = end.chain[0];
                },
                inside(place, "group block"));
        } catch (RowSkipped const&) {
            return false;
        } catch (LogicEnded const&) {
            throw Silent{"Break or a jump to the end in a block of a group"};
        }
        return true;
    }

    // "`||` between blocks is a fallback group: the blocks are tried in order, and the first whose
    // result holds a value gives the group's value ... A block whose result is NULL or missing ...
    // or whose check failed lets the group go on; the last block's result stands, NULL included
    // ..., and a check that fails in the last block skips the row." "`++` is a parallel group: every
    // block runs, and their results are gathered into one array; a block whose check fails, that
    // gives no value, or whose value a rule that found nothing left contributes nothing, while a
    // NULL an operator gives is gathered as null." The variables a block names are its own: after
    // the group only the group's name holds its result.
    void group(Stmt const& s, State& st, Place const& place) {
        StmtList const& blocks = groupBlocks(s);
        Slot value;
        if (s.kind == StmtKind::Fallback) {
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                bool const last = i + 1 == blocks.size();
                std::optional<Slot> result;
                if (!groupBlock(*blocks[i], st, result, place)) {
                    if (last) throw RowSkipped{"the check of the group's last block fails"};
                    continue;
                }
                if (result && !result->value.isNull() && result->found) {
                    value = *result;
                    break;
                }
                // A last block that gives no value gives NULL.
                if (last) value = result && !result->value.isNull() ? *result : Slot{Val::null(), false};
            }
        } else {
            value.value.kind = Val::Kind::Array;
            for (StmtPtr const& b : blocks) {
                std::optional<Slot> result;
                if (!groupBlock(*b, st, result, place) || !result || !result->found) continue;
                // "a NULL an operator gives is gathered as null"; a NULL another rule passed on,
                // the guide does not place.
                if (result->value.isNull() && result->byRule) throw Silent{"a NULL a rule passed on, in a ++ block"};
                if (result->value.kind == Val::Kind::Array) throw Silent{"an array gathered by `++'"};
                value.value.items.push_back(result->value);
            }
        }
        std::string const& name = groupName(s);
        if (!name.empty()) st.vars[name] = value;
        st.chain = {value};
        st.holder = name;
        st.holderFromConstruct = false;
    }

    // "the first element of an array is the value, each further one a row of its own; ... every
    // element goes through the statements after it and the field's own logic ...; a rule that
    // rejects an element or fails on it leaves out that element's row only".
    void spawn(RuleStmt const& r, State& st, Continue const& then) {
        if (r.calls[0]->args.size() != 1 || r.calls[0]->args[0]->kind != ExprKind::FieldRef) throw Silent{"Spawn form"};
        Val const array = read(static_cast<FieldRefExpr const*>(r.calls[0]->args[0].get())->field, st, "Spawn").value;
        if (array.kind != Val::Kind::Array || array.items.empty()) throw Silent{"Spawn of " + array.show()};
        for (Val const& element : array.items) {
            State row = st;
            give(row, {element, true}, r.outputFields);
            try {
                then(row);
            } catch (RowSkipped const& e) {
                // Only this element's row: the continuation recorded nothing for it.
                skippedElements.push_back(e.why);
            } catch (LogicEnded const& e) {
                // Break ends this element's row with its value.
                ends_->push_back({e.state, {}});
            }
        }
    }

public:
    // Why the element rows a Spawn left out were skipped.
    std::vector<std::string> skippedElements;
};

// What fails the table when the rules are built, in one walk over the text in its order:
// - "Logic that ... names ... a field the chain does not have fails its table when the rules are
//   built": a name is known from the statement that writes it on (a name a branch writes is known
//   after it, whether or not the branch runs); in a block of a group, "a variable an earlier block
//   named is not readable in a later one, and the logic is refused when the rules are built";
// - "A rule without input on a line of its own (`SetValue(5)`, `Use(:x)`) ends the other fields'
//   scope: a later statement that names one is refused with "named input out of scope"" -- later in
//   the same statement list, at any depth;
// - SetValue "refuse[s] an input filter" (as the first rule of a statement: the alternative of a
//   conditional chain "works on the value before it");
// - "`NULL` written as an operand of `+` `-` `*` is refused when the rules are built";
// - "Groups do not nest: a group in a block of a group is refused when the rules are built".
void collectReads(StmtList const& list, std::set<std::string>& names);

// Whether the statements hold a jump (JumpTo, JumpIf, JumpIfNot), in their bodies too.
bool holdsJump(StmtList const& list) {
    for (StmtPtr const& s : list) {
        switch (s->kind) {
            case StmtKind::Rule: {
                std::string const& name = static_cast<RuleStmt const&>(*s).calls[0]->name;
                if (isJump(name) && name != "Mark") return true;
                break;
            }
            case StmtKind::If: {
                auto const& i = static_cast<IfStmt const&>(*s);
                if (holdsJump(i.thenBranch) || holdsJump(i.elseBranch)) return true;
                break;
            }
            case StmtKind::Switch:
                for (auto const& c : static_cast<SwitchStmt const&>(*s).cases)
                    if (holdsJump(c.body)) return true;
                break;
            case StmtKind::Block:
                if (holdsJump(static_cast<BlockStmt const&>(*s).statements)) return true;
                break;
            default: break;
        }
    }
    return false;
}

// The kinds of value a name may hold where a statement stands, as the text gives them (the rules
// are built over the text, not over the path a row takes): a set of bits. None (0) is the NULL
// literal, which fits every kind; kAnyKind one the evaluator does not follow.
using Kinds = unsigned;
constexpr Kinds kIntKind = 1, kTextKind = 2, kDateKind = 4, kBoolKind = 8, kArrayKind = 16, kAnyKind = 32;

Kinds kindOf(Val::Kind k) {
    switch (k) {
        case Val::Kind::Null: return 0;
        case Val::Kind::Int:
        case Val::Kind::Id: return kIntKind;
        case Val::Kind::Text: return kTextKind;
        case Val::Kind::Bool: return kBoolKind;
        case Val::Kind::Array: return kArrayKind;
        case Val::Kind::Date: return kDateKind;
    }
    return kAnyKind;
}

std::string kindNames(Kinds k) {
    static std::pair<Kinds, char const*> const kNames[] = {
        {kIntKind, "an integer"}, {kTextKind, "text"}, {kDateKind, "a date"}, {kBoolKind, "a boolean"}, {kArrayKind, "an array"}};
    std::string out;
    for (auto const& [bit, name] : kNames)
        if ((k & bit) != 0) out += (out.empty() ? "" : " or ") + std::string(name);
    return out.empty() ? "NULL" : out;
}

bool oneKind(Kinds k) { return k != 0 && (k & (k - 1)) == 0; }

// A literal's kind (a duration is a number of seconds).
Kinds literalKind(Expr const* e) {
    if (e == nullptr) return kAnyKind;
    if (e->kind == ExprKind::Duration) return kIntKind;
    try {
        return kindOf(literalOf(e).kind);
    } catch (Silent const&) {
        return kAnyKind;
    }
}

// The kind of what a rule gives, over input of kind `in`; kAnyKind where the evaluator does not
// follow it. `nameKind` gives a name's kinds (Use copies one).
template <typename NameKind>
Kinds ruleResultKind(CallExpr const& c, Kinds in, NameKind const& nameKind) {
    static std::set<std::string> const kInts = {"AsInt", "YearFromDate", "MonthFromDate", "DayFromDate", "HourFromDate",
                                                "MinuteFromDate", "SecondFromDate", "AsSeconds", "AsMinutes", "AsHours",
                                                "AsDays", "AsMonths", "AsYears", "Seconds", "Minutes", "Hours", "Days",
                                                "Months", "Years", "Count", "Sum", "NumberOfResults", "AutoGenId"};
    static std::set<std::string> const kTexts = {"Trim", "SubString", "Truncate", "PrePad", "PostPad", "InsertStringAt",
                                                 "Regex", "Concat", "AsString", "GetEnvironmentValue"};
    std::string const& name = c.name;
    if (name == "AsDate") return kDateKind;
    if (kInts.count(name) != 0) return kIntKind;
    if (kTexts.count(name) != 0) return kTextKind;
    if (name == "VocabMap") return c.resultSize != 1 ? kArrayKind : kIntKind;
    if (name == "Split") return kArrayKind;
    if (name == "SetValue" && !c.args.empty()) return literalKind(c.args[0].get());
    if (name == "Assert" || name == "AssertNot" || name == "Max" || name == "Min") return in;
    if (name == "Use" && c.args.size() == 1 && c.args[0]->kind == ExprKind::FieldRef)
        return nameKind(static_cast<FieldRefExpr const&>(*c.args[0]).field);
    if (name == "GetCDMFieldValue" && c.args.size() == 1 && c.args[0]->kind == ExprKind::FieldRef &&
        static_cast<FieldRefExpr const&>(*c.args[0]).field == "id")
        return kIntKind;
    if (name == "Map" && !c.args.empty() && c.args[0]->kind == ExprKind::Array) {
        // The pairs' values, the default, and without one the value passed on.
        Kinds k = c.args.size() > 1 ? literalKind(c.args[1].get()) : in;
        for (ExprPtr const& pair : static_cast<ArrayExpr const&>(*c.args[0]).elements) {
            if (pair->kind != ExprKind::Array || static_cast<ArrayExpr const&>(*pair).elements.size() != 2) return kAnyKind;
            k |= literalKind(static_cast<ArrayExpr const&>(*pair).elements[1].get());
        }
        return k;
    }
    return kAnyKind;
}

class StaticCheck {
public:
    StaticCheck(std::set<std::string> const& fields, std::set<std::string> const& variables)
        : fields_(fields), known_(fields) {
        known_.insert(variables.begin(), variables.end());
    }

    // Where the guide is silent: the rules are built over types that follow the text, not the
    // paths a row takes, so a variable written as an array in one place and as a value in another
    // (or the chain's value after a construct whose paths leave either) has no one type there.
    std::optional<std::string> const& unjudged() const { return unjudged_; }
    // What the check met that the check's coverage counts (see constructsIn): it stands for the
    // constructs of a refused text, which no row runs.
    std::set<std::string> const& notes() const { return notes_; }
    // Whether a statement after a group reads a variable one of its blocks named (it holds nothing).
    bool readsGroupVariable() const { return readsGroupVariable_; }
    // The kinds the names and the chain's value start with, and those the statements leave.
    void startKinds(std::map<std::string, Kinds> kinds, Kinds chain) {
        kinds_ = std::move(kinds);
        chainKind_ = chain;
    }
    std::map<std::string, Kinds> const& kinds() const { return kinds_; }
    Kinds chainKind() const { return chainKind_; }

    std::optional<std::string> list(StmtList const& stmts) {
        if (!prepared_) {
            prepared_ = true;
            std::set<std::string> arrays, others;
            typedWrites(stmts, arrays, others);
            for (std::string const& n : arrays)
                if (others.count(n) != 0) mixed_.insert(n);
        }
        bool const outerOut = fieldsOut_;
        bool const outerUnsure = scopeUnsure_;
        lists_.push_back(&stmts);
        struct Pop {
            std::vector<StmtList const*>& lists;
            ~Pop() { lists.pop_back(); }
        } const pop{lists_};
        // A jump goes on at "the named mark": one after it in the same statements, or of the
        // nearest statements around it that mark the label (a mark elsewhere, or none, the guide
        // does not place; the run follows where it goes).
        for (std::size_t i = 0; i < stmts.size(); ++i) {
            if (stmts[i]->kind != StmtKind::Rule) continue;
            auto const& r = static_cast<RuleStmt const&>(*stmts[i]);
            std::string const& call = r.calls[0]->name;
            if (!isJump(call) || call == "Mark" || r.calls[0]->args.empty()) continue;
            auto const* label = r.calls[0]->args.back().get();
            if (label->kind != ExprKind::Literal || !static_cast<LiteralExpr const*>(label)->value.is_string()) continue;
            std::string const name(static_cast<LiteralExpr const*>(label)->value.as_string());
            if (name == "__end__") continue;
            bool found = false;
            for (std::size_t j = i + 1; j < stmts.size() && !found; ++j)
                if (isCall(*stmts[j], "Mark")) {
                    auto const& args = static_cast<RuleStmt const&>(*stmts[j]).calls[0]->args;
                    found = !args.empty() && args[0]->kind == ExprKind::Literal &&
                            static_cast<LiteralExpr const*>(args[0].get())->value == boost::json::value(name);
                }
            bool before = false;
            for (std::size_t j = 0; j < i && !before; ++j) before = isMarkOf(*stmts[j], name);
            for (std::size_t k = lists_.size() - 1; !found && !before && k-- > 0;)
                for (StmtPtr const& m : *lists_[k]) found = found || isMarkOf(*m, name);
            if (!found) silentOn("a jump without its mark after it in its statements");
        }
        for (std::size_t i = 0; i + 1 < stmts.size(); ++i)
            if (isCall(*stmts[i], "Break") || (isCall(*stmts[i], "JumpTo") &&
                                              !static_cast<RuleStmt const&>(*stmts[i]).calls[0]->args.empty() &&
                                              static_cast<RuleStmt const&>(*stmts[i]).calls[0]->args[0]->kind == ExprKind::Literal &&
                                              static_cast<LiteralExpr const&>(*static_cast<RuleStmt const&>(*stmts[i]).calls[0]->args[0]).value ==
                                                  boost::json::value("__end__")))
                // What a statement no row reaches does when the rules are built, the guide does not say.
                silentOn("a statement after Break or a jump to the end, which no row reaches");
        // The kinds at a mark: those of the path that reached it in order and of each jump to it.
        std::map<std::string, std::pair<std::map<std::string, Kinds>, Kinds>> atMark;
        // The arrays travel as values do: a jump carries them to its mark, and after a mark a name
        // is an array only where a path that reaches the mark brings one ("the statements it passes
        // by give nothing").
        bool reachable = true;
        for (StmtPtr const& s : stmts) {
            followArrays(*s, reachable);
            if (s->kind == StmtKind::Rule && isJump(static_cast<RuleStmt const&>(*s).calls[0]->name)) {
                auto const& call = *static_cast<RuleStmt const&>(*s).calls[0];
                auto const* label = call.args.empty() ? nullptr : call.args.back().get();
                if (label != nullptr && label->kind == ExprKind::Literal &&
                    static_cast<LiteralExpr const*>(label)->value.is_string()) {
                    std::string const name(static_cast<LiteralExpr const*>(label)->value.as_string());
                    if (call.name == "Mark" && atMark.count(name) != 0) {
                        mergeKinds(atMark[name].first, atMark[name].second);
                    } else if (call.name != "Mark") {
                        if (auto why = statement(*s)) return why;
                        auto& at = atMark[name];
                        for (auto const& [n, k] : kinds_) at.first[n] |= k;
                        at.second |= chainKind_;
                        continue;
                    }
                }
            }
            if (auto why = statement(*s)) return why;
            // Whether a rule without output changes (or uses up) the field or variable it worked
            // on, the guide says for Map and the checks alone: a later read of it is not judged.
            if (s->kind == StmtKind::Rule) {
                auto const& r = static_cast<RuleStmt const&>(*s);
                std::string const& call = r.calls[0]->name;
                if (r.outputFields.empty() && r.inputFields.size() == 1 && call != "Map" && call != "AssertNot" &&
                    call != "Assert" && !isJump(call))
                    consumed_.insert(r.inputFields[0].field);
                for (FieldRefExpr const& f : r.outputFields) consumed_.erase(f.field);
            }
            if (endsFieldScope(*s)) fieldsOut_ = true;
            else if (mayEndFieldScope(*s)) scopeUnsure_ = true;
        }
        fieldsOut_ = outerOut;
        scopeUnsure_ = outerUnsure;
        endReachable_ = reachable;
        return std::nullopt;
    }

private:
    // The arrays where the statement is a jump or a mark (before the statement is checked).
    void followArrays(Stmt const& s, bool& reachable) {
        if (s.kind != StmtKind::Rule) return;
        auto const& call = *static_cast<RuleStmt const&>(s).calls[0];
        if (call.name == "Break") reachable = false;
        if (!isJump(call.name)) return;
        auto const* label = call.args.empty() ? nullptr : call.args.back().get();
        std::string name;
        if (label != nullptr && label->kind == ExprKind::Literal && static_cast<LiteralExpr const*>(label)->value.is_string())
            name = static_cast<LiteralExpr const*>(label)->value.as_string();
        if (call.name != "Mark") {
            if (reachable && !name.empty() && name != "__end__") carriedArrays_[name].insert(arrays_.begin(), arrays_.end());
            if (call.name == "JumpTo") reachable = false;
            return;
        }
        auto const carried = carriedArrays_.find(name);
        if (!reachable && carried == carriedArrays_.end()) return;  // no path reaches it
        std::set<std::string> here = reachable ? arrays_ : std::set<std::string>{};
        if (carried != carriedArrays_.end()) {
            here.insert(carried->second.begin(), carried->second.end());
            carriedArrays_.erase(carried);
        }
        for (std::string const& n : std::set<std::string>(arrays_))
            if (here.count(n) == 0) holdsNothing(n);
        arrays_ = std::move(here);
        reachable = true;
    }
    // A name a path made an array that does not reach here: not an array here, and of the kind of
    // one of its values, as a name another path writes with one value is (it holds nothing here).
    // Where that kind is not one the text gives, the kinds stay the array's (what reads it is not
    // judged).
    void holdsNothing(std::string const& n) {
        arrays_.erase(n);
        auto const one = oneValue_.find(n);
        if (one == oneValue_.end()) return;
        Kinds& kind = kinds_[n];
        kind = (kind & ~kArrayKind) | one->second;
    }

    std::set<std::string> fields_;
    std::set<std::string> known_;
    bool fieldsOut_ = false;
    bool scopeUnsure_ = false;
    std::set<std::string> consumed_;
    int inGroup_ = 0;
    int inParallel_ = 0;
    // The names that hold an array (a `++' group's, Split's), and whether the chain's value is one:
    // a rule or an operator of one type (AssertNot, `+', `=', ...) refuses an array when the rules
    // are built (the type of its parameters or operands does not fit).
    std::set<std::string> arrays_;
    // Per label, the arrays the jumps to it carry; whether the end of the last list checked is
    // reached; the kind of one value of each array the text makes, where it is one kind (a `++'
    // group's blocks all give one, Split's text).
    std::map<std::string, std::set<std::string>> carriedArrays_;
    bool endReachable_ = true;
    std::map<std::string, Kinds> oneValue_;
    bool chainIsArray_ = false;
    bool chainUnknown_ = false;
    std::set<std::string> mixed_;
    bool prepared_ = false;
    std::optional<std::string> unjudged_;
    std::set<std::string> notes_;
    std::map<std::string, Kinds> kinds_;
    Kinds chainKind_ = kAnyKind;
    std::set<std::string> groupOwn_;
    bool readsGroupVariable_ = false;

    std::vector<StmtList const*> lists_;  // the statements being checked, innermost last

    static bool isMarkOf(Stmt const& m, std::string const& label) {
        if (!isCall(m, "Mark")) return false;
        auto const& args = static_cast<RuleStmt const&>(m).calls[0]->args;
        return !args.empty() && args[0]->kind == ExprKind::Literal &&
               static_cast<LiteralExpr const*>(args[0].get())->value == boost::json::value(label);
    }

    void silentOn(std::string why) {
        if (!unjudged_) unjudged_ = std::move(why);
    }
    // A refusal of an array that reaches where no array may stand ("Follow every path"): where the
    // text writes the name as a value too, the array came on one path only.
    std::string arrayOnAPath(std::string const& name, std::string why) {
        if (mixed_.count(name) == 0) return why;
        notes_.insert("an array made on one path only");
        return why + " (made on one path only)";
    }

    // Kinds: a name or the chain's value may hold one kind on a path and another on the next.
    void mergeKinds(std::map<std::string, Kinds> const& other, Kinds chain) {
        for (auto const& [n, k] : other) kinds_[n] |= k;
        chainKind_ |= chain;
    }
    Kinds nameKind(std::string const& n) const {
        auto it = kinds_.find(n);
        return it == kinds_.end() ? kAnyKind : it->second;
    }
    // Two values of kinds the text gives that a rule or an operator compares. The guide says what
    // comparing values of one kind gives; of two kinds (a date and an integer, text and a number),
    // or of a name that holds one kind on one path and another on the next, it does not say
    // whether the rules are built, nor what they give.
    void comparable(Kinds l, Kinds r, std::string const& what) {
        if (l == 0 || r == 0 || ((l | r) & (kAnyKind | kArrayKind)) != 0) return;
        if (l == r && oneKind(l)) return;
        silentOn(what + ": " + kindNames(l) + " against " + kindNames(r) + " (the kinds the text gives)");
    }
    // The rules that take values of one kind, over a value of another (a date part of an integer,
    // a text rule of an array) as the text gives it: what the rules make of it the guide does not say.
    void takes(std::string const& call, Kinds in) {
        static std::set<std::string> const kDateParts = {"YearFromDate", "MonthFromDate", "DayFromDate",
                                                         "HourFromDate", "MinuteFromDate", "SecondFromDate"};
        static std::set<std::string> const kUnits = {"AsSeconds", "AsMinutes", "AsHours", "AsDays", "AsMonths", "AsYears"};
        static std::set<std::string> const kCounts = {"Seconds", "Minutes", "Hours", "Days", "Months", "Years"};
        static std::set<std::string> const kTexts = {"Trim", "SubString", "Truncate", "PrePad", "PostPad",
                                                     "InsertStringAt", "Regex", "Split"};
        if (in == 0 || (in & kAnyKind) != 0) return;
        bool fits = true;
        if (kDateParts.count(call) != 0) fits = in == kDateKind;
        else if (kUnits.count(call) != 0) fits = in == kIntKind || in == kDateKind;
        else if (kCounts.count(call) != 0) fits = in == kIntKind;
        else if (kTexts.count(call) != 0) fits = in == kTextKind;
        if (!fits) silentOn(call + " of " + kindNames(in) + " (the kind the text gives)");
    }
    // An expression's kind, checking the operands its operators compare or add.
    Kinds exprKind(Expr const* e) {
        if (e == nullptr) return kAnyKind;
        switch (e->kind) {
            case ExprKind::Literal:
            case ExprKind::Duration:
            case ExprKind::Array: return literalKind(e);
            case ExprKind::FieldRef: return nameKind(static_cast<FieldRefExpr const*>(e)->field);
            case ExprKind::Unary: {
                auto const* u = static_cast<UnaryExpr const*>(e);
                exprKind(u->operand.get());
                return u->op == TokenType::Minus ? kIntKind : kBoolKind;
            }
            case ExprKind::Binary: break;
            default: return kAnyKind;
        }
        auto const* b = static_cast<BinaryExpr const*>(e);
        Kinds const l = exprKind(b->left.get());
        Kinds const r = exprKind(b->right.get());
        switch (b->op) {
            case TokenType::Equal:
            case TokenType::NotEqual:
            case TokenType::Less:
            case TokenType::Greater:
            case TokenType::LessEqual:
            case TokenType::GreaterEqual: comparable(l, r, "a comparison"); return kBoolKind;
            case TokenType::And:
            case TokenType::Or:
            case TokenType::DoublePipe: return kBoolKind;
            case TokenType::Concat:
                for (Kinds k : {l, r})
                    if (k != 0 && (k & kAnyKind) == 0 && k != kTextKind) silentOn("`++' of " + kindNames(k) + " (the kind the text gives)");
                return kTextKind;
            case TokenType::Plus:
            case TokenType::Minus:
            case TokenType::Star: {
                if (l == 0 || r == 0 || ((l | r) & kAnyKind) != 0) return kAnyKind;
                bool const plus = b->op == TokenType::Plus, minus = b->op == TokenType::Minus;
                if (oneKind(l) && oneKind(r)) {
                    if (l == kIntKind && r == kIntKind) return kIntKind;
                    if (l == kDateKind && r == kIntKind && (plus || minus)) return kDateKind;
                    if (l == kIntKind && r == kDateKind && plus) return kDateKind;
                    if (l == kDateKind && r == kDateKind && minus) return kIntKind;
                }
                silentOn("arithmetic on " + kindNames(l) + " and " + kindNames(r) + " (the kinds the text gives)");
                return kAnyKind;
            }
            default: return kAnyKind;
        }
    }
    // The names the text writes as arrays (a `++' group, Split, a copy of such a name) and as
    // other values.
    static void typedWrites(StmtList const& list, std::set<std::string>& arrays, std::set<std::string>& others) {
        for (StmtPtr const& s : list) {
            switch (s->kind) {
                case StmtKind::Rule: {
                    auto const& r = static_cast<RuleStmt const&>(*s);
                    bool const array = r.calls.size() == 1 && (r.calls[0]->name == "Split" || r.calls[0]->resultSize != 1 ||
                                                               (r.calls[0]->name == "Use" && usesOneOf(r, arrays)));
                    for (FieldRefExpr const& f : r.outputFields) (array ? arrays : others).insert(f.field);
                    break;
                }
                case StmtKind::Expr: {
                    auto const& e = static_cast<ExprStmt const&>(*s);
                    bool const array = e.expr->kind == ExprKind::FieldRef &&
                                       arrays.count(static_cast<FieldRefExpr const&>(*e.expr).field) != 0;
                    for (FieldRefExpr const& f : e.outputFields) (array ? arrays : others).insert(f.field);
                    break;
                }
                case StmtKind::If:
                    typedWrites(static_cast<IfStmt const&>(*s).thenBranch, arrays, others);
                    typedWrites(static_cast<IfStmt const&>(*s).elseBranch, arrays, others);
                    break;
                case StmtKind::Switch:
                    for (SwitchCase const& c : static_cast<SwitchStmt const&>(*s).cases) typedWrites(c.body, arrays, others);
                    break;
                case StmtKind::Block: {
                    auto const& b = static_cast<BlockStmt const&>(*s);
                    typedWrites(b.statements, arrays, others);
                    if (!b.outputVar.empty()) others.insert(b.outputVar);
                    break;
                }
                case StmtKind::Fallback:
                case StmtKind::Parallel: {
                    // The values a `++' group's blocks give under its name are what it gathers: the
                    // name is the array, not a value besides.
                    std::set<std::string> inBlocks;
                    for (StmtPtr const& b : groupBlocks(*s))
                        typedWrites(static_cast<BlockStmt const&>(*b).statements, arrays, inBlocks);
                    if (s->kind == StmtKind::Parallel) inBlocks.erase(groupName(*s));
                    others.insert(inBlocks.begin(), inBlocks.end());
                    (s->kind == StmtKind::Parallel ? arrays : others).insert(groupName(*s));
                    break;
                }
                default: break;
            }
        }
    }

    // Whether the statements give a value on every path.
    static bool givesAValue(StmtList const& list) {
        for (StmtPtr const& s : list) {
            // A jump may pass over the statements that give one.
            if (s->kind == StmtKind::Rule && (isJump(static_cast<RuleStmt const&>(*s).calls[0]->name) ||
                                              isCall(*s, "Break")))
                return false;
        }
        for (StmtPtr const& s : list) {
            switch (s->kind) {
                case StmtKind::Rule:
                case StmtKind::Expr:
                case StmtKind::Pipeline:
                case StmtKind::Fallback:
                case StmtKind::Parallel: return true;
                case StmtKind::If: {
                    auto const& i = static_cast<IfStmt const&>(*s);
                    if (givesAValue(i.thenBranch) && givesAValue(i.elseBranch)) return true;
                    break;
                }
                case StmtKind::Switch: {
                    auto const& w = static_cast<SwitchStmt const&>(*s);
                    bool const defaulted = std::any_of(w.cases.begin(), w.cases.end(), [](SwitchCase const& c) { return !c.value; });
                    if (defaulted && std::all_of(w.cases.begin(), w.cases.end(), [](SwitchCase const& c) { return givesAValue(c.body); }))
                        return true;
                    break;
                }
                case StmtKind::Block:
                    if (givesAValue(static_cast<BlockStmt const&>(*s).statements)) return true;
                    break;
                default: break;
            }
        }
        return false;
    }

    // Whether the rule's first argument is a name of the set (`Use(:w)`).
    static bool usesOneOf(RuleStmt const& r, std::set<std::string> const& names) {
        auto const& args = r.calls.front()->args;
        return !args.empty() && args[0]->kind == ExprKind::FieldRef &&
               names.count(static_cast<FieldRefExpr const&>(*args[0]).field) != 0;
    }

    // "A rule without input on a line of its own (`SetValue(5)`, `Use(:x)`) ends the other
    // fields' scope": the rules that take no input, and Use.
    static bool endsFieldScope(Stmt const& s) {
        if (s.kind != StmtKind::Rule) return false;
        auto const& r = static_cast<RuleStmt const&>(s);
        if (!r.inputFields.empty() || !r.outputFields.empty() || r.calls.size() != 1) return false;
        std::string const& name = r.calls[0]->name;
        return name == "Use" || (takesNoInput(name) && name != "Break");
    }

    // A rule over the chain's value, without input fields or a named output, on a line of its own:
    // "A rule without input on a line of its own (`SetValue(5)`, `Use(:x)`) ends the other fields'
    // scope" names rules that take no input; whether a rule that works on the chain's value is one,
    // the guide does not say (Map and AssertNot are not).
    static bool mayEndFieldScope(Stmt const& s) {
        if (s.kind != StmtKind::Rule) return false;
        auto const& r = static_cast<RuleStmt const&>(s);
        if (!r.inputFields.empty() || !r.outputFields.empty() || r.calls.size() != 1) return false;
        std::string const& name = r.calls[0]->name;
        return name != "Map" && name != "AssertNot" && name != "Spawn" && name != "Break" && !isJump(name);
    }

    std::optional<std::string> name(std::string const& n) {
        if (fieldsOut_ && fields_.count(n) != 0) return std::string("named input out of scope");
        // "reading a field or a variable leaves it readable": a rule over the chain's value on a
        // line of its own ends no field's scope, and one that reads a field leaves its result in it.
        if (groupOwn_.count(n) != 0) readsGroupVariable_ = true;
        if (known_.count(n) != 0) return std::nullopt;
        return ":" + n + " is named before any statement writes it";
    }
    std::optional<std::string> expr(Expr const* e) {
        if (e == nullptr) return std::nullopt;
        switch (e->kind) {
            case ExprKind::FieldRef: return name(static_cast<FieldRefExpr const*>(e)->field);
            case ExprKind::Binary: {
                auto const* b = static_cast<BinaryExpr const*>(e);
                bool const arithmetic = b->op == TokenType::Plus || b->op == TokenType::Minus || b->op == TokenType::Star;
                if (arithmetic && (isNullLiteral(b->left.get()) || isNullLiteral(b->right.get())))
                    return std::string("NULL as an operand of an arithmetic operator");
                for (Expr const* operand : {b->left.get(), b->right.get()}) {
                    if (operand == nullptr || operand->kind != ExprKind::FieldRef) continue;
                    std::string const& n = static_cast<FieldRefExpr const*>(operand)->field;
                    if (arrays_.count(n) != 0) return arrayOnAPath(n, "an array as an operand");
                    if (mixed_.count(n) != 0) silentOn("an operand written as an array in one place and a value in another");
                }
                if (auto why = expr(b->left.get())) return why;
                return expr(b->right.get());
            }
            case ExprKind::Unary: return expr(static_cast<UnaryExpr const*>(e)->operand.get());
            case ExprKind::Call:
                for (ExprPtr const& a : static_cast<CallExpr const*>(e)->args)
                    if (auto why = expr(a.get())) return why;
                return std::nullopt;
            case ExprKind::Array:
                for (ExprPtr const& a : static_cast<ArrayExpr const*>(e)->elements)
                    if (auto why = expr(a.get())) return why;
                return std::nullopt;
            default: return std::nullopt;
        }
    }
    std::optional<std::string> refs(FieldRefList const& list) {
        for (FieldRefExpr const& f : list)
            if (auto why = name(f.field)) return why;
        return std::nullopt;
    }
    void write(FieldRefList const& list) {
        for (FieldRefExpr const& f : list) {
            known_.insert(f.field);
            groupOwn_.erase(f.field);
            arrays_.erase(f.field);
        }
    }
    std::optional<std::string> statement(Stmt const& s) {
        bool const chainWasArray = chainIsArray_;
        bool const chainWasUnknown = chainUnknown_;
        chainIsArray_ = false;
        chainUnknown_ = false;
        switch (s.kind) {
            case StmtKind::Rule: {
                auto const& r = static_cast<RuleStmt const&>(s);
                std::string const& call = r.calls.front()->name;
                // "`:code => SetValue(0)` fails with "takes no input""
                if (!r.inputFields.empty() && takesNoInput(call)) return call + " takes no input";
                if (isJump(call)) {
                    // A mark or a jump gives no value: the chain stays as it was.
                    chainIsArray_ = chainWasArray;
                    chainUnknown_ = chainWasUnknown;
                    if ((call == "JumpIf" || call == "JumpIfNot") && !r.calls.front()->args.empty()) {
                        // "JumpIf and JumpIfNot give the value they test"
                        Kinds const tested = r.inputFields.size() == 1 ? nameKind(r.inputFields[0].field) : chainKind_;
                        // The guide says what an array is no operand of, and nothing of a jump's test.
                        bool const anArray = (tested & kArrayKind) != 0 ||
                                             (r.inputFields.size() == 1 ? arrays_.count(r.inputFields[0].field) != 0
                                                                        : chainWasArray);
                        if (anArray) silentOn(call + " of an array");
                        comparable(tested, literalKind(r.calls.front()->args[0].get()), call);
                        if (r.inputFields.size() == 1) chainKind_ = tested;
                    }
                    return refs(r.inputFields);
                }
                // "refused inside a `++` block"
                if (call == "Spawn" && inParallel_ > 0) return std::string("Spawn in a block of a ++ group");
                bool const arrayIn = r.inputFields.empty() ? chainWasArray
                                                           : std::any_of(r.inputFields.begin(), r.inputFields.end(),
                                                                         [this](FieldRefExpr const& f) { return arrays_.count(f.field) != 0; });
                bool const typeUnknown =
                    r.inputFields.empty() ? chainWasUnknown
                                          : std::any_of(r.inputFields.begin(), r.inputFields.end(),
                                                        [this](FieldRefExpr const& f) { return mixed_.count(f.field) != 0; });
                // "The array is ... no input of `Assert` or `AssertNot`": an array on any path that
                // reaches the check is refused; a name written as an array elsewhere (a sibling
                // branch, an earlier statement) has no one type here.
                bool const check = call == "AssertNot" || call == "Assert";
                if (check && typeUnknown && !arrayIn) silentOn(call + " over a value of no one type in the text");
                else if (typeUnknown && !r.inputFields.empty() && !(check && arrayIn))
                    silentOn("a rule reading a variable written as an array in one place and a value in another");
                else if (check && arrayIn) {
                    // A check of values of one type refuses an array, unless its values are NULL alone.
                    bool nullsOnly = r.calls.front()->args.empty();
                    if (!nullsOnly && r.calls.front()->args[0]->kind == ExprKind::Array) {
                        nullsOnly = true;
                        for (ExprPtr const& e : static_cast<ArrayExpr const&>(*r.calls.front()->args[0]).elements)
                            nullsOnly = nullsOnly && isNullLiteral(e.get());
                    }
                    if (!nullsOnly) {
                        if (r.inputFields.size() == 1) return arrayOnAPath(r.inputFields[0].field, call + " of an array");
                        return call + " of an array";
                    }
                }
                // Split gives an array; a check or a Map that finds nothing passes one on, and Use
                // copies one.
                // (A Map with a default gives the default for an array, which matches no pair.)
                bool const mapPassesOn = call == "Map" && r.calls.front()->args.size() < 2;
                bool const arrayOut = r.calls.size() == 1 && (call == "Split" || r.calls.front()->resultSize != 1 ||
                                                              (arrayIn && (call == "AssertNot" || call == "Assert" || mapPassesOn)) ||
                                                              (call == "Use" && usesOneOf(r, arrays_)));
                if (auto why = refs(r.inputFields)) return why;
                for (auto const& c : r.calls) {
                    if (!readsCdmFields(c->name)) {
                        if (auto why = expr(c.get())) return why;
                    } else if ((fieldsOut_ || scopeUnsure_) && !c->args.empty()) {
                        // Whether a CDM field a rule names is one of "the other fields" whose
                        // scope has ended, the guide does not say.
                        silentOn("a CDM field named after the fields' scope ended");
                    }
                }
                // The kinds: what the rule takes and gives. A rule that reads exactly one field or
                // variable "also leaves its result in it".
                Kinds in = r.inputFields.empty() ? chainKind_ : 0;
                for (FieldRefExpr const& f : r.inputFields) in |= nameKind(f.field);
                Kinds out = 0;
                for (auto const& c : r.calls) {
                    takes(c->name, in);
                    // Concat joins "strings and fields"; what it makes of an array, or whether the
                    // rules refuse one, the guide does not say.
                    if (c->name == "Concat")
                        for (ExprPtr const& a : c->args) {
                            if (a->kind != ExprKind::FieldRef) continue;
                            std::string const& n = static_cast<FieldRefExpr const&>(*a).field;
                            if ((nameKind(n) & kArrayKind) != 0 || arrays_.count(n) != 0)
                                silentOn("Concat of an array (the kind the text gives)");
                        }
                    if ((c->name == "Assert" || c->name == "AssertNot") && !c->args.empty() && c->args[0]->kind == ExprKind::Array)
                        for (ExprPtr const& e : static_cast<ArrayExpr const&>(*c->args[0]).elements)
                            comparable(in, literalKind(e.get()), c->name);
                    out |= ruleResultKind(*c, in, [this](std::string const& n) { return nameKind(n); });
                }
                if (call == "Spawn") out = kAnyKind;
                if (call != "Break") {
                    for (FieldRefExpr const& f : r.outputFields) kinds_[f.field] = out;
                    if (r.outputFields.empty() && r.inputFields.size() == 1) kinds_[r.inputFields[0].field] = out;
                    chainKind_ = out;
                }
                write(r.outputFields);
                if (arrayOut) {
                    chainIsArray_ = true;
                    for (FieldRefExpr const& f : r.outputFields) {
                        arrays_.insert(f.field);
                        if (call == "Split") oneValue_[f.field] = kTextKind;
                        else oneValue_.erase(f.field);
                    }
                }
                // A copy of a value of no one type has none either.
                if (call == "Use" && usesOneOf(r, mixed_))
                    for (FieldRefExpr const& f : r.outputFields) mixed_.insert(f.field);
                return std::nullopt;
            }
            case StmtKind::Expr: {
                auto const& e = static_cast<ExprStmt const&>(s);
                if (auto why = expr(e.expr.get())) return why;
                chainKind_ = exprKind(e.expr.get());
                for (FieldRefExpr const& f : e.outputFields) kinds_[f.field] = chainKind_;
                // A copy of an array is one.
                bool const copiesArray = e.expr->kind == ExprKind::FieldRef &&
                                         arrays_.count(static_cast<FieldRefExpr const&>(*e.expr).field) != 0;
                write(e.outputFields);
                if (copiesArray) {
                    chainIsArray_ = true;
                    for (FieldRefExpr const& f : e.outputFields) arrays_.insert(f.field);
                }
                return std::nullopt;
            }
            case StmtKind::Pipeline: {
                auto const& p = static_cast<PipelineStmt const&>(s);
                if (auto why = refs(p.inputFields)) return why;
                chainKind_ = kAnyKind;
                for (FieldRefExpr const& f : p.outputFields) kinds_[f.field] = kAnyKind;
                write(p.outputFields);
                return std::nullopt;
            }
            case StmtKind::If:
            case StmtKind::Switch: {
                // Each branch starts from the value before the construct; after it, the chain's
                // value is an array where every path leaves one.
                std::vector<StmtList const*> paths;
                bool keeps = false;  // a row may run no branch
                if (s.kind == StmtKind::If) {
                    auto const& i = static_cast<IfStmt const&>(s);
                    if (auto why = expr(i.condition.get())) return why;
                    exprKind(i.condition.get());
                    paths = {&i.thenBranch, &i.elseBranch};
                } else {
                    auto const& w = static_cast<SwitchStmt const&>(s);
                    if (auto why = expr(w.value.get())) return why;
                    Kinds const subject = exprKind(w.value.get());
                    for (SwitchCase const& c : w.cases)
                        if (c.value) comparable(subject, literalKind(c.value.get()), "a Switch");
                    // A Case compares the value with its own: an array is no operand of a comparison.
                    bool const compares = std::any_of(w.cases.begin(), w.cases.end(), [](SwitchCase const& c) { return c.value != nullptr; });
                    if (compares && w.value->kind == ExprKind::FieldRef) {
                        std::string const& n = static_cast<FieldRefExpr const&>(*w.value).field;
                        if (arrays_.count(n) != 0) return arrayOnAPath(n, "a Switch over an array");
                        if (mixed_.count(n) != 0) silentOn("a Switch over a value written as an array in one place and a value in another");
                    }
                    keeps = std::none_of(w.cases.begin(), w.cases.end(), [](SwitchCase const& c) { return !c.value; });
                    for (SwitchCase const& c : w.cases) paths.push_back(&c.body);
                }
                bool anyArray = keeps && chainWasArray, anyOther = keeps && !chainWasArray;
                bool unknown = keeps && chainWasUnknown;
                // A name is an array on a path where that path, or what ran before, made it one.
                std::set<std::string> const arraysBefore = arrays_;
                std::set<std::string> arraysAfter = keeps ? arrays_ : std::set<std::string>{};
                // A name a sibling branch makes an array and this one does not write has, as the
                // rules are built, no one type here.
                std::vector<std::set<std::string>> made(paths.size());
                for (std::size_t k = 0; k < paths.size(); ++k) {
                    std::set<std::string> others;
                    typedWrites(*paths[k], made[k], others);
                    for (std::string const& n : others) made[k].erase(n);
                }
                std::map<std::string, Kinds> const kindsBefore = kinds_;
                Kinds const chainKindBefore = chainKind_;
                std::map<std::string, Kinds> kindsAfter = keeps ? kinds_ : std::map<std::string, Kinds>{};
                Kinds chainKindAfter = keeps ? chainKind_ : 0;
                for (std::size_t k = 0; k < paths.size(); ++k) {
                    chainIsArray_ = chainWasArray;
                    chainUnknown_ = chainWasUnknown;
                    arrays_ = arraysBefore;
                    // The rules are built in the text's order: a branch sees the kinds the
                    // branches before it in the text gave too.
                    kinds_ = kindsBefore;
                    for (auto const& [n, kind] : kindsAfter) kinds_[n] |= kind;
                    chainKind_ = chainKindBefore;
                    // A name a sibling branch makes an array and that no path to this one does
                    // holds nothing here: no array (an operator that reads it skips the row).
                    for (std::size_t j = 0; j < paths.size(); ++j)
                        for (std::string const& n : made[j])
                            if (j != k && made[k].count(n) == 0 && arraysBefore.count(n) == 0) holdsNothing(n);
                    std::optional<std::string> why = list(*paths[k]);
                    if (why) return why;
                    (chainIsArray_ ? anyArray : anyOther) = true;
                    unknown = unknown || chainUnknown_;
                    // A branch that ends in a jump brings its arrays to the jump's mark alone.
                    if (endReachable_) arraysAfter.insert(arrays_.begin(), arrays_.end());
                    for (auto const& [n, kind] : kinds_) kindsAfter[n] |= kind;
                    chainKindAfter |= chainKind_;
                }
                kinds_ = kindsAfter;
                chainKind_ = chainKindAfter;
                arrays_ = arraysAfter;
                chainIsArray_ = anyArray && !anyOther;
                chainUnknown_ = unknown || (anyArray && anyOther);
                return std::nullopt;
            }
            case StmtKind::Block: {
                auto const& b = static_cast<BlockStmt const&>(s);
                chainIsArray_ = chainWasArray;
                chainUnknown_ = chainWasUnknown;
                if (auto why = list(b.statements)) return why;
                // In a group's block there is no value before it: a block there whose statements
                // may give none names nothing.
                if (!b.outputVar.empty() && inGroup_ > 0 && !givesAValue(b.statements))
                    silentOn("a block named in a group's block where its statements may give no value");
                if (!b.outputVar.empty()) {
                    kinds_[b.outputVar] = chainKind_;
                    known_.insert(b.outputVar);
                    if (chainIsArray_) arrays_.insert(b.outputVar);
                    else arrays_.erase(b.outputVar);
                }
                return std::nullopt;
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel: {
                // Each block starts from the names known before the group; after it, the names its
                // blocks wrote are known (they hold nothing) and the group's name holds its result.
                if (inGroup_ > 0) return std::string("a group inside a block of a group");
                std::set<std::string> const before = known_;
                std::set<std::string> after = known_;
                ++inGroup_;
                if (s.kind == StmtKind::Parallel) ++inParallel_;
                std::optional<std::string> why;
                std::map<std::string, Kinds> const kindsBefore = kinds_;
                std::map<std::string, Kinds> kindsAfter;
                Kinds results = 0;
                // Each block reads the variables as the group starts from them, arrays included,
                // whatever an earlier block wrote; after the group, what any block wrote.
                auto const arraysBefore = arrays_, mixedBefore = mixed_;
                auto arraysAfter = arrays_, mixedAfter = mixed_;
                for (StmtPtr const& b : groupBlocks(s)) {
                    known_ = before;
                    kinds_ = kindsBefore;
                    arrays_ = arraysBefore;
                    mixed_ = mixedBefore;
                    for (auto const& [n, kind] : kindsAfter) kinds_[n] |= kind;
                    chainKind_ = kAnyKind;  // a block of a group starts from no value of its own
                    if (!why) why = list(static_cast<BlockStmt const&>(*b).statements);
                    after.insert(known_.begin(), known_.end());
                    for (auto const& [n, kind] : kinds_) kindsAfter[n] |= kind;
                    results |= chainKind_;
                    arraysAfter.insert(arrays_.begin(), arrays_.end());
                    mixedAfter.insert(mixed_.begin(), mixed_.end());
                }
                arrays_ = arraysAfter;
                mixed_ = mixedAfter;
                kinds_ = kindsAfter;
                chainKind_ = s.kind == StmtKind::Parallel ? kArrayKind : results;
                kinds_[groupName(s)] = chainKind_;
                --inGroup_;
                if (s.kind == StmtKind::Parallel) --inParallel_;
                if (why) return why;
                for (std::string const& n : after)
                    if (before.count(n) == 0 && n != groupName(s)) groupOwn_.insert(n);
                known_ = after;
                known_.insert(groupName(s));
                chainIsArray_ = s.kind == StmtKind::Parallel;
                if (chainIsArray_) arrays_.insert(groupName(s));
                else arrays_.erase(groupName(s));
                if (chainIsArray_ && oneKind(results) && results != kAnyKind && results != kArrayKind)
                    oneValue_[groupName(s)] = results;
                else
                    oneValue_.erase(groupName(s));
                return std::nullopt;
            }
            default: return std::nullopt;
        }
    }
};

// Every statement of the list, at any depth (in the bodies of an If or Switch, a block, a group's
// blocks), before those it holds.
void eachStatement(StmtList const& list, std::function<void(Stmt const&)> const& visit) {
    for (StmtPtr const& s : list) {
        visit(*s);
        switch (s->kind) {
            case StmtKind::If:
                eachStatement(static_cast<IfStmt const&>(*s).thenBranch, visit);
                eachStatement(static_cast<IfStmt const&>(*s).elseBranch, visit);
                break;
            case StmtKind::Switch:
                for (SwitchCase const& c : static_cast<SwitchStmt const&>(*s).cases) eachStatement(c.body, visit);
                break;
            case StmtKind::Block: eachStatement(static_cast<BlockStmt const&>(*s).statements, visit); break;
            case StmtKind::Fallback:
            case StmtKind::Parallel:
                for (StmtPtr const& b : groupBlocks(*s)) eachStatement(static_cast<BlockStmt const&>(*b).statements, visit);
                break;
            default: break;
        }
    }
}

// Every name the text writes.
void collectNames(StmtList const& list, std::set<std::string>& names) {
    auto addOutputs = [&](FieldRefList const& outs) {
        for (FieldRefExpr const& f : outs) names.insert(f.field);
    };
    eachStatement(list, [&](Stmt const& s) {
        switch (s.kind) {
            case StmtKind::Rule: addOutputs(static_cast<RuleStmt const&>(s).outputFields); break;
            case StmtKind::Expr: addOutputs(static_cast<ExprStmt const&>(s).outputFields); break;
            case StmtKind::Pipeline: addOutputs(static_cast<PipelineStmt const&>(s).outputFields); break;
            case StmtKind::Block:
                if (!static_cast<BlockStmt const&>(s).outputVar.empty()) names.insert(static_cast<BlockStmt const&>(s).outputVar);
                break;
            case StmtKind::Fallback:
            case StmtKind::Parallel:
                if (!groupName(s).empty()) names.insert(groupName(s));
                break;
            default: break;
        }
    });
}

// The names a text leaves a result in: "a rule that reads exactly one field and names no output
// leaves its result in it", as does a statement that names its output so; a jump's test only reads
// the field. At the top and in the bodies of an If or Switch into `left'; inside a block or a
// group's block into `unsure', where the evaluator does not follow whether the result leaves it.
void collectLeftIn(StmtList const& list, std::set<std::string>& left, std::set<std::string>& unsure, bool inBlock = false) {
    std::set<std::string>& into = inBlock ? unsure : left;
    auto add = [&](FieldRefList const& outs) {
        for (FieldRefExpr const& f : outs) into.insert(f.field);
    };
    for (StmtPtr const& s : list) {
        switch (s->kind) {
            case StmtKind::Rule: {
                auto const& r = static_cast<RuleStmt const&>(*s);
                bool const jump = isCall(*s, "JumpIf") || isCall(*s, "JumpIfNot");
                if (!r.outputFields.empty()) add(r.outputFields);
                else if (r.inputFields.size() == 1 && !jump) into.insert(r.inputFields[0].field);
                break;
            }
            case StmtKind::Expr: add(static_cast<ExprStmt const&>(*s).outputFields); break;
            case StmtKind::Pipeline: {
                auto const& p = static_cast<PipelineStmt const&>(*s);
                if (!p.outputFields.empty()) add(p.outputFields);
                else if (p.inputFields.size() == 1) into.insert(p.inputFields[0].field);
                break;
            }
            case StmtKind::If:
                collectLeftIn(static_cast<IfStmt const&>(*s).thenBranch, left, unsure, inBlock);
                collectLeftIn(static_cast<IfStmt const&>(*s).elseBranch, left, unsure, inBlock);
                break;
            case StmtKind::Switch:
                for (SwitchCase const& c : static_cast<SwitchStmt const&>(*s).cases) collectLeftIn(c.body, left, unsure, inBlock);
                break;
            case StmtKind::Block: {
                auto const& b = static_cast<BlockStmt const&>(*s);
                if (!b.outputVar.empty()) into.insert(b.outputVar);
                collectLeftIn(b.statements, left, unsure, true);
                break;
            }
            case StmtKind::Fallback:
            case StmtKind::Parallel:
                if (!groupName(*s).empty()) into.insert(groupName(*s));
                for (StmtPtr const& b : groupBlocks(*s)) collectLeftIn(static_cast<BlockStmt const&>(*b).statements, left, unsure, true);
                break;
            default: break;
        }
    }
}

// Every name the text reads.
void collectReads(Expr const* e, std::set<std::string>& names) {
    if (e == nullptr) return;
    switch (e->kind) {
        case ExprKind::FieldRef: names.insert(static_cast<FieldRefExpr const*>(e)->field); break;
        case ExprKind::Binary:
            collectReads(static_cast<BinaryExpr const*>(e)->left.get(), names);
            collectReads(static_cast<BinaryExpr const*>(e)->right.get(), names);
            break;
        case ExprKind::Unary: collectReads(static_cast<UnaryExpr const*>(e)->operand.get(), names); break;
        case ExprKind::Call:
            for (ExprPtr const& a : static_cast<CallExpr const*>(e)->args) collectReads(a.get(), names);
            break;
        case ExprKind::Array:
            for (ExprPtr const& a : static_cast<ArrayExpr const*>(e)->elements) collectReads(a.get(), names);
            break;
        default: break;
    }
}

void collectReads(StmtList const& list, std::set<std::string>& names) {
    eachStatement(list, [&](Stmt const& s) {
        switch (s.kind) {
            case StmtKind::Rule: {
                auto const& r = static_cast<RuleStmt const&>(s);
                for (FieldRefExpr const& f : r.inputFields) names.insert(f.field);
                for (auto const& call : r.calls)
                    if (!readsCdmFields(call->name)) collectReads(call.get(), names);
                break;
            }
            case StmtKind::Expr: collectReads(static_cast<ExprStmt const&>(s).expr.get(), names); break;
            case StmtKind::If: collectReads(static_cast<IfStmt const&>(s).condition.get(), names); break;
            case StmtKind::Switch: collectReads(static_cast<SwitchStmt const&>(s).value.get(), names); break;
            default: break;
        }
    });
}

std::set<std::string> keysOf(Row const& row) {
    std::set<std::string> keys;
    for (auto const& [name, value] : row) keys.insert(name);
    return keys;
}

// The parsed text, or why it is refused when the rules are built. "A text that uses none of =>,
// |, braces, ... is read the older way": rule calls one after another, which this evaluator reads
// as it reads the current syntax where they name no field (the generated texts hold no escapes,
// where the two differ).
struct Parsed {
    std::shared_ptr<RuleChain const> chain;
    std::optional<Outcome> refusal;
    // Constructs the check met (StaticCheck::notes, "a mark label in two bodies").
    std::set<std::string> notes;
    bool readsGroupVariable = false;
    // The kinds the names and the chain's value end with, as the text gives them.
    std::map<std::string, Kinds> kinds;
    Kinds result = kAnyKind;
};

// How many marks name each label, in every body of the text.
void countMarks(StmtList const& list, std::map<std::string, int>& marks) {
    eachStatement(list, [&](Stmt const& s) {
        if (isCall(s, "Mark") && !static_cast<RuleStmt const&>(s).calls[0]->args.empty())
            ++marks[literalOf(static_cast<RuleStmt const&>(s).calls[0]->args[0].get()).text];
    });
}

// The label a Mark or a jump names, or none (`"__end__"` too: it is no mark).
std::optional<std::string> labelOf(Stmt const& s, bool mark) {
    if (s.kind != StmtKind::Rule) return std::nullopt;
    auto const& call = *static_cast<RuleStmt const&>(s).calls[0];
    if (call.args.empty() || (mark ? call.name != "Mark" : !isJump(call.name) || call.name == "Mark")) return std::nullopt;
    Expr const* label = call.args.back().get();
    if (label->kind != ExprKind::Literal || !static_cast<LiteralExpr const*>(label)->value.is_string()) return std::nullopt;
    std::string text(static_cast<LiteralExpr const*>(label)->value.as_string());
    if (text == "__end__") return std::nullopt;
    return text;
}

// "A jump goes on at the mark of its own statements ... or of the nearest statements around it that
// mark the label"; "a jump to a label that several bodies mark while none of the statements around
// the jump does is refused", and so is one to a label that one other body alone marks. The first
// such jump, with the lists around it (innermost last).
std::optional<std::string> jumpToAnotherBody(StmtList const& list, std::vector<StmtList const*>& around,
                                             std::map<std::string, int> const& marks) {
    around.push_back(&list);
    auto marksIn = [](StmtList const& l, std::string const& label) {
        return std::any_of(l.begin(), l.end(), [&](StmtPtr const& s) { return labelOf(*s, true) == label; });
    };
    std::optional<std::string> why;
    for (StmtPtr const& s : list) {
        if (why) break;
        if (std::optional<std::string> const label = labelOf(*s, false)) {
            if (marks.count(*label) != 0 &&
                std::none_of(around.begin(), around.end(), [&](StmtList const* l) { return marksIn(*l, *label); }))
                why = "a jump to " + *label + ", which only another body marks";
            continue;
        }
        auto inner = [&](StmtList const& l) {
            if (!why) why = jumpToAnotherBody(l, around, marks);
        };
        switch (s->kind) {
            case StmtKind::If:
                inner(static_cast<IfStmt const&>(*s).thenBranch);
                inner(static_cast<IfStmt const&>(*s).elseBranch);
                break;
            case StmtKind::Switch:
                for (SwitchCase const& c : static_cast<SwitchStmt const&>(*s).cases) inner(c.body);
                break;
            case StmtKind::Block: inner(static_cast<BlockStmt const&>(*s).statements); break;
            case StmtKind::Fallback:
            case StmtKind::Parallel:
                for (StmtPtr const& b : groupBlocks(*s)) inner(static_cast<BlockStmt const&>(*b).statements);
                break;
            default: break;
        }
    }
    around.pop_back();
    return why;
}

// The kinds of the source columns and of the text's starting value.
struct StartKinds {
    std::map<std::string, Kinds> names;
    Kinds chain = kAnyKind;
};

Parsed parseNow(std::string const& text, std::set<std::string> const& fields, std::set<std::string> const& variables,
                StartKinds const& start) {
    Parsed p;
    // In the older syntax a rule works on every field the chain holds, also those a later
    // statement names: what the guide says of the values in the chain is told for the current
    // syntax.
    if (!usesNewSyntax(text) && text.find(':') != std::string::npos) {
        p.refusal = Outcome::unjudged("the older syntax, naming fields");
        return p;
    }
    try {
        p.chain = std::shared_ptr<RuleChain const>(parseToAst(text, true, true));
    } catch (std::exception const& e) {
        p.refusal = Outcome::refused(std::string("does not parse: ") + e.what());
        return p;
    }
    StaticCheck check(fields, variables);
    check.startKinds(start.names, start.chain);
    std::optional<std::string> const why = check.list(p.chain->statements);
    p.kinds = check.kinds();
    p.result = check.chainKind();
    p.readsGroupVariable = check.readsGroupVariable();
    p.notes = check.notes();
    // A label marked in two places: each jump goes to the mark of its own statements (the run
    // follows that); one whose statements, and those around them, mark it nowhere is refused.
    std::map<std::string, int> marks;
    countMarks(p.chain->statements, marks);
    if (std::any_of(marks.begin(), marks.end(), [](auto const& m) { return m.second > 1; }))
        p.notes.insert("a mark label in two bodies");
    std::vector<StmtList const*> around;
    std::optional<std::string> const elsewhere = jumpToAnotherBody(p.chain->statements, around, marks);
    if (elsewhere) p.notes.insert("a jump to a label another body marks");
    if (why) p.refusal = Outcome::refused(*why);
    else if (elsewhere) p.refusal = Outcome::refused(*elsewhere);
    else if (check.unjudged()) p.refusal = Outcome::unjudged(*check.unjudged());
    return p;
}

// The same text is judged on every row of a form: it is parsed and checked once.
Parsed parse(std::string const& text, std::set<std::string> const& fields, std::set<std::string> const& variables,
             StartKinds const& start = {}) {
    static std::map<std::string, Parsed> cache;
    std::string key = text + '\0';
    for (std::string const& f : fields) key += f + ',';
    key += '\0';
    for (std::string const& v : variables) key += v + ',';
    key += '\0';
    for (auto const& [n, k] : start.names) key += n + '=' + std::to_string(k) + ',';
    key += std::to_string(start.chain);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    if (cache.size() > 512) cache.clear();
    return cache[key] = parseNow(text, fields, variables, start);
}

// One text's rows: its statements over the starting state.
std::vector<RowEnd> runText(RuleChain const& chain, State start, std::set<std::string> known, bool field,
                            Context const& context, std::set<std::string>& reached) {
    collectNames(chain.statements, known);
    Evaluator evaluator(std::move(known), field, context, reached);
    std::vector<RowEnd> ends = evaluator.run(chain.statements, std::move(start));
    for (std::string const& why : evaluator.skippedElements) ends.push_back({std::nullopt, why});
    return ends;
}

// The rows written: one per end, or with `loopOver` one per element of each end's array ("fields
// whose several results make several rows, element by element").
Outcome outcomeOf(std::vector<RowEnd> const& ends, bool loopOver = false) {
    std::vector<Val> values;
    std::string why;
    for (RowEnd const& end : ends) {
        if (!end.state) {
            why = end.skipped;
            continue;
        }
        if (end.state->chain.size() != 1)
            return Outcome::unjudged("a chain of " + std::to_string(end.state->chain.size()) + " values");
        Val const& v = end.state->chain[0].value;
        if (loopOver) {
            if (v.kind != Val::Kind::Array || v.items.empty()) return Outcome::unjudged("LoopOver of " + v.show());
            values.insert(values.end(), v.items.begin(), v.items.end());
            continue;
        }
        if (v.kind == Val::Kind::Array && v.unordered) return Outcome::unjudged("the order of a lookup's results");
        values.push_back(v);
    }
    if (values.empty()) return Outcome::skipped(why);
    return Outcome::written(values);
}

// Whether a JumpIf or JumpIfNot without an input filter stands where the chain can hold only the
// values field logic starts from: "Over one value per arrow (first in a field's logic over several
// arrows) there is no one value to test: such logic is refused when the rules are built". Returns
// whether the statements surely give a value; `refused` when such a jump stands before any,
// `unsure` when it stands where a path with the start values and one without meet (or after a
// jump, whose paths this scan does not follow).
bool scanStartValues(StmtList const& list, bool& mixed, bool& refused, bool& unsure) {
    for (StmtPtr const& s : list) {
        if (refused || unsure) return true;
        switch (s->kind) {
            case StmtKind::Rule: {
                auto const& r = static_cast<RuleStmt const&>(*s);
                std::string const& name = r.calls[0]->name;
                if ((name == "JumpIf" || name == "JumpIfNot") && r.inputFields.empty()) {
                    (mixed ? unsure : refused) = true;
                    return true;
                }
                if (name == "Mark") continue;
                if (isJump(name) || name == "Break") {
                    mixed = true;
                    continue;
                }
                return true;
            }
            case StmtKind::If: {
                auto const& i = static_cast<IfStmt const&>(*s);
                bool const a = scanStartValues(i.thenBranch, mixed, refused, unsure);
                bool const b = scanStartValues(i.elseBranch, mixed, refused, unsure);
                if (a && b) return true;
                if (a || b) mixed = true;
                continue;
            }
            case StmtKind::Switch: {
                auto const& w = static_cast<SwitchStmt const&>(*s);
                bool all = true, any = false, hasDefault = false;
                for (auto const& c : w.cases) {
                    bool const g = scanStartValues(c.body, mixed, refused, unsure);
                    all = all && g;
                    any = any || g;
                    hasDefault = hasDefault || !c.value;
                }
                if (all && hasDefault) return true;
                if (any) mixed = true;
                continue;
            }
            case StmtKind::Block:
                if (scanStartValues(static_cast<BlockStmt const&>(*s).statements, mixed, refused, unsure)) return true;
                continue;
            default: return true;
        }
    }
    return false;
}

// Whether the statements are a block's that give no value on some path, as the generated forms make
// them: an If without Else, a Switch without Default, or a jump to the mark that ends them.
bool mayGiveNothing(StmtList const& list) {
    if (list.size() == 1 && list[0]->kind == StmtKind::If) return static_cast<IfStmt const&>(*list[0]).elseBranch.empty();
    if (list.size() == 1 && list[0]->kind == StmtKind::Switch) {
        auto const& cases = static_cast<SwitchStmt const&>(*list[0]).cases;
        return std::none_of(cases.begin(), cases.end(), [](auto const& c) { return !c.value; });
    }
    if (list.size() < 2 || list.front()->kind != StmtKind::Rule || list.back()->kind != StmtKind::Rule) return false;
    auto const& jump = static_cast<RuleStmt const&>(*list.front());
    auto const& mark = static_cast<RuleStmt const&>(*list.back());
    return isJump(jump.calls[0]->name) && jump.inputFields.empty() && mark.calls[0]->name == "Mark";
}

// Where field logic over several arrows starts (at its top, or first in a Then at its top) with a
// named block that may give no value, whether a later statement of its list reads its name: "a read
// of the name where it may stand for the arrows' values is refused when the rules are built".
bool readsPerArrowName(StmtList const& list) {
    if (list.empty()) return false;
    if (list[0]->kind == StmtKind::If) return readsPerArrowName(static_cast<IfStmt const&>(*list[0]).thenBranch);
    if (list[0]->kind != StmtKind::Block) return false;
    auto const& block = static_cast<BlockStmt const&>(*list[0]);
    if (block.outputVar.empty() || !mayGiveNothing(block.statements)) return false;
    // (The generated blocks do not read their own name.)
    std::set<std::string> read;
    collectReads(list, read);
    return read.count(block.outputVar) != 0;
}

Outcome evaluateFields(FieldLogic const& logic, Row const& row, Context const& context, std::set<std::string>& reached) {
    // Logic refused when the rules are built fails the table, whatever the row.
    std::vector<Parsed> arrows;
    std::set<std::string> arrowNames;  // the variables the arrows name, which field logic may read
    std::set<std::string> twice;       // a column one arrow brings that another names, or two arrows bring
    // "These values and variables are the fields of the field's logic. A source column that no
    // arrow into the field brings is not there": the column an arrow brings holds its result.
    std::set<std::string> brought;
    for (FieldLogic::Arrow const& arrow : logic.arrows)
        if (!brought.insert(arrow.sourceField).second) twice.insert(arrow.sourceField);
    // The columns' kinds as the rules are built over them (the row's own where the logic does not
    // give them; a NULL there is of no kind the evaluator follows).
    StartKinds columns;
    for (auto const& [name, value] : row) {
        auto given = logic.columns.find(name);
        columns.names[name] = given != logic.columns.end() ? kindOf(given->second) : value.isNull() ? kAnyKind : kindOf(value.kind);
    }
    std::set<std::string> sharedNames;  // variables two arrows name
    std::map<std::string, Kinds> arrowKinds;  // the kinds the arrows leave their variables and columns in
    Kinds arrowResults = 0;
    for (FieldLogic::Arrow const& arrow : logic.arrows) {
        StartKinds start = columns;
        auto const source = columns.names.find(arrow.sourceField);
        start.chain = source == columns.names.end() ? kAnyKind : source->second;
        arrows.push_back(parse(arrow.logic, keysOf(row), {}, start));
        reached.insert(arrows.back().notes.begin(), arrows.back().notes.end());
        if (arrows.back().refusal) return *arrows.back().refusal;
        std::set<std::string> names;
        collectNames(arrows.back().chain->statements, names);
        // A variable two arrows name is the later arrow's (see `later' below).
        for (std::string const& n : names) {
            if (!arrowNames.insert(n).second) sharedNames.insert(n);
            if (brought.count(n) != 0) twice.insert(n);
        }
        for (std::string const& n : names)
            if (auto k = arrows.back().kinds.find(n); k != arrows.back().kinds.end()) arrowKinds[n] |= k->second;
        // The column an arrow brings holds its result.
        Kinds const result = arrow.logic.empty() ? start.chain : arrows.back().result;
        arrowKinds[arrow.sourceField] |= result;
        arrowResults |= result;
    }
    // Arrows whose logic names a variable of the same name, one of them holding a rule that reads
    // another CDM field: each reads its own variable.
    for (std::size_t i = 0; i < logic.arrows.size(); ++i) {
        std::set<std::string> own;
        collectNames(arrows[i].chain->statements, own);
        for (char const* rule : {"GetCDMFieldValue", "NumberOfResults"}) {
            if (logic.arrows[i].logic.find(std::string(rule) + "(:") == std::string::npos) continue;
            for (std::size_t j = 0; j < logic.arrows.size(); ++j) {
                if (j == i) continue;
                std::set<std::string> other;
                collectNames(arrows[j].chain->statements, other);
                if (std::any_of(own.begin(), own.end(), [&](std::string const& n) { return other.count(n) != 0; }))
                    reached.insert(std::string("arrows sharing a variable's name beside ") + rule);
            }
        }
    }
    Parsed field;
    if (!logic.fieldLogic.empty()) {
        // The arrows' values and variables are the fields of the field's logic.
        std::set<std::string> fields = arrowNames;
        fields.insert(brought.begin(), brought.end());
        StartKinds start;
        for (std::string const& f : fields) start.names[f] = arrowKinds.count(f) != 0 ? arrowKinds[f] : kAnyKind;
        start.chain = arrowResults;
        field = parse(logic.fieldLogic, fields, {}, start);
        reached.insert(field.notes.begin(), field.notes.end());
        if (field.refusal) return *field.refusal;
        if (logic.arrows.size() >= 2) {
            bool mixed = false, refused = false, unsure = false;
            scanStartValues(field.chain->statements, mixed, refused, unsure);
            if (refused)
                return Outcome::refused("JumpIf without an input filter over one value per arrow, first in field logic");
            if (readsPerArrowName(field.chain->statements))
                return Outcome::refused("a read of the name of a block that may give no value over one value per arrow");
            if (unsure) return Outcome::unjudged("JumpIf without an input filter where the arrows' values may stand");
        }
    }
    if (logic.arrows.size() >= 3) reached.insert("three arrows");
    if (logic.loopOver) reached.insert("LoopOver");
    try {
        // Each arrow: its logic over the arrow's own value and the row's fields; per row it makes,
        // its result and the variables it named.
        std::vector<std::vector<State>> perArrow;
        bool anySpawn = false;
        for (std::size_t a = 0; a < logic.arrows.size(); ++a) {
            FieldLogic::Arrow const& arrow = logic.arrows[a];
            auto found = row.find(arrow.sourceField);
            State st;
            st.chain = {{found == row.end() ? Val::null() : found->second, true}};
            st.holder = arrow.sourceField;
            st.fields = row;
            std::vector<RowEnd> const ends = runText(*arrows[a].chain, st, {}, false, context, reached);
            if (ends.size() > 1) {
                if (anySpawn) return Outcome::unjudged("two arrows that spawn");
                anySpawn = true;
            }
            std::vector<State> rows;
            for (RowEnd const& end : ends)
                if (end.state) rows.push_back(*end.state);
            if (rows.empty()) return outcomeOf(ends);
            for (State const& r : rows)
                if (r.chain.size() != 1) return Outcome::unjudged("an arrow giving several values");
            perArrow.push_back(std::move(rows));
        }
        if (anySpawn && logic.loopOver) return Outcome::unjudged("Spawn beside a LoopOver of the same field");
        std::vector<RowEnd> written;
        if (!field.chain) {
            if (perArrow.size() != 1) return Outcome::unjudged("several arrows without field logic");
            for (State const& r : perArrow[0]) written.push_back({r, {}});
            return outcomeOf(written, logic.loopOver);
        }
        // "the field's logic works on one value per arrow, the arrow's result (on each row a
        // Spawn of the arrow made, that element's value), and reads the variables the arrows named
        // by their names."
        std::set<std::string> read;
        collectReads(field.chain->statements, read);
        for (std::string const& n : read)
            if (twice.count(n) != 0) return Outcome::unjudged("field logic reading :" + n + ", which two arrows name");
        for (FieldLogic::Arrow const& arrow : logic.arrows)
            if (!arrow.logic.empty() && read.count(arrow.sourceField) != 0)
                reached.insert("a column read in field logic where its arrow has logic");
        for (std::string const& n : read)
            if (sharedNames.count(n) != 0) reached.insert("field logic reading a variable two arrows name");
        // The arrows from the earliest to the latest, and the variables each names.
        std::vector<std::size_t> later(logic.arrows.size());
        for (std::size_t a = 0; a < later.size(); ++a) later[a] = a;
        auto columnAt = [&](std::string const& column) {
            auto const at = std::find(logic.columnOrder.begin(), logic.columnOrder.end(), column);
            return static_cast<std::size_t>(at - logic.columnOrder.begin());
        };
        std::stable_sort(later.begin(), later.end(), [&](std::size_t x, std::size_t y) {
            return columnAt(logic.arrows[x].sourceField) < columnAt(logic.arrows[y].sourceField);
        });
        std::vector<std::set<std::string>> namesOf(logic.arrows.size());
        for (std::size_t a = 0; a < namesOf.size(); ++a) {
            collectNames(arrows[a].chain->statements, namesOf[a]);
            for (auto it = namesOf[a].begin(); it != namesOf[a].end();)
                it = arrowNames.count(*it) != 0 ? std::next(it) : namesOf[a].erase(it);
        }
        // What each arrow's text leaves a result in, and what it reads.
        std::vector<std::set<std::string>> leftIn(logic.arrows.size()), unsureLeftIn(logic.arrows.size()),
            readsOf(logic.arrows.size());
        // An arrow whose text holds a rule without input or output that may map the value it works
        // on in place (the arrow's own column, first in its logic): the evaluator does not follow
        // whether that leaves a result in the column.
        std::vector<bool> mayMapOwn(logic.arrows.size(), false);
        static std::set<std::string> const makesItsOwn = {
            "SetValue", "GetCDMFieldValue", "NumberOfResults", "GetEnvironmentValue", "AutoGenId", "Use",  "Mark",
            "JumpTo",   "JumpIf",           "JumpIfNot",       "Break",               "Sum",       "Count", "Max",
            "Min",      "Spawn"};
        for (std::size_t a = 0; a < logic.arrows.size(); ++a) {
            collectLeftIn(arrows[a].chain->statements, leftIn[a], unsureLeftIn[a]);
            collectReads(arrows[a].chain->statements, readsOf[a]);
            eachStatement(arrows[a].chain->statements, [&](Stmt const& st) {
                if (st.kind != StmtKind::Rule) return;
                auto const& r = static_cast<RuleStmt const&>(st);
                if (r.inputFields.empty() && r.outputFields.empty() &&
                    std::any_of(r.calls.begin(), r.calls.end(), [](auto const& c) { return makesItsOwn.count(c->name) == 0; }))
                    mayMapOwn[a] = true;
            });
        }
        std::size_t rows = 1;
        for (auto const& values : perArrow) rows = std::max(rows, values.size());
        for (std::size_t i = 0; i < rows; ++i) {
            State st;
            for (auto const& values : perArrow) {
                State const& arrowRow = values.size() == 1 ? values[0] : values[i];
                st.chain.push_back({arrowRow.chain[0].value, true});
                std::size_t const at = static_cast<std::size_t>(&values - perArrow.data());
                FieldLogic::Arrow const& arrow = logic.arrows[at];
                // ":a reads the source column a as the row holds it after the arrows ran: the
                // column, or, where an arrow's logic left its result in a, that value."
                std::string const& column = arrow.sourceField;
                if (arrow.logic.empty()) {
                    st.fields[column] = arrowRow.chain[0].value;
                } else {
                    auto const held = arrowRow.fields.find(column);
                    st.fields[column] = held == arrowRow.fields.end() ? Val::null() : held->second;
                    if (arrowRow.fieldsFoundNothing.count(column) != 0) st.fieldsFoundNothing.insert(column);
                }
                // Two arrows from one column the evaluator leaves alone.
                for (std::size_t other = 0; other < perArrow.size(); ++other)
                    if (other != at && logic.arrows[other].sourceField == column) st.columnsApart.insert(column);
            }
            // "Of two arrows that leave a result in a, the later is the one read ... An arrow that
            // only reads a leaves in a what an earlier arrow left there": the last arrow whose text
            // leaves a result in the column, on the path the row took (the column where that path
            // left none); else the column as the arrow that brings it holds it. An arrow that
            // changed it otherwise (in a block, or as the value its logic starts from) the
            // evaluator does not follow.
            for (std::string const& column : brought) {
                std::optional<std::size_t> last;  // its place in `later'
                bool apart = false, sourceChanged = false;
                int writers = 0;
                for (std::size_t k = 0; k < later.size(); ++k) {
                    std::size_t const at = later[k];
                    State const& arrowRow = perArrow[at].size() == 1 ? perArrow[at][0] : perArrow[at][i];
                    auto const held = arrowRow.fields.find(column);
                    auto const original = row.find(column);
                    bool const changed = held != arrowRow.fields.end() && original != row.end() &&
                                         !(held->second == original->second) &&
                                         !(held->second.isNull() && original->second.isNull());
                    if (leftIn[at].count(column) != 0) {
                        last = k;
                        ++writers;
                    }
                    else if (unsureLeftIn[at].count(column) != 0 || (changed && logic.arrows[at].sourceField != column))
                        apart = true;
                    else if (logic.arrows[at].sourceField == column && (changed || mayMapOwn[at]))
                        sourceChanged = true;
                }
                if (apart || (last && sourceChanged)) st.columnsApart.insert(column);
                if (!last) continue;
                State const& writer = perArrow[later[*last]].size() == 1 ? perArrow[later[*last]][0] : perArrow[later[*last]][i];
                auto const held = writer.fields.find(column);
                st.fields[column] = held == writer.fields.end() ? Val::null() : held->second;
                if (writer.fieldsFoundNothing.count(column) != 0) st.fieldsFoundNothing.insert(column);
                else st.fieldsFoundNothing.erase(column);
                if (writers >= 2 && read.count(column) != 0)
                    reached.insert("a column two arrows left a result in, read in field logic");
                for (std::size_t k = *last + 1; k < later.size(); ++k)
                    if (readsOf[later[k]].count(column) != 0 && read.count(column) != 0)
                        reached.insert("a column an arrow left a result in, read in field logic beside a later arrow");
            }
            // "where two arrows name one alike, the later arrow's": the arrow from the later column
            // (from one column, the later in the document), even where it holds nothing on this row.
            for (std::size_t at : later) {
                State const& arrowRow = perArrow[at].size() == 1 ? perArrow[at][0] : perArrow[at][i];
                for (std::string const& name : namesOf[at]) {
                    auto const held = arrowRow.vars.find(name);
                    if (held != arrowRow.vars.end()) st.vars[name] = held->second;
                    else st.vars.erase(name);
                }
            }
            std::vector<RowEnd> const ends = runText(*field.chain, st, arrowNames, true, context, reached);
            if (ends.size() > 1 && anySpawn) return Outcome::unjudged("Spawn in an arrow and in the field's logic");
            if (ends.size() > 1 && logic.loopOver) return Outcome::unjudged("Spawn beside a LoopOver of the same field");
            written.insert(written.end(), ends.begin(), ends.end());
        }
        return outcomeOf(written, logic.loopOver);
    } catch (Silent const& e) {
        return Outcome::unjudged(e.why);
    }
}

}  // namespace

Outcome evaluateText(std::string const& text, std::vector<Val> const& start, Row const& fields) {
    Parsed p = parse(text, keysOf(fields), {});
    if (p.refusal) return *p.refusal;
    State st;
    for (Val const& v : start) st.chain.push_back({v, true});
    st.fields = fields;
    std::set<std::string> reached;
    try {
        return outcomeOf(runText(*p.chain, std::move(st), {}, false, Context{}, reached));
    } catch (Silent const& e) {
        return Outcome::unjudged(e.why);
    }
}

Outcome evaluate(FieldLogic const& logic, Row const& row, Context const& context) {
    std::set<std::string> reached;
    Outcome out = evaluateFields(logic, row, context, reached);
    if (out.kind == Outcome::Kind::Written && !logic.textColumn)
        for (Val const& v : out.values)
            if (!v.isNull() && v.kind != Val::Kind::Int && v.kind != Val::Kind::Id) {
                out = Outcome::unjudged("a value that is no number into an INTEGER column");
                break;
            }
    out.reached = std::move(reached);
    return out;
}

std::set<std::string> constructsIn(std::string const& text, bool fieldLogic) {
    std::set<std::string> out;
    if (text.empty()) return out;
    try {
        std::unique_ptr<RuleChain> chain = parseToAst(text, true, true);
        bool compound = false;
        walkConstructs(chain->statements, {}, fieldLogic, out, compound);
    } catch (std::exception const&) {
    }
    return out;
}

}  // namespace rule_eval
