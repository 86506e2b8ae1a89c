// The pause state, pause lock and stop file of a running recording: what the desktop writes,
// what it refuses, and that nothing is written through a link or outside the private folder.
#include "recording/recording_pause.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quillo/common/process.h"
#include "support/temp_home.h"

namespace quillo::desktop::recording_pause {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps a missing file (nullopt) apart from an empty one (an empty string), so a comparison can
// assert absence as well as exact bytes.
std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PauseFiles : public test::TempHomeTest {
protected:
    void SetUp() override {
        auto dir = ensure_control_dir();
        ASSERT_TRUE(dir) << dir.error().message;
        control_ = *dir;
        stop_ = control_ / "stop-1-2.signal";
        options_.clock = &clock_;
    }
    fs::path state() const { return control_path(stop_, kPauseStateSuffix); }
    // Moves the manual clock before the request, so the first call in a test lands 1 s after the
    // start and no two calls share a timestamp.
    Result<std::uint64_t> pause(bool paused) {
        clock_.advance(1s);
        return set_paused(stop_, paused, options_);
    }

    ManualClock clock_;
    PauseOptions options_;
    fs::path control_;
    fs::path stop_;
};

TEST_F(PauseFiles, ControlFolderIsPrivateUnderTheRuntimeFolder) {
    EXPECT_EQ(control_, temp_home_.runtime_dir() / "quillo-desktop" / "control");
    for (const auto& p : {control_.parent_path(), control_}) {
        struct stat st {};
        // lstat reports on the entry itself, so a link to a private folder would not pass, and the
        // 07777 mask also rules out setuid, setgid and sticky bits.
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
}

TEST_F(PauseFiles, PausesAndResumesAsTheCaptureProgramReadsThem) {
    // Taken before the first request. With 1 s per request and the extra second at i == 2, the
    // five requests fall at 1, 2, 4, 5 and 6 s after it.
    const std::int64_t t0 = mono_ns(clock_.now());
    // The expected text is the whole file, which fixes key order and spacing too. The repeated
    // pause expects the start at 2 s unchanged, the resume closes that interval at 5 s, and the
    // next pause appends a second interval at 6 s instead of reopening the first.
    struct Step {
        bool pause;
        std::optional<std::string> file;  // none: absent
    } steps[] = {
        {false, std::nullopt},  // resume before any pause changes nothing
        {true, fmt::format(R"({{"version":1,"intervals":[{{"startHostTimeNs":{},"endHostTimeNs":null}}]}})", t0 + 2'000'000'000)},
        {true, fmt::format(R"({{"version":1,"intervals":[{{"startHostTimeNs":{},"endHostTimeNs":null}}]}})", t0 + 2'000'000'000)},
        {false, fmt::format(R"({{"version":1,"intervals":[{{"startHostTimeNs":{},"endHostTimeNs":{}}}]}})", t0 + 2'000'000'000,
                            t0 + 5'000'000'000)},
        {true, fmt::format(R"({{"version":1,"intervals":[{{"startHostTimeNs":{},"endHostTimeNs":{}}},{{"startHostTimeNs":{},"endHostTimeNs":null}}]}})",
                           t0 + 2'000'000'000, t0 + 5'000'000'000, t0 + 6'000'000'000)},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        if (i == 2) clock_.advance(1s);  // a repeated pause neither writes nor moves the open start
        auto at = pause(steps[i].pause);
        ASSERT_TRUE(at) << at.error().message;
        // Two time scales are in play: the call returns wall-clock milliseconds, while the file
        // holds monotonic nanoseconds.
        EXPECT_EQ(static_cast<std::int64_t>(*at), clock_.unix_ms_now());
        EXPECT_EQ(read_text(state()), steps[i].file);
    }
    struct stat st {};
    ASSERT_EQ(::stat(state().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(control_path(stop_, kPauseTempSuffix)));
}

TEST_F(PauseFiles, StateFilesThatAreRefusedStayAsTheyWere) {
    // The rows are an empty file, cut-off JSON, an unknown version, a repeated key and a missing
    // version. Only the well-formed file with version 2 gets the version sentence; a missing
    // version counts as unreadable.
    struct Row {
        std::string text;
        std::string error_start;
    } rows[] = {
        {"", "Could not read recording pause state: "},
        {R"({"version":1,"intervals":[)", "Could not read recording pause state: "},
        {R"({"version":2,"intervals":[]})", "Unknown recording pause state version."},
        {R"({"version":1,"version":1,"intervals":[]})", "Could not read recording pause state: "},
        {R"({"intervals":[]})", "Could not read recording pause state: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before the request reads it.
        std::ofstream(state(), std::ios::binary | std::ios::trunc) << r.text;
        auto at = pause(true);
        ASSERT_FALSE(at);
        EXPECT_TRUE(at.error().message.starts_with(r.error_start)) << at.error().message;
        EXPECT_EQ(read_text(state()), r.text);
    }
    // Unknown keys are someone else's business; an absent end is an open pause.
    std::ofstream(state(), std::ios::binary | std::ios::trunc)
        << R"({"version":1,"note":"x","intervals":[{"startHostTimeNs":5}]})";
    // The planted interval starts at 5 with no end, so the resume has a pause to close; the end it
    // writes must be the monotonic time after the helper's 1 s advance.
    ASSERT_TRUE(pause(false));
    EXPECT_TRUE(read_text(state())->find(R"("endHostTimeNs":)" + std::to_string(mono_ns(clock_.now()))) != std::string::npos);
}

TEST_F(PauseFiles, NothingChangesOnceTheStopIsWritten) {
    ASSERT_TRUE(pause(true));
    ASSERT_TRUE(write_stop_file(stop_, options_));
    EXPECT_EQ(read_text(stop_), std::string(kStopFileContent));
    // The snapshot has an interval still open, so a resume that slipped through would show as a
    // filled-in end.
    const auto before = read_text(state());
    auto at = pause(false);
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().message, kAlreadyStopping);
    EXPECT_EQ(read_text(state()), before);

    cleanup(stop_);
    for (auto suffix : {kPauseStateSuffix, kPauseTempSuffix, kPauseLockSuffix})
        EXPECT_FALSE(fs::exists(control_path(stop_, suffix))) << suffix;
    EXPECT_TRUE(fs::exists(stop_)) << "the stop file is the supervision's to remove";
    cleanup(stop_);  // again, with nothing there

    fs::remove_all(control_);
    ASSERT_TRUE(write_stop_file(stop_, options_));
    struct stat st {};
    ASSERT_EQ(::lstat(control_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "a recreated control folder is private as well";
}

TEST_F(PauseFiles, LinksAndForeignFoldersAreRefusedAndNothingOutsideChanges) {
    const fs::path outside = temp_home_.home() / "outside.txt";
    struct Row {
        const char* what;
        // plant returns void because the ASSERT macro inside one of the lambdas expands to a plain
        // return; a failure there leaves the lambda, not the test.
        std::function<void()> plant;
        std::function<Status()> act;
        std::string error_start;
    } rows[] = {
        {"a link at the stop file", [&] { fs::create_symlink(outside, stop_); },
         [&] { return write_stop_file(stop_, options_); }, "Could not write stop file: "},
        {"a link at the lock file", [&] { fs::create_symlink(outside, control_path(stop_, kPauseLockSuffix)); },
         [&]() -> Status { auto r = pause(true); return r ? Status{} : Status(std::unexpected(r.error())); }, "Could not open recording pause lock: "},
        {"a link at the temporary file", [&] { fs::create_symlink(outside, control_path(stop_, kPauseTempSuffix)); },
         [&]() -> Status { auto r = pause(true); return r ? Status{} : Status(std::unexpected(r.error())); }, "Could not write recording pause state: "},
        {"a control folder with mode 0755", [&] { fs::permissions(control_, fs::perms(0755)); },
         [&] { return write_stop_file(stop_, options_); }, control_.string() + " has mode 0755; expected 0700."},
        {"a control folder of another user", [&] { ASSERT_EQ(::chown(control_.c_str(), 65534, 65534), 0); },
         [&] { return write_stop_file(stop_, options_); }, control_.string() + " is not owned by the current user."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Rebuilding the folder undoes the previous row's link, mode or owner; remove_all deletes
        // a link without following it, so outside.txt survives.
        fs::remove_all(control_);
        ASSERT_TRUE(ensure_control_dir());
        std::ofstream(outside, std::ios::trunc) << "keep";
        r.plant();
        auto s = r.act();
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().message.starts_with(r.error_start)) << s.error().message;
        EXPECT_EQ(read_text(outside), "keep");
        // For the link at the temporary file this shows that the refusal comes before any state
        // file is put in place.
        EXPECT_FALSE(fs::exists(state()));
    }
    // The start's own check of the folder gives the same sentence.
    fs::permissions(control_, fs::perms(0755));
    // The last row left the folder with user 65534, so the owner is set back to leave the mode as
    // the thing to refuse.
    ASSERT_EQ(::chown(control_.c_str(), 0, 0), 0);
    auto again = ensure_control_dir();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, control_.string() + " has mode 0755; expected 0700.");
}

TEST_F(PauseFiles, APauseLockHeldElsewhereFailsAfterItsLimit) {
    // Another process holds the lock for 5 s; the request gives up after its 2 s.
    const fs::path lock = control_path(stop_, kPauseLockSuffix);
    process::SpawnOptions o;
    o.program = "/usr/bin/flock";
    // flock runs the command only once it has the lock, so the word on standard output tells the
    // test that the lock is taken.
    o.args = {"-x", lock.string(), "-c", "echo held; exec sleep 5"};
    // flock's command inherits the locked descriptor: the whole group goes at the end.
    o.new_process_group = true;
    auto holder = process::spawn(o);
    ASSERT_TRUE(holder) << holder.error().message;
    pollfd p{holder->stdout_pipe().get(), POLLIN, 0};
    // Waits up to 10 s for that output; without the wait the request could get the lock before the
    // holder does.
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    PauseOptions real;
    auto at = set_paused(stop_, true, real);
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().message, "Could not acquire recording pause lock: " + errno_text(EWOULDBLOCK));
    // The stop needs the same lock and fails with the same sentence. At 2 s for each refusal about
    // 4 s of the holder's 5 s are used, so a longer limit needs a longer sleep.
    auto stopped = write_stop_file(stop_, real);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, at.error().message);
    EXPECT_FALSE(fs::exists(state()));
    EXPECT_FALSE(fs::exists(stop_));
    ASSERT_TRUE(holder->kill_group(SIGKILL));
    ASSERT_TRUE(holder->wait_for(5s));
    EXPECT_TRUE(set_paused(stop_, true, real)) << "free again once the holder has gone";
}

}  // namespace
}  // namespace quillo::desktop::recording_pause
