// Still capture above the platform: request and option mode, PNG writing, the watermark and
// the first-frame stream's outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "platform/FakeScreenPlatform.h"
#include "quillo/common/files.h"
#include "still/PngEncoder.h"
#include "still/ScreenshotCapture.h"
#include "still/ScreenshotFirstFrameStream.h"
#include "still/ScreenshotWatermark.h"
#include "support/temp_home.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;

// A noisy picture with flat areas, like a screen of text.
Image testImage(int w, int h) {
    // The size alone determines the picture, as the seed is fixed; two calls with the same size
    // give equal images.
    Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    std::uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + x * 4;
            // Noise fills rows 0 to 11 of every 36, except the first 6 columns of every 30. At y =
            // 5, x = 3 is flat (3 / 6 is 0) and x = 8 is noise (8 / 6 is 1).
            bool text = (y / 12) % 3 == 0 && (x / 6) % 5 != 0;
            seed = seed * 1103515245 + 12345;
            // Takes the top byte, since the low bits of such a generator repeat after short
            // periods.
            std::uint8_t v = text ? static_cast<std::uint8_t>(seed >> 24) : static_cast<std::uint8_t>(240);
            p[0] = v;
            // The three colour bytes differ from one another, so swapped channels or shifted rows
            // change the picture. The row number wraps after 255.
            p[1] = static_cast<std::uint8_t>(v ^ (x & 0x0f));
            p[2] = static_cast<std::uint8_t>(y);
            p[3] = 0xff;
        }
    return img;
}

// Sizes are compared first, which keeps the pixel reads within both images. Only what rgb()
// returns counts, pixel by pixel.
bool sameRGB(const Image& a, const Image& b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.rgb(x, y) != b.rgb(x, y)) return false;
    return true;
}

// The sizes run from a single pixel to a full screen, each with one thread and with four, and the
// decoded picture must match every time.
TEST(PngEncoder, RoundTripsAcrossStripsAndThreadCounts) {
    for (auto [w, h] : {std::pair{1, 1}, std::pair{7, 3}, std::pair{1920, 1080}}) {
        Image img = testImage(w, h);
        for (int threads : {1, 4}) {
            auto png = encodePNG(img, PngEncodeOptions{3, threads});
            ASSERT_TRUE(png);
            auto back = decodePNG(*png);
            ASSERT_TRUE(back) << back.error().message;
            EXPECT_TRUE(sameRGB(img, *back)) << w << "x" << h << " threads " << threads;
        }
    }
    // An image without pixels is an error, not an empty file.
    EXPECT_FALSE(encodePNG(Image{}));
}

// The vector row filters choose and write exactly what the plain ones do, at every row length
// (tails of 1 to 31 bytes) and on rows where each of the five filters wins.
TEST(PngEncoder, VectorFiltersWriteThePlainFiltersBytes) {
    std::uint32_t seed = 99;
    auto noise = [&] {
        seed = seed * 1103515245 + 12345;
        return static_cast<std::uint8_t>(seed >> 24);
    };
    // With three colour bytes a pixel, width 11 gives 33 bytes, one block of 32 and a tail of 1;
    // width 21 gives 63, a tail of 31; width 32 gives 96 and no tail.
    for (int w : {1, 2, 3, 5, 10, 11, 21, 31, 32, 33, 100, 643, 1921}) {
        const int h = 40;
        Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = img.row(y) + x * 4;
                for (int c = 0; c < 3; ++c) {
                    // The 40 rows pass through the five patterns once, 8 rows each.
                    switch ((y / 8) % 5) {
                        case 0: p[c] = noise(); break;                                              // none / Paeth
                        case 1: p[c] = static_cast<std::uint8_t>(x * 7 + c * 50); break;           // Sub
                        // The value does not depend on y, so within the band each row after the
                        // first repeats the one above, and subtracting that leaves zeros.
                        case 2: p[c] = static_cast<std::uint8_t>((x * 37) ^ (c * 11)); break;      // Up
                        case 3: p[c] = static_cast<std::uint8_t>((x + y) * 3 + (noise() & 3)); break;  // Average
                        default: p[c] = static_cast<std::uint8_t>(x * 5 + y * 9 + c); break;       // Paeth
                    }
                }
                p[3] = 0xff;
            }
        // Both encodings use the same options and one thread, so plainFilters is the only
        // difference between them.
        PngEncodeOptions plain{2, 1};
        plain.plainFilters = true;
        auto expected = encodePNG(img, plain);
        auto vector = encodePNG(img, PngEncodeOptions{2, 1});
        ASSERT_TRUE(expected && vector);
        EXPECT_EQ(*expected, *vector) << "width " << w;
        // Equal files could still be equally wrong, so the result is also decoded and compared
        // with the source.
        auto back = decodePNG(*vector);
        ASSERT_TRUE(back);
        EXPECT_TRUE(sameRGB(img, *back)) << "width " << w;
    }
}

