/*
 * Turns one recording into checked JPEG frames by running a separate capture program.
 * JobDirectory::create makes a folder with a random name and a locked lock file beside it, and
 * extract gives that folder to the program as its output place. Two threads drain the program's
 * output streams while the calling thread polls for its exit, the caller's guard, too much output
 * and the time limit. The answer then passes through parse, which checks its shape, and validate,
 * which checks the figures and opens each named file. JobDirectory's destructor removes the folder
 * unless the caller has moved it away.
 */
#include "search/video_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include <jpeglib.h>

#include "quillo/common/json.h"
#include "quillo/common/process.h"
#include "quillo/common/sha256.h"
#include "recording/recording_process.h"

namespace quillo::desktop::video_search {

namespace store = video_search_store;

namespace {

std::unexpected<Error> failure(std::string_view text) { return fail(std::string(text)); }
std::unexpected<Error> system_error(int err) { return fail(std::string(std::strerror(err))); }

// 128 random bits from the system's generator, as 32 lower-case hex digits.
Result<std::string> random_generation() {
    std::uint8_t bytes[16];
    std::size_t got = 0;
    UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return system_error(errno);
    // A read may be interrupted or return fewer bytes than asked, so the loop goes on from bytes +
    // got until all 16 are filled. A return of zero sets no errno and is reported as EIO.
    while (got < sizeof bytes) {
        ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return system_error(n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
    return sha256::to_hex(bytes);
}

}  // namespace

// The lock file comes first and the folder second, so a job folder made here has its lock held
// from its first moment. The failures after the lock file is opened remove that file again.
Result<JobDirectory> JobDirectory::create(const fs::path& frame_cache) {
    const std::string generation = TRY(random_generation());
    const fs::path path = frame_cache / (".job-" + generation);
    const fs::path lock_path = frame_cache / (".job-" + generation + ".lock");
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) return system_error(errno);
    auto taken = store::try_job_lock(lock.get());
    if (!taken || !*taken) {
        ::unlink(lock_path.c_str());
        if (!taken) return std::unexpected(taken.error());
        return failure(kExtractionLockBusy);
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        // unlink may overwrite errno, so mkdir's error is saved first.
        const int err = errno;
        ::unlink(lock_path.c_str());
        return system_error(err);
    }
    return JobDirectory(path, generation, lock_path, std::move(lock));
}

JobDirectory::JobDirectory(JobDirectory&& o) noexcept
    : path_(std::move(o.path_)), generation_(std::move(o.generation_)), lock_path_(std::move(o.lock_path_)),
      lock_(std::move(o.lock_)) {
    // A moved-from path has an unspecified value. Clearing it is the mark by which the destructor
    // knows that this object has nothing left to remove.
    o.path_.clear();
}

// The reverse of create: the folder goes first, then the lock file, and the lock is let go last.
// Results are dropped because a destructor can't return them, and the folder may already have been
// renamed by the caller.
JobDirectory::~JobDirectory() {
    if (path_.empty()) return;
    (void)store::remove_entry(path_);
    (void)store::remove_entry(lock_path_);
    (void)store::remove_empty_directory(path_.parent_path());
    lock_.reset();
}

namespace extract {

// Reads on past limit and throws the surplus away, because a program whose full pipe is no longer
// read would block in its next write. The caller learns of the loss through overflow and decides
// what to do.
Result<std::string> drain(UniqueFd fd, std::size_t limit, std::atomic<bool>& overflow) {
    std::string kept;
    char chunk[8'192];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        if (n == 0) return kept;
        const auto len = static_cast<std::size_t>(n);
        // kept never grows past limit, so the subtraction can't wrap. With a limit of 65,536 and
        // 60,000 bytes kept, a chunk of 8,192 finds room for 5,536; those are appended and
        // overflow is set. Output of exactly limit bytes doesn't set it.
        const std::size_t room = limit - kept.size();
        kept.append(chunk, std::min(room, len));
        if (len > room) overflow.store(true);
    }
}

Result<Extraction> parse(std::string_view out) {
    auto doc = json::parse(out);
    if (!doc) return failure(kInvalidData);
    // The lambda gives TRY a place to return to. Whichever field is missing or has the wrong type,
    // the detailed error ends here and the caller sees kInvalidData.
    auto read = [&]() -> Result<Extraction> {
        auto r = TRY(doc->object("struct Extraction"));
        Extraction e;
        e.duration_seconds = TRY(r.required<double>("durationSeconds"));
        e.frames = TRY(r.required("frames", [](const json::Value& v) {
            return v.items([](const json::Value& item) -> Result<store::ExtractedFrame> {
                auto f = TRY(item.object("struct ExtractedFrame"));
                store::ExtractedFrame frame;
                frame.timestamp = TRY(f.required<double>("timestampSeconds"));
                frame.file_name = TRY(f.required<std::string>("fileName"));
                return frame;
            });
        }));
        return e;
    };
    auto e = read();
    if (!e) return failure(kInvalidData);
    return e;
}

namespace {

// mgr has to stay the first member: libjpeg hands back a pointer to it, and jpeg_fail casts that
// pointer to the whole struct to reach jump.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg's standard error_exit ends the process, and a replacement must not return to its caller.
// The jump brings control back to jpeg_size instead.
[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}
void jpeg_silent(j_common_ptr) {}

// Width and height from the JPEG header only; none when it is not a JPEG.
std::optional<std::pair<unsigned, unsigned>> jpeg_size(std::FILE* file) {
    jpeg_decompress_struct info{};
    JpegError err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_quiet;
    err.mgr.output_message = jpeg_silent;
    // Set before the first call that can fail. A failing libjpeg call lands here with 1, and the
    // decompressor is released before none is returned.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    std::pair<unsigned, unsigned> size{info.image_width, info.image_height};
    jpeg_destroy_decompress(&info);
    return size;
}

bool one_component(std::string_view name) {
    return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

Status validate(const Extraction& e, const fs::path& job_folder, const std::atomic<bool>& stop) {
    if (!std::isfinite(e.duration_seconds) || !(e.duration_seconds > 0) || e.frames.empty() || e.frames.size() > kMaxFrames)
        return failure(kInvalidCount);
    std::set<std::string_view> seen;
    // Below zero, so that a first frame at 0 passes the strictly-greater test.
    double previous = -1;
    for (std::size_t i = 0; i < e.frames.size(); ++i) {
        if (stop.load()) return failure(source::kStopped);
        const auto& f = e.frames[i];
        // Times must rise strictly, start within 0.001 s of zero and stay below the duration. For
        // a duration of 20, the times 0, 10, 19.5 pass; 0, 10, 10 fails at the third frame, and so
        // does 0, 10, 20.
        const bool time_ok = std::isfinite(f.timestamp) && f.timestamp >= 0 && f.timestamp > previous &&
                             f.timestamp < e.duration_seconds && (i > 0 || f.timestamp <= 0.001);
        // insert comes last and doubles as the test for duplicates, since it reports false for a
        // name already seen. The views in seen point into e.frames, which doesn't change during
        // the loop.
        const bool name_ok = f.file_name.size() >= 4 && f.file_name.size() <= 128 && f.file_name.ends_with(".jpg") &&
                             one_component(f.file_name) && seen.insert(f.file_name).second;
        if (!time_ok || !name_ok) return failure(kInvalidFrame);
        previous = f.timestamp;
        const fs::path file = TRY(source::contained_file(job_folder, f.file_name));
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return system_error(errno);
        if (static_cast<std::uint64_t>(st.st_size) > kMaxFrameBytes) return failure(kFrameTooLarge);
        std::FILE* in = std::fopen(file.c_str(), "rbe");
        if (!in) return system_error(errno);
        std::setvbuf(in, nullptr, _IOFBF, 8'192);
        auto size = jpeg_size(in);
        std::fclose(in);
        if (!size) return failure(kFrameNotJpeg);
        if (size->first < 1 || size->first > kMaxFrameSide || size->second < 1 || size->second > kMaxFrameSide)
            return failure(kFrameDimensions);
        if (::chmod(file.c_str(), 0600) != 0) return system_error(errno);
    }
    return {};
}

Result<Extraction> extract(const source::Source& take, const JobDirectory& job, const std::atomic<bool>& stop,
                           const std::function<Status()>& check,
                           const Options& options) {
    TRY(check());
    fs::path program = options.program ? *options.program
                                        : TRY(recording_process::bundled_capture_helper_path("quillo-screenshot"));
    process::SpawnOptions spawn;
    std::vector<std::string> args{"extract-video-frames", "--recording-dir", take.directory.string(), "--output-dir",
                                  job.path().string()};
    if (options.launcher) {
        spawn.program = options.launcher->string();
        args.insert(args.begin(), program.string());
    } else {
        spawn.program = program.string();
    }
    spawn.args = std::move(args);
    spawn.stdin_mode = process::Stream::null;
    // The capture program holds the job's lock while it runs, even if we die.
    spawn.extra_fd = process::InheritedFd{job.lock_fd(), 3};
    auto child = process::spawn(spawn);
    if (!child) return fail(fmt::format(fmt::runtime(kStartFailed), child.error().message));
    if (!child->stdout_pipe().valid()) return failure(kOutputUnavailable);
    if (!child->stderr_pipe().valid()) return failure(kErrorsUnavailable);

    std::atomic<bool> overflow{false};
    // Both results start as errors. If a reader throws, its catch leaves the value alone and the
    // caller gets this message instead of an empty output.
    Result<std::string> out = fail(std::string(kOutputReaderStopped));
    Result<std::string> err = fail(std::string(kErrorReaderStopped));
    // Declared after out, err and overflow, to which the threads hold references. Destruction runs
    // in reverse order and a jthread joins, so the readers end before those variables do.
    std::optional<std::jthread> out_reader, err_reader;
    auto stop_child = [&] {
        (void)child->kill(SIGKILL);
        (void)child->wait_for(std::chrono::seconds(5));
    };
    try {
        // Each pipe has its own thread, since reading one to its end first could leave the child
        // blocked on the other. The descriptor moves into the thread, and drain closes it on
        // return.
        out_reader.emplace([&, fd = std::move(child->stdout_pipe())]() mutable {
            try { out = drain(std::move(fd), kStdoutLimit, overflow); } catch (...) {}
        });
        err_reader.emplace([&, fd = std::move(child->stderr_pipe())]() mutable {
            try { err = drain(std::move(fd), kStderrLimit, overflow); } catch (...) {}
        });
    } catch (const std::system_error&) {
        // No thread: the child goes, and the pipes close with it.
        stop_child();
        return failure(kOutputReaderStopped);
    }
    auto join = [&] {
        if (out_reader) out_reader->join();
        if (err_reader) err_reader->join();
    };

    const auto start = std::chrono::steady_clock::now();
    std::optional<process::ExitStatus> status;
    while (!status) {
        Status guard = check();
        const bool late = std::chrono::steady_clock::now() - start >= options.time_limit;
        if (!guard || overflow.load() || late) {
            // The kill comes before join, because the readers run until their pipes end and a
            // living child keeps those open. When several reasons hold at once, the guard's error
            // is reported first, then too much output, then the time limit.
            stop_child();
            join();
            if (!guard) return std::unexpected(guard.error());
            return failure(overflow.load() ? kTooMuchOutput : kTimedOut);
        }
        auto exited = child->try_wait();
        if (!exited) {
            stop_child();
            join();
            return fail("Could not wait for video frame extraction: {}", exited.error().message);
        }
        if (*exited) status = **exited;
        else std::this_thread::sleep_for(options.poll);
    }
    join();
    if (!out) return std::unexpected(out.error());
    if (!err) return std::unexpected(err.error());
    // The last bytes may have been drained after the loop's final look at overflow, so it is read
    // again once both readers have ended.
    if (overflow.load()) return failure(kTooMuchOutput);
    if (!status->success()) return failure(kFailed);
    TRY(check());
    Extraction e = TRY(parse(*out));
    TRY(validate(e, job.path(), stop));
    return e;
}

}  // namespace extract
}  // namespace quillo::desktop::video_search
