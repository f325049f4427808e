/*
 * Implements the shared test helpers: a uniquely named temporary folder that deletes itself,
 * whole-file reads and writes in plain and gzip form, a folder copy limited to what git tracks,
 * quoting for the configuration file and lookup of server connection variables. Files are opened
 * in binary mode, so content round-trips byte for byte. copyTrackedFiles gets its file list from a
 * spawned git whose standard output is read over a pipe. When that list cannot be had, it falls
 * back to a recursive copy of everything.
 */
#include "support/test_support.h"

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// Declared for posix_spawnp, which hands the test process's own environment on to git.
extern char** environ;

namespace morvane_test {

TempDir::TempDir() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    // Up to 100 random names are tried. create_directory returns false when the name already
    // exists, so a clash just moves on to the next number, and only 100 clashes in a row end in
    // the exception.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() / ("morvane-test-" + std::to_string(gen()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor; such a
    // folder is simply left behind.
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The state is checked only after writing, so a failure to open and a failure to write both
    // end in this exception.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeGzipFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    boost::iostreams::filtering_ostream out;
    out.push(boost::iostreams::gzip_compressor());
    out.push(file);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // reset() flushes the compressor and writes the gzip trailer into file. Checking file before
    // it would miss errors in the last block and the trailer.
    out.reset();
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string readGzipFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    boost::iostreams::filtering_istream in;
    in.push(boost::iostreams::gzip_decompressor());
    in.push(file);
    std::ostringstream ss;
    boost::iostreams::copy(in, ss);
    return ss.str();
}

namespace {

// The files below `folder` that git holds, relative to it; nothing when git cannot tell (no git, no
// work tree).
std::optional<std::vector<std::filesystem::path>> trackedFiles(const std::filesystem::path& folder) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 below still gives git the write
    // end as its stdout, because the copy dup2 makes does not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // git's complaints, such as those made outside a work tree, go to /dev/null instead of the
    // test output.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string dir = folder.string();
    // safe.directory: a checkout owned by another user (a CI container) is read all the same.
    const char* argv[] = {"git", "-c", "safe.directory=*", "-C", dir.c_str(), "ls-files", "-z", "--", ".", nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string listing;
    if (spawned == 0) {
        char buffer[4096];
        for (;;) {
            // The parent's write end is already closed above; otherwise read would never see
            // end-of-file while this process still held it.
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            // Zero is end-of-file; any other error stops reading with what was gathered so far.
            if (got <= 0) break;
            listing.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(out[0]);
    // A failed spawn left no child to wait for, so this returns before waitpid.
    if (spawned != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A nonzero exit, as outside a work tree, yields nullopt and so the whole-folder copy.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::vector<std::filesystem::path> files;
    for (std::size_t at = 0; at < listing.size();) {
        // Each name ends in a NUL; a last one without it runs to the end of the listing. For
        // "a\0b/c\0" the list is a and b/c.
        const std::size_t end = listing.find('\0', at);
        files.emplace_back(listing.substr(at, end - at));
        at = end == std::string::npos ? listing.size() : end + 1;
    }
    return files;
}

}  // namespace

void copyTrackedFiles(const std::filesystem::path& from, const std::filesystem::path& to) {
    const auto files = trackedFiles(from);
    if (!files) {
        // Without overwrite options, both this copy and copy_file below fail when `to` already
        // holds a file of the same name.
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
        return;
    }
    std::filesystem::create_directories(to);
    for (const std::filesystem::path& file : *files) {
        // A file deleted in the work tree is not there to copy.
        if (!std::filesystem::is_regular_file(from / file)) continue;
        std::filesystem::create_directories((to / file).parent_path());
        std::filesystem::copy_file(from / file, to / file);
    }
}

std::string quotedForConfiguration(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // For a"b\c the result is "a\"b\\c".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::optional<std::string> serverConnection(const char* variable) {
    const char* v = std::getenv(variable);
    // An empty value counts as unset, so MORVANE_REQUIRE_SERVER skips the test for it as well.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

}  // namespace morvane_test
