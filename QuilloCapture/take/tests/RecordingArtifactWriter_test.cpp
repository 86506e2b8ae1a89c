/*
 * Checks the playlists and the manifest written for a take. The text, duration and bit rate rules
 * are tested on made-up segments, which need no files. Where the codec has to be read from an
 * initialisation segment, a short take is really encoded first and its keys and tracks are passed
 * to the writer under test. The expected texts are exact for the most part, so a change in line
 * order, spacing or rounding shows up here.
 */
#include "take/RecordingArtifactWriter.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "take/SegmentedMP4Writer.h"
#include "tests/support/media_fixtures.h"

namespace quillo::capture {
namespace {

using namespace mediatest;
using ::testing::HasSubstr;
using ::testing::Not;

// Describes a segment without creating its file. The key follows from the track and index, and by
// default there is no start time, which the duration rules treat as a case of its own.
CapturedSegment seg(int index, const std::string& track, double duration, std::optional<double> earliest = std::nullopt,
                    std::int64_t bytes = 100) {
    return CapturedSegment{index, mediaSegmentKey(track, index), duration, bytes, earliest};
}

TEST(RecordingArtifactWriterPlaylist, MediaPlaylistLines) {
    // An empty list still gives a complete playlist, with a target duration of 1 and not 0. The
    // last argument picks the address form: false removes "segments/", true keeps the last path
    // component.
    EXPECT_EQ(RecordingArtifactWriter::mediaPlaylistText("segments/video/init.mp4", {}, false),
              "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"video/init.mp4\"\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(RecordingArtifactWriter::mediaPlaylistText("segments/video/init.mp4",
                                                         {seg(0, "video", 2.0), seg(1, "video", 0.5)}, true),
              "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4\"\n"
              "#EXTINF:2.000000,\nsegment_000.m4s\n#EXTINF:0.500000,\nsegment_001.m4s\n#EXT-X-ENDLIST\n");
    // Target duration: the longest rounded up.
    EXPECT_THAT(RecordingArtifactWriter::mediaPlaylistText("k", {seg(0, "video", 2.0), seg(1, "video", 2.0001)}, true),
                HasSubstr("#EXT-X-TARGETDURATION:3\n"));
    // A longest segment of 0.2 s rounds up to 1.
    EXPECT_THAT(RecordingArtifactWriter::mediaPlaylistText("k", {seg(0, "video", 0.2)}, true),
                HasSubstr("#EXT-X-TARGETDURATION:1\n"));
    // Addresses: the last non-empty component, or every "segments/" removed.
    EXPECT_THAT(RecordingArtifactWriter::mediaPlaylistText("a/b//", {}, true), HasSubstr("URI=\"b\""));
    EXPECT_THAT(RecordingArtifactWriter::mediaPlaylistText("init.mp4", {}, true), HasSubstr("URI=\"init.mp4\""));
    // Both occurrences of "segments/" go, not just the leading one.
    EXPECT_THAT(RecordingArtifactWriter::mediaPlaylistText("segments/x/segments/init.mp4", {}, false),
                HasSubstr("URI=\"x/init.mp4\""));
}

TEST(RecordingArtifactWriterPlaylist, TimelineDurationIsTheEndNotTheSum) {
    using W = RecordingArtifactWriter;
    EXPECT_EQ(W::timelineDuration({}), 0.0);
    // Without start times the segments are laid end to end: 2 + 2 + 1.5 = 5.5.
    EXPECT_DOUBLE_EQ(W::timelineDuration({seg(0, "video", 2), seg(1, "video", 2), seg(2, "video", 1.5)}), 5.5);
    // The gap before the last segment counts: it starts at 10 and lasts 2, which gives 12 where
    // the sum would be 6.
    EXPECT_DOUBLE_EQ(W::timelineDuration({seg(0, "video", 2, 0.0), seg(1, "video", 2, 2.0), seg(2, "video", 2, 10.0)}), 12);
    // Overlap does not lengthen; a segment without a time starts at the end so far.
    EXPECT_DOUBLE_EQ(W::timelineDuration({seg(0, "video", 4, 0.0), seg(1, "video", 1, 1.0)}), 4);
    // The second segment ends at 2, inside the first, so the end stays at 4 and the untimed third
    // runs from 4 to 5.
    EXPECT_DOUBLE_EQ(W::timelineDuration({seg(0, "video", 4, 0.0), seg(1, "video", 1, 1.0), seg(2, "video", 1)}), 5);
}

// A real take: the writer's own init segments, for the codec text and the playlist layout.
struct SmallTake {
    // Must stay declared before plan: members are initialised in order of declaration, and plan
    // uses this path.
    TempDir dir;
    OutputPlan plan = OutputPlan::prepare(dir.path / "take", false).value();
    CapturedTracks tracks;
    std::optional<std::string> videoKey, audioKey;

