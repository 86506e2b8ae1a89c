/*
 * Turns the bytes of a fragmented MP4 take back into a track description and a list of usable
 * segments. parseTrack walks the initialisation segment down to a Track, and fragmentTiming needs
 * that Track's id and default sample values to read a fragment. readSegments drives the fragment
 * side: it lists the folder, sorts by number, then reads and times one file after another until
 * one is rejected. Parsing goes through Reader, whose window is one box's payload, and a failed
 * read returns at once through TRY. Decode times must not run backwards, inside a file or from one
 * file to the next.
 */
#include "recovery/RecordingRecoveryFragments.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quillo/common/files.h"
#include "take/RecordingRecoveryFileAccess.h"
#include "take/mp4-boxes.h"

namespace quillo::capture::RecordingRecovery {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> fragmentError() { return fail(std::string(kInvalidFragment)); }

// True means out holds a wrapped value, so callers return before using it. out may also be one of
// the inputs, as when the decode cursor is advanced in place.
bool addOverflows(std::int64_t a, std::int64_t b, std::int64_t& out) { return __builtin_add_overflow(a, b, &out); }

// Later boxes of the same type are ignored here. Where a duplicate has to be an error, callers
// count the result of allOf instead.
std::optional<Box> firstOf(const std::vector<Box>& list, std::string_view type) {
    for (const auto& b : list)
        if (b.type == type) return b;
    return std::nullopt;
}

std::vector<Box> allOf(const std::vector<Box>& list, std::string_view type) {
    std::vector<Box> out;
    for (const auto& b : list)
        if (b.type == type) out.push_back(b);
    return out;
}

// ---- initialisation segment ----------------------------------------------------------------

std::string message(std::string_view kind, std::string_view tail) { return fmt::format("The saved {} {}", kind, tail); }

// What one trak says, before it is judged. Parts that were absent keep an empty or zero value, and
// parseTrack decides whether the chosen track can do without them.
struct TrakInfo {
    std::string handler;
    std::uint32_t id = 0;
    std::uint32_t timescale = 0;
    std::optional<Box> sampleEntry;  // the first entry of stsd
    // Samples per second; unset when the table lists no samples or the timescale is zero.
    std::optional<double> sampleTableRate;
};

// A full box's version and flags, then the rest of the payload.
Result<std::uint32_t> versionAndFlags(Reader& r) { return r.u32(); }

// A trak without tkhd or mdia is damaged and fails the call. A missing hdlr, mdhd or sample table
// just leaves its fields at their defaults, so an unrelated track lacking them does not spoil the
// take.
Result<TrakInfo> readTrak(std::string_view bytes, const Box& trak) {
    TrakInfo info;
    auto inner = TRY(boxes(bytes, trak));
    auto tkhd = firstOf(inner, "tkhd");
    auto mdia = firstOf(inner, "mdia");
    if (!tkhd || !mdia) return fragmentError();
    {
        Reader r(bytes, *tkhd);
        std::uint32_t vf = TRY(versionAndFlags(r));
        // The version is the top byte of the word: 0x01000000 >> 24 is 1. It has to be known
        // before the skip below, because it sets the width of the time fields.
        std::uint32_t version = vf >> 24;
        if (version > 1) return fragmentError();
        // Two 64-bit times in version 1, two 32-bit times in version 0; the wrong width would make
        // the next read return part of a time as the track id.
        TRY(r.skip(version == 1 ? 16 : 8));  // creation and modification times
        info.id = TRY(r.u32());
    }
    auto mdiaBoxes = TRY(boxes(bytes, *mdia));
    if (auto hdlr = firstOf(mdiaBoxes, "hdlr")) {
        Reader r(bytes, *hdlr);
        TRY(versionAndFlags(r));
        TRY(r.skip(4));  // pre_defined
        std::uint32_t type = TRY(r.u32());
        // Unpacks the code from its highest byte down, so 0x76696465 becomes "vide", the form
        // parseTrack compares with.
        for (int shift = 24; shift >= 0; shift -= 8) info.handler += static_cast<char>((type >> shift) & 0xFF);
    }
    if (auto mdhd = firstOf(mdiaBoxes, "mdhd")) {
        Reader r(bytes, *mdhd);
        std::uint32_t vf = TRY(versionAndFlags(r));
        std::uint32_t version = vf >> 24;
        if (version > 1) return fragmentError();
        TRY(r.skip(version == 1 ? 16 : 8));
        info.timescale = TRY(r.u32());
    }
    auto minf = firstOf(mdiaBoxes, "minf");
    if (!minf) return info;
    auto stbl = firstOf(TRY(boxes(bytes, *minf)), "stbl");
    if (!stbl) return info;
    auto stblBoxes = TRY(boxes(bytes, *stbl));
    if (auto stsd = firstOf(stblBoxes, "stsd")) {
        Reader r(bytes, *stsd);
        TRY(versionAndFlags(r));
        std::uint32_t count = TRY(r.u32());
        // The entries are themselves boxes, starting right after the count. Listing them checks
        // that they fit inside stsd, even though just the first is kept.
        auto entries = TRY(boxes(bytes, r.position, stsd->payloadEnd));
        if (count >= 1 && !entries.empty()) info.sampleEntry = entries.front();
    }
    // A take's init segment has an empty sample table; one that lists samples gives its rate.
    if (auto stts = firstOf(stblBoxes, "stts")) {
        Reader r(bytes, *stts);
        TRY(versionAndFlags(r));
        std::uint32_t entries = TRY(r.u32());
        // Doubles keep the sums of count times delta from wrapping on large 32-bit values.
        double samples = 0, ticks = 0;
        for (std::uint32_t i = 0; i < entries; ++i) {
            double count = TRY(r.u32());
            double delta = TRY(r.u32());
            samples += count;
            ticks += count * delta;
        }
        // The average over the whole table: 300 samples of 1000 ticks at timescale 30000 give 300
        // * 30000 / 300000 = 30. The guards keep an empty table from dividing by zero.
        if (samples > 0 && ticks > 0 && info.timescale > 0) info.sampleTableRate = samples * info.timescale / ticks;
    }
    return info;
}

// trex: version and flags 0, then five 32-bit fields and nothing else.
struct Trex {
    std::uint32_t trackId = 0;
    std::uint32_t defaultDuration = 0;
    std::uint32_t defaultSize = 0;
};

// Strict on purpose of layout: a nonzero version or flags word, or any byte left after the fifth
// field, rejects the box rather than risk taking defaults from the wrong place.
Result<Trex> readTrex(std::string_view bytes, const Box& box) {
    Reader r(bytes, box);
    if (TRY(r.u32()) != 0) return fragmentError();
    Trex t;
    t.trackId = TRY(r.u32());
    TRY(r.u32());  // default sample description index
    t.defaultDuration = TRY(r.u32());
    t.defaultSize = TRY(r.u32());
    TRY(r.u32());  // default sample flags
    if (!r.atEnd()) return fragmentError();
    return t;
}

// The length field of an MPEG-4 descriptor: up to four bytes of seven bits each.
Result<std::int64_t> descriptorLength(Reader& r) {
    // The top bit of a byte says another follows. The bytes 0x81 0x00 give (1 << 7) | 0 = 128, and
    // the padded form 0x80 0x80 0x80 0x22 gives 34. After four bytes the value is taken as it
    // stands, so it stays below 2^28.
    std::int64_t length = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t b = TRY(r.u8());
        length = (length << 7) | (b & 0x7F);
        if (!(b & 0x80)) return length;
    }
    return length;
}

