/*
 * Splits MP4 data held in memory into its boxes and digs the H.264 decoder record out of an
 * initialisation segment. One function lists the sibling boxes of a byte range, and the others go
 * deeper by listing a found box's payload again, so no tree is built. Box positions count from the
 * start of the whole data, so the same view has to be passed at each level. The path lookup hands
 * a parse error on, while the configuration lookup replaces it with one of two fixed texts.
 */
#include "take/mp4-boxes.h"

#include <algorithm>

namespace quillo::capture::mp4 {

namespace {
constexpr const char* kNoVideo = "The initialization segment has no video track.";
constexpr const char* kNoConfig = "Could not read the encoded H.264 configuration from the initialization segment.";
}  // namespace

// Does no range check: the caller must know that four bytes exist at this position. The cast
// through unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
// bytes.
std::uint32_t be32(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

Result<std::vector<Box>> boxes(std::string_view bytes, std::size_t begin, std::size_t end) {
    std::vector<Box> out;
    if (end > bytes.size() || begin > end) return fail("The MP4 data has invalid boxes.");
    std::size_t at = begin;
    while (at < end) {
        // A tail of one to seven bytes fails the whole list. The subtraction cannot wrap, since at
        // stays at or below end.
        if (end - at < 8) return fail("The MP4 data has invalid boxes.");
        std::uint64_t size = be32(bytes, at);
        std::size_t header = 8;
        // A size field of 1 means that the real size is the 64-bit number after the type, which
        // makes the header 16 bytes long.
        if (size == 1) {
            if (end - at < 16) return fail("The MP4 data has invalid boxes.");
            size = (static_cast<std::uint64_t>(be32(bytes, at + 8)) << 32) | be32(bytes, at + 12);
            header = 16;
        }
        // Refusing a size below the header also refuses 0, which would keep the loop at the same
        // place for ever. Comparing with end - at, not adding to at, keeps a huge 64-bit size from
        // overflowing.
        if (size < header || size > end - at) return fail("The MP4 data has invalid boxes.");
        if (out.size() >= kMaxBoxesPerList) return fail("The MP4 data has invalid boxes.");
        Box box;
        box.type.assign(bytes.substr(at + 4, 4));
        if (std::any_of(box.type.begin(), box.type.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; }))
            box.type.clear();
        box.offset = at;
        box.payloadBegin = at + header;
        box.end = at + static_cast<std::size_t>(size);
        out.push_back(std::move(box));
        at += static_cast<std::size_t>(size);
    }
    return out;
}

std::optional<Box> first(const std::vector<Box>& list, std::string_view type) {
    for (const auto& b : list)
        if (b.type == type) return b;
    return std::nullopt;
}

Result<std::optional<Box>> find(std::string_view bytes, std::initializer_list<std::string_view> path) {
    std::size_t begin = 0, end = bytes.size();
    std::optional<Box> current;
    for (auto type : path) {
        auto list = TRY(boxes(bytes, begin, end));
        current = first(list, type);
        // A missing step is a success that holds nullopt, unlike a parse failure. An empty path
        // gives nullopt too.
        if (!current) return std::optional<Box>{};
        begin = current->payloadBegin;
        end = current->end;
    }
    return current;
}

Result<std::string> videoDecoderConfiguration(std::string_view init) {
    auto top = boxes(init);
    if (!top) return fail(kNoVideo);
    auto moov = first(*top, "moov");
    if (!moov) return fail(kNoVideo);
    auto traks = boxes(init, moov->payloadBegin, moov->end);
    if (!traks) return fail(kNoVideo);
    // A track that cannot be parsed, or is not video, is skipped. Once a video handler is found
    // the search is committed: a gap below it is an error, and later tracks are not tried.
    for (const auto& trak : *traks) {
        if (trak.type != "trak") continue;
        auto inner = boxes(init, trak.payloadBegin, trak.end);
        if (!inner) continue;
        auto mdia = first(*inner, "mdia");
        if (!mdia) continue;
        auto mdiaBoxes = boxes(init, mdia->payloadBegin, mdia->end);
        if (!mdiaBoxes) continue;
        auto hdlr = first(*mdiaBoxes, "hdlr");
        // hdlr: version and flags, pre_defined, then the handler type.
        if (!hdlr || hdlr->end - hdlr->payloadBegin < 12 || init.substr(hdlr->payloadBegin + 8, 4) != "vide") continue;

        auto minf = first(*mdiaBoxes, "minf");
        if (!minf) return fail(kNoConfig);
        auto minfBoxes = boxes(init, minf->payloadBegin, minf->end);
        if (!minfBoxes) return fail(kNoConfig);
        auto stbl = first(*minfBoxes, "stbl");
        if (!stbl) return fail(kNoConfig);
        auto stblBoxes = boxes(init, stbl->payloadBegin, stbl->end);
        if (!stblBoxes) return fail(kNoConfig);
        auto stsd = first(*stblBoxes, "stsd");
        // stsd: version and flags, entry count, then the sample entries.
        if (!stsd || stsd->end - stsd->payloadBegin < 8) return fail(kNoConfig);
        auto entries = boxes(init, stsd->payloadBegin + 8, stsd->end);
        if (!entries || entries->empty()) return fail(kNoConfig);
        const Box& entry = entries->front();
        // A visual sample entry has 78 bytes of fields before its child boxes.
        constexpr std::size_t kVisualEntryFields = 78;
        if (entry.end - entry.payloadBegin < kVisualEntryFields) return fail(kNoConfig);
        auto children = boxes(init, entry.payloadBegin + kVisualEntryFields, entry.end);
        if (!children) return fail(kNoConfig);
        auto avcC = first(*children, "avcC");
        if (!avcC) return fail(kNoConfig);
        // The payload without its box header, copied so that the result does not depend on the
        // caller's buffer.
        return std::string(init.substr(avcC->payloadBegin, avcC->end - avcC->payloadBegin));
    }
    return fail(kNoVideo);
}

}  // namespace quillo::capture::mp4