// A grab read in bands lends its rows where each band arrived: the encoder reads them as one
// image, and a part of such a view (a region's crop) is the same part of the image.
TEST(PngEncoder, BandedViewsEncodeAsOneBlock) {
    const Image img = testImage(301, 97);
    const int bandRows = 10;
    // The copies own the bytes and bands only points into them. When copies grows, its inner
    // vectors are moved and keep their buffers, so the pointers already collected stay valid.
    std::vector<std::vector<std::uint8_t>> copies;
    std::vector<const std::uint8_t*> bands;
    for (int y = 0; y < img.height; y += bandRows) {
        // The last band is short: 97 rows make nine bands of 10 and one of 7.
        const int rows = std::min(bandRows, img.height - y);
        copies.emplace_back(img.pixels.begin() + static_cast<std::ptrdiff_t>(y * img.stride()),
                            img.pixels.begin() + static_cast<std::ptrdiff_t>((y + rows) * img.stride()));
        bands.push_back(copies.back().data());
    }
    // The view borrows both the pointer table and the rows, so bands is filled before data() is
    // taken, and bands and copies must outlive the view.
    PixelView banded;
    banded.bytesPerRow = img.stride();
    banded.width = img.width;
    banded.height = img.height;
    banded.bands = bands.data();
    banded.bandRows = bandRows;
    const PngEncodeOptions options{2, 3};
    EXPECT_EQ(*encodePNG(banded, options), *encodePNG(img, options));

    struct Part {
        // The parts are the whole image, rows 9 and 10 on either side of the first band edge, rows
        // 23 to 83 which start and end inside a band, and the very last pixel in the short band.
        int x, y, w, h;
    } parts[] = {{0, 0, 301, 97}, {5, 9, 40, 2}, {17, 23, 200, 61}, {300, 96, 1, 1}};
    for (const auto& p : parts) {
        // The crop copies the part into an image of its own and serves as the reference for both
        // kinds of view.
        auto cropped = cropImage(img, Rect{double(p.x), double(p.y), double(p.w), double(p.h)});
        ASSERT_TRUE(cropped);
        EXPECT_EQ(*encodePNG(banded.part(p.x, p.y, p.w, p.h), options), *encodePNG(*cropped, options))
            << p.x << "," << p.y << " " << p.w << "x" << p.h;
        // The same part taken from the unbroken image must give the same file, so an error in
        // part() shows even without bands.
        EXPECT_EQ(*encodePNG(viewOf(img).part(p.x, p.y, p.w, p.h), options), *encodePNG(*cropped, options));
    }
}

