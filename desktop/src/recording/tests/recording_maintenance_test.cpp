// Start-up maintenance of takes: which takes need the capture program's recovery,
// the owner check, the clean-up of canceled takes with an injected remote deletion, the capture
// program's output as a maintenance child leaves it, the upload resume and what it does to the
// remembered status, and a take killed during a real recording that the next launch pass
// recovers into a video that decodes.
#include "recording/recording_maintenance.h"

#include "quillo/build_settings.h"
#include "recording/tests/recording_commands_fixture.h"
#include "support/virtual_display.h"

namespace quillo::desktop::recording_maintenance {
namespace {

using namespace recording_process::test_fixture;
namespace rp = recording_process;
namespace uj = recording_upload_job;
using S = rp::RecordingLifecycleStatus;

// The account's access key for the tests below. Jobs, contexts and credential frames share this
// one string, so a test can search a captured log for it to see whether the key got through
// unredacted.
const std::string kKey = "qk_live_maint_7Hw2";

// Creates the parent folders first, so callers can name a path in a take that does not exist yet.
// An existing file is replaced, and the temporary stream closes at the end of the statement, so
// the text is on disk when the function returns.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Returns an empty string for a file that cannot be opened, so a comparison fails in the test
// instead of throwing here. Whitespace and line ends are kept.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The base URL that jobs and contexts must agree on. It is compared as text, so tests build both
// sides from this one spelling.
std::string origin() { return std::string(build_settings::product_web_origin); }

// A manifest of a complete video-only take with n segments (the files made too).
std::string complete_manifest(const fs::path& take, int n = 1) {
    // The files are made even when a caller only wants the text. The manifest itself is not
    // written: callers store the returned string, or parse and change it first.
    write_file(take / "segments/video/init.mp4", "init");
    write_file(take / "segments/playlist.m3u8", "#EXTM3U\n");
    json segments = json::array();
    for (int i = 0; i < n; ++i) {
        // At least three digits, more when the index needs them: 7 gives segment_007.m4s and 1234
        // gives segment_1234.m4s.
        const std::string key = fmt::format("segments/video/segment_{:03}.m4s", i);
        write_file(take / key, "media");
        // The 5 is the length of the text just written to the segment, so the entry agrees with
        // the file on disk.
        segments.push_back({{"index", i}, {"key", key}, {"duration", 2.0}, {"bytes", 5}});
    }
    return json{{"manifestVersion", 1},
                {"state", "complete"},
                {"initSegmentKey", "segments/video/init.mp4"},
                {"playlistKey", "segments/playlist.m3u8"},
                {"video", {{"width", 320}, {"height", 240}, {"hasAudio", false}}},
                {"segments", segments}}
        .dump();
}

// Adds to the recording commands' shell the settings of the maintenance functions, so a test can
// build takes on disk by hand and call a maintenance pass directly, without waiting for its
// threads.
class RecordingMaintenanceTest : public RecordingCommandsTest {
protected:
    void SetUp() override {
        // The base comes first because it builds the application that the passes take. The folder
        // is made here since several tests put files straight into it before a take exists.
        RecordingCommandsTest::SetUp();
        fs::create_directories(recordings());
    }

    // A take with its job in state, the upload's owner when a credential is given.
    fs::path make_take(const std::string& id, const std::optional<uj::UploadCredential>& credential,
                       uj::UploadState state, std::optional<std::string> owner = std::nullopt) {
        // Lets uj::create write a regular job, then reads it back, changes it and writes the
        // encoded text over the file. Going round the job's own state changes makes it possible to
        // start from a chosen state, for example canceled without a call to uj::cancel.
        const fs::path take = recordings() / id;
        fs::create_directories(take);
        EXPECT_TRUE(uj::create(take, id, credential));
        auto job = uj::read(take);
        EXPECT_TRUE(job) << job.error().message;
        job->state = state;
        // Without an explicit owner the one that create stored for the credential stays. A test
        // passes an owner to store a differently written fingerprint.
        if (owner) job->credential_sha256 = owner;
        write_file(take / uj::kJobFileName, uj::encode(*job));
        return take;
    }

    // Both fields are overwritten on each call, so leaving out the base clears an earlier one and
    // the context falls back to the product origin.
    void set_context(std::optional<std::string> key, std::optional<std::string> base = std::nullopt) {
        auto store = app_->state<rp::RecordingShortcutContextStore>();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->state().with([&](rp::RecordingShortcutContext& c) {
            c.access_key = key;
            c.api_base_url = base;
        }));
    }

    // A remembered recording that ended with status (and error).
    void remember(const std::string& id, S status, std::optional<std::string> error = std::nullopt) {
        // The snapshot goes in through the store's own function for ended recordings, called
        // inside with() because it works on the state that with() hands out.
        ASSERT_TRUE(store_->state().with([&](rp::RecordingProcessState& s) {
            rp::RecordingStatusSnapshot snap;
            snap.recording_id = id;
            snap.status = status;
            snap.error = error;
            // Not zero on purpose: when a resumed upload later finalizes the recording, the change
            // of the exit code to 0 can be seen.
            snap.exit_code = 1;
            snap.started_at_unix_ms = 1000;
            rp::remember_terminal_snapshot_locked(s, snap);
        }));
    }
    rp::RecordingStatusSnapshot remembered(const std::string& id) {
        auto s = rp::get_recording_status(*store_, id);
        EXPECT_TRUE(s && *s);
        // The outer value is a failed lookup, the inner one an unknown recording. Either gives a
        // default snapshot, so the comparisons that follow fail without dereferencing nothing.
        return s && *s ? **s : rp::RecordingStatusSnapshot{};
    }

