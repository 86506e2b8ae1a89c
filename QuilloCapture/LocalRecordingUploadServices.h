// The take's upload job without the upload itself: the job file store of the take folder, and
// an upload, client and recovery that report they are not available in this build. Local
// recordings need only the store; the upload side replaces the rest.
#pragma once

#include "CaptureServices.h"

namespace quillo::capture {

class LocalRecordingUploadServices final : public RecordingUploadServices {
public:
    Result<std::unique_ptr<RecordingUploadJobStore>> openJobStore(const JobStoreOpening& opening) override;
    std::unique_ptr<RecordingUploadRun> makeUploadRun(const RecordingUploadOptions& options,
                                                      RecordingUploadJobStore& store,
                                                      const std::filesystem::path& takeFolder) override;
    std::unique_ptr<RecordingUploadClient> makeUploadClient(const RecordingUploadOptions& options,
                                                            RecordingUploadJobStore& store) override;
    Status recover(const std::filesystem::path& takeFolder) override;
};

}  // namespace quillo::capture
