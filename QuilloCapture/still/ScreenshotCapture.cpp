/*
 * Takes one still and leaves it as a PNG on disk, with metadata about the result. Both modes,
 * direct options and a request read from standard input, end in captureTarget, which resolves the
 * source, grabs the pixels, encodes them in memory and only then writes the file. In request mode
 * a detached thread waits for the line while the main thread fetches the shareable content and
 * warms up the platform, so the content may be stale by the time the request comes. Cheap checks
 * on displays and windows therefore run before the grab, and a slower process check runs beside it
 * and is asked before the write.
 */
#include "still/ScreenshotCapture.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "quillo/common/files.h"
#include "quillo/common/ids.h"
#include "sources/ScreenCaptureShareableContent.h"
#include "still/ScreenshotFirstFrameStream.h"
#include "still/ScreenshotWatermark.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace fs = std::filesystem;

namespace {

Error permissionDenied() { return lifecycleError(kScreenPermissionDenied, std::string(kScreenPermissionDeniedMessage)); }

Error fsError(const std::error_code& ec, const fs::path& path) {
    return systemError(kErrnoDomain, ec.value(), fmt::format("{}: {}", path.string(), ec.message()));
}

// The request line read on its own thread while the capture prepares.
struct RequestReader {
    // Guards the fields below while the reader thread hands them over. A value in result marks the
    // hand-over as complete, so look at the others only after seeing it.
    std::mutex stateLock;
    std::condition_variable cv;
    std::optional<Result<ScreenshotCaptureRequest>> result;
    std::optional<std::string> line;
    // Monotonic time at which the request line was read; stays 0 when the input ended without one.
    std::uint64_t uptimeNanoseconds = 0;
    // The line reader itself, given back by the thread so that a scrolling session can go on
    // reading from the same input.
    std::optional<StdinLineReader> commands;

    // Looks without waiting, so the main thread can skip the warm-up once the outcome is there.
    bool arrived() {
        std::lock_guard lock(stateLock);
        return result.has_value();
    }
};

}  // namespace

StillScreenshotCapturer::StillScreenshotCapturer(ScreenPlatform& platform, ResolverEnvironment env,
                                                 ScreenshotCapturerSettings settings)
    : platform_(platform), env_(std::move(env)), settings_(settings) {
    // The resolver must look at the same platform the pixels come from, unless the caller chose
    // one.
    if (!env_.platform) env_.platform = &platform_;
}

// Rounds the position and the size to whole pixels, then copies row by row. A rect at 10.4, 20 of
// 99.6 by 50 becomes x 10, y 20, w 100, h 50. Nothing is clamped: an empty or overhanging rect
// gives no image.
std::optional<Image> cropImage(const Image& image, const Rect& rect) {
    const long x = std::lround(rect.x), y = std::lround(rect.y);
    const long w = std::lround(rect.width), h = std::lround(rect.height);
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > image.width || y + h > image.height) return std::nullopt;
    if (x == 0 && y == 0 && w == image.width && h == image.height) return image;
    Image out{static_cast<int>(w), static_cast<int>(h), std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    // Pixels are 4 bytes each, so the source starts x * 4 bytes into its row. Copying by rows
    // leaves the right and left margins of the source behind.
    for (long r = 0; r < h; ++r)
        std::memcpy(out.row(static_cast<int>(r)), image.row(static_cast<int>(y + r)) + x * 4, static_cast<std::size_t>(w) * 4);
    return out;
}

GrabRequest StillScreenshotCapturer::grabRequest(const PreparedCaptureSource& source) {
    GrabRequest request;
    request.filter = source.filter;
    request.sourceRect = source.sourceRect;
    request.pixelWidth = source.width;
    request.pixelHeight = source.height;
    return request;
}

