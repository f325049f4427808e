/*
 * Regexp compiles its pattern when built and keeps the source text, which is all the JSON form
 * stores. Reading JSON compiles the pattern again, so a malformed pattern fails there.
 */
#include "util/regexp.h"

#include <stdexcept>

namespace Morvane {

Regexp::Regexp(std::string const& pattern)
    : pattern(pattern), regex(pattern, boost::regex::ECMAScript) {}

void tag_invoke(boost::json::value_from_tag, boost::json::value& json, Regexp const& regexp) {
    boost::json::object object;
    object["@type"] = "Regex";
    object["regex"] = regexp.getPattern();
    json = std::move(object);
}

Regexp tag_invoke(boost::json::value_to_tag<Regexp>, boost::json::value const& json) {
    boost::json::object const& object = json.as_object();
    boost::json::string const& type = object.at("@type").as_string();
    // The type is checked before the pattern is read.
    if (type != "Regex")
        throw std::out_of_range("Object is `" + std::string(type) + "' expected `Regex'");
    return Regexp(std::string(object.at("regex").as_string()));
}

}  // namespace Morvane
