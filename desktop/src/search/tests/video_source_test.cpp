// The take reader on takes written by hand: what counts as a complete take, the texts that
// refuse hostile ones, the title rules, and a fingerprint that follows every listed file.
#include "search/video_source.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "quillo/common/paths.h"
#include "search/tests/support/take_fixtures.h"
#include "support/temp_home.h"

namespace quillo::desktop::video_search::source {
namespace {

using testing::TakeSpec;
using testing::manifest_json;
using testing::write_file;
using testing::write_take;
using json = nlohmann::ordered_json;

// Fixture for the tests below. recordings is only a path: no folder exists until a test makes one
// or calls write_take, which the test for incomplete takes relies on for its first check.
class TakeReader : public test::TempHomeTest {
protected:
    fs::path recordings = paths::app_support_dir().value() / "Recordings";
    // The stop flag handed to read_source. It stays false so that no read ends early; the one test
    // of stopping passes a flag of its own.
    std::atomic<bool> never{false};

    // The outcome has three forms that tests must tell apart: an error (refused), a success
    // holding nullopt (nothing to offer) and a success holding a source. Hence the two steps,
    // outcome first and then optional, before a field is used.
    ReadOutcome read(const std::string& id = "rec_a") { return read_source(id, never); }
    // A read that succeeds gives "(read)", so a comparison with an expected refusal fails with a
    // clear text instead of asking a success for its error.
    std::string error_of(const ReadOutcome& r) { return r ? std::string("(read)") : r.error().message; }
};

TEST_F(TakeReader, ReadsACompleteTake) {
    TakeSpec spec;
    spec.audio = true;
    spec.thumbnail = true;
    const fs::path take = write_take(recordings, "rec_a", spec);
    auto r = read();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->id, "rec_a");
    EXPECT_EQ((*r)->title, "Recording 2026-03-01");
    EXPECT_EQ((*r)->created_at, "2026-03-01T10:20:30.512Z");
    EXPECT_EQ((*r)->duration, 30);
    // The reader reports resolved paths, so the expected ones go through canonical too; otherwise
    // a temporary home reached through a link would not compare equal.
    EXPECT_EQ((*r)->directory, fs::canonical(take));
    EXPECT_EQ((*r)->thumbnail, fs::canonical(take / "thumbnail.jpg").string());
    EXPECT_EQ((*r)->fingerprint.size(), 64u);
    EXPECT_EQ(read()->value().fingerprint, (*r)->fingerprint);
}

// value() must succeed in each check here: an absent or unfinished take is an empty answer, not an
// error.
TEST_F(TakeReader, NothingForTakesThatAreNotCompleteVersionOne) {
    EXPECT_EQ(read().value(), std::nullopt);  // no Recordings folder
    fs::create_directories(recordings);
    EXPECT_EQ(read().value(), std::nullopt);  // no take folder
    auto recording = manifest_json({});
    recording["state"] = "recording";
    write_take(recordings, "rec_a", {}, recording);
    EXPECT_EQ(read().value(), std::nullopt);
    auto v2 = manifest_json({});
    v2["manifestVersion"] = 2;
    write_take(recordings, "rec_b", {}, v2);
    EXPECT_EQ(read("rec_b").value(), std::nullopt);
}

// Each case changes a valid manifest (or the take) and names the refusal.
TEST_F(TakeReader, RefusesHostileTakes) {
    // A case fills in manifest, files or neither; an empty function is skipped by the loop.
    // expected is only the start of the message, so a message may go on after it.
    struct Case {
        const char* what;
        std::function<void(json&)> manifest;
        std::function<void(const fs::path& take)> files;
        std::string expected;
    };
    // Only the second segment's key is replaced, so the entry before it stays valid and the reader
    // has to check beyond the first. k is captured by value because the returned lambda outlives
    // the call.
    auto key = [](std::string k) { return [k](json& m) { m["segments"][1]["key"] = k; }; };
    const std::vector<Case> cases = {
        {"parent-folder key", key("segments/../../rec_b/manifest.json"), {}, std::string(kPathNotRelative)},
        {"absolute key", key("/etc/passwd"), {}, std::string(kPathNotRelative)},
        {"current-folder key", key("./segments/video/segment_001.m4s"), {}, std::string(kPathNotRelative)},
        {"backslash key", key("segments\\video\\segment_001.m4s"), {}, std::string(kPathInvalid)},
        {"empty key", key(""), {}, std::string(kPathInvalid)},
        {"folder as key", key("segments/video"), {}, std::string(kPathLink)},
        {"linked segment", {},
         [](const fs::path& take) {
             // The name has to be free first, since create_symlink fails on an existing one.
             fs::remove(take / "segments/video/segment_002.m4s");
             fs::create_symlink("/etc/hostname", take / "segments/video/segment_002.m4s");
         },
         std::string(kPathLink)},
        {"linked segment folder", {},
         [](const fs::path& take) {
             // The segments stay reachable under their old paths with their old contents, so the
             // linked folder in the middle of the path is the sole reason to refuse.
             fs::rename(take / "segments/video", take / "elsewhere");
             fs::create_directory_symlink(take / "elsewhere", take / "segments/video");
         },
         std::string(kPathLink)},
        {"missing segment", {}, [](const fs::path& take) { fs::remove(take / "segments/video/segment_003.m4s"); },
         "No such file or directory"},
        {"duration 0", [](json& m) { m["totalDuration"] = 0; }, {}, std::string(kManifestInvalid)},
        {"negative duration", [](json& m) { m["totalDuration"] = -1.5; }, {}, std::string(kManifestInvalid)},
        {"createdAt empty", [](json& m) { m["createdAt"] = ""; }, {}, std::string(kManifestInvalid)},
        {"createdAt of 129 bytes", [](json& m) { m["createdAt"] = std::string(129, '2'); }, {}, std::string(kManifestInvalid)},
        {"createdAt with a tab", [](json& m) { m["createdAt"] = "2026-03-01\tT10"; }, {}, std::string(kManifestInvalid)},
        {"no segments", [](json& m) { m["segments"] = json::array(); }, {}, std::string(kManifestInvalid)},
        {"duration as text", [](json& m) { m["totalDuration"] = "30"; }, {},
         "invalid type: string \"30\", expected f64"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        // A fresh id per case keeps the changes of one case out of the next.
        const std::string id = "rec_case" + std::to_string(i);
        json m = manifest_json({});
        // The take is laid out from the valid manifest, and then only manifest.json is
        // overwritten. The changed keys never reach write_take, and the segment files stay in
        // place.
        write_take(recordings, id, {}, m);
        if (c.manifest) {
            c.manifest(m);
            write_file(recordings / id / "manifest.json", m.dump(2));
        }
        if (c.files) c.files(recordings / id);
        auto r = read(id);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.expected)) << r.error().message;
    }
}

