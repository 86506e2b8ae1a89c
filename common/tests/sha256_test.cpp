/*
 * Checks SHA-256 against known digests, and checks that the same bytes give the same lowercase hex
 * whether hashed in one call, fed in pieces or read from a file.
 */
#include "quillo/common/sha256.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

namespace sha = quillo::sha256;

// The input is a std::string with its own length, so it can hold zero bytes.
struct Vector {
    std::string input;
    const char* hex;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
};

TEST(Sha256, KnownVectorsOneShotIncrementalAndFile) {
    quillo::testing::TempDir dir;
    for (const auto& v : kVectors) {
        EXPECT_EQ(sha::hex(v.input), v.hex);

        // The pieces are 1, 4, 13, 40 and so on bytes long, and substr shortens the last one. For
        // the empty input update is not called at all.
        sha::Hasher h;
        // Uneven pieces, so block boundaries fall inside updates.
        for (std::size_t pos = 0, step = 1; pos < v.input.size(); pos += step, step = step * 3 + 1)
            h.update(std::string_view(v.input).substr(pos, step));
        EXPECT_EQ(h.finish_hex(), v.hex);

        quillo::testing::spit(dir / "f", v.input);
        auto f = sha::file_hex(dir / "f");
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_EQ(*f, v.hex);
    }
}

TEST(Sha256, BinaryBytesAndEveryIncrementalSplitAgree) {
    std::string data;
    // The cast keeps the low eight bits, so i = 7 gives 259 - 256 = 3. As 37 is odd, the 200
    // values are all different.
    for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(i * 37));
    data[5] = '\0';
    const std::string whole = sha::hex(data);
    EXPECT_EQ(whole.size(), 64u);
    EXPECT_EQ(whole.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Both ends are included, so each side is empty once.
    for (std::size_t cut = 0; cut <= data.size(); ++cut) {
        sha::Hasher h;
        h.update(std::string_view(data).substr(0, cut)).update(std::string_view(data).substr(cut));
        ASSERT_EQ(h.finish_hex(), whole) << "cut at " << cut;
    }
}

TEST(Sha256, FinishStartsOver) {
    sha::Hasher h;
    h.update("abc");
    EXPECT_EQ(h.finish_hex(), kVectors[1].hex);
    // No update came in between, so this is the digest of empty input, which is entry 0 of the
    // table.
    EXPECT_EQ(h.finish_hex(), kVectors[0].hex);
    h.update("abc");
    // The bytes already fed must move along with the hasher.
    sha::Hasher moved = std::move(h);
    EXPECT_EQ(moved.finish_hex(), kVectors[1].hex);
}

TEST(Sha256, FileErrorsAndCancel) {
    quillo::testing::TempDir dir;
    auto missing = sha::file_hex(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("Could not open"), std::string::npos);
    quillo::testing::spit(dir / "f", "x");
    // Set before the call, so even a file of one byte must be canceled.
    std::atomic<bool> cancel{true};
    auto c = sha::file_hex(dir / "f", &cancel);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "Canceled.");
}

TEST(Sha256, HexOfBytes) {
    // 0x0f checks that the leading zero of a byte is kept.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(sha::to_hex(bytes), "000fa0ff");
}

}  // namespace
