// Stands in for a recording that is killed while it writes: opens the take as the record
// command does (job, capture request, state "recording"), then feeds synthetic screen frames
// and a tone to the segmented writer until it is killed.
//
//   capture_take_writer DIR [--audio]
//
// Frames advance 33 ms of media time every 11 ms of real time; segments are cut every 0.5 s.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "take/SegmentedMP4Writer.h"
#include "tests/support/media_fixtures.h"
#include "upload/recording-upload-job.h"

using namespace quillo::capture;
using namespace quillo::capture::mediatest;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: capture_take_writer DIR [--audio]\n");
        return 2;
    }
    const bool audio = argc > 2 && std::strcmp(argv[2], "--audio") == 0;
    RecordOptions options;
    options.outputDirectory = argv[1];
    options.captureSystemAudio = audio;
    auto store = RecordingUploadJobFileStore::open(options.outputDirectory, std::nullopt, true, false, false);
    if (!store) return std::fprintf(stderr, "%s\n", store.error().message.c_str()), 1;
    if (!(*store)->saveCaptureRequest(options) || !(*store)->setState(RecordingUploadJobState::recording, std::nullopt))
        return 1;
    auto plan = OutputPlan::prepare(options.outputDirectory, false);
    if (!plan) return std::fprintf(stderr, "%s\n", plan.error().message.c_str()), 1;

    SegmentedMP4Writer::Config c;
    c.plan = *plan;
    c.width = 320;
    c.height = 240;
    c.framesPerSecond = 30;
    c.segmentSeconds = 0.5;
    c.includeAudio = audio;
    c.timeline = std::shared_ptr<RecordingTimeline>(RecordingTimeline::create(std::nullopt).value());
    auto writer = SegmentedMP4Writer::create(std::move(c));
    if (!writer) return std::fprintf(stderr, "%s\n", writer.error().message.c_str()), 1;

    const std::int64_t base = 100 * kSecond, frame = kSecond / 30;
    std::printf("writing\n");
    std::fflush(stdout);
    for (std::int64_t i = 0;; ++i) {
        (*writer)->appendVideoSampleBuffer(ScreenFrame{base + i * frame, syntheticScreen(320, 240, static_cast<int>(i))});
        if (audio) {
            AudioBuffer b;
            b.ptsNs = base + i * frame;
            b.samples = tone(i * 1600, 1600);
            (*writer)->appendAudioSampleBuffer(b);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(11));
    }
}
