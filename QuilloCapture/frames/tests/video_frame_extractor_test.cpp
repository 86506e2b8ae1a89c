// Frame extraction from takes made here with the ffmpeg command (HLS, fragmented MP4 segments)
// plus a manifest, and the refusals of hostile takes and output folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "frames/video-frame-extractor.h"
#include "take/Manifest.h"
#include "take/RecordingArtifactWriter.h"
#include "take/SegmentedMP4Writer.h"
#include "tests/support/media_fixtures.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using mediatest::quoted;
using mediatest::run;
using mediatest::TempDir;

// Lists every entry of a folder, hidden ones included.
std::vector<std::string> entries(const fs::path& dir) {
    // The order of directory_iterator is unspecified, so the names are sorted before tests compare
    // them with a fixed list.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Segment names are relative to the folder and in playing order, so a test can apply them to a
// copy of the take as well as to the original.
struct Take {
    fs::path folder;
    std::vector<std::string> segments;
};

// An HLS take with fragmented MP4 segments of about two seconds and its manifest.
Take makeTake(const fs::path& folder, int seconds, const std::string& size, int fps) {
    fs::create_directories(folder);
    // The keyframe interval (-g) is set to the frame rate, which gives a keyframe every second.
    // HLS can cut only at a keyframe, so this is what makes two-second segments possible. The
    // segment pattern here must match the key format in the loop below, or no segment would be
    // found.
    const std::string cmd = fmt::format(
        "cd {} && ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size={}:rate={} -t {} -c:v libx264 -preset ultrafast "
        "-g {} -pix_fmt yuv420p -f hls -hls_segment_type fmp4 -hls_time 2 -hls_playlist_type vod "
        "-hls_fmp4_init_filename init.mp4 -hls_segment_filename 'segment-%03d.m4s' video.m3u8",
        quoted(folder), size, fps, seconds, fps);
    auto r = run(cmd);
    // EXPECT is used here and below because ASSERT needs a function that returns void, and this
    // one returns the take.
    EXPECT_EQ(r.status, 0) << r.output;
    Take take{folder, {}};
    MediaManifest m;
    m.createdAt = "2026-12-16T18:30:00.123Z";
    m.initSegmentKey = "init.mp4";
    m.playlistKey = "video.m3u8";
    m.preferredSegmentDuration = 2;
    m.totalDuration = seconds;
    m.video.source = "display";
    // Segments are numbered from 0 without gaps, so the first number with no file marks the end of
    // the list.
    for (int i = 0;; ++i) {
        std::string key = fmt::format("segment-{:03d}.m4s", i);
        if (!fs::exists(folder / key)) break;
        MediaManifest::Segment s;
        s.index = i;
        s.key = key;
        // This is the nominal length, and a last segment may be shorter. The extractor takes its
        // times from the samples of the joined video, so the frame times checked here do not
        // depend on it.
        s.duration = 2;
        s.bytes = static_cast<std::int64_t>(fs::file_size(folder / key));
        m.segments.push_back(s);
        take.segments.push_back(key);
    }
    auto written = writeManifestFile(m, folder / "manifest.json");
    EXPECT_TRUE(written) << written.error().message;
    return take;
}

// Edits the raw JSON instead of a MediaManifest, so a case can set a field to any value, such as
// version 2, or remove all the segments. The manifest must already exist in the folder.
void writeManifestJSON(const fs::path& folder, const std::function<void(nlohmann::json&)>& edit) {
    auto j = nlohmann::json::parse(mediatest::readFile(folder / "manifest.json"));
    edit(j);
    mediatest::writeFile(folder / "manifest.json", j.dump());
}

// The 60 s take is encoded once and shared by the whole suite, so tests must treat take60_ as
// read-only and spoil only what copyOfTake returns. The scratch folder belongs to one test,
// because GoogleTest builds a new fixture object for each.
class VideoFrameExtractorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = new TempDir();
        take60_ = makeTake(base_->path / "take60", 60, "320x240", 10);
    }
    static void TearDownTestSuite() {
        delete base_;
        base_ = nullptr;
    }
    // A private copy of the 60 s take that a test may spoil.
    fs::path copyOfTake() {
        // The counter keeps the names apart when one test asks for several copies, as the refusal
        // cases do in a loop.
        fs::path to = scratch_.path / fmt::format("take-{}", copies_++);
        fs::copy(take60_.folder, to, fs::copy_options::recursive);
        return to;
    }
    fs::path freshOutput() {
        fs::path out = scratch_.path / fmt::format("out-{}", outputs_++);
        fs::create_directory(out);
        // A new folder gets its mode from the umask and is often 0755, which the extractor
        // refuses. Setting exactly 0700 gives a folder that passes the privacy check.
        fs::permissions(out, fs::perms::owner_all, fs::perm_options::replace);
        return out;
    }

    static TempDir* base_;
    static Take take60_;
    TempDir scratch_;
    int copies_ = 0;
    int outputs_ = 0;
};
TempDir* VideoFrameExtractorTest::base_ = nullptr;
Take VideoFrameExtractorTest::take60_;

