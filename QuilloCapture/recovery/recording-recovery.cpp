/*
 * Rebuilds the playlists, manifest and thumbnail of an interrupted take from its surviving
 * fragments. The order carries the guarantees: temporary leftovers go first, a finished take
 * without a marker returns early, then everything is read and admitted before playlists and
 * manifest are written. The marker is removed only after the manifest is in place, so a run that
 * stops earlier is done again in full by the next one. Warnings collected while reading travel
 * with the tracks to the manifest writer, while a failed thumbnail only prints a line.
 */
#include "recovery/recording-recovery.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "frames/video-frame-source.h"
#include "protocol/CLI.h"
#include "quillo/common/fd.h"
#include "quillo/common/files.h"
#include "recovery/RecordingRecoveryTakeCheck.h"
#include "still/JpegEncoder.h"
#include "take/OutputPlan.h"
#include "take/RecordingArtifactWriter.h"
#include "take/RecordingRecoveryFileAccess.h"
#include "take/StopTimeout.h"

namespace quillo::capture::RecordingRecovery {

namespace fs = std::filesystem;

namespace {

// Bounds each side of the picture, both when the video is looked up and when the frame is scaled.
constexpr int kMaxPictureSide = 16384;
constexpr int kThumbnailQuality = 82;

void print(const RecoverySettings& settings, const std::string& line) {
    if (settings.printLine) {
        settings.printLine(line);
    } else {
        std::fputs((line + "\n").c_str(), stdout);
        // Flushed at once, because standard output is held in a buffer when it goes to a pipe.
        std::fflush(stdout);
    }
}

// Given a null buffer, realpath allocates the result itself, so it is copied into a path and then
// freed. It fails when the folder does not exist.
Result<fs::path> resolvedRoot(const fs::path& directory) {
    char* resolved = ::realpath(directory.c_str(), nullptr);
    if (!resolved) return std::unexpected(posixError(directory, errno));
    fs::path root = CLI::standardized(fs::path(resolved));
    std::free(resolved);
    return root;
}

// Uses stat rather than lstat, so a symbolic link counts as existing only when its target does.
// Any other stat failure reads as missing too.
bool existsFollowingLinks(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The take files that the capture program writes atomically, by folder. A writer killed before
// its rename leaves "{name}.{letters}.tmp" beside them; only those, as regular files, are ours to
// remove (the take's ownership lock keeps every other writer of them out meanwhile).
bool writtenHere(std::string_view folder, std::string_view name) {
    if (folder.empty()) return name == "manifest.json" || name == "thumbnail.jpg" || name == "events.json";
    if (folder == "segments") return name == "playlist.m3u8";
    if (name == "playlist.m3u8" || name == "init.mp4") return true;
    std::string_view digits = name;
    if (!digits.starts_with("segment_") || !digits.ends_with(".m4s")) return false;
    // Drops the 8 characters of "segment_" and the 4 of ".m4s": "segment_007.m4s" has 15
    // characters and leaves "007". A name without digits leaves nothing and is refused below.
    digits = digits.substr(8, digits.size() - 12);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Best effort: a folder that is missing or cannot be listed is skipped, and a failed removal is
// ignored, so leftovers never stop a recovery.
void sweepTemporarySiblings(const fs::path& root) {
    for (std::string_view folder : {"", "segments", "segments/video", "segments/audio"}) {
        const fs::path dir = folder.empty() ? root : root / folder;
        struct stat st {};
        // lstat keeps the sweep out of a folder that is really a symbolic link, whose files may
        // belong to something else.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        auto names = files::entry_names(dir);
        if (!names) continue;
        for (const auto& name : *names) {
            // The suffix is 13 characters: a dot, eight letters and ".tmp".
            // "segment_002.m4s.abcdefgh.tmp" thus leaves the base "segment_002.m4s".
            if (!name.ends_with(".tmp") || name.size() < 13) continue;
            const std::string_view base = std::string_view(name).substr(0, name.size() - 13);
            if (!writtenHere(folder, base) || !files::is_atomic_temp_of(name, base)) continue;
            if (::lstat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink((dir / name).c_str());
        }
    }
}

struct SalvagedAudio {
    Track track;
    std::vector<CapturedSegment> segments;
};

// Audio is optional, so no outcome here is an error. A missing folder gives nothing silently, an
// unreadable track or fragment folder adds a warning, and a track without usable fragments gives
// nothing beyond what readSegments itself warned about.
std::optional<SalvagedAudio> salvageAudio(const fs::path& root, std::vector<std::string>& warnings) {
    struct stat st {};
    if (::lstat((root / "segments" / "audio").c_str(), &st) != 0) return std::nullopt;
    auto track = readTrack(root, "audio", MediaType::audio);
    if (!track) {
        warnings.emplace_back(kAudioNotRecovered);
        return std::nullopt;
    }
    auto fragments = readSegments(root, *track, warnings);
    if (!fragments) {
        warnings.emplace_back(kAudioNotRecovered);
        return std::nullopt;
    }
    if (fragments->segments.empty()) return std::nullopt;
    return SalvagedAudio{std::move(*track), std::move(fragments->segments)};
}

}  // namespace

// Missing and undecodable requests look the same to the caller. recover then still tries the
// audio, since it cannot know whether any was asked for.
std::optional<CaptureRequest> readRequest(const fs::path& root) {
    auto bytes = readData(root, kCaptureRequestFileName, kCaptureRequestReadLimit);
    if (!bytes) return std::nullopt;
    auto request = decodeCaptureRequest(*bytes);
    if (!request) return std::nullopt;
    return *request;
}

Result<std::string> thumbnailJPEG(const fs::path& root, const Track& video, const CapturedSegment& segment,
                                  const std::atomic<bool>* cancel) {
    auto init = TRY(readData(root, video.initKey, kInitSegmentReadLimit));
    auto fragment = TRY(readData(root, segment.relativeKey, kFragmentReadLimit));

    // An anonymous file in memory: the demuxer reads it like a file, and it leaves nothing behind.
    UniqueFd memory(::memfd_create("quillo-recovery-thumbnail", MFD_CLOEXEC));
    if (!memory) return std::unexpected(errno_error("Could not create the thumbnail source"));
    // The init segment must come first: it describes the track that the fragment's samples refer
    // to.
    TRY(write_all(memory.get(), init));
    TRY(write_all(memory.get(), fragment));
    const auto size = static_cast<std::int64_t>(init.size() + fragment.size());
    init = {};
    fragment = {};

    VideoFrameSource source;
    TRY(source.open(memory.get(), size, cancel));
    TRY(source.findVideo(kMaxPictureSide, std::int64_t{kMaxPictureSide} * kMaxPictureSide));
    std::vector<frame_extraction::Sample> samples;
    // The fragment's earliest sample is the first one the joined file presents.
    auto timeline = TRY(source.readTimeline(samples));
    TRY(source.openDecoder());
    AVFrame* frame = TRY(source.frameAt(timeline.start));
    auto image = scaledImage(frame, kMaxPictureSide, source.quarterTurns());
    // Released before the image is tested, so that the error return below does not leave the frame
    // behind.
    releaseFrame(frame);
    if (!image) return std::unexpected(image.error());
    // The third argument is the row length: three bytes per pixel without padding, so 5760 bytes
    // for a width of 1920.
    auto jpeg = encodeJPEG(image->pixels.data(), image->width, image->width * 3, image->height, JpegPixels::rgb,
                           kThumbnailQuality);
    if (!jpeg) return fail(std::string(kInvalidFragment));
    return std::move(*jpeg);
}

// The output is admitted before the decoding, so a refused path costs no work. Unlike the
// thumbnail step of recover, this has no time limit and no cancel flag.
Status writeThumbnail(const fs::path& root, const Track& video, const CapturedSegment& segment,
                      const fs::path& output) {
    TRY(validateOutput(output, root));
    auto jpeg = TRY(thumbnailJPEG(root, video, segment));
    return files::write_atomic(output, jpeg);
}

Status recover(const fs::path& directory, const RecoverySettings& settings) {
    // Runs on the path as given, because a symbolic link in it can no longer be seen once realpath
    // has resolved it.
    TRY(checkDirectory(directory));
    const fs::path root = TRY(resolvedRoot(directory));
    const OutputPlan plan = OutputPlan::forRoot(root);
    const std::string marker(kInterruptedMarkerFileName);

    sweepTemporarySiblings(root);
    auto markerKind = TRY(lookup(root, marker));
    const bool interrupted = markerKind != EntryKind::missing;
    // The marker outweighs a valid manifest. A run killed after writing the manifest but before
    // removing the marker leaves both, and is repeated.
    if (!interrupted && hasValidManifest(root)) return {};

    // Video is required, so a failure here or in its fragments ends the recovery; audio trouble
    // only adds warnings.
    Track video = TRY(readTrack(root, "video", MediaType::video));
    std::vector<std::string> warnings{std::string(kRecoveredWarning)};
    auto videoFragments = TRY(readSegments(root, video, warnings));
    if (videoFragments.segments.empty()) return fail(std::string(kNoVideoFragments));
    auto request = readRequest(root);
    // A take whose request asked for no audio has none to salvage: its empty audio folder is
    // no failed audio.
    const bool audioAskedFor = !request || request->requestedSystemAudio || request->requestedMicrophone;
    auto audio = audioAskedFor ? salvageAudio(root, warnings) : std::nullopt;

    // An audio track that failed to read can leave two warnings: one from salvageAudio about the
    // saved files and this one about the request.
    if (!request) warnings.emplace_back(kNoAudioRequest);
    else if ((request->requestedSystemAudio || request->requestedMicrophone) && !audio)
        warnings.emplace_back(kRequestedAudioMissing);

    RecordOptions options = RecordOptions::defaults();
    options.outputDirectory = root;
    // The rate the take was recorded at; the samples' durations vary with the screen, so the
    // rule over them is only the fallback for takes that did not note it.
    options.framesPerSecond =
        request && request->framesPerSecond ? *request->framesPerSecond : video.frameRate.value_or(videoFragments.frameRate);
    // Starts from 0 instead of the default so that the longest recovered fragment wins: 2.0, 2.0
    // and 0.7 s give 2.0.
    options.segmentSeconds = 0;
    for (const auto& s : videoFragments.segments) options.segmentSeconds = std::max(options.segmentSeconds, s.duration);
    options.captureSystemAudio = request && request->requestedSystemAudio;
    if (request && request->requestedMicrophone) options.microphoneDeviceID = "recovered-request";

    // Every admission test before the first write: a refused take stays exactly as it was.
    TRY(validateOutput(plan.manifestURL, root));
    TRY(validateOutput(plan.playlistURL, root));
    // The media playlists in the track folders are written only with audio; without it
    // plan.playlistURL is the only playlist.
    if (audio) {
        TRY(validateOutput(plan.videoSegmentsDirectory / "playlist.m3u8", root));
        TRY(validateOutput(plan.audioSegmentsDirectory / "playlist.m3u8", root));
    }
    // The upload job must read and decode, since the manifest's creation time is taken from it.
    // Failing here still leaves the playlists and manifest as they were.
    auto jobBytes = TRY(readData(root, kUploadJobFileName, kUploadJobReadLimit));
    auto job = TRY(decodeUploadJob(jobBytes));
    // The marker is tested now although it is unlinked much later, so that a problem with it shows
    // before anything is written.
    if (interrupted) TRY(file(root, marker));
    TRY(RecordingUploadJobFileStore::checkCancellation(root));

    RecordingArtifactWriter writer{plan, audio ? audio->track.sampleRate : 0, audio ? audio->track.channels : 0};
    // The master playlist names the video codec; it must be readable before anything is written.
    if (audio) TRY(writer.videoCodec(video.initKey));

    // The warnings go along here, so a new one has to be added above this line to reach the
    // manifest.
    CapturedTracks tracks{videoFragments.segments, audio ? audio->segments : std::vector<CapturedSegment>{}, warnings};
    if (audio) {
        // Both media playlists are written before the master that names them.
        TRY(RecordingArtifactWriter::writeMediaPlaylist(plan.videoSegmentsDirectory / "playlist.m3u8", video.initKey,
                                                        tracks.video, true));
        TRY(RecordingArtifactWriter::writeMediaPlaylist(plan.audioSegmentsDirectory / "playlist.m3u8",
                                                        audio->track.initKey, tracks.audio, true));
        TRY(writer.writeMasterPlaylist(video.width, video.height, options.framesPerSecond, video.initKey, tracks));
    } else {
        TRY(RecordingArtifactWriter::writeMediaPlaylist(plan.playlistURL, video.initKey, tracks.video, false));
    }
    const WallTime createdAt{std::chrono::milliseconds(job.createdAtUnixMs)};
    // Comes after the playlists because hasValidManifest tests them against it: a manifest present
    // without them would describe an unfinished take.
    TRY(writer.writeManifest(video.initKey, audio ? std::optional<std::string>(audio->track.initKey) : std::nullopt,
                             tracks, video.width, video.height, options, std::string(kRecoveredSource), createdAt));

    // A failure here fails the recovery although the take is rebuilt, and the next run repeats it.
    // The thumbnail comes later on purpose of order: without one the take still counts as
    // finished.
    if (interrupted && ::unlink((root / marker).c_str()) != 0) return std::unexpected(posixError(root / marker, errno));

    // An existing thumbnail is kept, even when the rest of the take was rebuilt.
    if (!existsFollowingLinks(plan.thumbnailURL)) {
        // Inside the lambda TRY returns to made instead of leaving recover, so every thumbnail
        // error ends in the one printed warning.
        auto made = [&]() -> Status {
            TRY(validateOutput(plan.thumbnailURL, root));
            // The decoding races its time limit on a thread of its own; only this thread writes
            // the result, so nothing is written once the limit has passed.
            std::optional<RealTimerService> ownTimers;
            TimerService* timers = settings.timers;
            if (!timers) timers = &ownTimers.emplace("quillo-recovery-timer");
            // Shared and captured by value, like the other inputs: after a timeout the decoding
            // thread may still be running when this scope is gone.
            auto cancel = std::make_shared<std::atomic<bool>>(false);
            auto jpeg = withStopTimeout<std::string>(
                std::chrono::duration<double>(settings.thumbnailTimeout).count(), "recovering thumbnail",
                [root, video, segment = tracks.video.front(), cancel, hook = settings.beforeThumbnail] {
                    if (hook) hook();
                    return thumbnailJPEG(root, video, segment, cancel.get());
                },
                *timers);
            // Reached on a timeout as well as on a decoding error; setting the flag is harmless
            // when the thread has already ended.
            if (!jpeg) {
                // A decoding that is still running stops at its next read.
                cancel->store(true);
                return std::unexpected(jpeg.error());
            }
            return files::write_atomic(plan.thumbnailURL, *jpeg);
        }();
        if (!made) print(settings, std::string(kThumbnailWarning));
    }
    return {};
}

}  // namespace quillo::capture::RecordingRecovery