struct AudioFormat {
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
};

// The stream description of an "mp4a" sample entry from its esds: MPEG-4 AAC only.
std::optional<AudioFormat> aacFormat(std::string_view bytes, const Box& entry) {
    // The lambda keeps two outcomes apart while parsing: an error for bytes that end too soon, and
    // an empty optional for a well-formed but unsupported stream. Both become nullopt at the end,
    // so the caller sees one kind of refusal.
    auto parse = [&]() -> Result<std::optional<AudioFormat>> {
        Reader r(bytes, entry);
        TRY(r.skip(8));  // reserved, data reference index
        std::uint16_t version = TRY(r.u16());
        TRY(r.skip(6));
        std::uint16_t entryChannels = TRY(r.u16());
        TRY(r.skip(6));  // sample size, pre-defined, reserved
        TRY(r.u32());    // sample rate 16.16
        // Version 1 sound entries carry 16 more bytes before their child boxes. Without this skip
        // the box listing would begin in the middle of those fields.
        if (version == 1) TRY(r.skip(16));
        else if (version != 0) return std::optional<AudioFormat>{};
        auto children = TRY(boxes(bytes, r.position, entry.payloadEnd));
        auto esds = firstOf(children, "esds");
        if (!esds) return std::optional<AudioFormat>{};
        Reader d(bytes, *esds);
        TRY(d.u32());
        if (TRY(d.u8()) != 0x03) return std::optional<AudioFormat>{};  // ES descriptor
        TRY(descriptorLength(d));
        TRY(d.u16());  // ES id
        std::uint8_t flags = TRY(d.u8());
        // Three optional fields depend on the flag bits and come in this order: a 16-bit id, a
        // string with its length in one byte, and another 16-bit id. Each must be stepped over to
        // land on the next descriptor tag.
        if (flags & 0x80) TRY(d.u16());
        if (flags & 0x40) TRY(d.skip(TRY(d.u8())));
        if (flags & 0x20) TRY(d.u16());
        if (TRY(d.u8()) != 0x04) return std::optional<AudioFormat>{};  // decoder configuration
        TRY(descriptorLength(d));
        std::uint8_t objectType = TRY(d.u8());
        // MPEG-4 audio, or the MPEG-2 AAC profiles.
        if (objectType != 0x40 && objectType != 0x66 && objectType != 0x67 && objectType != 0x68)
            return std::optional<AudioFormat>{};
        TRY(d.skip(12));  // stream type, buffer size, bit rates
        if (TRY(d.u8()) != 0x05) return std::optional<AudioFormat>{};  // decoder-specific information
        std::int64_t length = TRY(descriptorLength(d));
        // The shortest usable configuration is 5 + 4 + 4 = 13 bits, which needs two bytes.
        if (length < 2) return std::optional<AudioFormat>{};

        // AudioSpecificConfig, bit by bit.
        std::uint64_t bits = 0;
        int have = 0;
        std::int64_t left = length;
        // Hands out the next n bits, highest first. bits gathers whole bytes, have counts those
        // not yet handed out, and left stops the reading at the descriptor's own length. For 0x12
        // 0x10, take(5) gives 2, take(4) gives 4 and take(4) gives 2: AAC LC, 44100 Hz, two
        // channels.
        auto take = [&](int n) -> Result<std::uint32_t> {
            while (have < n) {
                if (left == 0) return fragmentError();
                bits = (bits << 8) | TRY(d.u8());
                have += 8;
                --left;
            }
            have -= n;
            return static_cast<std::uint32_t>((bits >> have) & ((1u << n) - 1));
        };
        std::uint32_t aot = TRY(take(5));
        // The escape form yields at least 32, so the range check below turns it away.
        if (aot == 31) aot = 32 + TRY(take(6));
        if (aot < 1 || aot > 4) return std::optional<AudioFormat>{};  // AAC Main, LC, SSR, LTP
        static constexpr std::int64_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                  22050, 16000, 12000, 11025, 8000,  7350};
        std::uint32_t index = TRY(take(4));
        AudioFormat f;
        // Index 15 means the rate itself follows in 24 bits. Indexes 13 and 14 have no table entry
        // and are refused, which also keeps the lookup inside kRates.
        if (index == 15) f.sampleRate = TRY(take(24));
        else if (index < 13) f.sampleRate = kRates[index];
        else return std::optional<AudioFormat>{};
        std::uint32_t configuration = TRY(take(4));
        // The configuration equals the channel count except at two values: 7 stands for eight
        // channels, and 0 leaves the count to the sample entry read earlier.
        f.channels = configuration == 7 ? 8 : configuration == 0 ? entryChannels : configuration;
        if (configuration > 7) return std::optional<AudioFormat>{};
        return std::optional<AudioFormat>(f);
    };
    auto got = parse();
    if (!got) return std::nullopt;
    return *got;
}

}  // namespace

