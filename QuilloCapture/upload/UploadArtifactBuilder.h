// Which local files of a take are uploaded, under which object keys and in which order, and
// the manifest that is uploaded in place of the local one. Every key is normalised and
// checked against the web API's upload contract before anything is sent.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"
#include "take/Manifest.h"
#include "upload/RecordingUploadRecords.h"
#include "upload/UploadInstructionsValidator.h"

namespace quillo::capture {

using UploadedKeySet = std::set<std::string, std::less<>>;

// "/"-separated, every part of "A-Za-z0-9._=@-"; backslashes read as "/", outer "/" dropped.
Result<std::string> normalizeObjectRelativeKey(std::string_view key);
// normalizeObjectRelativeKey, and the result must lie under "segments/".
Result<std::string> normalizeLocalArtifactKey(std::string_view key);
// The normalised relative key of an object key below prefix.
Result<std::string> relativeObjectKey(std::string_view objectKey, std::string_view prefix);
// The planned keys (required, then optional) as relative keys, without repeats, ascending.
Result<std::vector<std::string>> plannedRelativeUploadKeys(const UploadInstructions& instructions);
// The local file of a relative key (empty parts dropped).
std::filesystem::path fileURL(const std::filesystem::path& takeFolder, std::string_view relativeKey);
// A copy of the manifest whose keys are object keys under prefix.
Result<MediaManifest> rewritingObjectKeys(const MediaManifest& manifest, std::string_view prefix);

inline constexpr std::string_view kRewrittenManifestDescription = "rewritten manifest.json";
// The largest manifest.json the upload reads.
inline constexpr std::size_t kUploadManifestReadLimit = 64 * 1024 * 1024;

class UploadArtifactBuilder {
public:
    explicit UploadArtifactBuilder(UploadKeyPatternLimits limits = {}) : limits_(limits) {}

    // A finished take: the rewritten manifest, every file the manifest names and the planned
    // files outside "segments/", minus what was already uploaded.
    Result<std::vector<UploadArtifact>> buildUploadArtifacts(const std::filesystem::path& outputDirectory,
                                                             const APIRecording& session,
                                                             const UploadInstructions& uploadInstructions,
                                                             const UploadedKeySet& alreadyUploadedKeys) const;

    // While recording: initialisation segments and planned files outside "segments/" that
    // exist already, and the newly found segments whose files still exist.
    Result<std::vector<UploadArtifact>> buildBackgroundUploadArtifacts(
        const std::filesystem::path& outputDirectory, const UploadInstructions& uploadInstructions,
        const UploadedKeySet& alreadyUploadedKeys, const std::vector<std::string>& discoveredSegmentObjectKeys) const;

private:
    UploadKeyPatternLimits limits_;
};

}  // namespace quillo::capture
