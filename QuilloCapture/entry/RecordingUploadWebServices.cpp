/*
 * Connects the entry's upload interface to the job file store, the upload run, the web client and
 * recovery. One set of client settings and one output serve them, so their lines end up in the
 * same place.
 */
#include "entry/RecordingUploadWebServices.h"

#include "recovery/recording-recovery.h"
#include "upload/recording-upload-job.h"

namespace quillo::capture {

// The output is held by reference and must outlive this object. The default printLine captures
// this, so the object must stay where it was built and outlive the runs and clients it makes.
RecordingUploadWebServices::RecordingUploadWebServices(CaptureOutput& out, RecordingUploadClientSettings client)
    : out_(out), client_(std::move(client)) {
    // A printLine given by the caller is kept; only an empty one is replaced.
    if (!client_.printLine) client_.printLine = [this](const std::string& line) { out_.writeLine(line); };
}

Result<std::unique_ptr<RecordingUploadJobStore>> RecordingUploadWebServices::openJobStore(const JobStoreOpening& opening) {
    return RecordingUploadJobFileStore::open(opening);
}

std::unique_ptr<RecordingUploadRun> RecordingUploadWebServices::makeUploadRun(const RecordingUploadOptions& options,
                                                                              RecordingUploadJobStore& store,
                                                                              const std::filesystem::path& takeFolder) {
    RecordingUploadRunSettings settings;
    settings.client = client_;
    // The store stays the caller's; the run gets only a reference.
    return std::make_unique<RecordingUploadWebRun>(options, store, takeFolder, settings);
}

std::unique_ptr<RecordingUploadClient> RecordingUploadWebServices::makeUploadClient(const RecordingUploadOptions& options,
                                                                                    RecordingUploadJobStore& store) {
    return std::make_unique<RecordingUploadWebClient>(options, store, UploadArtifactBuilder{}, client_);
}

Status RecordingUploadWebServices::recover(const std::filesystem::path& takeFolder) {
    RecordingRecovery::RecoverySettings settings;
    settings.printLine = [this](const std::string& line) { out_.writeLine(line); };
    return RecordingRecovery::recover(takeFolder, settings);
}

}  // namespace quillo::capture
