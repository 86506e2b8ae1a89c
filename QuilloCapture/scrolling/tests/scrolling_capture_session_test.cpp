// The scrolling capture session above the platform: control lines, the first-frame limit and the
// progress throttle in virtual time, how the end is decided, and the hand-off from the request.
#include "scrolling/scrolling-capture-session.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/FakeScreenPlatform.h"
#include "quillo/common/base64.h"
#include "quillo/common/files.h"
#include "scrolling/scrolling-scroll-input.h"
#include "still/ScreenshotCapture.h"
#include "support/temp_home.h"
#include "tests/support/scrolling_page.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scrolling_fixture::plainPage;
using scrolling_fixture::ScrollingPage;

// Waits (in real time: other threads are at work) until done() holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Tested after done(), so the condition is tried at least once even with a limit of zero.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A stream whose frames the test delivers on its own thread.
struct StreamHub {
    // Guards the callbacks and both flags, because the session starts and stops the stream on
    // other threads than the one that delivers.
    std::mutex mutex;
    FrameStreamCallbacks callbacks;
    bool started = false;
    bool stopped = false;

    // The lock is held during the callback, so stop() waits for a frame in progress and none can
    // follow it. The callback must therefore not stop the stream on the same thread, which would
    // deadlock. Frames before start or after stop are dropped silently.
    void deliver(const StreamFrame& frame) {
        std::lock_guard lock(mutex);
        if (started && !stopped) callbacks.onFrame(frame);
    }
    bool running() {
        std::lock_guard lock(mutex);
        return started && !stopped;
    }
};

// Keeps all its state in the shared hub, so a test can go on calling deliver after the session has
// destroyed the stream.
class ScriptedStream final : public FrameStream {
public:
    explicit ScriptedStream(std::shared_ptr<StreamHub> hub) : hub_(std::move(hub)) {}
    Status start(FrameStreamCallbacks callbacks) override {
        std::lock_guard lock(hub_->mutex);
        hub_->callbacks = std::move(callbacks);
        hub_->started = true;
        return {};
    }
    Status stop() override {
        std::lock_guard lock(hub_->mutex);
        // Not reset by start, so one hub serves one run.
        hub_->stopped = true;
        return {};
    }

private:
    std::shared_ptr<StreamHub> hub_;
};

StreamFrame pageFrame(const ScrollingPage& page, int offset, FrameStatus status = FrameStatus::complete) {
    const auto& layout = page.layout();
    return StreamFrame{status, std::make_shared<const Image>(Image{layout.width, layout.height, page.renderFrame(offset)})};
}

// There is no destructor: whoever makes a pipe closes both ends. Both stay -1 when the pipe cannot
// be made.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) read = fds[0], write = fds[1];
    }
    // The negation is there because GCC still warns about an ignored write result under a plain
    // void cast.
    void send(std::string_view bytes) const { (void)!::write(write, bytes.data(), bytes.size()); }
    void closeWrite() {
        if (write >= 0) ::close(write);
        // Makes a second call harmless, as when a test has closed the input and the Harness
        // destructor closes it again.
        write = -1;
    }
};

// Lines written to a file through a CaptureOutput, read back as JSON.
struct OutputFile {
    fs::path path;
    std::FILE* file;
    CaptureOutput output;
    // The initialisers run in member order, path, file, output, and each uses the one before it.
    // Opening with "w" empties the file, so a second harness in the same folder starts without the
    // lines of the first.
    explicit OutputFile(fs::path p) : path(std::move(p)), file(std::fopen(path.c_str(), "w")), output(file) {}
    ~OutputFile() { std::fclose(file); }
    std::vector<std::string> lines() const {
        auto text = files::read_file(path, 64 << 20);
        std::vector<std::string> out;
        if (!text) return out;
        // Only text that ends in a line break counts: "a\nb" gives one line, and the unfinished
        // rest is left out.
        for (std::size_t start = 0, end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text->substr(start, end - start));
        return out;
    }
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        for (const auto& line : lines()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
};

// One session on a scripted stream, in virtual time, run on a thread of its own.
struct Harness {
    // The order matters: the timers refer to the clock, and the session uses the timers, platform
    // and output above it, so it is destroyed before them.
    ManualClock clock;
    VirtualTimerService timers{clock};
    FakeScreenPlatform platform;
    std::shared_ptr<StreamHub> hub = std::make_shared<StreamHub>();
    Pipe commands;
    OutputFile out;
    ScrollingPage page{plainPage(320, 240)};
    std::unique_ptr<ScrollingCaptureSession> session;
    std::thread runner;
    std::mutex mutex;
    // Empty until run() returns; the mutex guards it because the runner thread fills it in.
    std::optional<Result<std::optional<StitchedImage>>> result;

