/*
 * Checks the reader for safetensors data, both from bytes in memory and from a mapped file. A file
 * is an eight-byte length, a JSON header with type, shape and offsets per tensor, and then the raw
 * data; WeightStore looks tensors up by prefixed name and returns them as floats. Well-formed
 * input is written by the shared helper, while damaged input is put together by hand with
 * with_header. Bad headers, absent names and wrong shapes must each give an error whose text names
 * the problem.
 */
#include "nembra_embed/safetensors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "test_util.h"

namespace quillo::nembra_embed {
namespace {

// Builds a file image around any header text, with zero bytes as data. The length field normally
// holds the true header size; claimed_len replaces it so that a file can lie about itself. The
// value ~0ull means no replacement and so cannot itself be claimed.
std::string with_header(const std::string& header, std::size_t data_bytes, std::uint64_t claimed_len = ~0ull) {
    std::string out(8, '\0');
    std::uint64_t len = claimed_len == ~0ull ? header.size() : claimed_len;
    // The length is stored with its lowest byte first, whatever the machine: 1000 = 3·256 + 232 is
    // written as 232, 3 and six zeros.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((len >> (8 * i)) & 0xff);
    return out + header + std::string(data_bytes, '\0');
}

// The values sit at the edges of each type. 65504 is the largest finite half, and 6.0e-8 is
// rounded to the smallest subnormal half, about 5.96e-8. BF16 keeps only 8 significant bits, so
// 1e30 is compared with a tolerance of one percent.
TEST(NembraSafeTensors, RoundTripConvertsEveryStoredTypeToF32) {
    std::map<std::string, TensorToWrite> tensors = {
        {"a.f32", {DType::F32, {2, 3}, {1, -2, 3.5f, 0, 1e-8f, -7}}},
        {"a.f16", {DType::F16, {4}, {1, -0.5f, 65504.0f, 6.0e-8f}}},
        {"a.bf16", {DType::BF16, {1, 3}, {1, -3.0f, 1.0e30f}}},
        {"empty", {DType::F32, {0, 5}, {}}},
    };
    auto file = SafeTensorsFile::from_bytes(safetensors_bytes(tensors));
    ASSERT_TRUE(file.has_value()) << file.error().message;
    WeightStore store(*file);
    auto a = store.pp("a");
    EXPECT_EQ(a.get("f32", {2, 3})->to_vector(), (std::vector<float>{1, -2, 3.5f, 0, 1e-8f, -7}));
    auto h = a.get("f16", {4});
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ((*h)[0], 1.0f);
    EXPECT_EQ((*h)[1], -0.5f);
    EXPECT_EQ((*h)[2], 65504.0f);
    EXPECT_NEAR((*h)[3], 5.96e-8f, 1e-9f);  // subnormal half
    auto b = a.get("bf16", {1, 3});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ((*b)[1], -3.0f);
    EXPECT_NEAR((*b)[2], 1.0e30f, 1.0e28f);
    EXPECT_EQ(store.get("empty", {0, 5})->numel(), 0u);
}

TEST(NembraSafeTensors, MissingNameAndWrongShapeAreClearErrors) {
    auto file = SafeTensorsFile::from_bytes(safetensors_bytes({{"m.mlp.w", {DType::F32, {2, 2}, {1, 2, 3, 4}}}}));
    ASSERT_TRUE(file.has_value());
    WeightStore store = WeightStore(*file).pp("m").pp("mlp");
    auto missing = store.get("v", {2, 2});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "cannot find tensor m.mlp.v");
    // Both shapes hold four values, so comparing element counts would not be enough; the
    // dimensions themselves must match.
    auto shape = store.get("w", {4});
    ASSERT_FALSE(shape.has_value());
    EXPECT_EQ(shape.error().message, "shape mismatch for m.mlp.w, expected (4), got (2, 2)");
}

TEST(NembraSafeTensors, LyingHeadersAreRefusedWithoutReadingOutside) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* needle;
    };
    // Two cases aim at wrapping 64-bit sums. A claimed length of 2^64 - 4 plus the 8 bytes of the
    // length field wraps to 4, which looks smaller than the file. In the overflowing shape, 2^32 ·
    // 2^32 wraps to 0, which would agree with the empty offsets [0,0]. The plain mismatch case has
    // 3 floats, which need 12 bytes, but offsets that span 8.
    const std::vector<Case> cases = {
        {"shorter than the length field", std::string(5, '\0'), "too short"},
        {"header length beyond the file", with_header("{}", 0, 1000), "header claims 1000 bytes"},
        {"header length near 2^64", with_header("{}", 0, ~0ull - 3), "header claims"},
        {"offsets beyond the data", with_header(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4),
         "lie outside"},
        {"end before begin", with_header(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", 4),
         "lie outside"},
        {"byte count disagrees with the shape",
         with_header(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8), "need 12"},
        {"shape product overflows",
         with_header(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,0]}})", 0),
         "too large"},
        {"negative shape", with_header(R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,0]}})", 0),
         "non-negative"},
        {"unknown dtype", with_header(R"({"w":{"dtype":"Q4","shape":[1],"data_offsets":[0,1]}})", 1), "unknown dtype"},
        {"missing offsets", with_header(R"({"w":{"dtype":"F32","shape":[1]}})", 4), "data_offsets"},
        {"not JSON", with_header("{\"w\": [", 0), "not valid JSON"},
        {"not an object", with_header("[1]", 0), "not a JSON object"},
        {"repeated name",
         with_header(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
                     4),
         "repeats the key \"w\""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto r = SafeTensorsFile::from_bytes(tc.bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().message.find(tc.needle), std::string::npos) << r.error().message;
    }
}

TEST(NembraSafeTensors, FileIsMappedAndMetadataIgnored) {
    auto path = std::filesystem::temp_directory_path() / fmt::format("nembra-st-{}.safetensors", getpid());
    std::string header = R"({"__metadata__":{"format":"pt"},"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    // No zero data is requested because the real float bytes are appended next; the header's
    // offsets 0 to 8 refer to those.
    std::string bytes = with_header(header, 0);
    float v[2] = {1.5f, -2.5f};
    bytes.append(reinterpret_cast<const char*>(v), 8);
    {
        // The inner scope closes the stream, so the bytes have reached the file before it is
        // mapped.
        std::ofstream f(path, std::ios::binary);
        f << bytes;
    }
    auto store = WeightStore::open(path);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    auto w = store->get("w", {2});
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->to_vector(), (std::vector<float>{1.5f, -2.5f}));
    std::filesystem::remove(path);  // the mapping keeps the data alive
    EXPECT_EQ((*w)[1], -2.5f);

    // The path was removed above, so opening it again exercises the error for a file that does not
    // exist.
    auto missing = WeightStore::open(path);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message.starts_with("mapping ")) << missing.error().message;
}

}  // namespace
}  // namespace quillo::nembra_embed
