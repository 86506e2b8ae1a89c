// Upload artifacts of a take recorded by our own writer, key normalisation and the upload
// contract with scripted instructions.
#include "upload/UploadArtifactBuilder.h"

#include <gtest/gtest.h>

#include "take/MediaManifestReading.h"
#include "take/RecordingArtifactWriter.h"
#include "take/SegmentedMP4Writer.h"
#include "tests/support/media_fixtures.h"

namespace quillo::capture {
namespace {

using namespace mediatest;

// Checks how a recorded take on disk becomes an ordered list of things to upload. Each builder
// test first records its own short take in a temporary folder, then hands that folder to the
// builder together with hand-made instructions, and compares the resulting keys or the error
// message. Local manifest keys are relative while upload keys carry the prefix below, so expected
// values are formed by joining the two. The later tests need no take and exercise manifest
// decoding, key clean-up and pattern matching directly. Tests share only constants and helper
// functions, so they can run in any order.
const std::string kPrefix = "org_1/rec_abcdefghijklmnop";

std::string obj(const std::string& relative) { return kPrefix + "/" + relative; }

// Takes relative keys and stores them with the prefix added. Segment files are not listed as
// planned; they are accepted through the two patterns instead. The prefix holds only letters,
// digits, underscores and a slash, so it can be spliced into a regex without escaping.
UploadInstructions instructions(std::vector<std::string> required, std::vector<std::string> optional = {}) {
    UploadInstructions i;
    i.objectPrefix = kPrefix;
    i.manifestKey = obj("manifest.json");
    i.allowedSegmentKeyPatterns.video.regex = "^" + kPrefix + "/segments/video/segment_[0-9]{3,}\\.m4s$";
    i.allowedSegmentKeyPatterns.audio.regex = "^" + kPrefix + "/segments/audio/segment_[0-9]{3,}\\.m4s$";
    for (auto& k : required) i.plannedUploads.required.push_back({obj(k)});
    for (auto& k : optional) i.plannedUploads.optional.push_back({obj(k)});
    return i;
}

// The fixture never writes events.json. As an optional key it may be absent without failing the
// build; BuildFailures makes it required to show the opposite.
UploadInstructions fullInstructions() {
    return instructions({"manifest.json", "segments/playlist.m3u8", "segments/video/init.mp4",
                         "segments/video/playlist.m3u8", "segments/audio/init.mp4", "segments/audio/playlist.m3u8"},
                        {"thumbnail.jpg", "events.json"});
}

// Copies the manifest key from the instructions so the two agree by default. The prefix always
// comes from the constant, so changing the instructions' prefix would not carry over.
APIRecording session(const UploadInstructions& i) {
    return APIRecording{i.manifestKey, "org_1", kPrefix, "rec_abcdefghijklmnop", "uploading"};
}

// A finished take with audio: the writer's segments, playlists and manifest, and a thumbnail.
struct RecordedTake {
    TempDir dir;
    // Must stay declared after dir: members are initialised in declaration order and this
    // initialiser reads dir.path.
    OutputPlan plan = OutputPlan::prepare(dir.path / "take", false).value();
    MediaManifest manifest;

