/*
 * Fetches a recording's finished video with curl and puts it where the save panel says. The
 * request is checked first, then the panel gives a destination, and the bytes go to a hidden
 * neighbour of it that is renamed at the end. The first curl run either delivers the video itself
 * or names a storage URL, which a second run fetches into the same hidden file. The download step
 * leaves that file as it is on failure; its caller removes it.
 */
#include "recording/recording_video_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "account/access_control.h"
#include "account/api_transport.h"
#include "account/desktop_credentials.h"
#include "quillo/build_settings.h"
#include "quillo/common/ascii.h"
#include "quillo/common/fd.h"
#include "quillo/common/paths.h"
#include "quillo/common/url.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::recording_video_save {

namespace fs = std::filesystem;

namespace {

// Only the statuses that send a client to another address count. A 304, for instance, ends the job
// as an ordinary HTTP failure.
bool is_redirect(std::string_view status) {
    return status == "301" || status == "302" || status == "303" || status == "307" || status == "308";
}

// White space or a control character anywhere in the target.
bool has_space_or_control(std::string_view text) {
    for (char32_t c : utf8::decode_lossy(text))
        if (utf8::is_white_space(c) || api_transport::is_control(c)) return true;
    return false;
}

// The hidden file beside the destination, created private and empty (anything at its name goes
// first, a link itself and never what it points to), so curl only fills a file of ours.
Status create_private_file(const fs::path& path) {
    // Having nothing to remove is the normal case, hence ENOENT passes. Should an entry appear
    // between this and the open, O_EXCL makes the open fail instead of using it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("Could not prepare the video download: {}", errno_text());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail("Could not prepare the video download: {}", errno_text());
    return {};
}

}  // namespace

nlohmann::ordered_json to_json(const RecordingVideoSaveResult& r) {
    nlohmann::ordered_json o;
    if (r.kind == RecordingVideoSaveResult::Kind::saved) {
        o["kind"] = "saved";
        o["path"] = r.path;
    } else {
        o["kind"] = "cancelled";
    }
    return o;
}

// The id is encoded as one path segment, so a slash inside it cannot change which resource is
// asked for.
std::string asset_url(std::string_view base, std::string_view id) {
    return fmt::format("{}/api/recordings/{}/assets/result.mp4", base, access_control::encode_path_segment(id));
}

// Staying in the destination's folder keeps both names on one file system, which the final rename
// needs. "/v/a.mp4" with process id 42 gives "/v/.a.mp4.42.download".
fs::path temporary_path(const fs::path& destination, pid_t pid) {
    return destination.parent_path() / fmt::format(".{}.{}.download", destination.filename().string(), pid);
}

std::string certificate_failure(std::string_view base) {
    // The configured development origin, compared without regard to ASCII case, gets the
    // transport's own message; other bases get the general sentence below.
    if (!build_settings::dev_web_origin.empty() && ascii::iequals(base, build_settings::dev_web_origin))
        return api_transport::certificate_message(base);
    return fmt::format(
        "Could not trust the HTTPS certificate for {}. If it is a local development address ending in .localhost, "
        "make sure the local development certificate authority file in your home folder exists, then restart the "
        "desktop app.",
        base);
}

Result<std::optional<std::string>> read_asset_answer(std::string_view curl_output) {
    const std::string text = url::utf8_decode_lossy(curl_output);
    const std::size_t lf = text.find('\n');
    if (lf == std::string::npos) return fail("{}", kUnreadableResponse);
    const std::string status(utf8::trim_white_space(std::string_view(text).substr(0, lf)));
    const std::string target(utf8::trim_white_space(std::string_view(text).substr(lf + 1)));
    if (status.size() == 3 && status == "200") return std::optional<std::string>{};
    if (status.size() == 3 && is_redirect(status)) {
        if (target.empty()) return fail("{}", kNoStorageUrl);
        // The target later becomes a line of curl configuration, so white space or a control
        // character inside it is refused here, as is anything but https.
        if (!target.starts_with("https://") || has_space_or_control(target)) return fail("{}", kUnsupportedRedirect);
        return std::optional<std::string>(target);
    }
    if (status == "409") return fail("{}", kNotReady);
    if (status == "404") return fail("{}", kNotAvailable);
    return fail("Recording video download failed with HTTP {}.", status);
}

// A download that keeps moving may take hours on a slow line; this bounds only a curl that hangs.
constexpr std::chrono::seconds kChildWaitLimit = std::chrono::hours(24);