    explicit Harness(const fs::path& folder, Rect crop = {0, 0, 320, 240}, ScrollingCaptureSettings settings = {})
        : out(folder / "events.jsonl") {
        platform.streams = [hub = hub](const FrameStreamConfiguration&) -> Result<std::unique_ptr<FrameStream>> {
            return std::unique_ptr<FrameStream>(new ScriptedStream(hub));
        };
        // Replaces whatever timers the caller's settings held, so limits and throttling move only
        // through advance().
        settings.timers = &timers;
        session = std::make_unique<ScrollingCaptureSession>(platform, FrameStreamConfiguration{}, crop,
                                                            StdinLineReader(commands.read, 10ms), out.output, settings);
        runner = std::thread([this] {
            // Run before the lock is taken; holding the mutex meanwhile would block ended() for
            // the whole session.
            auto r = session->run();
            std::lock_guard lock(mutex);
            result = std::move(r);
        });
        // Running: the stream has started and the first-frame limit is armed.
        EXPECT_TRUE(eventually([&] { return hub->running() && timers.pending() > 0; }));
    }
    // Ends a session the test left running; after an earlier end the cancel changes nothing, since
    // the first end wins. The read end is closed only when the command reader has finished,
    // because a descriptor closed under a reading thread could be reused for another file.
    ~Harness() {
        commands.closeWrite();
        session->requestEnd(ScrollingCaptureEnd::cancel());
        if (runner.joinable()) runner.join();
        EXPECT_TRUE(session->waitForCommandReader(5s));
        ::close(commands.read);
    }