// Rows that arrive while the encoder runs (a grab read in bands): every strip waits for its rows,
// and rows that never come fail the encoding instead of being read.
TEST(PngEncoder, WaitsForRowsStillArriving) {
    Image img = testImage(640, 480);
    std::mutex m;
    std::condition_variable arrived;
    int rows = 0;
    bool failed = false;
    // The encoder asks with a number of rows counted from the top and is held until that many are
    // there. For need = 100 it goes on once rows is 120, after the second band of 60.
    PngEncodeOptions options{2, 4, [&](int need) {
                                 std::unique_lock lock(m);
                                 arrived.wait(lock, [&] { return failed || rows >= need; });
                                 return !failed;
                             }};
    Image partial = img;
    // The missing rows start as zeros, so a strip encoded too early would differ from img in the
    // comparison below.
    std::fill(partial.pixels.begin(), partial.pixels.end(), 0);
    std::thread bands([&] {
        for (int y = 0; y < 480; y += 60) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // The rows are copied and the count raised under one lock, so an encoder thread that
            // sees the new count also sees the pixels. The copy of 60 rows at once relies on them
            // lying one after another.
            std::lock_guard lock(m);
            std::memcpy(partial.row(y), img.row(y), partial.stride() * 60);
            rows = y + 60;
            arrived.notify_all();
        }
    });
    auto png = encodePNG(partial, options);
    // Joined before the first ASSERT, because leaving the test with a running std::thread object
    // would end the whole program.
    bands.join();
    ASSERT_TRUE(png);
    EXPECT_TRUE(sameRGB(img, *decodePNG(*png)));

    rows = 100;
    // This answer never waits: any need above 100 is refused at once. The image has 480 rows, so
    // the encoding has to fail even though all its pixels are present.
    options.ready = [&](int need) { return need <= rows; };
    EXPECT_FALSE(encodePNG(img, options)) << "rows that never arrive";
}

TEST(Watermark, SizeTableAndOnlyTheCornerChanges) {
    struct Case {
        int w, h, size, margin;
    } cases[] = {{1920, 1080, 19, 14}, {400, 300, 14, 11}, {4000, 3000, 32, 24}};
    for (const auto& c : cases) {
        auto l = ScreenshotWatermark::layoutFor(c.w, c.h);
        EXPECT_EQ(l.fontSize, c.size) << c.w;
        EXPECT_EQ(l.margin, c.margin) << c.w;
    }

    Image plain = testImage(1920, 1080);
    Image marked = ScreenshotWatermark::applying(plain);
    ASSERT_EQ(marked.width, 1920);
    ASSERT_EQ(marked.height, 1080);
    // The minimums start at the far edges and maxY at 0, so an unchanged image would pass the
    // three position checks. The count of changed pixels is what catches that case.
    int changed = 0, minX = 1920, minY = 1080, maxY = 0;
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x)
            if (plain.rgb(x, y) != marked.rgb(x, y)) {
                ++changed;
                minX = std::min(minX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
    EXPECT_GT(changed, 100);
    // In numbers, changes must lie to the right of x = 960 and between rows 1001 and 1069.
    EXPECT_GT(minX, 1920 / 2) << "right half only";
    EXPECT_GT(minY, 1080 - 80) << "bottom strip only";
    EXPECT_LT(maxY, 1080 - 10) << "a margin stays free";

    // One image is too narrow and the other too low for the mark; both must come back unchanged.
    for (auto [w, h] : {std::pair{60, 600}, std::pair{800, 40}}) {
        Image small = testImage(w, h);
        EXPECT_TRUE(sameRGB(small, ScreenshotWatermark::applying(small))) << w << "x" << h;
    }
    EXPECT_EQ(ScreenshotWatermark::applying(Image{}).width, 0);
    // Letters become lower case and digits stay, while the dot, the spaces, the dash and the
    // exclamation mark are dropped.
    EXPECT_EQ(ScreenshotWatermark::normalized("Quillo.App – 2!"), "quilloapp2");
}

// Sets up a fake desktop for each test: two displays side by side, one picture behind both, and a
// temporary home for the files written. Tests change platform to play a refused permission, a new
// program or a moved display, then run a capturer built on it.
class StillCaptureTest : public quillo::test::TempHomeTest {
protected:
    StillCaptureTest() {
        // The second display begins at x = 640, where the first ends. Points and pixels are equal
        // on both, so desktop coordinates can be used directly in platform.screen.
        platform.content.displays = {ShareableDisplay{1, Rect{0, 0, 640, 480}, 640, 480},
                                     ShareableDisplay{2, Rect{640, 0, 320, 240}, 320, 240}};
        platform.screen = testImage(960, 480);
        env = ResolverEnvironment::process(platform);
        // Warnings are swallowed, so they do not clutter the test output.
        env.warn = [](std::string_view) {};
    }
    fs::path out(const char* name) { return temp_home_.home() / "pics" / name; }
    // A request-mode capture whose request line (a line break is added) is already waiting.
    Result<std::optional<ScreenshotMetadataJSON>> captureOnRequest(StillScreenshotCapturer& capturer, std::string line) {
        int fds[2];
        if (::pipe(fds) != 0) return fail("no pipe");
        line += "\n";
        // The short line fits into the pipe's buffer, so it can be written in full before anything
        // reads. Closing the write end then leaves the reader with this line followed by the end
        // of input.
        const bool written = ::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fds[1]);
        // The descriptor is captured by value because fds ends with this function. The reader
        // maker stays in the capturer afterwards with a closed descriptor, so another request
        // needs another call of this helper.
        capturer.makeReader = [read = fds[0]] { return StdinLineReader(read, std::chrono::milliseconds(50)); };
        ScreenshotOptions o;
        o.awaitCaptureRequest = true;
        // A failed write becomes an ordinary error result, so the read end is closed on this path
        // too.
        auto meta = written ? capturer.capture(o) : fail("the request line was not written");
        ::close(fds[0]);
        return meta;
    }

    // Declared before env, which is built from it, and therefore destroyed after it.
    FakeScreenPlatform platform;
    ResolverEnvironment env;
};

