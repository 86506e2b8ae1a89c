// The real command table and task runtime on the headless shell, for tests and benchmarks that
// play the main window's page and answer its dialogs.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/run.h"
#include "commands/command_table.h"
#include "shell/headless/headless_backend.h"

namespace quillo::desktop::command_table {

struct CommandHarness {
    shell::HeadlessBackend backend;
    CommandTable table = build();
    std::unique_ptr<shell::Application> app;

    // prepare sets the backend up (its dialogs, say) before the first command can reach it.
    explicit CommandHarness(const std::function<void(shell::HeadlessBackend&)>& prepare = {}) {
        if (prepare) prepare(backend);
        shell::Builder b;
        if (!run::register_states(b)) return;
        b.on_command(table.dispatch);
        auto built = b.build(backend, shell::AppContext{});
        if (!built) return;
        app = std::move(built->app);
        shell::WindowConfig w;
        w.label = "main";
        w.url = "index.html";
        if (!backend.create_window(w)) app.reset();
    }

    // Calls command as the main window's page; the answer arrives on the future.
    std::shared_future<shell::CommandResult> call(const std::string& command,
                                                  nlohmann::json args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<shell::CommandResult>>();
        auto answer = promise->get_future().share();
        app->handle_page_call(shell::PageCall{{"main", backend.window("main")->document_uri}, command, std::move(args)},
                              [promise](shell::CommandResult r) { promise->set_value(std::move(r)); });
        return answer;
    }

    // Runs the main thread's queue (the dialogs open there) until done(); false once limit passed.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            backend.run_pending();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Answers every dialog held open with a cancel.
    void cancel_held_dialogs() {
        for (const auto& title : backend.held_dialogs()) backend.answer_held_dialog(title, std::optional<std::string>{});
    }
};

}  // namespace quillo::desktop::command_table
