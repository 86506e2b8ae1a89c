/*
 * Checks how an image is laid out as a token sequence and how the vectors of its bands are joined
 * again. Merged rows are split by band_rows, build_image_prompt turns the bands into ids,
 * three-axis positions and half-open token spans, and combine_bands uses those spans to weigh one
 * vector per band. The tests read the layout back from ids and positions, so they pin the order of
 * ids and the numbering that follows the image. Text queries are covered too, through their prefix
 * and length cap.
 */
#include "nembra_embed/image_prompt.h"

#include <gtest/gtest.h>

#include <numeric>

namespace quillo::nembra_embed {
namespace {

// The five ids differ, so a wrong id in a sequence shows which role was misplaced: 10 and 11 open
// the prompt, 12 is the placeholder, 13 closes it and 14 separates bands.
constexpr PromptIds kIds{10, 11, 12, 13, 14};

std::array<float, 3> at(const Sequence& s, std::size_t i) {
    return {s.positions.time[i], s.positions.height[i], s.positions.width[i]};
}

// The prefix is added on top of the 2047 kept ids, hence 2048 in total. The input counts up from
// 0, so a last id of 2046 proves the tail is cut and not the head.
TEST(ImagePrompt, QueryIdsKeepThePrefixAndAtMost2047Ids) {
    const std::uint32_t two[] = {5, 6};
    EXPECT_EQ(query_ids_from(99, two), (std::vector<std::uint32_t>{99, 5, 6}));
    std::vector<std::uint32_t> many(3000);
    std::iota(many.begin(), many.end(), 0u);
    auto ids = query_ids_from(99, many);
    ASSERT_EQ(ids.size(), 2048u);
    EXPECT_EQ(ids[0], 99u);
    EXPECT_EQ(ids[1], 0u);
    EXPECT_EQ(ids.back(), 2046u);
    EXPECT_EQ(query_ids_from(99, {}), (std::vector<std::uint32_t>{99}));
}

// Up to eight rows give one band per row. Beyond that there are eight bands, and the remainder
// goes to the first ones: 26 = 8·3 + 2, so two bands of 4 rows come before six of 3.
TEST(ImagePrompt, BandRows) {
    struct Case { std::size_t rows; std::vector<std::size_t> bands; };
    const Case cases[] = {
        {1, {1}},
        {3, {1, 1, 1}},
        {7, {1, 1, 1, 1, 1, 1, 1}},
        {8, {1, 1, 1, 1, 1, 1, 1, 1}},
        {10, {2, 2, 1, 1, 1, 1, 1, 1}},
        {20, {3, 3, 3, 3, 2, 2, 2, 2}},
        {26, {4, 4, 3, 3, 3, 3, 3, 3}},
    };
    for (const Case& c : cases) EXPECT_EQ(band_rows(c.rows), c.bands) << c.rows;
}

TEST(ImagePrompt, OneMergedRowHasNoMarker) {
    ImagePrompt p = build_image_prompt(1, 5, kIds);
    EXPECT_EQ(p.sequence.ids, (std::vector<std::uint32_t>{10, 11, 12, 12, 12, 12, 12, 13}));
    EXPECT_EQ(p.band_spans, (std::vector<TokenSpan>{{2, 7}}));
    EXPECT_EQ(at(p.sequence, 0), (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(at(p.sequence, 1), (std::array<float, 3>{1, 1, 1}));
    for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(at(p.sequence, 2 + c), (std::array<float, 3>{2, 2, float(c + 2)}));
    // The closing token continues after the largest image coordinate on all three axes. The image
    // starts at 2 and its longer side is 5, so the token gets 2 + 5 = 7.
    EXPECT_EQ(at(p.sequence, 7), (std::array<float, 3>{7, 7, 7}));
}

TEST(ImagePrompt, ThreeRowsOfFour) {
    ImagePrompt p = build_image_prompt(3, 4, kIds);
    const Sequence& s = p.sequence;
    ASSERT_EQ(s.size(), 17u);
    EXPECT_EQ(p.band_spans, (std::vector<TokenSpan>{{2, 6}, {7, 11}, {12, 16}}));
    EXPECT_EQ(s.ids[6], 14u);
    EXPECT_EQ(s.ids[11], 14u);
    // A marker sits halfway between the rows it separates, at the middle of the width. Rows 0 and
    // 1 have heights 2 and 3, giving 2.5, and columns 2 to 5 average 3.5.
    EXPECT_EQ(at(s, 6), (std::array<float, 3>{2, 2.5f, 3.5f}));
    EXPECT_EQ(at(s, 11), (std::array<float, 3>{2, 3.5f, 3.5f}));
    EXPECT_EQ(at(s, 16), (std::array<float, 3>{6, 6, 6}));
    EXPECT_EQ(s.ids[16], 13u);
    // Placeholder (r, c) at (2, r + 2, c + 2), band by band.
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 4; ++c) {
            std::size_t i = p.band_spans[r].first + c;
            EXPECT_EQ(s.ids[i], 12u);
            EXPECT_EQ(at(s, i), (std::array<float, 3>{2, float(r + 2), float(c + 2)}));
        }
}

TEST(ImagePrompt, BandSpansCoverEveryPlaceholderOnce) {
    for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{20, 3}, {10, 47}, {26, 47}, {2, 1}}) {
        SCOPED_TRACE(rows);
        ImagePrompt p = build_image_prompt(rows, cols, kIds);
        std::vector<std::size_t> bands = band_rows(rows);
        ASSERT_EQ(p.band_spans.size(), bands.size());
        // Two opening ids and one closing id make 3, and there is one marker fewer than bands, so
        // the extra length is 3 + bands - 1.
        EXPECT_EQ(p.sequence.size(), rows * cols + 2 + bands.size());
        std::size_t placeholders = 0, markers = 0;
        for (std::uint32_t id : p.sequence.ids) {
            placeholders += id == kIds.image_placeholder;
            markers += id == kIds.boundary_marker;
        }
        EXPECT_EQ(placeholders, rows * cols);
        EXPECT_EQ(markers, bands.size() - 1);
        for (std::size_t b = 0; b < bands.size(); ++b) {
            auto [start, end] = p.band_spans[b];
            EXPECT_EQ(end - start, bands[b] * cols);
            for (std::size_t i = start; i < end; ++i) EXPECT_EQ(p.sequence.ids[i], kIds.image_placeholder);
            if (b > 0) {
                EXPECT_EQ(p.sequence.ids[start - 1], kIds.boundary_marker);
            }
        }
    }
}

TEST(ImagePrompt, CombineBandsWeighsByTokens) {
    const std::size_t cols = 5;
    // The spans hold 15, 15 and 10 tokens, 40 in all, with one position between them for the
    // marker. The weights are therefore 15/40, 15/40 and 10/40, which turn 8 into 3, 3 and 2.
    std::vector<TokenSpan> spans = {{2, 2 + 3 * cols}, {18, 18 + 3 * cols}, {34, 34 + 2 * cols}};
    std::vector<std::vector<float>> vectors(3, std::vector<float>(1024, 0.0f));
    vectors[0][0] = 8.0f;
    vectors[1][1] = 8.0f;
    vectors[2][2] = 8.0f;
    vectors[2].push_back(100.0f);  // beyond 1024 values: ignored
    auto v = combine_bands(vectors, spans);
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(v->size(), 1024u);
    EXPECT_FLOAT_EQ((*v)[0], 3.0f);  // 3/8 of 8
    EXPECT_FLOAT_EQ((*v)[1], 3.0f);
    EXPECT_FLOAT_EQ((*v)[2], 2.0f);
    EXPECT_EQ((*v)[3], 0.0f);
    // Shorter vectors leave the rest at zero.
    auto shorter = combine_bands({{1.0f, 1.0f}}, {{2, 4}});
    ASSERT_TRUE(shorter);
    EXPECT_EQ((*shorter)[1], 1.0f);
    EXPECT_EQ((*shorter)[2], 0.0f);

    auto mismatch = combine_bands({vectors[0], vectors[1]}, spans);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message, "2 band vectors for 3 band spans of 40 visual tokens");
    // A span with equal ends holds no tokens, so the total weight would be 0 and the average
    // undefined. The call has to return an error even though the counts of vectors and spans
    // agree.
    auto empty = combine_bands({vectors[0]}, {{4, 4}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "1 band vectors for 1 band spans of 0 visual tokens");
}

}  // namespace
}  // namespace quillo::nembra_embed