TEST_F(TakeReader, LimitsOfTheManifest) {
    // 8 MiB is read; one byte more is refused before it is parsed.
    json m = manifest_json({});
    write_take(recordings, "rec_a", {}, m);
    std::string text = m.dump();
    // The spaces go in before the closing brace, where JSON allows them, and bring the text to
    // exactly 8,388,608 bytes: a manifest of 1,000 bytes gets 8,387,608 of them.
    text.insert(text.size() - 1, std::string(8'388'608 - text.size(), ' '));
    write_file(recordings / "rec_a" / "manifest.json", text);
    EXPECT_TRUE(read().value());
    // insert changes text and returns it, so this writes the same manifest with one more space,
    // 8,388,609 bytes.
    write_file(recordings / "rec_a" / "manifest.json", text.insert(text.size() - 1, " "));
    EXPECT_EQ(error_of(read()), kManifestTooLarge);

    // 40,001 segments, and an audio list of as many, are refused; an empty audio list is fine.
    TakeSpec many;
    many.segments = 40'001;
    // The large spec goes only to manifest_json; write_take itself gets the default spec and the
    // finished manifest.
    write_take(recordings, "rec_b", {}, [&] {
        json big = manifest_json(many);
        for (auto& s : big["segments"]) s["key"] = "segments/video/init.mp4";
        return big;
    }());
    EXPECT_EQ(error_of(read("rec_b")), kManifestInvalid);
    json empty_audio = manifest_json({});
    empty_audio["audioSegments"] = json::array();
    write_take(recordings, "rec_c", {}, empty_audio);
    EXPECT_TRUE(read("rec_c").value());

    // A key twice is a parse error.
    write_take(recordings, "rec_d");
    // A json object holds a key once, so the second one is added to the dumped text. It repeats
    // the value a complete take has, which leaves the repetition as the only reason to refuse.
    std::string twice = manifest_json({}).dump();
    twice.insert(twice.size() - 1, ",\"state\":\"complete\"");
    write_file(recordings / "rec_d" / "manifest.json", twice);
    EXPECT_TRUE(error_of(read("rec_d")).starts_with("duplicate field `state`")) << error_of(read("rec_d"));
}

