// The camera bubble painted into a single-window recording: where it lands, when frames are
// produced, and the failures of its inputs.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/FakeScreenPlatform.h"
#include "recording/window-camera-compositor.h"

namespace quillo::capture {
namespace {

// Host times are in nanoseconds, so the tests write offsets as multiples of kMs from a base of 5
// s.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kBase = 5'000'000'000;

ShareableWindow window(std::uint32_t id, Rect frame) {
    ShareableWindow w;
    w.windowID = id;
    w.frame = frame;
    w.onScreen = true;
    return w;
}

// argb: 0xAARRGGBB, stored as the bytes B, G, R, A.
std::shared_ptr<Image> solid(int w, int h, std::uint32_t argb) {
    // Colours are stored as given, without multiplying them by alpha. The compositor blends
    // premultiplied pixels, so a half-transparent colour would have to be passed already
    // multiplied; the opaque and fully zero values used here are the same either way.
    auto img = std::make_shared<Image>();
    img->width = w;
    img->height = h;
    img->pixels.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < img->pixels.size(); i += 4) {
        img->pixels[i] = static_cast<std::uint8_t>(argb);
        img->pixels[i + 1] = static_cast<std::uint8_t>(argb >> 8);
        img->pixels[i + 2] = static_cast<std::uint8_t>(argb >> 16);
        img->pixels[i + 3] = static_cast<std::uint8_t>(argb >> 24);
    }
    return img;
}

// Without a given content rectangle the whole picture counts as content, at one pixel per point.
// The image is moved into the frame last because the rectangle is worked out from it first.
StreamFrame frameOf(std::shared_ptr<Image> image, std::int64_t at, std::optional<Rect> content = std::nullopt) {
    StreamFrame f;
    f.status = FrameStatus::complete;
    f.hostTimeNs = at;
    f.contentRect = content.value_or(Rect{0, 0, double(image->width), double(image->height)});
    f.scaleFactor = 1.0;
    f.image = std::move(image);
    return f;
}

// By default the camera is at (420, 300) and the target at (100, 100) with the same size as the
// output, so the bubble lands at (320, 200) in the picture. At 30 frames per second the frame
// interval is 33.3 ms.
struct Fixture {
    FakeScreenPlatform platform;
    PreparedCaptureSource source;
    RecordOptions options;
    Fixture(Rect target = {100, 100, 400, 300}, Rect camera = {420, 300, 60, 60}) {
        platform.content.windows = {window(10, target), window(20, camera)};
        source.width = 400;
        source.height = 300;
        source.filter.singleWindow = 10;
        options.captureWindowId = 10;
        options.exceptWindowId = 20;
        options.framesPerSecond = 30;
    }
    // The compositor goes on asking this fixture's platform for window positions, so the fixture
    // must outlive it. Both the result and the pointer in it are checked, since prepare() can
    // succeed with nullptr.
    std::unique_ptr<WindowCameraCompositor> make() {
        auto c = WindowCameraCompositor::prepare(platform.content, options, source, platform);
        EXPECT_TRUE(c && *c);
        return c ? std::move(*c) : nullptr;
    }
};

TEST(WindowCameraCompositor, PreparedOnlyForAWindowWithACameraThatBothExist) {
    Fixture f;
    RecordOptions noCamera = f.options;
    noCamera.exceptWindowId.reset();
    auto none = WindowCameraCompositor::prepare(f.platform.content, noCamera, f.source, f.platform);
    ASSERT_TRUE(none);
    // No camera window asked for is a success that holds no compositor, unlike the refusals below.
    EXPECT_EQ(*none, nullptr);
    // In turn: one window in both roles, an unknown camera and an unknown target. All three give
    // the same message.
    for (auto [target, camera] : {std::pair{10u, 10u}, std::pair{10u, 99u}, std::pair{99u, 20u}}) {
        RecordOptions o = f.options;
        o.captureWindowId = target;
        o.exceptWindowId = camera;
        auto refused = WindowCameraCompositor::prepare(f.platform.content, o, f.source, f.platform);
        ASSERT_FALSE(refused) << target << "/" << camera;
        EXPECT_EQ(refused.error().message, "Could not find the camera preview window. Show the camera preview and retry.");
    }
    // The camera's own stream: that window alone, transparent, at its size, at the frame rate.
    auto c = f.make();
    auto config = c->streamConfiguration();
    EXPECT_EQ(config.grab.filter.singleWindow, 20u);
    EXPECT_TRUE(config.preservesAlpha);
    EXPECT_FALSE(config.showsCursor);
    EXPECT_EQ(config.outputWidth, 60);
    EXPECT_EQ(config.queueDepth, 3);
    EXPECT_DOUBLE_EQ(config.minimumFrameIntervalSeconds, 1.0 / 30);
}

TEST(WindowCameraCompositor, CameraPlaceKeepsInsideTheTargetsContent) {
    struct Case {
        const char* name;
        Rect camera;
        Rect content;  // target content in its picture (pixels)
        Rect place;
    };
    // Target window 400 x 300 points at (100, 100).
    const Case cases[] = {
        {"inside", {420, 300, 60, 60}, {0, 0, 400, 300}, {320, 200, 60, 60}},
        {"over the right edge", {470, 150, 60, 60}, {0, 0, 400, 300}, {340, 50, 60, 60}},
        {"left of and above", {40, 20, 60, 60}, {0, 0, 400, 300}, {0, 0, 60, 60}},
        {"larger than the content", {100, 100, 800, 300}, {0, 0, 400, 300}, {0, 0, 400, 150}},
        {"content at half scale, offset", {420, 300, 60, 60}, {10, 20, 200, 150}, {170, 120, 30, 30}},
    };
    for (const auto& c : cases) {
        Fixture f({100, 100, 400, 300}, c.camera);
        auto compositor = f.make();
        // Worked through: over the right edge, the offset 370 is held to 400 - 60 = 340. The 800
        // wide camera is shrunk by half to 400 x 150. With the content at half scale, the offset
        // (320, 200) becomes (160, 100), and the content's own origin (10, 20) makes that (170,
        // 120).
        EXPECT_EQ(compositor->cameraOutputRect(c.content), c.place) << c.name;
    }
}

TEST(WindowCameraCompositor, WaitsForBothInputsAndThrottlesToTheFrameInterval) {
    Fixture f;
    auto c = f.make();
    auto target = solid(400, 300, 0xffff0000);  // red
    auto camera = solid(60, 60, 0xff00ff00);    // opaque green
    // A lone input is no error: the result succeeds and holds an empty optional. The frame is
    // kept, which is why the camera frame below is enough to produce a picture.
    auto a = c->composite(frameOf(target, kBase), false);
    ASSERT_TRUE(a);
    EXPECT_FALSE(*a) << "no camera frame yet";
    auto b = c->composite(frameOf(camera, kBase + 5 * kMs), true);
    ASSERT_TRUE(b);
    ASSERT_TRUE(*b);
    // The output carries the time of the frame that set it off, not that of the older one.
    EXPECT_EQ((*b)->hostTimeNs, kBase + 5 * kMs);
    const Image& out = *(*b)->image;
    EXPECT_EQ(out.rgb(10, 10), 0xff0000u) << "target";
    EXPECT_EQ(out.rgb(350, 230), 0x00ff00u) << "camera at (320, 200)";
    EXPECT_EQ(out.rgb(319, 230), 0xff0000u);
    // Within one frame interval (33 ms, less 1 ms slack) nothing more is produced.
    auto c1 = c->composite(frameOf(target, kBase + 30 * kMs), false);
    // The last output was at 5 ms, so this frame comes 25 ms later and is held back.
    ASSERT_TRUE(c1);
    EXPECT_FALSE(*c1);
    // 33 ms after the last output: short of the full 33.3 ms interval, but past the 32.3 ms that
    // the slack leaves.
    auto c2 = c->composite(frameOf(target, kBase + 38 * kMs), false);
    ASSERT_TRUE(c2);
    EXPECT_TRUE(*c2);
}

TEST(WindowCameraCompositor, TransparencyOfTheBubbleShowsTheTarget) {
    Fixture f;
    auto c = f.make();
    auto camera = solid(60, 60, 0x00000000);  // fully transparent...
    for (int y = 20; y < 40; ++y)              // ...but for an opaque white middle
        for (int x = 20; x < 40; ++x) std::memset(camera->row(y) + x * 4, 0xff, 4);
    ASSERT_TRUE(c->composite(frameOf(solid(400, 300, 0xffff0000), kBase), false));
    auto out = c->composite(frameOf(camera, kBase + kMs), true);
    ASSERT_TRUE(out && *out);
    // This is the bubble's own pixel (2, 2), in the transparent border; (350, 230) is its pixel
    // (30, 30), inside the white middle that runs from 20 to 39.
    EXPECT_EQ((*out)->image->rgb(322, 202), 0xff0000u);
    EXPECT_EQ((*out)->image->rgb(350, 230), 0xffffffu);
}

TEST(WindowCameraCompositor, FollowsTheWindowsAndKeepsALostWindowsLastPlace) {
    Fixture f;
    auto c = f.make();
    auto target = solid(400, 300, 0xffff0000);
    auto camera = solid(60, 60, 0xff00ff00);
    ASSERT_TRUE(c->composite(frameOf(target, kBase), false));
    // This first output at 1 ms also reads the window positions, so the next reading is due from
    // 101 ms on.
    ASSERT_TRUE(c->composite(frameOf(camera, kBase + kMs), true));
    // The camera moves to the target's top left; read again once 0.1 s of media time passed.
    f.platform.liveWindowFrames[20] = Rect{100, 100, 60, 60};
    // At 50 ms the throttle lets the frame through but the positions aren't due yet, so the bubble
    // is still drawn at its old place.
    auto early = c->composite(frameOf(target, kBase + 50 * kMs), false);
    ASSERT_TRUE(early && *early);
    EXPECT_EQ((*early)->image->rgb(350, 230), 0x00ff00u) << "not yet re-read";
    auto later = c->composite(frameOf(target, kBase + 120 * kMs), false);
    ASSERT_TRUE(later && *later);
    // The camera's origin now equals the target's, so the bubble covers (0, 0) to (60, 60), and
    // its old place shows the target again.
    EXPECT_EQ((*later)->image->rgb(30, 30), 0x00ff00u);
    EXPECT_EQ((*later)->image->rgb(350, 230), 0xff0000u);
    // A window that can no longer be read keeps where it was.
    f.platform.liveWindowFrames[20] = std::nullopt;
    auto gone = c->composite(frameOf(target, kBase + 300 * kMs), false);
    ASSERT_TRUE(gone && *gone);
    EXPECT_EQ(c->cameraFrame(), (Rect{100, 100, 60, 60}));
}

TEST(WindowCameraCompositor, UnreadableFrameGeometryFails) {
    Fixture f;
    auto c = f.make();
    // The camera comes first, so that each target frame below has both inputs and gets as far as
    // the geometry checks.
    ASSERT_TRUE(c->composite(frameOf(solid(60, 60, 0xff00ff00), kBase), true));
    StreamFrame noContent = frameOf(solid(400, 300, 0xffff0000), kBase + 40 * kMs);
    noContent.contentRect.reset();
    auto missing = c->composite(noContent, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Could not read window capture frame dimensions.");
    // The content starts at (500, 400), beyond the 400 x 300 picture, so nothing is left once it
    // is clipped to the image.
    auto outside = c->composite(frameOf(solid(400, 300, 0xffff0000), kBase + 80 * kMs, Rect{500, 400, 10, 10}), false);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "The captured window frame is empty.");
}

TEST(WindowCameraCompositor, DropsAFrameWhenEveryOutputBufferIsHeld) {
    Fixture f;
    auto c = f.make();
    auto target = solid(400, 300, 0xffff0000);
    ASSERT_TRUE(c->composite(frameOf(solid(60, 60, 0xff00ff00), kBase), true));
    std::vector<StreamFrame> held;
    for (int i = 0; i < 7; ++i) {
        // Steps of 40 ms are longer than the frame interval, so a missing output can't be the
        // throttle's doing.
        auto out = c->composite(frameOf(target, kBase + (i + 1) * 40 * kMs), false);
        ASSERT_TRUE(out);
        if (i < 6) {
            ASSERT_TRUE(*out) << i;
            // The copy shares the image with the compositor's pool, and holding it is what keeps
            // that buffer in use.
            held.push_back(**out);
        } else {
            EXPECT_FALSE(*out) << "the seventh waits for a buffer";
        }
    }
    // Letting go of the frames leaves the pool as the only owner of the images, so they can be
    // filled again.
    held.clear();
    auto freed = c->composite(frameOf(target, kBase + 400 * kMs), false);
    ASSERT_TRUE(freed);
    EXPECT_TRUE(*freed);
}

}  // namespace
}  // namespace quillo::capture
