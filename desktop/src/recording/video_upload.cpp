/*
 * Takes one video from the user's disk to a completed recording on the server.
 * upload_video_process validates the base URL, resolves the key, checks the chosen file, creates
 * the recording, sends its parts and then asks for completion. When planning or sending the parts
 * fails, the new recording is deleted through settings.delete_remote; when only the completion
 * fails, it is kept and the result is pending, so a later request with its id can repeat that step
 * alone. While parts are sent, a heartbeat thread runs beside them and stops through a shared
 * HeartbeatChannel.
 */
#include "recording/video_upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "account/access_control.h"
#include "account/api_transport.h"
#include "account/desktop_credentials.h"
#include "quillo/common/ascii.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/fd.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::video_upload {

namespace fs = std::filesystem;
using native_diagnostic::write_line;

namespace {

// The view borrows the characters of key, so the optional passed in must outlive every request
// built from the result.
std::optional<std::string_view> key_view(const std::optional<std::string>& key) {
    return key ? std::optional<std::string_view>(*key) : std::nullopt;
}

// A POST of "{}" whose answer needs only a 2xx status.
Status post_empty(const std::string& base, const std::optional<std::string>& key, const std::string& path,
                  std::string_view label, std::uint32_t timeout_secs) {
    api_transport::ApiJsonRequest call{
        .method = "POST",
        .base_url = base,
        .path = path,
        .label = label,
        .body = "{}",
        .credential = key_view(key),
        .timeout_secs = timeout_secs,
    };
    TRY(api_transport::json_request_for_body(call));
    return {};
}

// The id is encoded as one path segment, so a character such as a slash in it cannot change the
// route.
std::string recording_path(std::string_view id, std::string_view tail) {
    return fmt::format("/api/recordings/{}/{}", access_control::encode_path_segment(id), tail);
}

void send(const VideoUploadSettings& settings, VideoUploadPhase phase, std::uint8_t percent) {
    if (settings.progress) settings.progress(VideoUploadProgress{phase, percent});
}

// Closed by the uploading side; the heartbeat waits on it.
struct HeartbeatChannel {
    // Guards closed. Because close() sets the flag under this mutex and wait() tests it under the
    // same one, a close that comes just before the wait is still seen.
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    // True when closed before the time-out.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        // The predicate form ignores spurious wake-ups and, on a time-out, returns the flag
        // itself: false means a full interval passed and another heartbeat is due.
        return cv.wait_for(lock, limit, [&] { return closed; });
    }
    void close() {
        std::lock_guard lock(m);
        closed = true;
        cv.notify_all();
    }
};

// The chosen path from the chooser's answer; none when the chooser was closed.
Result<std::optional<std::string>> choose(const VideoUploadSettings& settings) {
    if (!settings.choose_file) return fail("Could not open the video picker: no file chooser is available");
    auto chosen = settings.choose_file();
    if (!chosen) {
        // This code means the chooser never opened, so it gets its own sentence; other errors come
        // from a chooser that did open.
        if (chosen.error().code == "file_chooser_unavailable")
            return fail("Could not open the video picker: {}", chosen.error().message);
        return fail("Video picker failed: {}", utf8::trim_white_space(chosen.error().message));
    }
    // Closing the chooser is a normal outcome, passed on as an empty optional and turned into a
    // cancelled result by the caller.
    if (!*chosen) return std::optional<std::string>{};
    std::string path = std::move(**chosen);
    if (!utf8::is_valid(path)) return fail("{}", kPickerInvalidPath);
    while (!path.empty() && (path.back() == '\r' || path.back() == '\n')) path.pop_back();
    // Tested after the line ends are stripped, so an answer of just "\n" is reported as empty too.
    if (path.empty()) return fail("{}", kPickerEmptyPath);
    return std::optional<std::string>(std::move(path));
}

