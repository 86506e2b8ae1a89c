/*
 * Keeps the upload job of a take in a file inside the take folder, guarded by an exclusive lock
 * that the store holds while it is open. Opening takes the lock first, creates the job if a
 * capture is starting, then checks the stored job against the caller's options. The later
 * operations keep no job in memory: they read the file, change the record and write it back whole.
 * A cancel marker in the folder overrides them: most stop with the cancellation error, while
 * setState records the job as canceled.
 */
#include "upload/recording-upload-job.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "quillo/common/files.h"
#include "quillo/common/ids.h"
#include "quillo/common/json.h"
#include "quillo/common/paths.h"
#include "quillo/common/sha256.h"
#include "take/RecordingRecoveryFileAccess.h"
#include "take/recording-file.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace fs = std::filesystem;
using RecordingRecovery::posixError;

namespace {

constexpr std::string_view kMustNotUseLinks = "Recording output must not use symbolic links.";
constexpr std::string_view kCouldNotOpenOwnership = "Could not open recording ownership file.";
constexpr std::string_view kInUse = "Recording is in use by another process.";
constexpr std::string_view kNoJob = "Recording has no upload job. Automatic upload is not allowed.";
constexpr std::string_view kVersionUnsupported = "Recording upload job version is not supported.";
constexpr std::string_view kIdMismatch = "Recording upload job ID does not match its local take directory.";
constexpr std::string_view kUploadAsLocal = "Upload recording cannot be opened as a local recording.";
constexpr std::string_view kOptionsMismatch =
    "Recording upload destination or credential does not match its original job.";
constexpr std::string_view kAlreadyStarted = "Recording output already belongs to a started recording.";
constexpr std::string_view kNeedsAccessKey = "Recording upload requires an access key.";
constexpr std::string_view kNotRegular = "Recording upload job must be a regular file.";
constexpr std::string_view kCouldNotSync = "Could not sync recording job directory.";

// The position in this list is the numeric value of the enum state. jobStateName indexes it and
// decodeUploadJob casts the index back, so the order must follow RecordingUploadJobState; a swap
// would change the meaning of stored jobs.
constexpr std::string_view kStateNames[] = {"prepared", "recording", "ready",  "uploading",
                                            "completed", "canceled", "failed"};

// The code is what marks this as a cancellation: isCancellation compares it and ignores the
// message, and setState depends on that.
Error cancellationError() {
    return Error(std::string(kRecordingUploadCanceledCode), std::string(kRecordingUploadCanceledMessage));
}

// Paths are compared as text further down, so both sides go through here first. If the current
// directory cannot be determined the path is used as given, without throwing.
fs::path standardizedAbsolute(const fs::path& p) {
    std::error_code ec;
    fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) abs = p;
    return CLI::standardized(abs);
}

}  // namespace

bool isCancellation(const Error& error) { return error.code == kRecordingUploadCanceledCode; }

std::string_view jobStateName(RecordingUploadJobState state) { return kStateNames[static_cast<size_t>(state)]; }

std::string_view jobModeName(RecordingUploadJobMode mode) {
    return mode == RecordingUploadJobMode::upload ? "upload" : "local";
}

// Unset optional fields are left out of the file, and decodeUploadJob reads them back as unset.
Result<std::string> encodeUploadJob(const RecordingUploadJobRecord& job) {
    nlohmann::ordered_json j;
    j["version"] = job.version;
    j["recordingId"] = job.recordingId;
    j["mode"] = jobModeName(job.mode);
    if (job.apiBaseUrl) j["apiBaseUrl"] = *job.apiBaseUrl;
    if (job.credentialSha256) j["credentialSha256"] = *job.credentialSha256;
    j["state"] = jobStateName(job.state);
    j["uploadAttempts"] = job.uploadAttempts;
    j["createdAtUnixMs"] = job.createdAtUnixMs;
    if (job.lastError) j["lastError"] = *job.lastError;
    json::WriteOptions o;
    o.escape_slash = true;
    return json::write(j, o);
}

