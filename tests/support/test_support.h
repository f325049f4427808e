#pragma once
// Helpers shared by the tests of every folder.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane_test {

// A fresh folder below the system temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);
// Writes `content` gzip-compressed.
void writeGzipFile(const std::filesystem::path& path, const std::string& content);
std::string readGzipFile(const std::filesystem::path& path);

// Copies into `to` the files below `from` that version control holds, as they stand in the work
// tree: never what a run of the demo or of a test left there. A folder outside a git work tree (an
// unpacked release) holds only what it was shipped with, and is copied whole.
void copyTrackedFiles(const std::filesystem::path& from, const std::filesystem::path& to);

// The connection strings of the throwaway servers that scripts/test starts, taken from
// MORVANE_TEST_PG, MORVANE_TEST_MARIADB and MORVANE_TEST_PG_ODBC.
std::optional<std::string> serverConnection(const char* variable);

// A text as a quoted string of the configuration file, its quotes and backslashes escaped.
std::string quotedForConfiguration(const std::string& text);

}  // namespace morvane_test

// Skips the current test, with a visible message, when the named server variable is unset.
#define MORVANE_REQUIRE_SERVER(var, out)                                                        \
    auto out##_opt = ::morvane_test::serverConnection(var);                                     \
    if (!out##_opt) GTEST_SKIP() << "no test server: set " var " (scripts/test starts one)";    \
    const std::string out = *out##_opt

// Skips the current test, naming the folder, when the shared fixtures (../shared/fixtures beside
// the project) are absent, as in a lone clone; under CI=true their absence fails the test.
#define MORVANE_REQUIRE_FIXTURES()                                                                      \
    do {                                                                                                \
        if (!std::filesystem::is_directory(MORVANE_FIXTURES_DIR)) {                                     \
            const char* ci = std::getenv("CI");                                                         \
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "missing folder " MORVANE_FIXTURES_DIR; \
            GTEST_SKIP() << "needs the shared fixtures folder " MORVANE_FIXTURES_DIR;                   \
        }                                                                                               \
    } while (0)
