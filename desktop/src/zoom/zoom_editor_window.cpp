#include "zoom/zoom_editor_window.h"

#include <chrono>
#include <future>

#include "shell/application.h"

namespace quillo::desktop::zoom {

namespace {

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Window work happens on the main thread; creating a window may take up to 10 s there.
Status on_main(shell::Application& app, std::function<Status()> fn) {
    auto& backend = app.backend();
    if (backend.is_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    backend.post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return fail("Timed out waiting for the main thread to open the editor window.");
    }
    return future.get();
}

}  // namespace

std::string editor_window_url(const std::optional<std::string>& recording_id) {
    std::string url = "index.html?window=zoom-editor";
    if (recording_id) url += "&recordingId=" + percent_encode(*recording_id);
    return url;
}

Status open_zoom_editor_window(shell::Application& app, const std::optional<std::string>& recording_id,
                               const std::function<void()>& on_created) {
    return on_main(app, [&app, recording_id, on_created]() -> Status {
        auto& backend = app.backend();
        const std::string label(kEditorLabel);
        if (!backend.window_state(label)) {
            shell::WindowConfig w;
            w.label = label;
            w.title = "Quillo Editor";
            w.url = editor_window_url(recording_id);
            w.width = 1100;
            w.height = 900;
            w.visible = true;
            if (on_created) on_created();
            return backend.create_window(w);
        }
        if (recording_id) app.emit_to(label, kOpenRecordingEvent, {{"recordingId", *recording_id}});
        TRY(backend.show_window(label));
        return {};
    });
}

}  // namespace quillo::desktop::zoom