// Step 8: the created recording goes again; a failed deletion is only written down.
void remove_created(const VideoUploadSettings& settings, const std::string& base, const std::optional<std::string>& key,
                    const std::string& id) {
    if (!settings.delete_remote) return;
    // The failure goes to the log rather than to the caller, so that the upload error that led
    // here is the one returned.
    if (auto s = settings.delete_remote(base, key_view(key), id); !s)
        write_line("Could not remove failed video upload {}: {}", id, s.error().message);
}

// Shared by a fresh upload and by a request that names an existing recording. It returns a value
// even when the completion call fails: the pending result carries the id for a retry and the error
// text as its message.
Result<VideoUploadResult> finish(const VideoUploadSettings& settings, const std::string& base,
                                 const std::optional<std::string>& key, const std::string& id) {
    send(settings, VideoUploadPhase::processing, 0);
    if (auto s = post_empty(base, key, recording_path(id, "video-complete"), kCompleteLabel, 30); !s)
        return VideoUploadResult{VideoUploadResult::Kind::pending, id, s.error().message};
    return VideoUploadResult{VideoUploadResult::Kind::uploaded, id, {}};
}

}  // namespace

// ordered_json writes keys in the order they are assigned, so the order of these statements is the
// order on the wire.
nlohmann::ordered_json to_json(const VideoUploadResult& r) {
    nlohmann::ordered_json o;
    switch (r.kind) {
        case VideoUploadResult::Kind::cancelled: o["kind"] = "cancelled"; break;
        case VideoUploadResult::Kind::uploaded:
            o["kind"] = "uploaded";
            o["recordingId"] = r.recording_id;
            break;
        case VideoUploadResult::Kind::pending:
            o["kind"] = "pending";
            o["recordingId"] = r.recording_id;
            o["message"] = r.message;
            break;
    }
    return o;
}

nlohmann::ordered_json to_json(const VideoUploadProgress& p) {
    nlohmann::ordered_json o;
    o["phase"] = p.phase == VideoUploadPhase::uploading ? "uploading" : "processing";
    o["percent"] = p.percent;
    return o;
}