TEST_F(StillCaptureTest, OptionModeChecksOutputFirstThenPermission) {
    StillScreenshotCapturer capturer(platform, env);
    // Both faults are present in the first call, a missing output and a refused permission, and
    // the output is the one reported. With an output set, the refusal comes through with its own
    // code.
    platform.granted = false;
    auto noOutput = capturer.capture(ScreenshotOptions{});
    ASSERT_FALSE(noOutput);
    EXPECT_EQ(noOutput.error().message, "screenshot requires --output <png>.");
    ScreenshotOptions o;
    o.outputURL = out("a.png");
    auto denied = capturer.capture(o);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, kScreenPermissionDenied);
    EXPECT_EQ(denied.error().message, "Screen Recording permission is not granted for quillo-capture.");
}

TEST_F(StillCaptureTest, RegionCropAndFileReplacement) {
    StillScreenshotCapturer capturer(platform, env);
    ScreenshotOptions o;
    o.outputURL = out("sub/./shot.png");
    // The region lies on the second display and starts on half a point, which puts the rounding of
    // the crop to the test.
    o.target = CaptureRegion{650.5, 10, 100, 50};
    o.applyWatermark = false;
    fs::create_directories(temp_home_.home() / "pics/sub");
    ASSERT_TRUE(files::write_atomic(temp_home_.home() / "pics/sub/shot.png", "old"));  // replaced
    auto meta = capturer.capture(o);
    ASSERT_TRUE(meta) << meta.error().message;
    ASSERT_TRUE(*meta);
    EXPECT_EQ((*meta)->path, temp_home_.home() / "pics/sub/shot.png");
    EXPECT_EQ((*meta)->captureKind, "region");
    EXPECT_EQ((*meta)->width, 100);
    EXPECT_EQ((*meta)->height, 50);
    // No request line was involved, so there is no moment to measure from and the field stays
    // empty.
    EXPECT_FALSE((*meta)->pixelsAfterRequestMs);
    EXPECT_EQ((*meta)->byteSize, static_cast<std::int64_t>(fs::file_size((*meta)->path)));
    auto back = decodePNG(*files::read_file((*meta)->path, 1 << 24));
    ASSERT_TRUE(back);
    // Captured whole points from x 650, cropped half a point in: rounds to one pixel.
    EXPECT_EQ(back->rgb(0, 0), platform.screen.rgb(651, 10));
    // The last pixel follows from the first: 651 + 99 is 750 and 10 + 49 is 59.
    EXPECT_EQ(back->rgb(99, 49), platform.screen.rgb(750, 59));
    for (const auto& e : fs::directory_iterator((*meta)->path.parent_path()))
        EXPECT_EQ(e.path().filename(), "shot.png") << "no temporary left";

    // An existing directory as output is refused with a message of its own.
    o.outputURL = temp_home_.home() / "pics";
    auto dir = capturer.capture(o);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message, "Screenshot output path is a directory: " + (temp_home_.home() / "pics").string());
}