    // Returns when the frame has been processed, so the caller can look at the output at once.
    // Calling hub->deliver directly skips that wait.
    void deliver(int offset) {
        hub->deliver(pageFrame(page, offset));
        session->waitForProcessing();
    }
    void advance(Duration d) {
        timers.advance(d);
        session->waitForProcessing();
    }
    bool ended() {
        std::lock_guard lock(mutex);
        return result.has_value();
    }
    // Joining makes the result readable without the lock. It moves the result out and leaves
    // nothing to join, so call it once, and only when something is going to end the session.
    Result<std::optional<StitchedImage>> wait() {
        runner.join();
        return std::move(*result);
    }
};

TEST(ScrollingCommands, OnlyFinishAndCancelEndTheReading) {
    struct Case {
        std::string input;
        bool closeInput;
        ScrollingCaptureEnd::Kind end;
    } cases[] = {
        {"{\"command\":\"finish\"}\n", false, ScrollingCaptureEnd::Kind::finish},
        {"{\"command\":\"cancel\"}\n", false, ScrollingCaptureEnd::Kind::cancel},
        {"{\"command\":\"pause\"}\nplain text\n\n[1]\n{\"command\":7}\n{\"command\":\"finish\",\"extra\":1}\n", false,
         ScrollingCaptureEnd::Kind::finish},
        {"{\"command\":\"finish\"}\r\n", false, ScrollingCaptureEnd::Kind::finish},
        {"{\"command\":\"FINISH\"}\n", true, ScrollingCaptureEnd::Kind::cancel},
        {"", true, ScrollingCaptureEnd::Kind::cancel},
        {"{\"command\":\"finish\"}", true, ScrollingCaptureEnd::Kind::cancel},  // no line break: never a line
    };
    for (const auto& c : cases) {
        Pipe pipe;
        // The whole input is written before anyone reads, which works because these few bytes fit
        // in the pipe's buffer.
        pipe.send(c.input);
        // Where the input stays open, only a recognised command can end the reading. In the third
        // case that means passing over five lines, among them an empty one, an array and a numeric
        // command, to reach the finish in the sixth.
        if (c.closeInput) pipe.closeWrite();
        StdinLineReader reader(pipe.read, 10ms);
        EXPECT_EQ(ScrollingCaptureSession::readCommand(reader).kind, c.end) << c.input;
        pipe.closeWrite();
        ::close(pipe.read);
    }
    // An invalid descriptor ends like a closed input, in a cancel, and not in an endless wait.
    StdinLineReader unusable(-1, 10ms);
    EXPECT_EQ(ScrollingCaptureSession::readCommand(unusable).kind, ScrollingCaptureEnd::Kind::cancel);
}

class ScrollingSession : public quillo::test::TempHomeTest {};

TEST_F(ScrollingSession, FirstFrameLimitCountsOnlyUsableFrames) {
    {
        Harness h(temp_home_.home());
        const ScrollingPage& page = h.page;
        // None of these three may stop the limit: two have an image but the wrong status, the
        // third the right status but no image.
        h.hub->deliver(pageFrame(page, 0, FrameStatus::idle));
        h.hub->deliver(pageFrame(page, 0, FrameStatus::blank));
        h.hub->deliver(StreamFrame{FrameStatus::complete, nullptr});
        // One millisecond short of the limit, so the next step pins it at exactly 8 s.
        h.advance(7999ms);
        EXPECT_FALSE(h.session->hasEnded());
        h.advance(1ms);
        auto r = h.wait();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Timed out waiting for the first scrolling capture frame.");
        EXPECT_TRUE(h.out.lines().empty()) << "nothing reached the stitcher";
    }
    {
        Harness h(temp_home_.home());
        h.advance(1s);
        // A frame with status started and an image does count. It comes at 1 s, and the 60 s that
        // follow go far past the limit without ending the session.
        h.hub->deliver(pageFrame(h.page, 0, FrameStatus::started));
        h.advance(60s);
        EXPECT_FALSE(h.session->hasEnded());
        h.commands.send("{\"command\":\"finish\"}\n");
        auto r = h.wait();
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->height, 240);
    }
}

TEST_F(ScrollingSession, TheFirstEndWins) {
    const ScrollingPage page(plainPage(320, 240));
    struct Case {
        std::string name;
        // Where the session cuts each 320 by 240 frame. An x of 0.5 puts the right edge at 320.5,
        // and even that half pixel beyond the frame must give the error.
        Rect crop;
        std::function<void(Harness&)> drive;
        std::optional<std::string> error;  // else: an image when finished, nothing when canceled
        bool image;
    };
    const Case cases[] = {
        {"finish before any frame", {0, 0, 320, 240},
         [](Harness& h) { h.commands.send("{\"command\":\"finish\"}\n"); },
         "Scrolling capture finished before the first frame arrived.", false},
        {"cancel", {0, 0, 320, 240},
         [](Harness& h) {
             h.deliver(0);
             // Both commands go in one write, so the finish is already waiting behind the cancel
             // and still must not win.
             h.commands.send("{\"command\":\"cancel\"}\n{\"command\":\"finish\"}\n");
         },
         std::nullopt, false},
        {"input closed", {0, 0, 320, 240}, [](Harness& h) { h.commands.closeWrite(); }, std::nullopt, false},
        {"finish, then the stream fails", {0, 0, 320, 240},
         [](Harness& h) {
             h.deliver(0);
             h.commands.send("{\"command\":\"finish\"}\n");
             // Commands are read on another thread. Without this wait the stream's failure could
             // come first and turn the case into the next one.
             ASSERT_TRUE(eventually([&] { return h.session->hasEnded(); }));
             h.session->didStop(Error("The display went away."));
         },
         std::nullopt, true},
        {"the stream fails, then finish", {0, 0, 320, 240},
         [](Harness& h) {
             h.deliver(0);
             // Called directly on this thread, so the failure is reported before the command is
             // even sent.
             h.session->didStop(Error("The display went away."));
             h.commands.send("{\"command\":\"finish\"}\n");
         },
         "The display went away.", false},
        {"region beyond the frame", {0.5, 0, 320, 240},
         [](Harness& h) { h.deliver(0); }, "The scrolling capture frame is smaller than the selected region.", false},
        {"unreadable frame", {0, 0, 320, 240},
         [](Harness& h) { h.hub->deliver(StreamFrame{std::nullopt, std::make_shared<const Image>(Image{320, 240, {}})}); },
         "ScreenCaptureKit returned an unreadable scrolling capture frame.", false},
    };
    for (const auto& c : cases) {
        Harness h(temp_home_.home(), c.crop);
        c.drive(h);
        auto r = h.wait();
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->has_value(), c.image) << c.name;
        // A frame that arrives after the end is not stitched.
        if (c.image) {
            EXPECT_EQ((*r)->height, 240) << c.name;
        }
    }
}