// Checks that the buffer really holds height rows before a view is made of it, since a view
// carries no buffer size to check later. A negative height counts as 0 here.
Status StillScreenshotCapturer::writePNG(const Image& image, const fs::path& path, const PngEncodeOptions& png) {
    if (image.pixels.size() < image.stride() * static_cast<std::size_t>(std::max(image.height, 0)))
        return std::unexpected(cliError(fmt::format("Could not finalize PNG at {}.", path.string())));
    return writePNG(viewOf(image), path, png);
}

Status StillScreenshotCapturer::writePNG(const PixelView& image, const fs::path& path, const PngEncodeOptions& png) {
    const std::string encoded = TRY(encodeFor(image, path, png));
    return writeEncoded(encoded, path);
}

// Deals with the path before encoding, so an unusable destination fails without the cost of
// compressing. The folder is made here, but the file itself is left to writeEncoded, which lets
// captureTarget drop the bytes in between.
Result<std::string> StillScreenshotCapturer::encodeFor(const PixelView& image, const fs::path& path,
                                                       const PngEncodeOptions& png) {
    std::error_code ec;
    // A path that does not exist yet also counts as no directory; the error code is not looked at
    // here.
    if (fs::is_directory(path, ec))
        return std::unexpected(cliError("Screenshot output path is a directory: " + path.string()));
    const fs::path folder = path.parent_path();
    // A bare file name such as shot.png has no parent path, and there is nothing to create for it.
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(fsError(ec, folder));
    }
    auto encoded = encodePNG(image, png);
    if (!encoded) return std::unexpected(cliError(fmt::format("Could not finalize PNG at {}.", path.string())));
    return std::move(*encoded);
}

Status StillScreenshotCapturer::writeEncoded(const std::string& encoded, const fs::path& path) {
    files::AtomicWriteOptions options;
    // For shot.png this gives .shot.png. followed by a fresh id and .tmp, so two writes to the
    // same path do not share a temporary file.
    options.temp_name = "." + path.filename().string() + "." + ids::new_uuid() + ".tmp";
    // Whole when it appears is all the reader needs (the library takes its own synced copy); a
    // sync here held captures for hundreds of milliseconds on a busy disk.
    options.sync = false;
    // The new file replaces an old one in one rename, so the path never stands empty.
    return files::write_atomic(path, encoded, options);
}

Result<std::int64_t> StillScreenshotCapturer::fileSize(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(fsError(ec, path));
    return static_cast<std::int64_t>(size);
}

bool StillScreenshotCapturer::cachedContentIsCurrent(const ShareableContent& content,
                                                     const std::vector<std::uint32_t>& includedQuilloWindowIDs,
                                                     const std::set<std::int32_t>& quilloProcessIDsAtFetch) {
    return sameQuilloProcesses(quilloProcessIDsAtFetch) && cachedLayoutIsCurrent(content, includedQuilloWindowIDs);
}

// Only newcomers matter. With 10 and 20 running at the fetch, 20 alone now is still current, while
// 20 and 30 is not, because the content knows nothing of 30.
bool StillScreenshotCapturer::sameQuilloProcesses(const std::set<std::int32_t>& quilloProcessIDsAtFetch) {
    for (auto pid : CaptureSourceResolver::runningQuilloProcessIDs(env_))
        if (!quilloProcessIDsAtFetch.contains(pid)) return false;
    return true;
}

// Compares displays by id and frame, whatever their order, so a display added, removed, moved or
// resized makes the content stale. A failed display query counts as stale too, which leads to a
// fresh fetch instead of a grab with an old layout.
bool StillScreenshotCapturer::cachedLayoutIsCurrent(const ShareableContent& content,
                                                    const std::vector<std::uint32_t>& includedQuilloWindowIDs) {
    auto displays = platform_.activeDisplays();
    if (!displays || displays->size() != content.displays.size()) return false;
    for (const auto& d : content.displays) {
        bool same = false;
        for (const auto& now : *displays)
            if (now.displayID == d.displayID) same = now.frame == d.frame;
        if (!same) return false;
    }
    // The ids are looked up in the cached content, not among the live windows. A window opened
    // after the fetch is missing there and makes the caller fetch again.
    for (auto id : includedQuilloWindowIDs) {
        bool found = false;
        for (const auto& w : content.windows) found = found || w.windowID == id;
        if (!found) return false;
    }
    return true;
}