    // A script in the capture program's place; it reads the credential frame first (the key
    // into $key) and has the arguments after the helper's path in "$@".
    void install_maintenance_script(const std::string& body) {
        // The file named like the capture program is a stub that ends with 64. What gets started
        // is the launcher, with the stub's path as its first argument.
        fs::create_directories(app_dir_);
        std::ofstream(app_dir_ / "quillo-capture") << "#!/bin/sh\nexit 64\n";
        fs::permissions(app_dir_ / "quillo-capture", fs::perms::owner_all);
        const fs::path script = app_dir_ / "fake-maintenance";
        // The shift drops the helper's path before $args is taken, so $args begins with the
        // subcommand. The argument after --dir becomes $take. The frame starts with a four-byte
        // length, highest byte first: an 18-character key arrives as 0 0 0 18, while 0 0 1 2 would
        // mean 258. A length of zero leaves $key empty.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "shift\n"
                                 "args=\"$*\"\n"
                                 "take=''; prev=''\n"
                                 "for a in \"$@\"; do [ \"$prev\" = --dir ] && take=\"$a\"; prev=\"$a\"; done\n"
                                 "n=$(head -c 4 | od -An -tu1 | awk '{print ($1*16777216)+($2*65536)+($3*256)+$4}')\n"
                                 "key=''\n"
                                 "[ \"$n\" -gt 0 ] && key=$(head -c \"$n\")\n"
                              << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        // The executable's path shares its folder with the stub. No file is made at that path,
        // since the launcher is what runs.
        maintenance_.executable = app_dir_ / "quillo-desktop";
        maintenance_.launcher = script;
    }

