#pragma once
// The configuration library: reads a configuration file, checks it against a grammar given as
// constant records, and answers look-ups by paths of words. The grammar is plain data
// (see app/etlconfig_grammar.h); nothing here knows its blocks or statements.
//
// Every record field is one 64-bit word, so the layouts below are fixed and checked.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#ifdef __cplusplus
#include <string>
#include <string_view>
#include <vector>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A value parser turns the checked text of a value into its result. For the result letter 's'
// `result` points to a `char*` that receives a malloc'ed copy (the library frees it); for 'i' it
// points to an int64_t. Returns 0 on success, non-zero when the text cannot be represented.
typedef int (*ct_parse_fn)(const char* text, void* result);

// Value kind: name, regular expression the whole value must match, message for a value that
// does not match, parser, result type letter ('s' or 'i') in the low byte.
typedef struct ct_value_kind {
    const char* name;
    const char* regex;
    const char* message;
    ct_parse_fn parse;
    uint64_t type;
} ct_value_kind;

// List record: a block body (items are groups, closer "}") or a group (items are statements,
// closer null). The top-level list is a body with a null closer.
typedef struct ct_list {
    const char* closer;
    const void* const* items;
    uint64_t count;
    uint64_t reserved;
} ct_list;

// Statement record. `pattern` has one letter per element: 'p' the path word (one of `paths`),
// 'c' a constant word, 'v' a value; `elements` holds, in order, a text per 'c' and a
// ct_value_kind pointer per 'v'. `body` is the list a block statement opens, else null.
// `flags` is 0, or CT_REPEATABLE for a statement that may be given more than once in its block.
typedef struct ct_statement {
    const char* const* paths;
    uint64_t path_count;
    const char* pattern;
    const void* const* elements;
    const ct_list* body;
    uint64_t flags;
} ct_statement;

#define CT_REPEATABLE 1u

// Block-comment pair: opener and closer.
typedef struct ct_comment_pair {
    const char* opener;
    const char* closer;
} ct_comment_pair;

// Lexical settings: line-comment openers, block-comment pairs, then in the last word a 32-bit
// pair count, the quote byte, the escape byte and two zero bytes.
typedef struct ct_lexical {
    const char* const* line_comments;
    uint64_t line_comment_count;
    const ct_comment_pair* block_comments;
    uint32_t block_comment_count;
    char quote;
    char escape;
    char reserved[2];
} ct_lexical;

typedef struct ct_root {
    const ct_list* top;
    const ct_lexical* lexical;
    uint64_t reserved[2];
} ct_root;

// The caller's storage for one configuration. Zero it (or let __vm__ do so) before the first
// call; __free_config__ releases what the library keeps in it.
typedef struct ct_context {
    void* state;
} ct_context;

// Reads and checks the file at `path` against `root` (a ct_root). Returns 0 when the file was
// read and is valid, non-zero otherwise; the errors are then available from __get_errors__.
// The context is filled without looking at what it held: free it before reusing it.
int __vm__(ct_context* context, const char* path, const void* root);

// Writes every collected error, one per line, to `out` (standard error when null) and returns
// them as one text, valid until __free_config__. Returns null for a context without errors.
const char* __get_errors__(ct_context* context, FILE* out);

// Looks one setting up. `format` has one letter per slot: 'P' the slot holds a path word,
// 's' receives a `const char*`, 'i' receives a `const int64_t*`. Returns 1 when found, 0 when
// absent. Repeated calls with the same format and words deliver the next occurrence each time
// (a setting given once has one); after the last one a call returns 0, and the call after that
// starts again from the first.
// Delivered pointers stay valid until __free_config__.
int __get_data__(ct_context* context, const char* format, void** slots);

// Releases the context; it may then be used again.
void __free_config__(ct_context* context);

// The value parsers that grammars point their value kinds at.
int parse_string_to_string(const char* text, void* result);
int parse_int_to_int(const char* text, void* result);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(ct_root) == 32 && sizeof(ct_list) == 32 && sizeof(ct_statement) == 48 &&
                  sizeof(ct_value_kind) == 40 && sizeof(ct_lexical) == 32,
              "grammar records are made of 64-bit words");

namespace confparse {

// Parses `text` as if it were the file `fileName`: the same checks as __vm__, without reading a
// file. For tests and tools.
int parseText(ct_context* context, std::string_view text, std::string_view fileName, const ct_root* root);

// The errors collected by the last parse of `context`, in order of position.
std::vector<std::string> errors(const ct_context* context);

// The text with every password in it masked: values of `password=` and `pwd=` (any case, plain,
// quoted or in ODBC braces) and the password of `user:password@` in URIs become "***".
std::string maskSecrets(std::string_view text);

}  // namespace confparse
#endif
