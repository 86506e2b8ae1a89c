/*
 * Checks that Base64 encoding and decoding reverse each other on known vectors, and that decoding
 * refuses text that encoding would not produce.
 */
#include "quillo/common/base64.h"

#include <gtest/gtest.h>

namespace quillo::base64 {
namespace {

TEST(Base64, RfcVectorsBothWays) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(encode(bytes), text);
        EXPECT_EQ(decode(text), bytes) << text;
    }
    // Long input stays on one line.
    EXPECT_EQ(encode(std::string(1000, 'x')).find('\n'), std::string::npos);
}

TEST(Base64, OnlyCanonicalTextDecodes) {
    // "Zh==" has the right shape, but its last digit carries non-zero bits beyond the one byte, so
    // only "Zg==" may stand for "f".
    for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9v\n", "Zm 9v", "Z===", "=Zg=", "Zm=v", "Zm9-", "Zm9v===="})
        EXPECT_FALSE(decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace quillo::base64