// Checks form, not meaning: a version other than 1 decodes, and open() refuses it.
Result<RecordingUploadJobRecord> decodeUploadJob(std::string_view text) {
    auto doc = TRY(json::parse(text));
    auto o = TRY(doc.object("struct RecordingUploadJob"));
    RecordingUploadJobRecord job;
    job.version = TRY(o.required<std::int64_t>("version"));
    job.recordingId = TRY(o.required<std::string>("recordingId"));
    job.mode = TRY(o.required("mode", [](const json::Value& v) {
        return v.tag<RecordingUploadJobMode>(
            {{"local", RecordingUploadJobMode::local}, {"upload", RecordingUploadJobMode::upload}});
    }));
    job.apiBaseUrl = TRY(o.optional<std::string>("apiBaseUrl"));
    job.credentialSha256 = TRY(o.optional<std::string>("credentialSha256"));
    // The position of the name becomes the enum value: "uploading" is at index 3 and gives the
    // state with value 3.
    job.state = TRY(o.required("state", [](const json::Value& v) -> Result<RecordingUploadJobState> {
        auto i = TRY(v.tag_index(std::span<const std::string_view>(kStateNames)));
        return static_cast<RecordingUploadJobState>(i);
    }));
    job.uploadAttempts = TRY(o.required<std::uint32_t>("uploadAttempts"));
    job.createdAtUnixMs = TRY(o.required<std::uint64_t>("createdAtUnixMs"));
    job.lastError = TRY(o.optional<std::string>("lastError"));
    return job;
}

Result<std::string> encodeCaptureRequest(const CaptureRequest& request) {
    nlohmann::ordered_json j;
    j["requestedSystemAudio"] = request.requestedSystemAudio;
    j["requestedMicrophone"] = request.requestedMicrophone;
    if (request.framesPerSecond) j["framesPerSecond"] = *request.framesPerSecond;
    json::WriteOptions o;
    o.escape_slash = true;
    return json::write(j, o);
}

Result<CaptureRequest> decodeCaptureRequest(std::string_view text) {
    auto doc = TRY(json::parse(text));
    auto o = TRY(doc.object("struct CaptureRequest"));
    // framesPerSecond is unwrapped in three steps: the decode succeeded, the key was there, and
    // the number lies between 1 and kMaxRequestFrameRate. Failing one of them leaves the rate
    // unset, so 0, a string and an absent key look the same to the caller.
    CaptureRequest r;
    r.requestedSystemAudio = TRY(o.required<bool>("requestedSystemAudio"));
    r.requestedMicrophone = TRY(o.required<bool>("requestedMicrophone"));
    // The added key: when it is unusable the audio request still counts, only the rate is unknown.
    if (auto fps = o.optional<std::int64_t>("framesPerSecond"); fps && *fps && **fps >= 1 && **fps <= kMaxRequestFrameRate)
        r.framesPerSecond = **fps;
    return r;
}

// ---- opening -----------------------------------------------------------------------------------

Result<std::unique_ptr<RecordingUploadJobStore>> RecordingUploadJobFileStore::open(const JobStoreOpening& opening) {
    auto store = TRY(open(opening.folder, opening.upload, opening.capturing, opening.recovering, opening.overwrite));
    return std::unique_ptr<RecordingUploadJobStore>(std::move(store));
}