// ---- reader --------------------------------------------------------------------------------

Result<std::uint32_t> Reader::u32() {
    // Compares the bytes remaining with 4 instead of adding to position, so a cursor beyond the
    // end gives a negative remainder and fails too. On failure position does not move.
    if (position < 0 || start < 0 || end > static_cast<std::int64_t>(bytes.size()) || end - position < 4)
        return fragmentError();
    std::uint32_t v = mp4::be32(bytes, static_cast<std::size_t>(position));
    position += 4;
    return v;
}

Result<std::uint64_t> Reader::u64() {
    // Two separate statements fix the order of the reads; inside one expression the halves could
    // be read in either order.
    std::uint64_t high = TRY(u32());
    std::uint64_t low = TRY(u32());
    return (high << 32) | low;
}

Result<std::uint16_t> Reader::u16() {
    if (position < 0 || end > static_cast<std::int64_t>(bytes.size()) || end - position < 2) return fragmentError();
    auto b = [&](std::int64_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[position + i])); };
    std::uint16_t v = static_cast<std::uint16_t>((b(0) << 8) | b(1));
    position += 2;
    return v;
}

Result<std::uint8_t> Reader::u8() {
    if (position < 0 || end > static_cast<std::int64_t>(bytes.size()) || end - position < 1) return fragmentError();
    return static_cast<std::uint8_t>(bytes[position++]);
}