Result<Image> StillScreenshotCapturer::captureImage(const PreparedCaptureSource& source) {
    if (settings_.useFirstFrameStream) {
        FrameStreamConfiguration configuration;
        configuration.grab = grabRequest(source);
        configuration.minimumFrameIntervalSeconds = 1.0 / 60.0;
        // Holds a timer service for this one call when none was injected. It is declared outside
        // the if so that t stays valid until the stream capture has returned.
        std::unique_ptr<RealTimerService> own;
        TimerService* t = timers;
        if (!t) {
            own = std::make_unique<RealTimerService>("quillo-still-timeout");
            t = own.get();
        }
        return captureImageWithFirstFrameStream(platform_, configuration, *t, settings_.firstFrameTimeoutSeconds);
    }
    return platform_.grab(grabRequest(source));
}

// Runs the costly first steps ahead of the request. It is best effort: without displays or a
// source it just returns, and the result of the trial grab is dropped, so a failure shows up only
// in the real capture.
void StillScreenshotCapturer::warmUp(const ShareableContent& content) {
    if (content.displays.empty()) return;
    auto source = CaptureSourceResolver::displaySource(0, content, std::nullopt, {}, env_);
    if (!source) return;
    // The composition set-up for the whole display, then a throw-away 2 x 2 grab.
    platform_.warmUp(grabRequest(*source));
    // The source has already served for the full-size set-up above, so it can be shrunk in place
    // for the trial grab.
    source->width = 2;
    source->height = 2;
    source->description = "warm-up";
    source->sourceRect = Rect{0, 0, 2, 2};
    (void)platform_.grab(grabRequest(*source));
}

