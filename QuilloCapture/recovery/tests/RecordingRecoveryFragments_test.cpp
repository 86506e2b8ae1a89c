// The fragment reader against boxes built field by field, and against takes made with ffmpeg.
#include "recovery/RecordingRecoveryFragments.h"

#include <gtest/gtest.h>

#include <functional>

#include "take/RecordingRecoveryFileAccess.h"
#include "tests/support/mp4_builder.h"
#include "tests/support/take_fixtures.h"

namespace quillo::capture::RecordingRecovery {
namespace {

namespace fs = std::filesystem;
using namespace mp4test;
using mediatest::TempDir;
using mediatest::writeFile;

// Nearly all refusals of damaged boxes share this one sentence, so the tests print the case name
// to tell them apart.
const std::string kFragmentError(kInvalidFragment);

// A hand-made track, so the timing tests need no init segment. At 600 ticks per second a sample of
// 20 ticks lasts 1/30 s. The defaults stand for the trex values; 0 means that a fragment has to
// bring its own.
Track videoTrack(std::uint32_t defaultDuration = 0, std::uint32_t defaultSize = 0) {
    Track t;
    t.kind = "video";
    t.initKey = "segments/video/init.mp4";
    t.id = 1;
    t.timescale = 600;
    t.defaultDuration = defaultDuration;
    t.defaultSize = defaultSize;
    t.width = 320;
    t.height = 240;
    return t;
}

// Folds success and failure into one string, so that a fragment accepted by mistake shows up as
// "ok" beside the expected sentence.
std::string errorOf(const Result<Timing>& r) { return r ? "ok" : r.error().message; }

TEST(FragmentBoxes, SizesAndLimits) {
    auto large = boxes(largeBox("free", "abcd") + box("mdat", "xy"));
    ASSERT_TRUE(large.has_value());
    ASSERT_EQ(large->size(), 2u);
    // The large form has a 16-byte header: 4 for the size field, 4 for the type and 8 for the
    // 64-bit size. The payload "abcd" then fills bytes 16 to 19, and the next box starts at 20.
    EXPECT_EQ((*large)[0].payloadStart, 16);
    EXPECT_EQ((*large)[0].payloadEnd, 20);
    EXPECT_EQ((*large)[1].offset, 20);

    struct Case {
        std::string name;
        std::string bytes;
    };
    // Each input breaks one size rule. The second claims 64 bytes where only 12 exist, the third
    // claims 4 although the header alone takes 8, and the last gives a 64-bit size of 12, less
    // than its own 16-byte header.
    std::vector<Case> refused = {
        {"size 0 (runs to the end of the file)", u32(0) + "mdat" + "xxxx"},
        {"larger than its container", u32(64) + "mdat" + "xxxx"},
        {"shorter than its header", u32(4) + "free"},
        {"cut header", std::string("\0\0\0", 3)},
        {"large size shorter than 16", u32(1) + "free" + u64(12)},
    };
    for (const auto& c : refused) {
        auto r = boxes(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, kFragmentError) << c.name;
    }

    // A type with a byte outside ASCII does not make the list fail. The box is kept with an empty
    // type, which matches no name a caller looks for.
    auto odd = boxes(u32(8) + "mo\xe9v");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ((*odd)[0].type, "");
    // No bytes at all is an empty list, not an error.
    EXPECT_TRUE(boxes("").value().empty());

    // At most 1,000,000 boxes in one list.
    std::string many;
    for (int i = 0; i < 1'000'000; ++i) many += box("free", "");
    EXPECT_TRUE(boxes(many).has_value());
    // One box more than the limit refuses the whole list; it is not cut down to the first million.
    many += box("free", "");
    EXPECT_FALSE(boxes(many).has_value());
}

TEST(FragmentBoxes, ReaderWindow) {
    // Ten bytes: two numbers of four bytes and two left over, so the third read must fail instead
    // of running past the window.
    std::string bytes = u32(7) + u32(9) + "xx";
    Reader r(bytes, 0, 10);
    EXPECT_EQ(r.u32().value(), 7u);
    EXPECT_EQ(r.u32().value(), 9u);
    EXPECT_FALSE(r.u32().has_value());  // two bytes left
    // The window claims 12 bytes of a 10-byte string. Even the first read fails, although its own
    // four bytes are there.
    Reader past(bytes, 0, 12);           // window beyond the file
    EXPECT_FALSE(past.u32().has_value());
    Reader high(u64(0x0102030405060708ull), 0, 8);
    EXPECT_EQ(high.u64().value(), 0x0102030405060708ull);
}

TEST(FragmentTiming, ReadsTheSpanOfAFragment) {
    Traf t;
    t.decodeTime = 1200;
    // Each Sample is a duration and a size. Without composition offsets presentation follows
    // decoding, so the span is 1200 + 20 + 20 + 30 = 1270 for both.
    t.runs = {TrunSpec{{Sample{20, 10}, Sample{20, 12}, Sample{30, 8}}}};
    auto timing = fragmentTiming(fragment(t), videoTrack());
    ASSERT_TRUE(timing.has_value()) << timing.error().message;
    EXPECT_EQ(timing->first, 1200);
    EXPECT_EQ(timing->end, 1270);
    EXPECT_EQ(timing->decodeStart, 1200);
    EXPECT_EQ(timing->decodeEnd, 1270);
    // Counts samples by duration: two of 20 ticks and one of 30. frameRateOf takes a map of this
    // kind and picks the most common entry.
    EXPECT_EQ(timing->durations, (std::map<std::uint32_t, std::int64_t>{{20, 2}, {30, 1}}));

    // Defaults from the tfhd, then from the trex; a second run continues after the first.
    Traf d;
    // 0x020000 makes the moof the base of data offsets, 0x000008 announces a default duration and
    // 0x000010 a default size.
    d.tfhdFlags = 0x020018;
    d.tfdtVersion = 0;  // a 32-bit decode time
    d.defaultDuration = 25;
    d.defaultSize = 4;
    // Flag 0x000001 gives the first run a data offset. The second has none, so its sample must be
    // found right behind the first run's data. Three samples of 25 ticks end at 75.
    d.runs = {TrunSpec{{Sample{25, 4}, Sample{25, 4}}, 0x000001}, TrunSpec{{Sample{25, 4}}, 0x000000}};
    auto withDefaults = fragmentTiming(fragment(d), videoTrack());
    ASSERT_TRUE(withDefaults.has_value()) << withDefaults.error().message;
    EXPECT_EQ(withDefaults->end, 75);
    Traf x = d;
    // Only the base flag stays, so the tfhd no longer offers a duration or size and the track's
    // defaults of 25 and 4 have to serve. With either of them 0 there is nothing left to fall back
    // on.
    x.tfhdFlags = 0x020000;
    EXPECT_EQ(fragmentTiming(fragment(x), videoTrack(25, 4))->end, 75);
    EXPECT_EQ(errorOf(fragmentTiming(fragment(x), videoTrack(0, 4))), kFragmentError);  // trex duration 0
    EXPECT_EQ(errorOf(fragmentTiming(fragment(x), videoTrack(25, 0))), kFragmentError);  // trex size 0
}

TEST(FragmentTiming, TwoPairsMayTouchOrLeaveAGapButNotOverlap) {
    Traf a;
    // Two samples of 20 ticks, so the first pair covers decode times 0 to 40.
    a.runs = {TrunSpec{{Sample{20, 10}, Sample{20, 10}}}};
    // Places the second pair at a chosen decode time; it also lasts 40 ticks.
    auto second = [&](std::uint64_t decode) {
        Traf b = a;
        b.decodeTime = decode;
        return fragmentTiming(fragment(std::vector<Traf>{a, b}), videoTrack());
    };
    ASSERT_TRUE(second(40).has_value());
    EXPECT_EQ(second(40)->decodeEnd, 80);
    // One tick before the first pair's end at 40 is already an overlap.
    EXPECT_EQ(errorOf(second(39)), kFragmentError);
    auto gap = second(100);
    ASSERT_TRUE(gap.has_value());
    // The 60 empty ticks between 40 and 100 do not split the result: it spans from the first
    // pair's start to the second one's end, 100 + 40 = 140.
    EXPECT_EQ(gap->decodeStart, 0);
    EXPECT_EQ(gap->decodeEnd, 140);
    EXPECT_EQ(gap->end, 140);
}

TEST(FragmentTiming, CompositionOffsets) {
    auto withOffset = [](std::uint32_t version, std::uint32_t offset, std::uint64_t decode) {
        Traf t;
        t.decodeTime = decode;
        // 0x000B01 combines the data offset (0x001) with a duration (0x100), a size (0x200) and a
        // composition offset (0x800) for each sample.
        t.runs = {TrunSpec{{Sample{20, 10, offset}}, 0x000B01, version}};
        return fragmentTiming(fragment(t), videoTrack());
    };
    // The same 32 bits mean -1 in version 1 and 4294967295 in version 0, so the sample is
    // presented at 99 or far in the future.
    EXPECT_EQ(withOffset(1, 0xFFFFFFFF, 100)->first, 99);  // signed in version 1
    EXPECT_EQ(withOffset(0, 0xFFFFFFFF, 100)->first, 100 + 4294967295LL);
    // Decode time 0 with offset -1 would present the sample at -1, and negative times are refused.
    EXPECT_EQ(errorOf(withOffset(1, 0xFFFFFFFF, 0)), kFragmentError);  // before 0
}

TEST(FragmentTiming, RefusesDamagedFragments) {
    // Applies one change to a default fragment, so that each case differs from the usual form in a
    // single respect.
    auto built = [](auto change) {
        Traf t;
        change(t);
        return fragment(t);
    };
    // The default fragment holds three samples and ends in an mdat of 8 header and 48 payload
    // bytes. Cutting 5 bytes therefore damages the mdat, and cutting 8 + 48 removes it whole.
    const std::string good = built([](Traf&) {});
    struct Case {
        std::string name;
        std::string bytes;
    };
    // The counts of 4 and 2 sit on either side of the three samples written: one runs past the
    // run's entries, the other leaves some unread. The base offset of 2^63 is one more than a
    // signed 64-bit number can hold.
    std::vector<Case> cases = {
        {"cut mdat", good.substr(0, good.size() - 5)},
        {"no moof", box("mdat", "xxxx")},
        {"moof without mdat", good.substr(0, good.size() - (8 + 48)) + box("free", std::string(40, 'x'))},
        {"duration-is-empty tfhd flag", built([](Traf& t) { t.tfhdFlags |= 0x010000; })},
        {"tfhd version 1", built([](Traf& t) { t.tfhdVersion = 1; })},
        {"another track", built([](Traf& t) { t.trackId = 2; })},
        {"base offset past the file", built([](Traf& t) {
             t.tfhdFlags |= 0x000001;
             t.baseDataOffset = 1 << 20;
         })},
        {"base offset of 2^63", built([](Traf& t) {
             t.tfhdFlags |= 0x000001;
             t.baseDataOffset = 1ull << 63;
         })},
        {"tfdt version 2", built([](Traf& t) { t.tfdtVersion = 2; })},
        {"two tfhd", built([](Traf& t) { t.tfhdCount = 2; })},
        {"no tfdt", built([](Traf& t) { t.tfdtCount = 0; })},
        {"no trun", built([](Traf& t) { t.runs.clear(); })},
        {"trun flag 0x000002", built([](Traf& t) { t.runs[0].flags |= 0x000002; })},
        {"trun version 2", built([](Traf& t) { t.runs[0].version = 2; })},
        {"sample count 0", built([](Traf& t) { t.runs[0].sampleCount = 0; })},
        {"more samples counted than written", built([](Traf& t) { t.runs[0].sampleCount = 4; })},
        {"fewer samples counted than written", built([](Traf& t) { t.runs[0].sampleCount = 2; })},
        {"a sample of duration 0", built([](Traf& t) { t.runs[0].samples[1].duration = 0; })},
        {"a sample of size 0", built([](Traf& t) { t.runs[0].samples[2].size = 0; })},
        {"samples from the moof's first byte", built([](Traf& t) { t.runs[0].flags &= ~0x000001u; })},
        {"samples past the mdat", built([](Traf& t) { t.runs[0].dataOffset = 200; })},
        {"negative data offset", built([](Traf& t) { t.runs[0].dataOffset = -1000; })},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(fragmentTiming(c.bytes, videoTrack())), kFragmentError) << c.name;

    // Two traf boxes in one moof.
    auto top = boxes(good).value();
    std::string twoTrafs;
    for (const auto& b : top) {
        std::string whole = good.substr(b.offset, b.payloadEnd - b.offset);
        // Everything but the moof is copied byte for byte.
        if (b.type != "moof") {
            twoTrafs += whole;
            continue;
        }
        std::string payload = good.substr(b.payloadStart, b.payloadSize());
        auto inner = boxes(payload).value();
        // The traf is the second box inside the moof, hence index 1.
        std::string traf = payload.substr(inner[1].offset, inner[1].payloadEnd - inner[1].offset);
        // box writes a new header, so the moof's size covers the appended traf as well.
        twoTrafs += box("moof", payload + traf);
    }
    EXPECT_EQ(errorOf(fragmentTiming(twoTrafs, videoTrack())), kFragmentError);
}

TEST(FragmentTiming, DataOffsetMeasuredFromTheMoof) {
    // Without default-base-is-moof and without offsets the samples would start at the moof's
    // first byte; an explicit offset to the mdat payload makes them readable.
    Traf t;
    t.tfhdFlags = 0;
    ASSERT_TRUE(fragmentTiming(fragment(t), videoTrack()).has_value());
    // Clears only the data-offset flag; the run's other fields stay as they were.
    t.runs[0].flags &= ~0x000001u;
    EXPECT_EQ(errorOf(fragmentTiming(fragment(t), videoTrack())), kFragmentError);
}

// ---- initialisation segments ----------------------------------------------------------------

TEST(FragmentInit, ReadsTheTrack) {
    InitSpec spec;
    // The entry for track 7 comes first, so reading 20 and 30 shows that the trex is chosen by
    // track number and not by position.
    spec.trex = {Trex{7, 99, 98}, Trex{1, 20, 30}};
    auto video = parseTrack(init(spec), "video", MediaType::video);
    ASSERT_TRUE(video.has_value()) << video.error().message;
    EXPECT_EQ(video->initKey, "segments/video/init.mp4");
    EXPECT_EQ(video->timescale, 600);
    EXPECT_EQ(video->defaultDuration, 20u);
    EXPECT_EQ(video->defaultSize, 30u);
    EXPECT_EQ(video->width, 320);
    EXPECT_FALSE(video->frameRate.has_value());

    // Without a trex for the track the init segment is still accepted, and the defaults become 0.
    // A fragment that relies on them is then refused by fragmentTiming, as tested above.
    spec.trex = {Trex{7, 99, 98}};
    EXPECT_EQ(parseTrack(init(spec), "video", MediaType::video)->defaultDuration, 0u);

    auto audio = parseTrack(init(audioInitSpec()), "audio", MediaType::audio);
    ASSERT_TRUE(audio.has_value()) << audio.error().message;
    EXPECT_EQ(audio->sampleRate, 48000);
    EXPECT_EQ(audio->channels, 2);
    // An audio track has no picture, so its width keeps the value 0.
    EXPECT_EQ(audio->width, 0);
}

TEST(FragmentInit, FrameRateOfTheSampleTable) {
    struct Case {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
        std::optional<std::int64_t> rate;
    };
    // Each stts pair is a sample count and a duration; the rate is the time scale divided by the
    // duration, rounded. A rate of 240 yields no value here, whereas frameRateOf clamps to 120. An
    // empty table also yields none, and recover then falls back on the rate found in the
    // fragments.
    std::vector<Case> cases = {
        {{{300, 1001}}, 30},  // 29.97 at 30000 ticks
        {{{300, 125}}, std::nullopt},  // 240 per second
        {{}, std::nullopt},
        {{{1, 30000}}, 1},
    };
    for (const auto& c : cases) {
        InitSpec spec;
        spec.traks[0].timescale = 30000;
        spec.traks[0].stts = c.stts;
        EXPECT_EQ(parseTrack(init(spec), "video", MediaType::video)->frameRate, c.rate);
    }
}

TEST(FragmentInit, RefusalsAndTheirSentences) {
    struct Case {
        std::string name;
        InitSpec spec;
        MediaType type;
        std::string message;
    };
    using Change = std::function<void(InitSpec&)>;
    // The base is taken by value and changed in the copy, so audio cases can start from
    // audioInitSpec() and leave the others untouched.
    auto spec = [](const Change& change, InitSpec s = InitSpec{}) {
        change(s);
        return s;
    };
    const std::string videoKind = "video", audioKind = "audio";
    // The exact sentences are compared because each tells which property of the file was refused.
    // The "no video track" case reads a sound audio file as video: its single track is of the
    // wrong type and does not count.
    std::vector<Case> cases = {
        {"no ftyp", spec([](InitSpec& s) { s.withFtyp = false; }), MediaType::video,
         "The saved video initialization file is incomplete."},
        {"two video tracks", spec([](InitSpec& s) { s.traks.push_back(s.traks[0]); }), MediaType::video,
         "The saved video initialization file must contain one track."},
        {"no video track", audioInitSpec(), MediaType::video, "The saved video initialization file must contain one track."},
        {"time scale 0", spec([](InitSpec& s) { s.traks[0].timescale = 0; }), MediaType::video,
         "The saved video track has no readable format or time scale."},
        {"no sample description", spec([](InitSpec& s) { s.traks[0].withStsd = false; }), MediaType::video,
         "The saved video track has no readable format or time scale."},
        {"HEVC", spec([](InitSpec& s) { s.traks[0].entryType = "hvc1"; }), MediaType::video,
         "The saved video codec is not H.264."},
        {"width 0", spec([](InitSpec& s) { s.traks[0].width = 0; }), MediaType::video,
         "The saved video dimensions are invalid."},
        {"height 16385", spec([](InitSpec& s) { s.traks[0].height = 16385; }), MediaType::video,
         "The saved video dimensions are invalid."},
        {"audio at 384 kHz", spec([](InitSpec& s) { s.traks[0].audioSpecificConfig = std::string("\x17\x82\xee\x00\x10", 5); },
                                  audioInitSpec()),
         MediaType::audio, "The saved audio format is invalid."},
        {"audio not AAC", spec([](InitSpec& s) { s.traks[0].entryType = "Opus"; }, audioInitSpec()), MediaType::audio,
         "The saved audio format is invalid."},
        {"MP3 in mp4a", spec([](InitSpec& s) { s.traks[0].objectType = 0x6B; }, audioInitSpec()), MediaType::audio,
         "The saved audio format is invalid."},
        {"HE-AAC", spec([](InitSpec& s) { s.traks[0].audioSpecificConfig = std::string("\x2b\x10", 2); }, audioInitSpec()),
         MediaType::audio, "The saved audio format is invalid."},
        {"no esds", spec([](InitSpec& s) { s.traks[0].withEsds = false; }, audioInitSpec()), MediaType::audio,
         "The saved audio format is invalid."},
    };
    for (const auto& c : cases) {
        // The kind supplies the track's name and the type picks the checks, so the two have to be
        // passed as a matching pair.
        auto r = parseTrack(init(c.spec), c.type == MediaType::video ? videoKind : audioKind, c.type);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }

    // Channel configuration 7 is eight channels, the most accepted.
    auto eight = audioInitSpec();
    eight.traks[0].audioSpecificConfig = std::string("\x11\xb8", 2);
    EXPECT_EQ(parseTrack(init(eight), "audio", MediaType::audio)->channels, 8);
    auto cd = audioInitSpec();
    cd.traks[0].audioSpecificConfig = std::string("\x12\x10", 2);  // 44.1 kHz, stereo
    EXPECT_EQ(parseTrack(init(cd), "audio", MediaType::audio)->sampleRate, 44100);

    // A trex of the wrong length is a damaged box.
    InitSpec shortTrex;
    // Only four of the five 32-bit fields follow the version and flags; the default sample flags
    // are missing, leaving 16 bytes where 20 belong.
    shortTrex.mvexPayload = fullBox("trex", 0, u32(1) + u32(1) + u32(20) + u32(30));
    std::string bytes = init(shortTrex);
    // Broken box structure gives the general fragment sentence, not one of the sentences about the
    // track.
    EXPECT_EQ(parseTrack(bytes, "video", MediaType::video).error().message, kFragmentError);
}

// ---- a track's fragment files ---------------------------------------------------------------

class FragmentFolder : public ::testing::Test {
protected:
    // Only the video folder is made, since read always uses the hand-made video track.
    void SetUp() override {
        root_ = dir_.path / "take";
        fs::create_directories(root_ / "segments" / "video");
    }
    void put(const std::string& name, const std::string& bytes) { writeFile(root_ / "segments" / "video" / name, bytes); }
    // By default three samples of 20 ticks, so a fragment lasts 60 ticks or 0.1 s. Fragments at 0,
    // 60, 120 and so on touch each other exactly.
    static std::string fragmentAt(std::uint64_t decode, std::uint32_t duration = 20, int samples = 3) {
        Traf t;
        t.decodeTime = decode;
        t.runs = {TrunSpec{std::vector<Sample>(samples, Sample{duration, 10})}};
        return fragment(t);
    }
    // readSegments appends to warnings_, so a test that reads more than once has to clear the list
    // between reads.
    Result<SegmentResult> read() { return readSegments(root_, videoTrack(), warnings_); }