    RecordedTake() {
        SegmentedMP4Writer::Config c;
        c.plan = plan;
        c.width = 160;
        c.height = 120;
        c.includeAudio = true;
        // Matches the 100 ms spacing of the frames below, so six frames give the take several
        // short segments. Tests index segments[0] and segments[1] and need at least two.
        c.segmentSeconds = 0.1;
        auto writer = SegmentedMP4Writer::create(std::move(c)).value();
        const std::int64_t base = 10 * kSecond;
        for (int i = 0; i < 6; ++i)
            writer->appendVideoSampleBuffer({base + i * 100 * kMs, syntheticScreen(160, 120, i)});
        AudioBuffer b;
        b.ptsNs = base;
        b.samples = tone(0, 48000 / 2);
        writer->appendAudioSampleBuffer(b);
        // The last frame starts at 500 ms, so finishing at 600 ms gives it the same 100 ms as the
        // others.
        auto tracks = writer->finish(base + 600 * kMs).value();
        RecordingArtifactWriter w{plan};
        RecordOptions options;
        options.captureSystemAudio = true;
        auto videoKey = writer->initSegmentKey().value();
        auto audioKey = writer->audioInitSegmentKey();
        // EXPECT is used because gtest's ASSERT macros return from the function, which does not
        // compile in a constructor. A failure here is recorded, but construction carries on.
        EXPECT_TRUE(w.writePlaylists(videoKey, audioKey, tracks, 160, 120, options).has_value());
        EXPECT_TRUE(w.writeManifest(videoKey, audioKey, tracks, 160, 120, options, "display 0", WallTime{}).has_value());
        writeFile(plan.root / "thumbnail.jpg", "jpeg");
        // Read back from disk rather than built by hand, so expectations follow the segment names
        // and count the writer really produced.
        manifest = decodeMediaManifest(readFile(plan.manifestURL)).value();
    }
};

// Keeps list order, so comparing the result checks the upload order as well as the set of keys.
std::vector<std::string> keysOf(const std::vector<UploadArtifact>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.key);
    return out;
}

TEST(UploadArtifacts, FinalBuildOfARecordedTake) {
    RecordedTake take;
    // These are fatal checks because the code below dereferences the audio fields and indexes the
    // segments.
    ASSERT_TRUE(take.manifest.audio.has_value());
    ASSERT_GE(take.manifest.segments.size(), 2u);
    ASSERT_TRUE(take.manifest.audioSegments && !take.manifest.audioSegments->empty());

    auto i = fullInstructions();
    UploadArtifactBuilder builder;
    auto list = builder.buildUploadArtifacts(take.plan.root, session(i), i, {});
    ASSERT_TRUE(list.has_value()) << list.error().message;

    // The order is part of the expectation: manifest, top playlist, then init, playlist and
    // segments for video, the same for audio, and the thumbnail last.
    std::vector<std::string> expected = {obj("manifest.json"), obj("segments/playlist.m3u8"),
                                         obj("segments/video/init.mp4"), obj("segments/video/playlist.m3u8")};
    for (const auto& s : take.manifest.segments) expected.push_back(obj(s.key));
    expected.push_back(obj("segments/audio/init.mp4"));
    expected.push_back(obj("segments/audio/playlist.m3u8"));
    for (const auto& s : *take.manifest.audioSegments) expected.push_back(obj(s.key));
    expected.push_back(obj("thumbnail.jpg"));
    EXPECT_EQ(keysOf(*list), expected);

    // The manifest goes up rewritten, from memory; everything else from its file.
    const auto& first = list->front();
    // Fatal, since std::get on the body below would throw if it held a file instead of a string.
    ASSERT_TRUE(first.isData());
    EXPECT_EQ(first.sourceDescription, "rewritten manifest.json");
    auto rewritten = decodeMediaManifest(std::get<std::string>(first.body)).value();
    // Compares the whole manifest with the rewriting helper's result. The lines after it pin
    // literal values, so an error shared by helper and builder would still show.
    EXPECT_EQ(rewritten, rewritingObjectKeys(take.manifest, kPrefix).value());
    EXPECT_EQ(rewritten.initSegmentKey, obj("segments/video/init.mp4"));
    EXPECT_EQ(rewritten.audio->playlistKey, obj("segments/audio/playlist.m3u8"));
    EXPECT_EQ(rewritten.notes, take.manifest.notes);
    // Searches the raw text because decoding would remove the escapes: each slash in a key must be
    // written as a backslash and a slash.
    EXPECT_NE(std::get<std::string>(first.body).find("org_1\\/rec_abcdefghijklmnop\\/segments\\/video\\/init.mp4"),
              std::string::npos);
    // Index 2 is the video init file, after the manifest and the top playlist.
    const auto& init = std::get<UploadArtifact::File>((*list)[2].body);
    EXPECT_EQ(init.url(), take.plan.root / "segments/video/init.mp4");
    EXPECT_EQ((*list)[2].sourceDescription, "segments/video/init.mp4");

    // What was uploaded already stays out, and still counts for the required check.
    UploadedKeySet done = {obj("manifest.json"), obj("segments/video/init.mp4"), obj(take.manifest.segments[0].key)};
    auto rest = builder.buildUploadArtifacts(take.plan.root, session(i), i, done).value();
    std::vector<std::string> restExpected;
    for (const auto& k : expected)
        if (!done.contains(k)) restExpected.push_back(k);
    EXPECT_EQ(keysOf(rest), restExpected);
}

TEST(UploadArtifacts, BackgroundBuildWhileRecording) {
    RecordedTake take;
    auto i = fullInstructions();
    UploadArtifactBuilder builder;
    // Segment 1 is given before segment 0 to show that the caller's order is kept. No file exists
    // for segment_999, and it is expected to drop out without an error.
    std::vector<std::string> discovered = {obj(take.manifest.segments[1].key), obj(take.manifest.segments[0].key),
                                           obj("segments/video/segment_999.m4s"),
                                           obj((*take.manifest.audioSegments)[0].key)};
    // The playlists are planned and already on disk in this finished take, yet the expected list
    // below leaves them out.
    auto list = builder.buildBackgroundUploadArtifacts(take.plan.root, i, {}, discovered);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    // Sorted planned keys: init segments and files outside segments/ that exist (not the local
    // manifest.json, which only goes up rewritten); then the found segments in their order.
    EXPECT_EQ(keysOf(*list), (std::vector<std::string>{obj("segments/audio/init.mp4"), obj("segments/video/init.mp4"),
                                                        obj("thumbnail.jpg"), obj(take.manifest.segments[1].key),
                                                        obj(take.manifest.segments[0].key),
                                                        obj((*take.manifest.audioSegments)[0].key)}));
    // Feeding back the keys just returned must give an empty list, so repeated calls during a
    // recording do not send a file twice.
    auto sent = keysOf(*list);
    UploadedKeySet done(sent.begin(), sent.end());
    auto again = builder.buildBackgroundUploadArtifacts(take.plan.root, i, done, discovered).value();
    EXPECT_TRUE(again.empty());

    // The thumbnail is a planned key, but it is refused when passed as a discovered segment. The
    // message shows the relative key, so the prefix was removed before this check.
    auto outside = builder.buildBackgroundUploadArtifacts(take.plan.root, i, {}, {obj("thumbnail.jpg")});
    EXPECT_EQ(outside.error().message, "Local artifact key must point inside segments/: thumbnail.jpg");
    auto foreign = builder.buildBackgroundUploadArtifacts(take.plan.root, i, {}, {"other/segments/video/segment_000.m4s"});
    EXPECT_EQ(foreign.error().message, "Planned upload key is outside the assigned prefix: other/segments/video/segment_000.m4s");
}

TEST(UploadArtifacts, BuildFailures) {
    RecordedTake take;
    UploadArtifactBuilder builder;
    // Folds success and failure into one string, so an unexpected success shows up as "built" in
    // the comparison. The take is captured by reference, so later changes to its files affect
    // later calls.
    auto build = [&](const UploadInstructions& i, const APIRecording& s) {
        auto r = builder.buildUploadArtifacts(take.plan.root, s, i, {});
        return r ? std::string("built") : r.error().message;
    };
    auto full = fullInstructions();

    // The top playlist and the init files are unplanned here too; the expected message fixes which
    // key is reported.
    auto noVideoPlaylist = instructions({"manifest.json"});
    EXPECT_EQ(build(noVideoPlaylist, session(noVideoPlaylist)),
              "Upload instructions do not allow planned local artifact: segments/video/playlist.m3u8");

    auto required = fullInstructions();
    // This file is written to disk below but the manifest does not refer to it, so its presence
    // alone does not satisfy the requirement. It is added before events.json yet reported after
    // it, because the message lists keys in sorted order.
    required.plannedUploads.required.push_back({obj("segments/video/extra.bin")});
    required.plannedUploads.required.push_back({obj("events.json")});
    writeFile(take.plan.root / "segments/video/extra.bin", "x");
    EXPECT_EQ(build(required, session(required)),
              "Local artifacts are missing required upload key(s): " + obj("events.json") + ", " +
                  obj("segments/video/extra.bin"));

    // A pattern that matches only a middle part of the key does not accept it.
    auto partial = fullInstructions();
    // Would match the middle of a segment key, leaving the prefix before it and ".m4s" after it
    // uncovered.
    partial.allowedSegmentKeyPatterns.video.regex = "segments/video/segment_[0-9]+";
    EXPECT_EQ(build(partial, session(partial)),
              "Upload artifact key is not allowed by the API contract: " + obj(take.manifest.segments[0].key));

    auto badPattern = fullInstructions();
    badPattern.allowedSegmentKeyPatterns.audio.regex = "(unclosed";
    EXPECT_NE(build(badPattern, session(badPattern)).find("is not a valid regular expression"), std::string::npos);

    auto mismatched = session(full);
    mismatched.manifestKey = obj("other.json");
    EXPECT_EQ(build(full, mismatched), "API returned mismatched manifest keys.");

    auto outsidePrefix = fullInstructions();
    // An optional key may have no file, but a bad prefix on it still fails the whole build.
    outsidePrefix.plannedUploads.optional.push_back({"elsewhere/thumbnail.jpg"});
    EXPECT_EQ(build(outsidePrefix, session(outsidePrefix)),
              "Planned upload key is outside the assigned prefix: elsewhere/thumbnail.jpg");

    auto manifestOutside = fullInstructions();
    // The session is made from the same instructions, so the mismatch check passes and the prefix
    // check is the one that answers.
    manifestOutside.manifestKey = "elsewhere/manifest.json";
    EXPECT_EQ(build(manifestOutside, session(manifestOutside)),
              "Upload artifact key is outside the assigned prefix: elsewhere/manifest.json");

    // A segment file replaced by a link is refused without following it.
    fs::path seg = take.plan.root / take.manifest.segments[0].key;
    // The link will point to an intact regular file, so only the link itself can cause the
    // refusal.
    fs::rename(seg, take.plan.root / "moved.m4s");
    fs::create_symlink(take.plan.root / "moved.m4s", seg);
    EXPECT_EQ(build(full, session(full)),
              "Local artifact file must be a regular file without symbolic links: " + take.manifest.segments[0].key);
    // Removes the link and not its target, leaving nothing at the segment's path.
    fs::remove(seg);
    EXPECT_EQ(build(full, session(full)), "Local artifact file is missing: " + take.manifest.segments[0].key);
}

TEST(UploadManifest, DecodingRules) {
    // Holds the fields without the outer braces and without notes, so each case can add its own
    // ending.
    const std::string base =
        R"("manifestVersion":1,"createdAt":"2026-12-16T18:30:00.123Z","state":"complete",)"
        R"("initSegmentKey":"segments\/video\/init.mp4","playlistKey":"segments\/playlist.m3u8",)"
        R"("preferredSegmentDuration":4.0,"totalDuration":5.5,"totalBytes":10,)"
        R"("video":{"source":"d","codec":"h264","container":"fmp4","width":2,"height":2,"framesPerSecond":30,"hasAudio":false},)"
        R"("segments":[{"index":0,"key":"segments\/video\/segment_000.m4s","duration":5.5,"bytes":10}])";
    // An unknown field is ignored, and an explicit null for audio reads as absent.
    auto ok = decodeMediaManifest("{" + base + R"(,"notes":[],"title":"extra","audio":null})");
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->initSegmentKey, "segments/video/init.mp4");
    EXPECT_FALSE(ok->audio.has_value());
    EXPECT_FALSE(ok->segments[0].earliestPresentationTime.has_value());
    // Notes may be an empty array but not left out.
    auto noNotes = decodeMediaManifest("{" + base + "}");
    ASSERT_FALSE(noNotes.has_value());
    EXPECT_NE(noNotes.error().message.find("missing field `notes`"), std::string::npos);
    std::string quoted = base;
    // 15 is the length of the replaced text: 12 for the quoted name, one for the colon and two for
    // the digits. A number in quotes must be rejected, not converted.
    quoted.replace(quoted.find("\"totalBytes\":10"), 15, "\"totalBytes\":\"10\"");
    auto wrongType = decodeMediaManifest("{" + quoted + R"(,"notes":[]})");
    ASSERT_FALSE(wrongType.has_value());
    EXPECT_NE(wrongType.error().message.find("invalid type: string \"10\""), std::string::npos)
        << wrongType.error().message;
}