    // Separate from settings_, which belongs to starting and supervising recordings. A test that
    // cancels through the commands has to set its remote deletion there and not here.
    MaintenanceSettings maintenance_;
};

// ---- the owner, the manifest, the media ----

TEST_F(RecordingMaintenanceTest, OwnerFingerprintsMatchWhateverTheCaseOfTheirHexDigits) {
    // The context's key has blanks and a line end around it while the fingerprint below is made
    // from the bare key, so a match also shows that the key is trimmed before it is hashed.
    const RecordingUploadResumeContext context{origin(), "  " + kKey + "\n"};
    uj::RecordingUploadJob job;
    job.mode = uj::UploadMode::upload;
    job.api_base_url = origin();
    const std::string fingerprint = uj::credential_fingerprint(kKey);
    std::string upper = fingerprint;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Guards the test itself: a fingerprint made of decimal digits alone would look the same in
    // capitals, and the loop below would then prove nothing.
    ASSERT_NE(upper, fingerprint);
    for (const std::string& owner : {fingerprint, upper}) {
        job.credential_sha256 = owner;
        EXPECT_TRUE(job_matches_context(job, context)) << owner;
    }
    // From here on one part at a time is made wrong and put right again before the next, so each
    // refusal can be traced to that part alone.
    job.credential_sha256 = uj::credential_fingerprint("someone else");
    EXPECT_FALSE(job_matches_context(job, context));
    job.credential_sha256 = fingerprint;
    EXPECT_FALSE(job_matches_context(job, {origin() + "/", kKey})) << "the base URL is compared as text";
    job.api_base_url.reset();
    EXPECT_FALSE(job_matches_context(job, context)) << "a job without a base URL never matches";
    job.api_base_url = origin();
    job.credential_sha256.reset();
    EXPECT_FALSE(job_matches_context(job, context)) << "a job without an owner never matches";
}

// Walks one take through its possible conditions, changing a single thing between checks. The
// order matters, as later steps build on the files that earlier ones left.
TEST_F(RecordingMaintenanceTest, WhichTakesNeedTheCaptureProgramsRecovery) {
    const fs::path take = recordings() / "rec_media";
    fs::create_directories(take);
    // Nothing to rebuild: no manifest, no init segment.
    EXPECT_FALSE(recording_needs_local_recovery(take, uj::UploadState::recording));
    // With the init segment in place, the answer now depends on whether the folder holds a usable
    // media segment.
    write_file(take / "segments/video/init.mp4", "init");
    struct Row {
        const char* name;
        bool recoverable;
    } rows[] = {{"segment_.m4s", false}, {"segment_0a1.m4s", false}, {"segment_x.m4s", false},
                {"segment_000.mp4", false}, {"segment_000.m4s", true}, {"segment_12345.m4s", true}};
    // Each name is alone in the folder when it is checked and is removed afterwards, so a good
    // segment from one row cannot make the next row recoverable. The number may have more than
    // three digits, but must be there and be decimal.
    for (const Row& r : rows) {
        write_file(take / "segments/video" / r.name, "media");
        EXPECT_EQ(recording_needs_local_recovery(take, uj::UploadState::recording), r.recoverable) << r.name;
        fs::remove(take / "segments/video" / r.name);
    }
    // An empty segment does not count, nor a link to a real one.
    write_file(take / "segments/video/segment_000.m4s", "");
    EXPECT_FALSE(recording_needs_local_recovery(take, uj::UploadState::recording));
    // The link's target is a regular file with content and the link has a proper segment name, so
    // being a link is the one thing that can rule it out.
    write_file(recordings() / "elsewhere.m4s", "media");
    fs::remove(take / "segments/video/segment_000.m4s");
    fs::create_symlink(recordings() / "elsewhere.m4s", take / "segments/video/segment_001.m4s");
    EXPECT_FALSE(recording_needs_local_recovery(take, uj::UploadState::recording));
    fs::remove(take / "segments/video/segment_001.m4s");
    // The same content under a proper name as a regular file turns the answer to true. The cancel
    // checks below need this, because otherwise false would say nothing about canceling.
    write_file(take / "segments/video/segment_000.m4s", "media");
    EXPECT_TRUE(recording_needs_local_recovery(take, uj::UploadState::recording));
    // Canceled takes are never recovered.
    EXPECT_FALSE(recording_needs_local_recovery(take, uj::UploadState::canceled));
    // The marker alone is enough, even empty and with a job state that still says recording. State
    // and marker are thus two independent signs of a canceled take.
    write_file(take / uj::kCancelMarkerFileName, "");
    EXPECT_FALSE(recording_needs_local_recovery(take, uj::UploadState::recording));
    fs::remove(take / uj::kCancelMarkerFileName);

    // A complete manifest ends the need, unless the take is marked interrupted.
    write_file(take / "manifest.json", complete_manifest(take));
    EXPECT_FALSE(recording_needs_local_recovery(take, uj::UploadState::completed));
    // The marker outweighs both the complete manifest and the completed job state, which are still
    // in place here.
    write_file(take / ".capture-interrupted", "");
    EXPECT_TRUE(recording_needs_local_recovery(take, uj::UploadState::completed));
    fs::remove(take / ".capture-interrupted");
    write_file(take / "manifest.json", "{\"manifestVersion\": 1, \"state\": \"recording\"}");
    EXPECT_TRUE(recording_needs_local_recovery(take, uj::UploadState::recording)) << "incomplete";
    write_file(take / "manifest.json", "not json");
    EXPECT_TRUE(recording_needs_local_recovery(take, uj::UploadState::recording)) << "unreadable";
    // A manifest that is not a regular file (here a link) is left alone.
    fs::remove(take / "manifest.json");
    // As a regular file this text would not count as a complete manifest, so the false below comes
    // from the manifest being a link and not from its content.
    write_file(recordings() / "manifest-elsewhere.json", "{}");
    fs::create_symlink(recordings() / "manifest-elsewhere.json", take / "manifest.json");
    EXPECT_FALSE(recording_needs_local_recovery(take, uj::UploadState::recording));
}

TEST_F(RecordingMaintenanceTest, ACompleteManifestNamesEveryFileAndEveryIndexItsWay) {
    const fs::path take = recordings() / "rec_manifest";
    // Eight segments give the indexes 0 to 7: entry 2 can be changed with neighbours on both
    // sides, and entry 7 serves for the check of the padded name.
    json m = json::parse(complete_manifest(take, 8));
    EXPECT_TRUE(local_recording_manifest_is_complete(take, m.dump()));
    // Changes a fresh copy each time, so the alterations do not add up and a refusal belongs to
    // the one change made. The files on disk stay as they are.
    auto with = [&](const std::function<void(json&)>& change) {
        json copy = m;
        change(copy);
        return local_recording_manifest_is_complete(take, copy.dump());
    };
    EXPECT_FALSE(with([](json& j) { j["manifestVersion"] = 2; }));
    // The number is equal but its type is not: the JSON library writes 1.0 with its decimal point
    // and reads it back as a floating-point value, and the version must be an integer.
    EXPECT_FALSE(with([](json& j) { j["manifestVersion"] = 1.0; }));
    EXPECT_FALSE(with([](json& j) { j["state"] = "recording"; }));
    EXPECT_FALSE(with([](json& j) { j["video"]["width"] = 0; }));
    EXPECT_FALSE(with([](json& j) { j["video"].erase("hasAudio"); }));
    EXPECT_FALSE(with([](json& j) { j["segments"] = json::array(); }));
    EXPECT_FALSE(with([](json& j) { j["segments"][2]["duration"] = 0; }));
    EXPECT_FALSE(with([](json& j) { j["segments"][2]["bytes"] = 0; }));
    // The index must be the entry's position in the list: the entry at position 2 claims to be 3,
    // which would also make two entries with the same index.
    EXPECT_FALSE(with([](json& j) { j["segments"][2]["index"] = 3; }));
    // Index 7 is written with three digits; one digit is not its key.
    write_file(take / "segments/video/segment_7.m4s", "media");
    EXPECT_FALSE(with([](json& j) { j["segments"][7]["key"] = "segments/video/segment_7.m4s"; }));
    EXPECT_FALSE(with([](json& j) { j["audio"] = json::object(); })) << "audio without hasAudio";
    // A file that went missing, and a folder reached through a link, are not present.
    fs::remove(take / "segments/video/segment_005.m4s");
    EXPECT_FALSE(local_recording_manifest_is_complete(take, m.dump()));
    write_file(take / "segments/video/segment_005.m4s", "media");
    // The whole folder moves out and a link takes its place, so the paths in the manifest still
    // lead to the same files and the link is the only difference.
    fs::rename(take / "segments", recordings() / "segments-moved");
    fs::create_symlink(recordings() / "segments-moved", take / "segments");
    EXPECT_FALSE(local_recording_manifest_is_complete(take, m.dump()));
    // Removing a link leaves its target alone, so the real folder can be moved back. The true that
    // follows shows that the take is whole again and that nothing else caused the two refusals.
    fs::remove(take / "segments");
    fs::rename(recordings() / "segments-moved", take / "segments");
    EXPECT_TRUE(local_recording_manifest_is_complete(take, m.dump()));

    // Index 1234 is written with all four digits.
    const fs::path big = recordings() / "rec_long";
    // 1235 segments are needed to reach index 1234. It is the first of the tests' long takes that
    // goes past three digits, where padding no longer adds anything.
    json long_take = json::parse(complete_manifest(big, 1235));
    EXPECT_EQ(long_take["segments"][1234]["key"], "segments/video/segment_1234.m4s");
    EXPECT_TRUE(local_recording_manifest_is_complete(big, long_take.dump()));

    // With audio: its init segment, both playlists and its own entries.
    json audio = m;
    // Starts from the video-only manifest and adds the audio parts, so the video segments written
    // earlier keep serving.
    audio["video"]["hasAudio"] = true;
    audio["audio"] = {{"initSegmentKey", "segments/audio/init.mp4"}};
    audio["audioSegments"] = json::array({{{"index", 0}, {"key", "segments/audio/segment_000.m4s"}, {"duration", 2.0}, {"bytes", 4}}});
    // The text is already as it should be, but the audio files are not there yet. Writing them
    // below changes the answer without touching the manifest.
    EXPECT_FALSE(local_recording_manifest_is_complete(take, audio.dump()));
    // The two per-stream playlists are not named in the manifest, yet they are among the files a
    // take with audio must have, at these fixed places.
    for (const char* f : {"segments/audio/init.mp4", "segments/audio/playlist.m3u8", "segments/video/playlist.m3u8",
                          "segments/audio/segment_000.m4s"})
        write_file(take / f, "data");
    EXPECT_TRUE(local_recording_manifest_is_complete(take, audio.dump()));
}

// ---- canceled takes ----

TEST_F(RecordingMaintenanceTest, ACanceledUploadIsDeletedRemotelyThenLocallyAndAFailureKeepsItForTheNextPass) {
    const uj::UploadCredential credential{origin(), kKey};
    // This take is canceled through uj::cancel after its upload began, while the others get the
    // canceled state written straight into their job. The clean-up has to recognize both.
    const fs::path upload = make_take("rec_upload", credential, uj::UploadState::uploading);
    ASSERT_TRUE(uj::cancel(upload));
    // The mend: an owner written in capitals is still the account's.
    std::string upper = uj::credential_fingerprint(kKey);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const fs::path shouty = make_take("rec_shouty", credential, uj::UploadState::canceled, upper);
    const fs::path local = make_take("rec_local", std::nullopt, uj::UploadState::canceled);
    // The owner is the fingerprint of a different key, so the account set below must not touch
    // this take, locally or remotely.
    const fs::path other = make_take("rec_other", uj::UploadCredential{origin(), "another key"}, uj::UploadState::canceled);
    const fs::path kept = make_take("rec_kept", credential, uj::UploadState::uploading);

    // Keeps what a deletion was asked for and whether the take's folder existed at that moment,
    // which is how the order of remote and local deletion is checked afterwards.
    struct Call {
        std::string base, key, id;
        bool take_still_there = false;
    };
    std::vector<Call> calls;
    int failures_left = 1;
    maintenance_.delete_remote = [&](std::string_view base, std::optional<std::string_view> key, std::string_view id) -> Status {
        calls.push_back({std::string(base), std::string(key.value_or("")), std::string(id),
                         fs::exists(recordings() / std::string(id))});
        // The count is touched only for rec_upload: its first call finds 1 and fails, the next
        // finds 0 and succeeds. The message carries the key on purpose, so that the log check has
        // something to redact.
        if (id == "rec_upload" && failures_left-- > 0) return fail("Recording delete request failed with HTTP 500: {}", kKey);
        return {};
    };

    // Without a context only the local take goes; the uploads wait silently.
    testing::internal::CaptureStderr();
    cleanup_canceled_recordings(*app_, maintenance_);
    // GoogleTest allows one capture of a stream at a time, so the captured text is taken here
    // before the next capture begins.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(local));
    EXPECT_TRUE(fs::exists(upload) && fs::exists(shouty) && fs::exists(other) && fs::exists(kept));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(log.find("Quillo recording cleanup"), std::string::npos) << log;

    // With the account: its two canceled uploads are deleted remotely while the take is still
    // there; the first deletion fails, is logged without the key, and keeps its take.
    set_context(kKey);
    testing::internal::CaptureStderr();
    cleanup_canceled_recordings(*app_, maintenance_);
    log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(calls.size(), 2u);
    // Checks the calls without assuming in which order the pass visited the takes.
    for (const Call& c : calls) {
        EXPECT_EQ(c.base, origin());
        EXPECT_EQ(c.key, kKey);
        EXPECT_TRUE(c.take_still_there) << c.id << ": the remote copy goes first";
    }
    EXPECT_TRUE(fs::exists(upload)) << "a failed remote deletion keeps the take";
    EXPECT_FALSE(fs::exists(shouty));
    EXPECT_TRUE(fs::exists(other)) << "another account's take waits";
    EXPECT_TRUE(fs::exists(kept)) << "a take that is not canceled stays";
    EXPECT_NE(log.find("Quillo recording cleanup will retry: rec_upload: Recording delete request failed with HTTP 500: "
                       "[redacted-access-key]"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(kKey), std::string::npos);

    // The next pass asks again, and this time the take goes.
    cleanup_canceled_recordings(*app_, maintenance_);
    // Two calls from the pass before and one now: rec_shouty is already gone and rec_other is not
    // asked for, so the third call can only be the retry.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].id, "rec_upload");
    EXPECT_FALSE(fs::exists(upload));
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(RecordingMaintenanceTest, CanceledCleanupAnswersItsSentences) {
    const uj::UploadCredential credential{origin(), kKey};
    const fs::path take = make_take("rec_sentences", credential, uj::UploadState::uploading);
    // The job is read once, before the cancel, and the same object is passed to every call below.
    // The answer still changes after uj::cancel, so the function goes by what the take's folder
    // says now and not by this older copy.
    auto job = uj::read(take);
    ASSERT_TRUE(job);
    int deletes = 0;
    // Counts the deletions, so the test can tell a refusal made before the remote call from one
    // made after it.
    RemoteRecordingDelete counting = [&](std::string_view, std::optional<std::string_view>, std::string_view) -> Status {
        ++deletes;
        return {};
    };
    EXPECT_EQ(cleanup_canceled_recording(take, *job, credential, {}, counting).error().message, kNotCanceled);
    ASSERT_TRUE(uj::cancel(take));
    EXPECT_EQ(cleanup_canceled_recording(take, *job, std::nullopt, {}, counting).error().message, kNeedsAccount);
    EXPECT_EQ(cleanup_canceled_recording(take, *job, uj::UploadCredential{origin(), "other"}, {}, counting).error().message,
              kOtherAccount);
    // A deletion that fails keeps the take, with the deletion's own sentence.
    RemoteRecordingDelete failing = [](std::string_view, std::optional<std::string_view>, std::string_view) -> Status {
        return fail("Recording was not deleted.");
    };
    EXPECT_EQ(cleanup_canceled_recording(take, *job, credential, {}, failing).error().message, "Recording was not deleted.");
    EXPECT_TRUE(fs::exists(take));
    // The failing deletion does not count itself, so zero here shows that the three refusals
    // before it ended without asking for a remote deletion.
    EXPECT_EQ(deletes, 0);
    ASSERT_TRUE(cleanup_canceled_recording(take, *job, credential, {}, counting));
    EXPECT_EQ(deletes, 1);
    EXPECT_FALSE(fs::exists(take));
}

TEST_F(RecordingMaintenanceTest, ACanceledUploadingRecordingIsDeletedRemotelyThenLocallyWhenItsProgramEnds) {
    // The supervision's own clean-up of a canceled recording uses the same injected deletion.
    std::vector<std::pair<std::string, bool>> calls;
    // Set on settings_ because the supervision of a started recording makes this call.
    // maintenance_ plays no part in this test.
    settings_->delete_remote = [&](std::string_view, std::optional<std::string_view> key, std::string_view id) -> Status {
        calls.emplace_back(std::string(key.value_or("")), fs::exists(recordings() / std::string(id)));
        return {};
    };
    target_->target = {Kind::display, 0, {}, 0};
    // The status line moves the recording out of starting. The loop then runs on without looking
    // at the stop file, so the script does not end by itself.
    install_fake_program("echo QUILLO_RECORDING_STATUS=recording\nwhile :; do sleep 0.05; done");
    auto started = answer("start_recording", {{"request", {{"accessKey", kKey}}}});
    ASSERT_TRUE(started) << error_of(started);
    const std::string id = (*started)["recordingId"];
    // Waiting for anything but starting lets an early failure show at once in the comparison
    // instead of using up the full limit.
    ASSERT_EQ(wait_status([](const json& s) { return s["status"] != "starting"; })["status"], "recording");
    ASSERT_TRUE(answer("cancel_recording", {{"recordingId", id}}));
    // The folder goes last, after the remote deletion was asked for, so its disappearance is what
    // to wait for before looking at the recorded calls.
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(recordings() / id); }, 15s));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, kKey);
    EXPECT_TRUE(calls[0].second) << "deleted remotely while the take was still there";
}

