#pragma once
// One error reported by the parser of the current syntax, with the position it was found at.
#include <exception>
#include <string>

#include "parser/token.h"

namespace etl_parser {

class ParseError : public std::exception {
public:
    ParseError(std::string message, SourceLocation location)
        : message(std::move(message)), formatted(location.toString() + ": " + this->message), location(location) {}
    // "line:column: message"
    const char* what() const noexcept override { return formatted.c_str(); }

    std::string message;
    std::string formatted;
    SourceLocation location;
};

}  // namespace etl_parser