// Reads only the JPEG header. Text that is no base64 or no JPEG gives -1, -1, which equals no
// expected size.
std::pair<int, int> jpegSize(const std::string& base64Text) {
    auto bytes = base64::decode(base64Text);
    if (!bytes) return {-1, -1};
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, colors = 0;
    const int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), &w, &h,
                                       &sub, &colors);
    tjDestroy(tj);
    return rc == 0 ? std::pair{w, h} : std::pair{-1, -1};
}

TEST_F(ScrollingSession, ProgressAtMostEveryFifthOfASecondWithThePreview) {
    ScrollingCaptureSettings settings;
    settings.previewMaxWidth = 200;  // the region is 320 wide: the preview is scaled by 5/8
    Harness h(temp_home_.home(), {0, 0, 320, 240}, settings);
    h.deliver(0);
    auto events = h.out.events();
    ASSERT_EQ(events.size(), 1u) << "the first change is sent at once";
    EXPECT_EQ(events[0]["event"], "scrollingProgress");
    EXPECT_EQ(events[0]["width"], 320);
    EXPECT_EQ(events[0]["height"], 240);
    EXPECT_EQ(events[0]["state"], "tracking");
    // 320 and 240 times 5/8 are 200 and 150, so the preview keeps the proportions of the image.
    EXPECT_EQ(jpegSize(events[0]["preview"]), (std::pair{200, 150}));

    h.advance(50ms);
    h.deliver(40);
    h.advance(50ms);
    h.deliver(80);
    // 50 + 50 + 99 puts the clock 199 ms after the first line, one short of the interval.
    h.advance(99ms);
    EXPECT_EQ(h.out.lines().size(), 1u) << "changes within 0.2 s wait";
    h.advance(1ms);
    events = h.out.events();
    ASSERT_EQ(events.size(), 2u) << "the last change goes out 0.2 s after the previous line";
    // Both waiting changes go out as one line with the latest height, 240 + 80 = 320; the 280 rows
    // reached at offset 40 are never reported. Scaled by 5/8 the preview is 200 by 200.
    EXPECT_EQ(events[1]["height"], 320);
    EXPECT_EQ(jpegSize(events[1]["preview"]), (std::pair{200, 200}));

    // The same picture again changes nothing, so nothing is sent.
    h.advance(1s);
    h.deliver(80);
    h.advance(1s);
    EXPECT_EQ(h.out.lines().size(), 2u);
    // A change long after the last line goes out at once.
    h.deliver(120);
    ASSERT_EQ(h.out.lines().size(), 3u);
    // 240 rows of the first frame plus an offset of 120.
    EXPECT_EQ(h.out.events()[2]["height"], 360);

    h.commands.send("{\"command\":\"finish\"}\n");
    auto r = h.wait();
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->height, 360);
    EXPECT_EQ(h.out.lines().size(), 3u) << "no progress line follows the end";
}