TEST_F(VideoFrameExtractorTest, SixtySecondTakeGivesTwelveFramesFiveSecondsApart) {
    const fs::path out = freshOutput();
    FFmpegVideoFrameExtractor extractor;
    auto r = extractor.extract({take60_.folder, out});
    ASSERT_TRUE(r) << r.error().message;
    // The interval is the larger of 60 / 720 = 0.083 s and the 5 s minimum. Five seconds wins, and
    // 60 / 5 gives 12 buckets with one frame each.
    EXPECT_NEAR(r->durationSeconds, 60.0, 1e-6);
    ASSERT_EQ(r->frames.size(), 12u);
    std::vector<std::string> expectedNames;
    for (std::size_t i = 0; i < r->frames.size(); ++i) {
        // At 10 frames a second a sample falls exactly on each multiple of 5 s, so the earliest
        // sample in bucket i is at 5 * i with no offset.
        EXPECT_NEAR(r->frames[i].timestampSeconds, 5.0 * double(i), 1e-6) << i;
        EXPECT_EQ(r->frames[i].fileName, fmt::format("frame-{:04d}.jpg", i));
        expectedNames.push_back(r->frames[i].fileName);
    }
    EXPECT_EQ(r->frames[0].timestampSeconds, 0.0);
    // Only the frames remain: no joined source, no temporary JPEG names.
    EXPECT_EQ(entries(out), expectedNames);
    for (const auto& name : expectedNames) {
        struct stat st {};
        ASSERT_EQ(::stat((out / name).c_str(), &st), 0);
        // The mode comes from the creation of the temporary file in writeJPEG, and the rename to
        // the final name keeps it.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        const std::string jpeg = mediatest::readFile(out / name);
        tjhandle tj = tjInitDecompress();
        int w = 0, h = 0, sub = 0, space = 0;
        ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h,
                                      &sub, &space),
                  0);
        tjDestroy(tj);
        // The source is already below the largest frame side, so it must come out at its own size
        // and not be enlarged.
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
    }
}

// Our own writer's fragments take their sample durations from the track defaults, which the
// demuxer does not report per sample.
TEST_F(VideoFrameExtractorTest, ATakeOfOurOwnWriterGivesItsFrames) {
    using namespace mediatest;
    const fs::path folder = scratch_.path / "written";
    auto plan = OutputPlan::prepare(folder, false).value();
    SegmentedMP4Writer::Config c;
    c.plan = plan;
    c.width = 320;
    c.height = 240;
    c.segmentSeconds = 2;
    c.timeline = std::shared_ptr<RecordingTimeline>(RecordingTimeline::create(std::nullopt).value());
    // Twelve seconds of frames at once, far faster than a screen: the encoder takes every one.
    c.encoderBacklogSeconds = 3600;
    auto writer = SegmentedMP4Writer::create(std::move(c)).value();
    // The 360 frames start at 100 s on the clock and end just before 112 s, where finish closes
    // the last one. The video therefore lasts 12 s, and the frame times checked below must count
    // from its start, not from the clock.
    for (int i = 0; i < 30 * 12; ++i)
        writer->appendVideoSampleBuffer(ScreenFrame{100 * kSecond + i * (kSecond / 30), syntheticScreen(320, 240, i)});
    auto tracks = writer->finish(112 * kSecond).value();
    RecordingArtifactWriter artifacts{plan, 0, 0};
    RecordOptions options;
    ASSERT_TRUE(artifacts.writePlaylists(kVideoInitSegmentKey, std::nullopt, tracks, 320, 240, options).has_value());
    ASSERT_TRUE(artifacts.writeManifest(kVideoInitSegmentKey, std::nullopt, tracks, 320, 240, options, "display 0",
                                        WallTime{})
                    .has_value());

    FFmpegVideoFrameExtractor extractor;
    auto r = extractor.extract({folder, freshOutput()});
    ASSERT_TRUE(r) << r.error().message;
    // The tolerance is a little more than one frame at 30 frames a second (0.033 s).
    EXPECT_NEAR(r->durationSeconds, 12.0, 0.05);
    // Twelve seconds cover the buckets that start at 0, 5 and 10 s, the last of them only in part.
    ASSERT_EQ(r->frames.size(), 3u);
    EXPECT_EQ(r->frames[0].timestampSeconds, 0.0);
    EXPECT_NEAR(r->frames[2].timestampSeconds, 10.0, 1e-6);
}

