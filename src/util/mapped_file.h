#pragma once
// A read-only memory map of a whole file, released when the object goes.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace Morvane {

class MappedFile {
public:
    MappedFile() = default;
    // Maps the whole file read-only. Throws std::system_error on failure; an empty file fails
    // with EINVAL, as mmap itself does for a zero length.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool isOpen() const { return data_ != nullptr; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

    // Tells the kernel the mapping will be read front to back (more read-ahead).
    void adviseSequential() const;
    // Unmaps now; the object is then closed.
    void release();

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace Morvane