    TempDir dir_;
    fs::path root_;
    std::vector<std::string> warnings_;
};

TEST_F(FragmentFolder, StopsAtTheFirstGapAndWarns) {
    put("segment_000.m4s", fragmentAt(0));
    put("segment_001.m4s", fragmentAt(60));
    // Number 2 exists only as a temporary file, so the sequence breaks there and this fragment is
    // not used, however good it is.
    put("segment_003.m4s", fragmentAt(180));
    // This file and the next two do not end in ".m4s", so their names and contents play no part.
    put("init.mp4", "not read here");
    put("notes.txt", "skipped");
    put("segment_002.m4s.abcdefgh.tmp", "a write that never finished");
    auto r = read();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->segments.size(), 2u);
    EXPECT_EQ(r->segments[1].index, 1);
    EXPECT_EQ(r->segments[1].relativeKey, "segments/video/segment_001.m4s");
    // 60 ticks at 600 per second are 0.1 s, and the fragment starts at tick 60, also 0.1 s.
    EXPECT_DOUBLE_EQ(r->segments[1].duration, 0.1);
    EXPECT_DOUBLE_EQ(*r->segments[1].earliestPresentationTime, 0.1);
    EXPECT_EQ(r->segments[1].bytes, static_cast<std::int64_t>(fragmentAt(60).size()));
    // The most common duration is 20 ticks, and 600 / 20 = 30.
    EXPECT_EQ(r->frameRate, 30);
    EXPECT_EQ(warnings_, (std::vector<std::string>{
                             "Incomplete or invalid video fragments were left on disk after the last recovered fragment."}));
}

TEST_F(FragmentFolder, OutcomesByFolderContent) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        std::size_t kept;
        bool warned;
    };
    // The starts 59 and 60 test both sides of the first fragment's end at 60. In "the same number
    // twice" both names mean 0, so the second cannot continue the sequence. "segment_0001" does
    // continue it, because numbers are compared, not the width of the names.
    std::vector<Case> cases = {
        {"empty folder", {}, 0, false},
        {"first one missing", {{"segment_001.m4s", fragmentAt(0)}}, 0, true},
        {"overlapping predecessor", {{"segment_000.m4s", fragmentAt(0)}, {"segment_001.m4s", fragmentAt(59)}}, 1, true},
        {"touching predecessor", {{"segment_000.m4s", fragmentAt(0)}, {"segment_001.m4s", fragmentAt(60)}}, 2, false},
        {"a damaged one", {{"segment_000.m4s", fragmentAt(0)}, {"segment_001.m4s", "garbage"}}, 1, true},
        {"an empty one", {{"segment_000.m4s", ""}}, 0, true},
        {"the same number twice", {{"segment_000.m4s", fragmentAt(0)}, {"segment_0000.m4s", fragmentAt(60)}}, 1, true},
        {"four digits", {{"segment_000.m4s", fragmentAt(0)}, {"segment_0001.m4s", fragmentAt(60)}}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "segments" / "video");
        fs::create_directories(root_ / "segments" / "video");
        warnings_.clear();
        for (const auto& [name, bytes] : c.files) put(name, bytes);
        auto r = read();
        // Even when no fragment is kept the call succeeds; in recover it is the caller that turns
        // an empty video list into an error.
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->segments.size(), c.kept);
        EXPECT_EQ(warnings_.size(), c.warned ? 1u : 0u);
        if (c.files.empty()) {
            // Without samples there is no duration to derive a rate from, so the lowest rate, 1,
            // is given.
            EXPECT_EQ(r->frameRate, 1);
        }
    }
}

