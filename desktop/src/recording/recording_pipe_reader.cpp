/*
 * Turns the raw bytes of a recorder's output pipe into lines and the lines into status reports and
 * log events. The reader thread loops over read(), take_read_bytes cuts the bytes into lines, and
 * emit_pipe_line hides the key before handing each line to the tail, the status parser and the
 * event sink. The parsing functions keep no state; what must last from one line to the next sits
 * in PipeLineContext, which belongs to the reader thread once it runs. The pipe has to be made
 * non-blocking before the reader starts, because the loop looks at its stop flag only when a read
 * would block.
 */
#include "recording/recording_pipe_reader.h"

#include <unistd.h>

#include "quillo/common/diagnostic.h"
#include "quillo/common/json.h"
#include "quillo/common/paths.h"
#include "quillo/common/utf8.h"
#include "recording/recording_storage.h"
#include "windows/reopen_gates.h"

namespace quillo::desktop::recording_process {

using namespace std::chrono_literals;

namespace {
using S = RecordingLifecycleStatus;
}  // namespace

// The sink and the tasks it posts hold app by reference, so app has to outlive them all. The
// refresh and the window restore run at once on the calling thread; only the emit is queued, with
// its own copies of the name and payload, because the views passed in may end with the call.
EventSink app_event_sink(shell::Application& app) {
    return [&app](std::string_view event, const nlohmann::json& payload) {
        if (event == kStatusEvent) {
            const std::string kind = payload.value("kind", "");
            if (kind == "stopped" || kind == "finalized" || kind == "failed")
                recording_storage::installed_video_search().refresh_local_videos();
            if (kind == "stopped" || kind == "finalized" || kind == "failed" || kind == "uploading" ||
                kind == "uploadPending" || kind == "processing" || kind == "canceled")
                window_management::schedule_swept_image_editor_restore(app);
        }
        // Always through the main thread's queue, also from the main thread itself: a control's
        // event then cannot overtake the actor's event of an earlier change still in the queue.
        app.backend().post([&app, name = std::string(event), payload] { app.emit(name, payload); });
    };
}

void emit_status(const EventSink& events, const RecordingStatus& status) {
    if (events) events(kStatusEvent, nlohmann::json(to_json(status)));
}

void emit_log(const EventSink& events, RecordingLogStream stream, std::string_view line) {
    if (events) events(kLogEvent, nlohmann::json(log_event(stream, line)));
}

namespace {

// Valid UTF-8 is copied unchanged and anything else is decoded with replacements and encoded
// again. Lines end up as JSON strings, and nlohmann::json by default throws when it serializes
// invalid UTF-8.
std::string repaired(std::string_view bytes) {
    if (utf8::is_valid(bytes)) return std::string(bytes);
    return utf8::encode(utf8::decode_lossy(bytes));
}

std::string trimmed(std::string_view s) { return std::string(paths::trim_white_space(s)); }

}  // namespace

// A blank secret must stay unset rather than become an empty string: redact would find an empty
// key at every position and never move forward.
SecretRedactor::SecretRedactor(std::optional<std::string_view> secret) {
    if (secret && !paths::trim_white_space(*secret).empty()) secret_ = trimmed(*secret);
}

std::string SecretRedactor::redact(std::string_view line) const {
    if (!secret_) return std::string(line);
    std::string out;
    out.reserve(line.size());
    std::size_t from = 0;
    // Matches are taken from left to right without overlap, and the search goes on behind the key,
    // not inside the replacement. With the key "abc" and the line "k=abc;", the match is at 2,
    // "k=" and the replacement are appended, from becomes 5, and the ";" follows after the loop.
    for (std::size_t at = line.find(*secret_); at != std::string_view::npos; at = line.find(*secret_, from)) {
        out.append(line.substr(from, at - from));
        out.append(kRedactedKey);
        from = at + secret_->size();
    }
    out.append(line.substr(from));
    return out;
}

std::optional<std::string> helper_lifecycle_error_message(const std::optional<std::string>& code,
                                                          const std::optional<std::string>& message) {
    const std::string c = trimmed(code.value_or("")), m = trimmed(message.value_or(""));
    if (!c.empty() && !m.empty()) return c + ": " + m;
    if (!c.empty()) return c;
    if (!m.empty()) return m;
    return std::nullopt;
}

// The fallback for a lifecycle event whose kind is not recognized. Only end states and
// "processing" count; other words give no status, so the line changes nothing for the actor.
std::optional<RecordingStatus> recording_status_for_helper_state(std::string_view state, std::string_view id) {
    const std::string_view t = paths::trim_white_space(state);
    if (t == "failed" || t == "finalization_failed") return recording_status_for_lifecycle(id, S::failed);
    if (t == "finalized") return recording_status_for_lifecycle(id, S::finalized);
    if (t == "processing") return recording_status_for_lifecycle(id, S::processing);
    return std::nullopt;
}

namespace {

struct HelperLifecycleEvent {
    std::optional<std::string> type, kind, recording_id, page_url, state, error_code, error_message;
};

// Strict: one object, no key twice, the known keys of their types, nothing after it.
std::optional<HelperLifecycleEvent> read_helper_event(std::string_view line) {
    // Ordinary log text is turned away here before the JSON parser runs. The emptiness test has to
    // come first, since front() needs at least one character.
    if (paths::trim_white_space(line).empty() || paths::trim_white_space(line).front() != '{') return std::nullopt;
    auto doc = json::parse(line, {.refuse_duplicate_keys = true, .positions = false});
    if (!doc) return std::nullopt;
    // The lambda gives TRY a Result to return through. A known key of the wrong type thus ends the
    // reading early, and the whole line then counts as plain log text instead of a half-filled
    // event.
    auto read = [&]() -> Result<HelperLifecycleEvent> {
        auto o = TRY(doc->object("struct HelperLifecycleEvent"));
        HelperLifecycleEvent e;
        e.type = TRY(o.optional<std::string>("type"));
        e.kind = TRY(o.optional<std::string>("kind"));
        e.recording_id = TRY(o.optional<std::string>("recordingId"));
        e.page_url = TRY(o.optional<std::string>("pageUrl"));
        e.state = TRY(o.optional<std::string>("state"));
        if (auto err = TRY(o.find("error")); err && !err->is_null()) {
            auto eo = TRY(err->object("struct HelperLifecycleError"));
            e.error_code = TRY(eo.optional<std::string>("code"));
            e.error_message = TRY(eo.optional<std::string>("message"));
        }
        return e;
    };
    auto e = read();
    if (!e) return std::nullopt;
    return *e;
}

}  // namespace

std::optional<RecordingStatus> recording_status_for_helper_event(std::string_view line, std::string_view recording_id) {
    auto e = read_helper_event(line);
    // The type is compared exactly, and a missing one is unequal as well. The kind is trimmed
    // before it is looked up.
    if (!e || e->type != "recording_lifecycle" || !e->kind) return std::nullopt;
    std::string id = trimmed(e->recording_id.value_or(""));
    // An id in the event wins over the reader's own; the latter fills in when the event's id is
    // missing or blank.
    if (id.empty()) id = std::string(recording_id);
    const std::string kind = trimmed(*e->kind);
    struct Row {
        std::string_view kind;
        S status;
    };
    // Several steps of the program share one status: "uploaded" already counts as processing, and
    // "finalizing" and "completed" both still count as stopped. "failed" and "page_url" are
    // handled below the table because they carry more than a status.
    static constexpr Row kinds[] = {
        {"launched", S::starting},        {"capture_starting", S::starting}, {"recording", S::recording},
        {"stop_seen", S::finishing},      {"stopping_capture", S::finishing}, {"stopped", S::stopped},
        {"finalizing", S::stopped},       {"completed", S::stopped},         {"uploading", S::uploading},
        {"upload_pending", S::uploadpending}, {"uploaded", S::processing},   {"processing", S::processing},
        {"finalized", S::finalized},      {"canceled", S::canceled},         {"cancelled", S::canceled},
    };
    for (const auto& r : kinds) {
        if (r.kind == kind) return recording_status_for_lifecycle(id, r.status);
    }
    if (kind == "failed") {
        RecordingStatus s = recording_status_for_lifecycle(id, S::failed);
        s.error = helper_lifecycle_error_message(e->error_code, e->error_message);
        return s;
    }
    if (kind == "page_url") {
        const std::string url = trimmed(e->page_url.value_or(""));
        if (url.empty()) return std::nullopt;
        return page_url_status(id, url);
    }
    // Reached only by kinds unknown above, so a known kind takes precedence over the state. An
    // unknown kind with the state "finalized" still reports finalized.
    if (e->state) return recording_status_for_helper_state(*e->state, id);
    return std::nullopt;
}

std::optional<RecordingLifecycleStatus> status_line_word(std::string_view word) {
    struct Row {
        std::string_view word;
        S status;
    };
    // "paused" is the controls' own word: the program's report of it changes nothing.
    static constexpr Row words[] = {
        {"starting", S::starting},   {"recording", S::recording},           {"finishing", S::finishing},
        {"stopped", S::stopped},     {"uploading", S::uploading},           {"upload_pending", S::uploadpending},
        {"processing", S::processing}, {"finalized", S::finalized},         {"canceled", S::canceled},
        {"cancelled", S::canceled},  {"failed", S::failed},
    };
    for (const auto& r : words) {
        if (r.word == word) return r.status;
    }
    return std::nullopt;
}

// The three forms cannot be confused, since a lifecycle line has "{" as its first visible
// character and the prefixes start with a letter. An unknown status word gives no status, and the
// line remains a log line.
std::optional<RecordingStatus> status_for_output_line(std::string_view line, RecordingLogStream stream,
                                                      std::string_view recording_id) {
    if (auto s = recording_status_for_helper_event(line, recording_id)) return s;
    if (line.starts_with(kPageLinePrefix))
        return page_url_status(recording_id, paths::trim_white_space(line.substr(kPageLinePrefix.size())));
    if (stream == RecordingLogStream::out && line.starts_with(kStatusLinePrefix)) {
        if (auto w = status_line_word(paths::trim_white_space(line.substr(kStatusLinePrefix.size()))))
            return recording_status_for_lifecycle(recording_id, *w);
    }
    return std::nullopt;
}

void emit_pipe_line(PipeLineContext& c, std::string raw) {
    // Redaction comes first so that the tail, the status texts and the events all receive the line
    // with the key already replaced.
    const std::string line = c.redactor.redact(raw);
    if (c.tail) c.tail->push(line);
    if (c.lifecycle) {
        if (auto s = status_for_output_line(line, c.stream, c.recording_id))
            c.lifecycle->send({PipeLifecycleEvent::Kind::status, std::move(*s), {}, c.stream});
    }
    if (!c.events) return;
    if (c.events_sent < kLogEventsPerStream) {
        ++c.events_sent;
        emit_log(c.events, c.stream, line);
    } else if (!c.truncation_sent) {
        c.truncation_sent = true;
        emit_log(c.events, c.stream,
                 fmt::format("Quillo control: {} log output truncated after {} lines", stream_word(c.stream),
                             kLogEventsPerStream));
    }
}

// Does nothing for an empty rest, so output that ends in a newline gains no blank line at the end.
void emit_pending_pipe_line(PipeLineContext& c, std::string_view bytes) {
    if (!bytes.empty()) emit_pipe_line(c, repaired(bytes));
}

// The consumed part is erased once, after the loop, so the callback must leave pending alone.
// "a\r\nb\nc" hands on "a" and "b" and leaves "c" for the next read.
void take_lines(std::string& pending, const std::function<void(std::string)>& line) {
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        std::size_t end = nl;
        // The end > start test keeps an empty line from looking at the byte before its own start.
        // Only one "\r" is removed.
        if (end > start && pending[end - 1] == '\r') --end;
        // Repair waits for the whole line, so a character split between two reads is complete by
        // now and is not replaced.
        line(repaired(std::string_view(pending).substr(start, end - start)));
        start = nl + 1;
    }
    pending.erase(0, start);
}

