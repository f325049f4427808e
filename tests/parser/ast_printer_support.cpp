/*
 * Renders parser AST nodes as compact one-line text that tests can compare, lists lexer tokens,
 * and runs the parser while collecting its errors. printExpr and printStmt switch on the node kind
 * and recurse through the local helpers. A null node prints "<null>", and a kind no case handles
 * prints "?". printChain joins the per-statement strings with newlines, and parseText reports the
 * chain, every error and the error flag together.
 */
#include "ast_printer_support.h"

#include <boost/json/serialize.hpp>

#include "parser/lexer.h"
#include "parser/parser.h"

using namespace etl_parser;

namespace parser_test {

namespace {

// Table and field combine as "@table:field". A table alone prints "@table", and an empty table
// prints ":field", even when the field is empty, giving ":" for a ref with neither part.
std::string fieldRef(const FieldRefExpr& f) {
    std::string out;
    if (!f.table.empty()) out += "@" + f.table;
    if (!f.field.empty() || f.table.empty()) out += ":" + f.field;
    return out;
}

std::string fieldList(const FieldRefList& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        out += fieldRef(list[i]);
    }
    return out;
}

// The arguments print recursively, and a "[n]" suffix appears only when resultSize is not 1, so a
// call f with one field argument a and resultSize 2 prints "f(:a)[2]".
std::string call(const CallExpr* c) {
    if (c == nullptr) return "<null>";
    std::string out = c->name + "(";
    for (size_t i = 0; i < c->args.size(); ++i) {
        if (i > 0) out += ", ";
        out += printExpr(c->args[i].get());
    }
    out += ")";
    if (c->resultSize != 1) out += "[" + std::to_string(c->resultSize) + "]";
    return out;
}

std::string statements(const StmtList& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += "; ";
        out += printStmt(list[i].get());
    }
    return out;
}

// Prints name(var){...} with the joiner between blocks, so a Fallback with var x and two blocks
// prints "Fallback(x){Block{...} || Block{...}}".
std::string group(const char* name, const StmtList& blocks, const std::string& var, const char* joiner) {
    std::string out = std::string(name) + "(" + var + "){";
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) out += std::string(" ") + joiner + " ";
        out += printStmt(blocks[i].get());
    }
    return out + "}";
}

}  // namespace

std::string printExpr(const Expr* expr) {
    if (expr == nullptr) return "<null>";
    switch (expr->kind) {
        // Literals are serialized as JSON, so string literals appear quoted and escaped.
        case ExprKind::Literal: return boost::json::serialize(static_cast<const LiteralExpr*>(expr)->value);
        case ExprKind::FieldRef: return fieldRef(*static_cast<const FieldRefExpr*>(expr));
        case ExprKind::Binary: {
            auto b = static_cast<const BinaryExpr*>(expr);
            // Operators print in prefix form using the token type name, as in "(op left right)".
            return "(" + tokenTypeName(b->op) + " " + printExpr(b->left.get()) + " " + printExpr(b->right.get()) + ")";
        }
        case ExprKind::Unary: {
            auto u = static_cast<const UnaryExpr*>(expr);
            return "(" + tokenTypeName(u->op) + " " + printExpr(u->operand.get()) + ")";
        }
        case ExprKind::Call: return call(static_cast<const CallExpr*>(expr));
        case ExprKind::Array: {
            auto a = static_cast<const ArrayExpr*>(expr);
            std::string out = "[";
            for (size_t i = 0; i < a->elements.size(); ++i) {
                if (i > 0) out += ", ";
                out += printExpr(a->elements[i].get());
            }
            return out + "]";
        }
        case ExprKind::KeywordArg: {
            auto k = static_cast<const KeywordArgExpr*>(expr);
            return k->name + "=" + printExpr(k->value.get());
        }
        case ExprKind::Duration: {
            auto d = static_cast<const DurationExpr*>(expr);
            return "Duration(" + d->text + "=" + std::to_string(d->seconds) + ")";
        }
    }
    // Reached only for a kind value outside the enumerators the switch handles.
    return "?";
}