// ---- maintenance children ----

TEST_F(RecordingMaintenanceTest, AChildsOutputIsKeptInItsLastBytesAndALateChildIsEnded) {
    // Returns the outcome together with whether the child still runs. That has to be asked inside,
    // since the child object ends with the lambda.
    auto run = [&](const std::string& script, std::chrono::seconds limit) {
        auto child = process::spawn({.program = "/bin/sh",
                                     .args = {"-c", script},
                                     .stdin_mode = process::Stream::null,
                                     .stdout_mode = process::Stream::pipe,
                                     .stderr_mode = process::Stream::pipe});
        EXPECT_TRUE(child);
        // Both streams have to be read while waiting. A child that writes more than a pipe holds,
        // 64 KiB by default on Linux, would otherwise block and run into the limit.
        auto output = wait_for_recording_maintenance_child(*child, limit, 10ms);
        return std::make_pair(std::move(output), child->running());
    };
    // 100 kB of error text, then its last line.
    auto [noisy, noisy_running] =
        run("head -c 100000 /dev/zero | tr '\\0' e >&2; printf '\\nthe last line\\n\\n' >&2; echo out; exit 3", 30s);
    ASSERT_TRUE(noisy) << noisy.error().message;
    // The error text is 100000 bytes plus 16 for the last line and its line ends. It is cut to
    // exactly the tail's size from the front, so the last line survives, and the blank line after
    // it is skipped by the lookup below.
    EXPECT_EQ(noisy->err.size(), kCapturedTail);
    EXPECT_EQ(rp::last_non_empty_line(noisy->err), "the last line");
    EXPECT_EQ(noisy->out, "out\n");
    EXPECT_EQ(noisy->status.code, 3);
    EXPECT_FALSE(noisy_running);

    // The ten seconds lie between the limit of one second and the thirty the child would sleep, so
    // passing shows that the child was ended and not waited for.
    const auto before = std::chrono::steady_clock::now();
    auto [late, late_running] = run("sleep 30", 1s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "Recording helper timed out after 1 seconds.");
    EXPECT_FALSE(late_running) << "killed and reaped";
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

// ---- the upload resume ----

TEST_F(RecordingMaintenanceTest, AnUploadRunsOutcomeComesFromItsExitAndItsLastLifecycleLine) {
    const fs::path take = recordings() / "rec_run";
    fs::create_directories(take);
    const RecordingUploadResumeContext context{origin(), kKey};
    const fs::path helper = app_dir_ / "quillo-capture";
    // Puts a new script in place for each case, runs one resume and returns its status with what
    // it logged. The helper and take stay the same throughout.
    auto run = [&](const std::string& body) {
        install_maintenance_script(body);
        testing::internal::CaptureStderr();
        rp::RecordingStatus status = run_recording_upload_resume(helper, take, "rec_run", context, kKey, maintenance_);
        return std::make_pair(status, testing::internal::GetCapturedStderr());
    };
    // The doubled braces are how fmt writes a single literal brace, so the result is one line of
    // JSON as the capture program prints it.
    auto pending = [](const char* id) {
        return fmt::format("{{\"type\":\"recording_lifecycle\",\"kind\":\"upload_pending\",\"recordingId\":\"{}\"}}", id);
    };
    // Code and message are separate fields in the line, and the resulting status joins them as
    // "upload_failed: message".
    auto failed = [](const char* id, const std::string& message) {
        return fmt::format(
            "{{\"type\":\"recording_lifecycle\",\"kind\":\"failed\",\"recordingId\":\"{}\",\"error\":{{\"code\":"
            "\"upload_failed\",\"message\":\"{}\"}}}}",
            id, message);
    };

    // The arguments and the key, which came only through the frame.
    auto [ok, ok_log] = run("[ \"$key\" = '" + kKey + "' ] || exit 9\n"
                            "[ \"$args\" = \"upload --dir " + take.string() + " --api-base-url " + origin() +
                            " --recording-id rec_run --native-credential-pipe\" ] || exit 8\n"
                            "[ -z \"$QUILLO_DESKTOP_ACCESS_KEY\" ] || exit 7\nexit 0");
    // The script ends with 9 for a wrong key, 8 for wrong arguments and 7 when the key is in its
    // environment. The log names the exit code, so a failure here tells which check it was.
    EXPECT_EQ(ok, rp::recording_status_for_lifecycle("rec_run", S::finalized)) << ok_log;
    EXPECT_NE(ok_log.find("Quillo recording resume: uploaded rec_run"), std::string::npos) << ok_log;

    // Exit 1: the last line naming this take decides; other takes' lines and later noise do not.
    auto [up, up_log] = run("echo '" + pending("rec_run") + "'\necho '" + failed("rec_other", "x") +
                            "'\necho plain noise\necho 'upload stalled' >&2\nexit 1");
    // The failed line after the pending one names another take, so pending stands. The text from
    // standard error goes into the log only, and the status stays the plain one without an error.
    EXPECT_EQ(up, rp::recording_status_for_lifecycle("rec_run", S::uploadpending));
    EXPECT_NE(up_log.find("Quillo recording resume: rec_run was not resumed (exit 1): upload stalled"), std::string::npos)
        << up_log;

    auto [down, down_log] = run("echo '" + pending("rec_run") + "'\necho '" + failed("rec_run", "bad key " + kKey) +
                                "'\nexit 2");
    // Now both lines name this take, and the later one wins over the pending before it.
    ASSERT_TRUE(down.status);
    EXPECT_EQ(*down.status, S::failed);
    // The program's own message contained the key. It is redacted before it gets into the status,
    // which pages can read, and not just in the log.
    EXPECT_EQ(down.error, "upload_failed: bad key [redacted-access-key]");

    // No deciding line: the detail (redacted) is the error; a signal is logged as the word.
    auto [silent, silent_log] = run("echo 'gave up on " + kKey + "' >&2\nkill -9 $$");
    // A process ended by a signal has no exit code, and this one printed no lifecycle line, so the
    // last text on standard error is all there is to report.
    ASSERT_TRUE(silent.status);
    EXPECT_EQ(*silent.status, S::failed);
    EXPECT_EQ(silent.error, "gave up on [redacted-access-key]");
    EXPECT_NE(silent_log.find("rec_run was not resumed (exit signal): gave up on [redacted-access-key]"), std::string::npos)
        << silent_log;
    EXPECT_EQ(silent_log.find(kKey), std::string::npos);

    // A start failure.
    maintenance_.launcher = app_dir_ / "missing-program";
    testing::internal::CaptureStderr();
    const rp::RecordingStatus unstarted = run_recording_upload_resume(helper, take, "rec_run", context, kKey, maintenance_);
    const std::string unstarted_log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(unstarted.status);
    EXPECT_EQ(*unstarted.status, S::failed);
    EXPECT_NE(unstarted_log.find("Quillo recording resume: could not run the resume upload for rec_run: "),
              std::string::npos)
        << unstarted_log;
}

TEST_F(RecordingMaintenanceTest, AResumedUploadUpdatesTheRememberedSnapshot) {
    const uj::UploadCredential credential{origin(), kKey};
    // Two complete takes whose uploads did not finish, and one whose upload did.
    const fs::path ready = make_take("rec_ready", credential, uj::UploadState::ready);
    write_file(ready / "manifest.json", complete_manifest(ready));
    const fs::path stalled = make_take("rec_stalled", credential, uj::UploadState::uploading);
    write_file(stalled / "manifest.json", complete_manifest(stalled));
    const fs::path done = make_take("rec_done", credential, uj::UploadState::completed);
    write_file(done / "manifest.json", complete_manifest(done));
    // Skipped: canceled, needing recovery, another account's, a local take.
    const fs::path canceled = make_take("rec_canceled", credential, uj::UploadState::uploading);
    write_file(canceled / "manifest.json", complete_manifest(canceled));
    ASSERT_TRUE(uj::cancel(canceled));
    // The manifest is complete, so the interrupted marker alone holds this take back from
    // uploading until recovery has dealt with it.
    const fs::path broken = make_take("rec_broken", credential, uj::UploadState::uploading);
    write_file(broken / "manifest.json", complete_manifest(broken));
    write_file(broken / ".capture-interrupted", "");
    const fs::path foreign = make_take("rec_foreign", uj::UploadCredential{origin(), "other"}, uj::UploadState::ready);
    write_file(foreign / "manifest.json", complete_manifest(foreign));
    // The snapshots start from upload-pending or failed, the two states a resume may change. The
    // error on rec_stalled is there to be cleared, and rec_broken and rec_foreign get no snapshot.
    remember("rec_ready", S::uploadpending);
    remember("rec_stalled", S::failed, "upload_failed: first try");
    remember("rec_done", S::uploadpending);
    remember("rec_canceled", S::uploadpending);

    // The capture program in the pass: rec_ready uploads (its job says completed, exit 0),
    // rec_stalled stays pending with exit 1; every run is written down.
    install_maintenance_script(
        "echo \"$take\" >> '" + (app_dir_ / "runs.txt").string() + "'\n"
        "case \"$take\" in\n"
        "  */rec_ready) sed -i 's/\"state\":\"ready\"/\"state\":\"completed\"/' \"$take/upload-job.json\"; exit 0;;\n"
        "  */rec_stalled) echo '{\"type\":\"recording_lifecycle\",\"kind\":\"upload_pending\"}'; exit 1;;\n"
        "esac\nexit 5");
    // The script rewrites rec_ready's job from ready to completed, as a finished upload would
    // leave it, and writes down each take before deciding. The final exit 5 is for takes that it
    // does not expect.
    set_context(kKey);
    resume_interrupted_recording_uploads(*app_, maintenance_);

    std::vector<std::string> runs;
    std::istringstream lines(read_text(app_dir_ / "runs.txt"));
    for (std::string line; std::getline(lines, line);) runs.push_back(fs::path(line).filename().string());
    // Sorted because the order in which a pass takes up the folders is not part of what is
    // checked.
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<std::string>{"rec_ready", "rec_stalled"}));

    const auto ready_now = remembered("rec_ready");
    EXPECT_EQ(ready_now.status, S::finalized);
    // The remembered exit code was 1, so the 0 shows that the snapshot took over the outcome of
    // the resumed run.
    EXPECT_EQ(ready_now.exit_code, 0);
    EXPECT_EQ(ready_now.error, std::nullopt);
    EXPECT_TRUE(ready_now.finished_at_unix_ms.has_value());
    const auto stalled_now = remembered("rec_stalled");
    // The script's line has no recordingId, and it still decides for the take being run. Had it
    // been ignored, exit 1 would have made this failed.
    EXPECT_EQ(stalled_now.status, S::uploadpending);
    EXPECT_EQ(stalled_now.error, std::nullopt);
    EXPECT_EQ(remembered("rec_done").status, S::finalized) << "a completed job is applied without a run";
    // A canceled take is passed over whole: its snapshot keeps the old status, and below no event
    // is heard for it either.
    EXPECT_EQ(remembered("rec_canceled").status, S::uploadpending);

    auto kinds = [&](const std::string& id) { return status_kinds(id); };
    EXPECT_EQ(kinds("rec_ready"), std::vector<std::string>{"finalized"});
    EXPECT_EQ(kinds("rec_stalled"), std::vector<std::string>{"uploadPending"});
    EXPECT_EQ(kinds("rec_done"), std::vector<std::string>{"finalized"});
    EXPECT_TRUE(kinds("rec_canceled").empty());

    // A second pass changes nothing that is already so, and runs only what is still unfinished.
    resume_interrupted_recording_uploads(*app_, maintenance_);
    // status_kinds lists all events since the window was made, so a list that still has one entry
    // means the second pass sent nothing. rec_stalled gets pending as its answer again, which its
    // snapshot already says.
    EXPECT_EQ(kinds("rec_stalled"), std::vector<std::string>{"uploadPending"});
    EXPECT_EQ(kinds("rec_ready"), std::vector<std::string>{"finalized"});
}

