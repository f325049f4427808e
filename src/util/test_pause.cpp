#include "util/test_pause.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace Morvane::testpause {

void at(std::string_view moment) {
    static std::string const setting = [] {
        char const* text = std::getenv("MORVANE_TEST_PAUSE");
        return std::string(text == nullptr ? "" : text);
    }();
    std::size_t const colon = setting.find(':');
    if (colon == std::string::npos || std::string_view(setting).substr(0, colon) != moment) return;
    std::filesystem::path const folder = setting.substr(colon + 1);
    // The process id, for the test that stops the run here.
    std::ofstream(folder / (std::string(moment) + ".paused")) << ::getpid() << '\n';
    std::error_code ec;
    while (!std::filesystem::exists(folder / "go", ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace Morvane::testpause