TEST_F(VideoFrameExtractorTest, LargeVideoIsScaledToFit1280) {
    const fs::path folder = scratch_.path / "take4k";
    // One second of video fills a single bucket, so just one large frame has to be decoded and
    // scaled.
    makeTake(folder, 1, "3840x2160", 4);
    const fs::path out = freshOutput();
    auto r = FFmpegVideoFrameExtractor().extract({folder, out});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->frames.size(), 1u);
    const std::string jpeg = mediatest::readFile(out / "frame-0000.jpg");
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub,
                                  &space),
              0);
    tjDestroy(tj);
    // The longer side, 3840, is brought down to 1280, a factor of 3. The same factor takes 2160 to
    // 720, so the aspect ratio is kept.
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
}

// Calls selectedTimes with made-up samples, so long recordings can be checked without encoding any
// video.
TEST(VideoFrameSelection, BucketsKeepTheEarliestSampleUpTo720) {
    using namespace frame_extraction;
    struct Case {
        const char* name;
        double seconds;
        double fps;
        std::size_t frames;
        double spacing;
    };
    // One hour is the turning point: 3600 / 720 is exactly the 5 s minimum. Beyond it the interval
    // grows so that the count stays at 720, and two hours give 7200 / 720 = 10 s. The spacing of
    // the last case is never compared, since it yields one frame.
    const Case cases[] = {
        {"one minute", 60, 30, 12, 5},
        {"one hour", 3600, 2, 720, 5},
        {"two hours", 7200, 1, 720, 10},
        {"under five seconds", 4.9, 30, 1, 5},
    };
    for (const auto& c : cases) {
        // Time base of 1/1000 s; samples given out of order, as decode order would.
        std::vector<Sample> samples;
        const auto count = static_cast<std::int64_t>(c.seconds * c.fps);
        // The step is cut to whole milliseconds. At 30 frames a second it is 33, so the "one
        // minute" case really spans 1800 * 33 = 59,400 ms, which still reaches into the twelfth
        // bucket.
        const auto step = static_cast<std::int64_t>(1000 / c.fps);
        for (std::int64_t i = count - 1; i >= 0; --i) samples.push_back(Sample{100 + i * step, step});
        Timeline timeline{100, 100 + count * step};
        auto times = selectedTimes(samples, timeline, 0.001);
        ASSERT_TRUE(times) << c.name;
        ASSERT_EQ(times->size(), c.frames) << c.name;
        // The timeline starts at 100, not 0, which shows that the returned times stay in the units
        // of the stream and are not shifted to zero.
        EXPECT_EQ(times->front(), 100) << c.name;
        for (std::size_t i = 1; i < times->size(); ++i) {
            // A bucket's first sample may lie up to one step after the bucket starts. With a step
            // of 33, samples fall at 4983 and 5016 ms, so the second bucket begins with 5016,
            // which is 16 ms past 5 s.
            EXPECT_NEAR(double((*times)[i] - 100) / 1000.0, c.spacing * double(i), double(step) / 1000.0) << c.name;
        }
    }
    // A sample before the start or at the end is not part of the video.
    auto bad = selectedTimes({Sample{50, 10}}, Timeline{100, 200}, 0.001);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "The recording has an invalid video sample time.");
}

