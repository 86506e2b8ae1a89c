/*
 * Finds folders where a save may start, and blocks a worker until the user answers the desktop's
 * save dialog. choose_save_path sends the main thread a step that opens the dialog, then waits on
 * a future that the dialog's callback fulfils. The worker and that step share a Pending record
 * through shared_ptr, so neither depends on the other still running, and its mutex settles whether
 * a late step may still open anything.
 */
#include "windows/save_panel.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

namespace quillo::desktop::save_panel {

namespace {

// What the main-thread step and the waiting worker share; the step may run after the worker
// gave up waiting for it, and then opens nothing.
struct Pending {
    std::mutex m;
    bool abandoned = false;
    std::promise<shell::SaveDialogAnswer> answer;
};

}  // namespace

std::optional<std::string> downloads_folder() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return std::string(dir);
    if (const char* home = std::getenv("HOME")) {
        std::error_code ec;
        auto dir = std::filesystem::path(home) / "Downloads";
        // With the error_code overload a failing lookup counts as no folder instead of throwing.
        if (std::filesystem::is_directory(dir, ec)) return dir.string();
    }
    return std::nullopt;
}

std::optional<std::string> media_folder(MediaFolder kind) {
    const char* dir = g_get_user_special_dir(kind == MediaFolder::videos ? G_USER_DIRECTORY_VIDEOS : G_USER_DIRECTORY_PICTURES);
    std::error_code ec;
    if (dir && std::filesystem::is_directory(dir, ec)) return std::string(dir);
    // HOME is returned without checking that it exists; only an unset or empty value is passed
    // over.
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    return std::nullopt;
}

Result<std::optional<std::string>> choose_save_path(shell::Application& app, std::string_view prompt,
                                                    std::string_view default_name,
                                                    std::optional<std::string> start_folder) {
    // Waiting here would block the very loop that has to open the dialog and deliver its answer.
    if (app.backend().is_main_thread()) {
        return fail("Could not open the save panel: it cannot wait for the user on the main thread");
    }
    shell::SaveDialogRequest request{std::string(prompt), std::string(default_name), std::move(start_folder)};

    auto pending = std::make_shared<Pending>();
    auto answer = pending->answer.get_future();
    auto opened = std::make_shared<Status>();
    shell::Application* a = &app;
    // Opening is bounded like every main-thread step; the user's answer is not.
    auto scheduled = app.on_main_thread(
        [a, pending, opened, request] {
            // Held for the whole opening, so the worker sets abandoned either before the step
            // starts or after it ends. The callback takes no lock, so an answer may arrive while
            // this one is held.
            std::lock_guard lock(pending->m);
            if (pending->abandoned) return;
            *opened = a->backend().open_save_dialog(request, [pending](shell::SaveDialogAnswer r) {
                pending->answer.set_value(std::move(r));
            });
        },
        shell::kMainThreadLimit, "the save panel");
    {
        std::lock_guard lock(pending->m);
        if (!scheduled) {
            pending->abandoned = true;
            return fail("Could not open the save panel: {}", scheduled.error().message);
        }
        // Read only after scheduling succeeded, so this is the step's own result and not the
        // initial value.
        if (!*opened) return fail("Could not open the save panel: {}", opened->error().message);
    }
    shell::SaveDialogAnswer chosen = std::optional<std::string>{};
    try {
        chosen = answer.get();
    } catch (const std::future_error&) {
        return fail("Save panel failed: the dialog went away without an answer");
    }
    if (!chosen) return fail("Save panel failed: {}", chosen.error().message);
    return std::move(*chosen);
}

}  // namespace quillo::desktop::save_panel