Result<std::unique_ptr<RecordingUploadJobFileStore>> RecordingUploadJobFileStore::open(
    const fs::path& given, const std::optional<RecordingUploadOptions>& options, bool capturing, bool recovering,
    bool overwrite, const RecordingUploadJobStoreSettings& settings) {
    // The steps below depend on their order: the folder must exist before realpath can resolve it,
    // and the lock must be held before the job is looked at, or two processes could both find no
    // job and each create one.
    fs::path directory = standardizedAbsolute(given);

    std::error_code ec;
    // A folder that exists already is not an error.
    fs::create_directories(directory, ec);
    if (ec) return std::unexpected(systemError(kErrnoDomain, ec.value(), fmt::format("{}: {}", directory.string(), ec.message())));

    char resolved[PATH_MAX];
    if (::realpath(directory.c_str(), resolved) == nullptr) return std::unexpected(posixError(directory, errno));
    // realpath resolves links in all components, so a difference means that one of them was a
    // link. If takes links to data, takes/a resolves to data/a and is refused.
    if (CLI::standardized(fs::path(resolved)) != directory) return fail(std::string(kMustNotUseLinks));

    fs::path lockPath = directory / std::string(kOwnershipLockFileName);
    // O_NOFOLLOW refuses a link at the lock's own name. O_CLOEXEC matters because a flock belongs
    // to the open file: a child program that inherited the descriptor would keep the lock after
    // this process let go.
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail(std::string(kCouldNotOpenOwnership));
    int rc;
    // LOCK_NB makes a held lock fail at once instead of waiting. A signal may interrupt the call,
    // which is then repeated.
    do rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(std::string(kInUse));

    // From here on, a failure drops the store and with it the lock.
    std::unique_ptr<RecordingUploadJobFileStore> store(new RecordingUploadJobFileStore(directory, std::move(lock)));

    struct stat st {};
    // lstat also finds a dangling link, which therefore counts as a job. No new job is written
    // over it, and readJob refuses it as not regular.
    bool haveJob = ::lstat(store->jobPath().c_str(), &st) == 0;
    if (!haveJob && errno != ENOENT) return std::unexpected(posixError(store->jobPath(), errno));
    if (!haveJob) {
        // Only a capture may create a job. Upload and recovery need one that exists.
        if (!capturing) return fail(std::string(kNoJob));
        RecordingUploadJobRecord job;
        job.version = 1;
        if (!options) {
            // A local take is named by its folder. An upload takes the caller's ID or a new one.
            job.recordingId = directory.filename().string();
            job.mode = RecordingUploadJobMode::local;
        } else {
            job.recordingId = options->recordingId ? *options->recordingId : TRY(newRecordingId());
            job.mode = RecordingUploadJobMode::upload;
            job.apiBaseUrl = origin(options->apiBaseURL);
            // Fails for a missing or blank access key, which is still before the job file is
            // written.
            job.credentialSha256 = TRY(fingerprint(options->accessKey));
        }
        // Checked before the file exists: a refused start must not leave a job behind that
        // blocks the folder for every later run.
        TRY(store->checkRecordingIdMatchesFolder(job.recordingId, settings));
        job.state = RecordingUploadJobState::prepared;
        job.uploadAttempts = 0;
        std::int64_t now = settings.clock->unix_ms_now();
        // A clock reading before 1970 is stored as 0, since a negative number would wrap to a huge
        // unsigned one.
        job.createdAtUnixMs = now > 0 ? static_cast<std::uint64_t>(now) : 0;
        TRY(store->writeJob(job));
    }

    // A job just written is read back too, so new and existing jobs pass the same checks below.
    auto job = TRY(store->readJob());
    if (job.version != 1) return fail(std::string(kVersionUnsupported));
    TRY(store->checkRecordingIdMatchesFolder(job.recordingId, settings));

    if (!options) {
        // Recovery may open an upload job without credentials; other callers without options are
        // limited to local jobs.
        if (job.mode == RecordingUploadJobMode::upload && !recovering) return fail(std::string(kUploadAsLocal));
    } else {
        // A job stays bound to the server, key and recording it was created with. The ID is
        // compared only when the caller names one, so a retry may leave it out.
        if (job.mode != RecordingUploadJobMode::upload) return fail(std::string(kOptionsMismatch));
        if (!job.apiBaseUrl || *job.apiBaseUrl != origin(options->apiBaseURL)) return fail(std::string(kOptionsMismatch));
        auto expected = TRY(fingerprint(options->accessKey));
        if (!job.credentialSha256 || *job.credentialSha256 != expected) return fail(std::string(kOptionsMismatch));
        if (options->recordingId && *options->recordingId != job.recordingId) return fail(std::string(kOptionsMismatch));
    }

    // Comes before the reset below, so a canceled take cannot be turned back into a prepared one.
    TRY(store->checkCancellation());

    // A capture needs a prepared job, which a new one already is. The one exception is an
    // overwrite of a failed job whose folder holds no captured media. The reset keeps the ID,
    // creation time and destination.
    if (capturing && job.state != RecordingUploadJobState::prepared) {
        if (!(overwrite && job.state == RecordingUploadJobState::failed && !hasCapturedMedia(directory)))
            return fail(std::string(kAlreadyStarted));
        job.state = RecordingUploadJobState::prepared;
        job.uploadAttempts = 0;
        job.lastError.reset();
        TRY(store->writeJob(job));
    }
    return store;
}