// Skipping exactly what remains is allowed and leaves atEnd true. A negative n is refused, so the
// cursor cannot go backwards.
Status Reader::skip(std::int64_t n) {
    if (n < 0 || position < 0 || end - position < n) return fragmentError();
    position += n;
    return {};
}

Result<std::string> readData(const fs::path& root, std::string_view key, std::uint64_t maximum) {
    // The size check and the read share this one descriptor, so both concern the same file even if
    // the name is replaced meanwhile.
    auto fd = TRY(openFile(root, key));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(posixError(root / std::string(key), errno));
    // The sign is tested before the cast, since a negative size would turn into a huge unsigned
    // one. An empty file counts as damaged.
    if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > maximum) return fragmentError();
    auto bytes = files::read_fd_capped(fd.get(), static_cast<std::size_t>(maximum), (root / std::string(key)).string());
    // A file that grew after fstat can still pass the limit while being read; that gets the same
    // error as one too large from the start. Other read errors keep their own text.
    if (!bytes && bytes.error().code == files::kTooLarge) return fragmentError();
    return bytes;
}

// The range is checked while still signed, before the casts to size_t. Results are positions in
// the whole of bytes, not relative to start, so a nested box can go straight to Reader or back
// into this function.
Result<std::vector<Box>> boxes(std::string_view bytes, std::int64_t start, std::int64_t end) {
    if (start < 0 || end < start || end > static_cast<std::int64_t>(bytes.size())) return fragmentError();
    auto listed = mp4::boxes(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(end));
    if (!listed) return fragmentError();
    std::vector<Box> out;
    out.reserve(listed->size());
    for (auto& b : *listed)
        out.push_back(Box{std::move(b.type), static_cast<std::int64_t>(b.offset), static_cast<std::int64_t>(b.payloadBegin),
                          static_cast<std::int64_t>(b.end)});
    return out;
}

