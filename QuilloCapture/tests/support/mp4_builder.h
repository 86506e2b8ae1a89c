// A test-only builder of fragmented MP4 boxes: initialisation segments with one video or audio
// track and media fragments whose every field a test can set, so that each damaged structure
// the fragment reader must refuse can be written on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillo::capture::mp4test {

// Builds MP4 structures as plain strings, from the inside out: integers become big-endian bytes,
// box() and fullBox() put a header before a finished payload, and larger boxes are joined from
// smaller ones. Plain structs describe what to write, and their defaults can be changed one field
// at a time. init() turns an InitSpec into ftyp and moov; fragment() turns each Traf into a moof
// with its mdat. Values are written as given, without checks against each other, so contradictions
// reach the output.
inline std::string u8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
// The high byte comes first: 320 becomes 01 40. The list form keeps zero bytes, which a C string
// would end at.
inline std::string u16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string u32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v)); }

// The size counts the 8 header bytes too, so a 4-byte payload gives 12. type must be exactly four
// characters, because its length is not checked.
inline std::string box(const std::string& type, const std::string& payload) {
    return u32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}
// The same box with the 64-bit size form.
inline std::string largeBox(const std::string& type, const std::string& payload) {
    // A 32-bit size of 1 says that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
    return u32(1) + type + u64(16 + payload.size()) + payload;
}
// The version goes in the top byte and the flags in the lower 24 bits, so callers pass (version <<
// 24) | flags.
inline std::string fullBox(const std::string& type, std::uint32_t versionAndFlags, const std::string& payload) {
    return box(type, u32(versionAndFlags) + payload);
}

// ---- initialisation segments ----------------------------------------------------------------

struct Trex {
    std::uint32_t trackId = 1;
    std::uint32_t defaultDuration = 0;
    std::uint32_t defaultSize = 0;
};

// handler chooses the layout: "vide" gives a video sample entry and vmhd, and any other value
// gives the audio forms. Fields of the other kind are then ignored.
struct TrakSpec {
    std::string handler = "vide";
    std::uint32_t trackId = 1;
    std::uint32_t timescale = 600;
    std::string entryType = "avc1";  // the first sample entry's type
    std::uint16_t width = 320;
    std::uint16_t height = 240;
    // Audio: the AudioSpecificConfig bytes of the esds (AAC LC, 48 kHz, stereo by default).
    std::string audioSpecificConfig = std::string("\x11\x90", 2);
    std::uint8_t objectType = 0x40;
    std::uint16_t entryChannels = 2;
    // When false, the audio entry is written without its decoder description.
    bool withEsds = true;
    // stts entries (count, delta) of the sample table; a take's init segment has none.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
    // When false, the stsd box is left out while the other sample tables stay.
    bool withStsd = true;
};

inline std::string avcC() {
    // Version 1, High profile 100, level 3.1, one SPS and one PPS of placeholder bytes.
    return box("avcC", std::string("\x01\x64\x00\x1f\xff\xe1", 6) + u16(4) + "\x67\x64\x00\x1f" + u8(1) + u16(2) + "\x68\xee");
}

inline std::string sampleEntry(const TrakSpec& t) {
    if (t.handler == "vide") {
        // The fixed part of a video entry is 78 bytes, and the avcC box follows directly. A field
        // of another length here would shift the place where readers look for child boxes.
        std::string fields = std::string(6, '\0') + u16(1) + std::string(16, '\0') + u16(t.width) + u16(t.height) +
                             u32(0x00480000) + u32(0x00480000) + u32(0) + u16(1) + std::string(32, '\0') + u16(0x18) +
                             u16(0xFFFF);
        return box(t.entryType, fields + avcC());
    }
    // The fixed audio part is 28 bytes. The rate is 16.16 fixed point, stays 48000 whatever the
    // timescale is, and needs the unsigned literal because the shifted value exceeds a signed
    // 32-bit integer.
    std::string fields = std::string(6, '\0') + u16(1) + std::string(8, '\0') + u16(t.entryChannels) + u16(16) + u16(0) +
                         u16(0) + u32(48000u << 16);
    // Descriptors nest, each with a tag byte, a length and its content. The two default
    // configuration bytes give lengths 2, then 13 + 4 = 17, then 3 + 19 + 3 = 25. A length byte
    // holds at most 127, since its top bit means that another length byte follows, so the
    // configuration may have at most 104 bytes.
    std::string decoderSpecific = u8(0x05) + u8(static_cast<std::uint8_t>(t.audioSpecificConfig.size())) + t.audioSpecificConfig;
    std::string decoderConfig = u8(0x04) + u8(static_cast<std::uint8_t>(13 + decoderSpecific.size())) + u8(t.objectType) +
                                u8(0x15) + std::string(3, '\0') + u32(128000) + u32(128000) + decoderSpecific;
    std::string es = u8(0x03) + u8(static_cast<std::uint8_t>(3 + decoderConfig.size() + 3)) + u16(1) + u8(0) +
                     decoderConfig + u8(0x06) + u8(1) + u8(2);
    return box(t.entryType, fields + (t.withEsds ? fullBox("esds", 0, es) : ""));
}