// The ID must equal the folder name only for takes directly inside the recordings folder. There,
// folder "abc" with ID "abd" is refused; the same pair elsewhere is accepted, because a caller may
// choose its own output folder. If the default recordings folder cannot be determined, the check
// passes.
Status RecordingUploadJobFileStore::checkRecordingIdMatchesFolder(std::string_view recordingId,
                                                                  const RecordingUploadJobStoreSettings& settings) const {
    std::optional<fs::path> recordings = settings.recordingsFolder;
    if (!recordings) {
        auto data = paths::app_support_dir();
        if (!data) return {};
        recordings = *data / "Recordings";
    }
    if (standardizedAbsolute(directory_.parent_path()) != standardizedAbsolute(*recordings)) return {};
    if (directory_.filename().string() != recordingId) return fail(std::string(kIdMismatch));
    return {};
}

// ---- the job file --------------------------------------------------------------------------------

Result<RecordingUploadJobRecord> RecordingUploadJobFileStore::readJob() const {
    fs::path path = jobPath();
    struct stat st {};
    // Refuses links and special files before opening them. The check is repeated on the descriptor
    // below, because the entry may change between the two calls.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(posixError(path, errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegular));
    // No link is followed even if one replaces the file after the check above.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // ELOOP is how open with O_NOFOLLOW reports a link. O_NONBLOCK in the call keeps a FIFO
        // with no writer from blocking the open until the fstat can refuse it.
        if (errno == ELOOP) return fail(std::string(kNotRegular));
        return std::unexpected(posixError(path, errno));
    }
    // Examines the file that was really opened, whatever its name points to by now.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(posixError(path, errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegular));
    auto text = TRY(files::read_fd_capped(fd.get(), kUploadJobReadLimit, path.string()));
    return decodeUploadJob(text);
}

// Replaces the whole file. Callers pass a record that came from readJob or was filled in by
// open(), so fields they do not change are preserved.
Status RecordingUploadJobFileStore::writeJob(const RecordingUploadJobRecord& job) const {
    auto bytes = TRY(encodeUploadJob(job));
    // No mode is given: a rewrite keeps the mode of the file it replaces (0600 from the desktop).
    TRY(files::write_atomic(jobPath(), bytes));
    // Syncing the folder makes the new directory entry survive a power loss. If this fails the
    // caller gets an error although the new file is already in place.
    UniqueFd folder(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fsync(folder.get()) != 0) return fail(std::string(kCouldNotSync));
    return {};
}

Status RecordingUploadJobFileStore::checkCancellation(const fs::path& folder) {
    // Any entry at the marker's name counts, a link too, and nothing is followed.
    fs::path marker = folder / std::string(kCancelMarkerFileName);
    struct stat st {};
    if (::lstat(marker.c_str(), &st) == 0) return std::unexpected(cancellationError());
    // No entry means not canceled. Other failures, such as a folder that may not be searched, are
    // returned under their own code, so isCancellation does not take them for a cancel.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(posixError(marker, errno));
}

// ---- operations ----------------------------------------------------------------------------------

Result<RecordingUploadJob> RecordingUploadJobFileStore::read() {
    auto job = TRY(readJob());
    return RecordingUploadJob{job.recordingId, job.state};
}

// Stores whether a microphone was chosen, not which one. The job record is untouched.
// hasCapturedMedia ignores this file, so it does not block a later overwrite.
Status RecordingUploadJobFileStore::saveCaptureRequest(const RecordOptions& options) {
    CaptureRequest request{options.captureSystemAudio, options.microphoneDeviceID.has_value(), options.framesPerSecond};
    auto bytes = TRY(encodeCaptureRequest(request));
    return writeRecordingData(bytes, directory_ / std::string(kCaptureRequestFileName));
}

