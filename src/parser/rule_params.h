#pragma once
// The JSON forms of rule parameters that both rule-text syntaxes produce and every rule creator
// reads. Objects are told apart by their "@type" member.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace rule_params {

// {"@type": "Date", "year", "month", "day", "hour", "minute", "second"} of determineDate(text).
boost::json::value dateParameter(const std::string& text);
// Whether the text of a date literal names a day of the calendar ('2023-13-01' does not).
bool namesADate(const std::string& text);

// {"@type": "Regex", "regex": pattern}, the pattern not compiled.
boost::json::value regexParameter(const std::string& pattern);

// The same, after compiling the pattern; a malformed pattern raises the regular-expression error.
boost::json::value compiledRegexParameter(const std::string& pattern);

// {"@type": "TableField", "table": table, "field": field}; an absent part is the empty string.
boost::json::value tableFieldParameter(const std::string& table, const std::string& field);

// {"@type": "KeywordParameter", <name>: value}: always exactly two members, "@type" first.
boost::json::value keywordParameter(const std::string& name, boost::json::value value);

// A keyword's name without the blanks around it: the older syntax keeps them (`all = [:a]` names
// "all ").
std::string_view keywordName(std::string_view key);
// The value of a keyword parameter under `name` (see keywordName); null when it has none.
const boost::json::value* keywordValue(const boost::json::object& keyword, std::string_view name);

}  // namespace rule_params
