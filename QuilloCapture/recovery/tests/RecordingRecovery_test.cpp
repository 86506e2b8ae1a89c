// Recovery of interrupted takes and the check of a finished take, on takes made with ffmpeg.
#include "recovery/recording-recovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <future>
#include <thread>

#include "recovery/RecordingRecoveryTakeCheck.h"
#include "take/MediaManifestReading.h"
#include "take/RecordingRecoveryFileAccess.h"
#include "tests/support/mp4_builder.h"
#include "tests/support/take_fixtures.h"

namespace quillo::capture::RecordingRecovery {
namespace {

namespace fs = std::filesystem;
using mediatest::readFile;
using mediatest::TempDir;
using mediatest::writeFile;
using nlohmann::json;

// Checks that an interrupted take is rebuilt into a playable, valid one, that a take which cannot
// be recovered is left untouched, and that the finished-take check accepts and refuses the right
// manifests and playlists. A fixture copies a cached ffmpeg take into a temporary folder, adds the
// job, the capture request and the interruption marker, and a test may then damage files before
// running recovery. Results are read back from disk through the manifest, the playlists and ffmpeg
// itself. The order matters: the take is laid out first, damaged next, then recovered, because
// laying it out wipes the folder. The check's tests start from a recovered take, except the last
// one, which builds tiny fragments by hand.
const std::string kFragmentError(kInvalidFragment);

// One ffmpeg take per test program, copied for each test that changes it.
fs::path prototype(bool audio) {
    // Static, so the folder and its takes last until the program ends, and later tests copy from
    // it instead of running ffmpeg again.
    static TempDir dir;
    static bool made[2] = {false, false};
    const fs::path root = dir.path / (audio ? "with-audio" : "video-only");
    // The bool serves as the index: false is slot 0, the take without sound, and true is slot 1.
    // The two are made independently, when first asked for.
    if (!made[audio]) {
        taketest::makeFFmpegTake(root, 3.0, audio);
        made[audio] = true;
    }
    return root;
}

// Call take() before run() or manifest(), since it is what sets root_. Hooks such as
// beforeThumbnail_ and timers_ must be set before run(), which copies them into the settings at
// that moment.
class Recovery : public ::testing::Test {
protected:
    // An interrupted take: fragments, job, marker, and the capture request when given.
    fs::path take(bool audio, std::optional<CaptureRequest> request = CaptureRequest{true, false}) {
        root_ = dir_.path / "take";
        // A test may lay out several takes in turn. Without the removal, fs::copy would fail on
        // files that already exist, and damage from the previous case would carry over.
        fs::remove_all(root_);
        fs::copy(prototype(audio), root_, fs::copy_options::recursive);
        taketest::writeJob(root_, taketest::uploadJob());
        // With std::nullopt no request is written here, which is how a case gets a take whose
        // original audio request is unknown.
        if (request) writeFile(root_ / std::string(kCaptureRequestFileName), encodeCaptureRequest(*request).value());
        // An empty file is enough, as it is the marker's presence that counts.
        writeFile(root_ / std::string(kInterruptedMarkerFileName), "");
        return root_;
    }
    Status run() {
        RecoverySettings s;
        s.printLine = [this](const std::string& l) { printed_.push_back(l); };
        s.beforeThumbnail = beforeThumbnail_;
        s.timers = timers_;
        return recover(root_, s);
    }
    MediaManifest manifest() const { return decodeMediaManifest(readFile(root_ / "manifest.json")).value(); }
    std::vector<std::string> notesAfterTheFixedOnes() const {
        // The first two notes describe the audio and the way segments are written; the warnings
        // follow. There must be at least two notes, or the range below would be invalid.
        auto notes = manifest().notes;
        return std::vector<std::string>(notes.begin() + 2, notes.end());
    }

