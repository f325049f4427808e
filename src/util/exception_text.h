#pragma once
// The words of the exception being handled, for the handlers that turn an error of one table into
// that table's failure and let the run go on.
#include <exception>
#include <string>

namespace Morvane {

// Called inside a handler: the what() of a standard exception, or a thrown text itself. An
// exception of any other kind gets a text too: rethrown, it would leave the calling handler before
// its clean-up.
inline std::string currentExceptionText() {
    try {
        throw;
    } catch (std::exception const& e) {
        return e.what();
    } catch (std::string const& text) {
        return text;
    } catch (char const* text) {
        return text != nullptr ? text : "an error without a message";
    } catch (...) {
        return "an error of an unknown kind";
    }
}

}  // namespace Morvane