// Picks the source, gets the pixels by one of two ways, and holds the encoded file in memory until
// stillCurrent has been asked. Nothing reaches the output path from content found to be stale. An
// empty requestNanoseconds leaves the timing out of the metadata, and a null copy leaves the
// clipboard fields alone.
Result<ScreenshotMetadataJSON> StillScreenshotCapturer::captureTarget(const ShareableContent& content,
                                                                      const std::optional<ScreenshotTarget>& target,
                                                                      const std::vector<std::uint32_t>& included,
                                                                      bool applyWatermark, const fs::path& output,
                                                                      std::optional<std::uint64_t> requestNanoseconds,
                                                                      const PutPNGOnClipboard* copy,
                                                                      const std::function<bool()>& stillCurrent) {
    PreparedCaptureSource source;
    std::optional<Rect> crop;
    std::string kind = "display";
    // No target means the display under the cursor, looked up now and not when the content was
    // fetched.
    if (!target) {
        auto index = TRY(CaptureSourceResolver::displayIndexUnderCursor(content, env_));
        source = TRY(CaptureSourceResolver::displaySource(index, content, std::nullopt, included, env_));
    } else if (auto* display = std::get_if<DisplayTarget>(&*target)) {
        source = TRY(CaptureSourceResolver::displaySource(display->index, content, std::nullopt, included, env_));
    } else {
        // A region resolves to a source to grab and a rectangle to cut from the grabbed pixels.
        auto [s, c] = TRY(CaptureSourceResolver::resolveScreenshotRegion(content, std::get<CaptureRegion>(*target), included, env_));
        source = std::move(s);
        crop = c;
        kind = "region";
    }
    const fs::path path = CLI::standardized(output);
    // Milliseconds from the request to now: a request at 1,000,000 ns and a clock at 5,250,000 ns
    // give 4.25. The comparison comes first because the values are unsigned and the difference
    // would wrap if the clock were not ahead.
    auto afterRequest = [&]() -> std::optional<double> {
        if (!requestNanoseconds) return std::nullopt;
        auto now = static_cast<std::uint64_t>(mono_ns(clock->now()));
        return now > *requestNanoseconds ? double(now - *requestNanoseconds) / 1'000'000.0 : 0.0;
    };
    const Error cropFailed = cliError("Could not crop the screenshot to the selected region.");
    ScreenshotMetadataJSON meta;
    std::optional<double> pixelsAfterRequestMs;
    std::string encoded;  // the file's bytes, for the clipboard
    // A watermark is drawn into an image of our own and the first-frame stream delivers one, so
    // both need the other branch.
    if (!applyWatermark && !settings_.useFirstFrameStream) {
        // Straight from where the pixels were read to the PNG: no copy of the screen in between.
        TRY(platform_.grabView(grabRequest(source), [&](const PixelView& pixels, const RowsReady& ready) -> Status {
            PixelView view = pixels;
            // First row of the crop within the grabbed pixels. Row counts from the encoder start
            // at the crop, those of ready at the top of the grab.
            long top = 0;
            if (crop) {
                const long x = std::lround(crop->x), y = std::lround(crop->y);
                const long w = std::lround(crop->width), h = std::lround(crop->height);
                if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > view.width || y + h > view.height)
                    return std::unexpected(cropFailed);
                view = view.part(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
                top = y;
            }
            // A copy, because the ready callback set below belongs to this grab alone and must not
            // stay in the settings.
            PngEncodeOptions png = settings_.png;
            meta.width = view.width;
            meta.height = view.height;
            // Without a ready callback all rows are already there, so the time is taken before
            // encoding starts.
            if (!ready) {
                pixelsAfterRequestMs = afterRequest();
                encoded = TRY(encodeFor(view, path, png));
                return {};
            }
            // Rows still arrive: the encoder waits for each strip's rows, and the image is in hand
            // when the last of them is.
            png.ready = [&ready, top](int rows) { return ready(static_cast<int>(top) + rows); };
            // With a crop from row 100 and 50 rows high, the encoder's request for 16 rows becomes
            // ready(116), and the last row needed is 150. Rows below the crop are not waited for.
            const int last = static_cast<int>(top) + view.height;
            // Waits on a thread of its own, so the time noted is that of the last row's arrival
            // and not of the end of the encoding. If the rows never complete, the time stays
            // empty.
            std::thread inHand([&] {
                if (ready(last)) pixelsAfterRequestMs = afterRequest();
            });
            auto made = encodeFor(view, path, png);
            // Must come before the error return: destroying a joinable thread ends the program.
            // The join also makes the time written by the thread visible to the code after the
            // grab.
            inHand.join();
            if (!made) return std::unexpected(made.error());
            encoded = std::move(*made);
            return {};
        }));
    } else {
        Image image = TRY(captureImage(source));
        // Taken before cropping, watermarking and encoding, so it measures the same moment as the
        // direct way.
        pixelsAfterRequestMs = afterRequest();
        if (crop) {
            auto cropped = cropImage(image, *crop);
            if (!cropped) return std::unexpected(cropFailed);
            image = std::move(*cropped);
        }
        // Applied after the crop, so the mark is placed on the picture that is kept.
        if (applyWatermark) image = ScreenshotWatermark::applying(std::move(image));
        encoded = TRY(encodeFor(viewOf(image), path, settings_.png));
        meta.width = image.width;
        meta.height = image.height;
    }
    if (stillCurrent && !stillCurrent()) {
        // Another desktop program started since the content was read: its windows stay out too.
        const ShareableContent fresh = TRY(ScreenCaptureShareableContent::recordingSources(platform_));
        // Repeats the capture with the new content. No stillCurrent is passed on, so there is one
        // retry at most, even if yet another program starts meanwhile.
        return captureTarget(fresh, target, included, applyWatermark, output, requestNanoseconds, copy);
    }
    TRY(writeEncoded(encoded, path));
    meta.path = path;
    // Read back from the disk, so a file that cannot be found after the write fails the capture.
    meta.byteSize = TRY(fileSize(path));
    meta.format = "png";
    meta.captureKind = kind;
    meta.pixelsAfterRequestMs = pixelsAfterRequestMs;
    if (copy) {
        // The very bytes of the file; the program's exit no longer waits on anything after this.
        const Status offered = (*copy)(std::move(encoded));
        // A refused copy is reported in the metadata but does not fail the capture, because the
        // file is already written.
        meta.copiedToClipboard = offered.has_value();
        if (!offered) meta.clipboardError = offered.error().message;
    }
    return meta;
}