// The request line and the scrolling session share one reader, so a command that arrived behind
// the request in the same read is honoured; the road ends with exactly one last line.
TEST_F(ScrollingSession, RequestHandOffWritesOneLastLine) {
    const ScrollingPage page(plainPage(320, 240));
    // The canceled round has to come first: both use the same folder, and that round checks that
    // the folder does not exist.
    for (const bool finish : {false, true}) {
        ManualClock clock;
        VirtualTimerService timers(clock);
        FakeScreenPlatform platform;
        // Large enough for the region, which ends at 330, 260.
        platform.content.displays = {ShareableDisplay{1, Rect{0, 0, 640, 480}, 640, 480}};
        auto hub = std::make_shared<StreamHub>();
        std::optional<FrameStreamConfiguration> opened;
        platform.streams = [&](const FrameStreamConfiguration& c) -> Result<std::unique_ptr<FrameStream>> {
            opened = c;
            return std::unique_ptr<FrameStream>(new ScriptedStream(hub));
        };
        auto env = ResolverEnvironment::process(platform);
        env.warn = [](std::string_view) {};
        OutputFile out(temp_home_.home() / "events.jsonl");
        ScrollingCaptureSettings settings;
        // Nothing advances this clock, so the first-frame limit cannot be what ends the session.
        settings.timers = &timers;

        Pipe input;
        StillScreenshotCapturer capturer(platform, env);
        capturer.makeReader = [&] { return StdinLineReader(input.read, 10ms); };
        // Passes on the reader it is given instead of opening another, since bytes already
        // buffered behind the request would be lost to a second reader. The test's own output and
        // settings are put in here.
        capturer.scrolling = [&](const ShareableContent& content, const ScreenshotCaptureRequest& request,
                                 StdinLineReader& commands) {
            return captureScrolling(platform, env, content, request, commands, out.output, settings);
        };
        const fs::path png = temp_home_.home() / "shots" / (finish ? "finished.png" : "canceled.png");
        const std::string request = R"({"target":{"kind":"region","x":10,"y":20,"width":320,"height":240},"output":")" +
                                    png.string() +
                                    R"(","includedQuilloWindowIDs":[],"applyWatermark":false,"mode":"scrolling"})"
                                    "\n";
        // The finish is not sent along with the request, because finishing before the first frame
        // is an error. It follows below, after a frame was delivered.
        input.send(finish ? request : request + "{\"command\":\"cancel\"}\n");

        std::atomic<bool> done{false};
        std::thread runner([&] {
            ScreenshotOptions o;
            o.awaitCaptureRequest = true;
            auto r = capturer.capture(o);
            EXPECT_TRUE(r) << r.error().message;
            // Success with nothing inside: the capturer has no result of its own to print after a
            // scrolling capture.
            EXPECT_TRUE(r && !r->has_value()) << "the session's lines are the output";
            done = true;
        });
        if (finish) {
            ASSERT_TRUE(eventually([&] { return hub->running(); }));
            hub->deliver(pageFrame(page, 0));  // the stream shows the region only
            input.send("{\"command\":\"finish\"}\n");
        }
        // The pipe stays open: only the command can end the session in time.
        EXPECT_TRUE(eventually([&] { return done.load(); }));
        // Closed before the join so that a session still waiting for a command, after the check
        // above failed, is canceled and the join can return.
        input.closeWrite();
        runner.join();
        ::close(input.read);

        // Written on the runner's side and read only after the join, so it needs no lock.
        ASSERT_TRUE(opened);
        EXPECT_DOUBLE_EQ(opened->minimumFrameIntervalSeconds, 1.0 / 30.0);
        // The stream is asked for the region itself, which is why the delivered frame is 320 by
        // 240 and not the size of the display.
        EXPECT_EQ(opened->grab.sourceRect, (Rect{10, 20, 320, 240}));
        const auto lines = out.lines();
        ASSERT_FALSE(lines.empty());
        if (!finish) {
            EXPECT_EQ(lines, std::vector<std::string>{"{\"event\":\"scrollingCanceled\"}"});
            EXPECT_FALSE(fs::exists(png.parent_path()));
            continue;
        }
        const auto size = fs::file_size(png);
        // Compared as text, so the order of the keys counts; nlohmann::json writes them sorted by
        // name.
        EXPECT_EQ(lines.back(), "{\"byteSize\":" + std::to_string(size) +
                                    ",\"captureKind\":\"scrolling\",\"event\":\"scrollingFinished\",\"format\":\"png\","
                                    "\"height\":240,\"path\":\"" +
                                    png.string() + "\",\"pixelsAfterRequestMs\":null,\"width\":320}");
        auto decoded = decodePNG(*files::read_file(png, 1 << 24));
        ASSERT_TRUE(decoded);
        const auto frame = page.renderFrame(0);
        // Compares three bytes of each pixel and leaves out alpha. Rows are packed without
        // padding, so pixel x of row r starts at byte (r * 320 + x) * 4.
        int mismatches = 0;
        for (int r = 0; r < 240; ++r)
            for (int x = 0; x < 320; ++x)
                mismatches += std::memcmp(decoded->row(r) + 4 * x, frame.data() + (r * 320 + x) * 4, 3) != 0;
        EXPECT_EQ(mismatches, 0);
    }
}

