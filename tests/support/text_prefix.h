#pragma once
// What a reader that can only be handed the start of a text must give: the text's first bytes, as
// many as fit in `limit`, ending on a whole UTF-8 character.
#include <gtest/gtest.h>

#include <string>

namespace morvane_test {

inline void expectWholeCharacterPrefix(const std::string& got, const std::string& whole, std::size_t limit) {
    ASSERT_LT(got.size(), whole.size()) << "the text arrived whole";
    EXPECT_LE(got.size(), limit);
    EXPECT_GT(got.size() + 4, limit) << "more was cut than the last character";
    EXPECT_EQ(whole.compare(0, got.size(), got), 0) << "not the start of the text";
    EXPECT_NE(static_cast<unsigned char>(whole[got.size()]) & 0xC0, 0x80) << "cut inside a character";
}

}  // namespace morvane_test