Status RecordingUploadJobFileStore::setState(RecordingUploadJobState state, const std::optional<std::string>& error) {
    auto job = TRY(readJob());
    // canceled holds a value when there is no marker. A cancellation error is not returned but
    // turned into the state below; another error ends the call with the job unchanged.
    auto canceled = checkCancellation();
    if (!canceled && !isCancellation(canceled.error())) return canceled;
    // The marker wins over the requested state: setState(ready) with a marker present writes
    // canceled and can still return success.
    job.state = canceled ? state : RecordingUploadJobState::canceled;
    // Replaces the earlier message, so passing no error clears it.
    job.lastError = error;
    return writeJob(job);
}

// Starts an attempt from an upload job in a state other than completed or canceled. Failed and
// uploading are accepted, so an interrupted upload can be tried again.
Status RecordingUploadJobFileStore::beginUpload() {
    TRY(checkCancellation());
    auto job = TRY(readJob());
    if (job.mode != RecordingUploadJobMode::upload || job.state == RecordingUploadJobState::completed ||
        job.state == RecordingUploadJobState::canceled)
        return fail(std::string(kJobNotPendingUpload));
    job.state = RecordingUploadJobState::uploading;
    // Stops at 4294967295 instead of wrapping to 0, which would look like a job never tried.
    if (job.uploadAttempts < std::numeric_limits<std::uint32_t>::max()) ++job.uploadAttempts;
    job.lastError.reset();
    return writeJob(job);
}

Status RecordingUploadJobFileStore::finishRecovery() {
    TRY(checkCancellation());
    auto job = TRY(readJob());
    // A finished upload must not be offered for upload again.
    if (job.state == RecordingUploadJobState::completed) return {};
    // An upload job still has its files to send and becomes ready; a local one has nothing left to
    // do.
    job.state = job.mode == RecordingUploadJobMode::upload ? RecordingUploadJobState::ready
                                                           : RecordingUploadJobState::completed;
    // An error recorded earlier says more than the recovery note, so it is kept.
    if (!job.lastError) job.lastError = std::string(kRecoveredNote);
    return writeJob(job);
}

// ---- helpers ---------------------------------------------------------------------------------------

Result<std::string> RecordingUploadJobFileStore::newRecordingId() { return ids::new_recording_id(); }

// Drops trailing slashes so that "host/v1//" and "host/v1" count as the same destination. Case and
// path are left alone. Both the stored value and the one compared with it come through here.
std::string RecordingUploadJobFileStore::origin(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// The job file keeps this digest and not the key. Surrounding space is trimmed first, so the same
// key read with a line break at its end still matches. A key of blanks counts as missing.
Result<std::string> RecordingUploadJobFileStore::fingerprint(const std::optional<std::string>& accessKey) {
    if (!accessKey) return fail(std::string(kNeedsAccessKey));
    std::string key = CLI::trimmed(*accessKey);
    if (key.empty()) return fail(std::string(kNeedsAccessKey));
    return sha256::hex(key);
}

// Answers true whenever it cannot tell, because a false lets open() reuse the folder for a new
// capture. Files the store writes itself do not count, nor does a segments folder that contains
// nothing but directories at any depth.
bool RecordingUploadJobFileStore::hasCapturedMedia(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return true;
        std::string name = it->path().filename().string();
        if (name == kUploadJobFileName || name == kOwnershipLockFileName || name == kCaptureRequestFileName) continue;
        if (name != "segments") return true;
        // symlink_status does not follow links, so a link named segments counts as media.
        auto status = fs::symlink_status(it->path(), ec);
        if (ec || status.type() != fs::file_type::directory) return true;
        fs::recursive_directory_iterator below(it->path(), ec);
        if (ec) return true;
        for (; below != fs::recursive_directory_iterator(); below.increment(ec)) {
            if (ec) return true;
            // A file or a link at any depth is enough, whatever its name or size.
            auto s = fs::symlink_status(below->path(), ec);
            if (ec || s.type() != fs::file_type::directory) return true;
        }
        // When an increment fails the iterator becomes the end iterator and the loop stops without
        // entering its body, so the error has to be checked again here.
        if (ec) return true;
    }
    // The same holds for the outer loop: a listing that broke off must not pass for an empty
    // folder.
    return ec ? true : false;
}

}  // namespace quillo::capture