TEST_F(RecordingMaintenanceTest, ApplyingAResultTouchesOnlyAnUploadPendingOrFailedSnapshot) {
    remember("rec_a", S::uploadpending);
    remember("rec_b", S::finalized);
    // The result changes rec_a from upload-pending to failed. The returned status is the event to
    // announce, and an empty one means that nothing changed.
    auto failed = rp::recording_status_for_lifecycle("rec_a", S::failed);
    failed.error = "no network";
    auto event = apply_resumed_recording_status(*store_, failed);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, failed);
    EXPECT_EQ(apply_resumed_recording_status(*store_, failed), std::nullopt) << "the same error again";
    failed.error = "still no network";
    // The status is failed as before, but a different error is a change of its own and is
    // announced again.
    EXPECT_TRUE(apply_resumed_recording_status(*store_, failed));
    EXPECT_EQ(remembered("rec_a").error, "still no network");
    // A finalized recording is not set back by a late failure. The two cases after it are a status
    // that is no outcome of an upload, and a recording the store does not know.
    EXPECT_EQ(apply_resumed_recording_status(*store_, rp::recording_status_for_lifecycle("rec_b", S::failed)), std::nullopt);
    EXPECT_EQ(apply_resumed_recording_status(*store_, rp::recording_status_for_lifecycle("rec_a", S::processing)),
              std::nullopt);
    EXPECT_EQ(apply_resumed_recording_status(*store_, rp::recording_status_for_lifecycle("rec_unknown", S::finalized)),
              std::nullopt);
    // Comes last because the store cannot be used afterwards. A poisoned store gives no event
    // instead of an exception, even for a result that rec_a's failed snapshot could take.
    store_->state().poison_for_test();
    EXPECT_EQ(apply_resumed_recording_status(*store_, rp::recording_status_for_lifecycle("rec_a", S::finalized)),
              std::nullopt);
}