// The tracks are filtered by handler first and must leave exactly one match, so tracks of other
// kinds may be present. A trak too damaged to read fails the call whatever its kind.
Result<Track> parseTrack(std::string_view bytes, std::string_view kind, MediaType mediaType) {
    auto top = TRY(boxes(bytes));
    auto moov = firstOf(top, "moov");
    if (!firstOf(top, "ftyp") || !moov) return fail(message(kind, "initialization file is incomplete."));

    auto moovBoxes = TRY(boxes(bytes, *moov));
    const std::string handler = mediaType == MediaType::video ? "vide" : "soun";
    std::vector<TrakInfo> matching;
    for (const auto& trak : allOf(moovBoxes, "trak")) {
        auto info = TRY(readTrak(bytes, trak));
        if (info.handler == handler) matching.push_back(std::move(info));
    }
    if (matching.size() != 1) return fail(message(kind, "initialization file must contain one track."));
    const TrakInfo& info = matching.front();
    // Track stores the timescale as a signed 32-bit number and later code divides by it, hence
    // both limits.
    if (info.timescale < 1 || info.timescale > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        !info.sampleEntry)
        return fail(message(kind, "track has no readable format or time scale."));

    Track track;
    track.kind = std::string(kind);
    track.initKey = fmt::format("segments/{}/init.mp4", kind);
    track.id = info.id;
    track.timescale = static_cast<std::int32_t>(info.timescale);

    if (auto mvex = firstOf(moovBoxes, "mvex")) {
        for (const auto& box : allOf(TRY(boxes(bytes, *mvex)), "trex")) {
            auto trex = TRY(readTrex(bytes, box));
            // The defaults stay zero when no trex names this track. Its fragments must then give
            // durations and sizes themselves, because fragmentTiming refuses a zero in either.
            if (trex.trackId == track.id) {
                track.defaultDuration = trex.defaultDuration;
                track.defaultSize = trex.defaultSize;
            }
        }
    }

    const Box& entry = *info.sampleEntry;
    if (mediaType == MediaType::video) {
        if (entry.type != "avc1") return fail("The saved video codec is not H.264.");
        Reader r(bytes, entry);
        // Eight bytes common to sample entries plus sixteen belonging to the video entry; width
        // and height follow directly.
        TRY(r.skip(24));  // reserved, data reference index, pre-defined and reserved fields
        std::int64_t width = TRY(r.u16());
        std::int64_t height = TRY(r.u16());
        if (width < 1 || width > 16384 || height < 1 || height > 16384)
            return fail("The saved video dimensions are invalid.");
        track.width = width;
        track.height = height;
        // frameRate stays unset when the sample table gives no rate from 1 to 120, which leaves it
        // distinct from a measured value.
        if (info.sampleTableRate && std::isfinite(*info.sampleTableRate) && *info.sampleTableRate >= 1 &&
            *info.sampleTableRate <= 120)
            track.frameRate = std::llround(*info.sampleTableRate);
    } else {
        auto format = entry.type == "mp4a" ? aacFormat(bytes, entry) : std::nullopt;
        if (!format || format->sampleRate <= 0 || format->sampleRate > 192000 || format->channels < 1 ||
            format->channels > 8)
            return fail("The saved audio format is invalid.");
        track.sampleRate = format->sampleRate;
        track.channels = format->channels;
    }
    return track;
}

Result<Track> readTrack(const fs::path& root, std::string_view kind, MediaType mediaType) {
    auto bytes = TRY(readData(root, fmt::format("segments/{}/init.mp4", kind), kInitSegmentReadLimit));
    return parseTrack(bytes, kind, mediaType);
}

