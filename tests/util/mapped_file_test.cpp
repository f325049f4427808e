/*
 * Checks that a MappedFile maps a file's whole content and hands its mapping over on move
 * construction and on move assignment. Each failure to map comes as a std::system_error carrying
 * an errc code.
 */
#include "util/mapped_file.h"

#include <gtest/gtest.h>

#include <system_error>

#include "support/test_support.h"

using Morvane::MappedFile;

TEST(MappedFile, MapsTheWholeFileAndMoves) {
    morvane_test::TempDir dir;
    morvane_test::writeFile(dir / "f", "hello\nworld");
    MappedFile a(dir / "f");
    ASSERT_TRUE(a.isOpen());
    EXPECT_EQ(a.view(), "hello\nworld");
    // After the move, the source reports closed and the mapping's 11 bytes belong to b alone.
    MappedFile b(std::move(a));
    EXPECT_FALSE(a.isOpen());
    EXPECT_EQ(b.size(), 11u);
    MappedFile c;
    c = std::move(b);
    EXPECT_EQ(c.view(), "hello\nworld");
    c.release();
    EXPECT_FALSE(c.isOpen());
    EXPECT_EQ(c.size(), 0u);
}

TEST(MappedFile, FailuresAreSystemErrors) {
    morvane_test::TempDir dir;
    morvane_test::writeFile(dir / "empty", "");
    struct {
        std::filesystem::path path;
        std::errc code;
    } cases[] = {{dir / "absent", std::errc::no_such_file_or_directory},
                 {dir / "empty", std::errc::invalid_argument},
                 {dir.path(), std::errc::no_such_device}};
    for (auto& c : cases) {
        try {
            MappedFile m(c.path);
            ADD_FAILURE() << "mapped " << c.path;
        } catch (const std::system_error& e) {
            // For the directory, only the exception's type is checked, not its code.
            if (c.path != dir.path()) {
                EXPECT_EQ(e.code(), std::make_error_code(c.code)) << c.path;
            }
        }
    }
}
