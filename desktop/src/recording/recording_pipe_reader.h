// The two readers that turn a running capture program's standard output and standard error
// into lines: each line has the access key hidden, goes to its stream's tail, is read for
// status reports to the recording's actor, and reaches the pages as a "recording-log" event
// (500 per stream, then one truncation notice).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillo/common/fd.h"
#include "quillo/common/result.h"
#include "recording/recording_process_store.h"

namespace quillo::desktop::recording_process {

inline constexpr std::size_t kLogEventsPerStream = 500;
inline constexpr std::string_view kRedactedKey = "[redacted-access-key]";
inline constexpr std::string_view kStatusLinePrefix = "QUILLO_RECORDING_STATUS=";
inline constexpr std::string_view kPageLinePrefix = "QUILLO_RECORDING_PAGE=";
// A line still without its newline past this size is not the capture program's: its bytes are
// dropped up to the next newline, so a runaway stream cannot grow the buffer without end.
inline constexpr std::size_t kPendingLineCap = 64 * 1024;

// Events to the pages ("recording-status", "recording-log"); errors are the sink's own.
using EventSink = std::function<void(std::string_view event, const nlohmann::json& payload)>;
// Emits to every page, in the order of the calls from any thread (through the main thread's
// queue); a status of an ended or handed-off capture first asks the video search to look again
// (stopped, finalized, failed) and brings back the editor windows put away for it.
EventSink app_event_sink(shell::Application& app);
void emit_status(const EventSink& events, const RecordingStatus& status);
void emit_log(const EventSink& events, RecordingLogStream stream, std::string_view line);

// What a reader tells the recording's actor.
struct PipeLifecycleEvent {
    enum class Kind { status, read_failed };
    Kind kind = Kind::status;
    RecordingStatus status;
    std::string text;  // the read error
    RecordingLogStream stream = RecordingLogStream::out;
};

// Every occurrence of the access key (trimmed; none when blank) as "[redacted-access-key]".
class SecretRedactor {
public:
    SecretRedactor() = default;
    explicit SecretRedactor(std::optional<std::string_view> secret);
    std::string redact(std::string_view line) const;

private:
    std::optional<std::string> secret_;
};

// The status a lifecycle line (one strict JSON object of type "recording_lifecycle") reports.
std::optional<RecordingStatus> recording_status_for_helper_event(std::string_view line, std::string_view recording_id);
std::optional<RecordingStatus> recording_status_for_helper_state(std::string_view state, std::string_view recording_id);
// "code: message", either alone, or none when both are blank.
std::optional<std::string> helper_lifecycle_error_message(const std::optional<std::string>& code,
                                                          const std::optional<std::string>& message);
// The status word of a "QUILLO_RECORDING_STATUS=" line.
std::optional<RecordingLifecycleStatus> status_line_word(std::string_view word);
// The status one output line reports: a lifecycle line, a page line (either stream) or a status
// line (standard output only).
std::optional<RecordingStatus> status_for_output_line(std::string_view line, RecordingLogStream stream,
                                                      std::string_view recording_id);

struct PipeLineContext {
    RecordingLogStream stream = RecordingLogStream::out;
    std::string recording_id;
    std::shared_ptr<Channel<PipeLifecycleEvent>> lifecycle;
    std::shared_ptr<CappedLogLines> tail;
    SecretRedactor redactor;
    EventSink events;
    // Private to one reader.
    std::size_t events_sent = 0;
    bool truncation_sent = false;
    // Bytes of an over-long line are being dropped until its newline.
    bool dropping_long_line = false;
};

// One whole line (the reader has taken off its "\n" and one "\r" before it).
void emit_pipe_line(PipeLineContext& context, std::string line);
// The bytes left at the end of the stream or at the stop.
void emit_pending_pipe_line(PipeLineContext& context, std::string_view bytes);

// Splits complete lines off pending (UTF-8 repaired, "\r\n" as one end) and hands each on.
void take_lines(std::string& pending, const std::function<void(std::string)>& line);
// Appends bytes read to pending and hands on the whole lines; a line that grows past
// kPendingLineCap is dropped (with one diagnostic) up to its newline.
void take_read_bytes(PipeLineContext& context, std::string& pending, std::string_view bytes);

// A started reader: the actor stops it once the process has exited.
class PipeReaderHandle {
public:
    PipeReaderHandle() = default;
    PipeReaderHandle(PipeReaderHandle&&) noexcept = default;
    PipeReaderHandle& operator=(PipeReaderHandle&&) noexcept = default;
    ~PipeReaderHandle();

    // Sets the stop flag, waits up to limit for the reader's end, then joins it. False when it
    // did not end in time (it is joined all the same: it notices the flag within 10 ms).
    bool shutdown_and_join(std::chrono::milliseconds limit = std::chrono::milliseconds(750));

private:
    friend Result<PipeReaderHandle> spawn_pipe_reader(UniqueFd pipe, PipeLineContext context);
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<Channel<bool>> done_;
    std::thread thread_;
};

// Makes the read end non-blocking; its failure names the stream.
Status configure_pipe_nonblocking(int fd, RecordingLogStream stream);

// Starts the reader loop on an unnamed thread.
Result<PipeReaderHandle> spawn_pipe_reader(UniqueFd pipe, PipeLineContext context);

}  // namespace quillo::desktop::recording_process
