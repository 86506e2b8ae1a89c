// The pointer-event track: mapping to the picture and to recording time, the clock anchor,
// pauses, window captures, and the document on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/FakeScreenPlatform.h"
#include "quillo/common/files.h"
#include "recording/InputEventRecorder.h"
#include "tests/support/media_fixtures.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using mediatest::kMs;
using mediatest::kSecond;

// A base well above zero leaves room for events that happen before the first frame.
constexpr std::int64_t kBase = 100 * kSecond;

// Gives each test its own directory, fake platform and timeline. dir is declared first because
// stopFile is built from it, and it is destroyed last. Recorders made here write into warnings, so
// they must not outlive the fixture.
struct Fixture {
    mediatest::TempDir dir;
    FakeScreenPlatform platform;
    std::vector<std::string> warnings;
    fs::path stopFile = dir.path / "stop.signal";
    std::shared_ptr<RecordingTimeline> timeline;

    Fixture() { timeline = std::shared_ptr<RecordingTimeline>(std::move(*RecordingTimeline::create(stopFile))); }

    std::unique_ptr<InputEventRecorder> make(CaptureGeometry geometry, std::optional<std::uint32_t> window = std::nullopt) {
        InputEventRecorder::Options o;
        // A short interval of 50 ms lets the periodic write happen within the tests' brief waits.
        o.flushIntervalSeconds = 0.05;
        o.warn = [this](std::string_view line) { warnings.emplace_back(line); };
        return std::make_unique<InputEventRecorder>(dir.path / "events.json", geometry, timeline, window, platform, o);
    }
    // Writes the pause file beside the stop file, as stop.signal.pause.json. The intervals are
    // inserted as raw text, so a test can also produce a broken file. It returns void because
    // ASSERT_TRUE needs that.
    void pauses(const std::string& intervals) {
        ASSERT_TRUE(files::write_atomic(stopFile.string() + ".pause.json",
                                        R"({"version":1,"intervals":)" + intervals + "}"));
    }
    json document() { return json::parse(mediatest::readFile(dir.path / "events.json")); }
};

PointerEvent at(PointerEvent::Kind kind, std::int64_t t, double x, double y) { return PointerEvent{kind, t, x, y}; }

// A 200 x 100 point region at (1000, 500) captured at two pixels per point.
const CaptureGeometry kRegion{Rect{1000, 500, 200, 100}, 2.0, 400, 200};

// Positions are fractions of the region: x 1,050 gives (1,050 - 1,000) / 200 = 0.25 and y 525
// gives (525 - 500) / 100 = 0.25. The scroll at (900, 700) would give -0.5 and 2, which are
// clamped to 0 and 1.
TEST(InputEventRecorder, EventsBeforeTheFirstFrameWaitAndPausesAreCutOut) {
    Fixture f;
    // Paused from 2 s to 5 s after the base.
    f.pauses(fmt::format(R"([{{"startHostTimeNs":{},"endHostTimeNs":{}}}])", kBase + 2 * kSecond, kBase + 5 * kSecond));
    auto r = f.make(kRegion);
    // This event has no recording time yet. It must be held until the anchor arrives and then
    // appear at t 0, not at -1,000 ms.
    r->handle(at(PointerEvent::Kind::move, kBase - kSecond, 1050, 525));          // before the first frame
    r->setClockAnchor(kBase, 1'000'000'000, kBase);
    r->handle(at(PointerEvent::Kind::leftDown, kBase, 1100, 550));                 // at the anchor
    r->handle(at(PointerEvent::Kind::rightUp, kBase + 3 * kSecond, 1100, 550));    // paused: dropped
    r->handle(at(PointerEvent::Kind::scroll, kBase + 6 * kSecond, 900, 700));      // after the pause
    // Its different time and its timescale of 1 would show up in the document's clock if a second
    // anchor were accepted.
    r->setClockAnchor(kBase + kSecond, 1, kBase + kSecond);                        // only the first counts
    auto events = r->recorded();
    using E = InputEventRecorder::RecordedEvent;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (E{0, "move", 0.25, 0.25, std::nullopt, std::nullopt, std::nullopt})) << "before: t 0";
    EXPECT_EQ(events[1], (E{0, "down", 0.5, 0.5, 0, std::nullopt, std::nullopt}));
    EXPECT_EQ(events[2], (E{3000, "scroll", 0, 1, std::nullopt, 0.0, 0.0})) << "6 s less the 3 s pause, clamped";

    // The argument ends up as cursorHidden in the document, which is how the repeated stop is told
    // apart further down.
    r->stop(true);
    auto doc = f.document();
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["clock"], (json{{"firstVideoSamplePtsValue", kBase},
                                  {"firstVideoSamplePtsTimescale", 1000000000},
                                  {"firstVideoSampleHostTimeNs", kBase}}));
    EXPECT_EQ(doc["display"], (json{{"capturePixelWidth", 400}, {"capturePixelHeight", 200}, {"pointScale", 2.0}}));
    ASSERT_EQ(doc["events"].size(), 3u);
    EXPECT_FALSE(doc["events"][0].contains("button"));
    EXPECT_FALSE(doc["events"][0].contains("dx"));
    EXPECT_EQ(doc["events"][1]["button"], 0);
    EXPECT_FALSE(doc["events"][2].contains("button"));
    EXPECT_TRUE(doc["events"][2].contains("dy"));
    // After the stop nothing changes any more.
    r->handle(at(PointerEvent::Kind::move, kBase + 7 * kSecond, 1050, 525));
    // The opposite argument makes a second write visible: cursorHidden would change to false.
    r->stop(false);
    EXPECT_EQ(r->recorded().size(), 3u);
    EXPECT_EQ(f.document()["cursorHidden"], true) << "the second stop writes nothing";
}

