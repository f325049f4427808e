#pragma once
// The exceptions of the rule core: a rule that cannot be built (BadInput), a rule that fails on
// one row (RuntimeMapError), and a rule name that nothing registered (NoSuchRule).
#include <exception>
#include <string>

// Set-up error of a rule: bad parameters, bad field references, unsupported combinations.
class BadInput : public std::exception {
public:
    explicit BadInput(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Failure of a rule on one row; the row is skipped.
class RuntimeMapError : public std::exception {
public:
    explicit RuntimeMapError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class NoSuchRule : public std::exception {
public:
    explicit NoSuchRule(const std::string& name) : message_("The declared rule `" + name + "' is undefined.") {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};