TEST_F(FragmentFolder, BadFragmentNamesFailTheWholeCall) {
    // A name ending in ".m4s" must follow the pattern: at least three digits and a number up to
    // 39999. Unlike damaged contents, which only end the sequence, a bad name fails the call.
    for (std::string bad : {"segment_1.m4s", "segment_abc.m4s", "clip_000.m4s", "segment_40000.m4s", "segment_00x.m4s"}) {
        fs::remove_all(root_ / "segments" / "video");
        fs::create_directories(root_ / "segments" / "video");
        // A good fragment stands beside the bad name, which shows that the call fails outright and
        // does not return the part that could be read.
        put("segment_000.m4s", fragmentAt(0));
        put(bad, fragmentAt(60));
        auto r = read();
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message, kFragmentError) << bad;
    }
    EXPECT_EQ(fragmentIndex("segment_39999.m4s"), 39999);
    // Leading zeros do not count towards the limit, however many there are.
    EXPECT_EQ(fragmentIndex("segment_0000000000000000000012.m4s"), 12);

    // The folder itself must be real.
    fs::remove_all(root_ / "segments" / "video");
    fs::create_directories(dir_.path / "elsewhere");
    // The link leads to a real folder, yet it is refused with a sentence of its own rather than
    // read as an empty folder.
    fs::create_directory_symlink(dir_.path / "elsewhere", root_ / "segments" / "video");
    EXPECT_EQ(read().error().message, std::string(kRealDirectoriesRequired));
}

