// The headless shell with the screenshot states and the global-shortcut service, for the
// screenshot tests: events are read back from the pages' scripts, tasks run when the test says.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_table.h"
#include "screenshots/screenshot_auth.h"
#include "screenshots/screenshot_flow.h"
#include "screenshots/screenshot_settings.h"
#include "screenshots/screenshot_shortcuts.h"
#include "shell/global_shortcut.h"
#include "shell/headless/headless_backend.h"
#include "support/temp_home.h"

namespace quillo::desktop::screenshot_test {

// Tasks wait in a queue until the test runs them, in the order it chooses.
class QueuedRuntime final : public shell::TaskRuntime {
public:
    void spawn(std::string_view, std::function<void()> fn) override { push(std::move(fn)); }
    void spawn_blocking(std::string_view, std::function<void()> fn) override { push(std::move(fn)); }
    void shutdown() override {}
    std::size_t pending() {
        std::lock_guard lock(m_);
        return q_.size();
    }
    // Runs the oldest task; false when there is none.
    bool run_one() {
        std::function<void()> fn;
        {
            std::lock_guard lock(m_);
            if (q_.empty()) return false;
            fn = std::move(q_.front());
            q_.pop_front();
        }
        fn();
        return true;
    }
    void run_all() {
        while (run_one()) {
        }
    }

private:
    void push(std::function<void()> fn) {
        std::lock_guard lock(m_);
        q_.push_back(std::move(fn));
    }
    std::mutex m_;
    std::deque<std::function<void()>> q_;
};

struct AppFixture : test::TempHomeTest {
    shell::HeadlessBackend backend;
    std::unique_ptr<shell::Application> app;
    QueuedRuntime* queued = nullptr;  // set when built with a queued runtime
    std::shared_ptr<screenshot_settings::ScreenshotSettingsStore> settings =
        std::make_shared<screenshot_settings::ScreenshotSettingsStore>();
    std::shared_ptr<screenshot_shortcuts::ScreenshotShortcutRegistry> registry =
        std::make_shared<screenshot_shortcuts::ScreenshotShortcutRegistry>();
    std::shared_ptr<screenshot::ScreenshotAuthStore> auth = std::make_shared<screenshot::ScreenshotAuthStore>();
    // More states for the tests that need them, managed before the application is built.
    std::function<void(shell::Builder&)> extra_states;

    // Builds the application with the flow state given (or a default one).
    void build(std::shared_ptr<screenshot_flow::ScreenshotFlowState> flow = nullptr, bool queue_tasks = false) {
        shell::Builder b;
        ASSERT_TRUE(b.manage(settings));
        ASSERT_TRUE(b.manage(registry));
        ASSERT_TRUE(b.manage(auth));
        ASSERT_TRUE(b.manage(flow ? flow : std::make_shared<screenshot_flow::ScreenshotFlowState>()));
        if (extra_states) extra_states(b);
        b.plugin(std::make_unique<shell::GlobalShortcutPlugin>(
            [](shell::Application& a, const shell::HotKey& key, shell::ShortcutState state) {
                if (state != shell::ShortcutState::pressed) return;
                if (auto action = screenshot_shortcuts::action_for_shortcut(a, key))
                    screenshot_shortcuts::handle_screenshot_shortcut(a, *action);
            }));
        if (queue_tasks) {
            auto r = std::make_unique<QueuedRuntime>();
            queued = r.get();
            b.runtime(std::move(r));
        } else {
            b.runtime(shell::make_inline_runtime());
        }
        auto built = b.build(backend, shell::AppContext{});
        ASSERT_TRUE(built) << built.error().message;
        app = std::move(built->app);
        for (const char* label : {"main", "screenshot-actions"}) {
            shell::WindowConfig w;
            w.label = label;
            ASSERT_TRUE(backend.create_window(w));
        }
    }

    // Payloads of one event delivered to a window, in order.
    std::vector<nlohmann::json> events(const std::string& label, const std::string& event) const {
        std::vector<nlohmann::json> out;
        const auto* w = backend.window(label);
        if (!w) return out;
        const std::string marker = "\"event\":\"" + event + "\"";
        for (const auto& script : w->scripts) {
            if (script.find(marker) == std::string::npos) continue;
            // The dispatcher carries {"event": ..., "payload": ...} as one JSON literal.
            auto open = script.find("{detail:") + 8;
            auto close = script.rfind("}));");
            auto detail = nlohmann::json::parse(script.substr(open, close - open), nullptr, false);
            out.push_back(detail.is_object() && detail.contains("payload") ? detail["payload"] : detail);
        }
        return out;
    }

    std::filesystem::path data_dir() const { return temp_home_.data_home() / "Quillo"; }
    std::filesystem::path settings_path() const { return data_dir() / "settings.json"; }
};

}  // namespace quillo::desktop::screenshot_test
