#pragma once
// The exception of every syntax error of both rule-text syntaxes, and of the handler defaults
// that reject a construct.
#include <exception>
#include <string>

class SyntaxError : public std::exception {
public:
    explicit SyntaxError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
};