// ---- fragments -----------------------------------------------------------------------------

Result<Timing> fragmentTiming(std::string_view bytes, const Track& track) {
    const std::int64_t fileSize = static_cast<std::int64_t>(bytes.size());
    auto top = TRY(boxes(bytes));
    std::vector<std::size_t> moofs;
    for (std::size_t i = 0; i < top.size(); ++i)
        if (top[i].type == "moof") moofs.push_back(i);
    if (moofs.empty()) return fragmentError();

    Timing timing;
    bool seen = false;
    std::int64_t cursor = 0;
    for (std::size_t m = 0; m < moofs.size(); ++m) {
        const Box& moof = top[moofs[m]];
        // A moof owns the mdat boxes up to the next moof or the end of the file. With moofs at
        // top-level positions 1 and 3, the first may use just position 2.
        const std::size_t next = m + 1 < moofs.size() ? moofs[m + 1] : top.size();
        std::vector<Box> mdats;
        for (std::size_t i = moofs[m] + 1; i < next; ++i)
            if (top[i].type == "mdat") mdats.push_back(top[i]);
        if (mdats.empty()) return fragmentError();

        auto trafs = allOf(TRY(boxes(bytes, moof)), "traf");
        if (trafs.size() != 1) return fragmentError();
        auto parts = TRY(boxes(bytes, trafs.front()));
        auto tfhds = allOf(parts, "tfhd");
        auto tfdts = allOf(parts, "tfdt");
        auto truns = allOf(parts, "trun");
        if (tfhds.size() != 1 || tfdts.size() != 1 || truns.empty()) return fragmentError();

        // tfhd
        Reader h(bytes, tfhds.front());
        const std::uint32_t hf = TRY(h.u32());
        // The mask also covers the version byte, so a nonzero version fails here. An unknown flag
        // could mean an extra field, and the reads below would then be out of step.
        if (hf & ~0x02003Bu) return fragmentError();  // version 0, allowed flags only
        if (TRY(h.u32()) != track.id) return fragmentError();
        // Data offsets count from the start of the moof unless the header gives an explicit base.
        std::uint64_t base = static_cast<std::uint64_t>(moof.offset);
        std::uint32_t defaultDuration = track.defaultDuration;
        std::uint32_t defaultSize = track.defaultSize;
        if (hf & 0x000001) base = TRY(h.u64());
        if (hf & 0x000002) TRY(h.u32());
        if (hf & 0x000008) defaultDuration = TRY(h.u32());
        if (hf & 0x000010) defaultSize = TRY(h.u32());
        if (hf & 0x000020) TRY(h.u32());
        if (!h.atEnd()) return fragmentError();
        // Checked while unsigned, so the cast below cannot produce a negative offset.
        if (base > static_cast<std::uint64_t>(fileSize)) return fragmentError();
        const std::int64_t baseOffset = static_cast<std::int64_t>(base);

        // tfdt
        Reader d(bytes, tfdts.front());
        const std::uint32_t df = TRY(d.u32());
        std::uint64_t decodeTime;
        // Version 1 stores 64 bits and version 0 stores 32; comparing the whole word also requires
        // the flags to be zero.
        if (df == 0x01000000u) decodeTime = TRY(d.u64());
        else if (df == 0) decodeTime = TRY(d.u32());
        else return fragmentError();
        if (!d.atEnd() || decodeTime >= (std::uint64_t{1} << 63)) return fragmentError();
        const std::int64_t decode = static_cast<std::int64_t>(decodeTime);
        // Covers fragments within one file; readSegments makes the same comparison between files
        // with decodeStart and decodeEnd.
        if (m > 0 && decode < cursor) return fragmentError();  // gaps are fine, overlaps are not
        if (m == 0) timing.decodeStart = decode;
        cursor = decode;

        // Starts empty for each moof, so a run never continues from the data of an earlier
        // fragment.
        std::optional<std::int64_t> previousRunEnd;
        for (const auto& run : truns) {
            Reader t(bytes, run);
            const std::uint32_t tf = TRY(t.u32());
            if (tf & ~0x01000F05u) return fragmentError();
            const bool version1 = tf & 0x01000000u;
            const std::uint32_t count = TRY(t.u32());
            // Bounds the loop below. A run that takes duration and size from defaults uses no
            // bytes per sample, so the box size alone would not limit a huge count.
            if (count < 1 || count > kMaxSamplesPerRun) return fragmentError();
            std::int64_t data;
            if (tf & 0x000001) {
                // The offset is signed and relative to the base. A moof at 1000 that is 200 bytes
                // long, followed by an mdat with an 8-byte header, has offset 208 and data at
                // 1208.
                auto offset = static_cast<std::int32_t>(TRY(t.u32()));
                if (addOverflows(baseOffset, offset, data)) return fragmentError();
            } else {
                // Without an offset the run continues where the previous one ended, or at the base
                // if it is the first.
                data = previousRunEnd.value_or(baseOffset);
            }
            if (tf & 0x000004) TRY(t.u32());
            for (std::uint32_t i = 0; i < count; ++i) {
                std::uint32_t duration = tf & 0x000100 ? TRY(t.u32()) : defaultDuration;
                std::uint32_t size = tf & 0x000200 ? TRY(t.u32()) : defaultSize;
                if (tf & 0x000400) TRY(t.u32());
                std::int64_t composition = 0;
                if (tf & 0x000800) {
                    std::uint32_t raw = TRY(t.u32());
                    // Version 1 offsets are signed: 0xFFFFFC18 is -1000 there, but 4294966296 in
                    // version 0.
                    composition = version1 ? static_cast<std::int64_t>(static_cast<std::int32_t>(raw)) : raw;
                }
                if (duration == 0 || size == 0) return fragmentError();
                std::int64_t dataEnd;
                if (addOverflows(data, size, dataEnd)) return fragmentError();
                // Each sample must lie wholly inside one mdat payload. This is what catches
                // offsets or sizes pointing into headers or across two boxes.
                bool inside = std::any_of(mdats.begin(), mdats.end(), [&](const Box& b) {
                    return data >= b.payloadStart && dataEnd <= b.payloadEnd;
                });
                if (!inside) return fragmentError();
                std::int64_t presentation, presentationEnd;
                // The cursor holds decode time and the offset moves it to display time. With
                // cursor 2000, offset 1000 and duration 1000 the sample shows from 3000 to 4000,
                // and the cursor then goes to 3000.
                if (addOverflows(cursor, composition, presentation) || presentation < 0) return fragmentError();
                if (addOverflows(presentation, duration, presentationEnd)) return fragmentError();
                // Samples may be stored in another order than they are shown, so the span needs
                // the minimum and maximum, not the first and last sample.
                timing.first = seen ? std::min(timing.first, presentation) : presentation;
                timing.end = seen ? std::max(timing.end, presentationEnd) : presentationEnd;
                seen = true;
                ++timing.durations[duration];
                if (addOverflows(cursor, duration, cursor)) return fragmentError();
                data = dataEnd;
            }
            // Bytes left over mean the count or flags do not match the table, so the values read
            // cannot be relied on.
            if (!t.atEnd()) return fragmentError();
            previousRunEnd = data;
        }
    }
    if (!seen || timing.first >= timing.end) return fragmentError();
    timing.decodeEnd = cursor;
    return timing;
}

