/*
 * Uploads screenshots from job folders on disk and takes up unfinished jobs again from a
 * background thread. prepare copies the image, records the job and returns a guard with the owner
 * lock; run_attempts and resume_pending then hand guard and job to attempt. An attempt is booked
 * on disk first, then goes through session request, PUT and completion request, and marks the job
 * finished on success. Between these steps a checkpoint looks again at cancellation and at the
 * signed-in account. The wake flag and the open folder listing are shared by the whole process,
 * each under its own mutex.
 */
#include "account/screenshot_upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/desktop_credentials.h"
#include "account/media_upload.h"
#include "quillo/common/json.h"
#include "quillo/common/paths.h"
#include "quillo/common/sha256.h"
#include "quillo/common/threads.h"

namespace quillo::desktop::screenshot_upload {

namespace job_store = screenshot_upload_job;

namespace {

// The least time between a booked attempt and the next unforced resume of the job; run_attempts
// does not look at it.
constexpr std::uint64_t kAttemptDistanceMs = 60'000;

// Ends the loop in run_attempts. By itself it changes nothing on disk, so a later resume pass may
// take up the same job again.
UploadFailure final_failure(std::string message) { return UploadFailure{std::move(message), false}; }

struct ApiScreenshot {
    std::string screenshot_id;
    std::string state;
};
struct Instructions {
    std::string url;
    std::string method;
    std::map<std::string, std::string> headers;
    std::string key;
};

Result<ApiScreenshot> read_screenshot(const json::Value& v) {
    json::Record r = TRY(v.object("struct ApiScreenshot"));
    return ApiScreenshot{TRY(r.required<std::string>("screenshotId")), TRY(r.required<std::string>("state"))};
}

// A repeated key, such as two "state" entries, fails the parse rather than letting one of them
// silently win.
Result<json::Value> parse_body(std::string_view body) {
    json::ParseOptions options;
    options.refuse_duplicate_keys = true;
    return json::parse(body, options);
}

Result<std::pair<ApiScreenshot, std::optional<Instructions>>> read_upload_response(std::string_view body) {
    json::Value v = TRY(parse_body(body));
    json::Record r = TRY(v.object("struct UploadResponse"));
    ApiScreenshot shot = TRY(r.required("screenshot", read_screenshot));
    // Absent or null: no instructions.
    std::optional<Instructions> upload;
    // Once an upload object is present, all four fields are required; a missing one fails the
    // whole response, which upload_once turns into a final failure.
    if (const json::Value* u = TRY(r.find("upload")); u && !u->is_null()) {
        json::Record i = TRY(u->object("struct UploadInstructions"));
        Instructions out;
        out.url = TRY(i.required<std::string>("url"));
        out.method = TRY(i.required<std::string>("method"));
        out.headers = TRY(i.required<std::map<std::string, std::string>>("headers"));
        out.key = TRY(i.required<std::string>("key"));
        upload = std::move(out);
    }
    return std::pair{std::move(shot), std::move(upload)};
}

Result<ApiScreenshot> read_complete_response(std::string_view body) {
    json::Value v = TRY(parse_body(body));
    json::Record r = TRY(v.object("struct CompleteResponse"));
    return r.required("screenshot", read_screenshot);
}

// The account must have an access key, since it is dereferenced unchecked; accounts from
// current_auth meet this. Transport errors are sorted by curl exit code, answers outside 2xx by
// HTTP status.
std::expected<api_transport::ApiResponse, UploadFailure> request(const Account& account, std::string_view path,
                                                                 std::string_view body, std::string_view label) {
    api_transport::ApiJsonRequest r;
    r.method = "POST";
    r.base_url = account.api_base_url;
    r.path = path;
    r.label = label;
    r.body = body;
    r.credential = *account.access_key;
    r.timeout_secs = 30;
    auto response = api_transport::json_request_for_response(r);
    if (!response) return std::unexpected(transport_failure(response.error().message));
    if (response->status.starts_with('2')) return std::move(*response);
    return std::unexpected(UploadFailure{response->error_message(label), retryable_status(response->status)});
}

Outcome put_image(const Instructions& instructions, const fs::path& image, std::uint64_t size) {
    // Compares without regard to ASCII case: 'p' (112) minus 32 is 'P' (80), so "put" passes. The
    // size test comes first because std::equal takes its length from the method alone.
    const bool put = instructions.method.size() == 3 && std::equal(instructions.method.begin(), instructions.method.end(),
                                                                    "PUT", [](char a, char b) {
                                                                        return (a >= 'a' && a <= 'z' ? a - 32 : a) == b;
                                                                    });
    if (!put || !media_upload::is_trusted_upload_url(instructions.url)) return std::unexpected(final_failure(std::string(kUntrusted)));
    std::vector<std::string> headers;
    for (const auto& [name, value] : instructions.headers) {
        // A line break in a name or value would start a header line of its own in the request, so
        // either one fails the upload for good.
        if ((name + value).find_first_of("\r\n") != std::string::npos)
            return std::unexpected(final_failure(std::string(kBadHeader)));
        headers.push_back(name + ": " + value);
    }
    // The 60 replaces the default of 120 seconds without a moved byte.
    media_upload::ObjectUpload upload{image, instructions.url, std::move(headers), "Screenshot object upload", size, 60};
    auto response = media_upload::put_object(upload);
    if (!response) return std::unexpected(transport_failure(response.error().message));
    // 412 passes like a success here, but it does not settle the job: the completion request in
    // upload_once must still answer "uploaded".
    if (response->status.starts_with('2') || response->status == "412") return {};
    // 409 is retried for this PUT only; the API requests treat it as final.
    return std::unexpected(UploadFailure{response->error_message("Screenshot object upload"),
                                         retryable_status(response->status) || response->status == "409"});
}

using Checkpoint = std::function<std::expected<Account, UploadFailure>()>;

// Runs the three network steps in order with a checkpoint before each, so a cancellation or a
// changed account stops the job at the next step. A step already under way is not interrupted.
Outcome upload_once(const ScreenshotUploadJob& job, const fs::path& folder, const Checkpoint& checkpoint) {
    auto account = checkpoint();
    if (!account) return std::unexpected(account.error());
    nlohmann::ordered_json session;
    session["screenshotId"] = job.screenshot_id;
    session["sizeBytes"] = job.byte_size;
    session["uploadContract"] = 2;
    auto answer = request(*account, "/api/screenshots", session.dump(), "Screenshot upload session");
    if (!answer) return std::unexpected(answer.error());
    auto parsed = read_upload_response(answer->body);
    if (!parsed) return std::unexpected(final_failure(std::string(kInvalidJson)));
    if (parsed->first.screenshot_id != job.screenshot_id) return std::unexpected(final_failure(std::string(kDifferentScreenshot)));
    // An earlier attempt may have got through although its answer was lost; the image is then not
    // sent again.
    if (parsed->first.state == "uploaded") return {};
    if (!parsed->second) return std::unexpected(final_failure(std::string(kNoInstructions)));
    const Instructions& instructions = *parsed->second;

    if (account = checkpoint(); !account) return std::unexpected(account.error());
    if (auto put = put_image(instructions, folder / job_store::kImage, job.byte_size); !put) return put;

    if (account = checkpoint(); !account) return std::unexpected(account.error());
    nlohmann::ordered_json completion;
    completion["key"] = instructions.key;
    completion["sizeBytes"] = job.byte_size;
    auto done = request(*account, fmt::format("/api/screenshots/{}/complete", job.screenshot_id), completion.dump(),
                        "Screenshot upload completion");
    if (!done) return std::unexpected(done.error());
    auto confirmed = read_complete_response(done->body);
    if (!confirmed) return std::unexpected(final_failure(std::string(kInvalidJson)));
    // A good PUT is not enough: only the same id with state "uploaded" lets attempt call finish.
    if (confirmed->screenshot_id != job.screenshot_id || confirmed->state != "uploaded")
        return std::unexpected(final_failure(std::string(kNotConfirmed)));
    return {};
}

// Still returns a failure after a good cleanup; if the cleanup fails, its message takes the place
// of the canceled one.
Outcome canceled_outcome(const JobGuard& guard) {
    if (auto cleaned = job_store::cleanup_canceled(guard); !cleaned) return std::unexpected(final_failure(cleaned.error().message));
    return std::unexpected(final_failure(std::string(kCanceled)));
}

}  // namespace

std::string share_url(const ScreenshotUploadJob& job) { return fmt::format("{}/share/{}", job.api_base_url, job.screenshot_id); }

// The empty test must come first, because front() is undefined on an empty view.
bool retryable_status(std::string_view status) {
    if (status.empty()) return false;
    return status == "408" || status == "425" || status == "429" || status.front() == '5';
}

// The exit code is read from the message text, so the transport's wording "(curl exit N):" must
// stay in step with this search. The bracket and colon matter: the pattern for 5 does not match a
// message with 55 or 56. Unlisted codes are final.
UploadFailure transport_failure(std::string message) {
    bool retry = false;
    for (int code : {5, 6, 7, 18, 28, 35, 52, 55, 56, 92})
        retry = retry || message.find(fmt::format("(curl exit {}):", code)) != std::string::npos;
    return UploadFailure{std::move(message), retry};
}

// Fetches the account anew and passes it on only when its origin and key fingerprint are those
// stored in the job, so an image prepared under one account is not sent under another. Of resolve
// only the success counts.
Result<Account> current_auth(const AccountSource& source, std::string_view origin, std::string_view fingerprint) {
    Account account = TRY(source());
    if (!account.access_key) return fail("{}", kSignInToResume);
    if (account.api_base_url != origin || desktop_credentials::fingerprint(*account.access_key) != fingerprint)
        return fail("{}", kOtherAccount);
    TRY(desktop_credentials::resolve(std::string_view(*account.access_key)));
    return account;
}

// Checks size, id and account before touching the disk, then creates the job or reopens the one
// already stored under this id.
Result<PreparedJob> prepare(std::string_view id, std::uint64_t byte_size, const fs::path& source,
                            const Account& account) {
    if (!account.access_key) return fail("{}", kSignInFirst);
    TRY(job_store::validate_id(id));
    if (byte_size < job_store::kMinImageBytes || byte_size > job_store::kMaxImageBytes)
        return fail("{}", job_store::kImageSize);
    const std::string origin = TRY(api_transport::validate_credentialed_api_base_url(account.api_base_url));
    if (paths::trim_white_space(*account.access_key).empty()) return fail("{}", kNeedsKey);

    const fs::path folder = TRY(job_store::ensure_job_directory(id));
    UniqueFd dir = TRY(job_store::open_directory(folder));
    // Stays held until the method returns, across the active check, the image copy and the record
    // write.
    auto mutation = TRY(job_store::lock(dir.get(), job_store::kMutationLock, false));
    TRY(job_store::ensure_active(dir.get()));
    auto owner = TRY(job_store::lock(dir.get(), job_store::kOwnerLock, true));
    if (!owner) return fail("{}", kBusy);
    // The guard outlives this call while dir closes at its end, so the guard gets a descriptor of
    // its own.
    UniqueFd guard_dir = TRY(job_store::open_directory(folder));
    JobGuard guard(folder, std::move(*owner), std::move(guard_dir));
    UniqueFd src = TRY(job_store::open_source(source));

    ScreenshotUploadJob formed;
    formed.screenshot_id = std::string(id);
    formed.byte_size = byte_size;
    formed.api_base_url = origin;
    formed.credential_sha256 = desktop_credentials::fingerprint(*account.access_key);
    // The order below matters: the image is written under a temporary name, synced and renamed,
    // the folder is synced, and the record comes last. A record therefore implies a complete
    // image, and a crash before it makes the next prepare start over.
    if (!TRY(job_store::entry_exists(guard.dir(), job_store::kRecord))) {
        // A copy left by an interrupted run would make the O_EXCL open below fail.
        TRY(job_store::remove_owned(guard.dir(), job_store::kImageTemp));
        UniqueFd copy = TRY(job_store::open_owned(guard.dir(), job_store::kImageTemp, O_WRONLY | O_CREAT | O_EXCL));
        formed.image_sha256 = TRY(job_store::hash_image(src.get(), byte_size, copy.get()));
        TRY(job_store::sync_file(copy.get()));
        copy.reset();
        TRY(job_store::rename_owned(guard.dir(), job_store::kImageTemp, job_store::kImage));
        TRY(job_store::sync_directory(guard.dir()));
        TRY(job_store::persist(guard, formed));
        return PreparedJob{std::move(guard), std::move(formed)};
    }
    // For a known id the source is only hashed and must match the stored job. The stored job is
    // returned, so its attempt count and next attempt time survive.
    ScreenshotUploadJob stored = TRY(job_store::read(guard));
    formed.image_sha256 = TRY(job_store::hash_image(src.get(), byte_size, std::nullopt));
    if (!job_store::same_identity(stored, formed)) return fail("{}", kDifferentJob);
    TRY(job_store::validate_image(guard, stored));
    return PreparedJob{std::move(guard), std::move(stored)};
}

Outcome attempt(const JobGuard& guard, ScreenshotUploadJob& job, const AccountSource& source,
                const AttemptOptions& options) {
    if (job_store::is_canceled(guard.dir())) return canceled_outcome(guard);
    // Comes before the booking, so a signed-out or different account does not use up an attempt.
    if (auto auth = current_auth(source, job.api_base_url, job.credential_sha256); !auth)
        return std::unexpected(final_failure(auth.error().message));

    // Booked on disk before any request of the attempt leaves.
    ScreenshotUploadJob booked = job;
    // The count stays at the largest value instead of wrapping to 0.
    if (booked.attempts < std::numeric_limits<std::uint32_t>::max()) ++booked.attempts;
    const std::uint64_t now = job_store::unix_ms(options.now());
    // With now at 1,000,000 the next time is 1,060,000. Near the top of the range the sum would
    // wrap to a small number and make the job due at once, so it is capped.
    booked.next_attempt_unix_ms =
        now > std::numeric_limits<std::uint64_t>::max() - kAttemptDistanceMs ? std::numeric_limits<std::uint64_t>::max()
                                                                               : now + kAttemptDistanceMs;
    if (auto written = job_store::write(guard, booked); !written) return std::unexpected(final_failure(written.error().message));
    // The caller's job changes only after the write succeeded, so memory does not run ahead of the
    // disk.
    job = booked;

    const Checkpoint checkpoint = [&]() -> std::expected<Account, UploadFailure> {
        // Only reports the cancellation; the check after upload_once does the cleanup.
        if (job_store::is_canceled(guard.dir())) return std::unexpected(final_failure(std::string(kCanceled)));
        auto auth = current_auth(source, job.api_base_url, job.credential_sha256);
        if (!auth) return std::unexpected(final_failure(auth.error().message));
        return *auth;
    };
    Outcome outcome = upload_once(job, guard.path(), checkpoint);

    // Looked at before the outcome: a cancellation that arrived during the last step wins even
    // over a successful upload, and finish is not called.
    if (job_store::is_canceled(guard.dir())) return canceled_outcome(guard);
    if (outcome) {
        if (auto finished = job_store::finish(guard); !finished) return std::unexpected(final_failure(finished.error().message));
    }
    return outcome;
}

// Makes up to four attempts and stops at a success or a final failure. The guard's owner lock
// keeps resume_pending off the job meanwhile, waits included.
Outcome run_attempts(const JobGuard& guard, ScreenshotUploadJob& job, const AccountSource& source,
                     const AttemptOptions& options) {
    if (auto valid = job_store::validate_image(guard, job); !valid) return std::unexpected(final_failure(valid.error().message));
    Outcome outcome;
    for (std::size_t n = 0; n < 4; ++n) {
        // retry_waits[0] comes before the second attempt. With two waits in the list, the fourth
        // attempt follows the third at once.
        if (n > 0 && n - 1 < options.retry_waits.size()) std::this_thread::sleep_for(options.retry_waits[n - 1]);
        outcome = attempt(guard, job, source, options);
        if (outcome || !outcome.error().retryable) break;
    }
    return outcome;
}

// ---- resume ----

namespace {

struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    // Remembers a wake that arrives while the thread is busy and nobody waits on cv.
    bool woken = false;
};
Wake& wake_state() {
    // Never deleted, so the detached thread can still use it while static objects are destroyed at
    // exit.
    static Wake* w = new Wake();
    return *w;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
// Keeps the position in the root folder between passes; readdir moves it, so candidates holds the
// mutex for its whole loop.
struct Scan {
    std::mutex mutex;
    std::unique_ptr<DIR, DirCloser> listing;
};
Scan& scan_state() {
    static Scan* s = new Scan();
    return *s;
}

// The two limits bound one pass; what lies beyond them is left to later passes.
constexpr std::size_t kEntriesPerPass = 16'384;
constexpr std::size_t kCandidatesPerPass = 256;

bool exists_at(int dir, std::string_view name) {
    auto e = job_store::entry_exists(dir, name);
    return e && *e;
}

// Job folders worth a look, continuing the listing a former pass left open.
std::vector<fs::path> candidates(const fs::path& root) {
    std::vector<fs::path> found;
    auto root_dir = job_store::open_directory(root);
    if (!root_dir) return found;
    Scan& scan = scan_state();
    std::lock_guard lock(scan.mutex);
    if (!scan.listing) {
        // fdopendir takes over the descriptor it is given, so the listing gets a duplicate that
        // stays open after root_dir closes.
        const int fd = ::dup(root_dir->get());
        if (fd < 0) return found;
        scan.listing.reset(::fdopendir(fd));
        if (!scan.listing) {
            ::close(fd);
            return found;
        }
    }
    for (std::size_t n = 0; n < kEntriesPerPass; ++n) {
        // readdir returns null both at the end and on an error; clearing errno first tells the two
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(scan.listing.get());
        if (!entry) {
            if (errno != 0) continue;
            // Closing at the end makes the next pass open a new listing and start from the
            // beginning.
            scan.listing.reset();
            break;
        }
        const std::string name = entry->d_name;
        if (!job_store::validate_id(name)) continue;
        unsigned char type = entry->d_type;
        // Some file systems do not report a type. The lookup does not follow links, so a link to a
        // folder is not taken for a folder.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(root_dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
            type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type != DT_DIR) continue;
        auto dir = job_store::open_directory(root / name);
        if (!dir) continue;
        const bool record = exists_at(dir->get(), job_store::kRecord);
        // A folder without a record still counts when a canceled or finished marker lies beside an
        // image.
        const bool leftover = (exists_at(dir->get(), job_store::kCanceled) || exists_at(dir->get(), job_store::kFinished)) &&
                              exists_at(dir->get(), job_store::kImage);
        if (record || leftover) found.push_back(root / name);
        // The listing stays open here, so the next pass goes on behind this folder.
        if (found.size() >= kCandidatesPerPass) break;
    }
    return found;
}

}  // namespace