    explicit SmallTake(bool audio) {
        SegmentedMP4Writer::Config c;
        c.plan = plan;
        c.width = 160;
        c.height = 120;
        c.includeAudio = audio;
        // Frames come far faster than a screen gives them: the encoder takes every one.
        c.encoderBacklogSeconds = 3600;
        auto writer = SegmentedMP4Writer::create(std::move(c)).value();
        // The take starts at a host time of 10 s, not 0, as a running clock would give.
        const std::int64_t base = 10 * kSecond;
        writer->appendVideoSampleBuffer({base, syntheticScreen(160, 120, 0)});
        writer->appendVideoSampleBuffer({base + 100 * kMs, syntheticScreen(160, 120, 1)});
        AudioBuffer b;
        b.ptsNs = base;
        b.samples = tone(0, 9600);
        writer->appendAudioSampleBuffer(b);
        // The end lies 100 ms after the second frame, so that frame gets a length too. A failure
        // throws from value() and ends the test during its set-up.
        tracks = writer->finish(base + 200 * kMs).value();
        videoKey = writer->initSegmentKey();
        audioKey = writer->audioInitSegmentKey();
    }
};

TEST(RecordingArtifactWriterPlaylist, TakeWithAudioGetsMasterAndTwoMediaPlaylists) {
    SmallTake take(true);
    RecordingArtifactWriter w{take.plan};
    RecordOptions options;
    options.framesPerSecond = 30;
    ASSERT_TRUE(w.writePlaylists(*take.videoKey, take.audioKey, take.tracks, 160, 120, options).has_value());
    const std::string master = readFile(take.plan.playlistURL);
    auto codec = w.videoCodec(*take.videoKey);
    ASSERT_TRUE(codec.has_value()) << codec.error().message;
    // 64 is the High profile in hexadecimal and 00 its constraint flags. The last two digits, the
    // level, are the encoder's choice and stay open.
    EXPECT_THAT(*codec, ::testing::MatchesRegex("avc1\\.6400[0-9a-f][0-9a-f]"));
    // One short segment per track: the rates are those of the whole take.
    ASSERT_EQ(take.tracks.video.size(), 1u);
    ASSERT_EQ(take.tracks.audio.size(), 1u);
    const auto rate = [](const CapturedSegment& s) { return static_cast<double>(s.bytes) * 8 / s.duration; };
    // The two rates are added before rounding up. Rounding each first could come out one higher:
    // 100.4 + 200.4 gives 301, but 101 + 201 gives 302. With a single segment per track the peak
    // equals the average, so one figure serves for both fields below.
    const std::string bits = std::to_string(static_cast<long long>(std::ceil(rate(take.tracks.video[0]) + rate(take.tracks.audio[0]))));
    EXPECT_EQ(master,
              "#EXTM3U\n#EXT-X-VERSION:7\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"system-audio\",NAME=\"Audio\",DEFAULT=YES,AUTOSELECT=YES,"
              "URI=\"audio/playlist.m3u8\"\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=" + bits + ",AVERAGE-BANDWIDTH=" + bits +
                  ",RESOLUTION=160x120,FRAME-RATE=30,CODECS=\"" + *codec +
                  ",mp4a.40.2\",AUDIO=\"system-audio\"\nvideo/playlist.m3u8\n");
    EXPECT_THAT(readFile(take.plan.videoSegmentsDirectory / "playlist.m3u8"), HasSubstr("\nsegment_000.m4s\n"));
    EXPECT_THAT(readFile(take.plan.audioSegmentsDirectory / "playlist.m3u8"), HasSubstr("URI=\"init.mp4\""));
    // FFmpeg follows the master playlist down to the segments and decodes them. At this log level
    // it prints errors only, so any captured text fails the test.
    auto decoded = run("ffmpeg -nostdin -v error -i " + quoted(take.plan.playlistURL) + " -f null -");
    EXPECT_EQ(decoded.output, "");

    // Without the audio key only the video playlist is written, at the take's playlist path.
    SmallTake other(true);
    // A second take is needed, as the first one's video folder already holds a playlist and the
    // check for its absence would fail.
    RecordingArtifactWriter w2{other.plan};
    ASSERT_TRUE(w2.writePlaylists(*other.videoKey, std::nullopt, other.tracks, 160, 120, options).has_value());
    EXPECT_THAT(readFile(other.plan.playlistURL), HasSubstr("URI=\"video/init.mp4\""));
    EXPECT_FALSE(fs::exists(other.plan.videoSegmentsDirectory / "playlist.m3u8"));
}

// The master playlist's figures come from the take's segments: players choose by them, so a busy
// take is never announced below what its segments hold, and a short segment that holds a key
// frame counts with its neighbours, as the peak rate is defined over runs of segments.
TEST(RecordingArtifactWriterPlaylist, BandwidthIsWhatTheSegmentsHold) {
    constexpr std::int64_t MB = 1'000'000;
    auto video = [](std::vector<std::pair<double, std::int64_t>> list) {
        std::vector<CapturedSegment> out;
        // The index is the number of segments so far, so the keys run on from 0.
        for (auto [duration, bytes] : list) out.push_back(seg(static_cast<int>(out.size()), "video", duration, {}, bytes));
        return out;
    };
    // Peak and average are in bits per second. In the steady case 1 MB in 2 s is 8,000,000 / 2 =
    // 4,000,000. In the third case the 0.5 s segment is joined with a 2 s neighbour: 1.5 MB in 2.5
    // s is 12,000,000 / 2.5 = 4,800,000.
    struct Case {
        const char* name;
        std::vector<CapturedSegment> segments;
        double peak, average;
    } cases[] = {
        {"steady", video({{2, MB}, {2, MB}, {2, MB}}), 4e6, 4e6},
        // 23 Mbit/s in one busy segment, as busy content reaches at constant quality.
        {"one busy segment", video({{2, MB}, {2, 23 * MB / 4}, {2, MB}}), 23e6, (2 * MB + 23 * MB / 4) * 8 / 6.0},
        // The shortest segment the writer cuts (a quarter of 2 s, at a scene change) with its key
        // frame: alone it would read 16 Mbit/s; with a neighbour, 2.5 s hold 1.5 MB.
        {"a short segment after a scene change", video({{2, MB / 2}, {0.5, MB}, {2, MB / 2}}), 4.8e6, 2 * MB * 8 / 4.5},
        // Shorter than half the target duration: the whole take.
        {"a short take", video({{0.3, MB / 10}}), MB / 10 * 8 / 0.3, MB / 10 * 8 / 0.3},
        {"no segments", {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tolerance is relative to the expected value. Without segments it becomes 0, so the
        // result must be exactly zero, which also rules out a division by a zero duration.
        EXPECT_NEAR(RecordingArtifactWriter::peakBitRate(c.segments), c.peak, 1e-6 * c.peak);
        EXPECT_NEAR(RecordingArtifactWriter::averageBitRate(c.segments), c.average, 1e-6 * c.average);
    }

    // The master playlist adds the audio rendition (128 kbit/s) to the video's figures.
    SmallTake take(true);
    RecordingArtifactWriter w{take.plan};
    // Only the segment lists are replaced. The initialisation segment is still the real one on
    // disk, because the codec text is read from it.
    CapturedTracks busy = take.tracks;
    busy.video = cases[1].segments;
    // 32,000 bytes in 2 s make 128,000 bits per second.
    busy.audio = {seg(0, "audio", 2, {}, 32'000), seg(1, "audio", 2, {}, 32'000), seg(2, "audio", 2, {}, 32'000)};
    ASSERT_TRUE(w.writeMasterPlaylist(1920, 1080, 30, *take.videoKey, busy));
    // The peak is 23,000,000 + 128,000. The average is 7.75 MB in 6 s, or 10,333,333.3, plus
    // 128,000, which is rounded up to 10,461,334.
    EXPECT_THAT(readFile(take.plan.playlistURL), HasSubstr("BANDWIDTH=23128000,AVERAGE-BANDWIDTH=10461334,"));
}

TEST(RecordingArtifactWriterPlaylist, CodecErrorsWriteNoMasterPlaylist) {
    SmallTake take(true);
    RecordingArtifactWriter w{take.plan};
    RecordOptions options;
    // The audio init segment has no video track.
    auto failed = w.writePlaylists(*take.audioKey, take.audioKey, take.tracks, 160, 120, options);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "The initialization segment has no video track.");
    // The media playlist is written before the codec is read, so it is left behind by the failure;
    // the master playlist must not be.
    EXPECT_TRUE(fs::exists(take.plan.videoSegmentsDirectory / "playlist.m3u8"));
    EXPECT_FALSE(fs::exists(take.plan.playlistURL));

    // A video track whose sample entry lost its avcC record.
    std::string init = readFile(take.plan.root / *take.videoKey);
    auto at = init.find("avcC");
    ASSERT_NE(at, std::string::npos);
    // The replacement has the same length, so the box sizes still add up. The boxes parse as
    // before and just the lookup of the record fails.
    init.replace(at, 4, "xxxx");
    writeFile(take.plan.root / "segments/video/broken.mp4", init);
    EXPECT_EQ(w.videoCodec("segments/video/broken.mp4").error().message,
              "Could not read the encoded H.264 configuration from the initialization segment.");
}

// ---------------------------------------------------------------------------------------------
// Manifest

RecordOptions optionsFor(bool system, bool microphone) {
    RecordOptions o;
    o.framesPerSecond = 30;
    o.segmentSeconds = 4;
    o.captureSystemAudio = system;
    // The microphone is requested by the presence of a device identifier; there is no separate
    // flag.
    if (microphone) o.microphoneDeviceID = "mic-1";
    return o;
}

TEST(RecordingArtifactWriterManifest, AudioSourceAndNoteFollowTheRequest) {
    struct Case {
        bool system, microphone;
        std::string source, note;
    };
    const std::vector<Case> cases = {
        {true, true, "system+microphone",
         "System audio from PulseAudio's monitor of the output and the microphone were mixed into one AAC track."},
        {false, true, "microphone", "Microphone audio was captured through PulseAudio and encoded as AAC."},
        {true, false, "system", "System audio was captured from PulseAudio's monitor of the output and encoded as AAC."},
        {false, false, "unknown", "Audio was recovered from saved segments; the original audio request is unknown."},
    };
    // This root is never created: the test builds the manifest as a value and reads no file.
    RecordingArtifactWriter w{OutputPlan::forRoot("/take")};
    // The video ends at 2 + 1.5 = 3.5 and the audio at 2 + 2.2 = 4.2. The bytes are 1000 + 500 +
    // 30 + 20 = 1550. The warnings are unsorted and hold a duplicate, so that sorting them or
    // dropping repeats would be noticed.
    CapturedTracks tracks{{seg(0, "video", 2, 0.0, 1000), seg(1, "video", 1.5, 2.0, 500)},
                          {seg(0, "audio", 2, 0.0, 30), seg(1, "audio", 2.2, 2.0, 20)},
                          {"b warning", "a warning", "b warning"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto m = w.manifest("segments/video/init.mp4", std::nullopt, tracks, 1920, 1080, optionsFor(c.system, c.microphone),
                            "Display 1", WallTime{});
        ASSERT_TRUE(m.audio.has_value());
        EXPECT_EQ(m.audio->source, c.source);
        // No audio key was passed in, so this is the default address that the manifest falls back
        // to when there are audio segments.
        EXPECT_EQ(m.audio->initSegmentKey, "segments/audio/init.mp4");
        EXPECT_EQ(m.audio->segmentCount, 2);
        EXPECT_EQ(m.notes, (std::vector<std::string>{c.note,
                                                     "Segments are written as fragmented MP4 by FFmpeg's MP4 muxer, with "
                                                     "H.264 video from x264 and AAC audio from FFmpeg's encoder.",
                                                     "b warning", "a warning", "b warning"}));
        EXPECT_DOUBLE_EQ(m.totalDuration, 4.2);  // the audio runs past the video
        EXPECT_EQ(m.totalBytes, 1550);
        EXPECT_TRUE(m.video.hasAudio);
    }
}

TEST(RecordingArtifactWriterManifest, EncodedFileOfATakeWithoutAudio) {
    TempDir dir;
    RecordingArtifactWriter w{OutputPlan::prepare(dir.path / "take", false).value()};
    // Index 1000 needs more than the usual three digits and must not be cut short. Its segment has
    // no start time, which the manifest has to cope with.
    CapturedTracks tracks{{seg(0, "video", 2, 0.0, 1000), seg(1000, "video", 1.5, std::nullopt, 500)}, {}, {}};
    // 2026-12-16T18:30:05.123456Z
    WallTime created = WallTime{} + std::chrono::seconds(1797445805) + std::chrono::microseconds(123456);
    // System audio is requested although the take has none: the manifest must go by the saved
    // segments, not by the request.
    ASSERT_TRUE(w.writeManifest("segments/video/init.mp4", std::nullopt, tracks, 1280, 720, optionsFor(true, false),
                                "Display 1", created)
                    .has_value());
    const std::string text = readFile(w.plan.manifestURL);
    // Checked in the raw text because parsing would hide the escaped slashes and the space before
    // the colon.
    EXPECT_THAT(text, HasSubstr(R"("initSegmentKey" : "segments\/video\/init.mp4")"));
    EXPECT_THAT(text, HasSubstr(R"("key" : "segments\/video\/segment_1000.m4s")"));
    // The opening quote belongs to the search, so the key "hasAudio" does not match.
    EXPECT_THAT(text, Not(HasSubstr("\"audio")));
    auto j = nlohmann::json::parse(text);
    // The microseconds are cut to milliseconds.
    EXPECT_EQ(j["createdAt"], "2026-12-16T18:30:05.123Z");
    EXPECT_EQ(j["manifestVersion"], 1);
    EXPECT_EQ(j["state"], "complete");
    EXPECT_EQ(j["playlistKey"], "segments/playlist.m3u8");
    EXPECT_EQ(j["preferredSegmentDuration"], 4.0);
    // The untimed second segment starts where the first ends, at 2, and lasts 1.5.
    EXPECT_EQ(j["totalDuration"], 3.5);
    EXPECT_EQ(j["video"], nlohmann::json({{"source", "Display 1"}, {"codec", "h264"}, {"container", "fmp4"},
                                          {"width", 1280}, {"height", 720}, {"framesPerSecond", 30}, {"hasAudio", false}}));
    // Comparing the whole object shows that a missing start time is left out and not written as
    // null.
    EXPECT_EQ(j["segments"][1], nlohmann::json({{"index", 1000}, {"key", "segments/video/segment_1000.m4s"},
                                               {"duration", 1.5}, {"bytes", 500}}));
    EXPECT_EQ(j["segments"][0]["earliestPresentationTime"], 0.0);
    EXPECT_EQ(j["notes"][0], "No audio samples were saved.");
    // Keys in every object are sorted.
    std::vector<std::string> order;
    // This JSON type iterates over its keys in sorted order whatever the file's order was, so the
    // list is the expected sequence. The actual positions have to come from the text.
    for (auto it = j.begin(); it != j.end(); ++it) order.push_back(it.key());
    auto pos = [&](const std::string& k) { return text.find("\"" + k + "\" :"); };
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(pos(order[i - 1]), pos(order[i]));

    // A non-finite duration is refused, and the manifest on disk stays whole.
    tracks.video[0].duration = std::nan("");
    EXPECT_FALSE(w.writeManifest("segments/video/init.mp4", std::nullopt, tracks, 1280, 720, optionsFor(true, false),
                                 "Display 1", created)
                     .has_value());
    // Compared with the text of the earlier successful write, so a truncated or partly replaced
    // file would fail.
    EXPECT_EQ(readFile(w.plan.manifestURL), text);
}

}  // namespace
}  // namespace quillo::capture
