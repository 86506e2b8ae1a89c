// The headless shell with virtual time, the window states of this folder and scriptable
// neighbours: what the window tests share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "quillo/common/clock.h"
#include "quillo/common/timer.h"
#include "shell/application.h"
#include "shell/headless/headless_backend.h"
#include "windows/capture_services.h"
#include "windows/reopen_gates.h"
#include "windows/window_labels.h"
#include "windows/window_management.h"

namespace quillo::desktop::window_management::testing {

// Supplies the headless shell, hand-driven time and scripted neighbours that the window tests
// build on. WindowTest registers the states and fakes, builds the application and moves the clock,
// after which the backend's queue runs on the test's thread. The fakes have public fields that a
// test can set before a call and read after it. SerialHolder adds a real second thread to make a
// lock busy.
struct FakeRecording final : RecordingControl {
    std::atomic<bool> active{false};
    std::atomic<bool> owns_camera{false};
    bool recording_capture_is_active() const override { return active; }
    bool recording_capture_owns_camera() const override { return owns_camera; }
};

// Keeps flow, snapshot and active in step: a begin sets the three, an end clears them, and calls
// gets a line for either. Ids count up and are not reused, so a late end for flow 1 finds flow 2
// and does nothing.
struct FakeRoad final : ScreenshotRoad {
    std::atomic<bool> active{false};
    std::optional<ScreenshotWindowSnapshot> snapshot;
    int escape_releases = 0;
    bool region_is_active() const override { return active; }
    std::optional<ScreenshotWindowSnapshot> region_window_snapshot() const override { return snapshot; }
    void release_capture_history_escape(shell::Application&) override { ++escape_releases; }

    // One region flow at a time, ids from 1; what the pickers did to it, in order.
    std::optional<std::uint32_t> flow;
    std::uint32_t last_flow = 0;
    bool refuse_begin = false;
    bool scrolling_running = false;
    std::vector<std::string> calls;
    std::atomic<int> restores{0}, claims{0};
    std::function<void()> on_claim;
    Result<std::optional<std::uint32_t>> try_begin_region(shell::Application&, ScreenshotWindowSnapshot s) override {
        // A refusal is a success without a value, not an error, and leaves no line in calls.
        if (refuse_begin || flow) return std::optional<std::uint32_t>{};
        flow = ++last_flow;
        snapshot = std::move(s);
        active = true;
        calls.push_back("begin " + std::to_string(*flow));
        return flow;
    }
    bool end_flow(std::uint32_t id, const char* how) {
        // An empty flow differs from every id, so this also covers the case of nothing running.
        if (flow != id) return false;
        flow.reset();
        snapshot.reset();
        active = false;
        calls.push_back(std::string(how) + " " + std::to_string(id));
        return true;
    }
    bool end_region(shell::Application&, std::uint32_t id) override { return end_flow(id, "end"); }
    std::optional<std::uint32_t> cancel_current_region_if_active(shell::Application&) override {
        if (!flow) return std::nullopt;
        // Copied first, as end_flow empties flow.
        const auto id = *flow;
        end_flow(id, "cancel");
        return id;
    }
    bool cancel_region_if_not_finishing(shell::Application&, std::uint32_t id) override {
        return end_flow(id, "cancel-selecting");
    }
    bool region_flow_is_active(std::uint32_t id) const override { return flow == id; }
    void spawn_restore_swept_windows(shell::Application&) override { ++restores; }
    void claim_capture_lock() override {
        ++claims;
        // Takes the hook out before running it, so it runs for one claim, and a claim made inside
        // it does not call it again.
        if (auto f = std::exchange(on_claim, nullptr)) f();
    }
    bool scrolling_session_is_running(shell::Application&) const override { return scrolling_running; }
    bool request_scrolling_finish(shell::Application&) override { return scrolling_running; }
};

class WindowTest : public ::testing::Test {
protected:
    ManualClock clock;
    // Built on clock and so declared after it. app stands last in the class and is therefore
    // destroyed first.
    VirtualTimerService timers{clock};
    shell::HeadlessBackend backend;
    std::shared_ptr<ReclaimableWindowLifecycleState> reclaim;
    std::shared_ptr<ScreenshotActionsWindowState> actions;
    std::shared_ptr<FakeRecording> recording = std::make_shared<FakeRecording>();
    std::shared_ptr<FakeRoad> road = std::make_shared<FakeRoad>();
    std::unique_ptr<shell::Application> app;

    // Extra registrations before the application is built.
    virtual void register_more(shell::Builder&) {}

    void SetUp() override {
        reclaim = std::make_shared<ReclaimableWindowLifecycleState>(timers);
        actions = std::make_shared<ScreenshotActionsWindowState>(clock);
        shell::Builder b;
        ASSERT_TRUE(b.manage(reclaim));
        ASSERT_TRUE(b.manage(actions));
        // Registered under the interface type, so that code asking for RecordingControl finds the
        // fake.
        ASSERT_TRUE(b.manage<RecordingControl>(recording));
        ASSERT_TRUE(b.manage<ScreenshotRoad>(road));
        register_more(b);
        b.runtime(shell::make_inline_runtime());
        auto built = b.build(backend, shell::AppContext{});
        ASSERT_TRUE(built);
        app = std::move(built->app);
    }
    // Ends the application while the backend, timers and states are still there.
    void TearDown() override { app.reset(); }

    // A window of this label with its table size, hidden unless asked.
    void make(const std::string& label, bool visible = false) {
        shell::WindowConfig c;
        c.label = label;
        // A label without a row, or with a zero width in it, keeps the size that WindowConfig
        // starts with.
        if (auto row = find_window_label(label); row && row->width > 0) {
            c.width = row->width;
            c.height = row->height;
        }
        c.visible = visible;
        ASSERT_TRUE(backend.create_window(c));
    }
    bool exists(const std::string& label) const { return backend.window(label) != nullptr; }
    bool visible(const std::string& label) const {
        auto* w = backend.window(label);
        return w && w->state.visible;
    }
    // Moves virtual time and runs what the timers queued on the main thread.
    void advance(Duration d) {
        // Queued work runs after the whole step and not between two timers due within it, so a
        // test has to split a step where the moment between matters.
        timers.advance(d);
        backend.run_pending();
    }
};

// Holds a state's hud_show_serial on a thread of its own until release() or the end of scope, so
// the test's thread finds it busy.
class SerialHolder {
public:
    // Returns once the lock is held, so the test's next line already finds it busy.
    explicit SerialHolder(ScreenshotActionsWindowState& state) {
        thread_ = std::thread([this, &state] {
            auto held = state.lock_hud_show_serial();
            locked_ = true;
            while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!locked_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SerialHolder() { release(); }
    void release() {
        release_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Releases from another thread after delay.
    std::thread release_after(std::chrono::milliseconds delay) {
        // Sets the flag alone and leaves the join of the holding thread to release(). The caller
        // joins the returned thread before the holder goes, as it uses the holder's flag.
        return std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            release_ = true;
        });
    }

private:
    std::atomic<bool> locked_{false}, release_{false};
    std::thread thread_;
};

// Lines written to standard error while fn runs.
template <class F>
std::string stderr_of(F&& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

// Counts without overlap, as the search goes on behind each match: aa is found twice in aaaa. part
// has to be non-empty, since its length moves the search.
inline int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace quillo::desktop::window_management::testing