TEST_F(StillCaptureTest, RequestModeReadsTheLineAfterPreparing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    StillScreenshotCapturer capturer(platform, env);
    capturer.makeReader = [&] { return StdinLineReader(fds[0], std::chrono::milliseconds(50)); };
    const std::string path = out("req.png").string();
    // The line comes from a second thread because capture() blocks this one until it has read it.
    // The pause gives the capturer time to prepare first.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The line break is a separate ordinary literal, since a raw string would keep the
        // backslash and the n as two characters.
        std::string line = R"({"target":{"kind":"display","index":1},"output":")" + path +
                           R"(","includedQuilloWindowIDs":[],"applyWatermark":false,"mode":"single"})" "\n";
        (void)!::write(fds[1], line.data(), line.size());
        ::close(fds[1]);
    });
    ScreenshotOptions o;
    o.awaitCaptureRequest = true;
    auto meta = capturer.capture(o);
    // Joined before the read end is closed, as a write to a pipe without a reader would raise
    // SIGPIPE.
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(meta) << meta.error().message;
    ASSERT_TRUE(*meta);
    EXPECT_EQ((*meta)->captureKind, "display");
    // Display indexes count from zero: index 1 is the second display, 320 wide.
    EXPECT_EQ((*meta)->width, 320);
    ASSERT_TRUE((*meta)->pixelsAfterRequestMs);
    EXPECT_GE(*(*meta)->pixelsAfterRequestMs, 0.0);
    // The warm-up grab came before the request's grab.
    ASSERT_GE(platform.grabs.size(), 2u);
    // The first grab is a 2 by 2 square at the origin, taken as warm-up; the requested display is
    // grabbed after it.
    EXPECT_EQ(platform.grabs.front().sourceRect, (Rect{0, 0, 2, 2}));
}

// A request asking for a copy hands the owner prepared at start the very bytes of the file; what
// went wrong with the copy is in the record, and the capture itself still succeeds.
TEST_F(StillCaptureTest, RequestModeOffersTheFilesBytesOnTheClipboard) {
    struct Case {
        const char* name;
        bool ask;                                // copyToClipboard in the line
        bool prepared;                           // a prepareClipboard seam is set
        std::optional<std::string> prepareError;  // it fails with this
        std::optional<std::string> offerError;    // the offer fails with this
        // Empty when no copy was asked for, which differs from false, a copy that was asked for
        // and failed.
        std::optional<bool> copied;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"copied", true, true, {}, {}, true, {}},
        {"not asked", false, true, {}, {}, {}, {}},
        {"offer refused", true, true, {}, "Another client kept the clipboard.", false, "Another client kept the clipboard."},
        {"no owner", true, true, "The X display could not be opened.", {}, false, "The X display could not be opened."},
        {"no clipboard", true, false, {}, {}, false, "The clipboard is not available in this build."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StillScreenshotCapturer capturer(platform, env);
        int prepares = 0;
        std::vector<std::string> offered;
        if (c.prepared) {
            // Two steps: this call prepares an owner or fails, and the function it returns later
            // takes the bytes. Each step can fail by itself, and the table covers both.
            capturer.prepareClipboard = [&]() -> Result<PutPNGOnClipboard> {
                ++prepares;
                if (c.prepareError) return fail(*c.prepareError);
                return PutPNGOnClipboard([&](std::string png) -> Status {
                    // Recorded before the refusal, so the refused case can still check which bytes
                    // were offered.
                    offered.push_back(std::move(png));
                    if (c.offerError) return fail(*c.offerError);
                    return {};
                });
            };
        }
        const fs::path path = out("copy.png");
        // The closing brace belongs to the last piece, so the line is valid JSON with or without
        // copyToClipboard.
        auto meta = captureOnRequest(capturer, R"({"target":{"kind":"region","x":10,"y":20,"width":300,"height":200},"output":")" +
                                                   path.string() + R"(","includedQuilloWindowIDs":[],"applyWatermark":false)" +
                                                   (c.ask ? R"(,"copyToClipboard":true})" : "}"));
        ASSERT_TRUE(meta) << meta.error().message;
        ASSERT_TRUE(*meta);
        EXPECT_EQ(prepares, c.prepared ? 1 : 0) << "prepared before the request, asked or not";
        EXPECT_EQ((*meta)->copiedToClipboard, c.copied);
        EXPECT_EQ((*meta)->clipboardError, c.error);
        const std::string file = *files::read_file(path, 1 << 24);
        if (c.ask && c.prepared && !c.prepareError) {
            ASSERT_EQ(offered.size(), 1u);
            EXPECT_TRUE(offered[0] == file) << "the clipboard gets the file's bytes";
        } else {
            EXPECT_TRUE(offered.empty());
        }
        const auto json = (*meta)->toJSON();
        // A value that is not set leaves its key out of the JSON altogether.
        EXPECT_EQ(json.contains("copiedToClipboard"), c.copied.has_value());
        EXPECT_EQ(json.contains("clipboardError"), c.error.has_value());
    }
}

