/*
 * Owns a read-only private mapping of a whole file. The constructor opens the file, reads its
 * size, maps it and closes the descriptor at once. Moves hand the mapping over and leave the
 * source closed, and release unmaps it.
 */
#include "util/mapped_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace Morvane {

namespace {

[[noreturn]] void throwErrno(int err, const std::filesystem::path& path, const char* what) {
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + path.string());
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwErrno(errno, path, "cannot open");
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        throwErrno(err, path, "cannot stat");
    }
    if (st.st_size <= 0) {
        ::close(fd);
        throwErrno(EINVAL, path, "cannot map");
    }
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // Read right after mmap for the same reason; it matters only when the mapping failed.
    int err = errno;
    ::close(fd);  // the mapping keeps its own reference to the file
    if (p == MAP_FAILED) throwErrno(err, path, "cannot map");
    data_ = static_cast<const char*>(p);
    size_ = static_cast<std::size_t>(st.st_size);
}

MappedFile::~MappedFile() { release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this check, a self-move would unmap the mapping and then keep its dangling pointer.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void MappedFile::adviseSequential() const {
    if (data_) ::madvise(const_cast<char*>(data_), size_, MADV_SEQUENTIAL);
}

void MappedFile::release() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
    // Cleared so that a second release, or the destructor after one, does not unmap twice.
    data_ = nullptr;
    size_ = 0;
}

}  // namespace Morvane