TEST_F(RecordingMaintenanceTest, TheContextNeedsAKeyAndFallsBackToTheProductOrigin) {
    // Nothing has set the shortcut context yet. Without a key there is no account to upload for,
    // whatever the base URL.
    EXPECT_EQ(recording_upload_resume_context(*app_), std::nullopt);
    set_context(kKey);
    auto context = recording_upload_resume_context(*app_);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->api_base_url, origin());
    EXPECT_EQ(context->access_key, kKey);
    // A base given in the context is taken as it stands in place of the product origin.
    set_context(kKey, "https://quillo.localhost");
    EXPECT_EQ(recording_upload_resume_context(*app_)->api_base_url, "https://quillo.localhost");
    // With the store poisoned, the key set before no longer counts, and the answer is the same as
    // for no key.
    app_->state<rp::RecordingShortcutContextStore>()->state().poison_for_test();
    EXPECT_EQ(recording_upload_resume_context(*app_), std::nullopt);
}

// ---- a real take killed during its recording ----

class RecordingRecoveryTest : public RecordingMaintenanceTest {
protected:
    void SetUp() override {
        // Runs before the base builds the shell, so a skipped test costs little. The order works
        // because the program's paths go into settings_, which the base's set-up does not
        // overwrite.
        if (!install_capture_program()) GTEST_SKIP() << "the capture program's tests are not built";
        RecordingMaintenanceTest::SetUp();
    }
    // A member of the fixture and not a test body, so that the fixture for a linked home can run
    // the same steps.
    void kill_and_recover_a_real_take();
};

