#pragma once
// The exceptions of the rule core: a rule that cannot be built (BadInput), a rule that fails on
// one row (RuntimeMapError), and a rule name that nothing registered (NoSuchRule).
#include <cstdint>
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

// The most elements an ARRAY (or TUPLE) built on one row may hold: the row's array is held in
// memory whole, and a count taken from the data (Fill("v", :n), Split over a long cell, the
// results of a block) could otherwise ask for billions of them.
inline constexpr std::uint64_t kMaxArrayElements = 1000000;

// Fails the row when an array of `elements` elements built by `ruleName` would pass the cap.
inline void checkArrayElements(std::uint64_t elements, std::string const& ruleName) {
    if (elements > kMaxArrayElements)
        throw RuntimeMapError("`" + ruleName + "': the result would hold " + std::to_string(elements) +
                              " elements, more than the " + std::to_string(kMaxArrayElements) +
                              " an array may hold in one row");
}

class NoSuchRule : public std::exception {
public:
    explicit NoSuchRule(const std::string& name) : message_("The declared rule `" + name + "' is undefined.") {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};
