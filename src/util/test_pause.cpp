#include "util/test_pause.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

namespace Morvane::testpause {

#ifdef MORVANE_TEST_HOOKS

void at(std::string_view moment) {
    static std::string const setting = [] {
        char const* text = std::getenv("MORVANE_TEST_PAUSE");
        return std::string(text == nullptr ? "" : text);
    }();
    at(moment, setting);
}

void at(std::string_view moment, std::string_view setting) {
    std::size_t const colon = setting.find(':');
    if (colon == std::string_view::npos) return;
    bool named = false;
    for (std::string_view moments = setting.substr(0, colon); !named;) {
        std::size_t const comma = moments.find(',');
        named = moments.substr(0, comma) == moment;
        if (comma == std::string_view::npos) break;
        moments.remove_prefix(comma + 1);
    }
    if (!named) return;
    std::filesystem::path const folder(setting.substr(colon + 1));
    std::filesystem::path const paused = folder / (std::string(moment) + ".paused");
    {
        // Several threads may reach the moment at once (the key checks of several tables): the file
        // is written once, and whole, by a rename, so that the test waiting for it never reads it
        // empty or half written, nor sees it go again.
        static std::mutex writing;
        static std::set<std::filesystem::path> written;
        std::lock_guard<std::mutex> lock(writing);
        if (written.insert(paused).second) {
            std::filesystem::path const draft = folder / (std::string(moment) + ".paused-draft");
            std::ofstream(draft) << ::getpid() << '\n';
            std::error_code renamed;
            std::filesystem::rename(draft, paused, renamed);
        }
    }
    std::filesystem::path const own = folder / (std::string(moment) + ".go");
    std::error_code ec;
    while (!std::filesystem::exists(folder / "go", ec) && !std::filesystem::exists(own, ec))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

#else

// The program itself: no moment holds a run, whatever the environment says.
void at(std::string_view) {}

#endif

}  // namespace Morvane::testpause
