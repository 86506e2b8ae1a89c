// Recovery of an interrupted take: its playlists, manifest and thumbnail rebuilt from the
// complete fragments on disk, so that it looks like a take that ended normally. A take that
// passes the finished-take check and has no interruption marker is left untouched; saved
// fragments are never changed or deleted.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quillo/common/result.h"
#include "quillo/common/timer.h"
#include "recovery/RecordingRecoveryFragments.h"
#include "take/CapturedSegment.h"
#include "upload/recording-upload-job.h"

namespace quillo::capture::RecordingRecovery {

inline constexpr std::string_view kInterruptedMarkerFileName = ".capture-interrupted";
inline constexpr std::uint64_t kCaptureRequestReadLimit = 16 * 1024;
inline constexpr std::string_view kRecoveredSource = "Recovered screen capture";
inline constexpr std::string_view kRecoveredWarning =
    "Recovered a partial recording from saved media after capture was interrupted.";
inline constexpr std::string_view kNoVideoFragments = "The recording has no complete video fragments to recover.";
inline constexpr std::string_view kAudioNotRecovered =
    "Saved audio could not be recovered; the saved video was retained.";
inline constexpr std::string_view kNoAudioRequest =
    "The original audio request was not recorded; recovery used only the saved tracks.";
inline constexpr std::string_view kRequestedAudioMissing =
    "Audio was requested, but no complete audio fragments could be recovered.";
inline constexpr std::string_view kThumbnailWarning =
    "warning: A preview image could not be recovered; the recording can still be opened.";

struct RecoverySettings {
    // How long the thumbnail may take before recovery goes on without it.
    std::chrono::milliseconds thumbnailTimeout{3'000};
    // Receives the warning line (standard output when unset).
    std::function<void(const std::string&)> printLine;
    // Test hook: runs on the thumbnail's thread before it decodes.
    std::function<void()> beforeThumbnail;
    // Measures the thumbnail's limit; a timer service of its own when unset.
    TimerService* timers = nullptr;
};

// Rebuilds the take in directory (the folder as the command line names it).
Status recover(const std::filesystem::path& directory, const RecoverySettings& settings = {});

// capture-request.json of the take, when it reads and decodes; never fails.
std::optional<CaptureRequest> readRequest(const std::filesystem::path& root);

// The first picture of the fragment as JPEG bytes, decoded from memory: the init segment and
// the fragment are joined in an anonymous memory file, never in a file on disk. A set cancel
// flag ends the decoding.
Result<std::string> thumbnailJPEG(const std::filesystem::path& root, const Track& video,
                                  const CapturedSegment& segment, const std::atomic<bool>* cancel = nullptr);

// Output admission of output, then thumbnailJPEG written there atomically.
Status writeThumbnail(const std::filesystem::path& root, const Track& video, const CapturedSegment& segment,
                      const std::filesystem::path& output);

}  // namespace quillo::capture::RecordingRecovery