// Whether another desktop program started since the content was read is learnt beside the
// capture; when one did, the capture is made again from fresh content before anything is written
// or offered.
TEST_F(StillCaptureTest, RequestModeCapturesAgainWhenADesktopProgramStartedMeanwhile) {
    for (bool started : {false, true}) {
        SCOPED_TRACE(started ? "a program started" : "the same programs");
        // Both rounds share one platform, so what the first one recorded has to be cleared before
        // the second is counted.
        platform.fetches.clear();
        platform.desktopPidCalls = 0;
        // Call 0 reports no programs; later calls report process 10 if one is to have started. The
        // flag is captured by value because the platform keeps this function beyond the round.
        platform.desktopPidsAt = [started](int call) { return call > 0 && started ? std::set<std::int32_t>{10} : std::set<std::int32_t>{}; };
        StillScreenshotCapturer capturer(platform, env);
        int offers = 0;
        capturer.prepareClipboard = [&]() -> Result<PutPNGOnClipboard> {
            return PutPNGOnClipboard([&](std::string) -> Status {
                ++offers;
                return {};
            });
        };
        const fs::path path = out("again.png");
        auto meta = captureOnRequest(capturer, R"({"target":{"kind":"display","index":0},"output":")" + path.string() +
                                                   R"(","includedQuilloWindowIDs":[],"applyWatermark":false,"copyToClipboard":true})");
        ASSERT_TRUE(meta) << meta.error().message;
        ASSERT_TRUE(*meta);
        // Two fetches mean that the capture was made again from fresh content. The single offer
        // below shows that the abandoned first capture never reached the clipboard.
        EXPECT_EQ(platform.fetches.size(), started ? 2u : 1u);
        EXPECT_EQ(offers, 1);
        EXPECT_EQ((*meta)->width, 640);
        EXPECT_EQ((*meta)->byteSize, static_cast<std::int64_t>(fs::file_size(path)));
    }
    platform.desktopPidsAt = {};
}

