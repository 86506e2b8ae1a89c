#include "zoom/zoom_editor_window.h"

#include <chrono>

#include "shell/application.h"
#include "windows/main_thread.h"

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

}  // namespace

std::string editor_window_url(const std::optional<std::string>& recording_id) {
    std::string url = "index.html?window=zoom-editor";
    if (recording_id) url += "&recordingId=" + percent_encode(*recording_id);
    return url;
}

Status open_zoom_editor_window(shell::Application& app, const std::optional<std::string>& recording_id,
                               const std::function<void()>& on_created) {
    // Creating a window may take up to 10 s on the main thread.
    return window_management::on_main_thread(app, "the editor window", [&app, recording_id, on_created]() -> Status {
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
    }, std::chrono::seconds(10));
}

}  // namespace quillo::desktop::zoom
