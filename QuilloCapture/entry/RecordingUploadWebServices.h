// The take's upload job, the upload run, the upload client and recovery as the entry uses
// them: the job file store, the web API client and the rebuild of interrupted takes.
#pragma once

#include "entry/CaptureServices.h"
#include "protocol/QuilloCaptureEventEmitter.h"
#include "upload/RecordingUploadClient.h"

namespace quillo::capture {

class RecordingUploadWebServices final : public RecordingUploadServices {
public:
    // Progress, warning and recovery lines go to out, each flushed as it is written.
    explicit RecordingUploadWebServices(CaptureOutput& out, RecordingUploadClientSettings client = {});

    Result<std::unique_ptr<RecordingUploadJobStore>> openJobStore(const JobStoreOpening& opening) override;
    std::unique_ptr<RecordingUploadRun> makeUploadRun(const RecordingUploadOptions& options,
                                                      RecordingUploadJobStore& store,
                                                      const std::filesystem::path& takeFolder) override;
    std::unique_ptr<RecordingUploadClient> makeUploadClient(const RecordingUploadOptions& options,
                                                            RecordingUploadJobStore& store) override;
    Status recover(const std::filesystem::path& takeFolder) override;

private:
    CaptureOutput& out_;
    RecordingUploadClientSettings client_;
};

}  // namespace quillo::capture
