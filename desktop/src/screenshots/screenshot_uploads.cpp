/*
 * Connects the account's upload jobs to the screenshot artifacts. An upload reads the account,
 * prepares a job, marks the artifact as uploading, runs the attempts on the calling thread and
 * stores the result, announcing each stored state to the pages. The resume host does the same last
 * step for jobs taken up again later, through the same mapping from outcome to state. The services
 * at the end lend the account's credential functions to the auth store.
 */
#include "screenshots/screenshot_uploads.h"

#include "account/api_transport.h"
#include "account/desktop_credentials.h"
#include "account/screenshot_upload.h"
#include "account/screenshot_upload_job.h"

namespace quillo::desktop::screenshot {

namespace {

namespace up = screenshot_upload;
using screenshot_artifacts::UploadFailed;
using screenshot_artifacts::UploadUploaded;
using screenshot_artifacts::UploadUploading;

// The account of one call: the caller's own key and base URL, when it gave them, over the stored
// ones. Read afresh at every checkpoint, so a sign-out without hints still stops the attempts.
up::AccountSource account_source(ScreenshotAuthStore& auth, std::optional<std::string> key,
                                 std::optional<std::string> url) {
    // The source owns the key and URL but only refers to the auth store, which must outlive it.
    // Each call resolves again, and a failure there is returned to whoever asked.
    return [&auth, key = std::move(key), url = std::move(url)]() -> Result<up::Account> {
        ResolvedScreenshotAuth resolved = TRY(auth_context(auth, key, url));
        return up::Account{std::move(resolved.api_base_url), std::move(resolved.access_key)};
    };
}

// Success carries the share link; failure carries the job's message, a space and the retry suffix.
screenshot_artifacts::ScreenshotUploadState state_of(const up::ScreenshotUploadJob& job, const up::Outcome& outcome) {
    if (outcome) return UploadUploaded{job.screenshot_id, up::share_url(job)};
    return UploadFailed{outcome.error().message + " " + std::string(up::kRetrySuffix)};
}

}  // namespace

Result<ScreenshotArtifact> AccountScreenshotUploads::upload(shell::Application& app, ScreenshotArtifactStore& store,
                                                            ScreenshotAuthStore& auth, const ScreenshotArtifact& given,
                                                            const std::optional<std::string>& access_key,
                                                            const std::optional<std::string>& api_base_url) {
    // The store's record wins over the caller's copy, whose upload state may be out of date; the
    // copy serves only when the store has none.
    auto held = store.get(given.artifact_id);
    ScreenshotArtifact artifact = held ? *held : given;
    // An upload under way or done is returned as it is, so a repeated request starts no second
    // job.
    if (std::holds_alternative<UploadUploading>(artifact.upload_state) ||
        std::holds_alternative<UploadUploaded>(artifact.upload_state))
        return artifact;
    const up::AccountSource source = account_source(auth, access_key, api_base_url);
    // Account and preparation are checked before the state changes, so a failure up to here leaves
    // the artifact's upload state as it was.
    const up::Account account = TRY(source());
    if (!account.access_key) return fail("{}", kSignInFirst);
    up::PreparedJob prepared = TRY(up::prepare(artifact.artifact_id, artifact.byte_size, artifact.temp_file(), account));

    // Stored and announced before the attempts begin, so the pages show progress and a later
    // request meets the early return above.
    ScreenshotArtifact shown = TRY(store.set_upload_state(artifact, UploadUploading{}));
    emit_artifact(app, shown);
    const up::Outcome outcome = up::run_attempts(prepared.guard, prepared.job, source);
    // Cancellation is checked before the outcome is used, so even an upload that succeeded is
    // answered as cancelled and gets no uploaded state.
    if (screenshot_upload_job::was_canceled(artifact.artifact_id)) {
        (void)screenshot_upload_job::cleanup_canceled(prepared.guard);
        return fail("{}", up::kCanceled);
    }
    ScreenshotArtifact done = TRY(store.set_upload_state(shown, state_of(prepared.job, outcome)));
    emit_artifact(app, done);
    return done;
}

bool AccountScreenshotUploads::was_canceled(std::string_view id) { return screenshot_upload_job::was_canceled(id); }

void AccountScreenshotUploads::wake() { up::wake(); }

// Both callbacks hold the application by reference and look its stores up on each call, so it must
// outlive the host.
up::ResumeHost resume_host(shell::Application& app) {
    up::ResumeHost host;
    host.account = [&app]() -> Result<up::Account> {
        auto auth = app.state<ScreenshotAuthStore>();
        if (!auth) return fail("{}", kAuthUnavailable);
        ResolvedScreenshotAuth resolved = TRY(auth_context(*auth, std::nullopt, std::nullopt));
        return up::Account{std::move(resolved.api_base_url), std::move(resolved.access_key)};
    };
    host.report = [&app](const up::ScreenshotUploadJob& job, const up::Outcome& outcome) {
        auto store = app.state<ScreenshotArtifactStore>();
        if (!store) return;
        auto artifact = store->get(job.screenshot_id);
        // The artifact may have left the store since the job was saved; then there is nothing to
        // update or announce.
        if (!artifact) return;
        if (auto set = store->set_upload_state(*artifact, state_of(job, outcome))) emit_artifact(app, *set);
    };
    return host;
}

ScreenshotAuthServices account_auth_services() {
    ScreenshotAuthServices services;
    services.resolve_access_key = [](const std::optional<std::string>& credential) {
        // The view points into the caller's string and is meant for this call only; no credential
        // stays distinct from an empty one.
        return desktop_credentials::resolve(credential ? std::optional<std::string_view>(*credential) : std::nullopt);
    };
    services.validate_api_base_url = [](std::string_view url) {
        return api_transport::validate_credentialed_api_base_url(url);
    };
    services.wake_uploads = [] { up::wake(); };
    return services;
}

}  // namespace quillo::desktop::screenshot