// A real take killed mid-run, then the next launch's recovery pass, and the video decodes.
void RecordingRecoveryTest::kill_and_recover_a_real_take() {
    target_->target = {Kind::display, 0, {}, 0};
    // The request has no access key, so the take stays local and recovery is the one thing left to
    // do for it.
    auto started = answer("start_recording", {{"request", {{"zoomMode", true}}}});
    ASSERT_TRUE(started) << error_of(started);
    const std::string id = (*started)["recordingId"];
    const fs::path take = recordings() / id;
    ASSERT_EQ(wait_status([](const json& s) { return s["status"] != "starting"; })["status"], "recording");
    // Waits for the second segment, so there is recorded media to rebuild the take from when the
    // kill comes.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(take / "segments/video/segment_001.m4s"); }, 30s));
    // SIGKILL to the program's group: nothing of it gets to finish the take.
    ASSERT_EQ(::kill(-(*started)["pid"].get<pid_t>(), SIGKILL), 0);
    const json ended = wait_status([](const json& s) { return s["pid"].is_null(); }, 60s);
    // wait_status also returns the last status when its limit passes, so the end has to be checked
    // again here.
    ASSERT_TRUE(ended["pid"].is_null()) << ended.dump();
    // Without a manifest the take was cut off for real. Had the program managed to finish it, the
    // recovery below would have nothing to show.
    ASSERT_FALSE(fs::exists(take / "manifest.json"));
    auto job = uj::read(take);
    ASSERT_TRUE(job) << job.error().message;
    ASSERT_TRUE(recording_needs_local_recovery(take, job->state));
    // The next launch comes once the killed program is gone for good: the last of its threads may
    // still hold the take's lock for a moment after its parent was reaped (a pass skips a locked
    // take until its next round).
    ASSERT_TRUE(test::wait_until(
        [&] {
            // The outer value tells whether the attempt worked, the inner one whether the lock was
            // free. The lock is given back as the lambda returns, so the test does not hold it
            // against the passes that follow.
            auto lock = uj::try_lock(take);
            return lock && lock->has_value();
        },
        30s));

    // The next launch: the recovery thread's first pass runs the capture program's recover.
    auto settings = std::make_shared<MaintenanceSettings>();
    // The same installed program and launcher that made the recording also do the recovery.
    settings->executable = settings_->executable;
    settings->launcher = settings_->launcher;
    // No delay before the first passes, so the test does not sit through the usual wait after a
    // launch.
    settings->local_recovery_first = 0ms;
    settings->upload_resume_first = 0ms;
    // The cancel clean-up's pass runs at once too and holds each take's lock for a moment: a pass
    // that finds a take locked skips it until its next round, here a second later.
    settings->pass_gap = 1s;
    // Capturing starts before the threads do and ends after they are joined, so the line about the
    // restored take cannot fall outside it.
    testing::internal::CaptureStderr();
    {
        auto threads = start_recording_maintenance_threads(*app_, settings);
        EXPECT_EQ(threads.size(), 3u);
        EXPECT_TRUE(test::wait_until(
            [&] {
                // A manifest that merely exists is not enough, as it could still be incomplete. A
                // job that cannot be read at this moment just leads to another try.
                auto now = uj::read(take);
                return now && fs::exists(take / "manifest.json") && !recording_needs_local_recovery(take, now->state);
            },
            90s));
        // Leaving the scope stops the threads (at their next wait) and joins them.
    }
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(log.find("Quillo recording recovery: restored " + id), std::string::npos) << log;
    // The stricter check on top: the manifest must describe the take completely and the files it
    // names must be there.
    EXPECT_TRUE(local_recording_manifest_is_complete(take, read_text(take / "manifest.json"))) << read_text(take / "manifest.json");
    EXPECT_FALSE(recording_needs_local_recovery(take, uj::read(take)->state));

    // Decodes the whole video and throws the pictures away. With "-v error" ffmpeg prints errors
    // only, so an empty error stream says more than the exit code, which can be 0 despite damaged
    // frames.
    auto decoded = test::run_program("/usr/bin/ffmpeg", {.args = {"-v", "error", "-i", (take / "segments/playlist.m3u8").string(),
                                                                  "-f", "null", "-"},
                                                         .time_limit = 60s});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->exit_code(), 0);
    EXPECT_EQ(decoded->err, "");
}