TEST_F(StillCaptureTest, RequestModeInputClosedAndContentRefetch) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    StillScreenshotCapturer capturer(platform, env);
    capturer.makeReader = [&] { return StdinLineReader(fds[0], std::chrono::milliseconds(50)); };
    ScreenshotOptions o;
    o.awaitCaptureRequest = true;
    // The write end is already closed, so the reader meets the end of input without any line, and
    // that is reported as an error.
    auto closed = capturer.capture(o);
    ::close(fds[0]);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "Screenshot trigger input closed before capture.");

    // The programs remembered from when the content was read. Process 11 below is not among them,
    // which makes the content stale.
    const auto pids = std::set<std::int32_t>{10};
    EXPECT_TRUE(capturer.cachedContentIsCurrent(platform.content, {}, pids));
    platform.desktopPids = {10, 11};
    EXPECT_FALSE(capturer.cachedContentIsCurrent(platform.content, {}, pids)) << "a new desktop program";
    // Cleared again, so that the next check can fail only because of window 5.
    platform.desktopPids = {};
    EXPECT_FALSE(capturer.cachedContentIsCurrent(platform.content, {5}, pids)) << "unknown kept window";
    platform.active = platform.content.displays;
    // The list is otherwise a copy of the cached one; moving the second display from x = 640 to
    // 700 is enough to make the content stale. No kept windows are passed here, so they cannot be
    // the cause.
    platform.active->at(1).frame.x = 700;
    EXPECT_FALSE(capturer.cachedContentIsCurrent(platform.content, {}, pids)) << "a display moved";
}

TEST(FirstFrameOutput, FirstOutcomeWinsAndTheTimeOutFires) {
    // Time moves only when the test advances it, so the 8-second limit is tested without waiting
    // for it.
    ManualClock clock;
    VirtualTimerService timers(clock);
    auto image = std::make_shared<const Image>(Image{2, 2, std::vector<std::uint8_t>(16, 7)});

    auto early = std::make_shared<ScreenshotFirstFrameOutput>(timers);
    early->didOutputFrame(StreamFrame{FrameStatus::idle, image});   // ignored
    early->didOutputFrame(StreamFrame{FrameStatus::blank, image});  // ignored
    early->didOutputFrame(StreamFrame{std::nullopt, image});        // counts, before anyone waits
    // The frame came first, so this stop must not replace it.
    early->didStop(Error("late"));
    // The outcome was stored before anyone waited, so this call returns at once with no need for
    // the clock to move.
    auto got = early->waitForFirstFrame(8.0);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->width, 2);
    // An outcome is handed out once. A second wait is an error and does not block until the
    // time-out.
    auto again = early->waitForFirstFrame(8.0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Screenshot stream had already completed.");

    auto stopped = std::make_shared<ScreenshotFirstFrameOutput>(timers);
    stopped->didStop(Error("display went away"));
    EXPECT_EQ(stopped->waitForFirstFrame(8.0).error().message, "Screen capture stopped with error: display went away");

    auto silent = std::make_shared<ScreenshotFirstFrameOutput>(timers);
    // The wait blocks, so it needs its own thread while this one drives the clock. The loop after
    // it holds the clock still until the timer is registered; advancing earlier would not count
    // towards the limit.
    std::thread waiter([&] {
        auto r = silent->waitForFirstFrame(8.0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Timed out waiting for the first screenshot frame.");
    });
    while (timers.pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One millisecond short of 8 seconds the timer must still be pending; the next step of 1 ms
    // fires it and releases the waiter.
    timers.advance(std::chrono::milliseconds(7999));
    EXPECT_EQ(timers.pending(), 1u);
    timers.advance(std::chrono::milliseconds(1));
    waiter.join();
    silent->didOutputFrame(StreamFrame{FrameStatus::complete, image});  // after the time-out: dropped
}

TEST_F(StillCaptureTest, FirstFrameStreamPathGivesTheSameImage) {
    ScreenshotCapturerSettings settings;
    // Takes the picture from the first frame of a stream and not from a single grab; the rest of
    // the capture is used as in the other tests.
    settings.useFirstFrameStream = true;
    StillScreenshotCapturer capturer(platform, env, settings);
    ScreenshotOptions o;
    o.outputURL = out("stream.png");
    o.target = DisplayTarget{0};
    o.applyWatermark = false;
    auto meta = capturer.capture(o);
    ASSERT_TRUE(meta) << meta.error().message;
    auto back = decodePNG(*files::read_file((*meta)->path, 1 << 24));
    // The first display starts at the origin, so pixel (5, 5) of the file is pixel (5, 5) of the
    // fake screen.
    EXPECT_EQ(back->rgb(5, 5), platform.screen.rgb(5, 5));
}

}  // namespace
}  // namespace quillo::capture