// What the session takes from its input tap as scrolling: wheel steps only where they scroll the
// captured content (over the region or the window under it), the keys that scroll wherever the
// pointer is; and the sizes learnt of each kind apart.
TEST(ScrollInput, WheelStepsOverTheRegionOrItsWindowAndScrollingKeys) {
    ShareableContent content;
    ShareableWindow panel{1, Rect{0, 0, 300, 900}, "Panel", std::nullopt, true, kLayerDock};
    ShareableWindow hidden{2, Rect{0, 0, 1920, 1080}, "Hidden", std::nullopt, false, kLayerNormal};
    ShareableWindow terminal{3, Rect{100, 50, 800, 600}, "Terminal", std::nullopt, true, kLayerNormal};
    ShareableWindow behind{4, Rect{0, 0, 1920, 1080}, "Browser", std::nullopt, true, kLayerNormal};
    ShareableWindow frame{5, Rect{195, 95, 310, 210}, "Frame", std::nullopt, true, kLayerFloating};
    // Four of the five must be passed over: the frame is excluded by the predicate below, the
    // panel is a dock covering only x 200 to 300 of the region, the hidden window is not on
    // screen, and the browser contains the region but lies behind the terminal.
    content.windows = {frame, panel, hidden, terminal, behind};  // front to back
    const ScrollInputAreas areas =
        scrollInputAreas(content, Rect{200, 100, 300, 200}, [](const ShareableWindow& w) { return w.windowID == 5; });
    ASSERT_EQ(areas.rects.size(), 2u);
    EXPECT_EQ(areas.rects[1], terminal.frame);

    // The sign turns over on the way: a delta of -1 is a step down and counts as +1. Of the points
    // used below, 250, 150 lies in the region, 850, 600 only in the terminal, which ends at 900,
    // 650, and 1500, 900 in neither.
    auto wheel = [](double x, double y, double dy) {
        PointerEvent e{PointerEvent::Kind::scroll};
        e.x = x, e.y = y, e.scrollDeltaY = dy;
        return e;
    };
    auto key = [](ScrollKey k) {
        PointerEvent e{PointerEvent::Kind::scrollKey};
        e.x = 1500, e.y = 900;  // the pointer elsewhere: keys go to the focused window
        e.key = k;
        return e;
    };
    struct Case {
        const char* what;
        PointerEvent event;
        std::optional<ScrollInput> want;
    };
    using K = ScrollInputKind;
    const Case cases[] = {
        {"down over the region", wheel(250, 150, -1), ScrollInput{1, K::wheel}},
        {"up over the region", wheel(250, 150, 1), ScrollInput{-1, K::wheel}},
        {"over the region's window, beside it", wheel(850, 600, -1), ScrollInput{1, K::wheel}},
        {"over the window behind", wheel(1500, 900, -1), std::nullopt},
        {"sideways", wheel(250, 150, 0), std::nullopt},
        {"a move", PointerEvent{PointerEvent::Kind::move, 0, 250, 150}, std::nullopt},
        {"Down", key(ScrollKey::lineDown), ScrollInput{1, K::lineKey}},
        {"Up", key(ScrollKey::lineUp), ScrollInput{-1, K::lineKey}},
        {"Page Down", key(ScrollKey::pageDown), ScrollInput{1, K::pageKey}},
        {"Page Up", key(ScrollKey::pageUp), ScrollInput{-1, K::pageKey}},
        {"End", key(ScrollKey::end), ScrollInput{1, K::jumpKey}},
        {"Home", key(ScrollKey::home), ScrollInput{-1, K::jumpKey}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = scrollInputOf(c.event, areas);
        // Must be fatal: if only one side had a value, the comparisons below would read an empty
        // optional.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->steps, c.want->steps);
            EXPECT_EQ(got->kind, c.want->kind);
        }
    }
    // Without areas (no content known) every step counts.
    EXPECT_TRUE(scrollInputOf(wheel(1500, 900, -1), ScrollInputAreas{}));
}