Status download_recording_video(std::string_view base, const std::optional<std::string>& key, std::string_view id,
                                const fs::path& temporary, const VideoSaveSettings& settings) {
    // A video of any length on any line: only a stall ends a run.
    const api_transport::TransferLimits limits{.inactivity_secs = settings.inactivity_secs};
    // 1: the API, with the key, without following a redirect.
    const std::string asset = asset_url(base, id);
    // This run has no --fail, so an HTTP error still ends as a successful curl run and its status
    // reaches read_asset_answer, which picks the sentence for it.
    process::SpawnOptions request = api_transport::curl_command();
    request.args.insert(request.args.end(), {"--silent", "--show-error"});
    api_transport::append_transfer_limits(request.args, limits);
    // "--config -" makes curl read its configuration from standard input. That keeps the key out
    // of the argument list, which other processes on the machine can often see.
    request.args.insert(request.args.end(), {"--request", "GET", "--url", asset, "--config", "-", "--write-out",
                                             "%{http_code}\n%{redirect_url}", "--output", temporary.string()});
    std::string config = api_transport::curl_config(key ? std::optional<std::string_view>(*key) : std::nullopt);
    config += api_transport::curl_proxy_config(asset);
    config += api_transport::curl_route_config();
    auto asked = api_transport::run_curl(std::move(request), config, kAssetLabel, kChildWaitLimit);
    // The text holds the key, so it is wiped as soon as curl is done with it and before any of the
    // returns below.
    if (!config.empty()) explicit_bzero(config.data(), config.size());
    if (!asked) {
        const std::string& m = asked.error().message;
        // curl exits with 60 when it cannot verify the server's certificate and with 77 when it
        // cannot read the certificate authority file. The match relies on the wording of
        // run_curl's errors, so a change there must be repeated here.
        if (m.find("(curl exit 60):") != std::string::npos || m.find("(curl exit 77):") != std::string::npos)
            return fail("{}", certificate_failure(base));
        return std::unexpected(asked.error());
    }
    // 2-4: the answer; a redirect is fetched without the key, its URL only in the configuration.
    const auto storage = TRY(read_asset_answer(asked->out));
    // Without a URL the answer was 200 and the video is already in temporary.
    if (storage) {
        process::SpawnOptions download = api_transport::curl_command();
        // Here --fail is needed: no status is read afterwards, and without it the body of an HTTP
        // error would be saved as the video.
        download.args.insert(download.args.end(), {"--silent", "--show-error", "--fail"});
        api_transport::append_transfer_limits(download.args, limits);
        download.args.insert(download.args.end(), {"--request", "GET", "--config", "-", "--output", temporary.string()});
        std::string storage_config = api_transport::curl_config_line("url", *storage);
        storage_config += api_transport::curl_proxy_config(*storage);
        storage_config += api_transport::curl_route_config();
        TRY(api_transport::run_curl(std::move(download), storage_config, kStorageLabel, kChildWaitLimit));
    }
    // 5: something arrived.
    struct stat st {};
    if (::stat(temporary.c_str(), &st) != 0) return fail("Could not read the downloaded video: {}", errno_text());
    // curl can succeed with an empty body, and the file was created empty beforehand, so its
    // existence alone proves nothing.
    if (st.st_size <= 0) return fail("{}", kEmptyDownload);
    return {};
}

Result<RecordingVideoSaveResult> save_recording_video_process(const RecordingVideoSaveRequest& request,
                                                              const VideoSaveSettings& settings) {
    // 1: every check before the panel opens.
    const std::string base = TRY(api_transport::validate_credentialed_api_base_url(request.api_base_url));
    const auto given = request.access_key ? std::optional<std::string_view>(*request.access_key) : std::nullopt;
    // A resolver in the settings replaces the account's own. The result may be none, and the API
    // is then asked without a key.
    const std::optional<std::string> key =
        TRY(settings.resolve_key ? settings.resolve_key(given) : desktop_credentials::resolve(given));
    const std::string id = TRY(access_control::validate_recording_id(request.recording_id));

    // 2-3: the destination.
    if (!settings.choose_destination) return fail("Could not open the save panel: no save panel is available");
    const auto chosen = TRY(settings.choose_destination(kSavePrompt, fmt::format("quillo-{}.mp4", id)));
    // Closing the panel is a normal outcome with its own result, not an error.
    if (!chosen) return RecordingVideoSaveResult{RecordingVideoSaveResult::Kind::cancelled, {}};
    const fs::path destination(*chosen);
    const std::string name = destination.filename().native();
    // Refuses paths that name no file in a folder: "video.mp4" has no parent, and "/v/" has an
    // empty file name.
    if (destination.parent_path().empty() || name.empty() || name == "." || name == ".." || !utf8::is_valid(name))
        return fail("{}", kNotAFilePath);

    // 4-6: the hidden file, then the move into place; a failure removes it.
    const fs::path temporary = temporary_path(destination, settings.process_id.value_or(::getpid()));
    auto drop = [&] { ::unlink(temporary.c_str()); };
    // A failure here returns without drop, because the hidden file was not created by this call.
    if (auto s = create_private_file(temporary); !s) return std::unexpected(s.error());
    if (auto s = download_recording_video(base, key, id, temporary, settings); !s) {
        drop();
        return std::unexpected(s.error());
    }
    // rename replaces an existing file at the destination in one step, so a reader sees the old
    // video or the whole new one.
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        // The reason is taken before drop, whose unlink may overwrite errno.
        const std::string why = errno_text();
        drop();
        return fail("Could not save the video to {}: {}", destination.string(), why);
    }
    return RecordingVideoSaveResult{RecordingVideoSaveResult::Kind::saved, destination.string()};
}

}  // namespace quillo::desktop::recording_video_save

namespace rvs = quillo::desktop::recording_video_save;

// Only accessKey may be missing. The URL and the id are taken as plain text here;
// save_recording_video_process validates them before it uses them.
quillo::Result<rvs::RecordingVideoSaveRequest> quillo::json::Decode<rvs::RecordingVideoSaveRequest>::read(
    const quillo::json::Value& v) {
    auto o = TRY(v.record("struct RecordingVideoSaveRequest", {"accessKey", "apiBaseUrl", "recordingId"}));
    rvs::RecordingVideoSaveRequest r;
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.api_base_url = TRY(o.required<std::string>("apiBaseUrl"));
    r.recording_id = TRY(o.required<std::string>("recordingId"));
    return r;
}