TEST_F(TakeReader, RefusesLinkedRootsAndBadIds) {
    write_take(recordings, "rec_a");
    const fs::path real = recordings.parent_path() / "real";
    // The take is intact behind the link, so what is refused is the Recordings folder being a
    // link.
    fs::rename(recordings, real);
    fs::create_directory_symlink(real, recordings);
    EXPECT_EQ(error_of(read()), kNotRealDirectory);
    // remove deletes the link and not the folder it leads to. The real folder then gets its name
    // back, which the checks below need.
    fs::remove(recordings);
    fs::rename(real, recordings);
    fs::create_directory_symlink(recordings / "rec_a", recordings / "rec_link");
    EXPECT_EQ(error_of(read("rec_link")), kNotRealDirectory);

    EXPECT_EQ(error_of(read("rec_a ")), kIdSpaces);
    EXPECT_EQ(error_of(read("..")), "Recording ID cannot be a dot segment.");
    EXPECT_FALSE(read("a/b"));
    // rec_a is complete and readable again here, so the error can only come from the flag being
    // set before the call.
    std::atomic<bool> stopped{true};
    EXPECT_EQ(read_source("rec_a", stopped).error().message, kStopped);
}

TEST_F(TakeReader, TitleRules) {
    // name counts only when title is absent: a blank title next to "Named" still gives the date
    // form. Control characters and 1,025 bytes rule a title out, leading spaces are kept, and a
    // createdAt that is no timestamp is used whole.
    struct Case {
        std::optional<std::string> title, name;
        std::string created_at, expected;
    } cases[] = {
        {"  Demo", std::nullopt, "2026-03-01T10:20:30.5Z", "  Demo"},
        {"   ", "Named", "2026-03-01T10:20:30.5Z", "Recording 2026-03-01"},
        {std::nullopt, "Named", "2026-03-01T10:20:30.5Z", "Named"},
        {"bad\x01title", std::nullopt, "2026-03-01T10:20:30.5Z", "Recording 2026-03-01"},
        {std::string(1'025, 'a'), std::nullopt, "2026-03-01T10:20:30.5Z", "Recording 2026-03-01"},
        {std::nullopt, std::nullopt, "yesterday", "Recording yesterday"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        json m = manifest_json({});
        m["createdAt"] = c.created_at;
        if (c.title) m["title"] = *c.title;
        if (c.name) m["name"] = *c.name;
        write_take(recordings, "rec_a", {}, m);
        EXPECT_EQ(read().value()->title, c.expected);
    }
}

TEST_F(TakeReader, FingerprintFollowsEveryListedFileAndTheThumbnail) {
    const fs::path take = write_take(recordings, "rec_a");
    const std::string first = read().value()->fingerprint;
    // Gives the rewritten file a chance of a later modification time than the one in the first
    // fingerprint.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    write_file(take / "segments/video/segment_002.m4s", "changed");
    const std::string second = read().value()->fingerprint;
    EXPECT_NE(second, first);
    write_file(take / "thumbnail.jpg", "jpeg");
    const auto third = read().value();
    EXPECT_NE(third->fingerprint, second);
    ASSERT_TRUE(third->thumbnail);
    // Adding this file changes the take folder's own times, which must not count: only listed
    // files and the thumbnail do.
    write_file(take / "unlisted.txt", "ignored");
    EXPECT_EQ(read().value()->fingerprint, third->fingerprint);
}

// The cache answers an unchanged take without reading it and never answers a changed one, with
// its watches and without them (what a network file system or an exhausted watch limit gets).
TEST_F(TakeReader, CacheNoticesEveryChangeThatMatters) {
    // Sits next to Recordings, outside the take, and on the same file system, as a hard link
    // requires.
    const fs::path outside = recordings.parent_path() / "elsewhere";
    fs::create_directories(outside);
    for (const bool watch : {true, false}) {
        SCOPED_TRACE(watch ? "watched" : "not watched");
        // Each pass starts from a new take and a new cache, so nothing learned with watches helps
        // the pass without them.
        fs::remove_all(recordings);
        const fs::path take = write_take(recordings, "rec_a", {.segments = 3, .audio = true});
        // A listed file with a second name outside the take, written under that name.
        fs::create_hard_link(take / "segments/video/segment_003.m4s", outside / "linked.m4s");
        SourceCache cache({.watch = watch});
        const std::string first = cache.read("rec_a", never).value()->fingerprint;
        EXPECT_EQ(cache.read("rec_a", never).value()->fingerprint, first);
        // The changes are applied in order to one take and one cache, so each starts from the
        // state the one before left. Moving or dropping one can break those after it.
        struct Change {
            const char* what;
            std::function<void()> make;
        } changes[] = {
            // Same inode, same folder times: only the file's own record changes.
            {"segment rewritten in place", [&] { std::ofstream(take / "segments/video/segment_002.m4s", std::ios::app) << "more"; }},
            {"segment written under its other name", [&] { std::ofstream(outside / "linked.m4s", std::ios::app) << "more"; }},
            {"segment's times set back", [&] {
                 // The time moves back by a day, so a check for newer files alone would miss it.
                 fs::last_write_time(take / "segments/video/segment_001.m4s", fs::file_time_type::clock::now() - std::chrono::hours(24));
             }},
            {"manifest rewritten", [&] { write_file(take / "manifest.json", manifest_json({.segments = 3, .audio = true}).dump(4)); }},
            {"segment replaced", [&] {
                 write_file(take / "segments/video/new.m4s", "y");
                 // The rename puts another file under the listed name; the old one is not written
                 // to.
                 fs::rename(take / "segments/video/new.m4s", take / "segments/video/segment_001.m4s");
             }},
            {"segments folder replaced by a copy", [&] {
                 // Names and contents stay the same but the folder and its files are new. The copy
                 // is finished before the two renames, and a watch on the original would now
                 // follow the folder that is moved aside and deleted.
                 fs::copy(take / "segments/video", take / "segments/copy");
                 fs::rename(take / "segments/video", take / "segments/old");
                 fs::rename(take / "segments/copy", take / "segments/video");
                 fs::remove_all(take / "segments/old");
             }},
            {"take folder replaced by a copy", [&] {
                 // recursive is needed here because the segments lie in folders below the take.
                 fs::copy(take, recordings / "copy", fs::copy_options::recursive);
                 fs::rename(take, recordings / "old");
                 fs::rename(recordings / "copy", take);
                 fs::remove_all(recordings / "old");
             }},
            {"audio segment removed", [&] { fs::remove(take / "segments/audio/segment_001.m4s"); }},
            {"audio segment back", [&] { write_file(take / "segments/audio/segment_001.m4s"); }},
            {"thumbnail added", [&] { write_file(take / "thumbnail.jpg", "jpeg"); }},
            {"being written again", [&] {
                 // Both reads now succeed with nullopt. The next change lists a fourth segment
                 // that has no file yet, so both fail; the one after creates it by appending, and
                 // a fingerprint returns.
                 auto m = manifest_json({.segments = 3, .audio = true});
                 m["state"] = "recording";
                 write_file(take / "manifest.json", m.dump());
             }},
            {"complete again", [&] { write_file(take / "manifest.json", manifest_json({.segments = 4, .audio = true}).dump()); }},
            {"the new segment written", [&] { std::ofstream(take / "segments/video/segment_004.m4s", std::ios::app) << "last"; }},
        };
        // Empty stands for a failed read as well as for an incomplete take, so the first good read
        // after either counts as a change.
        std::optional<std::string> last = first;
        for (const auto& c : changes) {
            SCOPED_TRACE(c.what);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            c.make();
            auto cached = cache.read("rec_a", never);
            // The uncached read is the reference: the cache must agree with it on failure, on
            // emptiness and on the fingerprint.
            auto full = read_source("rec_a", never);
            ASSERT_EQ(cached.has_value(), full.has_value());
            if (!full) {
                EXPECT_EQ(cached.error().message, full.error().message);
                last.reset();
                continue;
            }
            ASSERT_EQ(cached->has_value(), full->has_value());
            const std::optional<std::string> now = *full ? std::optional((*full)->fingerprint) : std::nullopt;
            if (*full) EXPECT_EQ((*cached)->fingerprint, (*full)->fingerprint);
            // Agreement alone would also hold if a change had no effect on either reader; this
            // shows that the change really altered the answer.
            EXPECT_NE(now, last);
            last = now;
            // Asked again unchanged: the same answer.
            auto again = cache.read("rec_a", never);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again ? std::optional((*again)->fingerprint) : std::nullopt, now);
        }
        // The link lies outside Recordings, so remove_all does not reach it, and create_hard_link
        // in the second pass would fail on the existing name.
        fs::remove(outside / "linked.m4s");
    }
}

// An unchanged take costs the cache the same few file stats whatever its number of segments:
// the reason a search does not slow down with longer takes.
TEST_F(TakeReader, CacheChecksDoNotGrowWithTheSegments) {
    SourceCache cache;
    std::vector<std::uint64_t> costs;
    for (const int segments : {4, 400}) {
        const std::string id = fmt::format("rec_{}", segments);
        write_take(recordings, id, {.segments = segments, .audio = true});
        // Fills the cache; this full read is left out of the count, which covers the repeated read
        // alone.
        ASSERT_TRUE(cache.read(id, never).value());
        // The counter keeps running, so the cost of one read is the difference between two
        // readings.
        const std::uint64_t before = file_stats_made();
        ASSERT_TRUE(cache.read(id, never).value());
        costs.push_back(file_stats_made() - before);
    }
    EXPECT_EQ(costs[0], costs[1]);
    // Equal costs could still both be high, so the number itself is held below 16, far fewer than
    // the 400 segments.
    EXPECT_LT(costs[1], 16u);
}

}  // namespace
}  // namespace quillo::desktop::video_search::source