// Each spoiled take or output folder is refused with its message and leaves the output empty.
TEST_F(VideoFrameExtractorTest, HostileTakesAndOutputsAreRefusedLeavingNothing) {
    // A case spoils its own copy of the take or its own output folder and names the expected
    // message. An empty message accepts any error.
    struct Case {
        const char* name;
        std::function<void(const fs::path& take, const fs::path& out)> spoil;
        std::string message;
        bool outputTouched = false;  // the spoilt output folder keeps what the case put there
    };
    const std::string firstSegment = take60_.segments.at(0);
    const std::vector<Case> cases = {
        {"segment is a symbolic link",
         [&](const fs::path& t, const fs::path&) {
             // The link points to an intact segment, so nothing but the link itself can cause the
             // refusal.
             fs::rename(t / firstSegment, t / "elsewhere.m4s");
             fs::create_symlink(t / "elsewhere.m4s", t / firstSegment);
         },
         "A recording file is missing or is a symbolic link."},
        {"segment folder is a symbolic link",
         [&](const fs::path& t, const fs::path&) {
             fs::create_directory(t / "real");
             fs::rename(t / firstSegment, t / "real" / firstSegment);
             fs::create_directory_symlink(t / "real", t / "sub");
             // The key "sub/..." passes the check of its parts and leads to a real segment. The
             // refusal comes when the folder "sub" is opened without following links.
             writeManifestJSON(t, [&](nlohmann::json& j) { j["segments"][0]["key"] = "sub/" + firstSegment; });
         },
         "A recording file directory is missing or is a symbolic link."},
        {"segment is a folder",
         [&](const fs::path& t, const fs::path&) {
             fs::remove(t / firstSegment);
             // A folder can be opened for reading like a file, so this one gets as far as the file
             // type check on the open descriptor.
             fs::create_directory(t / firstSegment);
         },
         "Recording inputs must be nonempty regular files."},
        {"segment is empty",
         [&](const fs::path& t, const fs::path&) { mediatest::writeFile(t / firstSegment, ""); },
         "Recording inputs must be nonempty regular files."},
        {"segment is missing", [&](const fs::path& t, const fs::path&) { fs::remove(t / firstSegment); },
         "A recording file is missing or is a symbolic link."},
        {"key with a parent reference",
         [&](const fs::path& t, const fs::path&) {
             writeManifestJSON(t, [&](nlohmann::json& j) { j["segments"][0]["key"] = "../" + firstSegment; });
         },
         "The recording contains an invalid file path."},
        {"key with a leading slash",
         [&](const fs::path& t, const fs::path&) {
             // The absolute path names a segment that exists. Splitting at the slashes gives an
             // empty first part, and that is what gets refused.
             writeManifestJSON(t, [&](nlohmann::json& j) { j["segments"][0]["key"] = (t / firstSegment).string(); });
         },
         "The recording contains an invalid file path."},
        {"key with a doubled slash",
         [&](const fs::path& t, const fs::path&) {
             fs::create_directory(t / "sub");
             // The doubled slash yields an empty middle part. The path is refused before any
             // folder is opened, even though "sub" exists.
             writeManifestJSON(t, [&](nlohmann::json& j) { j["segments"][0]["key"] = "sub//" + firstSegment; });
         },
         "The recording contains an invalid file path."},
        {"key with a backslash",
         [&](const fs::path& t, const fs::path&) {
             // Uses the init segment key, to show that it goes through the same path check as the
             // media segments.
             writeManifestJSON(t, [&](nlohmann::json& j) { j["initSegmentKey"] = "sub\\init.mp4"; });
         },
         "The recording contains an invalid file path."},
        {"manifest over the size cap",
         [&](const fs::path& t, const fs::path&) {
             std::string text = mediatest::readFile(t / "manifest.json");
             // Pads the file to 16 MiB plus one byte. JSON allows trailing spaces, so the manifest
             // stays valid and its size is the only reason to refuse it.
             text.append(16'777'217 - text.size(), ' ');
             mediatest::writeFile(t / "manifest.json", text);
         },
         "The recording manifest is too large or incomplete."},
        {"manifest still recording",
         [&](const fs::path& t, const fs::path&) {
             writeManifestJSON(t, [](nlohmann::json& j) { j["state"] = "recording"; });
         },
         "Frame extraction requires a complete version 1 recording manifest."},
        {"manifest version 2",
         [&](const fs::path& t, const fs::path&) {
             writeManifestJSON(t, [](nlohmann::json& j) { j["manifestVersion"] = 2; });
         },
         "Frame extraction requires a complete version 1 recording manifest."},
        {"manifest without segments",
         [&](const fs::path& t, const fs::path&) {
             writeManifestJSON(t, [](nlohmann::json& j) { j["segments"] = nlohmann::json::array(); });
         },
         "Frame extraction requires a complete version 1 recording manifest."},
        {"output folder not private",
         [&](const fs::path&, const fs::path& o) { fs::permissions(o, fs::perms(0755), fs::perm_options::replace); },
         "The output directory must be private to the current user."},
        {"output folder holds a hidden file",
         [&](const fs::path&, const fs::path& o) { mediatest::writeFile(o / ".keep", "x"); },
         "The output directory must be empty.", true},
        {"take folder missing", [&](const fs::path& t, const fs::path&) { fs::remove_all(t); },
         "Could not open the recording or output directory."},
        {"segment that is not video",
         [&](const fs::path& t, const fs::path&) {
             // These are nonempty regular files with valid names, so they pass the folder checks
             // and are joined. The failure comes only when the joined file is read as video, which
             // also tests that this file is then removed. The text of that error is left open.
             for (const auto& s : take60_.segments) mediatest::writeFile(t / s, "not a movie");
             mediatest::writeFile(t / "init.mp4", "not a movie either");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path take = copyOfTake();
        const fs::path out = freshOutput();
        c.spoil(take, out);
        // Taken after the spoiling, so that a file put there by the case counts as the starting
        // state.
        const auto before = entries(out);
        auto r = FFmpegVideoFrameExtractor().extract({take, out});
        ASSERT_FALSE(r);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message);
        }
        EXPECT_EQ(entries(out), before);
        if (!c.outputTouched) {
            EXPECT_TRUE(before.empty());
        }
    }
}