Result<std::optional<ScreenshotMetadataJSON>> StillScreenshotCapturer::capture(const ScreenshotOptions& options) {
    if (options.awaitCaptureRequest) return captureOnRequest();
    // Read first, so the default choice of windows goes by the process in front before the
    // permission check and the fetch.
    auto foreground = platform_.frontmostProcessID();
    if (!options.outputURL) return std::unexpected(cliError("screenshot requires --output <png>."));
    if (!platform_.preflight()) return std::unexpected(permissionDenied());
    ShareableContent content = TRY(ScreenCaptureShareableContent::recordingSources(platform_));
    // A list given by the caller is used as it is, even when empty; only a missing one is worked
    // out from the front process.
    std::vector<std::uint32_t> included = options.includedQuilloWindowIDs
                                              ? *options.includedQuilloWindowIDs
                                              : CaptureSourceResolver::screenshotWindowIDs(content, foreground, env_);
    // Option mode only warms up what a covered window needs; no request is waiting. The content
    // just fetched tells whether one of the left-out applications shows a window at all.
    if (auto display = CaptureSourceResolver::displaySource(0, content, std::nullopt, included, env_)) {
        const auto& excluded = display->filter.excludedApplications;
        const bool ownWindowShown = std::any_of(content.windows.begin(), content.windows.end(), [&](const ShareableWindow& w) {
            return w.onScreen && w.owningApplication &&
                   std::any_of(excluded.begin(), excluded.end(), [&](const RunningApplication& app) {
                       // The pid decides when it is known. An entry with pid 0 is compared as a
                       // whole, since 0 would identify no process.
                       return app.pid != 0 ? app.pid == w.owningApplication->pid : app == *w.owningApplication;
                   });
        });
        if (ownWindowShown) platform_.warmUp(grabRequest(*display));
    }
    return TRY(captureTarget(content, options.target, included, options.applyWatermark, *options.outputURL, std::nullopt));
}