// The expected value is the point's offset in the window, times the scale, plus the content's
// offset in the picture, divided by the picture size. For x that is (250 - 100) × 1 + 10 = 160 of
// 400, for y (200 - 100) × 1 + 10 = 110 of 300.
TEST(InputEventRecorder, WindowCapturesFollowTheWindowAndItsContent) {
    Fixture f;
    // A 300 x 200 window whose content sits 10 px in within a 400 x 300 picture.
    f.platform.liveWindowFrames[42] = Rect{100, 100, 300, 200};
    auto r = f.make(CaptureGeometry{Rect{100, 100, 300, 200}, 1.0, 400, 300}, 42u);
    StreamFrame frame;
    frame.contentRect = Rect{10, 10, 300, 200};
    frame.scaleFactor = 1.0;
    r->updateCaptureContentRect(frame);
    auto p = r->normalize(250, 200);
    EXPECT_DOUBLE_EQ(p.first, 160.0 / 400);
    EXPECT_DOUBLE_EQ(p.second, 110.0 / 300);
    // The window moves 50 points right: the same screen point is now further left in it.
    f.platform.liveWindowFrames[42] = Rect{150, 100, 300, 200};
    r->refreshWindowFrame();
    // With the window's left edge at 150, x becomes (250 - 150) × 1 + 10 = 110.
    EXPECT_DOUBLE_EQ(r->normalize(250, 200).first, 110.0 / 400);
    // Unusable updates keep the last good values.
    frame.scaleFactor = 0;
    // A scale of zero and an empty window rectangle must both be rejected; the result stays at 110
    // of 400 only if neither replaces the stored values.
    r->updateCaptureContentRect(frame);
    f.platform.liveWindowFrames[42] = Rect{0, 0, 0, 0};
    r->refreshWindowFrame();
    EXPECT_DOUBLE_EQ(r->normalize(250, 200).first, 110.0 / 400);

    // A display or region capture takes no content rectangle from frames.
    auto region = f.make(kRegion);
    // The scale is made usable again, so the frame can only be ignored because this recorder has
    // no window. The result is then plainly (1,100 - 1,000) / 200 = 0.5, without the content
    // offset of 10.
    frame.scaleFactor = 1.0;
    region->updateCaptureContentRect(frame);
    EXPECT_DOUBLE_EQ(region->normalize(1100, 550).first, 0.5);
}

// Runs the real thread, so unlike the tests that call handle directly it depends on actual time.
TEST(InputEventRecorder, TheTapThreadWritesTheDocumentEverySecondAndAtTheStop) {
    Fixture f;
    auto r = f.make(kRegion);
    r->start();
    // Three flush intervals, enough for a first document to exist before anything is anchored.
    std::this_thread::sleep_for(150ms);
    // Before anchoring: a zero clock and no events.
    auto early = f.document();
    EXPECT_EQ(early["clock"]["firstVideoSampleHostTimeNs"], 0);
    EXPECT_EQ(early["events"], json::array());
    // The anchor is taken from the running clock so that the pushed event, 10 ms later, falls just
    // after the first frame.
    const std::int64_t now = mono_ns(std::chrono::steady_clock::now());
    r->setClockAnchor(now, 1'000'000'000, now);
    f.platform.tap->push(at(PointerEvent::Kind::move, now + 10 * kMs, 1200, 600));
    // Polls for up to about one second instead of trusting a fixed delay. Parsing while the thread
    // keeps writing also requires each read to find a complete document, since a partial one would
    // make the parser throw.
    for (int i = 0; i < 100 && f.document()["events"].empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.document()["events"].size(), 1u) << "a periodic write";
    r->stop(false);
    EXPECT_EQ(f.document()["cursorHidden"], false);
    EXPECT_TRUE(f.warnings.empty());
    for (const auto& e : fs::directory_iterator(f.dir.path))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << "written through a temporary";
}

// A refused tap must not prevent the document: stop still writes it, with an empty event list, and
// the single warning explains why.
TEST(InputEventRecorder, WithoutATapTheTrackIsEmptyAndSaysSo) {
    Fixture f;
    f.platform.tapError = Error("XInput2 is not available on this display.");
    auto r = f.make(kRegion);
    r->start();
    r->stop(true);
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_EQ(f.warnings[0], "warning: listen-only CGEventTap not permitted; event track will be empty");
    EXPECT_EQ(f.document()["events"], json::array());
}

TEST(InputEventRecorder, AnUnreadablePauseStateDropsTheEventsThatNeedIt) {
    Fixture f;
    auto r = f.make(kRegion);
    r->setClockAnchor(kBase, 1'000'000'000, kBase);
    // The single bracket leaves the pause file as invalid JSON. Without the pauses, the recording
    // time of an event one second after the anchor cannot be worked out, so it has to be dropped
    // rather than stored with a wrong time.
    f.pauses("[");
    r->handle(at(PointerEvent::Kind::move, kBase + kSecond, 1050, 525));
    EXPECT_TRUE(r->recorded().empty());
    // A document that cannot be written is a warning, and the old one stays.
    fs::create_directories(f.dir.path / "events.json");
    // A directory now occupies the document's path, so the write at the stop cannot put a file
    // there.
    r->stop(true);
    // Exactly one warning also shows that the event dropped earlier was not reported through warn.
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_TRUE(f.warnings[0].starts_with("warning: failed to write events.json: ")) << f.warnings[0];
}

}  // namespace
}  // namespace quillo::capture
