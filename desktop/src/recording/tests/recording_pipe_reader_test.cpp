// The capture program's output as lines: splitting across reads, line ends, repaired UTF-8, the
// last line at the end or the stop, the event cap per stream and the hidden access key.
#include "recording/recording_pipe_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

namespace quillo::desktop::recording_process {
namespace {

using namespace std::chrono_literals;

// The reader calls the sink from its own thread, hence the lock. The lambda from events() keeps a
// pointer to this object, so the sink has to outlive the contexts that use it.
struct Sink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> logs;  // stream, line
    EventSink events() {
        return [this](std::string_view event, const nlohmann::json& payload) {
            if (event != kLogEvent) return;
            std::lock_guard lock(mutex);
            logs.emplace_back(payload["stream"].get<std::string>(), payload["line"].get<std::string>());
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& [s, l] : logs) out.push_back(l);
        return out;
    }
};

// Writes each chunk separately, then ends the stream or sets the stop, and collects the lines.
std::vector<std::string> read_chunks(const std::vector<std::string>& chunks, bool stop_instead_of_end) {
    auto pipe = make_pipe(O_NONBLOCK);
    // ASSERT macros cannot be used in a function that returns a value; a marker line that matches
    // no row makes the caller's comparison fail instead.
    if (!pipe) return {"(no pipe)"};
    Sink sink;
    PipeLineContext c;
    c.events = sink.events();
    c.tail = new_shared_capped_log_lines();
    auto reader = spawn_pipe_reader(std::move(pipe->read), std::move(c));
    if (!reader) return {"(no reader)"};
    for (const auto& chunk : chunks) {
        (void)write_all(pipe->write.get(), chunk);
        std::this_thread::sleep_for(20ms);  // separate reads, not a timing assertion
    }
    // Closing the write end gives the reader its end of file. In the stop case the write end stays
    // open, so only the shutdown below can bring out the unfinished line, and the 30 ms let the
    // last chunk be read first.
    if (!stop_instead_of_end) pipe->write.reset();
    else std::this_thread::sleep_for(30ms);
    reader->shutdown_and_join(5s);
    return sink.lines();
}

TEST(PipeReader, LinesAsTheyArriveAndAtTheEnd) {
    struct Row {
        const char* what;
        std::vector<std::string> chunks;
        bool stop;
        std::vector<std::string> lines;
    } rows[] = {
        {"CR LF and LF", {"a\r\nb\n"}, false, {"a", "b"}},
        {"a final CR stays", {"a\r"}, false, {"a\r"}},
        {"split across reads", {"hel", "lo wo", "rld\nnext"}, false, {"hello world", "next"}},
        {"the last line at the stop", {"one\ntwo"}, true, {"one", "two"}},
        {"invalid UTF-8 repaired", {"caf\xe9\n"}, false, {"caf\xef\xbf\xbd"}},
        {"an empty line is a line", {"\n\n"}, false, {"", ""}},
        {"a line over 4 KiB, whole", {std::string(3000, 'a'), std::string(3000, 'a') + "\n"}, false,
         {std::string(6000, 'a')}},
        {"a line past 64 KiB dropped to its newline",
         {"keep\n" + std::string(40000, 'b'), std::string(40000, 'b'), "b tail\nnext\n"}, false, {"keep", "next"}},
        {"a line of exactly 64 KiB kept", {std::string(kPendingLineCap - 1, 'c'), "c\n"}, false,
         {std::string(kPendingLineCap, 'c')}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(read_chunks(r.chunks, r.stop), r.lines);
    }
}

TEST(PipeReader, EventsCappedPerStreamAndTheKeyHidden) {
    Sink sink;
    auto lifecycle = std::make_shared<Channel<PipeLifecycleEvent>>();
    PipeLineContext out, err;
    // Both contexts share the sink and the lifecycle channel, but each has its own tail.
    for (auto* c : {&out, &err}) {
        c->events = sink.events();
        c->tail = new_shared_capped_log_lines();
        c->redactor = SecretRedactor("qk_secret_key");
        c->lifecycle = lifecycle;
    }
    out.stream = RecordingLogStream::out;
    err.stream = RecordingLogStream::err;
    // The key occurs twice in each line, so replacing just the first match would fail the check
    // below.
    for (int i = 0; i < 600; ++i) emit_pipe_line(out, fmt::format("line {} qk_secret_key/qk_secret_key", i));
    emit_pipe_line(err, "error: boom");
    emit_pipe_line(out, "QUILLO_RECORDING_STATUS=recording");
    emit_pipe_line(err, "QUILLO_RECORDING_STATUS=failed");

    std::size_t out_events = 0;
    for (auto& [stream, line] : sink.logs) {
        EXPECT_EQ(line.find("qk_secret_key"), std::string::npos) << line;
        if (stream == "stdout") ++out_events;
    }
    EXPECT_EQ(out_events, kLogEventsPerStream + 1);
    EXPECT_EQ(sink.logs[0].second, "line 0 [redacted-access-key]/[redacted-access-key]");
    EXPECT_EQ(sink.logs[500].second, "Quillo control: stdout log output truncated after 500 lines");
    EXPECT_EQ(sink.logs[501], (std::pair<std::string, std::string>{"stderr", "error: boom"}));
    EXPECT_EQ(out.tail->lines().size(), CappedLogLines::kCap);
    EXPECT_EQ(out.tail->lines().back(), "QUILLO_RECORDING_STATUS=recording") << "lines past the cap still reach the tail";

    // Status words count on standard output only.
    auto status = lifecycle->try_receive();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status.status, RecordingLifecycleStatus::recording);
    // An empty channel here means that the "failed" word on standard error was not queued.
    EXPECT_FALSE(lifecycle->try_receive());
}

}  // namespace
}  // namespace quillo::desktop::recording_process
