// The credential frame, the control-line reader and the open command, on pipes of this process.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "entry/OpenCommand.h"
#include "protocol/StdinLineReader.h"
#include "protocol/helper-credential.h"
#include "quillo/common/fd.h"
#include "still/ScreenshotCaptureRequest.h"
#include "support/temp_home.h"

namespace quillo::capture {
namespace {

// Builds a credential frame: a four-byte length, highest byte first, then the key. `length`
// overrides the true size to make frames that lie, so `frame("abc", 10)` gives 00 00 00 0A
// followed by only three bytes.
std::string frame(std::string_view key, std::optional<std::uint32_t> length = std::nullopt) {
    std::uint32_t n = length.value_or(static_cast<std::uint32_t>(key.size()));
    std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
    return out + std::string(key);
}

// A pipe whose writing end got bytes and was closed (or kept open on request).
struct Fed {
    Pipe pipe;
    explicit Fed(std::string_view bytes, bool keepOpen = false) {
        pipe = std::move(*make_pipe());
        // This write happens before anything reads, so the bytes must fit in the pipe's buffer or
        // the test would hang. The largest frame here is 261 bytes.
        EXPECT_TRUE(write_all(pipe.write.get(), bytes).has_value());
        // With the writing end closed, a reader that wants more bytes sees end of input instead of
        // waiting forever.
        if (!keepOpen) pipe.write.reset();
    }
};

TEST(CredentialFrame, Cases) {
    struct Case {
        std::string bytes;
        std::optional<std::string> key;  // expected key when it succeeds
        std::string error;               // expected message when it fails
    };
    const std::string k256(256, 'k');
    // Too few bytes, in the length or in the body, count as missing; a bad length or a forbidden
    // character counts as invalid. The limit is 256 bytes, and a claimed length of 257 is invalid
    // even with no body, so the length is judged first. An empty frame is a success that carries
    // no key.
    const std::vector<Case> cases = {
        {frame("abc-123"), "abc-123", ""},
        {frame(""), std::nullopt, ""},
        {frame(k256), k256, ""},
        {frame(std::string(257, 'k')), std::nullopt, "Invalid helper credential frame."},
        {frame("", 257), std::nullopt, "Invalid helper credential frame."},  // body never read
        {std::string("\0\0", 2), std::nullopt, "Missing helper credential frame."},
        {"", std::nullopt, "Missing helper credential frame."},
        {frame("abc", 10), std::nullopt, "Missing helper credential frame."},
        {frame("key\n"), std::nullopt, "Invalid helper credential frame."},
        {frame("a b"), std::nullopt, "Invalid helper credential frame."},
        {frame("a\x7F"), std::nullopt, "Invalid helper credential frame."},
        {frame("a\xFF"), std::nullopt, "Invalid helper credential frame."},
        {frame("a\xC0\xAF"), std::nullopt, "Invalid helper credential frame."},        // overlong "/"
        {frame("a\xE2\x80\x8B" "b"), std::nullopt, "Invalid helper credential frame."},  // zero-width space
        {frame("a\xC2\xA0"), std::nullopt, "Invalid helper credential frame."},          // no-break space
        {frame("kl\xC3\xBC" "ssel"), std::string("kl\xC3\xBC" "ssel"), ""},
    };
    for (const auto& c : cases) {
        Fed in(c.bytes);
        auto r = HelperCredential::readCredential(in.pipe.read.get(), /*startWatcher=*/false);
        // An empty `error` marks a case that must succeed, even if its expected key is absent.
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(*r, c.key);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(CredentialFrame, OnlyRecordUploadAndRecoverReadIt) {
    // Standard input of a screenshot stays untouched for its request line.
    Fed in(frame("zzz"));
    Command screenshot = ScreenshotOptions{};
    ASSERT_TRUE(HelperCredential::apply(screenshot, true, in.pipe.read.get(), false).has_value());
    char c;
    // The writer is closed, so a drained pipe would return 0 here; 1 proves that bytes are still
    // waiting.
    EXPECT_EQ(::read(in.pipe.read.get(), &c, 1), 1);

    RecordOptions withUpload;
    withUpload.upload = RecordingUploadOptions{};
    Fed in2(frame("zzz"));
    auto applied = HelperCredential::apply(withUpload, true, in2.pipe.read.get(), false);
    ASSERT_TRUE(applied.has_value());
    // The key arrives in the returned command, so callers must go on with that result.
    EXPECT_EQ(std::get<RecordOptions>(*applied).upload->accessKey, "zzz");

    Fed in3(frame(""));
    auto empty = HelperCredential::apply(UploadRecordingOptions{}, true, in3.pipe.read.get(), false);
    // An empty frame leaves the access key unset; it does not become an empty string.
    EXPECT_EQ(std::get<UploadRecordingOptions>(*empty).upload.accessKey, std::nullopt);

    Fed in4(frame("zzz"));
    auto noUpload = HelperCredential::apply(RecordOptions{}, true, in4.pipe.read.get(), false);
    // A recording without upload options does not gain any just because a credential was offered.
    EXPECT_FALSE(std::get<RecordOptions>(*noUpload).upload.has_value());
}

TEST(StdinLineReader, HandsOutLinesOneByOne) {
    // The pipe stays open so that `partial` is an unfinished line and not the end of the input.
    Fed in("a\nb\r\n\npartial", /*keepOpen=*/true);
    StdinLineReader reader(in.pipe.read.get(), std::chrono::milliseconds(20));
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        auto e = reader.next();
        ASSERT_TRUE(e.has_value());
        ASSERT_EQ(e->kind, StdinLineEvent::Kind::line);
        lines.push_back(e->line);
    }
    // Only the newline is removed: the carriage return stays on `b`, and a blank line is handed
    // out as an empty string.
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\r", ""}));
    EXPECT_EQ(reader.pending(), "partial");
    // Time-outs in between do not lose the partial line.
    std::thread later([&] {
        // 60 ms spans about three of the reader's 20 ms waits, so a single `next()` call has to
        // carry on through them and still join both halves.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        (void)write_all(in.pipe.write.get(), " line\nnext");
        in.pipe.write.reset();
    });
    auto joined = reader.next();
    // The join comes before the assertions, because a failed one returns early and destroying a
    // thread that is still joinable ends the process.
    later.join();
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->line, "partial line");
    auto closed = reader.next();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->kind, StdinLineEvent::Kind::closed);  // "next" is never handed out
}

TEST(StdinLineReader, SignalsDoNotEndTheWait) {
    struct sigaction sa {};
    // The handler keeps SIGUSR1 from killing the process. The zeroed flags leave out SA_RESTART,
    // so the signal interrupts a blocking call with EINTR instead of being hidden by a restart.
    sa.sa_handler = [](int) {};
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    Fed in("", true);
    StdinLineReader reader(in.pipe.read.get(), std::chrono::milliseconds(1000));
    // Taken on the test thread, so the signal reaches the thread that waits in `next()` and not
    // the helper.
    pthread_t self = pthread_self();
    std::thread poke([&] {
        // The first pause lets `next()` start waiting before the signal; the second leaves time
        // for an early return to show before the line arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(self, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)write_all(in.pipe.write.get(), "after signal\n");
    });
    auto e = reader.next();
    poke.join();
    // The old handler is put back before the assertions, which may leave the test early.
    sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(e.has_value()) << e.error().message;
    EXPECT_EQ(e->line, "after signal");
}

TEST(StdinLineReader, RequestReaderWordsTheEvents) {
    Fed closed("");
    StdinLineReader r1(closed.pipe.read.get());
    EXPECT_EQ(readScreenshotCaptureRequest(r1).error().message, "Screenshot trigger input closed before capture.");
    // Duplicating and closing yields a descriptor number that refers to nothing, so reading fails
    // instead of reporting end of input. The pipe for `line` is made only after this check, as a
    // new descriptor could take the same number.
    int closedFd = ::dup(0);
    ::close(closedFd);
    StdinLineReader bad(closedFd, std::chrono::milliseconds(10));
    EXPECT_EQ(readScreenshotCaptureRequest(bad).error().message,
              "Screenshot trigger input became unavailable before capture.");
    Fed line(R"({"target":{"kind":"displayUnderCursor"},"output":"/a.png","includedQuilloWindowIDs":[],"applyWatermark":true})"
             "\nfinish\n");
    // Both lines arrive in one write, so the read that fetches the request may also pick up
    // `finish`.
    StdinLineReader r2(line.pipe.read.get());
    ASSERT_TRUE(readScreenshotCaptureRequest(r2).has_value());
    EXPECT_EQ(r2.next()->line, "finish");  // what came behind the request stays with the reader
}

class OpenCommandTest : public quillo::test::TempHomeTest {
protected:
    // A stand-in tool that records its arguments and exits with the given status.
    std::string tool(const std::string& name, int status) {
        auto path = temp_home_.home() / name;
        // The script ends each argument with a bar and each call with a newline, so a space inside
        // a path is not mistaken for a separator. All tools append to the same `calls` file, which
        // therefore also shows the order in which they ran. The temporary stream closes at the end
        // of this statement; a script still open for writing could fail to start.
        std::ofstream(path) << "#!/bin/sh\nprintf '%s|' \"$@\" >> " << (temp_home_.home() / "calls").string()
                            << "\necho >> " << (temp_home_.home() / "calls").string() << "\nexit " << status << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }
    std::string calls() {
        std::ifstream in(temp_home_.home() / "calls");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(OpenCommandTest, OpenRevealAndTheirFailures) {
    OpenCommandTools tools{tool("opener", 0), tool("bus", 0), std::chrono::milliseconds(10'000)};
    ASSERT_TRUE(runOpenCommand({"/shots/a b.png"}, "open file", tools).has_value());
    ASSERT_TRUE(runOpenCommand({"-R", "/shots/a,b.png"}, "reveal file", tools).has_value());
    // A plain path goes to the opener as it is, while `-R` goes to the bus tool as a file URL. The
    // comma becomes %2C because commas separate the items of an array argument there.
    EXPECT_EQ(calls(),
              "/shots/a b.png|\n"
              "--session|--print-reply|--dest=org.freedesktop.FileManager1|/org/freedesktop/FileManager1|"
              "org.freedesktop.FileManager1.ShowItems|array:string:file:///shots/a%2Cb.png|string:|\n");

    // No file manager on the bus: the folder is opened instead.
    OpenCommandTools noBus{tool("opener2", 0), tool("bus2", 1), std::chrono::milliseconds(10'000)};
    ASSERT_TRUE(runOpenCommand({"-R", "/takes/t1"}, "reveal file", noBus).has_value());
    // The log ends with the bus call and then the opener's, so the bus is tried first. The opener
    // gets `/takes`, the parent of `/takes/t1`, and the command still succeeds.
    EXPECT_TRUE(calls().ends_with("|string:|\n/takes|\n")) << calls();

    OpenCommandTools failing{tool("opener3", 4), tool("bus3", 1), std::chrono::milliseconds(10'000)};
    // An opener that runs but exits with 4 gives the bare message; one that cannot be started, as
    // below, adds a colon and a reason, whose wording is left open.
    EXPECT_EQ(runOpenCommand({"/x.png"}, "open file", failing).error().message, "Could not open file.");
    OpenCommandTools missing{(temp_home_.home() / "nope").string(), "/nonexistent", std::chrono::milliseconds(10'000)};
    auto r = runOpenCommand({"/x.png"}, "open file", missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("Could not open file: ")) << r.error().message;
}

}  // namespace
}  // namespace quillo::capture
