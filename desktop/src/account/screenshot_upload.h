// Puts a captured screenshot into the user's cloud library through a job on disk: the job is
// prepared once, then each attempt asks the web API for an upload session, PUTs the image to the
// signed storage URL and confirms it. Every request is preceded by a checkpoint: the job is still
// wanted and the account signed in is the job's own. The resume thread takes jobs up again later.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/api_transport.h"
#include "account/screenshot_upload_job.h"
#include "quillo/common/result.h"

namespace quillo::desktop::screenshot_upload {

namespace fs = std::filesystem;
using screenshot_upload_job::JobGuard;
using screenshot_upload_job::ScreenshotUploadJob;

inline constexpr std::string_view kRetrySuffix = "Saved for automatic retry.";
inline constexpr std::string_view kSignInFirst = "Sign in before uploading screenshots.";
inline constexpr std::string_view kNeedsKey = "Screenshot upload needs an access key.";
inline constexpr std::string_view kBusy = "Screenshot upload job is busy.";
inline constexpr std::string_view kDifferentJob = "Screenshot upload job has a different owner, origin, or image.";
inline constexpr std::string_view kCanceled = "Screenshot upload was canceled.";
inline constexpr std::string_view kSignInToResume = "Sign in to resume this upload.";
inline constexpr std::string_view kOtherAccount = "This upload is waiting for its original account.";
inline constexpr std::string_view kInvalidJson = "Screenshot API returned invalid JSON.";
inline constexpr std::string_view kDifferentScreenshot = "Screenshot API returned a different screenshot.";
inline constexpr std::string_view kNoInstructions = "Screenshot API did not return upload instructions.";
inline constexpr std::string_view kUntrusted = "Screenshot API returned an untrusted upload destination.";
inline constexpr std::string_view kBadHeader = "Screenshot upload API returned an invalid header.";
inline constexpr std::string_view kNotConfirmed = "Screenshot API did not confirm the upload.";
inline constexpr std::string_view kResumeThreadName = "quillo-screenshot-upload-resume";

// The account a call works for: the API base URL and the raw access key, when signed in.
struct Account {
    std::string api_base_url;
    std::optional<std::string> access_key;
};
// Reads the account afresh; asked before every request.
using AccountSource = std::function<Result<Account>()>;

struct UploadFailure {
    std::string message;
    bool retryable = false;
};
using Outcome = std::expected<void, UploadFailure>;

// The API base URL, "/share/" and the screenshot id.
std::string share_url(const ScreenshotUploadJob& job);
bool retryable_status(std::string_view status);
UploadFailure transport_failure(std::string message);

// The account signed in now, when it is the job's (origin and key fingerprint).
Result<Account> current_auth(const AccountSource& source, std::string_view origin, std::string_view fingerprint);

struct PreparedJob {
    JobGuard guard;
    ScreenshotUploadJob job;
};
// Checks the account and the image and prepares (or takes up) the job of the screenshot; the
// returned guard holds the owner lock.
Result<PreparedJob> prepare(std::string_view id, std::uint64_t byte_size, const fs::path& source,
                            const Account& account);

struct AttemptOptions {
    // Waits before the second, third and fourth attempt of one call.
    std::vector<std::chrono::milliseconds> retry_waits{std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(4)};
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};
// One attempt: markers, account, the booking on disk, the three requests, finish or clean-up.
Outcome attempt(const JobGuard& guard, ScreenshotUploadJob& job, const AccountSource& source,
                const AttemptOptions& options = {});
// The image check and up to four attempts, retrying only retryable failures.
Outcome run_attempts(const JobGuard& guard, ScreenshotUploadJob& job, const AccountSource& source,
                     const AttemptOptions& options = {});

// ---- resume ----

struct ResumeHost {
    // The account signed in now (no hints).
    AccountSource account;
    // A job's attempt ended (the screenshot was not withdrawn).
    std::function<void(const ScreenshotUploadJob& job, const Outcome& outcome)> report;
};
// One pass over the job folders: one attempt for every due job of the account (all of them when
// forced), and the clean-up of finished and withdrawn ones.
void resume_pending(const ResumeHost& host, bool forced, const AttemptOptions& options = {});
// The resume thread: a pass 30 s after the last one ended, or at once when woken.
void start(ResumeHost host);
void wake();

}  // namespace quillo::desktop::screenshot_upload
