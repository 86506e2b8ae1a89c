#include "windows/macos_window.h"

namespace quillo::desktop::macos_window {

Status configure_transparent_window(shell::Application& app, const std::string& label, int level,
                                    bool ignores_mouse_events) {
    Status done;
    TRY(app.on_main_thread(
        [&] {
            auto s = app.backend().configure_panel(label, shell::PanelSettings{level, ignores_mouse_events});
            if (!s) done = fail("failed to get the X11 window: {}", s.error().message);
        },
        shell::kMainThreadLimit, "Quillo transparent HUD configuration"));
    return done;
}

}  // namespace quillo::desktop::macos_window
