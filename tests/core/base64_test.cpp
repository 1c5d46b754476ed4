/*
 * Checks Base64Encode and Base64Decode both ways on known pairs, including a four-byte input
 * holding NUL and 0xFF. Decoding must return nullopt for bad padding, padding in the middle, stray
 * characters or spaces.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace zk {
namespace {

TEST(Base64, KnownVectorsRoundTrip) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\r\n", 4), "AP8NCg=="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Base64Encode(plain), encoded);
        EXPECT_EQ(Base64Decode(encoded), plain);
    }
}

TEST(Base64, RejectsDamagedText) {
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg=", "Zm 9"})
        EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
}

} // namespace
} // namespace zk