TEST_F(RecordingRecoveryTest, ATakeKilledDuringARealRecordingIsRecoveredByTheNextLaunchPassAndDecodes) {
    // The display must be up before the recording starts and last until the end, so it is held
    // here for the whole test.
    auto display = test::VirtualDisplay::start({.width = 320, .height = 240, .window_manager = false});
    ASSERT_TRUE(display) << display.error().message;
    kill_and_recover_a_real_take();
}

// HOME reached through a link, as where /home links to /var/home or a home folder moved to
// another disk: the takes live under the real path, so the capture program's rule against links
// in a take's path holds, and recording, uploading and recovering all work.
class LinkedHomeTest : public RecordingRecoveryTest {
protected:
    void SetUp() override {
        // The folder is var-home/ana and the link is home, so HOME becomes home/ana: the link sits
        // in the middle of the path, and the last part is a real folder.
        real_home_ = temp_home_.home() / "var-home" / "ana";
        fs::create_directories(real_home_);
        fs::create_symlink(real_home_.parent_path(), temp_home_.home() / "home");
        temp_home_.set_env("HOME", (temp_home_.home() / "home" / "ana").string());
        // If set, this variable would decide the data folder in place of HOME, and the takes would
        // not go through the link at all.
        temp_home_.set_env("XDG_DATA_HOME", std::nullopt);
        // Last, because the set-up of the base already creates the recordings folder and must find
        // the new HOME by then.
        RecordingRecoveryTest::SetUp();
    }
    fs::path real_home_;
};

TEST_F(LinkedHomeTest, RecordingUploadAndRecoveryWork) {
    // Compared as path text with the links resolved on the right, so a recordings folder still
    // spelled through the link would fail, although it is the same place on disk.
    ASSERT_EQ(recordings(), fs::canonical(real_home_) / ".local/share/Quillo/Recordings");
    auto display = test::VirtualDisplay::start({.width = 320, .height = 240, .window_manager = false});
    ASSERT_TRUE(display) << display.error().message;
    // Before the recording starts, because this sets the environment from which the capture
    // program takes its route to the fake.
    auto api = upload_fake();
    ASSERT_TRUE(api);

    // A recording that uploads while it runs and completes after the stop.
    target_->target = {Kind::display, 0, {}, 0};
    auto started = answer("start_recording", {{"request", {{"accessKey", kKey}}}});
    ASSERT_TRUE(started) << error_of(started);
    const std::string id = (*started)["recordingId"];
    ASSERT_EQ(wait_status([](const json& s) { return s["status"] != "starting"; })["status"], "recording");
    // The second segment is also one of the objects looked for in the fake's storage below, so it
    // must exist before the stop.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(recordings() / id / "segments/video/segment_001.m4s"); }, 30s));
    ASSERT_TRUE(answer("stop_recording", {{"recordingId", id}}));
    const json ended = wait_status([](const json& s) { return s["pid"].is_null(); }, 120s);
    EXPECT_EQ(ended["status"], "finalized") << ended.dump();
    // The page's status and the job on disk have to agree: finalized for the one, completed for
    // the other.
    EXPECT_EQ(uj::read(recordings() / id)->state, uj::UploadState::completed);
    const auto stored = api->stored_objects();
    // The fake stores objects under the organization and the recording's id, such as org_1/, the
    // id, then /manifest.json. The rest of the name is the path inside the take.
    for (const char* object : {"/manifest.json", "/segments/video/init.mp4", "/segments/video/segment_001.m4s"})
        EXPECT_TRUE(stored.contains("org_1/" + id + object)) << object << " was not uploaded";

    // A second take in the same linked home, started once the first has ended. It has no key, so
    // the fake plays no part in it.
    kill_and_recover_a_real_take();
}

}  // namespace
}  // namespace quillo::desktop::recording_maintenance
