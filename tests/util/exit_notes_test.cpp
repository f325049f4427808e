// The notes an exit on a signal says before its closing line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/exit_guard.h"

namespace {

// Each owner pointer registers a callback; exitNotes calls the callbacks in the order they were
// added and keeps only the texts that are not empty.
TEST(ExitNotes, OnlyNotesWithSomethingToSayAndOnlyWhileTheirOwnerIsRegistered) {
    int first = 0;
    int second = 0;
    int third = 0;
    std::string said;
    Morvane::exitguard::addExitNote(&first, [] { return std::string("Failed to reconnect 12 times in all"); });
    // The lambda holds said by reference, so each exitNotes call reads its current value: empty at
    // first, then "now something".
    Morvane::exitguard::addExitNote(&second, [&said] { return said; });
    Morvane::exitguard::addExitNote(&third, [] { return std::string("a third total"); });
    EXPECT_EQ(Morvane::exitguard::exitNotes(),
              (std::vector<std::string>{"Failed to reconnect 12 times in all", "a third total"}))
        << "an empty note says nothing";
    said = "now something";
    // Once it has something to say, the second note takes its place between the others, in the
    // order of registration.
    EXPECT_EQ(Morvane::exitguard::exitNotes(),
              (std::vector<std::string>{"Failed to reconnect 12 times in all", "now something", "a third total"}));
    Morvane::exitguard::removeExitNote(&first);
    Morvane::exitguard::removeExitNote(&third);
    Morvane::exitguard::removeExitNote(&third);  // twice: nothing more happens
    EXPECT_EQ(Morvane::exitguard::exitNotes(), (std::vector<std::string>{"now something"}));
    // With its last owner removed, no note is left.
    Morvane::exitguard::removeExitNote(&second);
    EXPECT_TRUE(Morvane::exitguard::exitNotes().empty());
}

}  // namespace