TEST(UploadKeys, Normalisation) {
    struct Case {
        std::string key;
        std::string expected;  // normal form or message
    };
    // Backslashes turn into slashes and outer slashes are trimmed, while an empty part in the
    // middle is an error. "///" trims down to nothing and so fails like the empty key. Messages
    // quote the key as it was given, before any trimming.
    std::vector<Case> cases = {
        {"segments\\video\\init.mp4", "segments/video/init.mp4"},
        {"/segments/video/init.mp4/", "segments/video/init.mp4"},
        {"a=b@c-d_e.f", "a=b@c-d_e.f"},
        {"segments//init.mp4", "Local artifact key must contain non-empty path segments: segments//init.mp4"},
        {"", "Local artifact key must contain non-empty path segments: "},
        {"///", "Local artifact key must contain non-empty path segments: ///"},
        {"segments/../manifest.json", "Local artifact key cannot contain relative path segments: segments/../manifest.json"},
        {"./x", "Local artifact key cannot contain relative path segments: ./x"},
        {"segments/my file.m4s", "Local artifact key contains an unsupported path segment: segments/my file.m4s"},
        {"segments/x.m4s\n", "Local artifact key contains an unsupported path segment: segments/x.m4s\n"},
        {"segments/ü.m4s", "Local artifact key contains an unsupported path segment: segments/ü.m4s"},
    };
    for (const auto& c : cases) {
        auto r = normalizeObjectRelativeKey(c.key);
        EXPECT_EQ(r ? *r : r.error().message, c.expected) << c.key;
    }
    // The same key is valid for normalizeObjectRelativeKey; the local variant adds the segments/
    // rule.
    EXPECT_EQ(normalizeLocalArtifactKey("manifest.json").error().message,
              "Local artifact key must point inside segments/: manifest.json");
    EXPECT_EQ(relativeObjectKey("p/segments\\a", "p").value(), "segments/a");
    // "pp/" begins with the letter p but not with "p/", so the prefix must end at a slash.
    EXPECT_EQ(relativeObjectKey("pp/segments/a", "p").error().message,
              "Planned upload key is outside the assigned prefix: pp/segments/a");
    // More lenient than key normalisation: the doubled slash, an error in the table above, is
    // collapsed here.
    EXPECT_EQ(fileURL("/take", "segments//video/"), fs::path("/take/segments/video"));

    // Required and optional keys are merged, stripped of the prefix, sorted and freed of
    // duplicates: b.txt is given twice and returned once.
    auto i = instructions({"b.txt", "segments/a", "b.txt"}, {"a.txt"});
    EXPECT_EQ(plannedRelativeUploadKeys(i).value(), (std::vector<std::string>{"a.txt", "b.txt", "segments/a"}));
}