// Gives a due job of the signed-in account one attempt per pass, without the retries of
// run_attempts.
void resume_pending(const ResumeHost& host, bool forced, const AttemptOptions& options) {
    auto account = host.account();
    if (!account || !account->access_key) return;
    const std::string fingerprint = desktop_credentials::fingerprint(*account->access_key);
    auto root = job_store::root();
    if (!root) return;
    for (const fs::path& folder : candidates(*root)) {
        if (!job_store::validate_directory_path(folder)) continue;
        auto dir = job_store::open_directory(folder);
        if (!dir) continue;
        auto owner = job_store::lock(dir->get(), job_store::kOwnerLock, true);
        // A job whose lock is held elsewhere, for instance by a PreparedJob still uploading, is
        // left to its holder.
        if (!owner || !*owner) continue;
        JobGuard guard(folder, std::move(**owner), std::move(*dir));
        // Comes before the account check, so a canceled job is cleaned up whichever account is
        // signed in.
        if (job_store::is_canceled(guard.dir())) {
            (void)job_store::cleanup_canceled(guard);
            continue;
        }
        auto job = job_store::read(guard);
        if (!job) continue;
        // Another account's job waits, untouched, for that account.
        if (job->api_base_url != account->api_base_url || job->credential_sha256 != fingerprint) continue;
        // A forced pass drops only this wait; the lock, cancellation and account checks still
        // apply.
        if (!forced && job->next_attempt_unix_ms > job_store::unix_ms(options.now())) continue;
        Outcome outcome;
        // A bad image is reported as a final failure without booking an attempt.
        if (auto valid = job_store::validate_image(guard, *job); !valid) outcome = std::unexpected(final_failure(valid.error().message));
        else outcome = attempt(guard, *job, host.account, options);
        // A cancellation can also arrive after the last check in attempt; the host then gets no
        // report for the job.
        if (job_store::was_canceled(job->screenshot_id)) {
            (void)job_store::cleanup_canceled(guard);
        } else if (host.report) {
            host.report(*job, outcome);
        }
    }
}

// The thread waits before it works, so the first pass comes after 30 seconds or at an earlier
// wake.
void start(ResumeHost host) {
    auto thread = start_thread(std::string(kResumeThreadName), [host = std::move(host)] {
        Wake& w = wake_state();
        for (;;) {
            bool forced = false;
            {
                std::unique_lock lock(w.mutex);
                // The predicate filters spurious wake-ups. A timeout leaves woken false and gives
                // an unforced pass; several wakes before this point merge into one forced pass.
                w.cv.wait_for(lock, std::chrono::seconds(30), [&] { return w.woken; });
                forced = w.woken;
                w.woken = false;
            }
            // Runs outside the lock, so wake does not block for the length of an upload.
            resume_pending(host, forced);
        }
    });
    // Without the thread the jobs stay on disk for the next run.
    if (thread) thread->detach();
}

// Setting the flag under the mutex closes the gap between the thread's test of woken and its
// sleep, where a bare notify would be lost. A call made before start is kept and makes the first
// pass immediate.
void wake() {
    Wake& w = wake_state();
    {
        std::lock_guard lock(w.mutex);
        w.woken = true;
    }
    w.cv.notify_one();
}

}  // namespace quillo::desktop::screenshot_upload
