#include "recording/recording_pipe_reader.h"

#include <unistd.h>

#include "quillo/common/diagnostic.h"
#include "quillo/common/paths.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::recording_process {

using namespace std::chrono_literals;

EventSink app_event_sink(shell::Application& app) {
    return [&app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); };
}

namespace {

std::string repaired(std::string_view bytes) {
    if (utf8::is_valid(bytes)) return std::string(bytes);
    return utf8::encode(utf8::decode_lossy(bytes));
}

void redact(std::string& line, const std::optional<std::string>& key) {
    if (!key || key->empty()) return;
    for (std::size_t at = line.find(*key); at != std::string::npos; at = line.find(*key, at + kRedactedKey.size()))
        line.replace(at, key->size(), kRedactedKey);
}

}  // namespace

void emit_pipe_line(PipeLineContext& c, std::string line) {
    redact(line, c.access_key);
    if (c.tail) c.tail->push(line);
    std::string_view t = paths::trim_white_space(line);
    if (c.lifecycle) {
        if (t.starts_with(kStatusLinePrefix) && c.stream == RecordingLogStream::out) {
            if (auto s = status_from_word(paths::trim_white_space(t.substr(kStatusLinePrefix.size()))))
                c.lifecycle->send({PipeLifecycleEvent::Kind::status, *s, {}, c.stream});
        } else if (t.starts_with(kPageLinePrefix)) {
            std::string url(paths::trim_white_space(t.substr(kPageLinePrefix.size())));
            if (!url.empty()) c.lifecycle->send({PipeLifecycleEvent::Kind::page_url, {}, std::move(url), c.stream});
        }
    }
    if (!c.events) return;
    if (c.events_sent < kLogEventsPerStream) {
        ++c.events_sent;
        c.events(kLogEvent, log_event(c.stream, line));
    } else if (!c.truncation_sent) {
        c.truncation_sent = true;
        c.events(kLogEvent, log_event(c.stream, fmt::format("Quillo control: {} log output truncated after {} lines",
                                                             stream_word(c.stream), kLogEventsPerStream)));
    }
}

void emit_pending_pipe_line(PipeLineContext& c, std::string_view bytes) {
    if (!bytes.empty()) emit_pipe_line(c, repaired(bytes));
}

void take_lines(std::string& pending, const std::function<void(std::string)>& line) {
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        std::size_t end = nl;
        if (end > start && pending[end - 1] == '\r') --end;
        line(repaired(std::string_view(pending).substr(start, end - start)));
        start = nl + 1;
    }
    pending.erase(0, start);
}

PipeReaderHandle::~PipeReaderHandle() {
    if (thread_.joinable()) shutdown_and_join();
}

bool PipeReaderHandle::shutdown_and_join(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    stop_->store(true, std::memory_order_release);
    const bool ended = done_->receive_for(limit).has_value();
    thread_.join();
    return ended;
}

Status configure_pipe_nonblocking(int fd, RecordingLogStream stream) {
    if (auto s = set_nonblocking(fd); !s)
        return fail("Could not configure recorder {} pipe: {}", stream_word(stream), s.error().message);
    return {};
}

namespace {

void reader_loop(UniqueFd pipe, PipeLineContext& c, const std::atomic<bool>& stop) {
    std::string buffer(4096, '\0');
    std::string pending;
    for (;;) {
        ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
        if (n > 0) {
            pending.append(buffer.data(), static_cast<std::size_t>(n));
            take_lines(pending, [&](std::string line) { emit_pipe_line(c, std::move(line)); });
            continue;
        }
        if (n == 0) {
            emit_pending_pipe_line(c, pending);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (stop.load(std::memory_order_acquire)) {
                emit_pending_pipe_line(c, pending);
                return;
            }
            std::this_thread::sleep_for(10ms);
            continue;
        }
        const std::string why = errno_text();
        if (c.lifecycle) c.lifecycle->send({PipeLifecycleEvent::Kind::read_failed, {}, why, c.stream});
        if (c.events)
            c.events(kLogEvent, log_event(RecordingLogStream::err,
                                          fmt::format("Failed to read {}: {}", stream_word(c.stream), why)));
        return;
    }
}

}  // namespace

Result<PipeReaderHandle> spawn_pipe_reader(UniqueFd pipe, PipeLineContext context) {
    PipeReaderHandle h;
    h.stop_ = std::make_shared<std::atomic<bool>>(false);
    h.done_ = std::make_shared<Channel<bool>>();
    try {
        h.thread_ = std::thread([pipe = std::move(pipe), c = std::move(context), stop = h.stop_, done = h.done_]() mutable {
            try {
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
