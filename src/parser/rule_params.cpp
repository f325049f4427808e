/*
 * Builds the JSON objects that stand for rule parameters, and reads keyword values back out of
 * them. Dates, compiled patterns and table fields are converted from the util types by
 * boost::json::value_from; the plain regex and keyword objects are assembled member by member,
 * with "@type" inserted first.
 */
#include "parser/rule_params.h"

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "util/date.h"
#include "util/regexp.h"
#include "util/table_field.h"

namespace rule_params {

boost::json::value dateParameter(const std::string& text) { return boost::json::value_from(determineDate(text)); }

bool namesADate(const std::string& text) { return Morvane::readDateText(text).has_value(); }

boost::json::value regexParameter(const std::string& pattern) {
    boost::json::object o;
    o["@type"] = "Regex";
    o["regex"] = pattern;
    return o;
}

boost::json::value compiledRegexParameter(const std::string& pattern) {
    return boost::json::value_from(Morvane::Regexp(pattern));
}

boost::json::value tableFieldParameter(const std::string& table, const std::string& field) {
    return boost::json::value_from(Morvane::TableField(table, field));
}

boost::json::value keywordParameter(const std::string& name, boost::json::value value) {
    boost::json::object o;
    o["@type"] = "KeywordParameter";
    o[name] = std::move(value);
    return o;
}

// Trims blanks on both sides. For " all ", the first non-blank is at 1 and the last at 3, so the
// length is 3 and "all" remains; an all-blank key gives an empty view.
std::string_view keywordName(std::string_view key) {
    const auto first = key.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return key.substr(first, key.find_last_not_of(" \t\r\n") - first + 1);
}

const boost::json::value* keywordValue(const boost::json::object& keyword, std::string_view name) {
    for (const auto& member : keyword)
        if (member.key() != "@type" && keywordName(member.key()) == name) return &member.value();
    return nullptr;
}

}  // namespace rule_params