std::optional<std::int64_t> fragmentIndex(std::string_view name) {
    constexpr std::string_view prefix = "segment_", suffix = ".m4s";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    // The prefix ends in "_" and the suffix begins with ".", so they cannot overlap and the length
    // cannot wrap. "segment_007.m4s" leaves "007", giving 7; "segment_12.m4s" is too short.
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() < 3) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Holding the value at the limit keeps a long digit string from overflowing, and the check
        // after the loop then rejects it.
        value = std::min<std::int64_t>(value * 10 + (c - '0'), kMaxFragmentIndex);
    }
    if (value >= kMaxFragmentIndex) return std::nullopt;
    return value;
}

std::int64_t frameRateOf(const std::map<std::uint32_t, std::int64_t>& durations, std::int32_t timescale) {
    if (durations.empty()) return 1;
    // Largest count first; the map's order already puts the shorter duration first on a tie.
    auto best = durations.begin();
    for (auto it = durations.begin(); it != durations.end(); ++it)
        if (it->second > best->second) best = it;
    // Durations gathered by readSegments are never zero, since fragmentTiming refuses them. At
    // timescale 30000, 299 samples of 1000 ticks outvote one of 1001 and give 30.
    double rate = static_cast<double>(timescale) / best->first;
    return std::clamp<std::int64_t>(std::llround(rate), 1, 120);
}

