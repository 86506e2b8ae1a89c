// Screen frames and mixed audio of one recording become fragmented MP4 segments in the take
// folder while the recording runs: H.264 video and AAC audio as two separate renditions, each
// an initialisation segment plus numbered media segments, written durably as they are cut.
// A video segment starts with a key frame and ends after segmentSeconds or the key interval's
// frames, whichever comes first; a key frame the encoder puts at a scene change starts the next
// segment early, so a key frame is never coded twice in a moment.
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillo/common/clock.h"
#include "quillo/common/result.h"
#include "quillo/common/serial_queue.h"
#include "take/CapturedSegment.h"
#include "take/OutputPlan.h"
#include "take/recording-timeline.h"
#include "types/MediaSamples.h"

namespace quillo::capture {

namespace detail {
class TrackWriter;
class PictureConverter;
struct HeldFrame;
}  // namespace detail

class SegmentedMP4Writer {
public:
    static constexpr double kCeilingBitsPerPixel = 1.0;

    struct Config {
        OutputPlan plan;
        int width = 0;
        int height = 0;
        std::int64_t framesPerSecond = 30;
        double segmentSeconds = 2.0;
        bool includeAudio = false;
        int audioSampleRate = 48000;
        int audioChannelCount = 2;
        std::shared_ptr<RecordingTimeline> timeline;

        // Encoder tuning, chosen by bench/recording_vs_ffmpeg.py: size and CPU against x264's
        // own defaults at the same preset, at a picture quality measured at least as good on
        // screen content.
        //   bframes=0, sync-lookahead=0: frames stay in order and none wait in a lookahead, so a
        //     segment can end after any frame;
        //   trellis=1: smaller at the same quality and CPU time;
        //   no-deblock: the loop filter smears the sharp edges of text and windows, which the
        //     frames after them then pay to mend (on a scrolling screen 13 % smaller at the
        //     same quality; on camera-like pictures a few per cent bigger);
        //   ref=1: with sharp references a second one saves nothing on screen content (the
        //     same take size in the same bench rounds), and each encoder holds one frame
        //     (10-16 MiB at 1920x1080) less;
        //   ipratio=2 with CRF 24: each segment's first picture, which its later frames only
        //     refine, is coded closer to the final quality (better quality at the same size).
        std::string x264Preset = "superfast";
        int x264Crf = 24;
        std::string x264Params = "bframes=0:sync-lookahead=0:ref=1:trellis=1:no-deblock=1:ipratio=2";
        int encoderThreads = 0;  // 0: by the picture's pixels per second
        // The video's peak segment bit rate (over any run of segments lasting half a target
        // duration or more) stays at or below this, bits per second, whatever the screen shows;
        // 0: kCeilingBitsPerPixel of the picture's pixels per second. Constant quality spends
        // what busy content needs up to it (busy screens reach 0.37 bits per pixel).
        double videoBitRateCeiling = 0;
        // The encoder thread is behind when its oldest waiting picture has waited this long (by
        // clock), or when four times as many seconds of frames wait; a frame that finds it
        // behind is left out and counted.
        double encoderBacklogSeconds = 0.25;
        const Clock* clock = nullptr;  // the system clock when unset
        // Runs on the encoder thread before each picture is encoded (tests hold it there).
        std::function<void()> beforeEncoding;
        // Audio buffers that start within this many samples of where the previous one ended
        // are taken as contiguous (clock jitter); larger gaps are filled with silence and
        // larger overlaps trimmed.
        int audioJitterSamples = 1024;
        // Progress lines for standard output ("warning: ..."); stdout when unset.
        std::function<void(const std::string&)> printLine;
    };

    enum class Lifecycle { initialized, writing, finishing, completed, cancelled };

    // Fails with "AVAssetWriter refused the H.264 video input." or
    // "AVAssetWriter refused the AAC audio input." when an encoder cannot be set up.
    static Result<std::unique_ptr<SegmentedMP4Writer>> create(Config config);
    ~SegmentedMP4Writer();

    SegmentedMP4Writer(const SegmentedMP4Writer&) = delete;
    SegmentedMP4Writer& operator=(const SegmentedMP4Writer&) = delete;

    // One captured frame with host timestamps.
    void appendVideoSampleBuffer(const ScreenFrame& frame);
    // The screen was idle at this host time: repeat the held frame when it is old enough.
    void appendStaticVideoFrame(std::int64_t hostTimeNs);
    // One mixed buffer timestamped in recording time.
    void appendAudioSampleBuffer(const AudioBuffer& buffer);
    // The recording time at which capture stopped; only the first call counts.
    void stopCapture(std::int64_t recordingTimeNs);

    // The kept fatal condition, if any.
    Status throwIfFailed();
    // Ends both renditions; returns the gap-free segments and the warnings.
    Result<CapturedTracks> finish(std::int64_t atRecordingTimeNs);
    void cancel();
    // Returns once everything handed to the encoder so far is encoded and its segments are on disk.
    void waitUntilWritten();
    // The usable prefix of what was captured so far.
    Result<CapturedTracks> recoverableTracks(std::vector<std::string> warnings);