TEST(UploadKeys, ContractCheck) {
    auto i = instructions({"manifest.json"});
    // Has no anchors, so the ".bak" key below is refused only because a match must span the whole
    // key.
    i.allowedSegmentKeyPatterns.video.regex = "org_1/rec_abcdefghijklmnop/segments/video/[a-z_0-9]+\\.m4s";
    // Valid syntax, so creating the validator succeeds; the cost appears only when a key is
    // matched, in the last check of this test.
    i.allowedSegmentKeyPatterns.audio.regex = "(a+)+$";
    auto v = UploadInstructionsValidator::make(i).value();
    auto check = [&](const std::string& k) {
        auto r = v.validate(k);
        return r ? std::string("ok") : r.error().message;
    };
    EXPECT_EQ(check(obj("manifest.json")), "ok");
    EXPECT_EQ(check(obj("segments/video/segment_001.m4s")), "ok");
    EXPECT_EQ(check(obj("segments/video/segment_001.m4s.bak")),
              "Upload artifact key is not allowed by the API contract: " + obj("segments/video/segment_001.m4s.bak"));
    EXPECT_EQ(check("org_1/rec_abcdefghijklmnopX/manifest.json"),
              "Upload artifact key is outside the assigned prefix: org_1/rec_abcdefghijklmnopX/manifest.json");
    // The prefix alone passes the prefix test and must then be planned or match.
    EXPECT_EQ(check(kPrefix), "Upload artifact key is not allowed by the API contract: " + kPrefix);

    // The match must cover the key's whole UTF-16 length, whatever its UTF-8 length.
    UploadInstructions u = instructions({});
    // The dot stands for exactly one character after the slash. The first key below ends in one
    // taking four UTF-8 bytes and two UTF-16 units, the second in one taking two bytes and one
    // unit. Both pass, while "ab" is two characters and fails.
    u.allowedSegmentKeyPatterns.video.regex = kPrefix + "/.";
    u.allowedSegmentKeyPatterns.audio.regex = "^$";
    auto uv = UploadInstructionsValidator::make(u).value();
    EXPECT_TRUE(uv.validate(kPrefix + "/\xF0\x9F\x98\x80").has_value());
    EXPECT_TRUE(uv.validate(kPrefix + "/\xC3\xBC").has_value());
    EXPECT_FALSE(uv.validate(kPrefix + "/ab").has_value());

    // A pattern that backtracks without end is stopped.
    auto slow = v.validate(kPrefix + "/" + std::string(40, 'a') + "!");
    ASSERT_FALSE(slow.has_value());
    EXPECT_NE(slow.error().message.find("took too long"), std::string::npos) << slow.error().message;
}

}  // namespace
}  // namespace quillo::capture