Result<std::optional<ScreenshotMetadataJSON>> StillScreenshotCapturer::captureOnRequest() {
    if (!platform_.preflight()) return std::unexpected(permissionDenied());

    // Started before any thread of ours: the owner forks off a process that has little yet.
    std::optional<Result<PutPNGOnClipboard>> clipboard;
    if (prepareClipboard) clipboard = prepareClipboard();

    // Shared, because the thread is detached and may still be waiting for input after an early
    // error return here has ended this function.
    auto reader = std::make_shared<RequestReader>();
    {
        StdinLineReader lineReader = makeReader();
        // The thread gets the clock pointer and not this, so it does not depend on the capturer;
        // the clock must outlive the wait.
        const Clock* c = clock;
        std::thread([reader, lineReader = std::move(lineReader), c]() mutable {
            Result<ScreenshotCaptureRequest> outcome = std::unexpected(Error());
            std::uint64_t at = 0;
            auto event = lineReader.next();
            if (!event) {
                outcome = std::unexpected(event.error());
            } else {
                switch (event->kind) {
                    case StdinLineEvent::Kind::line:
                        // Stamped before parsing, so the time spent on parsing counts towards the
                        // delay reported.
                        at = static_cast<std::uint64_t>(mono_ns(c->now()));
                        outcome = CLI::parseScreenshotCaptureRequest(event->line);
                        break;
                    case StdinLineEvent::Kind::closed:
                        outcome = std::unexpected(cliError("Screenshot trigger input closed before capture."));
                        break;
                    case StdinLineEvent::Kind::parentExited:
                        outcome = std::unexpected(cliError("Screenshot trigger parent exited before capture."));
                        break;
                    case StdinLineEvent::Kind::unavailable:
                        outcome = std::unexpected(cliError("Screenshot trigger input became unavailable before capture."));
                        break;
                }
            }
            {
                // All three are set under one lock, so whoever sees result also finds the time and
                // the reader. The thread does not touch the line reader afterwards, which lets the
                // scrolling session use it without the lock.
                std::lock_guard lock(reader->stateLock);
                reader->uptimeNanoseconds = at;
                reader->commands.emplace(std::move(lineReader));
                reader->result = std::move(outcome);
            }
            reader->cv.notify_all();
        }).detach();
    }

    // Taken before the content. A program that starts between the two calls is then missing from
    // the set and counts as new later; in the other order it would pass as known although the
    // content lacks its windows.
    const auto pidsAtFetch = CaptureSourceResolver::runningQuilloProcessIDs(env_);
    ShareableContent content = TRY(ScreenCaptureShareableContent::recordingSources(platform_));
    if (!reader->arrived()) warmUp(content);

    // The reader ends with the line, the end of input or the parent's exit.
    Result<ScreenshotCaptureRequest> received = std::unexpected(Error());
    std::uint64_t arrivedAt = 0;
    {
        std::unique_lock lock(reader->stateLock);
        // The condition is tested before sleeping, so a request that came during the fetch or the
        // warm-up is not missed.
        reader->cv.wait(lock, [&] { return reader->result.has_value(); });
        received = *reader->result;
        arrivedAt = reader->uptimeNanoseconds;
    }
    ScreenshotCaptureRequest request = TRY(std::move(received));
    // The displays and our windows are checked now; whether another desktop program started since
    // the fetch takes a walk through /proc, which runs beside the capture and is asked before the
    // file is written.
    std::future<bool> sameProcesses;
    // After a fresh fetch the process check is not started, and the empty future later reads as
    // current.
    if (!cachedLayoutIsCurrent(content, request.includedQuilloWindowIDs)) {
        content = TRY(ScreenCaptureShareableContent::recordingSources(platform_));
    } else {
        // The task refers to pidsAtFetch, which must live until it ends. The destructor of a
        // future from std::async waits for its task, and sameProcesses, declared later, is
        // destroyed first on every return.
        sameProcesses = std::async(std::launch::async, [this, &pidsAtFetch] { return sameQuilloProcesses(pidsAtFetch); });
    }

    if (request.mode == ScreenshotCaptureMode::scrolling) {
        if (!request.target || !std::holds_alternative<CaptureRegion>(*request.target))
            return std::unexpected(cliError("Scrolling capture requires a region target."));
        if (!scrolling) return std::unexpected(cliError("Scrolling capture is not available in this build."));
        TRY(scrolling(content, request, *reader->commands));
        // Success without metadata: no still was written here.
        return std::optional<ScreenshotMetadataJSON>();
    }
    // Points into clipboard, which lives to the end of this function and so outlasts
    // captureTarget.
    const PutPNGOnClipboard* copy = nullptr;
    std::optional<std::string> noClipboard;
    // A missing clipboard does not stop the capture; the reason is kept and added to the metadata
    // afterwards.
    if (request.copyToClipboard) {
        if (clipboard && *clipboard) copy = &**clipboard;
        else noClipboard = clipboard ? clipboard->error().message : "The clipboard is not available in this build.";
    }
    // Waits for the process check if it is still running. A future yields its value once, and
    // valid() is false after that, so a second call would simply answer true.
    const std::function<bool()> stillCurrent = [&] { return !sameProcesses.valid() || sameProcesses.get(); };
    auto meta = TRY(captureTarget(content, request.target, request.includedQuilloWindowIDs, request.applyWatermark,
                                  request.outputURL, arrivedAt, copy, stillCurrent));
    if (noClipboard) {
        meta.copiedToClipboard = false;
        meta.clipboardError = noClipboard;
    }
    return meta;
}

}  // namespace quillo::capture
