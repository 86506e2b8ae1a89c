// The record command from the parsed options to the finished take: permission and source, the
// pipeline (writer, mixer, microphone, thumbnail, event recorder, camera compositor, streams),
// the announcement, the wait for the stop file or the duration, the staged stop and the take's
// playlists, manifest and result record. Also the two source listings of the recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "entry/CaptureServices.h"
#include "platform/AudioPlatform.h"
#include "platform/ScreenPlatform.h"
#include "quillo/common/clock.h"
#include "quillo/common/timer.h"
#include "recording/InputEventRecorder.h"
#include "sources/CaptureSourceResolver.h"
#include "take/SegmentedMP4Writer.h"
#include "take/StopTimeout.h"

namespace quillo::capture {

struct RecorderSettings {
    StopStageLimits limits;
    // One pass of the wait loop.
    double waitPollSeconds = 0.2;
    // How often the event clock's anchor task looks for the first video frame.
    double anchorPollSeconds = 0.05;
    InputEventRecorder::Options events;
    std::string x264Preset = "superfast";
    int encoderThreads = 0;
    // Stands in for the writer's finish (tests of a failing or hanging finish).
    std::function<Result<CapturedTracks>(SegmentedMP4Writer& writer, std::int64_t atRecordingTimeNs)> finishWriter;
};

struct RecorderEnvironment {
    ScreenPlatform* screen = nullptr;
    AudioPlatform* audio = nullptr;
    ResolverEnvironment resolver;
    // The host clock (CLOCK_MONOTONIC) of pause intervals and sample times.
    const Clock* hostClock = &system_clock();
    // Stage time limits run on these timers; the recorder's own real timers when null.
    TimerService* timers = nullptr;
    // Lines for standard error (the event recorder's warnings).
    std::function<void(std::string_view)> warn;
    RecorderSettings settings;
};

class SegmentRecorder final : public ScreenSegmentRecorder {
public:
    explicit SegmentRecorder(RecorderEnvironment environment);

    Status listSources(CaptureOutput& out) override;
    Status listWindowsJSON(const WindowListOptions& options, CaptureOutput& out) override;
    Result<RecordingMetadataJSON> record(const RecordOptions& options, QuilloCaptureEventEmitter& emitter) override;

private:
    RecorderEnvironment env_;
};

// A duration as the progress lines print it: shortest round-trip text, ".0" for whole values.
std::string durationText(double seconds);

}  // namespace quillo::capture