TEST(FragmentFrameRate, MostCommonDurationAndTies) {
    // Keys are durations in ticks and values how often they occur: 50 samples of 20 ticks outvote
    // three of 21, and 600 / 20 = 30.
    EXPECT_EQ(frameRateOf({{20, 50}, {21, 3}}, 600), 30);
    // Durations 20 and 40 would give 30 and 15; the shorter one, and so the higher rate, wins.
    EXPECT_EQ(frameRateOf({{20, 5}, {40, 5}}, 600), 30);  // a tie goes to the shorter duration
    EXPECT_EQ(frameRateOf({{1, 5}}, 600), 120);           // clamped
    EXPECT_EQ(frameRateOf({}, 600), 1);
}

// ---- takes made with the ffmpeg tool --------------------------------------------------------

TEST(FragmentFFmpegTake, ReadsTracksAndFragments) {
    TempDir dir;
    const fs::path root = dir.path / "take";
    // Three seconds with audio, made by a real encoder, so the reader is also tried on boxes that
    // the builder did not lay out.
    taketest::makeFFmpegTake(root, 3.0, true);
    auto video = readTrack(root, "video", MediaType::video);
    ASSERT_TRUE(video.has_value()) << video.error().message;
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(video->height, 240);
    std::vector<std::string> warnings;
    auto segments = readSegments(root, *video, warnings);
    ASSERT_TRUE(segments.has_value()) << segments.error().message;
    ASSERT_EQ(segments->segments.size(), 3u);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(segments->frameRate, 30);
    double total = 0;
    for (const auto& s : segments->segments) total += s.duration;
    // The durations come from whole ticks, so their sum meets the three seconds up to rounding
    // error.
    EXPECT_NEAR(total, 3.0, 1e-6);

    auto audio = readTrack(root, "audio", MediaType::audio);
    ASSERT_TRUE(audio.has_value()) << audio.error().message;
    EXPECT_EQ(audio->sampleRate, 48000);
    EXPECT_EQ(audio->channels, 2);
    auto audioSegments = readSegments(root, *audio, warnings);
    ASSERT_TRUE(audioSegments.has_value()) << audioSegments.error().message;
    // A lower bound only: AAC packs 1024 samples into a frame, about 21.3 ms at 48 kHz, so audio
    // cannot be cut exactly at whole seconds and the number of files may vary.
    EXPECT_GE(audioSegments->segments.size(), 3u);
    EXPECT_TRUE(warnings.empty());

    // Cut the last video fragment short: the two before it stay.
    const fs::path last = root / "segments" / "video" / "segment_002.m4s";
    // Losing its last 100 bytes makes the fragment incomplete, as when a writer is killed partway.
    fs::resize_file(last, fs::file_size(last) - 100);
    auto cut = readSegments(root, *video, warnings);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->segments.size(), 2u);
    // The list was still empty after both reads above, so this one warning comes from the
    // shortened fragment.
    EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace quillo::capture::RecordingRecovery