TEST(ScrollInput, EachKindLearnsItsOwnSize) {
    constexpr std::int64_t ms = 1'000'000;
    // The lag is 100 ms: an input younger than that may not show in a frame yet.
    ScrollInputLog log(100 * ms);
    ScrollStepEstimate estimate;
    // Three wheel steps moved 135 rows, then two Page Down presses 480 more, then Down and Page
    // Down together 250, then End.
    estimate.learn(0, *log.settledTotal(0));
    for (int i = 0; i < 3; ++i) log.note((10 + i) * ms, 1);
    // learn takes positions and running totals, not differences. From 0 to 135 rows in three steps
    // gives 45 rows for one.
    estimate.learn(135, *log.settledTotal(200 * ms));
    log.note(300 * ms, 1, ScrollInputKind::pageKey);
    log.note(310 * ms, 1, ScrollInputKind::pageKey);
    // The press at 310 ms settles only at 410 ms, so at 350 ms there is no total to learn from.
    EXPECT_FALSE(log.settledTotal(350 * ms)) << "a press within the lag may not show yet";
    // 615 - 135 = 480 rows for two presses gives 240 for one.
    estimate.learn(615, *log.settledTotal(500 * ms));
    ASSERT_TRUE(estimate.rowsPerStep(ScrollInputKind::wheel));
    EXPECT_DOUBLE_EQ(*estimate.rowsPerStep(ScrollInputKind::wheel), 45);
    ASSERT_TRUE(estimate.rowsPerStep(ScrollInputKind::pageKey));
    EXPECT_DOUBLE_EQ(*estimate.rowsPerStep(ScrollInputKind::pageKey), 240);
    EXPECT_FALSE(estimate.rowsPerStep(ScrollInputKind::lineKey));

    log.note(600 * ms, 1, ScrollInputKind::lineKey);
    log.note(610 * ms, 1, ScrollInputKind::pageKey);
    // Takes in both presses, at 600 and 610 ms, which are of different kinds.
    const auto mixed = log.between(550 * ms, 800 * ms);
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(mixed->mixed);
    EXPECT_FALSE(estimate.rowsPerStep(*mixed)) << "no one size predicts keys of two kinds";
    EXPECT_FALSE(estimate.fits(250, *mixed));
    // The 250 rows since 615 cannot be divided between the two kinds, so neither estimate may
    // change.
    estimate.learn(865, *log.settledTotal(800 * ms));
    EXPECT_FALSE(estimate.rowsPerStep(ScrollInputKind::lineKey)) << "learnt from a move of one kind alone";
    EXPECT_DOUBLE_EQ(*estimate.rowsPerStep(ScrollInputKind::pageKey), 240);

    log.note(900 * ms, 1, ScrollInputKind::jumpKey);
    const auto jump = log.between(850 * ms, 1100 * ms);
    ASSERT_TRUE(jump);
    EXPECT_EQ(jump->kind, ScrollInputKind::jumpKey);
    // The jump is offered both ways, as the shift of one pair and as a position, 865 + 5000 =
    // 5865, and neither may leave a size behind.
    estimate.learnPair(5000, *jump);
    estimate.learn(5865, *log.settledTotal(1100 * ms));
    EXPECT_FALSE(estimate.rowsPerStep(*jump)) << "a jump to an end has no size";

    // Exactly one page step, so the prediction is 240 rows. The 45 learnt from the wheel must not
    // be accepted in its place.
    const auto page = ScrollStepRange{1, 1, ScrollInputKind::pageKey};
    EXPECT_TRUE(estimate.fits(240, page));
    EXPECT_FALSE(estimate.fits(45, page)) << "a wheel step's size is no page";
}

}  // namespace
}  // namespace quillo::capture