    std::optional<std::int64_t> firstSamplePTS() const;
    std::optional<std::int64_t> firstSampleHostTimeNs() const;
    std::optional<std::int64_t> lastMappedVideoTime() const;
    std::int64_t frameDurationNs() const { return frameDurationNs_; }
    std::optional<std::string> initSegmentKey() const;
    std::optional<std::string> audioInitSegmentKey() const;
    Lifecycle lifecycle() const;
    // The encoded picture size: H.264 4:2:0 needs even sides, so an odd side loses a pixel.
    int encodedWidth() const { return encodedWidth_; }
    int encodedHeight() const { return encodedHeight_; }

    std::int64_t appendFailures() const;
    std::int64_t droppedAudioSamples() const;
    // Screen frames handed to the encoder, and those left out because it was behind.
    std::int64_t encodedVideoFrames() const;
    std::int64_t droppedVideoFrames() const;
    // Screen frames that were due while the recording ran but the capture did not take in time.
    std::int64_t missedVideoFrames() const;

private:
    explicit SegmentedMP4Writer(Config config);
    Status open();

    // Everything named *Locked runs with queueMutex_ held.
    void startSessionLocked(std::int64_t pts, std::int64_t mapped);
    bool appendHeldFrameLocked(std::int64_t endNs);
    // Whether the encoder thread takes another picture now.
    bool videoInputReadyLocked() const;
    // On an unchanged screen, when the held picture's segment ended by nowNs (output time): the
    // picture ends at the boundary and a copy stamped there is held instead. True when split.
    bool repeatHeldAtBoundaryLocked(std::int64_t nowNs);
    void onSegment(bool audio, bool init, std::string bytes, std::optional<double> duration,
                   std::optional<double> earliest);
    void print(const std::string& line) const;
    std::optional<RecordingTimelineSnapshot> takeSnapshot();
    Result<CapturedTracks> recoverableTracksLocked(std::vector<std::string> warnings);
    void cancelLocked();

    Config config_;
    std::int64_t frameRate_ = 1;
    std::int64_t frameDurationNs_ = 0;
    int encodedWidth_ = 0;
    int encodedHeight_ = 0;

    // The serial writer queue: every encoder call runs with it held. Recursive, so that a call
    // made from inside the queue runs directly.
    mutable std::recursive_mutex queueMutex_;
    std::atomic<bool> cancelRequested_{false};

    // Encoding, muxing and segment files run here, so that neither a slow frame nor a slow
    // disk holds up the capture.
    std::unique_ptr<SerialQueue> encoderQueue_;
    std::unique_ptr<SerialQueue> fileQueue_;
    const Clock* clock_ = nullptr;
    Duration backlogTime_{};
    std::size_t backlogFrames_ = 3;
    // When each picture waiting for the encoder thread was queued, oldest first.
    mutable std::mutex backlogMutex_;
    std::deque<MonoTime> queuedSince_;
    std::unique_ptr<detail::TrackWriter> videoWriter_;
    std::unique_ptr<detail::TrackWriter> audioWriter_;
    std::unique_ptr<detail::PictureConverter> converter_;

    // Writer queue state.
    Lifecycle lifecycle_ = Lifecycle::initialized;
    std::optional<std::int64_t> sessionStartTime_;
    std::unique_ptr<detail::HeldFrame> pendingVideoFrame_;
    std::optional<std::int64_t> captureEndTime_;
    std::int64_t appendFailures_ = 0;
    std::int64_t droppedAudioSamples_ = 0;
    std::atomic<std::int64_t> encodedVideoFrames_{0};
    std::atomic<std::int64_t> droppedVideoFrames_{0};
    std::atomic<std::int64_t> missedVideoFrames_{0};
    // Set by cancel: the encoder thread skips what is still queued.
    std::atomic<bool> encoderCancelled_{false};
    // Samples the encoder thread could not take (they count as failed appends).
    std::atomic<std::int64_t> rejectedOnEncoder_{0};
    std::optional<std::string> appendError_;

    // Guarded by segmentLock_.
    mutable std::mutex segmentLock_;
    std::optional<std::int64_t> firstSamplePTS_;
    std::optional<std::int64_t> firstSampleHostTimeNs_;
    int videoSegmentIndex_ = 0;
    int audioSegmentIndex_ = 0;
    std::vector<CapturedSegment> capturedVideoSegments_;
    std::vector<CapturedSegment> capturedAudioSegments_;
    std::optional<std::string> initSegmentKey_;
    std::optional<std::string> audioInitSegmentKey_;
    std::optional<std::string> segmentWriteError_;
    // The last sample the encoder thread refused while its rendition still ran.
    std::optional<std::string> encoderRejected_;
    std::optional<std::int64_t> lastMappedVideoTime_;
};

}  // namespace quillo::capture
