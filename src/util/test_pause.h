#pragma once
// A run held at a named moment of its work, for the tests of what a stop or a second run at that
// moment leaves: with MORVANE_TEST_PAUSE set to "<moment>:<folder>", the run writes
// "<folder>/<moment>.paused" (holding its process id) on reaching the moment and goes on once
// "<folder>/go" exists (a test that stops the run there never writes it). Without the variable,
// or at another moment, nothing. Several moments, "<moment>,<moment>:<folder>", hold the run at
// each in turn: at each it goes on once "<folder>/go" or "<folder>/<moment>.go" exists.
// Only a build with MORVANE_TEST_HOOKS has the hook: the library morvane_test_pause, which the
// tests and the binary morvane_with_test_pause link. The program morvane links
// morvane_no_test_pause, whose at() does nothing whatever the environment says.
#include <string_view>

namespace Morvane::testpause {

void at(std::string_view moment);

#ifdef MORVANE_TEST_HOOKS
// The same with the setting given ("<moment>:<folder>"), for the tests of the hook itself.
void at(std::string_view moment, std::string_view setting);
#endif

}  // namespace Morvane::testpause
