#pragma once
// One line of a TAB-separated vocabulary file, and each of its cells, read as the vocabulary table
// holds it. The vocabulary load of a database target and the era steps of a CSV target read every
// vocabulary line through here, so that a line one refuses the other refuses too.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cdm/cdm_tables.h"
#include "util/date.h"

// A cell read by its column: NULL, or a value of the column's kind (only the member of its kind is
// meaningful). `text` is the cell's text as the line holds it (NULL included); it lives as long as
// the line.
struct VocabCell {
    enum Kind : unsigned char { Null, Integer, Number, Date, Text };
    Kind kind = Null;
    long long integer = 0;
    double number = 0.0;
    Morvane::Date date;
    std::string_view text;
};

// Reads one cell as a value `column` can hold, the whole cell or nothing:
// - an empty cell is NULL; so are "NULL" and "\N" in a column of numbers or dates, as exports
//   write them;
// - integer and bigint: an optional '-' and digits only, within the column's range;
// - numeric: an optional sign, digits with an optional decimal point, an optional exponent, and a
//   finite number (no blanks, no "inf" or "nan", no hexadecimal);
// - date and timestamp: eight digits YYYYMMDD that name a day of the calendar;
// - text and varchar: any text without a NUL byte (the server holds a varchar to its width).
// False, with the reason in `why` ("is not a whole number"), when the cell is none of these, and
// for a NULL in a column that may not be empty.
bool readVocabCell(std::string_view text, CDM_Field const& column, VocabCell& cell, std::string& why);

// What a refused cell is called in messages: "<column> '<value>' <why>", the value shown cut.
std::string vocabCellRefusal(std::string_view text, CDM_Field const& column, std::string const& why);

// Reads a line (without its line end) of a file whose header has `fieldCount` fields: each field
// is read by the column its header name names (`columns[i]`, null for a name that names no column,
// whose field is taken as text as it is). `cells` gets one cell per field (when the line is read
// whole; reused from line to line). False, with the reason
// in `refusal`, when the load refuses the line: longer than a vocabulary line may be, another
// number of fields than the header, or a cell its column cannot hold.
bool readVocabLine(std::string_view line, std::vector<CDM_Field const*> const& columns, std::size_t fieldCount,
                   std::vector<VocabCell>& cells, std::string& refusal);

// What a reader of vocabulary files beside the load (the era steps of a CSV target, the concept
// look-ups over CSV vocabulary files) says of what it refuses, `label` naming the reader:
// - "<label>: <file> line <n> refused: <why>" for one line;
// - "<label>: <n> line(s) of <path> refused (...)" for all of a file's;
// - "<label>: <file> does not fit table <table>: <problem>" for a header line
//   (CDMTableAdapter::headerProblem, the load's check).
std::string vocabLineRefused(std::string_view label, std::string const& file, long long line, std::string const& why);
std::string vocabLinesRefused(std::string_view label, long long count, std::string const& path);
std::string vocabHeaderRefused(std::string_view label, std::string const& file, std::string const& table,
                               std::string const& problem);