inline std::string trak(const TrakSpec& t) {
    std::string tkhd = fullBox("tkhd", 3, u32(0) + u32(0) + u32(t.trackId) + std::string(72, '\0'));
    std::string mdhd = fullBox("mdhd", 0, u32(0) + u32(0) + u32(t.timescale) + u32(0) + u32(0));
    std::string hdlr = fullBox("hdlr", 0, u32(0) + t.handler + std::string(12, '\0') + "Handler" + u8(0));
    // The count comes from the list, so an empty list still gives a valid stts with no entries.
    // The other tables are written empty, as the samples are described in the fragments.
    std::string sttsPayload = u32(static_cast<std::uint32_t>(t.stts.size()));
    for (const auto& [count, delta] : t.stts) sttsPayload += u32(count) + u32(delta);
    std::string stbl = (t.withStsd ? fullBox("stsd", 0, u32(1) + sampleEntry(t)) : "") + fullBox("stts", 0, sttsPayload) +
                       fullBox("stsc", 0, u32(0)) + fullBox("stsz", 0, u32(0) + u32(0)) + fullBox("stco", 0, u32(0));
    // Flag 1 on the "url " entry means that the media data is in the same file, so no address
    // follows.
    std::string minf = box("minf", fullBox(t.handler == "vide" ? "vmhd" : "smhd", 1, std::string(8, '\0')) +
                                       box("dinf", fullBox("dref", 0, u32(1) + fullBox("url ", 1, ""))) + box("stbl", stbl));
    return box("trak", tkhd + box("mdia", mdhd + hdlr + minf));
}

// The fixed 1 is the sample description index, and the last field is the default sample flags.
inline std::string trexBox(const Trex& x) {
    return fullBox("trex", 0, u32(x.trackId) + u32(1) + u32(x.defaultDuration) + u32(x.defaultSize) + u32(0));
}

// Tracks and trex entries are independent lists, so a track without a trex, or a trex for an
// unknown track, can be written. By default both hold one entry for track 1.
struct InitSpec {
    std::vector<TrakSpec> traks{TrakSpec{}};
    std::vector<Trex> trex{Trex{}};
    bool withFtyp = true;
    bool withMvex = true;
    std::optional<std::string> mvexPayload;  // written instead of the trex list
};

inline std::string init(const InitSpec& s) {
    std::string moov = fullBox("mvhd", 0, std::string(96, '\0'));
    for (const auto& t : s.traks) moov += trak(t);
    if (s.withMvex) {
        std::string mvex;
        for (const auto& x : s.trex) mvex += trexBox(x);
        // The replacement takes effect only while withMvex is set; an empty string counts as a
        // replacement and gives an mvex with no content.
        moov += box("mvex", s.mvexPayload.value_or(mvex));
    }
    return (s.withFtyp ? box("ftyp", std::string("iso6") + u32(0) + "iso6mp41") : "") + box("moov", moov);
}

// Keeps track id 1, so the default trex and a default Traf still match this track.
inline InitSpec audioInitSpec() {
    InitSpec s;
    s.traks[0].handler = "soun";
    s.traks[0].entryType = "mp4a";
    s.traks[0].timescale = 48000;
    return s;
}

// ---- fragments ------------------------------------------------------------------------------

struct Sample {
    // In ticks of the track: 20 at the default timescale of 600 is 1/30 s.
    std::uint32_t duration = 20;
    // Also sets how many filler bytes pair() puts into the mdat, even when the flags leave the
    // size out of the trun.
    std::uint32_t size = 16;
    std::uint32_t compositionOffset = 0;  // raw field; signed in a version 1 run
};

// The flags decide which fields are written. Changing a sample's compositionOffset, for example,
// has no effect until bit 0x800 is set.
struct TrunSpec {
    std::vector<Sample> samples;
    std::uint32_t flags = 0x000301;  // data offset, sample duration, sample size
    std::uint32_t version = 0;
    // With the data-offset flag: the value written; none places the samples right after the
    // mdat header (counted from the moof box's first byte), following earlier runs.
    std::optional<std::int32_t> dataOffset;
    // Changes only the number in the box; the entries that follow still come from samples.
    std::optional<std::uint32_t> sampleCount;  // written instead of samples.size()
};