// Adds at most one newline to pending at a time, so the limit is checked for each line by itself,
// even if one read brings many.
void take_read_bytes(PipeLineContext& c, std::string& pending, std::string_view bytes) {
    auto drop = [&] {
        pending.clear();
        native_diagnostic::write_line("Quillo control: dropped a recorder {} line longer than {} bytes",
                                      stream_word(c.stream), kPendingLineCap);
    };
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        // Still inside a dropped line: a chunk without a newline is thrown away whole, otherwise
        // normal reading resumes right behind the newline. As this comes before any append, one
        // long line yields one diagnostic.
        if (c.dropping_long_line) {
            if (nl == std::string_view::npos) return;
            c.dropping_long_line = false;
            bytes.remove_prefix(nl + 1);
            continue;
        }
        if (nl == std::string_view::npos) {
            pending.append(bytes);
            // One byte of room for a "\r" that the newline may still follow.
            if (pending.size() > kPendingLineCap + 1) {
                drop();
                c.dropping_long_line = true;
            }
            return;
        }
        pending.append(bytes.substr(0, nl + 1));
        bytes.remove_prefix(nl + 1);
        // The length counts neither the newline nor a "\r" before it. 65536 bytes followed by
        // "\r\n" make 65538 in pending and a length of 65536, which is kept; one byte more is
        // dropped. Here the newline is already consumed, so dropping_long_line stays false.
        std::size_t length = pending.size() - 1;
        if (length > 0 && pending[length - 1] == '\r') --length;
        if (length > kPendingLineCap) drop();
        else take_lines(pending, [&](std::string line) { emit_pipe_line(c, std::move(line)); });
    }
}

