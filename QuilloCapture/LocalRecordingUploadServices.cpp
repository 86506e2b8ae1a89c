/*
 * Only the job store does real work here; the other operations return an error value instead of
 * throwing or handing out a null pointer, so a caller goes through its usual failure path.
 */
#include "LocalRecordingUploadServices.h"

#include "CaptureErrors.h"
#include "recording-upload-job.h"

namespace quillo::capture {

namespace {

Error notAvailable(std::string_view command) { return cliError(fmt::format("{} is not available in this build.", command)); }

// makeUploadRun returns a bare pointer and cannot report an error, so the refusal waits for
// start(). Entry::record checks that result before it begins to capture.
class UnavailableRun final : public RecordingUploadRun {
public:
    Status start() override { return std::unexpected(notAvailable("upload")); }
    Result<RecordingUploadResult> complete() override { return std::unexpected(notAvailable("upload")); }
    // Has to be harmless after a failed start(), because the failure path of Entry::record cancels
    // a run that never began.
    void cancel() override {}
};

class UnavailableClient final : public RecordingUploadClient {
public:
    Result<RecordingUploadResult> finishUpload(const std::filesystem::path&) override {
        return std::unexpected(notAvailable("upload"));
    }
};

}  // namespace

Result<std::unique_ptr<RecordingUploadJobStore>> LocalRecordingUploadServices::openJobStore(
    const JobStoreOpening& opening) {
    return RecordingUploadJobFileStore::open(opening);
}

std::unique_ptr<RecordingUploadRun> LocalRecordingUploadServices::makeUploadRun(const RecordingUploadOptions&,
                                                                                RecordingUploadJobStore&,
                                                                                const std::filesystem::path&) {
    return std::make_unique<UnavailableRun>();
}

std::unique_ptr<RecordingUploadClient> LocalRecordingUploadServices::makeUploadClient(const RecordingUploadOptions&,
                                                                                      RecordingUploadJobStore&) {
    return std::make_unique<UnavailableClient>();
}

// Entry::recover returns on this error, so finishRecovery() is not reached and no recovered id is
// printed.
Status LocalRecordingUploadServices::recover(const std::filesystem::path&) {
    return std::unexpected(notAvailable("recover"));
}

}  // namespace quillo::capture
