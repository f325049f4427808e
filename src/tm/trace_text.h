#pragma once
// How a table log shows a row's values in its trace lines and in the lines of a skipped row: the
// values come from outside the program, so each is shown as Morvane::shownValue shows a value's
// text (escaped, and cut past 200 characters with its length).
#include <string>

class Value;

// NULL, TRUE or FALSE, a text between double quotes, any other value as it prints.
std::string traceText(Value const* value);
// The value as it prints, without quotes; "NULL" for no value.
std::string shownPrintedValue(Value const* value);
