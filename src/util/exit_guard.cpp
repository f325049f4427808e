#include "util/exit_guard.h"

#include <mutex>
#include <set>

namespace Morvane::exitguard {
namespace {

std::mutex temporariesMutex;
std::set<std::filesystem::path>& temporaries() {
    static std::set<std::filesystem::path> paths;
    return paths;
}

}  // namespace

std::shared_mutex& writeGate() {
    static std::shared_mutex gate;
    return gate;
}

void addTemporary(std::filesystem::path const& path) {
    std::lock_guard<std::mutex> guard(temporariesMutex);
    temporaries().insert(path);
}

void forgetTemporary(std::filesystem::path const& path) {
    std::lock_guard<std::mutex> guard(temporariesMutex);
    temporaries().erase(path);
}

void removeTemporaries() {
    std::lock_guard<std::mutex> guard(temporariesMutex);
    for (auto const& path : temporaries()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    temporaries().clear();
}

}  // namespace Morvane::exitguard