    TempDir dir_;
    fs::path root_;
    // Lines add up over the runs of one test, as take() does not clear them. Comparing the whole
    // list therefore also shows that earlier runs printed nothing.
    std::vector<std::string> printed_;
    std::function<void()> beforeThumbnail_;
    // Null unless a test wants virtual time; the object pointed to belongs to the test and must
    // outlive the run.
    TimerService* timers_ = nullptr;
};

TEST_F(Recovery, RebuildsAnInterruptedTakeWithAudio) {
    take(true);
    ASSERT_TRUE(run().has_value());
    EXPECT_FALSE(fs::exists(root_ / ".capture-interrupted"));
    EXPECT_TRUE(printed_.empty());

    auto m = manifest();
    EXPECT_EQ(m.createdAt, "2026-01-01T00:00:00.123Z");
    EXPECT_EQ(m.video.source, "Recovered screen capture");
    EXPECT_EQ(m.video.framesPerSecond, 30);
    EXPECT_TRUE(m.video.hasAudio);
    ASSERT_TRUE(m.audio.has_value());
    EXPECT_EQ(m.audio->source, "system");
    EXPECT_EQ(m.audio->sampleRate, 48000);
    EXPECT_EQ(m.segments.size(), 3u);
    // The whole list is compared, so the order is fixed too: audio note, writer note, then the
    // recovery warning.
    EXPECT_EQ(m.notes, (std::vector<std::string>{"System audio was captured from PulseAudio's monitor of the output and "
                                                 "encoded as AAC.",
                                                 "Segments are written as fragmented MP4 by FFmpeg's MP4 muxer, with H.264 "
                                                 "video from x264 and AAC audio from FFmpeg's encoder.",
                                                 std::string(kRecoveredWarning)}));
    // The preferred duration has to be the longest segment's, so the maximum is worked out again
    // from the manifest's own list.
    double longest = 0;
    for (const auto& s : m.segments) longest = std::max(longest, s.duration);
    EXPECT_DOUBLE_EQ(m.preferredSegmentDuration, longest);
    EXPECT_TRUE(hasValidManifest(root_));

    auto decode = mediatest::run("ffmpeg -v error -i " + mediatest::quoted(root_ / "segments" / "playlist.m3u8") + " -f null -");
    EXPECT_EQ(decode.status, 0) << decode.output;
    // ffmpeg can report damaged data and still exit with 0. At "-v error" a clean decode prints
    // nothing, so the output is checked as well as the status.
    EXPECT_EQ(decode.output, "");

    // The thumbnail is a JPEG of the full picture.
    auto probe = mediatest::run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                                mediatest::quoted(root_ / "thumbnail.jpg"));
    EXPECT_EQ(probe.output, "mjpeg,320,240\n");

