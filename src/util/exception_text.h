#pragma once
// The words of the exception being handled, for the handlers that turn an error of one table into
// that table's failure and let the run go on; and a server's words as a log line quotes them.
#include <exception>
#include <string>
#include <string_view>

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

// A message from outside the program, such as a database server's (which may name a site's table,
// key or trigger, or echo a row): the passwords of any connection string in it masked, then shown
// as shownOutsideMessage shows it, on one line and cut when long, so that it cannot begin a log
// line of its own.
std::string shownServerMessage(std::string_view text);

// shownServerMessage of an exception's what(): the form every log line quoting a caught error uses.
inline std::string errorText(std::exception const& error) { return shownServerMessage(error.what()); }

}  // namespace Morvane