std::optional<std::string> content_type_for(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".mp4" gives none. With several dots
    // the last one counts, so "trip.old.MOV" gives "mov" and then "video/quicktime".
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string extension = ascii::lower(file_name.substr(dot + 1));
    struct Row {
        std::string_view extension, type;
    };
    static constexpr Row kTypes[] = {{"mp4", "video/mp4"},        {"m4v", "video/mp4"},
                                     {"mov", "video/quicktime"},  {"webm", "video/webm"},
                                     {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"}};
    for (const Row& r : kTypes)
        if (r.extension == extension) return std::string(r.type);
    return std::nullopt;
}

Result<CheckedVideo> check_video_file(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular video passes and its target's size is
    // the one measured.
    if (::stat(path.c_str(), &st) != 0) return fail("Could not read the selected video: {}", errno_text());
    if (!S_ISREG(st.st_mode)) return fail("{}", kChooseVideoFile);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) return fail("{}", kEmptyVideo);
    // The limit is inclusive: a file of exactly 2,147,483,648 bytes passes, one byte more does
    // not.
    if (size > kMaxVideoBytes) return fail("{}", kTooLarge);
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return fail("{}", kInvalidName);
    // Counts UTF-8 bytes, not characters: a name of 128 two-byte letters is already 256 bytes and
    // fails.
    if (name.size() > kMaxNameBytes) return fail("{}", kNameTooLong);
    auto type = content_type_for(name);
    if (!type) return fail("{}", kUnsupportedType);
    return CheckedVideo{size, name, *type};
}

// A 1024-byte clip.mp4 gives
// {"bytes":1024,"contentType":"video/mp4","fileName":"clip.mp4","uploadContract":2}. dump() throws
// on text that is not UTF-8, so the name must have passed check_video_file first.
std::string create_request_body(const CheckedVideo& video) {
    // nlohmann::json keeps its keys sorted.
    nlohmann::json body;
    body["bytes"] = video.bytes;
    body["contentType"] = video.content_type;
    body["fileName"] = video.file_name;
    body["uploadContract"] = 2;
    return body.dump();
}

std::uint8_t overall_percent(std::uint64_t offset, std::uint64_t bytes, std::uint32_t percent, std::uint64_t total) {
    // An empty total counts as complete, which also keeps the division below from dividing by
    // zero.
    if (total == 0) return 100;
    // The 128-bit type keeps the multiplications from overflowing. For a part at offset 100 with
    // 50 bytes, half sent, of 200 in total: done is 100 + 25 = 125, and 125 * 100 / 200 gives 62.
    const unsigned __int128 done = offset + static_cast<unsigned __int128>(bytes) * percent / 100;
    const unsigned __int128 overall = done * 100 / total;
    return overall > 255 ? 100 : static_cast<std::uint8_t>(overall);
}

Status upload_video_parts(const std::string& base, const std::optional<std::string>& key, const std::string& id,
                          const fs::path& file, const std::vector<media_upload::UploadPart>& parts, std::uint64_t total,
                          const VideoUploadSettings& settings) {
    send(settings, VideoUploadPhase::uploading, 0);
    // Highest overall percentage reported so far. It starts at 0 because that value has just been
    // sent.
    std::atomic<std::uint8_t> highest{0};

    HeartbeatChannel channel;
    // The loop waits before it posts, so the first heartbeat goes out one full interval after the
    // start and a short upload sends none. A failed heartbeat is logged and does not stop the
    // parts. The catch-all is needed because an exception leaving a thread's function ends the
    // process.
    std::thread heartbeat([&] {
        try {
            while (!channel.wait(settings.heartbeat_every)) {
                if (auto s = post_empty(base, key, recording_path(id, "video-upload"), kHeartbeatLabel,
                                        settings.heartbeat_timeout_secs);
                    !s)
                    write_line("Video upload heartbeat failed for {}: {}", id, s.error().message);
            }
        } catch (...) {
        }
    });

    Status outcome;
    // A standard exception from a part becomes an ordinary error here, so control still reaches
    // the close and join below; destroying a joinable std::thread would end the process.
    try {
        for (const media_upload::UploadPart& part : parts) {
            media_upload::PartUpload upload;
            upload.file = file;
            upload.url = part.url;
            upload.label = std::string(kPartLabel);
            upload.offset = part.offset;
            upload.bytes = part.bytes;
            // No deadline over all the parts: a 2 GiB video on a slow line takes hours. Each
            // attempt ends only when the line stalls.
            if (settings.part_retry_waits) upload.retry_waits = *settings.part_retry_waits;
            upload.progress = [&, offset = part.offset, bytes = part.bytes](std::uint32_t pct) {
                const std::uint8_t overall = overall_percent(offset, bytes, pct, total);
                // An atomic maximum: only the call that raises it sends the value.
                std::uint8_t seen = highest.load();
                // A failed exchange reloads seen, so the loop ends in one of two ways: the swap
                // succeeded and seen still holds the older, lower value, or seen has reached
                // overall. With highest at 40, a report of 42 is sent; a second 42, or a 41 from a
                // repeated attempt, is not.
                while (seen < overall && !highest.compare_exchange_weak(seen, overall)) {
                }
                if (seen < overall) send(settings, VideoUploadPhase::uploading, overall);
            };
            if (auto s = media_upload::put_part(upload); !s) {
                // The first failing part ends the stage; later parts are not attempted.
                outcome = std::unexpected(s.error());
                break;
            }
        }
    } catch (const std::exception& e) {
        outcome = fail("{} failed: {}", kPartLabel, e.what());
    }
    // Must come before the join, since the heartbeat loop ends only once the channel is closed.
    // The join may still wait for a heartbeat request in progress, and it has to finish before
    // return because the thread uses this function's locals by reference.
    channel.close();
    heartbeat.join();
    // 7.6: the closing 100, unless a part already reported it (the pages never hear a value twice).
    if (outcome && highest.exchange(100) < 100) send(settings, VideoUploadPhase::uploading, 100);
    return outcome;
}

Result<VideoUploadResult> upload_video_process(const VideoUploadRequest& request, const VideoUploadSettings& settings) {
    // 1-2: base URL and key; a given recording id only finishes.
    const std::string base = TRY(api_transport::validate_credentialed_api_base_url(request.api_base_url));
    const auto request_key = key_view(request.access_key);
    // A resolver in the settings replaces the desktop credential lookup. The resolved key is then
    // used for the create, heartbeat, completion and delete calls alike.
    const std::optional<std::string> key =
        TRY(settings.resolve_key ? settings.resolve_key(request_key) : desktop_credentials::resolve(request_key));
    // With an id given, no file is chosen and no part is sent.
    if (request.recording_id) {
        const std::string id = TRY(access_control::validate_recording_id(*request.recording_id));
        return finish(settings, base, key, id);
    }

    // 3-4: the file.
    const auto chosen = TRY(choose(settings));
    // Nothing exists on the server yet at this point, so cancelling has nothing to undo.
    if (!chosen) return VideoUploadResult{VideoUploadResult::Kind::cancelled, {}, {}};
    const fs::path file(*chosen);
    const CheckedVideo video = TRY(check_video_file(file));

    // 5: the recording (the request keeps views: the body lives here).
    const std::string create_body = create_request_body(video);
    api_transport::ApiJsonRequest create{
        .method = "POST",
        .base_url = base,
        .path = kCreatePath,
        .label = kCreateLabel,
        .body = create_body,
        .credential = key_view(key),
        .timeout_secs = 30,
    };
    const std::string body = TRY(api_transport::json_request_for_body(create));
    struct Created {
        std::string recording_id;
        media_upload::PartPlan plan;
    };
    // Run on the spot as a lambda so that each TRY leaves only the lambda. Malformed JSON, a
    // missing id and an unreadable plan then all come out under the one prefix added below.
    auto created = [&]() -> Result<Created> {
        json::Value doc = TRY(json::parse(utf8::trim_white_space(body)));
        json::Record o = TRY(doc.object("struct VideoCreateResponse"));
        Created c;
        c.recording_id = TRY(o.required<std::string>("recordingId"));
        c.plan = TRY(o.required("upload", media_upload::read_part_plan));
        return c;
    }();
    if (!created) return fail("{} returned invalid JSON: {}", kCreateLabel, created.error().message);
    // The id comes from the server's answer, so it is validated before it is used in request paths
    // or given to the deletion.
    const std::string id = TRY(access_control::validate_recording_id(created->recording_id));

    // 6-8: the parts; a failure takes the created recording with it.
    auto parts = media_upload::into_parts(created->plan, video.bytes);
    if (!parts) {
        remove_created(settings, base, key, id);
        return std::unexpected(parts.error());
    }
    // On failure the deletion runs after upload_video_parts has joined its heartbeat thread, so no
    // heartbeat is sent for a recording that is being removed.
    if (auto s = upload_video_parts(base, key, id, file, *parts, video.bytes, settings); !s) {
        remove_created(settings, base, key, id);
        return std::unexpected(s.error());
    }

    // 9.
    return finish(settings, base, key, id);
}

}  // namespace quillo::desktop::video_upload

namespace vu = quillo::desktop::video_upload;

// Only apiBaseUrl is required. The presence of recordingId is what later makes
// upload_video_process skip straight to the completion step.
quillo::Result<vu::VideoUploadRequest> quillo::json::Decode<vu::VideoUploadRequest>::read(const quillo::json::Value& v) {
    auto o = TRY(v.object("struct VideoUploadRequest"));
    vu::VideoUploadRequest r;
    r.api_base_url = TRY(o.required<std::string>("apiBaseUrl"));
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.recording_id = TRY(o.optional<std::string>("recordingId"));
    return r;
}