std::string printStmt(const Stmt* stmt) {
    if (stmt == nullptr) return "<null>";
    switch (stmt->kind) {
        case StmtKind::Rule: {
            auto r = static_cast<const RuleStmt*>(stmt);
            std::string out = "Rule{";
            // Arrows print only when the input or output list is non-empty, and alternative calls
            // are joined by " || ".
            if (!r->inputFields.empty()) out += fieldList(r->inputFields) + " => ";
            for (size_t i = 0; i < r->calls.size(); ++i) {
                if (i > 0) out += " || ";
                out += call(r->calls[i].get());
            }
            if (!r->outputFields.empty()) out += " => " + fieldList(r->outputFields);
            return out + "}";
        }
        case StmtKind::Expr: {
            auto e = static_cast<const ExprStmt*>(stmt);
            std::string out = "Expr{" + printExpr(e->expr.get());
            if (!e->outputFields.empty()) out += " => " + fieldList(e->outputFields);
            return out + "}";
        }
        case StmtKind::If: {
            auto i = static_cast<const IfStmt*>(stmt);
            std::string out = "If(" + printExpr(i->condition.get()) + "){" + statements(i->thenBranch) + "}";
            // An empty else branch prints the same as having none.
            if (!i->elseBranch.empty()) out += "Else{" + statements(i->elseBranch) + "}";
            return out;
        }
        case StmtKind::Switch: {
            auto s = static_cast<const SwitchStmt*>(stmt);
            std::string out = "Switch(" + printExpr(s->value.get()) + "){";
            for (size_t i = 0; i < s->cases.size(); ++i) {
                if (i > 0) out += " ";
                const SwitchCase& c = s->cases[i];
                // A case without a value prints as the default case, and every case body ends with
                // ";".
                out += c.value ? "Case " + printExpr(c.value.get()) + ": " : std::string("Default: ");
                out += statements(c.body) + ";";
            }
            return out + "}";
        }
        case StmtKind::Mark: return "Mark(" + static_cast<const MarkStmt*>(stmt)->label + ")";
        case StmtKind::Jump: return "Jump(" + static_cast<const JumpStmt*>(stmt)->label + ")";
        case StmtKind::JumpIf: {
            auto j = static_cast<const JumpIfStmt*>(stmt);
            return "JumpIf(:" + j->field + " = " + boost::json::serialize(j->compareValue) + " -> " + j->label + ")";
        }
        case StmtKind::Pipeline: {
            auto p = static_cast<const PipelineStmt*>(stmt);
            std::string out = "Pipeline{";
            if (!p->inputFields.empty()) out += fieldList(p->inputFields) + " => ";
            for (size_t i = 0; i < p->stages.size(); ++i) {
                // The separator before each stage after the first depends on that stage's kind:
                // ForEach gives " | ", and any other kind gives " => ".
                if (i > 0) out += p->stages[i].kind == PipelineStageKind::ForEach ? " | " : " => ";
                out += call(p->stages[i].call.get());
            }
            if (!p->outputFields.empty()) out += " => " + fieldList(p->outputFields);
            return out + "}";
        }
        case StmtKind::ForEach: {
            auto f = static_cast<const ForEachStmt*>(stmt);
            std::string out = "ForEach{";
            for (size_t i = 0; i < f->calls.size(); ++i) {
                if (i > 0) out += ", ";
                out += call(f->calls[i].get());
            }
            if (!f->outputFields.empty()) out += " => " + fieldList(f->outputFields);
            return out + "}";
        }
        case StmtKind::Block: {
            auto b = static_cast<const BlockStmt*>(stmt);
            std::string out = "Block{" + statements(b->statements) + "}";
            // The output variable prints only when it is set.
            if (!b->outputVar.empty()) out += "(:" + b->outputVar + ")";
            return out;
        }
        case StmtKind::Fallback: {
            auto f = static_cast<const FallbackStmt*>(stmt);
            return group("Fallback", f->blocks, f->outputVar, "||");
        }
        case StmtKind::Parallel: {
            auto p = static_cast<const ParallelStmt*>(stmt);
            return group("Parallel", p->blocks, p->outputVar, "++");
        }
    }
    return "?";
}

std::vector<std::string> printStatements(const RuleChain& chain) {
    std::vector<std::string> out;
    for (const auto& s : chain.statements) out.push_back(printStmt(s.get()));
    return out;
}

std::string printChain(const RuleChain& chain) {
    std::string out;
    for (const auto& s : printStatements(chain)) {
        if (!out.empty()) out += "\n";
        out += s;
    }
    return out;
}

std::vector<std::string> dumpTokens(const std::string& text) {
    Lexer lexer(text);
    std::vector<std::string> out;
    // The loop ends after EndOfInput, which is kept as the last line; tokens that carry text,
    // including Error, add their lexeme after the type name.
    for (;;) {
        Token t = lexer.next();
        std::string line = tokenTypeName(t.type);
        switch (t.type) {
            case TokenType::Integer:
            case TokenType::Float:
            case TokenType::String:
            case TokenType::Date:
            case TokenType::Regex:
            case TokenType::Duration:
            case TokenType::Table:
            case TokenType::Field:
            case TokenType::TableField:
            case TokenType::Identifier:
            case TokenType::Error: line += " " + t.lexeme; break;
            default: break;
        }
        out.push_back(line);
        if (t.type == TokenType::EndOfInput) break;
    }
    return out;
}

ParseOutcome parseText(const std::string& text, bool full, bool multi) {
    ParseOutcome out;
    Lexer lexer(text);
    // full selects ParseMode::Full over RulesOnly, and multi is passed through to the parser
    // unchanged.
    Parser parser(lexer, full ? ParseMode::Full : ParseMode::RulesOnly, multi);
    // The callback is set before parse so that every error is collected into out; it holds out by
    // reference, which stays valid because the parser is destroyed before out is returned.
    parser.setErrorCallback([&out](const ParseError& e) { out.errors.push_back(e); });
    out.chain = parser.parse();
    out.hadError = parser.hadError();
    return out;
}

}  // namespace parser_test