    // A second run finds a finished take and touches nothing.
    auto before = taketest::snapshot(root_);
    // The marker is gone and the manifest passes, so this run must succeed without rewriting a
    // file. The snapshots before and after have to be equal.
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(taketest::snapshot(root_), before);
}

TEST_F(Recovery, TheMarkerWinsOverAPassingManifest) {
    take(true);
    ASSERT_TRUE(run().has_value());
    // After the first run the manifest is valid, and changing just its notes keeps it so. If
    // recovery trusted it, "stale" would remain the last note; the marker must force a rebuild
    // that brings the recovery warning back.
    writeFile(root_ / ".capture-interrupted", "");
    auto m = manifest();
    m.notes = {"stale"};
    ASSERT_TRUE(writeManifestFile(m, root_ / "manifest.json").has_value());
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(manifest().notes.back(), std::string(kRecoveredWarning));
    EXPECT_FALSE(fs::exists(root_ / ".capture-interrupted"));
}

TEST_F(Recovery, AudioOutcomesAndTheirNotes) {
    // An empty source means no audio track is expected in the manifest. The damage step runs after
    // take(), so it can also replace or add the request file.
    struct Case {
        std::string name;
        bool audio;
        std::optional<CaptureRequest> request;
        std::function<void(const fs::path&)> damage;
        std::optional<std::string> source;
        std::string audioNote;
        std::vector<std::string> warnings;
    };
    const std::string noAudio = "No audio samples were saved.";
    // A lost track and a missing one give different warnings. With no audio folder, only the unmet
    // request is reported; with a broken audio init file, there was audio to lose, so that is
    // reported first and the unmet request after it.
    std::vector<Case> cases = {
        {"no audio folder, system audio asked for", false, CaptureRequest{true, false}, {}, std::nullopt, noAudio,
         {std::string(kRecoveredWarning), std::string(kRequestedAudioMissing)}},
        {"broken audio init, microphone asked for", true, CaptureRequest{false, true},
         [](const fs::path& r) { writeFile(r / "segments/audio/init.mp4", "broken"); }, std::nullopt, noAudio,
         {std::string(kRecoveredWarning), std::string(kAudioNotRecovered), std::string(kRequestedAudioMissing)}},
        {"audio and no request", true, std::nullopt, {}, "unknown",
         "Audio was recovered from saved segments; the original audio request is unknown.",
         {std::string(kRecoveredWarning), std::string(kNoAudioRequest)}},
        {"request above 16 KiB", true, std::nullopt,
         [](const fs::path& r) {
             // The JSON is well formed and asks for both sources, but 17000 characters of padding
             // put it above 16384 bytes. If it were read despite its size, the source would come
             // out as "system+microphone" instead of "unknown".
             writeFile(r / "capture-request.json",
                       R"({"requestedSystemAudio":true,"requestedMicrophone":true,"pad":")" + std::string(17000, 'x') + "\"}");
         },
         "unknown", "Audio was recovered from saved segments; the original audio request is unknown.",
         {std::string(kRecoveredWarning), std::string(kNoAudioRequest)}},
        {"request without requestedMicrophone", true, std::nullopt,
         [](const fs::path& r) { writeFile(r / "capture-request.json", R"({"requestedSystemAudio":true})"); }, "unknown",
         "Audio was recovered from saved segments; the original audio request is unknown.",
         {std::string(kRecoveredWarning), std::string(kNoAudioRequest)}},
        // The writer leaves an empty audio folder in every take; without audio asked for that
        // is no lost audio.
        {"no audio asked for, empty audio folder", false, CaptureRequest{false, false},
         [](const fs::path& r) { fs::create_directories(r / "segments/audio"); }, std::nullopt, noAudio,
         {std::string(kRecoveredWarning)}},
        {"both asked for", true, CaptureRequest{true, true}, {}, "system+microphone",
         "System audio from PulseAudio's monitor of the output and the microphone were mixed into one AAC track.",
         {std::string(kRecoveredWarning)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        take(c.audio, c.request);
        // Cases without damage hold an empty std::function, and calling one throws.
        if (c.damage) c.damage(root_);
        ASSERT_TRUE(run().has_value());
        auto m = manifest();
        EXPECT_EQ(m.audio.has_value(), c.source.has_value());
        // The line above already reports a mismatch in presence; this guard keeps the comparison
        // from dereferencing an empty optional.
        if (m.audio && c.source) {
            EXPECT_EQ(m.audio->source, *c.source);
        }
        EXPECT_EQ(m.notes.front(), c.audioNote);
        EXPECT_EQ(notesAfterTheFixedOnes(), c.warnings);
        // The audio media playlist must exist exactly when audio was recovered, because the master
        // playlist is needed only then.
        EXPECT_EQ(fs::exists(root_ / "segments/audio/playlist.m3u8"), c.source.has_value());
        if (!c.source) {
            // The one media playlist, addressed from "segments".
            auto playlist = readFile(root_ / "segments/playlist.m3u8");
            // Without audio, segments/playlist.m3u8 is itself the media playlist, so its addresses
            // start from "segments" and carry the "video/" prefix.
            EXPECT_NE(playlist.find("#EXT-X-MAP:URI=\"video/init.mp4\""), std::string::npos);
            EXPECT_TRUE(hasValidManifest(root_));
        }
    }
}

// The samples of a screen recording last as long as the screen stayed unchanged, so the most
// common duration says little; the rate the recording asked for is noted in the request.
TEST_F(Recovery, TheFrameRateIsTheRecordedOne) {
    struct Case {
        std::string name;
        // Runs after take(), which has already written a request for system audio with no rate
        // given. A case that does nothing therefore tests the fallback, and the others overwrite
        // that file.
        std::function<void(const fs::path&)> request;
        std::int64_t framesPerSecond;
    };
    const std::vector<Case> cases = {
        {"noted in the request",
         [](const fs::path& r) {
             writeFile(r / "capture-request.json", encodeCaptureRequest(CaptureRequest{true, false, 24}).value());
         },
         24},
        {"a take of an earlier version: the samples' rule", [](const fs::path&) {}, 30},
        {"an unusable rate: the rule, the audio request still read",
         [](const fs::path& r) {
             // The rate is a string, yet the two audio flags are sound. A bad rate must not
             // discard the whole request, which the "system" source checked below proves.
             writeFile(r / "capture-request.json",
                       R"({"requestedSystemAudio":true,"requestedMicrophone":false,"framesPerSecond":"fast"})");
         },
         30},
        {"a rate out of range", [](const fs::path& r) {
             writeFile(r / "capture-request.json",
                       R"({"requestedSystemAudio":true,"requestedMicrophone":false,"framesPerSecond":500})");
         },
         30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        take(true);
        c.request(root_);
        ASSERT_TRUE(run().has_value());
        auto m = manifest();
        EXPECT_EQ(m.video.framesPerSecond, c.framesPerSecond);
        ASSERT_TRUE(m.audio.has_value());
        EXPECT_EQ(m.audio->source, "system");
        // The search matches a prefix, so "FRAME-RATE=24" is also found in "FRAME-RATE=24.000".
        EXPECT_NE(readFile(root_ / "segments/playlist.m3u8").find("FRAME-RATE=" + std::to_string(c.framesPerSecond)),
                  std::string::npos);
    }
}

TEST_F(Recovery, KeepsTheCompleteFragmentsOfACutTake) {
    take(false);
    // fs::remove merely returns false when there is no such file, so this holds whether or not the
    // copied take has a manifest.
    fs::remove(root_ / "manifest.json");
    const fs::path last = root_ / "segments/video/segment_002.m4s";
    // Half of the third fragment is gone, as if the writer had stopped in the middle of it.
    // Fragments 0 and 1 are whole, hence the two segments expected below.
    fs::resize_file(last, fs::file_size(last) / 2);
    ASSERT_TRUE(run().has_value());
    auto m = manifest();
    EXPECT_EQ(m.segments.size(), 2u);
    EXPECT_NE(std::find(m.notes.begin(), m.notes.end(),
                        "Incomplete or invalid video fragments were left on disk after the last recovered fragment."),
              m.notes.end());
    EXPECT_TRUE(fs::exists(last));  // saved fragments are never deleted
    auto decode = mediatest::run("ffmpeg -v error -i " + mediatest::quoted(root_ / "segments/playlist.m3u8") + " -f null -");
    EXPECT_EQ(decode.status, 0) << decode.output;
}

TEST_F(Recovery, ARefusedTakeStaysExactlyAsItWas) {
    struct Case {
        std::string name;
        bool audio;
        std::function<void(const fs::path&)> setUp;
        std::string message;  // empty: any system error
    };
    std::vector<Case> cases = {
        {"no upload job", false, [](const fs::path& r) { fs::remove(r / "upload-job.json"); }, ""},
        {"job file behind a link", false,
         [](const fs::path& r) {
             // The job stays readable through the link with its content unchanged, so the link
             // itself must be the reason for the refusal.
             fs::rename(r / "upload-job.json", r / "job-elsewhere.json");
             fs::create_symlink(r / "job-elsewhere.json", r / "upload-job.json");
         },
         std::string(kCannotReadLinkOrInvalidPath)},
        {"interruption marker behind a link", false,
         [](const fs::path& r) {
             // The name has to be free first, since create_symlink fails on an existing path.
             fs::remove(r / ".capture-interrupted");
             writeFile(r / "marker-target", "");
             fs::create_symlink(r / "marker-target", r / ".capture-interrupted");
         },
         std::string(kCannotReadLinkOrInvalidPath)},
        {"cancel marker", false, [](const fs::path& r) { writeFile(r / ".upload-canceled", ""); },
         std::string(kRecordingUploadCanceledMessage)},
        {"manifest path is a dangling link", false,
         [](const fs::path& r) { fs::create_symlink(r / "nowhere.json", r / "manifest.json"); },
         std::string(kCannotReplaceLink)},
        {"no video fragments", false,
         [](const fs::path& r) {
             // Removes the three fragments of the take and leaves the init file, so there is a
             // readable track but nothing to recover.
             for (int i = 0; i < 3; ++i) fs::remove(r / fmt::format("segments/video/segment_{:03d}.m4s", i));
         },
         std::string(kNoVideoFragments)},
        {"video codec unreadable for the master playlist", true,
         [](const fs::path& r) {
             // The avcC box renamed: the track still reads, its configuration does not.
             auto init = readFile(r / "segments/video/init.mp4");
             // The new name is also four bytes long, so box sizes and offsets stay right. The case
             // uses audio because the codec string is needed for the master playlist.
             init.replace(init.find("avcC"), 4, "xxxx");
             writeFile(r / "segments/video/init.mp4", init);
         },
         "Could not read the encoded H.264 configuration from the initialization segment."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        take(c.audio);
        c.setUp(root_);
        // Taken after the set-up, so the comparison covers what recovery did and not the damage.
        // The marker is part of it: a refused take must stay marked as interrupted.
        auto before = taketest::snapshot(root_);
        auto r = run();
        ASSERT_FALSE(r.has_value());
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message);
        }
        EXPECT_EQ(taketest::snapshot(root_), before);
    }
}

TEST_F(Recovery, ThumbnailRules) {
    // An existing thumbnail, even an outdated one, stays.
    take(false);
    writeFile(root_ / "thumbnail.jpg", "old");
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(readFile(root_ / "thumbnail.jpg"), "old");

    // A dangling link in its place: a warning line, and the run still succeeds.
    take(false);
    fs::create_symlink(root_ / "missing.jpg", root_ / "thumbnail.jpg");
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(printed_, (std::vector<std::string>{std::string(kThumbnailWarning)}));
    // is_symlink looks at the link itself; fs::exists would follow it and answer false for the
    // missing target.
    EXPECT_TRUE(fs::is_symlink(root_ / "thumbnail.jpg"));
}

TEST_F(Recovery, ASlowThumbnailIsAbandonedAndNeverWritten) {
    take(false);
    ManualClock clock;
    VirtualTimerService timers(clock);
    timers_ = &timers;
    // The decoding is held until its three seconds have passed in virtual time.
    std::promise<void> release;
    // Shared because the hook is stored in a std::function, which needs a copyable callable, and a
    // plain std::future can only be moved.
    auto released = release.get_future().share();
    // The hook moves the clock to the limit and then blocks. run() can return only if this happens
    // on another thread and the timer ends the wait; otherwise the test would hang, as the release
    // comes after run().
    beforeThumbnail_ = [&timers, released] {
        timers.advance(std::chrono::seconds(3));
        released.wait();
    };
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(printed_, (std::vector<std::string>{std::string(kThumbnailWarning)}));
    EXPECT_TRUE(hasValidManifest(root_));
    // The abandoned decoding goes on and ends on its own; it writes nothing.
    release.set_value();
    // Real time, not virtual: the abandoned thread gets a moment to finish, so that a late write
    // would show up in the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(root_ / "thumbnail.jpg"));
    for (const auto& e : fs::directory_iterator(root_)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(Recovery, LeavesNoTemporaryFileBehind) {
    take(true);
    // Beside the take and not inside it, so the two places where a leftover could appear are
    // checked separately.
    const fs::path tmp = dir_.path / "tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ASSERT_TRUE(run().has_value());
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(tmp));
    for (const auto& e : fs::recursive_directory_iterator(root_)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    // Shows that the thumbnail step really ran, so the absence of temporary files is not due to
    // skipped work.
    EXPECT_TRUE(fs::exists(root_ / "thumbnail.jpg"));
}

// What a writer killed between its write and its rename leaves: the next recover sweeps it,
// also when the take is otherwise complete, and nothing else that merely looks alike.
TEST_F(Recovery, TheTemporariesOfAKilledWriterAreSweptByTheNextRecover) {
    for (bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete take" : "interrupted take");
        take(true);
        // This first run removes the marker and writes a valid manifest, so the second one meets a
        // finished take and must sweep all the same.
        if (complete) ASSERT_TRUE(run().has_value());
        // The swept names are a take file's name, eight lowercase letters and ".tmp". The take has
        // no segment_007.m4s, so the target need not exist.
        const std::vector<fs::path> left = {root_ / "manifest.json.qwertyui.tmp", root_ / "thumbnail.jpg.abcdefgh.tmp",
                                            root_ / "segments/playlist.m3u8.zzzzzzzz.tmp",
                                            root_ / "segments/video/segment_007.m4s.mnbvcxzl.tmp",
                                            root_ / "segments/audio/init.mp4.plokijuh.tmp"};
        for (const auto& p : left) writeFile(p, "half written");
        // Not a temporary of a take file, or not a file: stays.
        const std::vector<fs::path> kept = {root_ / "notes.txt.qwertyui.tmp", root_ / "manifest.json.QWERTYUI.tmp",
                                            root_ / "manifest.json.qwerty.tmp", root_ / "upload-job.json.qwertyui.tmp"};
        for (const auto& p : kept) writeFile(p, "someone else's");
        const fs::path outside = dir_.path / "outside";
        writeFile(outside, "keep");
        // The name fits the pattern, but it is a link. Neither the link nor the file it points to
        // may be removed.
        fs::create_symlink(outside, root_ / "events.json.asdfghjk.tmp");

        ASSERT_TRUE(run().has_value());
        for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
        for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
        EXPECT_TRUE(fs::is_symlink(root_ / "events.json.asdfghjk.tmp"));
        EXPECT_EQ(readFile(outside), "keep");
        fs::remove(outside);
    }
}

// ---- the finished-take check ----------------------------------------------------------------

class TakeCheck : public Recovery {
protected:
    // A fatal failure here keeps the test body from running, so the tests below can rely on a take
    // that passes the check.
    void SetUp() override {
        take(true);
        ASSERT_TRUE(run().has_value());
        ASSERT_TRUE(hasValidManifest(root_));
    }
    // Edits the manifest as raw JSON, so that values the encoder might not write can be tested.
    // The file stays changed afterwards; callers put the original back themselves.
    bool withManifest(const std::function<void(json&)>& change) {
        json m = json::parse(readFile(root_ / "manifest.json"));
        change(m);
        writeFile(root_ / "manifest.json", m.dump(2));
        return hasValidManifest(root_);
    }
    // About 65 microseconds. The check compares times to within one such tick, so cases shift a
    // value by one tick, which passes, or by two, which does not.
    double tick() const { return 1.0 / 15360; }  // ffmpeg's video time scale
};

TEST_F(TakeCheck, ManifestFields) {
    const std::string original = readFile(root_ / "manifest.json");
    struct Case {
        std::string name;
        std::function<void(json&)> change;
        bool valid;
    };
    const double t = tick();
    // Limits are tested from both sides: 1 and 120 frames per second pass, 0 and 121 do not. Times
    // have a tolerance of one tick, while byte counts must match exactly.
    std::vector<Case> cases = {
        {"unchanged", [](json&) {}, true},
        {"state partial", [](json& m) { m["state"] = "partial"; }, false},
        {"version 2", [](json& m) { m["manifestVersion"] = 2; }, false},
        {"0 frames per second", [](json& m) { m["video"]["framesPerSecond"] = 0; }, false},
        {"121 frames per second", [](json& m) { m["video"]["framesPerSecond"] = 121; }, false},
        {"1 frame per second", [](json& m) { m["video"]["framesPerSecond"] = 1; }, true},
        {"120 frames per second", [](json& m) { m["video"]["framesPerSecond"] = 120; }, true},
        {"codec hevc", [](json& m) { m["video"]["codec"] = "hevc"; }, false},
        {"no duration", [](json& m) { m["totalDuration"] = 0; }, false},
        {"another width", [](json& m) { m["video"]["width"] = 640; }, false},
        {"audio with an empty segment list", [](json& m) { m["audioSegments"] = json::array(); }, false},
        {"audio segment count off", [](json& m) { m["audio"]["segmentCount"] = 1; }, false},
        {"another sample rate", [](json& m) { m["audio"]["sampleRate"] = 44100; }, false},
        {"bytes one short", [](json& m) { m["segments"][1]["bytes"] = m["segments"][1]["bytes"].get<int>() - 1; }, false},
        {"duration one tick off", [t](json& m) { m["segments"][0]["duration"] = m["segments"][0]["duration"].get<double>() + t; },
         true},
        {"duration two ticks off",
         [t](json& m) { m["segments"][0]["duration"] = m["segments"][0]["duration"].get<double>() + 2 * t; }, false},
        {"start one tick off",
         [t](json& m) { m["segments"][1]["earliestPresentationTime"] = m["segments"][1]["earliestPresentationTime"].get<double>() - t; },
         true},
        {"start without a value", [](json& m) { m["segments"][1].erase("earliestPresentationTime"); }, true},
        {"a skipped number",
         [](json& m) {
             // The third entry moves up to position 1 and is numbered 1, but its key still names
             // segment_002.m4s. A gap in the files cannot be hidden by renumbering, whereas
             // dropping the last entry is accepted below.
             m["segments"].erase(1);
             m["segments"][1]["index"] = 1;
         },
         false},
        {"a key naming a missing file", [](json& m) { m["segments"][1]["key"] = "segments/video/segment_0001.m4s"; }, false},
        {"an index out of place", [](json& m) { m["segments"][1]["index"] = 2; }, false},
        {"fewer segments than files", [](json& m) { m["segments"].erase(2); }, true},
    };
    for (const auto& c : cases) {
        // Each case starts from the unchanged manifest; otherwise the changes would pile up and a
        // refusal could come from an earlier case.
        writeFile(root_ / "manifest.json", original);
        EXPECT_EQ(withManifest(c.change), c.valid) << c.name;
    }

    // Empty or too large, the manifest is not read.
    writeFile(root_ / "manifest.json", "");
    EXPECT_FALSE(hasValidManifest(root_));
    // Trailing spaces are valid JSON, so the size alone, the original plus 8 MiB, is what makes
    // this one fail.
    writeFile(root_ / "manifest.json", original + std::string(8 * 1024 * 1024, ' '));
    EXPECT_FALSE(hasValidManifest(root_));
}

TEST_F(TakeCheck, Playlists) {
    // The master playlist has no end marker but names a stream; the media playlists need theirs.
    EXPECT_EQ(readFile(root_ / "segments/playlist.m3u8").find("#EXT-X-ENDLIST"), std::string::npos);
    auto media = readFile(root_ / "segments/video/playlist.m3u8");
    // Cuts the text just before the end marker, so the segment list is intact and only the marker
    // is missing.
    writeFile(root_ / "segments/video/playlist.m3u8", media.substr(0, media.find("#EXT-X-ENDLIST")));
    EXPECT_FALSE(hasValidManifest(root_));
    fs::remove(root_ / "segments/video/playlist.m3u8");
    EXPECT_FALSE(hasValidManifest(root_));

    // Without audio the video media playlist plays no part.
    take(false);
    ASSERT_TRUE(run().has_value());
    // Not a playlist at all, yet the take stays valid, since here the entry playlist lists the
    // fragments directly.
    writeFile(root_ / "segments/video/playlist.m3u8", "left from capture");
    EXPECT_TRUE(hasValidManifest(root_));
    auto entry = readFile(root_ / "segments/playlist.m3u8");
    // Both names are 21 characters long. The manifest still lists segment_001.m4s, so the playlist
    // now names a fragment that is neither there nor in the manifest.
    entry.replace(entry.find("video/segment_001.m4s"), 21, "video/segment_009.m4s");
    writeFile(root_ / "segments/playlist.m3u8", entry);
    EXPECT_FALSE(hasValidManifest(root_));
}

TEST(TakeCheckSegments, DecodeRangesMustNotOverlap) {
    using namespace mp4test;
    TempDir dir;
    const fs::path root = dir.path;
    fs::create_directories(root / "segments/video");
    Track track;
    track.kind = "video";
    track.id = 1;
    // At 600 ticks a second, a fragment of two samples of 20 ticks lasts 40 ticks, or 1/15 of a
    // second.
    track.timescale = 600;
    // Writes fragment i and returns a manifest entry with the same duration, size and start, so
    // entry and file agree and the decode range is the one thing the test varies. A second call
    // with the same i overwrites the file.
    auto put = [&](int i, std::uint64_t decode) {
        Traf t;
        t.decodeTime = decode;
        t.runs = {TrunSpec{{Sample{20, 10}, Sample{20, 10}}}};
        auto bytes = fragment(t);
        writeFile(root / fmt::format("segments/video/segment_{:03d}.m4s", i), bytes);
        return MediaManifest::Segment{i, fmt::format("segments/video/segment_{:03d}.m4s", i), 40.0 / 600,
                                      static_cast<std::int64_t>(bytes.size()), decode / 600.0};
    };
    auto first = put(0, 0);
    // The first fragment covers ticks 0 to 40, so a second one starting at 40 touches it without
    // overlapping.
    EXPECT_TRUE(validateManifestSegments({first, put(1, 40)}, track, root).has_value());
    // Starting at 39, the second fragment overlaps the first by a single tick. That is refused,
    // even though its entry matches the file exactly.
    auto overlapping = validateManifestSegments({first, put(1, 39)}, track, root);
    ASSERT_FALSE(overlapping.has_value());
    EXPECT_EQ(overlapping.error().message, kFragmentError);
    // An empty list is an error, not a take of zero length.
    EXPECT_FALSE(validateManifestSegments({}, track, root).has_value());
}

}  // namespace
}  // namespace quillo::capture::RecordingRecovery
