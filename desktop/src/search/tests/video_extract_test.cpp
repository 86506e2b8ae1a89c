// Frame extraction jobs against stand-in capture programs (shell scripts): the answer's
// checks, helpers that hang, flood or fail, the stop flag, and what a job leaves behind.
#include "search/video_extract.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "search/tests/support/take_fixtures.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace quillo::desktop::video_search::extract {
namespace {

using namespace std::chrono_literals;

// Each test writes a shell script as the helper program, runs an extraction with it and compares
// the result or the error text. The run method makes a fresh job folder, calls extract and drops
// the job on return, so cache_empty afterwards shows whether the job cleaned up after itself. The
// stop flag is shared by extract, the check callback and, in one test, a second thread.
class ExtractionJob : public test::TempHomeTest {
protected:
    fs::path cache = temp_home_.home() / "cache";
    fs::path frames = temp_home_.home() / "frames";
    fs::path helper = temp_home_.home() / "helper.sh";
    std::atomic<bool> stop{false};
    source::Source take;

    void SetUp() override {
        fs::create_directories(cache);
        fs::create_directories(frames);
        take.id = "rec_a";
        take.directory = temp_home_.home();
    }
    // The long default keeps slow machines from timing out; the hanging case passes its own short
    // limit.
    Options with(const fs::path& program, std::chrono::milliseconds limit = 60s) {
        Options o;
        o.program = program;
        o.time_limit = limit;
        return o;
    }
    // The frame cache folder goes with the last job in it.
    bool cache_empty() { return !fs::exists(cache) || fs::is_empty(cache); }
    Result<Extraction> run(const Options& o) {
        // The cache folder vanishes with its last job, so it is made again before each run.
        fs::create_directories(cache);
        // The job is local and is removed when this method returns, after extract has finished
        // with its folder.
        auto job = JobDirectory::create(cache);
        EXPECT_TRUE(job) << job.error().message;
        // The callback reports the stop flag as an error with the same text that extract is
        // expected to give for a stop.
        return extract(take, *job, stop, [&]() -> Status {
            if (stop.load()) return fail(std::string(source::kStopped));
            return {};
        }, o);
    }
    // A success becomes a text that matches no expected error, so a case that is wrongly accepted
    // fails with a readable message.
    std::string error_of(const Result<Extraction>& r) { return r ? "(extracted)" : r.error().message; }
};

TEST_F(ExtractionJob, AcceptsACheckedAnswerAndLocksDownTheFrames) {
    testing::write_jpeg(frames / "frame-0000.jpg", 640, 360);
    testing::write_jpeg(frames / "frame-0001.jpg", 1280, 720);
    testing::write_extractor(helper, frames,
                             R"({"durationSeconds":12.5,"frames":[{"fileName":"frame-0000.jpg","timestampSeconds":0},)"
                             R"({"fileName":"frame-0001.jpg","timestampSeconds":5}],"extra":1})");
    // Held here instead of going through run, because the frames must still exist when their mode
    // is checked below.
    auto job = JobDirectory::create(cache).value();
    EXPECT_EQ(job.generation().size(), 32u);
    auto r = extract(take, job, stop, [] { return Status{}; }, with(helper));
    // The answer also has an "extra" member, so success here means that unknown members are
    // tolerated.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->duration_seconds, 12.5);
    ASSERT_EQ(r->frames.size(), 2u);
    EXPECT_EQ(r->frames[1].timestamp, 5);
    struct stat st {};
    ASSERT_EQ(::stat((job.path() / "frame-0001.jpg").c_str(), &st), 0);
    // The frames were written with the default mode and copied by a script that sets none, so the
    // owner-only mode has to come from the extraction.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case: the helper's frames and answer, and the refusal.
TEST_F(ExtractionJob, RefusesBadAnswers) {
    // Frame i gets the time first + i * step: frames_json(2, 0, 2) gives 0 and 2, and the second
    // lies past a duration of 1.5.
    auto frames_json = [](int n, double first = 0, double step = 1) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += fmt::format("{}{{\"fileName\":\"frame-{:04}.jpg\",\"timestampSeconds\":{}}}", i ? "," : "", i, first + i * step);
        return s;
    };
    struct Case {
        const char* what;
        std::string answer;
        std::function<void(const fs::path& frames)> files;
        std::string expected;
    };
    auto jpegs = [](int n, int w = 64, int h = 36) {
        // Captures by value, since the returned function runs long after n, w and h have gone.
        return [=](const fs::path& dir) {
            for (int i = 0; i < n; ++i) testing::write_jpeg(dir / fmt::format("frame-{:04}.jpg", i), w, h);
        };
    };
    // Most cases break one rule and keep the rest valid. The 721 frames all exist as files, so
    // only their number is wrong, and 1281 is one pixel wider than the 1280 accepted in the test
    // above. An empty files function means that the helper delivers no frames.
    const std::vector<Case> cases = {
        {"no frames", R"({"durationSeconds":10,"frames":[]})", {}, std::string(kInvalidCount)},
        {"721 frames", "{\"durationSeconds\":1000,\"frames\":[" + frames_json(721) + "]}", jpegs(721), std::string(kInvalidCount)},
        {"duration 0", "{\"durationSeconds\":0,\"frames\":[" + frames_json(1) + "]}", jpegs(1), std::string(kInvalidCount)},
        {"first frame late", "{\"durationSeconds\":10,\"frames\":[" + frames_json(1, 0.002) + "]}", jpegs(1), std::string(kInvalidFrame)},
        {"frame after the end", "{\"durationSeconds\":1.5,\"frames\":[" + frames_json(2, 0, 2) + "]}", jpegs(2), std::string(kInvalidFrame)},
        {"same name twice",
         R"({"durationSeconds":10,"frames":[{"fileName":"frame-0000.jpg","timestampSeconds":0},{"fileName":"frame-0000.jpg","timestampSeconds":1}]})",
         jpegs(1), std::string(kInvalidFrame)},
        {"name with a folder", R"({"durationSeconds":10,"frames":[{"fileName":"a/frame-0000.jpg","timestampSeconds":0}]})", {},
         std::string(kInvalidFrame)},
        {"linked frame", "{\"durationSeconds\":10,\"frames\":[" + frames_json(1) + "]}",
         [](const fs::path& dir) { fs::create_symlink("/etc/hostname", dir / "frame-0000.jpg"); },
         std::string(source::kPathLink)},
        {"not a jpeg", "{\"durationSeconds\":10,\"frames\":[" + frames_json(1) + "]}",
         [](const fs::path& dir) { testing::write_file(dir / "frame-0000.jpg", "not a jpeg"); }, std::string(kFrameNotJpeg)},
        {"too wide", "{\"durationSeconds\":10,\"frames\":[" + frames_json(1) + "]}", jpegs(1, 1'281, 720),
         std::string(kFrameDimensions)},
        {"missing member", R"({"frames":[]})", {}, std::string(kInvalidData)},
        {"two objects", R"({"durationSeconds":1,"frames":[]} {})", {}, std::string(kInvalidData)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        // Each case has its own folder, so frames of one case cannot reach the next through the
        // copy.
        const fs::path dir = temp_home_.home() / fmt::format("case{}", i);
        fs::create_directories(dir);
        // Calling an empty std::function throws, so cases without files are skipped here.
        if (c.files) c.files(dir);
        const fs::path script = temp_home_.home() / fmt::format("case{}.sh", i);
        // Links are made with cp -P so that the linked frame arrives as a link.
        testing::write_script(script, "while [ $# -gt 0 ]; do [ \"$1\" = --output-dir ] && out=\"$2\"; shift; done\n"
                                      "cp -P \"" + dir.string() + "\"/* \"$out\"/ 2>/dev/null\ncat <<'EOF'\n" + c.answer + "\nEOF");
        EXPECT_EQ(error_of(run(with(script))), c.expected);
    }
    EXPECT_TRUE(cache_empty()) << "jobs leave nothing behind";
}

TEST_F(ExtractionJob, HelpersThatHangFloodOrFail) {
    // The standard error flood still exits with 0 and prints an object, so the refusal comes from
    // the amount and not from the exit code. With exec the sleep replaces the shell, so ending the
    // helper leaves no child behind that holds its output open.
    struct Case {
        const char* what;
        std::string body;
        std::chrono::milliseconds limit;
        std::string expected;
    } cases[] = {
        {"prints nothing", "exit 0", 60s, std::string(kInvalidData)},
        {"fails", "echo 'error: no video' >&2; exit 1", 60s, std::string(kFailed)},
        {"floods standard output", "head -c 300000 /dev/zero", 60s, std::string(kTooMuchOutput)},
        {"floods standard error", "head -c 70000 /dev/zero >&2; echo '{}'", 60s, std::string(kTooMuchOutput)},
        {"hangs", "exec sleep 60", 1s, std::string(kTimedOut)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_script(helper, c.body);
        EXPECT_EQ(error_of(run(with(helper, c.limit))), c.expected);
        EXPECT_TRUE(cache_empty());
    }
    // Only the start of the message is compared, as the rest gives the reason. A program that
    // cannot be started is thus told apart from one that ran and failed.
    EXPECT_TRUE(error_of(run(with(temp_home_.home() / "missing"))).starts_with("Could not start video frame extraction: "));
}

TEST_F(ExtractionJob, StopFlagEndsARunningHelper) {
    testing::write_script(helper, "exec sleep 60");
    // The flag is set after 200 ms, far below both the 60 second limit and the sleep, so a prompt
    // end can only come from the flag.
    std::thread setter([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    auto r = run(with(helper));
    // Joined before any check, so the thread is finished whatever the result was.
    setter.join();
    EXPECT_EQ(error_of(r), source::kStopped);
    EXPECT_TRUE(cache_empty());
}

TEST_F(ExtractionJob, TheHelperHoldsTheJobLock) {
    // While the helper runs, its job is busy for the clean-up; afterwards it is gone.
    const fs::path marker = temp_home_.home() / "running";
    const fs::path done = temp_home_.home() / "done";
    // The helper shows that it runs by making the marker, then waits for the other file. The wait
    // is bounded at 600 rounds of 0.1 seconds, about a minute, so it ends even if nobody releases
    // it.
    testing::write_script(helper, "touch '" + marker.string() + "'\ni=0\nwhile [ ! -e '" + done.string() +
                                      "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\necho '{}'");
    // Starts as false, so the test also fails when no job folder was found to try the clean-up on.
    std::atomic<bool> kept{false};
    std::thread cleaner([&] {
        test::wait_until([&] { return fs::exists(marker); }, 30s);
        for (const auto& e : fs::directory_iterator(cache)) {
            // Names that do not parse as a job are passed over, so only real job folders are
            // tried.
            auto g = video_search_store::job_generation(e.path().filename().string());
            if (g && e.is_directory()) {
                (void)video_search_store::cleanup_job(cache, *g);
                // Looked at while the helper still waits, so a folder that is still there means
                // the clean-up left the running job alone.
                kept = fs::exists(e.path());
            }
        }
        // Written after the loop, whether or not a job was found, so that the helper is released
        // and run can return.
        testing::write_file(done, "");
    });
    auto r = run(with(helper));
    cleaner.join();
    // The helper prints an empty object, which lacks the required members. This error shows that
    // it ran to its end undisturbed by the clean-up.
    EXPECT_EQ(error_of(r), kInvalidData);
    EXPECT_TRUE(kept.load());
}

}  // namespace
}  // namespace quillo::desktop::video_search::extract