TEST_F(VideoFrameExtractorTest, SegmentChangingDuringTheCopyIsRefused) {
    // The second segment is used so that the init segment and the first segment have already been
    // written to the joined file when the change is found. That partly written file must be gone
    // at the end.
    const std::string target = take60_.segments.at(1);
    for (const bool grow : {true, false}) {
        SCOPED_TRACE(grow ? "grows" : "shrinks");
        const fs::path take = copyOfTake();
        const fs::path out = freshOutput();
        FFmpegVideoFrameExtractor extractor;
        // The hook runs after the segment was opened and its size noted, but before its first byte
        // is read. Growing makes the copy read four bytes more than noted, and shrinking one byte
        // less.
        extractor.afterCopyOpen = [&](const std::string& path) {
            if (path != target) return;
            if (grow) {
                // The stream is a temporary, so it is flushed and closed at the end of this
                // statement, before the copy starts to read.
                std::ofstream(take / path, std::ios::app | std::ios::binary) << "more";
            } else {
                fs::resize_file(take / path, fs::file_size(take / path) - 1);
            }
        };
        auto r = extractor.extract({take, out});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "A recording file changed during extraction.");
        EXPECT_TRUE(entries(out).empty());
    }
}

TEST_F(VideoFrameExtractorTest, TakeOverTheTotalSizeCapIsRefused) {
    frame_extraction::Limits limits;
    // The init segment fits within this cap, but the first media segment goes over it. The sizes
    // are added up before the joined file is created, so the refusal comes with nothing written.
    limits.takeBytes = fs::file_size(take60_.folder / "init.mp4") + 10;
    const fs::path out = freshOutput();
    auto r = FFmpegVideoFrameExtractor(limits).extract({take60_.folder, out});
    ASSERT_FALSE(r);
    // The message is a fixed text and names 20 GB whatever cap was set.
    EXPECT_EQ(r.error().message, "The recording video exceeds 20 GB.");
    EXPECT_TRUE(entries(out).empty());
}

TEST(VideoFrameJPEG, NeverReplacesAnExistingFile) {
    TempDir dir;
    mediatest::writeFile(dir.path / "frame-0000.jpg", "old");
    int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // writeJPEG works relative to an open folder, so the test passes a descriptor and a bare name.
    auto r = frame_extraction::writeJPEG("new", "frame-0000.jpg", fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Could not save a video frame JPEG.");
    ASSERT_TRUE(frame_extraction::writeJPEG("new", "frame-0001.jpg", fd));
    ::close(fd);
    EXPECT_EQ(mediatest::readFile(dir.path / "frame-0000.jpg"), "old");
    EXPECT_EQ(mediatest::readFile(dir.path / "frame-0001.jpg"), "new");
    // The full listing also shows that the hidden temporary file is gone after the failed save as
    // well as after the successful one.
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"frame-0000.jpg", "frame-0001.jpg"}));
}

}  // namespace
}  // namespace quillo::capture
