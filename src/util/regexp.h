#pragma once
// A compiled regular expression given as a rule parameter, with its JSON form
// {"@type": "Regex", "regex": pattern}.
#include <string>

#include <boost/json.hpp>
#include <boost/regex.hpp>

namespace Morvane {

class Regexp {
public:
    // Compiles `pattern` with ECMAScript (Perl) syntax, case-sensitive, with sub-matches.
    // A malformed pattern raises boost::regex_error.
    explicit Regexp(std::string const& pattern);

    std::string const& getPattern() const { return pattern; }
    boost::regex const& getRegex() const { return regex; }

private:
    std::string pattern;
    boost::regex regex;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& json, Regexp const& regexp);
// Reads {"@type": "Regex", "regex": ...}; another "@type" raises std::out_of_range,
// missing or mistyped members raise the JSON library's error.
Regexp tag_invoke(boost::json::value_to_tag<Regexp>, boost::json::value const& json);

}  // namespace Morvane