// Describes one moof and the mdat that goes with it. The base offset and the defaults appear only
// when their bits are set in tfhdFlags.
struct Traf {
    std::uint32_t trackId = 1;
    std::uint32_t tfhdFlags = 0x020000;  // default base is moof
    std::uint32_t tfhdVersion = 0;
    std::uint64_t baseDataOffset = 0;
    std::uint32_t defaultDuration = 0;
    std::uint32_t defaultSize = 0;
    std::uint64_t decodeTime = 0;
    std::uint32_t tfdtVersion = 1;
    std::vector<TrunSpec> runs{TrunSpec{{Sample{}, Sample{}, Sample{}}}};
    // 0 leaves the box out and 2 repeats it with the same content.
    int tfhdCount = 1;
    int tfdtCount = 1;
};

inline std::string trunBox(const TrunSpec& r, std::int32_t dataOffset) {
    std::string p = u32(r.sampleCount.value_or(static_cast<std::uint32_t>(r.samples.size())));
    // A value set in the run wins over the computed one passed in.
    if (r.flags & 0x000001) p += u32(static_cast<std::uint32_t>(r.dataOffset.value_or(dataOffset)));
    if (r.flags & 0x000004) p += u32(0x02000000);
    for (const auto& s : r.samples) {
        if (r.flags & 0x000100) p += u32(s.duration);
        if (r.flags & 0x000200) p += u32(s.size);
        if (r.flags & 0x000400) p += u32(0);
        if (r.flags & 0x000800) p += u32(s.compositionOffset);
    }
    return fullBox("trun", (r.version << 24) | r.flags, p);
}

inline std::string moofBox(const Traf& t, std::int64_t mdatPayloadFromMoof) {
    std::string tfhd = u32(t.trackId);
    if (t.tfhdFlags & 0x000001) tfhd += u64(t.baseDataOffset);
    if (t.tfhdFlags & 0x000002) tfhd += u32(1);
    if (t.tfhdFlags & 0x000008) tfhd += u32(t.defaultDuration);
    if (t.tfhdFlags & 0x000010) tfhd += u32(t.defaultSize);
    if (t.tfhdFlags & 0x000020) tfhd += u32(0x01010000);
    std::string traf;
    // One payload serves each copy. Its optional fields were added in flag-bit order, which is how
    // a reader finds them.
    for (int i = 0; i < t.tfhdCount; ++i) traf += fullBox("tfhd", (t.tfhdVersion << 24) | t.tfhdFlags, tfhd);
    // Version 0 keeps only the low 32 bits of decodeTime.
    for (int i = 0; i < t.tfdtCount; ++i)
        traf += t.tfdtVersion == 0 ? fullBox("tfdt", 0, u32(static_cast<std::uint32_t>(t.decodeTime)))
                                   : fullBox("tfdt", t.tfdtVersion << 24, u64(t.decodeTime));
    // Each run's data begins where the samples before it end: after a run of three 16-byte samples
    // the next offset is 48 higher. The listed samples are counted, not sampleCount.
    std::int64_t offset = mdatPayloadFromMoof;
    for (const auto& r : t.runs) {
        traf += trunBox(r, static_cast<std::int32_t>(offset));
        for (const auto& s : r.samples) offset += s.size;
    }
    return box("moof", fullBox("mfhd", 0, u32(1)) + box("traf", traf));
}

// One moof and its mdat; sample bytes are filler. The data offsets count from the moof.
inline std::string pair(const Traf& t) {
    std::string mdat;
    for (const auto& r : t.runs)
        for (const auto& s : r.samples) mdat += std::string(s.size, '\x5a');
    // The offset depends on the size of the moof that contains it, so the box is built once just
    // to be measured. This works because the offset field is 4 bytes whatever its value. A default
    // Traf gives 112 bytes, so its samples start at 112 + 8 = 120, past the mdat header.
    const std::int64_t moofSize = static_cast<std::int64_t>(moofBox(t, 0).size());
    return moofBox(t, moofSize + 8) + box("mdat", mdat);
}

// Pairs can be joined freely, because computed offsets count from their own moof. A baseDataOffset
// is not adjusted to the pair's place in the result.
inline std::string fragment(const std::vector<Traf>& pairs, bool withStyp = true) {
    std::string out = withStyp ? box("styp", std::string("msdh") + u32(0) + "msdhmsix") : "";
    for (const auto& t : pairs) out += pair(t);
    return out;
}
inline std::string fragment(const Traf& t) { return fragment(std::vector<Traf>{t}); }

}  // namespace quillo::capture::mp4test