// Destroying a std::thread that is still joinable terminates the program. Handles that were moved
// from or already joined have nothing to do.
PipeReaderHandle::~PipeReaderHandle() {
    if (thread_.joinable()) shutdown_and_join();
}

bool PipeReaderHandle::shutdown_and_join(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    stop_->store(true, std::memory_order_release);
    // The limit only decides the answer. The join below waits however long the reader takes, so a
    // slow event sink delays the caller too. A second call finds no thread and answers true.
    const bool ended = done_->receive_for(limit).has_value();
    thread_.join();
    return ended;
}

// Has to succeed before the reader starts: on a blocking pipe, read() would sleep through the stop
// flag while the program stays silent.
Status configure_pipe_nonblocking(int fd, RecordingLogStream stream) {
    if (auto s = set_nonblocking(fd); !s)
        return fail("Could not configure recorder {} pipe: {}", stream_word(stream), s.error().message);
    return {};
}

namespace {

// Owns the pipe's read end until it returns. Ends at end of stream, at a stop or on a read error.
void reader_loop(UniqueFd pipe, PipeLineContext& c, const std::atomic<bool>& stop) {
    std::string buffer(4096, '\0');
    std::string pending;
    for (;;) {
        ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
        if (n > 0) {
            take_read_bytes(c, pending, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) {
            emit_pending_pipe_line(c, pending);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The flag is looked at only when the pipe is empty, so output already written is
            // still read after a stop. An unfinished last line is handed on as it is.
            if (stop.load(std::memory_order_acquire)) {
                emit_pending_pipe_line(c, pending);
                return;
            }
            std::this_thread::sleep_for(10ms);
            continue;
        }
        // The error text is taken before any other call can change errno. The log event below
        // bypasses the 500-line count and goes out on the error stream whichever pipe failed.
        const std::string why = errno_text();
        if (c.lifecycle) c.lifecycle->send({PipeLifecycleEvent::Kind::read_failed, {}, why, c.stream});
        emit_log(c.events, RecordingLogStream::err, fmt::format("Failed to read {}: {}", stream_word(c.stream), why));
        return;
    }
}

}  // namespace

Result<PipeReaderHandle> spawn_pipe_reader(UniqueFd pipe, PipeLineContext context) {
    PipeReaderHandle h;
    // Thread and handle share the flag and the channel, so both stay valid when the handle is
    // moved.
    h.stop_ = std::make_shared<std::atomic<bool>>(false);
    h.done_ = std::make_shared<Channel<bool>>();
    try {
        h.thread_ = std::thread([pipe = std::move(pipe), c = std::move(context), stop = h.stop_, done = h.done_]() mutable {
            try {
                // An exception leaving a thread function would terminate the program. Caught here,
                // it still lets the done signal below go out, which shutdown_and_join waits for.
                reader_loop(std::move(pipe), c, *stop);
            } catch (const std::exception& e) {
                native_diagnostic::write_line("Recorder {} reader failed: {}", stream_word(c.stream), e.what());
            } catch (...) {
            }
            done->send(true);
        });
    } catch (const std::system_error& e) {
        return fail("Could not start the recorder {} reader: {}", stream_word(context.stream), e.what());
    }
    return h;
}

}  // namespace quillo::desktop::recording_process
