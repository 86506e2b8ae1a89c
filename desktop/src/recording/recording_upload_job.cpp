/*
 * Keeps a take's upload record as JSON in the take's folder, beside an empty cancel marker and a
 * lock file. On the way out a job is filled, turned into text and renamed to its final name; on
 * the way in the file is opened with checks, decoded, and then held to the rules that tie its
 * fields together. Canceling touches only the marker, so it never rewrites the record. Nothing
 * here takes the ownership lock by itself: try_lock hands it to the caller, who holds it for as
 * long as needed.
 */
#include "recording/recording_upload_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "quillo/common/fd.h"
#include "quillo/common/files.h"
#include "quillo/common/json.h"
#include "quillo/common/paths.h"
#include "quillo/common/sha256.h"
#include "account/api_transport.h"
#include "account/desktop_credentials.h"

#include <nlohmann/json.hpp>

namespace quillo::desktop::recording_upload_job {

namespace fs = std::filesystem;

namespace {

// The complete set of keys decode accepts. encode spells its keys by hand, so one added there must
// be added here too, or decode refuses the jobs this program writes.
constexpr std::array<std::string_view, 9> kKeys = {"version",   "recordingId",    "mode",
                                                   "apiBaseUrl", "credentialSha256", "state",
                                                   "uploadAttempts", "createdAtUnixMs", "lastError"};
// Same order as UploadState: decode casts an index in this table to the enum, and encode indexes
// the table with the enum. "uploading" is index 3 and so is UploadState::uploading; an entry moved
// on one side only would turn one state into another.
constexpr std::array<std::string_view, 7> kStates = {"prepared",  "recording", "ready", "uploading",
                                                     "completed", "canceled",  "failed"};

Error system_error_text(int err) { return Error(std::strerror(err)); }

// Trimmed of white space and trailing slashes, an http(s) origin with a host. The allow-list of
// origins that may receive the key belongs to the account transport.
Result<std::string> canonical_origin(std::string_view text) {
    std::string_view t = paths::trim_white_space(text);
    while (t.ends_with('/')) t.remove_suffix(1);
    std::string_view rest;
    if (t.starts_with("https://")) rest = t.substr(8);
    else if (t.starts_with("http://")) rest = t.substr(7);
    else return fail("Upload job origin is not canonical.");
    if (rest.empty() || rest.find_first_of("/?#@ \t\r\n") != std::string_view::npos)
        return fail("Upload job origin is not canonical.");
    return std::string(t);
}

// Accepts both letter cases, although credential_fingerprint itself gives lower case.
bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

// Checks the shape of the record only. A version of 7 or an id belonging to another take decodes
// without error; read is the one that refuses them.
Result<RecordingUploadJob> decode(std::string_view text) {
    json::ParseOptions options;
    options.refuse_duplicate_keys = true;
    auto doc = TRY(json::parse(text, options));
    auto o = TRY(doc.object("struct RecordingUploadJob"));
    TRY(o.refuse_unknown(std::span<const std::string_view>(kKeys)));
    RecordingUploadJob job;
    job.version = TRY(o.required<std::uint32_t>("version"));
    job.recording_id = TRY(o.required<std::string>("recordingId"));
    job.mode = TRY(o.required("mode", [](const json::Value& v) {
        return v.tag<UploadMode>({{"upload", UploadMode::upload}, {"local", UploadMode::local}});
    }));
    job.api_base_url = TRY(o.optional<std::string>("apiBaseUrl"));
    job.credential_sha256 = TRY(o.optional<std::string>("credentialSha256"));
    job.state = TRY(o.required("state", [](const json::Value& v) -> Result<UploadState> {
        return static_cast<UploadState>(TRY(v.tag_index(std::span<const std::string_view>(kStates))));
    }));
    job.upload_attempts = TRY(o.required<std::uint32_t>("uploadAttempts"));
    job.created_at_unix_ms = TRY(o.required<std::uint64_t>("createdAtUnixMs"));
    job.last_error = TRY(o.optional<std::string>("lastError"));
    return job;
}

std::string credential_fingerprint(std::string_view access_key) { return desktop_credentials::fingerprint(access_key); }

std::string encode(const RecordingUploadJob& job) {
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    // ordered_json keeps the order of insertion, so the assignments below fix the order of keys in
    // the file.
    nlohmann::ordered_json o;
    o["version"] = job.version;
    o["recordingId"] = job.recording_id;
    o["mode"] = job.mode == UploadMode::upload ? "upload" : "local";
    o["apiBaseUrl"] = opt(job.api_base_url);
    o["credentialSha256"] = opt(job.credential_sha256);
    o["state"] = std::string(kStates[static_cast<std::size_t>(job.state)]);
    o["uploadAttempts"] = job.upload_attempts;
    o["createdAtUnixMs"] = job.created_at_unix_ms;
    o["lastError"] = opt(job.last_error);
    return o.dump();
}

Status create(const fs::path& take, std::string_view recording_id, const std::optional<UploadCredential>& credential,
              const Clock& clock) {
    RecordingUploadJob job;
    job.recording_id = std::string(recording_id);
    // Without a credential the job keeps its default local mode and carries neither origin nor
    // owner, which is the combination read demands of a local job. With one, only the key's
    // fingerprint goes into the record, not the key.
    if (credential) {
        job.mode = UploadMode::upload;
        job.api_base_url = TRY(api_transport::validate_credentialed_api_base_url(credential->api_base_url));
        job.credential_sha256 = credential_fingerprint(credential->access_key);
    }
    const std::int64_t now = clock.unix_ms_now();
    // The field is unsigned: a time of -1 would be cast to 18446744073709551615.
    if (now < 0) return fail("System clock is before Unix epoch: {}", now);
    job.created_at_unix_ms = static_cast<std::uint64_t>(now);
    struct stat st {};
    if (::stat((take / kJobFileName).c_str(), &st) == 0) return fail("{}", kJobExists);

    const fs::path temp = take / fmt::format(".upload-job-{}.tmp", ::getpid());
    const std::string text = encode(job);
    // O_TRUNC lets a temporary left by an earlier attempt under the same process id be reused, and
    // O_NOFOLLOW refuses a link at that name.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(system_error_text(errno));
    if (auto w = write_all(fd.get(), text); !w) return fail("{}", w.error().message);
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an empty or partial record. The folder sync at the end does the same for the name itself.
    if (::fsync(fd.get()) != 0) return fail(system_error_text(errno));
    fd.reset();
    if (::rename(temp.c_str(), (take / kJobFileName).c_str()) != 0) return fail(system_error_text(errno));
    return files::sync_dir(take);
}

Status cancel(const fs::path& take) {
    const fs::path marker = take / kCancelMarkerFileName;
    // O_NONBLOCK keeps a FIFO at the marker's name from hanging the call: with no reader, the open
    // fails at once.
    UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return fail(system_error_text(errno));
    if (::fsync(fd.get()) != 0) return fail(system_error_text(errno));
    fd.reset();
    return files::sync_dir(take);
}

Result<RecordingUploadJob> read(const fs::path& take) {
    const fs::path path = take / kJobFileName;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("Recording upload job must be a regular file.");
    // O_NOFOLLOW as well: the entry may be swapped for a link after the look above.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return fail("Recording upload job must be a regular file.");
        return fail(system_error_text(errno));
    }
    // Looks again at the file that was really opened, since the entry may have changed after
    // lstat. O_NONBLOCK above lets a FIFO get as far as this check instead of blocking the open.
    if (::fstat(fd.get(), &st) != 0) return fail(system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("Recording upload job must be a regular file.");
    auto text = TRY(files::read_fd_capped(fd.get(), kJobReadLimit, path.string()));
    auto job = TRY(decode(text));

    // The id must equal the folder's name, so a record copied into another take is refused. take
    // must not end in a slash, as its filename would then be empty.
    if (job.version != 1 || job.recording_id != take.filename().string())
        return fail("Recording upload job has an invalid version or recording ID.");
    if (job.mode == UploadMode::upload) {
        if (!job.api_base_url) return fail("Upload job has no origin.");
        if (TRY(canonical_origin(*job.api_base_url)) != *job.api_base_url)
            return fail("Upload job origin is not canonical.");
        if (!job.credential_sha256) return fail("Upload job has no owner.");
        if (!is_hex64(*job.credential_sha256)) return fail("Upload job owner is invalid.");
    } else if (job.api_base_url || job.credential_sha256) {
        return fail("Local recording job contains an upload destination.");
    }
    return job;
}

bool is_canceled(const fs::path& take) {
    struct stat st {};
    return ::stat((take / kCancelMarkerFileName).c_str(), &st) == 0;
}

Result<std::optional<FileLock>> try_lock(const fs::path& take) {
    struct stat st {};
    // lstat does not follow a link in the last position, so a link to a folder is refused before a
    // lock file could be created behind it.
    if (::lstat(take.c_str(), &st) != 0) return fail(system_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail("Recording take must be a real directory.");
    // The capture program opens the same file O_RDWR | O_CREAT | O_NOFOLLOW, 0600, and takes
    // LOCK_EX | LOCK_NB on it: flock locks belong to the open file, so this conflicts with it and
    // with any other handle of ours.
    LockOptions options;
    options.mode = 0600;
    options.require_owner = false;
    return quillo::try_lock(take / kOwnershipLockFileName, LockKind::exclusive, options);
}

}  // namespace quillo::desktop::recording_upload_job
