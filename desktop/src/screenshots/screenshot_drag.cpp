/*
 * Gives out screenshot PNGs as fresh files for dragging, and puts an uploaded original on the
 * clipboard as an image or as text. The functions that go through on_pool are thin wrappers; the
 * work is in the _process functions. A local artifact's file is validated, then copied to a newly
 * reserved name in the drag cache. An uploaded original first has its URL, key and id checked,
 * then curl downloads it, either to a drag name or to a temporary file that is removed after use.
 * The download function does not repeat those checks, so its callers must run check_request first.
 */
#include "screenshots/screenshot_drag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "account/access_control.h"
#include "account/api_transport.h"
#include "account/desktop_credentials.h"
#include "quillo/common/fd.h"
#include "quillo/common/path_within.h"
#include "quillo/common/paths.h"
#include "screenshots/screenshot_files.h"
#include "screenshots/screenshot_helper.h"
#include "screenshots/screenshot_road.h"
#include "shell/runtime.h"

namespace quillo::desktop::screenshot {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using screenshot_artifacts::ScreenshotArtifact;

// A download may take its 30 s and text recognition its minute.
constexpr auto kDragTaskLimit = std::chrono::milliseconds(2min);

std::string cause(int err = errno) { return std::strerror(err); }

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

Result<fs::path> drag_folder_for(std::string_view id, WallTime now) {
    const fs::path cache = TRY(screenshot_drag_cache_dir());
    // Sweeping comes first, so this call's own sweep cannot take the folder made below; another
    // call's sweep still can.
    cleanup_old_files_under(cache, sweep_cutoff(now));
    const fs::path folder = cache / sanitize_path_component(id, "screenshot");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("Could not create screenshot drag directory {}: {}", folder.string(), ec.message());
    return folder;
}

Result<std::int64_t> unix_ms_of(const Clock& clock) {
    const WallTime now = clock.wall_now();
    // A negative time would put a minus sign at the front of the file name: 5 ms before the epoch
    // would give "-5-name".
    if (now < WallTime{}) {
        return fail("System clock is before Unix epoch: {} ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    }
    return unix_ms(now);
}

// A file that must not exist yet, never through a link.
UniqueFd create_exclusive(const fs::path& path) {
    // O_CREAT with O_EXCL tests and creates in one step, so of two callers that pick the same name
    // one gets the file and the other EEXIST. The process umask narrows 0666.
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

Status copy_into(const fs::path& source, int out) {
    // The canonical source holds no link, so a link put in its place since the checks is refused.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return fail("{}", errno_text());
    char buf[1 << 16];
    for (;;) {
        auto got = read_some(in.get(), buf, sizeof buf);
        if (!got) return fail("{}", got.error().message);
        if (*got == 0) break;
        TRY(write_all(out, std::string_view(buf, *got)));
    }
    // Forces the data out, so a write error that shows up late fails the copy before its path is
    // given out.
    if (::fsync(out) != 0) return fail("{}", errno_text());
    return {};
}

// The three checks every request on an uploaded screenshot passes first.
struct CheckedOriginal {
    std::string api_base_url;
    std::optional<std::string> access_key;
    std::string screenshot_id;
};

// Stops at the first failure, so with a refused URL the key is not even resolved. Callers go on
// with the returned values, not with the request's.
Result<CheckedOriginal> check_request(const ScreenshotOriginalRequest& r) {
    CheckedOriginal c;
    c.api_base_url = TRY(api_transport::validate_credentialed_api_base_url(r.api_base_url));
    std::optional<std::string_view> key;
    if (r.access_key) key = *r.access_key;
    c.access_key = TRY(desktop_credentials::resolve(key));
    c.screenshot_id = TRY(validate_screenshot_lookup_id(r.screenshot_id));
    return c;
}

// Reserves a clipboard file for the screenshot, downloads the original into it, runs use on it
// and removes it again whatever happened.
template <class T>
Result<T> with_downloaded_original(const CheckedOriginal& c, const std::function<Result<T>(const fs::path&)>& use) {
    const fs::path file = TRY(temp_clipboard_screenshot_path(c.screenshot_id, road_services()->sweep));
    // The inner lambda catches the early returns: a failed download or use leaves just the lambda,
    // and the removal below still runs.
    auto result = [&]() -> Result<T> {
        TRY(download_screenshot_original(c.api_base_url, c.access_key, c.screenshot_id, file));
        return use(file);
    }();
    remove_quietly(file);
    return result;
}

template <class T>
Result<T> on_pool(shell::Application& app, std::string_view what, std::string_view failed_text,
                  std::function<Result<T>()> body) {
    return run_screenshot_task<T>(app, what, failed_text, kDragTaskLimit, std::move(body));
}

}  // namespace

Result<ScreenshotOriginalRequest> decode_original_request(const json::Value& v) {
    auto r = TRY(v.record("struct ScreenshotOriginalRequest", {"accessKey", "apiBaseUrl", "screenshotId"}));
    ScreenshotOriginalRequest out;
    out.access_key = TRY(r.optional<std::string>("accessKey"));  // absent or null: no key
    out.api_base_url = TRY(r.required<std::string>("apiBaseUrl"));
    out.screenshot_id = TRY(r.required<std::string>("screenshotId"));
    return out;
}

// Goes from checks on the path's text to checks on the file itself, and returns the resolved path
// so that the copy opens what was checked and not the artifact's spelling of it.
Result<fs::path> validate_screenshot_drag_source(const ScreenshotArtifact& artifact) {
    const fs::path source = artifact.temp_file();
    if (!source.is_absolute()) return fail("Screenshot drag source path must be absolute.");
    // The artifact's id fixes the name: id ab12 needs exactly ab12.png. The folder is checked
    // further down.
    if (source.filename() != artifact.artifact_id + ".png") return fail("Screenshot drag source path does not match the artifact.");
    struct stat st {};
    // lstat looks at the link itself, where stat would report on its target and hide the link.
    if (::lstat(source.c_str(), &st) != 0) return fail("Could not inspect screenshot drag source {}: {}", source.string(), cause());
    if (S_ISLNK(st.st_mode)) return fail("Screenshot drag source path must not be a symlink.");
    const fs::path temp = TRY(screenshot_temp_dir());
    std::error_code ec;
    // Both paths are resolved before they are compared: if the temporary directory is itself
    // reached through a link, the resolved file would otherwise seem to lie outside it.
    const fs::path temp_real = fs::canonical(temp, ec);
    if (ec) return fail("Could not resolve screenshot temporary directory {}: {}", temp.string(), ec.message());
    const fs::path real = fs::canonical(source, ec);
    if (ec) return fail("Could not resolve screenshot drag source {}: {}", source.string(), ec.message());
    if (!paths::is_inside(real, temp_real)) return fail("Screenshot drag source path is outside the temporary screenshot directory.");
    if (::stat(real.c_str(), &st) != 0) return fail("Could not read screenshot drag source {}: {}", real.string(), cause());
    if (!S_ISREG(st.st_mode)) return fail("Screenshot drag source path is not a file.");
    if (st.st_size == 0) return fail("Screenshot drag source file is empty.");
    // The result is not used; the call is here to fail on a file whose PNG dimensions cannot be
    // read.
    TRY(screenshot_helper::png_dimensions(real));
    return real;
}

Result<std::string> prepare_screenshot_drag_file_process(const ScreenshotArtifact& artifact, const Clock& clock) {
    const fs::path source = TRY(validate_screenshot_drag_source(artifact));
    const fs::path folder = TRY(drag_folder_for(artifact.artifact_id, clock.wall_now()));
    const std::string name = sanitize_png_file_name(artifact.file_name);
    for (int attempt = 0; attempt < kDragAttempts; ++attempt) {
        // The clock is read again on each attempt and the attempt number added: with the clock
        // still at 1000, attempts 0, 1 and 2 try names that start with 1000-, 1001- and 1002-.
        const fs::path target = folder / fmt::format("{}-{}", TRY(unix_ms_of(clock)) + attempt, name);
        UniqueFd out = create_exclusive(target);
        if (!out) {
            // Only a taken name leads to another attempt; any other error ends the loop at once.
            if (errno == EEXIST) continue;
            return fail("Could not prepare screenshot drag file {}: {}", target.string(), errno_text());
        }
        // A partly written copy is left for the cache sweep.
        if (auto copied = copy_into(source, out.get()); !copied)
            return fail("Could not prepare screenshot drag file {}: {}", target.string(), copied.error().message);
        return target.string();
    }
    return fail("Could not reserve a screenshot drag file path.");
}

Result<std::string> prepare_uploaded_screenshot_drag_file_process(const ScreenshotOriginalRequest& request,
                                                                  const Clock& clock) {
    const CheckedOriginal c = TRY(check_request(request));
    const fs::path folder = TRY(drag_folder_for(c.screenshot_id, clock.wall_now()));
    const std::string name = sanitize_png_file_name(c.screenshot_id);
    for (int attempt = 0; attempt < kDragAttempts; ++attempt) {
        const fs::path target = folder / fmt::format("{}-{}", TRY(unix_ms_of(clock)) + attempt, name);
        UniqueFd out = create_exclusive(target);
        if (!out) {
            // Saved at once, because the calls below may change errno.
            const int err = errno;
            if (err == EEXIST) continue;
            if (err == ENOENT) {
                // A sweep took the folder away meanwhile.
                std::error_code ec;
                // Making the folder again uses up one attempt, so a folder that keeps vanishing
                // cannot keep the loop going for ever.
                fs::create_directories(folder, ec);
                if (ec) return fail("Could not create screenshot drag directory {}: {}", folder.string(), ec.message());
                continue;
            }
            return fail("Could not prepare screenshot drag file {}: {}", target.string(), cause(err));
        }
        // The empty file keeps the name reserved while curl opens the same path itself and fills
        // it.
        out.reset();
        if (auto got = download_screenshot_original(c.api_base_url, c.access_key, c.screenshot_id, target); !got) {
            // Takes the reservation back, so no empty or partial file stays under a name that was
            // not given out.
            remove_quietly(target);
            return std::unexpected(got.error());
        }
        return target.string();
    }
    // Reached after 100 attempts that each met a taken name or a missing folder.
    return fail("Could not reserve a screenshot drag file path.");
}

Result<std::string> copy_uploaded_screenshot_text_to_clipboard_process(shell::Application& app,
                                                                       const ScreenshotOriginalRequest& request) {
    const CheckedOriginal c = TRY(check_request(request));
    return with_downloaded_original<std::string>(c, [&app](const fs::path& file) -> Result<std::string> {
        // The flag is made here and nothing in this function sets it, so the recognition is not
        // cancelled from here.
        auto text = TRY(extract_text_from_image_cancellable(file, std::make_shared<std::atomic<bool>>(false)));
        // Finding no text is a success with an empty result; the clipboard then keeps what it had.
        if (!text.empty()) TRY(copy_text_to_clipboard(app, text));
        return text;
    });
}

Status copy_uploaded_screenshot_image_to_clipboard_process(const ScreenshotOriginalRequest& request) {
    const CheckedOriginal c = TRY(check_request(request));
    auto done = with_downloaded_original<std::monostate>(c, [](const fs::path& file) -> Result<std::monostate> {
        TRY(copy_image_to_clipboard(file));
        return std::monostate{};
    });
    if (!done) return std::unexpected(done.error());
    return {};
}

Status download_screenshot_original(std::string_view api_base_url, const std::optional<std::string>& access_key,
                                    std::string_view screenshot_id, const fs::path& destination) {
    // Trailing slashes are dropped from the view without copying, so a base that ends in none, one
    // or two gives the same URL.
    std::string_view base = api_base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    const std::string url =
        fmt::format("{}/api/screenshots/{}/original", base, access_control::encode_path_segment(screenshot_id));
    process::SpawnOptions command = api_transport::curl_command();
    // --fail makes an HTTP error status a failed run; without it the server's error page would be
    // saved as if it were the image. --max-time limits the whole transfer, and --config - reads
    // further options from standard input, which keeps them out of the argument list that other
    // processes can see.
    command.args.insert(command.args.end(),
                        {"--silent", "--show-error", "--fail", "--max-time", std::to_string(kDownloadTimeoutSecs),
                         "--request", "GET", "--url", url, "--config", "-", "--output", destination.string()});
    std::optional<std::string_view> key;
    if (access_key) key = *access_key;
    const std::string config =
        api_transport::curl_config(key) + api_transport::curl_proxy_config(url) + api_transport::curl_route_config();
    TRY(api_transport::run_curl(std::move(command), config, kDownloadLabel));
    // curl can succeed with an empty body, and a caller may have reserved the destination as an
    // empty file, so a successful run does not prove that there is an image.
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0) return fail("Could not read downloaded screenshot: {}", cause());
    if (st.st_size == 0) return fail("Downloaded screenshot image was empty.");
    TRY(screenshot_helper::png_dimensions(destination));
    return {};
}

Result<std::string> prepare_screenshot_drag_file(shell::Application& app, std::string artifact_id) {
    // The task gets an owned copy of the trimmed id, because trimming returns a view into
    // artifact_id, which ends with this call.
    return on_pool<std::string>(app, "prepare_screenshot_drag_file", "Screenshot drag file task failed: {}",
                                [&app, id = std::string(paths::trim_white_space(artifact_id))]() -> Result<std::string> {
                                    auto store = app.state<screenshot_artifacts::ScreenshotArtifactStore>();
                                    if (!store) return fail(std::string(screenshot_artifacts::kUnavailable));
                                    return prepare_screenshot_drag_file_process(TRY(store->get(id)));
                                });
}

Result<std::string> prepare_uploaded_screenshot_drag_file(shell::Application& app, ScreenshotOriginalRequest request) {
    // request is captured by value, so the task keeps its own copy; app is held by reference and
    // must outlive the task.
    return on_pool<std::string>(app, "prepare_uploaded_screenshot_drag_file",
                                "Uploaded screenshot drag file task failed: {}", [&app, request]() -> Result<std::string> {
                                    return prepare_uploaded_screenshot_drag_file_process(request);
                                });
}

Result<std::string> copy_uploaded_screenshot_text_to_clipboard(shell::Application& app, ScreenshotOriginalRequest request) {
    return on_pool<std::string>(app, "copy_uploaded_screenshot_text_to_clipboard",
                                "Uploaded screenshot text task failed: {}", [&app, request]() -> Result<std::string> {
                                    return copy_uploaded_screenshot_text_to_clipboard_process(app, request);
                                });
}

Status copy_uploaded_screenshot_image_to_clipboard(shell::Application& app, ScreenshotOriginalRequest request) {
    auto done = on_pool<std::monostate>(app, "copy_uploaded_screenshot_image_to_clipboard",
                                        "Uploaded screenshot clipboard task failed: {}",
                                        [&app, request]() -> Result<std::monostate> {
                                            TRY(copy_uploaded_screenshot_image_to_clipboard_process(request));
                                            return std::monostate{};
                                        });
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace quillo::desktop::screenshot