Result<SegmentResult> readSegments(const fs::path& root, const Track& track, std::vector<std::string>& warnings) {
    const fs::path folder = root / "segments" / track.kind;
    TRY(checkDirectory(folder));
    std::vector<std::pair<std::int64_t, std::string>> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (name.extension() != ".m4s") continue;
        auto index = fragmentIndex(name.string());
        if (!index) return fragmentError();
        files.emplace_back(*index, name.string());
    }
    // A listing error also ends the loop, so it has to be checked here, or a partial listing would
    // pass for the whole folder.
    if (ec) return std::unexpected(posixError(folder, ec.value()));
    // Directory order is unspecified, while the checks below rely on ascending numbers.
    std::sort(files.begin(), files.end());

    SegmentResult result;
    std::map<std::uint32_t, std::int64_t> durations;
    std::optional<std::int64_t> previousDecodeEnd;
    for (const auto& [index, name] : files) {
        auto accepted = [&]() -> Result<CapturedSegment> {
            // Numbers must run 0, 1, 2 with no gap: files 0, 1 and 3 give two segments and a
            // warning. Two spellings of one number, such as 001 and 0001, stop at the second in
            // the same way.
            if (index != static_cast<std::int64_t>(result.segments.size())) return fragmentError();
            const std::string key = fmt::format("segments/{}/{}", track.kind, name);
            auto bytes = TRY(readData(root, key, kFragmentReadLimit));
            auto timing = TRY(fragmentTiming(bytes, track));
            if (previousDecodeEnd && timing.decodeStart < *previousDecodeEnd) return fragmentError();
            previousDecodeEnd = timing.decodeEnd;
            // Reached after the fragment has passed its checks, so rejected files do not affect
            // the frame rate.
            for (const auto& [d, n] : timing.durations) durations[d] += n;
            CapturedSegment s;
            s.index = static_cast<int>(index);
            s.relativeKey = key;
            // Length comes from display times, not decode times: first 3000 and end 63000 at
            // timescale 30000 give 2 seconds, starting at 0.1.
            s.duration = static_cast<double>(timing.end - timing.first) / track.timescale;
            s.bytes = static_cast<std::int64_t>(bytes.size());
            s.earliestPresentationTime = static_cast<double>(timing.first) / track.timescale;
            return s;
        }();
        // Any failure in the lambda, read errors included, ends the list here without failing the
        // call. Later files are not tried, because their numbers would no longer match the count.
        if (!accepted) {
            warnings.push_back(fmt::format(
                "Incomplete or invalid {} fragments were left on disk after the last recovered fragment.", track.kind));
            break;
        }
        result.segments.push_back(std::move(*accepted));
    }
    // With no accepted segments the map is empty and the rate is 1; the call still succeeds with
    // an empty list.
    result.frameRate = frameRateOf(durations, track.timescale);
    return result;
}

}  // namespace quillo::capture::RecordingRecovery
